#include "ipcache.h"

#include <cstring>

#include "debug.h"
#include "util.h"
#include "mem.h"

/*
 * Only the acceptance rule lives here so far: the table of entries, their
 * locks and the DNS side arrive with the cache itself, which keeps this
 * entry point and its results.
 */
int
ipcacheAddEntryFromHosts(const char *name, const char *ipaddr)
{
    (void)name;
    if (!safe_inet_addr(ipaddr, nullptr)) {
        if (strchr(ipaddr, ':') && strspn(ipaddr, "0123456789abcdefABCDEF:") == strlen(ipaddr)) {
            debug(14, 3) ("ipcacheAddEntryFromHosts: Skipping IPv6 address '%s'\n", ipaddr);
        } else {
            debug(14, 1) ("ipcacheAddEntryFromHosts: Bad IP address '%s'\n", ipaddr);
        }
        return 1;
    }
    return 0;
}

void
ipcache_init(void)
{
    /* The pool's record size becomes sizeof(ipcache_entry) with the cache. */
    memDataInit(MEM_IPCACHE_ENTRY, "ipcache_entry", 128, 0);
}

void
ipcache_restart(void)
{
}

void
ipcache_purgelru(void *)
{
    /* The IP cache reschedules itself once it exists. */
}
