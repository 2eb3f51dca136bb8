/*
 * Helpers around header sets: building field tables and id masks, comma
 * lists, number readers, connection directives, raw header text (block
 * end, one header in unparsed text, isolating the block of a message), and
 * the per-header table of "header_access" / "header_replace" with its
 * configuration parse, dump and release.
 */
#ifndef TENVO_HTTPHEADERTOOLS_H
#define TENVO_HTTPHEADERTOOLS_H

#include <cstddef>
#include <cstdint>

#include "HttpHeader.h"
#include "String.h"

struct StoreEntry;
struct http_header_access_t;

/* Field tables and masks. */
HeaderFieldInfo *httpHeaderBuildFieldsInfo(const HttpHeaderFieldAttrs *attrs, int count);
void httpHeaderDestroyFieldsInfo(HeaderFieldInfo *info, int count);
void httpHeaderMaskInit(HttpHeaderMask *mask, int value);
void httpHeaderCalcMask(HttpHeaderMask *mask, const int *enums, int count);
int httpHeaderIdByName(const char *name, int name_len, const HeaderFieldInfo *info, int end);

/* The one entry of id in the set; null when there is none or more than
 * one.  A sole field is the whole list of its id, as httpHeaderGetList
 * would join it, without the copy. */
const HttpHeaderEntry *httpHeaderSoleEntry(const HttpHeader *hdr, HttpHeaderId id);

/* Connection directives: Proxy-Connection wins over Connection. */
int httpHeaderHasConnDir(const HttpHeader *hdr, const char *directive);
/* Which of the n directives (1..32) the connection header names, in one
 * walk of it: bit i for directives[i]. */
unsigned httpHeaderConnDirs(const HttpHeader *hdr, const char *const *directives, int n);

/* Comma lists (del is the delimiter).  strListGetItem: pos starts as null;
 * true with the next item and its length, false at the end.  Empty items
 * (blanks between two delimiters) are skipped. */
int strListGetItem(const String *str, char del, const char **item, int *ilen, const char **pos);
int strListIsMember(const String *list, const char *m, char del);

/*
 * A list's items found once, for a walk that asks of many names whether
 * the list holds them (the fields a Connection list names): the answers
 * are strListIsMember's.  A list of more items than are kept is asked
 * again each time.
 */
#define STR_LIST_ITEMS_MAX 16
struct StrListItems {
    const String *list;
    char del;
    int count;
    bool complete;      /* every item is among the kept ones */
    const char *item[STR_LIST_ITEMS_MAX];
    int len[STR_LIST_ITEMS_MAX];
};
void strListItemsInit(StrListItems *items, const String *list, char del);
int strListItemsHas(const StrListItems *items, const char *m);
int strListIsSubstr(const String *list, const char *s, char del);
void strListAdd(String *str, const char *item, char del);
void strListAddUnique(String *str, const char *item, char del);
/* A NUL-terminated copy of start .. end (to the NUL when end is null), at
 * most 511 bytes, in a static buffer that the next call overwrites. */
const char *getStringPrefix(const char *str, const char *end);
/* The same prefix with the values of credential fields (Authorization,
 * Proxy-Authorization, Cookie) written as "***": for the cache log. */
const char *getStringPrefixMasked(const char *str, const char *end);
/*
 * A copy of header text (after a start line when has_start_line) whose
 * credential fields have their values written as "***", or are left out
 * with their folded lines when leave_out; the caller frees it.
 */
char *httpHeaderTextMasked(const char *text, size_t len, int leave_out, int has_start_line);

/* Numbers.  httpHeaderParseSize fails for a negative or overflowing value. */
int httpHeaderParseInt(const char *start, int *val);
int httpHeaderParseSize(const char *start, int64_t *sz);

/* Raw header text. */
size_t headersEnd(const char *mime, size_t l);
const char *mime_get_header(const char *mime, const char *name);
const char *mime_get_header_field(const char *mime, const char *name, const char *prefix);
int httpMsgIsolateHeaders(const char **parse_start, const char **blk_start, const char **blk_end);
/* The same for a caller that has found the block end already: end is what
 * headersEnd gave for the text at *parse_start. */
int httpMsgIsolateHeadersAt(const char **parse_start, size_t end, const char **blk_start, const char **blk_end);

/*
 * The "header_access" / "header_replace" table (Config.header_access, its
 * element type http_header_access_t in cache_cf.h): one element per header
 * id; the HDR_OTHER element holds the "Other" rule and, in next, the head
 * of the by-name list of extension header names, newest first.
 */
/* The by-name element for an extension header name, compared without
 * case (header names are case-insensitive); null when there is none. */
http_header_access_t *httpHeaderAccessByName(http_header_access_t *table, const char *name);

void parse_http_header_access(http_header_access_t *table);
void dump_http_header_access(StoreEntry *entry, const char *name, const http_header_access_t *table);
void free_http_header_access(http_header_access_t *table);
void parse_http_header_replace(http_header_access_t *table);
void dump_http_header_replace(StoreEntry *entry, const char *name, const http_header_access_t *table);
void free_http_header_replace(http_header_access_t *table);

/*
 * Whether Config.header_access holds a rule with an access list, that is,
 * whether any field may be removed or replaced.  Every header set of every
 * request and reply asks, so the answer is kept: the parse and release of
 * the table note it, and whatever fills the table otherwise calls
 * httpHeaderAccessNote after.
 */
extern int httpHeaderAccessRules;
void httpHeaderAccessNote(void);

#endif
