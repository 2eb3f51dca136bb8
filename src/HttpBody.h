/* The body of an HTTP message built in memory: one MemBuf, or none. */
#ifndef TENVO_HTTPBODY_H
#define TENVO_HTTPBODY_H

#include "MemBuf.h"

struct Packer;

struct HttpBody {
    MemBuf mb;   /* MemBufNull when the body is empty */
};

void httpBodyInit(HttpBody *body);
void httpBodyClean(HttpBody *body);
/* The body must be empty; it takes mb over (the caller must not free mb). */
void httpBodySet(HttpBody *body, MemBuf *mb);
void httpBodyPackInto(const HttpBody *body, Packer *p);

#endif
