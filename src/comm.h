/*
 * The socket layer: non-blocking sockets recorded in the descriptor table,
 * bind, listen and accept, datagrams, background writes of whole buffers,
 * one timeout per descriptor, and closes that every interested party
 * learns of through close handlers, exactly once.
 */
#ifndef TENVO_COMM_H
#define TENVO_COMM_H

#include <cstddef>
#include <ctime>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "fd.h"

struct MemBuf;

#define COMM_OK (0)
#define COMM_ERROR (-1)
#define COMM_NOMESSAGE (-3)
#define COMM_TIMEOUT (-4)
#define COMM_SHUTDOWN (-5)
#define COMM_INPROGRESS (-6)
#define COMM_ERR_CONNECT (-7)
#define COMM_ERR_DNS (-8)
#define COMM_ERR_CLOSING (-9)

/* Flags of comm_open. */
#define COMM_NONBLOCKING 0x01
#define COMM_NOCLOEXEC 0x02
#define COMM_REUSEADDR 0x04

/* Handler type bits of commSetSelect. */
#define COMM_SELECT_READ (0x1)
#define COMM_SELECT_WRITE (0x2)

void comm_init(void);
int comm_open(int sock_type, int proto, struct in_addr addr, unsigned short port, int flags, const char *note);
int comm_openex(int sock_type, int proto, struct in_addr addr, unsigned short port, int flags, unsigned char tos, const char *note);
int comm_listen(int fd);
int comm_accept(int fd, struct sockaddr_in *peer, struct sockaddr_in *me);
/*
 * The text inet_ntoa gives for addr, written into buf (INET_ADDRSTRLEN
 * bytes) without the formatted print inet_ntoa goes through, which cost
 * more than the rest of an accept; returns buf.
 */
const char *commInetText(struct in_addr addr, char *buf);
unsigned short comm_local_port(int fd);
int comm_udp_sendto(int fd, const struct sockaddr_in *to_addr, socklen_t addr_len, const void *buf, size_t len);
int commBind(int s, struct in_addr in_addr, unsigned short port);

void comm_close(int fd);
void comm_reset_close(int fd);
void comm_add_close_handler(int fd, CommIoHandler *handler, void *data);
void comm_remove_close_handler(int fd, CommIoHandler *handler, void *data);

void commSetSelect(int fd, unsigned int type, CommIoHandler *handler, void *client_data, time_t timeout);
time_t commSetTimeout(int fd, int timeout, CommIoHandler *handler, void *data);
void commSetDefer(int fd, CommDeferCheck *func, void *data);
/*
 * The readiness (COMM_SELECT_READ, COMM_SELECT_WRITE bits) that a handler
 * registered in direction own waits for in the pending state: both the
 * interest computation and the loop's dispatch read it from here.
 */
unsigned int commPendingEvents(comm_pending pending, unsigned int own);
/* Recomputes the descriptor's select interest from its handlers and states. */
void commUpdateEvents(int fd);

/* The loop's unasked first attempt at the writes begun since it last
 * looked; commRunPendingWrites returns how many it tried. */
int commWritesPending(void);
/* The writes waiting for their try (comm.cc). */
extern int comm_writes_listed;
int commRunListedWrites(void);
/* The writes left for the end of the pass (comm.cc). */
extern int comm_writes_late;
int commRunBothWriteLists(void);
/* Asked after every handler the loop calls, and nearly always with nothing
 * listed: that answer needs no call. */
static inline int
commRunPendingWrites(void)
{
    return comm_writes_listed ? commRunListedWrites() : 0;
}
/*
 * Leaves the writes the running handler begins to the end of the loop's
 * pass, as comm_write_mbuf_pass_end does for one write: a handler that
 * answers for a server (a miss's reply) then sends its answers with the
 * pass's others.  The loop ends it when the handler returns.
 */
void commLeaveWritesToPassEnd(void);
extern int comm_writes_to_pass_end;
/* What the loop does when a handler returns: its writes go now, unless it
 * left them to the end of the pass. */
static inline int
commHandlerReturned(void)
{
    comm_writes_to_pass_end = 0;
    return commRunPendingWrites();
}
/* The listed writes and those left for the end of the pass: the loop runs
 * them before it waits and when its pass is done. */
static inline int
commRunAllPendingWrites(void)
{
    comm_writes_to_pass_end = 0;
    return comm_writes_listed || comm_writes_late ? commRunBothWriteLists() : 0;
}
/*
 * Ends fd's read handler for an owner that sets its own next, as a pooled
 * connection taken up does: the read interest is left to the loop, which
 * drops it before it next waits unless a handler was set again by then.
 * Dropped and asked for again at once, it would cost two interest changes.
 */
void commHandOverRead(int fd);
/* What commHandOverRead left: the loop calls it before it waits. */
void commSyncHandedOver(void);
void comm_write(int fd, const char *buf, size_t size, CommWriteCallback *handler, void *handler_data, FREE *free_func);
/* Writes the MemBuf's content; its storage passes to this layer. */
void comm_write_mbuf(int fd, MemBuf *mb, CommWriteCallback *handler, void *handler_data);
/*
 * The same, tried when the loop's pass is done rather than after the
 * handler that began it: the requests a pass sends one server go out
 * together, and the server, woken once for them, answers them together,
 * while the replies the pass begins for clients still leave at once.
 */
void comm_write_mbuf_pass_end(int fd, MemBuf *mb, CommWriteCallback *handler, void *handler_data);
/*
 * Writes the pieces iov[0..iovcnt) in order as one write, without
 * gathering them first.  holder owns the pieces (and iov itself): they stay
 * untouched until free_func(holder) is called, which always happens, once.
 * Not for TLS descriptors.
 */
void comm_writev(int fd, const struct iovec *iov, int iovcnt, CommWriteCallback *handler, void *handler_data,
                 char *holder, FREE *free_func);

int commSetNonBlocking(int fd);
int commUnsetNonBlocking(int fd);
void commSetCloseOnExec(int fd);
void commSetTcpNoDelay(int fd);
void commSetNoLinger(int fd);
void commSetReuseAddr(int fd);
void commSetTcpRcvbuf(int fd, int size);

int ignoreErrno(int ierrno);

/* Outcome of commConnectStart: COMM_OK, COMM_ERR_DNS or COMM_ERR_CONNECT. */
typedef void CommConnectCallback(int fd, int status, void *data);
/*
 * Connects the open socket fd to host and port in the background, with
 * retries on other addresses or after a pause; the callback is called once,
 * unless fd is closed first.
 */
void commConnectStart(int fd, const char *host, unsigned short port, CommConnectCallback *callback, void *data);
/* One step of a non-blocking connect: COMM_OK, COMM_INPROGRESS or COMM_ERROR. */
int comm_connect_addr(int sock, const struct sockaddr_in *address);
void commCloseAllSockets(void);

#endif
