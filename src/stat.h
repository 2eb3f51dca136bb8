/*
 * The process-wide traffic and resource counters.
 */
#ifndef TENVO_STAT_H
#define TENVO_STAT_H

#include <cstdint>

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
        int selects;
    } syscalls;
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
        StatHist query_svc_time;   /* microseconds */
        int query_timeouts;
        int times_used;
    } icp;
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

/* The bin of a server read of n bytes (n > 0) in a read-size histogram. */
int ioStatsReadBin(int n);

/* Zeroes the counters; the histories and reports come with the statistics. */
void statInit(void);

struct StoreEntry;
/* Names of an entry's set flag bits, comma-separated, in a static buffer. */
const char *storeEntryFlags(const StoreEntry *e);

#endif
