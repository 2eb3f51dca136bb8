/*
 * The configuration file: logical lines, the directive table and the value
 * parsers.  A value that a parser refuses ends the process, as it must, so
 * each input is first read in a child process.  A child that ends through
 * the refusal path is an ordinary outcome and the input is dropped; a child
 * that dies any other way is a crash; a file the child read to the end is
 * read again here, where its coverage counts.  A checked setting that the
 * step after reading refuses through fatal() aborts the child after its
 * "FATAL:" line; that is a refusal too, unless an assertion failed.
 *
 * Host names in port lines are looked up while parsing: the lookups are
 * answered here, so no input ever reaches the machine's resolver.
 */
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <netdb.h>
#include <string>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

#include "cache_cf.h"
#include "cbdata.h"
#include "debug.h"
#include "globals.h"
#include "mem.h"

static const int REFUSED = 42;

extern "C" struct hostent *
gethostbyname(const char *)
{
    h_errno = HOST_NOT_FOUND;
    return nullptr;
}

extern "C" struct hostent *
gethostbyaddr(const void *, socklen_t, int)
{
    h_errno = HOST_NOT_FOUND;
    return nullptr;
}

static char logpath[] = "/tmp/tenvo-fuzz-config-log-XXXXXX";

static bool
childRefusedFatally(void)
{
    FILE *fp = fopen(logpath, "r");
    if (!fp)
        return false;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0)
        text.append(buf, n);
    fclose(fp);
    return text.find("FATAL: ") != std::string::npos && text.find("assertion failed") == std::string::npos;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static char path[] = "/tmp/tenvo-fuzz-config-XXXXXX";
    static bool ready = false;
    if (!ready) {
        int fd = mkstemp(path);
        if (fd < 0)
            abort();
        close(fd);
        int lfd = mkstemp(logpath);
        if (lfd < 0)
            abort();
        close(lfd);
        atexit([] {
            unlink(path);
            unlink(logpath);
        });
        memInit();
        cbdataInit();
        /* every message formatted, the refusal's included, none kept */
        _db_init("/dev/null", "ALL,1 3,10");
        ready = true;
    }
    FILE *fp = fopen(path, "w");
    if (!fp)
        abort();
    fwrite(data, 1, size, fp);
    fclose(fp);

    pid_t pid = fork();
    if (pid < 0)
        abort();
    if (pid == 0) {
        /* Registered last, so it runs first: a refusal is not the fuzzer's exit. */
        atexit([] { _exit(REFUSED); });
        _db_init(logpath, "ALL,1 3,10");
        truncate(logpath, 0);
        parseConfigFile(path);
        _exit(0);
    }
    int status = 0;
    pid_t r;
    /* libFuzzer's own timer interrupts the wait now and then */
    while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR)
        ;
    if (r != pid)
        abort();
    if (WIFEXITED(status) && WEXITSTATUS(status) == REFUSED)
        return 0;
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT && childRefusedFatally())
        return 0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        abort();
    shutting_down = 0;
    parseConfigFile(path);
    return 0;
}
