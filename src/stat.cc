#include "stat.h"

#include <cassert>
#include <cstring>
#include <sys/resource.h>
#include <unistd.h>

#include "MemPool.h"
#include "cache_manager.h"
#include "debug.h"
#include "event.h"
#include "globals.h"
#include "rfc1123.h"
#include "store.h"
#include "store_report.h"
#include "tools.h"
#include "util.h"

StatCounters statCounter;
IoStatsRecord IOStats;
StatCounters CountHist[N_COUNT_HIST];
StatCounters CountHourHist[N_COUNT_HOUR_HIST];
int NCountHist = 0;
int NCountHourHist = 0;

/* Every histogram of a record, with the shape it is given. */
static void
statCountersInitSpecial(StatCounters *C)
{
    /* service times of up to three hours, in milliseconds */
    statHistLogInit(&C->client_http.all_svc_time, 300, 0.0, 3600000.0 * 3.0);
    statHistLogInit(&C->client_http.miss_svc_time, 300, 0.0, 3600000.0 * 3.0);
    statHistLogInit(&C->client_http.nm_svc_time, 300, 0.0, 3600000.0 * 3.0);
    statHistLogInit(&C->client_http.nh_svc_time, 300, 0.0, 3600000.0 * 3.0);
    statHistLogInit(&C->client_http.hit_svc_time, 300, 0.0, 3600000.0 * 3.0);
    /* ICP times of up to one minute, in microseconds */
    statHistLogInit(&C->icp.query_svc_time, 300, 0.0, 1000000.0 * 60.0);
    statHistLogInit(&C->icp.reply_svc_time, 300, 0.0, 1000000.0 * 60.0);
    /* DNS lookups of up to ten minutes, in milliseconds */
    statHistLogInit(&C->dns.svc_time, 300, 0.0, 60000.0 * 10.0);
    statHistIntInit(&C->select_fds_hist, 256);
}

void
statCountersInit(StatCounters *C)
{
    assert(C);
    *C = StatCounters{};
    C->timestamp = current_time;
    statCountersInitSpecial(C);
}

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

static double
statCpuSeconds(const struct rusage *r)
{
    return (double)r->ru_utime.tv_sec + (double)r->ru_stime.tv_sec +
        (double)r->ru_utime.tv_usec / 1000000.0 + (double)r->ru_stime.tv_usec / 1000000.0;
}

static void
statRefreshUsage(StatCounters *C)
{
    struct rusage rusage;
    memset(&rusage, 0, sizeof(rusage));
    tenvo_getrusage(&rusage);
    C->page_faults = (int)rusage.ru_majflt;
    C->cpu_time = statCpuSeconds(&rusage);
}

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
    eventDelete(statAvgTick, nullptr);
    eventAdd("statAvgTick", statAvgTick, nullptr, (double)60, 1);
    cachemgrRegister("counters", "Traffic and Resource Counters", statCountersDump, 0, 1);
    cachemgrRegister("5min", "5 Minute Average of Counters", statAvg5min, 0, 1);
    cachemgrRegister("60min", "60 Minute Average of Counters", statAvg60min, 0, 1);
    cachemgrRegister("utilization", "Cache Utilization", statUtilization, 0, 1);
    cachemgrRegister("histograms", "Full Histogram Counts", statCountersHistograms, 0, 1);
}

void
statAvgTick(void *)
{
    eventAdd("statAvgTick", statAvgTick, nullptr, (double)60, 1);
    statRefreshUsage(&statCounter);
    statCounter.timestamp = current_time;

    statCountersClean(&CountHist[N_COUNT_HIST - 1]);
    memmove(&CountHist[1], &CountHist[0], (N_COUNT_HIST - 1) * sizeof(StatCounters));
    statCountersCopy(&CountHist[0], &statCounter);
    NCountHist++;

    if ((NCountHist % 60) == 0) {
        statCountersClean(&CountHourHist[N_COUNT_HOUR_HIST - 1]);
        memmove(&CountHourHist[1], &CountHourHist[0], (N_COUNT_HOUR_HIST - 1) * sizeof(StatCounters));
        /* the hour ends with the snapshot taken 60 minutes ago */
        statCountersCopy(&CountHourHist[0], &CountHist[60]);
        NCountHourHist++;
    }

    if (Config.high_response_time_warning > 0) {
        int i = (int)statMedianSvc(20, MEDIAN_HTTP);
        if (Config.high_response_time_warning < i)
            debug(18, 0) ("WARNING: Median response time is %d milliseconds\n", i);
    }
    if (Config.high_page_fault_warning) {
        int i = CountHist[0].page_faults - CountHist[1].page_faults;
        double dt = tvSubDsec(CountHist[1].timestamp, CountHist[0].timestamp);
        if (i > 0 && dt > 0.0) {
            i /= (int)dt;
            if (Config.high_page_fault_warning < i)
                debug(18, 0) ("WARNING: Page faults occuring at %d/sec\n", i);
        }
    }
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

double
statRequestHitRatio(int minutes)
{
    assert(minutes < N_COUNT_HIST);
    return dpercent(CountHist[0].client_http.hits - CountHist[minutes].client_http.hits,
        CountHist[0].client_http.requests - CountHist[minutes].client_http.requests);
}

double
statRequestHitMemoryRatio(int minutes)
{
    assert(minutes < N_COUNT_HIST);
    return dpercent(CountHist[0].client_http.mem_hits - CountHist[minutes].client_http.mem_hits,
        CountHist[0].client_http.hits - CountHist[minutes].client_http.hits);
}

double
statRequestHitDiskRatio(int minutes)
{
    assert(minutes < N_COUNT_HIST);
    return dpercent(CountHist[0].client_http.disk_hits - CountHist[minutes].client_http.disk_hits,
        CountHist[0].client_http.hits - CountHist[minutes].client_http.hits);
}

double
statByteHitRatio(int minutes)
{
    assert(minutes < N_COUNT_HIST);
    size_t s = (size_t)(CountHist[0].client_http.kbytes_out.kb - CountHist[minutes].client_http.kbytes_out.kb);
    size_t c = (size_t)(CountHist[0].server.all.kbytes_in.kb - CountHist[minutes].server.all.kbytes_in.kb);
    if (s > c)
        return dpercent((double)(s - c), (double)s);
    return (-1.0 * dpercent((double)(c - s), (double)s));
}

double
statCPUUsage(int minutes)
{
    assert(minutes < N_COUNT_HIST);
    return dpercent(CountHist[0].cpu_time - CountHist[minutes].cpu_time,
        tvSubDsec(CountHist[minutes].timestamp, CountHist[0].timestamp));
}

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

StatCounters *
snmpStatGet(int minutes)
{
    assert(minutes < N_COUNT_HIST);
    return &CountHist[minutes];
}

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
    if (dt == 0.0 || !(f > l))
        return 0.0;
    return (f - l) / dt;
}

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

#define RATE(name, field) \
    storeAppendPrintf(sentry, name " = %f/sec\n", statRate((double)f->field, (double)l->field, dt))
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
    storeAppendPrintf(sentry, "average_select_fd_period = %f/fd\n",
        f->select_fds > l->select_fds ?
        (f->select_time - l->select_time) / (f->select_fds - l->select_fds) : 0.0);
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

void
statCountersDump(StoreEntry *sentry)
{
    StatCounters *f = &statCounter;
    statRefreshUsage(f);
    storeAppendPrintf(sentry, "sample_time = %d.%d (%s)\n",
        (int)f->timestamp.tv_sec, (int)f->timestamp.tv_usec, mkrfc1123(f->timestamp.tv_sec));
    storeAppendPrintf(sentry, "client_http.requests = %d\n", f->client_http.requests);
    storeAppendPrintf(sentry, "client_http.hits = %d\n", f->client_http.hits);
    storeAppendPrintf(sentry, "client_http.errors = %d\n", f->client_http.errors);
    storeAppendPrintf(sentry, "client_http.kbytes_in = %d\n", (int)f->client_http.kbytes_in.kb);
    storeAppendPrintf(sentry, "client_http.kbytes_out = %d\n", (int)f->client_http.kbytes_out.kb);
    storeAppendPrintf(sentry, "client_http.hit_kbytes_out = %d\n", (int)f->client_http.hit_kbytes_out.kb);
#define SERVER_LINES(name, group) \
    storeAppendPrintf(sentry, name ".requests = %d\n", f->group.requests); \
    storeAppendPrintf(sentry, name ".errors = %d\n", f->group.errors); \
    storeAppendPrintf(sentry, name ".kbytes_in = %d\n", (int)f->group.kbytes_in.kb); \
    storeAppendPrintf(sentry, name ".kbytes_out = %d\n", (int)f->group.kbytes_out.kb)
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
    storeAppendPrintf(sentry, "icp.kbytes_sent = %d\n", (int)f->icp.kbytes_sent.kb);
    storeAppendPrintf(sentry, "icp.kbytes_recv = %d\n", (int)f->icp.kbytes_recv.kb);
    storeAppendPrintf(sentry, "icp.q_kbytes_sent = %d\n", (int)f->icp.q_kbytes_sent.kb);
    storeAppendPrintf(sentry, "icp.r_kbytes_sent = %d\n", (int)f->icp.r_kbytes_sent.kb);
    storeAppendPrintf(sentry, "icp.q_kbytes_recv = %d\n", (int)f->icp.q_kbytes_recv.kb);
    storeAppendPrintf(sentry, "icp.r_kbytes_recv = %d\n", (int)f->icp.r_kbytes_recv.kb);
    storeAppendPrintf(sentry, "unlink.requests = %d\n", f->unlink.requests);
    storeAppendPrintf(sentry, "page_faults = %d\n", f->page_faults);
    storeAppendPrintf(sentry, "select_loops = %d\n", f->select_loops);
    storeAppendPrintf(sentry, "cpu_time = %f\n", f->cpu_time);
    storeAppendPrintf(sentry, "wall_time = %f\n", tvSubDsec(f->timestamp, current_time));
    storeAppendPrintf(sentry, "swap.outs = %d\n", f->swap.outs);
    storeAppendPrintf(sentry, "swap.ins = %d\n", f->swap.ins);
    storeAppendPrintf(sentry, "swap.files_cleaned = %d\n", f->swap.files_cleaned);
    storeAppendPrintf(sentry, "aborted_requests = %d\n", f->aborted_requests);
}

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

void
statUtilization(StoreEntry *e)
{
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

int
ioStatsReadBin(int n)
{
    int bin = 0;
    for (unsigned int j = n > 1 ? (unsigned int)(n - 1) : 0; j; j >>= 1)
        bin++;
    return bin < IOSTATS_READ_HIST_SZ ? bin : IOSTATS_READ_HIST_SZ - 1;
}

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
        strncat(buf, names[bit], sizeof(buf) - strlen(buf) - 1);
        strncat(buf, ",", sizeof(buf) - strlen(buf) - 1);
    }
    size_t n = strlen(buf);
    if (n > 0)
        buf[n - 1] = '\0';
    return buf;
}
