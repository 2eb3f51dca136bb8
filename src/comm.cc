/*
 * The socket layer.  Modules never wait on a socket: they register one-shot
 * handlers and the select loop calls them when the descriptor is ready.
 */
#include "comm.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "MemBuf.h"
#include "MemPool.h"
#include "cbdata.h"
#include "comm_select.h"
#include "debug.h"
#include "forward.h"
#include "stat.h"

static MemPool *comm_write_pool = nullptr;
static MemPool *conn_close_pool = nullptr;

static void commHandleWrite(int fd, void *data);
static void comm_close_ssl(int fd, void *data);
static void comm_close_ssl_timeout(int fd, void *data);

/*
 * One step of the TLS close of a descriptor: 1 when done, -1 with errno
 * EAGAIN when it must wait (write_pending says for what).  The TLS layer
 * brings the real step together with its read and write methods; until
 * then no descriptor carries a TLS handle, and the close is complete at
 * once.
 */
static int
ssl_shutdown_method(int fd)
{
    (void)fd;
    return 1;
}

void
comm_init(void)
{
    fd_init();
    RESERVED_FD = std::min(100, Tenvo_MaxFD / 4);
    /* The write state lives in the descriptor record; the pool only
     * shows its size in the memory report. */
    if (!comm_write_pool)
        comm_write_pool = memPoolCreate("CommWriteStateData", sizeof(CommWriteStateData));
    if (!conn_close_pool)
        conn_close_pool = memPoolCreate("close_handler", sizeof(close_handler));
}

int
ignoreErrno(int ierrno)
{
    switch (ierrno) {
    case EINPROGRESS:
    case EWOULDBLOCK:
#if EAGAIN != EWOULDBLOCK
    case EAGAIN:
#endif
    case EALREADY:
    case EINTR:
        return 1;
    default:
        return 0;
    }
}

int
comm_open(int sock_type, int proto, struct in_addr addr, unsigned short port, int flags, const char *note)
{
    return comm_openex(sock_type, proto, addr, port, flags, 0, note);
}

int
comm_openex(int sock_type, int proto, struct in_addr addr, unsigned short port, int flags, unsigned char tos, const char *note)
{
    statCounter.syscalls.sock.sockets++;
    int new_socket = socket(AF_INET, sock_type, proto);
    if (new_socket >= 0 && fdBeyondTable(new_socket, "comm_open"))
        new_socket = -1;
    if (new_socket < 0) {
        switch (errno) {
        case ENFILE:
        case EMFILE:
            debug(5, 1) ("comm_open: socket failure: %s\n", xstrerror());
            fdAdjustReserved();
            break;
        default:
            debug(5, 0) ("comm_open: socket failure: %s\n", xstrerror());
        }
        return -1;
    }
    if (tos) {
        int x = tos;
        if (setsockopt(new_socket, IPPROTO_IP, IP_TOS, &x, sizeof(x)) < 0) {
            debug(5, 1) ("comm_open: setsockopt(IP_TOS) on FD %d: %s\n", new_socket, xstrerror());
        }
    }
    debug(5, 5) ("comm_open: FD %d is a new socket\n", new_socket);
    fd_open(new_socket, FD_SOCKET, note);
    fd_entry *F = &fd_table[new_socket];
    F->tos = tos;
    F->bind_addr = addr;
    if (!(flags & COMM_NOCLOEXEC))
        commSetCloseOnExec(new_socket);
    if (flags & COMM_REUSEADDR)
        commSetReuseAddr(new_socket);
    if (port > 0) {
        commSetNoLinger(new_socket);
        if (opt_reuseaddr)
            commSetReuseAddr(new_socket);
    }
    if (addr.s_addr != no_addr.s_addr) {
        if (commBind(new_socket, addr, port) != COMM_OK) {
            comm_close(new_socket);
            return -1;
        }
    }
    F->local_port = port;
    if (flags & COMM_NONBLOCKING) {
        if (commSetNonBlocking(new_socket) == COMM_ERROR) {
            comm_close(new_socket);
            return -1;
        }
    }
    if (sock_type == SOCK_STREAM) {
        commSetTcpNoDelay(new_socket);
        if (Config.tcp_recv_bufsize > 0)
            commSetTcpRcvbuf(new_socket, (int)std::min<int64_t>(Config.tcp_recv_bufsize, INT_MAX));
    }
    return new_socket;
}

int
comm_listen(int fd)
{
    int backlog = Tenvo_MaxFD >> 2;
    int x = listen(fd, backlog);
    if (x < 0) {
        debug(5, 0) ("comm_listen: listen(%d, %d): %s\n", fd, backlog, xstrerror());
        return x;
    }
    return fd;
}

int
comm_accept(int fd, struct sockaddr_in *pn, struct sockaddr_in *me)
{
    struct sockaddr_in P;
    struct sockaddr_in M;
    socklen_t Slen = sizeof(P);
    statCounter.syscalls.sock.accepts++;
    int sock = accept(fd, (struct sockaddr *)&P, &Slen);
    if (sock >= 0 && fdBeyondTable(sock, "comm_accept"))
        sock = -1;
    if (sock < 0) {
        if (ignoreErrno(errno)) {
            debug(5, 5) ("comm_accept: FD %d: %s\n", fd, xstrerror());
            return COMM_NOMESSAGE;
        } else if (errno == ENFILE || errno == EMFILE) {
            debug(5, 3) ("comm_accept: FD %d: %s\n", fd, xstrerror());
            return COMM_ERROR;
        } else {
            debug(5, 1) ("comm_accept: FD %d: %s\n", fd, xstrerror());
            return COMM_ERROR;
        }
    }
    if (pn)
        *pn = P;
    Slen = sizeof(M);
    memset(&M, 0, sizeof(M));
    getsockname(sock, (struct sockaddr *)&M, &Slen);
    if (me)
        *me = M;
    commSetCloseOnExec(sock);
    fd_open(sock, FD_SOCKET, "HTTP Request");
    fd_entry *F = &fd_table[sock];
    xstrncpy(F->ipaddr, inet_ntoa(P.sin_addr), sizeof(F->ipaddr));
    F->remote_port = ntohs(P.sin_port);
    F->local_port = ntohs(M.sin_port);
    commSetNonBlocking(sock);
    return sock;
}

unsigned short
comm_local_port(int fd)
{
    fd_entry *F = &fd_table[fd];
    if (!F->flags.open) {
        debug(5, 0) ("comm_local_port: FD %d has been closed.\n", fd);
        return 0;
    }
    if (F->local_port)
        return F->local_port;
    struct sockaddr_in addr;
    socklen_t addr_len = sizeof(addr);
    if (getsockname(fd, (struct sockaddr *)&addr, &addr_len)) {
        debug(5, 1) ("comm_local_port: Failed to retrieve TCP/UDP port number for socket: FD %d: %s\n", fd, xstrerror());
        return 0;
    }
    F->local_port = ntohs(addr.sin_port);
    debug(5, 6) ("comm_local_port: FD %d: port %d\n", fd, (int)F->local_port);
    return F->local_port;
}

int
commBind(int s, struct in_addr in_addr, unsigned short port)
{
    struct sockaddr_in S;
    memset(&S, 0, sizeof(S));
    S.sin_family = AF_INET;
    S.sin_port = htons(port);
    S.sin_addr = in_addr;
    statCounter.syscalls.sock.binds++;
    if (bind(s, (struct sockaddr *)&S, sizeof(S)) == 0)
        return COMM_OK;
    const char *err = xstrerror();
    debug(5, 0) ("commBind: Cannot bind socket FD %d to %s:%d: %s\n",
        s, S.sin_addr.s_addr == INADDR_ANY ? "*" : inet_ntoa(S.sin_addr), (int)port, err);
    return COMM_ERROR;
}

int
comm_udp_sendto(int fd, const struct sockaddr_in *to_addr, socklen_t addr_len, const void *buf, size_t len)
{
    statCounter.syscalls.sock.sendtos++;
    ssize_t x = sendto(fd, buf, len, 0, (const struct sockaddr *)to_addr, addr_len);
    if (x < 0) {
        const char *err = xstrerror();
        debug(5, 1) ("comm_udp_sendto: FD %d, %s, port %d: %s\n",
            fd, inet_ntoa(to_addr->sin_addr), (int)ntohs(to_addr->sin_port), err);
        return COMM_ERROR;
    }
    return (int)x;
}

void
commUpdateEvents(int fd)
{
    fd_entry *F = &fd_table[fd];
    tassert(F->flags.open);
    int need_read = 0;
    int need_write = 0;
    if (F->read_handler && !F->flags.backoff) {
        switch (F->read_pending) {
        case COMM_PENDING_NORMAL:
        case COMM_PENDING_WANTS_READ:
            need_read = 1;
            break;
        case COMM_PENDING_WANTS_WRITE:
            need_write = 1;
            break;
        case COMM_PENDING_NOW:
            need_read = 1;
            need_write = 1;
            break;
        }
    }
    if (F->write_handler) {
        switch (F->write_pending) {
        case COMM_PENDING_NORMAL:
        case COMM_PENDING_WANTS_WRITE:
            need_write = 1;
            break;
        case COMM_PENDING_WANTS_READ:
            need_read = 1;
            break;
        case COMM_PENDING_NOW:
            need_read = 1;
            need_write = 1;
            break;
        }
    }
    commSetEvents(fd, need_read, need_write);
}

void
commSetSelect(int fd, unsigned int type, CommIoHandler *handler, void *client_data, time_t timeout)
{
    tassert(fd >= 0 && fd < Tenvo_MaxFD);
    fd_entry *F = &fd_table[fd];
    tassert(F->flags.open);
    if (!F->flags.open)
        return;
    debug(5, 5) ("commSetSelect: FD %d type %d\n", fd, (int)type);
    if (type & COMM_SELECT_READ) {
        F->read_handler = handler;
        F->read_data = client_data;
        if (!handler)
            F->read_pending = COMM_PENDING_NORMAL;
    }
    if (type & COMM_SELECT_WRITE) {
        F->write_handler = handler;
        F->write_data = client_data;
        if (!handler)
            F->write_pending = COMM_PENDING_NORMAL;
    }
    if (timeout)
        F->timeout = tenvo_curtime + timeout;
    commUpdateEvents(fd);
}

time_t
commSetTimeout(int fd, int timeout, CommIoHandler *handler, void *data)
{
    debug(5, 3) ("commSetTimeout: FD %d timeout %d\n", fd, timeout);
    tassert(fd >= 0);
    tassert(fd < Tenvo_MaxFD);
    fd_entry *F = &fd_table[fd];
    tassert(F->flags.open);
    if (timeout < 0) {
        F->timeout_handler = nullptr;
        F->timeout_data = nullptr;
        return F->timeout = 0;
    }
    tassert(handler || F->timeout_handler);
    if (handler || data) {
        F->timeout_handler = handler;
        F->timeout_data = data;
    }
    return F->timeout = tenvo_curtime + (time_t)timeout;
}

void
commSetDefer(int fd, CommDeferCheck *func, void *data)
{
    fd_entry *F = &fd_table[fd];
    F->defer_check = func;
    F->defer_data = data;
}

/* Close handlers */

void
comm_add_close_handler(int fd, CommIoHandler *handler, void *data)
{
    debug(5, 5) ("comm_add_close_handler: FD %d, handler=%p, data=%p\n", fd, reinterpret_cast<void *>(handler), data);
    fd_entry *F = &fd_table[fd];
    for (close_handler *c = F->close_handlers; c; c = c->next)
        tassert(c->handler != handler || c->data != data);
    close_handler *newch = static_cast<close_handler *>(memPoolAlloc(conn_close_pool));
    newch->handler = handler;
    newch->data = data;
    newch->next = F->close_handlers;
    F->close_handlers = newch;
    cbdataLock(data);
}

void
comm_remove_close_handler(int fd, CommIoHandler *handler, void *data)
{
    debug(5, 5) ("comm_remove_close_handler: FD %d, handler=%p, data=%p\n", fd, reinterpret_cast<void *>(handler), data);
    fd_entry *F = &fd_table[fd];
    close_handler *p;
    close_handler *last = nullptr;
    for (p = F->close_handlers; p != nullptr; last = p, p = p->next)
        if (p->handler == handler && p->data == data)
            break;
    tassert(p != NULL);
    if (p == nullptr)
        return;
    if (last)
        last->next = p->next;
    else
        F->close_handlers = p->next;
    cbdataUnlock(p->data);
    memPoolFree(conn_close_pool, p);
}

/* Newest first; each entry leaves the list before its handler runs, so a
 * handler may add or remove others meanwhile. */
static void
commCallCloseHandlers(int fd)
{
    fd_entry *F = &fd_table[fd];
    debug(5, 5) ("commCallCloseHandlers: FD %d\n", fd);
    while (F->close_handlers != nullptr) {
        close_handler *ch = F->close_handlers;
        F->close_handlers = ch->next;
        debug(5, 5) ("commCallCloseHandlers: ch->handler=%p\n", reinterpret_cast<void *>(ch->handler));
        if (cbdataValid(ch->data))
            ch->handler(fd, ch->data);
        cbdataUnlock(ch->data);
        memPoolFree(conn_close_pool, ch);
    }
}

/* Writes */

/* Ends the pending write: releases the buffer when it has a free function
 * and calls back while the caller's data is valid. */
static void
CommWriteStateCallbackAndFree(int fd, int code)
{
    CommWriteStateData *state = &fd_table[fd].rwstate;
    if (!state->valid)
        return;
    state->valid = 0;
    char *buf = state->buf;
    if (state->free_func) {
        FREE *free_func = state->free_func;
        state->free_func = nullptr;
        free_func(buf);
        buf = nullptr;
    }
    state->buf = nullptr;
    size_t offset = state->offset;
    CommWriteCallback *callback = state->handler;
    void *data = state->handler_data;
    state->handler = nullptr;
    state->handler_data = nullptr;
    /* The callback may start the next write on this descriptor. */
    if (callback && cbdataValid(data))
        callback(fd, buf, offset, code, data);
    cbdataUnlock(data);
}

static void
commHandleWrite(int fd, void *data)
{
    (void)data;
    fd_entry *F = &fd_table[fd];
    CommWriteStateData *state = &F->rwstate;
    tassert(state->valid);
    if (!state->valid)
        return;
    debug(5, 5) ("commHandleWrite: FD %d: off %ld, sz %ld.\n", fd, (long)state->offset, (long)state->size);
    size_t nleft = state->size - state->offset;
    int chunk = (int)std::min<size_t>(nleft, INT_MAX);
    int len = F->write_method(fd, state->buf + state->offset, chunk);
    debug(5, 5) ("commHandleWrite: write() returns %d\n", len);
    fd_bytes(fd, len, FD_WRITE);
    statCounter.syscalls.sock.writes++;
    if (len == 0) {
        if (nleft != 0) {
            debug(5, 1) ("commHandleWrite: FD %d: write failure: connection closed with %d bytes remaining.\n", fd, (int)nleft);
            CommWriteStateCallbackAndFree(fd, COMM_ERROR);
        } else {
            CommWriteStateCallbackAndFree(fd, COMM_OK);
        }
    } else if (len < 0) {
        if (F->flags.socket_eof) {
            debug(5, 2) ("commHandleWrite: FD %d: write failure: %s.\n", fd, xstrerror());
            CommWriteStateCallbackAndFree(fd, COMM_ERROR);
        } else if (ignoreErrno(errno)) {
            debug(5, 10) ("commHandleWrite: FD %d: write failure: %s.\n", fd, xstrerror());
            commSetSelect(fd, COMM_SELECT_WRITE, commHandleWrite, nullptr, 0);
        } else {
            debug(5, 2) ("commHandleWrite: FD %d: write failure: %s.\n", fd, xstrerror());
            CommWriteStateCallbackAndFree(fd, COMM_ERROR);
        }
    } else {
        state->offset += (size_t)len;
        if (state->offset < state->size)
            commSetSelect(fd, COMM_SELECT_WRITE, commHandleWrite, nullptr, 0);
        else
            CommWriteStateCallbackAndFree(fd, COMM_OK);
    }
}

void
comm_write(int fd, const char *buf, size_t size, CommWriteCallback *handler, void *handler_data, FREE *free_func)
{
    CommWriteStateData *state = &fd_table[fd].rwstate;
    debug(5, 5) ("comm_write: FD %d: sz %d: hndl %p: data %p.\n", fd, (int)size, reinterpret_cast<void *>(handler), handler_data);
    if (state->valid) {
        /* Two writers on one stream would interleave or lose bytes. */
        debug(5, 1) ("comm_write: fd_table[%d].rwstate.valid == true!\n", fd);
        tassert(!state->valid);
        /* Only reached while shutting down: the earlier write is given up
         * without its callback, but its buffer and data hold are released. */
        if (state->free_func)
            state->free_func(state->buf);
        cbdataUnlock(state->handler_data);
        memset(state, 0, sizeof(*state));
    }
    state->buf = const_cast<char *>(buf);
    state->size = size;
    state->offset = 0;
    state->handler = handler;
    state->handler_data = handler_data;
    state->free_func = free_func;
    state->valid = 1;
    cbdataLock(handler_data);
    commSetSelect(fd, COMM_SELECT_WRITE, commHandleWrite, nullptr, 0);
}

void
comm_write_mbuf(int fd, MemBuf *mb, CommWriteCallback *handler, void *handler_data)
{
    comm_write(fd, mb->buf, (size_t)mb->size, handler, handler_data, memBufFreeFunc(mb));
}

/* Closing */

static void
comm_close_ssl_finish(int fd)
{
    fd_entry *F = &fd_table[fd];
    SSL_free(F->ssl);
    F->ssl = nullptr;
    fd_close(fd);
    statCounter.syscalls.sock.closes++;
    close(fd);
}

static void
comm_close_ssl(int fd, void *data)
{
    (void)data;
    fd_entry *F = &fd_table[fd];
    int ret = ssl_shutdown_method(fd);
    if (ret <= 0 && F->write_pending != COMM_PENDING_NORMAL) {
        commSetSelect(fd, COMM_SELECT_WRITE, comm_close_ssl, nullptr, 0);
        return;
    }
    comm_close_ssl_finish(fd);
}

static void
comm_close_ssl_timeout(int fd, void *data)
{
    (void)data;
    debug(5, 1) ("comm_close_ssl: FD %d: timeout\n", fd);
    comm_close_ssl_finish(fd);
}

void
comm_close(int fd)
{
    debug(5, 5) ("comm_close: FD %d\n", fd);
    tassert(fd >= 0);
    tassert(fd < Tenvo_MaxFD);
    if (fd < 0 || fd >= Tenvo_MaxFD)
        return;
    fd_entry *F = &fd_table[fd];
    if (F->flags.closing)
        return;
    if (shutting_down && (!F->flags.open || F->type == FD_FILE))
        return;
    tassert(F->flags.open);
    tassert(F->type != FD_FILE);
    F->flags.closing = 1;
    CommWriteStateCallbackAndFree(fd, COMM_ERR_CLOSING);
    commCallCloseHandlers(fd);
    if (F->uses)
        pconnHistCount(PCONN_HIST_SERVER, F->uses);
    if (F->ssl) {
        if (!F->flags.close_request) {
            /* A graceful TLS close; the descriptor stays until it ends. */
            F->flags.close_request = 1;
            commSetTimeout(fd, 10, comm_close_ssl_timeout, nullptr);
            comm_close_ssl(fd, nullptr);
            return;
        }
        SSL_free(F->ssl);
        F->ssl = nullptr;
    }
    fd_close(fd);
    statCounter.syscalls.sock.closes++;
    close(fd);
}

void
comm_reset_close(int fd)
{
    struct linger L;
    L.l_onoff = 1;
    L.l_linger = 0;
    if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &L, sizeof(L)) < 0) {
        debug(5, 0) ("commResetTCPClose: FD %d: %s\n", fd, xstrerror());
    }
    fd_table[fd].flags.close_request = 1;
    comm_close(fd);
}

void
commCloseAllSockets(void)
{
    for (int fd = 0; fd <= Biggest_FD; fd++) {
        fd_entry *F = &fd_table[fd];
        if (!F->flags.open)
            continue;
        if (F->type != FD_SOCKET)
            continue;
        if (F->flags.ipc)
            continue;
        if (F->timeout_handler) {
            CommIoHandler *callback = F->timeout_handler;
            F->timeout_handler = nullptr;
            debug(5, 5) ("commCloseAllSockets: FD %d: Calling timeout handler\n", fd);
            callback(fd, F->timeout_data);
        } else {
            debug(5, 5) ("commCloseAllSockets: FD %d: calling comm_close()\n", fd);
            comm_close(fd);
        }
    }
}

/* Socket and descriptor options */

void
commSetNoLinger(int fd)
{
    struct linger L;
    L.l_onoff = 0;
    L.l_linger = 0;
    if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &L, sizeof(L)) < 0) {
        debug(5, 0) ("commSetNoLinger: FD %d: %s\n", fd, xstrerror());
    }
    fd_table[fd].flags.nolinger = 1;
}

void
commSetReuseAddr(int fd)
{
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0) {
        debug(5, 1) ("commSetReuseAddr: FD %d: %s\n", fd, xstrerror());
    }
}

void
commSetTcpRcvbuf(int fd, int size)
{
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) < 0) {
        debug(5, 1) ("commSetTcpRcvbuf: FD %d, SIZE %d: %s\n", fd, size, xstrerror());
    }
}

void
commSetTcpNoDelay(int fd)
{
    int on = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) < 0) {
        debug(5, 1) ("commSetTcpNoDelay: FD %d: %s\n", fd, xstrerror());
    }
    fd_table[fd].flags.nodelay = 1;
}

int
commSetNonBlocking(int fd)
{
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) {
        debug(5, 0) ("FD %d: fcntl F_GETFL: %s\n", fd, xstrerror());
        return COMM_ERROR;
    }
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        debug(5, 0) ("commSetNonBlocking: FD %d: %s\n", fd, xstrerror());
        return COMM_ERROR;
    }
    fd_table[fd].flags.nonblocking = 1;
    return 0;
}

int
commUnsetNonBlocking(int fd)
{
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) {
        debug(5, 0) ("FD %d: fcntl F_GETFL: %s\n", fd, xstrerror());
        return COMM_ERROR;
    }
    if (fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        debug(5, 0) ("commUnsetNonBlocking: FD %d: %s\n", fd, xstrerror());
        return COMM_ERROR;
    }
    fd_table[fd].flags.nonblocking = 0;
    return 0;
}

void
commSetCloseOnExec(int fd)
{
    int flags = fcntl(fd, F_GETFD, 0);
    if (flags < 0) {
        debug(5, 0) ("FD %d: fcntl F_GETFL: %s\n", fd, xstrerror());
        return;
    }
    if (fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) {
        debug(5, 0) ("FD %d: set close-on-exec failed: %s\n", fd, xstrerror());
    }
    fd_table[fd].flags.close_on_exec = 1;
}
