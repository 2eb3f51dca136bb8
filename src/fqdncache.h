/*
 * The reverse-lookup cache: IPv4 addresses to the host names of their PTR
 * records, with expiry, negative entries for failed lookups and static
 * entries from the hosts file.
 */
#ifndef TENVO_FQDNCACHE_H
#define TENVO_FQDNCACHE_H

#include <netinet/in.h>

#include "dns_internal.h"
#include "list.h"

struct StoreEntry;

/*
 * Called with the first host name of the address, or with null when the
 * lookup failed; dns_error_message (ipcache.h) then holds the reason.
 */
typedef void FqdncacheHandler(const char *name, void *data);
typedef FqdncacheHandler FQDNH;

/* Flag of fqdncache_gethostbyaddr: a miss starts a background lookup. */
#define FQDN_LOOKUP_IF_MISS 0x01

/*
 * How a miss reaches the resolver: idnsPTRLookup, unless a test puts a
 * recorder in its place to answer with records of its own.
 */
typedef void FqdncacheLookupFunc(struct in_addr addr, IDNSCB *callback, void *data);
extern FqdncacheLookupFunc *fqdncacheLookupFunc;

void fqdncache_init(void);
void fqdncache_restart(void);
void fqdncache_nbgethostbyaddr(struct in_addr addr, FQDNH *handler, void *data);
const char *fqdncache_gethostbyaddr(struct in_addr addr, int flags);
/*
 * The cached name of addr when "log_fqdn" is on and one is known, else the
 * dotted address; the text is overwritten by the next call.
 */
const char *fqdnFromAddr(struct in_addr addr);
/*
 * Installs a hosts-file entry for the address text with the names of one
 * hosts-file line.  The names stay the caller's; the cache keeps copies.
 */
void fqdncacheAddEntryFromHosts(const char *addr, wordlist *hosts);
/* Event: purges the least recently used entries, then runs again. */
void fqdncache_purgelru(void *unused);
void fqdncacheFreeMemory(void);
/* The "fqdncache" report. */
void fqdnStats(StoreEntry *sentry);

#endif
