/*
 * CONNECT tunnels: a raw byte stream relayed between a client and the
 * host and port it names, directly or through a parent that is sent a
 * CONNECT of its own.  Nothing is cached; the tunnel owns the client
 * connection from its start until both sides are closed.
 */
#ifndef TENVO_TUNNEL_H
#define TENVO_TUNNEL_H

#include <cstdint>
#include <ctime>

#include "delay_pools.h"

struct FwdServer;
struct clientHttpRequest;
struct request_t;

/* Each direction's buffer; a direction is not read while its buffer is full. */
#define SSL_BUFSIZ 32768

/* The answer of a direct tunnel, before any byte of the server. */
extern const char conn_established[];

/* The state of one tunnel (callback data of type "SslStateData"). */
struct SslStateData {
    char *url;              /* owned: host, colon, port */
    char *host;             /* borrowed: the neighbour's host or the request's */
    unsigned short port;
    request_t *request;     /* linked */
    FwdServer *servers;     /* from peer selection; only the first is used */
    struct {
        int fd;             /* -1 once closed */
        int len;            /* bytes waiting in buf for the other side */
        char *buf;          /* owned */
        int size;           /* of buf: SSL_BUFSIZ, or more for what came with the CONNECT */
    } client, server;
    uint64_t *size_ptr;     /* the client request's logged byte count */
    int *status_ptr;        /* the client request's logged status */
    ::delay_id delay_id;    /* the client's pool handle, 0: unlimited */
    int connected;
    /*
     * Client bytes that arrived with the CONNECT and go to a parent only
     * once it has agreed to the tunnel; while they wait, nothing else is
     * read from the client.  Owned.
     */
    struct {
        char *buf;
        int len;
    } held;
    int parent_wait;        /* the parent's answer line is still awaited */
    time_t lifetime_end;    /* the client side's deadline, however busy */
};

/*
 * The status of a parent's answer to our CONNECT from the first len bytes
 * it sent: -1 while its first line is incomplete and fewer than limit bytes
 * came, 0 for a first line that is no HTTP status line.
 */
int sslParentAnswerStatus(const char *buf, int len, int limit);

/*
 * Starts a tunnel for a client request in progress: size_ptr is the
 * request's count of bytes relayed and status_ptr its logged status.  The
 * client connection belongs to the tunnel from then on.
 */
void sslStart(clientHttpRequest *http, uint64_t *size_ptr, int *status_ptr);

#endif
