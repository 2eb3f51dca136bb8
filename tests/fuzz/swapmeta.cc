/*
 * Swap-file metadata headers are read back from cache directories, where a
 * crash may have cut a file and a disk may have damaged it.  Whatever the
 * bytes, the reader stays inside them, and the items it returns pack into a
 * header that reads back to the same items.
 *
 * Input: the first bytes of a swap file.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "debug.h"
#include "mem.h"
#include "store_swapmeta.h"
#include "util.h"

static bool
sameItems(const tlv *a, const tlv *b)
{
    for (; a && b; a = a->next, b = b->next) {
        if (a->type != b->type || a->length != b->length || memcmp(a->value, b->value, (size_t)a->length) != 0)
            return false;
    }
    return a == nullptr && b == nullptr;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        memInit();
        /* formatted, not kept: no log file would mean standard error */
        _db_init("/dev/null", "ALL,0");
        opt_debug_stderr = -1;
        ready = true;
    }
    /* an exact-size copy, so that a read past the bytes given is caught */
    char *buf = static_cast<char *>(xmalloc(size ? size : 1));
    if (size)
        memcpy(buf, data, size);
    int len = -1;
    tlv *list = storeSwapMetaUnpack(buf, size, &len);
    if (list) {
        if (len <= 5 || (size_t)len > size)
            __builtin_trap();
        long long sum = 5;
        for (const tlv *t = list; t; t = t->next) {
            if (t->type < 1 || t->type >= STORE_META_END || t->length < 0 || t->length > 65536)
                __builtin_trap();
            sum += 5 + t->length;
        }
        if (sum > len)
            __builtin_trap();
        int packed_len = -1;
        char *packed = storeSwapMetaPack(list, &packed_len);
        if (packed_len != sum)
            __builtin_trap();
        int again_len = -1;
        tlv *again = storeSwapMetaUnpack(packed, (size_t)packed_len, &again_len);
        if (again_len != packed_len || !sameItems(list, again))
            __builtin_trap();
        storeSwapTLVFree(again);
        xfree(packed);
    } else if (len != -1 && len <= 5) {
        /* a length is only reported for something that can be a header */
        __builtin_trap();
    }
    storeSwapTLVFree(list);
    xfree(buf);
    return 0;
}
