/*
 * Forwarding of one cache miss: miss_access, the URLs answered by their
 * own modules, the next hops from peer selection, a connection for the hop
 * in use (pinned, pooled or new), TLS where the hop needs it, hand-over to
 * the protocol module, retries after early closes, re-forwarding of a few
 * error replies, and the entry's completion or its error page.
 */
#include "forward.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "HttpReply.h"
#include "HttpRequest.h"
#include "acl.h"
#include "cache_manager.h"
#include "cbdata.h"
#include "client_side.h"
#include "comm.h"
#include "comm_select.h"
#include "current_time.h"
#include "debug.h"
#include "delay_pools.h"
#include "errorpage.h"
#include "event.h"
#include "fd.h"
#include "globals.h"
#include "http.h"
#include "internal.h"
#include "ipcache.h"
#include "neighbors.h"
#include "net_db.h"
#include "peer_select.h"
#include "pconn.h"
#include "settings.h"
#include "ssl_support.h"
#include "store.h"
#include "store_client.h"
#include "store_report.h"
#include "tools.h"
#include "url.h"
#include "util.h"

/* Try rows of the reply statistics: tries 1 to 9, and 10 or more. */
#define FWD_MAX_TRY_ROWS 10
// The highest status that is counted. Rows are one wider than this, so 600 itself has a slot, and
// slot 0 takes the tries that ended without a reply.
#define FWD_MAX_STATUS 600

// Indexed by try number less one, then by status: a 502 on the second try is counted in [1][502].
// fwdLogReplyStatus checks both ranges before it writes here.
static int FwdReplyCodes[FWD_MAX_TRY_ROWS][FWD_MAX_STATUS + 1];

static PSC fwdStartComplete;
static void fwdStartFail(FwdState *fwdState);
static EVH fwdConnectStart;
static CommConnectCallback fwdConnectDone;
static CommIoHandler fwdConnectTimeout;
static CommIoHandler fwdServerClosed;
static CommIoHandler fwdPeerClosed;
static CommIoHandler fwdNegotiateSSL;
static void fwdInitiateSSL(FwdState *fwdState);
static void fwdDispatch(FwdState *fwdState);
static int fwdCheckRetry(FwdState *fwdState);
static int fwdCheckRetriable(FwdState *fwdState);
static int fwdReforward(FwdState *fwdState);
static void fwdStateFree(FwdState *fwdState);
static STABH fwdAbort;

static const char *
fwdUrl(const FwdState *fwdState)
{
    return storeUrl(fwdState->entry);
}

/* Stores err as the entry's content (the entry takes it over). */
static void
fwdAnswerWith(StoreEntry *entry, request_t *request, err_type type, HttpStatus status)
{
    ErrorState *err = errorCon(type, status, request);
    if (request)
        err->src_addr = request->client_addr;
    errorAppendEntry(entry, err);
}

/* ---------------------------------------------------------------------- */
/* Starting */

/* A new state for entry and request: it locks the entry, holds its readers
 * back until the reply header is final, and ends with the entry's abort. */
static FwdState *
fwdStateCreate(int client_fd, StoreEntry *e, request_t *r)
{
    FwdState *fwdState = cbdataAlloc(FwdState);
    fwdState->entry = e;
    fwdState->client_fd = client_fd;
    // -1 stands for "no connection". fwdStateFree closes a descriptor only when this is above -1,
    // so every path that gives one up must set it back.
    fwdState->server_fd = -1;
    fwdState->request = requestLink(r);
    fwdState->start = tenvo_curtime;
    // This lock keeps the entry in place for as long as the state points to it; storeUnlockObject
    // in fwdStateFree is its counterpart.
    storeLockObject(e);
    // A request already marked as pinned does not hold its readers back. Without the flag
    // fwdReforward turns the entry down, so its first reply is final.
    if (!r->flags.pinned)
        EBIT_SET(e->flags, ENTRY_FWD_HDR_WAIT);
    storeRegisterAbort(e, fwdAbort, fwdState);
    return fwdState;
}

// Returns nonzero when the request may be forwarded as a miss. The answer comes from the
// miss_access rules, matched against the client's address and the local address and port.
int
fwdMissAccessAllowed(request_t *r)
{
    /* without miss_access rules (the default) every miss may go: an empty
     * list's answer, with no checklist set up and torn down for it */
    if (Config.miss_access == nullptr)
        return 1;
    /* a fast check waits for nothing: its checklist lives on the stack */
    aclCheck_t ch;
    aclChecklistInit(&ch, Config.miss_access, r, nullptr);
    ch.src_addr = r->client_addr;
    ch.my_addr = r->my_addr;
    ch.my_port = r->my_port;
    const int answer = aclCheckFast(Config.miss_access, &ch);
    aclChecklistFree(&ch);
    return answer;
}

// Entry point for a miss. Requests that can be answered without a next hop (denied, shutting down,
// internal, cache manager, URN) are finished before any FwdState exists, so their errors go
// straight to the entry and there is no state to free. The rest get a state, and control passes to
// fwdStartComplete once the hops are known.
void
fwdStart(int client_fd, StoreEntry *e, request_t *r)
{
    tassert_or_return(e && r);
    // Requests without a client address, and the two protocols answered inside this process, skip
    // the miss_access check.
    if (r->client_addr.s_addr != no_addr.s_addr && r->protocol != PROTO_INTERNAL &&
        r->protocol != PROTO_CACHE_OBJECT) {
        if (!fwdMissAccessAllowed(r)) {
            // A deny_info page configured for the matching ACL replaces the standard page;
            // ERR_NONE means there is none and ERR_FORWARDING_DENIED stays.
            const int page_id = aclGetDenyInfoPage(&Config.deny_info, AclMatchedName, 1);
            ErrorState *err = errorCon(ERR_FORWARDING_DENIED, 403, r);
            if (page_id != ERR_NONE)
                err->page_id = page_id;
            err->src_addr = r->client_addr;
            errorAppendEntry(e, err);
            return;
        }
    }
    debug(17, 3) ("fwdStart: '%s'\n", storeUrl(e));
    // The memory object gets a link of its own, apart from the one the FwdState takes, and a
    // request already set there is left alone.
    if (e->mem_obj && e->mem_obj->request == nullptr)
        e->mem_obj->request = requestLink(r);
    if (shutting_down) {
        /* more requests are not welcome while the process winds down */
        fwdAnswerWith(e, r, ERR_SHUTTING_DOWN, 503);
        return;
    }
    switch (r->protocol) {
    case PROTO_INTERNAL:
        internalStart(r, e);
        return;
    case PROTO_CACHE_OBJECT:
        cachemgrStart(client_fd, r, e);
        return;
    case PROTO_URN:
        /* no URN resolver is built: answered like a scheme without a module */
        fwdAnswerWith(e, r, ERR_UNSUP_REQ, 400);
        return;
    default:
        break;
    }
    FwdState *fwdState = fwdStateCreate(client_fd, e, r);
    /* the usual miss of a cache without neighbours has its one hop at once */
    if (peerSelectDirectHop(r, e, &fwdState->direct_hop)) {
        // The hop is a member of the state itself, so the list now points into fwdState and must
        // not be used after the state is freed.
        fwdStartComplete(&fwdState->direct_hop, fwdState);
        return;
    }
    // The answer arrives through fwdStartComplete; a null list there means that no hop was found
    // and ends in the error page.
    peerSelect(r, e, fwdStartComplete, fwdState);
}

// Fetches an entry through one given peer, without peer selection, a miss_access check or a client
// descriptor. The hop carries the code HIER_DIRECT although it has a peer, so code that must know
// whether a hop is an origin has to test fs->peer and not the code.
void
fwdStartPeer(peer *p, StoreEntry *e, request_t *r)
{
    tassert_or_return(p && e && r);
    debug(17, 3) ("fwdStartPeer: '%s'\n", storeUrl(e));
    if (e->mem_obj && e->mem_obj->request == nullptr)
        e->mem_obj->request = requestLink(r);
    FwdState *fwdState = fwdStateCreate(-1, e, r);
    FwdServer *servers = nullptr;
    peerAddFwdServer(&servers, p, HIER_DIRECT);
    fwdStartComplete(servers, fwdState);
}

// Takes over the hop list and starts on its first hop. It is the callback of peer selection, and
// is also called directly for a ready-made hop and by fwdComplete for a re-forward.
static void
fwdStartComplete(FwdServer *servers, void *data)
{
    FwdState *fwdState = cbdataCast(FwdState, data);
    debug(17, 3) ("fwdStartComplete: %s\n", fwdUrl(fwdState));
    if (servers == nullptr) {
        fwdStartFail(fwdState);
        return;
    }
    /* a re-forward hands back the list the state already holds */
    if (fwdState->servers != servers) {
        // Reached only with a new list. Freeing the state's own list here would leave the pointer
        // just passed in dangling, hence the comparison above.
        fwdServersFree(&fwdState->servers);
        fwdState->servers = servers;
    }
    fwdConnectStart(fwdState);
}

// Ends the request when no hop is left. fwdFail must come first, because fwdStateFree turns the
// stored error into the entry's content. The state is gone on return, so callers return at once.
static void
fwdStartFail(FwdState *fwdState)
{
    debug(17, 3) ("fwdStartFail: %s\n", fwdUrl(fwdState));
    ErrorState *err = errorCon(ERR_CANNOT_FORWARD, 503, fwdState->request);
    err->xerrno = errno;
    fwdFail(fwdState, err);
    fwdStateFree(fwdState);
}

/* ---------------------------------------------------------------------- */
/* Taking a connection */

static int
fwdCheckRetriable(FwdState *fwdState)
{
    /* a body can be read from the client only once */
    if (fwdState->request->body_reader)
        return 0;
    // These methods may be sent twice with the same effect as once. A pooled connection may be
    // closed by the server just as the request goes out, so POST and other methods that fall to
    // the default get a fresh connection instead.
    switch (fwdState->request->method) {
    case METHOD_GET:
    case METHOD_HEAD:
    case METHOD_PUT:
    case METHOD_DELETE:
    case METHOD_OPTIONS:
    case METHOD_TRACE:
        return 1;
    default:
        return 0;
    }
}

/* The host the hierarchy record names for the hop. */
static const char *
fwdHopHost(FwdState *fwdState, int fd)
{
    FwdServer *fs = fwdState->servers;
    if (fs->peer)
        return fs->peer->host;
    if (Config.log_ip_on_direct && fs->code == HIER_DIRECT && fd >= 0 && fd_table[fd].ipaddr[0])
        return fd_table[fd].ipaddr;
    return fwdState->request->host;
}

// Gets a connection for the first hop of the list: the client's pinned one, an idle one from the
// pool, or a new socket. It runs directly for a first try and from the event queue for a retry.
// Ready connections go straight to fwdConnectDone, while a new one gets there through
// commConnectStart.
static void
fwdConnectStart(void *data)
{
    FwdState *fwdState = cbdataCast(FwdState, data);
    request_t *request = fwdState->request;
    const char *url = fwdUrl(fwdState);
    // Only a pinned hop whose connection is gone leads to another round; every other path returns.
    for (;;) {
        FwdServer *fs = fwdState->servers;
        if (fs == nullptr) {
            fwdStartFail(fwdState);
            return;
        }
        peer *p = fs->peer;
        const char *name;
        const char *host;
        unsigned short port;
        const char *domain = nullptr;
        time_t ctimeout;
        if (p) {
            // The pool is searched by the peer's name, but a new socket connects to its host. For
            // a direct hop both are the host of the request.
            name = p->name;
            host = p->host;
            port = p->http_port;
            if (p->options.originserver)
                domain = request->host;
            ctimeout = p->connect_timeout > 0 ? p->connect_timeout : Config.peer_connect_timeout;
        } else {
            name = host = request->host;
            port = request->port;
            ctimeout = Config.connect_timeout;
        }
        // Connecting may not take longer than what is left of forward_timeout. With a
        // forward_timeout of 240, a start 230 seconds ago and a connect timeout of 60, the
        // connection gets 10 seconds.
        time_t ftimeout = Config.forward_timeout - (tenvo_curtime - fwdState->start);
        // The limit can already be past here, since fwdReforward does not look at the time. With
        // 250 of 240 seconds gone the result is -10, and the hop still gets 5 seconds.
        if (ftimeout < 0)
            ftimeout = 5;
        if (ftimeout < ctimeout)
            ctimeout = ftimeout;
        // Cleared for each hop and set again only when a pinned connection is really taken, so a
        // mark left by an earlier hop cannot make fwdReforward refuse.
        request->flags.pinned = 0;
        if (fs->code == HIER_PINNED) {
            int auth = 0;
            ConnStateData *conn = nullptr;
            // The client connection may have closed since the request was pinned to it, so the
            // pointer is used only while its cbdata is still valid.
            if (request->pinned_connection && cbdataValid(request->pinned_connection))
                conn = cbdataCast(ConnStateData, request->pinned_connection);
            int fd = conn ? clientGetPinnedConnection(conn, request, p, &auth) : -1;
            if (fd >= 0) {
                fwdState->server_fd = fd;
                fwdState->n_tries++;
                request->flags.pinned = 1;
                if (auth)
                    request->flags.auth = 1;
                // The handler must be in place before fwdConnectDone runs: a failure there just
                // closes the descriptor and relies on fwdServerClosed to retry or to free the
                // state.
                comm_add_close_handler(fd, fwdServerClosed, fwdState);
                fwdConnectDone(fd, COMM_OK, fwdState);
                return;
            }
            /* the pin is gone: the request goes on without it */
            if (request->pinned_connection)
                cbdataUnlock(request->pinned_connection);
            // Cleared along with the unlock, so that a later hop or retry neither uses the old pin
            // nor unlocks it twice.
            request->pinned_connection = nullptr;
            // The list moves on before the hop is freed; if that was the last one, the next round
            // ends in fwdStartFail.
            fwdState->servers = fs->next;
            fwdServerFree(fs);
            continue;
        }
        int fd = pconnPop(name, port, domain, nullptr, 0);
        if (fd >= 0) {
            if (fwdCheckRetriable(fwdState)) {
                debug(17, 3) ("fwdConnectStart: reusing pconn FD %d\n", fd);
                fwdState->server_fd = fd;
                fwdState->n_tries++;
                // origin_tries counts only tries without a peer. fwdCheckRetry and fwdReforward
                // give it a much lower limit than n_tries.
                if (p == nullptr)
                    fwdState->origin_tries++;
                comm_add_close_handler(fd, fwdServerClosed, fwdState);
                /* a direct hop logged by its address gets it noted by fwdConnectDone */
                if (!(Config.log_ip_on_direct && fs->code == HIER_DIRECT))
                    hierarchyNote(&request->hier, fs->code, fwdHopHost(fwdState, fd));
                fwdConnectDone(fd, COMM_OK, fwdState);
                return;
            }
            /* a request that could not be repeated gets a fresh connection */
            comm_close(fd);
        }
        struct in_addr outgoing = getOutgoingAddr(request);
        unsigned long tos = getOutgoingTOS(request);
        debug(17, 3) ("fwdConnectStart: got addr %s, tos %d\n", inet_ntoa(outgoing), (int)tos);
        fd = comm_openex(SOCK_STREAM, 0, outgoing, 0, COMM_NONBLOCKING, (unsigned char)tos, url);
        // Without a descriptor there is no close to trigger a retry, so the request ends here even
        // if other hops are left.
        if (fd < 0) {
            debug(50, 4) ("fwdConnectStart: %s\n", xstrerror());
            ErrorState *err = errorCon(ERR_SOCKET_FAILURE, 500, request);
            err->xerrno = errno;
            fwdFail(fwdState, err);
            fwdStateFree(fwdState);
            return;
        }
        fwdState->server_fd = fd;
        fwdState->n_tries++;
        if (p == nullptr) {
            fwdState->origin_tries++;
        } else {
            // Paired with fwdPeerClosed, which takes the count down when the descriptor closes.
            // fwdUnregister leaves that handler in place, so a connection handed back by this
            // state still counts as open for the peer.
            p->stats.conn_open++;
            comm_add_close_handler(fd, fwdPeerClosed, p);
        }
        comm_add_close_handler(fd, fwdServerClosed, fwdState);
        commSetTimeout(fd, (int)ctimeout, fwdConnectTimeout, fwdState);
        // Noted before the outcome is known, so that a failed connect is also recorded under the
        // hop it was meant for.
        hierarchyNote(&request->hier, fs->code, p ? p->host : request->host);
        commConnectStart(fd, host, port, fwdConnectDone, fwdState);
        return;
    }
}

static void
fwdPeerClosed(int, void *data)
{
    peer *p = static_cast<peer *>(data);
    p->stats.conn_open--;
}

// Takes the result of a connect, and also every pooled or pinned connection, passed in as COMM_OK.
// Failures follow one order: store the error, tell the peer, then close. The close runs
// fwdServerClosed, which may change the hop list or free the state, so nothing may touch either
// after it.
static void
fwdConnectDone(int server_fd, int status, void *data)
{
    FwdState *fwdState = cbdataCast(FwdState, data);
    FwdServer *fs = fwdState->servers;
    request_t *request = fwdState->request;
    tassert_or_return(fwdState->server_fd == server_fd);
    // Records the numeric address of a direct hop in place of its host name. A failed lookup has
    // no address to record.
    if (Config.log_ip_on_direct && status != COMM_ERR_DNS && fs->code == HIER_DIRECT)
        hierarchyNote(&request->hier, fs->code, fd_table[server_fd].ipaddr);
    if (status == COMM_ERR_DNS) {
        /* an origin whose name does not resolve will not resolve on a retry either */
        if (fs->peer == nullptr)
            fwdState->flags.dont_retry = 1;
        debug(17, 4) ("fwdConnectDone: Unknown host: %s\n", request->host);
        ErrorState *err = errorCon(ERR_DNS_FAIL, 503, request);
        err->dnsserver_msg = xstrdup(dns_error_message ? dns_error_message : "");
        fwdFail(fwdState, err);
        comm_close(server_fd);
        return;
    }
    if (status != COMM_OK) {
        ErrorState *err = errorCon(ERR_CONNECT_FAIL, 503, request);
        err->xerrno = errno;
        fwdFail(fwdState, err);
        if (fs->peer)
            peerConnectFailed(fs->peer);
        comm_close(server_fd);
        return;
    }
    debug(17, 3) ("fwdConnectDone: FD %d: '%s'\n", server_fd, fwdUrl(fwdState));
    fd_note(server_fd, fwdUrl(fwdState));
    // The count goes up on each pass through here, so it is 1 only for a newly opened connection.
    // Reusing a pooled one therefore does not report another successful connect for the peer.
    fd_table[server_fd].uses++;
    if (fd_table[server_fd].uses == 1 && fs->peer)
        peerConnectSucceded(fs->peer);
    // For a peer its own use_ssl setting decides, whatever the URL's scheme: an https URL goes in
    // the clear to a peer without use_ssl. Only a direct hop goes by the scheme.
    const int wants_tls = fs->peer ? fs->peer->use_ssl : request->protocol == PROTO_HTTPS;
    /* a pooled or pinned connection whose session is up needs no second handshake */
    if (wants_tls && fd_table[server_fd].ssl == nullptr)
        fwdInitiateSSL(fwdState);
    else
        fwdDispatch(fwdState);
}

/* ---------------------------------------------------------------------- */
/* TLS to the next hop */

/* The client context of the "sslproxy_" directives, made when first needed. */
static SSL_CTX *
fwdGlobalClientContext(void)
{
    // The context is shared by all direct TLS hops. A failed creation leaves the pointer null, so
    // the next request tries again.
    if (Config.ssl_client_sslContext == nullptr)
        Config.ssl_client_sslContext = sslCreateClientContext(
            Config.sslproxy_client_certificate, Config.sslproxy_client_key, Config.sslproxy_version,
            Config.sslproxy_cipher, Config.sslproxy_options, Config.sslproxy_flags, Config.sslproxy_cafile,
            Config.sslproxy_capath, nullptr);
    return Config.ssl_client_sslContext;
}

// Prepares a TLS session on the connected descriptor and starts the handshake. A peer brings its
// own context, and direct hops share the global one.
static void
fwdInitiateSSL(FwdState *fwdState)
{
    FwdServer *fs = fwdState->servers;
    int fd = fwdState->server_fd;
    peer *p = fs->peer;
    SSL_CTX *ctx = p ? p->sslContext : fwdGlobalClientContext();
    SSL *ssl = ctx ? SSL_new(ctx) : nullptr;
    // Covers both a missing context and a failed SSL_new.
    if (ssl == nullptr) {
        const int xerrno = errno;
        debug(83, 1) ("fwdInitiateSSL: Error allocating handle: %s\n",
                      ERR_error_string(ERR_get_error(), nullptr));
        ErrorState *err = errorCon(ERR_SOCKET_FAILURE, 500, fwdState->request);
        err->xerrno = xerrno;
        fwdFail(fwdState, err);
        // Ends without another try: fwdStateFree removes the close handler before it closes the
        // descriptor, so fwdServerClosed never sees this close.
        fwdStateFree(fwdState);
        return;
    }
    SSL_set_fd(ssl, fd);
    /* the name the server's certificate is checked against, and sent as SNI */
    const char *name = fwdState->request->host;
    if (p)
        name = p->ssldomain ? p->ssldomain : p->host;
    sslSetPeerName(ssl, name);
    // Offers the session kept from an earlier handshake with this peer, so that the server can
    // resume it and skip the full key exchange.
    if (p && p->sslSession)
        SSL_set_session(ssl, p->sslSession);
    // The descriptor carries the session from here on. fwdNegotiateSSL finds it there, and
    // fwdConnectDone takes a pointer already set as a sign that no handshake is needed.
    fd_table[fd].ssl = ssl;
    fd_table[fd].read_method = &ssl_read_method;
    fd_table[fd].write_method = &ssl_write_method;
    fwdNegotiateSSL(fd, fwdState);
}

// One step of the handshake. The socket does not block, so the function registers itself for the
// event OpenSSL is waiting for and is called again until SSL_connect succeeds or fails.
static void
fwdNegotiateSSL(int fd, void *data)
{
    FwdState *fwdState = cbdataCast(FwdState, data);
    FwdServer *fs = fwdState->servers;
    SSL *ssl = fd_table[fd].ssl;
    // SSL_get_error also looks at the thread's error queue, so an old entry left there could make
    // a harmless "want read" look like a failure.
    errno = 0;
    ERR_clear_error();
    const int ret = SSL_connect(ssl);
    if (ret > 0) {
        peer *p = fs->peer;
        // After a full handshake the peer's kept session is replaced by the new one.
        // SSL_get1_session returns a reference of its own, which the peer then owns, so the old
        // one is released first.
        if (p && !SSL_session_reused(ssl)) {
            if (p->sslSession)
                SSL_SESSION_free(p->sslSession);
            p->sslSession = SSL_get1_session(ssl);
        }
        fwdDispatch(fwdState);
        return;
    }
    const int ssl_error = SSL_get_error(ssl, ret);
    switch (ssl_error) {
    case SSL_ERROR_WANT_READ:
        commSetSelect(fd, COMM_SELECT_READ, fwdNegotiateSSL, fwdState, 0);
        return;
    case SSL_ERROR_WANT_WRITE:
        commSetSelect(fd, COMM_SELECT_WRITE, fwdNegotiateSSL, fwdState, 0);
        return;
    default: {
        const int xerrno = errno;
        debug(81, 1) ("fwdNegotiateSSL: Error negotiating SSL connection on FD %d: %s (%d/%d/%d)\n", fd,
                      ERR_error_string(ERR_get_error(), nullptr), ssl_error, ret, xerrno);
        ErrorState *err = errorCon(ERR_CONNECT_FAIL, 503, fwdState->request);
        // The error page shows a fixed EACCES for a failed handshake; the real errno goes only to
        // the debug log.
        err->xerrno = EACCES;
        fwdFail(fwdState, err);
        if (fs->peer)
            peerConnectFailed(fs->peer);
        comm_close(fd);
        return;
    }
    }
}

// Runs when connecting takes longer than the time set in fwdConnectStart. It only prepares the
// error; the close at its end makes fwdServerClosed choose between a retry and the end.
static void
fwdConnectTimeout(int fd, void *data)
{
    FwdState *fwdState = cbdataCast(FwdState, data);
    FwdServer *fs = fwdState->servers;
    StoreEntry *entry = fwdState->entry;
    debug(17, 2) ("fwdConnectTimeout: FD %d: '%s'\n", fd, fwdUrl(fwdState));
    if (Config.log_ip_on_direct && fs && fs->code == HIER_DIRECT && fd_table[fd].ipaddr[0])
        hierarchyNote(&fwdState->request->hier, fs->code, fd_table[fd].ipaddr);
    // Once content has reached the entry, an error page can no longer take its place, so the
    // connection is just closed.
    if (entry->mem_obj->inmem_hi == 0) {
        ErrorState *err = errorCon(ERR_CONNECT_FAIL, 504, fwdState->request);
        err->xerrno = ETIMEDOUT;
        fwdFail(fwdState, err);
        if (fs && fs->peer)
            peerConnectFailed(fs->peer);
    }
    comm_close(fd);
}

/* ---------------------------------------------------------------------- */
/* Dispatch */

static void
fwdDispatch(FwdState *fwdState)
{
    request_t *request = fwdState->request;
    StoreEntry *entry = fwdState->entry;
    FwdServer *fs = fwdState->servers;
    debug(17, 3) ("fwdDispatch: FD %d: Fetching '%s %s'\n", fwdState->client_fd,
                  RequestMethodStr[request->method], fwdUrl(fwdState));
    // Peer selection must be finished and the entry locked before a protocol module starts writing
    // to it.
    tassert(entry->ping_status != PING_WAITING);
    tassert(entry->lock_count);
    EBIT_SET(entry->flags, ENTRY_DISPATCHED);
    netdbPingSite(request->host);
    entry->mem_obj->progress_time = tenvo_curtime;
    if (fs->peer) {
        /* every neighbour speaks HTTP, whatever the URL's scheme */
        request->peer_login = fs->peer->login;
        request->peer_domain = fs->peer->domain;
        httpStart(fwdState);
        return;
    }
    // An earlier try through a peer may have left its login here, and that must not go to the
    // origin.
    request->peer_login = nullptr;
    request->peer_domain = nullptr;
    switch (request->protocol) {
    case PROTO_HTTP:
    case PROTO_HTTPS:
        httpStart(fwdState);
        return;
    // fwdStart answers these three itself and creates no state for them.
    case PROTO_CACHE_OBJECT:
    case PROTO_URN:
    case PROTO_INTERNAL:
        fatal_dump("Should never get here");
        break;
    default:
        /* ftp, gopher, wais and whois come here too until their gateways exist */
        break;
    }
    debug(17, 1) ("fwdDispatch: Cannot retrieve '%s'\n", fwdUrl(fwdState));
    fwdFail(fwdState, errorCon(ERR_UNSUP_REQ, 400, request));
    request->flags.keepalive = 0;
    // Must be set before the close, or fwdServerClosed would try again for a scheme that still has
    // no module.
    fwdState->flags.dont_retry = 1;
    comm_close(fwdState->server_fd);
}

/* ---------------------------------------------------------------------- */
/* Closes, retries and re-forwarding */

static int
fwdCheckRetry(FwdState *fwdState)
{
    StoreEntry *entry = fwdState->entry;
    if (shutting_down)
        return 0;
    if (entry->store_status != STORE_PENDING)
        return 0;
    // Bytes already stored may have been read by clients, and a second reply would be appended to
    // them.
    if (entry->mem_obj->inmem_hi > 0)
        return 0;
    // Checked after a try has been counted: the tenth failure still allows an eleventh try, and
    // the eleventh is the last. For origin tries below, the third is the last.
    if (fwdState->n_tries > 10)
        return 0;
    if (fwdState->origin_tries > 2)
        return 0;
    /* another try only while fewer than forward_timeout seconds have passed */
    if (tenvo_curtime - fwdState->start >= Config.forward_timeout)
        return 0;
    if (fwdState->flags.dont_retry)
        return 0;
    // What was sent of the body has been consumed from the client and cannot be sent again.
    if (fwdState->request->flags.body_sent)
        return 0;
    return 1;
}

// Close handler of the server connection, and the place where failed tries come together. It
// either schedules the next try or frees the state, which puts the stored error on an entry that
// is still empty.
static void
fwdServerClosed(int fd, void *data)
{
    FwdState *fwdState = cbdataCast(FwdState, data);
    StoreEntry *entry = fwdState->entry;
    debug(17, 2) ("fwdServerClosed: FD %d %s\n", fd, fwdUrl(fwdState));
    // The descriptor is already closing, so fwdStateFree must not close it again.
    fwdState->server_fd = -1;
    if (EBIT_TEST(entry->flags, ENTRY_DEFER_READ))
        storeResetDefer(entry);
    if (fwdCheckRetry(fwdState)) {
        debug(17, 3) ("fwdServerClosed: re-forwarding (%d tries, %d secs)\n", fwdState->n_tries,
                      (int)(tenvo_curtime - fwdState->start));
        FwdServer *fs = fwdState->servers;
        bool kept = true;
        // The failed hop goes to the end of the list, so the others get their turn first: peers A,
        // B, C become B, C, A. If the list ends in a direct hop, the failed one is dropped instead
        // and the direct hop stays last: A, B, direct becomes B, direct. A single hop stays and is
        // tried again.
        if (fs && fs->next) {
            fwdState->servers = fs->next;
            fs->next = nullptr;
            FwdServer **tail = &fwdState->servers;
            while ((*tail)->next)
                tail = &(*tail)->next;
            if ((*tail)->peer) {
                (*tail)->next = fs;
            } else {
                fwdServerFree(fs);
                fs = nullptr;
                kept = false;
            }
        }
        /* a direct hop tried again gets the origin a moment's rest */
        const double delay = kept && fs && fs->peer == nullptr ? 0.05 : 0.005;
        // The next try starts from the event queue, after this close handler has returned.
        eventAdd("fwdConnectStart", fwdConnectStart, fwdState, delay, 0);
        return;
    }
    // An error from an earlier failure is kept, as it says more than the shutdown page.
    if (fwdState->err == nullptr && shutting_down)
        fwdState->err = errorCon(ERR_SHUTTING_DOWN, 503, fwdState->request);
    fwdStateFree(fwdState);
}

// Takes over errorState and keeps it as the latest failure, freeing the one before. Nothing is
// written to the entry yet: a later try may still succeed, and only fwdStateFree turns the error
// into a page.
void
fwdFail(FwdState *fwdState, ErrorState *errorState)
{
    tassert_or_return(fwdState && errorState);
    debug(17, 3) ("fwdFail: %s \"%s\"\n\t%s\n", err_type_str[errorState->type],
                  httpStatusString(errorState->http_status), fwdUrl(fwdState));
    if (fwdState->err)
        errorStateFree(fwdState->err);
    fwdState->err = errorState;
    if (errorState->request == nullptr)
        errorState->request = requestLink(fwdState->request);
}

// Separates the state from a connection that lives on or is closed elsewhere. Afterwards a close
// of fd no longer reaches this state, so no close handler will free it; fwdComplete sees server_fd
// at -1 and does that itself.
void
fwdUnregister(int fd, FwdState *fwdState)
{
    debug(17, 3) ("fwdUnregister: %s\n", fwdUrl(fwdState));
    tassert_or_return(fd == fwdState->server_fd);
    tassert_or_return(fd > -1);
    commSetDefer(fd, nullptr, nullptr);
    // Reading that was put off for this entry is resumed while the descriptor still belongs to the
    // state.
    if (EBIT_TEST(fwdState->entry->flags, ENTRY_DEFER_READ))
        storeResumeRead(fwdState->entry);
    comm_remove_close_handler(fd, fwdServerClosed, fwdState);
    fwdState->server_fd = -1;
}

// Tells whether a reply is worth another hop: 502 and 504 are in any case, 403, 500, 501 and 503
// only with retry_on_error. A status of 0, meaning no reply, is not.
int
fwdReforwardableStatus(int status)
{
    switch (status) {
    case 502:
    case 504:
        return 1;
    case 403:
    case 500:
    case 501:
    case 503:
        return Config.retry_on_error;
    default:
        return 0;
    }
}

static int
fwdReforward(FwdState *fwdState)
{
    StoreEntry *e = fwdState->entry;
    tassert_or_return_val(e->store_status == STORE_PENDING, 0);
    tassert_or_return_val(e->mem_obj, 0);
    debug(17, 3) ("fwdReforward: %s?\n", storeUrl(e));
    // Without the flag readers may already have seen this reply, so it cannot be replaced.
    if (!EBIT_TEST(e->flags, ENTRY_FWD_HDR_WAIT)) {
        debug(17, 3) ("fwdReforward: No, ENTRY_FWD_HDR_WAIT isn't set\n");
        return 0;
    }
    if (fwdState->request->flags.pinned) {
        debug(17, 3) ("fwdReforward: No, Connection oriented authentication is used\n");
        return 0;
    }
    // Stricter than fwdCheckRetry: here ten tries, or two at the origin, are enough to stop,
    // because there is already a reply to pass on.
    if (fwdState->n_tries > 9)
        return 0;
    if (fwdState->origin_tries > 1)
        return 0;
    if (fwdState->request->flags.body_sent)
        return 0;
    FwdServer *fs = fwdState->servers;
    // Unlike after an early close, the hop is dropped for good, since it did answer. This happens
    // before the status is looked at, so the list has moved on even when the answer is no.
    fwdState->servers = fs ? fs->next : nullptr;
    if (fs)
        fwdServerFree(fs);
    if (fwdState->servers == nullptr) {
        debug(17, 3) ("fwdReforward: No forward-servers left\n");
        return 0;
    }
    const int s = e->mem_obj->reply ? e->mem_obj->reply->sline.status : 0;
    debug(17, 3) ("fwdReforward: status %d\n", s);
    return fwdReforwardableStatus(s);
}

// Called when a reply has been received in full. Either the reply is thrown away and the next hop
// tried, or the entry is completed and its readers get it.
void
fwdComplete(FwdState *fwdState)
{
    StoreEntry *e = fwdState->entry;
    tassert_or_return(e->store_status == STORE_PENDING);
    const int status = e->mem_obj->reply ? e->mem_obj->reply->sline.status : 0;
    debug(17, 3) ("fwdComplete: %s\n\tstatus %d\n", storeUrl(e), status);
    // Counted before the decision to re-forward, so a request answered 502 and then 200 adds to
    // the first row under 502 and to the second under 200.
    fwdLogReplyStatus(fwdState->n_tries, status);
    if (fwdReforward(fwdState)) {
        debug(17, 3) ("fwdComplete: re-forwarding %d %s\n", status, storeUrl(e));
        // The old connection is detached first; otherwise its close would run fwdServerClosed in
        // the middle of the next try.
        if (fwdState->server_fd > -1)
            fwdUnregister(fwdState->server_fd, fwdState);
        // Empties the entry of the rejected reply, so that the next one starts from nothing.
        storeEntryReset(e);
        fwdStartComplete(fwdState->servers, fwdState);
        return;
    }
    debug(17, 3) ("fwdComplete: not re-forwarding status %d\n", status);
    // Lifts the hold on the readers before the entry completes, as this reply is now the final
    // one.
    EBIT_CLR(e->flags, ENTRY_FWD_HDR_WAIT);
    /*
     * Completing the entry runs its readers at once: a client that is done
     * closes, and a request body it leaves unread ends the server
     * transaction, whose close frees this state before we are back.
     */
    cbdataLock(fwdState);
    storeComplete(e);
    const bool gone = !cbdataValid(fwdState);
    cbdataUnlock(fwdState);
    if (gone)
        return;
    /* with the descriptor still open, its close handler frees the state */
    if (fwdState->server_fd < 0)
        fwdStateFree(fwdState);
}

/* ---------------------------------------------------------------------- */
/* Freeing */

static void
fwdStateFree(FwdState *fwdState)
{
    StoreEntry *e = fwdState->entry;
    debug(17, 3) ("fwdStateFree: %p\n", static_cast<void *>(fwdState));
    tassert(e->mem_obj);
    // An entry still pending here would leave its readers waiting for ever, so it is finished in
    // one of two ways, depending on whether it has content.
    if (e->store_status == STORE_PENDING && e->mem_obj) {
        if (e->mem_obj->inmem_hi == 0) {
            /* a pending entry is never left without content */
            ErrorState *err = fwdState->err;
            fwdState->err = nullptr;
            if (err == nullptr)
                err = errorCon(ERR_CANNOT_FORWARD, 503, fwdState->request);
            // The entry takes over the error. The state's pointer was cleared before, so the
            // cleanup below does not free it a second time.
            errorAppendEntry(e, err);
        } else {
            /* a partial object is passed on but never kept */
            EBIT_CLR(e->flags, ENTRY_FWD_HDR_WAIT);
            storeComplete(e);
            storeReleaseRequest(e);
        }
    }
    if (EBIT_TEST(e->flags, ENTRY_DEFER_READ))
        storeResetDefer(e);
    fwdServersFree(&fwdState->servers);
    requestUnlink(fwdState->request);
    fwdState->request = nullptr;
    if (fwdState->err)
        errorStateFree(fwdState->err);
    fwdState->err = nullptr;
    // Must come before the unlock: an abort arriving later would call fwdAbort with a state that
    // no longer exists.
    storeClientUnregisterAbort(e);
    storeUnlockObject(e);
    fwdState->entry = nullptr;
    int sfd = fwdState->server_fd;
    if (sfd > -1) {
        // The handler goes before the close, or fwdServerClosed would run on a half-freed state
        // and might even schedule a retry.
        comm_remove_close_handler(sfd, fwdServerClosed, fwdState);
        fwdState->server_fd = -1;
        debug(17, 3) ("fwdStateFree: closing FD %d\n", sfd);
        comm_close(sfd);
    }
    cbdataFree(fwdState);
}

// Called when the entry is aborted: gives up the fetch at once, closing the server connection
// without another try.
static void
fwdAbort(void *data)
{
    FwdState *fwdState = cbdataCast(FwdState, data);
    debug(17, 2) ("fwdAbort: %s\n", fwdUrl(fwdState));
    fwdStateFree(fwdState);
}

/* ---------------------------------------------------------------------- */
/* Read deferral */

int
fwdCheckDeferRead(int fd, void *data)
{
    StoreEntry *e = static_cast<StoreEntry *>(data);
    MemObject *mem = e->mem_obj;
    // A result of 1 means do not read now, 0 read freely, and -1 read, but within a delay pool's
    // limit. For wanted values of 0, INT_MAX and 4000 the delay pools give 1, 0 and -1.
    int rc = 0;
    if (mem == nullptr)
        return 0;
    if (fd > -1 && !delayIsNoDelay(fd)) {
        const int wanted = delayMostBytesWanted(mem, INT_MAX);
        if (wanted == 0) {
            commDeferFD(fd);
            return 1;
        }
        rc = wanted == INT_MAX ? 0 : -1;
    }
    if (EBIT_TEST(e->flags, ENTRY_DEFER_READ)) {
        if (mem->deferred_fd > -1)
            commDeferFD(mem->deferred_fd);
        return 1;
    }
    /* the reply header must be read in full before anything waits */
    if (EBIT_TEST(e->flags, ENTRY_FWD_HDR_WAIT))
        return rc;
    if (EBIT_TEST(e->flags, RELEASE_REQUEST) && fd > -1) {
        /* nothing goes to disk: memory is all that holds the gap */
        const int64_t allowance = Config.read_ahead_gap + Config.maximum_object_size_in_memory + 4096;
        /*
         * Released while every reader waits for more (a newer copy took
         * its key): the pages they have passed go now.  Only a reader's
         * next copy frees them otherwise, and waiting readers make none:
         * the read would wait for them, and they for it, for ever.
         */
        if (mem->inmem_hi - mem->inmem_lo > allowance && storeClientsAllWaiting(e))
            storeSwapOutMaintainMemObject(e);
        // Tested again because the trimming above may have raised inmem_lo far enough for reading
        // to go on.
        if (mem->inmem_hi - mem->inmem_lo > allowance) {
            storeDeferRead(e, fd);
            return 1;
        }
    }
    // Keeps the server from running too far ahead of the slowest reader. With a gap of 16384 and
    // 50000 bytes received, a reader at 30000 is 20000 behind and reading waits; one at 40000 is
    // 10000 behind and reading goes on.
    if (fd > -1 && mem->inmem_hi - storeLowestMemReaderOffset(e) > Config.read_ahead_gap) {
        storeDeferRead(e, fd);
        return 1;
    }
    return rc;
}

/* ---------------------------------------------------------------------- */
/* Outgoing address and TOS */

struct in_addr
aclMapAddr(acl_address *head, aclCheck_t *ch)
{
    // The first entry whose ACLs match wins, so the configured order matters. Without a match
    // any_addr leaves the choice of local address to the system.
    for (acl_address *l = head; l; l = l->next) {
        if (aclMatchAclList(l->aclList, ch))
            return l->addr;
    }
    return any_addr;
}

// Works like aclMapAddr, first match first, with 0 when nothing matches.
int
aclMapTOS(acl_tos *head, aclCheck_t *ch)
{
    for (acl_tos *l = head; l; l = l->next) {
        if (aclMatchAclList(l->aclList, ch))
            return l->tos;
    }
    return 0;
}

/* A checklist of the request's addresses; an absent request leaves them empty. */
static aclCheck_t *
fwdOutgoingChecklist(request_t *request)
{
    // The caller owns the checklist and must free it with aclChecklistFree.
    aclCheck_t *ch = aclChecklistCreate(nullptr, request, nullptr);
    if (request) {
        ch->src_addr = request->client_addr;
        ch->my_addr = request->my_addr;
        ch->my_port = request->my_port;
    }
    return ch;
}

struct in_addr
getOutgoingAddr(request_t *request)
{
    // Without tcp_outgoing_address rules no checklist is built at all; getOutgoingTOS takes the
    // same short cut.
    if (Config.tcp_outgoing_address == nullptr)
        return any_addr;
    aclCheck_t *ch = fwdOutgoingChecklist(request);
    struct in_addr a = aclMapAddr(Config.tcp_outgoing_address, ch);
    aclChecklistFree(ch);
    return a;
}

unsigned long
getOutgoingTOS(request_t *request)
{
    if (Config.tcp_outgoing_tos == nullptr)
        return 0;
    aclCheck_t *ch = fwdOutgoingChecklist(request);
    int tos = aclMapTOS(Config.tcp_outgoing_tos, ch);
    aclChecklistFree(ch);
    return (unsigned long)tos;
}

/* ---------------------------------------------------------------------- */
/* Hops */

void
fwdServerFree(FwdServer *fs)
{
    // Gives back the hop's hold on its peer; a direct hop has none.
    if (fs->peer)
        cbdataUnlock(fs->peer);
    fs->peer = nullptr;
    /* back to the pool peer selection took it from */
    peerFwdServerRelease(fs);
}

// Frees the hops from the front, moving the head on before each is released. The caller's pointer
// is null afterwards, so a second call does nothing.
void
fwdServersFree(FwdServer **list)
{
    while (*list) {
        FwdServer *fs = *list;
        *list = fs->next;
        fwdServerFree(fs);
    }
}

// Returns null both for a direct hop and when there is no state or no hop left, so callers cannot
// tell these cases apart.
peer *
fwdStateServerPeer(FwdState *fwdState)
{
    if (fwdState == nullptr || fwdState->servers == nullptr)
        return nullptr;
    return fwdState->servers->peer;
}

/* ---------------------------------------------------------------------- */
/* Reply statistics */

void
fwdLogReplyStatus(int tries, int status)
{
    // A status outside the table comes from the server's reply and is simply not counted.
    if (status < 0 || status > FWD_MAX_STATUS)
        return;
    tassert_or_return(tries > 0);
    // Try 1 goes to row 0, try 10 to row 9, and a try 11 is counted in row 9 as well.
    if (tries > FWD_MAX_TRY_ROWS)
        tries = FWD_MAX_TRY_ROWS;
    FwdReplyCodes[tries - 1][status]++;
}

// Prints the table with one line per status and one column per try number.
void
fwdStats(StoreEntry *s)
{
    storeAppendPrintf(s, "Status");
    for (int j = 0; j < FWD_MAX_TRY_ROWS; j++)
        storeAppendPrintf(s, "\ttry#%d", j + 1);
    storeAppendPrintf(s, "\n");
    for (int i = 0; i <= FWD_MAX_STATUS; i++) {
        if (FwdReplyCodes[0][i] == 0)
            continue;
        storeAppendPrintf(s, "%3d", i);
        for (int j = 0; j < FWD_MAX_TRY_ROWS; j++)
            storeAppendPrintf(s, "\t%d", FwdReplyCodes[j][i]);
        storeAppendPrintf(s, "\n");
    }
}

// Makes the table from fwdStats available as the cache manager page "forward".
void
fwdInit(void)
{
    cachemgrRegister("forward", "Request Forwarding Statistics", fwdStats, 0, 1);
}
