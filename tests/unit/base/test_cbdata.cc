/*
 * Tests the callback-data registry from outside: type registration, allocation, locking, freeing,
 * checked casts and the messages given on misuse. Results are judged by cbdataCount, cbdata_types,
 * the pool call totals and labels, and by what freeTestRec records. The fixture registers TestRec
 * before each of its tests, but a registered type outlives the test, so tests compare with values
 * read at their own start rather than with fixed totals. Checks that need an untouched registry,
 * or that end the process, run in a child process as death tests.
 */
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "MemPool.h"
#include "cache_manager.h"
#include "cbdata.h"
#include "debug.h"
#include "globals.h"
#include "neighbors.h"
#include "store.h"
#include "util.h"
#include "store_test_util.h"

namespace {

/* A record of our own with a free function that checks it still sees the object. */
struct TestRec {
    int marker;
    char text[20];
};

// Provides the id variable CBDATA_TestRec. The cbdata macros find a type's id by this name
// pattern, which later tests use to supply ids of their own.
CBDATA_TYPE(TestRec);

// Calls of freeTestRec since the last reset; it shows both a missing and a repeated call.
int rec_frees = 0;
// Marker of the record freed last. Only SetUp clears it, so within a loop it proves something only
// together with rec_frees.
int rec_free_marker = 0;

void
freeTestRec(void *data)
{
    TestRec *r = static_cast<TestRec *>(data);
    rec_frees++;
    rec_free_marker = r->marker; /* read before the memory goes back to the pool */
}

const MemPool *
findPool(const std::string &label)
{
    for (int i = 0; i < Pools.count; i++) {
        // A slot in the list may be null, so the pointer is tested before its label is read.
        const MemPool *pool = static_cast<const MemPool *>(Pools.items[i]);
        if (pool && label == pool->label)
            return pool;
    }
    return nullptr;
}

int
countPools(const std::string &label)
{
    // Goes through the whole list instead of stopping at the first match, so that a pool created
    // twice shows up as 2.
    int n = 0;
    for (int i = 0; i < Pools.count; i++) {
        const MemPool *pool = static_cast<const MemPool *>(Pools.items[i]);
        if (pool && label == pool->label)
            n++;
    }
    return n;
}

/* Objects taken from pools and not returned yet. */
int
poolObjectsHeld()
{
    // Both totals cover all pools, so the result means something only as a difference from an
    // earlier call in the same test.
    return mem_pool_alloc_calls - mem_pool_free_calls;
}

class Cbdata : public testing::Test
{
  protected:
    void SetUp() override
    {
        _db_init(nullptr, "ALL,1");
        // Must come before TestRec is registered: the built-in types hold ids 1 to 18, and
        // run-time ids follow them.
        cbdataInit();
        // Only the first call in a process hands out an id; later ones find CBDATA_TestRec set and
        // keep it.
        CBDATA_INIT_TYPE_FREECB(TestRec, freeTestRec);
        rec_frees = 0;
        rec_free_marker = 0;
    }
};

/*
 * Run in a fresh process: other modules' tests may register types of their
 * own first, and may start the pool list afresh.
 */
std::string
freshRegistryProblems()
{
    std::string problems;
    _db_init(nullptr, "ALL,1");
    cbdataInit();
    const char *names[] = {"acl_access", "aclCheck_t", "clientHttpRequest", "ConnStateData", "ErrorState",
                           "FwdState", "generic_cbdata", "helper", "helper_server", "statefulhelper",
                           "helper_stateful_server", "HttpStateData", "peer", "ps_state", "RemovalPolicy",
                           "RemovalPolicyWalker", "RemovalPurgeWalker", "store_client"};
    // Ids start at 1 while the array starts at 0, so names[12] is checked as "cbdata peer (13)".
    // The order of the names is therefore the order of the ids.
    for (int id = 1; id <= 18; id++) {
        std::string label = std::string("cbdata ") + names[id - 1] + " (" + std::to_string(id) + ")";
        if (countPools(label) != 1)
            problems += "not one pool " + label + "\n";
    }
    // cbdata_types is one past the highest id: 18 built-in types give 19.
    if (cbdata_types != 19)
        problems += "cbdata_types " + std::to_string(cbdata_types) + " after init\n";
    // Only a lower bound is checked, because a pool object also holds the header that sits in
    // front of the record.
    const MemPool *peers = findPool("cbdata peer (13)");
    if (!peers || peers->obj_size < sizeof(peer))
        problems += "peer pool too small\n";
    const MemPool *generic = findPool("cbdata generic_cbdata (7)");
    if (!generic || generic->obj_size < sizeof(generic_cbdata))
        problems += "generic_cbdata pool too small\n";

    /* Initialised again, as on reconfigure: the same ids and no second pool. */
    const cbdata_type first = CBDATA_INIT_TYPE_FREECB(TestRec, freeTestRec);
    cbdataInit();
    const cbdata_type again = CBDATA_INIT_TYPE_FREECB(TestRec, freeTestRec);
    // The first run-time type gets id 19 and moves cbdata_types to 20; registering it again must
    // change neither number.
    if (first != 19 || again != 19 || cbdata_types != 20)
        problems += "run-time ids " + std::to_string(first) + ", " + std::to_string(again) + "\n";
    if (countPools("cbdata peer (13)") != 1 || countPools("cbdata TestRec (19)") != 1)
        problems += "a pool was created twice\n";
    // Id 19 belongs to TestRec by now, so this call must have no effect. Had it taken effect, a
    // pool with the label "cbdata Other (19)" would exist.
    cbdataInitType(first, "Other", 4096, nullptr);
    if (countPools("cbdata Other (19)") != 0)
        problems += "a registered id was initialised again\n";
    // Empty when all went well; the caller turns that into the exit status of the child.
    return problems;
}

TEST(CbdataFresh, BuiltInTypesAndFirstRunTimeId)
{
    EXPECT_EQ(CBDATA_peer, 13);
    EXPECT_EQ(CBDATA_store_client, 18);
    // In this style the child starts the test program anew and runs just this test, so it does not
    // inherit types registered earlier in the parent. A plain fork would copy them.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::string problems = freshRegistryProblems();
            fputs(problems.c_str(), stderr);
            exit(problems.empty() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    // Later death tests go back to a plain fork, which starts with the records the parent has
    // already allocated.
    GTEST_FLAG_SET(death_test_style, "fast");
}

TEST_F(Cbdata, AddTypeKeepsAGivenId)
{
    const cbdata_type id = CBDATA_TestRec;
    const int types = cbdata_types;
    EXPECT_GE(id, (int)CBDATA_FIRST_CUSTOM_TYPE);
    // A non-zero id comes back as it is and adds no type. The null free function passed here must
    // not replace freeTestRec, which the free at the end of the test proves.
    EXPECT_EQ(cbdataAddType(id, "TestRec", sizeof(TestRec), nullptr), id);
    EXPECT_EQ(CBDATA_INIT_TYPE_FREECB(TestRec, freeTestRec), id);
    EXPECT_EQ(cbdataAddType(CBDATA_peer, "peer", sizeof(peer), nullptr), (int)CBDATA_peer);
    EXPECT_EQ(cbdata_types, types);
    /* The free function given first stays. */
    TestRec *r = cbdataAlloc(TestRec);
    cbdataFree(r);
    EXPECT_EQ(rec_frees, 1);
}

TEST_F(Cbdata, AllocationIsZeroedAlignedValidAndUnlocked)
{
    const int count = cbdataCount;
    TestRec *r = cbdataAlloc(TestRec);
    ASSERT_NE(r, nullptr);
    // The record lies behind a header, so the header's size must keep the record aligned for any
    // standard type.
    EXPECT_EQ((uintptr_t)r % alignof(std::max_align_t), 0u);
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(r);
    for (size_t i = 0; i < sizeof(TestRec); i++)
        ASSERT_EQ(bytes[i], 0) << i;
    EXPECT_EQ(cbdataLocked(r), 0);
    EXPECT_EQ(cbdataCount, count + 1);
    // cbdataValid asserts that a lock is held, so the object has to be locked before it is asked.
    cbdataLock(r);
    EXPECT_EQ(cbdataValid(r), 1);
    cbdataUnlock(r);
    cbdataFree(r);
    // cbdataFree clears the pointer it is given; tests that go on using the object keep a second
    // copy.
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(cbdataCount, count);
}

/*
 * Sequences of locks (L), unlocks (U) and the owner's free (F) on a fresh
 * object, and whether the memory is still held afterwards.
 */
struct LockCase {
    const char *ops;
    // Whether the memory remains after ops; it goes once the owner has freed the object and no
    // lock is left, in whichever order that happens.
    bool held;
    int locks;
    // Compared only when locks is not zero, since cbdataValid needs a lock.
    int valid;
};

TEST_F(Cbdata, LockAndFreeSequences)
{
    // For example "LLULFUU" counts 1, 2, 1, 2; the free then only marks the object invalid, and
    // the unlocks count 1, 0, the last one releasing the memory. In "LUF" the count is already 0
    // at the free, which releases at once.
    const LockCase cases[] = {
        {"", true, 0, 1},
        {"F", false, 0, 0},
        {"LF", true, 1, 0},
        {"LFU", false, 0, 0},
        {"LU", true, 0, 1},
        {"LUF", false, 0, 0},
        {"LLFU", true, 1, 0},
        {"LLFUU", false, 0, 0},
        {"LLUU", true, 0, 1},
        {"LLULFUU", false, 0, 0},
    };
    for (const LockCase &tc : cases) {
        SCOPED_TRACE(tc.ops);
        const int count = cbdataCount;
        const int inuse = poolObjectsHeld();
        rec_frees = 0;
        TestRec *r = cbdataAlloc(TestRec);
        r->marker = 4711;
        // cbdataFree clears owner, while r keeps the address for locks and checks. An owner that
        // is still set after the loop means that no F has run.
        TestRec *owner = r;
        for (const char *op = tc.ops; *op; op++) {
            if (*op == 'L')
                cbdataLock(r);
            else if (*op == 'U')
                cbdataUnlock(r);
            else
                cbdataFree(owner);
        }
        EXPECT_EQ(cbdataCount, count + (tc.held ? 1 : 0));
        EXPECT_EQ(poolObjectsHeld(), inuse + (tc.held ? 1 : 0));
        EXPECT_EQ(rec_frees, tc.held ? 0 : 1);
        // The memory is back in the pool here, so r must not be read any more; only what
        // freeTestRec saved can be checked.
        if (!tc.held) {
            EXPECT_EQ(rec_free_marker, 4711);
            continue;
        }
        EXPECT_EQ(r->marker, 4711); /* the memory is still there */
        EXPECT_EQ(cbdataLocked(r), tc.locks);
        if (tc.locks) {
            EXPECT_EQ(cbdataValid(r), tc.valid);
        }
        /* Let go of what is left. */
        if (owner)
            cbdataFree(owner);
        // After "LF" owner is null and the one unlock left releases the object; after "LU" no lock
        // is left and the free above has done it. Each round thus ends with exactly one call of
        // freeTestRec.
        for (int i = 0; i < tc.locks; i++)
            cbdataUnlock(r);
        EXPECT_EQ(cbdataCount, count);
        EXPECT_EQ(poolObjectsHeld(), inuse);
        EXPECT_EQ(rec_frees, 1);
    }
}

TEST_F(Cbdata, NullPointersAreIgnored)
{
    const int count = cbdataCount;
    cbdataLock(nullptr);
    cbdataUnlock(nullptr);
    // Null counts as valid and needs no lock, unlike a real object.
    EXPECT_EQ(cbdataValid(nullptr), 1);
    EXPECT_EQ(cbdataInternalFree(nullptr), nullptr);
    TestRec *none = nullptr;
    cbdataFree(none);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(cbdataCount, count);
}

/* A peer with texts and a domain list: any path to its release must run peerDestroy (a leak shows otherwise). */
peer *
newPeer()
{
    peer *p = cbdataAlloc(peer);
    // Each text is a heap copy of its own, as the peer owns its strings.
    p->name = xstrdup("parent1");
    p->host = xstrdup("127.0.0.1");
    p->login = xstrdup("user:secret");
    p->monitor.url = xstrdup("http://127.0.0.1/");
    peer_domain_t *d = static_cast<peer_domain_t *>(xcalloc(1, sizeof(peer_domain_t)));
    d->domain = xstrdup(".example.com");
    p->peer_domain = d;
    return p;
}

TEST_F(Cbdata, PeerIsDestroyedOnEitherReleasePath)
{
    const int inuse = poolObjectsHeld();
    const int count = cbdataCount;

    peer *p = newPeer();
    // Just the peer itself adds to the pool total; its texts and domain entry do not count there.
    EXPECT_EQ(poolObjectsHeld(), inuse + 1);
    cbdataFree(p);
    EXPECT_EQ(poolObjectsHeld(), inuse);

    p = newPeer();
    // Needed because cbdataFree clears p, and the lock holder still has to reach the object.
    peer *held = p;
    cbdataLock(held);
    cbdataFree(p);
    EXPECT_EQ(poolObjectsHeld(), inuse + 1);
    EXPECT_STREQ(held->name, "parent1"); /* not destroyed while held */
    cbdataUnlock(held);
    EXPECT_EQ(poolObjectsHeld(), inuse);
    EXPECT_EQ(cbdataCount, count);
}

TEST_F(Cbdata, ReportAndRegistration)
{
    TestRec *a = cbdataAlloc(TestRec);
    ReportEntry e;
    cbdataDump(e.get());
    // The record is still allocated here, so the count in the report is at least 1.
    EXPECT_EQ(e.text(), std::to_string(cbdataCount) + " cbdata entries\nsee also memory pools section\n");
    cbdataFree(a);

    action_table *act = cachemgrFindAction("cbdata");
    ASSERT_NE(act, nullptr);
    EXPECT_STREQ(act->desc, "Callback Data Registry Contents");
    EXPECT_EQ(act->handler, &cbdataDump);
    EXPECT_EQ(act->flags.pw_req, 0u);
    EXPECT_EQ(act->flags.atomic, 1u);
}

TEST_F(Cbdata, CastGivesBackAnObjectOfItsOwnType)
{
    TestRec *r = cbdataAlloc(TestRec);
    void *data = r;
    EXPECT_EQ(cbdataCast(TestRec, data), r);
    /* Freed by its owner while held: the holder's callback still gets it. */
    cbdataLock(r);
    TestRec *owner = r;
    cbdataFree(owner);
    // The cast checks the type and not the validity, so a holder can still get at its data after
    // the owner's free.
    EXPECT_EQ(cbdataCast(TestRec, data), r);
    cbdataUnlock(r);

    generic_cbdata *g = cbdataAlloc(generic_cbdata);
    data = g;
    EXPECT_EQ(cbdataCast(generic_cbdata, data), g);
    cbdataFree(g);
}

using CbdataDeathTest = Cbdata;

/* A record whose module casts before it has registered its type. */
struct Unregistered {
    int x;
};

TEST_F(CbdataDeathTest, CastRefusesAnyOtherObject)
{
    // cbdataCast(Unregistered, ...) picks up this local by its name. No type has id 0, hence
    // "unregistered type 0" in the message.
    cbdata_type CBDATA_Unregistered = 0;
    TestRec *rec = cbdataAlloc(TestRec);
    generic_cbdata *gen = cbdataAlloc(generic_cbdata);
    void *rec_data = rec, *gen_data = gen, *none = nullptr;
    // The message names the source file and line of the cast itself, so the pattern expects this
    // file and any line number.
    const std::string at = "FATAL: .*test_cbdata\\.cc:[0-9]+: callback data ";
    const std::string rec_type = "cbdata TestRec \\(" + std::to_string(CBDATA_TestRec) + "\\)";
    EXPECT_DEATH((void)cbdataCast(generic_cbdata, rec_data),
                 at + "0x[0-9a-f]+ is " + rec_type + ", not cbdata generic_cbdata \\(7\\)");
    EXPECT_DEATH((void)cbdataCast(TestRec, gen_data),
                 at + "0x[0-9a-f]+ is cbdata generic_cbdata \\(7\\), not " + rec_type);
    EXPECT_DEATH((void)cbdataCast(Unregistered, rec_data),
                 at + "0x[0-9a-f]+ is " + rec_type + ", not unregistered type 0");
    // For null there is no header to read a type from, so the message gives neither address nor
    // actual type.
    EXPECT_DEATH((void)cbdataCast(TestRec, none), at + "is a null pointer, not " + rec_type);
    /* An assertion returns while shutting down; the cast must not. */
    EXPECT_EXIT(
        {
            shutting_down = 1;
            (void)cbdataCast(generic_cbdata, rec_data);
        },
        testing::ExitedWithCode(1), at + ".* is " + rec_type + ", not cbdata generic_cbdata");
    // The deaths happened in child processes; the parent's records are untouched and still have to
    // be freed.
    cbdataFree(rec);
    cbdataFree(gen);
}

TEST_F(CbdataDeathTest, StorageThatDoesNotFitTheRecordIsRefused)
{
    const std::string unsized = ": its record has no size yet";
    /* Built-in types whose modules are not written yet: by id or as a record of any size. */
    EXPECT_DEATH((void)cbdataInternalAlloc(CBDATA_statefulhelper),
                 "FATAL: cbdataInternalAlloc: cbdata statefulhelper \\(10\\)" + unsized);
    EXPECT_DEATH((void)cbdataInternalAlloc(CBDATA_helper_stateful_server),
                 "FATAL: cbdataInternalAlloc: cbdata helper_stateful_server \\(11\\)" + unsized);
    EXPECT_DEATH((void)cbdataInternalAllocRecord(CBDATA_helper_stateful_server, 64),
                 "FATAL: cbdataInternalAlloc: cbdata helper_stateful_server \\(11\\)" + unsized);
    // Id 0 asks for a new id, and size 0 registers the type without a record size. Registration
    // succeeds; it is the allocation that is refused.
    EXPECT_DEATH(
        {
            const cbdata_type later = cbdataAddType(0, "Later", 0, nullptr);
            (void)cbdataInternalAlloc(later);
        },
        "FATAL: cbdataInternalAlloc: cbdata Later \\([0-9]+\\)" + unsized);
    /* Also while shutting down, where an assertion would return and hand out a bare header. */
    EXPECT_EXIT(
        {
            shutting_down = 1;
            (void)cbdataInternalAlloc(CBDATA_statefulhelper);
        },
        testing::ExitedWithCode(1), "cbdata statefulhelper \\(10\\)" + unsized);
    /* A record of another size allocated under a registered type. */
    struct Wider {
        TestRec rec;
        char more[64];
    };
    // Makes cbdataAlloc(Wider) use TestRec's id. With a 4-byte int the type holds 24-byte records
    // and 88 bytes are asked for.
    const cbdata_type CBDATA_Wider = CBDATA_TestRec;
    EXPECT_DEATH((void)cbdataAlloc(Wider), "FATAL: cbdataInternalAlloc: cbdata TestRec \\([0-9]+\\) holds " +
                                               std::to_string(sizeof(TestRec)) + "-byte records, not " +
                                               std::to_string(sizeof(Wider)));
}

TEST_F(CbdataDeathTest, MisuseFailsTheNamedAssertion)
{
    EXPECT_DEATH(
        {
            /* Held, so the memory is still there for the second free to find. */
            TestRec *r = cbdataAlloc(TestRec);
            TestRec *again = r;
            cbdataLock(r);
            cbdataFree(r);
            cbdataFree(again);
        },
        "assertion failed: .*: \"c->valid\"");
    EXPECT_DEATH(
        {
            TestRec *r = cbdataAlloc(TestRec);
            cbdataUnlock(r);
        },
        "assertion failed: .*: \"c->locks > 0\"");
    // The lock count is back at 0, so asking for validity fails although the object was never
    // freed.
    EXPECT_DEATH(
        {
            TestRec *r = cbdataAlloc(TestRec);
            cbdataLock(r);
            cbdataUnlock(r);
            (void)cbdataValid(r);
        },
        "assertion failed: .*: \"c->locks > 0\"");
    // 0 and cbdata_types are the values just outside the valid range on either side.
    EXPECT_DEATH((void)cbdataInternalAlloc(0), "assertion failed: .*: \"type > 0 && type < cbdata_types\"");
    EXPECT_DEATH((void)cbdataInternalAlloc(cbdata_types), "assertion failed: .*: \"type > 0 && type < cbdata_types\"");
    EXPECT_DEATH((void)cbdataLocked(nullptr), "assertion failed: .*: \"p\"");
}

TEST_F(CbdataDeathTest, ForeignOrOverwrittenPointersFailTheCookie)
{
    // The pointer used lies 32 bytes into the buffer, so that the functions find zero bytes of
    // this array where they look for a header.
    alignas(std::max_align_t) static unsigned char foreign[64];
    void *fp = foreign + 32;
    // The cookie is computed from the pointer, so a header is accepted only in front of the
    // address it was made for.
    const char *cookie = "assertion failed: .*: \"c->y == CBDATA_COOKIE\\(p\\)\"";
    EXPECT_DEATH(cbdataLock(fp), cookie);
    EXPECT_DEATH(cbdataUnlock(fp), cookie);
    EXPECT_DEATH((void)cbdataValid(fp), cookie);
    EXPECT_DEATH((void)cbdataLocked(fp), cookie);
    EXPECT_DEATH((void)cbdataInternalFree(fp), cookie);
    EXPECT_DEATH(
        {
            TestRec *r = cbdataAlloc(TestRec);
            memset(reinterpret_cast<char *>(r) - 4, 0x55, 4); /* a neighbour overran into the header */
            cbdataLock(r);
        },
        cookie);
}

TEST_F(CbdataDeathTest, GapLeftByGrowthIsNotAType)
{
    // If cbdata_types is 20, gap is 20 and type 21 is registered. Id 20 then passes the range
    // check although nobody registered it, and only the missing pool gives it away.
    EXPECT_DEATH(
        {
            const int gap = cbdata_types;
            cbdataInitType(gap + 1, "Later", 8, nullptr);
            (void)cbdataInternalAlloc(gap);
        },
        "assertion failed: .*: \"pool != nullptr\"");
}

} // namespace
