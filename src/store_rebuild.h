/*
 * What the cache directories' rebuilds at start-up have in common: the
 * summed counters, the progress and final messages, and the validation
 * pass over the whole store once every directory has finished.
 */
#ifndef TENVO_STORE_REBUILD_H
#define TENVO_STORE_REBUILD_H

struct StoreEntry;

/* Counters of one directory's rebuild, and their sum over all. */
struct RebuildCounts {
    int loaded;     /* entries created from records or files */
    int expired;    /* dropped as expired (no built-in type counts any) */
    int scanned;    /* ADD records read, or files examined */
    int clashes;    /* skipped: the file number was taken */
    int duplicates; /* skipped or replacing: the key was known */
    int cancelled;  /* removed by a later DEL record */
    int invalid;    /* bad op or bad file number */
    int bad_flags;  /* carrying KEY_PRIVATE */
    int bad_ops;    /* op neither ADD nor DEL */
};

void storeRebuildStart(void);
void storeRebuildProgress(int sd_index, int total, int sofar);
/* One directory has finished (it has already counted itself down). */
void storeRebuildComplete(RebuildCounts *dc);
/* Event "storeCleanup": the validation pass. */
void storeCleanup(void *unused);
int storeCleanupDoubleCheck(StoreEntry *e);

#endif
