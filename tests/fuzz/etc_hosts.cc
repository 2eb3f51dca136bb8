/* The hosts file is read at start and at every reconfigure. */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "debug.h"
#include "globals.h"
#include "mem.h"
#include "tools.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static char path[] = "/tmp/tenvo-fuzz-hosts-XXXXXX";
    static bool ready = false;
    if (!ready) {
        int fd = mkstemp(path);
        if (fd < 0)
            abort();
        close(fd);
        atexit([] { unlink(path); });
        memInit();
        /* every message of the reader formatted, none kept */
        _db_init("/dev/null", "ALL,1 1,5 14,3");
        Config.hosts_file = path;
        ready = true;
    }
    /* the domain is appended only on every other input, chosen by its first byte */
    Config.append_domain = (size > 0 && (data[0] & 1)) ? const_cast<char *>(".fuzz.example.test") : nullptr;
    FILE *fp = fopen(path, "w");
    if (!fp)
        abort();
    fwrite(data, 1, size, fp);
    fclose(fp);
    parseEtcHosts();
    return 0;
}
