/*
 * Swap-out: an entry's pages are written to a swap file behind the
 * metadata header while the object is fetched.  Pages are handed to the
 * I/O layer by reference, not copied; the swap-out holds one lock on the
 * entry from the file's creation until its close callback.
 */
#include "store_swapout.h"

#include <cstddef>

#include "cbdata.h"
#include "debug.h"
#include "disk.h"
#include "forward.h"
#include "globals.h"
#include "stat.h"
#include "stmem.h"
#include "store.h"
#include "store_dir.h"
#include "store_key_md5.h"
#include "store_log.h"
#include "store_swapmeta.h"
#include "util.h"

/* A page is written straight from its record: the data come first in it. */
static_assert(offsetof(mem_node, data) == 0, "a page's data start its record");

void
storeSwapOutStart(StoreEntry *e)
{
    MemObject *mem = e->mem_obj;
    tassert_or_return(mem);
    /* a file already open, or pages already gone, cannot begin a new file */
    tassert_or_return(mem->swapout.sio == nullptr);
    tassert_or_return(mem->inmem_lo == 0);
    debug(20, 5) ("storeSwapOutStart: Begin SwapOut '%s' to dirno %d, fileno %08X\n", storeUrl(e), e->swap_dirn,
                  (unsigned)e->swap_filen);
    e->swap_status = SWAPOUT_WRITING;
    tlv *tlv_list = storeSwapMetaBuild(e);
    int swap_hdr_sz = 0;
    char *buf = storeSwapMetaPack(tlv_list, &swap_hdr_sz);
    storeSwapTLVFree(tlv_list);
    mem->swap_hdr_sz = (size_t)swap_hdr_sz;
    generic_cbdata *c = cbdataAlloc(generic_cbdata);
    c->data = e;
    storeIOState *sio = storeCreate(e, storeSwapOutFileNotify, storeSwapOutFileClosed, c);
    if (sio == nullptr) {
        e->swap_status = SWAPOUT_NONE;
        cbdataFree(c);
        xfree(buf);
        storeLog(STORE_LOG_SWAPOUTFAIL, e);
        return;
    }
    storeLockObject(e);
    e->swap_dirn = sio->swap_dirn;
    e->swap_filen = sio->swap_filen;
    mem->swapout.sio = sio;
    cbdataLock(sio);
    storeWrite(sio, buf, (size_t)swap_hdr_sz, xfree);
}

void
storeSwapOutFileNotify(void *data, int errflag, storeIOState *sio)
{
    generic_cbdata *c = cbdataCast(generic_cbdata, data);
    StoreEntry *e = static_cast<StoreEntry *>(c->data);
    MemObject *mem = e->mem_obj;
    tassert(e->swap_status == SWAPOUT_WRITING);
    tassert_or_return(mem);
    tassert(mem->swapout.sio == sio);
    tassert(errflag == 0);
    e->swap_dirn = sio->swap_dirn;
    e->swap_filen = sio->swap_filen;
}

void
storeSwapOutFileClose(StoreEntry *e)
{
    MemObject *mem = e->mem_obj;
    tassert_or_return(mem != nullptr);
    debug(20, 3) ("storeSwapOutFileClose: %s\n", storeEntryKeyText(e));
    debug(20, 3) ("storeSwapOutFileClose: sio = %p\n", (void *)mem->swapout.sio);
    if (mem->swapout.sio == nullptr)
        return;
    storeIOState *sio = mem->swapout.sio;
    mem->swapout.sio = nullptr;
    storeClose(sio);
}

void
storeSwapOutFileClosed(void *data, int errflag, storeIOState *sio)
{
    generic_cbdata *c = cbdataCast(generic_cbdata, data);
    StoreEntry *e = static_cast<StoreEntry *>(c->data);
    MemObject *mem = e->mem_obj;
    tassert(e->swap_status == SWAPOUT_WRITING);
    cbdataFree(c);
    /*
     * A file closed before the whole object was handed to it (the entry could
     * no longer go to disk, or grew past the offset limit) holds only a part:
     * it fails like a write error, so that nothing accounts or journals it.
     */
    const int partial = e->store_status == STORE_PENDING || mem == nullptr ||
                        mem->swapout.queue_offset < mem->inmem_hi;
    if (errflag == 0 && partial)
        debug(20, 3) ("storeSwapOutFileClosed: %s closed before the object was complete\n", storeEntryKeyText(e));
    if (errflag || partial) {
        if (errflag)
            debug(20, 1) ("storeSwapOutFileClosed: dirno %d, swapfile %08X, errflag=%d\n\t%s\n", e->swap_dirn,
                          (unsigned)e->swap_filen, errflag, xstrerror());
        if (errflag == DISK_NO_SPACE_LEFT) {
            /* the device is full: shrink the directory to what it holds */
            storeDirDiskFull(e->swap_dirn);
            storeDirConfigure();
            storeConfigure();
        }
        if (e->swap_filen >= 0)
            storeUnlink(e);
        e->swap_filen = -1;
        e->swap_dirn = -1;
        e->swap_status = SWAPOUT_NONE;
        storeReleaseRequest(e);
    } else {
        /* swapping complete */
        debug(20, 3) ("storeSwapOutFileClosed: SwapOut complete: '%s' to %d, %08X\n",
                      mem->url ? mem->url : "", e->swap_dirn, (unsigned)e->swap_filen);
        e->swap_file_sz = (uint64_t)(objectLen(e) + (int64_t)mem->swap_hdr_sz);
        e->swap_status = SWAPOUT_DONE;
        if (e->swap_dirn >= 0 && e->swap_dirn < Config.cache_dir.n_configured)
            storeDirUpdateSwapSize(&Config.cache_dir.swapDirs[e->swap_dirn], (int64_t)e->swap_file_sz, 1);
        if (storeCheckCachable(e)) {
            storeLog(STORE_LOG_SWAPOUT, e);
            storeDirSwapLog(e, SWAP_LOG_ADD);
        }
        statCounter.swap.outs++;
    }
    debug(20, 3) ("storeSwapOutFileClosed: %s:%d\n", __FILE__, __LINE__);
    mem->swapout.sio = nullptr;
    cbdataUnlock(sio);
    storeSwapOutMaintainMemObject(e);
    storeUnlockObject(e); /* the swap-out's own lock */
}

int64_t
storeSwapOutObjectBytesOnDisk(const MemObject *mem)
{
    /*
     * With no file open everything queued counts.  Otherwise the file's write
     * offset counts, less the header: 0 until more than the header is written.
     */
    if (mem->swapout.sio == nullptr)
        return mem->swapout.queue_offset;
    const int64_t nwritten = storeOffset(mem->swapout.sio);
    if (nwritten <= (int64_t)mem->swap_hdr_sz)
        return 0;
    return nwritten - (int64_t)mem->swap_hdr_sz;
}

void
storeSwapOut(StoreEntry *e)
{
    MemObject *mem = e->mem_obj;
    if (mem == nullptr)
        return;
    /* an aborted entry is marked for release: its file goes */
    if (EBIT_TEST(e->flags, ENTRY_ABORTED)) {
        storeSwapOutFileClose(e);
        return;
    }
    if (EBIT_TEST(e->flags, ENTRY_SPECIAL)) {
        debug(20, 3) ("storeSwapOut: %s SPECIAL\n", mem->url ? mem->url : "");
        return;
    }
    debug(20, 7) ("storeSwapOut: %s\n", mem->url ? mem->url : "");
    tassert(mem->swapout.queue_offset <= mem->inmem_hi);
    const int64_t unwritten = mem->inmem_hi - mem->swapout.queue_offset;
    /*
     * While the object grows and a cache directory limits object sizes, it is
     * written only once at least that many bytes wait.
     */
    if (e->store_status == STORE_PENDING && unwritten < store_maxobjsize) {
        debug(20, 5) ("storeSwapOut: Deferring starting swapping out\n");
        return;
    }
    const int swapout_able = storeSwapOutMaintainMemObject(e);
    if (mem->inmem_hi > STORE_SWAP_OBJECT_MAX) {
        /*
         * Offsets past this do not fit the files' and journals' signed 32-bit
         * fields.  The object stops being cached: its partial file goes and
         * it leaves the store's index, but it still flows to its readers.
         */
        if (EBIT_TEST(e->flags, ENTRY_CACHABLE)) {
            debug(20, 0) ("WARNING: preventing tenvo_off_t overflow for %s\n", mem->url ? mem->url : "");
            EBIT_CLR(e->flags, ENTRY_CACHABLE);
            storeReleaseRequest(e);
            storeSwapOutFileClose(e);
            storeSwapOutMaintainMemObject(e);
        }
        return;
    }
    if (!swapout_able)
        return;
    if (unwritten == 0) {
        if (e->store_status == STORE_OK)
            storeSwapOutFileClose(e);
        return;
    }
    if (e->store_status == STORE_PENDING) {
        /* only whole pages are written while the object grows */
        if (unwritten < SM_PAGE_SIZE)
            return;
        /* a swap-out under way goes on when the server read waits for it:
         * the forwarder then holds no more descriptors than it has, and a
         * busy disk must not stop swap-out from freeing memory */
        if (storeTooManyDiskFilesOpen() && fwdCheckDeferRead(-1, e) != 1)
            return;
    }
    if (e->swap_status == SWAPOUT_NONE && !EBIT_TEST(e->flags, ENTRY_FWD_HDR_WAIT)) {
        tassert(mem->inmem_lo == 0);
        if (!storeCheckCachable(e)) {
            /* now marked for release: its memory can go */
            storeSwapOutMaintainMemObject(e);
            return;
        }
        storeSwapOutStart(e);
    }
    if (mem->swapout.sio == nullptr)
        return;
    do {
        mem_node *page = mem->swapout.memnode ? mem->swapout.memnode->next : mem->data.head;
        tassert_or_return(page != nullptr);
        tassert(page->len > 0);
        mem->swapout.memnode = page;
        mem->swapout.queue_offset += page->len;
        debug(20, 3) ("storeSwapOut: swapping out %d bytes from %ld\n", page->len,
                      (long)(mem->swapout.queue_offset - page->len));
        /* the write holds the page until it completes */
        storeWrite(mem->swapout.sio, reinterpret_cast<char *>(stmemNodeGet(page)), (size_t)page->len,
                   stmemNodeFree);
        /* a write that failed at once has closed the file */
        if (e->swap_status != SWAPOUT_WRITING || mem->swapout.sio == nullptr)
            break;
        const int64_t left = mem->inmem_hi - mem->swapout.queue_offset;
        if (e->store_status == STORE_PENDING && left < SM_PAGE_SIZE)
            break;
        if (left == 0)
            break;
    } while (true);
    if (mem->swapout.sio && e->store_status == STORE_OK) {
        /* everything has been queued: the file is complete */
        tassert(mem->swapout.queue_offset == mem->inmem_hi);
        storeSwapOutFileClose(e);
    }
}
