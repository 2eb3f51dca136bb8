/*
 * Range values: byte-range specs parsed from a Range field, packing,
 * canonisation against an entity length and the tests the client side
 * decides with.  Offsets and lengths are 64-bit.
 */
#ifndef TENVO_HTTPHDRRANGE_H
#define TENVO_HTTPHDRRANGE_H

#include <cstdint>

#include "Stack.h"
#include "String.h"

struct Packer;
struct clientHttpRequest;

/* offset -1: suffix spec (the last length bytes); length -1: open spec. */
struct HttpHdrRangeSpec {
    int64_t offset;
    int64_t length;
};

struct HttpHdrRange {
    Stack specs;     /* HttpHdrRangeSpec *, in header order */
};

typedef int HttpHdrRangePos;
#define HttpHdrRangeInitPos (-1)

/* Counted by every Range parse. */
extern int RangeParsedCount;

HttpHdrRange *httpHdrRangeCreate(void);
HttpHdrRange *httpHdrRangeParseCreate(const String *range_spec);
int httpHdrRangeParseInit(HttpHdrRange *range, const String *range_spec);
void httpHdrRangeDestroy(HttpHdrRange *range);
HttpHdrRange *httpHdrRangeDup(const HttpHdrRange *range);
void httpHdrRangePackInto(const HttpHdrRange *range, Packer *p);
HttpHdrRangeSpec *httpHdrRangeGetSpec(const HttpHdrRange *range, HttpHdrRangePos *pos);
int httpHdrRangeCanonize(HttpHdrRange *range, int64_t clen);
int httpHdrRangeIsComplex(const HttpHdrRange *range);
int httpHdrRangeWillBeComplex(const HttpHdrRange *range);
int64_t httpHdrRangeFirstOffset(const HttpHdrRange *range);
int64_t httpHdrRangeLowestOffset(const HttpHdrRange *range, int64_t size);
int httpHdrRangeOffsetLimit(const HttpHdrRange *range);
/* The multipart/byteranges boundary of a client request: the application
 * name and the store key of the entry it is served from. */
String httpHdrRangeBoundaryStr(clientHttpRequest *http);

HttpHdrRangeSpec *httpHdrRangeSpecParseCreate(const char *field, int flen);
HttpHdrRangeSpec *httpHdrRangeSpecDup(const HttpHdrRangeSpec *spec);
void httpHdrRangeSpecDestroy(HttpHdrRangeSpec *spec);
void httpHdrRangeSpecPackInto(const HttpHdrRangeSpec *spec, Packer *p);
int httpHdrRangeSpecCanonize(HttpHdrRangeSpec *spec, int64_t clen);

#endif
