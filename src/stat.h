/*
 * The process-wide traffic and resource counters.
 */
#ifndef TENVO_STAT_H
#define TENVO_STAT_H

#include <cstddef>
#include <cstdint>
#include <sys/time.h>

#include "StatHist.h"
#include "byte_counters.h"

struct StatCounters {
    struct {
        int clients;            /* addresses in the client database */
        int requests;
        int hits;
        int mem_hits;
        int disk_hits;
        int errors;
        kb_t kbytes_in;
        kb_t kbytes_out;
        kb_t hit_kbytes_out;
        StatHist miss_svc_time;   /* milliseconds; each histogram is counted once it has bins */
        StatHist nm_svc_time;
        StatHist nh_svc_time;
        StatHist hit_svc_time;
        StatHist all_svc_time;
    } client_http;
    struct {
        struct {
            int sockets;
            int binds;
            int accepts;
            int connects;
            int closes;
            int reads;
            int writes;
            int sendtos;
            int recvfroms;
        } sock;
        struct {
            int opens;
            int closes;
            int reads;
            int writes;
            int seeks;
            int unlinks;
        } disk;
        int polls;
        int selects;
    } syscalls;
    int page_faults;         /* with physical I/O, refreshed on each tick */
    double cpu_time;         /* user + system seconds, refreshed on each tick */
    struct timeval timestamp;  /* when the snapshot was taken */
    int select_loops;
    int select_fds;
    StatHist select_fds_hist;  /* descriptors handled per select pass */
    double select_time;      /* seconds spent in select passes */
    int aborted_requests;
    struct {
        int outs;
        int ins;
        int files_cleaned;
    } swap;
    struct {
        int requests;
    } unlink;
    struct {
        StatHist svc_time;     /* DNS service times */
    } dns;
    struct {
        int pkts_sent;
        int queries_sent;
        int replies_sent;
        int pkts_recv;
        int queries_recv;
        int replies_recv;
        int hits_sent;
        int hits_recv;
        int replies_queued;
        int replies_dropped;
        kb_t kbytes_sent;
        kb_t q_kbytes_sent;
        kb_t r_kbytes_sent;
        kb_t kbytes_recv;
        kb_t q_kbytes_recv;
        kb_t r_kbytes_recv;
        StatHist query_svc_time;   /* microseconds */
        StatHist reply_svc_time;   /* microseconds */
        int query_timeouts;
        int times_used;
    } icp;
    struct {
        int pkts_sent;
        int pkts_recv;
    } htcp;
    struct {
        int times_used;
    } netdb;
    struct {
        struct {
            int requests;
            int errors;
            kb_t kbytes_in;
            kb_t kbytes_out;
        } all, http, ftp, other;
    } server;
};

extern StatCounters statCounter;

/* Bins of the server read-size histograms: a read of n bytes counts in the
 * bin of the number of significant bits of n - 1. */
#define IOSTATS_READ_HIST_SZ 33

/* Reads from servers, per protocol, counted by the protocol modules. */
struct IoStatsRecord {
    struct {
        int reads;
        int read_hist[IOSTATS_READ_HIST_SZ];
    } Http, Ftp, Gopher, Wais;
};

extern IoStatsRecord IOStats;

struct StoreEntry;

/* The bin of a server read of n bytes (n > 0) in a read-size histogram. */
int ioStatsReadBin(int n);

/* Minute snapshots (slot 0 the newest) and hour snapshots. */
#define N_COUNT_HIST 61
#define N_COUNT_HOUR_HIST 72
extern StatCounters CountHist[N_COUNT_HIST];
extern StatCounters CountHourHist[N_COUNT_HOUR_HIST];
extern int NCountHist;        /* minute snapshots taken since start */
extern int NCountHourHist;    /* hour snapshots taken since start */

/* Kinds of statMedianSvc. */
enum {
    MEDIAN_HTTP = 0,
    MEDIAN_ICP_QUERY = 1,
    MEDIAN_DNS = 2,
    MEDIAN_HIT = 3,
    MEDIAN_MISS = 4,
    MEDIAN_NM = 5,
    MEDIAN_NH = 6
};

/* Zeroes the counters and both rings, schedules the minute tick and
 * registers the statistics reports. */
void statInit(void);
void statCountersInit(StatCounters *C);
void statCountersClean(StatCounters *C);
void statCountersCopy(StatCounters *dest, const StatCounters *orig);
/* The minute tick: snapshots statCounter into the rings. */
void statAvgTick(void *notused);

/* Figures between CountHist slot 0 and slot minutes (minutes < 61). */
double statRequestHitRatio(int minutes);
double statRequestHitMemoryRatio(int minutes);
double statRequestHitDiskRatio(int minutes);
double statByteHitRatio(int minutes);
double statCPUUsage(int minutes);
double statMedianSvc(int interval, int which);
StatCounters *snmpStatGet(int minutes);
int stat5minClientRequests(void);
size_t statMemoryAccounted(void);

/* Averages between the newest minute snapshot and one minutes or hours back
 * (exactly one of them positive). */
void statAvgDump(StoreEntry *sentry, int minutes, int hours);
void statCountersDump(StoreEntry *sentry);
void statAvg5min(StoreEntry *e);
void statAvg60min(StoreEntry *e);
void statCountersHistograms(StoreEntry *sentry);
void statUtilization(StoreEntry *e);

struct StoreEntry;
struct fd_entry;
/* Names of an entry's set flag bits, comma-separated, in a static buffer. */
const char *storeEntryFlags(const StoreEntry *e);
/* "%-13s %-13s %-12s %-12s": store, memory, swap and ping status, static. */
const char *describeStatuses(const StoreEntry *entry);
/* "LV:%-9d LU:%-9d LM:%-9d EX:%-9d" of the entry's four times, static. */
const char *describeTimestamps(const StoreEntry *entry);
/* "address.port" of a socket, "" for other descriptors, static. */
const char *fdRemoteAddr(const fd_entry *f);

/* Which entries an object listing shows. */
typedef int STOBJFLT(const StoreEntry *e);
/* A listing of the store's entries into sentry, one hash bucket per event;
 * the entry is completed after the last bucket. */
void statObjectsStart(StoreEntry *sentry, STOBJFLT *filter);

#endif
