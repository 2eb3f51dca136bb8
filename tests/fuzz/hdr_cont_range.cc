/*
 * Content-Range values come from servers.  A parsed value packs into text
 * that parses to a value packing the same way.
 *
 * Input: the Content-Range value.
 */
#include <cstdint>
#include <string>

#include "fuzz_support.h"

#include "HttpHdrContRange.h"
#include "MemBuf.h"
#include "Packer.h"
#include "debug.h"
#include "globals.h"
#include "mem.h"

static std::string
packed(const HttpHdrContRange *cr)
{
    return packedWith(httpHdrContRangePackInto, cr);
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzInitOnce();
    const std::string value(reinterpret_cast<const char *>(data), size);
    HttpHdrContRange *cr = httpHdrContRangeParseCreate(value.c_str());
    if (!cr)
        return 0;
    if (cr->spec.offset != -1 && (cr->spec.offset < 0 || (cr->spec.length != -1 && cr->spec.length <= 0)))
        __builtin_trap();
    if (cr->elength < -1)
        __builtin_trap();
    const std::string text = packed(cr);
    HttpHdrContRange *cr2 = httpHdrContRangeParseCreate(text.c_str());
    if (!cr2 || packed(cr2) != text)
        __builtin_trap();
    httpHdrContRangeDestroy(cr2);
    httpHdrContRangeDestroy(cr);
    return 0;
}
