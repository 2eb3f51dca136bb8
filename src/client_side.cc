#include "client_side.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "comm.h"
#include "debug.h"
#include "fd.h"
#include "globals.h"
#include "ssl_support.h"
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

/*
 * HTTPS connections get their TLS handshake, so that clients can tell the
 * port's certificate and its demands on theirs; with no request reader
 * yet the connection is then closed (through the TLS close).
 */
static void
httpsHandshake(int fd, void *data)
{
    (void)data;
    SSL *ssl = fd_table[fd].ssl;
    ERR_clear_error();
    int ret = SSL_accept(ssl);
    if (ret > 0) {
        debug(83, 2) ("httpsHandshake: FD %d: TLS handshake done, closing: requests are not served yet\n", fd);
        comm_close(fd);
        return;
    }
    switch (SSL_get_error(ssl, ret)) {
    case SSL_ERROR_WANT_READ:
        commSetSelect(fd, COMM_SELECT_READ, httpsHandshake, nullptr, 0);
        return;
    case SSL_ERROR_WANT_WRITE:
        commSetSelect(fd, COMM_SELECT_WRITE, httpsHandshake, nullptr, 0);
        return;
    default:
        debug(83, 1) ("httpsHandshake: FD %d: Error negotiating SSL connection: %s\n", fd,
                      ERR_error_string(ERR_get_error(), nullptr));
        comm_close(fd);
        return;
    }
}

static void
httpsHandshakeTimeout(int fd, void *data)
{
    (void)data;
    debug(83, 2) ("httpsHandshakeTimeout: FD %d: TLS handshake timed out\n", fd);
    comm_close(fd);
}

static void
httpsAccept(int sock, void *data)
{
    https_port_list *s = static_cast<https_port_list *>(data);
    commSetSelect(sock, COMM_SELECT_READ, httpsAccept, data, 0);
    for (int max = 10; max > 0; max--) {
        struct sockaddr_in peer, me;
        int fd = comm_accept(sock, &peer, &me);
        if (fd < 0) {
            if (!ignoreErrno(errno))
                debug(50, 1) ("httpsAccept: FD %d: accept failure: %s\n", sock, xstrerror());
            break;
        }
        SSL *ssl = SSL_new(s->sslContext);
        if (ssl == nullptr || !SSL_set_fd(ssl, fd)) {
            debug(83, 1) ("httpsAccept: Error allocating handle: %s\n", ERR_error_string(ERR_get_error(), nullptr));
            SSL_free(ssl);
            comm_close(fd);
            continue;
        }
        fd_table[fd].ssl = ssl;
        fd_table[fd].read_method = ssl_read_method;
        fd_table[fd].write_method = ssl_write_method;
        debug(50, 5) ("httpsAccept: FD %d accepted, starting SSL negotiation.\n", fd);
        commSetTimeout(fd, (int)Config.request_timeout, httpsHandshakeTimeout, nullptr);
        httpsHandshake(fd, nullptr);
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
        debug(1, 1) ("Accepting HTTPS connections at %s, port %d, FD %d.\n", inet_ntoa(p->s.sin_addr),
                     (int)ntohs(p->s.sin_port), fd);
        HttpSockets[NHttpSockets++] = fd;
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
    clientHttpsConnectionsOpen();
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
