/*
 * HTTP header sets: the table of known headers, the ordered set of entries
 * of one message with its id mask and byte count, parsing of a header block
 * in the strict or tolerant mode of "relaxed_header_parser", typed getters
 * and putters, and the "http_headers" statistics report.
 *
 * The list helpers, number readers, raw-text operations and the header
 * mangling table are in HttpHeaderTools.h; the structured values in
 * HttpHdrCc.h, HttpHdrRange.h and HttpHdrContRange.h.
 */
#ifndef TENVO_HTTPHEADER_H
#define TENVO_HTTPHEADER_H

#include <cstdarg>
#include <cstdint>
#include <ctime>

#include "Array.h"
#include "StatHist.h"
#include "String.h"

struct HttpHdrCc;
struct HttpHdrContRange;
struct HttpHdrRange;
struct HttpHdrRangeSpec;
struct MemBuf;
struct Packer;
struct StoreEntry;

/* Known headers, numbered in the order of the header table. */
enum HttpHeaderId : int {
    HDR_ACCEPT = 0,
    HDR_ACCEPT_CHARSET,
    HDR_ACCEPT_ENCODING,
    HDR_ACCEPT_LANGUAGE,
    HDR_ACCEPT_RANGES,
    HDR_AGE,
    HDR_ALLOW,
    HDR_AUTHORIZATION,
    HDR_CACHE_CONTROL,
    HDR_CONNECTION,
    HDR_CONTENT_BASE,              /* 10 */
    HDR_CONTENT_DISPOSITION,
    HDR_CONTENT_ENCODING,
    HDR_CONTENT_LANGUAGE,
    HDR_CONTENT_LENGTH,
    HDR_CONTENT_LOCATION,
    HDR_CONTENT_MD5,
    HDR_CONTENT_RANGE,
    HDR_CONTENT_TYPE,
    HDR_COOKIE,
    HDR_DATE,                      /* 20 */
    HDR_ETAG,
    HDR_EXPIRES,
    HDR_FROM,
    HDR_HOST,
    HDR_IF_MATCH,
    HDR_IF_MODIFIED_SINCE,
    HDR_IF_NONE_MATCH,
    HDR_IF_RANGE,
    HDR_LAST_MODIFIED,
    HDR_LINK,                      /* 30 */
    HDR_LOCATION,
    HDR_MAX_FORWARDS,
    HDR_MIME_VERSION,
    HDR_PRAGMA,
    HDR_PROXY_AUTHENTICATE,
    HDR_PROXY_AUTHENTICATION_INFO,
    HDR_PROXY_AUTHORIZATION,
    HDR_PROXY_CONNECTION,
    HDR_PUBLIC,
    HDR_RANGE,                     /* 40 */
    HDR_REQUEST_RANGE,
    HDR_REFERER,
    HDR_RETRY_AFTER,
    HDR_SERVER,
    HDR_SET_COOKIE,
    HDR_TITLE,
    HDR_TRANSFER_ENCODING,
    HDR_UPGRADE,
    HDR_USER_AGENT,
    HDR_VARY,                      /* 50 */
    HDR_VIA,
    HDR_WARNING,
    HDR_WWW_AUTHENTICATE,
    HDR_AUTHENTICATION_INFO,
    HDR_X_CACHE,
    HDR_X_CACHE_LOOKUP,
    HDR_X_FORWARDED_FOR,
    HDR_X_REQUEST_URI,
    HDR_X_TENVO_ERROR,
    HDR_NEGOTIATE,                 /* 60 */
    HDR_X_ERROR_URL,
    HDR_X_ERROR_STATUS,
    HDR_FRONT_END_HTTPS,
    HDR_PROXY_SUPPORT,
    HDR_KEEP_ALIVE,
    HDR_OTHER,                     /* 66: any name not in the table */
    HDR_ENUM_END
};
typedef HttpHeaderId http_hdr_type;

/* How typed access reads and writes a value. */
enum HeaderFieldType {
    ftInvalid = HDR_ENUM_END,      /* given to no header */
    ftInt,
    ftStr,
    ftDate_1123,
    ftETag,                        /* given to no header */
    ftPCc,
    ftPContRange,
    ftPRange,
    ftDate_1123_or_ETag,
    ftSize
};

/* Who owns a header set; selects the statistics record it counts into. */
enum HttpHeaderOwner {
    hoNone = 0,
    hoHtcpReply = 1,
    hoRequest = 2,
    hoReply = 3
};

/* A bit set over header ids: bit id % 8 of byte id / 8 (72 bits). */
#define HTTP_HEADER_MASK_BYTES 9
typedef unsigned char HttpHeaderIdMask[HTTP_HEADER_MASK_BYTES];
typedef HttpHeaderIdMask HttpHeaderMask;

#define CBIT_BIN(mask, bit) ((mask)[(bit) >> 3])
#define CBIT_BIT(bit) (1 << ((bit) % 8))
#define CBIT_SET(mask, bit) ((void)(CBIT_BIN(mask, bit) |= CBIT_BIT(bit)))
#define CBIT_CLR(mask, bit) ((void)(CBIT_BIN(mask, bit) &= ~CBIT_BIT(bit)))
#define CBIT_TEST(mask, bit) ((CBIT_BIN(mask, bit) & CBIT_BIT(bit)) != 0)

/* Per-id counters of the statistics report. */
struct HttpHeaderFieldStat {
    int aliveCount;   /* entries of this id now alive */
    int seenCount;    /* entries of this id created by parsing */
    int parsCount;    /* typed reads of the value */
    int errCount;     /* typed reads that failed */
    int repCount;     /* entries added to a set that already held this id */
};

/* One row of a built field table (headers, Cache-Control directives). */
struct HeaderFieldInfo {
    int id;
    String name;
    HeaderFieldType type;
    HttpHeaderFieldStat stat;
};

/* A source row for httpHeaderBuildFieldsInfo. */
struct HttpHeaderFieldAttrs {
    const char *name;
    int id;
    HeaderFieldType type;
};

struct HttpHeaderEntry {
    HttpHeaderId id;
    /* 1 when the record lives in a block of its set (a parse or a copy of
     * many fields), which the set frees as a whole; its name and value are
     * then borrowed Strings over the block's text. */
    unsigned char in_block;
    /* 1 when the value, while still borrowed from the block, holds no CR
     * and no LF (HttpHeader.cc: entryPlain) */
    unsigned char plain;
    String name;      /* known ids share the table's String; HDR_OTHER has its own */
    String value;
};

/* Storage of the entries of one parse or copy (HttpHeader.cc). */
struct HttpHeaderBlock;

struct HttpHeader {
    Array entries;           /* HttpHeaderEntry *; deleted entries leave null slots */
    HttpHeaderIdMask mask;   /* ids present */
    HttpHeaderIdMask repeated; /* ids added more than once (deletions leave them) */
    HttpHeaderOwner owner;
    int len;                 /* sum of name + value + 4 over live entries */
    HttpHeaderBlock *blocks; /* freed with the set, after its entries */
    /* Where the first entry of each id was added: 1 + its slot, 0 when not
     * known.  Only a hint, checked before it is believed: appends never put
     * an entry before it, a deletion leaves its slot empty, and an
     * insertion forgets every hint. */
    unsigned char first[HDR_ENUM_END];
};

/* Iterator position over the entries of a set. */
typedef int HttpHeaderPos;
#define HttpHeaderInitPos (-1)

/* The result of httpHeaderGetTimeOrTag. */
struct TimeOrTag {
    const char *tag;  /* into the entry's value, or null */
    time_t time;      /* -1 when none */
    int valid;
};

/* Statistics of the header sets of one owner ("all" sums requests and
 * replies). */
struct HttpHeaderStat {
    const char *label;
    HttpHeaderMask *owner_mask;   /* ids listed even with no count; may be null */
    StatHist hdrUCountDistr;      /* entry slots per cleaned set, 0 .. 31 */
    StatHist fieldTypeDistr;      /* header ids of cleaned entries */
    StatHist ccTypeDistr;         /* Cache-Control directives parsed */
    int parsedCount;
    int ccParsedCount;
    int destroyedCount;
    int busyDestroyedCount;
};

/* The record whose part of the report is being written; read by the row
 * printers of its histograms. */
extern const HttpHeaderStat *dump_stat;

/* The built table of known headers, indexed by id (built on first need). */
extern HeaderFieldInfo *Headers;

/* Id sets of the header classes. */
extern HttpHeaderMask ListHeadersMask;
extern HttpHeaderMask ReplyHeadersMask;
extern HttpHeaderMask RequestHeadersMask;

/* Module. */
void httpHeaderInitModule(void);

/* Names and ids. */
int httpHeaderIdByNameDef(const char *name, int name_len);
const char *httpHeaderNameById(int id);

/* Header sets. */
void httpHeaderInit(HttpHeader *hdr, HttpHeaderOwner owner);
void httpHeaderClean(HttpHeader *hdr);
int httpHeaderReset(HttpHeader *hdr);
void httpHeaderAppend(HttpHeader *dest, const HttpHeader *src);
/* Appends a copy of each field of src for which keep (null: every field)
 * says 1, in src's order. */
void httpHeaderAppendKept(HttpHeader *dest, const HttpHeader *src, int (*keep)(const HttpHeaderEntry *e, void *data),
                          void *data);
/* For each id of fresh not in denied_mask (may be null): the old fields of
 * that id are removed once, then every fresh field of the id is appended. */
void httpHeaderUpdate(HttpHeader *old, const HttpHeader *fresh, const HttpHeaderMask *denied_mask);
void httpHeaderPackInto(const HttpHeader *hdr, Packer *p);
void httpHeaderPackIntoMemBuf(const HttpHeader *hdr, MemBuf *mb);
HttpHeaderEntry *httpHeaderGetEntry(const HttpHeader *hdr, HttpHeaderPos *pos);
/* The entry's value as the cache log may show it: credentials masked. */
const char *httpHeaderEntryLogValue(const HttpHeaderEntry *e);
HttpHeaderEntry *httpHeaderFindLastEntry(const HttpHeader *hdr, HttpHeaderId id);

/*
 * Asked many times of every message: the usual answer comes from the mask
 * in line, and only a present field, or a call that breaks the contract
 * (reported there), goes out of line.
 */
HttpHeaderEntry *httpHeaderFindEntrySlow(const HttpHeader *hdr, HttpHeaderId id);

/* The first entry of a present id where its hint says, or null: the
 * caller then walks the set. */
static inline HttpHeaderEntry *
httpHeaderFirstHinted(const HttpHeader *hdr, HttpHeaderId id)
{
    const int h = hdr->first[id];
    if (h == 0 || h > hdr->entries.count)
        return nullptr;
    HttpHeaderEntry *e = static_cast<HttpHeaderEntry *>(hdr->entries.items[h - 1]);
    return e && e->id == id ? e : nullptr;
}
int httpHeaderHasSlow(const HttpHeader *hdr, HttpHeaderId id);

/* The first field of a single-valued id; null when there is none.  A
 * present field is most often where its hint says, and is taken from
 * there in line too. */
static inline HttpHeaderEntry *
httpHeaderFindEntry(const HttpHeader *hdr, HttpHeaderId id)
{
    if (__builtin_expect(hdr != nullptr && (unsigned)id < (unsigned)HDR_ENUM_END && !CBIT_TEST(ListHeadersMask, id),
                         1)) {
        if (!CBIT_TEST(hdr->mask, id))
            return nullptr;
        if (HttpHeaderEntry *e = httpHeaderFirstHinted(hdr, id))
            return e;
    }
    return httpHeaderFindEntrySlow(hdr, id);
}

static inline int
httpHeaderHas(const HttpHeader *hdr, HttpHeaderId id)
{
    if (__builtin_expect(hdr != nullptr && (unsigned)id < (unsigned)HDR_OTHER, 1))
        return CBIT_TEST(hdr->mask, id);
    return httpHeaderHasSlow(hdr, id);
}
int httpHeaderDelByName(HttpHeader *hdr, const char *name);
int httpHeaderDelByIdSlow(HttpHeader *hdr, HttpHeaderId id);

/* Deletes every field of a known id; the count deleted.  Most deletions
 * find nothing to delete: the mask answers them in line. */
static inline int
httpHeaderDelById(HttpHeader *hdr, HttpHeaderId id)
{
    if (__builtin_expect(hdr != nullptr && (unsigned)id < (unsigned)HDR_OTHER && !CBIT_TEST(hdr->mask, id), 1))
        return 0;
    return httpHeaderDelByIdSlow(hdr, id);
}
void httpHeaderDelAt(HttpHeader *hdr, HttpHeaderPos pos);
void httpHeaderRefreshMask(HttpHeader *hdr);
void httpHeaderAddEntry(HttpHeader *hdr, HttpHeaderEntry *e);
void httpHeaderInsertEntry(HttpHeader *hdr, HttpHeaderEntry *e, int pos);

/* Entries. */
HttpHeaderEntry *httpHeaderEntryCreate(HttpHeaderId id, const char *name, const char *value);
void httpHeaderEntryDestroy(HttpHeaderEntry *e);
HttpHeaderEntry *httpHeaderEntryClone(const HttpHeaderEntry *e);
void httpHeaderEntryPackInto(const HttpHeaderEntry *e, Packer *p);

/* Parsing: 1 on success; on failure the set is reset and 0 returned. */
int httpHeaderParse(HttpHeader *hdr, const char *header_start, const char *header_end);
/* httpHeaderParse of a text the caller knows holds no NUL: it is not searched for one */
int httpHeaderParseNulFree(HttpHeader *hdr, const char *header_start, const char *header_end);
HttpHeaderEntry *httpHeaderEntryParseCreate(const char *field_start, const char *field_end);

/* Typed getters. */
int httpHeaderGetInt(const HttpHeader *hdr, HttpHeaderId id);
int64_t httpHeaderGetSize(const HttpHeader *hdr, HttpHeaderId id);
time_t httpHeaderGetTime(const HttpHeader *hdr, HttpHeaderId id);
const char *httpHeaderGetStr(const HttpHeader *hdr, HttpHeaderId id);
TimeOrTag httpHeaderGetTimeOrTag(const HttpHeader *hdr, HttpHeaderId id);
HttpHdrCc *httpHeaderGetCc(const HttpHeader *hdr);
/* httpHeaderGetCc into a record of the caller's, which it sets up first:
 * 1 when it holds a directive; 0 when none (cc then holds nothing to clean). */
int httpHeaderGetCcInto(const HttpHeader *hdr, HttpHdrCc *cc);
HttpHdrRange *httpHeaderGetRange(const HttpHeader *hdr);
HttpHdrContRange *httpHeaderGetContRange(const HttpHeader *hdr);
const char *httpHeaderGetAuth(const HttpHeader *hdr, HttpHeaderId id, const char *auth_scheme);
void httpHeaderNoteParsedEntry(HttpHeaderId id, String value, int error);

/* String-valued getters; the caller cleans the result. */
String httpHeaderGetList(const HttpHeader *hdr, HttpHeaderId id);
String httpHeaderGetStrOrList(const HttpHeader *hdr, HttpHeaderId id);
String httpHeaderGetByName(const HttpHeader *hdr, const char *name);
String httpHeaderGetByNameListMember(const HttpHeader *hdr, const char *name, const char *member, const char separator);
String httpHeaderGetListMember(const HttpHeader *hdr, HttpHeaderId id, const char *member, const char separator);

/* Putters: each appends a new entry. */
void httpHeaderPutInt(HttpHeader *hdr, HttpHeaderId id, int number);
void httpHeaderPutSize(HttpHeader *hdr, HttpHeaderId id, int64_t number);
void httpHeaderPutTime(HttpHeader *hdr, HttpHeaderId id, time_t htime);
void httpHeaderInsertTime(HttpHeader *hdr, int pos, HttpHeaderId id, time_t htime);
void httpHeaderPutStr(HttpHeader *hdr, HttpHeaderId id, const char *str);
void httpHeaderPutStrf(HttpHeader *hdr, HttpHeaderId id, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void httpHeaderPutStrvf(HttpHeader *hdr, HttpHeaderId id, const char *fmt, va_list vargs);
void httpHeaderPutAuth(HttpHeader *hdr, const char *auth_scheme, const char *realm);
void httpHeaderPutExt(HttpHeader *hdr, const char *name, const char *value);
void httpHeaderPutCc(HttpHeader *hdr, const HttpHdrCc *cc);
void httpHeaderPutContRange(HttpHeader *hdr, const HttpHdrContRange *cr);
void httpHeaderAddContRange(HttpHeader *hdr, HttpHdrRangeSpec spec, int64_t ent_len);

/* The "http_headers" report and its parts. */
void httpHeaderStoreReport(StoreEntry *e);
void httpHeaderStatDump(const HttpHeaderStat *hs, StoreEntry *e);
void httpHeaderFieldStatDumper(StoreEntry *sentry, int idx, double val, double size, int count);
void httpHeaderFldsPerHdrDumper(StoreEntry *sentry, int idx, double val, double size, int count);

#endif
