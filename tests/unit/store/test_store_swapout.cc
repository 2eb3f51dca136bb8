/*
 * Swap-out: what reaches the swap file, when, and what a finished or
 * failed swap-out leaves behind.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>

#include "fake_swapdir.h"
#include "stat.h"
#include "stmem.h"
#include "store.h"
#include "store_client.h"
#include "store_key_md5.h"
#include "store_swapmeta.h"
#include "store_swapout.h"

namespace {

class SwapOutTest : public fakedir::Fixture
{
  protected:
    /* A cachable entry under its public key, being fetched. */
    StoreEntry *pendingEntry()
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
    e->timestamp = 0x01020304;
    e->lastref = 0x11223344;
    e->expires = -1;
    e->lastmod = 0x10;
    e->refcount = 0x0102;
    append(e, 100);
    e->refcount = 0x0102;
    e->lastref = 0x11223344;
    const uint16_t flags = e->flags;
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
    /* timestamp, lastref, expires, lastmod, swap_file_sz (0 at start), refcount, flags */
    std::string std_block("\x04\x03\x02\x01\x44\x33\x22\x11\xff\xff\xff\xff\x10\x00\x00\x00\x00\x00\x00\x00\x02\x01",
                          22);
    std_block += (char)(flags & 0xff);
    std_block += (char)(flags >> 8);
    EXPECT_EQ(f.substr(31, 24), std_block);
    EXPECT_EQ(f.substr(55, 15), std::string("\x04\x0a\x00\x00\x00http://a/\x00", 15));
    /* the size is known because the object was complete when swap-out began */
    EXPECT_EQ(f.substr(70, 9), std::string("\x0a\x04\x00\x00\x00\x64\x00\x00\x00", 9));
    EXPECT_EQ(f.substr(79), std::string(100, 'x'));
    EXPECT_EQ(the_disk.journal_adds, 1);
    EXPECT_EQ(statCounter.swap.outs, outs + 1);
    /* the swap-out's own lock is gone */
    EXPECT_EQ(e->lock_count, 1);
    done(e);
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
    StoreEntry *e = pendingEntry();
    e->mem_obj->vary_headers = xstrdup("accept=\"xy\""); /* 11 characters */
    append(e, 4096);
    ASSERT_EQ(e->swap_status, SWAPOUT_WRITING);
    /* 70 + (5 + 12) */
    ASSERT_EQ(e->mem_obj->swap_hdr_sz, 87u);
    EXPECT_EQ(file(e).substr(70, 17), std::string("\x08\x0c\x00\x00\x00" "accept=\"xy\"\x00", 17));
    done(e);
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

TEST_F(SwapOutTest, ObjectPastTwoGigabytesStopsBeingCachedButKeepsFlowing)
{
    CBDATA_INIT_TYPE(Got);
    StoreEntry *e = pendingEntry();
    Got *g = cbdataAlloc(Got);
    new (g) Got();
    store_client *sc = storeClientRegister(e, g);
    append(e, 4096);
    ASSERT_EQ(e->swap_status, SWAPOUT_WRITING);
    /* an object that has grown past the limit, without holding 2 GB here */
    MemObject *mem = e->mem_obj;
    const int64_t real_hi = mem->inmem_hi;
    mem->inmem_hi = STORE_SWAP_OBJECT_MAX + 1;
    storeSwapOut(e);
    mem->inmem_hi = real_hi;
    EXPECT_FALSE(EBIT_TEST(e->flags, ENTRY_ABORTED));
    EXPECT_TRUE(EBIT_TEST(e->flags, RELEASE_REQUEST));
    EXPECT_FALSE(EBIT_TEST(e->flags, ENTRY_CACHABLE));
    EXPECT_EQ(e->store_status, STORE_PENDING);
    EXPECT_EQ(mem->swapout.sio, nullptr);
    EXPECT_EQ(the_disk.journal_adds, 0);
    /* no longer found under its public key */
    EXPECT_EQ(storeGetPublic(url, METHOD_GET), nullptr);
    /* the reader still gets the object */
    storeClientCopy(sc, e, 0, 0, 4096, gotBuf, gotData, g);
    EXPECT_EQ(g->data, std::string(4096, 'x'));
    append(e, 10, 'w');
    storeClientCopy(sc, e, 4096, 4096, 4096, gotBuf, gotData, g);
    EXPECT_EQ(g->data.substr(4096), std::string(10, 'w'));
    storeComplete(e);
    EXPECT_EQ(the_disk.journal_adds, 0);
    storeClientUnregister(sc, e, g);
    g->~Got();
    cbdataFree(g);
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
