/*
 * Keeps the running traffic and resource counters, takes a snapshot of them once a minute and
 * turns both into cache manager reports. statInit has to run first: it gives the records their
 * histograms, registers the reports and schedules statAvgTick, which then re-arms itself. A tick
 * shifts CountHist by one slot, copies the live statCounter into slot 0 and, on each 60th tick,
 * rolls an older snapshot into CountHourHist. Ratios, medians and averages subtract an older slot
 * from slot 0, while the plain counter and histogram dumps read the live record. Object listings
 * walk the store table one bucket per event, so other events can run between steps.
 */
#include "stat.h"

#include <arpa/inet.h>
#include <cassert>
#include <cinttypes>
#include <cstring>
#include <sys/resource.h>
#include <unistd.h>

#include "HttpRequest.h"
#include "MemBuf.h"
#include "MemPool.h"
#include "access_log.h"
#include "authenticate.h"
#include "cache_manager.h"
#include "cbdata.h"
#include "client_side.h"
#include "comm_select.h"
#include "debug.h"
#include "event.h"
#include "fd.h"
#include "forward.h"
#include "globals.h"
#include "mem.h"
#include "rfc1123.h"
#include "ssl_support.h"
#include "stmem.h"
#include "store.h"
#include "store_client.h"
#include "store_dir.h"
#include "store_report.h"
#include "tools.h"
#include "util.h"

// The live totals since statInit. Ticks copy this record but do not reset it, so a figure for a
// period is the difference of two snapshots.
StatCounters statCounter;
IoStatsRecord IOStats;
// Minute snapshots, newest first: slot 0 is the last tick and slot m the one m ticks earlier.
// Slots the ticks have not reached yet hold zero counters with the time of statInit, so a 60
// minute figure asked for after 3 ticks covers those 3 minutes. Code here reads slot 60, so
// N_COUNT_HIST has to be larger than 60.
StatCounters CountHist[N_COUNT_HIST];
// Hourly snapshots, newest first, filled from slot 60 of CountHist and therefore older than the
// current minute history.
StatCounters CountHourHist[N_COUNT_HOUR_HIST];
// Ticks since statInit. It keeps growing after the array is full, because the hourly roll tests it
// modulo 60 and statUtilization uses it to tell whether a period has been covered yet.
int NCountHist = 0;
// Hourly rolls since statInit, likewise not capped at the size of its array.
int NCountHourHist = 0;

static void statReportsInit(void);

/* Every histogram of a record, with the shape it is given. */
static void
statCountersInitSpecial(StatCounters *C)
{
    /* service times of up to three hours, in milliseconds */
    statHistLogInit(&C->client_http.all_svc_time, 300, 0.0, 3600000.0 * 3.0);
    // The five client histograms share one shape, 0 to 10,800,000 ms. statCountersInit and
    // statCountersCopy both come through here, so the same histogram has the same shape in
    // whichever record it sits, which the medians taken between two records depend on. A new
    // histogram must also be added to statCountersClean and statCountersCopy, or its bins leak or
    // end up shared.
    statHistLogInit(&C->client_http.miss_svc_time, 300, 0.0, 3600000.0 * 3.0);
    statHistLogInit(&C->client_http.nm_svc_time, 300, 0.0, 3600000.0 * 3.0);
    statHistLogInit(&C->client_http.nh_svc_time, 300, 0.0, 3600000.0 * 3.0);
    statHistLogInit(&C->client_http.hit_svc_time, 300, 0.0, 3600000.0 * 3.0);
    /* ICP times of up to one minute, in microseconds */
    statHistLogInit(&C->icp.query_svc_time, 300, 0.0, 1000000.0 * 60.0);
    // ICP times are kept in microseconds, so reports divide them by 1,000,000 where the
    // millisecond histograms are divided by 1,000.
    statHistLogInit(&C->icp.reply_svc_time, 300, 0.0, 1000000.0 * 60.0);
    /* DNS lookups of up to ten minutes, in milliseconds */
    statHistLogInit(&C->dns.svc_time, 300, 0.0, 60000.0 * 10.0);
    // This one counts descriptors, not time, so it takes the integer form instead of the
    // logarithmic one.
    statHistIntInit(&C->select_fds_hist, 256);
}

// Overwrites the whole record, including any pointers to bins it held, without releasing them. A
// record that was in use has to go through statCountersClean first. The timestamp is set to now so
// that periods measured from a fresh record start here and not at time zero.
void
statCountersInit(StatCounters *C)
{
    assert(C);
    *C = StatCounters{};
    C->timestamp = current_time;
    statCountersInitSpecial(C);
}

// Releases the bins of the nine histograms and leaves the plain counters as they are. Needed
// before a record is initialised again or overwritten by a shift of the history.
void
statCountersClean(StatCounters *C)
{
    assert(C);
    statHistClean(&C->client_http.all_svc_time);
    statHistClean(&C->client_http.miss_svc_time);
    statHistClean(&C->client_http.nm_svc_time);
    statHistClean(&C->client_http.nh_svc_time);
    statHistClean(&C->client_http.hit_svc_time);
    statHistClean(&C->icp.query_svc_time);
    statHistClean(&C->icp.reply_svc_time);
    statHistClean(&C->dns.svc_time);
    statHistClean(&C->select_fds_hist);
}

// Makes dest an independent snapshot of orig. The assignment also copies the histogram pointers,
// so statCountersInitSpecial then replaces them with bins of dest's own, and the copies below fill
// those. Whatever bins dest held before are not released here: the caller must have cleaned them
// or moved them to another slot.
void
statCountersCopy(StatCounters *dest, const StatCounters *orig)
{
    assert(dest && orig);
    /* the plain fields in one go; the bins must not be shared */
    *dest = *orig;
    statCountersInitSpecial(dest);
    statHistCopy(&dest->client_http.all_svc_time, &orig->client_http.all_svc_time);
    statHistCopy(&dest->client_http.miss_svc_time, &orig->client_http.miss_svc_time);
    statHistCopy(&dest->client_http.nm_svc_time, &orig->client_http.nm_svc_time);
    statHistCopy(&dest->client_http.nh_svc_time, &orig->client_http.nh_svc_time);
    statHistCopy(&dest->client_http.hit_svc_time, &orig->client_http.hit_svc_time);
    statHistCopy(&dest->icp.query_svc_time, &orig->icp.query_svc_time);
    statHistCopy(&dest->icp.reply_svc_time, &orig->icp.reply_svc_time);
    statHistCopy(&dest->dns.svc_time, &orig->dns.svc_time);
    statHistCopy(&dest->select_fds_hist, &orig->select_fds_hist);
}

// User and system time together, in seconds: 1.5 s of user time and 0.25 s of system time give
// 1.75.
static double
statCpuSeconds(const struct rusage *r)
{
    return (double)r->ru_utime.tv_sec + (double)r->ru_stime.tv_sec +
        (double)r->ru_utime.tv_usec / 1000000.0 + (double)r->ru_stime.tv_usec / 1000000.0;
}

// Brings the two figures that come from the kernel up to date. They are totals for the process, so
// they are assigned, not added, and calling this again does no harm to the counts.
static void
statRefreshUsage(StatCounters *C)
{
    struct rusage rusage;
    memset(&rusage, 0, sizeof(rusage));
    tenvo_getrusage(&rusage);
    C->page_faults = (int)rusage.ru_majflt;
    C->cpu_time = statCpuSeconds(&rusage);
}

// Puts the counters and both histories into their starting state, then schedules the tick and
// registers the reports. On a first start the records have not been given bins yet, so
// statHistClean is called on untouched histograms. current_time should be set by now, as it
// becomes the timestamp of each record.
void
statInit(void)
{
    debug(18, 5) ("statInit: Initializing...\n");
    /* a second start (the tests) must not leak the bins of the first */
    for (int i = 0; i < N_COUNT_HIST; i++) {
        statCountersClean(&CountHist[i]);
        statCountersInit(&CountHist[i]);
    }
    for (int i = 0; i < N_COUNT_HOUR_HIST; i++) {
        statCountersClean(&CountHourHist[i]);
        statCountersInit(&CountHourHist[i]);
    }
    statCountersClean(&statCounter);
    statCountersInit(&statCounter);
    NCountHist = 0;
    NCountHourHist = 0;
    IOStats = IoStatsRecord{};
    // Drops a tick left over from an earlier start. With two of them pending, the history would
    // shift twice a minute and slot 5 would no longer be five minutes old.
    eventDelete(statAvgTick, nullptr);
    eventAdd("statAvgTick", statAvgTick, nullptr, (double)60, 1);
    cachemgrRegister("counters", "Traffic and Resource Counters", statCountersDump, 0, 1);
    cachemgrRegister("5min", "5 Minute Average of Counters", statAvg5min, 0, 1);
    cachemgrRegister("60min", "60 Minute Average of Counters", statAvg60min, 0, 1);
    cachemgrRegister("utilization", "Cache Utilization", statUtilization, 0, 1);
    cachemgrRegister("histograms", "Full Histogram Counts", statCountersHistograms, 0, 1);
    statReportsInit();
}

// The once a minute step: refreshes the live record, shifts the history, stores the new snapshot
// and then checks the configured warning limits against it. The order matters, since the warnings
// read slots 0 and 1 and slot 20 as they stand after the shift.
void
statAvgTick(void *)
{
    eventAdd("statAvgTick", statAvgTick, nullptr, (double)60, 1);
    statRefreshUsage(&statCounter);
    statCounter.timestamp = current_time;

    // The last slot is about to be overwritten by the shift and its bins have no other owner, so
    // they are released first.
    statCountersClean(&CountHist[N_COUNT_HIST - 1]);
    // After this shift slots 0 and 1 point to the same bins, and they now belong to slot 1. Slot 0
    // must therefore not be cleaned: statCountersCopy overwrites its pointers with new bins, which
    // ends the sharing.
    memmove(&CountHist[1], &CountHist[0], (N_COUNT_HIST - 1) * sizeof(StatCounters));
    statCountersCopy(&CountHist[0], &statCounter);
    NCountHist++;

    // At tick 60 slot 0 is that tick, slot 59 is tick 1 and slot 60 is still the record made by
    // statInit, so the first hourly snapshot is the start itself. At tick 120 slot 60 holds tick
    // 60. The hourly array is shifted in the same way as the minute one: clean the last slot,
    // move, then copy into slot 0.
    if ((NCountHist % 60) == 0) {
        statCountersClean(&CountHourHist[N_COUNT_HOUR_HIST - 1]);
        memmove(&CountHourHist[1], &CountHourHist[0], (N_COUNT_HOUR_HIST - 1) * sizeof(StatCounters));
        /* the hour ends with the snapshot taken 60 minutes ago */
        statCountersCopy(&CountHourHist[0], &CountHist[60]);
        NCountHourHist++;
    }

    // The median over the last 20 minutes, in milliseconds like the histogram behind it; the cast
    // drops the fraction. A limit of zero or less turns the check off.
    if (Config.high_response_time_warning > 0) {
        int i = (int)statMedianSvc(20, MEDIAN_HTTP);
        if (Config.high_response_time_warning < i)
            debug(18, 0) ("WARNING: Median response time is %d milliseconds\n", i);
    }
    // Works on the page faults between the last two snapshots, as a whole number per second: 600
    // faults in 60 seconds count as 10, and a limit of 10 is not yet exceeded.
    if (Config.high_page_fault_warning) {
        int i = CountHist[0].page_faults - CountHist[1].page_faults;
        double dt = tvSubDsec(CountHist[1].timestamp, CountHist[0].timestamp);
        if (i > 0 && dt > 0.0) {
            i /= (int)dt;
            if (Config.high_page_fault_warning < i)
                debug(18, 0) ("WARNING: Page faults occuring at %d/sec\n", i);
        }
    }
    // Growth of the heap is measured as the distance of the program break from its position at
    // start. It stays 0 when the start was not recorded or the break has moved below it. The limit
    // is compared in bytes, and the shift by 20 turns bytes into megabytes for the message.
    if (Config.high_memory_warning) {
        size_t i = 0;
        if (sbrk_start) {
            char *now = (char *)sbrk(0);
            if (now > (char *)sbrk_start)
                i = (size_t)(now - (char *)sbrk_start);
        }
        if ((size_t)Config.high_memory_warning < i)
            debug(18, 0) ("WARNING: Memory usage at %d MB\n", (int)(i >> 20));
    }
}

// Hits as a percentage of requests between slot 0 and the slot the given number of minutes back.
// The period ends at the last tick, so requests since then are not in it. With 200 more requests
// and 50 more hits the ratio is 25%. Asking beyond the history fails the assertion.
double
statRequestHitRatio(int minutes)
{
    assert(minutes < N_COUNT_HIST);
    return dpercent(CountHist[0].client_http.hits - CountHist[minutes].client_http.hits,
        CountHist[0].client_http.requests - CountHist[minutes].client_http.requests);
}

// The share of the hits, not of the requests, that came from memory: 30 memory hits among 40 hits
// are 75%.
double
statRequestHitMemoryRatio(int minutes)
{
    assert(minutes < N_COUNT_HIST);
    return dpercent(CountHist[0].client_http.mem_hits - CountHist[minutes].client_http.mem_hits,
        CountHist[0].client_http.hits - CountHist[minutes].client_http.hits);
}

// The counterpart for hits served from disk, again relative to hits.
double
statRequestHitDiskRatio(int minutes)
{
    assert(minutes < N_COUNT_HIST);
    return dpercent(CountHist[0].client_http.disk_hits - CountHist[minutes].client_http.disk_hits,
        CountHist[0].client_http.hits - CountHist[minutes].client_http.hits);
}

// Compares the kilobytes sent to clients (s) with those fetched from servers (c) in the period.
// With 100 KB sent and 30 KB fetched, 70 KB came from the cache: 70%. When more was fetched than
// sent, say 150 KB against 100 KB, the result is negative: -50%.
double
statByteHitRatio(int minutes)
{
    assert(minutes < N_COUNT_HIST);
    // Both differences become unsigned here, so the larger has to be found before subtracting; s -
    // c with c above s would wrap to a huge number.
    size_t s = (size_t)(CountHist[0].client_http.kbytes_out.kb - CountHist[minutes].client_http.kbytes_out.kb);
    size_t c = (size_t)(CountHist[0].server.all.kbytes_in.kb - CountHist[minutes].server.all.kbytes_in.kb);
    if (s > c)
        return dpercent((double)(s - c), (double)s);
    /* equal amounts are no ratio at all, not "-0.0%" */
    if (s == c)
        return 0.0;
    return (-1.0 * dpercent((double)(c - s), (double)s));
}

// CPU seconds used as a percentage of the wall time between the two snapshots: 3 seconds of CPU in
// a 300 second period are 1%. tvSubDsec takes the earlier time first.
double
statCPUUsage(int minutes)
{
    assert(minutes < N_COUNT_HIST);
    return dpercent(CountHist[0].cpu_time - CountHist[minutes].cpu_time,
        tvSubDsec(CountHist[minutes].timestamp, CountHist[0].timestamp));
}

// The median of the samples added between two snapshots, found from the difference of the
// histograms, older one first. An interval above 60 is cut to 60, unlike the ratio functions,
// which assert. The result is in the unit of the histogram: milliseconds for HTTP and DNS,
// microseconds for ICP queries. An unknown type gives 0.0 and a debug line.
double
statMedianSvc(int interval, int which)
{
    assert(interval > 0);
    if (interval > 60)
        interval = 60;
    const StatCounters *f = &CountHist[0];
    const StatCounters *l = &CountHist[interval];
    switch (which) {
    case MEDIAN_HTTP:
        return statHistDeltaMedian(&l->client_http.all_svc_time, &f->client_http.all_svc_time);
    case MEDIAN_HIT:
        return statHistDeltaMedian(&l->client_http.hit_svc_time, &f->client_http.hit_svc_time);
    case MEDIAN_MISS:
        return statHistDeltaMedian(&l->client_http.miss_svc_time, &f->client_http.miss_svc_time);
    case MEDIAN_NM:
        return statHistDeltaMedian(&l->client_http.nm_svc_time, &f->client_http.nm_svc_time);
    case MEDIAN_NH:
        return statHistDeltaMedian(&l->client_http.nh_svc_time, &f->client_http.nh_svc_time);
    case MEDIAN_ICP_QUERY:
        return statHistDeltaMedian(&l->icp.query_svc_time, &f->icp.query_svc_time);
    case MEDIAN_DNS:
        return statHistDeltaMedian(&l->dns.svc_time, &f->dns.svc_time);
    default:
        debug(49, 5) ("get_median_val: unknown type.\n");
        return 0.0;
    }
}

// Hands out the slot itself, not a copy. The caller must not free it, and after the next tick the
// same pointer shows a newer snapshot.
StatCounters *
snmpStatGet(int minutes)
{
    assert(minutes < N_COUNT_HIST);
    return &CountHist[minutes];
}

// Subtracts slot 5 from the live record and not from slot 0, so requests since the last tick count
// as well. Once the history has filled that far, the period is between five and about six minutes
// long.
int
stat5minClientRequests(void)
{
    assert(N_COUNT_HIST > 5);
    return statCounter.client_http.requests - CountHist[5].client_http.requests;
}

size_t
statMemoryAccounted(void)
{
    return memTotalAllocated();
}

/* A rate per second of a counter that may have wrapped. */
static double
statRate(double f, double l, double dt)
{
    // Without elapsed time there is nothing to divide by. The test is written as !(f > l) so that
    // an unchanged counter, one that went backwards and a value that is not a number all give 0.
    if (dt == 0.0 || !(f > l))
        return 0.0;
    return (f - l) / dt;
}

// Writes averages for a period that ends at the last tick and starts at a minute or an hourly
// snapshot. One of minutes and hours must be positive; with both positive it logs the mistake and
// writes nothing. A period longer than the history is cut to the oldest slot, and the
// sample_start_time line shows which start was really used.
void
statAvgDump(StoreEntry *sentry, int minutes, int hours)
{
    assert(minutes > 0 || hours > 0);
    if (minutes > 0 && hours > 0) {
        debug(18, 1) ("statAvgDump: Invalid args, minutes=%d, hours=%d\n", minutes, hours);
        return;
    }
    const StatCounters *f = &CountHist[0];
    const StatCounters *l;
    if (minutes > 0) {
        if (minutes > N_COUNT_HIST - 1)
            minutes = N_COUNT_HIST - 1;
        l = &CountHist[minutes];
    } else {
        if (hours > N_COUNT_HOUR_HIST - 1)
            hours = N_COUNT_HOUR_HIST - 1;
        l = &CountHourHist[hours];
    }
    const double dt = tvSubDsec(l->timestamp, f->timestamp);
    const double ct = f->cpu_time - l->cpu_time;

    storeAppendPrintf(sentry, "sample_start_time = %d.%d (%s)\n",
        (int)l->timestamp.tv_sec, (int)l->timestamp.tv_usec, mkrfc1123(l->timestamp.tv_sec));
    storeAppendPrintf(sentry, "sample_end_time = %d.%d (%s)\n",
        (int)f->timestamp.tv_sec, (int)f->timestamp.tv_usec, mkrfc1123(f->timestamp.tv_sec));

// Both macros rely on the locals f (newer), l (older), dt and sentry, and are undefined again
// after the list. The field name is pasted into both records, so the two sides of a difference
// cannot get mixed up.
#define RATE(name, field) \
    storeAppendPrintf(sentry, name " = %f/sec\n", statRate((double)f->field, (double)l->field, dt))
// The divisor brings the histogram's unit to seconds: 1000.0 for the millisecond histograms,
// 1000000.0 for the ICP ones. A median of 250 ms is printed as 0.250000.
#define MEDIAN(name, hist, div) \
    storeAppendPrintf(sentry, name " = %f seconds\n", statHistDeltaMedian(&l->hist, &f->hist) / (div))

    RATE("client_http.requests", client_http.requests);
    RATE("client_http.hits", client_http.hits);
    RATE("client_http.errors", client_http.errors);
    RATE("client_http.kbytes_in", client_http.kbytes_in.kb);
    RATE("client_http.kbytes_out", client_http.kbytes_out.kb);
    MEDIAN("client_http.all_median_svc_time", client_http.all_svc_time, 1000.0);
    MEDIAN("client_http.miss_median_svc_time", client_http.miss_svc_time, 1000.0);
    MEDIAN("client_http.nm_median_svc_time", client_http.nm_svc_time, 1000.0);
    MEDIAN("client_http.nh_median_svc_time", client_http.nh_svc_time, 1000.0);
    MEDIAN("client_http.hit_median_svc_time", client_http.hit_svc_time, 1000.0);
#define SERVER_RATES(name, group) \
    RATE(name ".requests", group.requests); \
    RATE(name ".errors", group.errors); \
    RATE(name ".kbytes_in", group.kbytes_in.kb); \
    RATE(name ".kbytes_out", group.kbytes_out.kb)
    SERVER_RATES("server.all", server.all);
    SERVER_RATES("server.http", server.http);
    SERVER_RATES("server.ftp", server.ftp);
    SERVER_RATES("server.other", server.other);
#undef SERVER_RATES
    RATE("icp.pkts_sent", icp.pkts_sent);
    RATE("icp.pkts_recv", icp.pkts_recv);
    RATE("icp.queries_sent", icp.queries_sent);
    RATE("icp.replies_sent", icp.replies_sent);
    RATE("icp.queries_recv", icp.queries_recv);
    RATE("icp.replies_recv", icp.replies_recv);
    RATE("icp.replies_queued", icp.replies_queued);
    RATE("icp.query_timeouts", icp.query_timeouts);
    RATE("icp.kbytes_sent", icp.kbytes_sent.kb);
    RATE("icp.kbytes_recv", icp.kbytes_recv.kb);
    RATE("icp.q_kbytes_sent", icp.q_kbytes_sent.kb);
    RATE("icp.r_kbytes_sent", icp.r_kbytes_sent.kb);
    RATE("icp.q_kbytes_recv", icp.q_kbytes_recv.kb);
    RATE("icp.r_kbytes_recv", icp.r_kbytes_recv.kb);
    MEDIAN("icp.query_median_svc_time", icp.query_svc_time, 1000000.0);
    MEDIAN("icp.reply_median_svc_time", icp.reply_svc_time, 1000000.0);
    MEDIAN("dns.median_svc_time", dns.svc_time, 1000.0);
    RATE("unlink.requests", unlink.requests);
    RATE("page_faults", page_faults);
    RATE("select_loops", select_loops);
    RATE("select_fds", select_fds);
    // Time spent per descriptor handled in the period. The comparison guards the division when no
    // descriptor was counted or the counter went backwards.
    storeAppendPrintf(sentry, "average_select_fd_period = %f/fd\n",
        f->select_fds > l->select_fds ?
        (f->select_time - l->select_time) / (f->select_fds - l->select_fds) : 0.0);
    // A count of descriptors and not a time, hence printed directly instead of through MEDIAN.
    storeAppendPrintf(sentry, "median_select_fds = %f\n",
        statHistDeltaMedian(&l->select_fds_hist, &f->select_fds_hist));
    RATE("swap.outs", swap.outs);
    RATE("swap.ins", swap.ins);
    RATE("swap.files_cleaned", swap.files_cleaned);
    RATE("aborted_requests", aborted_requests);
    RATE("syscalls.polls", syscalls.polls);
    RATE("syscalls.selects", syscalls.selects);
    RATE("syscalls.disk.opens", syscalls.disk.opens);
    RATE("syscalls.disk.closes", syscalls.disk.closes);
    RATE("syscalls.disk.reads", syscalls.disk.reads);
    RATE("syscalls.disk.writes", syscalls.disk.writes);
    RATE("syscalls.disk.seeks", syscalls.disk.seeks);
    RATE("syscalls.disk.unlinks", syscalls.disk.unlinks);
    RATE("syscalls.sock.accepts", syscalls.sock.accepts);
    RATE("syscalls.sock.sockets", syscalls.sock.sockets);
    RATE("syscalls.sock.connects", syscalls.sock.connects);
    RATE("syscalls.sock.binds", syscalls.sock.binds);
    RATE("syscalls.sock.closes", syscalls.sock.closes);
    RATE("syscalls.sock.reads", syscalls.sock.reads);
    RATE("syscalls.sock.writes", syscalls.sock.writes);
    RATE("syscalls.sock.recvfroms", syscalls.sock.recvfroms);
    RATE("syscalls.sock.sendtos", syscalls.sock.sendtos);
#undef RATE
#undef MEDIAN
    storeAppendPrintf(sentry, "cpu_time = %f seconds\n", ct);
    storeAppendPrintf(sentry, "wall_time = %f seconds\n", dt);
    storeAppendPrintf(sentry, "cpu_usage = %f%%\n", dpercent(ct, dt));
}

// Dumps the live totals, not a period. Page faults and CPU time are read afresh first, since
// between ticks they would be up to a minute old; the other fields are current as they are.
void
statCountersDump(StoreEntry *sentry)
{
    StatCounters *f = &statCounter;
    statRefreshUsage(f);
    // The timestamp moves with statInit and the ticks, not with this call, so it can be older than
    // the values listed under it.
    storeAppendPrintf(sentry, "sample_time = %d.%d (%s)\n",
        (int)f->timestamp.tv_sec, (int)f->timestamp.tv_usec, mkrfc1123(f->timestamp.tv_sec));
    storeAppendPrintf(sentry, "client_http.requests = %d\n", f->client_http.requests);
    storeAppendPrintf(sentry, "client_http.hits = %d\n", f->client_http.hits);
    storeAppendPrintf(sentry, "client_http.errors = %d\n", f->client_http.errors);
    storeAppendPrintf(sentry, "client_http.kbytes_in = %" PRId64 "\n", f->client_http.kbytes_in.kb);
    storeAppendPrintf(sentry, "client_http.kbytes_out = %" PRId64 "\n", f->client_http.kbytes_out.kb);
    storeAppendPrintf(sentry, "client_http.hit_kbytes_out = %" PRId64 "\n", f->client_http.hit_kbytes_out.kb);
#define SERVER_LINES(name, group) \
    storeAppendPrintf(sentry, name ".requests = %d\n", f->group.requests); \
    storeAppendPrintf(sentry, name ".errors = %d\n", f->group.errors); \
    storeAppendPrintf(sentry, name ".kbytes_in = %" PRId64 "\n", f->group.kbytes_in.kb); \
    storeAppendPrintf(sentry, name ".kbytes_out = %" PRId64 "\n", f->group.kbytes_out.kb)
    SERVER_LINES("server.all", server.all);
    SERVER_LINES("server.http", server.http);
    SERVER_LINES("server.ftp", server.ftp);
    SERVER_LINES("server.other", server.other);
#undef SERVER_LINES
    storeAppendPrintf(sentry, "icp.pkts_sent = %d\n", f->icp.pkts_sent);
    storeAppendPrintf(sentry, "icp.pkts_recv = %d\n", f->icp.pkts_recv);
    storeAppendPrintf(sentry, "icp.queries_sent = %d\n", f->icp.queries_sent);
    storeAppendPrintf(sentry, "icp.replies_sent = %d\n", f->icp.replies_sent);
    storeAppendPrintf(sentry, "icp.queries_recv = %d\n", f->icp.queries_recv);
    storeAppendPrintf(sentry, "icp.replies_recv = %d\n", f->icp.replies_recv);
    storeAppendPrintf(sentry, "icp.query_timeouts = %d\n", f->icp.query_timeouts);
    storeAppendPrintf(sentry, "icp.replies_queued = %d\n", f->icp.replies_queued);
    storeAppendPrintf(sentry, "icp.kbytes_sent = %" PRId64 "\n", f->icp.kbytes_sent.kb);
    storeAppendPrintf(sentry, "icp.kbytes_recv = %" PRId64 "\n", f->icp.kbytes_recv.kb);
    storeAppendPrintf(sentry, "icp.q_kbytes_sent = %" PRId64 "\n", f->icp.q_kbytes_sent.kb);
    storeAppendPrintf(sentry, "icp.r_kbytes_sent = %" PRId64 "\n", f->icp.r_kbytes_sent.kb);
    storeAppendPrintf(sentry, "icp.q_kbytes_recv = %" PRId64 "\n", f->icp.q_kbytes_recv.kb);
    storeAppendPrintf(sentry, "icp.r_kbytes_recv = %" PRId64 "\n", f->icp.r_kbytes_recv.kb);
    storeAppendPrintf(sentry, "unlink.requests = %d\n", f->unlink.requests);
    storeAppendPrintf(sentry, "page_faults = %d\n", f->page_faults);
    storeAppendPrintf(sentry, "select_loops = %d\n", f->select_loops);
    storeAppendPrintf(sentry, "cpu_time = %f\n", f->cpu_time);
    // Counted from that same timestamp, so this is the time since the last tick and not the
    // uptime, which info_get prints.
    storeAppendPrintf(sentry, "wall_time = %f\n", tvSubDsec(f->timestamp, current_time));
    storeAppendPrintf(sentry, "swap.outs = %d\n", f->swap.outs);
    storeAppendPrintf(sentry, "swap.ins = %d\n", f->swap.ins);
    storeAppendPrintf(sentry, "swap.files_cleaned = %d\n", f->swap.files_cleaned);
    storeAppendPrintf(sentry, "aborted_requests = %d\n", f->aborted_requests);
}

// The argument pair (5, 0) selects the minute history; statAvgDump accepts just one of the two as
// positive.
void
statAvg5min(StoreEntry *e)
{
    statAvgDump(e, 5, 0);
}

void
statAvg60min(StoreEntry *e)
{
    statAvgDump(e, 60, 0);
}

// Prints the full histograms of the live record, so they cover the time since statInit and not the
// last minutes.
void
statCountersHistograms(StoreEntry *sentry)
{
    const StatCounters *f = &statCounter;
    storeAppendPrintf(sentry, "client_http.all_svc_time histogram:\n");
    statHistDump(&f->client_http.all_svc_time, sentry, nullptr);
    storeAppendPrintf(sentry, "client_http.miss_svc_time histogram:\n");
    statHistDump(&f->client_http.miss_svc_time, sentry, nullptr);
    storeAppendPrintf(sentry, "client_http.nm_svc_time histogram:\n");
    statHistDump(&f->client_http.nm_svc_time, sentry, nullptr);
    storeAppendPrintf(sentry, "client_http.nh_svc_time histogram:\n");
    statHistDump(&f->client_http.nh_svc_time, sentry, nullptr);
    storeAppendPrintf(sentry, "client_http.hit_svc_time histogram:\n");
    statHistDump(&f->client_http.hit_svc_time, sentry, nullptr);
    storeAppendPrintf(sentry, "icp.query_svc_time histogram:\n");
    statHistDump(&f->icp.query_svc_time, sentry, nullptr);
    storeAppendPrintf(sentry, "icp.reply_svc_time histogram:\n");
    statHistDump(&f->icp.reply_svc_time, sentry, nullptr);
    storeAppendPrintf(sentry, "dns.svc_time histogram:\n");
    statHistDump(&f->dns.svc_time, sentry, nullptr);
    storeAppendPrintf(sentry, "select_fds_hist histogram:\n");
    statHistDump(&f->select_fds_hist, sentry, nullptr);
}

// Goes through periods from 5 minutes to 3 days and prints the averages for those the history
// already covers, then the live totals.
void
statUtilization(StoreEntry *e)
{
    // In each row exactly one of minutes and hours is set, as statAvgDump requires. The needed
    // count is in ticks for minute rows and in hourly rolls for the others, so "Last 8 hours"
    // first shows values after 8 rolls, which is 480 ticks.
    static const struct {
        const char *title;
        int needed;     /* snapshots the section waits for */
        int minutes;
        int hours;
    } sections[] = {
        {"Last 5 minutes:\n", 5, 5, 0},
        {"Last 15 minutes:\n", 15, 15, 0},
        {"Last hour:\n", 60, 60, 0},
        {"Last 8 hours:\n", 8, 0, 8},
        {"Last day:\n", 24, 0, 24},
        {"Last 3 days:\n", 72, 0, 72},
    };
    storeAppendPrintf(e, "Cache Utilisation:\n");
    storeAppendPrintf(e, "\n");
    for (const auto &s : sections) {
        storeAppendPrintf(e, "%s", s.title);
        // The same field that selects the history in statAvgDump selects the counter that belongs
        // to it.
        const int have = s.minutes > 0 ? NCountHist : NCountHourHist;
        if (have >= s.needed)
            statAvgDump(e, s.minutes, s.hours);
        else
            storeAppendPrintf(e, "(no values recorded yet)\n");
        storeAppendPrintf(e, "\n");
    }
    storeAppendPrintf(e, "Totals since cache startup:\n");
    statCountersDump(e);
}

// Sorts a read size into a histogram bin by powers of two. A size of 1 goes to bin 0, 2 to bin 1,
// 3 and 4 to bin 2, 1024 to bin 10 and 1025 to bin 11. Zero and negative sizes go to bin 0, and
// sizes past the last bin are counted in it, so the result can be used as an index unchecked.
int
ioStatsReadBin(int n)
{
    /* the bit length of n - 1: bin b holds reads of 2^(b-1) + 1 .. 2^b bytes */
    const unsigned int j = n > 1 ? (unsigned int)(n - 1) : 0;
    // __builtin_clz is undefined for 0, so that case is answered apart. For n = 1024, j is 1023,
    // which has 22 leading zeros in 32 bits, and 32 - 22 gives bin 10.
    const int bin = j ? 32 - __builtin_clz(j) : 0;
    return bin < IOSTATS_READ_HIST_SZ ? bin : IOSTATS_READ_HIST_SZ - 1;
}

// Names the flags set on an entry, separated by commas: with bits 0 and 5 set the text is
// "SPECIAL,CACHABLE". The position of a name in the table is its bit number, so a new name must go
// to the place of its bit. The text lives in a static buffer and is overwritten by the next call.
const char *
storeEntryFlags(const StoreEntry *e)
{
    /* bits 0 to 12, in bit order */
    static const char *const names[] = {
        "SPECIAL", "REVALIDATE", "DELAY_SENDING", "RELEASE_REQUEST",
        "REFRESH_REQUEST", "CACHABLE", "DISPATCHED", "PRIVATE",
        "FWD_HDR_WAIT", "NEGCACHED", "VALIDATED", "BAD_LENGTH", "ABORTED",
    };
    static char buf[256];
    buf[0] = '\0';
    for (int bit = 0; bit < (int)(sizeof(names) / sizeof(names[0])); bit++) {
        if (!EBIT_TEST(e->flags, bit))
            continue;
        // The third argument of strncat is the room left, without the terminating null, and not
        // the size of the buffer.
        strncat(buf, names[bit], sizeof(buf) - strlen(buf) - 1);
        strncat(buf, ",", sizeof(buf) - strlen(buf) - 1);
    }
    // Removes the comma after the last name. With no flag set the text is empty and there is no
    // last character to cut.
    size_t n = strlen(buf);
    if (n > 0)
        buf[n - 1] = '\0';
    return buf;
}

/* ---------------------------------------------------------------------- */
/* The runtime and object reports */

/* A listing of the store's entries, written one hash bucket per event. */
struct StatObjectsState {
    // The lock is taken in statObjectsStart and given back in statObjectsStateFree; without it the
    // report's entry could go away between two events.
    StoreEntry *sentry;          /* locked for the whole walk */
    int bucket;                  /* next bucket of store_table */
    STOBJFLT *filter;            /* null: every entry */
};

CBDATA_TYPE(StatObjectsState);

// The four states of an entry as padded columns. The state values index the name tables directly,
// so a new state needs its name in the matching table. Static buffer, valid until the next call.
const char *
describeStatuses(const StoreEntry *entry)
{
    static char buf[256];
    snprintf(buf, sizeof(buf), "%-13s %-13s %-12s %-12s",
        storeStatusStr[entry->store_status],
        memStatusStr[entry->mem_status],
        swapStatusStr[entry->swap_status],
        pingStatusStr[entry->ping_status]);
    return buf;
}

// The four times of an entry in seconds, as whole numbers, in a static buffer of its own; it can
// be used together with describeStatuses and storeEntryFlags.
const char *
describeTimestamps(const StoreEntry *entry)
{
    static char buf[256];
    snprintf(buf, sizeof(buf), "LV:%-9d LU:%-9d LM:%-9d EX:%-9d",
        (int)entry->timestamp, (int)entry->lastref, (int)entry->lastmod, (int)entry->expires);
    return buf;
}

// Address and port of the other end, joined by a dot, as in 192.0.2.1.80. Descriptors that are not
// sockets get an empty text, so callers can print the result without a test.
const char *
fdRemoteAddr(const fd_entry *f)
{
    static char buf[32];
    if (f->type != FD_SOCKET)
        return "";
    snprintf(buf, sizeof(buf), "%s.%d", f->ipaddr, (int)f->remote_port);
    return buf;
}

/* The heap's growth since start, in bytes (negative if it shrank). */
static int64_t
statDataSegmentSize(void)
{
    // Without a recorded start there is no base to measure from, so the growth is given as 0.
    if (!sbrk_start)
        return 0;
    return (int64_t)((char *)sbrk(0) - (char *)sbrk_start);
}

// The general report. It mixes three sources: live totals from statCounter, 5 and 60 minute
// figures from the snapshots, and values read at this moment, such as CPU time and descriptor
// counts. Before the first tick the snapshot figures have no samples behind them.
static void
info_get(StoreEntry *sentry)
{
    struct rusage rusage;
    memset(&rusage, 0, sizeof(rusage));
    tenvo_getrusage(&rusage);
    const double cputime = statCpuSeconds(&rusage);
    double runtime = tvSubDsec(tenvo_start, current_time);
    // A report asked for at the very moment of the start would divide by zero in the averages
    // below.
    if (runtime == 0.0)
        runtime = 1.0;
    const StatCounters *f = &statCounter;

    // Collects the many small appends that follow; the storeBufferFlush at the end is its
    // counterpart, so a return added in between would have to flush too.
    storeBuffer(sentry);
    storeAppendPrintf(sentry, "Tenvo Object Cache: Version %s\n", version_string);
    storeAppendPrintf(sentry, "Start Time:\t%s\n", mkrfc1123(tenvo_start.tv_sec));
    storeAppendPrintf(sentry, "Current Time:\t%s\n", mkrfc1123(current_time.tv_sec));

    storeAppendPrintf(sentry, "Connection information for %s:\n", appname);
    storeAppendPrintf(sentry, "\tNumber of clients accessing cache:\t%u\n", (unsigned int)f->client_http.clients);
    storeAppendPrintf(sentry, "\tNumber of HTTP requests received:\t%u\n", (unsigned int)f->client_http.requests);
    storeAppendPrintf(sentry, "\tNumber of ICP messages received:\t%u\n", (unsigned int)f->icp.pkts_recv);
    storeAppendPrintf(sentry, "\tNumber of ICP messages sent:\t%u\n", (unsigned int)f->icp.pkts_sent);
    storeAppendPrintf(sentry, "\tNumber of queued ICP replies:\t%u\n", (unsigned int)f->icp.replies_queued);
    storeAppendPrintf(sentry, "\tNumber of HTCP messages received:\t%u\n", (unsigned int)f->htcp.pkts_recv);
    storeAppendPrintf(sentry, "\tNumber of HTCP messages sent:\t%u\n", (unsigned int)f->htcp.pkts_sent);
    storeAppendPrintf(sentry, "\tRequest failure ratio:\t%5.2f\n", request_failure_ratio);
    storeAppendPrintf(sentry, "\tAverage HTTP requests per minute since start:\t%.1f\n",
        f->client_http.requests / (runtime / 60.0));
    storeAppendPrintf(sentry, "\tAverage ICP messages per minute since start:\t%.1f\n",
        ((double)f->icp.pkts_sent + (double)f->icp.pkts_recv) / (runtime / 60.0));
    // Average time per loop over the whole uptime: 6000 loops in 60 seconds are 10 ms. Before the
    // first loop it prints 0.
    storeAppendPrintf(sentry, "\tSelect loop called: %d times, %0.3f ms avg\n",
        f->select_loops, f->select_loops ? 1000.0 * runtime / f->select_loops : 0.0);

    storeAppendPrintf(sentry, "Cache information for %s:\n", appname);
    storeAppendPrintf(sentry, "\tRequest Hit Ratios:\t5min: %3.1f%%, 60min: %3.1f%%\n",
        statRequestHitRatio(5), statRequestHitRatio(60));
    storeAppendPrintf(sentry, "\tByte Hit Ratios:\t5min: %3.1f%%, 60min: %3.1f%%\n",
        statByteHitRatio(5), statByteHitRatio(60));
    storeAppendPrintf(sentry, "\tRequest Memory Hit Ratios:\t5min: %3.1f%%, 60min: %3.1f%%\n",
        statRequestHitMemoryRatio(5), statRequestHitMemoryRatio(60));
    storeAppendPrintf(sentry, "\tRequest Disk Hit Ratios:\t5min: %3.1f%%, 60min: %3.1f%%\n",
        statRequestHitDiskRatio(5), statRequestHitDiskRatio(60));
    storeAppendPrintf(sentry, "\tStorage Swap size:\t%" PRId64 " KB\n", store_swap_size);
    storeAppendPrintf(sentry, "\tStorage Mem size:\t%" PRIu64 " KB\n", (uint64_t)store_mem_size >> 10);
    storeAppendPrintf(sentry, "\tMean Object Size:\t%0.2f KB\n",
        n_disk_objects ? (double)store_swap_size / n_disk_objects : 0.0);
    storeAppendPrintf(sentry, "\tRequests given to unlinkd:\t%d\n", f->unlink.requests);

    storeAppendPrintf(sentry, "Median Service Times (seconds)  5 min    60 min:\n");
    // Each label is itself the format string and must hold exactly two floating point conversions,
    // for the 5 and the 60 minute median. The compiler does not check this, as the warning is
    // switched off around the call. The unit converts the histogram's value to seconds.
    static const struct {
        const char *label;
        int which;
        double unit;
    } medians[] = {
        {"\tHTTP Requests (All):  %8.5f %8.5f\n", MEDIAN_HTTP, 1000.0},
        {"\tCache Misses:         %8.5f %8.5f\n", MEDIAN_MISS, 1000.0},
        {"\tCache Hits:           %8.5f %8.5f\n", MEDIAN_HIT, 1000.0},
        {"\tNear Hits:            %8.5f %8.5f\n", MEDIAN_NH, 1000.0},
        {"\tNot-Modified Replies: %8.5f %8.5f\n", MEDIAN_NM, 1000.0},
        {"\tDNS Lookups:          %8.5f %8.5f\n", MEDIAN_DNS, 1000.0},
        {"\tICP Queries:          %8.5f %8.5f\n", MEDIAN_ICP_QUERY, 1000000.0},
    };
    for (const auto &m : medians) {
        /* the labels are fixed texts of this table, never outside input */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        storeAppendPrintf(sentry, m.label,
            statMedianSvc(5, m.which) / m.unit, statMedianSvc(60, m.which) / m.unit);
#pragma GCC diagnostic pop
    }

    storeAppendPrintf(sentry, "Resource usage for %s:\n", appname);
    storeAppendPrintf(sentry, "\tUP Time:\t%.3f seconds\n", runtime);
    storeAppendPrintf(sentry, "\tCPU Time:\t%.3f seconds\n", cputime);
    storeAppendPrintf(sentry, "\tCPU Usage:\t%.2f%%\n", dpercent(cputime, runtime));
    storeAppendPrintf(sentry, "\tCPU Usage, 5 minute avg:\t%.2f%%\n", statCPUUsage(5));
    storeAppendPrintf(sentry, "\tCPU Usage, 60 minute avg:\t%.2f%%\n", statCPUUsage(60));
    storeAppendPrintf(sentry, "\tProcess Data Segment Size via sbrk(): %" PRId64 " KB\n",
        statDataSegmentSize() >> 10);
    /* Linux gives the resident maximum in kilobytes already */
    storeAppendPrintf(sentry, "\tMaximum Resident Size: %" PRId64 " KB\n", (int64_t)rusage.ru_maxrss);
    storeAppendPrintf(sentry, "\tPage faults with physical i/o: %" PRId64 "\n", (int64_t)rusage.ru_majflt);

    storeAppendPrintf(sentry, "Memory accounted for:\n");
    storeAppendPrintf(sentry, "\tTotal accounted:       %6" PRIu64 " KB\n",
        (uint64_t)statMemoryAccounted() >> 10);
    storeAppendPrintf(sentry, "\tmemPoolAlloc calls: %u\n", (unsigned int)mem_pool_alloc_calls);
    storeAppendPrintf(sentry, "\tmemPoolFree calls: %u\n", (unsigned int)mem_pool_free_calls);

    storeAppendPrintf(sentry, "File descriptor usage for %s:\n", appname);
    storeAppendPrintf(sentry, "\tMaximum number of file descriptors:   %4d\n", Tenvo_MaxFD);
    storeAppendPrintf(sentry, "\tLargest file desc currently in use:   %4d\n", Biggest_FD);
    storeAppendPrintf(sentry, "\tNumber of file desc currently in use: %4d\n", Number_FD);
    storeAppendPrintf(sentry, "\tFiles queued for open:                %4d\n", Opening_FD);
    storeAppendPrintf(sentry, "\tAvailable number of file descriptors: %4d\n", fdNFree());
    storeAppendPrintf(sentry, "\tReserved number of file descriptors:  %4d\n", RESERVED_FD);
    storeAppendPrintf(sentry, "\tStore Disk files open:                %4d\n", store_open_disk_fd);
    comm_select_status(sentry);

    storeAppendPrintf(sentry, "Internal Data Structures:\n");
    storeAppendPrintf(sentry, "\t%6d StoreEntries\n", memInUse(MEM_STORE_ENTRY));
    storeAppendPrintf(sentry, "\t%6d StoreEntries with MemObjects\n", memInUse(MEM_MEM_OBJECT));
    storeAppendPrintf(sentry, "\t%6d Hot Object Cache Items\n", hot_obj_count);
    storeAppendPrintf(sentry, "\t%6d on-disk objects\n", n_disk_objects);
    storeBufferFlush(sentry);
}

// One line for each open descriptor. A star after the byte counts marks a read or write handler
// that is set, meaning someone waits for that direction.
static void
statFiledescriptors(StoreEntry *sentry)
{
    storeAppendPrintf(sentry, "Active file descriptors:\n");
    storeAppendPrintf(sentry, "%-4s %-6s %-4s %-7s* %-7s* %-21s %s\n",
        "File", "Type", "Tout", "Nread", "Nwrite", "Remote Address", "Description");
    storeAppendPrintf(sentry, "---- ------ ---- -------- -------- --------------------- ------------------------------\n");
    for (int i = 0; i < Tenvo_MaxFD; i++) {
        const fd_entry *f = &fd_table[i];
        if (!f->flags.open)
            continue;
        // Minutes left until the timeout, rounded towards zero: 900 seconds ahead prints 15. The
        // time only means something while a timeout handler is set, so 0 is printed otherwise.
        const long tout = f->timeout_handler ? (long)(f->timeout - tenvo_curtime) / 60 : 0;
        storeAppendPrintf(sentry, "%4d %-6.6s %4ld %7" PRId64 "%c %7" PRId64 "%c %-21s %s\n",
            i, fdTypeStr[f->type], tout,
            f->bytes_read, f->read_handler ? '*' : ' ',
            f->bytes_written, f->write_handler ? '*' : ' ',
            fdRemoteAddr(f), fdDescription(f));
    }
}

// Prints one protocol's read histogram with the size range of each bin. The ranges must match
// ioStatsReadBin, and hist must have at least 16 bins.
static void
statIoProtocol(StoreEntry *sentry, const char *title, const int reads, const int *hist)
{
    storeAppendPrintf(sentry, "%s", title);
    storeAppendPrintf(sentry, "number of reads: %d\n", reads);
    storeAppendPrintf(sentry, "Read Histogram:\n");
    for (int b = 0; b < 16; b++) {
        // Bin 0 has no lower neighbour and is just size 1. Bin 1 is 2-2, bin 2 is 3-4 and bin 10
        // is 513-1024.
        const int lo = b ? (1 << (b - 1)) + 1 : 1;
        storeAppendPrintf(sentry, "%5d-%5d: %9d %2d%%\n", lo, 1 << b, hist[b], percent(hist[b], reads));
    }
}

static void
stat_io_get(StoreEntry *sentry)
{
    statIoProtocol(sentry, "HTTP I/O\n", IOStats.Http.reads, IOStats.Http.read_hist);
    storeAppendPrintf(sentry, "\n");
    statIoProtocol(sentry, "FTP I/O\n", IOStats.Ftp.reads, IOStats.Ftp.read_hist);
    storeAppendPrintf(sentry, "\n");
    statIoProtocol(sentry, "Gopher I/O\n", IOStats.Gopher.reads, IOStats.Gopher.read_hist);
    storeAppendPrintf(sentry, "\n");
    statIoProtocol(sentry, "WAIS I/O\n", IOStats.Wais.reads, IOStats.Wais.read_hist);
}

/* One entry of a listing; the whole bucket goes out in one store write. */
static void
statStoreEntry(MemBuf *mb, StoreEntry *e)
{
    // Null for an entry without an in-memory part. Such an entry gets the general lines and the
    // closing blank line, and the function returns before the offsets and clients, which are read
    // through this pointer.
    MemObject *mem = e->mem_obj;
    memBufPrintf(mb, "KEY %s\n", storeEntryKeyText(e));
    if (mem)
        memBufPrintf(mb, "\t%s %s\n", RequestMethodStr[mem->method], mem->log_url ? mem->log_url : "");
    memBufPrintf(mb, "\t%s\n", describeStatuses(e));
    memBufPrintf(mb, "\t%s\n", storeEntryFlags(e));
    memBufPrintf(mb, "\t%s\n", describeTimestamps(e));
    memBufPrintf(mb, "\t%d locks, %d clients, %d refs\n",
        (int)e->lock_count, storePendingNClients(e), (int)e->refcount);
    memBufPrintf(mb, "\tSwap Dir %d, File %#08X\n", (int)e->swap_dirn, (unsigned int)e->swap_filen);
    if (!mem) {
        memBufPrintf(mb, "\n");
        return;
    }
    memBufPrintf(mb, "\tinmem_lo: %" PRId64 "\n", mem->inmem_lo);
    memBufPrintf(mb, "\tinmem_hi: %" PRId64 "\n", mem->inmem_hi);
    memBufPrintf(mb, "\tswapout: %" PRId64 " bytes queued\n", mem->swapout.queue_offset);
    // Bytes written are known while a swapout file is open; without one there is no handle to ask.
    if (mem->swapout.sio)
        memBufPrintf(mb, "\tswapout: %" PRId64 " bytes written\n", storeOffset(mem->swapout.sio));
    int i = 0;
    for (dlink_node *node = mem->clients.head; node; node = node->next, i++) {
        const store_client *sc = static_cast<const store_client *>(node->data);
        memBufPrintf(mb, "\tClient #%d, %p\n", i, sc->callback_data);
        memBufPrintf(mb, "\t\tcopy_offset: %" PRId64 "\n", sc->copy_offset);
        memBufPrintf(mb, "\t\tseen_offset: %" PRId64 "\n", sc->seen_offset);
        memBufPrintf(mb, "\t\tcopy_size: %d\n", (int)sc->copy_size);
        memBufPrintf(mb, "\t\tflags:");
        if (sc->flags.disk_io_pending)
            memBufPrintf(mb, " disk_io_pending");
        if (sc->flags.store_copying)
            memBufPrintf(mb, " store_copying");
        if (sc->flags.copy_event_pending)
            memBufPrintf(mb, " copy_event_pending");
        memBufPrintf(mb, "\n");
    }
    memBufPrintf(mb, "\n");
}

// Ends a listing, whether completed or aborted. The entry pointer is saved first because state
// cannot be read after cbdataFree, and the unlock comes last because it may be what lets the entry
// go.
static void
statObjectsStateFree(StatObjectsState *state)
{
    StoreEntry *e = state->sentry;
    state->sentry = nullptr;
    cbdataFree(state);
    storeUnlockObject(e);
}

// One step of a listing, run as an event. It either finishes, gives up because the report was
// aborted, waits for the reader, or writes one bucket and schedules the next. On each path the
// state is either freed or handed to exactly one new event. The store can change between steps, so
// the listing is not a picture of a single moment.
static void
statObjects(void *data)
{
    StatObjectsState *state = static_cast<StatObjectsState *>(data);
    StoreEntry *e = state->sentry;
    // Past the last bucket, or without a table, the listing is finished. The table's own size is
    // tested as well, since the bucket number is used as an index into it.
    if (state->bucket >= store_hash_buckets || !store_table ||
        (unsigned int)state->bucket >= store_table->size) {
        storeComplete(e);
        statObjectsStateFree(state);
        return;
    }
    // Nobody can use the rest of an aborted report, so the walk stops without completing the
    // entry.
    if (EBIT_TEST(e->flags, ENTRY_ABORTED)) {
        statObjectsStateFree(state);
        return;
    }
    // The bucket number is left alone here, so the same bucket is tried again after 0.1 seconds.
    // This keeps a slow reader from making the report pile up in memory.
    if (fwdCheckDeferRead(-1, e)) {
        /* the reader has not taken what was written: wait for it */
        eventAdd("statObjects", statObjects, state, 0.1, 1);
        return;
    }
    debug(18, 3) ("statObjects: Bucket #%d\n", state->bucket);
    hash_link *link = store_table->buckets[state->bucket];
    // An empty bucket needs no buffer and causes no store write; the walk just moves on.
    if (link) {
        MemBuf mb;
        memBufDefInit(&mb);
        for (; link; link = link->next) {
            // The cast is valid as long as the hash link is the first member of StoreEntry. A
            // change of that layout would break it without a compiler error.
            StoreEntry *entry = reinterpret_cast<StoreEntry *>(link);
            if (state->filter && !state->filter(entry))
                continue;
            statStoreEntry(&mb, entry);
        }
        // The filter may have rejected the whole bucket, in which case there is nothing to append;
        // the buffer is released either way.
        if (mb.size)
            storeAppend(e, mb.buf, (int)mb.size);
        memBufClean(&mb);
    }
    state->bucket++;
    eventAdd("statObjects", statObjects, state, 0.0, 1);
}

// Starts a listing and returns before anything is written. The entry is locked here so that it
// outlives the caller, and statObjects completes and unlocks it later. A null filter lists each
// entry; otherwise those for which the filter returns non-zero are listed.
void
statObjectsStart(StoreEntry *sentry, STOBJFLT *filter)
{
    CBDATA_INIT_TYPE(StatObjectsState);
    StatObjectsState *state = cbdataAlloc(StatObjectsState);
    state->sentry = sentry;
    state->bucket = 0;
    state->filter = filter;
    storeLockObject(sentry);
    eventAdd("statObjects", statObjects, state, 0.0, 1);
}

// Entries that have a memory object, whether complete or still arriving.
static int
statObjectsVmFilter(const StoreEntry *e)
{
    return e->mem_obj ? 1 : 0;
}

// Entries being written to disk now. The memory object is tested first because the swapout handle
// is reached through it.
static int
statObjectsOpenfdFilter(const StoreEntry *e)
{
    return e->mem_obj && e->mem_obj->swapout.sio ? 1 : 0;
}

static int
statObjectsPendingFilter(const StoreEntry *e)
{
    return e->store_status == STORE_PENDING ? 1 : 0;
}

// Entries with at least one client attached to their memory object.
static int
statObjectsClientsFilter(const StoreEntry *e)
{
    return e->mem_obj && e->mem_obj->clients.head ? 1 : 0;
}

static void
stat_objects_get(StoreEntry *sentry)
{
    statObjectsStart(sentry, nullptr);
}

static void
stat_vmobjects_get(StoreEntry *sentry)
{
    statObjectsStart(sentry, statObjectsVmFilter);
}

static void
statOpenfdObj(StoreEntry *sentry)
{
    statObjectsStart(sentry, statObjectsOpenfdFilter);
}

static void
statPendingObj(StoreEntry *sentry)
{
    statObjectsStart(sentry, statObjectsPendingFilter);
}

static void
statClientsObj(StoreEntry *sentry)
{
    statObjectsStart(sentry, statObjectsClientsFilter);
}

/* The first name the request is known by, "-" for nobody. */
static const char *
statClientUsername(const clientHttpRequest *http)
{
    // The sources are tried in a fixed order: the authenticated user, the external ACL user, the
    // ident answer, then the e-mail address of the client certificate. An empty name counts as
    // none and the next source is tried. The text belongs to the request, the connection or the
    // certificate code, so it should be used at once and not kept.
    const ConnStateData *conn = http->conn;
    if (http->request && http->request->auth_user_request) {
        const char *name = authenticateUserRequestUsername(http->request->auth_user_request);
        if (name && *name)
            return name;
    }
    if (http->request && http->request->extacl_user && *http->request->extacl_user)
        return http->request->extacl_user;
    if (conn && conn->rfc931[0])
        return conn->rfc931;
    // A negative descriptor must be ruled out before it is used as an index into fd_table.
    if (conn && conn->fd >= 0 && fd_table[conn->fd].ssl) {
        const char *email = sslGetUserEmail(fd_table[conn->fd].ssl);
        if (email && *email)
            return email;
    }
    return "-";
}

// Lists the requests now being served, in the order of the active list. Several parts may be
// absent: a request can lack a connection, a connection can have a negative descriptor, and the
// URI and entries can be null, so each is tested before it is read.
static void
statClientRequests(StoreEntry *s)
{
    for (dlink_node *node = ClientActiveRequests.head; node; node = node->next) {
        const clientHttpRequest *http = static_cast<const clientHttpRequest *>(node->data);
        const ConnStateData *conn = http->conn;
        storeAppendPrintf(s, "Connection: %p\n", static_cast<const void *>(conn));
        if (conn) {
            const int fd = conn->fd;
            const fd_entry *f = fd >= 0 ? &fd_table[fd] : nullptr;
            storeAppendPrintf(s, "\tFD %d, read %" PRId64 ", wrote %" PRId64 "\n",
                fd, f ? f->bytes_read : (int64_t)0, f ? f->bytes_written : (int64_t)0);
            storeAppendPrintf(s, "\tFD desc: %s\n", f ? fdDescription(f) : "");
            storeAppendPrintf(s, "\tin: buf %p, offset %ld, size %ld\n",
                static_cast<const void *>(conn->in.buf), (long)conn->in.offset, (long)conn->in.size);
            // inet_ntoa returns one static buffer, so the peer and the local address are printed
            // by two calls. In a single call both would show the same address.
            storeAppendPrintf(s, "\tpeer: %s:%d\n",
                inet_ntoa(conn->peer.sin_addr), (int)ntohs(conn->peer.sin_port));
            storeAppendPrintf(s, "\tme: %s:%d\n",
                inet_ntoa(conn->me.sin_addr), (int)ntohs(conn->me.sin_port));
            storeAppendPrintf(s, "\tnrequests: %d\n", conn->nrequests);
            storeAppendPrintf(s, "\tdefer: n %d, until %ld\n", conn->defer.n, (long)conn->defer.until);
        }
        storeAppendPrintf(s, "uri %s\n", http->uri ? http->uri : "");
        storeAppendPrintf(s, "log_type %s\n", log_tags[http->log_type]);
        storeAppendPrintf(s, "out.offset %" PRId64 ", out.size %" PRIu64 "\n", http->out.offset, http->out.size);
        storeAppendPrintf(s, "req_sz %ld\n", (long)http->req_sz);
        storeAppendPrintf(s, "entry %p/%s\n", static_cast<const void *>(http->entry),
            http->entry ? storeEntryKeyText(http->entry) : "N/A");
        storeAppendPrintf(s, "old_entry %p/%s\n", static_cast<const void *>(http->old_entry),
            http->old_entry ? storeEntryKeyText(http->old_entry) : "N/A");
        storeAppendPrintf(s, "start %ld.%06d (%f seconds ago)\n",
            (long)http->start.tv_sec, (int)http->start.tv_usec, tvSubDsec(http->start, current_time));
        storeAppendPrintf(s, "username %s\n", statClientUsername(http));
        /* no delay pools are built: every request is in pool 0 */
        storeAppendPrintf(s, "delay_pool %d\n", 0);
        storeAppendPrintf(s, "\n");
    }
}

static void
statPeerSelect(StoreEntry *sentry)
{
    storeAppendPrintf(sentry, "peer digests are disabled; no stats is available.\n");
}

// Joins reports that are also available separately: live totals first, then the 5 minute averages
// from the snapshots and the histograms since the start. The parts are written before it returns.
static void
statDigestBlob(StoreEntry *sentry)
{
    storeAppendPrintf(sentry, "\nCounters:\n");
    statCountersDump(sentry);
    storeAppendPrintf(sentry, "\n5 Min Averages:\n");
    statAvgDump(sentry, 5, 0);
    storeAppendPrintf(sentry, "\nHistograms:\n");
    statCountersHistograms(sentry);
    storeAppendPrintf(sentry, "\nPeer Digests:\n");
    statPeerSelect(sentry);
    storeAppendPrintf(sentry, "\nLocal Digest:\n");
}

// Registers the reports that are not about counters alone; statInit calls it after its own
// registrations.
static void
statReportsInit(void)
{
    cachemgrRegister("info", "General Runtime Information", info_get, 0, 1);
    cachemgrRegister("filedescriptors", "Process Filedescriptor Allocation", statFiledescriptors, 0, 1);
    // The five object listings pass 0 as the last argument where the other reports pass 1. Their
    // handlers return before the text is written, and statObjects calls storeComplete itself at
    // the end of the walk; the handlers registered with 1 write everything before returning and
    // leave completion to the caller.
    cachemgrRegister("objects", "All Cache Objects", stat_objects_get, 0, 0);
    cachemgrRegister("vm_objects", "In-Memory and In-Transit Objects", stat_vmobjects_get, 0, 0);
    cachemgrRegister("openfd_objects", "Objects with Swapout files open", statOpenfdObj, 0, 0);
    cachemgrRegister("pending_objects", "Objects being retreived from the network", statPendingObj, 0, 0);
    cachemgrRegister("client_objects", "Objects being sent to clients", statClientsObj, 0, 0);
    cachemgrRegister("io", "Server-side network read() size histograms", stat_io_get, 0, 1);
    cachemgrRegister("active_requests", "Client-side Active Requests", statClientRequests, 0, 1);
    cachemgrRegister("peer_select", "Peer Selection Algorithms", statPeerSelect, 0, 1);
    cachemgrRegister("digest_stats", "Cache Digest and ICP blob", statDigestBlob, 0, 1);
}
