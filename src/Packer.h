/*
 * An output sink with an append and a printf operation, bound to either a
 * store entry or a MemBuf, so one routine can pack into either place.
 */
#ifndef TENVO_PACKER_H
#define TENVO_PACKER_H

#include <cstdarg>

struct MemBuf;
struct StoreEntry;

typedef void (*append_f)(void *handle, const char *buf, int size);
typedef void (*vprintf_f)(void *handle, const char *fmt, va_list args);

struct Packer {
    append_f append;
    vprintf_f packer_vprintf;
    void *real_handle;     /* the StoreEntry or MemBuf written to */
};

void packerToStoreInit(Packer *p, StoreEntry *e);
void packerToMemInit(Packer *p, MemBuf *mb);
void packerClean(Packer *p);
void packerAppend(Packer *p, const char *buf, int size);
void packerPrintf(Packer *p, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

#endif
