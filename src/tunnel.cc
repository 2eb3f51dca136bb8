/*
 * CONNECT tunnels: miss_access, the server socket, the one next hop that
 * peer selection names, the connect (to the origin, or to a parent that
 * is sent a CONNECT of its own), and then a pump of two buffers between
 * the client and the server until one side closes or fails.
 */
#include "tunnel.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <strings.h>

#include "HttpHeader.h"
#include "HttpRequest.h"
#include "MemBuf.h"
#include "cbdata.h"
#include "client_side.h"
#include "comm.h"
#include "comm_select.h"
#include "current_time.h"
#include "debug.h"
#include "errorpage.h"
#include "fd.h"
#include "forward.h"
#include "globals.h"
#include "http.h"
#include "ipcache.h"
#include "neighbors.h"
#include "peer_select.h"
#include "settings.h"
#include "stat.h"
#include "util.h"

// Copied into server.buf by sslConnected for a tunnel that goes straight to the origin. Through a
// parent it is not used: there the client reads the parent's own answer.
const char conn_established[] = "HTTP/1.0 200 Connection established\r\n\r\n";

CBDATA_TYPE(SslStateData);

static PSC sslPeerSelectComplete;
static CommConnectCallback sslConnectDone;
static CommIoHandler sslConnectTimeout;
static CommIoHandler sslReadClient;
static CommIoHandler sslReadServer;
static CommIoHandler sslWriteClient;
static CommIoHandler sslWriteServer;
static CommIoHandler sslTimeout;
static CommIoHandler sslClientClosed;
static CommIoHandler sslServerClosed;
static CommDeferCheck sslDeferServerRead;
static ERCB sslErrorComplete;
static void sslConnected(int fd, void *data);
static void sslProxyConnected(int fd, void *data);
static void sslSetSelect(SslStateData *sslState);
static void sslAbort(SslStateData *sslState);
static void sslStateFree(SslStateData *sslState);

// xstrerror takes no argument and works from errno, so the code saved right after the system call
// is put back first; logging in between may have changed errno.
static const char *
sslStrerror(int xerrno)
{
    errno = xerrno;
    return xstrerror();
}

/*
 * The log's byte count of the client request, while that request exists:
 * what the client was sent, and what the server was sent while the client
 * was still there.  The count is 64-bit, so a long tunnel is counted in
 * full rather than stopped short of an overflow.
 */
static void
sslCountLogged(SslStateData *sslState, int len)
{
    if (sslState->size_ptr && sslState->client.fd > -1 && len > 0)
        *sslState->size_ptr += (uint64_t)len;
}

// The pointer is cleared once the client has closed, so a status that comes later is dropped
// instead of being written to a log record that is gone.
static void
sslSetStatus(SslStateData *sslState, int status)
{
    if (sslState->status_ptr)
        *sslState->status_ptr = status;
}

/* Sends an error page for the tunnel; the client side closes after it. */
static void
sslSendError(SslStateData *sslState, ErrorState *err)
{
    // Once the page is sent, sslErrorComplete closes the client descriptor, and the close handlers
    // then release the state. The client must still be open here, because its descriptor carries
    // the page.
    err->callback = sslErrorComplete;
    err->callback_data = sslState;
    errorSend(sslState->client.fd, err);
}

// Close handler of the server descriptor, run for every comm_close on it. The state belongs to
// both descriptors together: whichever close handler runs second frees it. While the client is
// still open the state stays, so that what server.buf holds can still be delivered.
static void
sslServerClosed(int fd, void *data)
{
    SslStateData *sslState = cbdataCast(SslStateData, data);
    debug(26, 3) ("sslServerClosed: FD %d\n", fd);
    tassert(fd == sslState->server.fd);
    sslState->server.fd = -1;
    /* a parent that went away before agreeing gets none of the held bytes */
    sslState->parent_wait = 0;
    safe_free(sslState->held.buf);
    sslState->held.len = 0;
    if (sslState->client.fd == -1)
        sslStateFree(sslState);
}

// Close handler of the client descriptor. With a connected server the state lives on until
// sslSetSelect has flushed client.buf to it. Before the connection is up there is nobody to flush
// to, so the server socket is closed at once, and sslServerClosed, finding client.fd already -1,
// frees the state. As a result, an unconnected tunnel that still has its server socket also has
// its client.
static void
sslClientClosed(int fd, void *data)
{
    SslStateData *sslState = cbdataCast(SslStateData, data);
    debug(26, 3) ("sslClientClosed: FD %d\n", fd);
    tassert(fd == sslState->client.fd);
    sslState->client.fd = -1;
    /* the client request's log record goes with its connection */
    sslState->size_ptr = nullptr;
    sslState->status_ptr = nullptr;
    if (sslState->server.fd == -1)
        sslStateFree(sslState);
    else if (!sslState->connected)
        comm_close(sslState->server.fd);
}

// Reached only from the two close handlers, once both descriptors are -1. The host field is not
// freed, because it points into the peer or the request. Callers that go on after a comm_close
// must hold a cbdataLock and test cbdataValid before they touch the state again.
static void
sslStateFree(SslStateData *sslState)
{
    debug(26, 3) ("sslStateFree: sslState=%p\n", static_cast<void *>(sslState));
    tassert(sslState->client.fd == -1);
    tassert(sslState->server.fd == -1);
    safe_free(sslState->server.buf);
    safe_free(sslState->client.buf);
    safe_free(sslState->held.buf);
    safe_free(sslState->url);
    fwdServersFree(&sslState->servers);
    requestUnlink(sslState->request);
    sslState->request = nullptr;
    // The registered pointer is the address of a field inside this state, so it has to be
    // withdrawn before the memory goes.
    delayUnregisterDelayIdPtr(&sslState->delay_id);
    cbdataFree(sslState);
}

/* ---------------------------------------------------------------------- */
/* The pump */

int
sslParentAnswerStatus(const char *buf, int len, int limit)
{
    // The result is -1 while the first line may still be completed by more input, 0 when it is no
    // usable answer, and otherwise the three-digit status. Once len reaches limit there is no room
    // for more, so a line without its end is then refused instead of being waited for.
    if (buf == nullptr || len <= 0)
        return len < limit ? -1 : 0;
    const char *eol = static_cast<const char *>(memchr(buf, '\n', (size_t)len));
    if (eol == nullptr)
        return len < limit ? -1 : 0;
    /* "HTTP/" version, one space, three digits, then a space or the line's end */
    if (eol - buf < 12 || strncasecmp(buf, "HTTP/", 5) != 0)
        return 0;
    // With "HTTP/1.0 200\n" the newline is at offset 12 and the space at 8, so exactly the three
    // digits fit between them. This is the shortest line accepted for such a version.
    const char *sp = static_cast<const char *>(memchr(buf, ' ', (size_t)(eol - buf)));
    if (sp == nullptr || eol - sp < 4)
        return 0;
    int status = 0;
    // The digits must follow the first space directly, so a second space is refused. "200" builds
    // up as 2, 20, 200.
    for (int i = 1; i <= 3; i++) {
        if (sp[i] < '0' || sp[i] > '9')
            return 0;
        status = status * 10 + (sp[i] - '0');
    }
    // Refuses a fourth digit or other trailing character: "HTTP/1.0 2000" gives 0, not 200. If the
    // line ends right after the digits there is nothing to test.
    if (sp + 4 < eol && sp[4] != ' ' && sp[4] != '\r')
        return 0;
    return status;
}

/*
 * The parent's first line decides the held client bytes: a 2xx keeps them
 * (they follow whatever the client sends from here on), anything else drops
 * them.  Nothing is decided while the line is not complete.
 */
static void
sslParentAnswer(SslStateData *sslState)
{
    // Parsing can start at the front of server.buf each time, because sslSetSelect asks for no
    // client writes while parent_wait is set and so nothing has been consumed. The answer is only
    // looked at here; it stays in the buffer and goes to the client as it came.
    const int status = sslParentAnswerStatus(sslState->server.buf, sslState->server.len, sslState->server.size);
    if (status < 0)
        return;
    // Cleared for a refusal as well, since the client can receive the parent's refusal only when
    // its writes are allowed again.
    sslState->parent_wait = 0;
    if (status >= 200 && status <= 299) {
        debug(26, 3) ("sslParentAnswer: FD %d: parent agreed (%d), %d client bytes follow\n", sslState->server.fd,
                      status, sslState->held.len);
        // Part of the CONNECT request may still be unsent in client.buf, so the held bytes go
        // behind it. With 100 bytes unsent and 300 held, need is 400, and the buffer grows only if
        // its size is below that.
        const int need = sslState->client.len + sslState->held.len;
        if (need > sslState->client.size) {
            sslState->client.buf = static_cast<char *>(xrealloc(sslState->client.buf, (size_t)need));
            sslState->client.size = need;
        }
        memcpy(sslState->client.buf + sslState->client.len, sslState->held.buf, (size_t)sslState->held.len);
        sslState->client.len = need;
    } else {
        debug(26, 2) ("sslParentAnswer: FD %d: parent refused (%d): %d client bytes dropped\n", sslState->server.fd,
                      status, sslState->held.len);
    }
    safe_free(sslState->held.buf);
    sslState->held.len = 0;
}

// Decides from the descriptors and buffer lengths which events to wait for next; the read and
// write handlers come back here after each event. Each buffer is named for the side its bytes came
// from: server.buf is written to the client, client.buf to the server. When one side is gone and
// its buffer is drained, the other side is closed here, which frees the state, so a caller may
// touch it afterwards only under a lock and after cbdataValid.
static void
sslSetSelect(SslStateData *sslState)
{
    const int cfd = sslState->client.fd;
    const int sfd = sslState->server.fd;
    tassert_or_return(cfd > -1 || sfd > -1);
    if (cfd > -1) {
        if (sslState->server.len > 0 && !sslState->parent_wait)
            commSetSelect(cfd, COMM_SELECT_WRITE, sslWriteClient, sslState, 0);
        // client.buf can be larger than SSL_BUFSIZ when early client data filled it, yet reading
        // resumes only below that mark, which keeps the room computed in sslReadClient positive.
        // Not reading during parent_wait keeps later client bytes behind the held ones.
        if (sslState->client.len < SSL_BUFSIZ && !sslState->parent_wait) {
            commSetSelect(cfd, COMM_SELECT_READ, sslReadClient, sslState, Config.read_timeout);
            /* however busy, the client side ends at its lifetime */
            if (sslState->lifetime_end && fd_table[cfd].timeout > sslState->lifetime_end) {
                // For example, at time 5000 with lifetime_end 5300, a read deadline of 5900 is cut
                // to 300 seconds from now. A lifetime already past gives 0, never a negative
                // timeout.
                const time_t left = sslState->lifetime_end > tenvo_curtime ? sslState->lifetime_end - tenvo_curtime : 0;
                commSetTimeout(cfd, (int)left, sslTimeout, sslState);
            }
        }
    } else if (sslState->client.len == 0) {
        /* closing the server frees the state: nothing more to do here */
        comm_close(sfd);
        return;
    }
    // While the connect is pending, client bytes may gather in client.buf, but no read or write is
    // asked for on the server socket.
    if (!sslState->connected)
        return;
    if (sfd > -1) {
        if (sslState->client.len > 0)
            commSetSelect(sfd, COMM_SELECT_WRITE, sslWriteServer, sslState, 0);
        // The delay pool's allowance is compared with what is already buffered: if 4000 bytes wait
        // for the client and the pool allows 3000, the server is not read until some have been
        // written out.
        if (sslState->server.len < delayBytesWanted(sslState->delay_id, 1, SSL_BUFSIZ))
            commSetSelect(sfd, COMM_SELECT_READ, sslReadServer, sslState, Config.read_timeout);
    } else if (cfd > -1 && sslState->server.len == 0) {
        // The server has closed and its last bytes have been delivered, so closing the client ends
        // the tunnel.
        comm_close(cfd);
    }
}

/* Section 50 level of a read or write failure. */
static int
sslErrorLevel(int xerrno, int reset_level)
{
    // Errors that merely mean "try again" are logged at 3, so normal non-blocking operation stays
    // out of the log at low debug levels. A connection reset gets the level the caller chose,
    // anything else 1.
    if (ignoreErrno(xerrno))
        return 3;
    if (xerrno == ECONNRESET)
        return reset_level;
    return 1;
}

/*
 * Reads from fd into one direction's buffer, at most want bytes behind what
 * it holds; what came is counted on the descriptor.  Returns the read's
 * result; *failed is set for an error that is not worth a retry.  The
 * caller holds a lock on sslState.
 */
static int
sslReadBuffered(int fd, char *buf, int *buf_len, int want, const char *who, bool *failed)
{
    statCounter.syscalls.sock.reads++;
    // Cleared first so that an old error is not taken for this read's; the value is then saved
    // before debug() can change it.
    errno = 0;
    const int len = fd_table[fd].read_method(fd, buf + *buf_len, want);
    const int xerrno = errno;
    debug(26, 3) ("%s: FD %d, read   %d bytes\n", who, fd, len);
    *failed = false;
    if (len > 0) {
        fd_bytes(fd, len, FD_READ);
        *buf_len += len;
    } else if (len < 0) {
        debug(50, sslErrorLevel(xerrno, 2)) ("%s: FD %d: read failure: %s\n", who, fd, sslStrerror(xerrno));
        *failed = !ignoreErrno(xerrno);
    }
    return len;
}

static void
sslReadServer(int fd, void *data)
{
    SslStateData *sslState = cbdataCast(SslStateData, data);
    tassert_or_return(fd == sslState->server.fd);
    // Positive whenever sslSetSelect asked for this read, as it does so only while server.len is
    // below an allowance capped at SSL_BUFSIZ.
    const int room = SSL_BUFSIZ - sslState->server.len;
    debug(26, 3) ("sslReadServer: FD %d, reading %d bytes at offset %d\n", fd, room, sslState->server.len);
    const int want = delayBytesWanted(sslState->delay_id, 1, room);
    // comm_close below can run the close handlers and free the state. The lock keeps the pointer
    // usable for the cbdataValid test that follows.
    cbdataLock(sslState);
    bool failed;
    const int len = sslReadBuffered(fd, sslState->server.buf, &sslState->server.len, want, "sslReadServer", &failed);
    if (len > 0) {
        // Charges the pool for what really arrived, which may be less than want.
        delayBytesIn(sslState->delay_id, len);
        kb_incr(&statCounter.server.all.kbytes_in, (size_t)len);
        kb_incr(&statCounter.server.other.kbytes_in, (size_t)len);
        if (sslState->parent_wait)
            sslParentAnswer(sslState);
    } else if (len == 0 || failed) {
        // End of input and a hard error are treated alike: only the server side closes, and
        // sslSetSelect then sends the client what is left in server.buf before closing it too. An
        // incomplete parent answer is also passed on, since sslServerClosed clears parent_wait.
        comm_close(fd);
    }
    if (cbdataValid(sslState))
        sslSetSelect(sslState);
    cbdataUnlock(sslState);
}

// The two ways of ending differ here. A hard read error aborts both sides and drops what is
// buffered, while a normal end of input closes only the client, so that a connected server still
// gets the rest of client.buf. A retryable error changes nothing and the read is asked for again.
static void
sslReadClient(int fd, void *data)
{
    SslStateData *sslState = cbdataCast(SslStateData, data);
    tassert_or_return(fd == sslState->client.fd);
    const int room = SSL_BUFSIZ - sslState->client.len;
    cbdataLock(sslState);
    bool failed;
    const int len = sslReadBuffered(fd, sslState->client.buf, &sslState->client.len, room, "sslReadClient", &failed);
    if (len > 0)
        kb_incr(&statCounter.client_http.kbytes_in, (size_t)len);
    else if (failed)
        sslAbort(sslState);
    else if (len == 0)
        comm_close(fd);
    if (cbdataValid(sslState))
        sslSetSelect(sslState);
    cbdataUnlock(sslState);
}

/* Drops the first len bytes of a direction's buffer. */
static void
sslConsume(int *buf_len, char *buf, int len)
{
    *buf_len -= len;
    // The regions can overlap, hence memmove. After 600 of 1000 bytes were written, the last 400
    // move to the front; after a full write nothing has to move.
    if (*buf_len > 0)
        memmove(buf, buf + len, (size_t)*buf_len);
}

/*
 * Writes to fd what one direction's buffer holds; what went out is counted
 * on the descriptor and in the logged size and leaves the buffer.  A write
 * error other than a retry ends the tunnel.  The caller holds a lock on
 * sslState.  Returns the bytes written.
 */
static int
sslWriteBuffered(SslStateData *sslState, int fd, char *buf, int *buf_len, const char *who)
{
    debug(26, 3) ("%s: FD %d, %d bytes to write\n", who, fd, *buf_len);
    statCounter.syscalls.sock.writes++;
    errno = 0;
    // A write may take only part of the buffer. The rest stays at its front, and sslSetSelect asks
    // for another write because the length is still above 0.
    const int len = fd_table[fd].write_method(fd, buf, *buf_len);
    const int xerrno = errno;
    debug(26, 3) ("%s: FD %d, %d bytes written\n", who, fd, len);
    if (len > 0) {
        fd_bytes(fd, len, FD_WRITE);
        sslCountLogged(sslState, len);
        sslConsume(buf_len, buf, len);
    } else if (len < 0) {
        debug(50, ignoreErrno(xerrno) ? 3 : 1) ("%s: FD %d: write failure: %s.\n", who, fd, sslStrerror(xerrno));
        // sslAbort may free the state, and buf and buf_len with it, so after this point only the
        // local len is used.
        if (!ignoreErrno(xerrno))
            sslAbort(sslState);
    }
    return len;
}

// Sends client.buf to the server. After the client has closed this goes on until the buffer is
// empty, when sslSetSelect closes the server.
static void
sslWriteServer(int fd, void *data)
{
    SslStateData *sslState = cbdataCast(SslStateData, data);
    tassert_or_return(fd == sslState->server.fd);
    cbdataLock(sslState);
    const int len = sslWriteBuffered(sslState, fd, sslState->client.buf, &sslState->client.len, "sslWriteServer");
    if (len > 0) {
        kb_incr(&statCounter.server.all.kbytes_out, (size_t)len);
        kb_incr(&statCounter.server.other.kbytes_out, (size_t)len);
    }
    if (cbdataValid(sslState))
        sslSetSelect(sslState);
    cbdataUnlock(sslState);
}

static void
sslWriteClient(int fd, void *data)
{
    SslStateData *sslState = cbdataCast(SslStateData, data);
    tassert_or_return(fd == sslState->client.fd);
    cbdataLock(sslState);
    const int len = sslWriteBuffered(sslState, fd, sslState->server.buf, &sslState->server.len, "sslWriteClient");
    if (len > 0)
        kb_incr(&statCounter.client_http.kbytes_out, (size_t)len);
    if (cbdataValid(sslState))
        sslSetSelect(sslState);
    cbdataUnlock(sslState);
}

// Asks the delay pool how much may be read now. INT_MAX coming back unchanged means no limit, so
// the read is not deferred (0). An empty pool parks the descriptor with commDeferFD and returns 1;
// a limited allowance with something left returns -1.
static int
sslDeferServerRead(int fd, void *data)
{
    SslStateData *sslState = cbdataCast(SslStateData, data);
    const int wanted = delayBytesWanted(sslState->delay_id, 0, INT_MAX);
    if (wanted == INT_MAX)
        return 0;
    if (wanted == 0) {
        commDeferFD(fd);
        return 1;
    }
    return -1;
}

/* ---------------------------------------------------------------------- */
/* Ending */

static void
sslTimeout(int fd, void *data)
{
    SslStateData *sslState = cbdataCast(SslStateData, data);
    debug(26, 3) ("sslTimeout: FD %d\n", fd);
    sslAbort(sslState);
}

static void
sslAbort(SslStateData *sslState)
{
    debug(26, 3) ("sslAbort: FD %d/%d\n", sslState->client.fd, sslState->server.fd);
    // Closing the client can free the state through the close handlers, so the lock is needed for
    // the check before the second close.
    cbdataLock(sslState);
    if (sslState->client.fd > -1)
        comm_close(sslState->client.fd);
    /* the client's close may have closed an unconnected server side already */
    if (cbdataValid(sslState) && sslState->server.fd > -1)
        comm_close(sslState->server.fd);
    cbdataUnlock(sslState);
}

static void
sslErrorComplete(int fd, void *data, size_t)
{
    SslStateData *sslState = cbdataCast(SslStateData, data);
    tassert_or_return(sslState->client.fd == fd);
    // sslClientClosed does the rest: it frees the state if the server side is already closed, or
    // first closes a server socket that never connected.
    comm_close(fd);
}

/* ---------------------------------------------------------------------- */
/* Connecting */

static void
sslConnected(int fd, void *data)
{
    SslStateData *sslState = cbdataCast(SslStateData, data);
    debug(26, 3) ("sslConnected: FD %d sslState=%p\n", fd, static_cast<void *>(sslState));
    sslSetStatus(sslState, 200);
    // The terminating null is left out, which gives 39 bytes. They go into server.buf as if the
    // server had sent them, so they reach the client ahead of any origin data. Nothing can be
    // overwritten, because the server is not read before connected is set.
    const int n = (int)sizeof(conn_established) - 1;
    memcpy(sslState->server.buf, conn_established, (size_t)n);
    sslState->server.len = n;
    sslSetSelect(sslState);
}

// The request for the parent is built in client.buf, so the normal pump sends it, and the parent's
// answer comes back to the client through server.buf.
static void
sslProxyConnected(int fd, void *data)
{
    SslStateData *sslState = cbdataCast(SslStateData, data);
    debug(26, 3) ("sslProxyConnected: FD %d sslState=%p\n", fd, static_cast<void *>(sslState));
    MemBuf mb;
    memBufDefInit(&mb);
    memBufPrintf(&mb, "CONNECT %s HTTP/1.0\r\n", sslState->url);
    http_state_flags flags;
    memset(&flags, 0, sizeof(flags));
    // Set by sslPeerSelectComplete for the chosen peer; it has to reach the header packing through
    // this flags copy.
    flags.proxying = sslState->request->flags.proxying;
    httpPackRequestHeader(sslState->request, sslState->request, nullptr, &mb, flags);
    memBufAppend(&mb, "\r\n", 2);
    /*
     * What the client sent with its CONNECT is not the parent's to see
     * unless it agrees to the tunnel: it waits beside the request.
     */
    if (sslState->client.len > 0) {
        // The buffer itself changes owner instead of being copied, and client.buf gets a fresh one
        // for the request. held.buf is released in sslParentAnswer, or in sslServerClosed if the
        // parent goes away first.
        sslState->held.buf = sslState->client.buf;
        sslState->held.len = sslState->client.len;
        sslState->client.buf = static_cast<char *>(xmalloc(SSL_BUFSIZ));
        sslState->client.size = SSL_BUFSIZ;
        sslState->client.len = 0;
        sslState->parent_wait = 1;
    }
    int len = (int)mb.size;
    if (len > SSL_BUFSIZ - 1)
        len = SSL_BUFSIZ - 1;
    memcpy(sslState->client.buf, mb.buf, (size_t)len);
    sslState->client.len = len;
    debug(26, 3) ("sslProxyConnected: Sending {%.*s}\n", len, sslState->client.buf);
    memBufClean(&mb);
    sslSetSelect(sslState);
}

// Records the next hop for the log from the first entry of the server list: the peer's host, or
// for a direct connection the address if configured and known, else the host name. It reads
// fd_table, so it is called before the descriptor is closed.
static void
sslHierarchyNote(SslStateData *sslState, int fd)
{
    const FwdServer *fs = sslState->servers;
    request_t *request = sslState->request;
    if (fs->peer)
        hierarchyNote(&request->hier, fs->code, fs->peer->host);
    else if (Config.log_ip_on_direct && fd_table[fd].ipaddr[0])
        hierarchyNote(&request->hier, fs->code, fd_table[fd].ipaddr);
    else
        hierarchyNote(&request->hier, fs->code, sslState->host);
}

static void
sslConnectDone(int fd, int status, void *data)
{
    SslStateData *sslState = cbdataCast(SslStateData, data);
    request_t *request = sslState->request;
    tassert_or_return(fd == sslState->server.fd);
    sslHierarchyNote(sslState, fd);
    if (status == COMM_ERR_DNS) {
        debug(26, 4) ("sslConnect: Unknown host: %s\n", sslState->host);
        // Closing the server first leaves the client as the last owner: the state survives this
        // call, and is freed when sslErrorComplete closes the client after the page.
        comm_close(fd);
        sslSetStatus(sslState, 404);
        ErrorState *err = errorCon(ERR_DNS_FAIL, 404, request);
        err->dnsserver_msg = xstrdup(dns_error_message ? dns_error_message : "");
        sslSendError(sslState, err);
        return;
    }
    if (status != COMM_OK) {
        // Saved before comm_close, which may change errno, so the error page shows why the connect
        // failed.
        const int xerrno = errno;
        comm_close(fd);
        sslSetStatus(sslState, 503);
        ErrorState *err = errorCon(ERR_CONNECT_FAIL, 503, request);
        err->xerrno = xerrno;
        sslSendError(sslState, err);
        return;
    }
    // Must be set before the calls below, since they end in sslSetSelect, which leaves the server
    // side alone until then.
    sslState->connected = 1;
    if (sslState->servers->peer)
        sslProxyConnected(fd, sslState);
    else
        sslConnected(fd, sslState);
    /* the pump may have ended the tunnel already */
    if (cbdataValid(sslState) && sslState->server.fd == fd) {
        // Replaces the connect deadline, which would otherwise fire sslConnectTimeout on a working
        // tunnel.
        commSetTimeout(fd, (int)Config.read_timeout, sslTimeout, sslState);
        commSetDefer(fd, sslDeferServerRead, sslState);
    }
}

static void
sslConnectTimeout(int fd, void *data)
{
    SslStateData *sslState = cbdataCast(SslStateData, data);
    debug(26, 3) ("sslConnectTimeout: FD %d\n", fd);
    sslHierarchyNote(sslState, fd);
    comm_close(fd);
    sslSetStatus(sslState, 503);
    ErrorState *err = errorCon(ERR_CONNECT_FAIL, 503, sslState->request);
    // No system call failed here, so the reason shown on the page is set by hand.
    err->xerrno = ETIMEDOUT;
    sslSendError(sslState, err);
}

static void
sslPeerSelectComplete(FwdServer *servers, void *data)
{
    SslStateData *sslState = cbdataCast(SslStateData, data);
    request_t *request = sslState->request;
    if (servers == nullptr) {
        sslSetStatus(sslState, 503);
        ErrorState *err = errorCon(ERR_CANNOT_FORWARD, 503, request);
        // The server socket is still open and unconnected. It goes when the client is closed after
        // the page, through sslClientClosed.
        sslSendError(sslState, err);
        return;
    }
    // The state takes over the whole list and frees it at the end, but only the first entry is
    // tried; a failed connect is not repeated with the next one.
    sslState->servers = servers;
    peer *g = nullptr;
    if (peer *p = servers->peer) {
        sslState->host = p->host;
        sslState->port = p->http_port;
        // A peer entry without a port is looked up by name for its configured port, with 3128 as
        // the fallback if no such peer is found.
        if (sslState->port == 0) {
            g = peerFindByName(p->host);
            sslState->port = g ? g->http_port : 3128;
        }
        request->flags.proxying = 1;
        request->peer_login = p->login;
    } else {
        sslState->host = request->host;
        sslState->port = request->port;
        request->flags.proxying = 0;
        request->peer_login = nullptr;
    }
    if (g && g->options.no_delay) {
        delayUnregisterDelayIdPtr(&sslState->delay_id);
        sslState->delay_id = 0;
    }
    // The deadline also covers the name lookup, which is part of commConnectStart and reports its
    // failure to sslConnectDone as COMM_ERR_DNS.
    commSetTimeout(sslState->server.fd, (int)Config.connect_timeout, sslConnectTimeout, sslState);
    commConnectStart(sslState->server.fd, sslState->host, sslState->port, sslConnectDone, sslState);
}

/* ---------------------------------------------------------------------- */
/* Starting */

void
sslStart(clientHttpRequest *http, uint64_t *size_ptr, int *status_ptr)
{
    // size_ptr and status_ptr belong to the caller and must stay valid until the client connection
    // closes, when sslClientClosed drops them. The refusals before the state is allocated write
    // the status directly and send their page without sslErrorComplete.
    request_t *request = http->request;
    ConnStateData *conn = http->conn;
    const int fd = conn->fd;
    if (request->client_addr.s_addr != no_addr.s_addr) {
        if (!fwdMissAccessAllowed(request)) {
            *status_ptr = 403;
            ErrorState *err = errorCon(ERR_FORWARDING_DENIED, 403, request);
            err->src_addr = request->client_addr;
            errorSend(fd, err);
            return;
        }
    }
    debug(26, 3) ("sslStart: '%s %s'\n", RequestMethodStr[request->method], http->uri);
    statCounter.server.all.requests++;
    statCounter.server.other.requests++;
    const struct in_addr outgoing = getOutgoingAddr(request);
    const unsigned long tos = getOutgoingTOS(request);
    const int sock = comm_openex(SOCK_STREAM, 0, outgoing, 0, COMM_NONBLOCKING, (unsigned char)tos, http->uri);
    if (sock == COMM_ERROR) {
        const int xerrno = errno;
        debug(26, 4) ("sslStart: Failed because we're out of sockets.\n");
        *status_ptr = 500;
        ErrorState *err = errorCon(ERR_SOCKET_FAILURE, 500, request);
        err->xerrno = xerrno;
        errorSend(fd, err);
        return;
    }
    // The cbdata type is registered on first use and must be known before the allocation below.
    if (CBDATA_SslStateData == 0)
        CBDATA_INIT_TYPE(SslStateData);
    SslStateData *sslState = cbdataAlloc(SslStateData);
    sslState->delay_id = delayClient(http);
    delayRegisterDelayIdPtr(&sslState->delay_id);
    sslState->url = xstrdup(http->uri);
    // Takes a reference of its own, released in sslStateFree, because the tunnel can outlive the
    // client side's use of the request.
    sslState->request = requestLink(request);
    sslState->size_ptr = size_ptr;
    sslState->status_ptr = status_ptr;
    sslState->client.fd = fd;
    sslState->server.fd = sock;
    sslState->server.buf = static_cast<char *>(xmalloc(SSL_BUFSIZ));
    sslState->server.size = SSL_BUFSIZ;
    /* what the client sent behind its CONNECT is the tunnel's first data */
    const int waiting = conn->in.offset > (size_t)INT_MAX / 2 ? INT_MAX / 2 : (int)conn->in.offset;
    // At least SSL_BUFSIZ, since sslReadClient fills up to that mark whatever the first data was.
    // The cap on waiting keeps the int sum in sslParentAnswer from overflowing.
    sslState->client.size = waiting > SSL_BUFSIZ ? waiting : SSL_BUFSIZ;
    sslState->client.buf = static_cast<char *>(xmalloc((size_t)sslState->client.size));
    if (waiting > 0) {
        memcpy(sslState->client.buf, conn->in.buf, (size_t)waiting);
        sslState->client.len = waiting;
        // The bytes now belong to the tunnel; emptying the connection's input buffer keeps them
        // from being taken as a further request.
        conn->in.offset = 0;
        conn->in.buf[0] = '\0';
    }
    sslState->lifetime_end = Config.client_lifetime > 0 ? tenvo_curtime + Config.client_lifetime : 0;
    // Both handlers are in place before anything below can close a descriptor, because they alone
    // clear the fd fields and free the state.
    comm_add_close_handler(sock, sslServerClosed, sslState);
    comm_add_close_handler(fd, sslClientClosed, sslState);
    /* the client side's own reader and its deferral are done with this connection */
    commSetDefer(fd, nullptr, nullptr);
    commResumeFD(fd);
    /* a lifetime of 0 is none: the idle deadline alone holds */
    commSetTimeout(fd, (int)(Config.client_lifetime > 0 ? Config.client_lifetime : Config.read_timeout), sslTimeout,
                   sslState);
    // Client reading starts now, while the next hop is still being chosen, so early bytes are
    // collected and a client that leaves is noticed.
    sslSetSelect(sslState);
    peerSelect(request, nullptr, sslPeerSelectComplete, sslState);
}
