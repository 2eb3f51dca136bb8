/*
 * The calls that write a report into a store entry (cache manager pages,
 * configuration dumps, statistics).  Declarations only: the entry stays
 * opaque and the functions are in store.cc, so a module that only writes
 * reports does not depend on the whole store.
 */
#ifndef TENVO_STORE_REPORT_H
#define TENVO_STORE_REPORT_H

#include <cstdarg>

struct StoreEntry;

void storeAppend(StoreEntry *e, const char *buf, int len);
void storeAppendPrintf(StoreEntry *e, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void storeAppendVPrintf(StoreEntry *e, const char *fmt, va_list vargs) __attribute__((format(printf, 2, 0)));
void storeBuffer(StoreEntry *e);
void storeBufferFlush(StoreEntry *e);

#endif
