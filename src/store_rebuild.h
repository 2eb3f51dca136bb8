/*
 * What every cache directory's rebuild shares: the count of directories
 * still rebuilding (store_dirs_rebuilding, in globals.h), the summed
 * counters, the progress messages and final report, and the validation pass
 * that walks the store table once the last directory has finished.
 */
#ifndef TENVO_STORE_REBUILD_H
#define TENVO_STORE_REBUILD_H

struct StoreEntry;

/* One directory's rebuild counters, and their process-wide sum. */
struct RebuildCounts {
    int loaded;     /* entries created from journal records or files */
    int expired;    /* entries dropped as expired */
    int scanned;    /* ADD records read, or files examined */
    int clashes;    /* skipped: the file number was taken */
    int duplicates; /* skipped or replacing: the key was known */
    int cancelled;  /* removed by a later DEL record */
    int invalid;    /* bad op or bad file number */
    int bad_flags;  /* carrying KEY_PRIVATE */
    int bad_ops;    /* op neither ADD nor DEL (not in the report) */
};

/* Starts the bookkeeping, right after every directory's init. */
void storeRebuildStart(void);
/* The last progress figures of directory dirn. */
void storeRebuildProgress(int dirn, int total, int sofar);
/* One directory has finished (and has already counted itself down). */
void storeRebuildComplete(const RebuildCounts *dc);
/* The validation pass, one run per "storeCleanup" event. */
void storeCleanup(void *unused);
/* The directory's own check of an entry against its file: 0 when good. */
int storeCleanupDoubleCheck(StoreEntry *e);

#endif
