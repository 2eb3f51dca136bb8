/*
 * The IP cache: host names to addresses, with static entries from the hosts
 * file.
 */
#ifndef TENVO_IPCACHE_H
#define TENVO_IPCACHE_H

/*
 * Installs a hosts-file entry of name for the address text; 0 when it is
 * installed, 1 when it is rejected (an address that is not a dotted quad).
 */
int ipcacheAddEntryFromHosts(const char *name, const char *ipaddr);

void ipcache_init(void);
void ipcache_restart(void);
/* Event: purges the least recently used entries, then runs again. */
void ipcache_purgelru(void *unused);

#endif
