/*
 * Content-Range values: "bytes first-last/length", with "*" for an unknown
 * spec or entity length.  Offsets and lengths are 64-bit.
 */
#ifndef TENVO_HTTPHDRCONTRANGE_H
#define TENVO_HTTPHDRCONTRANGE_H

#include <cstdint>

#include "HttpHdrRange.h"
#include "String.h"

struct Packer;

struct HttpHdrContRange {
    HttpHdrRangeSpec spec;   /* both -1 for "*" */
    int64_t elength;         /* entity length; -1 for "*" */
};

HttpHdrContRange *httpHdrContRangeCreate(void);
HttpHdrContRange *httpHdrContRangeParseCreate(const char *crange_spec);
int httpHdrContRangeParseInit(HttpHdrContRange *crange, const char *crange_spec);
void httpHdrContRangeDestroy(HttpHdrContRange *crange);
void httpHdrContRangePackInto(const HttpHdrContRange *crange, Packer *p);
void httpHdrContRangeSet(HttpHdrContRange *crange, HttpHdrRangeSpec spec, int64_t ent_len);
void httpHdrRangeRespSpecPackInto(const HttpHdrRangeSpec *spec, Packer *p);

#endif
