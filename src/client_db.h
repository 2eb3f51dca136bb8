/*
 * Per-client-address statistics: requests and bytes by log tag for HTTP and
 * ICP, the connections open now (for the "maxconn" ACL), the ICP cut-off of
 * neighbours whose queries are nearly all denied, and the "client_list"
 * report.  Idle records are collected in small steps.
 */
#ifndef TENVO_CLIENT_DB_H
#define TENVO_CLIENT_DB_H

#include <netinet/in.h>

#include <ctime>

#include "access_log.h"
#include "byte_counters.h"
#include "hash.h"
#include "url.h"

struct StoreEntry;

/* One client address; the record begins with its hash link (key: the dotted address). */
struct ClientInfo {
    hash_link hash;
    struct in_addr addr;
    struct {
        int result_hist[LOG_TYPE_MAX];
        int n_requests;
        kb_t kbytes_in;
        kb_t kbytes_out;
        kb_t hit_kbytes_out;
    } Http, Icp;
    struct {
        time_t time;            /* start of the current ICP penalty; 0: none yet */
        int n_req;
        int n_denied;
    } cutoff;
    int n_established;          /* client connections open now */
    time_t last_seen;
};

/* Buckets of client_table: the collector visits one per step. */
#define CLIENT_DB_HASH_SIZE 467

extern hash_table *client_table;

void clientdbInit(void);
ClientInfo *clientdbAdd(struct in_addr addr);
/* Counts one transaction: p is PROTO_HTTP or PROTO_ICP. */
void clientdbUpdate(struct in_addr addr, log_type ltype, RequestProtocol p, int64_t size);
/* Adds delta (+1, -1 or 0) to the open connections; the new count (0 while "client_db" is off). */
int clientdbEstablished(struct in_addr addr, int delta);
/* 1 while ICP queries from addr are to be ignored. */
int clientdbCutoffDenied(struct in_addr addr);
void clientdbDump(StoreEntry *sentry);
void clientdbFreeMemory(void);
void clientdbScheduledGC(void *data);
void clientdbStartGC(void);
void clientdbGC(void *data);
/* The address after current (the first with null); null at the end. */
struct in_addr *client_entry(struct in_addr *current);

#endif
