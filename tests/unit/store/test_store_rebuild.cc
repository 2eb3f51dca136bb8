/*
 * Rebuild bookkeeping: two fake cache directories rebuild through the
 * event queue, and the validation pass brings their entries into the disk
 * accounting afterwards.
 */
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_swapdir.h"
#include "store_key_md5.h"
#include "store_rebuild.h"
#include "test_files.h"
#include "tools.h"

namespace {

/* What one fake directory finds on disk, and how much of it one event reads. */
struct FakeRebuild {
    std::vector<std::string> urls;
    // Counts the URLs read so far. After the increment in rebuildStep it is also the file number
    // of the entry restored, so numbers start at 1.
    size_t next = 0;
    // Three URLs take two events and six take three, so directories of different length finish at
    // different times.
    size_t per_event = 2;
    // Tests may fill in counters before the start. rebuildStep adds to scanned, duplicates and
    // loaded and leaves the others as they were.
    RebuildCounts counts{};
    bool finished = false;
};

// The event callbacks get no argument, so each one finds its directory's state here through its
// template number.
FakeRebuild rebuilds[2];

/* An entry as a rebuild restores it: on disk, complete, not yet validated. */
StoreEntry *
restoredEntry(int dirn, int filen, const std::string &url)
{
    // Made without a URL, the entry has no memory object; TearDown recognises restored entries by
    // that.
    StoreEntry *e = new_StoreEntry(0, nullptr, nullptr);
    storeHashInsert(e, storeKeyPublic(url.c_str(), METHOD_GET));
    e->swap_dirn = dirn;
    e->swap_filen = filen;
    e->swap_file_sz = 1000;
    e->swap_status = SWAPOUT_DONE;
    e->store_status = STORE_OK;
    return e;
}

// Reads up to per_event URLs, reports progress, then either queues itself again or hands its
// counts to storeRebuildComplete. No event is left queued for a directory that has finished.
template <int N>
void
rebuildStep(void *)
{
    FakeRebuild &rb = rebuilds[N];
    for (size_t i = 0; i < rb.per_event && rb.next < rb.urls.size(); i++) {
        const std::string &url = rb.urls[rb.next++];
        rb.counts.scanned++;
        // The lookup goes to the one store table, so a URL restored earlier by the other directory
        // would count as a duplicate too.
        if (storeGetPublic(url.c_str(), METHOD_GET)) {
            rb.counts.duplicates++;
            continue;
        }
        // A duplicate uses up its number: for the URLs 1, 2, 1 the entries get files 1 and 2, and
        // 3 stays unused.
        restoredEntry(N, (int)rb.next, url);
        rb.counts.loaded++;
    }
    storeRebuildProgress(N, (int)rb.urls.size(), (int)rb.next);
    if (rb.next < rb.urls.size()) {
        eventAdd("storeRebuild", rebuildStep<N>, nullptr, 0.0, 1);
        return;
    }
    rb.finished = true;
    // The count has to drop before the call below. With two directories it goes 3, 2, 1, and the
    // last one to finish must leave just the validation pass's share of 1 when
    // storeRebuildComplete runs.
    store_dirs_rebuilding--;
    storeRebuildComplete(&rb.counts);
}

template <int N>
void
rebuildInit(SwapDir *)
{
    // Adds this directory to the phase before its first event is queued, so that the phase can't
    // end while the directory still waits for its turn.
    store_dirs_rebuilding++;
    eventAdd("storeRebuild", rebuildStep<N>, nullptr, 0.0, 1);
}

int dblchecks = 0;

/* The file of number 2 has gone missing. */
int
dblcheck(SwapDir *, StoreEntry *e)
{
    dblchecks++;
    return e->swap_filen == 2 ? -1 : 0;
}

// Installed as fatal_test_hook, it turns a fatal error into an exception that the test can catch,
// so the process lives on and the state left behind can be checked.
[[noreturn]] void
unwindFatal(const char *message)
{
    throw std::runtime_error(message);
}

/* Whether the lines occur in the text in this order. */
::testing::AssertionResult
inOrder(const std::string &text, const std::vector<std::string> &lines)
{
    // The search goes on behind each match, so a line listed twice has to occur twice in the text.
    size_t at = 0;
    for (const auto &l : lines) {
        size_t p = text.find(l, at);
        if (p == std::string::npos)
            return ::testing::AssertionFailure() << "missing or out of order: \"" << l << "\" in\n" << text;
        at = p + l.size();
    }
    return ::testing::AssertionSuccess();
}

class RebuildTest : public fakedir::Fixture
{
  protected:
    void SetUp() override
    {
        Fixture::SetUp();
        // Both directories start as copies of the fixture's one. From here on sizes are counted in
        // dirs[], and dir itself stays unchanged.
        dirs[0] = dir;
        dirs[1] = dir;
        dirs[1].index = 1;
        dirs[0].init = rebuildInit<0>;
        dirs[1].init = rebuildInit<1>;
        Config.cache_dir.swapDirs = dirs;
        Config.cache_dir.n_configured = 2;
        Config.cache_dir.n_allocated = 2;
        // The states are globals, so without this a test would begin with the URLs and counts of
        // the one before.
        for (auto &rb : rebuilds)
            rb = FakeRebuild();
        // The three clocks are set to the same second and stand still unless a test moves them,
        // which makes the reported times exact.
        current_time.tv_sec = 1700000000;
        current_time.tv_usec = 0;
        current_dtime = 1700000000.0;
        tenvo_curtime = 1700000000;
    }
    void TearDown() override
    {
        // While a rebuild is counted, releases may be put off. The count is cleared first so that
        // the releases below take effect at once.
        store_dirs_rebuilding = 0;
        opt_store_doublecheck = 0;
        fatal_test_hook = nullptr;
        // An event left in the queue would run in a later test against state that no longer fits
        // it.
        eventDelete(storeCleanup, nullptr);
        eventDelete(rebuildStep<0>, nullptr);
        eventDelete(rebuildStep<1>, nullptr);
        /* the restored entries go, and their space with them */
        std::vector<StoreEntry *> mine;
        // The entries are collected first and released after the walk, because a release takes the
        // entry out of the table that is being walked.
        hash_first(store_table);
        while (hash_link *l = hash_next(store_table)) {
            StoreEntry *e = reinterpret_cast<StoreEntry *>(l);
            if (e->mem_obj == nullptr && e->swap_filen >= 0 && e->swap_dirn >= 0)
                mine.push_back(e);
        }
        for (StoreEntry *e : mine)
            storeRelease(e);
        Fixture::TearDown();
    }
    /* The store's start: every directory's init, then the bookkeeping. */
    void start()
    {
        // The 1 stands for the validation pass. Each directory's init adds its own, and
        // storeCleanup takes the 1 off when it has finished.
        store_dirs_rebuilding = 1;
        storeDirInit();
        storeRebuildStart();
    }
    /* Runs the event queue until the phase is over, checking each step. */
    template <typename Check>
    void runRebuild(Check check)
    {
        // The limit makes a rebuild that gets stuck fail at the assertion below instead of hanging
        // the test run.
        for (int i = 0; i < 1000 && store_dirs_rebuilding > 0; i++) {
            eventRun();
            check();
        }
        ASSERT_EQ(store_dirs_rebuilding, 0);
    }
    static std::string url(int i) { return "http://rebuild/" + std::to_string(i); }
    SwapDir dirs[2];
};

TEST_F(RebuildTest, TwoDirectoriesReportTheirSumsOnceBothHaveFinished)
{
    rebuilds[0].urls = {url(1), url(2), url(1)}; /* the second url(1) is a duplicate */
    // These counters are set in one directory each, so the report shows them only if it takes in
    // both directories' counts.
    rebuilds[0].counts.invalid = 1;
    rebuilds[0].counts.cancelled = 2;
    rebuilds[1].urls = {url(3), url(4), url(5), url(6), url(7), url(8)};
    rebuilds[1].counts.clashes = 3;
    rebuilds[1].counts.bad_flags = 4;
    // Other entries may already be counted in the global totals, so the test compares growth and
    // not absolute values.
    const int64_t swap_size = store_swap_size;
    const int disk_objects = n_disk_objects;
    CacheLogFile log("ALL,1", "ALL,0");
    start();
    /* both directories are counted, as well as the validation still to come */
    EXPECT_EQ(store_dirs_rebuilding, 3);
    bool validation_seen = false;
    runRebuild([&] {
        const std::string text = log.text();
        const bool reported = text.find("Finished rebuilding storage from disk.\n") != std::string::npos;
        if (!rebuilds[0].finished || !rebuilds[1].finished) {
            EXPECT_FALSE(reported) << text;
            EXPECT_GT(store_dirs_rebuilding, 1);
        }
        if (store_dirs_rebuilding == 1) {
            validation_seen = true;
            EXPECT_TRUE(reported);
        }
        if (store_dirs_rebuilding > 0) {
            /* restored entries join the accounting only when validated */
            EXPECT_EQ(text.find("Completed Validation Procedure"), std::string::npos);
        }
    });
    // Without this the checks for a count of 1 could pass by never having been reached.
    EXPECT_TRUE(validation_seen);
    // The sums are 3 + 6 = 9 scanned and 2 + 6 = 8 loaded. With no time elapsed the rate is the
    // number of objects itself, 8.0, and not a division by zero.
    EXPECT_TRUE(inOrder(log.text(), {
                                        "Finished rebuilding storage from disk.\n",
                                        "        9 Entries scanned\n",
                                        "        1 Invalid entries.\n",
                                        "        4 With invalid flags.\n",
                                        "        8 Objects loaded.\n",
                                        "        0 Objects expired.\n",
                                        "        2 Objects cancelled.\n",
                                        "        1 Duplicate URLs purged.\n",
                                        "        3 Swapfile clashes avoided.\n",
                                        "  Took 0.0 seconds (   8.0 objects/sec).\n",
                                        "Beginning Validation Procedure\n",
                                        "  Completed Validation Procedure\n",
                                        "  Validated 8 Entries\n",
                                        "  store_swap_size = " + std::to_string(store_swap_size) + "k\n",
                                    }));
    /* 1000 bytes take one 4 KB block */
    EXPECT_EQ(dirs[0].cur_size, 2 * 4);
    EXPECT_EQ(dirs[1].cur_size, 6 * 4);
    EXPECT_EQ(store_swap_size, swap_size + 8 * 4);
    EXPECT_EQ(n_disk_objects, disk_objects + 8);
    for (int i = 1; i <= 8; i++) {
        StoreEntry *e = storeGetPublic(url(i).c_str(), METHOD_GET);
        ASSERT_NE(e, nullptr);
        EXPECT_TRUE(EBIT_TEST(e->flags, ENTRY_VALIDATED));
    }
    /* once over, a release removes the file at once */
    StoreEntry *e = storeGetPublic(url(3).c_str(), METHOD_GET);
    // url(3) was restored by the second directory, so that one shrinks from 24 to 20 KB, and
    // nothing may be left on the late release stack.
    storeRelease(e);
    EXPECT_EQ(dirs[1].cur_size, 5 * 4);
    EXPECT_EQ(LateReleaseStack.count, 0);
}

TEST_F(RebuildTest, ReportTimesTheRebuildAndEmptyDirectoriesReportZeros)
{
    CacheLogFile log("ALL,1", "ALL,0");
    rebuilds[1].urls = {url(1), url(2), url(3)};
    start();
    // The clock moves after storeRebuildStart has noted the beginning, so three objects in 2
    // seconds give 1.5 per second.
    current_time.tv_sec += 2;
    runRebuild([] {});
    EXPECT_TRUE(inOrder(log.text(), {"        3 Objects loaded.\n", "  Took 2.0 seconds (   1.5 objects/sec).\n",
                                     "  Validated 3 Entries\n"}));

    /* two directories with nothing on them */
    for (auto &rb : rebuilds)
        rb = FakeRebuild();
    CacheLogFile empty("ALL,1", "ALL,0");
    // The three entries from the first round are still in the table but already validated, so this
    // pass must report 0.
    start();
    runRebuild([] {});
    EXPECT_TRUE(inOrder(empty.text(), {"        0 Entries scanned\n", "        0 Objects loaded.\n",
                                       "  Took 0.0 seconds (   0.0 objects/sec).\n", "  Validated 0 Entries\n"}));
}

TEST_F(RebuildTest, ProgressIsReportedOverAllDirectoriesAtMostEvery15Seconds)
{
    CacheLogFile log("ALL,1", "ALL,0");
    store_dirs_rebuilding = 3;
    storeRebuildStart();
    // A jump far past the fixture's time, so that the 15 second limit doesn't hold back the first
    // report.
    tenvo_curtime = 1800000000;
    storeRebuildProgress(0, 100, 50);
    // Together the two now stand at 50 of 400, or 12.5%, but this comes in the same second as the
    // report before it and is not logged.
    storeRebuildProgress(1, 300, 0);
    storeRebuildProgress(2, 1000, 1000); /* no such directory */
    storeRebuildProgress(-1, 1000, 1000);
    tenvo_curtime += 14;
    storeRebuildProgress(1, 300, 100); /* too soon: kept, not reported */
    // 15 seconds after the first report the next one is due: 50 + 150 of 400 is 50.0% again. The
    // 37.5% of a second earlier, 50 + 100 of 400, must not appear.
    tenvo_curtime += 1;
    storeRebuildProgress(1, 300, 150);
    const std::string text = log.text();
    EXPECT_TRUE(inOrder(text, {"Store rebuilding is 50.0% complete\n", "Store rebuilding is 50.0% complete\n"}))
        << text;
    EXPECT_EQ(text.find("12.5%"), std::string::npos);
    EXPECT_EQ(text.find("37.5%"), std::string::npos);

    /* once the rebuild is over progress is ignored */
    store_dirs_rebuilding = 1;
    storeRebuildComplete(&rebuilds[0].counts);
    // storeRebuildComplete has queued the validation pass; it is taken out because this test looks
    // at progress alone.
    eventDelete(storeCleanup, nullptr);
    const std::string reported = log.text();
    tenvo_curtime += 60;
    storeRebuildProgress(0, 100, 100);
    EXPECT_EQ(log.text(), reported);
}

TEST_F(RebuildTest, ValidationHandlesWholeBucketsOfAtLeast500Entries)
{
    std::set<StoreEntry *> mine;
    for (int i = 0; i < 1500; i++)
        mine.insert(restoredEntry(0, i, url(i)));
    store_dirs_rebuilding = 1;
    storeRebuildStart();
    // Called directly and not through the queue, so that exactly one run has taken place when the
    // buckets are inspected.
    storeCleanup(nullptr);
    EXPECT_EQ(store_dirs_rebuilding, 1);
    EXPECT_TRUE(eventFind(storeCleanup, nullptr));
    /* the buckets before the last one touched hold fewer than 500 */
    int validated = 0;
    int before_last = 0;
    bool past = false;
    for (unsigned b = 0; b < store_table->size; b++) {
        int in_bucket = 0;
        int valid_in_bucket = 0;
        for (hash_link *l = hash_get_bucket(store_table, b); l; l = l->next) {
            StoreEntry *e = reinterpret_cast<StoreEntry *>(l);
            if (!mine.count(e))
                continue;
            in_bucket++;
            if (EBIT_TEST(e->flags, ENTRY_VALIDATED))
                valid_in_bucket++;
        }
        if (past) {
            EXPECT_EQ(valid_in_bucket, 0) << "bucket " << b;
            continue;
        }
        EXPECT_EQ(valid_in_bucket, in_bucket) << "bucket " << b;
        // The run ends with the bucket that brings the total to 500. With 498 validated and 4 more
        // in the next bucket, that bucket is still finished, giving 502, and the buckets after it
        // must be untouched.
        if (validated + valid_in_bucket >= 500) {
            before_last = validated;
            past = true;
        }
        validated += valid_in_bucket;
    }
    EXPECT_GE(validated, 500);
    EXPECT_LT(before_last, 500);
    EXPECT_EQ(dir.cur_size, 0); /* the test's directories are dirs[], not dir */
    EXPECT_EQ(dirs[0].cur_size, validated * 4);

    for (int runs = 0; store_dirs_rebuilding > 0 && runs < 10; runs++) {
        /* each run that stops short asks for the next */
        EXPECT_TRUE(eventFind(storeCleanup, nullptr));
        // The queued event is replaced by a direct call, so each turn of the loop is one run. At
        // 500 or more entries a run, ten turns are plenty for 1500.
        eventDelete(storeCleanup, nullptr);
        storeCleanup(nullptr);
    }
    EXPECT_EQ(store_dirs_rebuilding, 0);
    EXPECT_EQ(dirs[0].cur_size, 1500 * 4);
    for (StoreEntry *e : mine)
        EXPECT_TRUE(EBIT_TEST(e->flags, ENTRY_VALIDATED));

    /* a table that holds only validated entries is done in one run */
    EXPECT_FALSE(eventFind(storeCleanup, nullptr));
    store_dirs_rebuilding = 1;
    storeRebuildStart();
    storeCleanup(nullptr);
    EXPECT_EQ(store_dirs_rebuilding, 0);
    EXPECT_FALSE(eventFind(storeCleanup, nullptr));
    // Going over validated entries again must not add their space a second time.
    EXPECT_EQ(dirs[0].cur_size, 1500 * 4);
}

TEST_F(RebuildTest, DoubleCheckFailuresStopTheProcessAtTheEndOfThePass)
{
    // Just the first directory can check its files, and the entries of this test are restored
    // there.
    dirs[0].dblcheck = dblcheck;
    for (int i = 1; i <= 3; i++)
        restoredEntry(0, i, url(i));
    dblchecks = 0;
    /* without -S the files are not checked */
    store_dirs_rebuilding = 1;
    storeRebuildStart();
    storeCleanup(nullptr);
    EXPECT_EQ(store_dirs_rebuilding, 0);
    EXPECT_EQ(dblchecks, 0);

    for (int i = 4; i <= 6; i++)
        restoredEntry(0, i, url(i));
    // A new URL with file number 2, the one the check reports as missing. The earlier entry with
    // that number went through because checking was off.
    restoredEntry(0, 2, url(2) + "again");
    opt_store_doublecheck = 1;
    fatal_test_hook = unwindFatal;
    CacheLogFile log("ALL,1", "ALL,0");
    store_dirs_rebuilding = 1;
    storeRebuildStart();
    EXPECT_THROW(storeCleanup(nullptr), std::runtime_error);
    // The four are files 4, 5, 6 and the second 2; the first three entries were validated in the
    // earlier pass and are skipped.
    EXPECT_EQ(dblchecks, 4); /* only the new entries */
    // The phase is over before the fatal error is raised, so the count is 0 although storeCleanup
    // was left by an exception.
    EXPECT_EQ(store_dirs_rebuilding, 0);
    EXPECT_TRUE(inOrder(log.text(), {"  Completed Validation Procedure\n", "  Validated 4 Entries\n",
                                     "  store_swap_size = ", "FATAL: "}));
}

TEST_F(RebuildTest, WithoutCacheDirectoriesThePhaseEndsAtOnce)
{
    Config.cache_dir.n_configured = 0;
    store_dirs_rebuilding = 1;
    // With no directory there is no rebuild event that could lead to the validation pass, so
    // storeRebuildStart itself has to take off the remaining 1.
    storeRebuildStart();
    EXPECT_EQ(store_dirs_rebuilding, 0);
}

} // namespace
