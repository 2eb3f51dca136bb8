/*
 * Swap-file metadata: building, packing and unpacking the header in front
 * of every stored object.  The unpacker reads files that a crash may have
 * cut or a disk may have damaged, so every length is checked against the
 * bytes really there.
 */
#include "store_swapmeta.h"

#include <climits>
#include <cstring>

#include "debug.h"
#include "mem.h"
#include "store.h"
#include "store_key_md5.h"
#include "util.h"


// Writes v low byte first whatever the host's byte order, one byte at a time because p may be
// unaligned: 0x01020304 is stored as 04 03 02 01. getInt32 reads the same layout, so the two must
// change together.
static void
putInt32(char *p, uint32_t v)
{
    p[0] = (char)(v & 0xff);
    p[1] = (char)((v >> 8) & 0xff);
    p[2] = (char)((v >> 16) & 0xff);
    p[3] = (char)((v >> 24) & 0xff);
}

static uint32_t
getInt32(const char *p)
{
    // Read as unsigned: a plain char of 0x80 or more can be negative and would set the higher bits
    // of the result.
    const unsigned char *u = reinterpret_cast<const unsigned char *>(p);
    return (uint32_t)u[0] | ((uint32_t)u[1] << 8) | ((uint32_t)u[2] << 16) | ((uint32_t)u[3] << 24);
}

// Links the item through tail and returns the address of its next field, so feeding each result
// into the next call keeps the order without walking the list. For an empty list, tail is the
// address of the head pointer.
tlv **
storeSwapTLVAdd(int type, const void *value, size_t length, tlv **tail)
{
    tassert(length <= (size_t)INT_MAX);
    tlv *t = memAllocate<tlv>(MEM_STORE_SWAP_TLV);
    t->type = (char)type;
    t->length = (int)length;
    t->value = xmalloc(length);
    if (length)
        memcpy(t->value, value, length);
    t->next = nullptr;
    *tail = t;
    return &t->next;
}

void
storeSwapTLVFree(tlv *n)
{
    while (n) {
        tlv *t = n;
        n = t->next;
        xfree(t->value);
        memFree(t, MEM_STORE_SWAP_TLV);
    }
}

// Sums the sizes in a first pass and fills the buffer in a second. Two items with values of 16 and
// 24 bytes give 5 + (5 + 16) + (5 + 24) = 55, and 55 is the length stored, since it counts the
// leading five bytes too.
char *
storeSwapMetaPack(tlv *tlv_list, int *length)
{
    /* the sum is taken wide so that an oversized list trips the check below, not wraps */
    long long buflen = STORE_META_TLD_SIZE;
    for (tlv *t = tlv_list; t; t = t->next)
        buflen += STORE_META_TLD_SIZE + (long long)t->length;
    tassert(buflen <= INT_MAX);
    char *buf = static_cast<char *>(xmalloc((size_t)buflen));
    long long j = 0;
    buf[j++] = (char)STORE_META_OK;
    putInt32(buf + j, (uint32_t)buflen);
    j += 4;
    for (tlv *t = tlv_list; t; t = t->next) {
        buf[j++] = t->type;
        putInt32(buf + j, (uint32_t)t->length);
        j += 4;
        if (t->length)
            memcpy(buf + j, t->value, (size_t)t->length);
        j += t->length;
    }
    // Both passes must agree to the byte, because the object's offset in the file is this length.
    tassert(j == buflen);
    *length = (int)buflen;
    return buf;
}

uint32_t
storeSwapMetaLength(const char *buf, size_t available)
{
    if (available < 1 || (unsigned char)buf[0] != STORE_META_OK)
        return 0;
    /* cut before the length: there is no header to speak of yet */
    if (available < STORE_META_TLD_SIZE)
        return 0;
    const uint32_t buflen = getInt32(buf + 1);
    // Packing an empty list gives exactly 5, so it reads back as no header.
    if (buflen <= STORE_META_TLD_SIZE)
        return 0;
    /* the length is signed on disk: above INT_MAX it is damage, not a header */
    if (buflen > (uint32_t)INT_MAX)
        return 0;
    return buflen;
}

// On 0, *pos and *item stay as they were. storeSwapMetaNextInline repeats these tests and must
// accept the same items.
int
storeSwapMetaNext(const char *buf, uint32_t buflen, uint32_t *pos, storeSwapMetaItem *item)
{
    uint32_t p = *pos < STORE_META_TLD_SIZE ? STORE_META_TLD_SIZE : *pos;
    // Testing p first keeps the unsigned subtraction from wrapping.
    if (p >= buflen || buflen - p <= 4)
        return 0;
    const int type = (unsigned char)buf[p];
    if (type < 1 || type >= STORE_META_END) {
        debug(20, 0) ("storeSwapMetaUnpack: bad type (%d)!\n", type);
        return 0;
    }
    const uint32_t n = getInt32(buf + p + 1);
    // This must precede the sum below: n = 0xFFFFFFFF would wrap p + 5 + n to p + 4, which passes
    // the bounds test.
    if (n > STORE_META_MAX_VALUE) {
        debug(20, 0) ("storeSwapMetaUnpack: insane length (%d)!\n", (int)n);
        return 0;
    }
    /* p + 5 + n stays far below 2^32: p < 2^31 and n <= 65536 */
    if (p + STORE_META_TLD_SIZE + n > buflen) {
        debug(20, 0) ("storeSwapMetaUnpack: overflow!\n");
        debug(20, 0) ("\ttype=%d, length=%d, buflen=%d, offset=%d\n", type, (int)n, (int)buflen, (int)p);
        return 0;
    }
    item->type = type;
    item->length = n;
    item->value = buf + p + STORE_META_TLD_SIZE;
    *pos = p + STORE_META_TLD_SIZE + n;
    return 1;
}

tlv *
storeSwapMetaUnpack(const char *buf, size_t available, int *length)
{
    const uint32_t buflen = storeSwapMetaLength(buf, available);
    if (buflen == 0)
        return nullptr;
    // Null with *length set can also mean a whole header whose first item is bad; comparing
    // *length with available tells the two apart.
    if (buflen > available) {
        *length = (int)buflen;
        return nullptr;
    }
    tlv *list = nullptr;
    tlv **tail = &list;
    uint32_t p = 0;
    storeSwapMetaItem item;
    // item.value points into buf; the copy made here lets the list outlive it.
    while (storeSwapMetaNext(buf, buflen, &p, &item))
        tail = storeSwapTLVAdd(item.type, item.value, item.length, tail);
    *length = (int)buflen;
    return list;
}

static void
putInt16(char *p, uint16_t v)
{
    p[0] = (char)(v & 0xff);
    p[1] = (char)((v >> 8) & 0xff);
}

tlv *
storeSwapMetaBuild(StoreEntry *e)
{
    MemObject *mem = e->mem_obj;
    tassert_or_return_val(mem != nullptr, nullptr);
    tassert(e->swap_status == SWAPOUT_WRITING);
    tassert_or_return_val(e->hash.key != nullptr, nullptr);
    const char *url = storeUrl(e);
    debug(20, 3) ("storeSwapMetaBuild: %s\n", url);
    /* the standard fields as they are when swap-out starts */
    char std[STORE_HDR_METASIZE];
    // The offsets are the disk format: five 32-bit fields and two 16-bit ones fill the 24 bytes
    // exactly.
    putInt32(std + 0, (uint32_t)(int32_t)e->timestamp);
    putInt32(std + 4, (uint32_t)(int32_t)e->lastref);
    putInt32(std + 8, (uint32_t)(int32_t)e->expires);
    putInt32(std + 12, (uint32_t)(int32_t)e->lastmod);
    // storeSwapOutFileClosed sets the final size only once the file is complete, so this is the
    // value held before that.
    putInt32(std + 16, (uint32_t)e->swap_file_sz);
    putInt16(std + 20, e->refcount);
    putInt16(std + 22, e->flags);
    tlv *list = nullptr;
    tlv **tail = &list;
    tail = storeSwapTLVAdd(STORE_META_KEY_MD5, e->hash.key, STORE_KEY_LEN, tail);
    tail = storeSwapTLVAdd(STORE_META_STD, std, STORE_HDR_METASIZE, tail);
    tail = storeSwapTLVAdd(STORE_META_URL, url, strlen(url) + 1, tail);
    const int64_t objsize = objectLen(e);
    if (objsize >= 0) {
        char sz[4];
        putInt32(sz, (uint32_t)(int32_t)objsize);
        tail = storeSwapTLVAdd(STORE_META_OBJSIZE, sz, sizeof(sz), tail);
    }
    // The new tail is dropped because this item is last; anything added after it needs that tail.
    if (mem->vary_headers)
        storeSwapTLVAdd(STORE_META_VARY_HEADERS, mem->vary_headers, strlen(mem->vary_headers) + 1, tail);
    return list;
}
