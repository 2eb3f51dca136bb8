/*
 * HTTP header sets.  A set keeps its entries in an array in the order they
 * were added; deleting an entry leaves a null slot, so positions handed out
 * by the iterator stay valid while a caller deletes what it visits.  Known
 * names are never copied: entries share the String of their table row.
 *
 * The entries of a parse, and of a copy of many fields, live in one block
 * that also holds their texts: one allocation for a whole header instead of
 * one per entry and one per value.  The set frees its blocks when it is
 * cleaned; an entry deleted before then only leaves its slot unused.
 */
#include "HttpHeader.h"

#include <cstddef>
#include <cstdint>
#include <cctype>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <strings.h>
#include <string>

#include "HttpHdrCc.h"
#include "HttpHdrContRange.h"
#include "HttpHdrRange.h"
#include "HttpHeaderTools.h"
#include "MemBuf.h"
#include "Packer.h"
#include "base64.h"
#include "cache_manager.h"
#include "debug.h"
#include "globals.h"
#include "mem.h"
#include "rfc1123.h"
#include "store_report.h"
#include "util.h"

/* The longest name or value a String holds. */
static const int HeaderFieldMaxLen = 65534;

/* The source table; the build places each row by its id. */
static const HttpHeaderFieldAttrs HeadersAttrs[HDR_ENUM_END] = {
    {"Accept", HDR_ACCEPT, ftStr},
    {"Accept-Charset", HDR_ACCEPT_CHARSET, ftStr},
    {"Accept-Encoding", HDR_ACCEPT_ENCODING, ftStr},
    {"Accept-Language", HDR_ACCEPT_LANGUAGE, ftStr},
    {"Accept-Ranges", HDR_ACCEPT_RANGES, ftStr},
    {"Age", HDR_AGE, ftInt},
    {"Allow", HDR_ALLOW, ftStr},
    {"Authorization", HDR_AUTHORIZATION, ftStr},
    {"Cache-Control", HDR_CACHE_CONTROL, ftPCc},
    {"Connection", HDR_CONNECTION, ftStr},
    {"Content-Base", HDR_CONTENT_BASE, ftStr},
    {"Content-Disposition", HDR_CONTENT_DISPOSITION, ftStr},
    {"Content-Encoding", HDR_CONTENT_ENCODING, ftStr},
    {"Content-Language", HDR_CONTENT_LANGUAGE, ftStr},
    {"Content-Length", HDR_CONTENT_LENGTH, ftSize},
    {"Content-Location", HDR_CONTENT_LOCATION, ftStr},
    {"Content-MD5", HDR_CONTENT_MD5, ftStr},
    {"Content-Range", HDR_CONTENT_RANGE, ftPContRange},
    {"Content-Type", HDR_CONTENT_TYPE, ftStr},
    {"Cookie", HDR_COOKIE, ftStr},
    {"Date", HDR_DATE, ftDate_1123},
    {"ETag", HDR_ETAG, ftStr},
    {"Expires", HDR_EXPIRES, ftDate_1123},
    {"From", HDR_FROM, ftStr},
    {"Host", HDR_HOST, ftStr},
    {"If-Match", HDR_IF_MATCH, ftStr},
    {"If-Modified-Since", HDR_IF_MODIFIED_SINCE, ftDate_1123},
    {"If-None-Match", HDR_IF_NONE_MATCH, ftStr},
    {"If-Range", HDR_IF_RANGE, ftDate_1123_or_ETag},
    {"Last-Modified", HDR_LAST_MODIFIED, ftDate_1123},
    {"Link", HDR_LINK, ftStr},
    {"Location", HDR_LOCATION, ftStr},
    {"Max-Forwards", HDR_MAX_FORWARDS, ftInt},
    {"Mime-Version", HDR_MIME_VERSION, ftStr},
    {"Pragma", HDR_PRAGMA, ftStr},
    {"Proxy-Authenticate", HDR_PROXY_AUTHENTICATE, ftStr},
    {"Proxy-Authentication-Info", HDR_PROXY_AUTHENTICATION_INFO, ftStr},
    {"Proxy-Authorization", HDR_PROXY_AUTHORIZATION, ftStr},
    {"Proxy-Connection", HDR_PROXY_CONNECTION, ftStr},
    {"Public", HDR_PUBLIC, ftStr},
    {"Range", HDR_RANGE, ftPRange},
    {"Request-Range", HDR_REQUEST_RANGE, ftPRange},
    {"Referer", HDR_REFERER, ftStr},
    {"Retry-After", HDR_RETRY_AFTER, ftStr},
    {"Server", HDR_SERVER, ftStr},
    {"Set-Cookie", HDR_SET_COOKIE, ftStr},
    {"Title", HDR_TITLE, ftStr},
    {"Transfer-Encoding", HDR_TRANSFER_ENCODING, ftStr},
    {"Upgrade", HDR_UPGRADE, ftStr},
    {"User-Agent", HDR_USER_AGENT, ftStr},
    {"Vary", HDR_VARY, ftStr},
    {"Via", HDR_VIA, ftStr},
    {"Warning", HDR_WARNING, ftStr},
    {"WWW-Authenticate", HDR_WWW_AUTHENTICATE, ftStr},
    {"Authentication-Info", HDR_AUTHENTICATION_INFO, ftStr},
    {"X-Cache", HDR_X_CACHE, ftStr},
    {"X-Cache-Lookup", HDR_X_CACHE_LOOKUP, ftStr},
    {"X-Forwarded-For", HDR_X_FORWARDED_FOR, ftStr},
    {"X-Request-URI", HDR_X_REQUEST_URI, ftStr},
    {"X-Tenvo-Error", HDR_X_TENVO_ERROR, ftStr},
    {"Negotiate", HDR_NEGOTIATE, ftStr},
    {"X-Error-URL", HDR_X_ERROR_URL, ftStr},
    {"X-Error-Status", HDR_X_ERROR_STATUS, ftInt},
    {"Front-End-Https", HDR_FRONT_END_HTTPS, ftStr},
    {"Proxy-support", HDR_PROXY_SUPPORT, ftStr},
    {"Keep-Alive", HDR_KEEP_ALIVE, ftStr},
    {"Other:", HDR_OTHER, ftStr}, /* a label only: entries keep their own name */
};

HeaderFieldInfo *Headers = nullptr;

/* Headers whose repeated fields form one comma-separated list. */
static const int ListHeadersArr[] = {
    HDR_ACCEPT, HDR_ACCEPT_CHARSET, HDR_ACCEPT_ENCODING, HDR_ACCEPT_LANGUAGE,
    HDR_ACCEPT_RANGES, HDR_ALLOW, HDR_CACHE_CONTROL, HDR_CONNECTION,
    HDR_CONTENT_ENCODING, HDR_CONTENT_LANGUAGE, HDR_IF_MATCH, HDR_IF_NONE_MATCH,
    HDR_LINK, HDR_PRAGMA, HDR_PROXY_AUTHENTICATION_INFO, HDR_PROXY_CONNECTION,
    HDR_TRANSFER_ENCODING, HDR_UPGRADE, HDR_VARY, HDR_VIA,
    HDR_WWW_AUTHENTICATE, HDR_AUTHENTICATION_INFO, HDR_X_FORWARDED_FOR, HDR_PROXY_SUPPORT,
};

static const int GeneralHeadersArr[] = {
    HDR_CACHE_CONTROL, HDR_CONNECTION, HDR_DATE, HDR_PRAGMA,
    HDR_TRANSFER_ENCODING, HDR_UPGRADE, HDR_VIA,
};

static const int EntityHeadersArr[] = {
    HDR_ALLOW, HDR_CONTENT_BASE, HDR_CONTENT_DISPOSITION, HDR_CONTENT_ENCODING,
    HDR_CONTENT_LANGUAGE, HDR_CONTENT_LENGTH, HDR_CONTENT_LOCATION, HDR_CONTENT_MD5,
    HDR_CONTENT_RANGE, HDR_CONTENT_TYPE, HDR_ETAG, HDR_EXPIRES,
    HDR_LAST_MODIFIED, HDR_LINK, HDR_OTHER,
};

static const int RequestHeadersArr[] = {
    HDR_AUTHORIZATION, HDR_FROM, HDR_HOST, HDR_IF_MATCH,
    HDR_IF_MODIFIED_SINCE, HDR_IF_NONE_MATCH, HDR_IF_RANGE, HDR_MAX_FORWARDS,
    HDR_PROXY_AUTHORIZATION, HDR_PROXY_CONNECTION, HDR_RANGE, HDR_REQUEST_RANGE,
    HDR_REFERER, HDR_USER_AGENT, HDR_X_FORWARDED_FOR,
};

static const int ReplyHeadersArr[] = {
    HDR_ACCEPT, HDR_ACCEPT_CHARSET, HDR_ACCEPT_ENCODING, HDR_ACCEPT_LANGUAGE,
    HDR_ACCEPT_RANGES, HDR_AGE, HDR_LOCATION, HDR_MAX_FORWARDS,
    HDR_MIME_VERSION, HDR_PROXY_CONNECTION, HDR_PUBLIC, HDR_RETRY_AFTER,
    HDR_SERVER, HDR_SET_COOKIE, HDR_VARY, HDR_WARNING,
    HDR_X_CACHE, HDR_X_CACHE_LOOKUP, HDR_X_REQUEST_URI, HDR_X_TENVO_ERROR,
};

#define countof(a) ((int)(sizeof(a) / sizeof((a)[0])))

HttpHeaderMask ListHeadersMask;
HttpHeaderMask ReplyHeadersMask;
HttpHeaderMask RequestHeadersMask;

/* One record per owner; [0] sums requests and replies for the report. */
#define HttpHeaderStatCount 4
static HttpHeaderStat HttpHeaderStats[HttpHeaderStatCount];
static int HttpHeaderStatsReady = 0;
/* Whether each record's field type histogram has the enum form
 * enumHistCount counts into directly: asked once, when it is made, not
 * again for every set cleaned. */
static bool HttpHeaderTypesEnumForm[HttpHeaderStatCount];
static int HeaderEntryParsedCount = 0;

const HttpHeaderStat *dump_stat = nullptr;

/* Module */

/*
 * Finding the id of a field's name runs for every field of every message.
 * A name is read as at most a few 8-byte words: the first and last eight
 * bytes (overlapping for a short name), with bit 5 of every byte set, pick
 * a slot of an open-addressing table, and a slot whose length and words
 * agree is the name, so the usual lookup compares no bytes one by one.
 * The words are compared as they are, not folded first: two bytes agree
 * when they are equal, or when the table's is a letter and they differ
 * only in bit 5 (its case), which is the ASCII fold of strncasecmp.  Only
 * a name longer than 16 bytes compares its middle words too.
 */
#define NameSlotCount 256
#define NameMaxKnown 32 /* longer than any name of the table */
static_assert(NameSlotCount >= 2 * HDR_ENUM_END, "the name table needs room");

struct NameSlot {
    uint64_t head;  /* the words of the name in lower case (nameWords) */
    uint64_t tail;
    uint64_t head_case; /* 0x20 in each byte of head that is a letter */
    uint64_t tail_case;
    int id;
    int len;        /* 0: an empty slot */
    char lower[NameMaxKnown]; /* the whole name in lower case, for the middle words */
    char lower_case[NameMaxKnown]; /* 0x20 where lower holds a letter */
};
static NameSlot NameSlots[NameSlotCount];

static inline uint64_t
load64(const char *p)
{
    uint64_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

static inline uint64_t
load32(const char *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

/* Bit 5 of every byte: the case bit of an ASCII letter. */
static const uint64_t CaseBits = UINT64_C(0x2020202020202020);

/* The words of a name of 1 .. NameMaxKnown bytes, read only within it:
 * together they hold every byte of a name of up to 16. */
static inline void
nameWords(const char *name, int len, uint64_t *head, uint64_t *tail)
{
    const unsigned char *n = (const unsigned char *)name;
    if (len >= 8) {
        *head = load64(name);
        *tail = load64(name + len - 8);
    } else if (len >= 4) {
        *head = load32(name) | load32(name + len - 4) << 32;
        *tail = 0;
    } else {
        *head = (uint64_t)n[0] | (uint64_t)n[len >> 1] << 8 | (uint64_t)n[len - 1] << 16;
        *tail = 0;
    }
}

/* The slot of a name's words: the same for every spelling of its case. */
static inline unsigned
nameSlotOf(uint64_t head, uint64_t tail, int len)
{
    head |= CaseBits;
    tail |= CaseBits;
    const uint64_t h = (head ^ (tail * 0x9e3779b97f4a7c15ull) ^ (uint64_t)len) * 0xff51afd7ed558ccdull;
    return (unsigned)(h >> 56) & (NameSlotCount - 1);
}

/* Whether a word of a name is the table's word lower, whose letters are
 * where letters says: equal but for the case of those letters. */
static inline bool
wordMatches(uint64_t word, uint64_t lower, uint64_t letters)
{
    return ((word ^ lower) & ~letters) == 0;
}

/* The case bits of a word in lower case: 0x20 in each byte that is a-z. */
static uint64_t
wordLetters(uint64_t lower)
{
    uint64_t letters = 0;
    for (int i = 0; i < 8; ++i) {
        const unsigned char c = (unsigned char)(lower >> (8 * i));
        if (c >= 'a' && c <= 'z')
            letters |= UINT64_C(0x20) << (8 * i);
    }
    return letters;
}

/* Whether the middle words of a name of 17 .. NameMaxKnown bytes, those
 * between its head and tail, are the slot's. */
static inline int
nameMiddleMatches(const char *name, int len, const NameSlot *slot)
{
    for (int off = 8; off < len - 8; off += 8) {
        if (!wordMatches(load64(name + off), load64(slot->lower + off), load64(slot->lower_case + off)))
            return 0;
    }
    return 1;
}

static void
httpHeaderBuildNameSlots(void)
{
    for (NameSlot &slot : NameSlots) {
        slot.id = -1;
        slot.len = 0;
        slot.head = slot.tail = 0;
        slot.head_case = slot.tail_case = 0;
    }
    for (int id = 0; id < HDR_ENUM_END; ++id) {
        const char *name = strBuf(Headers[id].name);
        const int len = strLen(Headers[id].name);
        tassert_or_return(len > 0 && len <= NameMaxKnown);
        char lower[NameMaxKnown] = {};
        char lower_case[NameMaxKnown] = {};
        for (int i = 0; i < len; ++i) {
            const char c = name[i];
            lower[i] = (char)((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
            lower_case[i] = (char)((lower[i] >= 'a' && lower[i] <= 'z') ? 0x20 : 0);
        }
        uint64_t head, tail;
        nameWords(lower, len, &head, &tail);
        unsigned h = nameSlotOf(head, tail, len);
        while (NameSlots[h].len != 0)
            h = (h + 1) & (NameSlotCount - 1);
        NameSlot *slot = NameSlots + h;
        slot->head = head;
        slot->tail = tail;
        slot->head_case = wordLetters(head);
        slot->tail_case = wordLetters(tail);
        slot->id = id;
        slot->len = len;
        memcpy(slot->lower, lower, sizeof(slot->lower));
        memcpy(slot->lower_case, lower_case, sizeof(slot->lower_case));
    }
}

/* The id of a name of name_len (> 0) bytes; -1 for a name not in the table. */
[[gnu::always_inline]] static inline int
nameLookup(const char *name, int name_len)
{
    if (name_len > NameMaxKnown)
        return -1;
    uint64_t head, tail;
    nameWords(name, name_len, &head, &tail);
    for (unsigned h = nameSlotOf(head, tail, name_len);; h = (h + 1) & (NameSlotCount - 1)) {
        const NameSlot *slot = NameSlots + h;
        if (slot->len == name_len && wordMatches(head, slot->head, slot->head_case) &&
            wordMatches(tail, slot->tail, slot->tail_case) &&
            (name_len <= 16 || nameMiddleMatches(name, name_len, slot)))
            return slot->id;
        if (slot->len == 0)
            return -1; /* an empty slot ends the probe */
    }
}

static void
httpHeaderBuildTable(void)
{
    if (!Headers) {
        Headers = httpHeaderBuildFieldsInfo(HeadersAttrs, HDR_ENUM_END);
        httpHeaderBuildNameSlots();
    }
}

static void
httpHeaderStatInit(HttpHeaderStat *hs, const char *label)
{
    tassert_or_return(hs && label);
    if (HttpHeaderStatsReady) {
        statHistClean(&hs->hdrUCountDistr);
        statHistClean(&hs->fieldTypeDistr);
        statHistClean(&hs->ccTypeDistr);
    }
    memset(hs, 0, sizeof(*hs));
    hs->label = label;
    statHistEnumInit(&hs->hdrUCountDistr, 32); /* not a real enum */
    statHistEnumInit(&hs->fieldTypeDistr, HDR_ENUM_END);
    statHistEnumInit(&hs->ccTypeDistr, CC_ENUM_END);
    const StatHist *types = &hs->fieldTypeDistr;
    HttpHeaderTypesEnumForm[hs - HttpHeaderStats] =
        types->bins && types->scale == 1.0 && types->min == -1.0 && types->capacity > HDR_ENUM_END;
}

void
httpHeaderInitModule(void)
{
    httpHeaderBuildTable();
    httpHeaderMaskInit(&ListHeadersMask, 0);
    httpHeaderCalcMask(&ListHeadersMask, ListHeadersArr, countof(ListHeadersArr));
    httpHeaderMaskInit(&ReplyHeadersMask, 0);
    httpHeaderCalcMask(&ReplyHeadersMask, ReplyHeadersArr, countof(ReplyHeadersArr));
    httpHeaderCalcMask(&ReplyHeadersMask, GeneralHeadersArr, countof(GeneralHeadersArr));
    httpHeaderCalcMask(&ReplyHeadersMask, EntityHeadersArr, countof(EntityHeadersArr));
    httpHeaderMaskInit(&RequestHeadersMask, 0);
    httpHeaderCalcMask(&RequestHeadersMask, RequestHeadersArr, countof(RequestHeadersArr));
    httpHeaderCalcMask(&RequestHeadersMask, GeneralHeadersArr, countof(GeneralHeadersArr));
    httpHeaderCalcMask(&RequestHeadersMask, EntityHeadersArr, countof(EntityHeadersArr));
    httpHeaderStatInit(HttpHeaderStats + hoNone, "all");
    httpHeaderStatInit(HttpHeaderStats + hoHtcpReply, "HTCP reply");
    httpHeaderStatInit(HttpHeaderStats + hoRequest, "request");
    httpHeaderStatInit(HttpHeaderStats + hoReply, "reply");
    HttpHeaderStats[hoHtcpReply].owner_mask = &ReplyHeadersMask;
    HttpHeaderStats[hoRequest].owner_mask = &RequestHeadersMask;
    HttpHeaderStats[hoReply].owner_mask = &ReplyHeadersMask;
    HttpHeaderStatsReady = 1;
    httpHdrCcInitModule();
    cachemgrRegister("http_headers", "HTTP Header Statistics", httpHeaderStoreReport, 0, 1);
}

/*
 * statHistCount for the enum histograms of this module, run for every set
 * and entry cleaned: such a histogram spans -1 .. n - 1 in n bins (scale
 * 1), so statHistBin's floating-point mapping is v + 1 with the ends
 * clamped, which integers give exactly.
 */
static inline void
enumHistCount(StatHist *H, int v)
{
    if (H->scale != 1.0 || H->min != -1.0) {
        statHistCount(H, v);
        return;
    }
    int bin = v + 1;
    if (bin < 0)
        bin = 0;
    else if (bin > H->capacity - 1)
        bin = H->capacity - 1;
    H->bins[bin]++;
}

/* Header sets may be made before start-up has run the module init (tests,
 * early callers); the counters they feed must exist. */
static inline void
httpHeaderModuleNeeded(void)
{
    if (!HttpHeaderStatsReady)
        httpHeaderInitModule();
}

static inline int
validId(int id)
{
    return id >= 0 && id < HDR_ENUM_END;
}

/* A block: this record, then its entry slots, then the texts. */
struct HttpHeaderBlock {
    HttpHeaderBlock *next;
    int capacity; /* entry slots */
    int used;
    size_t text_free; /* bytes at the end of the texts no entry uses yet */
    size_t size;      /* asked of xmallocKept, for the free */
};
static_assert(sizeof(HttpHeaderBlock) % alignof(HttpHeaderEntry) == 0, "block slots must be aligned");

static inline HttpHeaderEntry *
blockSlots(HttpHeaderBlock *blk)
{
    return reinterpret_cast<HttpHeaderEntry *>(blk + 1);
}

static inline char *
blockText(HttpHeaderBlock *blk)
{
    return reinterpret_cast<char *>(blockSlots(blk) + blk->capacity);
}

/* A block of this many entry slots and text bytes, owned by hdr. */
static HttpHeaderBlock *
httpHeaderBlockNew(HttpHeader *hdr, int slots, size_t text_size)
{
    const size_t size = sizeof(HttpHeaderBlock) + (size_t)slots * sizeof(HttpHeaderEntry) + text_size;
    /* every message parses a block or two and puts a few fields into
     * another, all gone with the request: kept buffers */
    HttpHeaderBlock *blk = static_cast<HttpHeaderBlock *>(xmallocKept(size));
    blk->next = hdr->blocks;
    blk->capacity = slots;
    blk->used = 0;
    blk->text_free = 0;
    blk->size = size;
    hdr->blocks = blk;
    return blk;
}

/* The next free slot of a block, made into an entry of this id whose name
 * and value the caller sets. */
static inline HttpHeaderEntry *
blockEntry(HttpHeaderBlock *blk, HttpHeaderId id)
{
    tassert_or_return_val(blk->used < blk->capacity, nullptr);
    HttpHeaderEntry *e = blockSlots(blk) + blk->used++;
    e->id = id;
    e->in_block = 1;
    e->plain = 0;
    return e;
}

/* A String over len bytes of a block's text, NUL-terminated there. */
static inline String
borrowedString(char *text, int len)
{
    text[len] = '\0';
    String s;
    s.size = 0;
    s.len = (unsigned short)len;
    s.buf = text;
    return s;
}

/* A word with a byte of 0x80 wherever x holds the byte b (b * ones). */
static inline uint64_t
wordBytesAre(uint64_t x, uint64_t b)
{
    const uint64_t ones = UINT64_C(0x0101010101010101);
    const uint64_t d = x ^ b;
    return (d - ones) & ~d & (ones << 7);
}

/*
 * Whether the n bytes at s hold a CR or an LF: one pass over them, read
 * only within them, for the values packing and typed reads look at (most
 * of 4 .. 32 bytes, two overlapping loads and no call).
 */
static inline bool
textHasLineEnd(const char *s, size_t n)
{
#if defined(__SSE2__)
    if (n >= 16) {
        const __m128i cr = _mm_set1_epi8('\r');
        const __m128i lf = _mm_set1_epi8('\n');
        auto ends = [&](const char *q) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q));
            return _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf))) != 0;
        };
        for (size_t i = 0; i + 16 < n; i += 16)
            if (ends(s + i))
                return true;
        /* the last sixteen, overlapping those looked at */
        return ends(s + n - 16);
    }
#endif
    const uint64_t crs = UINT64_C(0x0101010101010101) * '\r';
    const uint64_t lfs = UINT64_C(0x0101010101010101) * '\n';
    if (n >= 8) {
        uint64_t a, b;
        memcpy(&a, s, 8);
        memcpy(&b, s + n - 8, 8);
        for (size_t i = 8; i + 8 < n; i += 8) {
            uint64_t m;
            memcpy(&m, s + i, 8);
            if (wordBytesAre(m, crs) | wordBytesAre(m, lfs))
                return true;
        }
        return (wordBytesAre(a, crs) | wordBytesAre(a, lfs) | wordBytesAre(b, crs) | wordBytesAre(b, lfs)) != 0;
    }
    if (n >= 4) {
        uint32_t a, b;
        memcpy(&a, s, 4);
        memcpy(&b, s + n - 4, 4);
        const uint64_t x = (uint64_t)a | (uint64_t)b << 32;
        return (wordBytesAre(x, crs) | wordBytesAre(x, lfs)) != 0;
    }
    for (size_t i = 0; i < n; i++)
        if (s[i] == '\r' || s[i] == '\n')
            return true;
    return false;
}

/*
 * Whether e's value is known to hold no CR and no LF, so that packing need
 * not look for them: a value parsed from one line, or a copy of one, while
 * it is still the block's text.  A value replaced since is the entry's own
 * (never borrowed), and is looked at again.
 */
static inline unsigned char
entryPlain(const HttpHeaderEntry *e)
{
    return e->plain && e->value.size == 0 && e->value.buf;
}

/* A copy of an entry in the next slot of a block, its texts taken from
 * *text onwards (moved past them). */
static HttpHeaderEntry *
blockCopy(HttpHeaderBlock *blk, const HttpHeaderEntry *from, char **text)
{
    HttpHeaderEntry *to = blockEntry(blk, from->id);
    if (from->id == HDR_OTHER) {
        const int len = strLen(from->name);
        if (len)
            memcpy(*text, strBuf(from->name), (size_t)len);
        to->name = borrowedString(*text, len);
        *text += len + 1;
    } else {
        to->name = Headers[from->id].name;
    }
    if (strBuf(from->value)) {
        const int len = strLen(from->value);
        memcpy(*text, strBuf(from->value), (size_t)len);
        to->value = borrowedString(*text, len);
        to->plain = entryPlain(from);
        *text += len + 1;
    } else {
        to->value = StringNull;
    }
    Headers[from->id].stat.aliveCount++;
    debug(55, 9) ("created entry %p: '%s: %s'\n", (void *)to, strBuf(to->name), httpHeaderEntryLogValue(to));
    return to;
}

static void
httpHeaderBlocksFree(HttpHeader *hdr)
{
    HttpHeaderBlock *blk = hdr->blocks;
    while (blk) {
        HttpHeaderBlock *next = blk->next;
        xfreeKeptSized(blk, blk->size);
        blk = next;
    }
    hdr->blocks = nullptr;
}

/*
 * httpHeaderGetEntry's walk, in line for this module's own loops: packing,
 * copying and list reading run over every header of every message.
 */
static inline HttpHeaderEntry *
nextEntry(const HttpHeader *hdr, HttpHeaderPos *pos)
{
    const int count = hdr->entries.count;
    for (int i = *pos + 1; i < count; i++) {
        if (hdr->entries.items[i]) {
            *pos = i;
            return static_cast<HttpHeaderEntry *>(hdr->entries.items[i]);
        }
    }
    *pos = count;
    return nullptr;
}

static inline HeaderFieldType
fieldType(HttpHeaderId id)
{
    httpHeaderBuildTable();
    return Headers[id].type;
}

/* The value text of an entry, never null. */
static inline const char *
entryValue(const HttpHeaderEntry *e)
{
    return strBuf(e->value) ? strBuf(e->value) : "";
}

/*
 * The value of e as it goes out: a folded value keeps its line ends in the
 * set, and every packed copy of it has them as blanks.  A value read for
 * what it means is read so, or a reply would take one meaning from its
 * own fields and another from the same fields once sent or stored.  flat
 * holds the blanked copy when one is needed.
 */
static const char *
entryValueAsSent(const HttpHeaderEntry *e, std::string &flat)
{
    const char *v = entryValue(e);
    if (entryPlain(e))
        return v;
    const size_t len = (size_t)strLen(e->value);
    if (!textHasLineEnd(v, len))
        return v;
    flat.assign(v, len);
    for (char &c : flat)
        if (c == '\r' || c == '\n')
            c = ' ';
    return flat.c_str();
}

/* The value as the cache log may show it: credentials masked. */
const char *
httpHeaderEntryLogValue(const HttpHeaderEntry *e)
{
    if (e->id == HDR_AUTHORIZATION || e->id == HDR_PROXY_AUTHORIZATION || e->id == HDR_COOKIE)
        return "***";
    return entryValue(e);
}

/* Names and ids */

int
httpHeaderIdByNameDef(const char *name, int name_len)
{
    tassert_or_return_val(name, -1);
    httpHeaderBuildTable();
    if (name_len < 0)
        name_len = (int)strlen(name);
    if (name_len == 0)
        return -1;
    return nameLookup(name, name_len);
}

const char *
httpHeaderNameById(int id)
{
    httpHeaderBuildTable();
    tassert_or_return_val(validId(id), "");
    return strBuf(Headers[id].name);
}

/* Header sets */

void
httpHeaderInit(HttpHeader *hdr, HttpHeaderOwner owner)
{
    tassert_or_return(hdr);
    tassert(owner > hoNone && owner <= hoReply);
    httpHeaderModuleNeeded();
    debug(55, 7) ("init-ing hdr: %p owner: %d\n", (void *)hdr, (int)owner);
    /* The hints are left as they are: one is read only for an id the mask
     * holds, and the entry that first set the id's bit since here wrote it
     * (a rebuilt mask keeps the ids of entries added so).  Every set of
     * every message comes here, and clearing them cost more than reading
     * them saved. */
    /* the entries' array is among the bytes cleared: it starts empty */
    memset(hdr, 0, offsetof(HttpHeader, first));
    hdr->owner = owner;
}

void
httpHeaderClean(HttpHeader *hdr)
{
    tassert_or_return(hdr);
    tassert(hdr->owner > hoNone && hdr->owner <= hoReply);
    httpHeaderModuleNeeded();
    debug(55, 7) ("cleaning hdr: %p owner: %d\n", (void *)hdr, (int)hdr->owner);
    HttpHeaderStat *hs = HttpHeaderStats + hdr->owner;
    hs->destroyedCount++;
    /* A set that never held an entry has nothing else to count or free:
     * each message makes and cleans a few (a reply made to receive
     * another's entries, one reset before its parse). */
    if (hdr->entries.items == nullptr && hdr->blocks == nullptr) {
        hdr->entries.capacity = hdr->entries.count = 0;
        return;
    }
    if (hdr->entries.count)
        enumHistCount(&hs->hdrUCountDistr, hdr->entries.count);
    if (hdr->entries.count > 0)
        hs->busyDestroyedCount++;
    /* Every set and entry of every message ends here: the histogram's form
     * is asked once per set, not once per entry, and the slots are not
     * cleared one by one, as arrayClean lets go of them all. */
    StatHist *const types = &hs->fieldTypeDistr;
    const bool enum_types = HttpHeaderTypesEnumForm[hdr->owner];
    void **const items = hdr->entries.items;
    const int count = hdr->entries.count;
    /* read once: the counts below are stores the compiler would otherwise
     * take to change where the table is */
    HeaderFieldInfo *const table = Headers;
    for (int pos = 0; pos < count; ++pos) {
        HttpHeaderEntry *e = (HttpHeaderEntry *)items[pos];
        if (!e)
            continue;
        const int id = e->id;
        if (!validId(id)) {
            debug(55, 0) ("httpHeaderClean BUG: entry[%d] is invalid (%d). Ignored.\n", pos, id);
            continue;
        }
        if (enum_types)
            types->bins[id + 1]++;
        else
            enumHistCount(types, id);
        if (e->in_block && e->value.size == 0 && (id != HDR_OTHER || e->name.size == 0)) {
            /* nothing of a block's entry with borrowed texts is its
             * own: its slot goes with the block below */
            debug(55, 9) ("destroying entry %p: '%s: %s'\n", (void *)e, strBuf(e->name), httpHeaderEntryLogValue(e));
            tassert(table[id].stat.aliveCount);
            table[id].stat.aliveCount--;
        } else {
            httpHeaderEntryDestroy(e);
        }
    }
    arrayClean(&hdr->entries);
    httpHeaderBlocksFree(hdr);
}

int
httpHeaderReset(HttpHeader *hdr)
{
    const HttpHeaderOwner ho = hdr->owner;
    httpHeaderClean(hdr);
    httpHeaderInit(hdr, ho);
    return 0;
}

void
httpHeaderAppend(HttpHeader *dest, const HttpHeader *src)
{
    httpHeaderAppendKept(dest, src, nullptr, nullptr);
}

void
httpHeaderAppendKept(HttpHeader *dest, const HttpHeader *src, int (*keep)(const HttpHeaderEntry *e, void *data),
                     void *data)
{
    tassert_or_return(dest && src);
    tassert_or_return(dest != src);
    debug(55, 7) ("appending hdr: %p += %p\n", (void *)dest, (const void *)src);
    /* The kept fields are gathered first, so that their copies share one
     * block of the exact size; the few sets with more fields than fit here
     * copy the rest one by one. */
    const HttpHeaderEntry *kept[64];
    const int room = (int)(sizeof(kept) / sizeof(kept[0]));
    int n = 0;
    size_t text_size = 0;
    HttpHeaderPos pos = HttpHeaderInitPos;
    const HttpHeaderEntry *e;
    while (n < room && (e = nextEntry(src, &pos))) {
        if (keep != nullptr && !keep(e, data))
            continue;
        kept[n++] = e;
        if (strBuf(e->value))
            text_size += (size_t)strLen(e->value) + 1;
        if (e->id == HDR_OTHER)
            text_size += (size_t)strLen(e->name) + 1;
    }
    if (n > 0) {
        HttpHeaderBlock *blk = httpHeaderBlockNew(dest, n, text_size);
        char *text = blockText(blk);
        for (int i = 0; i < n; ++i)
            httpHeaderAddEntry(dest, blockCopy(blk, kept[i], &text));
    }
    while ((e = nextEntry(src, &pos))) {
        if (keep == nullptr || keep(e, data))
            httpHeaderAddEntry(dest, httpHeaderEntryClone(e));
    }
}

/* Whether a field of fresh before pos carries this extension name. */
static int
httpHeaderHasEarlierName(const HttpHeader *fresh, HttpHeaderPos upto, const String *name)
{
    HttpHeaderPos pos = HttpHeaderInitPos;
    const HttpHeaderEntry *e;
    while ((e = httpHeaderGetEntry(fresh, &pos)) && pos < upto) {
        if (e->id == HDR_OTHER && strcasecmp(strBuf(e->name), strBuf(*name)) == 0)
            return 1;
    }
    return 0;
}

void
httpHeaderUpdate(HttpHeader *old, const HttpHeader *fresh, const HttpHeaderMask *denied_mask)
{
    tassert_or_return(old && fresh);
    tassert_or_return(old != fresh);
    debug(55, 7) ("updating hdr: %p <- %p\n", (void *)old, (const void *)fresh);
    /* Every field of a fresh id replaces all old fields of that id: the old
     * ones go once, before the first fresh one, so repeated fresh fields
     * (Set-Cookie, Warning, Cache-Control) all survive. */
    HttpHeaderMask replaced;
    httpHeaderMaskInit(&replaced, 0);
    HttpHeaderPos pos = HttpHeaderInitPos;
    const HttpHeaderEntry *e;
    while ((e = httpHeaderGetEntry(fresh, &pos))) {
        if (denied_mask && CBIT_TEST(*denied_mask, e->id))
            continue;
        if (e->id == HDR_OTHER) {
            if (!httpHeaderHasEarlierName(fresh, pos, &e->name))
                httpHeaderDelByName(old, strBuf(e->name));
        } else if (!CBIT_TEST(replaced, e->id)) {
            CBIT_SET(replaced, e->id);
            httpHeaderDelById(old, e->id);
        }
        httpHeaderAddEntry(old, httpHeaderEntryClone(e));
    }
}

void
httpHeaderPackInto(const HttpHeader *hdr, Packer *p)
{
    tassert_or_return(hdr && p);
    debug(55, 7) ("packing hdr: (%p)\n", (const void *)hdr);
    HttpHeaderPos pos = HttpHeaderInitPos;
    const HttpHeaderEntry *e;
    while ((e = nextEntry(hdr, &pos)))
        httpHeaderEntryPackInto(e, p);
}

/* memcpy for the short texts of a field (names, most values): up to 64
 * bytes move as pieces that may overlap, without a call.  d and s never
 * overlap each other. */
[[gnu::always_inline]] static inline void
fieldCopy(char *d, const char *s, size_t n)
{
#if defined(__SSE2__)
    if (n >= 16 && n <= 64) {
        auto load = [](const char *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); };
        auto store = [](char *p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); };
        if (n <= 32) {
            const __m128i a = load(s);
            const __m128i b = load(s + n - 16);
            store(d, a);
            store(d + n - 16, b);
            return;
        }
        /* a date (29 bytes) fits above; Via, agents and long types here */
        const __m128i a = load(s);
        const __m128i b = load(s + 16);
        const __m128i c = load(s + n - 32);
        const __m128i e = load(s + n - 16);
        store(d, a);
        store(d + 16, b);
        store(d + n - 32, c);
        store(d + n - 16, e);
        return;
    }
#endif
    if (n >= 8 && n < 16) {
        uint64_t a, b;
        memcpy(&a, s, 8);
        memcpy(&b, s + n - 8, 8);
        memcpy(d, &a, 8);
        memcpy(d + n - 8, &b, 8);
    } else if (n >= 4 && n < 8) {
        uint32_t a, b;
        memcpy(&a, s, 4);
        memcpy(&b, s + n - 4, 4);
        memcpy(d, &a, 4);
        memcpy(d + n - 4, &b, 4);
    } else if (n >= 1 && n < 4) {
        /* one, two or three bytes: the first, the middle and the last */
        d[0] = s[0];
        d[n / 2] = s[n / 2];
        d[n - 1] = s[n - 1];
    } else if (n) {
        memcpy(d, s, n);
    }
}

/*
 * Writes e as a whole line, "name: value" and CRLF, at d (nlen + len + 4
 * bytes).  As in the long way of httpHeaderEntryPackInto, each CR and LF of
 * a folded value goes out as a blank; the byte loop runs only for a value
 * that has one.
 */
[[gnu::always_inline]] static inline void
httpHeaderFieldWrite(const HttpHeaderEntry *e, size_t nlen, size_t len, char *d)
{
    if (nlen)
        fieldCopy(d, strBuf(e->name), nlen);
    d[nlen] = ':';
    d[nlen + 1] = ' ';
    char *v = d + nlen + 2;
    fieldCopy(v, entryValue(e), len);
    if (!entryPlain(e) && textHasLineEnd(v, len))
        for (size_t i = 0; i < len; i++)
            if (v[i] == '\r' || v[i] == '\n')
                v[i] = ' ';
    v[len] = '\r';
    v[len + 1] = '\n';
}

/*
 * As httpHeaderPackInto, into a memory buffer: each field that fits in the
 * room the buffer has is written there directly, not put together on the
 * stack and appended through the packer.  Every reply head comes this way.
 * The buffer's fields are held in locals while fields are written (the
 * copies could otherwise be taken to change them) and the NUL behind the
 * content is written once.
 */
void
httpHeaderPackIntoMemBuf(const HttpHeader *hdr, MemBuf *mb)
{
    tassert_or_return(hdr && mb);
    HttpHeaderPos pos = HttpHeaderInitPos;
    const HttpHeaderEntry *e;
    char *buf = mb->stolen ? nullptr : mb->buf;
    size_t size = (size_t)mb->size;
    size_t capacity = (size_t)mb->capacity;
    bool wrote = false;
    while ((e = nextEntry(hdr, &pos))) {
        const size_t nlen = (size_t)strLen(e->name);
        const size_t len = (size_t)strLen(e->value);
        const size_t n = nlen + len + 4;
        /* the byte behind the content stays for the NUL */
        if (buf == nullptr || size + n >= capacity) {
            if (wrote) {
                mb->size = (mb_size_t)size;
                buf[size] = '\0';
                wrote = false;
            }
            Packer p;
            packerToMemInit(&p, mb);
            httpHeaderEntryPackInto(e, &p);
            packerClean(&p);
            buf = mb->stolen ? nullptr : mb->buf;
            size = (size_t)mb->size;
            capacity = (size_t)mb->capacity;
            continue;
        }
        httpHeaderFieldWrite(e, nlen, len, buf + size);
        size += n;
        wrote = true;
    }
    if (wrote) {
        mb->size = (mb_size_t)size;
        buf[size] = '\0';
    }
}

HttpHeaderEntry *
httpHeaderGetEntry(const HttpHeader *hdr, HttpHeaderPos *pos)
{
    tassert_or_return_val(hdr && pos, nullptr);
    tassert(*pos >= HttpHeaderInitPos && *pos < hdr->entries.count);
    if (*pos < HttpHeaderInitPos)
        *pos = HttpHeaderInitPos;
    for ((*pos)++; *pos < hdr->entries.count; (*pos)++) {
        if (hdr->entries.items[*pos])
            return (HttpHeaderEntry *)hdr->entries.items[*pos];
    }
    return nullptr;
}

HttpHeaderEntry *
httpHeaderFindEntrySlow(const HttpHeader *hdr, HttpHeaderId id)
{
    tassert_or_return_val(hdr, nullptr);
    tassert_or_return_val(validId(id), nullptr);
    tassert(!CBIT_TEST(ListHeadersMask, id)); /* single-valued headers only */
    if (!CBIT_TEST(hdr->mask, id))
        return nullptr;
    if (HttpHeaderEntry *e = httpHeaderFirstHinted(hdr, id))
        return e;
    for (int pos = 0; pos < hdr->entries.count; ++pos) {
        HttpHeaderEntry *e = (HttpHeaderEntry *)hdr->entries.items[pos];
        if (e && e->id == id)
            return e;
    }
    /* the mask claimed an entry that is not there */
    tassert(0);
    return nullptr;
}

HttpHeaderEntry *
httpHeaderFindLastEntry(const HttpHeader *hdr, HttpHeaderId id)
{
    tassert_or_return_val(hdr, nullptr);
    tassert_or_return_val(validId(id), nullptr);
    tassert(!CBIT_TEST(ListHeadersMask, id));
    if (!CBIT_TEST(hdr->mask, id))
        return nullptr;
    HttpHeaderPos pos = HttpHeaderInitPos;
    HttpHeaderEntry *e;
    HttpHeaderEntry *result = nullptr;
    while ((e = httpHeaderGetEntry(hdr, &pos))) {
        if (e->id == id)
            result = e;
    }
    tassert(result);
    return result;
}

int
httpHeaderHasSlow(const HttpHeader *hdr, HttpHeaderId id)
{
    tassert_or_return_val(hdr, 0);
    tassert_or_return_val(validId(id), 0);
    tassert(id != HDR_OTHER);
    return CBIT_TEST(hdr->mask, id);
}

int
httpHeaderDelByName(HttpHeader *hdr, const char *name)
{
    tassert_or_return_val(hdr && name, 0);
    int count = 0;
    HttpHeaderPos pos = HttpHeaderInitPos;
    HttpHeaderEntry *e;
    httpHeaderMaskInit(&hdr->mask, 0); /* rebuilt from what remains */
    debug(55, 7) ("deleting '%s' fields in hdr %p\n", name, (void *)hdr);
    while ((e = httpHeaderGetEntry(hdr, &pos))) {
        if (strcasecmp(strBuf(e->name), name) == 0) {
            httpHeaderDelAt(hdr, pos);
            ++count;
        } else {
            CBIT_SET(hdr->mask, e->id);
        }
    }
    return count;
}

int
httpHeaderDelByIdSlow(HttpHeader *hdr, HttpHeaderId id)
{
    tassert_or_return_val(hdr, 0);
    tassert_or_return_val(validId(id), 0);
    tassert_or_return_val(id != HDR_OTHER, 0);
    debug(55, 8) ("%p del-by-id %d\n", (void *)hdr, (int)id);
    if (!CBIT_TEST(hdr->mask, id))
        return 0;
    int count = 0;
    HttpHeaderPos pos = HttpHeaderInitPos;
    HttpHeaderEntry *e;
    while ((e = nextEntry(hdr, &pos))) {
        if (e->id == id) {
            httpHeaderDelAt(hdr, pos);
            ++count;
        }
    }
    CBIT_CLR(hdr->mask, id);
    tassert(count);
    return count;
}

void
httpHeaderDelAt(HttpHeader *hdr, HttpHeaderPos pos)
{
    tassert_or_return(hdr);
    tassert_or_return(pos >= 0 && pos < hdr->entries.count);
    HttpHeaderEntry *e = (HttpHeaderEntry *)hdr->entries.items[pos];
    tassert_or_return(e);
    hdr->entries.items[pos] = nullptr;
    /* the mask is left alone: callers deleting by position refresh it */
    hdr->len -= strLen(e->name) + strLen(e->value) + 4;
    tassert(hdr->len >= 0);
    httpHeaderEntryDestroy(e);
}

void
httpHeaderRefreshMask(HttpHeader *hdr)
{
    tassert_or_return(hdr);
    httpHeaderMaskInit(&hdr->mask, 0);
    debug(55, 7) ("refreshing the mask in hdr %p\n", (void *)hdr);
    HttpHeaderPos pos = HttpHeaderInitPos;
    const HttpHeaderEntry *e;
    while ((e = nextEntry(hdr, &pos)))
        CBIT_SET(hdr->mask, e->id);
}

/* The hint of an id whose first entry goes into slot pos (httpHeaderFirstHinted). */
static inline void
httpHeaderNoteFirst(HttpHeader *hdr, int id, int pos)
{
    hdr->first[id] = pos < 255 ? (unsigned char)(pos + 1) : 0;
}

/* Counts the entry, going into slot pos, in the set's mask, repeats, hints
 * and byte count. */
static inline void
httpHeaderNoteAdded(HttpHeader *hdr, const HttpHeaderEntry *e, int pos)
{
    if (CBIT_TEST(hdr->mask, e->id)) {
        Headers[e->id].stat.repCount++;
        CBIT_SET(hdr->repeated, e->id);
    } else {
        CBIT_SET(hdr->mask, e->id);
        httpHeaderNoteFirst(hdr, e->id, pos);
    }
    hdr->len += strLen(e->name) + strLen(e->value) + 4;
}

/* httpHeaderAddEntry of an entry this module made, whose id is valid. */
static inline void
httpHeaderAppendEntry(HttpHeader *hdr, HttpHeaderEntry *e)
{
    debug(55, 7) ("%p adding entry: %d at %d\n", (void *)hdr, (int)e->id, hdr->entries.count);
    httpHeaderNoteAdded(hdr, e, hdr->entries.count);
    arrayAppend(&hdr->entries, e);
}

void
httpHeaderAddEntry(HttpHeader *hdr, HttpHeaderEntry *e)
{
    tassert_or_return(hdr && e);
    tassert_or_return(validId(e->id));
    httpHeaderAppendEntry(hdr, e);
}

void
httpHeaderInsertEntry(HttpHeader *hdr, HttpHeaderEntry *e, int pos)
{
    tassert_or_return(hdr && e);
    tassert_or_return(validId(e->id));
    if (pos < 0)
        pos = 0;
    debug(55, 7) ("%p inserting entry: %d at %d\n", (void *)hdr, (int)e->id, pos);
    httpHeaderNoteAdded(hdr, e, pos);
    arrayInsert(&hdr->entries, e, pos);
    /* the entries from pos on moved: the hints of all are forgotten */
    memset(hdr->first, 0, sizeof(hdr->first));
}

/* Entries */

/* Copies a name or value into a String; text a String cannot hold is cut. */
static void
httpHeaderStringInit(String *s, const char *text, size_t len, const char *what)
{
    if (len > (size_t)HeaderFieldMaxLen) {
        debug(55, 1) ("WARNING: header %s of %ld bytes cut to %d bytes\n", what, (long)len, HeaderFieldMaxLen);
        len = HeaderFieldMaxLen;
    }
    stringLimitInit(s, text, (int)len);
}

/* An entry of these texts; a null value makes the null String.  In line in
 * both its callers: every header built or copied makes its entries here. */
[[gnu::always_inline]] static inline HttpHeaderEntry *
httpHeaderEntryMake(HttpHeaderId id, const char *name, size_t name_len, const char *value, size_t value_len)
{
    HttpHeaderEntry *e = memAllocate<HttpHeaderEntry>(MEM_HTTP_HEADER_ENTRY);
    e->id = id;
    e->in_block = 0;
    e->plain = 0;
    if (id != HDR_OTHER)
        e->name = Headers[id].name;
    else
        httpHeaderStringInit(&e->name, name, name_len, "name");
    if (value)
        httpHeaderStringInit(&e->value, value, value_len, "value");
    else
        e->value = StringNull;
    Headers[id].stat.aliveCount++;
    debug(55, 9) ("created entry %p: '%s: %s'\n", (void *)e, strBuf(e->name), httpHeaderEntryLogValue(e));
    return e;
}

HttpHeaderEntry *
httpHeaderEntryCreate(HttpHeaderId id, const char *name, const char *value)
{
    tassert_or_return_val(validId(id), nullptr);
    httpHeaderBuildTable();
    tassert(id != HDR_OTHER || name);
    if (!name)
        name = "";
    return httpHeaderEntryMake(id, name, id == HDR_OTHER ? strlen(name) : 0, value, value ? strlen(value) : 0);
}

void
httpHeaderEntryDestroy(HttpHeaderEntry *e)
{
    tassert_or_return(e);
    tassert_or_return(validId(e->id));
    debug(55, 9) ("destroying entry %p: '%s: %s'\n", (void *)e, strBuf(e->name), httpHeaderEntryLogValue(e));
    /* a block's texts are borrowed, and cleaning only forgets them; a value
     * replaced since (header mangling) is the entry's own and freed here */
    if (e->id == HDR_OTHER)
        stringClean(&e->name);
    stringClean(&e->value);
    tassert(Headers[e->id].stat.aliveCount);
    Headers[e->id].stat.aliveCount--;
    e->id = (HttpHeaderId)-1;
    /* a slot of a block goes with its set */
    if (!e->in_block)
        memFree(e, MEM_HTTP_HEADER_ENTRY);
}

HttpHeaderEntry *
httpHeaderEntryClone(const HttpHeaderEntry *e)
{
    tassert_or_return_val(e, nullptr);
    tassert_or_return_val(validId(e->id), nullptr);
    /* the lengths are known: a copy does not measure its texts again */
    return httpHeaderEntryMake(e->id, strBuf(e->name) ? strBuf(e->name) : "", (size_t)strLen(e->name),
                               strBuf(e->value), (size_t)strLen(e->value));
}

void
httpHeaderEntryPackInto(const HttpHeaderEntry *e, Packer *p)
{
    tassert_or_return(e && p);
    const char *value = entryValue(e);
    const size_t len = (size_t)strLen(e->value);
    const size_t nlen = (size_t)strLen(e->name);
    /* The usual field is put together here and goes in one append, not
     * four: every header of every reply comes this way. */
    char line[512];
    if (nlen + len + 4 <= sizeof(line)) {
        httpHeaderFieldWrite(e, nlen, len, line);
        packerAppend(p, line, (int)(nlen + len + 4));
        return;
    }
    packerAppend(p, strBuf(e->name) ? strBuf(e->name) : "", (int)nlen);
    packerAppend(p, ": ", 2);
    /* A folded value keeps the line ends it was received with; written
     * out unchanged, its continuation would be a line of its own to a
     * reader that knows no folding (a second Content-Length, say).  Each
     * CR and LF goes out as a blank. */
    if (textHasLineEnd(value, len)) {
        std::string flat(value, len);
        for (char &c : flat)
            if (c == '\r' || c == '\n')
                c = ' ';
        packerAppend(p, flat.data(), (int)flat.size());
    } else {
        packerAppend(p, value, (int)len);
    }
    packerAppend(p, "\r\n", 2);
}

/* Parsing */

/* "relaxed_header_parser": on (1) and warn (-1) are tolerant, off (0) strict. */
static inline int
parserTolerant(void)
{
    return Config.relaxed_header_parser != 0;
}

/* The level of the tolerant parser's notes: 2 for "on", 1 otherwise. */
static inline int
parserNoteLevel(void)
{
    return Config.relaxed_header_parser > 0 ? 2 : 1;
}

/* isspace of the C locale, in line: it runs for every byte trimmed. */
static constexpr struct HeaderSpaceTable {
    bool is[256];
    constexpr HeaderSpaceTable() : is()
    {
        for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'})
            is[c] = true;
    }
} HeaderSpace;

static inline int
isHeaderSpace(char c)
{
    return HeaderSpace.is[(unsigned char)c];
}

/* The parts of one field: its id, the name (as sent, without the blanks a
 * tolerant parser drops before the colon) and the trimmed value. */
struct HeaderFieldParts {
    HttpHeaderId id;
    const char *name;
    int name_len;
    const char *value;
    int value_len;
};

/* Splits a field into its parts; 0 for a field that has none.  In line in
 * the parse loop, which hands in the parser's mode read once per header. */
[[gnu::always_inline]] static inline int
httpHeaderFieldSplitIn(const char *field_start, const char *field_end, const char *colon, HeaderFieldParts *f,
                       int tolerant)
{
    ++HeaderEntryParsedCount;
    /* colon: the field's first colon when the caller has seen it, or null */
    const char *name_end = colon ? colon : (const char *)memchr(field_start, ':', (size_t)(field_end - field_start));
    if (!name_end || name_end == field_start)
        return 0; /* the caller reports it */
    int name_len = (int)(name_end - field_start);
    if (name_len > HeaderFieldMaxLen) {
        debug(55, 1) ("WARNING: ignoring header name of %d bytes\n", name_len);
        return 0;
    }
    if (tolerant && isHeaderSpace(name_end[-1])) {
        debug(55, parserNoteLevel()) ("NOTICE: Whitespace after header name in '%s'\n", getStringPrefixMasked(field_start, field_end));
        while (name_len > 0 && isHeaderSpace(field_start[name_len - 1]))
            --name_len;
        if (!name_len)
            return 0;
    }
    int id = nameLookup(field_start, name_len);
    if (id < 0)
        id = HDR_OTHER;
    const char *value_start = name_end + 1;
    while (value_start < field_end && isHeaderSpace(*value_start))
        ++value_start;
    const char *value_end = field_end;
    while (value_end > value_start && isHeaderSpace(value_end[-1]))
        --value_end;
    const int value_len = (int)(value_end - value_start);
    if (value_len > HeaderFieldMaxLen) {
        debug(55, 1) ("WARNING: ignoring '%s' header of %d bytes\n",
                      id == HDR_OTHER ? getStringPrefix(field_start, field_start + name_len) : strBuf(Headers[id].name),
                      value_len);
        return 0;
    }
    f->id = (HttpHeaderId)id;
    f->name = field_start;
    f->name_len = name_len;
    f->value = value_start;
    f->value_len = value_len;
    Headers[id].stat.seenCount++;
    return 1;
}

static int
httpHeaderFieldSplit(const char *field_start, const char *field_end, HeaderFieldParts *f)
{
    httpHeaderBuildTable();
    return httpHeaderFieldSplitIn(field_start, field_end, nullptr, f, parserTolerant());
}

HttpHeaderEntry *
httpHeaderEntryParseCreate(const char *field_start, const char *field_end)
{
    tassert_or_return_val(field_start && field_end && field_start <= field_end, nullptr);
    HeaderFieldParts f;
    if (!httpHeaderFieldSplit(field_start, field_end, &f))
        return nullptr;
    HttpHeaderEntry *e = memAllocate<HttpHeaderEntry>(MEM_HTTP_HEADER_ENTRY);
    e->id = f.id;
    e->in_block = 0;
    e->plain = 0;
    if (f.id == HDR_OTHER)
        stringLimitInit(&e->name, f.name, f.name_len);
    else
        e->name = Headers[f.id].name;
    stringLimitInit(&e->value, f.value, f.value_len);
    Headers[f.id].stat.aliveCount++;
    debug(55, 9) ("parsed hdr field: '%s: %s'\n", strBuf(e->name), httpHeaderEntryLogValue(e));
    return e;
}

/* Whether a name holds a blank, tab, CR or LF. */
static int
nameHasWhiteSpace(const char *name, int len)
{
    for (int i = 0; i < len; ++i) {
        const char c = name[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
            return 1;
    }
    return 0;
}

/* Whether a Content-Length value is one or more decimal digits and nothing
 * else, within the 64-bit range. */
static int
contentLengthValid(const char *value, int len)
{
    if (len == 0)
        return 0;
    int64_t v = 0;
    for (int i = 0; i < len; ++i) {
        const unsigned char c = (unsigned char)value[i];
        if (c < '0' || c > '9')
            return 0;
        if (v > (INT64_MAX - (c - '0')) / 10)
            return 0;
        v = v * 10 + (c - '0');
    }
    return 1;
}

/* Bytes of room behind a parsed header's text, NULs that the line scan
 * may read as part of its last words. */
#define LineScanPad 32

/* Where a line ends and what it holds before its end. */
struct LineMarks {
    char *lf;    /* the first LF at or after the line's start; null: none before the text's end */
    char *cr;    /* the first CR before lf (or the text's end); null: none */
    char *colon; /* the first colon before lf (or the text's end); null: none */
};

/*
 * One pass over a line for its LF, CR and colon, instead of a search for
 * each: 32 bytes at a time where the processor has the instructions.  The
 * text holds no NUL (the parse refuses one), and LineScanPad NULs follow
 * its end, so what the words hold behind end never matches.
 */
static inline LineMarks
scanLine(char *p, char *end)
{
    LineMarks m = {nullptr, nullptr, nullptr};
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i colon = _mm_set1_epi8(':');
    auto bits = [](__m128i lo, __m128i hi, __m128i c) {
        return (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(lo, c)) |
               (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(hi, c)) << 16;
    };
    /* The usual line ends in its first 32 bytes: its marks come from them
     * alone, with nothing carried from piece to piece.  p is before end. */
    {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16));
        const unsigned lfs = bits(lo, hi, lf);
        const unsigned crs = bits(lo, hi, cr);
        const unsigned colons = bits(lo, hi, colon);
        if (__builtin_expect(lfs != 0, 1)) {
            const unsigned before = (lfs & (0u - lfs)) - 1;
            m.lf = p + __builtin_ctz(lfs);
            m.cr = crs & before ? p + __builtin_ctz(crs & before) : nullptr;
            m.colon = colons & before ? p + __builtin_ctz(colons & before) : nullptr;
            return m;
        }
        if (crs)
            m.cr = p + __builtin_ctz(crs);
        if (colons)
            m.colon = p + __builtin_ctz(colons);
    }
    for (char *q = p + 32; q < end; q += 32) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q + 16));
        const unsigned lfs = bits(lo, hi, lf);
        const unsigned before = lfs ? (lfs & (0u - lfs)) - 1 : ~0u;
        const unsigned crs = bits(lo, hi, cr) & before;
        const unsigned colons = bits(lo, hi, colon) & before;
        if (crs && !m.cr)
            m.cr = q + __builtin_ctz(crs);
        if (colons && !m.colon)
            m.colon = q + __builtin_ctz(colons);
        if (lfs) {
            m.lf = q + __builtin_ctz(lfs);
            return m;
        }
    }
#else
    m.lf = (char *)memchr(p, '\n', (size_t)(end - p));
    char *const stop = m.lf ? m.lf : end;
    m.cr = (char *)memchr(p, '\r', (size_t)(stop - p));
    m.colon = (char *)memchr(p, ':', (size_t)(stop - p));
#endif
    return m;
}

static int
httpHeaderParseFailed(HttpHeader *hdr)
{
    httpHeaderReset(hdr);
    return 0;
}

/*
 * Entry slots for a block of len bytes: enough for fields of the usual
 * length without counting the lines first; a block with more fields gets
 * more slots in a further block (parsedEntry).
 */
static inline int
parsedSlots(size_t len)
{
    return (int)(len / 28) + 3;
}

/* The next slot for a parsed field: the text's block, or a further block
 * of slots when that one is full. */
static HttpHeaderEntry *
parsedEntry(HttpHeader *hdr, HttpHeaderBlock **slots, HttpHeaderId id)
{
    if ((*slots)->used == (*slots)->capacity)
        *slots = httpHeaderBlockNew(hdr, (*slots)->capacity, 0);
    return blockEntry(*slots, id);
}

/* nul_free: the caller has found no NUL in the text, which is then not
 * searched again (a reply's head is searched once, before its status line) */
static inline int
httpHeaderParseText(HttpHeader *hdr, const char *header_start, const char *header_end, bool nul_free)
{
    tassert_or_return_val(hdr && header_start && header_end && header_start <= header_end, 0);
    httpHeaderModuleNeeded();
    httpHeaderBuildTable();
    const int tolerant = parserTolerant();
    const int level = parserNoteLevel();
    debug(55, 7) ("parsing hdr: (%p)\n%s\n", (void *)hdr, getStringPrefixMasked(header_start, header_end));
    HttpHeaderStats[hdr->owner].parsedCount++;
    const size_t len = (size_t)(header_end - header_start);
    if (len == 0)
        return 1;
    if (!nul_free && memchr(header_start, '\0', len)) {
        debug(55, 1) ("WARNING: HTTP header contains NULL characters {%s}\n", getStringPrefixMasked(header_start, header_end));
        return httpHeaderParseFailed(hdr);
    }
    /*
     * The fields are read from a copy in the set's block: the caller's text
     * stays unchanged, while the copy takes the blanks of the tolerant
     * parser and the NULs that end each name and value where they lie.
     */
    HttpHeaderBlock *blk = httpHeaderBlockNew(hdr, parsedSlots(len), len + 1 + LineScanPad);
    char *const text = blockText(blk);
    memcpy(text, header_start, len);
    memset(text + len, 0, 1 + LineScanPad);
    char *const text_end = text + len;
    char *field_ptr = text;
    while (field_ptr < text_end) {
        char *const field_start = field_ptr;
        char *field_end = nullptr;
        const char *colon = nullptr; /* the first line's; a colon on a later line is searched for */
        int lines = 0;
        do {
            ++lines;
            char *const this_line = field_ptr;
            const LineMarks marks = scanLine(field_ptr, text_end);
            char *const lf = marks.lf;
            if (!lf)
                return httpHeaderParseFailed(hdr); /* a line without its LF */
            if (lines == 1)
                colon = marks.colon;
            field_end = lf;
            field_ptr = lf + 1;
            if (field_end > this_line && field_end[-1] == '\r') {
                --field_end; /* CR LF */
                if (tolerant && field_end > this_line + 1 && field_end[-1] == '\r') {
                    debug(55, level) ("WARNING: Double CR characters in HTTP header {%s}\n", getStringPrefixMasked(field_start, field_end));
                    --field_end; /* CR CR LF */
                }
            }
            /* the first CR of the line, unless it is one of those that end it */
            const char *cr = marks.cr && marks.cr < field_end ? marks.cr : nullptr;
            if (cr) {
                debug(55, 1) ("WARNING: suspicious CR characters in HTTP header {%s}\n", getStringPrefixMasked(field_start, field_end));
                if (!tolerant)
                    return httpHeaderParseFailed(hdr);
                /* the tolerant parser reads stray CRs as blanks: the copy
                 * takes them now, behind the line's scan, which is done */
                for (char *c = const_cast<char *>(cr); c; c = (char *)memchr(c + 1, '\r', (size_t)(field_end - c - 1)))
                    *c = ' ';
            }
            if (this_line > field_start && this_line + 1 == field_end) {
                debug(55, 1) ("WARNING: Blank continuation line in HTTP header {%s}\n", getStringPrefixMasked(header_start, header_end));
                return httpHeaderParseFailed(hdr);
            }
        } while (field_ptr < text_end && (*field_ptr == ' ' || *field_ptr == '\t'));

        if (field_start == field_end) {
            if (field_ptr < text_end) {
                debug(55, 1) ("WARNING: unparseable HTTP header field near {%s}\n", getStringPrefixMasked(field_start, text_end));
                return httpHeaderParseFailed(hdr);
            }
            break; /* the blank line that ends the block */
        }

        HeaderFieldParts f;
        if (!httpHeaderFieldSplitIn(field_start, field_end, colon, &f, tolerant)) {
            debug(55, 1) ("WARNING: unparseable HTTP header field {%s}\n", getStringPrefixMasked(field_start, field_end));
            debug(55, level) (" in {%s}\n", getStringPrefixMasked(header_start, header_end));
            if (tolerant)
                continue;
            return httpHeaderParseFailed(hdr);
        }

        if (f.id == HDR_OTHER && nameHasWhiteSpace(f.name, f.name_len)) {
            debug(55, level) ("WARNING: found whitespace in HTTP header name {%s}\n", getStringPrefixMasked(field_start, field_end));
            /* Such a name packs into a line the next hop reads differently
             * (a leading blank makes it a continuation line), so the field
             * is never passed on: dropped when tolerant, refused when strict. */
            if (tolerant)
                continue;
            return httpHeaderParseFailed(hdr);
        }

        /* the field's text is read to its end: its value may end in place */
        const String value = borrowedString(const_cast<char *>(f.value), f.value_len);

        if (f.id == HDR_CONTENT_LENGTH) {
            /* A length that is not wholly a non-negative 64-bit decimal
             * number ("10abc", "+10", "1 0", "0x10") would make this side
             * and the next hop disagree about the body. */
            if (!contentLengthValid(f.value, f.value_len)) {
                debug(55, 1) ("WARNING: Unparseable content-length '%s'\n", strBuf(value));
                return httpHeaderParseFailed(hdr);
            }
            const HttpHeaderEntry *e2 = httpHeaderFindEntry(hdr, HDR_CONTENT_LENGTH);
            if (e2) {
                if (f.value_len == strLen(e2->value) && memcmp(f.value, entryValue(e2), (size_t)f.value_len) == 0) {
                    debug(55, level) ("NOTICE: found double content-length header\n");
                    if (tolerant)
                        continue;
                    return httpHeaderParseFailed(hdr);
                }
                /* Whichever one this side chose, another hop may choose the
                 * other: differing lengths are refused in every mode. */
                debug(55, level) ("WARNING: found two conflicting content-length headers in {%s}\n", getStringPrefixMasked(header_start, header_end));
                return httpHeaderParseFailed(hdr);
            }
        }

        HttpHeaderEntry *e = parsedEntry(hdr, &blk, f.id);
        if (!e)
            return httpHeaderParseFailed(hdr);
        HeaderFieldInfo *const row = Headers + f.id;
        e->name = f.id == HDR_OTHER ? borrowedString(const_cast<char *>(f.name), f.name_len) : row->name;
        e->value = value;
        /* a field of one line has no LF, and its CRs became blanks or failed it */
        e->plain = lines == 1;
        row->stat.aliveCount++;
        debug(55, 9) ("parsed hdr field: '%s: %s'\n", strBuf(e->name), httpHeaderEntryLogValue(e));
        /* httpHeaderAddEntry without its checks: the id is the table's */
        unsigned char *const mask_byte = &CBIT_BIN(hdr->mask, f.id);
        if (*mask_byte & CBIT_BIT(f.id)) {
            row->stat.repCount++;
            CBIT_SET(hdr->repeated, f.id);
        } else {
            httpHeaderNoteFirst(hdr, f.id, hdr->entries.count);
        }
        *mask_byte |= (unsigned char)CBIT_BIT(f.id);
        /* a known name was matched whole: the table's name is as long */
        hdr->len += f.name_len + f.value_len + 4;
        arrayAppend(&hdr->entries, e);
    }
    return 1;
}

int
httpHeaderParse(HttpHeader *hdr, const char *header_start, const char *header_end)
{
    return httpHeaderParseText(hdr, header_start, header_end, false);
}

int
httpHeaderParseNulFree(HttpHeader *hdr, const char *header_start, const char *header_end)
{
    return httpHeaderParseText(hdr, header_start, header_end, true);
}

/* Typed getters */

static void
httpHeaderNoteParseError(HttpHeaderId id, const String *context)
{
    Headers[id].stat.errCount++;
    debug(55, 2) ("cannot parse hdr field: '%s: %s'\n", strBuf(Headers[id].name), strBuf(*context) ? strBuf(*context) : "");
}

/* httpHeaderNoteParsedEntry for the getters of this module, in line: they
 * read a field of a set, whose id is valid and whose table is built. */
static inline void
noteParsed(HttpHeaderId id, const String *context, int error)
{
    Headers[id].stat.parsCount++;
    if (error) [[unlikely]]
        httpHeaderNoteParseError(id, context);
}

void
httpHeaderNoteParsedEntry(HttpHeaderId id, String context, int error)
{
    tassert_or_return(validId(id));
    httpHeaderBuildTable();
    noteParsed(id, &context, error);
}

int
httpHeaderGetInt(const HttpHeader *hdr, HttpHeaderId id)
{
    tassert_or_return_val(validId(id), -1);
    tassert(fieldType(id) == ftInt);
    const HttpHeaderEntry *e = httpHeaderFindEntry(hdr, id);
    if (!e)
        return -1;
    int value = 0;
    const int ok = httpHeaderParseInt(entryValue(e), &value);
    noteParsed(e->id, &e->value, !ok);
    return value;
}

/*
 * httpHeaderFindEntry for the typed getters, which every parsed reply asks
 * several times: the set's slot for the id's first field answers in line,
 * and anything else takes the checked way.
 */
static inline const HttpHeaderEntry *
getterEntry(const HttpHeader *hdr, HttpHeaderId id)
{
    if (hdr != nullptr && !CBIT_TEST(ListHeadersMask, id) && CBIT_TEST(hdr->mask, id)) {
        if (const HttpHeaderEntry *e = httpHeaderFirstHinted(hdr, id))
            return e;
    }
    return httpHeaderFindEntry(hdr, id);
}

/* The readers of a folded value, apart: a plain one is read in place. */
static int
parseSizeAsSent(const HttpHeaderEntry *e, int64_t *value)
{
    std::string flat;
    return httpHeaderParseSize(entryValueAsSent(e, flat), value);
}

static time_t
parseTimeAsSent(const HttpHeaderEntry *e)
{
    std::string flat;
    return parse_rfc1123(entryValueAsSent(e, flat), strLen(e->value));
}

int64_t
httpHeaderGetSize(const HttpHeader *hdr, HttpHeaderId id)
{
    tassert_or_return_val(validId(id), -1);
    tassert(fieldType(id) == ftSize);
    const HttpHeaderEntry *e = getterEntry(hdr, id);
    if (!e)
        return -1;
    int64_t value = 0;
    const int ok = entryPlain(e) ? httpHeaderParseSize(entryValue(e), &value) : parseSizeAsSent(e, &value);
    noteParsed(e->id, &e->value, !ok);
    return value;
}

time_t
httpHeaderGetTime(const HttpHeader *hdr, HttpHeaderId id)
{
    tassert_or_return_val(validId(id), -1);
    tassert(fieldType(id) == ftDate_1123);
    const HttpHeaderEntry *e = getterEntry(hdr, id);
    if (!e)
        return -1;
    const time_t value = entryPlain(e) ? parse_rfc1123(entryValue(e), strLen(e->value)) : parseTimeAsSent(e);
    noteParsed(e->id, &e->value, value < 0);
    return value;
}

const char *
httpHeaderGetStr(const HttpHeader *hdr, HttpHeaderId id)
{
    tassert_or_return_val(validId(id), nullptr);
    tassert(fieldType(id) == ftStr);
    const HttpHeaderEntry *e = getterEntry(hdr, id);
    if (!e)
        return nullptr;
    noteParsed(e->id, &e->value, 0); /* no errors are possible */
    return entryValue(e);
}

TimeOrTag
httpHeaderGetTimeOrTag(const HttpHeader *hdr, HttpHeaderId id)
{
    TimeOrTag tot = {nullptr, -1, 0};
    tassert_or_return_val(validId(id), tot);
    tassert(fieldType(id) == ftDate_1123_or_ETag);
    const HttpHeaderEntry *e = httpHeaderFindEntry(hdr, id);
    if (!e) {
        tot.tag = nullptr;
        tot.time = -1;
        tot.valid = 0;
        return tot;
    }
    const char *str = entryValue(e);
    if (*str == '"' || (str[0] == 'W' && str[1] == '/')) {
        tot.tag = str;
        tot.time = -1;
        tot.valid = 1;
    } else {
        tot.tag = nullptr;
        tot.time = parse_rfc1123(str, strLen(e->value));
        tot.valid = tot.time >= 0;
    }
    return tot;
}

/* The set's Cache-Control parsed into cc, as httpHdrCcCreate made it, with
 * the counts of the parse: whether it holds a directive. */
static int
httpHeaderParseCc(const HttpHeader *hdr, HttpHdrCc *cc)
{
    httpHeaderModuleNeeded();
    /* a sole non-empty field is read in place; several are joined first */
    const HttpHeaderEntry *sole = httpHeaderSoleEntry(hdr, HDR_CACHE_CONTROL);
    String s = StringNull;
    if (!sole || !strLen(sole->value))
        s = httpHeaderGetList(hdr, HDR_CACHE_CONTROL);
    const String *list = (sole && !strBuf(s)) ? &sole->value : &s;
    const int ok = httpHdrCcParseInit(cc, list);
    HttpHeaderStats[hdr->owner].ccParsedCount++;
    if (ok)
        httpHdrCcUpdateStats(cc, &HttpHeaderStats[hdr->owner].ccTypeDistr);
    noteParsed(HDR_CACHE_CONTROL, list, !ok);
    stringClean(&s);
    return ok;
}

HttpHdrCc *
httpHeaderGetCc(const HttpHeader *hdr)
{
    tassert_or_return_val(hdr, nullptr);
    if (!CBIT_TEST(hdr->mask, HDR_CACHE_CONTROL))
        return nullptr;
    HttpHdrCc *cc = httpHdrCcCreate();
    if (!httpHeaderParseCc(hdr, cc)) {
        httpHdrCcDestroy(cc);
        return nullptr;
    }
    return cc;
}

int
httpHeaderGetCcInto(const HttpHeader *hdr, HttpHdrCc *cc)
{
    tassert_or_return_val(hdr && cc, 0);
    httpHdrCcInit(cc);
    if (!CBIT_TEST(hdr->mask, HDR_CACHE_CONTROL))
        return 0;
    if (!httpHeaderParseCc(hdr, cc)) {
        httpHdrCcClean(cc);
        return 0;
    }
    return 1;
}

HttpHdrRange *
httpHeaderGetRange(const HttpHeader *hdr)
{
    HttpHdrRange *r = nullptr;
    const HttpHeaderEntry *e;
    if ((e = httpHeaderFindEntry(hdr, HDR_RANGE)) || (e = httpHeaderFindEntry(hdr, HDR_REQUEST_RANGE))) {
        r = httpHdrRangeParseCreate(&e->value);
        noteParsed(e->id, &e->value, !r);
    }
    return r;
}

HttpHdrContRange *
httpHeaderGetContRange(const HttpHeader *hdr)
{
    HttpHdrContRange *cr = nullptr;
    const HttpHeaderEntry *e;
    if ((e = httpHeaderFindEntry(hdr, HDR_CONTENT_RANGE))) {
        std::string flat;
        cr = httpHdrContRangeParseCreate(entryValueAsSent(e, flat));
        noteParsed(e->id, &e->value, !cr);
    }
    return cr;
}

const char *
httpHeaderGetAuth(const HttpHeader *hdr, HttpHeaderId id, const char *auth_scheme)
{
    tassert_or_return_val(hdr && auth_scheme, nullptr);
    const char *field = httpHeaderGetStr(hdr, id);
    if (!field)
        return nullptr;
    const size_t l = strlen(auth_scheme);
    if (strncasecmp(field, auth_scheme, l) != 0)
        return nullptr;
    field += l;
    if (!isHeaderSpace(*field)) /* the scheme alone, or a longer word */
        return nullptr;
    while (isHeaderSpace(*field))
        ++field;
    if (!*field)
        return nullptr;
    return base64_decode(field);
}

/* String-valued getters */

String
httpHeaderGetList(const HttpHeader *hdr, HttpHeaderId id)
{
    String s = StringNull;
    tassert_or_return_val(hdr, s);
    tassert_or_return_val(validId(id), s);
    tassert(CBIT_TEST(ListHeadersMask, id));
    if (!CBIT_TEST(hdr->mask, id))
        return s;
    HttpHeaderPos pos = HttpHeaderInitPos;
    const HttpHeaderEntry *e;
    while ((e = nextEntry(hdr, &pos))) {
        if (e->id == id)
            strListAdd(&s, entryValue(e), ',');
    }
    if (!strLen(s)) {
        debug(55, 3) ("empty list header: %s (%d)\n", strBuf(Headers[id].name), (int)id);
    }
    return s;
}

String
httpHeaderGetStrOrList(const HttpHeader *hdr, HttpHeaderId id)
{
    if (CBIT_TEST(ListHeadersMask, id))
        return httpHeaderGetList(hdr, id);
    String s = StringNull;
    const HttpHeaderEntry *e = httpHeaderFindEntry(hdr, id);
    if (e)
        stringLimitInit(&s, entryValue(e), strLen(e->value));
    return s;
}

String
httpHeaderGetByName(const HttpHeader *hdr, const char *name)
{
    tassert_or_return_val(hdr && name, StringNull);
    const int id = httpHeaderIdByNameDef(name, (int)strlen(name));
    if (id >= 0 && id != HDR_OTHER)
        return httpHeaderGetStrOrList(hdr, (HttpHeaderId)id);
    String result = StringNull;
    HttpHeaderPos pos = HttpHeaderInitPos;
    const HttpHeaderEntry *e;
    while ((e = httpHeaderGetEntry(hdr, &pos))) {
        if (e->id == HDR_OTHER && strcasecmp(strBuf(e->name), name) == 0)
            strListAdd(&result, entryValue(e), ',');
    }
    return result;
}

/* The rest of the first item of list that is member directly followed by
 * "="; empty when none. */
static String
httpHeaderListMember(const String *list, const char *member, const char separator)
{
    String result = StringNull;
    const char *item = nullptr;
    const char *pos = nullptr;
    int ilen = 0;
    const int mlen = (int)strlen(member);
    while (strListGetItem(list, separator, &item, &ilen, &pos)) {
        if (ilen > mlen && strncmp(item, member, (size_t)mlen) == 0 && item[mlen] == '=') {
            stringLimitInit(&result, item + mlen + 1, ilen - mlen - 1);
            break;
        }
    }
    return result;
}

String
httpHeaderGetByNameListMember(const HttpHeader *hdr, const char *name, const char *member, const char separator)
{
    tassert_or_return_val(hdr && name && member, StringNull);
    String header = httpHeaderGetByName(hdr, name);
    String result = httpHeaderListMember(&header, member, separator);
    stringClean(&header);
    return result;
}

String
httpHeaderGetListMember(const HttpHeader *hdr, HttpHeaderId id, const char *member, const char separator)
{
    tassert_or_return_val(hdr && member, StringNull);
    tassert_or_return_val(validId(id), StringNull);
    String header = httpHeaderGetStrOrList(hdr, id);
    String result = httpHeaderListMember(&header, member, separator);
    stringClean(&header);
    return result;
}

/* Putters */

/*
 * The fields put into a set after it was parsed or copied (a client's reply
 * gets its Age, X-Cache, Via and connection fields so) share a block of
 * spare slots and text: one allocation for all of them instead of an entry
 * and a string for each.  A value too long for the spare text gets an entry
 * of its own as before.
 */
#define SPARE_SLOTS 6
#define SPARE_TEXT 232

static HttpHeaderEntry *
spareEntry(HttpHeader *hdr, HttpHeaderId id, const char *value, size_t len, bool plain)
{
    if (id == HDR_OTHER || len + 1 > SPARE_TEXT)
        return nullptr;
    HttpHeaderBlock *blk = hdr->blocks;
    if (blk == nullptr || blk->used == blk->capacity || blk->text_free < len + 1) {
        blk = httpHeaderBlockNew(hdr, SPARE_SLOTS, SPARE_TEXT);
        blk->text_free = SPARE_TEXT;
    }
    char *text = blockText(blk) + (SPARE_TEXT - blk->text_free);
    blk->text_free -= len + 1;
    HttpHeaderEntry *e = blockEntry(blk, id);
    if (!e)
        return nullptr;
    e->name = Headers[id].name;
    fieldCopy(text, value, len);
    e->value = borrowedString(text, (int)len);
    e->plain = plain;
    Headers[id].stat.aliveCount++;
    debug(55, 9) ("created entry %p: '%s: %s'\n", (void *)e, strBuf(e->name), httpHeaderEntryLogValue(e));
    return e;
}

/* Appends a field of a known id with len bytes of value; plain when the
 * caller made the value and knows it holds no CR and no LF (a number, a
 * date), so that packing it need not look. */
static void
httpHeaderPutValue(HttpHeader *hdr, HttpHeaderId id, const char *value, size_t len, bool plain)
{
    tassert_or_return(hdr);
    httpHeaderBuildTable();
    HttpHeaderEntry *e = spareEntry(hdr, id, value, len, plain);
    if (e == nullptr)
        e = httpHeaderEntryMake(id, "", 0, value, len);
    /* every putter checked the id */
    httpHeaderAppendEntry(hdr, e);
}

void
httpHeaderPutInt(HttpHeader *hdr, HttpHeaderId id, int number)
{
    tassert_or_return(validId(id));
    tassert(fieldType(id) == ftInt);
    tassert(number >= 0);
    const char *text = xitoa(number);
    httpHeaderPutValue(hdr, id, text, strlen(text), true);
}

void
httpHeaderPutSize(HttpHeader *hdr, HttpHeaderId id, int64_t number)
{
    tassert_or_return(validId(id));
    tassert(fieldType(id) == ftSize);
    tassert(number >= 0);
    char buf[32];
    const int n = snprintf(buf, sizeof(buf), "%ld", (long)number);
    httpHeaderPutValue(hdr, id, buf, (size_t)n, true);
}

void
httpHeaderPutTime(HttpHeader *hdr, HttpHeaderId id, time_t htime)
{
    tassert_or_return(validId(id));
    tassert(fieldType(id) == ftDate_1123);
    tassert(htime >= 0);
    const char *text = mkrfc1123(htime);
    httpHeaderPutValue(hdr, id, text, strlen(text), true);
}

void
httpHeaderInsertTime(HttpHeader *hdr, int pos, HttpHeaderId id, time_t htime)
{
    tassert_or_return(validId(id));
    tassert(fieldType(id) == ftDate_1123);
    tassert(htime >= 0);
    httpHeaderInsertEntry(hdr, httpHeaderEntryCreate(id, nullptr, mkrfc1123(htime)), pos);
}

void
httpHeaderPutStr(HttpHeader *hdr, HttpHeaderId id, const char *str)
{
    tassert_or_return(validId(id));
    tassert(fieldType(id) == ftStr);
    tassert(str);
    if (!str)
        str = "";
    httpHeaderPutValue(hdr, id, str, strlen(str), false);
}

void
httpHeaderPutStrvf(HttpHeader *hdr, HttpHeaderId id, const char *fmt, va_list vargs)
{
    MemBuf mb;
    memBufDefInit(&mb);
    memBufVPrintf(&mb, fmt, vargs);
    httpHeaderPutStr(hdr, id, mb.buf ? mb.buf : "");
    memBufClean(&mb);
}

void
httpHeaderPutStrf(HttpHeader *hdr, HttpHeaderId id, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    httpHeaderPutStrvf(hdr, id, fmt, args);
    va_end(args);
}

void
httpHeaderPutAuth(HttpHeader *hdr, const char *auth_scheme, const char *realm)
{
    tassert_or_return(hdr && auth_scheme && realm);
    httpHeaderPutStrf(hdr, HDR_WWW_AUTHENTICATE, "%s realm=\"%s\"", auth_scheme, realm);
}

void
httpHeaderPutExt(HttpHeader *hdr, const char *name, const char *value)
{
    tassert(name && value);
    debug(55, 8) ("%p adds ext entry '%s: %s'\n", (void *)hdr, name, value);
    httpHeaderAddEntry(hdr, httpHeaderEntryCreate(HDR_OTHER, name, value));
}

void
httpHeaderPutCc(HttpHeader *hdr, const HttpHdrCc *cc)
{
    tassert_or_return(hdr && cc);
    /* remove old directives if any */
    httpHeaderDelById(hdr, HDR_CACHE_CONTROL);
    MemBuf mb;
    Packer p;
    memBufDefInit(&mb);
    packerToMemInit(&p, &mb);
    httpHdrCcPackInto(cc, &p);
    httpHeaderAddEntry(hdr, httpHeaderEntryCreate(HDR_CACHE_CONTROL, nullptr, mb.buf ? mb.buf : ""));
    packerClean(&p);
    memBufClean(&mb);
}

void
httpHeaderPutContRange(HttpHeader *hdr, const HttpHdrContRange *cr)
{
    tassert_or_return(hdr && cr);
    httpHeaderDelById(hdr, HDR_CONTENT_RANGE);
    MemBuf mb;
    Packer p;
    memBufDefInit(&mb);
    packerToMemInit(&p, &mb);
    httpHdrContRangePackInto(cr, &p);
    httpHeaderAddEntry(hdr, httpHeaderEntryCreate(HDR_CONTENT_RANGE, nullptr, mb.buf ? mb.buf : ""));
    packerClean(&p);
    memBufClean(&mb);
}

void
httpHeaderAddContRange(HttpHeader *hdr, HttpHdrRangeSpec spec, int64_t ent_len)
{
    tassert_or_return(hdr && ent_len >= 0);
    HttpHdrContRange *cr = httpHdrContRangeCreate();
    httpHdrContRangeSet(cr, spec, ent_len);
    httpHeaderPutContRange(hdr, cr);
    httpHdrContRangeDestroy(cr);
}

/* The "http_headers" report */

void
httpHeaderFieldStatDumper(StoreEntry *sentry, int idx, double val, double size, int count)
{
    (void)idx;
    (void)size;
    const int id = (int)val;
    const int valid_id = validId(id);
    const char *name = valid_id ? strBuf(Headers[id].name) : "INVALID";
    int visible = count > 0;
    /* ids of the owner's classes are listed even while nothing counted them */
    if (!visible && valid_id && dump_stat && dump_stat->owner_mask)
        visible = CBIT_TEST(*dump_stat->owner_mask, id);
    if (visible)
        storeAppendPrintf(sentry, "%2d\t %-20s\t %5d\t %6.2f\n", id, name, count,
                          xdiv(count, dump_stat ? dump_stat->busyDestroyedCount : 0));
}

void
httpHeaderFldsPerHdrDumper(StoreEntry *sentry, int idx, double val, double size, int count)
{
    (void)size;
    if (count)
        storeAppendPrintf(sentry, "%2d\t %5d\t %5d\t %6.2f\n", idx, (int)val, count,
                          xpercent(count, dump_stat ? dump_stat->destroyedCount : 0));
}

void
httpHeaderStatDump(const HttpHeaderStat *hs, StoreEntry *e)
{
    tassert_or_return(hs && e);
    dump_stat = hs;
    storeAppendPrintf(e, "\nHeader Stats: %s\n", hs->label);
    storeAppendPrintf(e, "\nField type distribution\n");
    storeAppendPrintf(e, "%2s\t %-20s\t %5s\t %6s\n", "id", "name", "count", "#/header");
    statHistDump(&hs->fieldTypeDistr, e, httpHeaderFieldStatDumper);
    storeAppendPrintf(e, "\nCache-control directives distribution\n");
    storeAppendPrintf(e, "%2s\t %-20s\t %5s\t %6s\n", "id", "name", "count", "#/cc_field");
    statHistDump(&hs->ccTypeDistr, e, httpHdrCcStatDumper);
    storeAppendPrintf(e, "\nNumber of fields per header distribution\n");
    storeAppendPrintf(e, "%2s\t %-5s\t %5s\t %6s\n", "id", "#flds", "count", "%total");
    statHistDump(&hs->hdrUCountDistr, e, httpHeaderFldsPerHdrDumper);
    dump_stat = nullptr;
}

void
httpHeaderStoreReport(StoreEntry *e)
{
    tassert_or_return(e);
    httpHeaderModuleNeeded();
    HttpHeaderStat *all = HttpHeaderStats + hoNone;
    const HttpHeaderStat *req = HttpHeaderStats + hoRequest;
    const HttpHeaderStat *rep = HttpHeaderStats + hoReply;
    /* HTCP replies are not part of the sums */
    all->parsedCount = req->parsedCount + rep->parsedCount;
    all->ccParsedCount = req->ccParsedCount + rep->ccParsedCount;
    all->destroyedCount = req->destroyedCount + rep->destroyedCount;
    all->busyDestroyedCount = req->busyDestroyedCount + rep->busyDestroyedCount;
    for (int i = 1; i < HttpHeaderStatCount; ++i) {
        httpHeaderStatDump(HttpHeaderStats + i, e);
        storeAppendPrintf(e, "%s\n", "<br>");
    }
    storeAppendPrintf(e, "\nHttp Fields Stats (replies and requests)\n");
    storeAppendPrintf(e, "%2s\t %-20s\t %5s\t %6s\t %6s\n", "id", "name", "#alive", "%err", "%repeat");
    for (int ht = 0; ht < HDR_ENUM_END; ++ht) {
        const HeaderFieldInfo *f = Headers + ht;
        storeAppendPrintf(e, "%2d\t %-20s\t %5d\t %6.3f\t %6.3f\n", f->id, strBuf(f->name), f->stat.aliveCount,
                          xpercent(f->stat.errCount, f->stat.parsCount), xpercent(f->stat.repCount, f->stat.seenCount));
    }
    storeAppendPrintf(e, "Headers Parsed: %d + %d = %d\n", req->parsedCount, rep->parsedCount, all->parsedCount);
    storeAppendPrintf(e, "Hdr Fields Parsed: %d\n", HeaderEntryParsedCount);
}
