#include "HttpBody.h"

#include "Packer.h"
#include "debug.h"

void
httpBodyInit(HttpBody *body)
{
    tassert(body);
    body->mb = MemBufNull;
}

void
httpBodyClean(HttpBody *body)
{
    tassert(body);
    if (!memBufIsNull(&body->mb))
        memBufClean(&body->mb);
    body->mb = MemBufNull;
}

void
httpBodySet(HttpBody *body, MemBuf *mb)
{
    tassert(body && mb);
    tassert(memBufIsNull(&body->mb));
    body->mb = *mb;   /* the caller hands its storage over */
}

void
httpBodyPackInto(const HttpBody *body, Packer *p)
{
    tassert(body && p);
    if (body->mb.size)
        packerAppend(p, body->mb.buf, body->mb.size);
}
