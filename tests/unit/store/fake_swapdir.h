/*
 * A cache directory type for the reader and swap-out tests: object files
 * are strings in memory, writes complete at once, reads complete when the
 * test runs them (as a real disk's would, later), and a close calls back at
 * once.
 */
#ifndef TENVO_FAKE_SWAPDIR_H
#define TENVO_FAKE_SWAPDIR_H

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>

#include "cache_cf.h"
#include "cbdata.h"
#include "debug.h"
#include "event.h"
#include "globals.h"
#include "mem.h"
#include "store.h"
#include "store_dir.h"
#include "store_swapmeta.h"

namespace fakedir {

CBDATA_TYPE(storeIOState);

struct Disk {
    std::map<int, std::string> files;
    std::deque<std::function<void()>> reads; /* completions not yet delivered */
    int next_filen = 1;
    bool fail_create = false;
    int closes = 0;
    int reads_asked = 0; /* reads asked of the directory, delivered or not */
    int split_reads = 0; /* of them, reads split in two buffers */
    size_t last_split = 0; /* the first part of the last split read */
    int unlinks = 0;
    int journal_adds = 0;
};

inline Disk *&
disk()
{
    static Disk *d = nullptr;
    return d;
}

/*
 * Writes e's object file as swap-out leaves it: the metadata list packed
 * (the list is freed), then object; the entry names the file.  Returns the
 * size of the packed metadata.
 */
inline int
putObject(Disk *d, StoreEntry *e, tlv *meta, const std::string &object)
{
    int hdr_len = 0;
    char *hdr = storeSwapMetaPack(meta, &hdr_len);
    storeSwapTLVFree(meta);
    const int filen = d->next_filen++;
    d->files[filen] = std::string(hdr, (size_t)hdr_len) + object;
    xfree(hdr);
    e->swap_dirn = 0;
    e->swap_filen = filen;
    e->swap_file_sz = d->files[filen].size();
    return hdr_len;
}

inline storeIOState *
newSio(StoreEntry *e, int filen, STIOCB *cb, void *data)
{
    storeIOState *sio = cbdataAlloc(storeIOState);
    memset((void *)sio, 0, sizeof(*sio));
    sio->swap_dirn = 0;
    sio->swap_filen = filen;
    sio->e = e;
    sio->callback = cb;
    sio->callback_data = data;
    cbdataLock(data);
    return sio;
}

inline storeIOState *
create(SwapDir *, StoreEntry *e, STFNCB *, STIOCB *cb, void *data)
{
    if (disk()->fail_create)
        return nullptr;
    const int filen = disk()->next_filen++;
    disk()->files[filen] = "";
    return newSio(e, filen, cb, data);
}

inline storeIOState *
open(SwapDir *, StoreEntry *e, STFNCB *, STIOCB *cb, void *data)
{
    if (!disk()->files.count(e->swap_filen))
        return nullptr;
    return newSio(e, e->swap_filen, cb, data);
}

inline void
close(SwapDir *, storeIOState *sio)
{
    disk()->closes++;
    STIOCB *cb = sio->callback;
    void *data = sio->callback_data;
    sio->callback = nullptr;
    if (cb && cbdataValid(data))
        cb(data, 0, sio);
    cbdataUnlock(data);
    cbdataFree(sio);
}

inline void
write(SwapDir *, storeIOState *sio, char *buf, size_t size, int64_t offset, FREE *free_func)
{
    std::string &f = disk()->files[sio->swap_filen];
    if (f.size() < (size_t)offset + size)
        f.resize((size_t)offset + size);
    f.replace((size_t)offset, size, buf, size);
    sio->offset = offset + (int64_t)size;
    if (free_func)
        free_func(buf);
}

inline void
read(SwapDir *, storeIOState *sio, char *buf, size_t size, int64_t offset, STRCB *cb, void *data)
{
    const int filen = sio->swap_filen;
    cbdataLock(data);
    disk()->reads_asked++;
    disk()->reads.push_back([=]() {
        const std::string &f = disk()->files[filen];
        ssize_t n = 0;
        if ((size_t)offset < f.size()) {
            n = (ssize_t)std::min(size, f.size() - (size_t)offset);
            memcpy(buf, f.data() + offset, (size_t)n);
        }
        if (cbdataValid(data))
            cb(data, buf, n);
        cbdataUnlock(data);
    });
}

/* A read split in two buffers: head_len bytes into head, the rest into buf. */
inline void
readsplit(SwapDir *, storeIOState *sio, char *head, size_t head_len, char *buf, size_t size, int64_t offset,
          STRCB *cb, void *data)
{
    const int filen = sio->swap_filen;
    cbdataLock(data);
    disk()->reads_asked++;
    disk()->split_reads++;
    disk()->last_split = head_len;
    disk()->reads.push_back([=]() {
        const std::string &f = disk()->files[filen];
        ssize_t n = 0;
        if ((size_t)offset < f.size()) {
            n = (ssize_t)std::min(head_len + size, f.size() - (size_t)offset);
            const size_t first = std::min((size_t)n, head_len);
            memcpy(head, f.data() + offset, first);
            memcpy(buf, f.data() + offset + first, (size_t)n - first);
        }
        if (cbdataValid(data))
            cb(data, buf, n);
        cbdataUnlock(data);
    });
}

inline void
unlink(SwapDir *, StoreEntry *e)
{
    disk()->unlinks++;
    disk()->files.erase(e->swap_filen);
}

inline int
checkload(SwapDir *, int)
{
    return 0;
}

inline void
logwrite(const SwapDir *, const StoreEntry *, int op)
{
    if (op == SWAP_LOG_ADD)
        disk()->journal_adds++;
}

inline int
selectDir(const StoreEntry *)
{
    return 0;
}

/* Puts one fake directory in place of the configured ones for a test's life. */
class Fixture : public testing::Test
{
  protected:
    void SetUp() override
    {
        memInit();
        static bool events_ready = false;
        if (!events_ready) {
            eventInit();
            events_ready = true;
        }
        cbdataInit();
        CBDATA_INIT_TYPE(storeIOState);
        opt_debug_stderr = -1;
        _db_init(nullptr, "ALL,0");
        static bool store_ready = false;
        if (!store_ready) {
            static char lru[] = "lru";
            static RemovalPolicySettings mem_policy_settings = {lru, nullptr};
            RemovalPolicySettings *const configured = Config.memory_replacement_policy;
            if (!configured)
                Config.memory_replacement_policy = &mem_policy_settings;
            /*
             * The policies are registered only while the store starts, so that
             * other tests in this executable may register them themselves.
             */
            const bool registered = storerepl_list == nullptr && storefs_list == nullptr;
            if (registered)
                storeFsInit();
            /* another test may have set up the table already: keep its entries */
            if (!store_table)
                storeInit();
            else if (!mem_policy)
                mem_policy = createRemovalPolicy(&mem_policy_settings);
            if (registered) {
                storeFsDone();
                xfree(storerepl_list);
                storerepl_list = nullptr;
                xfree(storefs_list);
                storefs_list = nullptr;
            }
            /* the setting is the configuration's to free, not ours */
            Config.memory_replacement_policy = configured;
            store_ready = true;
        }
        /* past the rebuild, unless a test says otherwise */
        store_dirs_rebuilding = 0;
        saved_config = Config.cache_dir;
        saved_select = storeDirSelectSwapDir;
        memset((void *)&dir, 0, sizeof(dir));
        dir.type = "fake";
        dir.index = 0;
        dir.max_objsize = -1;
        dir.max_size = 1 << 20;
        dir.fs.blksize = 4096;
        dir.checkload = checkload;
        dir.obj.create = create;
        dir.obj.open = open;
        dir.obj.close = close;
        dir.obj.read = read;
        dir.obj.readsplit = readsplit;
        dir.obj.write = write;
        dir.obj.unlink = unlink;
        dir.log.write = logwrite;
        Config.cache_dir.swapDirs = &dir;
        Config.cache_dir.n_configured = 1;
        Config.cache_dir.n_allocated = 1;
        storeDirSelectSwapDir = selectDir;
        saved_maxobjsize = store_maxobjsize;
        store_maxobjsize = -1;
        saved_max_object_size = Config.maximum_object_size;
        Config.maximum_object_size = 1LL << 40;
        disk() = &the_disk;
    }
    void TearDown() override
    {
        runReads();
        Config.cache_dir = saved_config;
        storeDirSelectSwapDir = saved_select;
        store_maxobjsize = saved_maxobjsize;
        Config.maximum_object_size = saved_max_object_size;
        disk() = nullptr;
    }
    /* A cachable entry under its public key, locked once and being fetched. */
    static StoreEntry *fetchingEntry(const char *url)
    {
        StoreEntry *e = new_StoreEntry(1, url, url);
        e->mem_obj->method = METHOD_GET;
        storeHashInsert(e, storeKeyPublic(url, METHOD_GET));
        e->lock_count = 1;
        e->store_status = STORE_PENDING;
        EBIT_SET(e->flags, ENTRY_CACHABLE);
        EBIT_SET(e->flags, ENTRY_VALIDATED);
        return e;
    }
    /* Delivers the disk reads queued so far, and those they queue. */
    void runReads()
    {
        while (!the_disk.reads.empty()) {
            auto f = the_disk.reads.front();
            the_disk.reads.pop_front();
            f();
        }
    }
    Disk the_disk;
    SwapDir dir;
    cache_dir_list_t saved_config;
    STDIRSELECT *saved_select = nullptr;
    int64_t saved_maxobjsize = -1;
    int64_t saved_max_object_size = 0;
};

} // namespace fakedir

#endif
