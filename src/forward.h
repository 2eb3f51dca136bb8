/*
 * Forwarding of one cache miss: the forwarding state, the next hops it
 * tries, the connection to each, retries and re-forwarding, and the
 * completion or failure of the store entry.  Every protocol module reports
 * back through fwdFail, fwdUnregister and fwdComplete.
 */
#ifndef TENVO_FORWARD_H
#define TENVO_FORWARD_H

#include <ctime>
#include <netinet/in.h>

#include "HttpStatusLine.h"
#include "access_log.h"

struct ErrorState;
struct StoreEntry;
struct acl_address;
struct acl_tos;
struct aclCheck_t;
struct peer;
struct request_t;

/* One candidate next hop; from the memory pool "FwdServer", or held. */
struct FwdServer {
    struct peer *peer;   /* locked as callback data; null: direct to the origin */
    hier_code code;
    FwdServer *next;
    /* a record inside its owner's own state (FwdState.direct_hop), which
     * goes with the state and never to the pool */
    bool held;
};

/* The forwarding state of one request (callback data, CBDATA_FwdState). */
struct FwdState {
    int client_fd;       /* -1 when none (peer monitor, internal fetches) */
    StoreEntry *entry;   /* locked for the whole life of the state */
    request_t *request;  /* linked */
    FwdServer *servers;  /* the head is the hop in use */
    int server_fd;       /* -1 when none */
    ErrorState *err;     /* the last failed attempt's error, owned */
    time_t start;
    int n_tries;
    int origin_tries;
    /* the one hop of a request that can only go to its origin */
    FwdServer direct_hop;
    struct {
        unsigned int dont_retry : 1;
        unsigned int ftp_pasv_failed : 1;
    } flags;
};

/* miss_access for a request from a client: non-zero when it may go on to a server */
int fwdMissAccessAllowed(request_t *request);
void fwdStart(int client_fd, StoreEntry *entry, request_t *request);
void fwdStartPeer(peer *p, StoreEntry *entry, request_t *request);
void fwdFail(FwdState *fwdState, ErrorState *err);
void fwdComplete(FwdState *fwdState);
void fwdUnregister(int fd, FwdState *fwdState);
/* Deferral check of server descriptors (data: the StoreEntry); fd -1 asks
 * only whether reading is already deferred. */
int fwdCheckDeferRead(int fd, void *data);
int fwdReforwardableStatus(int status);

struct in_addr getOutgoingAddr(request_t *request);
unsigned long getOutgoingTOS(request_t *request);
struct in_addr aclMapAddr(acl_address *head, aclCheck_t *ch);
int aclMapTOS(acl_tos *head, aclCheck_t *ch);

void fwdServersFree(FwdServer **list);
void fwdServerFree(FwdServer *server);
peer *fwdStateServerPeer(FwdState *fwdState);

void fwdLogReplyStatus(int tries, int status);
void fwdStats(StoreEntry *entry);
/* Registers the "forward" report. */
void fwdInit(void);

#endif
