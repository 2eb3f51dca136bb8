/*
 * The process-wide traffic and resource counters.
 */
#ifndef TENVO_STAT_H
#define TENVO_STAT_H

#include <cstdint>

#include "StatHist.h"

struct StatCounters {
    struct {
        int clients;            /* addresses in the client database */
        int requests;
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
};

extern StatCounters statCounter;

/* Zeroes the counters; the histories and reports come with the statistics. */
void statInit(void);

struct StoreEntry;
/* Names of an entry's set flag bits, comma-separated, in a static buffer. */
const char *storeEntryFlags(const StoreEntry *e);

#endif
