/*
 * Swap-out: what reaches the swap file, when, and what a finished or
 * failed swap-out leaves behind.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

#include "fake_swapdir.h"
#include "disk.h"
#include "stat.h"
#include "stmem.h"
#include "store.h"
#include "store_client.h"
#include "store_key_md5.h"
#include "store_swapmeta.h"
#include "store_swapout.h"
#include "test_files.h"

namespace {

class SwapOutTest : public fakedir::Fixture
{
  protected:
    /* A cachable entry under its public key, being fetched. */
    StoreEntry *pendingEntry()
    {
        return fetchingEntry(url);
    }
    void append(StoreEntry *e, size_t n, char c = 'x')
    {
        const std::string s(n, c);
        storeAppend(e, s.data(), (int)s.size());
    }
    void done(StoreEntry *e)
    {
        if (e->store_status == STORE_PENDING)
            storeComplete(e);
        EBIT_SET(e->flags, RELEASE_REQUEST);
        storeUnlockObject(e);
    }
    std::string file(StoreEntry *e) { return the_disk.files[e->swap_filen]; }
    const char *url = "http://a/"; /* 9 characters */
};

TEST_F(SwapOutTest, CompleteObjectIsWrittenBehindItsHeaderAndAccounted)
{
    StoreEntry *e = pendingEntry();
    const int outs = statCounter.swap.outs;
    const int64_t swap_size = store_swap_size;
    const int disk_objects = n_disk_objects;
    e->timestamp = 0x01020304;
    e->lastref = 0x11223344;
    e->expires = -1;
    e->lastmod = 0x10;
    e->refcount = 0x0102;
    append(e, 100);
    e->refcount = 0x0102;
    e->lastref = 0x11223344;
    storeComplete(e);
    ASSERT_EQ(e->swap_status, SWAPOUT_DONE);
    EXPECT_EQ(e->mem_obj->swapout.sio, nullptr);
    /* L = 5 + (5 + 16) + (5 + 24) + (5 + 10) + (5 + 4) = 79 */
    const std::string f = file(e);
    ASSERT_EQ(f.size(), 79u + 100u);
    EXPECT_EQ(e->mem_obj->swap_hdr_sz, 79u);
    EXPECT_EQ(e->swap_file_sz, 179u);
    EXPECT_EQ(f.substr(0, 5), std::string("\x03\x4f\x00\x00\x00", 5));
    EXPECT_EQ(f.substr(5, 5), std::string("\x03\x10\x00\x00\x00", 5));
    EXPECT_EQ(f.substr(10, 16), std::string((const char *)e->hash.key, 16));
    EXPECT_EQ(f.substr(26, 5), std::string("\x05\x18\x00\x00\x00", 5));
    /*
     * timestamp, lastref, expires, lastmod, swap_file_sz (0 at start),
     * refcount, flags (ENTRY_CACHABLE | ENTRY_VALIDATED = 0x0420)
     */
    EXPECT_EQ(f.substr(31, 24), std::string("\x04\x03\x02\x01\x44\x33\x22\x11\xff\xff\xff\xff"
                                            "\x10\x00\x00\x00\x00\x00\x00\x00\x02\x01\x20\x04",
                                            24));
    EXPECT_EQ(f.substr(55, 15), std::string("\x04\x0a\x00\x00\x00http://a/\x00", 15));
    /* the size is known because the object was complete when swap-out began */
    EXPECT_EQ(f.substr(70, 9), std::string("\x0a\x04\x00\x00\x00\x64\x00\x00\x00", 9));
    EXPECT_EQ(f.substr(79), std::string(100, 'x'));
    EXPECT_EQ(the_disk.journal_adds, 1);
    EXPECT_EQ(statCounter.swap.outs, outs + 1);
    /* 179 bytes take one 4096-byte block of the directory */
    EXPECT_EQ(dir.cur_size, 4);
    EXPECT_EQ(store_swap_size, swap_size + 4);
    EXPECT_EQ(n_disk_objects, disk_objects + 1);
    /* the swap-out's own lock is gone */
    EXPECT_EQ(e->lock_count, 1);
    done(e);
    /* the release takes back exactly what the swap-out added */
    EXPECT_EQ(dir.cur_size, 0);
    EXPECT_EQ(store_swap_size, swap_size);
    EXPECT_EQ(n_disk_objects, disk_objects);
}

TEST_F(SwapOutTest, RefusalAtCloseDropsTheFileWithTheEntry)
{
    StoreEntry *e = pendingEntry();
    const int outs = statCounter.swap.outs;
    append(e, 4096);
    ASSERT_EQ(e->swap_status, SWAPOUT_WRITING);
    const int filen = e->swap_filen;
    /* no longer cachable once it is written: a private key */
    storeSetPrivateKey(e);
    storeComplete(e);
    EXPECT_EQ(e->swap_status, SWAPOUT_DONE);
    EXPECT_EQ(the_disk.journal_adds, 0);
    EXPECT_TRUE(EBIT_TEST(e->flags, RELEASE_REQUEST));
    EXPECT_EQ(statCounter.swap.outs, outs + 1);
    EXPECT_EQ(e->lock_count, 1);
    done(e);
    EXPECT_EQ(the_disk.files.count(filen), 0u);
    EXPECT_EQ(dir.cur_size, 0);
}

/* A close that reports an error, as a failed write makes the type do. */
int close_errflag = 0;

void
failingClose(SwapDir *, storeIOState *sio)
{
    STIOCB *cb = sio->callback;
    void *data = sio->callback_data;
    sio->callback = nullptr;
    errno = ENOSPC;
    if (cb && cbdataValid(data))
        cb(data, close_errflag, sio);
    cbdataUnlock(data);
    cbdataFree(sio);
}

TEST_F(SwapOutTest, FailedCloseRemovesThePartialFileAndMarksTheEntry)
{
    const int64_t saved_total = Config.cache_swap_max_size;
    const int64_t saved_high = store_swap_high;
    const int64_t saved_low = store_swap_low;
    const int saved_pages = store_pages_max;
    for (int errflag : {DISK_ERROR, DISK_NO_SPACE_LEFT}) {
        SCOPED_TRACE(errflag);
        dir.cur_size = 8;
        dir.max_size = 1 << 20;
        dir.obj.close = failingClose;
        close_errflag = errflag;
        StoreEntry *e = pendingEntry();
        const int outs = statCounter.swap.outs;
        append(e, 4096);
        ASSERT_EQ(e->swap_status, SWAPOUT_WRITING);
        const int filen = e->swap_filen;
        const int unlinks = the_disk.unlinks;
        CacheLogFile log("ALL,1", "ALL,0");
        storeComplete(e);
        const std::string text = log.text();
        char line[128];
        snprintf(line, sizeof(line), "storeSwapOutFileClosed: dirno 0, swapfile %08X, errflag=%d\n\t", filen, errflag);
        EXPECT_NE(text.find(line), std::string::npos) << text;
        EXPECT_EQ(e->swap_status, SWAPOUT_NONE);
        EXPECT_EQ(e->swap_filen, -1);
        EXPECT_EQ(e->swap_dirn, -1);
        EXPECT_EQ(e->mem_obj->swapout.sio, nullptr);
        EXPECT_TRUE(EBIT_TEST(e->flags, RELEASE_REQUEST));
        EXPECT_EQ(the_disk.unlinks, unlinks + 1);
        EXPECT_EQ(the_disk.files.count(filen), 0u);
        EXPECT_EQ(the_disk.journal_adds, 0);
        EXPECT_EQ(statCounter.swap.outs, outs);
        EXPECT_EQ(e->lock_count, 1);
        if (errflag == DISK_NO_SPACE_LEFT) {
            /* the full directory is shrunk to what it holds and the limits follow */
            EXPECT_EQ(dir.max_size, 8);
            EXPECT_EQ(Config.cache_swap_max_size, 8);
            EXPECT_NE(text.find("WARNING: Shrinking cache_dir #0 to 8 KB\n"), std::string::npos) << text;
        } else {
            EXPECT_EQ(dir.max_size, 1 << 20);
            EXPECT_EQ(text.find("Shrinking"), std::string::npos) << text;
        }
        EXPECT_EQ(dir.cur_size, 8);
        done(e);
    }
    Config.cache_swap_max_size = saved_total;
    store_swap_high = saved_high;
    store_swap_low = saved_low;
    store_pages_max = saved_pages;
}

TEST_F(SwapOutTest, GrowingObjectIsWrittenInWholePages)
{
    StoreEntry *e = pendingEntry();
    append(e, 4095);
    EXPECT_EQ(e->swap_status, SWAPOUT_NONE);
    EXPECT_EQ(e->mem_obj->swapout.queue_offset, 0);
    append(e, 1, 'y');
    ASSERT_EQ(e->swap_status, SWAPOUT_WRITING);
    const size_t L = e->mem_obj->swap_hdr_sz;
    /* no size item while the object grows: 5 + 21 + 29 + 15 = 70 */
    EXPECT_EQ(L, 70u);
    EXPECT_EQ(file(e).size(), L + 4096);
    EXPECT_EQ(e->lock_count, 2);
    append(e, 4000, 'z');
    EXPECT_EQ(file(e).size(), L + 4096); /* less than a page waits */
    storeComplete(e);
    EXPECT_EQ(e->swap_status, SWAPOUT_DONE);
    EXPECT_EQ(file(e).substr(L), std::string(4095, 'x') + "y" + std::string(4000, 'z'));
    EXPECT_EQ(e->swap_file_sz, L + 8096);
    done(e);
}

TEST_F(SwapOutTest, VaryMarkIsTheLastItem)
{
    /* 11 characters: 5 + 12 bytes after the size item, when there is one */
    const std::string vary_item("\x08\x0c\x00\x00\x00" "accept=\"xy\"\x00", 17);
    for (bool complete : {false, true}) {
        SCOPED_TRACE(complete);
        StoreEntry *e = pendingEntry();
        e->mem_obj->vary_headers = xstrdup("accept=\"xy\"");
        if (complete) {
            append(e, 100);
            storeComplete(e);
            ASSERT_EQ(e->swap_status, SWAPOUT_DONE);
            ASSERT_EQ(e->mem_obj->swap_hdr_sz, 96u);
            EXPECT_EQ(file(e).substr(70, 9 + 17), std::string("\x0a\x04\x00\x00\x00\x64\x00\x00\x00", 9) + vary_item);
        } else {
            append(e, 4096);
            ASSERT_EQ(e->swap_status, SWAPOUT_WRITING);
            ASSERT_EQ(e->mem_obj->swap_hdr_sz, 87u);
            EXPECT_EQ(file(e).substr(70, 17), vary_item);
        }
        done(e);
    }
}

TEST_F(SwapOutTest, LargestDirectoryLimitHoldsBackAGrowingObject)
{
    store_maxobjsize = 20000;
    StoreEntry *e = pendingEntry();
    append(e, 19999);
    EXPECT_EQ(e->swap_status, SWAPOUT_NONE);
    append(e, 1);
    ASSERT_EQ(e->swap_status, SWAPOUT_WRITING);
    const size_t L = e->mem_obj->swap_hdr_sz;
    /* whole pages only: four of them, 3616 bytes wait */
    EXPECT_EQ(file(e).size(), L + 4 * 4096);
    /* once started, it again waits for 20000 unwritten bytes */
    append(e, 5000);
    EXPECT_EQ(file(e).size(), L + 4 * 4096);
    storeComplete(e);
    EXPECT_EQ(file(e).size(), L + 25000);
    EXPECT_EQ(e->swap_status, SWAPOUT_DONE);
    done(e);
    /* an object that completes below the limit is written at once */
    StoreEntry *small = pendingEntry();
    append(small, 5000);
    EXPECT_EQ(small->swap_status, SWAPOUT_NONE);
    storeComplete(small);
    EXPECT_EQ(small->swap_status, SWAPOUT_DONE);
    EXPECT_EQ(file(small).size(), small->mem_obj->swap_hdr_sz + 5000);
    done(small);
}

/*
 * With more disk files open than "max_open_disk_fds" allows, a swap-out that
 * has begun goes on for a complete entry, and for a pending one only while
 * its server read is deferred; one that has not begun is refused.
 */
TEST_F(SwapOutTest, TooManyDiskFilesOpen)
{
    const int saved_max = Config.max_open_disk_fds;
    const int saved_open = store_open_disk_fd;
    const int64_t saved_gap = Config.read_ahead_gap;
    Config.read_ahead_gap = 0;
    struct Case {
        const char *what;
        bool begun;
        bool deferred;
        bool complete;
        size_t written; /* object bytes in the file afterwards */
        bool released;
    } cases[] = {
        {"begun, pending", true, false, false, 4096, false},
        {"begun, pending, read deferred", true, true, false, 8192, false},
        {"begun, complete", true, false, true, 8292, false},
        {"not begun, complete", false, false, true, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Config.max_open_disk_fds = 0;
        store_open_disk_fd = 0;
        StoreEntry *e = pendingEntry();
        append(e, c.begun ? 4096 : 100);
        ASSERT_EQ(e->swap_status, c.begun ? SWAPOUT_WRITING : SWAPOUT_NONE);
        Config.max_open_disk_fds = 1;
        store_open_disk_fd = 2;
        if (c.deferred)
            EBIT_SET(e->flags, ENTRY_DEFER_READ);
        const int refused = store_check_cachable_hist.no.too_many_open_files;
        const int creates = store_io_stats.create.calls;
        append(e, 4096);
        if (c.complete) {
            append(e, 100);
            storeComplete(e);
        }
        if (c.begun) {
            EXPECT_EQ(file(e).size(), e->mem_obj->swap_hdr_sz + c.written);
        } else {
            EXPECT_EQ(e->swap_status, SWAPOUT_NONE);
            EXPECT_EQ(store_io_stats.create.calls, creates);
            EXPECT_EQ(store_check_cachable_hist.no.too_many_open_files, refused + 1);
        }
        EXPECT_EQ(EBIT_TEST(e->flags, RELEASE_REQUEST) != 0, c.released);
        EBIT_CLR(e->flags, ENTRY_DEFER_READ);
        Config.max_open_disk_fds = 0;
        store_open_disk_fd = 0;
        done(e);
    }
    Config.max_open_disk_fds = saved_max;
    store_open_disk_fd = saved_open;
    Config.read_ahead_gap = saved_gap;
}

TEST_F(SwapOutTest, FailedCreateLeavesTheEntryInMemory)
{
    StoreEntry *e = pendingEntry();
    the_disk.fail_create = true;
    append(e, 5000);
    EXPECT_EQ(e->swap_status, SWAPOUT_NONE);
    EXPECT_EQ(e->lock_count, 1);
    EXPECT_EQ(e->mem_obj->swapout.sio, nullptr);
    /* a later call may try again */
    the_disk.fail_create = false;
    append(e, 5000);
    EXPECT_EQ(e->swap_status, SWAPOUT_WRITING);
    done(e);
}

/* Reads the entry from memory through one reader. */
struct Got {
    std::string data;
    ssize_t last = 99;
};
CBDATA_TYPE(Got);
char gotBuf[4096];

void
gotData(void *data, char *buf, ssize_t size)
{
    Got *g = static_cast<Got *>(data);
    g->last = size;
    if (size > 0)
        g->data.append(buf, (size_t)size);
}

/*
 * The size guard is driven with a faked fill level: inmem_hi (and the
 * queued offset, so that fewer than a page's bytes seem to wait) is set to
 * the size under test for one call of the driver and put back at once, so
 * the pages really held stay consistent.
 */
void
swapOutAtSize(StoreEntry *e, int64_t hi)
{
    MemObject *mem = e->mem_obj;
    const int64_t real_hi = mem->inmem_hi;
    const int64_t real_queued = mem->swapout.queue_offset;
    mem->inmem_hi = hi;
    mem->swapout.queue_offset = hi - (real_hi - real_queued);
    storeSwapOut(e);
    mem->inmem_hi = real_hi;
    mem->swapout.queue_offset = real_queued;
}

TEST_F(SwapOutTest, ObjectPastTheOffsetLimitStopsBeingCachedButKeepsFlowing)
{
    CBDATA_INIT_TYPE(Got);
    StoreEntry *e = pendingEntry();
    Got *g = cbdataAlloc(Got);
    new (g) Got();
    store_client *sc = storeClientRegister(e, g);
    append(e, 4096);
    append(e, 100, 'v');
    ASSERT_EQ(e->swap_status, SWAPOUT_WRITING);
    const int filen = e->swap_filen;
    MemObject *mem = e->mem_obj;
    /* up to the limit itself it is still cached */
    swapOutAtSize(e, STORE_SWAP_OBJECT_MAX);
    EXPECT_TRUE(EBIT_TEST(e->flags, ENTRY_CACHABLE));
    EXPECT_FALSE(EBIT_TEST(e->flags, RELEASE_REQUEST));
    EXPECT_NE(mem->swapout.sio, nullptr);
    EXPECT_EQ(storeGetPublic(url, METHOD_GET), e);
    CacheLogFile log("ALL,1", "ALL,0");
    swapOutAtSize(e, STORE_SWAP_OBJECT_MAX + 1);
    EXPECT_NE(log.text().find("WARNING: preventing tenvo_off_t overflow for http://a/\n"), std::string::npos)
        << log.text();
    /* not aborted: it is still being fetched, only no longer cached */
    EXPECT_FALSE(EBIT_TEST(e->flags, ENTRY_ABORTED));
    EXPECT_EQ(e->store_status, STORE_PENDING);
    EXPECT_TRUE(EBIT_TEST(e->flags, RELEASE_REQUEST));
    EXPECT_FALSE(EBIT_TEST(e->flags, ENTRY_CACHABLE));
    EXPECT_EQ(mem->swapout.sio, nullptr);
    EXPECT_EQ(the_disk.journal_adds, 0);
    /* no longer found under its public key */
    EXPECT_EQ(storeGetPublic(url, METHOD_GET), nullptr);
    /* the reader still gets the whole object, what came before and after */
    storeClientCopy(sc, e, 0, 0, 4096, gotBuf, gotData, g);
    EXPECT_EQ(g->data, std::string(4096, 'x'));
    append(e, 10, 'w');
    storeClientCopy(sc, e, 4096, 4096, 4096, gotBuf, gotData, g);
    EXPECT_EQ(g->data.substr(4096), std::string(100, 'v') + std::string(10, 'w'));
    storeComplete(e);
    storeClientCopy(sc, e, 4206, 4206, 4096, gotBuf, gotData, g);
    EXPECT_EQ(g->last, 0); /* the end of the object, not an error */
    EXPECT_EQ(the_disk.journal_adds, 0);
    storeClientUnregister(sc, e, g);
    g->~Got();
    cbdataFree(g);
    done(e);
    /* the partial file went with the entry, and so did its space */
    EXPECT_EQ(the_disk.files.count(filen), 0u);
    EXPECT_EQ(dir.cur_size, 0);
}

TEST_F(SwapOutTest, ObjectCompletePastTheOffsetLimitIsNeverWritten)
{
    StoreEntry *e = pendingEntry();
    append(e, 100);
    ASSERT_EQ(e->swap_status, SWAPOUT_NONE);
    const int creates = store_io_stats.create.calls;
    /* were a file begun, it would stop short of the faked size: none is made */
    the_disk.fail_create = true;
    MemObject *mem = e->mem_obj;
    /* completes at a size whose offsets and journal size would wrap */
    const int64_t real_hi = mem->inmem_hi;
    mem->inmem_hi = 0x80000010LL;
    CacheLogFile log("ALL,1", "ALL,0");
    storeComplete(e);
    mem->inmem_hi = real_hi;
    mem->object_sz = real_hi;
    EXPECT_NE(log.text().find("WARNING: preventing tenvo_off_t overflow for http://a/\n"), std::string::npos)
        << log.text();
    EXPECT_EQ(store_io_stats.create.calls, creates);
    EXPECT_EQ(e->swap_status, SWAPOUT_NONE);
    EXPECT_FALSE(EBIT_TEST(e->flags, ENTRY_ABORTED));
    EXPECT_TRUE(EBIT_TEST(e->flags, RELEASE_REQUEST));
    EXPECT_EQ(storeGetPublic(url, METHOD_GET), nullptr);
    EXPECT_EQ(the_disk.journal_adds, 0);
    done(e);
}

} // namespace

namespace {

TEST_F(SwapOutTest, LaterReaderFollowsTheSwapOutAndIsServedFromMemory)
{
    CBDATA_INIT_TYPE(Got);
    StoreEntry *e = pendingEntry();
    Got *a = cbdataAlloc(Got);
    new (a) Got();
    Got *b = cbdataAlloc(Got);
    new (b) Got();
    store_client *sa = storeClientRegister(e, a);
    append(e, 4096);
    ASSERT_EQ(e->swap_status, SWAPOUT_WRITING);
    store_client *sb = storeClientRegister(e, b);
    EXPECT_EQ(sb->type, STORE_DISK_CLIENT);
    storeClientCopy(sb, e, 0, 0, sizeof(gotBuf), gotBuf, gotData, b);
    /* the swap file is opened, but the bytes still in memory come from there */
    EXPECT_NE(sb->swapin_sio, nullptr);
    EXPECT_EQ(b->data, std::string(4096, 'x'));
    EXPECT_TRUE(the_disk.reads.empty());
    append(e, 10, 'w');
    storeComplete(e);
    const int ins = statCounter.swap.ins;
    storeClientUnregister(sb, e, b);
    EXPECT_EQ(statCounter.swap.ins, ins + 1);
    storeClientUnregister(sa, e, a);
    EXPECT_EQ(e->swap_status, SWAPOUT_DONE);
    a->~Got();
    cbdataFree(a);
    b->~Got();
    cbdataFree(b);
    done(e);
}

} // namespace

namespace {

/* A close whose answer comes later, as a real disk's does once its writes drain. */
std::vector<std::function<void()>> late_closes;

void
lateClose(SwapDir *, storeIOState *sio)
{
    late_closes.push_back([sio]() mutable {
        STIOCB *cb = sio->callback;
        void *data = sio->callback_data;
        sio->callback = nullptr;
        if (cb && cbdataValid(data))
            cb(data, 0, sio);
        cbdataUnlock(data);
        cbdataFree(sio);
    });
}

TEST_F(SwapOutTest, FileClosedBeforeTheObjectIsCompleteFailsTheSwapOut)
{
    const struct {
        const char *name;
        bool late_close;
        std::function<void(StoreEntry *)> close_early;
    } cases[] = {
        {"grown past maximum_object_size", false,
         [](StoreEntry *e) {
             Config.maximum_object_size = 8192;
             storeAppend(e, std::string(8192, 'y').data(), 8192);
         }},
        {"past the offset limit", false, [](StoreEntry *e) { swapOutAtSize(e, STORE_SWAP_OBJECT_MAX + 1); }},
        {"aborted with bytes not yet written", false,
         [](StoreEntry *e) {
             storeAppend(e, "tail", 4);
             storeAbort(e);
         }},
        {"completed before the close reported back", true,
         [](StoreEntry *e) {
             Config.maximum_object_size = 8192;
             storeAppend(e, std::string(8192, 'y').data(), 8192);
             EXPECT_EQ(late_closes.size(), 1u);
             storeComplete(e);
             late_closes.back()();
             late_closes.clear();
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Config.maximum_object_size = 1LL << 40;
        dir.obj.close = c.late_close ? lateClose : fakedir::close;
        StoreEntry *e = pendingEntry();
        const int outs = statCounter.swap.outs;
        const int64_t swap_size = store_swap_size;
        const int disk_objects = n_disk_objects;
        const int unlinks = the_disk.unlinks;
        append(e, 4096);
        ASSERT_EQ(e->swap_status, SWAPOUT_WRITING);
        const int filen = e->swap_filen;
        ASSERT_EQ(the_disk.files.count(filen), 1u);
        c.close_early(e);
        /* the partial file is gone now, not when the entry goes */
        EXPECT_EQ(the_disk.files.count(filen), 0u);
        EXPECT_EQ(the_disk.unlinks, unlinks + 1);
        EXPECT_EQ(e->swap_status, SWAPOUT_NONE);
        EXPECT_EQ(e->swap_filen, -1);
        EXPECT_EQ(e->swap_dirn, -1);
        EXPECT_TRUE(EBIT_TEST(e->flags, RELEASE_REQUEST));
        EXPECT_EQ(e->mem_obj->swapout.sio, nullptr);
        /* nothing accounted, journalled or counted as a swap-out */
        EXPECT_EQ(dir.cur_size, 0);
        EXPECT_EQ(store_swap_size, swap_size);
        EXPECT_EQ(n_disk_objects, disk_objects);
        EXPECT_EQ(statCounter.swap.outs, outs);
        EXPECT_EQ(the_disk.journal_adds, 0);
        /* the swap-out's own lock went with the file */
        EXPECT_EQ(e->lock_count, 1);
        done(e);
        EXPECT_EQ(the_disk.unlinks, unlinks + 1);
    }
    dir.obj.close = fakedir::close;
}

} // namespace
