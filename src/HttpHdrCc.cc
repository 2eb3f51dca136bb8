/*
 * Cache-Control values: parsed from the joined list of a set's
 * Cache-Control fields into a directive mask, three numbers and the text
 * of the unknown directives; packed back in directive order.
 */
#include "HttpHdrCc.h"

#include <cstring>
#include <strings.h>

#include "HttpHeader.h"
#include "HttpHeaderTools.h"
#include "MemBuf.h"
#include "Packer.h"
#include "StatHist.h"
#include "debug.h"
#include "mem.h"
#include "store_report.h"
#include "util.h"

static const HttpHeaderFieldAttrs CcAttrs[CC_ENUM_END] = {
    {"public", (int)CC_PUBLIC, ftInvalid},
    {"private", (int)CC_PRIVATE, ftInvalid},
    {"no-cache", (int)CC_NO_CACHE, ftInvalid},
    {"no-store", (int)CC_NO_STORE, ftInvalid},
    {"no-transform", (int)CC_NO_TRANSFORM, ftInvalid},
    {"must-revalidate", (int)CC_MUST_REVALIDATE, ftInvalid},
    {"proxy-revalidate", (int)CC_PROXY_REVALIDATE, ftInvalid},
    {"max-age", (int)CC_MAX_AGE, ftInvalid},
    {"s-maxage", (int)CC_S_MAXAGE, ftInvalid},
    {"max-stale", (int)CC_MAX_STALE, ftInvalid},
    {"only-if-cached", (int)CC_ONLY_IF_CACHED, ftInvalid},
    {"Other,", (int)CC_OTHER, ftInvalid}, /* a label only: no directive holds a comma */
};

HeaderFieldInfo *CcFieldsInfo = nullptr;

/*
 * The known directives by the length of their names, a bit per id: every
 * cached reply's Cache-Control is read on each disk hit and each miss, and
 * a name is compared with the one or two of its length instead of the
 * whole table.
 */
#define CC_NAME_MAX 16
static unsigned CcIdsByLength[CC_NAME_MAX + 1];

void
httpHdrCcInitModule(void)
{
    if (CcFieldsInfo)
        return;
    CcFieldsInfo = httpHeaderBuildFieldsInfo(CcAttrs, CC_ENUM_END);
    for (int id = 0; id < CC_OTHER; ++id) {
        const size_t len = strlen(CcAttrs[id].name);
        tassert(len <= CC_NAME_MAX);
        if (len <= CC_NAME_MAX)
            CcIdsByLength[len] |= 1u << id;
    }
}

/* The id of the directive named by len bytes at name, ignoring case; -1 for none. */
static int
httpHdrCcIdByName(const char *name, int len)
{
    if (len <= 0 || len > CC_NAME_MAX)
        return -1;
    /* the fourth bytes, alike but for case, before the call: there the
     * names of one length ("no-cache", "no-store", "s-maxage") differ */
    const int k = len > 3 ? 3 : 0;
    for (unsigned ids = CcIdsByLength[len]; ids; ids &= ids - 1) {
        const int id = __builtin_ctz(ids);
        if (((name[k] ^ CcAttrs[id].name[k]) & ~0x20) == 0 && strncasecmp(name, CcAttrs[id].name, (size_t)len) == 0)
            return id;
    }
    return -1;
}

void
httpHdrCcInit(HttpHdrCc *cc)
{
    cc->mask = 0;
    cc->max_age = cc->s_maxage = cc->max_stale = -1;
    cc->other = StringNull;
}

void
httpHdrCcClean(HttpHdrCc *cc)
{
    stringClean(&cc->other);
}

HttpHdrCc *
httpHdrCcCreate(void)
{
    HttpHdrCc *cc = memAllocate<HttpHdrCc>(MEM_HTTP_HDR_CC);
    httpHdrCcInit(cc);
    return cc;
}

HttpHdrCc *
httpHdrCcDup(const HttpHdrCc *cc)
{
    tassert_or_return_val(cc, nullptr);
    HttpHdrCc *dup = httpHdrCcCreate();
    dup->mask = cc->mask;
    dup->max_age = cc->max_age;
    dup->s_maxage = cc->s_maxage;
    dup->max_stale = cc->max_stale;
    dup->other = stringDup(&cc->other);
    return dup;
}

HttpHdrCc *
httpHdrCcParseCreate(const String *str)
{
    HttpHdrCc *cc = httpHdrCcCreate();
    if (!httpHdrCcParseInit(cc, str)) {
        httpHdrCcDestroy(cc);
        cc = nullptr;
    }
    return cc;
}

/*
 * Reads the seconds of a directive; a missing or bad value clears its bit.
 * true when the value was the usual few plain digits.
 */
static bool
httpHdrCcParseSeconds(HttpHdrCc *cc, HttpHdrCcType type, const char *value, int *field, const char *what)
{
    /* The usual value is a few plain digits, which read as strtol reads
     * them; anything else (blanks, a sign, more digits) is left to
     * httpHeaderParseInt. */
    if (value && value[0] >= '0' && value[0] <= '9') {
        int n = 0;
        int i = 0;
        for (; i < 9 && value[i] >= '0' && value[i] <= '9'; ++i)
            n = n * 10 + (value[i] - '0');
        if (!(value[i] >= '0' && value[i] <= '9')) {
            *field = n;
            return true;
        }
    }
    /* seconds are never negative: a negative max-stale would otherwise pack
     * back as "any staleness" */
    if (!value || !httpHeaderParseInt(value, field) || *field < 0) {
        debug(65, 2) ("cc: invalid %s specs near '%s'\n", what, value ? value : "");
        *field = -1;
        EBIT_CLR(cc->mask, type);
    }
    return false;
}

/*
 * The last list parsed into a fresh record, with what the record held
 * after it.  Every disk hit and every miss parses its reply's
 * Cache-Control, and the replies of one origin carry the same one or two
 * directives: the same text gives the same record without the walk.  Only
 * a list whose parse was uneventful is kept (known directives, each once,
 * with plain values, and no unknown ones): any other went through debug
 * output or counters that a copied answer would not repeat.
 */
#define CC_LAST_TEXT_MAX 64

static struct {
    int len;                /* 0: nothing kept */
    char text[CC_LAST_TEXT_MAX];
    int mask;
    int max_age;
    int s_maxage;
    int max_stale;
} CcLastParse;

/* Whether cc is as httpHdrCcCreate makes it: a parse into it starts from nothing. */
static bool
httpHdrCcFresh(const HttpHdrCc *cc)
{
    return cc->mask == 0 && cc->max_age == -1 && cc->s_maxage == -1 && cc->max_stale == -1 && strLen(cc->other) == 0;
}

int
httpHdrCcParseInit(HttpHdrCc *cc, const String *str)
{
    tassert_or_return_val(cc && str, 0);
    httpHdrCcInitModule();
    const bool fresh = httpHdrCcFresh(cc);
    const int text_len = strLen(*str);
    if (fresh && text_len > 0 && text_len == CcLastParse.len && memcmp(strBuf(*str), CcLastParse.text, (size_t)text_len) == 0) {
        cc->mask = CcLastParse.mask;
        cc->max_age = CcLastParse.max_age;
        cc->s_maxage = CcLastParse.s_maxage;
        cc->max_stale = CcLastParse.max_stale;
        return cc->mask != 0;
    }
    /* nothing happened on the way that a kept answer would not repeat */
    bool quiet = true;
    const char *item = nullptr;
    const char *pos = nullptr;
    int ilen = 0;
    /* The unknown directives gather in one growing buffer: appending each
     * to the String would copy all the text so far every time, and a
     * header of thousands of them would stall the loop. */
    MemBuf other = MemBufNull;
    if (strLen(cc->other)) {
        memBufDefInit(&other);
        memBufAppend(&other, strBuf(cc->other), strLen(cc->other));
    }
    while (strListGetItem(str, ',', &item, &ilen, &pos)) {
        const char *eq = (const char *)memchr(item, '=', (size_t)ilen);
        const int nlen = eq ? (int)(eq - item) : ilen;
        const char *value = eq ? eq + 1 : nullptr;
        int type = httpHdrCcIdByName(item, nlen);
        if (type < 0) {
            debug(65, 2) ("hdr cc: unknown cache-directive: near '%s' in '%s'\n", item, strBuf(*str));
            type = CC_OTHER;
        }
        if (type != CC_OTHER && EBIT_TEST(cc->mask, type)) {
            debug(65, 2) ("hdr cc: ignoring duplicate cache-directive: near '%s' in '%s'\n", item, strBuf(*str));
            CcFieldsInfo[type].stat.repCount++;
            quiet = false;
            continue;
        }
        EBIT_SET(cc->mask, type);
        switch (type) {
        case CC_MAX_AGE:
            quiet &= httpHdrCcParseSeconds(cc, CC_MAX_AGE, value, &cc->max_age, "max-age");
            break;
        case CC_S_MAXAGE:
            quiet &= httpHdrCcParseSeconds(cc, CC_S_MAXAGE, value, &cc->s_maxage, "s-maxage");
            break;
        case CC_MAX_STALE:
            if (value) {
                quiet &= httpHdrCcParseSeconds(cc, CC_MAX_STALE, value, &cc->max_stale, "max-stale");
            } else {
                debug(65, 3) ("cc: max-stale directive is valid without value\n");
                cc->max_stale = -1;
                quiet = false;
            }
            break;
        case CC_OTHER: {
            quiet = false;
            /* ", " may make the joined text longer than the list it came
             * from; what would not fit a String is left out */
            const int sep = other.size ? 2 : 0;
            if (other.size + sep + ilen > 65534) {
                debug(65, 2) ("hdr cc: too many unknown cache-directives, dropping near '%s'\n", item);
                break;
            }
            if (!other.buf)
                memBufDefInit(&other);
            if (sep)
                memBufAppend(&other, ", ", 2);
            memBufAppend(&other, item, ilen);
            break;
        }
        default:
            break;
        }
    }
    if (other.buf) {
        stringClean(&cc->other);
        stringLimitInit(&cc->other, other.buf, other.size);
        memBufClean(&other);
    }
    if (fresh && quiet && text_len > 0 && text_len <= CC_LAST_TEXT_MAX) {
        memcpy(CcLastParse.text, strBuf(*str), (size_t)text_len);
        CcLastParse.len = text_len;
        CcLastParse.mask = cc->mask;
        CcLastParse.max_age = cc->max_age;
        CcLastParse.s_maxage = cc->s_maxage;
        CcLastParse.max_stale = cc->max_stale;
    }
    return cc->mask != 0;
}

void
httpHdrCcDestroy(HttpHdrCc *cc)
{
    tassert_or_return(cc);
    httpHdrCcClean(cc);
    memFree(cc, MEM_HTTP_HDR_CC);
}

/* The directives in their order, each piece handed to append(text, len).
 * Only the directives present are visited: a forwarded request's usual
 * value has one. */
template <typename Append>
static void
httpHdrCcPack(const HttpHdrCc *cc, Append append)
{
    httpHdrCcInitModule();
    auto number = [&append](int v) {
        const char *digits = xitoa(v);
        append("=", 1);
        append(digits, (int)strlen(digits));
    };
    int pcount = 0;
    for (unsigned m = (unsigned)cc->mask & ((1u << CC_OTHER) - 1); m; m &= m - 1) {
        const int flag = __builtin_ctz(m);
        if (pcount)
            append(", ", 2);
        append(strBuf(CcFieldsInfo[flag].name), strLen(CcFieldsInfo[flag].name));
        if (flag == CC_MAX_AGE)
            number(cc->max_age);
        else if (flag == CC_S_MAXAGE)
            number(cc->s_maxage);
        else if (flag == CC_MAX_STALE && cc->max_stale >= 0)
            number(cc->max_stale);
        ++pcount;
    }
    if (strLen(cc->other)) {
        if (pcount)
            append(", ", 2);
        append(strBuf(cc->other), strLen(cc->other));
    }
}

void
httpHdrCcPackInto(const HttpHdrCc *cc, Packer *p)
{
    tassert_or_return(cc && p);
    /* appended, not printed: every forwarded request carries one */
    httpHdrCcPack(cc, [p](const char *text, int len) { packerAppend(p, text, len); });
}

int
httpHdrCcPackText(const HttpHdrCc *cc, char *buf, size_t size)
{
    tassert_or_return_val(cc && buf && size, -1);
    size_t n = 0;
    bool fits = true;
    httpHdrCcPack(cc, [&](const char *text, int len) {
        if (!fits || (size_t)len >= size - n) {
            fits = false;
            return;
        }
        memcpy(buf + n, text, (size_t)len);
        n += (size_t)len;
    });
    buf[fits ? n : 0] = '\0';
    return fits ? (int)n : -1;
}

void
httpHdrCcSetMaxAge(HttpHdrCc *cc, int max_age)
{
    tassert_or_return(cc);
    cc->max_age = max_age;
    if (max_age >= 0)
        EBIT_SET(cc->mask, CC_MAX_AGE);
    else
        EBIT_CLR(cc->mask, CC_MAX_AGE);
}

void
httpHdrCcUpdateStats(const HttpHdrCc *cc, StatHist *hist)
{
    tassert_or_return(cc && hist);
    /* the bins of an enum histogram (-1 .. n - 1, scale 1) are the value
     * plus one, which integers give without statHistCount's arithmetic */
    const bool plain = hist->scale == 1.0 && hist->min == -1.0 && hist->capacity >= CC_ENUM_END + 1;
    for (unsigned m = (unsigned)cc->mask & ((1u << CC_ENUM_END) - 1); m; m &= m - 1) {
        const int c = __builtin_ctz(m);
        if (plain)
            hist->bins[c + 1]++;
        else
            statHistCount(hist, c);
    }
}

void
httpHdrCcStatDumper(StoreEntry *sentry, int idx, double val, double size, int count)
{
    (void)idx;
    (void)size;
    httpHdrCcInitModule();
    const int id = (int)val;
    const int valid_id = id >= 0 && id < CC_ENUM_END;
    const char *name = valid_id ? strBuf(CcFieldsInfo[id].name) : "INVALID";
    if (count || valid_id)
        storeAppendPrintf(sentry, "%2d\t %-20s\t %5d\t %6.2f\n", id, name, count,
                          xdiv(count, dump_stat ? dump_stat->ccParsedCount : 0));
}
