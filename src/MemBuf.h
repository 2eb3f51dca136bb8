/*
 * A growable byte buffer from the buffer pools.  The byte behind the
 * content is always NUL while storage exists, so the content can be used as
 * a C string; the storage may be handed over together with its free function.
 */
#ifndef TENVO_MEMBUF_H
#define TENVO_MEMBUF_H

#include <cstdarg>
#include <cstring>

#include "util.h"

typedef int mb_size_t;

struct MemBuf {
    char *buf;             /* storage from memAllocBuf, or null */
    mb_size_t size;        /* bytes of content, the NUL behind not counted */
    mb_size_t max_capacity;
    mb_size_t capacity;    /* gross size of buf */
    unsigned stolen : 1;   /* storage handed over by memBufFreeFunc */
};

/* All numbers and the pointer 0. */
extern const MemBuf MemBufNull;

#define MEM_BUF_INIT_SIZE 2048
#define MEM_BUF_MAX_SIZE 2097152000

void memBufDefInit(MemBuf *mb);
void memBufInit(MemBuf *mb, mb_size_t szInit, mb_size_t szMax);
void memBufClean(MemBuf *mb);
void memBufReset(MemBuf *mb);
/* Checked form of memBufIsNull, for a buffer that has storage or none at all. */
int memBufIsNullChecked(MemBuf *mb);
/* Whether mb is MemBufNull: asked of buffers on every request, so the
 * usual answer needs no call. */
static inline int
memBufIsNull(MemBuf *mb)
{
    if (mb && !mb->buf && !mb->max_capacity && !mb->capacity && !mb->size)
        return 1;
    return memBufIsNullChecked(mb);
}
/* memBufAppend for every case the one below leaves: growth, and calls to report. */
void memBufAppendGrowing(MemBuf *mb, const char *buf, mb_size_t sz);
/* Appends sz bytes; the usual append, into the room the buffer has, is
 * made in line. */
static inline void
memBufAppend(MemBuf *mb, const char *buf, mb_size_t sz)
{
    if (mb && buf && sz > 0 && mb->buf && !mb->stolen && (size_t)mb->size + (size_t)sz < (size_t)mb->capacity) {
        memcpy(mb->buf + mb->size, buf, (size_t)sz);
        mb->size += sz;
        mb->buf[mb->size] = '\0';
        return;
    }
    memBufAppendGrowing(mb, buf, sz);
}
void memBufPrintf(MemBuf *mb, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void memBufVPrintf(MemBuf *mb, const char *fmt, va_list vargs);
FREE *memBufFreeFunc(MemBuf *mb);
void memBufReport(MemBuf *mb);

#endif
