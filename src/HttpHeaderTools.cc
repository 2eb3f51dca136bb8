/*
 * Helpers around header sets: field tables and id masks, comma lists,
 * number readers, connection directives and raw header text.
 */
#include "HttpHeaderTools.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <string>
#include <strings.h>

#include "acl.h"
#include "cache_cf.h"
#include "debug.h"
#include "globals.h"
#include "store_report.h"
#include "util.h"

/* The longest text a String holds. */
static const size_t StringMaxLen = 65534;

static inline int
isWhite(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

static inline int
asciiLower(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
}

/* Field tables and masks */

HeaderFieldInfo *
httpHeaderBuildFieldsInfo(const HttpHeaderFieldAttrs *attrs, int count)
{
    tassert_or_return_val(attrs && count > 0, nullptr);
    HeaderFieldInfo *table = (HeaderFieldInfo *)xcalloc((size_t)count, sizeof(HeaderFieldInfo));
    for (int i = 0; i < count; ++i) {
        const int id = attrs[i].id;
        tassert_or_return_val(id >= 0 && id < count, table);
        tassert(attrs[i].name && *attrs[i].name);
        HeaderFieldInfo *info = table + id;
        tassert(info->name.buf == nullptr); /* no row filled twice */
        info->id = id;
        info->type = attrs[i].type;
        stringInit(&info->name, attrs[i].name);
        tassert(strLen(info->name));
        memset(&info->stat, 0, sizeof(info->stat));
    }
    return table;
}

void
httpHeaderDestroyFieldsInfo(HeaderFieldInfo *table, int count)
{
    tassert_or_return(table);
    for (int i = 0; i < count; ++i)
        stringClean(&table[i].name);
    xfree(table);
}

void
httpHeaderMaskInit(HttpHeaderMask *mask, int value)
{
    tassert_or_return(mask);
    memset(*mask, value, sizeof(*mask));
}

void
httpHeaderCalcMask(HttpHeaderMask *mask, const int *enums, int count)
{
    tassert_or_return(mask && enums);
    tassert_or_return(count < (int)sizeof(*mask) * 8);
    for (int i = 0; i < count; ++i) {
        tassert_or_return(enums[i] >= 0 && enums[i] < (int)sizeof(*mask) * 8);
        tassert(!CBIT_TEST(*mask, enums[i])); /* every id once */
        CBIT_SET(*mask, enums[i]);
    }
}

int
httpHeaderIdByName(const char *name, int name_len, const HeaderFieldInfo *info, int end)
{
    tassert_or_return_val(name && info, -1);
    if (name_len < 0) {
        for (int i = 0; i < end; ++i) {
            if (info[i].name.buf && strcasecmp(name, info[i].name.buf) == 0)
                return i;
        }
        return -1;
    }
    /* every header of every message comes here: the first letter rules out
     * most names of the right length before the full comparison.  The
     * process keeps the C locale, where tolower is this ASCII fold; in line
     * it costs no call per row. */
    const int first = name_len > 0 ? asciiLower((unsigned char)name[0]) : 0;
    for (int i = 0; i < end; ++i) {
        if (info[i].name.buf && strLen(info[i].name) == name_len &&
            (name_len == 0 || asciiLower((unsigned char)info[i].name.buf[0]) == first) &&
            strncasecmp(name, info[i].name.buf, (size_t)name_len) == 0)
            return i;
    }
    return -1;
}

const HttpHeaderEntry *
httpHeaderSoleEntry(const HttpHeader *hdr, HttpHeaderId id)
{
    tassert_or_return_val(hdr, nullptr);
    if (!CBIT_TEST(hdr->mask, id))
        return nullptr;
    /* an id added once has at most that one field: the walk ends at it,
     * or does not start where the set knows where it is */
    const bool once = !CBIT_TEST(hdr->repeated, id);
    if (once) {
        if (const HttpHeaderEntry *e = httpHeaderFirstHinted(hdr, id))
            return e;
    }
    const HttpHeaderEntry *sole = nullptr;
    for (int pos = 0; pos < hdr->entries.count; ++pos) {
        const HttpHeaderEntry *e = (const HttpHeaderEntry *)hdr->entries.items[pos];
        if (!e || e->id != id)
            continue;
        if (sole)
            return nullptr;
        if (once)
            return e;
        sole = e;
    }
    return sole;
}

/* Connection directives */

static unsigned strListMembers(const String *list, const char *const *m, int n, char del);


unsigned
httpHeaderConnDirs(const HttpHeader *hdr, const char *const *directives, int n)
{
    tassert_or_return_val(hdr && directives && n > 0 && n <= 32, 0);
    HttpHeaderId id;
    if (httpHeaderHas(hdr, HDR_PROXY_CONNECTION))
        id = HDR_PROXY_CONNECTION;
    else if (httpHeaderHas(hdr, HDR_CONNECTION))
        id = HDR_CONNECTION;
    else
        return 0;
    /* The usual single field is its own list: no joined copy is needed. */
    const HttpHeaderEntry *sole = httpHeaderSoleEntry(hdr, id);
    if (sole)
        return strListMembers(&sole->value, directives, n, ',');
    String list = httpHeaderGetList(hdr, id);
    const unsigned res = strListMembers(&list, directives, n, ',');
    stringClean(&list);
    return res;
}

int
httpHeaderHasConnDir(const HttpHeader *hdr, const char *directive)
{
    tassert_or_return_val(directive, 0);
    return httpHeaderConnDirs(hdr, &directive, 1) != 0;
}

/* Comma lists */

/*
 * The walk of strListGetItem over [start, end): the next item after *pos
 * (null: the first), without its surrounding blanks.  In line in the list
 * readers, which run for every Connection field of every message.
 */
static inline int
listNextItem(const char *start, const char *end, char del, const char **item, int *ilen, const char **pos)
{
    const char *p = *pos;
    if (p) {
        if (p >= end)
            return 0;
        ++p; /* over the delimiter that stopped the previous item */
    } else {
        p = start;
    }
    for (;;) {
        while (p < end && isWhite(*p))
            ++p;
        *item = p;
        while (p < end) {
            const char c = *p;
            if (c == del)
                break;
            ++p;
            if (c != '"')
                continue;
            /* a quoted string, where a delimiter is text and a backslash
             * takes the next byte with it, to its closing quote */
            while (p < end && *p != '"') {
                if (*p == '\\' && ++p == end)
                    break;
                ++p;
            }
            if (p < end)
                ++p;
        }
        *pos = p;
        int len = (int)(p - *item);
        while (len > 0 && isWhite((*item)[len - 1]))
            --len;
        *ilen = len;
        if (len > 0)
            return 1;
        /* An empty item ("a, , b") is skipped, not taken for the end: a
         * directive or name after it ("no-store", a hop-by-hop field's
         * name, a Vary header) would otherwise go unseen. */
        if (p >= end)
            return 0;
        ++p;
    }
}

int
strListGetItem(const String *str, char del, const char **item, int *ilen, const char **pos)
{
    tassert_or_return_val(str && item && ilen && pos, 0);
    const char *const start = strBuf(*str);
    if (!start)
        return 0;
    /* Bounded by the String's length, so no escape can step past its end. */
    return listNextItem(start, start + strLen(*str), del, item, ilen, pos);
}

/* Whether the ilen bytes of an item are the NUL-terminated member m, byte
 * by byte without regard to ASCII case, as strncasecmp in the C locale.  The
 * member's end is found in the walk itself: the members are fixed words,
 * and measuring a short one cost more than the compare. */
static inline bool
listItemIsBytes(const char *item, size_t ilen, const char *m)
{
    for (size_t i = 0; i < ilen; i++) {
        unsigned char a = (unsigned char)item[i], b = (unsigned char)m[i];
        /* a member shorter than the item ends here, before its NUL is
         * taken for a byte of the item's */
        if (b == '\0')
            return false;
        /* the usual byte is already the same: no folding for it */
        if (a == b)
            continue;
        if (a >= 'A' && a <= 'Z')
            a = (unsigned char)(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z')
            b = (unsigned char)(b - 'A' + 'a');
        if (a != b)
            return false;
    }
    return m[ilen] == '\0';
}

/* listItemIsBytes, eight bytes at a time: the member, once its first byte
 * agrees, is measured, and only one of the item's length is compared. */
static inline bool
listItemIs(const char *item, size_t ilen, const char *m)
{
    if (ilen < 8)
        return listItemIsBytes(item, ilen, m);
    /* bytes equal without regard to case are equal after "| 0x20" */
    if (((unsigned char)item[0] | 0x20) != ((unsigned char)m[0] | 0x20))
        return false;
    if (strlen(m) != ilen)
        return false;
    auto word = [](const char *p) {
        uint64_t v;
        memcpy(&v, p, sizeof(v));
        return asciiFoldWord(v);
    };
    size_t i = 0;
    for (; i + 8 <= ilen; i += 8) {
        if (word(item + i) != word(m + i))
            return false;
    }
    /* the last eight bytes, overlapping those compared */
    return i == ilen || word(item + ilen - 8) == word(m + ilen - 8);
}

/* Which of the n members (at most 32) the list names: bit i for m[i].  The
 * walk stops once every one is found; one walk serves several questions. */
static unsigned
strListMembers(const String *list, const char *const *m, int n, char del)
{
    const char *const start = strBuf(*list);
    if (!start)
        return 0;
    const char *const end = start + strLen(*list);
    const unsigned all = n == 32 ? ~0u : (1u << n) - 1;
    unsigned found = 0;
    /* The usual value is one word ("keep-alive", "close"): without a
     * delimiter or a quote it is its own only item, blanks trimmed.  Eight
     * bytes at a time, then the rest one by one. */
    const char *p = start;
    const uint64_t ones = UINT64_C(0x0101010101010101);
    const uint64_t dels = ones * (unsigned char)del;
    const uint64_t quotes = ones * (unsigned char)'"';
    for (; end - p >= 8; p += 8) {
        uint64_t x;
        memcpy(&x, p, sizeof(x));
        /* a byte of x ^ c is zero where x holds c */
        const uint64_t d = x ^ dels;
        const uint64_t q = x ^ quotes;
        if ((((d - ones) & ~d) | ((q - ones) & ~q)) & (ones << 7))
            break;
    }
    while (p < end && *p != del && *p != '"')
        ++p;
    if (p == end) {
        const char *b = start;
        const char *e = end;
        while (b < e && isWhite(*b))
            ++b;
        while (e > b && isWhite(e[-1]))
            --e;
        const size_t ilen = (size_t)(e - b);
        for (int i = 0; i < n; i++) {
            if (ilen && listItemIs(b, ilen, m[i]))
                found |= 1u << i;
        }
        return found;
    }
    const char *item = nullptr;
    const char *pos = nullptr;
    int ilen = 0;
    while (found != all && listNextItem(start, end, del, &item, &ilen, &pos)) {
        for (int i = 0; i < n; i++) {
            if (listItemIs(item, (size_t)ilen, m[i]))
                found |= 1u << i;
        }
    }
    return found;
}

int
strListIsMember(const String *list, const char *m, char del)
{
    tassert_or_return_val(list && m, 0);
    return strListMembers(list, &m, 1, del) != 0;
}

void
strListItemsInit(StrListItems *items, const String *list, char del)
{
    tassert_or_return(items && list);
    items->list = list;
    items->del = del;
    items->count = 0;
    items->complete = true;
    const char *item = nullptr;
    const char *pos = nullptr;
    int ilen = 0;
    while (strListGetItem(list, del, &item, &ilen, &pos)) {
        if (items->count == STR_LIST_ITEMS_MAX) {
            items->complete = false;
            return;
        }
        items->item[items->count] = item;
        items->len[items->count] = ilen;
        items->count++;
    }
}

int
strListItemsHas(const StrListItems *items, const char *m)
{
    tassert_or_return_val(items && m, 0);
    if (!items->complete)
        return strListIsMember(items->list, m, items->del);
    const size_t mlen = strlen(m);
    for (int i = 0; i < items->count; i++)
        if ((size_t)items->len[i] == mlen && listItemIs(items->item[i], mlen, m))
            return 1;
    return 0;
}

int
strListIsSubstr(const String *list, const char *s, char del)
{
    tassert_or_return_val(list && s && del, 0);
    (void)del;
    if (!strBuf(*list))
        return 0;
    return strstr(strBuf(*list), s) != nullptr;
}

void
strListAdd(String *str, const char *item, char del)
{
    tassert_or_return(str && item);
    const size_t ilen = strlen(item);
    const size_t sep = strLen(*str) ? 2 : 0;
    /* A joined list never outgrows a String: what does not fit is left out. */
    if (strLen(*str) + sep + ilen > StringMaxLen) {
        debug(66, 2) ("strListAdd: list item of %d bytes left out of a list of %d bytes\n", (int)ilen, (int)strLen(*str));
        return;
    }
    if (sep) {
        const char buf[3] = {del, ' ', '\0'};
        stringAppend(str, buf, 2);
    }
    stringAppend(str, item, (int)ilen);
}

void
strListAddUnique(String *str, const char *item, char del)
{
    if (!strListIsMember(str, item, del))
        strListAdd(str, item, del);
}

/*
 * The credential fields: their values never reach the cache log, and their
 * lines never reach an error page.
 */
static int
isCredentialFieldName(const char *name, size_t len)
{
    static const char *const names[] = {"Authorization", "Proxy-Authorization", "Cookie"};
    while (len > 0 && (name[len - 1] == ' ' || name[len - 1] == '\t'))
        --len;
    for (const char *n : names)
        if (len == strlen(n) && strncasecmp(name, n, len) == 0)
            return 1;
    return 0;
}

char *
httpHeaderTextMasked(const char *text, size_t len, int leave_out, int has_start_line)
{
    std::string out;
    if (text == nullptr)
        return xstrdup("");
    out.reserve(len);
    size_t pos = 0;
    int in_credential = 0; /* the line before was a credential field: its folded lines are too */
    int first = has_start_line; /* a request or status line is never a field */
    while (pos < len && text[pos] != '\0') {
        const char *line = text + pos;
        const char *nul = static_cast<const char *>(memchr(line, '\0', len - pos));
        const size_t avail = nul ? (size_t)(nul - line) : len - pos;
        const char *lf = static_cast<const char *>(memchr(line, '\n', avail));
        const size_t line_len = lf ? (size_t)(lf - line) + 1 : avail;
        pos += line_len;
        if (first) {
            first = 0;
            out.append(line, line_len);
            continue;
        }
        const int folded = line[0] == ' ' || line[0] == '\t';
        if (!folded) {
            const char *colon = static_cast<const char *>(memchr(line, ':', line_len));
            in_credential = colon && isCredentialFieldName(line, (size_t)(colon - line));
            if (in_credential && !leave_out) {
                out.append(line, (size_t)(colon - line) + 1);
                out.append(" ***");
                size_t eol = line_len;
                while (eol > 0 && (line[eol - 1] == '\n' || line[eol - 1] == '\r'))
                    --eol;
                out.append(line + eol, line_len - eol);
                continue;
            }
        }
        if (in_credential)
            continue;
        out.append(line, line_len);
    }
    return xstrdup(out.c_str());
}

const char *
getStringPrefixMasked(const char *str, const char *end)
{
    if (!str)
        return "";
    const size_t len = end ? (end > str ? (size_t)(end - str) : 0) : strlen(str);
    char *masked = httpHeaderTextMasked(str, len, 0, 0);
    const char *prefix = getStringPrefix(masked, nullptr);
    xfree(masked);
    return prefix;
}

const char *
getStringPrefix(const char *str, const char *end)
{
    static char buf[512];
    if (!str)
        return "";
    size_t len;
    if (end)
        len = end > str ? (size_t)(end - str) : 0;
    else
        len = strlen(str);
    if (len > sizeof(buf) - 1)
        len = sizeof(buf) - 1;
    memcpy(buf, str, len);
    buf[len] = '\0';
    return buf;
}

/* Numbers */

int
httpHeaderParseInt(const char *start, int *value)
{
    tassert_or_return_val(value, 0);
    errno = 0;
    const long v = strtol(start, nullptr, 10);
    /* A number the field cannot hold is no number: capping it would hand
     * the caller a value the sender never sent. */
    const bool out_of_range = errno == ERANGE || v > INT_MAX || v < INT_MIN;
    *value = out_of_range ? 0 : (int)v;
    if (out_of_range || (*value == 0 && !isdigit((unsigned char)*start))) {
        debug(66, 2) ("failed to parse an int header field near '%s'\n", start);
        return 0;
    }
    return 1;
}

int
httpHeaderParseSize(const char *start, int64_t *value)
{
    tassert_or_return_val(value, 0);
    errno = 0;
    /* The usual Content-Length is a few plain digits: up to 18 of them
     * cannot overflow and give what strtoll gives, without its call and its
     * blank, sign and base handling.  Anything else goes to strtoll. */
    if (start && *start >= '0' && *start <= '9') {
        int64_t n = 0;
        int i = 0;
        for (; i < 18 && start[i] >= '0' && start[i] <= '9'; ++i)
            n = n * 10 + (start[i] - '0');
        if (!(start[i] >= '0' && start[i] <= '9')) {
            *value = n;
            return 1;
        }
    }
    char *end = nullptr;
    const long long v = strtoll(start, &end, 10);
    if (end == start) {
        *value = 0;
        return 0;
    }
    /* a size is never negative and never wraps */
    if (errno == ERANGE || v < 0) {
        debug(66, 2) ("failed to parse a size header field near '%s'\n", start);
        *value = 0;
        return 0;
    }
    *value = (int64_t)v;
    return 1;
}

/* Raw header text */

/*
 * The blank line that ends a header block is an LF, or a CR and an LF, at
 * the start of a line: after the text's start, or after the first LF that
 * an LF, or a CR and an LF, follow.  Every message's head is framed here
 * before it is parsed, so the text is read sixteen bytes at a time where
 * the processor has the instructions, each byte compared with the two
 * after it at once; a line-by-line search cost a call for every line.
 */
#if defined(__SSE2__)
[[gnu::always_inline]] static inline unsigned
blankLineStarts(const char *p)
{
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 1));
    const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 2));
    /* bit i: the LF at p[i] is followed by an LF, or by a CR and an LF */
    const __m128i ends = _mm_or_si128(_mm_cmpeq_epi8(v1, lf), _mm_and_si128(_mm_cmpeq_epi8(v1, cr), _mm_cmpeq_epi8(v2, lf)));
    return (unsigned)_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(v0, lf), ends));
}

/* Whether the 64 bytes at p (66 are read) hold an LF followed by an LF or
 * a CR: only such a pair can begin the blank line, and the ordinary lines
 * of a head hold none, so most of a head is passed over 64 bytes at a time
 * with one test. */
[[gnu::always_inline]] static inline bool
blankLineMayStart(const char *p)
{
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    __m128i any = _mm_setzero_si128();
#pragma GCC unroll 4
    for (int k = 0; k < 64; k += 16) {
        const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + k));
        const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + k + 1));
        const __m128i next = _mm_or_si128(_mm_cmpeq_epi8(v1, lf), _mm_cmpeq_epi8(v1, cr));
        any = _mm_or_si128(any, _mm_and_si128(_mm_cmpeq_epi8(v0, lf), next));
    }
    return _mm_movemask_epi8(any) != 0;
}
#endif

size_t
headersEnd(const char *mime, size_t l)
{
#if defined(__SSE2__)
    if (l == 0)
        return 0;
    if (mime[0] == '\n')
        return 1;
    if (mime[0] == '\r' && l > 1 && mime[1] == '\n')
        return 2;
    /* the LF at q ends the line before a blank one: the head ends past the
     * blank line's own LF */
    auto past = [mime](size_t q) { return q + (mime[q + 1] == '\r' ? 3 : 2); };
    size_t off = 0;
    /* a stretch with a pair that may begin the blank line is looked at
     * piece by piece; each piece reads two bytes beyond its sixteen */
    for (; off + 66 <= l; off += 64) {
        if (!blankLineMayStart(mime + off))
            continue;
        for (size_t t = 0; t < 64; t += 16) {
            if (const unsigned m = blankLineStarts(mime + off + t))
                return past(off + t + (size_t)__builtin_ctz(m));
        }
    }
    for (; off + 18 <= l; off += 16) {
        if (const unsigned m = blankLineStarts(mime + off))
            return past(off + (size_t)__builtin_ctz(m));
    }
    if (off + 1 < l) {
        /* the rest, under 18 bytes, from a copy: nothing past the text is
         * read, and the NULs behind it are neither LF nor CR */
        char tail[48] = {};
        memcpy(tail, mime + off, l - off);
        for (size_t t = 0; t < l - off; t += 16) {
            if (const unsigned m = blankLineStarts(tail + t))
                return past(off + t + (size_t)__builtin_ctz(m));
        }
    }
    return 0;
#else
    /* Line by line: only the start of each line can begin the empty line
     * (an LF, or a CR and an LF), and memchr finds each line's end. */
    size_t e = 0;
    while (e < l) {
        if (mime[e] == '\n')
            return e + 1;
        if (mime[e] == '\r') {
            if (e + 1 >= l)
                return 0;
            if (mime[e + 1] == '\n')
                return e + 2;
            /* a CR and then anything but an LF begins an ordinary line */
        }
        const char *lf = (const char *)memchr(mime + e + 1, '\n', l - e - 1);
        if (!lf)
            return 0;
        e = (size_t)(lf - mime) + 1;
    }
    return 0;
#endif
}

const char *
mime_get_header_field(const char *mime, const char *name, const char *prefix)
{
    static char header[1024];
    tassert_or_return_val(mime && name, nullptr);
    const size_t namelen = strlen(name);
    const size_t preflen = prefix ? strlen(prefix) : 0;
    debug(25, 5) ("mime_get_header: looking for '%s'\n", name);
    if (namelen >= sizeof(header) - 1)
        return nullptr;
    for (const char *p = mime; *p; p += strcspn(p, "\n\r")) {
        if (strcmp(p, "\r\n\r\n") == 0 || strcmp(p, "\n\n") == 0)
            return nullptr;
        while (isspace((unsigned char)*p))
            ++p;
        if (strncasecmp(p, name, namelen) != 0)
            continue;
        if (!isspace((unsigned char)p[namelen]) && p[namelen] != ':')
            continue;
        size_t l = strcspn(p, "\n\r") + 1;
        if (l > sizeof(header))
            l = sizeof(header);
        xstrncpy(header, p, l);
        debug(25, 5) ("mime_get_header: checking '%s'\n", header);
        char *q = header + namelen;
        int got = 0;
        if (*q == ':') {
            ++q;
            got = 1;
        }
        while (isspace((unsigned char)*q)) {
            ++q;
            got = 1;
        }
        if (got && prefix) {
            if (strncasecmp(q, prefix, preflen) != 0 || isalpha((unsigned char)q[preflen]))
                got = 0;
        }
        if (got) {
            debug(25, 5) ("mime_get_header: returning '%s'\n", q);
            return q;
        }
    }
    return nullptr;
}

const char *
mime_get_header(const char *mime, const char *name)
{
    return mime_get_header_field(mime, name, nullptr);
}

int
httpMsgIsolateHeaders(const char **parse_start, const char **blk_start, const char **blk_end)
{
    tassert_or_return_val(parse_start && *parse_start && blk_start && blk_end, 0);
    const char *start = *parse_start;
    return httpMsgIsolateHeadersAt(parse_start, headersEnd(start, strlen(start)), blk_start, blk_end);
}

int
httpMsgIsolateHeadersAt(const char **parse_start, size_t end, const char **blk_start, const char **blk_end)
{
    tassert_or_return_val(parse_start && *parse_start && blk_start && blk_end, 0);
    const char *start = *parse_start;
    if (end) {
        *blk_start = start;
        const char *e = start + end - 1; /* the LF of the blank line */
        tassert(*e == '\n');
        while (e > start && e[-1] == '\r')
            --e;
        *blk_end = e;
        *parse_start = start + end;
        return 1;
    }
    /* no headers at all: the message begins with its blank line */
    if (*start == '\r' || *start == '\n') {
        *blk_start = *blk_end = start;
        const char *p = start;
        while (*p == '\r')
            ++p;
        if (*p == '\n')
            ++p;
        *parse_start = p;
        return 1;
    }
    return 0;
}

/* The "header_access" / "header_replace" table */

http_header_access_t *
httpHeaderAccessByName(http_header_access_t *table, const char *name)
{
    tassert_or_return_val(table && name, nullptr);
    for (http_header_access_t *m = table[HDR_OTHER].next; m; m = m->next) {
        if (m->header && strcasecmp(m->header, name) == 0)
            return m;
    }
    return nullptr;
}

/* The element id of a header word: a table id, HDR_OTHER for "Other",
 * HDR_ENUM_END for "All", -1 for a name the table does not know. */
static int
httpHeaderAccessId(const char *word)
{
    if (strcmp(word, "All") == 0)
        return HDR_ENUM_END;
    if (strcmp(word, "Other") == 0)
        return HDR_OTHER;
    return httpHeaderIdByNameDef(word, (int)strlen(word));
}

/* The by-name element of word, created at the head of the list if new. */
static http_header_access_t *
httpHeaderAccessByNameAdd(http_header_access_t *table, const char *word)
{
    http_header_access_t *m = httpHeaderAccessByName(table, word);
    if (!m) {
        m = (http_header_access_t *)xcalloc(1, sizeof(*m));
        m->header = xstrdup(word);
        m->next = table[HDR_OTHER].next;
        table[HDR_OTHER].next = m;
    }
    return m;
}

/* The next word of the line: the header name; logs a missing one. */
static const char *
httpHeaderAccessName(const char *who)
{
    const char *t = strtok(nullptr, w_space);
    if (!t) {
        debug(3, 0) ("%s line %d: %s\n", cfg_filename, config_lineno, config_input_line);
        debug(3, 0) ("%s: missing header name.\n", who);
    }
    return t;
}

int httpHeaderAccessRules = 0;

void
httpHeaderAccessNote(void)
{
    httpHeaderAccessRules = 0;
    for (int i = 0; i < HTTP_HEADER_ACCESS_TABLE_SIZE; i++)
        if (Config.header_access[i].access_list)
            httpHeaderAccessRules = 1;
    for (const http_header_access_t *m = Config.header_access[HDR_OTHER].next; m; m = m->next)
        if (m->access_list)
            httpHeaderAccessRules = 1;
}

/* Only the configuration's table is consulted by the header sets. */
static void
httpHeaderAccessChanged(const http_header_access_t *table)
{
    if (table == Config.header_access)
        httpHeaderAccessNote();
}

static void parseHeaderAccessLine(http_header_access_t *table);

void
parse_http_header_access(http_header_access_t *table)
{
    tassert_or_return(table);
    parseHeaderAccessLine(table);
    httpHeaderAccessChanged(table);
}

static void
parseHeaderAccessLine(http_header_access_t *table)
{
    const char *t = httpHeaderAccessName("parse_http_header_access");
    if (!t)
        return;
    const int id = httpHeaderAccessId(t);
    if (id == HDR_ENUM_END) {
        /* Each element parses its own copy of the rest of the line, the
         * word splitter restarted on it. */
        const char *rest = strtok(nullptr, "");
        const std::string line = std::string("All ") + (rest ? rest : "");
        for (int i = 0; i < HDR_ENUM_END; ++i) {
            char *copy = xstrdup(line.c_str());
            strtok(copy, w_space);
            aclParseAccessLine(&table[i].access_list);
            xfree(copy);
        }
        return;
    }
    if (id >= 0) {
        aclParseAccessLine(&table[id].access_list);
        return;
    }
    aclParseAccessLine(&httpHeaderAccessByNameAdd(table, t)->access_list);
}

void
parse_http_header_replace(http_header_access_t *table)
{
    tassert_or_return(table);
    const char *t = httpHeaderAccessName("parse_http_header_replace");
    if (!t)
        return;
    const int id = httpHeaderAccessId(t);
    /* everything behind the separator that ended the name, blanks and all */
    const char *rest = strtok(nullptr, "");
    if (!rest)
        rest = "";
    if (id == HDR_ENUM_END) {
        for (int i = 0; i < HDR_ENUM_END; ++i) {
            xfree(table[i].replacement);
            table[i].replacement = xstrdup(rest);
        }
        return;
    }
    http_header_access_t *m = id >= 0 ? &table[id] : httpHeaderAccessByNameAdd(table, t);
    xfree(m->replacement);
    m->replacement = xstrdup(rest);
}

/* One line per access line: directive, header, "Allow"/"Deny", the ACLs. */
static void
dumpHeaderAccessLines(StoreEntry *entry, const char *name, const char *header, const acl_access *list)
{
    for (const acl_access *a = list; a; a = a->next) {
        storeAppendPrintf(entry, "%s %s %s", name, header, a->allow ? "Allow" : "Deny");
        for (const acl_list *l = a->aclList; l; l = l->next)
            storeAppendPrintf(entry, " %s%s", l->op ? null_string : "!", l->acl ? l->acl->name : "");
        storeAppendPrintf(entry, "\n");
    }
}

void
dump_http_header_access(StoreEntry *entry, const char *name, const http_header_access_t *table)
{
    tassert_or_return(entry && name && table);
    for (int i = 0; i < HDR_ENUM_END; ++i)
        dumpHeaderAccessLines(entry, name, httpHeaderNameById(i), table[i].access_list);
    for (const http_header_access_t *m = table[HDR_OTHER].next; m; m = m->next)
        dumpHeaderAccessLines(entry, name, m->header, m->access_list);
}

void
dump_http_header_replace(StoreEntry *entry, const char *name, const http_header_access_t *table)
{
    tassert_or_return(entry && name && table);
    for (int i = 0; i < HDR_ENUM_END; ++i) {
        if (table[i].replacement)
            storeAppendPrintf(entry, "%s %s %s\n", name, httpHeaderNameById(i), table[i].replacement);
    }
    for (const http_header_access_t *m = table[HDR_OTHER].next; m; m = m->next) {
        if (m->replacement)
            storeAppendPrintf(entry, "%s %s %s\n", name, m->header, m->replacement);
    }
}

/* Unlinks and frees the by-name elements that keep neither a list nor a
 * text. */
static void
httpHeaderAccessPrune(http_header_access_t *table)
{
    http_header_access_t **link = &table[HDR_OTHER].next;
    while (*link) {
        http_header_access_t *m = *link;
        if (!m->access_list && !m->replacement) {
            *link = m->next;
            xfree(m->header);
            xfree(m);
        } else {
            link = &m->next;
        }
    }
}

void
free_http_header_access(http_header_access_t *table)
{
    tassert_or_return(table);
    for (int i = 0; i < HDR_ENUM_END; ++i)
        aclDestroyAccessList(&table[i].access_list);
    for (http_header_access_t *m = table[HDR_OTHER].next; m; m = m->next)
        aclDestroyAccessList(&m->access_list);
    httpHeaderAccessPrune(table);
    httpHeaderAccessChanged(table);
}

void
free_http_header_replace(http_header_access_t *table)
{
    tassert_or_return(table);
    for (int i = 0; i < HDR_ENUM_END; ++i) {
        xfree(table[i].replacement);
        table[i].replacement = nullptr;
    }
    for (http_header_access_t *m = table[HDR_OTHER].next; m; m = m->next) {
        xfree(m->replacement);
        m->replacement = nullptr;
    }
    httpHeaderAccessPrune(table);
}
