/*
 * The IP cache: host names to their IPv4 addresses, with expiry, negative
 * entries for failed lookups, per-address bad marks for the connect code and
 * static entries from the hosts file.
 */
#ifndef TENVO_IPCACHE_H
#define TENVO_IPCACHE_H

#include <netinet/in.h>

#include "dns_internal.h"

struct StoreEntry;

/* The addresses of one name, in answer order, with a rotating cursor. */
struct ipcache_addrs {
    struct in_addr *in_addrs;
    unsigned char *bad_mask;  /* 1 per address marked bad */
    unsigned char count;      /* usable addresses, at most 255 */
    unsigned char cur;        /* the address to use next */
    unsigned char badcount;
};

/*
 * Called with the address list (valid during the call only), or with null
 * when the lookup failed; dns_error_message then holds the reason.
 */
typedef void IpcacheHandler(const ipcache_addrs *addrs, void *data);
typedef IpcacheHandler IPH;

/* Flag of ipcache_gethostbyname: a miss starts a background lookup. */
#define IP_LOOKUP_IF_MISS 0x01

/*
 * The text of the last DNS failure, set by the IP cache and the
 * reverse-lookup cache just before they call back; null on success.
 * A caller that keeps it copies it.
 */
extern const char *dns_error_message;

/*
 * How a miss reaches the resolver: idnsALookup, unless a test puts a
 * recorder in its place to answer with records of its own.
 */
typedef void IpcacheLookupFunc(const char *name, IDNSCB *callback, void *data);
extern IpcacheLookupFunc *ipcacheLookupFunc;

void ipcache_init(void);
void ipcache_restart(void);
void ipcache_nbgethostbyname(const char *name, IPH *handler, void *data);
const ipcache_addrs *ipcache_gethostbyname(const char *name, int flags);
/* A one-address list for a dotted quad, else null; the next call overwrites it. */
const ipcache_addrs *ipcacheCheckNumeric(const char *name);
void ipcacheInvalidate(const char *name);
void ipcacheInvalidateNegative(const char *name);
/*
 * Moves the cursor to the next address not marked bad; with a null list the
 * cached entry of name is used.
 */
void ipcacheCycleAddr(const char *name, ipcache_addrs *addrs);
void ipcacheMarkBadAddr(const char *name, struct in_addr addr);
void ipcacheMarkGoodAddr(const char *name, struct in_addr addr);
/*
 * Installs a hosts-file entry of name for the address text; 0 when it is
 * installed, 1 when it is rejected (an address that is not a dotted quad,
 * or a name whose cached entry is locked).
 */
int ipcacheAddEntryFromHosts(const char *name, const char *ipaddr);
/* Event: purges the least recently used entries, then runs again. */
void ipcache_purgelru(void *unused);
void ipcacheFreeMemory(void);
/* The "ipcache" report. */
void stat_ipcache_get(StoreEntry *sentry);

#endif
