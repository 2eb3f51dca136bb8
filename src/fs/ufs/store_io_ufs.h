/*
 * Object files of a ufs cache directory: create, open, read, write, close,
 * unlink and recycle, on top of the descriptor-table disk I/O.
 */
#ifndef TENVO_FS_UFS_STORE_IO_UFS_H
#define TENVO_FS_UFS_STORE_IO_UFS_H

#include "store_dir.h"

struct MemPool;

/* The per-file state of an open object file. */
struct ufsstate_t {
    int fd;
    struct {
        unsigned int close_requested:1;
        unsigned int reading:1;
        unsigned int writing:1;
        /* a finished file whose length against the recorded one the first read settles */
        unsigned int length_unchecked:1;
        /* the read in progress reaches past the recorded end: its length tells the file's */
        unsigned int length_by_read:1;
        /* found of another length: every read of it fails */
        unsigned int length_bad:1;
    } flags;
};

/* "UFS IO State data", made by the type's registration. */
extern MemPool *ufs_state_pool;

storeIOState *storeUfsCreate(SwapDir *SD, StoreEntry *e, STFNCB *file_callback, STIOCB *callback, void *callback_data);
storeIOState *storeUfsOpen(SwapDir *SD, StoreEntry *e, STFNCB *file_callback, STIOCB *callback, void *callback_data);
void storeUfsClose(SwapDir *SD, storeIOState *sio);
void storeUfsReadSplit(SwapDir *, storeIOState *, char *head, size_t head_len, char *buf, size_t size,
    int64_t offset, STRCB *callback, void *callback_data);
void storeUfsRead(SwapDir *SD, storeIOState *sio, char *buf, size_t size, int64_t offset, STRCB *callback, void *callback_data);
void storeUfsWrite(SwapDir *SD, storeIOState *sio, char *buf, size_t size, int64_t offset, FREE *free_func);
void storeUfsUnlink(SwapDir *SD, StoreEntry *e);
void storeUfsRecycle(SwapDir *SD, StoreEntry *e);

#endif
