#include "client_side.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <strings.h>
#include <utility>
#include <vector>
#include <linux/netfilter_ipv4.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "HttpHeader.h"
#include "HttpHeaderTools.h"
#include "HttpReply.h"
#include "HttpRequest.h"
#include "MemBuf.h"
#include "Packer.h"
#include "acl.h"
#include "cache_cf.h"
#include "cbdata.h"
#include "client_db.h"
#include "comm.h"
#include "comm_select.h"
#include "debug.h"
#include "errorpage.h"
#include "fd.h"
#include "fqdncache.h"
#include "globals.h"
#include "mem.h"
#include "neighbors.h"
#include "pconn.h"
#include "ssl_support.h"
#include "stat.h"
#include "stmem.h"
#include "store.h"
#include "store_client.h"
#include "tools.h"
#include "util.h"

dlink_list ClientActiveRequests;
double request_failure_ratio = 0.0;
time_t hit_only_mode_until = 0;

static void clientWriteBodyComplete(int fd, char *buf, size_t size, int errflag, void *data);
static void clientEatRequestBodyHandler(char *buf, ssize_t size, void *data);
static int clientReplyBodyLimitsSet(void);

/* ---------------------------------------------------------------------- */
/* Listening sockets and accepts */

int
httpAcceptDefer(int fd, void *data)
{
    (void)data;
    static time_t last_warn = 0;
    if (fdNFree() >= RESERVED_FD)
        return 0;
    if (last_warn + 15 < tenvo_curtime) {
        debug(33, 0) ("WARNING! Your cache is running out of filedescriptors\n");
        last_warn = tenvo_curtime;
    }
    commDeferFD(fd);
    return 1;
}

/* A new connection record for an accepted descriptor; everything not named here is zero. */
static ConnStateData *
connStateCreate(int fd, http_port_list *port, const struct sockaddr_in *peer, const struct sockaddr_in *me)
{
    ConnStateData *connState = cbdataAlloc(ConnStateData);
    connState->port = port;
    cbdataLock(port);
    connState->peer = *peer;
    connState->me = *me;
    connState->log_addr = peer->sin_addr;
    connState->log_addr.s_addr &= Config.client_netmask.s_addr;
    connState->fd = fd;
    connState->pinning.fd = -1;
    connState->in.buf = static_cast<char *>(memAllocBuf(CLIENT_SOCK_SZ, &connState->in.size));
    connState->in.buf[0] = '\0';
    comm_add_close_handler(fd, connStateFree, connState);
    return connState;
}

/* What every accept does before the connection starts reading (or its TLS handshake). */
static void
clientAcceptSetup(ConnStateData *connState)
{
    int fd = connState->fd;
    if (Config.log_fqdn)
        fqdncache_gethostbyaddr(connState->peer.sin_addr, FQDN_LOOKUP_IF_MISS);
    commSetTimeout(fd, (int)Config.request_timeout, requestTimeout, connState);
    if (Config.ident_lookup_access) {
        /* a fast check never waits: its checklist stays on the stack */
        aclCheck_t ch;
        aclCheck_t *identChecklist = &ch;
        aclChecklistInit(identChecklist, nullptr, nullptr, nullptr);
        identChecklist->src_addr = connState->peer.sin_addr;
        identChecklist->my_addr = connState->me.sin_addr;
        identChecklist->my_port = ntohs(connState->me.sin_port);
        if (aclCheckFast(Config.ident_lookup_access, identChecklist)) {
            /*
             * The ident client is not built yet.  Here it starts its lookup:
             * identStart(&connState->me, &connState->peer, clientIdentDone, connState);
             */
            debug(33, 5) ("clientAcceptSetup: FD %d: ident lookup allowed, no ident client yet\n", fd);
        }
        aclChecklistFree(identChecklist);
    }
}

static void
clientAcceptCount(ConnStateData *connState)
{
    clientdbEstablished(connState->peer.sin_addr, 1);
    incoming_sockets_accepted++;
}

/* One accept of a listening socket: the descriptor, or -1 when the pass ends. */
static int
clientAcceptOne(int sock, const char *caller, struct sockaddr_in *peer, struct sockaddr_in *me)
{
    if (httpAcceptDefer(sock, nullptr))
        return -1;
    memset(peer, 0, sizeof(*peer));
    memset(me, 0, sizeof(*me));
    int fd = comm_accept(sock, peer, me);
    if (fd < 0) {
        int x_errno = errno;
        if (!ignoreErrno(x_errno))
            debug(50, 1) ("%s: FD %d: accept failure: %s\n", caller, sock, xstrerror());
        /* Out of descriptors, the connection stays queued and the socket
         * stays readable: woken on every pass, the loop would spin and log
         * each failure.  Backed off, it is tried again on the once-a-second
         * check of deferred descriptors. */
        if (x_errno == EMFILE || x_errno == ENFILE)
            commDeferFD(sock);
        return -1;
    }
    return fd;
}

static void
httpAccept(int sock, void *data)
{
    /* its type id is the configuration reader's own */
    http_port_list *s = static_cast<http_port_list *>(data);
    commSetSelect(sock, COMM_SELECT_READ, httpAccept, data, 0);
    for (int max = 10; max > 0; max--) {
        struct sockaddr_in peer, me;
        int fd = clientAcceptOne(sock, "httpAccept", &peer, &me);
        if (fd < 0)
            break;
        debug(33, 4) ("httpAccept: FD %d: accepted\n", fd);
        fdNoteFixed(fd, "client http connect");
        ConnStateData *connState = connStateCreate(fd, s, &peer, &me);
        clientAcceptSetup(connState);
        commSetSelect(fd, COMM_SELECT_READ, clientReadRequest, connState, 0);
        commSetDefer(fd, clientReadDefer, connState);
        clientAcceptCount(connState);
    }
}

/* One server-side handshake step of an HTTPS connection. */
static void
clientNegotiateSSL(int fd, void *data)
{
    ConnStateData *conn = cbdataCast(ConnStateData, data);
    SSL *ssl = fd_table[fd].ssl;
    ERR_clear_error();
    errno = 0;
    int ret = SSL_accept(ssl);
    if (ret <= 0) {
        int ssl_error = SSL_get_error(ssl, ret);
        switch (ssl_error) {
        case SSL_ERROR_WANT_READ:
            commSetSelect(fd, COMM_SELECT_READ, clientNegotiateSSL, conn, 0);
            return;
        case SSL_ERROR_WANT_WRITE:
            commSetSelect(fd, COMM_SELECT_WRITE, clientNegotiateSSL, conn, 0);
            return;
        case SSL_ERROR_ZERO_RETURN:
            debug(83, 1) ("clientNegotiateSSL: Error negotiating SSL connection on FD %d: Closed by client\n", fd);
            break;
        case SSL_ERROR_SYSCALL:
            if (ret == 0 || errno == 0) {
                debug(83, 2) ("clientNegotiateSSL: Error negotiating SSL connection on FD %d: Aborted by client\n", fd);
            } else {
                int x_errno = errno;
                debug(83, x_errno == ECONNRESET ? 2 : 1) ("clientNegotiateSSL: Error negotiating SSL connection on FD %d: %s (%d)\n",
                                                          fd, strerror(x_errno), x_errno);
            }
            break;
        default:
            debug(83, 1) ("clientNegotiateSSL: Error negotiating SSL connection on FD %d: %s (%d/%d)\n", fd,
                          ERR_error_string(ERR_get_error(), nullptr), ssl_error, ret);
            break;
        }
        comm_close(fd);
        return;
    }
    fd_table[fd].read_pending = COMM_PENDING_NOW;
    const char *peer_addr = inet_ntoa(conn->peer.sin_addr);
    int peer_port = (int)ntohs(conn->peer.sin_port);
    SSL_SESSION *session = SSL_get_session(ssl);
    if (SSL_session_reused(ssl)) {
        debug(83, 2) ("clientNegotiateSSL: Session %p reused on FD %d (%s:%d)\n", static_cast<void *>(session), fd,
                      peer_addr, peer_port);
    } else {
        if (do_debug(83, 4) && session) {
            /*
             * Only the session id: the session's own parameters hold its
             * master key, which would let a reader of the log decrypt it.
             */
            unsigned int id_len = 0;
            const unsigned char *id = SSL_SESSION_get_id(session, &id_len);
            char hex[2 * SSL_MAX_SSL_SESSION_ID_LENGTH + 1];
            unsigned int n = id_len < SSL_MAX_SSL_SESSION_ID_LENGTH ? id_len : SSL_MAX_SSL_SESSION_ID_LENGTH;
            for (unsigned int i = 0; i < n; i++)
                snprintf(hex + 2 * i, 3, "%02X", id[i]);
            hex[2 * n] = '\0';
            debug(83, 4) ("clientNegotiateSSL: Session ID %s\n", n ? hex : "(none)");
        }
        debug(83, 2) ("clientNegotiateSSL: New session %p on FD %d (%s:%d)\n", static_cast<void *>(session), fd,
                      peer_addr, peer_port);
    }
    debug(83, 3) ("clientNegotiateSSL: FD %d negotiated cipher %s\n", fd, SSL_get_cipher(ssl));
    if (do_debug(83, 3)) {
        X509 *client_cert = SSL_get1_peer_certificate(ssl);
        if (client_cert) {
            char name[256];
            X509_NAME_oneline(X509_get_subject_name(client_cert), name, sizeof(name));
            debug(83, 3) ("clientNegotiateSSL: FD %d client certificate: subject: %s\n", fd, name);
            X509_NAME_oneline(X509_get_issuer_name(client_cert), name, sizeof(name));
            debug(83, 3) ("clientNegotiateSSL: FD %d client certificate: issuer: %s\n", fd, name);
            X509_free(client_cert);
        } else {
            debug(83, 5) ("clientNegotiateSSL: FD %d has no certificate.\n", fd);
        }
    }
    clientReadRequest(fd, conn);
}

static void
httpsAcceptSSL(ConnStateData *connState, SSL_CTX *sslContext)
{
    int fd = connState->fd;
    SSL *ssl = SSL_new(sslContext);
    if (ssl == nullptr) {
        debug(83, 1) ("httpsAccept: Error allocating handle: %s\n", ERR_error_string(ERR_get_error(), nullptr));
        comm_close(fd);
        return;
    }
    if (!SSL_set_fd(ssl, fd)) {
        debug(83, 1) ("httpsAccept: Error allocating handle: %s\n", ERR_error_string(ERR_get_error(), nullptr));
        SSL_free(ssl);
        comm_close(fd);
        return;
    }
    fd_table[fd].ssl = ssl;
    fd_table[fd].read_method = ssl_read_method;
    fd_table[fd].write_method = ssl_write_method;
    fd_note(fd, "client https connect");
    commSetSelect(fd, COMM_SELECT_READ, clientNegotiateSSL, connState, 0);
    commSetDefer(fd, clientReadDefer, connState);
}

static void
httpsAccept(int sock, void *data)
{
    https_port_list *s = cbdataCast(https_port_list, data);
    commSetSelect(sock, COMM_SELECT_READ, httpsAccept, data, 0);
    for (int max = 10; max > 0; max--) {
        struct sockaddr_in peer, me;
        int fd = clientAcceptOne(sock, "httpsAccept", &peer, &me);
        if (fd < 0)
            break;
        debug(33, 4) ("httpsAccept: FD %d: accepted, starting SSL negotiation.\n", fd);
        ConnStateData *connState = connStateCreate(fd, &s->http, &peer, &me);
        clientAcceptSetup(connState);
        clientAcceptCount(connState);
        httpsAcceptSSL(connState, s->sslContext);
    }
}

static void
clientHttpConnectionsOpen(void)
{
    for (http_port_list *s = Config.http_port; s; s = s->next) {
        if (NHttpSockets >= MAXHTTPPORTS) {
            debug(1, 1) ("WARNING: You have too many 'http_port' lines.\n");
            debug(1, 1) ("         The limit is %d\n", MAXHTTPPORTS);
            continue;
        }
        enter_suid();
        int fd = comm_open(SOCK_STREAM, IPPROTO_TCP, s->s.sin_addr, ntohs(s->s.sin_port), COMM_NONBLOCKING,
                           "HTTP Socket");
        leave_suid();
        if (fd < 0)
            continue;
        comm_listen(fd);
        commSetSelect(fd, COMM_SELECT_READ, httpAccept, s, 0);
        commSetDefer(fd, httpAcceptDefer, nullptr);
        debug(1, 1) ("Accepting %s HTTP connections at %s, port %d, FD %d.\n",
                     s->transparent ? "transparently proxied" : s->accel ? "accelerated" : "proxy",
                     inet_ntoa(s->s.sin_addr), (int)ntohs(s->s.sin_port), fd);
        HttpSockets[NHttpSockets++] = fd;
    }
}

static void
clientHttpsConnectionsOpen(void)
{
    for (http_port_list *p = Config.https_port; p; p = p->next) {
        https_port_list *s = reinterpret_cast<https_port_list *>(p);
        if (s->sslContext == nullptr)
            continue;
        if (NHttpSockets >= MAXHTTPPORTS) {
            debug(1, 1) ("WARNING: You have too many 'https_port' lines.\n");
            debug(1, 1) ("         The limit is %d\n", MAXHTTPPORTS);
            continue;
        }
        enter_suid();
        int fd = comm_open(SOCK_STREAM, IPPROTO_TCP, p->s.sin_addr, ntohs(p->s.sin_port), COMM_NONBLOCKING,
                           "HTTPS Socket");
        leave_suid();
        if (fd < 0)
            continue;
        comm_listen(fd);
        commSetSelect(fd, COMM_SELECT_READ, httpsAccept, s, 0);
        commSetDefer(fd, httpAcceptDefer, nullptr);
        debug(1, 1) ("Accepting HTTPS connections at %s, port %d, FD %d.\n", inet_ntoa(p->s.sin_addr),
                     (int)ntohs(p->s.sin_port), fd);
        HttpSockets[NHttpSockets++] = fd;
    }
}

void
clientOpenListenSockets(void)
{
    /* the kept replies of hits were built on the configuration before */
    clientHitRepliesFlush();
    clientHttpConnectionsOpen();
    clientHttpsConnectionsOpen();
    if (NHttpSockets < 1)
        fatal("Cannot open HTTP Port");
}

void
clientHttpConnectionsClose(void)
{
    clientHitRepliesFlush();
    for (int i = 0; i < NHttpSockets; i++) {
        if (HttpSockets[i] >= 0) {
            debug(1, 1) ("FD %d Closing HTTP connection\n", HttpSockets[i]);
            comm_close(HttpSockets[i]);
            HttpSockets[i] = -1;
        }
    }
    NHttpSockets = 0;
}

/* ---------------------------------------------------------------------- */
/* Connections */

int
clientNatLookup(ConnStateData *conn)
{
    /* a connection that netfilter redirected here knows where its client meant to go */
    struct sockaddr_in dst;
    socklen_t len = sizeof(dst);
    memset(&dst, 0, sizeof(dst));
    if (getsockopt(conn->fd, SOL_IP, SO_ORIGINAL_DST, &dst, &len) == 0 && len >= sizeof(dst) &&
        dst.sin_family == AF_INET) {
        debug(33, 5) ("clientNatLookup: FD %d: original destination %s:%d\n", conn->fd, inet_ntoa(dst.sin_addr),
                      (int)ntohs(dst.sin_port));
        conn->me = dst;
        return 0;
    }
    static int noticed = 0;
    if (!noticed) {
        debug(33, 1) ("NOTICE: no explicit transparent proxy support enabled. Assuming getsockname() works on intercepted connections\n");
        noticed = 1;
    }
    return 0;
}

void
requestTimeout(int fd, void *data)
{
    (void)data;
    debug(33, 3) ("requestTimeout: FD %d: lifetime is expired.\n", fd);
    comm_close(fd);
}

void
clientLifetimeTimeout(int fd, void *data)
{
    clientHttpRequest *http = cbdataCast(clientHttpRequest, data);
    debug(33, 1) ("WARNING: Closing client %s connection due to lifetime timeout\n",
                  inet_ntoa(http->conn->peer.sin_addr));
    /* the log form: a URL's user:password@ never reaches the cache log */
    debug(33, 1) ("\t%s\n", http->log_uri ? http->log_uri : "");
    comm_close(fd);
}

void
clientIdentDone(const char *ident, void *data)
{
    ConnStateData *conn = cbdataCast(ConnStateData, data);
    xstrncpy(conn->rfc931, ident ? ident : dash_str, sizeof(conn->rfc931));
}

/* Drops a body read that still waits on the connection, without calling its reader. */
static void
clientBodyReadClear(ConnStateData *conn)
{
    void *cbdata = conn->body.cbdata;
    request_t *request = conn->body.request;
    conn->body.callback = nullptr;
    conn->body.cbdata = nullptr;
    conn->body.buf = nullptr;
    conn->body.bufsize = 0;
    conn->body.request = nullptr;
    if (cbdata)
        cbdataUnlock(cbdata);
    if (request)
        requestUnlink(request);
}

void
connStateFree(int fd, void *data)
{
    ConnStateData *connState = cbdataCast(ConnStateData, data);
    debug(33, 3) ("connStateFree: FD %d\n", fd);
    tassert(connState->fd == fd);
    clientdbEstablished(connState->peer.sin_addr, -1);
    for (dlink_node *n = connState->reqs.head, *next; n; n = next) {
        next = n->next;
        clientHttpRequest *http = static_cast<clientHttpRequest *>(n->data);
        tassert(http->conn == connState);
        httpRequestFree(http);
    }
    /*
     * A body read still waiting (a request that ended without giving its
     * body up) hears that the body will not come; the discarding reader
     * went with its request.
     */
    if (connState->body.callback && connState->body.callback != clientEatRequestBodyHandler)
        clientAbortBody(connState->body.request, connState);
    clientBodyReadClear(connState);
    if (connState->auth_user_request)
        authenticateAuthUserRequestUnlock(connState->auth_user_request);
    connState->auth_user_request = nullptr;
    authenticateOnCloseConnection(connState);
    if (connState->in.buf)
        memFreeBuf(connState->in.size, connState->in.buf);
    connState->in.buf = nullptr;
    connState->in.size = connState->in.offset = 0;
    pconnHistCount(PCONN_HIST_CLIENT, connState->nrequests);
    if (connState->pinning.fd >= 0) {
        int pfd = connState->pinning.fd;
        comm_remove_close_handler(pfd, clientPinnedConnectionClosed, connState);
        connState->pinning.fd = -1;
        comm_close(pfd);
    }
    if (connState->pinning.peer)
        cbdataUnlock(connState->pinning.peer);
    connState->pinning.peer = nullptr;
    safe_free(connState->pinning.host);
    cbdataUnlock(connState->port);
    connState->port = nullptr;
    cbdataFree(connState);
}

/* ---------------------------------------------------------------------- */
/* Pinned server connections */

void
clientPinnedConnectionClosed(int fd, void *data)
{
    ConnStateData *conn = cbdataCast(ConnStateData, data);
    debug(33, 3) ("clientPinnedConnectionClosed: FD %d\n", fd);
    conn->pinning.fd = -1;
    if (conn->pinning.peer)
        cbdataUnlock(conn->pinning.peer);
    conn->pinning.peer = nullptr;
    safe_free(conn->pinning.host);
    /* pinning.pinned stays: the client side tells from it that the server side went away */
}

void
clientPinConnection(ConnStateData *conn, int fd, const request_t *request, struct peer *p, int auth)
{
    if (!cbdataValid(conn)) {
        comm_close(fd);
        return;
    }
    if (fd == conn->pinning.fd)
        return;
    if (conn->pinning.fd >= 0) {
        int old = conn->pinning.fd;
        comm_remove_close_handler(old, clientPinnedConnectionClosed, conn);
        conn->pinning.fd = -1;
        comm_close(old);
    }
    safe_free(conn->pinning.host);
    conn->pinning.fd = fd;
    conn->pinning.host = xstrdup(request->host);
    conn->pinning.port = request->port;
    conn->pinning.pinned = 1;
    if (p)
        cbdataLock(p);
    if (conn->pinning.peer)
        cbdataUnlock(conn->pinning.peer);
    conn->pinning.peer = p;
    conn->pinning.auth = auth;
    /* fd_note cuts the note to the table's size */
    char desc[FD_DESC_SZ + 320];
    snprintf(desc, sizeof(desc), "%s pinned connection for %s:%d (%d)",
             (auth || !p) ? request->host : p->name, inet_ntoa(conn->peer.sin_addr),
             (int)ntohs(conn->peer.sin_port), conn->fd);
    fd_note(fd, desc);
    comm_add_close_handler(fd, clientPinnedConnectionClosed, conn);
}

/* Closes the pinned server descriptor because it no longer fits. */
static int
clientPinnedConnectionDrop(ConnStateData *conn)
{
    comm_close(conn->pinning.fd);
    return -1;
}

int
clientGetPinnedInfo(const ConnStateData *cconn, const request_t *request, peer **p)
{
    ConnStateData *conn = const_cast<ConnStateData *>(cconn);
    if (conn->pinning.fd < 0)
        return -1;
    if (request && conn->pinning.auth && strcasecmp(conn->pinning.host ? conn->pinning.host : "", request->host) != 0)
        return clientPinnedConnectionDrop(conn);
    if (request && conn->pinning.port != request->port)
        return clientPinnedConnectionDrop(conn);
    if (conn->pinning.peer && !cbdataValid(conn->pinning.peer))
        return clientPinnedConnectionDrop(conn);
    if (p)
        *p = conn->pinning.peer;
    return conn->pinning.fd;
}

int
clientGetPinnedConnection(ConnStateData *conn, const request_t *request, const peer *p, int *auth)
{
    int fd = conn->pinning.fd;
    if (fd < 0)
        return -1;
    if (conn->pinning.auth && request &&
        strcasecmp(conn->pinning.host ? conn->pinning.host : "", request->host) != 0)
        return clientPinnedConnectionDrop(conn);
    if (p != conn->pinning.peer)
        return clientPinnedConnectionDrop(conn);
    if (auth)
        *auth = conn->pinning.auth;
    if (conn->pinning.peer)
        cbdataUnlock(conn->pinning.peer);
    conn->pinning.peer = nullptr;
    conn->pinning.fd = -1;
    comm_remove_close_handler(fd, clientPinnedConnectionClosed, conn);
    return fd;
}

/* ---------------------------------------------------------------------- */
/* Request bodies */

void
clientReadBody(request_t *request, char *buf, ssize_t size, BodyReadCallback *callback, void *cbdata)
{
    if (callback == nullptr) {
        /* the request gives its body up (requestAbortBody): cbdata is the connection */
        clientAbortBody(request, cbdataCast(ConnStateData, cbdata));
        return;
    }
    if (request->body_reader_data == nullptr) {
        debug(33, 5) ("clientReadBody: no body to read, request=%p\n", static_cast<void *>(request));
        callback(buf, 0, cbdata);
        return;
    }
    ConnStateData *conn = cbdataCast(ConnStateData, request->body_reader_data);
    tassert_or_return(cbdataValid(conn));
    /* one read waits at a time: a second one would lose the first reader's lock */
    tassert_or_return(conn->body.callback == nullptr);
    debug(33, 2) ("clientReadBody: start fd=%d body_size=%lu in.offset=%ld cb=%p req=%p\n", conn->fd,
                  (unsigned long)conn->body.size_left, (long)conn->in.offset,
                  reinterpret_cast<void *>(callback), static_cast<void *>(request));
    conn->body.callback = callback;
    conn->body.cbdata = cbdata;
    cbdataLock(cbdata);
    conn->body.buf = buf;
    conn->body.bufsize = size > 0 ? (size_t)size : 0;
    conn->body.request = requestLink(request);
    clientProcessBody(conn);
}

void
clientProcessBody(ConnStateData *conn)
{
    BodyReadCallback *callback = conn->body.callback;
    void *cbdata = conn->body.cbdata;
    char *buf = conn->body.buf;
    request_t *request = conn->body.request;
    debug(33, 2) ("clientProcessBody: start fd=%d body_size=%lu in.offset=%ld cb=%p req=%p\n", conn->fd,
                  (unsigned long)conn->body.size_left, (long)conn->in.offset,
                  reinterpret_cast<void *>(callback), static_cast<void *>(request));
    if (conn->in.offset == 0 || callback == nullptr)
        return;
    if (!cbdataValid(cbdata)) {
        comm_close(conn->fd);
        return;
    }
    size_t n = conn->in.offset;
    if ((int64_t)n > conn->body.size_left)
        n = conn->body.size_left > 0 ? (size_t)conn->body.size_left : 0;
    if (n > conn->body.bufsize)
        n = conn->body.bufsize;
    if (buf)
        memcpy(buf, conn->in.buf, n);
    conn->body.size_left -= (int64_t)n;
    conn->in.offset -= n;
    if (conn->in.offset < conn->in.size - 1)
        commResumeFD(conn->fd);
    memmove(conn->in.buf, conn->in.buf + n, conn->in.offset);
    conn->in.buf[conn->in.offset] = '\0';
    if (conn->body.size_left <= 0 && request && request->body_reader_data) {
        /* the body is complete: the request no longer reads from the connection */
        request->body_reader = nullptr;
        void *reader_data = request->body_reader_data;
        request->body_reader_data = nullptr;
        cbdataUnlock(reader_data);
    }
    debug(33, 2) ("clientProcessBody: end fd=%d size=%d body_size=%lu in.offset=%ld cb=%p req=%p\n", conn->fd,
                  (int)n, (unsigned long)conn->body.size_left, (long)conn->in.offset,
                  reinterpret_cast<void *>(callback), static_cast<void *>(request));
    /* the read is over before its reader hears of it, which may ask for the next part */
    conn->body.callback = nullptr;
    conn->body.cbdata = nullptr;
    conn->body.buf = nullptr;
    conn->body.bufsize = 0;
    conn->body.request = nullptr;
    if (request)
        request->flags.body_sent = 1;
    /* the reader may close the connection: conn is not touched after this */
    callback(buf, (ssize_t)n, cbdata);
    cbdataUnlock(cbdata);
    if (request)
        requestUnlink(request);
}

void
clientAbortBody(request_t *request, ConnStateData *conn)
{
    if (conn == nullptr || !cbdataValid(conn) || conn->body.callback == nullptr || conn->body.request != request)
        return;
    BodyReadCallback *callback = conn->body.callback;
    void *cbdata = conn->body.cbdata;
    char *buf = conn->body.buf;
    conn->body.callback = nullptr;
    conn->body.cbdata = nullptr;
    conn->body.buf = nullptr;
    conn->body.bufsize = 0;
    conn->body.request = nullptr;
    if (cbdataValid(cbdata))
        callback(buf, -1, cbdata);
    else
        debug(33, 1) ("NOTICE: A request body was aborted with cancelled callback: %p, possible memory leak\n",
                      reinterpret_cast<void *>(callback));
    cbdataUnlock(cbdata);
    requestUnlink(request);
}

void
clientEatRequestBody(clientHttpRequest *http)
{
    ConnStateData *conn = http->conn;
    cbdataLock(conn);
    if (conn->body.request)
        requestAbortBody(conn->body.request);
    if (cbdataValid(conn))
        clientEatRequestBodyHandler(nullptr, -1, http);
    cbdataUnlock(conn);
}

static void
clientEatRequestBodyHandler(char *buf, ssize_t size, void *data)
{
    clientHttpRequest *http = cbdataCast(clientHttpRequest, data);
    ConnStateData *conn = http->conn;
    if (buf && size < 0)
        return;
    if (conn->body.size_left > 0) {
        /* the discarding reader: no buffer, and its own request in progress as data */
        conn->body.callback = clientEatRequestBodyHandler;
        conn->body.cbdata = http;
        cbdataLock(http);
        conn->body.buf = nullptr;
        conn->body.bufsize = 32768;
        conn->body.request = requestLink(http->request);
        clientProcessBody(conn);
        return;
    }
    if (http->request->flags.keepalive) {
        debug(33, 5) ("clientWriteComplete: FD %d Keeping Alive\n", conn->fd);
        clientKeepaliveNextRequest(http);
    } else {
        comm_close(conn->fd);
    }
}

/* ---------------------------------------------------------------------- */
/* Replies the client side makes, and the reply headers */

static void
clientAclChecklistSetConn(aclCheck_t *ch, ConnStateData *conn)
{
    if (conn && cbdataValid(conn)) {
        ch->conn = conn;
        cbdataLock(conn);
    }
}

aclCheck_t *
clientAclChecklistCreate(const acl_access *acl, const clientHttpRequest *http)
{
    ConnStateData *conn = http->conn;
    aclCheck_t *ch = aclChecklistCreate(acl, http->request, conn ? conn->rfc931 : nullptr);
    clientAclChecklistSetConn(ch, conn);
    return ch;
}

void
clientAclChecklistInit(aclCheck_t *ch, const acl_access *acl, const clientHttpRequest *http)
{
    ConnStateData *conn = http->conn;
    aclChecklistInit(ch, acl, http->request, conn ? conn->rfc931 : nullptr);
    clientAclChecklistSetConn(ch, conn);
}

int
isTcpHit(log_type code)
{
    switch (code) {
    case LOG_TCP_HIT:
    case LOG_TCP_IMS_HIT:
    case LOG_TCP_REF_FAIL_HIT:
    case LOG_TCP_REFRESH_HIT:
    case LOG_TCP_NEGATIVE_HIT:
    case LOG_TCP_MEM_HIT:
    case LOG_TCP_OFFLINE_HIT:
        return 1;
    default:
        return 0;
    }
}

StoreEntry *
clientCreateStoreEntry(clientHttpRequest *http, RequestMethod m, RequestFlags flags)
{
    /* a refused request that could not be parsed has no request record yet */
    if (http->request == nullptr)
        http->request = requestLink(requestCreate(m, PROTO_NONE, nullptr));
    const char *uri = http->uri ? http->uri : "error:";
    StoreEntry *e = storeCreateEntry(uri, http->log_uri ? http->log_uri : uri, flags, m);
    http->sc = storeClientRegister(e, http);
    /* Delay pools: unless the log tag is TCP_DENIED the reader joins the client's bucket here. */
    storeClientCopy(http->sc, e, 0, 0, CLIENT_SOCK_SZ, http->buf, clientSendMoreHeaderData, http);
    return e;
}

int
clientAlwaysAllowResponse(HttpStatus sline)
{
    switch (sline) {
    case 100: /* Continue */
    case 101: /* Switching Protocols */
    case 102: /* Processing */
    case 204: /* No Content */
    case 304: /* Not Modified */
        return 1;
    default:
        return 0;
    }
}

int
clientReplyBodyTooLarge(clientHttpRequest *http, int64_t clen)
{
    if (http->maxBodySize == 0)
        return 0;
    if (clen < 0)
        return 0;
    return clen > http->maxBodySize;
}

int
clientRequestBodyTooLarge(int64_t clen)
{
    if (Config.request_body_max_size == 0)
        return 0;
    if (clen < 0)
        return 0;
    return clen > Config.request_body_max_size;
}

void
clientMaxBodySize(request_t *request, clientHttpRequest *http, HttpReply *reply)
{
    (void)request;
    if (http->log_type == LOG_TCP_DENIED)
        return;
    /* rules that set no limit leave none: no list need be asked */
    if (http->maxBodySize == 0 && !clientReplyBodyLimitsSet())
        return;
    for (dlink_node *n = Config.reply_body_max_size.head; n; n = n->next) {
        body_size *bs = static_cast<body_size *>(n->data);
        aclCheck_t *checklist = clientAclChecklistCreate(bs->access_list, http);
        checklist->reply = reply;
        int allowed = aclCheckFast(bs->access_list, checklist);
        checklist->reply = nullptr;
        aclChecklistFree(checklist);
        if (allowed) {
            http->maxBodySize = bs->maxsize;
            debug(58, 3) ("httpReplyBodyBuildSize: Setting maxBodySize to %ld\n", (long)http->maxBodySize);
            break;
        }
    }
}

/* Whether a WWW-Authenticate value starts a connection-oriented scheme. */
static int
clientConnectionAuthValue(const char *value)
{
    static const char *const schemes[] = {"NTLM", "Negotiate", "Kerberos"};
    for (const char *scheme : schemes) {
        size_t len = strlen(scheme);
        if (strncasecmp(value, scheme, len) == 0 && (value[len] == '\0' || isspace((unsigned char)value[len])))
            return 1;
    }
    return 0;
}

/* Whether the connection may stay open after this reply: each rule that
 * fires clears keepalive; only the first holds against must_keepalive. */
static void
clientReplyKeepaliveRules(request_t *request, const HttpReply *rep)
{
    if (httpReplyBodySize(request->method, rep) < 0) {
        debug(33, 3) ("clientBuildReplyHeader: can't keep-alive, unknown body size\n");
        request->flags.keepalive = 0;
    }
    if (fdUsageHigh() && !request->flags.must_keepalive) {
        debug(33, 3) ("clientBuildReplyHeader: Not many unused FDs, can't keep-alive\n");
        request->flags.keepalive = 0;
    }
    if (!Config.persistent_connection_after_error && rep->sline.status >= 400 && !request->flags.must_keepalive) {
        debug(33, 3) ("clientBuildReplyHeader: Error, don't keep-alive\n");
        request->flags.keepalive = 0;
    }
    if (!Config.client_persistent_connections && !request->flags.must_keepalive)
        request->flags.keepalive = 0;
    if (request->flags.connection_auth && !rep->keep_alive) {
        debug(33, 2) ("clientBuildReplyHeader: Connection oriented auth but server side non-persistent\n");
        request->flags.keepalive = 0;
    }
}

/*
 * The fields a server's Connection header names: hop-by-hop, they go with
 * it.  The list's items are read once, not again for every field; a sole
 * Connection field is read in place.
 */
struct clientConnectionName {
    const char *name;
    size_t len;
    int id;                 /* the header id of that name; -1: none */
};

struct clientConnectionNames {
    String joined;          /* the joined list of several fields */
    /* the usual list names one or two fields: no allocation for them */
    clientConnectionName few[8];
    int nfew = 0;
    std::vector<clientConnectionName> more;
};

/* The header id an item of a Connection list names; -1 for none.  The
 * usual items, "keep-alive" and "close", need no look-up in the table. */
static int
clientConnectionNameId(const char *item, int len)
{
    if (len == 10 && strncasecmp(item, "keep-alive", 10) == 0)
        return HDR_KEEP_ALIVE;
    if (len == 5 && strncasecmp(item, "close", 5) == 0)
        return -1;
    return httpHeaderIdByNameDef(item, len);
}

static void
clientConnectionNamesRead(clientConnectionNames *names, const HttpHeader *hdr)
{
    names->joined = StringNull;
    const HttpHeaderEntry *sole = httpHeaderSoleEntry(hdr, HDR_CONNECTION);
    /* the usual value of all, a lone "keep-alive", names nothing the loop
     * below would keep: it is not taken apart */
    if (sole && strLen(sole->value) == 10 && strncasecmp(strBuf(sole->value), "keep-alive", 10) == 0)
        return;
    if (sole == nullptr)
        names->joined = httpHeaderGetList(hdr, HDR_CONNECTION);
    const String *list = sole ? &sole->value : &names->joined;
    const char *item = nullptr;
    const char *ipos = nullptr;
    int ilen = 0;
    while (strListGetItem(list, ',', &item, &ilen, &ipos)) {
        const clientConnectionName n = {item, (size_t)ilen, clientConnectionNameId(item, ilen)};
        /* Keep-Alive and Connection go whatever the list says, and no other
         * field has their names: the usual "keep-alive" names nothing to look
         * for, and a list of only that leaves the fields unexamined */
        if (n.id == HDR_KEEP_ALIVE || n.id == HDR_CONNECTION)
            continue;
        if (names->nfew < (int)(sizeof(names->few) / sizeof(names->few[0])))
            names->few[names->nfew++] = n;
        else
            names->more.push_back(n);
    }
}

/* Whether the list names any field that clientConnectionNamesField may find. */
static bool
clientConnectionNamesAny(const clientConnectionNames *names)
{
    return names->nfew > 0 || !names->more.empty();
}

static void
clientConnectionNamesClean(clientConnectionNames *names)
{
    stringClean(&names->joined);
}

/* Whether the list names e: a known field by its id, which stands for its
 * name in any case, any other by the name it has. */
static bool
clientConnectionNameIs(const clientConnectionName &n, const HttpHeaderEntry *e, const char *name, size_t nlen)
{
    if (e->id != HDR_OTHER)
        return n.id == (int)e->id;
    return n.len == nlen && strncasecmp(n.name, name, nlen) == 0;
}

/* Whether e is a field the Connection header names (Connection and Keep-Alive go anyway). */
static bool
clientConnectionNamesField(const clientConnectionNames *names, const HttpHeaderEntry *e)
{
    if (e->id == HDR_KEEP_ALIVE || e->id == HDR_CONNECTION)
        return false;
    const char *name = strBuf(e->name);
    if (name == nullptr)
        return false;
    const size_t nlen = e->id == HDR_OTHER ? strlen(name) : 0;
    for (int i = 0; i < names->nfew; i++) {
        if (clientConnectionNameIs(names->few[i], e, name, nlen))
            return true;
    }
    for (const auto &n : names->more) {
        if (clientConnectionNameIs(n, e, name, nlen))
            return true;
    }
    return false;
}

/*
 * The X-Cache and Via values every reply carries: made of the host name,
 * the cache's name and the reply's version, which change only with the
 * configuration, so they are put together again only when one of them did.
 */
static const char *
clientXCacheText(bool hit)
{
    static std::string host;
    static std::string texts[2];
    const char *name = getMyHostname();
    /* one pass over the name, where the string's compare measures it first */
    if (texts[0].empty() || strcmp(host.c_str(), name) != 0) {
        host = name;
        texts[0] = "MISS from " + host;
        texts[1] = "HIT from " + host;
    }
    return texts[hit ? 1 : 0].c_str();
}

static const char *
clientViaText(HttpVersion version)
{
    static std::string cache;
    static std::string text;
    static HttpVersion made = {0, 0};
    if (text.empty() || made.major != version.major || made.minor != version.minor ||
        strcmp(cache.c_str(), ThisCache) != 0) {
        cache = ThisCache;
        made = version;
        text = xitoa((int)version.major);
        text += '.';
        text += xitoa((int)version.minor);
        text += ' ';
        text += cache;
    }
    return text.c_str();
}

void
clientBuildReplyHeader(clientHttpRequest *http, HttpReply *rep)
{
    HttpHeader *hdr = &rep->header;
    request_t *request = http->request;
    httpHeaderDelById(hdr, HDR_PROXY_CONNECTION);
    httpHeaderDelById(hdr, HDR_KEEP_ALIVE);
    if (http->flags.hit)
        httpHeaderDelById(hdr, HDR_SET_COOKIE);
    if (httpHeaderHas(hdr, HDR_CONNECTION)) {
        /* hop-by-hop headers named by the server's Connection header go with it */
        clientConnectionNames named;
        clientConnectionNamesRead(&named, hdr);
        int connHdr = 0;
        HttpHeaderPos pos = HttpHeaderInitPos;
        const HttpHeaderEntry *e;
        while (clientConnectionNamesAny(&named) && (e = httpHeaderGetEntry(hdr, &pos))) {
            if (clientConnectionNamesField(&named, e)) {
                httpHeaderDelAt(hdr, pos);
                connHdr = 1;
            }
        }
        if (connHdr)
            httpHeaderRefreshMask(hdr);
        clientConnectionNamesClean(&named);
        httpHeaderDelById(hdr, HDR_CONNECTION);
    }
    if (request->range)
        clientBuildRangeHeader(http, rep);
    if (http->flags.hit) {
        httpHeaderDelById(hdr, HDR_AGE);
        if (http->entry && EBIT_TEST(http->entry->flags, ENTRY_SPECIAL)) {
            httpHeaderDelById(hdr, HDR_DATE);
            httpHeaderInsertTime(hdr, 0, HDR_DATE, tenvo_curtime);
        } else if (http->entry && http->entry->timestamp < tenvo_curtime) {
            httpHeaderPutInt(hdr, HDR_AGE, (int)(tenvo_curtime - http->entry->timestamp));
        }
    }
    if (http->log_type != LOG_TCP_DENIED && httpHeaderHas(hdr, HDR_WWW_AUTHENTICATE)) {
        int deleted = 0;
        HttpHeaderPos pos = HttpHeaderInitPos;
        const HttpHeaderEntry *e;
        while ((e = httpHeaderGetEntry(hdr, &pos))) {
            if (e->id != HDR_WWW_AUTHENTICATE || !clientConnectionAuthValue(strBuf(e->value)))
                continue;
            if (request->flags.no_connection_auth) {
                httpHeaderDelAt(hdr, pos);
                deleted = 1;
                continue;
            }
            request->flags.must_keepalive = 1;
            if (!request->flags.accelerated && !request->flags.transparent) {
                httpHeaderPutStr(hdr, HDR_PROXY_SUPPORT, "Session-Based-Authentication");
                httpHeaderPutStr(hdr, HDR_CONNECTION, "Proxy-support");
            }
            break;
        }
        if (deleted)
            httpHeaderRefreshMask(hdr);
    }
    if (request->auth_user_request)
        authenticateFixHeader(rep, request->auth_user_request, request, http->flags.accel, 0);
    httpHeaderPutStr(hdr, HDR_X_CACHE, clientXCacheText(http->flags.hit != 0));
    clientReplyKeepaliveRules(request, rep);
    {
        const char *via = clientViaText(rep->sline.version);
        if (httpHeaderHas(hdr, HDR_VIA)) {
            String strVia = httpHeaderGetList(hdr, HDR_VIA);
            strListAdd(&strVia, via, ',');
            httpHeaderDelById(hdr, HDR_VIA);
            httpHeaderPutStr(hdr, HDR_VIA, strBuf(strVia));
            stringClean(&strVia);
        } else {
            httpHeaderPutStr(hdr, HDR_VIA, via);
        }
    }
    httpHeaderPutStr(hdr, (http->flags.accel || http->flags.transparent) ? HDR_CONNECTION : HDR_PROXY_CONNECTION,
                     request->flags.keepalive ? "keep-alive" : "close");
    httpHdrMangleList(hdr, request);
}

/* ---------------------------------------------------------------------- */
/* The replies of plain hits, kept for the next hits */

/*
 * A hit's reply head is worked out from the stored head and a few facts of
 * the request; while none of them changes, the next hit on the object would
 * build the very same header set again, entry by entry, and pack it again.
 * So the last one built for an object is kept, packed too, with everything
 * it was built from: the stored head's bytes, the Age it says, the answer
 * on keep-alive and the name of the connection header.  A hit that matches
 * all of it shares that reply, read-only.  What could make two such hits
 * differ keeps a hit out: ranges, authentication, a challenge of the
 * server (connection-oriented schemes), special entries (their Date is the
 * current time) and header_access rules (their lists may look at the
 * request).  The configuration the headers depend on (the host name, the
 * rules) stays as it is until the listening sockets open again, when the
 * kept replies go.  A step after this one that changes the reply copies it
 * first (clientReplyOwn).
 */
#define CLIENT_HIT_REPLIES 256

struct clientHitReply {
    const StoreEntry *entry;
    HttpReply *rep;         /* holds a lock of its own; null: the slot is free */
    char *stored;           /* the stored head rep was built from */
    size_t stored_len;
    MemBuf packed;          /* rep as clientCheckHeaderDone packs it */
    int age;                /* the Age it holds; -1: none */
    unsigned char keepalive;
    unsigned char accel;    /* Connection in place of Proxy-Connection */
};

static clientHitReply ClientHitReplies[CLIENT_HIT_REPLIES];

static clientHitReply *
clientHitReplySlot(const StoreEntry *e)
{
    const uint64_t h = (uint64_t)(uintptr_t)e * UINT64_C(0x9E3779B97F4A7C15);
    return &ClientHitReplies[(h >> 32) % CLIENT_HIT_REPLIES];
}

static void
clientHitReplyDrop(clientHitReply *slot)
{
    if (slot->rep)
        httpReplyDestroy(slot->rep);
    xfree(slot->stored);
    if (slot->packed.buf)
        memBufClean(&slot->packed);
    *slot = clientHitReply();
}

void
clientHitRepliesFlush(void)
{
    for (clientHitReply &slot : ClientHitReplies)
        clientHitReplyDrop(&slot);
}

/* The Age clientBuildReplyHeader gives a hit on e; -1 when it gives none. */
static int
clientHitAge(const StoreEntry *e)
{
    return e->timestamp < tenvo_curtime ? (int)(tenvo_curtime - e->timestamp) : -1;
}

/* Whether the reply of this hit depends on nothing but what a kept one records. */
static int
clientHitReplyMayKeep(const clientHttpRequest *http, const HttpReply *stored)
{
    const request_t *request = http->request;
    return http->flags.hit && http->entry && !EBIT_TEST(http->entry->flags, ENTRY_SPECIAL) &&
           request->range == nullptr && request->auth_user_request == nullptr &&
           !httpHeaderHas(&stored->header, HDR_WWW_AUTHENTICATE);
}

/*
 * The kept reply for this hit on a first block buf of size bytes, locked
 * for it; null when none fits.  buf must begin with the head the kept reply
 * was built from, as long as the server side's parse says the stored head
 * is: a block that begins with those bytes has its head end where theirs
 * ends, and need not be searched for it.
 */
static HttpReply *
clientHitReplyFind(clientHttpRequest *http, const HttpReply *stored, const char *buf, size_t size)
{
    if (!clientHitReplyMayKeep(http, stored))
        return nullptr;
    clientHitReply *slot = clientHitReplySlot(http->entry);
    const size_t k = slot->stored_len;
    if (slot->rep == nullptr || slot->entry != http->entry || k > size || (size_t)stored->hdr_sz != k ||
        slot->age != clientHitAge(http->entry) || slot->accel != (http->flags.accel || http->flags.transparent) ||
        memcmp(slot->stored, buf, k) != 0)
        return nullptr;
    /* the same rules as for a reply built afresh, on the same values */
    clientReplyKeepaliveRules(http->request, slot->rep);
    if (slot->keepalive != (http->request->flags.keepalive ? 1 : 0))
        return nullptr;
    return httpReplyLock(slot->rep);
}

/* rep, just built for this hit from the stored head buf (k bytes), is kept for the next ones. */
static void
clientHitReplyKeep(const clientHttpRequest *http, const HttpReply *stored, const char *buf, size_t k, HttpReply *rep)
{
    if (!clientHitReplyMayKeep(http, stored) || httpHdrMangleRulesConfigured())
        return;
    clientHitReply *slot = clientHitReplySlot(http->entry);
    clientHitReplyDrop(slot);
    slot->entry = http->entry;
    slot->rep = httpReplyLock(rep);
    slot->stored = static_cast<char *>(xmalloc(k));
    memcpy(slot->stored, buf, k);
    slot->stored_len = k;
    slot->packed = httpReplyPack(rep);
    slot->age = clientHitAge(http->entry);
    slot->keepalive = http->request->flags.keepalive ? 1 : 0;
    slot->accel = (http->flags.accel || http->flags.transparent) ? 1 : 0;
}

/* The packed text of http's reply when it is a kept one; null otherwise. */
static const char *
clientHitReplyPacked(const clientHttpRequest *http, size_t *len)
{
    if (http->entry == nullptr || http->reply == nullptr || http->reply->locks == 0)
        return nullptr;
    const clientHitReply *slot = clientHitReplySlot(http->entry);
    if (slot->rep != http->reply)
        return nullptr;
    *len = (size_t)slot->packed.size;
    return slot->packed.buf;
}

/* http's reply, its own to change: a shared one is copied first. */
static HttpReply *
clientReplyOwn(clientHttpRequest *http)
{
    HttpReply *rep = http->reply;
    if (rep && rep->locks > 0) {
        http->reply = httpReplyClone(rep);
        httpReplyDestroy(rep);
    }
    return http->reply;
}

/*
 * What clientBuildReplyHeader deletes from a stored reply before it reads
 * or adds anything, whatever the request: the connection fields, those the
 * server's Connection names, and for a hit the stored Set-Cookie and Age.
 * A copy made for it leaves them out instead of making them to delete them.
 */
struct clientReplyCopyFilter {
    const clientConnectionNames *named; /* null: the stored reply has no Connection */
    bool hit;
};

static int
clientReplyCopyKeeps(const HttpHeaderEntry *e, void *data)
{
    const clientReplyCopyFilter *f = static_cast<const clientReplyCopyFilter *>(data);
    switch (e->id) {
    case HDR_PROXY_CONNECTION:
    case HDR_KEEP_ALIVE:
    case HDR_CONNECTION:
        return 0;
    case HDR_SET_COOKIE:
    case HDR_AGE:
        if (f->hit)
            return 0;
        break;
    default:
        break;
    }
    return f->named == nullptr || !clientConnectionNamesField(f->named, e);
}

/*
 * The stored reply's copy that http's reply header is built on.  With
 * take, the stored reply is one that only this request reads and that goes
 * when it is done (a disk hit's): its entries are moved, not copied.
 */
/* The ids clientReplyCopyKeeps may refuse when the Connection header names
 * no field: [0] for a miss, [1] for a hit. */
static const HttpHeaderMask *
clientReplyCopyAsked(bool hit)
{
    static HttpHeaderMask asked[2];
    static bool made = false;
    if (!made) {
        static const int conn_ids[] = {HDR_PROXY_CONNECTION, HDR_KEEP_ALIVE, HDR_CONNECTION};
        static const int hit_ids[] = {HDR_SET_COOKIE, HDR_AGE};
        for (HttpHeaderMask &m : asked) {
            httpHeaderMaskInit(&m, 0);
            httpHeaderCalcMask(&m, conn_ids, (int)(sizeof(conn_ids) / sizeof(conn_ids[0])));
        }
        httpHeaderCalcMask(&asked[1], hit_ids, (int)(sizeof(hit_ids) / sizeof(hit_ids[0])));
        made = true;
    }
    return &asked[hit ? 1 : 0];
}

static HttpReply *
clientReplyCopyStored(const clientHttpRequest *http, HttpReply *stored, bool take)
{
    clientConnectionNames named;
    const bool conn = httpHeaderHas(&stored->header, HDR_CONNECTION);
    if (conn)
        clientConnectionNamesRead(&named, &stored->header);
    clientReplyCopyFilter filter = {conn && clientConnectionNamesAny(&named) ? &named : nullptr, http->flags.hit != 0};
    /* without named fields only the ids of the filter's own list are in question */
    const HttpHeaderMask *asked = filter.named ? nullptr : clientReplyCopyAsked(filter.hit);
    HttpReply *rep = take ? httpReplyTakeKept(stored, clientReplyCopyKeeps, &filter, asked)
                          : httpReplyCloneKept(stored, clientReplyCopyKeeps, &filter);
    if (conn)
        clientConnectionNamesClean(&named);
    return rep;
}

HttpReply *
clientBuildReply(clientHttpRequest *http, const char *buf, size_t size)
{
    /* the server side's parse of these very bytes serves when it has one */
    HttpReply *stored = http->entry && http->entry->mem_obj ? http->entry->mem_obj->reply : nullptr;
    if (stored && stored->parsed_from_stored) {
        if (HttpReply *kept = clientHitReplyFind(http, stored, buf, size))
            return kept;
    }
    /*
     * buf is the object's first block.  A stored parse's head is the first
     * hdr_sz bytes of the object, and the empty line that ends it is the
     * first in them: a block that holds them all has its head end there
     * too, and need not be searched for it again.
     */
    const bool stored_head = stored && stored->parsed_from_stored && stored->hdr_sz > 0 &&
                             (size_t)stored->hdr_sz <= size && buf[stored->hdr_sz - 1] == '\n';
    size_t k = stored_head ? (size_t)stored->hdr_sz : headersEnd(buf, size);
    const bool reuse = k && stored_head;
    /* a disk hit's parse, or that of a reply no later request can find (a
     * miss not kept), is this request's alone: it is taken, not copied */
    const bool take = reuse && http->request->range == nullptr &&
                      (storeClientSoleDiskReader(http->entry, http->sc) ||
                       storeClientSolePrivateReader(http->entry, http->sc));
    HttpReply *rep = reuse ? clientReplyCopyStored(http, stored, take) : httpReplyCreate();
    if (reuse || (k && httpReplyParse(rep, buf, (ssize_t)k))) {
        /* the version this proxy speaks, whatever the stored reply said */
        rep->sline.version = httpBuildVersion(1, 0);
        clientBuildReplyHeader(http, rep);
        if (http->request->range)
            httpStatusLineSet(&rep->sline, rep->sline.version, 206, nullptr);
        /*
         * Not a disk hit's: its object is read from the file again next
         * time, and a stream of them over more objects than there are slots
         * would only push out the replies of the objects hit in memory.
         */
        if (reuse && !take)
            clientHitReplyKeep(http, stored, buf, k, rep);
    } else {
        httpReplyDestroy(rep);
        rep = nullptr;
        if (http->request->range)
            clientBuildRangeHeader(http, nullptr);
    }
    return rep;
}

/* ---------------------------------------------------------------------- */
/* Byte ranges */

int
clientIfRangeMatch(clientHttpRequest *http, HttpReply *rep)
{
    const TimeOrTag spec = httpHeaderGetTimeOrTag(&http->request->header, HDR_IF_RANGE);
    if (!spec.valid)
        return 0;
    if (spec.tag) {
        const char *rep_tag = httpHeaderGetStr(&rep->header, HDR_ETAG);
        debug(33, 3) ("clientIfRangeMatch: ETags: %s and %s\n", spec.tag, rep_tag ? rep_tag : "<none>");
        if (rep_tag == nullptr)
            return 0;
        if (spec.tag[0] == 'W' || rep_tag[0] == 'W') {
            debug(33, 1) ("clientIfRangeMatch: Weak ETags are not allowed in If-Range: %s ? %s\n", spec.tag, rep_tag);
            return 0;
        }
        return strcmp(spec.tag, rep_tag) == 0;
    }
    return http->entry != nullptr && http->entry->lastmod == spec.time;
}

void
clientPackRangeHdr(const HttpReply *rep, const HttpHdrRangeSpec *spec, const String &boundary, MemBuf *mb)
{
    memBufAppend(mb, "\r\n--", 4);
    memBufAppend(mb, strBuf(boundary), (mb_size_t)strLen(boundary));
    memBufAppend(mb, "\r\n", 2);
    HttpHeader hdr;
    httpHeaderInit(&hdr, hoReply);
    const char *type = httpHeaderGetStr(&rep->header, HDR_CONTENT_TYPE);
    if (type)
        httpHeaderPutStr(&hdr, HDR_CONTENT_TYPE, type);
    httpHeaderAddContRange(&hdr, *spec, rep->content_length);
    Packer p;
    packerToMemInit(&p, mb);
    httpHeaderPackInto(&hdr, &p);
    packerClean(&p);
    httpHeaderClean(&hdr);
    memBufAppend(mb, "\r\n", 2);
}

void
clientPackTermBound(const String &boundary, MemBuf *mb)
{
    memBufAppend(mb, "\r\n--", 4);
    memBufAppend(mb, strBuf(boundary), (mb_size_t)strLen(boundary));
    memBufAppend(mb, "--\r\n", 4);
}

int64_t
clientMRangeCLen(clientHttpRequest *http)
{
    const HttpReply *rep = storeEntryReply(http->entry);
    tassert_or_return_val(rep != nullptr && http->request->range != nullptr, -1);
    /* packed by the very packers that write the body, so that the length cannot drift from it */
    int64_t clen = 0;
    MemBuf mb;
    memBufDefInit(&mb);
    HttpHdrRangePos pos = HttpHdrRangeInitPos;
    const HttpHdrRangeSpec *spec;
    while ((spec = httpHdrRangeGetSpec(http->request->range, &pos))) {
        memBufReset(&mb);
        clientPackRangeHdr(rep, spec, http->range_iter.boundary, &mb);
        clen += mb.size + spec->length;
    }
    memBufReset(&mb);
    clientPackTermBound(http->range_iter.boundary, &mb);
    clen += mb.size;
    memBufClean(&mb);
    return clen;
}

void
clientBuildRangeHeader(clientHttpRequest *http, HttpReply *rep)
{
    request_t *request = http->request;
    tassert_or_return(request->range != nullptr);
    const HttpReply *stored = storeEntryReply(http->entry);
    const char *range_err = nullptr;
    if (rep == nullptr)
        range_err = "no [parse-able] reply";
    else if (rep->sline.status != 200)
        range_err = "wrong status code";
    else if (httpHeaderHas(&rep->header, HDR_CONTENT_RANGE))
        range_err = "origin server does ranges";
    else if (rep->content_length < 0)
        range_err = "unknown length";
    else if (stored == nullptr || rep->content_length != stored->content_length)
        range_err = "INCONSISTENT length";
    else if (httpHeaderHas(&request->header, HDR_IF_RANGE) && !clientIfRangeMatch(http, rep))
        range_err = "If-Range match failed";
    else if (!httpHdrRangeCanonize(request->range, rep->content_length))
        range_err = "canonization failed";
    else if (httpHdrRangeIsComplex(request->range))
        range_err = "too complex range header";
    else if (!request->flags.cachable)
        range_err = "non-cachable request";
    else if (!http->flags.hit && httpHdrRangeOffsetLimit(request->range))
        range_err = "range outside range_offset_limit";
    if (range_err) {
        debug(33, 3) ("clientBuildRangeHeader: will not do ranges: %s.\n", range_err);
        httpHdrRangeDestroy(request->range);
        request->range = nullptr;
        return;
    }
    HttpHeader *hdr = &rep->header;
    int64_t actual_clen;
    if (request->range->specs.count == 1) {
        HttpHdrRangePos pos = HttpHdrRangeInitPos;
        const HttpHdrRangeSpec *spec = httpHdrRangeGetSpec(request->range, &pos);
        httpHeaderAddContRange(hdr, *spec, rep->content_length);
        actual_clen = spec->length;
    } else {
        stringClean(&http->range_iter.boundary);
        http->range_iter.boundary = httpHdrRangeBoundaryStr(http);
        httpHeaderDelById(hdr, HDR_CONTENT_TYPE);
        httpHeaderPutStrf(hdr, HDR_CONTENT_TYPE, "multipart/byteranges; boundary=\"%s\"",
                          strBuf(http->range_iter.boundary));
        actual_clen = clientMRangeCLen(http);
    }
    httpHeaderDelById(hdr, HDR_CONTENT_LENGTH);
    httpHeaderPutSize(hdr, HDR_CONTENT_LENGTH, actual_clen);
    debug(33, 3) ("clientBuildRangeHeader: actual content length: %ld\n", (long)actual_clen);
}

/* Packs what the current spec still needs from the front of buf; advances buf, size and out.offset. */
static void
clientPackRange(clientHttpRequest *http, HttpHdrRangeIter *i, const char **buf, ssize_t *size, MemBuf *mb)
{
    const int64_t copy_sz = i->debt_size <= *size ? i->debt_size : *size;
    tassert_or_return(*size > 0 && i->spec != nullptr);
    if (http->request->range->specs.count > 1 && i->debt_size == i->spec->length)
        clientPackRangeHdr(storeEntryReply(http->entry), i->spec, i->boundary, mb);
    memBufAppend(mb, *buf, (mb_size_t)copy_sz);
    i->debt_size -= copy_sz;
    *buf += copy_sz;
    *size -= copy_sz;
    http->out.offset += copy_sz;
}

/* Steps to the next spec once the current one is paid; true while a spec and bytes remain. */
static int
clientCanPackMoreRanges(const clientHttpRequest *http, HttpHdrRangeIter *i, ssize_t size)
{
    const HttpHdrRange *range = http->request->range;
    /* past the last spec the walk stays at its end */
    if (i->debt_size == 0 && i->pos < range->specs.count) {
        i->spec = httpHdrRangeGetSpec(range, &i->pos);
        if (i->spec)
            i->debt_size = i->spec->length;
    }
    return i->spec != nullptr && size > 0;
}

int
clientPackMoreRanges(clientHttpRequest *http, const char *buf, ssize_t size, MemBuf *mb)
{
    HttpHdrRangeIter *i = &http->range_iter;
    tassert_or_return_val(http->request->range != nullptr, 0);
    int64_t body_off = http->out.offset - i->prefix_size;
    while (clientCanPackMoreRanges(http, i, size)) {
        const int64_t start = i->spec->offset + i->spec->length - i->debt_size;
        tassert_or_return_val(body_off <= start, 0);
        if (body_off + size <= start) {
            /* all of this block lies before the bytes this range needs */
            body_off += size;
            size = 0;
        } else {
            const int64_t skip = start - body_off;
            buf += skip;
            size -= (ssize_t)skip;
            body_off = start;
        }
        if (size > 0) {
            http->out.offset = body_off + i->prefix_size;
            clientPackRange(http, i, &buf, &size, mb);
            body_off = http->out.offset - i->prefix_size;
        }
    }
    if (i->debt_size > 0) {
        /* the next read starts at the first byte needed: what lies between is never read */
        if (i->debt_size == i->spec->length)
            body_off = i->spec->offset;
    } else if (http->request->range->specs.count > 1) {
        clientPackTermBound(i->boundary, mb);
    }
    http->out.offset = body_off + i->prefix_size;
    return i->debt_size > 0;
}

/* ---------------------------------------------------------------------- */
/* Reply delivery */

/* One reply on its way through the reply checks; holds a lock on the request. */
struct clientCheckHeaderStateData {
    clientHttpRequest *http;
    char *buf;
    ssize_t size;
    char *body_buf;
    ssize_t body_size;
};

CBDATA_TYPE(clientCheckHeaderStateData);

static void clientHttpReplyAccessCheck(clientCheckHeaderStateData *state);
static void clientCheckErrorMap(clientCheckHeaderStateData *state);
static void clientCheckHeaderDone(clientCheckHeaderStateData *state);

/* The request is the most recently served one. */
static void
clientActiveRequestsTouch(clientHttpRequest *http)
{
    dlinkDelete(&http->active, &ClientActiveRequests);
    dlinkAdd(http, &http->active, &ClientActiveRequests);
}

static int
clientIsFirstInQueue(const clientHttpRequest *http)
{
    return http->conn->reqs.head == &http->node;
}

/* The reply this client was to get is replaced by an error page, which travels the same road. */
static void
clientReplyReplaceByError(clientHttpRequest *http, ErrorState *err)
{
    if (http->sc)
        storeClientUnregister(http->sc, http->entry, http);
    http->sc = nullptr;
    if (http->entry)
        storeUnlockObject(http->entry);
    http->entry = nullptr;
    if (http->reply)
        httpReplyDestroy(http->reply);
    http->reply = nullptr;
    http->log_type = LOG_TCP_DENIED;
    http->entry = clientCreateStoreEntry(http, http->request->method, null_request_flags);
    errorAppendEntry(http->entry, err);
}

/* Whether the reply's Location goes to the Location rewriter. */
static bool
clientLocationRewriteWanted(const clientHttpRequest *http)
{
    return Config.location_rewrite_program && httpHeaderHas(&http->reply->header, HDR_LOCATION);
}

/* Whether http_reply_access has a say on this reply. */
static bool
clientReplyAccessApplies(const clientHttpRequest *http)
{
    return Config.http_reply_access && http->log_type != LOG_TCP_DENIED &&
           !clientAlwaysAllowResponse(http->reply->sline.status);
}

/* Whether the error map may replace a reply of this status. */
static bool
clientErrorMapApplies(HttpStatus status)
{
    return status < 100 || status >= 400;
}

static void
clientReplyAccessNote(const clientHttpRequest *http, allow_t answer)
{
    debug(33, 2) ("The reply for %s %s is %s, because it matched '%s'\n", RequestMethodStr[http->request->method],
                  http->uri ? http->uri : "", answer == ACCESS_ALLOWED ? "ALLOWED" : "DENIED",
                  AclMatchedName ? AclMatchedName : "NO ACL's");
}

/*
 * Whether every reply check would pass this reply at once, without a
 * helper, a lookup or a fetch: no Location to rewrite, a reply list that
 * does not apply or allows every client, a status the error map leaves
 * alone.  Then the reply goes without the checks' state and their chain;
 * what the access check would leave behind (the matched name, its log
 * line) is left the same.
 */
static bool
clientReplyChecksPass(const clientHttpRequest *http)
{
    if (clientLocationRewriteWanted(http) || clientErrorMapApplies(http->reply->sline.status))
        return false;
    if (clientReplyAccessApplies(http)) {
        const char *matched = nullptr;
        if (!aclAccessAllowsAll(Config.http_reply_access, &matched))
            return false;
        AclMatchedName = matched;
    }
    clientReplyAccessNote(http, ACCESS_ALLOWED);
    return true;
}

static void clientSendReplyHead(clientHttpRequest *http, const char *block, const char *body_buf, ssize_t body_size);

void
clientSendMoreHeaderData(void *data, char *buf, ssize_t size)
{
    clientHttpRequest *http = cbdataCast(clientHttpRequest, data);
    StoreEntry *entry = http->entry;
    ConnStateData *conn = http->conn;
    int fd = conn->fd;
    debug(33, 5) ("clientSendMoreHeaderData: %s, %d bytes\n", http->uri ? http->uri : "", (int)size);
    tassert_or_return(size <= (ssize_t)std::max(http->body_buf_size, (size_t)CLIENT_SOCK_SZ));
    tassert_or_return(http->request != nullptr);
    clientActiveRequestsTouch(http);
    if (!clientIsFirstInQueue(http)) {
        /* a pipelined request waits: its first block is read again when it comes first */
        debug(33, 2) ("clientSendMoreHeaderData: Deferring %s\n", entry ? storeUrl(entry) : http->uri);
        return;
    }
    if (http->request->flags.reset_tcp) {
        comm_reset_close(fd);
        return;
    }
    if (entry == nullptr || EBIT_TEST(entry->flags, ENTRY_ABORTED) || size <= 0) {
        clientWriteComplete(fd, nullptr, 0, COMM_OK, http);
        return;
    }
    tassert(http->out.offset == 0);
    if (http->reply)
        httpReplyDestroy(http->reply);
    HttpReply *rep = http->reply = clientBuildReply(http, buf, (size_t)size);
    if (rep == nullptr) {
        /* no header block to build on: the stored bytes go as they are */
        http->out.offset += size;
        comm_write(fd, buf, (size_t)size, clientWriteComplete, http, nullptr);
        return;
    }
    if (Config.log_mime_hdrs) {
        size_t k = (size_t)rep->hdr_sz;
        safe_free(http->al.headers.reply);
        http->al.headers.reply = static_cast<char *>(xcalloc(k + 1, 1));
        if (k > 1)
            xstrncpy(http->al.headers.reply, buf, k);
    }
    clientMaxBodySize(http->request, http, rep);
    if (http->log_type != LOG_TCP_DENIED && clientReplyBodyTooLarge(http, rep->content_length)) {
        ErrorState *err = errorCon(ERR_TOO_BIG, 403, http->orig_request);
        clientReplyReplaceByError(http, err);
        return;
    }
    ssize_t body_size = size - rep->hdr_sz;
    tassert_or_return(body_size >= 0);
    http->range_iter.prefix_size = rep->hdr_sz;
    if (clientReplyChecksPass(http)) {
        clientSendReplyHead(http, buf, buf + rep->hdr_sz, body_size);
        return;
    }
    if (!CBDATA_clientCheckHeaderStateData)
        CBDATA_INIT_TYPE(clientCheckHeaderStateData);
    clientCheckHeaderStateData *state = cbdataAlloc(clientCheckHeaderStateData);
    state->http = http;
    cbdataLock(http);
    state->buf = buf;
    state->size = size;
    state->body_buf = buf + rep->hdr_sz;
    state->body_size = body_size;
    clientHttpLocationRewriteCheck(state);
}

/*
 * Temporary stand-in until the Location rewriter client exists: it answers
 * at once, as a rewriter that keeps the Location would.
 */
static void
locationRewriteStart(HttpReply *rep, clientHttpRequest *http, RH *handler, void *data)
{
    (void)rep;
    (void)http;
    handler(data, nullptr);
}

void
clientHttpLocationRewriteCheck(void *data)
{
    clientCheckHeaderStateData *state = cbdataCast(clientCheckHeaderStateData, data);
    clientHttpRequest *http = state->http;
    if (!cbdataValid(http)) {
        clientCheckHeaderDone(state);
        return;
    }
    if (!clientLocationRewriteWanted(http)) {
        clientHttpLocationRewriteDone(state, nullptr);
        return;
    }
    if (Config.location_rewrite_access) {
        aclCheck_t *ch = clientAclChecklistCreate(Config.location_rewrite_access, http);
        ch->reply = http->reply;
        aclNBCheck(ch, clientHttpLocationRewriteCheckDone, state);
        return;
    }
    clientHttpLocationRewriteCheckDone(ACCESS_ALLOWED, state);
}

void
clientHttpLocationRewriteCheckDone(allow_t answer, void *data)
{
    clientCheckHeaderStateData *state = cbdataCast(clientCheckHeaderStateData, data);
    if (!cbdataValid(state->http)) {
        clientCheckHeaderDone(state);
        return;
    }
    if (answer == ACCESS_ALLOWED)
        clientHttpLocationRewrite(state);
    else
        clientHttpLocationRewriteDone(state, nullptr);
}

void
clientHttpLocationRewrite(void *data)
{
    clientCheckHeaderStateData *state = cbdataCast(clientCheckHeaderStateData, data);
    clientHttpRequest *http = state->http;
    if (!cbdataValid(http)) {
        clientCheckHeaderDone(state);
        return;
    }
    if (!httpHeaderHas(&http->reply->header, HDR_LOCATION)) {
        clientHttpLocationRewriteDone(state, nullptr);
        return;
    }
    locationRewriteStart(http->reply, http, clientHttpLocationRewriteDone, state);
}

void
clientHttpLocationRewriteDone(void *data, char *result)
{
    clientCheckHeaderStateData *state = cbdataCast(clientCheckHeaderStateData, data);
    clientHttpRequest *http = state->http;
    if (!cbdataValid(http)) {
        clientCheckHeaderDone(state);
        return;
    }
    if (result && *result) {
        HttpHeader *hdr = &clientReplyOwn(http)->header;
        httpHeaderDelById(hdr, HDR_LOCATION);
        if (*result == '/') {
            request_t *orig = http->orig_request ? http->orig_request : http->request;
            const char *host = httpHeaderGetStr(&orig->header, HDR_HOST);
            if (host == nullptr)
                host = orig->host;
            /* the connection came in on an HTTPS port exactly when it carries TLS */
            const char *proto = fd_table[http->conn->fd].ssl ? "https" : "http";
            httpHeaderPutStrf(hdr, HDR_LOCATION, "%s://%s%s", proto, host, result);
        } else {
            httpHeaderPutStr(hdr, HDR_LOCATION, result);
        }
    }
    clientHttpReplyAccessCheck(state);
}

static void
clientHttpReplyAccessCheck(clientCheckHeaderStateData *state)
{
    clientHttpRequest *http = state->http;
    if (!cbdataValid(http)) {
        clientCheckHeaderDone(state);
        return;
    }
    if (clientReplyAccessApplies(http)) {
        /* the default list allows every reply: what its check would answer is known */
        const char *matched = nullptr;
        if (aclAccessAllowsAll(Config.http_reply_access, &matched)) {
            AclMatchedName = matched;
            clientHttpReplyAccessCheckDone(ACCESS_ALLOWED, state);
            return;
        }
        aclCheck_t ch;
        clientAclChecklistInit(&ch, Config.http_reply_access, http);
        ch.reply = http->reply;
        aclNBCheckOnStack(&ch, nullptr, clientHttpReplyAccessCheckDone, state);
        return;
    }
    clientHttpReplyAccessCheckDone(ACCESS_ALLOWED, state);
}

void
clientHttpReplyAccessCheckDone(allow_t answer, void *data)
{
    clientCheckHeaderStateData *state = cbdataCast(clientCheckHeaderStateData, data);
    clientHttpRequest *http = state->http;
    if (!cbdataValid(http)) {
        clientCheckHeaderDone(state);
        return;
    }
    clientReplyAccessNote(http, answer);
    if (answer != ACCESS_ALLOWED) {
        int page_id = aclGetDenyInfoPage(&Config.deny_info, AclMatchedName, 1);
        if (page_id == ERR_NONE)
            page_id = ERR_ACCESS_DENIED;
        ErrorState *err = errorCon(ERR_ACCESS_DENIED, 403, http->orig_request);
        err->page_id = page_id;
        cbdataUnlock(http);
        state->http = nullptr;
        cbdataFree(state);
        clientReplyReplaceByError(http, err);
        return;
    }
    clientCheckErrorMap(state);
}

/*
 * Temporary stand-in until the error map exists: it never has a
 * replacement, so it starts no fetch and the reply goes as it is.
 */
static int
errorMapStart(const errormap_t *map, request_t *client_req, HttpReply *reply, const char *aclname,
              ERRMAPCB *callback, void *data)
{
    (void)map;
    (void)client_req;
    (void)reply;
    (void)aclname;
    (void)callback;
    (void)data;
    return 0;
}

static void
clientCheckErrorMap(clientCheckHeaderStateData *state)
{
    clientHttpRequest *http = state->http;
    if (!cbdataValid(http)) {
        clientCheckHeaderDone(state);
        return;
    }
    HttpStatus status = http->reply->sline.status;
    if (clientErrorMapApplies(status) &&
        errorMapStart(Config.error_map, http->orig_request, http->reply, nullptr, clientCheckErrorMapDone, state))
        return;
    clientCheckHeaderDone(state);
}

void
clientCheckErrorMapDone(StoreEntry *e, int body_offset, int64_t content_length, void *data)
{
    clientCheckHeaderStateData *state = cbdataCast(clientCheckHeaderStateData, data);
    clientHttpRequest *http = state->http;
    if (!cbdataValid(http) || e == nullptr) {
        clientCheckHeaderDone(state);
        return;
    }
    /* the client's own status line and headers, with the replacement's body read from its entry */
    if (http->entry) {
        storeClientUnregister(http->sc, http->entry, http);
        http->sc = nullptr;
        storeUnlockObject(http->entry);
    }
    http->entry = e;
    storeLockObject(e);
    http->sc = storeClientRegister(e, http);
    clientReplyOwn(http);
    http->reply->hdr_sz = body_offset;
    httpBodyClean(&http->reply->body);
    state->body_size = 0;
    httpHeaderDelById(&http->reply->header, HDR_CONTENT_LENGTH);
    if (content_length >= 0)
        httpHeaderPutSize(&http->reply->header, HDR_CONTENT_LENGTH, content_length);
    clientCheckHeaderDone(state);
}

/*
 * Where a packed header of hdr_len bytes fits just before the body part of
 * a first block read by clientFirstCopyBuffer into body_buf: the room kept
 * in front of the block and the stored header block it replaces.  Null for
 * a block elsewhere, or a header too long for the room.
 */
static char *
clientHeaderRoom(clientHttpRequest *http, const char *block, const char *body_buf, size_t hdr_len)
{
    if (http->body_buf == nullptr || block != http->body_buf + CLIENT_HDR_ROOM)
        return nullptr;
    const size_t room = CLIENT_HDR_ROOM + (size_t)(body_buf - block);
    if (hdr_len > room)
        return nullptr;
    return http->body_buf + (room - hdr_len);
}

/*
 * A reply body sent straight from the object's memory pages, with the
 * reply's head (status line and headers) in front when there is one, in
 * one write and without copying the body first.  The pages are held for the
 * write, so that the store may let go of them meanwhile.
 */
#define CLIENT_PAGE_WRITE_MAX 64

/* The record is a 4K buffer; what its fields leave of it holds a head
 * given as text (a kept hit reply's), copied there. */
struct clientPageWrite {
    char *head;
    FREE *head_free;
    int nnodes;
    mem_node *nodes[CLIENT_PAGE_WRITE_MAX];
    struct iovec iov[CLIENT_PAGE_WRITE_MAX + 1];
};
#define CLIENT_PAGE_WRITE_ROOM (4096 - sizeof(clientPageWrite))
static_assert(sizeof(clientPageWrite) + 1024 <= 4096, "a page write's record leaves room for a head");

static void
clientPageWriteFree(void *data)
{
    clientPageWrite *w = static_cast<clientPageWrite *>(data);
    for (int i = 0; i < w->nnodes; i++)
        stmemNodeFree(w->nodes[i]);
    if (w->head_free)
        w->head_free(w->head);
    memFree4K(w);
}

/*
 * Whether the rest of the reply body can go from the pages: the whole
 * remainder of a complete object is in memory, read by a memory reader (so
 * the bytes already sent came from the same pages), and nothing needs the
 * bytes one block at a time (ranges, a body size limit, TLS).
 */
static int
clientBodyInMemory(const clientHttpRequest *http)
{
    const StoreEntry *e = http->entry;
    if (e == nullptr || http->sc == nullptr || http->request->range || http->maxBodySize > 0)
        return 0;
    if (fd_table[http->conn->fd].ssl || http->sc->type != STORE_MEM_CLIENT)
        return 0;
    if (e->store_status != STORE_OK || EBIT_TEST(e->flags, ENTRY_ABORTED) || e->mem_obj == nullptr)
        return 0;
    const MemObject *mem = e->mem_obj;
    const int64_t end = objectLen(e);
    return http->out.offset >= mem->inmem_lo && http->out.offset < end && end <= mem->inmem_hi;
}

/*
 * Writes a head and the body from out.offset on, from the pages, with
 * clientWriteComplete as the handler.  The head is head (when given; its
 * storage passes on) or text, up to CLIENT_PAGE_WRITE_ROOM bytes copied
 * into the write's record.  0 when no page holds out.offset or the text
 * does not fit: nothing was done, head is left as it is.
 */
static int
clientWriteBodyFromMemory(clientHttpRequest *http, MemBuf *head, const char *text = nullptr, size_t text_len = 0)
{
    if (text_len > CLIENT_PAGE_WRITE_ROOM)
        return 0;
    StoreEntry *e = http->entry;
    clientPageWrite *w = static_cast<clientPageWrite *>(memAllocate(MEM_4K_BUFFER));
    const int first = (head && head->size > 0) || text_len > 0 ? 1 : 0;
    w->nnodes = stmemHoldPages(&e->mem_obj->data, http->out.offset, objectLen(e) - http->out.offset, w->nodes,
                               w->iov + first, CLIENT_PAGE_WRITE_MAX);
    w->head = nullptr;
    w->head_free = nullptr;
    if (w->nnodes == 0) {
        memFree4K(w);
        return 0;
    }
    for (int i = 0; i < w->nnodes; i++)
        http->out.offset += (int64_t)w->iov[first + i].iov_len;
    if (text_len > 0) {
        char *copy = reinterpret_cast<char *>(w) + sizeof(*w);
        memcpy(copy, text, text_len);
        w->iov[0].iov_base = copy;
        w->iov[0].iov_len = text_len;
    } else if (first) {
        w->iov[0].iov_base = head->buf;
        w->iov[0].iov_len = (size_t)head->size;
        w->head = head->buf;
        w->head_free = memBufFreeFunc(head);
    } else if (head) {
        memBufClean(head);
    }
    comm_writev(http->conn->fd, w->iov, first + w->nnodes, clientWriteComplete, http, reinterpret_cast<char *>(w),
                clientPageWriteFree);
    return 1;
}

static void
clientCheckHeaderDone(clientCheckHeaderStateData *state)
{
    clientHttpRequest *http = state->http;
    const ssize_t body_size = state->body_size;
    const char *body_buf = state->body_buf;
    const char *block = state->buf;
    cbdataFree(state);
    if (http == nullptr)
        return;
    if (cbdataValid(http))
        clientSendReplyHead(http, block, body_buf, body_size);
    cbdataUnlock(http);
}

/*
 * Writes the reply's head, with the body_size bytes of body at body_buf
 * that came in the first block (block) where they can go along.  Nothing
 * touches http after the write is queued.
 */
static void
clientSendReplyHead(clientHttpRequest *http, const char *block, const char *body_buf, ssize_t body_size)
{
    http->range_iter.pos = HttpHeaderInitPos;
    if (http->request->method == METHOD_HEAD) {
        body_size = 0;
        http->flags.done_copying = 1;
    }
    /* a client that spoke HTTP/0.9 gets the body alone */
    size_t packed_len = 0;
    const char *packed = http->http_ver.major >= 1 ? clientHitReplyPacked(http, &packed_len) : nullptr;
    http->out.offset += http->reply->hdr_sz;
    /* a kept hit reply's head goes in front of the pages as it is kept */
    if (packed && !http->request->range && body_size > 0 && clientBodyInMemory(http) &&
        clientWriteBodyFromMemory(http, nullptr, packed, packed_len)) {
        return;
    }
    MemBuf mb;
    memBufDefInit(&mb);
    if (packed) {
        memBufAppend(&mb, packed, (mb_size_t)packed_len);
    } else if (http->http_ver.major >= 1) {
        httpReplyPackIntoMemBuf(http->reply, &mb);
    }
    if (http->request->range) {
        if (!clientPackMoreRanges(http, body_buf, body_size, &mb))
            http->flags.done_copying = 1;
    } else if (body_size > 0 && clientBodyInMemory(http) && clientWriteBodyFromMemory(http, &mb)) {
        /* the whole reply went in one write */
        return;
    } else if (body_size > 0) {
        http->out.offset += body_size;
        if (char *start = clientHeaderRoom(http, block, body_buf, (size_t)mb.size)) {
            /* the header goes in front of the body where it lies: one write, the body not copied */
            memcpy(start, mb.buf, (size_t)mb.size);
            const size_t len = (size_t)mb.size + (size_t)body_size;
            memBufClean(&mb);
            comm_write(http->conn->fd, start, len, clientWriteComplete, http, nullptr);
            return;
        }
        memBufAppend(&mb, body_buf, (mb_size_t)body_size);
    }
    comm_write_mbuf(http->conn->fd, &mb, clientWriteComplete, http);
}

/*
 * body_buf with room for at least want bytes; what it had is not kept.  It
 * comes from the buffer pools, which hand back their buffers as they left
 * them: the one a request gave back at its end is the next one's, still in
 * the cache, with no trip through the allocator's large-chunk lists.
 */
static void
clientReserveBodyBuffer(clientHttpRequest *http, size_t want)
{
    if (http->body_buf_size >= want)
        return;
    if (http->body_buf)
        memFreeBuf(http->body_buf_size, http->body_buf);
    http->body_buf = static_cast<char *>(memAllocBuf(want, &http->body_buf_size));
}

/*
 * The buffer of the next body copy: as large as what is left of the reply,
 * up to CLIENT_BODY_COPY_SZ, so that a reply goes in few copies and writes;
 * the request's own block when that is enough.
 */
static char *
clientBodyCopyBuffer(clientHttpRequest *http, size_t *size)
{
    StoreEntry *entry = http->entry;
    int64_t want = CLIENT_BODY_COPY_SZ;
    int64_t end = -1;
    if (entry->store_status == STORE_OK) {
        end = objectLen(entry);
    } else {
        HttpReply *reply = storeEntryReply(entry);
        if (reply && reply->hdr_sz > 0 && reply->content_length >= 0)
            end = reply->hdr_sz + reply->content_length;
    }
    if (end >= 0 && end - http->out.offset < want)
        want = end - http->out.offset;
    /* a body size limit cuts the reply between blocks of the request's own size */
    if (want <= CLIENT_SOCK_SZ || http->maxBodySize > 0) {
        *size = CLIENT_SOCK_SZ;
        return http->buf;
    }
    clientReserveBodyBuffer(http, (size_t)want);
    *size = http->body_buf_size;
    return http->body_buf;
}

/* Whether some reply_body_max_size rule sets a limit (a size of 0 sets none). */
static int
clientReplyBodyLimitsSet(void)
{
    for (const dlink_node *n = Config.reply_body_max_size.head; n; n = n->next) {
        if (static_cast<const body_size *>(n->data)->maxsize > 0)
            return 1;
    }
    return 0;
}

char *
clientFirstCopyBuffer(clientHttpRequest *http, size_t *size)
{
    const StoreEntry *e = http->entry;
    int64_t end = -1;
    /* a body size limit is checked between blocks of the request's own size */
    if (e->store_status == STORE_OK && http->sc->type == STORE_DISK_CLIENT && !clientReplyBodyLimitsSet()) {
        if (e->mem_obj && e->mem_obj->object_sz >= 0)
            end = e->mem_obj->object_sz;
        else if (e->swap_status == SWAPOUT_DONE)
            end = (int64_t)e->swap_file_sz; /* the object and its file's metadata header */
    }
    if (end <= CLIENT_SOCK_SZ) {
        *size = CLIENT_SOCK_SZ;
        return http->buf;
    }
    const size_t want = (size_t)std::min<int64_t>(end, CLIENT_BODY_COPY_SZ - CLIENT_HDR_ROOM);
    clientReserveBodyBuffer(http, want + CLIENT_HDR_ROOM);
    *size = http->body_buf_size - CLIENT_HDR_ROOM;
    return http->body_buf + CLIENT_HDR_ROOM;
}

void
clientHttpRequestRelease(void *data)
{
    clientHttpRequest *http = static_cast<clientHttpRequest *>(data);
    if (http->body_buf)
        memFreeBuf(http->body_buf_size, http->body_buf);
    http->body_buf = nullptr;
    http->body_buf_size = 0;
}

void
clientSendMoreData(void *data, char *buf, ssize_t size)
{
    clientHttpRequest *http = cbdataCast(clientHttpRequest, data);
    StoreEntry *entry = http->entry;
    int fd = http->conn->fd;
    debug(33, 5) ("clientSendMoreData: %s, %d bytes\n", http->uri ? http->uri : "", (int)size);
    const size_t copy_limit = http->body_buf_size > CLIENT_SOCK_SZ ? http->body_buf_size : CLIENT_SOCK_SZ;
    tassert_or_return(size <= (ssize_t)copy_limit);
    tassert_or_return(http->request != nullptr);
    clientActiveRequestsTouch(http);
    if (!clientIsFirstInQueue(http)) {
        debug(33, 1) ("clientSendMoreData: Deferring %s\n", entry ? storeUrl(entry) : http->uri);
        return;
    }
    if (entry == nullptr || EBIT_TEST(entry->flags, ENTRY_ABORTED) || size <= 0) {
        clientWriteComplete(fd, nullptr, 0, COMM_OK, http);
        return;
    }
    if (http->request->range) {
        MemBuf mb;
        memBufDefInit(&mb);
        if (!clientPackMoreRanges(http, buf, size, &mb))
            http->flags.done_copying = 1;
        comm_write_mbuf(fd, &mb, clientWriteComplete, http);
        return;
    }
    /* the copy buffer itself goes to the client */
    http->out.offset += size;
    comm_write(fd, buf, (size_t)size, clientWriteBodyComplete, http, nullptr);
}

static void
clientWriteBodyComplete(int fd, char *buf, size_t size, int errflag, void *data)
{
    (void)buf;
    clientWriteComplete(fd, nullptr, size, errflag, data);
}

int
clientCheckTransferDone(clientHttpRequest *http)
{
    StoreEntry *entry = http->entry;
    if (entry == nullptr)
        return 0;
    if (http->flags.done_copying)
        return 1;
    if (entry->store_status == STORE_OK)
        return http->out.offset >= objectLen(entry);
    MemObject *mem = entry->mem_obj;
    HttpReply *reply = mem ? mem->reply : nullptr;
    if (reply == nullptr || reply->hdr_sz <= 0)
        return 0;
    int status = reply->sline.status;
    if (http->request == nullptr)
        return 0;
    int headers_only = status == 204 || status == 304 || status < 200 ||
                       (http->request->method == METHOD_HEAD && status != 200);
    if (headers_only)
        return http->out.offset >= reply->hdr_sz;
    if (reply->content_length < 0)
        return 0;
    return http->out.offset >= reply->hdr_sz + reply->content_length;
}

int
clientGotNotEnough(clientHttpRequest *http)
{
    HttpReply *reply = storeEntryReply(http->entry);
    /* nothing to measure against: the client cannot be said to have it all */
    if (reply == nullptr || http->request == nullptr)
        return 1;
    int64_t cl = httpReplyBodySize(http->request->method, reply);
    tassert(cl >= 0);
    return http->out.offset != cl + reply->hdr_sz;
}

void
clientWriteComplete(int fd, char *buf, size_t size, int errflag, void *data)
{
    (void)buf;
    clientHttpRequest *http = cbdataCast(clientHttpRequest, data);
    StoreEntry *entry = http->entry;
    http->out.size += size;
    debug(33, 5) ("clientWriteComplete: FD %d, sz %ld, err %d, off %ld, len %ld\n", fd, (long)size, errflag,
                  (long)http->out.offset, entry ? (long)objectLen(entry) : -1L);
    if (size > 0) {
        kb_incr(&statCounter.client_http.kbytes_out, size);
        if (isTcpHit(http->log_type))
            kb_incr(&statCounter.client_http.hit_kbytes_out, size);
    }
    /* sizes and offsets are 64-bit: a download of any length runs to its end */
    if (errflag || entry == nullptr || EBIT_TEST(entry->flags, ENTRY_ABORTED)) {
        comm_close(fd);
        return;
    }
    int done = clientCheckTransferDone(http);
    if (done || size == 0) {
        debug(33, 5) ("clientWriteComplete: FD %d transfer is DONE\n", fd);
        HttpReply *stored = storeEntryReply(entry);
        if (stored == nullptr || httpReplyBodySize(http->request->method, stored) < 0) {
            debug(33, 5) ("clientWriteComplete: closing, content_length < 0\n");
            comm_close(fd);
        } else if (!done) {
            debug(33, 5) ("clientWriteComplete: closing, !done\n");
            comm_close(fd);
        } else if (clientGotNotEnough(http)) {
            debug(33, 5) ("clientWriteComplete: client didn't get all it expected\n");
            comm_close(fd);
        } else if (http->request->body_reader == clientReadBody) {
            debug(33, 5) ("clientWriteComplete: closing, but first we need to read the rest of the request\n");
            clientEatRequestBody(http);
        } else if (http->request->flags.keepalive) {
            debug(33, 5) ("clientWriteComplete: FD %d Keeping Alive\n", fd);
            clientKeepaliveNextRequest(http);
        } else {
            comm_close(fd);
        }
        return;
    }
    if (clientReplyBodyTooLarge(http, http->out.offset - 4096)) {
        comm_close(fd);
        return;
    }
    if (clientBodyInMemory(http) && clientWriteBodyFromMemory(http, nullptr))
        return;
    size_t copy_size = 0;
    char *copy_buf = clientBodyCopyBuffer(http, &copy_size);
    storeClientCopy(http->sc, entry, http->out.offset, http->out.offset, copy_size, copy_buf,
                    clientSendMoreData, http);
}

void
clientKeepaliveNextRequest(clientHttpRequest *http)
{
    ConnStateData *conn = http->conn;
    debug(33, 3) ("clientKeepaliveNextRequest: FD %d\n", conn->fd);
    conn->defer.until = 0;
    httpRequestFree(http);
    if (conn->pinning.pinned && conn->pinning.fd == -1) {
        debug(33, 2) ("clientKeepaliveNextRequest: FD %d Connection was pinned but server side gone. Terminating client connection\n",
                      conn->fd);
        comm_close(conn->fd);
        return;
    }
    dlink_node *n = conn->reqs.head;
    if (n == nullptr) {
        debug(33, 5) ("clientKeepaliveNextRequest: FD %d reading next req\n", conn->fd);
        fdNoteFixed(conn->fd, "Waiting for next request");
        commSetTimeout(conn->fd, (int)Config.persistent_request_timeout, requestTimeout, conn);
        /*
         * A connection whose reading waited for the queue is watched again
         * now, not at the loop's next look at waiting descriptors (up to a
         * second later for a client that sends its next request now).
         */
        commResumeFD(conn->fd);
        /* what the client already sent is parsed now, not on its next write;
         * with nothing buffered the loop says when there is more (a read now
         * would nearly always find nothing) */
        if (conn->in.offset == 0 && !fd_table[conn->fd].flags.socket_eof && conn->body.callback == nullptr)
            commSetSelect(conn->fd, COMM_SELECT_READ, clientReadRequest, conn, 0);
        else
            clientReadRequest(conn->fd, conn);
        return;
    }
    http = static_cast<clientHttpRequest *>(n->data);
    if (http->entry == nullptr) {
        if (http->request && http->request->method == METHOD_CONNECT)
            clientCheckFollowXForwardedFor(http);
        /* any other request resumes when its own checks end */
        return;
    }
    if (!storeClientCopyPending(http->sc, http->entry, http)) {
        if (EBIT_TEST(http->entry->flags, ENTRY_ABORTED))
            debug(33, 0) ("clientKeepaliveNextRequest: ENTRY_ABORTED\n");
        storeClientCopy(http->sc, http->entry, http->out.offset, http->out.offset, CLIENT_SOCK_SZ, http->buf,
                        clientSendMoreHeaderData, http);
    }
}

/* ---------------------------------------------------------------------- */
/* The end of a transaction */

void
clientUpdateCounters(clientHttpRequest *http)
{
    int svc_time = tvSubMsec(http->start, current_time);
    statCounter.client_http.requests++;
    if (isTcpHit(http->log_type))
        statCounter.client_http.hits++;
    if (http->log_type == LOG_TCP_HIT)
        statCounter.client_http.disk_hits++;
    else if (http->log_type == LOG_TCP_MEM_HIT)
        statCounter.client_http.mem_hits++;
    if (http->request && http->request->err_type != ERR_NONE)
        statCounter.client_http.errors++;
    /* the histograms exist once the statistics module has set them up */
    auto count = [](StatHist *h, double v) {
        if (h->bins)
            statHistCount(h, v);
    };
    count(&statCounter.client_http.all_svc_time, svc_time);
    switch (http->log_type) {
    case LOG_TCP_REFRESH_HIT:
        count(&statCounter.client_http.nh_svc_time, svc_time);
        break;
    case LOG_TCP_IMS_HIT:
        count(&statCounter.client_http.nm_svc_time, svc_time);
        break;
    case LOG_TCP_HIT:
    case LOG_TCP_MEM_HIT:
    case LOG_TCP_OFFLINE_HIT:
        count(&statCounter.client_http.hit_svc_time, svc_time);
        break;
    case LOG_TCP_MISS:
    case LOG_TCP_CLIENT_REFRESH_MISS:
        count(&statCounter.client_http.miss_svc_time, svc_time);
        break;
    default:
        break;
    }
    if (http->request == nullptr)
        return;
    const HierarchyRecord *H = &http->request->hier;
    switch (H->code) {
    case HIER_SIBLING_HIT:
    case HIER_PARENT_HIT:
    case HIER_FIRST_PARENT_MISS:
    case HIER_CLOSEST_PARENT_MISS:
        statCounter.icp.times_used++;
        if (H->ping.stop.tv_sec != 0 && H->ping.start.tv_sec != 0)
            count(&statCounter.icp.query_svc_time, tvSubUsec(H->ping.start, H->ping.stop));
        if (H->ping.timeout)
            statCounter.icp.query_timeouts++;
        break;
    case HIER_CLOSEST_PARENT:
    case HIER_CLOSEST_DIRECT:
        statCounter.netdb.times_used++;
        break;
    default:
        break;
    }
}

void
checkFailureRatio(err_type etype, hier_code hcode)
{
    static double magic_factor = 100.0;
    if (hcode == HIER_NONE)
        return;
    double n_good = magic_factor / (1.0 + request_failure_ratio);
    double n_bad = magic_factor - n_good;
    switch (etype) {
    case ERR_DNS_FAIL:
    case ERR_CONNECT_FAIL:
    case ERR_READ_ERROR:
        n_bad++;
        break;
    default:
        n_good++;
        break;
    }
    request_failure_ratio = n_bad / n_good;
    if (hit_only_mode_until > tenvo_curtime)
        return;
    if (request_failure_ratio < 1.0)
        return;
    debug(33, 0) ("Failure Ratio at %4.2f\n", request_failure_ratio);
    debug(33, 0) ("Going into hit-only-mode for %d minutes...\n", 5);
    hit_only_mode_until = tenvo_curtime + 300;
    request_failure_ratio = 0.8; /* reset to something less than 1.0 */
}

/* The request headers as logged: credentials never reach a log. */
static char *
clientLoggedRequestHeaders(const request_t *request)
{
    MemBuf mb;
    memBufDefInit(&mb);
    HttpHeaderPos pos = HttpHeaderInitPos;
    const HttpHeaderEntry *e;
    while ((e = httpHeaderGetEntry(&request->header, &pos))) {
        if (e->id == HDR_AUTHORIZATION || e->id == HDR_PROXY_AUTHORIZATION)
            continue;
        memBufPrintf(&mb, "%s: %s\r\n", strBuf(e->name), strBuf(e->value));
    }
    char *text = xstrdup(mb.buf ? mb.buf : "");
    memBufClean(&mb);
    return text;
}

void
httpRequestFree(void *data)
{
    clientHttpRequest *http = cbdataCast(clientHttpRequest, data);
    ConnStateData *conn = http->conn;
    request_t *request = http->request;
    MemObject *mem = http->entry ? http->entry->mem_obj : nullptr;
    debug(33, 3) ("httpRequestFree: %s\n", http->uri ? http->uri : "");
    if (!clientCheckTransferDone(http)) {
        requestAbortBody(request);
        if (http->entry && http->entry->ping_status == PING_WAITING)
            storeReleaseRequest(http->entry);
    }
    tassert(http->log_type < LOG_TYPE_MAX);
    if (http->out.size || http->log_type) {
        http->al.icp.opcode = 0;
        http->al.url = http->log_uri;
        debug(33, 9) ("httpRequestFree: al.url='%s'\n", http->al.url ? http->al.url : "");
        if (http->reply && http->log_type != LOG_TCP_DENIED) {
            http->al.http.code = http->reply->sline.status;
            http->al.http.content_type = strBuf(http->reply->content_type);
        } else if (mem && mem->reply) {
            http->al.http.code = mem->reply->sline.status;
            http->al.http.content_type = strBuf(mem->reply->content_type);
        }
        http->al.cache.caddr = conn->log_addr;
        http->al.cache.size = (int64_t)http->out.size;
        http->al.cache.code = http->log_type;
        http->al.cache.msec = tvSubMsec(http->start, current_time);
        if (request) {
            if (Config.log_mime_hdrs) {
                safe_free(http->al.headers.request);
                http->al.headers.request = clientLoggedRequestHeaders(request);
            }
            http->al.http.method = request->method;
            http->al.http.version = request->http_ver;
            http->al.hier = request->hier;
            if (request->auth_user_request) {
                const char *name = authenticateUserRequestUsername(request->auth_user_request);
                if (name && http->al.cache.authuser == nullptr)
                    http->al.cache.authuser = xstrdup(name);
                /* the log record keeps the name; the request lets go of its state */
                authenticateAuthUserRequestUnlock(request->auth_user_request);
                request->auth_user_request = nullptr;
            } else if (request->extacl_user && *request->extacl_user && http->al.cache.authuser == nullptr) {
                http->al.cache.authuser = xstrdup(request->extacl_user);
            }
            if (conn->rfc931[0])
                http->al.cache.rfc931 = conn->rfc931;
        }
        if (fd_table[conn->fd].ssl)
            http->al.cache.ssluser = sslGetUserEmail(fd_table[conn->fd].ssl);
        http->al.request = request;
        http->al.reply = http->reply;
        aclCheck_t *checklist = http->acl_checklist;
        http->acl_checklist = nullptr;
        /* made only for a list that will read it */
        if (checklist == nullptr && (Config.log_access || accessLogNeedsChecklist()))
            checklist = clientAclChecklistCreate(Config.http_access, http);
        if (checklist)
            checklist->reply = http->reply;
        if (!Config.log_access || aclCheckFast(Config.log_access, checklist)) {
            accessLogLog(&http->al, checklist);
            clientUpdateCounters(http);
            clientdbUpdate(conn->peer.sin_addr, http->log_type, PROTO_HTTP, (int64_t)http->out.size);
        }
        if (checklist) {
            checklist->reply = nullptr;
            aclChecklistFree(checklist);
        }
        if (request)
            checkFailureRatio(request->err_type, http->al.hier.code);
    } else if (http->acl_checklist) {
        aclChecklistFree(http->acl_checklist);
        http->acl_checklist = nullptr;
    }
    /* made as kept buffers when the request was read */
    xfreeKeptSized(http->uri, http->uri_kept_size);
    http->uri = nullptr;
    xfreeKeptSized(http->log_uri, http->log_uri_kept_size);
    http->log_uri = nullptr;
    safe_free(http->al.headers.request);
    safe_free(http->al.headers.reply);
    xfree(const_cast<char *>(http->al.cache.authuser));
    http->al.cache.authuser = nullptr;
    safe_free(http->redirect.location);
    stringClean(&http->range_iter.boundary);
    StoreEntry *e = http->entry;
    if (http->old_entry && e && http->old_entry->mem_obj && http->old_entry->mem_obj->revalidation_entry == e) {
        storeUnlockObject(e);
        http->old_entry->mem_obj->revalidation_entry = nullptr;
    }
    if (e) {
        http->entry = nullptr;
        storeClientUnregister(http->sc, e, http);
        http->sc = nullptr;
        storeUnlockObject(e);
    }
    if ((e = http->old_entry)) {
        http->old_entry = nullptr;
        storeClientUnregister(http->old_sc, e, http);
        http->old_sc = nullptr;
        storeUnlockObject(e);
    }
    if (http->request)
        requestUnlink(http->request);
    http->request = nullptr;
    if (http->orig_request)
        requestUnlink(http->orig_request);
    http->orig_request = nullptr;
    if (http->reply)
        httpReplyDestroy(http->reply);
    http->reply = nullptr;
    tassert(conn->reqs.head != nullptr);
    dlinkDelete(&http->node, &conn->reqs);
    dlinkDelete(&http->active, &ClientActiveRequests);
    cbdataFree(http);
}
