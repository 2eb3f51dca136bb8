/*
 * Swap-in: a disk reader opens its entry's swap file.  A file that is still
 * being written may be opened: disk readers follow a swap-out in progress.
 */
#include "store_swapin.h"

#include "cbdata.h"
#include "debug.h"
#include "stat.h"
#include "store.h"
#include "store_client.h"
#include "store_dir.h"

void
storeSwapInStart(store_client *sc)
{
    StoreEntry *e = sc->entry;
    tassert(e->mem_status == NOT_IN_MEMORY);
    if (!EBIT_TEST(e->flags, ENTRY_VALIDATED)) {
        /* found by a rebuild that has not checked it yet */
        return;
    }
    if (e->swap_status == SWAPOUT_NONE) {
        debug(20, 1) ("storeSwapInStart: bad swap_status (%s)\n", swapStatusStr[e->swap_status]);
        return;
    }
    if (e->swap_filen < 0) {
        debug(20, 1) ("storeSwapInStart: swap_filen < 0\n");
        return;
    }
    tassert(e->mem_obj != nullptr);
    debug(20, 3) ("storeSwapInStart: Opening fileno %08X\n", (unsigned)e->swap_filen);
    sc->swapin_sio = storeOpen(e, storeSwapInFileNotify, storeSwapInFileClosed, sc);
    cbdataLock(sc->swapin_sio);
}

void
storeSwapInFileClosed(void *data, int errflag, storeIOState *sio)
{
    store_client *sc = cbdataCast(store_client, data);
    debug(20, 3) ("storeSwapInFileClosed: sio=%p, errflag=%d\n", (void *)sio, errflag);
    /*
     * A reader that closed the file itself has already let go of it and
     * counted it; only a close by the I/O layer is settled here.
     */
    if (sc->swapin_sio != sio)
        return;
    cbdataUnlock(sio);
    sc->swapin_sio = nullptr;
    /* a header half collected, or bytes read ahead, from this file mean nothing for the next one */
    swapinHdrFree(sc);
    swapinAheadFree(sc);
    if (sc->callback) {
        STCB *callback = sc->callback;
        void *cbdata = sc->callback_data;
        tassert(errflag <= 0);
        sc->callback = nullptr;
        sc->callback_data = nullptr;
        if (cbdataValid(cbdata))
            callback(cbdata, sc->copy_buf, errflag);
        cbdataUnlock(cbdata);
    }
    statCounter.swap.ins++;
}

void
storeSwapInFileNotify(void *data, int errflag, storeIOState *sio)
{
    store_client *sc = cbdataCast(store_client, data);
    StoreEntry *e = sc->entry;
    (void)errflag;
    debug(20, 3) ("storeSwapInFileNotify: changing %d/%d to %d/%d\n", e->swap_dirn, e->swap_filen, sio->swap_dirn,
                  sio->swap_filen);
    e->swap_filen = sio->swap_filen;
    e->swap_dirn = sio->swap_dirn;
}
