/*
 * Checks fixed-size object pools through their meters, idle stacks, chunks and log output. A freed
 * object either stays idle for reuse or goes back to the system or its chunk, depending on one
 * idle limit shared by all pools, which the fixture sets through Config and memConfigure. Pool
 * meters count objects while the global meter counts bytes, and many checks take differences
 * because the global one outlives a test. Reuse is last in, first out, which lets tests predict
 * the address they get back. Scenarios that end in an abort or exit run in a child process and
 * report through standard error, a log file or the exit code.
 */
#include <gtest/gtest.h>

#include "test_files.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "MemPool.h"
#include "debug.h"
#include "globals.h"
#include "list.h"
#include "mem.h"
#include "stmem.h"
#include "store.h"
#include "store_test_util.h"

namespace {

#ifdef TENVO_POOLS_DIRECT
// GTEST_SKIP returns from the function it stands in, so the macro has to be used directly in a
// test body and before its first check.
#define SKIP_WHEN_POOLS_DIRECT() GTEST_SKIP() << "pools keep nothing idle in this build"
#else
#define SKIP_WHEN_POOLS_DIRECT() (void)0
#endif

/*
 * Pools start with nothing idle; the settings are put back afterwards and
 * every idle object is released.
 */
class PoolLayer : public testing::Test
{
  protected:
    int saved_on = 0;
    int64_t saved_limit = 0;
    // Stays empty until openLog succeeds; TearDown takes a non-empty path as the sign that logging
    // must be redirected and the file removed.
    std::string log;
    // Pools listed here are destroyed by TearDown, so a test must not destroy one of them itself.
    std::vector<MemPool *> made;

    void SetUp() override
    {
        memInit();
        saved_on = Config.memory_pools;
        saved_limit = Config.memory_pools_limit;
        setLimit(0, 0);
        // With pools off, memConfigure has released whatever earlier tests left idle, so the tests
        // can check the global idle level as an absolute number.
        ASSERT_EQ(TheMeter.idle.level, 0);
    }
    void TearDown() override
    {
        // A test has to give its objects back before it ends, since the pools go away here, ahead
        // of the settings.
        for (MemPool *p : made)
            memPoolDestroy(p);
        setLimit(0, 0);
        // Written straight to Config without memConfigure, so the saved settings do not take
        // effect at once and the idle limit stays 0.
        Config.memory_pools = saved_on;
        Config.memory_pools_limit = saved_limit;
        mem_idle_limit = 0;
        if (!log.empty()) {
            _db_init(nullptr, "ALL,1");
            unlink(log.c_str());
        }
    }
    static void setLimit(int on, int64_t limit)
    {
        // Config alone changes nothing: memConfigure turns the pair into mem_idle_limit and
        // shrinks the pools if needed. Off gives 0 whatever the limit says, and on with a limit of
        // 0 gives 2147483647.
        Config.memory_pools = on;
        Config.memory_pools_limit = limit;
        memConfigure();
    }
    MemPool *pool(const char *label, size_t size)
    {
        MemPool *p = memPoolCreate(label, size);
        made.push_back(p);
        return p;
    }
    void openLog(const char *options = "ALL,1")
    {
        // mkstemp writes the final name into its argument, so this must be a writable array and
        // not a string literal.
        char tmpl[] = "/tmp/tenvo-mempool-XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        // Only the name is needed from here on, since _db_init is given the path and not the
        // descriptor.
        close(fd);
        log = tmpl;
        _db_init(log.c_str(), options);
    }
    std::string logText() const { return readFile(log); }
};

} // namespace

TEST_F(PoolLayer, AllocAndFreeKeepTheMeters)
{
    MemPool *p = pool("test meters", 100);
    // The global figures include pools used before this test, so they are copied here and compared
    // as differences.
    const MemPoolMeter g = TheMeter;
    const gb_t traffic = mem_traffic_volume;
    const int calls_a = mem_pool_alloc_calls, calls_f = mem_pool_free_calls;
    EXPECT_FALSE(memPoolWasUsed(p));

    unsigned char *a = (unsigned char *)memPoolAlloc(p);
    void *b = memPoolAlloc(p);
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(a[i], 0);
    memset(a, 0xff, 100);
    EXPECT_TRUE(memPoolWasUsed(p));
    EXPECT_EQ(memPoolInUseCount(p), 2);
    EXPECT_EQ(memPoolInUseSize(p), 200u);
    // The pool's meter counts 2 objects where the global one counts 2 x 100 = 200 bytes.
    EXPECT_EQ(p->meter.alloc.level, 2);
    EXPECT_EQ(p->meter.total.count, 2u);
    EXPECT_EQ(TheMeter.inuse.level - g.inuse.level, 200);
    EXPECT_EQ(TheMeter.alloc.level - g.alloc.level, 200);
    EXPECT_EQ((int64_t)memTotalAllocated(), TheMeter.alloc.level);
    EXPECT_EQ(TheMeter.total.count - g.total.count, 2u);
    EXPECT_EQ(mem_traffic_volume.count - traffic.count, 2u);
    EXPECT_EQ(gb_to_double(&mem_traffic_volume) - gb_to_double(&traffic), 200.0);
    EXPECT_EQ(mem_pool_alloc_calls - calls_a, 2);

    /* the idle limit is 0: frees go back to the system */
    memPoolFree(p, a);
    memPoolFree(p, b);
    EXPECT_EQ(mem_pool_free_calls - calls_f, 2);
    EXPECT_EQ(memPoolInUseCount(p), 0);
    EXPECT_EQ(p->meter.alloc.level, 0);
    EXPECT_EQ(p->meter.idle.level, 0);
    // High-water marks survive the frees, which is why memPoolWasUsed still answers true when
    // nothing is in use.
    EXPECT_EQ(p->meter.alloc.hwater_level, 2);
    EXPECT_EQ(p->meter.inuse.hwater_level, 2);
    EXPECT_EQ(TheMeter.inuse.level, g.inuse.level);
    EXPECT_EQ(TheMeter.alloc.level, g.alloc.level);
    EXPECT_TRUE(memPoolWasUsed(p)); /* judged by the high-water mark */
}

TEST_F(PoolLayer, CallCountersWrapAtTheIntLimit)
{
    /* a busy cache passes 2^31 pool calls: the counters wrap, they do not overflow */
    MemPool *p = pool("test wrap", 16);
    const int saved_a = mem_pool_alloc_calls, saved_f = mem_pool_free_calls;
    // One allocation and one free move each counter a single step past INT_MAX, to INT_MIN.
    mem_pool_alloc_calls = mem_pool_free_calls = INT_MAX;
    memPoolFree(p, memPoolAlloc(p));
    EXPECT_EQ(mem_pool_alloc_calls, INT_MIN);
    EXPECT_EQ(mem_pool_free_calls, INT_MIN);
    // The saved values are put back plus one, to account for the one pair of calls made here.
    mem_pool_alloc_calls = saved_a + 1;
    mem_pool_free_calls = saved_f + 1;
}

TEST_F(PoolLayer, FreedObjectsStayIdleAndComeBackZeroed)
{
    SKIP_WHEN_POOLS_DIRECT();
    setLimit(1, 0); /* on, no limit given: unlimited */
    EXPECT_EQ(mem_idle_limit, 2147483647);
    MemPool *p = pool("test reuse", 64);
    const gb_t saved = TheMeter.saved;
    unsigned char *a = (unsigned char *)memPoolAlloc(p);
    memset(a, 0xab, 64);
    memPoolFree(p, a);
    EXPECT_EQ(p->meter.idle.level, 1);
    EXPECT_EQ(p->meter.alloc.level, 1);
    EXPECT_EQ(TheMeter.idle.level, 64);
    EXPECT_EQ(p->pstack.count, 1);

    unsigned char *b = (unsigned char *)memPoolAlloc(p);
    // The stack hands back the object freed last, so the zero check below really looks at the
    // bytes that held 0xab.
    EXPECT_EQ(b, a);
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(b[i], 0) << i;
    EXPECT_EQ(p->meter.idle.level, 0);
    EXPECT_EQ(p->meter.alloc.level, 1);
    // An allocation served from the idle stack counts as saved and also in the total: two
    // allocations, one of them saved, worth 64 bytes.
    EXPECT_EQ(p->meter.saved.count, 1u);
    EXPECT_EQ(p->meter.total.count, 2u);
    EXPECT_EQ(TheMeter.saved.count - saved.count, 1u);
    EXPECT_EQ(gb_to_double(&TheMeter.saved) - gb_to_double(&saved), 64.0);
    EXPECT_EQ(TheMeter.idle.level, 0);
    memPoolFree(p, b);
}

/*
 * A scratch buffer inside an object keeps what its last user wrote there;
 * every byte around it comes back zeroed, from the idle stack and from a
 * chunk alike.
 */
TEST_F(PoolLayer, ReusedObjectsAreZeroedAroundTheirScratchBuffer)
{
    SKIP_WHEN_POOLS_DIRECT();
    setLimit(1, 0);
    struct Case {
        size_t offset;
        size_t size;
        bool chunked;
    } cases[] = {{0, 96, false}, {0, 64, false}, {16, 64, false}, {32, 64, false}, {0, 64, true}, {16, 64, true}};
    const size_t obj = 96;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << "+" << c.size << (c.chunked ? " chunked" : ""));
        MemPool *p = pool("test scratch", obj);
        // Chunking has to be chosen before the first allocation; a pool already in use refuses it.
        if (c.chunked)
            memPoolSetChunked(p);
        memPoolSetScratch(p, c.offset, c.size);
        unsigned char *a = (unsigned char *)memPoolAlloc(p);
        memset(a, 0xab, obj);
        memPoolFree(p, a);
        unsigned char *b = (unsigned char *)memPoolAlloc(p);
        ASSERT_EQ(b, a);
        for (size_t i = 0; i < obj; i++) {
            // The link exception matters only where the scratch range covers the first bytes, as
            // in {0, 64, true}. With an offset of 16 those bytes lie outside it and must be zero.
            const bool scratch = i >= c.offset && i < c.offset + c.size;
            /* a chunk links its free slots through their first bytes */
            const bool link = c.chunked && i < sizeof(void *);
            if (!scratch) {
                ASSERT_EQ(b[i], 0) << i;
            } else if (!link) {
                ASSERT_EQ(b[i], 0xab) << i;
            }
        }
        memPoolFree(p, b);
    }
}

/* The store's pages and the I/O buffers skip only their data: a page's length and link come back zero. */
TEST_F(PoolLayer, StorePagesComeBackWithTheirCountsZeroed)
{
    SKIP_WHEN_POOLS_DIRECT();
    setLimit(1, 0);
    mem_node *n = static_cast<mem_node *>(memAllocate(MEM_MEM_NODE));
    // Fills the whole node, fields included, so a count or link that was not cleared on reuse
    // would show as 0xcd bytes.
    memset(n, 0xcd, sizeof(*n));
    memFree(n, MEM_MEM_NODE);
    mem_node *m = static_cast<mem_node *>(memAllocate(MEM_MEM_NODE));
    ASSERT_EQ(m, n);
    EXPECT_EQ(m->len, 0);
    EXPECT_EQ(m->uses, 0);
    EXPECT_EQ(m->next, nullptr);
    memFree(m, MEM_MEM_NODE);
    // The scratch range of a 4 KB buffer is its full size, so reuse need not clear any of it.
    EXPECT_EQ(MemPools[MEM_4K_BUFFER]->scratch_size, 4096u);
}

TEST_F(PoolLayer, DirectBuildKeepsNothingIdle)
{
#ifndef TENVO_POOLS_DIRECT
    GTEST_SKIP() << "only the direct build bypasses the idle stacks";
#endif
    setLimit(1, 0);
    MemPool *p = pool("test direct", 64);
    void *a = memPoolAlloc(p);
    memPoolFree(p, a);
    // Although pools are on with no limit, the freed object is gone from the idle and the
    // allocated level alike.
    EXPECT_EQ(p->meter.idle.level, 0);
    EXPECT_EQ(p->meter.alloc.level, 0);
    EXPECT_EQ(p->pstack.count, 0);
    EXPECT_EQ(TheMeter.idle.level, 0);
    void *b = memPoolAlloc(p);
    EXPECT_EQ(p->meter.saved.count, 0u);
    memPoolFree(p, b);
}

TEST_F(PoolLayer, IdleLimitIsSharedByAllPools)
{
    SKIP_WHEN_POOLS_DIRECT();
    // The limit is 1048576 bytes over all pools together, not for each pool.
    setLimit(1, 1 << 20);
    MemPool *big = pool("test big", 256 * 1024);
    MemPool *small = pool("test small", 16);
    std::vector<void *> objs;
    for (int i = 0; i < 5; i++)
        objs.push_back(memPoolAlloc(big));
    void *s = memPoolAlloc(small);
    /* four 256 KB objects fill 1 MB exactly: they stay idle */
    for (int i = 0; i < 4; i++)
        memPoolFree(big, objs[i]);
    EXPECT_EQ(big->meter.idle.level, 4);
    EXPECT_EQ(TheMeter.idle.level, 1 << 20);
    /* beyond the limit, frees release memory, in any pool */
    memPoolFree(big, objs[4]);
    EXPECT_EQ(big->meter.idle.level, 4);
    EXPECT_EQ(big->meter.alloc.level, 4);
    // Even 16 bytes are too many while the big pool fills the limit: the check uses the shared
    // total, not the pool's own share.
    memPoolFree(small, s);
    EXPECT_EQ(small->meter.idle.level, 0);
    EXPECT_EQ(small->meter.alloc.level, 0);
    EXPECT_EQ(TheMeter.idle.level, 1 << 20);
    /* taking one back makes room for the small one */
    void *again = memPoolAlloc(big);
    s = memPoolAlloc(small);
    memPoolFree(small, s);
    EXPECT_EQ(small->meter.idle.level, 1);
    // Idle now stands at 3 x 262144 + 16 = 786448 bytes. Another 262144 would make 1048592, which
    // is 16 over the limit, so the object is released and three stay.
    memPoolFree(big, again);
    EXPECT_EQ(big->meter.idle.level, 3);
    EXPECT_EQ(big->meter.alloc.level, 3);
}

TEST_F(PoolLayer, TurningPoolsOffReleasesEveryIdleObject)
{
    SKIP_WHEN_POOLS_DIRECT();
    setLimit(1, 0);
    MemPool *a = pool("test off a", 1000);
    MemPool *b = pool("test off b", 3000);
    void *x = memPoolAlloc(a), *y = memPoolAlloc(b), *held = memPoolAlloc(b);
    memPoolFree(a, x);
    memPoolFree(b, y);
    ASSERT_EQ(TheMeter.idle.level, 4000);
    // Opened before the limit changes, because the shrink messages are written while memConfigure
    // runs inside setLimit.
    openLog();
    // The limit given here is not zero, yet being off wins: the idle limit becomes 0 and both idle
    // objects go.
    setLimit(0, 1 << 20);
    EXPECT_EQ(mem_idle_limit, 0);
    EXPECT_EQ(TheMeter.idle.level, 0);
    EXPECT_EQ(a->meter.alloc.level, 0);
    // The object still held by the caller is not idle, so shrinking leaves it counted until it is
    // freed below.
    EXPECT_EQ(b->meter.alloc.level, 1);
    EXPECT_EQ(b->pstack.count, 0);
    const std::string text = logText();
    EXPECT_NE(text.find("| Shrinking idle mem pools to 0.00 MB\n"), std::string::npos) << text;
    // Sizes are rounded up to whole kilobytes: the 4000 idle bytes show as 4 KB.
    EXPECT_NE(text.find("| memShrink: started with 4 KB goal: 0 KB\n"), std::string::npos) << text;
    EXPECT_NE(text.find("| memShrink: 2nd phase done with 0 KB left\n"), std::string::npos) << text;
    memPoolFree(b, held);
    EXPECT_EQ(b->meter.alloc.level, 0);
}

TEST_F(PoolLayer, LoweringTheLimitShrinksEveryPoolToItsShare)
{
    SKIP_WHEN_POOLS_DIRECT();
    setLimit(1, 1000000);
    MemPool *a = pool("test share a", 1000);
    MemPool *b = pool("test share b", 2000);
    std::vector<void *> xa, xb;
    for (int i = 0; i < 600; i++)
        xa.push_back(memPoolAlloc(a));
    for (int i = 0; i < 200; i++)
        xb.push_back(memPoolAlloc(b));
    for (void *o : xa)
        memPoolFree(a, o);
    for (void *o : xb)
        memPoolFree(b, o);
    // 600 x 1000 + 200 x 2000 bytes meet the limit exactly, so none of the freed objects has been
    // released yet.
    ASSERT_EQ(TheMeter.idle.level, 1000000);

    openLog();
    setLimit(1, 500000);
    EXPECT_EQ(mem_idle_limit, 500000);
    /* each keeps goal x its idle objects / idle bytes */
    EXPECT_EQ(a->meter.idle.level, 300);
    EXPECT_EQ(b->meter.idle.level, 100);
    EXPECT_EQ(a->pstack.count, 300);
    EXPECT_EQ(TheMeter.idle.level, 500000);
    const std::string text = logText();
    const char *lines[] = {
        "| Shrinking idle mem pools to 0.48 MB\n",
        "| memShrink: started with 977 KB goal: 489 KB\n",
        "| memShrink: 1st phase done with 489 KB left\n",
        "| memShrink: 2nd phase done with 489 KB left\n",
    };
    size_t at = 0;
    for (const char *l : lines) {
        // Searching on from the previous match makes the order of the lines part of the check;
        // after a miss the position stays, so the remaining lines are still looked for.
        size_t found = text.find(l, at);
        EXPECT_NE(found, std::string::npos) << l << "\nin:\n" << text;
        if (found != std::string::npos)
            at = found;
    }

    /* raising the limit releases nothing and keeps nothing more at once */
    setLimit(1, 2000000);
    EXPECT_EQ(TheMeter.idle.level, 500000);
    EXPECT_EQ(mem_idle_limit, 2000000);
}

TEST_F(PoolLayer, ShrinkOnePool)
{
    SKIP_WHEN_POOLS_DIRECT();
    setLimit(1, 0);
    MemPool *p = pool("test shrink", 10);
    void *o[5];
    for (auto &x : o)
        x = memPoolAlloc(p);
    for (auto &x : o)
        memPoolFree(p, x);
    // The second argument is the number of idle objects to keep, not a byte count: 2 objects of 10
    // bytes leave 20.
    memPoolShrink(p, 2);
    EXPECT_EQ(p->meter.idle.level, 2);
    EXPECT_EQ(p->meter.alloc.level, 2);
    EXPECT_EQ(TheMeter.idle.level, 20);
    memPoolShrink(p, 5); /* already below */
    EXPECT_EQ(p->meter.idle.level, 2);
    memPoolShrink(p, 0);
    EXPECT_EQ(p->pstack.count, 0);
    EXPECT_EQ(TheMeter.idle.level, 0);
}

/* Destroying a pool must not strand its idle objects or their bytes in the meters. */
TEST_F(PoolLayer, DestroyReleasesIdleObjectsAndEmptiesTheSlot)
{
    setLimit(1, 0);
    const int64_t alloc0 = TheMeter.alloc.level;
    // Created without the fixture's helper because the test destroys the pool itself; a listed
    // pool would be destroyed a second time in TearDown.
    MemPool *p = memPoolCreate("test destroy", 500);
    int slot = -1;
    for (int i = 0; i < Pools.count; i++)
        if (Pools.items[i] == p)
            slot = i;
    ASSERT_GE(slot, 0);
    const int count = Pools.count;
    void *a = memPoolAlloc(p), *b = memPoolAlloc(p);
    memPoolFree(p, a);
    memPoolFree(p, b);
    memPoolDestroy(p);
    // The slot is set to null and the list keeps its length, so code that walks Pools.items has to
    // expect null entries.
    EXPECT_EQ(Pools.items[slot], nullptr);
    EXPECT_EQ(Pools.count, count);
    EXPECT_EQ(TheMeter.idle.level, 0);
    EXPECT_EQ(TheMeter.alloc.level, alloc0);
}

TEST_F(PoolLayer, DescribeLogsInUse)
{
    MemPool *p = pool("describe pool", 1000);
    void *o[3];
    for (auto &x : o)
        x = memPoolAlloc(p);
    openLog("ALL,1 63,2");
    memPoolDescribe(p);
    EXPECT_NE(logText().find("| describe pool       :      3 x 1000 bytes =     3 KB\n"), std::string::npos)
        << logText();
    for (auto &x : o)
        memPoolFree(p, x);
}

/* 32-bit levels would wrap once pools hold 2 GiB. */
TEST_F(PoolLayer, MetersHoldMoreThanTwoGigabytes)
{
    const size_t gib = (size_t)1 << 30;
    MemPool *p = pool("test huge", gib);
    { ReportEntry warm; } /* the report entry's modules keep what they set up */
    const int64_t inuse0 = TheMeter.inuse.level;
    void *o[3];
    for (auto &x : o)
        x = memPoolAlloc(p); /* untouched pages: nothing is really used */
    // 3 x 2^30 = 3221225472 is above the signed 32-bit maximum of 2147483647, so a level of that
    // width could not hold it.
    EXPECT_EQ(TheMeter.inuse.level - inuse0, 3 * (int64_t)gib);
    EXPECT_GE(memTotalAllocated(), 3 * gib);
    EXPECT_EQ(memPoolInUseSize(p), 3 * gib);
    {
        ReportEntry e;   /* released before the level is checked again */
        memReport(e.get());
        // The report gives totals in kilobytes: 3 x 2^30 / 1024 = 3145728.
        EXPECT_NE(e.text().find("test huge           \t 1073741824\t 3\t 3145728\t 3145728\t "), std::string::npos)
            << e.text();
    }
    for (auto &x : o)
        memPoolFree(p, x);
    EXPECT_EQ(TheMeter.inuse.level, inuse0);
}

TEST(PoolLayerDeathTest, BrokenCallsAreAssertions)
{
    // No fixture prepares the pools for this test, so it calls memInit itself.
    memInit();
    _db_init(nullptr, "ALL,1"); /* the assertion report goes to standard error */
    MemPool *p = memPoolCreate("test death", 8);
    // The pattern accepts any line number, so edits to MemPool.cc do not break the match. The
    // later checks look only for the quoted condition.
    EXPECT_DEATH((void)memPoolCreate(nullptr, 8), "assertion failed: .*MemPool.cc:[0-9]+: \"label && obj_size\"");
    EXPECT_DEATH((void)memPoolCreate("x", 0), "\"label && obj_size\"");
    EXPECT_DEATH(memPoolFree(p, nullptr), "\"pool && obj\"");
    // The pool pointer merely serves as a non-null object, which leaves the missing pool as the
    // only broken argument.
    EXPECT_DEATH(memPoolFree(nullptr, p), "\"pool && obj\"");
    EXPECT_DEATH((void)memPoolAlloc(nullptr), "\"pool\"");
    memPoolDestroy(p);
}

/* A second start-up after memClean, in a child so the rest keep their pools. */
TEST(PoolLayerDeathTest, CleanDestroysUnusedPoolsAndReportsDirtyOnes)
{
    char tmpl[] = "/tmp/tenvo-memclean-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string path = tmpl;
    // The child leaves one object in use in "test dirty" and one in the wordlist pool, uses and
    // frees an intlist object, then cleans. Its memory is lost when it dies, so it writes its
    // findings to the log file for the parent to read. The second memInit fills the MemPools slots
    // again except those other modules create; memCheckInit then aborts on a missing one, so the
    // final exit is not reached and SIGABRT is the expected end.
    EXPECT_EXIT(
        {
            memInit();
            MemPool *dirty = memPoolCreate("test dirty", 100);
            MemPool *clean = memPoolCreate("test clean", 100);
            (void)memPoolAlloc(dirty);
            memFree(memAllocate<intlist>(MEM_INTLIST), MEM_INTLIST);
            void *held = memAllocate(MEM_WORDLIST);
            (void)held;
            int dirty_count = 0;
            for (int i = 0; i < Pools.count; i++)
                if (Pools.items[i] && memPoolInUseCount((MemPool *)Pools.items[i]))
                    dirty_count++;
            (void)clean;
            _db_init(path.c_str(), "ALL,1 63,2");
            memClean();
            fprintf(debug_log, "dirty=%d pools=%d acl=%d wordlist=%d intlist=%d\n", dirty_count, Pools.count,
                    MemPools[MEM_ACL] != nullptr, MemPools[MEM_WORDLIST] != nullptr, MemPools[MEM_INTLIST] != nullptr);
            Config.memory_pools = 1;
            mem_idle_limit = 0;
            memInit();
            memCheckInit(); /* dies: the pools other modules create are missing */
            exit(MemPools[MEM_ACL] && MemPools[MEM_ACL] != MemPools[MEM_WORDLIST] ? 0 : 3);
        },
        testing::KilledBySignal(SIGABRT), "");
    const std::string text = readFile(path);
    unlink(path.c_str());
    EXPECT_NE(text.find("| test dirty          :      1 x  100 bytes =     1 KB\n"), std::string::npos) << text;
    // One 16-byte object still shows as 1 KB, because the size is rounded up.
    EXPECT_NE(text.find("| wordlist            :      1 x   16 bytes =     1 KB\n"), std::string::npos) << text;
    // A pool with nothing in use is destroyed without a line of its own in the log.
    EXPECT_EQ(text.find("test clean"), std::string::npos) << text;
    size_t at = text.find("dirty=");
    ASSERT_NE(at, std::string::npos) << text;
    // Starting at -1 keeps a value that was not parsed from passing for a real 0 or 1.
    int dirty = -1, pools = -1, acl = -1, wl = -1, il = -1;
    ASSERT_EQ(sscanf(text.c_str() + at, "dirty=%d pools=%d acl=%d wordlist=%d intlist=%d", &dirty, &pools, &acl, &wl, &il),
              5);
    // The number of dirty pools comes from the child's own count before memClean, since memInit or
    // other code may leave pools in use that this test does not know of.
    EXPECT_NE(text.find("| memCleanModule: " + std::to_string(dirty) + " pools are left dirty\n"), std::string::npos)
        << text;
    // The pool list is empty after cleaning even though the wordlist pool itself lives on through
    // its MemPools slot.
    EXPECT_EQ(pools, 0);
    EXPECT_EQ(acl, 0);    /* destroyed: its slot is emptied */
    EXPECT_EQ(il, 0);     /* used, and destroyed once nothing is in use */
    EXPECT_EQ(wl, 1);     /* still in use: kept for the late free */
    EXPECT_NE(text.find("| Memory pools are 'on'; limit: 0.00 MB\n"), std::string::npos) << text;
    EXPECT_NE(text.find("mem.cc"), std::string::npos) << text;
    EXPECT_NE(text.find(": \"MemPools[t]\"\n"), std::string::npos) << text;
}

/* The modules that create the remaining pools, standing in for them. */
static void
createLaterPools(void)
{
    // memCheckInit aborts when one of these slots is empty. Slots already filled are left alone,
    // and the size of 32 is arbitrary because no object is taken from these pools here.
    const mem_type later[] = {MEM_FQDNCACHE_ENTRY, MEM_IPCACHE_ENTRY, MEM_IDNS_QUERY, MEM_EVENT};
    for (mem_type t : later)
        if (!MemPools[t])
            memDataInit(t, "test later", 32, 0);
}

TEST(PoolLayerDeathTest, CheckInitPassesOnceEveryPoolExists)
{
    // Exit code 0 needs two things: memCheckInit returns, and the two types named in the exit
    // expression have no pool. Those types must therefore be exempt from the check.
    EXPECT_EXIT(
        {
            _db_init(nullptr, "ALL,1");
            memInit();
            createLaterPools();
            memCheckInit();
            exit(MemPools[MEM_UNUSED_22] == nullptr && MemPools[MEM_NONE] == nullptr ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

/*
 * Chunked pools: objects side by side at their own size, zeroed every time
 * they are handed out, and chunks back to the system once emptied (one kept).
 */
TEST_F(PoolLayer, ChunkedPoolsPackObjectsAndReturnEmptiedChunks)
{
    SKIP_WHEN_POOLS_DIRECT();
    struct Case {
        size_t size;
        size_t stride;
    } cases[] = {{1, 8}, {8, 8}, {24, 24}, {36, 40}, {104, 104}, {200, 200}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        MemPool *p = pool("test chunked", c.size);
        memPoolSetChunked(p);
        const int64_t alloc0 = TheMeter.alloc.level;
        // A capacity above zero is the sign that chunking was accepted; the arithmetic below
        // depends on it.
        ASSERT_GT(p->chunk_capacity, 0u);
        // Three full chunks and five objects more, so a fourth chunk is needed for any capacity of
        // five or more.
        const size_t n = 3 * p->chunk_capacity + 5;
        std::vector<unsigned char *> objs;
        for (size_t i = 0; i < n; i++) {
            unsigned char *o = (unsigned char *)memPoolAlloc(p);
            ASSERT_EQ((uintptr_t)o % 8, 0u);
            for (size_t j = 0; j < c.size; j++)
                ASSERT_EQ(o[j], 0) << i;
            // Setting the lowest bit keeps the pattern from being zero, so bytes left over from an
            // earlier use cannot pass the zero check.
            memset(o, (int)(i & 0xff) | 1, c.size);
            objs.push_back(o);
        }
        /* within a chunk, the next object starts where the last one ends */
        EXPECT_EQ((size_t)(objs[1] - objs[0]), c.stride);
        EXPECT_EQ(p->chunk_count, 4);
        EXPECT_EQ(memPoolChunkedSize(p), 4 * 256 * 1024u);
        EXPECT_EQ(p->meter.alloc.level, (int64_t)n);
        // The meters count the requested size, without the padding or the unused rest of a chunk:
        // a 36-byte object adds 36, not 40.
        EXPECT_EQ(TheMeter.alloc.level - alloc0, (int64_t)(n * c.size));
        // Checked only after all objects are written, so that one reaching into another's bytes
        // has had its chance to do damage.
        for (size_t i = 0; i < n; i++)
            for (size_t j = 0; j < c.size; j++)
                ASSERT_EQ(objs[i][j], (unsigned char)((i & 0xff) | 1)) << i;

        /* every other object back (the idle limit is 0), then taken again: zeroed */
        for (size_t i = 0; i < n; i += 2)
            memPoolFree(p, objs[i]);
        // The objects with odd indexes still occupy all four chunks, so none can be returned yet.
        EXPECT_EQ(p->chunk_count, 4);
        for (size_t i = 0; i < n; i += 2) {
            objs[i] = (unsigned char *)memPoolAlloc(p);
            for (size_t j = 0; j < c.size; j++)
                ASSERT_EQ(objs[i][j], 0) << i;
        }
        EXPECT_EQ(p->chunk_count, 4) << "released slots are used before a new chunk";
        // The objects that were never freed must come through the release and reuse of their
        // neighbours unchanged.
        for (size_t i = 1; i < n; i += 2)
            for (size_t j = 0; j < c.size; j++)
                ASSERT_EQ(objs[i][j], (unsigned char)((i & 0xff) | 1)) << i;

        for (unsigned char *o : objs)
            memPoolFree(p, o);
        EXPECT_EQ(p->meter.alloc.level, 0);
        EXPECT_EQ(p->chunk_count, 1) << "one emptied chunk is kept";
        void *again = memPoolAlloc(p);
        EXPECT_EQ(p->chunk_count, 1);
        memPoolFree(p, again);
    }
}

/* A released slot in a chunk in use is taken before the empty chunk kept back. */
TEST_F(PoolLayer, ChunkedPoolFillsChunksInUseBeforeTheSpare)
{
    SKIP_WHEN_POOLS_DIRECT();
    MemPool *p = pool("test chunked spare", 24);
    memPoolSetChunked(p);
    const size_t cap = p->chunk_capacity;
    std::vector<void *> objs;
    // Exactly enough objects to fill three chunks, taken in order, so an index divided by the
    // capacity tells which chunk an object is in.
    for (size_t i = 0; i < 3 * cap; i++)
        objs.push_back(memPoolAlloc(p));
    // Clears the low 18 bits, so addresses within one aligned 256 KB block compare equal: 0x50010
    // and 0x7fff8 both give 0x40000.
    const auto chunkOf = [](const void *o) { return (uintptr_t)o & ~(uintptr_t)(256 * 1024 - 1); };
    ASSERT_EQ(p->chunk_count, 3);
    /* one slot of the second chunk released, then the first chunk emptied and kept */
    void *hole = objs[cap + 7];
    memPoolFree(p, hole);
    for (size_t i = 0; i < cap; i++)
        memPoolFree(p, objs[i]);
    // The first chunk is empty now, but as the only empty one it is kept, so the count does not
    // fall.
    EXPECT_EQ(p->chunk_count, 3);
    void *got = memPoolAlloc(p);
    // Taking the hole and not a slot of the spare keeps the empty chunk empty, so it can still be
    // given back later.
    EXPECT_EQ(got, hole);
    EXPECT_NE(chunkOf(got), chunkOf(objs[0]));
    /* the third chunk emptied as well: only one empty chunk stays */
    for (size_t i = 2 * cap; i < 3 * cap; i++)
        memPoolFree(p, objs[i]);
    EXPECT_EQ(p->chunk_count, 2);
    // The hole was handed out again, so its slot is freed through the new pointer; the original
    // entry names the same address and must not be freed as well.
    for (size_t i = cap; i < 2 * cap; i++)
        memPoolFree(p, i == cap + 7 ? got : objs[i]);
    EXPECT_EQ(p->chunk_count, 1);
    EXPECT_EQ(p->meter.alloc.level, 0);
}

/* Idle objects of a chunked pool keep their slots; shrinking gives them back to the chunks. */
TEST_F(PoolLayer, ChunkedPoolIdleObjectsAndShrink)
{
    SKIP_WHEN_POOLS_DIRECT();
    setLimit(1, 0);
    MemPool *p = pool("test chunked idle", 48);
    memPoolSetChunked(p);
    std::vector<void *> objs;
    for (size_t i = 0; i < 2 * p->chunk_capacity; i++)
        objs.push_back(memPoolAlloc(p));
    EXPECT_EQ(p->chunk_count, 2);
    for (void *o : objs) {
        memset(o, 0x5a, 48);
        memPoolFree(p, o);
    }
    EXPECT_EQ(p->meter.idle.level, (int64_t)objs.size());
    EXPECT_EQ(p->chunk_count, 2) << "idle objects hold their chunks";
    unsigned char *b = (unsigned char *)memPoolAlloc(p);
    // The idle stack is used before the chunks, and its top is the object freed last.
    EXPECT_EQ(b, objs.back());
    for (int j = 0; j < 48; j++)
        ASSERT_EQ(b[j], 0);
    memPoolFree(p, b);
    // Shrinking to zero hands the slots back to the chunks, which empties both: one is released
    // and the other is kept as the spare.
    memPoolShrink(p, 0);
    EXPECT_EQ(p->meter.idle.level, 0);
    EXPECT_EQ(p->meter.alloc.level, 0);
    EXPECT_EQ(TheMeter.idle.level, 0);
    EXPECT_EQ(p->chunk_count, 1);
}

/* Objects too large for a chunk to hold many, and pools already in use, stay as they are. */
TEST_F(PoolLayer, ChunkingIsRefusedWhereItWouldNotPay)
{
    SKIP_WHEN_POOLS_DIRECT();
    // At 64 KB, a 256 KB chunk could hold four objects at the very most.
    MemPool *big = pool("test chunked big", 64 * 1024);
    memPoolSetChunked(big);
    // A capacity of zero marks a pool that is not chunked; the request is dropped without an
    // error.
    EXPECT_EQ(big->chunk_capacity, 0u);
    void *o = memPoolAlloc(big);
    EXPECT_EQ(big->chunk_count, 0);
    memPoolFree(big, o);

    MemPool *used = pool("test chunked late", 32);
    void *u = memPoolAlloc(used);
    // The object already handed out did not come from a chunk, so switching now would leave the
    // pool with two kinds of object to release.
    memPoolSetChunked(used);
    EXPECT_EQ(used->chunk_capacity, 0u);
    memPoolFree(used, u);
}
