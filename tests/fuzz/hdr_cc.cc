/*
 * Cache-Control values come from clients and servers.  A parsed value
 * parses alike a second time, and packs into text that parses back to the
 * same directives.
 *
 * Input: the joined Cache-Control value (without NUL bytes, which the
 * header parser never lets through).
 */
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"

#include "HttpHdrCc.h"
#include "HttpHeader.h"
#include "MemBuf.h"
#include "Packer.h"
#include "debug.h"
#include "globals.h"
#include "mem.h"

static std::string
packed(const HttpHdrCc *cc)
{
    return packedWith(httpHdrCcPackInto, cc);
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzInitOnce();
    /* header values never hold a NUL: the block parser refuses them */
    if (size > 65534 || memchr(data, '\0', size))
        return 0;
    String value = StringNull;
    stringLimitInit(&value, reinterpret_cast<const char *>(data), (int)size);
    HttpHdrCc *cc = httpHdrCcParseCreate(&value);
    /* parsed again at once (the last list parsed may be answered without
     * a walk), it gives the same record */
    HttpHdrCc *same = httpHdrCcParseCreate(&value);
    stringClean(&value);
    if ((cc == nullptr) != (same == nullptr))
        __builtin_trap();
    if (same) {
        if (same->mask != cc->mask || same->max_age != cc->max_age || same->s_maxage != cc->s_maxage ||
            same->max_stale != cc->max_stale || strLen(same->other) != strLen(cc->other) ||
            (strLen(cc->other) && memcmp(strBuf(same->other), strBuf(cc->other), (size_t)strLen(cc->other)) != 0))
            __builtin_trap();
        httpHdrCcDestroy(same);
    }
    if (!cc)
        return 0;
    const std::string text = packed(cc);
    if (text.size() <= 65534) {
        String again = StringNull;
        stringLimitInit(&again, text.data(), (int)text.size());
        HttpHdrCc *cc2 = httpHdrCcParseCreate(&again);
        stringClean(&again);
        if (!cc2 || cc2->mask != cc->mask || cc2->max_age != cc->max_age || cc2->s_maxage != cc->s_maxage ||
            cc2->max_stale != cc->max_stale)
            __builtin_trap();
        httpHdrCcDestroy(cc2);
    }
    httpHdrCcDestroy(cc);
    return 0;
}
