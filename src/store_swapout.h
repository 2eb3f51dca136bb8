/*
 * Swap-out: copying an entry from its memory pages into a swap file behind
 * its metadata header while the object is fetched, and accounting for the
 * result.
 */
#ifndef TENVO_STORE_SWAPOUT_H
#define TENVO_STORE_SWAPOUT_H

#include <cstdint>

struct MemObject;
struct StoreEntry;
struct storeIOState;

/*
 * Objects are cached only while their offsets fit in the signed 32-bit
 * fields of the cache directories' files and journals.
 */
#define STORE_SWAP_OBJECT_MAX 0x7FFF0000LL

void storeSwapOut(StoreEntry *e);
void storeSwapOutStart(StoreEntry *e);
void storeSwapOutFileClose(StoreEntry *e);
void storeSwapOutFileNotify(void *data, int errflag, storeIOState *sio);
void storeSwapOutFileClosed(void *data, int errflag, storeIOState *sio);
int64_t storeSwapOutObjectBytesOnDisk(const MemObject *mem);

#endif
