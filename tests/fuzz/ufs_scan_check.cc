/*
 * The directory scan's check of one swap file found on disk: whatever the
 * bytes, the check stays inside them, and a file it accepts has a key, the
 * standard fields and a size that is the file's own length.
 *
 * Input: the whole file.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "HttpHeader.h"
#include "HttpReply.h"
#include "debug.h"
#include "fs/ufs/store_dir_ufs.h"
#include "mem.h"
#include "util.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        memInit();
        httpHeaderInitModule();
        httpReplyInitModule();
        _db_init("/dev/null", "ALL,0");
        opt_debug_stderr = -1;
        ready = true;
    }
    /* an exact-size copy, so that a read past the bytes given is caught */
    char *buf = static_cast<char *>(xmalloc(size ? size : 1));
    if (size)
        memcpy(buf, data, size);
    ufsScanResult r;
    const char *why = nullptr;
    if (storeUfsDirScanCheck(buf, size, (int64_t)size, &r, &why)) {
        if (r.swap_file_sz != size)
            abort();
        static const unsigned char zero[16] = {0};
        if (memcmp(r.key, zero, 16) == 0)
            abort();
    } else if (why == nullptr) {
        abort();
    }
    xfree(buf);
    return 0;
}
