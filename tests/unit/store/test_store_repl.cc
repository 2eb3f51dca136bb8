/*
 * The lru and heap removal policies: purge order, locked entries passed
 * over and put back, walks, and the heap key functions.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "cache_cf.h"
#include "config/cf_test.h"
#include "debug.h"
#include "globals.h"
#include "list.h"
#include "mem.h"
#include "repl/heap/store_repl_heap.h"
#include "repl/lru/store_repl_lru.h"
#include "store.h"
#include "store_dir.h"

namespace {

/* Entries made by hand: the policies only read these fields. */
struct TestEntries {
    std::vector<std::unique_ptr<StoreEntry>> entries;
    std::vector<std::unique_ptr<MemObject>> mems;

    StoreEntry *make(time_t lastref, int refcount = 0, bool locked = false, bool with_mem = false)
    {
        auto e = std::make_unique<StoreEntry>();
        e->lastref = lastref;
        e->refcount = (uint16_t)refcount;
        e->lock_count = locked ? 1 : 0;
        e->store_status = STORE_OK;
        e->swap_status = SWAPOUT_NONE;
        e->swap_filen = -1;
        e->swap_dirn = -1;
        if (with_mem) {
            auto m = std::make_unique<MemObject>();
            e->mem_obj = m.get();
            mems.push_back(std::move(m));
        }
        entries.push_back(std::move(e));
        return entries.back().get();
    }
};

class ReplTest : public testing::Test
{
  protected:
    TestEntries t;
    RemovalPolicy *policy = nullptr;

    static void SetUpTestSuite()
    {
        _db_init(nullptr, "ALL,1");
        memInit();
        cbdataInit();
    }

    void SetUp() override { getCurrentTime(); }

    void TearDown() override
    {
        if (!policy)
            return;
        /* Empty the policy so that Free's checks hold. */
        for (auto &e : t.entries) {
            policy->Remove(policy, e.get(), &e->repl);
            if (e->mem_obj)
                policy->Remove(policy, e.get(), &e->mem_obj->repl);
        }
        policy->Free(policy);
    }

    RemovalPolicy *make(const char *type, const char *arg = nullptr)
    {
        RemovalPolicySettings s{};
        s.type = const_cast<char *>(type);
        wordlist w{const_cast<char *>(arg), nullptr};
        s.args = arg ? &w : nullptr;
        if (!storerepl_list) {
            storeReplAdd("lru", createRemovalPolicy_lru);
            storeReplAdd("heap", createRemovalPolicy_heap);
        }
        policy = createRemovalPolicy(&s);
        return policy;
    }

    void add(StoreEntry *e) { policy->Add(policy, e, &e->repl); }

    /* Every victim of one purge walk, in order, with the walk's counters. */
    std::vector<StoreEntry *> purge(int max_scan, int *scanned = nullptr, int *locked = nullptr)
    {
        std::vector<StoreEntry *> out;
        RemovalPurgeWalker *w = policy->PurgeInit(policy, max_scan);
        while (StoreEntry *e = w->Next(w))
            out.push_back(e);
        if (scanned)
            *scanned = w->scanned;
        if (locked)
            *locked = w->locked;
        w->Done(w);
        return out;
    }

    std::vector<const StoreEntry *> walk()
    {
        std::vector<const StoreEntry *> out;
        RemovalPolicyWalker *w = policy->WalkInit(policy);
        while (const StoreEntry *e = w->Next(w))
            out.push_back(e);
        w->Done(w);
        return out;
    }
};

TEST_F(ReplTest, LruPurgesOldestFirstAndRotatesLockedOnes)
{
    make("lru");
    StoreEntry *e[5];
    for (int i = 0; i < 5; i++)
        add(e[i] = t.make(100 + i, 0, i == 1 || i == 3));
    int scanned = 0, locked = 0;
    std::vector<StoreEntry *> v = purge(100, &scanned, &locked);
    EXPECT_EQ(v, (std::vector<StoreEntry *>{e[0], e[2], e[4]}));
    EXPECT_EQ(scanned, 5);
    EXPECT_EQ(locked, 2);
    for (StoreEntry *x : v)
        EXPECT_EQ(x->repl.data, nullptr);
    EXPECT_NE(e[1]->repl.data, nullptr);
    EXPECT_EQ(walk(), (std::vector<const StoreEntry *>{e[1], e[3]}));
}

TEST_F(ReplTest, LruPurgeStopsAtMaxScan)
{
    make("lru");
    StoreEntry *e[4];
    for (int i = 0; i < 4; i++)
        add(e[i] = t.make(i));
    int scanned = -1;
    EXPECT_TRUE(purge(0, &scanned).empty());
    EXPECT_EQ(scanned, 0);
    EXPECT_EQ(purge(2, &scanned), (std::vector<StoreEntry *>{e[0], e[1]}));
    EXPECT_EQ(scanned, 2);
    EXPECT_EQ(walk(), (std::vector<const StoreEntry *>{e[2], e[3]}));
}

TEST_F(ReplTest, LruPurgeOfOnlyLockedEntriesGoesRoundOnce)
{
    make("lru");
    StoreEntry *e[3];
    for (int i = 0; i < 3; i++)
        add(e[i] = t.make(i, 0, true));
    int scanned = 0, locked = 0;
    EXPECT_TRUE(purge(100, &scanned, &locked).empty());
    EXPECT_EQ(scanned, 3);
    EXPECT_EQ(locked, 3);
    EXPECT_EQ(walk(), (std::vector<const StoreEntry *>{e[0], e[1], e[2]}));
    /* A limit inside the list rotates it. */
    EXPECT_TRUE(purge(1).empty());
    EXPECT_EQ(walk(), (std::vector<const StoreEntry *>{e[1], e[2], e[0]}));
}

TEST_F(ReplTest, LruReferenceMovesToTheEndAndRemoveUnlinks)
{
    make("lru");
    StoreEntry *a = t.make(1), *b = t.make(2), *c = t.make(3), *d = t.make(4);
    add(a);
    add(b);
    add(c);
    add(d);
    policy->Referenced(policy, a, &a->repl);
    policy->Remove(policy, c, &c->repl);
    EXPECT_EQ(c->repl.data, nullptr);
    policy->Remove(policy, c, &c->repl); /* not in the policy: nothing */
    EXPECT_EQ(purge(100), (std::vector<StoreEntry *>{b, d, a}));
}

TEST_F(ReplTest, LruKeepsMemoryNodesInTheMemObject)
{
    make("lru");
    StoreEntry *a = t.make(1, 0, false, true), *b = t.make(2, 0, true, true);
    policy->Add(policy, a, &a->mem_obj->repl);
    policy->Add(policy, b, &b->mem_obj->repl);
    EXPECT_EQ(a->repl.data, nullptr);
    EXPECT_EQ(purge(10), (std::vector<StoreEntry *>{a}));
    EXPECT_EQ(a->mem_obj->repl.data, nullptr);
    EXPECT_NE(b->mem_obj->repl.data, nullptr);
}

TEST_F(ReplTest, LruStatsNamesTheOldestUnlockedEntry)
{
    make("lru");
    ReportEntry r;
    policy->Stats(policy, r.get());
    EXPECT_EQ(r.text(), "");
    add(t.make(tenvo_curtime - 10 * 86400, 0, true));
    add(t.make(tenvo_curtime - 86400 - 86400 / 2));
    policy->Stats(policy, r.get());
    EXPECT_EQ(r.text(), "LRU reference age: 1.50 days\n");
}

TEST_F(ReplTest, LruAddTwiceIsABrokenInvariant)
{
    make("lru");
    StoreEntry *a = t.make(1);
    add(a);
    EXPECT_DEATH(add(a), "!node->data");
}

TEST_F(ReplTest, HeapPurgesBySmallestKeyAndParksLockedEntries)
{
    make("heap", "LRU");
    StoreEntry *e50 = t.make(50), *e10 = t.make(10, 0, true), *e30 = t.make(30), *e20 = t.make(20, 0, true);
    for (StoreEntry *e : {e50, e10, e30, e20})
        add(e);
    std::vector<StoreEntry *> got;
    RemovalPurgeWalker *w = policy->PurgeInit(policy, 100);
    got.push_back(w->Next(w));
    /* Parked while the walk runs: held by the policy, off the heap. */
    EXPECT_EQ(e10->lock_count, 2);
    EXPECT_EQ(e10->repl.data, nullptr);
    got.push_back(w->Next(w));
    EXPECT_EQ(w->Next(w), nullptr);
    w->Done(w);
    EXPECT_EQ(got, (std::vector<StoreEntry *>{e30, e50}));
    EXPECT_EQ(e10->lock_count, 1);
    ASSERT_NE(e10->repl.data, nullptr);
    ASSERT_NE(e20->repl.data, nullptr);
    EXPECT_EQ(walk().size(), 2u);
    /* Unlocked, they come out in key order. */
    e10->lock_count = e20->lock_count = 0;
    EXPECT_EQ(purge(100), (std::vector<StoreEntry *>{e10, e20}));
}

/* The key a heap entry got when it was (re)inserted. */
double
keyOf(const StoreEntry *e)
{
    return static_cast<const heap_node *>(e->repl.data)->key;
}

TEST_F(ReplTest, HeapOfOnlyLockedEntriesEmptiesAndIsRestored)
{
    make("heap", "LFUDA");
    StoreEntry *e[3];
    for (int i = 0; i < 3; i++)
        add(e[i] = t.make(0, i + 1, true));
    EXPECT_TRUE(purge(100).empty());
    /* No victim: the age stays; every entry is back, keyed with that age. */
    double age = std::pow(1.0 + 1e-8, 3);
    for (int i = 0; i < 3; i++) {
        ASSERT_NE(e[i]->repl.data, nullptr);
        EXPECT_DOUBLE_EQ(keyOf(e[i]), age + (i + 1));
        EXPECT_EQ(e[i]->lock_count, 1);
    }
    EXPECT_EQ(walk().size(), 3u);
}

TEST_F(ReplTest, HeapAgeFollowsInsertionsAndTheLastVictim)
{
    /* LFUDA with no references keys an entry by the heap's age alone. */
    make("heap", "LFUDA");
    for (int i = 0; i < 1000; i++)
        add(t.make(0, 0));
    StoreEntry *probe = t.make(0, 0);
    add(probe);
    EXPECT_NEAR(keyOf(probe), std::pow(1.0 + 1e-8, 1000), 1e-12);
    policy->Remove(policy, probe, &probe->repl);

    StoreEntry *big = t.make(0, 50);
    add(big);
    double big_key = keyOf(big);
    /* Take every entry up to and including the one with 50 references. */
    RemovalPurgeWalker *w = policy->PurgeInit(policy, 0);
    StoreEntry *victim = nullptr;
    while ((victim = w->Next(w)) != big)
        ASSERT_NE(victim, nullptr);
    w->Done(w);
    add(probe);
    EXPECT_NEAR(keyOf(probe), big_key, 1e-9);
}

TEST_F(ReplTest, HeapDoesNotManageSpecialEntries)
{
    make("heap", "GDSF");
    StoreEntry *s = t.make(1);
    EBIT_SET(s->flags, ENTRY_SPECIAL);
    add(s);
    EXPECT_EQ(s->repl.data, nullptr);
    EXPECT_TRUE(walk().empty());
}

TEST_F(ReplTest, HeapKeyWordsAndTheirFallback)
{
    {
        LogCapture log(1);
        make("heap");
        EXPECT_NE(log.text().find("createRemovalPolicy_heap: No key type specified. Using LRU\n"), std::string::npos);
    }
    StoreEntry *a = t.make(30, 100), *b = t.make(20, 1);
    add(a);
    add(b);
    EXPECT_EQ(purge(10), (std::vector<StoreEntry *>{b, a}));
    policy->Free(policy);
    policy = nullptr;
    LogCapture log(0);
    make("heap", "gdsf");
    EXPECT_NE(log.text().find("createRemovalPolicy_heap: Unknown key type \"gdsf\". Using LRU\n"), std::string::npos);
    EXPECT_EQ(policy->Referenced, nullptr);
    EXPECT_EQ(policy->Stats, nullptr);
}

TEST_F(ReplTest, HeapKeyFunctions)
{
    time_t now = tenvo_curtime;
    TestEntries t2;
    /* LFUDA: refcount + age - tie, tie from how long ago the last reference was */
    struct {
        time_t lastref;
        double tie;
    } lfuda[] = {
        {0, 0.0},
        {now + 100, 0.0},
        {now - 86400, 1.0 - std::exp(-1.0)},
    };
    for (auto &c : lfuda) {
        StoreEntry *e = t2.make(c.lastref, 3);
        EXPECT_DOUBLE_EQ(HeapKeyGen_StoreEntry_LFUDA(e, 2.0), 3 + 2.0 - c.tie) << c.lastref;
    }
    /* GDSF: refcount / size + age - 1/lastref; size 0 counts as 1 byte */
    StoreEntry *g = t2.make(4, 2);
    g->swap_file_sz = 0;
    EXPECT_DOUBLE_EQ(HeapKeyGen_StoreEntry_GDSF(g, 1.0), 2.0 + 1.0 - 0.25);
    g->swap_file_sz = 8;
    g->lastref = 1;
    EXPECT_DOUBLE_EQ(HeapKeyGen_StoreEntry_GDSF(g, 1.0), 0.25 + 1.0 - 1.0);
    EXPECT_DOUBLE_EQ(HeapKeyGen_StoreEntry_LRU(g, 99.0), 1.0);
}

TEST_F(ReplTest, PolicyRegistry)
{
    make("lru");
    EXPECT_STREQ(policy->_type, "lru");
    EXPECT_NE(policy->Stats, nullptr);
    RemovalPolicySettings s{};
    s.type = const_cast<char *>("LRU");
    EXPECT_DEATH(createRemovalPolicy(&s), "FATAL: ERROR: Unknown policy LRU");
    EXPECT_DEATH(storeReplAdd("heap", createRemovalPolicy_heap), "strcmp\\(storerepl_list\\[i\\].typestr, type\\) != 0");
}

} // namespace
