/*
 * Runs cache manager actions by name against a report entry and compares the text they leave
 * there. SetUp() stops the clock at a known second and starts the statistics; a test then puts
 * entries in the table with object() and starts an action with run(). The object listings only
 * begin in their handler and go on from the event queue, so those tests call drain() before they
 * read the text, while the other reports are read straight after run(). All of it works on global
 * tables and counters, and TearDown() takes back the tick event and the entries a test made.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "cache_manager.h"
#include "cbdata.h"
#include "comm.h"
#include "current_time.h"
#include "debug.h"
#include "event.h"
#include "fd.h"
#include "globals.h"
#include "mem.h"
#include "stat.h"
#include "stat/stat_fixture.h"
#include "store.h"
#include "store_dir.h"
#include "store_test_util.h"

/*
 * The runtime and object reports, run through the cache manager's table of
 * actions as a request for them would run them.
 */
class StatReportsTest : public ::testing::Test {
protected:
    // The order matters: the clock is set before statInit(), because the start snapshot takes its
    // timestamp from current_time.
    void SetUp() override
    {
        statTestModulesInit();
        storeTestTableInit();
        // Tests derive their pass limits from this number, since a listing needs about one event
        // run per bucket.
        store_hash_buckets = (int)store_table->size;
        current_time.tv_sec = 2000000;
        current_time.tv_usec = 0;
        current_dtime = (double)current_time.tv_sec;
        tenvo_curtime = current_time.tv_sec;
        statInit();
    }
    void TearDown() override
    {
        // statInit() scheduled this tick. Left in the queue, it would still be there when the next
        // test's statInit() schedules its own.
        eventDelete(statAvgTick, nullptr);
        // The file number that object() gives a disk-only entry is made up, so the swap fields go
        // back to "no file" before the release. The unlock comes last because it gives up the
        // test's hold on the entry; e must not be used after it.
        for (StoreEntry *e : made) {
            e->swap_dirn = -1;
            e->swap_filen = -1;
            e->swap_status = SWAPOUT_NONE;
            storeReleaseRequest(e);
            storeUnlockObject(e);
        }
        made.clear();
    }

    // The ASSERT leaves only this function, not the calling test: with an unknown action the test
    // goes on with a report nothing was written to.
    static void run(const char *action, StoreEntry *e)
    {
        const action_table *a = cachemgrFindAction(action);
        ASSERT_NE(a, nullptr) << action;
        a->handler(e);
    }

    /* Runs the event queue until the report entry is complete, at most
     * limit passes; returns the passes it took. */
    static int drain(StoreEntry *e, int limit)
    {
        // The limit is what ends the loop for an entry that never completes, such as an aborted
        // listing.
        int passes = 0;
        while (passes < limit && e->store_status != STORE_OK) {
            eventRun();
            passes++;
        }
        return passes;
    }

    // Returns a completed entry on which the test still holds the lock from its creation; `made`
    // remembers it so that TearDown() can drop that lock.
    StoreEntry *object(const std::string &url, bool in_memory)
    {
        RequestFlags flags = null_request_flags;
        flags.cachable = 1;
        flags.hierarchical = 1;
        StoreEntry *e = storeCreateEntry(url.c_str(), url.c_str(), flags, METHOD_GET);
        /* public, so that it stays in the table once nobody holds it */
        storeSetPublicKey(e);
        storeComplete(e);
        if (!in_memory) {
            /* as a rebuilt index knows it: a file, no memory copy */
            e->swap_dirn = 0;
            e->swap_filen = 0x2a;
            e->swap_status = SWAPOUT_DONE;
            destroy_MemObject(e);
        }
        /* the test's lock keeps it in the table with or without pages */
        made.push_back(e);
        return e;
    }

    // The search resumes one character after each match, so overlapping matches count too: "aa" is
    // found twice in "aaa". The needles used here cannot overlap themselves.
    static int count(const std::string &text, const std::string &needle)
    {
        int n = 0;
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
            n++;
        return n;
    }

    // Entries still locked by the test; the pointers stay valid until TearDown() unlocks them.
    std::vector<StoreEntry *> made;
};

// The report entry is itself in the table, so each expected count is one more than the objects
// that pass the filter: 0 + 1, then 2 + 1 for all objects, 1 + 1 for those in memory and 0 + 1 for
// pending ones.
TEST_F(StatReportsTest, ObjectListingsWalkEveryBucketAndFilter)
{
    /* an empty table: only the report entry itself is listed */
    {
        ReportEntry r;
        run("objects", r);
        EXPECT_EQ(r->store_status, STORE_PENDING) << "a listing completes later, not in the handler";
        const int passes = drain(r, 4 * store_hash_buckets + 100);
        EXPECT_EQ(r->store_status, STORE_OK);
        EXPECT_GE(passes, store_hash_buckets) << "one bucket per event run";
        EXPECT_EQ(count(r.text(), "KEY "), 1) << r.text();
    }

    object("http://example.com/in-memory", true);
    object("http://example.com/on-disk-only", false);
    {
        ReportEntry r;
        run("objects", r);
        drain(r, 4 * store_hash_buckets + 100);
        const std::string t = r.text();
        EXPECT_EQ(count(t, "KEY "), 3) << t;
        EXPECT_NE(t.find("\tGET http://example.com/in-memory\n"), std::string::npos) << t;
        EXPECT_NE(t.find("\tSTORE_OK      NOT_IN_MEMORY SWAPOUT_DONE PING_NONE   \n\tCACHABLE,VALIDATED\n"), std::string::npos) << t;
        // 0x2a from object(), padded with zeros to eight characters including the 0X.
        EXPECT_NE(t.find("\tSwap Dir 0, File 0X00002A\n"), std::string::npos) << t;
        // Nothing was ever appended to the in-memory object, so both of its offsets are 0.
        EXPECT_NE(t.find("\tinmem_lo: 0\n\tinmem_hi: 0\n\tswapout: 0 bytes queued\n"), std::string::npos) << t;
    }
    {
        ReportEntry r;
        run("vm_objects", r);
        drain(r, 4 * store_hash_buckets + 100);
        const std::string t = r.text();
        EXPECT_EQ(count(t, "KEY "), 2) << "the disk-only entry is skipped: " << t;
        EXPECT_EQ(t.find("on-disk-only"), std::string::npos);
    }
    {
        ReportEntry r;
        run("pending_objects", r);
        drain(r, 4 * store_hash_buckets + 100);
        const std::string t = r.text();
        // object() completes what it creates, which leaves the report as the one entry still
        // pending.
        EXPECT_EQ(count(t, "KEY "), 1) << "only the pending report itself: " << t;
        EXPECT_NE(t.find("tenvo-test:report"), std::string::npos);
    }
}

TEST_F(StatReportsTest, ListingWhoseClientWentAwayStopsWithoutCompleting)
{
    for (int i = 0; i < 50; i++)
        object("http://example.com/o" + std::to_string(i), true);
    // Taken after the objects exist, so that the difference seen below comes from the listing
    // alone.
    const int before = cbdataCount;
    ReportEntry r;
    run("objects", r);
    EXPECT_EQ(cbdataCount, before + 1) << "the listing's state";
    // Two passes get the walk under way before the abort, so it is stopped in the middle and not
    // before its first step.
    eventRun();
    eventRun();
    EBIT_SET(r->flags, ENTRY_ABORTED);
    // This uses up the whole limit, as the status never becomes STORE_OK; the passes give the
    // queued step its chance to see the flag and free its state.
    drain(r, 4 * store_hash_buckets + 100);
    EXPECT_EQ(r->store_status, STORE_PENDING) << "an abandoned listing is never completed";
    EXPECT_EQ(cbdataCount, before) << "its state is freed";
    EBIT_CLR(r->flags, ENTRY_ABORTED);
}

TEST_F(StatReportsTest, ReadSizeHistogramShowsBinsUpTo32K)
{
    // The total is the divisor of the percentages: one read in a bin out of 4 gives 25%. The upper
    // edge of a bin belongs to it, so 4096 is shown under 2049-4096 and 4097 under 4097-8192.
    IOStats.Http.reads = 4;
    IOStats.Http.read_hist[ioStatsReadBin(1)]++;
    IOStats.Http.read_hist[ioStatsReadBin(4096)]++;
    IOStats.Http.read_hist[ioStatsReadBin(4097)]++;
    IOStats.Http.read_hist[ioStatsReadBin(40000)]++;
    ReportEntry r;
    run("io", r);
    const std::string t = r.text();
    // rfind() with position 0 can match only at the very start, which makes this a prefix test;
    // the tests below use the same form.
    EXPECT_EQ(t.rfind("HTTP I/O\nnumber of reads: 4\nRead Histogram:\n    1-    1:         1 25%\n", 0), 0u) << t;
    EXPECT_NE(t.find(" 2049- 4096:         1 25%\n"), std::string::npos) << t;
    EXPECT_NE(t.find(" 4097- 8192:         1 25%\n"), std::string::npos) << t;
    EXPECT_NE(t.find("16385-32768:         0  0%\n\nFTP I/O\n"), std::string::npos)
        << "bins above 32768 are counted but not shown: " << t;
    EXPECT_EQ(t.find("32769"), std::string::npos);
    const std::string last = "WAIS I/O\nnumber of reads: 0\n";
    EXPECT_NE(t.find(last), std::string::npos);
    EXPECT_EQ(t.back(), '\n');
    EXPECT_NE(t[t.size() - 2], '\n') << "no blank line after WAIS";
    EXPECT_EQ(count(t, "I/O\n"), 4);
}

TEST_F(StatReportsTest, InfoPageBeforeAnyTraffic)
{
    // Start time and present time are equal here, and the page is expected to show an up time of
    // 1.000 seconds.
    tenvo_start = current_time;
    // With no objects on disk the mean size has nothing to divide by; the page must show 0.00 KB.
    n_disk_objects = 0;
    ReportEntry r;
    run("info", r);
    const std::string t = r.text();
    EXPECT_EQ(t.rfind("Tenvo Object Cache: Version ", 0), 0u) << t;
    for (const char *want : {
             "Connection information for tenvo:\n",
             "\tNumber of HTTP requests received:\t0\n",
             "\tRequest Hit Ratios:\t5min: 0.0%, 60min: 0.0%\n",
             "\tMean Object Size:\t0.00 KB\n",
             "Median Service Times (seconds)  5 min    60 min:\n",
             "\tHTTP Requests (All):   0.00000  0.00000\n",
             "\tICP Queries:           0.00000  0.00000\n",
             "\tUP Time:\t1.000 seconds\n",
             "\tMaximum number of file descriptors:   ",
             "\tReserved number of file descriptors:  ",
             "\tIO loop method:",
             "Internal Data Structures:\n",
         })
        EXPECT_NE(t.find(want), std::string::npos) << want << "\n" << t;
}

TEST_F(StatReportsTest, DescriptorTableMarksPendingHandlers)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fd_open(sv[0], FD_SOCKET, "report test reader");
    fd_open(sv[1], FD_SOCKET, "report test idle");
    // The handlers are never called; being set is enough to get the * and the timeout shown.
    fd_table[sv[0]].read_handler = [](int, void *) {};
    // Above 4294967296, so a count cut to 32 bits would print another number.
    fd_table[sv[0]].bytes_read = 5000000000LL;
    fd_table[sv[0]].timeout_handler = [](int, void *) {};
    // 600 seconds ahead of the stopped clock, printed as 10 in the Tout column, which is in
    // minutes.
    fd_table[sv[0]].timeout = tenvo_curtime + 600;
    snprintf(fd_table[sv[0]].ipaddr, sizeof(fd_table[sv[0]].ipaddr), "127.0.0.1");
    fd_table[sv[0]].remote_port = 4321;
    ReportEntry r;
    run("filedescriptors", r);
    const std::string t = r.text();
    char want[256];
    snprintf(want, sizeof(want), "%4d Socket   10 5000000000* %7d  127.0.0.1.4321        report test reader\n", sv[0], 0);
    EXPECT_NE(t.find(want), std::string::npos) << "64-bit byte counts, * for a pending read:\n" << t;
    /* the idle end's address was never set */
    snprintf(want, sizeof(want), "%4d Socket    0       0        0  .0                    report test idle\n", sv[1]);
    EXPECT_NE(t.find(want), std::string::npos) << "no timeout handler shows 0:\n" << t;
    EXPECT_EQ(t.rfind("Active file descriptors:\nFile Type   Tout Nread  * Nwrite * Remote Address        Description\n"
                      "---- ------ ---- -------- -------- --------------------- ------------------------------\n", 0), 0u) << t;
    // The handlers are taken out first, so that no closed descriptor keeps a callback.
    fd_table[sv[0]].read_handler = nullptr;
    fd_table[sv[0]].timeout_handler = nullptr;
    fd_close(sv[0]);
    fd_close(sv[1]);
    close(sv[0]);
    close(sv[1]);
}

TEST_F(StatReportsTest, LongLinesAreNeverCut)
{
    // 19 + 9000 = 9019 characters, more than a formatting buffer of 4 or 8 KB would hold.
    const std::string url = "http://example.com/" + std::string(9000, 'a');
    object(url, true);
    ReportEntry r;
    run("vm_objects", r);
    const int passes = drain(r, 4 * store_hash_buckets + 100);
    EXPECT_EQ(r->store_status, STORE_OK) << passes;
    EXPECT_NE(r.text().find("\tGET " + url + "\n"), std::string::npos);
    ReportEntry p;
    // The bar comes after the long argument, so it would be the first thing lost if the text were
    // cut.
    storeAppendPrintf(p, "%s|", url.c_str());
    EXPECT_EQ(p.text(), url + "|");
}

TEST_F(StatReportsTest, DigestReportsSayTheyAreOff)
{
    ReportEntry r;
    run("peer_select", r);
    EXPECT_EQ(r.text(), "peer digests are disabled; no stats is available.\n");
    ReportEntry d;
    run("digest_stats", d);
    const std::string t = d.text();
    EXPECT_EQ(t.rfind("\nCounters:\nsample_time = ", 0), 0u) << t;
    EXPECT_NE(t.find("\n5 Min Averages:\n"), std::string::npos);
    EXPECT_NE(t.find("\nHistograms:\nclient_http.all_svc_time histogram:\n"), std::string::npos);
    EXPECT_NE(t.find("\nPeer Digests:\npeer digests are disabled; no stats is available.\n\nLocal Digest:\n"),
              std::string::npos);
    // 15 is the length of the expected ending: the report stops right after this heading.
    EXPECT_EQ(t.substr(t.size() - 15), "\nLocal Digest:\n");
}
