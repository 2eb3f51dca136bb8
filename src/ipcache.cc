#include "ipcache.h"

#include <cstring>

#include "debug.h"
#include "util.h"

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
