/*
 * Object files of a ufs directory.  A handle has at most one read and one
 * write queue in progress; a close that arrives meanwhile waits for them,
 * and the close callback runs once, when the file is really closed.
 */
#include "fs/ufs/store_io_ufs.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include "MemPool.h"
#include "cbdata.h"
#include "debug.h"
#include "disk.h"
#include "fs/ufs/store_dir_ufs.h"
#include "globals.h"
#include "store.h"
#include "tools.h"

CBDATA_TYPE(storeIOState);

static void storeUfsReadDone(int fd, const char *buf, int len, int errflag, void *my_data);
static void storeUfsWriteDone(int fd, int errflag, size_t len, void *my_data);
static void storeUfsIOCallback(storeIOState *sio, int errflag);

static ufsstate_t *
ufsState(storeIOState *sio)
{
    return static_cast<ufsstate_t *>(sio->fsstate);
}

static void
storeUfsIOFreeEntry(void *sio)
{
    storeIOState *s = static_cast<storeIOState *>(sio);
    if (s->fsstate)
        memPoolFree(ufs_state_pool, s->fsstate);
    s->fsstate = nullptr;
}

static storeIOState *
storeUfsNewHandle(SwapDir *SD, StoreEntry *e, int filn, int mode, int fd, STIOCB *callback, void *callback_data)
{
    CBDATA_INIT_TYPE_FREECB(storeIOState, storeUfsIOFreeEntry);
    storeIOState *sio = cbdataAlloc(storeIOState);
    sio->fsstate = memPoolAlloc(ufs_state_pool);
    ufsstate_t *st = ufsState(sio);
    st->fd = fd;
    st->flags.close_requested = 0;
    st->flags.reading = 0;
    st->flags.writing = 0;
    st->flags.length_unchecked = 0;
    st->flags.length_by_read = 0;
    st->flags.length_bad = 0;
    sio->swap_filen = filn;
    sio->swap_dirn = SD->index;
    sio->st_size = 0;
    sio->mode = mode;
    sio->callback = callback;
    sio->callback_data = callback_data;
    cbdataLock(callback_data);
    sio->e = e;
    store_open_disk_fd++;
    static_cast<ufsinfo_t *>(SD->fsdata)->open_files++;
    return sio;
}

/*
 * A finished file whose length is not the one recorded was cut short or
 * grown by a crash or a bad disk: read, it would hand the client a reply
 * shorter or longer than its own headers say.  Its first read is refused,
 * before any byte goes to a reader, and the object is fetched anew.  The
 * first read of a disk hit usually asks for more than the whole file, and
 * then the number of bytes it gets is the file's length, checked without
 * a call of its own; only a first read that ends inside the recorded
 * length asks the file system.
 */
storeIOState *
storeUfsOpen(SwapDir *SD, StoreEntry *e, STFNCB *, STIOCB *callback, void *callback_data)
{
    debug(79, 3) ("storeUfsOpen: fileno %08X\n", (unsigned int)e->swap_filen);
    char path[UFS_PATH_LEN];
    int fd = storeUfsDirOpenFile(SD, e->swap_filen, O_RDONLY, path);
    if (fd < 0) {
        debug(79, 3) ("storeUfsOpen: got failure (%d)\n", errno);
        return nullptr;
    }
    debug(79, 3) ("storeUfsOpen: opened FD %d\n", fd);
    storeIOState *sio = storeUfsNewHandle(SD, e, e->swap_filen, O_RDONLY, fd, callback, callback_data);
    if (e->swap_status == SWAPOUT_DONE && e->swap_file_sz != 0) {
        sio->st_size = (int64_t)e->swap_file_sz;
        ufsState(sio)->flags.length_unchecked = 1;
    }
    return sio;
}

/* Whether the open file is as long as recorded, asked of the file system. */
static bool
storeUfsLengthAsRecorded(storeIOState *sio)
{
    struct stat sb;
    if (fstat(ufsState(sio)->fd, &sb) != 0 || (int64_t)sb.st_size == sio->st_size)
        return true;
    debug(79, 1) ("storeUfsRead: fileno %08X is %ld bytes, not %ld: not used\n", (unsigned int)sio->swap_filen,
                  (long)sb.st_size, (long)sio->st_size);
    return false;
}

storeIOState *
storeUfsCreate(SwapDir *SD, StoreEntry *e, STFNCB *, STIOCB *callback, void *callback_data)
{
    int filn = storeUfsDirMapBitAllocate(SD);
    if (filn < 0)
        return nullptr;     /* every number of the map is in use */
    debug(79, 3) ("storeUfsCreate: fileno %08X\n", (unsigned int)filn);
    char path[UFS_PATH_LEN];
    int fd = storeUfsDirOpenFile(SD, filn, O_WRONLY | O_CREAT | O_TRUNC, path);
    if (fd < 0) {
        debug(79, 1) ("storeUfsCreate: Failed to create %s (%s)\n", path, xstrerror());
        /* nothing was written under the number: it is free again at once */
        storeUfsDirMapBitReset(SD, filn);
        return nullptr;
    }
    debug(79, 3) ("storeUfsCreate: opened FD %d\n", fd);
    storeIOState *sio = storeUfsNewHandle(SD, e, filn, O_WRONLY | O_CREAT | O_TRUNC, fd, callback, callback_data);
    storeUfsDirReplAdd(SD, e);
    return sio;
}

void
storeUfsClose(SwapDir *, storeIOState *sio)
{
    ufsstate_t *st = ufsState(sio);
    debug(79, 3) ("storeUfsClose: dirno %d, fileno %08X, FD %d\n", sio->swap_dirn, (unsigned int)sio->swap_filen,
        st->fd);
    if (st->flags.reading || st->flags.writing) {
        st->flags.close_requested = 1;
        return;
    }
    storeUfsIOCallback(sio, DISK_OK);
}

void
storeUfsRead(SwapDir *SD, storeIOState *sio, char *buf, size_t size, int64_t offset, STRCB *callback,
    void *callback_data)
{
    storeUfsReadSplit(SD, sio, nullptr, 0, buf, size, offset, callback, callback_data);
}

void
storeUfsReadSplit(SwapDir *, storeIOState *sio, char *head, size_t head_len, char *buf, size_t size,
    int64_t offset, STRCB *callback, void *callback_data)
{
    ufsstate_t *st = ufsState(sio);
    tassert_or_return(sio->read.callback == NULL);
    tassert_or_return(sio->read.callback_data == NULL);
    sio->read.callback = callback;
    sio->read.callback_data = callback_data;
    cbdataLock(callback_data);
    debug(79, 3) ("storeUfsRead: dirno %d, fileno %08X, FD %d\n", sio->swap_dirn, (unsigned int)sio->swap_filen,
        st->fd);
    sio->offset = offset;
    st->flags.reading = 1;
    if (st->flags.length_unchecked) {
        st->flags.length_unchecked = 0;
        if (offset >= 0 && offset + (int64_t)(head_len + size) > sio->st_size) {
            st->flags.length_by_read = 1;
        } else if (!storeUfsLengthAsRecorded(sio)) {
            st->flags.length_bad = 1;
        }
    }
    if (st->flags.length_bad) {
        storeUfsReadDone(st->fd, buf, 0, DISK_ERROR, sio);
        return;
    }
    file_read_split(st->fd, head, (int)head_len, buf, (int)size, offset, storeUfsReadDone, sio);
}

void
storeUfsWrite(SwapDir *, storeIOState *sio, char *buf, size_t size, int64_t offset, FREE *free_func)
{
    ufsstate_t *st = ufsState(sio);
    debug(79, 3) ("storeUfsWrite: dirn %d, fileno %08X, FD %d\n", sio->swap_dirn, (unsigned int)sio->swap_filen,
        st->fd);
    st->flags.writing = 1;
    file_write(st->fd, offset, buf, size, storeUfsWriteDone, sio, free_func);
}

void
storeUfsUnlink(SwapDir *SD, StoreEntry *e)
{
    debug(79, 3) ("storeUfsUnlink: fileno %08X\n", (unsigned int)e->swap_filen);
    storeUfsDirReplRemove(e);
    /* the number is freed when the file is gone, not before */
    storeUfsDirUnlinkFile(SD, e->swap_filen);
}

void
storeUfsRecycle(SwapDir *SD, StoreEntry *e)
{
    debug(79, 3) ("storeUfsUnlink: fileno %08X\n", (unsigned int)e->swap_filen);
    if (e->swap_filen >= 0) {
        storeUfsDirReplRemove(e);
        storeUfsDirMapBitReset(SD, e->swap_filen);
        e->swap_filen = -1;
        e->swap_dirn = -1;
    }
}

static void
storeUfsReadDone(int fd, const char *buf, int len, int errflag, void *my_data)
{
    storeIOState *sio = cbdataCast(storeIOState, my_data);
    ufsstate_t *st = ufsState(sio);
    STRCB *callback = sio->read.callback;
    void *their_data = sio->read.callback_data;
    ssize_t rlen;
    const int close_pending = st->flags.close_requested;
    debug(79, 3) ("storeUfsReadDone: dirno %d, fileno %08X, FD %d, len %d\n", sio->swap_dirn,
        (unsigned int)sio->swap_filen, fd, len);
    st->flags.reading = 0;
    if (st->flags.length_by_read) {
        st->flags.length_by_read = 0;
        const int64_t left = sio->st_size > sio->offset ? sio->st_size - sio->offset : 0;
        if ((!errflag || errflag == DISK_EOF) && (int64_t)len != left) {
            debug(79, 1) ("storeUfsReadDone: fileno %08X is %s than %ld bytes: not used\n",
                          (unsigned int)sio->swap_filen, (int64_t)len < left ? "shorter" : "longer",
                          (long)sio->st_size);
            st->flags.length_bad = 1;
            errflag = DISK_ERROR;
        }
    }
    if (errflag && errflag != DISK_EOF) {
        debug(79, 3) ("storeUfsReadDone: got failure (%d)\n", errflag);
        rlen = -1;
    } else {
        rlen = (ssize_t)len;
        sio->offset += len;
    }
    tassert_or_return(callback);
    tassert_or_return(their_data);
    sio->read.callback = nullptr;
    sio->read.callback_data = nullptr;
    if (cbdataValid(their_data))
        callback(their_data, buf, rlen);
    cbdataUnlock(their_data);
    if (close_pending)
        storeUfsIOCallback(sio, DISK_OK);
}

static void
storeUfsWriteDone(int fd, int errflag, size_t len, void *my_data)
{
    storeIOState *sio = cbdataCast(storeIOState, my_data);
    ufsstate_t *st = ufsState(sio);
    debug(79, 3) ("storeUfsWriteDone: dirno %d, fileno %08X, FD %d, len %ld\n", sio->swap_dirn,
        (unsigned int)sio->swap_filen, fd, (long)len);
    st->flags.writing = 0;
    if (errflag) {
        debug(79, 0) ("storeUfsWriteDone: got failure (%d)\n", errflag);
        storeUfsIOCallback(sio, errflag);
        return;
    }
    sio->offset += (int64_t)len;
    /* the queue may still hold blocks: the close waits until they are written */
    if (st->flags.close_requested && diskWriteIsComplete(fd))
        storeUfsIOCallback(sio, DISK_OK);
    else if (!diskWriteIsComplete(fd))
        st->flags.writing = 1;
}

static void
storeUfsIOCallback(storeIOState *sio, int errflag)
{
    ufsstate_t *st = ufsState(sio);
    debug(79, 3) ("storeUfsIOCallback: errflag=%d\n", errflag);
    if (st->fd > -1) {
        file_close(st->fd);
        st->fd = -1;
        store_open_disk_fd--;
        if (sio->swap_dirn >= 0 && sio->swap_dirn < Config.cache_dir.n_configured) {
            ufsinfo_t *ufsinfo = static_cast<ufsinfo_t *>(Config.cache_dir.swapDirs[sio->swap_dirn].fsdata);
            if (ufsinfo)
                ufsinfo->open_files--;
        }
    }
    STIOCB *callback = sio->callback;
    void *their_data = sio->callback_data;
    sio->callback = nullptr;
    sio->callback_data = nullptr;
    if (callback && cbdataValid(their_data))
        callback(their_data, errflag, sio);
    cbdataUnlock(their_data);
    cbdataFree(sio);
}
