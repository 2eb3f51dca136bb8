#include "store.h"

#include <cstdio>

void
storeAppend(StoreEntry *e, const char *buf, int len)
{
    if (len > 0)
        e->report.append(buf, (size_t)len);
}

void
storeAppendVPrintf(StoreEntry *e, const char *fmt, va_list vargs)
{
    char buf[4096];
    va_list ap;
    va_copy(ap, vargs);
    int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    if ((size_t)n < sizeof(buf)) {
        storeAppend(e, buf, n);
        return;
    }
    std::string big((size_t)n + 1, '\0');
    va_copy(ap, vargs);
    vsnprintf(big.data(), big.size(), fmt, ap);
    va_end(ap);
    storeAppend(e, big.data(), n);
}

void
storeAppendPrintf(StoreEntry *e, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    storeAppendVPrintf(e, fmt, args);
    va_end(args);
}

void
storeBuffer(StoreEntry *e)
{
    e->buffer_depth++;
}

void
storeBufferFlush(StoreEntry *e)
{
    if (e->buffer_depth > 0)
        e->buffer_depth--;
}

void
storeInit(void)
{
}

void
storeMaintainSwapSpace(void *)
{
}
