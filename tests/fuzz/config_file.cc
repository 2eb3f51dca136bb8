/*
 * The configuration file: logical lines, the directive table, the value
 * parsers and the checks after reading, the TLS option and flag words of
 * the outgoing context and of "https_port" included.
 *
 * A value that a parser refuses ends the server through fatal(); here the
 * fatal test hook unwinds back to this function instead, so each input is
 * read once, in this process, and a refusal is an ordinary outcome.  An
 * assertion still aborts and is a crash.  Contexts leave out the default
 * CA locations, whose loading would cost far more than the reading.
 *
 * What a refused reading allocated and had not yet handed to the settings
 * is lost, as it is in the server, which ends there; those blocks are told
 * to the leak checker, so that only a leak of an accepted reading counts.
 * The leak check is this target's own: it runs only when an accepted
 * reading and the release of its settings allocated more than they freed.
 * libFuzzer's check would read every refused input a second time.
 *
 * Host names in port lines are looked up while parsing: the lookups are
 * answered here, so no input ever reaches the machine's resolver.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <netdb.h>
#include <sanitizer/allocator_interface.h>
#include <sanitizer/lsan_interface.h>
#include <unistd.h>
#include <vector>

#include "cache_cf.h"
#include "cbdata.h"
#include "fuzz_regex_limit.h"
#include "debug.h"
#include "globals.h"
#include "mem.h"
#include "ssl_support.h"
#include "store_dir.h"
#include "tools.h"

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

namespace {

struct Refused {
};

/* Blocks allocated during the current reading; no allocation in the hook. */
const size_t MAX_TRACKED = 1 << 18;
const volatile void *tracked[MAX_TRACKED];
size_t ntracked = 0;
size_t nfreed = 0;
bool tracking = false;

void
noteAlloc(const volatile void *p, size_t)
{
    if (tracking && ntracked < MAX_TRACKED)
        tracked[ntracked++] = p;
}

void
noteFree(const volatile void *)
{
    if (tracking)
        nfreed++;
}

void
forgiveRefusalLeaks(void)
{
    for (size_t i = 0; i < ntracked; i++) {
        const void *p = const_cast<const void *>(tracked[i]);
        if (__sanitizer_get_ownership(p))
            __lsan_ignore_object(p);
    }
}

[[noreturn]] void
unwindRefusal(const char *)
{
    throw Refused();
}

} // namespace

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
        ssl_skip_default_ca_locations = true;
        /* the directory types; "-z" spares them the check that their paths exist */
        storeFsInit();
        opt_create_swap_dirs = 1;
        fatal_test_hook = unwindRefusal;
        __sanitizer_install_malloc_and_free_hooks(noteAlloc, noteFree);
        ready = true;
    }
    /* refresh_pattern and the regex ACL types compile regular expressions */
    if (!fuzzRegexFriendly(reinterpret_cast<const char *>(data), size))
        return 0;
    FILE *fp = fopen(path, "w");
    if (!fp)
        abort();
    fwrite(data, 1, size, fp);
    fclose(fp);

    ntracked = nfreed = 0;
    tracking = true;
    try {
        parseConfigFile(path);
    } catch (const Refused &) {
        tracking = false;
        forgiveRefusalLeaks();
        /* the refusal path marks the process as going down */
        shutting_down = 0;
        configFreeMemory();
        return 0;
    }
    /* nothing of this input is kept for the next */
    configFreeMemory();
    tracking = false;
    if (ntracked > nfreed && __lsan_do_recoverable_leak_check())
        __builtin_trap();
    return 0;
}

/* The leak check above replaces libFuzzer's; a later -detect_leaks wins. */
extern "C" int
LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static std::vector<char *> args;
    static char no_leak_rerun[] = "-detect_leaks=0";
    args.assign(*argv, *argv + *argc);
    args.insert(args.begin() + (*argc > 0 ? 1 : 0), no_leak_rerun);
    args.push_back(nullptr);
    *argc = (int)args.size() - 1;
    *argv = args.data();
    return 0;
}
