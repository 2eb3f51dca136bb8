#include "MemBuf.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "debug.h"
#include "mem.h"

const MemBuf MemBufNull = {nullptr, 0, 0, 0, 0};

/*
 * Grows the storage to hold at least min_cap bytes: exactly that up to
 * 64 KB (the buffer classes round it up), then whole multiples of 64 KB,
 * never beyond max_capacity.  Returns 0 when the buffer cannot grow.
 */
static int
memBufGrow(MemBuf *mb, size_t min_cap)
{
    tassert_or_return_val(!mb->stolen, 0);
    if ((size_t)mb->capacity >= min_cap) {
        xassert("mb->capacity < min_cap", __FILE__, __LINE__);
        return 0;
    }

    size_t new_cap = min_cap;
    if (new_cap > 65536)
        new_cap = (new_cap + 65535) / 65536 * 65536;
    if (new_cap > (size_t)mb->max_capacity)
        new_cap = (size_t)mb->max_capacity;
    tassert_or_return_val(new_cap > (size_t) mb->capacity, 0);

    size_t gross = (size_t)mb->capacity;
    if (mb->buf)
        mb->buf = (char *)memReallocBuf(mb->buf, new_cap, &gross);
    else
        mb->buf = (char *)memAllocBuf(new_cap, &gross);
    mb->capacity = (mb_size_t)gross;
    return 1;
}

void
memBufDefInit(MemBuf *mb)
{
    memBufInit(mb, MEM_BUF_INIT_SIZE, MEM_BUF_MAX_SIZE);
}

void
memBufInit(MemBuf *mb, mb_size_t szInit, mb_size_t szMax)
{
    tassert_or_return(mb);
    tassert_or_return(szInit > 0 && szMax > 0);
    *mb = MemBufNull;
    mb->max_capacity = szMax;
    if (memBufGrow(mb, (size_t)szInit))
        mb->buf[0] = '\0';
}

void
memBufClean(MemBuf *mb)
{
    tassert_or_return(mb);
    tassert_or_return(mb->buf);
    tassert_or_return(!mb->stolen);
    memFreeBuf((size_t)mb->capacity, mb->buf);
    *mb = MemBufNull;
}

void
memBufReset(MemBuf *mb)
{
    tassert_or_return(mb);
    if (memBufIsNull(mb)) {
        memBufDefInit(mb);
        return;
    }
    tassert_or_return(!mb->stolen);
    if (!mb->buf)
        return;
    memset(mb->buf, 0, (size_t)mb->capacity);
    mb->size = 0;
}

int
memBufIsNullChecked(MemBuf *mb)
{
    tassert_or_return_val(mb, 1);
    if (!mb->buf && !mb->max_capacity && !mb->capacity && !mb->size)
        return 1;
    tassert(mb->buf && mb->max_capacity && mb->capacity);
    return 0;
}

void
memBufAppendGrowing(MemBuf *mb, const char *buf, mb_size_t sz)
{
    tassert_or_return(mb && buf && sz >= 0);
    tassert_or_return(mb->buf);
    tassert_or_return(!mb->stolen);
    if (sz == 0)
        return;
    /* 64-bit sums: size and sz together may pass the int range */
    const size_t need = (size_t)mb->size + (size_t)sz + 1;
    if (need > (size_t)mb->capacity)
        memBufGrow(mb, need);
    if (need > (size_t)mb->capacity) {
        /* only when the content would pass max_capacity */
        xassert("mb->size + sz <= mb->capacity", __FILE__, __LINE__);
        return;
    }
    memcpy(mb->buf + mb->size, buf, (size_t)sz);
    mb->size += sz;
    mb->buf[mb->size] = '\0';
}

void
memBufPrintf(MemBuf *mb, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    memBufVPrintf(mb, fmt, args);
    va_end(args);
}

void
memBufVPrintf(MemBuf *mb, const char *fmt, va_list vargs)
{
    tassert_or_return(mb && fmt);
    tassert_or_return(mb->buf);
    tassert_or_return(!mb->stolen);

    int sz = 0;
    for (;;) {
        const size_t free_space = (size_t)mb->capacity - (size_t)mb->size;
        /* every attempt needs its own copy: a va_list is spent once used */
        va_list ap;
        va_copy(ap, vargs);
        sz = vsnprintf(mb->buf + mb->size, free_space, fmt, ap);
        va_end(ap);
        if (sz >= 0 && (size_t)sz < free_space)
            break;
        /*
         * A negative result is a formatting error that more room cannot
         * cure; otherwise the text did not fit.  A buffer at its maximum
         * cannot grow (memBufGrow reports it).  Either way nothing is added.
         */
        if (sz < 0 || !memBufGrow(mb, (size_t)mb->capacity + 1)) {
            mb->buf[mb->size] = '\0';
            return;
        }
    }
    mb->size += sz;
    /* a format whose last character was a NUL: do not count the terminator */
    if (sz > 0 && !mb->buf[mb->size - 1])
        mb->size--;
    tassert(!mb->buf[mb->size]);
}

FREE *
memBufFreeFunc(MemBuf *mb)
{
    tassert_or_return_val(mb, nullptr);
    tassert_or_return_val(mb->buf, nullptr);
    tassert_or_return_val(!mb->stolen, nullptr);
    mb->stolen = 1;
    return memFreeBufFunc((size_t)mb->capacity);
}

void
memBufReport(MemBuf *mb)
{
    tassert(mb);
    memBufPrintf(mb, "memBufReport is not yet implemented @?@\n");
}
