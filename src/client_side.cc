#include "client_side.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>

#include "cache_cf.h"
#include "comm.h"
#include "debug.h"
#include "fd.h"
#include "globals.h"
#include "tools.h"
#include "util.h"

/*
 * Accepted connections: the request reader comes with the client side.
 * Until then a connection is accepted and closed at once, so that clients
 * see the port answer instead of a refusal.
 */
static void
httpAccept(int sock, void *data)
{
    commSetSelect(sock, COMM_SELECT_READ, httpAccept, data, 0);
    for (int max = 10; max > 0; max--) {
        struct sockaddr_in peer, me;
        int fd = comm_accept(sock, &peer, &me);
        if (fd < 0) {
            if (!ignoreErrno(errno))
                debug(50, 1) ("httpAccept: FD %d: accept failure: %s\n", sock, xstrerror());
            break;
        }
        debug(33, 2) ("httpAccept: FD %d: accepted %s:%d, closing: requests are not served yet\n", fd,
                      inet_ntoa(peer.sin_addr), (int)ntohs(peer.sin_port));
        comm_close(fd);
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
        debug(1, 1) ("Accepting %s HTTP connections at %s, port %d, FD %d.\n",
                     s->transparent ? "transparently proxied" : s->accel ? "accelerated" : "proxy",
                     inet_ntoa(s->s.sin_addr), (int)ntohs(s->s.sin_port), fd);
        HttpSockets[NHttpSockets++] = fd;
    }
}

void
clientOpenListenSockets(void)
{
    clientHttpConnectionsOpen();
    /* HTTPS ports open here once TLS server contexts exist. */
    if (NHttpSockets < 1)
        fatal("Cannot open HTTP Port");
}

void
clientHttpConnectionsClose(void)
{
    for (int i = 0; i < NHttpSockets; i++) {
        if (HttpSockets[i] >= 0) {
            debug(1, 1) ("FD %d Closing HTTP connection\n", HttpSockets[i]);
            comm_close(HttpSockets[i]);
            HttpSockets[i] = -1;
        }
    }
    NHttpSockets = 0;
}
