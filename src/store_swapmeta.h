/*
 * The metadata header at the start of every swap file: a list of typed
 * items (type, length, value) and its packed form on disk.
 *
 * On disk (all integers little-endian, unaligned):
 *   1 byte STORE_META_OK, 4 bytes header length L (the whole header),
 *   then items: 1 byte type, 4 bytes value length n, n bytes value.
 * The stored object follows at file offset L.
 */
#ifndef TENVO_STORE_SWAPMETA_H
#define TENVO_STORE_SWAPMETA_H

#include <cstddef>
#include <cstdint>

struct StoreEntry;

/* First byte of a swap file's metadata header. */
#define STORE_META_OK 0x03

/* Item types.  Readers accept 1 .. STORE_META_END - 1 and skip those they do not use. */
enum {
    STORE_META_KEY_MD5 = 3,      /* the entry's 16-byte key */
    STORE_META_URL = 4,          /* the URL with its NUL */
    STORE_META_STD = 5,          /* the standard fields, STORE_HDR_METASIZE bytes */
    STORE_META_VARY_HEADERS = 8, /* the Vary mark with its NUL */
    STORE_META_OBJSIZE = 10,     /* object size, signed 32-bit; only for objects complete at swap-out start */
    STORE_META_END = 22
};

/* Size of the STORE_META_STD value: timestamp, lastref, expires, lastmod
 * (signed 32-bit), swap_file_sz (unsigned 32-bit), refcount, flags (16-bit). */
#define STORE_HDR_METASIZE 24

/* Bytes in front of every item value: type and length. */
#define STORE_META_TLD_SIZE 5

/* One item of a metadata header; value is an owned copy. */
struct storeSwapTLV {
    char type;
    int length;
    void *value;
    storeSwapTLV *next;
};
typedef storeSwapTLV tlv;

/* Appends a copy of value as a new item at *tail; returns the new tail. */
tlv **storeSwapTLVAdd(int type, const void *value, size_t length, tlv **tail);
/* Frees a list and its values. */
void storeSwapTLVFree(tlv *n);

/* The item list of an entry that is being swapped out. */
tlv *storeSwapMetaBuild(StoreEntry *e);
/*
 * The packed header of a list (an xmalloc'd buffer, freed with xfree); its
 * length goes to *length.
 */
char *storeSwapMetaPack(tlv *tlv_list, int *length);
/*
 * The items of a header held in the first `available` bytes of buf.  Never
 * looks past them.  Returns null with *length untouched when buf holds no
 * header (bad first byte, cut before the length, length of 5 or less, or a
 * length no header can have); returns null with *length = L when the header
 * is longer than the bytes available; otherwise sets *length = L and returns
 * the items up to the first bad one (possibly none).
 */
tlv *storeSwapMetaUnpack(const char *buf, size_t available, int *length);

/* One item of a header, read in place: value points into the header's bytes. */
struct storeSwapMetaItem {
    int type;
    uint32_t length;
    const char *value;
};
/*
 * The header length L that the first `available` bytes of buf declare: 0
 * when they hold no header (as storeSwapMetaUnpack tells it), else L, which
 * may exceed the bytes available.
 */
uint32_t storeSwapMetaLength(const char *buf, size_t available);
/*
 * The items of a header of L bytes held whole in buf, one per call, without
 * copying: *pos starts at 0.  Returns 1 with the item, or 0 at the end and
 * at the first bad item (logged as storeSwapMetaUnpack logs it).
 */
int storeSwapMetaNext(const char *buf, uint32_t L, uint32_t *pos, storeSwapMetaItem *item);

/* No item value is longer than this; a longer one means a damaged file. */
#define STORE_META_MAX_VALUE 65536u

/*
 * storeSwapMetaNext, with a sound item taken in line: a disk hit reads a
 * handful of them.  The end of the header and any bad item go to
 * storeSwapMetaNext, which answers and logs them.
 */
inline int
storeSwapMetaNextInline(const char *buf, uint32_t L, uint32_t *pos, storeSwapMetaItem *item)
{
    const uint32_t p = *pos < STORE_META_TLD_SIZE ? STORE_META_TLD_SIZE : *pos;
    if (p < L && L - p > 4) {
        const unsigned char *u = reinterpret_cast<const unsigned char *>(buf + p);
        const int type = u[0];
        const uint32_t n = (uint32_t)u[1] | ((uint32_t)u[2] << 8) | ((uint32_t)u[3] << 16) | ((uint32_t)u[4] << 24);
        /* p + 5 + n stays far below 2^32: p < 2^31 and n <= STORE_META_MAX_VALUE */
        if (type >= 1 && type < STORE_META_END && n <= STORE_META_MAX_VALUE && p + STORE_META_TLD_SIZE + n <= L) {
            item->type = type;
            item->length = n;
            item->value = buf + p + STORE_META_TLD_SIZE;
            *pos = p + STORE_META_TLD_SIZE + n;
            return 1;
        }
    }
    return storeSwapMetaNext(buf, L, pos, item);
}

#endif
