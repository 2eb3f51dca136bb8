/*
 * Swap-in: opening an entry's swap file for a disk reader.
 */
#ifndef TENVO_STORE_SWAPIN_H
#define TENVO_STORE_SWAPIN_H

struct store_client;
struct storeIOState;

/* Opens the swap file of sc's entry into sc->swapin_sio; leaves it null when it cannot. */
void storeSwapInStart(store_client *sc);
/* The I/O layer's notices: the file's location is known, and the file is closed. */
void storeSwapInFileNotify(void *data, int errflag, storeIOState *sio);
void storeSwapInFileClosed(void *data, int errflag, storeIOState *sio);

#endif
