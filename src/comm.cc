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
#include "event.h"
#include "ipcache.h"
#include "net_db.h"
#include "pconn.h"
#include "ssl_support.h"
#include "stat.h"

static MemPool *comm_write_pool = nullptr;
static MemPool *conn_close_pool = nullptr;

static void commHandleWrite(int fd, void *data);
static void comm_close_ssl(int fd, void *data);
static void comm_close_ssl_timeout(int fd, void *data);
static void commConnectInitType(void);

/*
 * A socket's plain reads and writes.  The socket calls skip the file layer
 * that read(2) and write(2) pass through (the position lock, the iterator
 * set-up), several hundred nanoseconds on every request; what they do with
 * the bytes and the errors they report are the same.  A write to a peer
 * that went away fails with EPIPE either way (the signal is ignored).
 */
static int
commSocketRead(int fd, char *buf, int len)
{
    return (int)recv(fd, buf, (size_t)len, 0);
}

static int
commSocketWrite(int fd, const char *buf, int len)
{
    return (int)send(fd, buf, (size_t)len, MSG_NOSIGNAL);
}

static void
commUseSocketMethods(fd_entry *F)
{
    F->read_method = commSocketRead;
    F->write_method = commSocketWrite;
}

void
comm_init(void)
{
    fd_init();
    RESERVED_FD = std::min(100, Tenvo_MaxFD / 4);
    commConnectInitType();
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
    commUseSocketMethods(F);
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

const char *
commInetText(struct in_addr addr, char *buf)
{
    const unsigned char *octet = reinterpret_cast<const unsigned char *>(&addr.s_addr);
    char *t = buf;
    for (int i = 0; i < 4; i++) {
        unsigned int v = octet[i];
        if (v >= 100)
            *t++ = (char)('0' + v / 100);
        if (v >= 10)
            *t++ = (char)('0' + v / 10 % 10);
        *t++ = (char)('0' + v % 10);
        *t++ = i < 3 ? '.' : '\0';
    }
    return buf;
}

int
comm_accept(int fd, struct sockaddr_in *pn, struct sockaddr_in *me)
{
    struct sockaddr_in P;
    struct sockaddr_in M;
    socklen_t Slen = sizeof(P);
    statCounter.syscalls.sock.accepts++;
    /* non-blocking and closed on exec from the start, without four more calls */
    int sock = accept4(fd, (struct sockaddr *)&P, &Slen, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (sock >= 0 && fdBeyondTable(sock, "comm_accept"))
        sock = -1;
    if (sock < 0) {
        if (ignoreErrno(errno)) {
            debug(5, 5) ("comm_accept: FD %d: %s\n", fd, xstrerror());
            return COMM_NOMESSAGE;
        } else if (errno == ENFILE || errno == EMFILE) {
            int x_errno = errno;
            debug(5, 3) ("comm_accept: FD %d: %s\n", fd, xstrerror());
            /* The process limit may sit below the table's size: the reserve
             * learns it here, so that accepts are deferred before the next
             * socket the proxy itself needs fails too. */
            fdAdjustReserved();
            errno = x_errno;
            return COMM_ERROR;
        } else {
            debug(5, 1) ("comm_accept: FD %d: %s\n", fd, xstrerror());
            return COMM_ERROR;
        }
    }
    if (pn)
        *pn = P;
    memset(&M, 0, sizeof(M));
    const fd_entry *L = &fd_table[fd];
    if (L->local_port && L->bind_addr.s_addr != any_addr.s_addr && L->bind_addr.s_addr != no_addr.s_addr) {
        /* a listener bound to one address and port accepts on exactly those */
        M.sin_family = AF_INET;
        M.sin_addr = L->bind_addr;
        M.sin_port = htons(L->local_port);
    } else {
        Slen = sizeof(M);
        getsockname(sock, (struct sockaddr *)&M, &Slen);
    }
    if (me)
        *me = M;
    fd_open(sock, FD_SOCKET, nullptr);
    fdNoteFixed(sock, "HTTP Request");
    fd_entry *F = &fd_table[sock];
    commUseSocketMethods(F);
    F->flags.close_on_exec = 1;
    F->flags.nonblocking = 1;
    /* the longest dotted quad and its NUL fill the field exactly */
    static_assert(sizeof(F->ipaddr) >= INET_ADDRSTRLEN, "the peer's address fits its field");
    commInetText(P.sin_addr, F->ipaddr);
    F->remote_port = ntohs(P.sin_port);
    F->local_port = ntohs(M.sin_port);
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

unsigned int
commPendingEvents(comm_pending pending, unsigned int own)
{
    switch (pending) {
    case COMM_PENDING_WANTS_READ:
        return COMM_SELECT_READ;
    case COMM_PENDING_WANTS_WRITE:
        return COMM_SELECT_WRITE;
    case COMM_PENDING_NOW:
        return COMM_SELECT_READ | COMM_SELECT_WRITE;
    case COMM_PENDING_NORMAL:
        break;
    }
    return own;
}

/*
 * The three below run several times for every request.  Their usual call,
 * on an open descriptor with tracing off, is a leaf: anything else (a bad
 * descriptor to report, a trace to print) goes through the checked twin,
 * whose calls would otherwise give every call a frame.
 */
/* The interest of a descriptor known to be open, from its handlers and states. */
static inline void
commUpdateEventsOn(fd_entry *F, int fd)
{
    unsigned int need = 0;
    if (F->read_handler && !F->flags.backoff)
        need |= commPendingEvents(F->read_pending, COMM_SELECT_READ);
    /* a write comm_write left to its unasked try is entered by the try */
    if (F->write_handler && !F->flags.write_unsynced)
        need |= commPendingEvents(F->write_pending, COMM_SELECT_WRITE);
    const unsigned int want = ((need & COMM_SELECT_READ) ? 1u : 0u) | ((need & COMM_SELECT_WRITE) ? 2u : 0u);
    /* the usual call asks for what the sets hold already */
    if (want == F->interest)
        return;
    commSetEvents(fd, (need & COMM_SELECT_READ) != 0, (need & COMM_SELECT_WRITE) != 0);
}

[[gnu::noinline, gnu::cold]] static void
commUpdateEventsChecked(int fd)
{
    fd_entry *F = &fd_table[fd];
    tassert(F->flags.open);
    commUpdateEventsOn(F, fd);
}

void
commUpdateEvents(int fd)
{
    fd_entry *F = &fd_table[fd];
    if (!F->flags.open) [[unlikely]]
        return commUpdateEventsChecked(fd);
    commUpdateEventsOn(F, fd);
}

/* The handlers of type set as asked, on a descriptor known to be open. */
static inline void
commSetSelectOn(fd_entry *F, int fd, unsigned int type, CommIoHandler *handler, void *client_data, time_t timeout)
{
    if (type & COMM_SELECT_READ) {
        F->read_handler = handler;
        F->read_data = client_data;
        if (!handler)
            F->read_pending = COMM_PENDING_NORMAL;
    }
    if (type & COMM_SELECT_WRITE) {
        F->flags.write_unsynced = 0;
        F->write_handler = handler;
        F->write_data = client_data;
        if (!handler)
            F->write_pending = COMM_PENDING_NORMAL;
    }
    if (timeout)
        F->timeout = tenvo_curtime + timeout;
    commUpdateEvents(fd);
}

[[gnu::noinline, gnu::cold]] static void
commSetSelectChecked(int fd, unsigned int type, CommIoHandler *handler, void *client_data, time_t timeout)
{
    tassert_or_return(fd >= 0 && fd < Tenvo_MaxFD);
    fd_entry *F = &fd_table[fd];
    tassert_or_return(F->flags.open);
    debug(5, 5) ("commSetSelect: FD %d type %d\n", fd, (int)type);
    commSetSelectOn(F, fd, type, handler, client_data, timeout);
}

void
commSetSelect(int fd, unsigned int type, CommIoHandler *handler, void *client_data, time_t timeout)
{
    if ((unsigned)fd >= (unsigned)Tenvo_MaxFD || !fd_table[fd].flags.open || do_debug(5, 5)) [[unlikely]]
        return commSetSelectChecked(fd, type, handler, client_data, timeout);
    commSetSelectOn(&fd_table[fd], fd, type, handler, client_data, timeout);
}

/* The timeout set as asked on a descriptor in the table. */
static inline time_t
commSetTimeoutOn(fd_entry *F, int timeout, CommIoHandler *handler, void *data)
{
    if (timeout < 0) {
        F->timeout_handler = nullptr;
        F->timeout_data = nullptr;
        return F->timeout = 0;
    }
    if (handler || data) {
        F->timeout_handler = handler;
        F->timeout_data = data;
    }
    return F->timeout = tenvo_curtime + (time_t)timeout;
}

[[gnu::noinline, gnu::cold]] static time_t
commSetTimeoutChecked(int fd, int timeout, CommIoHandler *handler, void *data)
{
    debug(5, 3) ("commSetTimeout: FD %d timeout %d\n", fd, timeout);
    tassert_or_return_val(fd >= 0, 0);
    tassert_or_return_val(fd < Tenvo_MaxFD, 0);
    fd_entry *F = &fd_table[fd];
    tassert(F->flags.open);
    if (timeout >= 0)
        tassert(handler || F->timeout_handler);
    return commSetTimeoutOn(F, timeout, handler, data);
}

time_t
commSetTimeout(int fd, int timeout, CommIoHandler *handler, void *data)
{
    if ((unsigned)fd >= (unsigned)Tenvo_MaxFD || do_debug(5, 3)) [[unlikely]]
        return commSetTimeoutChecked(fd, timeout, handler, data);
    fd_entry *F = &fd_table[fd];
    if (!F->flags.open || (timeout >= 0 && !handler && !F->timeout_handler)) [[unlikely]]
        return commSetTimeoutChecked(fd, timeout, handler, data);
    return commSetTimeoutOn(F, timeout, handler, data);
}

void
commSetDefer(int fd, CommDeferCheck *func, void *data)
{
    fd_entry *F = &fd_table[fd];
    F->defer_check = func;
    F->defer_data = data;
}

/* Close handlers */

/* A record for a new close handler: one of the descriptor's own while one
 * is free, else one from the pool. */
static close_handler *
commCloseHandlerNew(fd_entry *F)
{
    const unsigned int free_slots = ~(unsigned int)F->close_slots_used & ((1u << FD_CLOSE_SLOTS) - 1u);
    if (free_slots) {
        const int i = __builtin_ctz(free_slots);
        F->close_slots_used = (unsigned char)(F->close_slots_used | (1u << i));
        return &F->close_slots[i];
    }
    return static_cast<close_handler *>(memPoolAlloc(conn_close_pool));
}

static void
commCloseHandlerRelease(fd_entry *F, close_handler *ch)
{
    /* compared as addresses: a pool record lies outside the array */
    const uintptr_t at = reinterpret_cast<uintptr_t>(ch);
    const uintptr_t first = reinterpret_cast<uintptr_t>(&F->close_slots[0]);
    if (at >= first && at < first + sizeof(F->close_slots)) {
        const unsigned int i = (unsigned int)((at - first) / sizeof(close_handler));
        F->close_slots_used = (unsigned char)(F->close_slots_used & ~(1u << i));
        return;
    }
    memPoolFree(conn_close_pool, ch);
}

void
comm_add_close_handler(int fd, CommIoHandler *handler, void *data)
{
    debug(5, 5) ("comm_add_close_handler: FD %d, handler=%p, data=%p\n", fd, reinterpret_cast<void *>(handler), data);
    fd_entry *F = &fd_table[fd];
    for (close_handler *c = F->close_handlers; c; c = c->next)
        tassert(c->handler != handler || c->data != data);
    close_handler *newch = commCloseHandlerNew(F);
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
    tassert_or_return(p != NULL);
    if (last)
        last->next = p->next;
    else
        F->close_handlers = p->next;
    cbdataUnlock(p->data);
    commCloseHandlerRelease(F, p);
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
        commCloseHandlerRelease(F, ch);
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
    state->iov = nullptr;
    state->iovcnt = 0;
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

/* Gathered pieces at most handed to one writev: far above what one write
 * of this proxy holds, far below the system's limit. */
#define COMM_WRITEV_MAX 128

/*
 * One write of what is left of the pending write: the buffer from its
 * offset, or the pieces of a gathered write from the piece holding the
 * offset on.  The result as write(2) gives it.
 */
static int
commWriteSome(int fd, CommWriteStateData *state)
{
    size_t nleft = state->size - state->offset;
    if (state->iov == nullptr) {
        int chunk = (int)std::min<size_t>(nleft, INT_MAX);
        return fd_table[fd].write_method(fd, state->buf + state->offset, chunk);
    }
    struct iovec v[COMM_WRITEV_MAX];
    int n = 0;
    size_t skip = state->offset;
    size_t total = 0;
    for (int i = 0; i < state->iovcnt && n < COMM_WRITEV_MAX && total < (size_t)INT_MAX; i++) {
        const struct iovec *p = &state->iov[i];
        if (skip >= p->iov_len) {
            skip -= p->iov_len;
            continue;
        }
        v[n].iov_base = static_cast<char *>(p->iov_base) + skip;
        v[n].iov_len = std::min(p->iov_len - skip, (size_t)INT_MAX - total);
        total += v[n].iov_len;
        skip = 0;
        n++;
    }
    return (int)writev(fd, v, n);
}

/*
 * Writes begun since the loop last ran them.  A socket is nearly always
 * writable when a write begins, so the loop first tries each one once,
 * unasked, before it waits: one that goes out whole is called back
 * without a readiness round (and its write interest never reaches the
 * epoll set); one that does not waits for readiness as usual.  TLS
 * descriptors always wait.
 */
static int *write_soon = nullptr;
static unsigned char *write_soon_listed = nullptr;
int comm_writes_listed = 0;
/* Writes listed for the end of the pass (comm_write_mbuf_pass_end): tried
 * after every ready descriptor's handler, not after their own. */
static int *write_late = nullptr;
int comm_writes_late = 0;
/* Set by a handler for the writes it begins (commLeaveWritesToPassEnd);
 * the loop clears it when the handler returns. */
int comm_writes_to_pass_end = 0;

static void commHandleWrite(int fd, void *data);

/* Whether fd will be tried (it is listed, or was already); late: at the
 * end of the pass. */
static bool
commWriteSoon(int fd, bool late)
{
    if (write_soon == nullptr) {
        write_soon = static_cast<int *>(xcalloc(Tenvo_MaxFD, sizeof(int)));
        write_late = static_cast<int *>(xcalloc(Tenvo_MaxFD, sizeof(int)));
        write_soon_listed = static_cast<unsigned char *>(xcalloc(Tenvo_MaxFD, 1));
    }
    if (fd < 0 || fd >= Tenvo_MaxFD)
        return false;
    if (write_soon_listed[fd])
        return true;
    late = late || comm_writes_to_pass_end;
    int *list = late ? write_late : write_soon;
    int *count = late ? &comm_writes_late : &comm_writes_listed;
    if (*count >= Tenvo_MaxFD)
        return false;
    write_soon_listed[fd] = 1;
    list[(*count)++] = fd;
    return true;
}

/* A write the try leaves waiting: its interest reaches the sets now. */
static void
commTryWriteWaits(int fd)
{
    fd_entry *F = &fd_table[fd];
    if (F->flags.write_unsynced) {
        F->flags.write_unsynced = 0;
        commUpdateEvents(fd);
    }
}

/* One unasked attempt at fd's pending write; errors are left to the handler. */
static void
commTryWrite(int fd)
{
    fd_entry *F = &fd_table[fd];
    CommWriteStateData *state = &F->rwstate;
    if (!F->flags.open)
        return;
    if (F->flags.closing || F->ssl || !state->valid || F->write_handler != commHandleWrite) {
        commTryWriteWaits(fd);
        return;
    }
    size_t nleft = state->size - state->offset;
    if (nleft == 0) {
        commTryWriteWaits(fd);
        return;
    }
    int len = commWriteSome(fd, state);
    statCounter.syscalls.sock.writes++;
    if (len <= 0) {
        commTryWriteWaits(fd);
        return;
    }
    fd_bytes(fd, len, FD_WRITE);
    debug(5, 5) ("commTryWrite: FD %d: wrote %d of %ld\n", fd, len, (long)nleft);
    state->offset += (size_t)len;
    if (state->offset < state->size) {
        commTryWriteWaits(fd);
        return;
    }
    if (F->flags.write_unsynced) {
        /* the sets never heard of this write: only the handler goes */
        F->flags.write_unsynced = 0;
        F->write_handler = nullptr;
        F->write_data = nullptr;
        F->write_pending = COMM_PENDING_NORMAL;
    } else {
        commSetSelect(fd, COMM_SELECT_WRITE, nullptr, nullptr, 0);
    }
    CommWriteStateCallbackAndFree(fd, COMM_OK);
}

int
commWritesPending(void)
{
    return comm_writes_listed + comm_writes_late;
}

/* Tries the writes on one list; those their callbacks begin wait for the next round. */
[[gnu::always_inline]] static inline int
commRunWriteList(int *list, int *count)
{
    const int n = *count;
    if (n == 0)
        return 0;
    for (int i = 0; i < n; i++) {
        if (list[i] < 0)
            continue; /* closed after it was listed */
        write_soon_listed[list[i]] = 0;
        commTryWrite(list[i]);
    }
    *count -= n;
    if (*count)
        memmove(list, list + n, (size_t)*count * sizeof(int));
    return n;
}

/*
 * A descriptor closed while its write is listed leaves the lists: the
 * number may come back for another connection within the pass, whose
 * writes then take their own turn, not the closed one's.  The entry is
 * blanked, not removed, since a list may be being run.
 */
static void
commForgetListedWrite(int fd)
{
    if (write_soon_listed == nullptr || !write_soon_listed[fd])
        return;
    write_soon_listed[fd] = 0;
    for (int *list : {write_soon, write_late}) {
        const int count = list == write_soon ? comm_writes_listed : comm_writes_late;
        for (int i = 0; i < count; i++) {
            if (list[i] == fd) {
                list[i] = -1;
                return;
            }
        }
    }
}

int
commRunListedWrites(void)
{
    return commRunWriteList(write_soon, &comm_writes_listed);
}

void
commLeaveWritesToPassEnd(void)
{
    comm_writes_to_pass_end = 1;
}

int
commRunBothWriteLists(void)
{
    const int n = commRunWriteList(write_soon, &comm_writes_listed);
    return n + commRunWriteList(write_late, &comm_writes_late);
}

/* Descriptors whose read handler commHandOverRead ended with the interest left in place. */
static int *read_handed = nullptr;
static unsigned char *read_handed_listed = nullptr;
static int n_read_handed = 0;

void
commHandOverRead(int fd)
{
    tassert_or_return(fd >= 0 && fd < Tenvo_MaxFD);
    fd_entry *F = &fd_table[fd];
    tassert_or_return(F->flags.open);
    F->read_handler = nullptr;
    F->read_data = nullptr;
    F->read_pending = COMM_PENDING_NORMAL;
    /* the sets hold no read interest: nothing is left to drop */
    if (!(F->interest & 1u))
        return;
    if (read_handed == nullptr) {
        read_handed = static_cast<int *>(xcalloc(Tenvo_MaxFD, sizeof(int)));
        read_handed_listed = static_cast<unsigned char *>(xcalloc(Tenvo_MaxFD, 1));
    }
    if (read_handed_listed[fd])
        return;
    if (n_read_handed >= Tenvo_MaxFD) {
        commUpdateEvents(fd);
        return;
    }
    read_handed_listed[fd] = 1;
    read_handed[n_read_handed++] = fd;
}

void
commSyncHandedOver(void)
{
    /* a descriptor closed since has left the sets with its close; one whose
     * number was opened again is brought in line with its new handlers */
    for (int i = 0; i < n_read_handed; i++) {
        const int fd = read_handed[i];
        read_handed_listed[fd] = 0;
        if (fd_table[fd].flags.open)
            commUpdateEvents(fd);
    }
    n_read_handed = 0;
}

static void
commHandleWrite(int fd, void *data)
{
    (void)data;
    fd_entry *F = &fd_table[fd];
    CommWriteStateData *state = &F->rwstate;
    tassert_or_return(state->valid);
    debug(5, 5) ("commHandleWrite: FD %d: off %ld, sz %ld.\n", fd, (long)state->offset, (long)state->size);
    size_t nleft = state->size - state->offset;
    int len = commWriteSome(fd, state);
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
        } else if (ignoreErrno(errno) || (errno == ENOTCONN && F->ssl)) {
            /* A TLS write before the handshake is done waits for it. */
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

static void commWriteBegin(int fd, const char *buf, size_t size, CommWriteCallback *handler, void *handler_data,
                           FREE *free_func, bool late);

void
comm_write(int fd, const char *buf, size_t size, CommWriteCallback *handler, void *handler_data, FREE *free_func)
{
    commWriteBegin(fd, buf, size, handler, handler_data, free_func, false);
}

static void
commWriteBegin(int fd, const char *buf, size_t size, CommWriteCallback *handler, void *handler_data, FREE *free_func,
               bool late)
{
    CommWriteStateData *state = &fd_table[fd].rwstate;
    debug(5, 5) ("comm_write: FD %d: sz %d: hndl %p: data %p.\n", fd, (int)size, reinterpret_cast<void *>(handler), handler_data);
    if (fd_table[fd].flags.closing) {
        /*
         * Started by a close handler of this descriptor (an owner told of an
         * abort answers on the connection being closed): the pending write was
         * already failed, so this one could never be made nor called back.
         * Its buffer goes now and no hold is taken on its data, which would
         * otherwise never be freed.
         */
        debug(5, 3) ("comm_write: FD %d is closing: write dropped\n", fd);
        if (free_func)
            free_func(const_cast<char *>(buf));
        return;
    }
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
    state->iov = nullptr;
    state->iovcnt = 0;
    state->valid = 1;
    cbdataLock(handler_data);
    fd_entry *F = &fd_table[fd];
    if (!F->ssl && F->flags.open && commWriteSoon(fd, late)) {
        /*
         * Tried before the loop next waits: a write that goes out whole
         * then (nearly every one) never touches the interest sets, and
         * one that does not is entered there by the try.
         */
        F->write_handler = commHandleWrite;
        F->write_data = nullptr;
        F->flags.write_unsynced = 1;
        return;
    }
    commSetSelect(fd, COMM_SELECT_WRITE, commHandleWrite, nullptr, 0);
}

void
comm_write_mbuf(int fd, MemBuf *mb, CommWriteCallback *handler, void *handler_data)
{
    comm_write(fd, mb->buf, (size_t)mb->size, handler, handler_data, memBufFreeFunc(mb));
}

void
comm_write_mbuf_pass_end(int fd, MemBuf *mb, CommWriteCallback *handler, void *handler_data)
{
    commWriteBegin(fd, mb->buf, (size_t)mb->size, handler, handler_data, memBufFreeFunc(mb), true);
}

void
comm_writev(int fd, const struct iovec *iov, int iovcnt, CommWriteCallback *handler, void *handler_data,
            char *holder, FREE *free_func)
{
    size_t size = 0;
    for (int i = 0; i < iovcnt; i++)
        size += iov[i].iov_len;
    /* TLS writes one buffer at a time */
    tassert(!fd_table[fd].ssl);
    /* on a closing descriptor the write is dropped and holder freed at once */
    const int dropped = fd_table[fd].flags.closing;
    comm_write(fd, holder, size, handler, handler_data, free_func);
    if (!dropped) {
        CommWriteStateData *state = &fd_table[fd].rwstate;
        state->iov = iov;
        state->iovcnt = iovcnt;
    }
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
    tassert_or_return(fd >= 0);
    tassert_or_return(fd < Tenvo_MaxFD);
    fd_entry *F = &fd_table[fd];
    if (F->flags.closing)
        return;
    if (shutting_down && (!F->flags.open || F->type == FD_FILE))
        return;
    tassert(F->flags.open);
    tassert(F->type != FD_FILE);
    F->flags.closing = 1;
    CommWriteStateCallbackAndFree(fd, COMM_ERR_CLOSING);
    commForgetListedWrite(fd);
    pconnNoteClose(fd);
    commCallCloseHandlers(fd);
    if (F->uses)
        pconnHistCount(PCONN_HIST_SERVER, F->uses);
    if (F->ssl) {
        if (!F->flags.close_request) {
            /* A graceful TLS close; the descriptor stays until it ends.
             * The close handlers have let the owners go, so nothing of
             * theirs may run meanwhile: their read handler and deferral
             * test go now, and the descriptor only waits for the close. */
            F->flags.close_request = 1;
            commSetSelect(fd, COMM_SELECT_READ, nullptr, nullptr, 0);
            commSetDefer(fd, nullptr, nullptr);
            F->flags.backoff = 0;
            if (F->slow_slot)
                commRemoveSlow(fd);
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

/* Outgoing connect with retries */

/* One connect in progress, from the name lookup to the callback. */
struct ConnectStateData {
    char *host;
    unsigned short port;
    struct sockaddr_in target;   /* of the current attempt */
    CommConnectCallback *callback;
    void *data;                  /* locked while the connect is in progress */
    struct in_addr picked_addr;
    int fd;
    int tries;                   /* failed attempts so far */
    int addrcount;
    time_t attempt_start;        /* when the latest lookup answered */
};

CBDATA_TYPE(ConnectStateData);

static IPH commConnectDnsHandle;
static void commConnectHandle(int fd, void *data);
static void commConnectFree(int fd, void *data);

static void
commConnectInitType(void)
{
    CBDATA_INIT_TYPE(ConnectStateData);
}

void
commConnectStart(int fd, const char *host, unsigned short port, CommConnectCallback *callback, void *data)
{
    ConnectStateData *cs = cbdataAlloc(ConnectStateData);
    debug(5, 3) ("commConnectStart: FD %d, %s:%d\n", fd, host, (int)port);
    cs->host = xstrdup(host);
    cs->port = port;
    memset(&cs->target, 0, sizeof(cs->target));
    cs->callback = callback;
    cs->data = data;
    cs->picked_addr.s_addr = INADDR_ANY;
    cs->fd = fd;
    cs->tries = 0;
    cs->addrcount = 0;
    cs->attempt_start = 0;
    cbdataLock(cs->data);
    comm_add_close_handler(fd, commConnectFree, cs);
    ipcache_nbgethostbyname(host, commConnectDnsHandle, cs);
}

static void
commConnectStateFree(ConnectStateData *cs)
{
    xfree(cs->host);
    cs->host = nullptr;
    cbdataFree(cs);
}

/* Ends the connect and calls back while the caller's data is valid. */
static void
commConnectCallback(ConnectStateData *cs, int status)
{
    CommConnectCallback *callback = cs->callback;
    void *data = cs->data;
    int fd = cs->fd;
    comm_remove_close_handler(fd, commConnectFree, cs);
    cs->callback = nullptr;
    cs->data = nullptr;
    /* A timeout the caller set for the connect ends with it. */
    commSetTimeout(fd, -1, nullptr, nullptr);
    commConnectStateFree(cs);
    if (cbdataValid(data))
        callback(fd, status, data);
    cbdataUnlock(data);
}

/* The descriptor closed while the connect was in progress: no callback. */
static void
commConnectFree(int fd, void *data)
{
    ConnectStateData *cs = cbdataCast(ConnectStateData, data);
    debug(5, 3) ("commConnectFree: FD %d\n", fd);
    if (cs->data)
        cbdataUnlock(cs->data);
    cs->data = nullptr;
    commConnectStateFree(cs);
}

static void
commConnectDnsHandle(const ipcache_addrs *ia, void *data)
{
    ConnectStateData *cs = cbdataCast(ConnectStateData, data);
    if (ia == nullptr) {
        debug(5, 3) ("commConnectDnsHandle: Unknown host: %s\n", cs->host);
        if (!dns_error_message) {
            dns_error_message = "Unknown DNS error";
            debug(5, 1) ("commConnectDnsHandle: Bad dns_error_message\n");
        }
        commConnectCallback(cs, COMM_ERR_DNS);
        return;
    }
    tassert(ia->cur < ia->count);
    if (ia->cur >= ia->count) {
        commConnectCallback(cs, COMM_ERR_DNS);
        return;
    }
    cs->picked_addr = ia->in_addrs[ia->cur];
    /* The next connect to this host starts at another address. */
    if (Config.balance_on_multiple_ip)
        ipcacheCycleAddr(cs->host, nullptr);
    cs->addrcount = ia->count;
    cs->attempt_start = tenvo_curtime;
    memset(&cs->target, 0, sizeof(cs->target));
    cs->target.sin_family = AF_INET;
    cs->target.sin_addr = cs->picked_addr;
    cs->target.sin_port = htons(cs->port);
    commConnectHandle(cs->fd, cs);
}

/*
 * Replaces the socket by a fresh one under the same descriptor number, so
 * that the caller's descriptor and its record (note, handlers, timeout,
 * close handlers) stay.  1 when a retry may go ahead.
 */
static int
commResetFD(ConnectStateData *cs)
{
    if (!cbdataValid(cs->data))
        return 0;
    statCounter.syscalls.sock.sockets++;
    int fd2 = socket(AF_INET, SOCK_STREAM, 0);
    if (fd2 < 0) {
        int e = errno;
        debug(5, 0) ("commResetFD: socket: %s\n", xstrerror());
        if (e == ENFILE || e == EMFILE)
            fdAdjustReserved();
        return 0;
    }
    commForgetEvents(cs->fd);
    if (dup2(fd2, cs->fd) < 0) {
        int e = errno;
        debug(5, 0) ("commResetFD: dup2: %s\n", xstrerror());
        if (e == ENFILE || e == EMFILE)
            fdAdjustReserved();
        close(fd2);
        return 0;
    }
    close(fd2);
    fd_entry *F = &fd_table[cs->fd];
    F->flags.connect_started = 0;
    /* As comm_open: a socket opened without an address stays unbound. */
    if (F->bind_addr.s_addr != no_addr.s_addr || F->local_port) {
        struct in_addr bind_addr = F->bind_addr.s_addr != no_addr.s_addr ? F->bind_addr : any_addr;
        if (commBind(cs->fd, bind_addr, F->local_port) != COMM_OK) {
            debug(5, 0) ("commResetFD: bind: %s\n", xstrerror());
            return 0;
        }
    }
    if (F->flags.close_on_exec)
        commSetCloseOnExec(cs->fd);
    if (F->flags.nonblocking)
        commSetNonBlocking(cs->fd);
    if (F->flags.nodelay)
        commSetTcpNoDelay(cs->fd);
    commUpdateEvents(cs->fd);
    if (Config.tcp_recv_bufsize > 0)
        commSetTcpRcvbuf(cs->fd, (int)std::min<int64_t>(Config.tcp_recv_bufsize, INT_MAX));
    return 1;
}

static int
commRetryConnect(ConnectStateData *cs)
{
    tassert(cs->addrcount > 0);
    if (cs->addrcount == 1) {
        if (cs->tries >= Config.maximum_single_addr_tries)
            return 0;
        if (tenvo_curtime - cs->attempt_start > Config.connect_timeout)
            return 0;
    } else {
        /* About one attempt per address. */
        if (cs->tries > cs->addrcount)
            return 0;
    }
    return commResetFD(cs);
}

static void
commReconnect(void *data)
{
    ConnectStateData *cs = cbdataCast(ConnectStateData, data);
    ipcache_nbgethostbyname(cs->host, commConnectDnsHandle, cs);
}

static void
commConnectHandle(int fd, void *data)
{
    ConnectStateData *cs = cbdataCast(ConnectStateData, data);
    switch (comm_connect_addr(fd, &cs->target)) {
    case COMM_INPROGRESS:
        debug(5, 5) ("commConnectHandle: FD %d: COMM_INPROGRESS\n", fd);
        commSetSelect(fd, COMM_SELECT_WRITE, commConnectHandle, cs, 0);
        break;
    case COMM_OK:
        ipcacheMarkGoodAddr(cs->host, cs->target.sin_addr);
        commConnectCallback(cs, COMM_OK);
        break;
    default:
        cs->tries++;
        ipcacheMarkBadAddr(cs->host, cs->target.sin_addr);
        if (Config.test_reachability)
            netdbDeleteAddrNetwork(cs->target.sin_addr);
        if (commRetryConnect(cs))
            eventAdd("commReconnect", commReconnect, cs, cs->addrcount == 1 ? 0.05 : 0.0, 0);
        else
            commConnectCallback(cs, COMM_ERR_CONNECT);
        break;
    }
}

int
comm_connect_addr(int sock, const struct sockaddr_in *address)
{
    fd_entry *F = &fd_table[sock];
    tassert(ntohs(address->sin_port) != 0);
    int err = 0;
    errno = 0;
    if (!F->flags.connect_started) {
        F->flags.connect_started = 1;
        statCounter.syscalls.sock.connects++;
        if (connect(sock, (const struct sockaddr *)address, sizeof(*address)) < 0) {
            err = errno;
            debug(5, 9) ("connect FD %d: %s\n", sock, xstrerror());
        }
    } else {
        int pending = 0;
        socklen_t errlen = sizeof(pending);
        if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &pending, &errlen) == 0)
            err = pending;
    }
    int status;
    if (err == 0 || err == EISCONN)
        status = COMM_OK;
    else if (ignoreErrno(err))
        status = COMM_INPROGRESS;
    else {
        errno = err;
        return COMM_ERROR;
    }
    xstrncpy(F->ipaddr, inet_ntoa(address->sin_addr), sizeof(F->ipaddr));
    F->remote_port = ntohs(address->sin_port);
    if (status == COMM_OK)
        debug(5, 10) ("comm_connect_addr: FD %d connected to %s:%d\n", sock, F->ipaddr, (int)F->remote_port);
    else
        debug(5, 10) ("comm_connect_addr: FD %d connection pending\n", sock);
    errno = err;
    return status;
}
