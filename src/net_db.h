/*
 * The network measurement database.
 * The process core calls these at start-up, reconfigure and shutdown;
 * they do nothing until network measurements is built.
 */
#ifndef TENVO_NET_DB_H
#define TENVO_NET_DB_H

#include <netinet/in.h>

struct StoreEntry;

void netdbInit(void);
/* Forgets the measured network that holds addr (after a failed connect). */
void netdbDeleteAddrNetwork(struct in_addr addr);
/* Writes the exchange that neighbour caches fetch into entry, completed. */
void netdbBinaryExchange(StoreEntry *entry);

#endif
