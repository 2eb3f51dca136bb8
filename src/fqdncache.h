/*
 * The reverse-lookup cache: addresses to host names, with static entries
 * from the hosts file.
 */
#ifndef TENVO_FQDNCACHE_H
#define TENVO_FQDNCACHE_H

#include "list.h"

/*
 * Installs a hosts-file entry for the address text with the names of one
 * hosts-file line.  The names stay the caller's; the cache keeps copies.
 */
void fqdncacheAddEntryFromHosts(const char *addr, wordlist *hosts);

void fqdncache_init(void);
void fqdncache_restart(void);
/* Event: purges the least recently used entries, then runs again. */
void fqdncache_purgelru(void *unused);

#endif
