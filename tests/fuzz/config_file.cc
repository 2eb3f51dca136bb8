/*
 * The configuration file: logical lines, the directive table and the value
 * parsers.  A value that a parser refuses ends the process, as it must, so
 * each input is first read in a child process.  A child that ends through
 * the refusal path is an ordinary outcome and the input is dropped; a child
 * that dies any other way is a crash; a file the child read to the end is
 * read again here, where its coverage counts.
 */
#include <cstdint>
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
        atexit([] { unlink(path); });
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
        parseConfigFile(path);
        _exit(0);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        abort();
    if (WIFEXITED(status) && WEXITSTATUS(status) == REFUSED)
        return 0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        abort();
    shutting_down = 0;
    parseConfigFile(path);
    return 0;
}
