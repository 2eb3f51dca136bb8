/* Per-client-address statistics. */
#ifndef TENVO_CLIENT_DB_H
#define TENVO_CLIENT_DB_H

#include <netinet/in.h>

#include <cstdint>

#include "access_log.h"
#include "url.h"

void clientdbInit(void);
/* Counts one transaction of a client. */
void clientdbUpdate(struct in_addr addr, log_type ltype, RequestProtocol p, int64_t size);
/* Adds delta to the client's open connections; the new count (0 while "client_db" is off). */
int clientdbEstablished(struct in_addr addr, int delta);

#endif
