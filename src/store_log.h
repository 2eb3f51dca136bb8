/*
 * The store log: one line when an object has been written to a cache
 * directory, when an entry is released, and when no swap file could be
 * created for one.  The process core opens, rotates and closes it with the
 * other logs.
 */
#ifndef TENVO_STORE_LOG_H
#define TENVO_STORE_LOG_H

struct StoreEntry;

/* Action tags, the index of their names in the log. */
enum {
    STORE_LOG_CREATE,
    STORE_LOG_SWAPIN,
    STORE_LOG_SWAPOUT,
    STORE_LOG_RELEASE,
    STORE_LOG_SWAPOUTFAIL
};

/* Writes one line for the entry; a missing log URL becomes a copy of its URL. */
void storeLog(int tag, StoreEntry *e);
void storeLogOpen(void);
void storeLogClose(void);
void storeLogRotate(void);

#endif
