/*
 * Range values come from clients.  A parsed range packs into text that
 * parses back to the same specs, and canonising it against any entity
 * length leaves only specs inside the entity, without overflow.
 *
 * Input: the Range value.
 */
#include <cstdint>
#include <string>

#include "fuzz_support.h"

#include "HttpHdrRange.h"
#include "MemBuf.h"
#include "Packer.h"
#include "debug.h"
#include "globals.h"
#include "mem.h"

static std::string
packed(const HttpHdrRange *r)
{
    return packedWith(httpHdrRangePackInto, r);
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzInitOnce();
    if (size > 65534)
        return 0;
    String value = StringNull;
    stringLimitInit(&value, reinterpret_cast<const char *>(data), (int)size);
    HttpHdrRange *r = httpHdrRangeParseCreate(&value);
    stringClean(&value);
    if (!r)
        return 0;
    httpHdrRangeWillBeComplex(r);
    httpHdrRangeFirstOffset(r);
    httpHdrRangeLowestOffset(r, INT64_MAX);
    httpHdrRangeLowestOffset(r, 0);

    const std::string text = "bytes=" + packed(r);
    if (text.size() > 65534) {
        httpHdrRangeDestroy(r);
        return 0;
    }
    String again = StringNull;
    stringLimitInit(&again, text.data(), (int)text.size());
    HttpHdrRange *r2 = httpHdrRangeParseCreate(&again);
    stringClean(&again);
    if (!r2 || r2->specs.count != r->specs.count || "bytes=" + packed(r2) != text)
        __builtin_trap();
    httpHdrRangeDestroy(r2);

    static const int64_t lengths[] = {0, 1, 100, 4294967296LL, INT64_MAX};
    for (int64_t clen : lengths) {
        HttpHdrRange *d = httpHdrRangeDup(r);
        httpHdrRangeCanonize(d, clen);
        HttpHdrRangePos pos = HttpHdrRangeInitPos;
        const HttpHdrRangeSpec *spec;
        while ((spec = httpHdrRangeGetSpec(d, &pos))) {
            if (spec->offset < 0 || spec->length <= 0 || spec->length > clen - spec->offset)
                __builtin_trap();
        }
        httpHdrRangeIsComplex(d);
        httpHdrRangeDestroy(d);
    }
    httpHdrRangeDestroy(r);
    return 0;
}
