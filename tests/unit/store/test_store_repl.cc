/*
 * The lru and heap removal policies: purge order, locked entries passed
 * over and put back, walks, the heap key functions and their aging, the
 * policy words of the configuration and the registry that creates them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cache_cf.h"
#include "config/cf_test.h"
#include "debug.h"
#include "globals.h"
#include "list.h"
#include "MemPool.h"
#include "mem.h"
#include "repl/heap/store_repl_heap.h"
#include "repl/lru/store_repl_lru.h"
#include "store.h"
#include "store_dir.h"
#include "tools.h"

namespace {

/* Entries made by hand: the policies only read these fields. */
struct TestEntries {
    // Held by pointer, so that the addresses make() hands out stay valid when the vector grows.
    // The policies store these addresses, so an entry must be out of its policy before it is
    // destroyed here.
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
            // The entry has a plain pointer to its memory object; mems owns it.
            auto m = std::make_unique<MemObject>();
            e->mem_obj = m.get();
            mems.push_back(std::move(m));
        }
        entries.push_back(std::move(e));
        return entries.back().get();
    }
};

/*
 * The two policies in the registry for one test: registered when nobody
 * has, and taken away again after, so that a test that starts the whole
 * registry later still finds it empty.
 */
class PolicyRegistration
{
  public:
    PolicyRegistration()
    {
        // A list that is already filled belongs to someone else: nothing is added then, and mine
        // stays false so that the destructor leaves it alone.
        if (storerepl_list)
            return;
        storeReplAdd("lru", createRemovalPolicy_lru);
        storeReplAdd("heap", createRemovalPolicy_heap);
        mine = true;
    }
    ~PolicyRegistration()
    {
        if (!mine)
            return;
        xfree(storerepl_list);
        // An empty list is what the next registration looks for, so the pointer must not be left
        // at freed memory.
        storerepl_list = nullptr;
    }
    // A copy would free the list a second time.
    PolicyRegistration(const PolicyRegistration &) = delete;
    PolicyRegistration &operator=(const PolicyRegistration &) = delete;

  private:
    bool mine = false;
};

/* Every victim of one purge walk, in order, with the walk's counters. */
std::vector<StoreEntry *>
purgeAll(RemovalPolicy *policy, int max_scan, int *scanned = nullptr, int *locked = nullptr)
{
    std::vector<StoreEntry *> out;
    // Victims leave the policy as the walk goes on, so a second purge sees just what this one
    // left. The walk ends when Next returns null.
    RemovalPurgeWalker *w = policy->PurgeInit(policy, max_scan);
    while (StoreEntry *e = w->Next(w))
        out.push_back(e);
    // The counters belong to the walker, so they have to be read before Done.
    if (scanned)
        *scanned = w->scanned;
    if (locked)
        *locked = w->locked;
    w->Done(w);
    return out;
}

std::vector<const StoreEntry *>
walkAll(RemovalPolicy *policy)
{
    std::vector<const StoreEntry *> out;
    RemovalPolicyWalker *w = policy->WalkInit(policy);
    while (const StoreEntry *e = w->Next(w))
        out.push_back(e);
    w->Done(w);
    return out;
}

/*
 * Three entries that the three heap keys put in three different orders:
 * by last reference b, c, a; by reference count a, b, c; by reference
 * count per byte b, a, c.
 */
struct Trio {
    StoreEntry *a, *b, *c;
};

Trio
makeTrio(TestEntries &t)
{
    // The counts per byte are 1/1 for a, 2/1000 for b and 3/1 for c, which gives b, a, c. The ties
    // taken from the last reference are far too small here to change the order by count or by
    // count per byte.
    Trio r;
    r.a = t.make(tenvo_curtime - 10, 1);
    r.a->swap_file_sz = 1;
    r.b = t.make(tenvo_curtime - 30, 2);
    r.b->swap_file_sz = 1000;
    r.c = t.make(tenvo_curtime - 20, 3);
    r.c->swap_file_sz = 1;
    return r;
}

std::string
trioNames(const Trio &r, const std::vector<StoreEntry *> &v)
{
    std::string s;
    for (StoreEntry *e : v)
        s += e == r.a ? 'a' : e == r.b ? 'b' : e == r.c ? 'c' : '?';
    return s;
}

/* The policy under test stands in as the store's memory policy. */
class MemPolicyAs
{
  public:
    // Borrows the policy for the length of a scope and puts the earlier pointer back at the end;
    // it frees neither.
    explicit MemPolicyAs(RemovalPolicy *p) : saved(mem_policy) { mem_policy = p; }
    ~MemPolicyAs() { mem_policy = saved; }

  private:
    RemovalPolicy *saved;
};

class ReplTest : public testing::Test
{
  protected:
    // As a member it is set up before SetUp runs and destroyed after TearDown, so the policy is
    // freed while its type is still registered.
    PolicyRegistration registration;
    TestEntries t;
    RemovalPolicy *policy = nullptr;

    static void SetUpTestSuite()
    {
        // Debug output, memory pools and callback data are set up once for the suite, before the
        // first policy is made.
        _db_init(nullptr, "ALL,1");
        memInit();
        cbdataInit();
    }

    // The entries' ages are set relative to tenvo_curtime, so the clock has to be current before a
    // test makes them.
    void SetUp() override { getCurrentTime(); }

    void TearDown() override
    {
        if (policy)
            emptyAndFree();
        /* some tests set the clock */
        getCurrentTime();
    }

    /* Empty the policy so that Free's checks hold. */
    void emptyAndFree()
    {
        // Removing an entry that isn't in the policy does nothing, so the loop needn't know which
        // ones are left. Both nodes are tried because an entry may have been added through its own
        // node or through its memory object's.
        for (auto &e : t.entries) {
            policy->Remove(policy, e.get(), &e->repl);
            if (e->mem_obj)
                policy->Remove(policy, e.get(), &e->mem_obj->repl);
        }
        policy->Free(policy);
        // Tells TearDown that there is nothing left to free when a test has called this itself.
        policy = nullptr;
    }

    RemovalPolicy *make(const char *type, const char *arg = nullptr)
    {
        // The settings and the single argument word live on this stack frame, so they are there
        // just for the createRemovalPolicy call. Without an argument args is null, not an empty
        // list.
        RemovalPolicySettings s{};
        s.type = const_cast<char *>(type);
        wordlist w{const_cast<char *>(arg), nullptr};
        s.args = arg ? &w : nullptr;
        policy = createRemovalPolicy(&s);
        return policy;
    }

    void add(StoreEntry *e) { policy->Add(policy, e, &e->repl); }

    std::vector<StoreEntry *> purge(int max_scan, int *scanned = nullptr, int *locked = nullptr)
    {
        return purgeAll(policy, max_scan, scanned, locked);
    }

    std::vector<const StoreEntry *> walk() { return walkAll(policy); }
};

TEST_F(ReplTest, LruPurgesOldestFirstAndRotatesLockedOnes)
{
    make("lru");
    StoreEntry *e[5];
    // The lru policy orders by time of insertion and does not look at lastref; the two agree here
    // because the entries are added from old to new.
    for (int i = 0; i < 5; i++)
        add(e[i] = t.make(100 + i, 0, i == 1 || i == 3));
    int scanned = 0, locked = 0;
    std::vector<StoreEntry *> v = purge(100, &scanned, &locked);
    EXPECT_EQ(v, (std::vector<StoreEntry *>{e[0], e[2], e[4]}));
    /* Each locked entry is passed over once, although the head went. */
    EXPECT_EQ(scanned, 5);
    EXPECT_EQ(locked, 2);
    for (StoreEntry *x : v)
        EXPECT_EQ(x->repl.data, nullptr);
    EXPECT_NE(e[1]->repl.data, nullptr);
    // The locked entries went to the end of the list as they were passed over, and kept their
    // order among themselves.
    EXPECT_EQ(walk(), (std::vector<const StoreEntry *>{e[1], e[3]}));
}

/* Entries and policy nodes exist by the million: their pools carve them from chunks. */
TEST_F(ReplTest, EntriesAndPolicyNodesComeFromChunkedPools)
{
#ifdef TENVO_POOLS_DIRECT
    GTEST_SKIP() << "pools send every object to the system in this build";
#endif
    EXPECT_GT(MemPools[MEM_STORE_ENTRY]->chunk_capacity, 0u);
    const struct {
        const char *type, *arg, *label;
    } cases[] = {{"lru", nullptr, "LRU policy node"}, {"heap", "LFUDA", "Heap policy node"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        make(c.type, c.arg);
        StoreEntry *a = t.make(1), *b = t.make(2);
        add(a);
        add(b);
        // The policies keep their node pools to themselves, so the pool is looked up by its label;
        // a slot of the list may be null.
        const MemPool *nodes = nullptr;
        for (int i = 0; i < Pools.count; i++) {
            const MemPool *p = (const MemPool *)Pools.items[i];
            if (p && strcmp(p->label, c.label) == 0)
                nodes = p;
        }
        ASSERT_NE(nodes, nullptr);
        EXPECT_GT(nodes->chunk_capacity, 0u);
        // Taken after both entries were added, so the drop by 2 below is due to the two victims
        // and not to nodes used elsewhere.
        const int inuse = memPoolInUseCount(nodes);
        EXPECT_GE(inuse, 2);
        EXPECT_EQ(purge(10).size(), 2u);
        EXPECT_EQ(memPoolInUseCount(nodes), inuse - 2) << "victims' nodes go back to the pool";
        emptyAndFree();
        // The entries go after the policy has been freed, and the next round starts with an empty
        // list.
        t.entries.clear();
    }
}

TEST_F(ReplTest, LruPurgeStopsAtMaxScan)
{
    make("lru");
    StoreEntry *e[4];
    for (int i = 0; i < 4; i++)
        add(e[i] = t.make(i, 0, i == 0));
    int scanned = -1, locked = -1;
    // A limit of 0 must end the walk before it looks at the head, so the list keeps its order for
    // the next purge.
    EXPECT_TRUE(purge(0, &scanned, &locked).empty());
    EXPECT_EQ(scanned, 0);
    EXPECT_EQ(locked, 0);
    /* The locked head counts toward the limit. */
    EXPECT_EQ(purge(2, &scanned, &locked), (std::vector<StoreEntry *>{e[1]}));
    EXPECT_EQ(scanned, 2);
    EXPECT_EQ(locked, 1);
    // The two steps moved the locked e[0] to the end and took e[1], so e[2] is now the oldest.
    EXPECT_EQ(walk(), (std::vector<const StoreEntry *>{e[2], e[3], e[0]}));
}

TEST_F(ReplTest, LruPurgeOfOnlyLockedEntriesGoesRoundOnce)
{
    make("lru");
    StoreEntry *e[3];
    for (int i = 0; i < 3; i++)
        add(e[i] = t.make(i, 0, true));
    int scanned = 0, locked = 0;
    EXPECT_TRUE(purge(100, &scanned, &locked).empty());
    // The walk stops after one round although the limit of 100 would let it go on. Three moves to
    // the end in a list of three restore the old order.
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
    policy->Dereferenced(policy, b, &b->repl);
    policy->Remove(policy, c, &c->repl);
    EXPECT_EQ(c->repl.data, nullptr);
    policy->Remove(policy, c, &c->repl); /* not in the policy: nothing */
    policy->Referenced(policy, c, &c->repl);
    EXPECT_EQ(walk(), (std::vector<const StoreEntry *>{d, a, b}));
    /* the newest again and again stays where it is; the oldest still moves */
    policy->Referenced(policy, b, &b->repl);
    policy->Referenced(policy, b, &b->repl);
    EXPECT_EQ(walk(), (std::vector<const StoreEntry *>{d, a, b}));
    policy->Referenced(policy, d, &d->repl);
    EXPECT_EQ(walk(), (std::vector<const StoreEntry *>{a, b, d}));
    policy->Referenced(policy, b, &b->repl);
    EXPECT_EQ(walk(), (std::vector<const StoreEntry *>{a, d, b}));
    EXPECT_EQ(purge(100), (std::vector<StoreEntry *>{a, d, b}));
}

TEST_F(ReplTest, LruStatsNamesTheOldestUnlockedEntry)
{
    make("lru");
    {
        ReportEntry r;
        policy->Stats(policy, r.get());
        EXPECT_EQ(r.text(), "");
    }
    // This is the oldest entry and stays at the head, but a locked entry can't be purged and so
    // doesn't count for the age.
    add(t.make(tenvo_curtime - 10 * 86400, 0, true));
    {
        ReportEntry r;
        policy->Stats(policy, r.get());
        EXPECT_EQ(r.text(), "") << "every entry is locked";
    }
    // 129600 seconds are 1.50 days. The entry stands before the one an hour old, so it is the
    // first unlocked one that Stats meets.
    add(t.make(tenvo_curtime - 86400 - 86400 / 2));
    add(t.make(tenvo_curtime - 3600));
    ReportEntry r;
    policy->Stats(policy, r.get());
    EXPECT_EQ(r.text(), "LRU reference age: 1.50 days\n");
}

TEST_F(ReplTest, HeapPurgesBySmallestKeyAndParksLockedEntries)
{
    make("heap", "LRU");
    StoreEntry *e50 = t.make(50), *e10 = t.make(10, 0, true), *e30 = t.make(30), *e20 = t.make(20, 0, true);
    for (StoreEntry *e : {e50, e10, e30, e20})
        add(e);
    std::vector<StoreEntry *> got;
    RemovalPurgeWalker *w = policy->PurgeInit(policy, 1);
    // Keys 10 and 20 come off first and are locked, so the first victim is 30. The limit of 1
    // given above doesn't stop this.
    got.push_back(w->Next(w));
    /* Parked while the walk runs: held by the policy, off the heap. */
    EXPECT_EQ(e10->lock_count, 2);
    EXPECT_EQ(e10->repl.data, nullptr);
    got.push_back(w->Next(w));
    EXPECT_EQ(w->Next(w), nullptr);
    /* The heap walk keeps no scan counts and ignores the limit. */
    EXPECT_EQ(w->scanned, 0);
    EXPECT_EQ(w->locked, 0);
    // Done gives up the policy's own lock on the parked entries and puts them back on the heap,
    // which is why the walk has to be finished before the checks below.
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

TEST_F(ReplTest, BothKeepMemoryNodesInTheMemObject)
{
    const struct {
        const char *type, *arg;
    } policies[] = {{"lru", nullptr}, {"heap", "LRU"}};
    for (const auto &c : policies) {
        SCOPED_TRACE(c.type);
        make(c.type, c.arg);
        // The nodes used here are those of the memory objects, as for the memory policy, so
        // mem_policy has to point at the policy being tested.
        MemPolicyAs as(policy);
        StoreEntry *a = t.make(1, 0, false, true), *b = t.make(2, 0, true, true);
        // The first Add shows the policy which of an entry's two nodes it is to use; later walks
        // go by that.
        policy->Add(policy, a, &a->mem_obj->repl);
        policy->Add(policy, b, &b->mem_obj->repl);
        EXPECT_EQ(a->repl.data, nullptr);
        EXPECT_EQ(purge(10), (std::vector<StoreEntry *>{a}));
        EXPECT_EQ(a->mem_obj->repl.data, nullptr);
        /* the locked entry passed over (the heap parks and restores it) stays in its node */
        EXPECT_NE(b->mem_obj->repl.data, nullptr);
        EXPECT_EQ(b->repl.data, nullptr);
        EXPECT_EQ(b->lock_count, 1);
        EXPECT_EQ(walk(), (std::vector<const StoreEntry *>{b}));
        emptyAndFree();
    }
}

/* The key a heap entry got when it was (re)inserted. */
double
keyOf(const StoreEntry *e)
{
    // The data pointer is a heap node just while the entry is in a heap policy. It is null after a
    // removal, so callers must check that the entry is still in.
    return static_cast<const heap_node *>(e->repl.data)->key;
}

TEST_F(ReplTest, HeapWalkIsArrayOrderAndUpdatesReorder)
{
    make("heap", "LRU");
    // In a binary heap 30 and 20 become the children of 10, and 40 goes below 30. No parent is
    // larger than its child, so nothing moves and the array keeps the order of insertion.
    StoreEntry *e10 = t.make(10), *e30 = t.make(30), *e20 = t.make(20), *e40 = t.make(40);
    for (StoreEntry *e : {e10, e30, e20, e40})
        add(e);
    /* Slots 0..3 of the heap, not key order. */
    EXPECT_EQ(walk(), (std::vector<const StoreEntry *>{e10, e30, e20, e40}));
    EXPECT_EQ(policy->Referenced, nullptr);
    // A changed lastref has no effect by itself; the key is worked out anew in Dereferenced, since
    // the heap has no Referenced call.
    e10->lastref = 50;
    policy->Dereferenced(policy, e10, &e10->repl);
    EXPECT_DOUBLE_EQ(keyOf(e10), 50.0);
    policy->Remove(policy, e30, &e30->repl);
    EXPECT_EQ(e30->repl.data, nullptr);
    policy->Dereferenced(policy, e30, &e30->repl); /* not in the policy: nothing */
    EXPECT_EQ(purge(100), (std::vector<StoreEntry *>{e20, e40, e10}));
}

TEST_F(ReplTest, HeapOfOnlyLockedEntriesEmptiesAndIsRestored)
{
    make("heap", "LFUDA");
    StoreEntry *e[3];
    // With lastref 0 there is no tie to subtract, so each key is the heap's age plus the reference
    // count.
    for (int i = 0; i < 3; i++)
        add(e[i] = t.make(0, i + 1, true));
    LogCapture log(3);
    EXPECT_TRUE(purge(100).empty());
    /* No victim: the age stays; every entry is back, keyed with that age. */
    EXPECT_EQ(log.text().find("heap_purgeDone: Heap age set to"), std::string::npos);
    // The age starts at 1 and grows by the factor 1 + 1e-8 with each Add, here three times.
    // Putting the entries back doesn't age the heap further: each gets the same age, whereas at
    // their first insertion they had different ones.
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
    // The probe is keyed with the age left by the 1000 entries before it, about 1.00001. One
    // insertion more or less would change it by 1e-8, far more than the tolerance.
    EXPECT_NEAR(keyOf(probe), std::pow(1.0 + 1e-8, 1000), 1e-12);
    policy->Remove(policy, probe, &probe->repl);

    StoreEntry *big = t.make(0, 50);
    add(big);
    double big_key = keyOf(big);
    /* Take every entry up to and including the one with 50 references. */
    LogCapture log(3);
    // The limit of 0 doesn't matter to the heap's walk, which goes on until the caller stops
    // asking.
    RemovalPurgeWalker *w = policy->PurgeInit(policy, 0);
    StoreEntry *victim = nullptr;
    // A null here would mean that the heap ran empty before the entry with 50 references came out.
    while ((victim = w->Next(w)) != big)
        ASSERT_NE(victim, nullptr);
    // Done sets the age to the key of the last victim: 50 references plus an age of about 1.00001,
    // logged as 51.000010.
    w->Done(w);
    EXPECT_NE(log.text().find("heap_purgeDone: Heap age set to 51.000010\n"), std::string::npos) << log.text();
    add(probe);
    // Without references the probe's key is the age itself, so it shows that the new age is used
    // for the next insertion.
    EXPECT_NEAR(keyOf(probe), big_key, 1e-9);
}

TEST_F(ReplTest, HeapDoesNotManageSpecialEntries)
{
    make("heap", "GDSF");
    StoreEntry *s = t.make(1);
    // The flag has to be set before Add, which then returns without making a node; the entry is
    // neither walked nor purged.
    EBIT_SET(s->flags, ENTRY_SPECIAL);
    add(s);
    EXPECT_EQ(s->repl.data, nullptr);
    EXPECT_TRUE(walk().empty());
}

/* The key word of "heap" chooses the order; a wrong word falls back to LRU. */
TEST_F(ReplTest, HeapKeyWordsAndTheirFallback)
{
    // The words are matched with their case: "gdsf" and "Lfuda" are unknown, log a message and get
    // the LRU order "bca".
    const struct {
        const char *word;
        const char *order;
        const char *message; /* logged at level, and not below it */
        int level;
    } cases[] = {
        {nullptr, "bca", "createRemovalPolicy_heap: No key type specified. Using LRU\n", 1},
        {"LRU", "bca", nullptr, 0},
        {"LFUDA", "abc", nullptr, 0},
        {"GDSF", "bac", nullptr, 0},
        {"gdsf", "bca", "createRemovalPolicy_heap: Unknown key type \"gdsf\". Using LRU\n", 0},
        {"Lfuda", "bca", "createRemovalPolicy_heap: Unknown key type \"Lfuda\". Using LRU\n", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.word ? c.word : "(none)");
        // The policy is made once with logging one level lower, where the message must not show,
        // and freed again before the run that expects it.
        if (c.message && c.level > 0) {
            LogCapture quiet(c.level - 1);
            make("heap", c.word);
            EXPECT_EQ(quiet.text(), "");
            emptyAndFree();
        }
        LogCapture log(c.level);
        make("heap", c.word);
        if (c.message)
            EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
        else
            EXPECT_EQ(log.text(), "");
        EXPECT_STREQ(policy->_type, "heap");
        EXPECT_EQ(policy->Stats, nullptr);
        // These entries are not in t, so emptyAndFree doesn't remove them. The purge below has to
        // empty the policy, or Free would find entries left.
        TestEntries mine;
        Trio r = makeTrio(mine);
        for (StoreEntry *e : {r.a, r.b, r.c})
            add(e);
        EXPECT_EQ(trioNames(r, purge(100)), c.order);
        emptyAndFree();
    }
}

TEST_F(ReplTest, HeapKeyFunctionsFollowTheirFormulas)
{
    // The table is worked out for this moment; with the real clock the ties would differ from run
    // to run.
    tenvo_curtime = 2000000;
    /* refcount + age - tie; tie = 1 - e^((lastref - now) / 86400) for a past lastref above 0 */
    const struct {
        time_t lastref;
        int refcount;
        double age;
        double key;
    } lfuda[] = {
        {0, 3, 2.0, 5.0},
        {-5, 1, 1.0, 2.0},
        {2000000, 3, 2.0, 5.0},                      /* now: not in the past */
        {2000100, 3, 2.0, 5.0},                      /* in the future */
        {2000000 - 86400, 3, 2.0, 4.367879441171442}, /* 5 - (1 - 1/e) */
        {2000000 - 43200, 0, 1.5, 1.106530659712633}, /* 1.5 - (1 - e^-0.5) */
        {1, 7, 0.0, 6.0},                            /* 23 days ago: tie ~1 */
    };
    for (const auto &c : lfuda) {
        TestEntries mine;
        StoreEntry *e = mine.make(c.lastref, c.refcount);
        EXPECT_NEAR(HeapKeyGen_StoreEntry_LFUDA(e, c.age), c.key, 1e-9) << c.lastref;
    }
    /* refcount / size + age - tie; size 0 counts as 1 byte; tie = 1 / lastref above 1, else 1 */
    const struct {
        uint64_t size;
        int refcount;
        time_t lastref;
        double age;
        double key;
    } gdsf[] = {
        {0, 2, 4, 1.0, 2.75},
        {8, 2, 1, 1.0, 0.25},
        {8, 2, 0, 1.0, 0.25},
        {1000, 1, 2, 1.5, 1.001},
        {2, 4, 1000000, 3.0, 4.999999},
        {4096, 0, 10, 7.0, 6.9},
    };
    for (const auto &c : gdsf) {
        TestEntries mine;
        StoreEntry *e = mine.make(c.lastref, c.refcount);
        e->swap_file_sz = c.size;
        EXPECT_NEAR(HeapKeyGen_StoreEntry_GDSF(e, c.age), c.key, 1e-12) << c.size << " " << c.lastref;
    }
    /* the last reference alone */
    TestEntries mine;
    StoreEntry *e = mine.make(12345, 9);
    e->swap_file_sz = 77;
    // Neither the age of 99, the size nor the reference count goes into this key.
    EXPECT_EQ(HeapKeyGen_StoreEntry_LRU(e, 99.0), 12345.0);
    /* same count: the one referenced more recently keeps the larger key */
    StoreEntry *older = mine.make(tenvo_curtime - 7200, 4), *newer = mine.make(tenvo_curtime - 60, 4);
    // The ties are about 0.08 for two hours and 0.0007 for one minute, so the keys are about 4.92
    // and 4.9993.
    EXPECT_LT(HeapKeyGen_StoreEntry_LFUDA(older, 1.0), HeapKeyGen_StoreEntry_LFUDA(newer, 1.0));
}

TEST_F(ReplTest, HeapKeyFunctionsLogTheirInputs)
{
    // The last reference is exactly one day back, so the LFUDA tie is 1 - 1/e = 0.632121 and the
    // key 2 + 2 - 0.632121 = 3.367879. For GDSF it is 2/8 + 1 - 1/86400 = 1.249988.
    tenvo_curtime = 172800;
    TestEntries mine;
    StoreEntry *e = mine.make(86400, 2, false, true);
    e->swap_file_sz = 8;
    unsigned char key[16];
    for (int i = 0; i < 16; i++)
        key[i] = (unsigned char)i;
    e->hash.key = key;
    char url[] = "http://origin.test/x";
    e->mem_obj->url = url;
    std::string text;
    {
        LogCapture log(3);
        HeapKeyGen_StoreEntry_LFUDA(e, 2.0);
        HeapKeyGen_StoreEntry_GDSF(e, 1.0);
        HeapKeyGen_StoreEntry_LRU(e, 99.0);
        text = log.text();
    }
    // The URL and the key are arrays on this stack, so the entry must let go of them before it is
    // destroyed.
    e->mem_obj->url = nullptr;
    e->hash.key = nullptr;
    const char *lines[] = {
        "| HeapKeyGen_StoreEntry_LFUDA: 000102030405060708090A0B0C0D0E0F refcnt=2 lastref=86400 age=2.000000 tie=0.632121 -> 3.367879\n",
        "| HeapKeyGen_StoreEntry_LFUDA: url=http://origin.test/x\n",
        "| HeapKeyGen_StoreEntry_GDSF: 000102030405060708090A0B0C0D0E0F size=8.000000 refcnt=2 lastref=86400 age=1.000000 tie=0.000012 -> 1.249988\n",
        "| HeapKeyGen_StoreEntry_GDSF: url=http://origin.test/x\n",
        "| HeapKeyGen_StoreEntry_LRU: 000102030405060708090A0B0C0D0E0F age=99.000000 lastref=86400.000000\n",
        "| HeapKeyGen_StoreEntry_LRU: url=http://origin.test/x\n",
    };
    size_t at = 0;
    for (const char *line : lines) {
        size_t found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "in\n" << text;
        // The search goes on from the start of the match; since the six lines differ, this is
        // enough to check their order.
        at = found;
    }
    {
        /* nothing at level 2 */
        LogCapture log(2);
        HeapKeyGen_StoreEntry_GDSF(e, 1.0);
        EXPECT_EQ(log.text(), "");
    }
}

// EXPECT_DEATH runs its statement in a child process. The policy in this process is not changed by
// it, so the same one can serve for the next check.
TEST_F(ReplTest, BrokenInvariantsEndTheProcess)
{
    const char *kinds[][2] = {{"lru", nullptr}, {"heap", "LRU"}};
    for (const auto &k : kinds) {
        SCOPED_TRACE(k[0]);
        make(k[0], k[1]);
        /* A node that is neither the entry's nor its memory object's, on
         * the first Add, while the node kind is still to be learned. */
        StoreEntry *b = t.make(2);
        RemovalPolicyNode stray{};
        EXPECT_DEATH(policy->Add(policy, b, &stray), "Heap Replacement: Unknown StoreEntry node type");
        StoreEntry *a = t.make(1);
        add(a);
        EXPECT_DEATH(add(a), "!node->data");
        /* Free while a walk is counted or an entry is left. */
        RemovalPolicyWalker *w = policy->WalkInit(policy);
        EXPECT_DEATH(policy->Free(policy), "nwalkers == 0");
        // Each walker is finished before the next check, since an open one would trip the walker
        // assertion first and the check of the entry count would never be reached.
        w->Done(w);
        RemovalPurgeWalker *p = policy->PurgeInit(policy, 10);
        EXPECT_DEATH(policy->Free(policy), "nwalkers == 0");
        // The purge walk was never asked for a victim, so the entry is still in the policy and the
        // next Free must fail on the count.
        p->Done(p);
        EXPECT_DEATH(policy->Free(policy), "count == 0");
        emptyAndFree();
    }
    make("lru");
    // The node and the entry must belong together, as the list node stores which entry it was made
    // for. This is checked for the lru policy alone.
    StoreEntry *a = t.make(1), *b = t.make(2);
    add(a);
    /* The list node of one entry handed in with another. */
    EXPECT_DEATH(policy->Remove(policy, b, &a->repl), "lru_node->node.data == entry");
}

TEST_F(ReplTest, ArgumentWordsThePoliciesDoNotTake)
{
    // lru takes no words at all, so the first one is fatal. heap takes one key word, so there the
    // second one is fatal; the message names the word that is too many.
    wordlist extra{const_cast<char *>("extra"), nullptr};
    wordlist gdsf{const_cast<char *>("GDSF"), &extra};
    EXPECT_DEATH(createRemovalPolicy_lru(&extra), "FATAL: .*\"extra\"");
    EXPECT_DEATH(createRemovalPolicy_heap(&gdsf), "FATAL: .*\"extra\"");
}

TEST_F(ReplTest, PolicyRegistry)
{
    make("lru");
    EXPECT_STREQ(policy->_type, "lru");
    EXPECT_NE(policy->Stats, nullptr);
    EXPECT_NE(policy->Referenced, nullptr);
    RemovalPolicySettings s{};
    // Policy names are matched with their case, so "LRU" is unknown although "lru" is registered.
    s.type = const_cast<char *>("LRU");
    EXPECT_DEATH(createRemovalPolicy(&s), "FATAL: ERROR: Unknown policy LRU");
    EXPECT_DEATH(storeReplAdd("heap", createRemovalPolicy_heap), "strcmp\\(storerepl_list\\[i\\].typestr, type\\) != 0");
}

/* "memory_replacement_policy" and "cache_replacement_policy" through the configuration reader. */
class ReplConfigTest : public ConfigTest
{
  protected:
    // Held by pointer so that it can be made after the base class has been set up and taken away
    // before that is torn down.
    std::unique_ptr<PolicyRegistration> registration;
    TestEntries t;
    std::vector<RemovalPolicy *> made;

    void SetUp() override
    {
        ConfigTest::SetUp();
        getCurrentTime();
        registration = std::make_unique<PolicyRegistration>();
    }

    void TearDown() override
    {
        // Each entry is offered to each policy through the same node. An entry must therefore have
        // been purged from one policy before a test makes another, as the node would otherwise
        // belong to a policy that is not the one asked.
        for (RemovalPolicy *p : made) {
            for (auto &e : t.entries)
                p->Remove(p, e.get(), &e->repl);
            p->Free(p);
        }
        made.clear();
        registration.reset();
        ConfigTest::TearDown();
    }

    RemovalPolicy *create(RemovalPolicySettings *s)
    {
        RemovalPolicy *p = createRemovalPolicy(s);
        made.push_back(p);
        return p;
    }
};

TEST_F(ReplConfigTest, DirectiveWordsChooseThePolicy)
{
    // The two directives name different keys, so settings stored under the wrong one would show up
    // in the purge order: "bac" for GDSF and "abc" for LFUDA.
    ASSERT_EQ(parse("memory_replacement_policy heap GDSF\n"
                    "cache_replacement_policy heap LFUDA\n"),
        0);
    RemovalPolicySettings *mem = Config.memory_replacement_policy;
    RemovalPolicySettings *disk = Config.cache_replacement_policy;
    ASSERT_NE(mem, nullptr);
    ASSERT_NE(disk, nullptr);
    EXPECT_STREQ(mem->type, "heap");
    ASSERT_NE(mem->args, nullptr);
    EXPECT_STREQ(mem->args->key, "GDSF");
    EXPECT_EQ(mem->args->next, nullptr);

    RemovalPolicy *m = create(mem);
    EXPECT_STREQ(m->_type, "heap");
    {
        Trio r = makeTrio(t);
        for (StoreEntry *e : {r.a, r.b, r.c})
            m->Add(m, e, &e->repl);
        // The purge also empties the first policy before the second one is made, which TearDown
        // depends on.
        EXPECT_EQ(trioNames(r, purgeAll(m, 100)), "bac");
    }
    RemovalPolicy *d = create(disk);
    EXPECT_STREQ(d->_type, "heap");
    Trio r = makeTrio(t);
    for (StoreEntry *e : {r.a, r.b, r.c})
        d->Add(d, e, &e->repl);
    EXPECT_EQ(trioNames(r, purgeAll(d, 100)), "abc");
}

TEST_F(ReplConfigTest, BothDefaultToLru)
{
    // An empty configuration leaves both directives to their defaults: lru without an argument
    // list.
    ASSERT_EQ(parse(""), 0);
    for (RemovalPolicySettings *s : {Config.memory_replacement_policy, Config.cache_replacement_policy}) {
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s->type, "lru");
        EXPECT_EQ(s->args, nullptr);
        RemovalPolicy *p = create(s);
        EXPECT_STREQ(p->_type, "lru");
        EXPECT_NE(p->Stats, nullptr);
    }
}

TEST_F(ReplConfigTest, UnknownPolicyWordEndsTheProcess)
{
    /* a null directory: the default one would make its policy from the unknown word at once */
    ASSERT_EQ(parse("memory_replacement_policy fifo\n"
                    "cache_replacement_policy Heap GDSF\n"
                    "cache_dir null /tmp\n"),
        0);
    // The reader accepts any policy word and returns 0; an unknown one ends the process when the
    // policy is created from the settings. "Heap" fails as well because of its capital letter.
    for (RemovalPolicySettings *s : {Config.memory_replacement_policy, Config.cache_replacement_policy}) {
        std::string word = s->type;
        // The death check compares what the child process writes to stderr, so the debug log is
        // sent there and its level set inside the statement. Both changes stay in the child.
        EXPECT_DEATH(
            {
                debug_log = stderr;
                debugLevels[20] = 1;
                createRemovalPolicy(s);
            },
            "ERROR: Unknown policy " + word + "\n"
                ".*ERROR: Be sure to have set cache_replacement_policy\n"
                ".*ERROR:   and memory_replacement_policy in tenvo\\.conf!\n"
                ".*FATAL: ERROR: Unknown policy " + word + "\n");
    }
}

} // namespace
