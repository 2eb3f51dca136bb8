/*
 * Range values: a list of byte-range specs ("first-last", "first-",
 * "-suffix") after the "bytes=" unit.  Specs are resolved against an entity
 * length by canonisation; adjacent or overlapping specs are never merged.
 *
 * Offsets and lengths are 64-bit.  Parsing keeps every known spec's end
 * (offset + length) within int64_t, so the arithmetic below cannot wrap.
 */
#include "HttpHdrRange.h"

#include <cstring>
#include <strings.h>

#include "HttpHeaderTools.h"
#include "client_side.h"
#include "Packer.h"
#include "debug.h"
#include "globals.h"
#include "mem.h"
#include "store.h"
#include "store_key_md5.h"

// Counts the values given to httpHdrRangeParseInit, those it then refuses included.
int RangeParsedCount = 0;

// The place of the -1 tells the three forms apart: "-500" has offset -1 and length 500, "500-" has
// offset 500 and length -1, and "0-499" has offset 0 and length 500.
static const int64_t UnknownPosition = -1;

static inline int
known_spec(int64_t v)
{
    return v != UnknownPosition;
}

/* Specs */

static HttpHdrRangeSpec *
httpHdrRangeSpecCreate(void)
{
    HttpHdrRangeSpec *spec = memAllocate<HttpHdrRangeSpec>(MEM_HTTP_HDR_RANGE_SPEC);
    spec->offset = spec->length = UnknownPosition;
    return spec;
}

/* The length of [offset, last]; 0 when last is below offset.  last is kept
 * below INT64_MAX so that offset + length never wraps. */
static int64_t
rangeLength(int64_t offset, int64_t last)
{
    // With offset 0 and last at INT64_MAX, adding 1 below would overflow; after the cut the length
    // is exactly INT64_MAX.
    if (last > INT64_MAX - 1)
        last = INT64_MAX - 1;
    if (last < offset)
        return 0;
    return last - offset + 1;
}

// Returns null for a spec that cannot be used. The record is allocated only once both numbers are
// accepted, so the early returns have nothing to free.
HttpHdrRangeSpec *
httpHdrRangeSpecParseCreate(const char *field, int flen)
{
    if (flen < 2)
        return nullptr;
    int64_t offset = UnknownPosition;
    int64_t length = UnknownPosition;
    if (*field == '-') {
        /* suffix: the last length bytes */
        if (!httpHeaderParseSize(field + 1, &length))
            return nullptr;
        if (length == 0) {
            debug(64, 2) ("ignoring invalid (zero length) range-spec near: '%s'\n", getStringPrefix(field, field + flen));
            return nullptr;
        }
    } else {
        const char *p = (const char *)memchr(field, '-', (size_t)flen);
        if (!p) {
            debug(64, 2) ("ignoring invalid (missing '-') range-spec near: '%s'\n", getStringPrefix(field, field + flen));
            return nullptr;
        }
        if (!httpHeaderParseSize(field, &offset))
            return nullptr;
        ++p;
        // Nothing after the dash means an open spec, and length stays -1. Otherwise "500-999"
        // gives 999 - 500 + 1 = 500.
        if (p < field + flen) {
            int64_t last = 0;
            if (!httpHeaderParseSize(p, &last))
                return nullptr;
            length = rangeLength(offset, last);
            if (length == 0) {
                debug(64, 2) ("ignoring invalid (zero length) range-spec near: '%s'\n", getStringPrefix(field, field + flen));
                return nullptr;
            }
        }
    }
    HttpHdrRangeSpec *spec = httpHdrRangeSpecCreate();
    spec->offset = offset;
    spec->length = length;
    return spec;
}

HttpHdrRangeSpec *
httpHdrRangeSpecDup(const HttpHdrRangeSpec *spec)
{
    tassert_or_return_val(spec, nullptr);
    HttpHdrRangeSpec *dup = httpHdrRangeSpecCreate();
    dup->offset = spec->offset;
    dup->length = spec->length;
    return dup;
}

void
httpHdrRangeSpecDestroy(HttpHdrRangeSpec *spec)
{
    memFree(spec, MEM_HTTP_HDR_RANGE_SPEC);
}

// Writes a spec back in the form it was parsed from: offset 500 with length 500 gives "500-999".
// The suffix test comes first because a suffix has a known length and would otherwise reach the
// last form with offset -1.
void
httpHdrRangeSpecPackInto(const HttpHdrRangeSpec *spec, Packer *p)
{
    if (!known_spec(spec->offset)) /* suffix */
        packerPrintf(p, "-%ld", (long)spec->length);
    else if (!known_spec(spec->length)) /* open */
        packerPrintf(p, "%ld-", (long)spec->offset);
    else
        packerPrintf(p, "%ld-%ld", (long)spec->offset, (long)(spec->offset + spec->length - 1));
}

// Turns each of the three forms into a known offset and length inside the entity, in place, and
// returns 0 when no byte is left. With clen 1000, "-200" becomes offset 800 and length 200, "900-"
// gets length 100, "900-1999" is cut to length 100, and "1000-" fails. With clen 0 every spec
// fails.
int
httpHdrRangeSpecCanonize(HttpHdrRangeSpec *spec, int64_t clen)
{
    tassert_or_return_val(spec && clen >= 0, 0);
    debug(64, 5) ("httpHdrRangeSpecCanonize: have: [%ld, %ld) len: %ld\n",
                  (long)spec->offset, (long)(spec->offset + spec->length), (long)spec->length);
    if (!known_spec(spec->offset)) { /* suffix */
        // A suffix longer than the entity means all of it: "-500" of 300 bytes starts at 0, and
        // its length is cut to 300 further down.
        spec->offset = spec->length > clen || !known_spec(spec->length) ? 0 : clen - spec->length;
    } else if (!known_spec(spec->length)) { /* open */
        spec->length = spec->offset > clen ? 0 : clen - spec->offset;
    }
    /* ends at clen at the latest */
    if (spec->offset >= clen)
        spec->length = 0;
    else if (spec->length > clen - spec->offset)
        spec->length = clen - spec->offset;
    debug(64, 5) ("httpHdrRangeSpecCanonize: done: [%ld, %ld) len: %ld\n",
                  (long)spec->offset, (long)(spec->offset + spec->length), (long)spec->length);
    return spec->length > 0;
}

/* Ranges */

HttpHdrRange *
httpHdrRangeCreate(void)
{
    HttpHdrRange *r = memAllocate<HttpHdrRange>(MEM_HTTP_HDR_RANGE);
    stackInit(&r->specs);
    return r;
}

HttpHdrRange *
httpHdrRangeParseCreate(const String *str)
{
    HttpHdrRange *r = httpHdrRangeCreate();
    if (!httpHdrRangeParseInit(r, str)) {
        httpHdrRangeDestroy(r);
        r = nullptr;
    }
    return r;
}

// Unusable specs are dropped and the others kept in their order, so "bytes=0-99,x,-50" leaves two.
// The parse fails on a missing unit or when no spec is left.
int
httpHdrRangeParseInit(HttpHdrRange *range, const String *str)
{
    tassert_or_return_val(range && str, 0);
    ++RangeParsedCount;
    debug(64, 8) ("parsing range field: '%s'\n", strBuf(*str) ? strBuf(*str) : "");
    // The buffer is tested for null before the comparison reads it; 6 is the length of "bytes=".
    if (!strBuf(*str) || strLen(*str) < 6 || strncasecmp(strBuf(*str), "bytes=", 6) != 0)
        return 0;
    /* the list iterator steps over the character pos stands on: the "=" */
    const char *pos = strBuf(*str) + 5;
    const char *item = nullptr;
    int ilen = 0;
    while (strListGetItem(str, ',', &item, &ilen, &pos)) {
        HttpHdrRangeSpec *spec = httpHdrRangeSpecParseCreate(item, ilen);
        if (spec)
            stackPush(&range->specs, spec);
    }
    debug(64, 8) ("parsed range range count: %d\n", range->specs.count);
    return range->specs.count > 0;
}

void
httpHdrRangeDestroy(HttpHdrRange *range)
{
    tassert_or_return(range);
    // The range owns its specs, so they are freed one by one before the stack that points to them.
    while (range->specs.count)
        httpHdrRangeSpecDestroy((HttpHdrRangeSpec *)stackPop(&range->specs));
    stackClean(&range->specs);
    memFree(range, MEM_HTTP_HDR_RANGE);
}

// The specs are copied as well, not just the pointers: canonisation rewrites and frees specs in
// place, which must not reach the other range.
HttpHdrRange *
httpHdrRangeDup(const HttpHdrRange *range)
{
    tassert_or_return_val(range, nullptr);
    HttpHdrRange *dup = httpHdrRangeCreate();
    stackPrePush(&dup->specs, range->specs.count);
    for (int i = 0; i < range->specs.count; ++i)
        stackPush(&dup->specs, httpHdrRangeSpecDup((const HttpHdrRangeSpec *)range->specs.items[i]));
    tassert(range->specs.count == dup->specs.count);
    return dup;
}

void
httpHdrRangePackInto(const HttpHdrRange *range, Packer *p)
{
    tassert_or_return(range && p);
    HttpHdrRangePos pos = HttpHdrRangeInitPos;
    const HttpHdrRangeSpec *spec;
    while ((spec = httpHdrRangeGetSpec(range, &pos))) {
        // httpHdrRangeGetSpec has already moved pos to the spec it returned, so 0 means the first
        // one, which takes no comma before it.
        if (pos != 0)
            packerAppend(p, ",", 1);
        httpHdrRangeSpecPackInto(spec, p);
    }
}

// Steps through the specs; pos holds the index of the one last returned, and starts at -1 because
// the step comes before the read. After the final null pos equals the count, which the check above
// refuses, so a new walk needs a fresh position. The returned spec still belongs to the range.
HttpHdrRangeSpec *
httpHdrRangeGetSpec(const HttpHdrRange *range, HttpHdrRangePos *pos)
{
    tassert_or_return_val(range && pos, nullptr);
    tassert_or_return_val(*pos >= -1 && *pos < range->specs.count, nullptr);
    ++*pos;
    if (*pos < range->specs.count)
        return (HttpHdrRangeSpec *)range->specs.items[*pos];
    return nullptr;
}

// Resolves every spec against the entity length and keeps those that still cover some byte. A
// return of 0 means none did, and the range is then empty.
int
httpHdrRangeCanonize(HttpHdrRange *range, int64_t clen)
{
    tassert_or_return_val(range && clen >= 0, 0);
    debug(64, 3) ("httpHdrRangeCanonize: started with %d specs, clen: %ld\n", range->specs.count, (long)clen);
    Stack goods;
    stackInit(&goods);
    int bad = 0;
    for (int i = 0; i < range->specs.count; ++i) {
        HttpHdrRangeSpec *spec = (HttpHdrRangeSpec *)range->specs.items[i];
        if (httpHdrRangeSpecCanonize(spec, clen)) {
            stackPush(&goods, spec);
        } else {
            // Freed here because the old stack is dropped below without another look at its specs.
            httpHdrRangeSpecDestroy(spec);
            ++bad;
        }
    }
    debug(64, 3) ("httpHdrRangeCanonize: found %d bad specs\n", bad);
    /* the survivors keep their order */
    stackClean(&range->specs);
    // The structure copy hands the storage of goods to the range, so goods must not be cleaned
    // afterwards.
    range->specs = goods;
    debug(64, 3) ("httpHdrRangeCanonize: had %d specs, merged %d specs\n", range->specs.count, 0);
    debug(64, 3) ("httpHdrRangeCanonize: finished with %d specs\n", range->specs.count);
    return range->specs.count > 0;
}

// Tells whether a spec starts before the end of the one ahead of it, by overlap or by order. It
// needs canonised specs, as a -1 would spoil the sums. "0-99,50-149" is complex since 50 is below
// 100; "0-99,100-199" is not, as touching specs pass.
int
httpHdrRangeIsComplex(const HttpHdrRange *range)
{
    tassert_or_return_val(range, 0);
    HttpHdrRangePos pos = HttpHdrRangeInitPos;
    const HttpHdrRangeSpec *spec;
    int64_t offset = 0;
    while ((spec = httpHdrRangeGetSpec(range, &pos))) {
        if (spec->offset < offset)
            return 1;
        offset = spec->offset + spec->length;
    }
    return 0;
}

// The same test for specs not yet canonised, when the entity length may be unknown. Suffixes are
// passed over, because where they start depends on that length.
int
httpHdrRangeWillBeComplex(const HttpHdrRange *range)
{
    tassert_or_return_val(range, 0);
    HttpHdrRangePos pos = HttpHdrRangeInitPos;
    const HttpHdrRangeSpec *spec;
    int64_t offset = 0;
    while ((spec = httpHdrRangeGetSpec(range, &pos))) {
        if (!known_spec(spec->offset)) /* suffix */
            continue;
        if (spec->offset < offset)
            return 1;
        offset = spec->offset;
        if (known_spec(spec->length)) /* an open spec ends at its offset */
            offset += spec->length;
    }
    return 0;
}

// The smallest offset stated outright, without an entity length: "-500,200-299,100-" gives 100.
// The specs may come in any order, so all are looked at. With only suffixes, or no specs, the
// result is -1.
int64_t
httpHdrRangeFirstOffset(const HttpHdrRange *range)
{
    tassert_or_return_val(range, UnknownPosition);
    int64_t offset = UnknownPosition;
    HttpHdrRangePos pos = HttpHdrRangeInitPos;
    const HttpHdrRangeSpec *spec;
    while ((spec = httpHdrRangeGetSpec(range, &pos))) {
        if (known_spec(spec->offset) && (!known_spec(offset) || spec->offset < offset))
            offset = spec->offset;
    }
    return offset;
}

// Unlike httpHdrRangeFirstOffset, this counts suffixes too, placing them by size: with size 1000,
// "-200,900-" gives 800. The specs themselves are not changed, and a range without specs gives 0.
int64_t
httpHdrRangeLowestOffset(const HttpHdrRange *range, int64_t size)
{
    tassert_or_return_val(range, UnknownPosition);
    int64_t offset = UnknownPosition;
    HttpHdrRangePos pos = HttpHdrRangeInitPos;
    const HttpHdrRangeSpec *spec;
    while ((spec = httpHdrRangeGetSpec(range, &pos))) {
        int64_t current = spec->offset;
        if (!known_spec(current)) { /* suffix */
            // A suffix longer than the entity starts at 0; subtracting would give a negative
            // offset.
            if (!known_spec(spec->length) || spec->length > size)
                current = 0;
            else
                current = size - spec->length;
        }
        if (!known_spec(offset) || current < offset)
            offset = current;
    }
    return known_spec(offset) ? offset : 0;
}

int
httpHdrRangeOffsetLimit(const HttpHdrRange *range)
{
    if (!range)
        return 0; /* not a range request */
    if (Config.range_offset_limit == -1)
        return 0; /* no limit */
    // The lowest stated offset decides: with a limit of 1000, "2000-2999" is over it, while
    // "0-99,5000-" is not.
    return httpHdrRangeFirstOffset(range) > Config.range_offset_limit;
}

String
httpHdrRangeBoundaryStr(clientHttpRequest *http)
{
    /* the store key makes the boundary differ from object to object */
    String b = StringNull;
    stringInit(&b, full_appname_string);
    stringAppend(&b, ":", 1);
    const StoreEntry *e = http ? http->entry : nullptr;
    // Without a request, an entry or a key, "0" takes the place of the key, so there is still some
    // text after the colon.
    const char *key = e && e->hash.key ? storeKeyText(storeEntryKey(e)) : "0";
    stringAppend(&b, key, (int)strlen(key));
    return b;
}
