/*
 * Content-Range values: "bytes first-last/length", "*" standing for an
 * unknown spec or entity length.
 */
#include "HttpHdrContRange.h"

#include <cstring>
#include <strings.h>

#include "HttpHeaderTools.h"
#include "Packer.h"
#include "debug.h"
#include "mem.h"

// Marks an offset, length or entity length that is not known; 0 would not do, since it is a valid
// first position.
static const int64_t UnknownPosition = -1;

static inline int
known_spec(int64_t v)
{
    return v != UnknownPosition;
}

/* A resp-range-spec "first-last" (or "first-") of flen bytes. */
static int
httpHdrRangeRespSpecParseInit(HttpHdrRangeSpec *spec, const char *field, int flen)
{
    // The open form returns with length still -1, so it has to be set before any parsing.
    spec->offset = spec->length = UnknownPosition;
    // The shortest spec that can pass is a digit and a dash, as in "5-".
    if (flen < 2)
        return 0;
    const char *p = (const char *)memchr(field, '-', (size_t)flen);
    if (!p) {
        debug(68, 2) ("invalid (no '-') resp-range-spec near: '%s'\n", getStringPrefix(field, field + flen));
        return 0;
    }
    if (!httpHeaderParseSize(field, &spec->offset))
        return 0;
    ++p;
    // The text goes on after the spec, so its end is found by pointer: for "500-/1000" p now
    // stands on the slash.
    if (p >= field + flen)
        return 1; /* open */
    int64_t last = 0;
    if (!httpHeaderParseSize(p, &last))
        return 0;
    /* keeps offset + length within int64_t */
    if (last > INT64_MAX - 1)
        last = INT64_MAX - 1;
    // Both positions are inclusive: "0-499" gives 499 - 0 + 1 = 500. A last position below the
    // offset gives 0, which is refused next.
    spec->length = last < spec->offset ? 0 : last - spec->offset + 1;
    if (spec->length <= 0) {
        debug(68, 2) ("invalid range (%ld += %ld) in resp-range-spec near: '%s'\n",
                      (long)spec->offset, (long)spec->length, getStringPrefix(field, field + flen));
        return 0;
    }
    return 1;
}

void
httpHdrRangeRespSpecPackInto(const HttpHdrRangeSpec *spec, Packer *p)
{
    // The last position needs both numbers, so a spec with just its offset known is written as a
    // star too.
    if (!known_spec(spec->offset) || !known_spec(spec->length))
        packerPrintf(p, "bytes *");
    else
        packerPrintf(p, "bytes %ld-%ld", (long)spec->offset, (long)(spec->offset + spec->length - 1));
}

HttpHdrContRange *
httpHdrContRangeCreate(void)
{
    HttpHdrContRange *r = memAllocate<HttpHdrContRange>(MEM_HTTP_HDR_CONT_RANGE);
    r->spec.offset = r->spec.length = UnknownPosition;
    r->elength = UnknownPosition;
    return r;
}

HttpHdrContRange *
httpHdrContRangeParseCreate(const char *str)
{
    HttpHdrContRange *r = httpHdrContRangeCreate();
    // A failed parse may have filled part of the record, so it is freed and the caller gets null.
    if (!httpHdrContRangeParseInit(r, str)) {
        httpHdrContRangeDestroy(r);
        r = nullptr;
    }
    return r;
}

// Splits the value at the first slash after the unit. In "bytes 0-499/1234" slen is 5, the spec
// becomes offset 0 and length 500, and elength 1234. On a 0 return the record may be half written.
int
httpHdrContRangeParseInit(HttpHdrContRange *range, const char *str)
{
    tassert_or_return_val(range && str, 0);
    debug(68, 8) ("parsing content-range field: '%s'\n", str);
    if (strncasecmp(str, "bytes ", 6) != 0)
        return 0;
    const char *spec = str + 6;
    const char *slash = strchr(spec, '/');
    if (!slash)
        return 0;
    const int slen = (int)(slash - spec);
    // The star has to be caught here: at one byte it is below the two that the spec parser asks
    // for.
    if (slen == 1 && *spec == '*') {
        range->spec.offset = range->spec.length = UnknownPosition;
    } else if (!httpHdrRangeRespSpecParseInit(&range->spec, spec, slen)) {
        return 0;
    }
    const char *p = slash + 1;
    if (*p == '*')
        range->elength = UnknownPosition;
    else if (!httpHeaderParseSize(p, &range->elength))
        return 0;
    debug(68, 8) ("parsed content-range field: %ld-%ld / %ld\n",
                  (long)range->spec.offset, (long)(range->spec.offset + range->spec.length - 1),
                  (long)range->elength);
    return 1;
}

void
httpHdrContRangeDestroy(HttpHdrContRange *range)
{
    tassert_or_return(range);
    memFree(range, MEM_HTTP_HDR_CONT_RANGE);
}

void
httpHdrContRangePackInto(const HttpHdrContRange *range, Packer *p)
{
    tassert_or_return(range && p);
    httpHdrRangeRespSpecPackInto(&range->spec, p);
    if (!known_spec(range->elength))
        packerPrintf(p, "/*");
    else
        packerPrintf(p, "/%ld", (long)range->elength);
}

// The entity length must be known here; a record with an unknown one comes from create or parse.
void
httpHdrContRangeSet(HttpHdrContRange *cr, HttpHdrRangeSpec spec, int64_t ent_len)
{
    tassert_or_return(cr && ent_len >= 0);
    cr->spec = spec;
    cr->elength = ent_len;
}
