/*
 * Store entries.  Until the object store exists, an entry is only the text
 * sink that management reports write into; the store replaces this record
 * with the full one and keeps these calls.
 */
#ifndef TENVO_STORE_H
#define TENVO_STORE_H

#include <cstdarg>
#include <string>

struct StoreEntry {
    std::string report;   /* everything appended so far */
    int buffer_depth;     /* storeBuffer nesting */
};

void storeAppend(StoreEntry *e, const char *buf, int len);
void storeAppendPrintf(StoreEntry *e, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void storeAppendVPrintf(StoreEntry *e, const char *fmt, va_list vargs);
void storeBuffer(StoreEntry *e);
void storeBufferFlush(StoreEntry *e);

/* Start-up of the object store; the store module fills it in. */
void storeInit(void);
/* Event: keeps the cache directories within their sizes. */
void storeMaintainSwapSpace(void *unused);

#endif
