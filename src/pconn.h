/*
 * The pool of idle server connections kept after a keep-alive reply, and
 * the histograms of requests carried per client and server connection.
 */
#ifndef TENVO_PCONN_H
#define TENVO_PCONN_H

#include <ctime>
#include <netinet/in.h>

#include "hash.h"

/* Kinds of the connection-use histograms. */
#define PCONN_HIST_CLIENT 0
#define PCONN_HIST_SERVER 1
/* Use counts at or above the last bin are counted in it. */
#define PCONN_HIST_SZ (1 << 16)

struct hash_link;

/* The idle descriptors of one key (memory pool "pconn_data"). */
struct pconn_data {
    hash_link hash;     /* key: an owned copy of the key text */
    int *fds;           /* oldest first */
    int nfds_alloc;
    int nfds;           /* 0: kept a while after the last one left */
    time_t emptied;     /* when nfds last fell to 0 */
};

void pconnInit(void);
/* The pool owns fd from here on; it may close it at once.  Its read handler
 * and timeout take the place of the caller's. */
void pconnPush(int fd, const char *host, unsigned short port, const char *domain, struct in_addr *client_address, unsigned short client_port);
/* The most recently pooled descriptor for the key, or -1; the caller owns it. */
int pconnPop(const char *host, unsigned short port, const char *domain, struct in_addr *client_address, unsigned short client_port);
/*
 * Closes every idle connection.  At the start of a shutdown nothing more
 * is forwarded, and idle server connections would otherwise hold the
 * process until "shutdown_lifetime" ends although no client is active.
 */
void pconnCloseIdle(void);
/* The entry holding idle descriptors for the key, or null when none is idle. */
pconn_data *pconnLookup(const char *host, unsigned short port, const char *domain, struct in_addr *client_address, unsigned short client_port);
/* comm_close of fd, before its close handlers: a pooled descriptor leaves the pool. */
void pconnNoteClose(int fd);
/* Counts one closed connection that served uses requests. */
void pconnHistCount(int what, int uses);

#endif
