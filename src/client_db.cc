/*
 * Keeps a hash table of client records keyed by address text, creating a record the first time
 * traffic or a connection is counted for an address. Updates and connection counts go through one
 * lookup that falls back to adding, and the ICP cut-off and the report read the same counters.
 * Growth in the client count schedules a collection pass, which runs as a chain of timed events,
 * one bucket per event, and drops idle records. clientdbInit must run first: without the table
 * these functions do nothing or return zero or null. The client count in statCounter moves with
 * the table, since it drives the collector's threshold.
 */
#include "client_db.h"

#include <arpa/inet.h>

#include <cstring>

#include "cache_manager.h"
#include "client_side.h"
#include "comm.h"
#include "current_time.h"
#include "debug.h"
#include "event.h"
#include "fqdncache.h"
#include "globals.h"
#include "mem.h"
#include "stat.h"
#include "store.h"
#include "store_report.h"
#include "tools.h"
#include "util.h"

hash_table *client_table = nullptr;

static const char *const GC_EVENT = "client_db garbage collector";

/* Collector state: grows trigger collections, a pass walks the buckets. */
static int max_clients = 32;
// Set for the whole pass, across its events, so that clientdbAdd does not schedule another
// collection meanwhile.
static int cleanup_running = 0;
static int cleanup_scheduled = 0;
static int cleanup_removed = 0;
// Next bucket to visit; it carries the position of a pass from one event to the next.
static unsigned int cleanup_bucket = 0;

static int
clientdbKeyCompare(const void *a, const void *b)
{
    return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

/* The table's key of an address, the text inet_ntoa gives.  buf holds at least INET_ADDRSTRLEN bytes. */
static const char *
clientdbKeyText(struct in_addr addr, char *buf)
{
    return commInetText(addr, buf);
}

/*
 * The client found last: most requests come from the client the one before
 * came from, and the table is keyed by text, so a lookup formats and hashes
 * the address.  Cleared when its entry is freed.
 */
static ClientInfo *clientdb_last = nullptr;

static ClientInfo *
clientdbLookup(struct in_addr addr)
{
    if (client_table == nullptr)
        return nullptr;
    // Comparing the binary address avoids both the formatting and the hashing.
    if (clientdb_last && clientdb_last->addr.s_addr == addr.s_addr)
        return clientdb_last;
    char key[INET_ADDRSTRLEN];
    ClientInfo *c = reinterpret_cast<ClientInfo *>(hash_lookup(client_table, clientdbKeyText(addr, key)));
    if (c)
        clientdb_last = c;
    return c;
}

// Releases a record and its separately allocated key. It does not unlink the record, so a caller
// working on a live table must do that first.
static void
clientdbFreeItem(void *data)
{
    ClientInfo *c = static_cast<ClientInfo *>(data);
    if (c == clientdb_last)
        clientdb_last = nullptr;
    xfree(c->hash.key);
    memFree(c, MEM_CLIENT_INFO);
}

void
clientdbInit(void)
{
    if (client_table)
        return;
    memDataInit(MEM_CLIENT_INFO, "ClientInfo", sizeof(ClientInfo), 0);
    client_table = hash_create(clientdbKeyCompare, CLIENT_DB_HASH_SIZE, hash_string);
    cachemgrRegister("client_list", "Cache Client List", clientdbDump, 0, 1);
}

// Does not look for an existing record: callers do so first, or the address would be entered
// twice.
ClientInfo *
clientdbAdd(struct in_addr addr)
{
    if (client_table == nullptr)
        return nullptr;
    ClientInfo *c = memAllocate<ClientInfo>(MEM_CLIENT_INFO);
    // Zeroing starts all counters at 0 and leaves last_seen at 0 until clientdbUpdate sets it. A
    // record made by clientdbEstablished is therefore kept by its open connections alone until
    // then.
    memset(static_cast<void *>(c), 0, sizeof(*c));
    c->hash.key = xstrdup(inet_ntoa(addr));
    c->addr = addr;
    hash_join(client_table, &c->hash);
    statCounter.client_http.clients++;
    // With the initial threshold of 32, the 33rd client schedules a pass 90 seconds ahead. The
    // limit of two lets growth add an early pass while the three-hour one is still waiting.
    if (statCounter.client_http.clients > max_clients && !cleanup_running && cleanup_scheduled < 2) {
        cleanup_scheduled++;
        eventAdd(GC_EVENT, clientdbScheduledGC, nullptr, 90.0, 0);
    }
    return c;
}

void
clientdbUpdate(struct in_addr addr, log_type ltype, RequestProtocol p, int64_t size)
{
    /* no table: the process has not started its client database */
    if (!Config.client_db || client_table == nullptr)
        return;
    // ltype indexes result_hist below, so a value outside the array must be turned away here.
    if (ltype < LOG_NONE || ltype >= LOG_TYPE_MAX)
        return;
    ClientInfo *c = clientdbLookup(addr);
    if (c == nullptr)
        c = clientdbAdd(addr);
    if (c == nullptr) {
        debug_trap("clientdbUpdate: Failed to add entry");
        return;
    }
    // A negative size counts as 0 bytes; cast directly to size_t it would become a huge number.
    const size_t bytes = size > 0 ? (size_t)size : 0;
    if (p == PROTO_HTTP) {
        c->Http.n_requests++;
        c->Http.result_hist[ltype]++;
        kb_incr(&c->Http.kbytes_out, bytes);
        if (isTcpHit(ltype))
            kb_incr(&c->Http.hit_kbytes_out, bytes);
    } else if (p == PROTO_ICP) {
        c->Icp.n_requests++;
        c->Icp.result_hist[ltype]++;
        kb_incr(&c->Icp.kbytes_out, bytes);
        if (ltype == LOG_UDP_HIT)
            kb_incr(&c->Icp.hit_kbytes_out, bytes);
    }
    c->last_seen = tenvo_curtime;
}

int
clientdbEstablished(struct in_addr addr, int delta)
{
    if (!Config.client_db || client_table == nullptr)
        return 0;
    ClientInfo *c = clientdbLookup(addr);
    if (c == nullptr)
        c = clientdbAdd(addr);
    if (c == nullptr) {
        debug_trap("clientdbUpdate: Failed to add entry");
        return 0;
    }
    // While this count is not zero, clientdbExpired keeps the record however old it is.
    c->n_established += delta;
    return c->n_established;
}

/* A neighbour is cut off for an hour when 95% of at least 150 ICP queries
 * since its last penalty were denied. */
#define CUTOFF_SECONDS 3600

int
clientdbCutoffDenied(struct in_addr addr)
{
    if (!Config.client_db)
        return 0;
    ClientInfo *c = clientdbLookup(addr);
    if (c == nullptr)
        return 0;
    // Within the hour the answer is yes without looking at the counters again.
    if (c->cutoff.time && tenvo_curtime - c->cutoff.time < CUTOFF_SECONDS)
        return 1;
    // Counts since the last penalty, with a floor of 150 so that a few denials cannot reach 95%.
    // For example, 100 denied of 100 gives 100 / 150, or 66.7%, and no cut-off, while 143 denied
    // gives 95.3% and starts one.
    int n = c->Icp.n_requests - c->cutoff.n_req;
    if (n < 150)
        n = 150;
    const int nd = c->Icp.result_hist[LOG_UDP_DENIED] - c->cutoff.n_denied;
    const double p = 100.0 * nd / n;
    if (p < 95.0)
        return 0;
    debug(1, 0) ("WARNING: Probable misconfigured neighbor at %s\n", static_cast<const char *>(c->hash.key));
    debug(1, 0) ("WARNING: %d of the last %d ICP replies are DENIED\n", nd, n);
    debug(1, 0) ("WARNING: No replies will be sent for the next %d seconds\n", CUTOFF_SECONDS);
    // The saved counts become the new baseline, so old denials do not count towards another
    // penalty.
    c->cutoff.time = tenvo_curtime;
    c->cutoff.n_req = c->Icp.n_requests;
    c->cutoff.n_denied = c->Icp.result_hist[LOG_UDP_DENIED];
    return 1;
}

static void
clientdbDumpHist(StoreEntry *sentry, const int (&hist)[LOG_TYPE_MAX], int n_requests)
{
    for (int l = LOG_NONE; l < LOG_TYPE_MAX; l++) {
        if (hist[l] == 0)
            continue;
        storeAppendPrintf(sentry, "        %-20.20s %7d %3d%%\n", log_tags[l], hist[l], percent(hist[l], n_requests));
    }
}

void
clientdbDump(StoreEntry *sentry)
{
    int icp_total = 0, icp_hits = 0, http_total = 0, http_hits = 0;
    storeAppendPrintf(sentry, "Cache Clients:\n");
    if (client_table == nullptr)
        return;
    hash_first(client_table);
    while (ClientInfo *c = reinterpret_cast<ClientInfo *>(hash_next(client_table))) {
        storeAppendPrintf(sentry, "Address: %s\n", hashKeyStr(&c->hash));
        storeAppendPrintf(sentry, "Name: %s\n", fqdnFromAddr(c->addr));
        storeAppendPrintf(sentry, "Currently established connections: %d\n", c->n_established);
        storeAppendPrintf(sentry, "    ICP Requests %d\n", c->Icp.n_requests);
        clientdbDumpHist(sentry, c->Icp.result_hist, c->Icp.n_requests);
        storeAppendPrintf(sentry, "    HTTP Requests %d\n", c->Http.n_requests);
        clientdbDumpHist(sentry, c->Http.result_hist, c->Http.n_requests);
        storeAppendPrintf(sentry, "\n");
        for (int l = LOG_NONE; l < LOG_TYPE_MAX; l++) {
            icp_total += c->Icp.result_hist[l];
            if (l == LOG_UDP_HIT)
                icp_hits += c->Icp.result_hist[l];
            http_total += c->Http.result_hist[l];
            if (isTcpHit((log_type)l))
                http_hits += c->Http.result_hist[l];
        }
    }
    hash_last(client_table);
    storeAppendPrintf(sentry, "TOTALS\n");
    storeAppendPrintf(sentry, "ICP : %d Queries, %d Hits (%3d%%)\n", icp_total, icp_hits, percent(icp_hits, icp_total));
    storeAppendPrintf(sentry, "HTTP: %d Requests, %d Hits (%3d%%)\n", http_total, http_hits,
                      percent(http_hits, http_total));
}

void
clientdbFreeMemory(void)
{
    eventDelete(clientdbGC, nullptr);
    // Several of these events may be queued at once, so delete until none is found.
    while (eventFind(clientdbScheduledGC, nullptr))
        eventDelete(clientdbScheduledGC, nullptr);
    if (client_table) {
        // Freeing the items also clears clientdb_last through clientdbFreeItem, so no stale
        // pointer outlives the table.
        hashFreeItems(client_table, clientdbFreeItem);
        hashFreeMemory(client_table);
        client_table = nullptr;
    }
    statCounter.client_http.clients = 0;
    max_clients = 32;
    cleanup_running = 0;
    cleanup_scheduled = 0;
    cleanup_removed = 0;
    cleanup_bucket = 0;
}

void
clientdbScheduledGC(void *)
{
    cleanup_scheduled = 0;
    clientdbStartGC();
}

void
clientdbStartGC(void)
{
    max_clients = statCounter.client_http.clients;
    cleanup_running = 1;
    cleanup_removed = 0;
    clientdbGC(nullptr);
}

/* Whether an idle record has outlived what its traffic earns it. */
static bool
clientdbExpired(const ClientInfo *c)
{
    // The busier the client, the longer its record stays: over 100 HTTP requests earn a day, over
    // 10 of either protocol four hours, over one five minutes, anything else a minute. A client
    // with 50 requests is kept two hours after its last one but not five.
    if (c->n_established)
        return false;
    const time_t age = tenvo_curtime - c->last_seen;
    if (age < 24 * 3600 && c->Http.n_requests > 100)
        return false;
    if (age < 4 * 3600 && (c->Http.n_requests > 10 || c->Icp.n_requests > 10))
        return false;
    if (age < 5 * 60 && (c->Http.n_requests > 1 || c->Icp.n_requests > 1))
        return false;
    if (age < 60)
        return false;
    return true;
}

void
clientdbGC(void *)
{
    if (client_table == nullptr)
        return;
    // The index advances before the bucket is walked, so the test below already sees the next one.
    // With 467 buckets 0.15 seconds apart, a pass takes about 70 seconds.
    hash_link *link_next = hash_get_bucket(client_table, cleanup_bucket++);
    while (link_next != nullptr) {
        ClientInfo *c = reinterpret_cast<ClientInfo *>(link_next);
        // Read the link before the record holding it may be freed.
        link_next = link_next->next;
        if (!clientdbExpired(c))
            continue;
        // Unlink while the key still exists; clientdbFreeItem releases it.
        hash_remove_link(client_table, &c->hash);
        clientdbFreeItem(c);
        statCounter.client_http.clients--;
        cleanup_removed++;
    }
    if (cleanup_bucket < CLIENT_DB_HASH_SIZE) {
        eventAdd(GC_EVENT, clientdbGC, nullptr, 0.15, 0);
        return;
    }
    cleanup_bucket = 0;
    cleanup_running = 0;
    // Leaves room for half as many clients again before growth triggers a pass: with 200 left, the
    // 301st does.
    max_clients = statCounter.client_http.clients * 3 / 2;
    if (!cleanup_scheduled) {
        cleanup_scheduled = 1;
        eventAdd(GC_EVENT, clientdbScheduledGC, nullptr, 3 * 3600.0, 0);
    }
    debug(49, 2) ("clientdbGC: Removed %d entries\n", cleanup_removed);
}

// Finds current by scanning from the start on each call, so stepping through the whole table costs
// quadratic time. An address no longer in the table ends the walk with null. The result points
// into the record and is valid only until that record is freed.
struct in_addr *
client_entry(struct in_addr *current)
{
    if (client_table == nullptr)
        return nullptr;
    ClientInfo *c = nullptr;
    hash_first(client_table);
    if (current) {
        // inet_ntoa returns a static buffer, so nothing in the loop may call it again before the
        // comparison is done.
        const char *key = inet_ntoa(*current);
        bool found = false;
        while ((c = reinterpret_cast<ClientInfo *>(hash_next(client_table)))) {
            if (strcmp(key, hashKeyStr(&c->hash)) == 0) {
                found = true;
                break;
            }
        }
        c = found ? reinterpret_cast<ClientInfo *>(hash_next(client_table)) : nullptr;
    } else {
        c = reinterpret_cast<ClientInfo *>(hash_next(client_table));
    }
    hash_last(client_table);
    return c ? &c->addr : nullptr;
}
