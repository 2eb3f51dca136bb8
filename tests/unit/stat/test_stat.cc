/*
 * Drives the statistics module by hand: a test writes totals into the live record statCounter,
 * calls tick() to have them copied into the history rings, and checks the ratios, medians and
 * report texts worked out from the difference between two snapshots. CountHist[0] is the newest
 * minute and higher slots are older, so an argument of n minutes compares slot 0 with slot n. The
 * counters are running totals, which is why tests assign growing values and expect results from
 * the increase. The records and the clock are globals; SetUp() sets the clock and then calls
 * statInit(), whose start snapshot is the oldest point a test compares with.
 */
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "cache_manager.h"
#include "cbdata.h"
#include "debug.h"
#include "mem.h"
#include "event.h"
#include "globals.h"
#include "log_capture.h"
#include "stat.h"
#include "stat/stat_fixture.h"
#include "store_test_util.h"

/*
 * The clock is stepped by hand: the minute tick takes its timestamps from
 * current_time, so each tick here is exactly 60 seconds after the last.
 */
class StatTest : public ::testing::Test {
protected:
    // The clock must be set before statInit(): the start snapshot is stamped with it, and the
    // expected timestamps and dates below count from 1000000.
    void SetUp() override
    {
        statTestModulesInit();
        current_time.tv_sec = 1000000;
        current_time.tv_usec = 0;
        statInit();
    }
    void TearDown() override
    {
        // Each tick schedules the next, so one is always waiting at the end of a test.
        eventDelete(statAvgTick, nullptr);
    }
    // Calls the tick handler directly, without the event queue. The clock moves first because the
    // snapshot is stamped with it: the first tick after SetUp() is stamped 1000060.
    static void tick(int n = 1)
    {
        for (int i = 0; i < n; i++) {
            current_time.tv_sec += 60;
            statAvgTick(nullptr);
        }
    }
    // The newline is dropped and a final one adds no empty element, so back() is the last line of
    // the report; blank lines in between are kept as "".
    static std::vector<std::string> lines(const std::string &text)
    {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);)
            out.push_back(l);
        return out;
    }
    /* The line of a report that begins with key, or "" */
    static std::string line(const std::string &text, const std::string &key)
    {
        // The 3 covers " = ", so the key has to match whole: "client_http.hit" does not find the
        // line of "client_http.hits".
        for (const auto &l : lines(text))
            if (l.compare(0, key.size() + 3, key + " = ") == 0)
                return l;
        return "";
    }
};

TEST_F(StatTest, TicksFillTheMinuteAndHourRings)
{
    EXPECT_EQ(eventFind(statAvgTick, nullptr), 1) << "the first tick is scheduled at start";
    // The first snapshot is given a value outside the k * 10 pattern used later, so it can be
    // recognised when it reaches the far end of the ring.
    statCounter.client_http.requests = 7;
    tick();
    EXPECT_EQ(NCountHist, 1);
    EXPECT_EQ(CountHist[0].client_http.requests, 7);
    EXPECT_EQ(CountHist[1].client_http.requests, 0);
    EXPECT_EQ(CountHist[0].timestamp.tv_sec, 1000060);
    EXPECT_EQ(CountHist[1].timestamp.tv_sec, 1000000) << "the start snapshot";
    EXPECT_EQ(eventFind(statAvgTick, nullptr), 1) << "the tick schedules the next";

    /* minute k carries the request count k * 10 */
    for (int k = 2; k <= 60; k++) {
        // After 60 ticks slot i holds minute 60 - i: slot 0 is minute 60 with 600 requests, slot
        // 59 is minute 1 with 7.
        statCounter.client_http.requests = k * 10;
        tick();
    }
    EXPECT_EQ(NCountHist, 60);
    EXPECT_EQ(NCountHourHist, 1);
    EXPECT_EQ(CountHist[0].client_http.requests, 600);
    EXPECT_EQ(CountHist[59].client_http.requests, 7);
    /* the hour slot takes the snapshot 60 minutes back: the start one */
    EXPECT_EQ(CountHourHist[0].client_http.requests, 0);
    EXPECT_EQ(CountHourHist[0].timestamp.tv_sec, 1000000);

    // At 120 ticks the snapshot 60 minutes back is minute 60, with 600 requests; it enters hour
    // slot 0 and moves the start snapshot to slot 1.
    tick(60);
    EXPECT_EQ(NCountHourHist, 2);
    EXPECT_EQ(CountHourHist[0].client_http.requests, 600);
    EXPECT_EQ(CountHourHist[1].client_http.requests, 0);

    /* the snapshots own their bins: counting into the live record later
     * does not change one taken earlier */
    statHistCount(&statCounter.client_http.all_svc_time, 50);
    tick();
    // Counted after the tick, so it reaches the live record only; the snapshot must still show 1.
    // Were the bins shared, it would show 2.
    statHistCount(&statCounter.client_http.all_svc_time, 50);
    EXPECT_EQ(CountHist[0].client_http.all_svc_time.bins[statHistBin(&statCounter.client_http.all_svc_time, 50)], 1);
    EXPECT_NE(CountHist[0].client_http.all_svc_time.bins, CountHist[1].client_http.all_svc_time.bins);
}

TEST_F(StatTest, RatiosOverKnownIncreases)
{
    struct Case {
        int minutes;
        double hit, mem, disk, bytes;
    };
    // Each call of tick() below takes the values as they stand, so these fill minutes 1 to 5, and
    // the second set fills minute 6. Slot 1 then holds the first set and slot 6 the start.
    statCounter.client_http.requests = 100;
    statCounter.client_http.hits = 20;
    statCounter.client_http.mem_hits = 5;
    statCounter.client_http.disk_hits = 15;
    statCounter.client_http.kbytes_out.kb = 200;
    statCounter.server.all.kbytes_in.kb = 150;
    tick(5);
    statCounter.client_http.requests = 300;
    statCounter.client_http.hits = 120;
    statCounter.client_http.mem_hits = 80;
    statCounter.client_http.disk_hits = 40;
    statCounter.client_http.kbytes_out.kb = 400;   /* +200 to clients */
    statCounter.server.all.kbytes_in.kb = 450;    /* +300 from servers */
    tick();
    const Case cases[] = {
        /* one minute back: +200 requests, +100 hits (75 memory, 25 disk) */
        {1, 50.0, 75.0, 25.0, -50.0},
        /* six minutes back is the start: everything counts */
        {6, 40.0, 800.0 / 12.0, 400.0 / 12.0, (400.0 - 450.0) / 400.0 * 100.0},
    };
    // Memory and disk ratios are shares of the hits, not of the requests: over six minutes 80 and
    // 40 of 120 hits. The byte ratio is (out - in) / out, so it goes negative when more came from
    // servers than went to clients: (200 - 300) / 200 is -50%, and (400 - 450) / 400 is -12.5%.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.minutes);
        EXPECT_DOUBLE_EQ(statRequestHitRatio(c.minutes), c.hit);
        EXPECT_DOUBLE_EQ(statRequestHitMemoryRatio(c.minutes), c.mem);
        EXPECT_DOUBLE_EQ(statRequestHitDiskRatio(c.minutes), c.disk);
        EXPECT_DOUBLE_EQ(statByteHitRatio(c.minutes), c.bytes);
    }
    /* nothing happened between slots: 0, not a division by zero */
    EXPECT_DOUBLE_EQ(statRequestHitRatio(0), 0.0);
    /* more to clients than from servers is a positive ratio */
    statCounter.client_http.kbytes_out.kb = 800;
    // This minute adds 400 KB to clients and nothing from servers: (400 - 0) / 400 is 100%.
    tick();
    EXPECT_DOUBLE_EQ(statByteHitRatio(1), 100.0);
    // Seven ticks have passed, so slot 5 is minute 2, which still holds the first set of 100
    // requests.
    EXPECT_EQ(stat5minClientRequests(), 300 - 100);
    EXPECT_EQ(snmpStatGet(2), &CountHist[2]);
}

TEST_F(StatTest, MediansOfTheServiceTimes)
{
    /* three samples per kind; the delta leaves the later ones only */
    statHistCount(&statCounter.client_http.all_svc_time, 10000);
    // Puts the 10000 ms sample into the older snapshot. The delta over one minute subtracts it and
    // leaves the three samples of 100; the delta over two minutes goes back to the start and holds
    // all four.
    tick();
    for (int i = 0; i < 3; i++) {
        statHistCount(&statCounter.client_http.all_svc_time, 100);
        statHistCount(&statCounter.client_http.hit_svc_time, 20);
        statHistCount(&statCounter.dns.svc_time, 300);
        statHistCount(&statCounter.icp.query_svc_time, 5000);
    }
    tick();
    // Kinds without samples in the interval give 0, and so does 99, which is no known kind.
    const struct {
        int kind;
        double value;
    } cases[] = {
        {MEDIAN_HTTP, 100}, {MEDIAN_HIT, 20}, {MEDIAN_DNS, 300}, {MEDIAN_ICP_QUERY, 5000},
        {MEDIAN_MISS, 0}, {MEDIAN_NM, 0}, {MEDIAN_NH, 0}, {99, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        /* the median lies inside a bin of the log scale: within 10% */
        EXPECT_NEAR(statMedianSvc(1, c.kind), c.value, c.value * 0.1);
    }
    /* over two minutes the 10 s sample is in the delta too, but the
     * median stays with the majority; intervals above 60 are capped */
    EXPECT_NEAR(statMedianSvc(2, MEDIAN_HTTP), 100, 10);
    EXPECT_NEAR(statMedianSvc(500, MEDIAN_HTTP), statMedianSvc(60, MEDIAN_HTTP), 1e-9);

    ReportEntry e;
    statAvg5min(e);
    const std::string text = e.text();
    // line() returns "" for an absent key, so this fails both when the line is not there and when
    // it has no unit.
    EXPECT_NE(line(text, "client_http.hit_median_svc_time").find(" seconds"), std::string::npos);
    double v = 0;
    ASSERT_EQ(sscanf(line(text, "dns.median_svc_time").c_str(), "dns.median_svc_time = %lf seconds", &v), 1);
    EXPECT_NEAR(v, 0.3, 0.3 * 0.1) << "milliseconds are printed as seconds";
    ASSERT_EQ(sscanf(line(text, "icp.query_median_svc_time").c_str(), "icp.query_median_svc_time = %lf seconds", &v), 1);
    EXPECT_NEAR(v, 0.005, 0.005 * 0.1) << "microseconds are printed as seconds";
}

TEST_F(StatTest, AverageReportOverFiveMinutes)
{
    statCounter.client_http.requests = 40;
    statCounter.client_http.kbytes_in.kb = 12;
    statCounter.server.ftp.requests = 9;
    statCounter.select_fds = 10;
    statCounter.select_time = 1.0;
    // Four ticks here and one below make 300 seconds. The report uses the two ends of the interval
    // only, so the values set so far must leave no trace in it.
    tick(4);
    statCounter.client_http.requests = 100;  /* +100 over 300 s since start */
    statCounter.client_http.kbytes_in.kb = 42;
    statCounter.server.ftp.requests = 30;
    statCounter.select_fds = 50;
    statCounter.select_time = 3.0;
    statCounter.syscalls.sock.accepts = 600;
    tick();
    ReportEntry e;
    statAvg5min(e);
    const std::string text = e.text();
    const std::vector<std::string> all = lines(text);
    // Stops the test before the first two lines are indexed.
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all[0], "sample_start_time = 1000000.0 (Mon, 12 Jan 1970 13:46:40 GMT)");
    EXPECT_EQ(all[1], "sample_end_time = 1000300.0 (Mon, 12 Jan 1970 13:51:40 GMT)");
    // Rates are the increase divided by 300 s: 100 requests give 0.333333, 42 KB give 0.14 and 600
    // accepts give 2. The select period is time per descriptor, 3.0 / 50 = 0.06. The median of
    // select_fds stays 0 because its histogram got no samples; only the plain counter was set.
    const struct {
        const char *key;
        const char *expect;
    } cases[] = {
        {"client_http.requests", "client_http.requests = 0.333333/sec"},
        {"client_http.kbytes_in", "client_http.kbytes_in = 0.140000/sec"},
        {"client_http.hits", "client_http.hits = 0.000000/sec"},
        {"server.ftp.requests", "server.ftp.requests = 0.100000/sec"},
        {"server.all.errors", "server.all.errors = 0.000000/sec"},
        {"syscalls.sock.accepts", "syscalls.sock.accepts = 2.000000/sec"},
        {"average_select_fd_period", "average_select_fd_period = 0.060000/fd"},
        {"median_select_fds", "median_select_fds = 0.000000"},
        {"wall_time", "wall_time = 300.000000 seconds"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(line(text, c.key), c.expect);
    // Only the key is compared, as the value depends on the processor time the test process has
    // used.
    EXPECT_EQ(all.back().compare(0, 12, "cpu_usage = "), 0);

    /* a counter that went down (wrapped) reports 0 */
    statCounter.client_http.requests = 5;
    // The total falls from 100 to 5 within this minute; a plain difference would give a negative
    // rate.
    tick();
    e.clear();
    // The second argument is minutes and the third hours. One of them picks the ring, which is why
    // two positive values select nothing.
    statAvgDump(e, 1, 0);
    EXPECT_EQ(line(e.text(), "client_http.requests"), "client_http.requests = 0.000000/sec");

    /* both arguments positive: nothing written */
    e.clear();
    statAvgDump(e, 5, 8);
    EXPECT_EQ(e.text(), "");
}

TEST_F(StatTest, UtilizationFillsSectionsAsHistoryGrows)
{
    const char *const titles[] = {
        "Last 5 minutes:", "Last 15 minutes:", "Last hour:",
        "Last 8 hours:", "Last day:", "Last 3 days:",
    };
    /* the section after each title: recorded or not */
    auto recorded = [&](const std::string &text) {
        // Gets one element per title found. A title that is absent makes the vector shorter, so
        // comparing it with six values also checks that every section is there.
        std::vector<bool> out;
        const std::vector<std::string> all = lines(text);
        for (const char *t : titles) {
            // Stops one line early because the line after the title is read as well.
            for (size_t i = 0; i + 1 < all.size(); i++)
                if (all[i] == t)
                    out.push_back(all[i + 1] != "(no values recorded yet)");
        }
        return out;
    };
    ReportEntry e;
    statUtilization(e);
    std::string text = e.text();
    const std::string head =
        "Cache Utilisation:\n\n"
        "Last 5 minutes:\n(no values recorded yet)\n\n"
        "Last 15 minutes:\n(no values recorded yet)\n\n"
        "Last hour:\n(no values recorded yet)\n\n"
        "Last 8 hours:\n(no values recorded yet)\n\n"
        "Last day:\n(no values recorded yet)\n\n"
        "Last 3 days:\n(no values recorded yet)\n\n"
        "Totals since cache startup:\n"
        "sample_time = 1000000.0 (Mon, 12 Jan 1970 13:46:40 GMT)\n"
        "client_http.requests = 0\n";
    EXPECT_EQ(text.compare(0, head.size(), head), 0) << text;
    // 22 is the length of the expected ending, both newlines included.
    EXPECT_EQ(text.substr(text.size() - 22), "\naborted_requests = 0\n");

    tick(5);
    e.clear();
    statUtilization(e);
    EXPECT_EQ(recorded(e.text()), (std::vector<bool>{true, false, false, false, false, false}));
    // 5 + 475 = 480 minutes, exactly 8 hours: enough for the 8 hour section, while the day and
    // three day sections still have no snapshot that old.
    tick(8 * 60 - 5);
    e.clear();
    statUtilization(e);
    EXPECT_EQ(recorded(e.text()), (std::vector<bool>{true, true, true, true, false, false}));
}

TEST_F(StatTest, CountersReportLines)
{
    statCounter.client_http.requests = 12;
    // Kilobytes and the remaining bytes are kept apart; the report prints the kilobytes only, so
    // the 1000 bytes must not change the 3 expected below.
    statCounter.client_http.hit_kbytes_out.kb = 3;
    statCounter.client_http.hit_kbytes_out.bytes = 1000;
    statCounter.server.other.kbytes_out.kb = 77;
    statCounter.icp.r_kbytes_recv.kb = 4;
    statCounter.swap.files_cleaned = 2;
    // Moves the clock without a tick, so the live record keeps its timestamp of 1000000 and the
    // report has 30 seconds of wall time to show.
    current_time.tv_sec += 30;
    ReportEntry e;
    statCountersDump(e);
    const std::string text = e.text();
    const std::vector<std::string> all = lines(text);
    // The complete list of lines in the order they are printed; a counter added to the report has
    // to be added here at the same place.
    const char *const keys[] = {
        "sample_time", "client_http.requests", "client_http.hits", "client_http.errors",
        "client_http.kbytes_in", "client_http.kbytes_out", "client_http.hit_kbytes_out",
        "server.all.requests", "server.all.errors", "server.all.kbytes_in", "server.all.kbytes_out",
        "server.http.requests", "server.http.errors", "server.http.kbytes_in", "server.http.kbytes_out",
        "server.ftp.requests", "server.ftp.errors", "server.ftp.kbytes_in", "server.ftp.kbytes_out",
        "server.other.requests", "server.other.errors", "server.other.kbytes_in", "server.other.kbytes_out",
        "icp.pkts_sent", "icp.pkts_recv", "icp.queries_sent", "icp.replies_sent", "icp.queries_recv",
        "icp.replies_recv", "icp.query_timeouts", "icp.replies_queued", "icp.kbytes_sent",
        "icp.kbytes_recv", "icp.q_kbytes_sent", "icp.r_kbytes_sent", "icp.q_kbytes_recv",
        "icp.r_kbytes_recv", "unlink.requests", "page_faults", "select_loops", "cpu_time",
        "wall_time", "swap.outs", "swap.ins", "swap.files_cleaned", "aborted_requests",
    };
    // Equal sizes are a precondition of the loop, which uses the index of a line to read keys.
    ASSERT_EQ(all.size(), sizeof(keys) / sizeof(keys[0]));
    for (size_t i = 0; i < all.size(); i++)
        EXPECT_EQ(all[i].compare(0, strlen(keys[i]) + 3, std::string(keys[i]) + " = "), 0) << all[i];
    EXPECT_EQ(line(text, "client_http.requests"), "client_http.requests = 12");
    EXPECT_EQ(line(text, "client_http.hit_kbytes_out"), "client_http.hit_kbytes_out = 3");
    EXPECT_EQ(line(text, "server.other.kbytes_out"), "server.other.kbytes_out = 77");
    EXPECT_EQ(line(text, "icp.r_kbytes_recv"), "icp.r_kbytes_recv = 4");
    EXPECT_EQ(line(text, "swap.files_cleaned"), "swap.files_cleaned = 2");
    EXPECT_EQ(line(text, "wall_time"), "wall_time = 30.000000") << "since the last tick";
    EXPECT_EQ(statCounter.timestamp.tv_sec, 1000000) << "a report does not move the sample time";
}

TEST_F(StatTest, HistogramsReportAndRegisteredActions)
{
    statHistCount(&statCounter.select_fds_hist, 3);
    ReportEntry e;
    statCountersHistograms(e);
    const std::string text = e.text();
    const char *const titles[] = {
        "client_http.all_svc_time histogram:", "client_http.miss_svc_time histogram:",
        "client_http.nm_svc_time histogram:", "client_http.nh_svc_time histogram:",
        "client_http.hit_svc_time histogram:", "icp.query_svc_time histogram:",
        "icp.reply_svc_time histogram:", "dns.svc_time histogram:", "select_fds_hist histogram:",
    };
    // Each search starts behind the title found before, so the titles must come in this order and
    // not merely be present.
    size_t at = 0;
    for (const char *t : titles) {
        const size_t p = text.find(std::string(t) + "\n", at);
        ASSERT_NE(p, std::string::npos) << t;
        // One past the start of the title, so after the loop at - 1 is where the last title
        // begins.
        at = p + 1;
    }
    /* only the bin that was counted is printed, after the last title */
    EXPECT_EQ(text.substr(at - 1), "select_fds_hist histogram:\n\t  3/2.988281\t1\t1.003922\n");

    const struct {
        const char *action;
        const char *desc;
    } actions[] = {
        {"counters", "Traffic and Resource Counters"},
        {"5min", "5 Minute Average of Counters"},
        {"60min", "60 Minute Average of Counters"},
        {"utilization", "Cache Utilization"},
        {"histograms", "Full Histogram Counts"},
    };
    for (const auto &a : actions) {
        action_table *t = cachemgrFindAction(a.action);
        // Stops the test on an unknown action, since the entry is dereferenced next.
        ASSERT_NE(t, nullptr) << a.action;
        EXPECT_STREQ(t->desc, a.desc);
        EXPECT_EQ(t->flags.atomic, 1u);
        EXPECT_EQ(t->flags.pw_req, 0u);
    }
}

TEST_F(StatTest, TickWarnings)
{
    // Copies the settings when it is created and puts them back in its destructor, so they are
    // restored however the test is left and later tests see the usual limits.
    struct Saved {
        int rptm = Config.high_response_time_warning;
        int pf = Config.high_page_fault_warning;
        int64_t mem = Config.high_memory_warning;
        void *brk = sbrk_start;
        ~Saved()
        {
            Config.high_response_time_warning = rptm;
            Config.high_page_fault_warning = pf;
            Config.high_memory_warning = mem;
            sbrk_start = brk;
        }
    } saved;
    // The time limit is in milliseconds and the memory limit in bytes: 4 << 20 is 4 MB. The last
    // two rows set the limits on either side of the same measured 100 ms and 8 MB.
    const struct {
        int rptm;
        int64_t mem;
        bool rptm_warns, mem_warns;
    } cases[] = {
        {0, 0, false, false},           /* both disabled */
        {-5, 0, false, false},          /* not above 0: disabled */
        {50, 4 << 20, true, true},      /* 100 ms over 50, 8 MB over 4 */
        {1000, 16 << 20, false, false}, /* under the settings */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rptm);
        statInit();
        Config.high_response_time_warning = c.rptm;
        // Switched off in each case, so the log must never mention page faults.
        Config.high_page_fault_warning = 0;
        Config.high_memory_warning = c.mem;
        // Counted after statInit() and before the tick, so the samples fall in the minute the tick
        // looks at and its median is near 100 ms.
        for (int i = 0; i < 3; i++)
            statHistCount(&statCounter.client_http.all_svc_time, 100);
        // Has to exist before the tick, which is what writes the warnings.
        LogCapture log(1);
        /* the heap looks 8 MB bigger than at start; taken after statInit,
         * whose histogram bins may have grown the heap themselves */
        sbrk_start = (char *)sbrk(0) - (8 << 20);
        // The tick checks the limits as well as taking the snapshot, so one call is enough to get
        // both warnings.
        tick();
        const std::string text = log.text();
        // Compares presence with expectation, so a warning that should stay silent fails the test
        // just as one that does not appear.
        EXPECT_EQ(text.find("WARNING: Median response time is") != std::string::npos, c.rptm_warns) << text;
        EXPECT_EQ(text.find("WARNING: Memory usage at 8 MB\n") != std::string::npos, c.mem_warns) << text;
        EXPECT_EQ(text.find("Page faults"), std::string::npos);
    }
}
