/*
 * Holds a message body as one buffer, empty or owned: init must come first, set takes over the
 * caller's storage without copying it, pack appends the bytes, and clean returns to empty.
 */
#include "HttpBody.h"

#include "Packer.h"
#include "debug.h"

void
httpBodyInit(HttpBody *body)
{
    tassert_or_return(body);
    body->mb = MemBufNull;
}

void
httpBodyClean(HttpBody *body)
{
    tassert_or_return(body);
    if (!memBufIsNull(&body->mb))
        memBufClean(&body->mb);
    body->mb = MemBufNull;
}

void
httpBodySet(HttpBody *body, MemBuf *mb)
{
    tassert_or_return(body && mb);
    tassert(memBufIsNull(&body->mb));
    body->mb = *mb;   /* the caller hands its storage over */
}

void
httpBodyPackInto(const HttpBody *body, Packer *p)
{
    tassert_or_return(body && p);
    if (body->mb.size)
        packerAppend(p, body->mb.buf, body->mb.size);
}
