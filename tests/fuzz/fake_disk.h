/*
 * A cache directory for the store's fuzz targets: nothing is written, and
 * the swap file read back is `file`, handed out later, as a disk does, in
 * pieces of at most `read_limit` bytes (run `reads` to complete them).
 * Each target includes it once.
 */
#ifndef TENVO_FUZZ_FAKE_DISK_H
#define TENVO_FUZZ_FAKE_DISK_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <string>

#include "cbdata.h"
#include "debug.h"
#include "event.h"
#include "globals.h"
#include "mem.h"
#include "store.h"
#include "store_dir.h"

namespace {

CBDATA_TYPE(storeIOState);

std::string file;
size_t read_limit = 1;
std::deque<std::function<void()>> reads;

storeIOState *
fakeOpen(SwapDir *, StoreEntry *e, STFNCB *, STIOCB *cb, void *data)
{
    storeIOState *sio = cbdataAlloc(storeIOState);
    memset((void *)sio, 0, sizeof(*sio));
    sio->swap_filen = e->swap_filen;
    sio->e = e;
    sio->callback = cb;
    sio->callback_data = data;
    cbdataLock(data);
    return sio;
}

/* Nothing is created: new objects stay in memory. */
storeIOState *
fakeCreate(SwapDir *, StoreEntry *, STFNCB *, STIOCB *, void *)
{
    return nullptr;
}

void
fakeClose(SwapDir *, storeIOState *sio)
{
    STIOCB *cb = sio->callback;
    void *data = sio->callback_data;
    sio->callback = nullptr;
    if (cb && cbdataValid(data))
        cb(data, 0, sio);
    cbdataUnlock(data);
    cbdataFree(sio);
}

/* Completes later, as a disk does, and returns no more than read_limit. */
void
fakeRead(SwapDir *, storeIOState *, char *buf, size_t size, int64_t offset, STRCB *cb, void *data)
{
    cbdataLock(data);
    reads.push_back([=]() {
        ssize_t n = 0;
        if (offset >= 0 && (size_t)offset < file.size()) {
            n = (ssize_t)std::min({size, read_limit, file.size() - (size_t)offset});
            memcpy(buf, file.data() + offset, (size_t)n);
        }
        if (cbdataValid(data))
            cb(data, buf, n);
        cbdataUnlock(data);
    });
}

/* The same read split in two buffers: the first head_len bytes into head. */
void
fakeReadSplit(SwapDir *, storeIOState *, char *head, size_t head_len, char *buf, size_t size, int64_t offset,
              STRCB *cb, void *data)
{
    cbdataLock(data);
    reads.push_back([=]() {
        ssize_t n = 0;
        if (offset >= 0 && (size_t)offset < file.size()) {
            n = (ssize_t)std::min({head_len + size, read_limit, file.size() - (size_t)offset});
            const size_t first = std::min((size_t)n, head_len);
            memcpy(head, file.data() + offset, first);
            memcpy(buf, file.data() + offset + first, (size_t)n - first);
        }
        if (cbdataValid(data))
            cb(data, buf, n);
        cbdataUnlock(data);
    });
}

void
fakeWrite(SwapDir *, storeIOState *, char *buf, size_t, int64_t, FREE *free_func)
{
    if (free_func)
        free_func(buf);
}

void
fakeUnlink(SwapDir *, StoreEntry *)
{
}

int
fakeCheckload(SwapDir *, int)
{
    return 0;
}

void
fakeLogWrite(const SwapDir *, const StoreEntry *, int)
{
}

int
fakeSelect(const StoreEntry *)
{
    return 0;
}

SwapDir dir;

/*
 * The store with `dir` as its one cache directory.  The cache log is
 * formatted at `debug_options`, not kept (no log file would mean standard
 * error); `modules` sets up what the target needs before the store starts.
 */
void
setUpFakeDisk(const char *debug_options, void (*modules)(void) = nullptr)
{
    memInit();
    eventInit();
    cbdataInit();
    CBDATA_INIT_TYPE(storeIOState);
    _db_init("/dev/null", debug_options);
    opt_debug_stderr = -1;
    if (modules)
        modules();
    static char lru[] = "lru";
    static RemovalPolicySettings mem_policy_settings = {lru, nullptr};
    Config.memory_replacement_policy = &mem_policy_settings;
    storeFsInit();
    storeInit();
    memset((void *)&dir, 0, sizeof(dir));
    dir.type = "fake";
    dir.max_objsize = -1;
    dir.max_size = 1 << 20;
    dir.fs.blksize = 4096;
    dir.checkload = fakeCheckload;
    dir.obj.create = fakeCreate;
    dir.obj.open = fakeOpen;
    dir.obj.close = fakeClose;
    dir.obj.read = fakeRead;
    dir.obj.readsplit = fakeReadSplit;
    dir.obj.write = fakeWrite;
    dir.obj.unlink = fakeUnlink;
    dir.log.write = fakeLogWrite;
    Config.cache_dir.swapDirs = &dir;
    Config.cache_dir.n_configured = 1;
    Config.cache_dir.n_allocated = 1;
    storeDirSelectSwapDir = fakeSelect;
    store_maxobjsize = -1;
    Config.maximum_object_size = 1LL << 40;
}

} // namespace

#endif
