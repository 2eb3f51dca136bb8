/*
 * The network measurement database.
 * The process core calls these at start-up, reconfigure and shutdown;
 * they do nothing until network measurements is built.
 */
#ifndef TENVO_NET_DB_H
#define TENVO_NET_DB_H

#include <netinet/in.h>

struct StoreEntry;
struct peer;
struct request_t;

void netdbInit(void);
/*
 * What forwarding and peer selection ask of the measurements.  Until the
 * database is built nothing is measured: RTT and hops are 0 (unknown), no
 * parent is closest, and the calls that would measure do nothing.
 */
int netdbHostRtt(const char *host);
int netdbHostHops(const char *host);
peer *netdbClosestParent(request_t *request);
void netdbPingSite(const char *hostname);
void netdbUpdatePeer(request_t *request, peer *e, int irtt, int ihops);
/* Forgets the measured network that holds addr (after a failed connect). */
void netdbDeleteAddrNetwork(struct in_addr addr);
/* Writes the exchange that neighbour caches fetch into entry, completed. */
void netdbBinaryExchange(StoreEntry *entry);

#endif
