/*
 * Peer selection: the ordered list of next hops (neighbour caches or the
 * origin server itself) that forwarding tries for one request.
 */
#ifndef TENVO_PEER_SELECT_H
#define TENVO_PEER_SELECT_H

#include <netinet/in.h>

#include "access_log.h"
#include "neighbors.h"

struct FwdServer;
struct StoreEntry;
struct aclCheck_t;
struct request_t;

enum DirectDecision {
    DIRECT_UNKNOWN,
    DIRECT_NO,
    DIRECT_MAYBE,
    DIRECT_YES
};

typedef void PSC(FwdServer *servers, void *data);

/* The selection state of one request (callback data, CBDATA_ps_state). */
struct ps_state {
    request_t *request;          /* linked */
    StoreEntry *entry;           /* locked; null for CONNECT */
    int always_direct;           /* 0 not asked, 1 allowed, -1 denied */
    int never_direct;
    DirectDecision direct;
    PSC *callback;
    void *callback_data;         /* locked */
    FwdServer *servers;
    struct sockaddr_in first_parent_miss;
    struct sockaddr_in closest_parent_miss;
    peer *hit;
    peer_t hit_type;
    ping_data ping;
    aclCheck_t *acl_checklist;
};

extern const char *DirectStr[];

void peerSelect(request_t *request, StoreEntry *entry, PSC *callback, void *callback_data);
/*
 * For a request whose selection can only end in its origin (no neighbour,
 * no direct rule, no pin, nothing to wait for): fills hop with the direct
 * hop, records what the selection would have recorded and answers 1; the
 * caller then has its hop without a callback or a record from the pool.
 * Anything else answers 0 and leaves all alone.
 */
int peerSelectDirectHop(request_t *request, StoreEntry *entry, FwdServer *hop);
void peerAddFwdServer(FwdServer **list, peer *p, hier_code code);
/*
 * Gives one FwdServer record back to the "FwdServer" pool it was taken from
 * by peerAddFwdServer.  The record alone: unlocking its peer is the
 * caller's (fwdServerFree does both).
 */
void peerFwdServerRelease(FwdServer *fs);
/* Reply callback handed to neighborsUdpPing (an IRCB); data is the ps_state. */
void peerHandlePingReply(void *p, int type, int protocol, void *reply, void *data);

peer *getDefaultParent(request_t *request);
peer *getRoundRobinParent(request_t *request);
peer *getFirstUpParent(request_t *request);
peer *getAnyParent(request_t *request);
int peerHTTPOkay(const peer *p, request_t *request);
int neighborsCount(request_t *request);

/* Called at every start and reconfigure; keeps no state. */
void peerSelectInit(void);

#endif
