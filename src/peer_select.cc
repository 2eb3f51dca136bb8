/*
 * Peer selection: for one request, the ordered list of next hops that
 * forwarding tries.  A small state machine that may wait for the
 * always_direct and never_direct checks and, for a request with a store
 * entry, for the neighbours' answers to an ICP or HTCP query.
 */
#include "peer_select.h"

#include <set>
#include <string>

#include "HttpRequest.h"
#include "acl.h"
#include "carp.h"
#include "cbdata.h"
#include "client_side.h"
#include "current_time.h"
#include "debug.h"
#include "event.h"
#include "forward.h"
#include "globals.h"
#include "htcp.h"
#include "icp_v2.h"
#include "mem.h"
#include "net_db.h"
#include "peer_sourcehash.h"
#include "peer_userhash.h"
#include "store.h"
#include "util.h"

const char *DirectStr[] = {"DIRECT_UNKNOWN", "DIRECT_NO", "DIRECT_MAYBE", "DIRECT_YES"};

static void peerSelectFoo(ps_state *psstate);
static void peerPingTimeout(void *data);

/* The name of a code that may have come from anywhere. */
static const char *
hierName(hier_code code)
{
    return (code >= HIER_NONE && code < HIER_MAX) ? hier_strings[code] : hier_strings[HIER_MAX];
}

/* The parent-miss addresses are unset while they hold the any-address. */
static bool
addressSet(const struct sockaddr_in &a)
{
    return a.sin_addr.s_addr != any_addr.s_addr;
}

static void
peerSelectStateFree(ps_state *psstate)
{
    if (psstate->acl_checklist) {
        debug(44, 1) ("calling aclChecklistFree() from peerSelectStateFree\n");
        aclChecklistFree(psstate->acl_checklist);
        psstate->acl_checklist = nullptr;
    }
    requestUnlink(psstate->request);
    psstate->request = nullptr;
    if (psstate->entry) {
        tassert(psstate->entry->ping_status != PING_WAITING);
        storeUnlockObject(psstate->entry);
        psstate->entry = nullptr;
    }
    /* Left only when the caller went away before taking the list. */
    fwdServersFree(&psstate->servers);
    cbdataUnlock(psstate->callback_data);
    psstate->callback_data = nullptr;
    cbdataFree(psstate);
}

static void
peerSelectCallback(ps_state *psstate)
{
    StoreEntry *entry = psstate->entry;
    if (entry) {
        debug(44, 3) ("peerSelectCallback: %s\n", storeUrl(entry));
        entry->ping_status = PING_DONE;
    }
    if (psstate->servers == nullptr) {
        debug(44, 1) ("Failed to select source for '%s'\n", entry ? storeUrl(entry) : "[null_entry]");
        debug(44, 1) ("  always_direct = %d\n", psstate->always_direct);
        debug(44, 1) ("   never_direct = %d\n", psstate->never_direct);
        debug(44, 1) ("       timedout = %d\n", psstate->ping.timedout);
    }
    psstate->ping.stop = current_time;
    psstate->request->hier.ping = psstate->ping;
    void *data = psstate->callback_data;
    if (cbdataValid(data)) {
        FwdServer *servers = psstate->servers;
        psstate->servers = nullptr;
        psstate->callback(servers, data);
    }
    peerSelectStateFree(psstate);
}

/* Whether this cache is close enough to the origin to go there itself. */
static int
peerCheckNetdbDirect(ps_state *psstate)
{
    if (psstate->direct == DIRECT_NO)
        return 0;
    const int myrtt = netdbHostRtt(psstate->request->host);
    debug(44, 3) ("peerCheckNetdbDirect: MY RTT = %d msec\n", myrtt);
    debug(44, 3) ("peerCheckNetdbDirect: minimum_direct_rtt = %d msec\n", Config.minimum_direct_rtt);
    if (myrtt && myrtt <= Config.minimum_direct_rtt)
        return 1;
    const int myhops = netdbHostHops(psstate->request->host);
    debug(44, 3) ("peerCheckNetdbDirect: MY hops = %d\n", myhops);
    debug(44, 3) ("peerCheckNetdbDirect: minimum_direct_hops = %d\n", Config.minimum_direct_hops);
    if (myhops && myhops <= Config.minimum_direct_hops)
        return 1;
    if (!addressSet(psstate->closest_parent_miss) || whichPeer(&psstate->closest_parent_miss) == nullptr)
        return 0;
    debug(44, 3) ("peerCheckNetdbDirect: closest_parent_miss RTT = %d msec\n", psstate->ping.p_rtt);
    if (myrtt && myrtt <= psstate->ping.p_rtt)
        return 1;
    return 0;
}

/* The answer of the always_direct or never_direct check: any answer but a
 * denial counts as a match. */
static void
peerCheckAlwaysDirectDone(allow_t answer, void *data)
{
    ps_state *psstate = cbdataCast(ps_state, data);
    psstate->acl_checklist = nullptr;
    debug(44, 3) ("peerCheckAlwaysDirectDone: %d\n", (int)answer);
    psstate->always_direct = answer == ACCESS_DENIED ? -1 : 1;
    peerSelectFoo(psstate);
}

static void
peerCheckNeverDirectDone(allow_t answer, void *data)
{
    ps_state *psstate = cbdataCast(ps_state, data);
    psstate->acl_checklist = nullptr;
    debug(44, 3) ("peerCheckNeverDirectDone: %d\n", (int)answer);
    psstate->never_direct = answer == ACCESS_DENIED ? -1 : 1;
    peerSelectFoo(psstate);
}

/* How many neighbours to query; 0 means no query. */
static int
peerSelectIcpPing(request_t *request, DirectDecision direct, StoreEntry *entry)
{
    tassert_or_return_val(entry != nullptr, 0);
    tassert_or_return_val(entry->ping_status == PING_NONE, 0);
    tassert_or_return_val(direct != DIRECT_YES, 0);
    debug(44, 3) ("peerSelectIcpPing: %s\n", storeUrl(entry));
    if (!request->flags.hierarchical && direct != DIRECT_NO)
        return 0;
    /* A reply could not be matched to a private key unless the neighbours
     * echo our request numbers. */
    if (EBIT_TEST(entry->flags, KEY_PRIVATE) && !neighbors_do_private_keys && direct != DIRECT_NO)
        return 0;
    const int n = neighborsCount(request);
    debug(44, 3) ("peerSelectIcpPing: counted %d neighbors\n", n);
    return n;
}

/* The server connection pinned to the client's, when there is one. */
static void
peerGetPinned(ps_state *psstate)
{
    request_t *request = psstate->request;
    if (request->pinned_connection == nullptr || !cbdataValid(request->pinned_connection))
        return;
    peer *p = nullptr;
    const int fd = clientGetPinnedInfo(static_cast<const ConnStateData *>(request->pinned_connection), request, &p);
    if (fd < 0)
        return;
    if (p) {
        if (!peerAllowedToUse(p, request))
            return;
        peerAddFwdServer(&psstate->servers, p, HIER_PINNED);
    } else {
        if (psstate->direct == DIRECT_NO)
            return;
        peerAddFwdServer(&psstate->servers, nullptr, HIER_PINNED);
    }
    if (psstate->entry)
        psstate->entry->ping_status = PING_DONE;
}

/* A closest parent from the measurements, or a query to the neighbours. */
static void
peerGetSomeNeighbor(ps_state *psstate)
{
    StoreEntry *entry = psstate->entry;
    request_t *request = psstate->request;
    tassert_or_return(entry->ping_status == PING_NONE);
    if (psstate->direct == DIRECT_YES) {
        entry->ping_status = PING_DONE;
        return;
    }
    if (peer *p = netdbClosestParent(request)) {
        debug(44, 3) ("peerSelect: %s/%s\n", hier_strings[HIER_CLOSEST_PARENT], p->host);
        peerAddFwdServer(&psstate->servers, p, HIER_CLOSEST_PARENT);
    } else if (peerSelectIcpPing(request, psstate->direct, entry)) {
        debug(44, 3) ("peerSelect: Doing ICP pings\n");
        psstate->ping.start = current_time;
        psstate->ping.n_sent = neighborsUdpPing(request, entry, peerHandlePingReply, psstate,
                                                &psstate->ping.n_replies_expected, &psstate->ping.timeout);
        if (psstate->ping.n_sent == 0)
            debug(44, 0) ("WARNING: neighborsUdpPing returned 0\n");
        debug(44, 3) ("peerSelect: %d ICP replies expected, RTT %d msec\n", psstate->ping.n_replies_expected,
                      psstate->ping.timeout);
        if (psstate->ping.n_replies_expected > 0) {
            entry->ping_status = PING_WAITING;
            eventAdd("peerPingTimeout", peerPingTimeout, psstate, 0.001 * psstate->ping.timeout, 0);
            return;
        }
    }
    entry->ping_status = PING_DONE;
}

/* The one hop the neighbours' answers point to, if any. */
static void
peerGetSomeNeighborReplies(ps_state *psstate)
{
    request_t *request = psstate->request;
    tassert_or_return(psstate->entry->ping_status == PING_WAITING);
    tassert_or_return(psstate->direct != DIRECT_YES);
    if (peerCheckNetdbDirect(psstate)) {
        debug(44, 3) ("peerSelect: %s/%s\n", hier_strings[HIER_CLOSEST_DIRECT], request->host);
        peerAddFwdServer(&psstate->servers, nullptr, HIER_CLOSEST_DIRECT);
        return;
    }
    peer *p = nullptr;
    hier_code code = HIER_NONE;
    if (psstate->hit) {
        p = psstate->hit;
        code = psstate->hit_type == PEER_PARENT ? HIER_PARENT_HIT : HIER_SIBLING_HIT;
    } else if (addressSet(psstate->closest_parent_miss)) {
        p = whichPeer(&psstate->closest_parent_miss);
        code = HIER_CLOSEST_PARENT_MISS;
    } else if (addressSet(psstate->first_parent_miss)) {
        p = whichPeer(&psstate->first_parent_miss);
        code = HIER_FIRST_PARENT_MISS;
    }
    /* A neighbour removed since it answered is not used. */
    if (p && code != HIER_NONE) {
        debug(44, 3) ("peerSelect: %s/%s\n", hier_strings[code], p->host);
        peerAddFwdServer(&psstate->servers, p, code);
    }
}

/* One parent, by the first chooser that names one. */
static void
peerGetSomeParent(ps_state *psstate)
{
    request_t *request = psstate->request;
    debug(44, 3) ("peerGetSomeParent: %s %s\n", RequestMethodStr[request->method], request->host);
    if (psstate->direct == DIRECT_YES)
        return;
    peer *p;
    hier_code code;
    if ((p = getDefaultParent(request)))
        code = HIER_DEFAULT_PARENT;
    else if ((p = peerUserHashSelectParent(request)))
        code = HIER_USERHASH_PARENT;
    else if ((p = peerSourceHashSelectParent(request)))
        code = HIER_SOURCEHASH_PARENT;
    else if ((p = carpSelectParent(request)))
        code = HIER_CARP;
    else if ((p = getRoundRobinParent(request)))
        code = HIER_ROUNDROBIN_PARENT;
    else if ((p = getFirstUpParent(request)))
        code = HIER_FIRST_UP_PARENT;
    else if ((p = getAnyParent(request)))
        code = HIER_ANY_PARENT;
    else
        return;
    debug(44, 3) ("peerSelect: %s/%s\n", hier_strings[code], p->host);
    peerAddFwdServer(&psstate->servers, p, code);
}

/* Where the origin may not be reached: every usable parent, in order. */
static void
peerGetAllParents(ps_state *psstate)
{
    request_t *request = psstate->request;
    for (peer *p = Config.cache_peer; p; p = p->next) {
        if (neighborType(p, request) != PEER_PARENT)
            continue;
        if (!peerHTTPOkay(p, request))
            continue;
        debug(44, 3) ("peerGetAllParents: adding alive parent %s\n", p->host);
        peerAddFwdServer(&psstate->servers, p, HIER_ANY_PARENT);
    }
    /* The default parent ends the list even when it is in it already. */
    if (peer *p = getDefaultParent(request))
        peerAddFwdServer(&psstate->servers, p, HIER_DEFAULT_PARENT);
}

static void
peerGetSomeDirect(ps_state *psstate)
{
    if (psstate->direct == DIRECT_NO)
        return;
    /* wais has no client here: its requests go through the relay. */
    peer *relay = psstate->request->protocol == PROTO_WAIS ? Config.wais_relay_peer : nullptr;
    peerAddFwdServer(&psstate->servers, relay, HIER_DIRECT);
}

/* The selection pass: runs again after every answer it waited for. */
static void
peerSelectFoo(ps_state *psstate)
{
    StoreEntry *entry = psstate->entry;
    request_t *request = psstate->request;
    debug(44, 3) ("peerSelectFoo: '%s %s'\n", RequestMethodStr[request->method], request->host);
    if (psstate->direct == DIRECT_UNKNOWN) {
        if (psstate->always_direct == 0 && Config.always_direct) {
            psstate->acl_checklist = aclChecklistCreate(Config.always_direct, request, nullptr);
            aclNBCheck(psstate->acl_checklist, peerCheckAlwaysDirectDone, psstate);
            return;
        } else if (psstate->always_direct > 0) {
            psstate->direct = DIRECT_YES;
        } else if (psstate->never_direct == 0 && Config.never_direct) {
            psstate->acl_checklist = aclChecklistCreate(Config.never_direct, request, nullptr);
            aclNBCheck(psstate->acl_checklist, peerCheckNeverDirectDone, psstate);
            return;
        } else if (psstate->never_direct > 0) {
            psstate->direct = DIRECT_NO;
        } else if (request->flags.accelerated) {
            psstate->direct = DIRECT_NO;
        } else if (request->flags.loop_detected) {
            psstate->direct = DIRECT_YES;
        } else if (peerCheckNetdbDirect(psstate)) {
            psstate->direct = DIRECT_YES;
        } else {
            psstate->direct = DIRECT_MAYBE;
        }
        debug(44, 3) ("peerSelectFoo: direct = %s\n", DirectStr[psstate->direct]);
    }
    if (entry == nullptr || entry->ping_status == PING_NONE)
        peerGetPinned(psstate);
    if (entry == nullptr) {
        /* CONNECT: nothing to ask the neighbours about */
    } else if (entry->ping_status == PING_NONE) {
        peerGetSomeNeighbor(psstate);
        if (entry->ping_status == PING_WAITING)
            return;
    } else if (entry->ping_status == PING_WAITING) {
        peerGetSomeNeighborReplies(psstate);
        /* Ended by the replies: the timeout has nothing left to end. */
        if (eventFind(peerPingTimeout, psstate))
            eventDelete(peerPingTimeout, psstate);
        entry->ping_status = PING_DONE;
    }
    switch (psstate->direct) {
    case DIRECT_YES:
        peerGetSomeDirect(psstate);
        break;
    case DIRECT_NO:
        peerGetSomeParent(psstate);
        peerGetAllParents(psstate);
        break;
    default:
        if (Config.prefer_direct)
            peerGetSomeDirect(psstate);
        if (request->flags.hierarchical || !Config.nonhierarchical_direct)
            peerGetSomeParent(psstate);
        if (!Config.prefer_direct)
            peerGetSomeDirect(psstate);
        break;
    }
    peerSelectCallback(psstate);
}

static void
peerPingTimeout(void *data)
{
    ps_state *psstate = cbdataCast(ps_state, data);
    StoreEntry *entry = psstate->entry;
    debug(44, 3) ("peerPingTimeout: '%s'\n", entry ? storeUrl(entry) : "[null_entry]");
    if (!cbdataValid(psstate->callback_data)) {
        /* The caller is gone: nobody to choose for. */
        if (entry)
            entry->ping_status = PING_DONE;
        peerSelectStateFree(psstate);
        return;
    }
    psstate->ping.timedout = 1;
    peerSelectFoo(psstate);
}

/* The first-parent-miss rule: the earliest miss, weighted by the parent. */
static void
peerParentMissFirst(peer *p, ps_state *psstate)
{
    if (p->options.closest_only)
        return;
    /* A parent that told its RTT to the origin outranks a quick one. */
    if (addressSet(psstate->closest_parent_miss))
        return;
    int rtt = tvSubMsec(psstate->ping.start, current_time);
    if (p->weight > 0)
        rtt /= p->weight;
    if (!addressSet(psstate->first_parent_miss) || rtt < psstate->ping.w_rtt) {
        psstate->first_parent_miss = p->in_addr;
        psstate->ping.w_rtt = rtt;
    }
}

static void
peerIcpParentMiss(peer *p, const IcpHeader *header, ps_state *psstate)
{
    if (Config.query_icmp && (header->flags & ICP_FLAG_SRC_RTT)) {
        const int rtt = (int)(header->pad & 0xFFFF);
        const int hops = (int)((header->pad >> 16) & 0xFFFF);
        if (rtt > 0 && rtt < 0xFFFF)
            netdbUpdatePeer(psstate->request, p, rtt, hops);
        if (rtt && (psstate->ping.p_rtt == 0 || rtt < psstate->ping.p_rtt)) {
            psstate->closest_parent_miss = p->in_addr;
            psstate->ping.p_rtt = rtt;
        }
    }
    peerParentMissFirst(p, psstate);
}

static void
peerHandleIcpReply(peer *p, peer_t type, const IcpHeader *header, ps_state *psstate)
{
    const int op = header->opcode;
    debug(44, 3) ("peerHandleIcpReply: %s %s\n", icp_opcode_str[op < ICP_END ? op : ICP_INVALID],
                  storeUrl(psstate->entry));
    psstate->ping.n_recv++;
    /* A reply from a sender that is no configured neighbour is only counted. */
    if (p && (op == ICP_MISS || op == ICP_DECHO)) {
        if (type == PEER_PARENT)
            peerIcpParentMiss(p, header, psstate);
    } else if (p && op == ICP_HIT) {
        psstate->hit = p;
        psstate->hit_type = type;
        peerSelectFoo(psstate);
        return;
    }
    if (psstate->ping.n_recv < psstate->ping.n_replies_expected)
        return;
    peerSelectFoo(psstate);
}

static void
peerHandleHtcpReply(peer *p, peer_t type, const HtcpReply *htcp, ps_state *psstate)
{
    debug(44, 3) ("peerHandleHtcpReply: %s %s\n", htcp->hit ? "HIT" : "MISS", storeUrl(psstate->entry));
    psstate->ping.n_recv++;
    if (p && htcp->hit) {
        psstate->hit = p;
        psstate->hit_type = type;
        peerSelectFoo(psstate);
        return;
    }
    /* HTCP replies carry no RTT to the origin: only the first rule applies. */
    if (p && !htcp->hit && type == PEER_PARENT)
        peerParentMissFirst(p, psstate);
    if (psstate->ping.n_recv < psstate->ping.n_replies_expected)
        return;
    peerSelectFoo(psstate);
}

void
peerHandlePingReply(void *pp, int type, int protocol, void *reply, void *data)
{
    ps_state *psstate = cbdataCast(ps_state, data);
    /* Only a selection that still waits may be moved on: once it has
     * chosen, another pass would call its caller a second time. */
    if (psstate->entry == nullptr || psstate->entry->ping_status != PING_WAITING || reply == nullptr)
        return;
    peer *p = static_cast<peer *>(pp);
    if (protocol == PROTO_ICP)
        peerHandleIcpReply(p, static_cast<peer_t>(type), static_cast<const IcpHeader *>(reply), psstate);
    else if (protocol == PROTO_HTCP)
        peerHandleHtcpReply(p, static_cast<peer_t>(type), static_cast<const HtcpReply *>(reply), psstate);
    else
        debug(44, 1) ("peerHandlePingReply: unknown protocol_t %d\n", protocol);
}

/*
 * Whether the pass can only end in the origin itself: no neighbour to ask
 * or choose, no always_direct or never_direct check to wait for, no pinned
 * connection, no relay, and no accelerated request (which may not go
 * direct).  Such a request, the usual one of a cache without neighbours,
 * gets its one hop without a selection state.
 */
static bool
peerSelectOnlyDirect(const request_t *request, const StoreEntry *entry)
{
    return Config.cache_peer == nullptr && Config.always_direct == nullptr && Config.never_direct == nullptr &&
        !request->flags.accelerated && request->pinned_connection == nullptr && request->protocol != PROTO_WAIS &&
        (entry == nullptr || entry->ping_status == PING_NONE);
}

/* What a pass that can only go direct records of itself. */
static void
peerSelectNoteDirect(request_t *request, StoreEntry *entry)
{
    if (entry)
        entry->ping_status = PING_DONE;
    /* no neighbour was asked: only the end of the selection is recorded */
    request->hier.ping = ping_data{};
    request->hier.ping.stop = current_time;
}

int
peerSelectDirectHop(request_t *request, StoreEntry *entry, FwdServer *hop)
{
    if (!peerSelectOnlyDirect(request, entry))
        return 0;
    debug(44, 3) ("peerSelectDirectHop: %s\n", entry ? storeUrl(entry) : RequestMethodStr[request->method]);
    peerSelectNoteDirect(request, entry);
    hop->peer = nullptr;
    hop->code = HIER_DIRECT;
    hop->next = nullptr;
    hop->held = true;
    return 1;
}

/* What the whole pass would do for such a request, without its state. */
static void
peerSelectDirect(request_t *request, StoreEntry *entry, PSC *callback, void *callback_data)
{
    /* held through the answer, as the selection state holds them: the
     * caller may be freed in its callback, and its record must outlive it */
    if (entry)
        storeLockObject(entry);
    cbdataLock(callback_data);
    peerSelectNoteDirect(request, entry);
    FwdServer *servers = nullptr;
    peerAddFwdServer(&servers, nullptr, HIER_DIRECT);
    if (cbdataValid(callback_data))
        callback(servers, callback_data);
    else
        fwdServersFree(&servers);
    cbdataUnlock(callback_data);
    if (entry)
        storeUnlockObject(entry);
}

void
peerSelect(request_t *request, StoreEntry *entry, PSC *callback, void *callback_data)
{
    if (entry)
        debug(44, 3) ("peerSelect: %s\n", storeUrl(entry));
    else
        debug(44, 3) ("peerSelect: %s\n", RequestMethodStr[request->method]);
    if (peerSelectOnlyDirect(request, entry)) {
        peerSelectDirect(request, entry, callback, callback_data);
        return;
    }
    ps_state *psstate = cbdataAlloc(ps_state);
    psstate->request = requestLink(request);
    psstate->entry = entry;
    psstate->callback = callback;
    psstate->callback_data = callback_data;
    psstate->direct = DIRECT_UNKNOWN;
    psstate->first_parent_miss.sin_addr = any_addr;
    psstate->closest_parent_miss.sin_addr = any_addr;
    if (entry)
        storeLockObject(entry);
    cbdataLock(callback_data);
    peerSelectFoo(psstate);
}

/* The pool is sized on first use too: forwarding may add a hop before
 * peerSelectInit has run (and sizing it again is harmless). */
static void
peerFwdServerPoolInit(void)
{
    memDataInit(MEM_FWD_SERVER, "FwdServer", sizeof(FwdServer), 0);
}

void
peerAddFwdServer(FwdServer **list, peer *p, hier_code code)
{
    debug(44, 5) ("peerAddFwdServer: adding %s %s\n", p ? p->host : "DIRECT", hierName(code));
    peerFwdServerPoolInit();
    FwdServer *fs = memAllocate<FwdServer>(MEM_FWD_SERVER);
    fs->peer = p;
    fs->code = code;
    fs->next = nullptr;
    fs->held = false;
    if (p)
        cbdataLock(p);
    while (*list)
        list = &(*list)->next;
    *list = fs;
}

void
peerFwdServerRelease(FwdServer *fs)
{
    /* a held record goes with the state it lives in */
    if (fs && !fs->held)
        memFree(fs, MEM_FWD_SERVER);
}

/* The parent choosers.  "Usable": a parent for this request that may take
 * an HTTP request now. */

static bool
peerUsableParent(const peer *p, request_t *request)
{
    return neighborType(p, request) == PEER_PARENT && peerHTTPOkay(p, request);
}

peer *
getDefaultParent(request_t *request)
{
    for (peer *p = Config.cache_peer; p; p = p->next) {
        if (!p->options.default_parent)
            continue;
        if (!peerUsableParent(p, request))
            continue;
        debug(15, 3) ("getDefaultParent: returning %s\n", p->host);
        return p;
    }
    debug(15, 3) ("getDefaultParent: returning NULL\n");
    return nullptr;
}

peer *
getRoundRobinParent(request_t *request)
{
    peer *q = nullptr;
    for (peer *p = Config.cache_peer; p; p = p->next) {
        if (!p->options.roundrobin)
            continue;
        if (!peerUsableParent(p, request))
            continue;
        /* The candidate's count is divided by its weight, the best's is
         * not; on a tie the later neighbour wins. */
        const int weight = p->weight > 1 ? p->weight : 1;
        if (q && q->rr_count < p->rr_count / weight)
            continue;
        q = p;
    }
    if (q)
        q->rr_count++;
    debug(15, 3) ("getRoundRobinParent: returning %s\n", q ? q->host : "NULL");
    return q;
}

peer *
getFirstUpParent(request_t *request)
{
    peer *p = nullptr;
    for (p = Config.cache_peer; p; p = p->next) {
        if (!neighborUp(p))
            continue;
        if (!peerUsableParent(p, request))
            continue;
        break;
    }
    debug(15, 3) ("getFirstUpParent: returning %s\n", p ? p->host : "NULL");
    return p;
}

peer *
getAnyParent(request_t *request)
{
    for (peer *p = Config.cache_peer; p; p = p->next) {
        if (!peerUsableParent(p, request))
            continue;
        debug(15, 3) ("getAnyParent: returning %s\n", p->host);
        return p;
    }
    debug(15, 3) ("getAnyParent: returning NULL\n");
    return nullptr;
}

/*
 * A tunnel reaches its parent over plain TCP: a neighbour that wants TLS
 * would get the CONNECT and its Proxy-Authorization in clear, so tunnels
 * never use it.  Said once per neighbour name.
 */
static int
peerRefusedForTunnel(const peer *p, const request_t *request)
{
    if (request->method != METHOD_CONNECT || !p->use_ssl)
        return 0;
    static std::set<std::string> told;
    const std::string name = p->name ? p->name : p->host;
    if (told.insert(name).second)
        debug(44, 1) ("WARNING: cache_peer %s uses TLS: CONNECT requests never go through it\n", name.c_str());
    return 1;
}

int
peerHTTPOkay(const peer *p, request_t *request)
{
    if (!peerAllowedToUse(p, request))
        return 0;
    if (peerRefusedForTunnel(p, request))
        return 0;
    if (!neighborUp(p))
        return 0;
    if (p->max_conn && p->stats.conn_open >= p->max_conn)
        return 0;
    return 1;
}

int
neighborsCount(request_t *request)
{
    int count = 0;
    for (peer *p = Config.cache_peer; p; p = p->next)
        if (peerWouldBePinged(p, request))
            count++;
    debug(15, 3) ("neighborsCount: %d\n", count);
    return count;
}

void
peerSelectInit(void)
{
    peerFwdServerPoolInit();
}
