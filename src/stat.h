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
};

extern StatCounters statCounter;

/* Zeroes the counters; the histories and reports come with the statistics. */
void statInit(void);

struct StoreEntry;
/* Names of an entry's set flag bits, comma-separated, in a static buffer. */
const char *storeEntryFlags(const StoreEntry *e);

#endif
