/*
 * Neighbour caches: the peer record and the operations the rest of the
 * server calls on it.
 */
#ifndef TENVO_NEIGHBORS_H
#define TENVO_NEIGHBORS_H

#include <ctime>
#include <netinet/in.h>
#include <openssl/ssl.h>

#include "store.h"

struct StoreEntry;
struct acl_access;
struct request_t;

enum peer_t {
    PEER_NONE,
    PEER_SIBLING,
    PEER_PARENT,
    PEER_MULTICAST
};

/* One "cache_peer_domain" entry. */
struct peer_domain_t {
    char *domain;
    int do_ping;
    peer_domain_t *next;
};

/* One "neighbor_type_domain" entry. */
struct peer_type_domain_t {
    char *domain;
    peer_t type;
    peer_type_domain_t *next;
};

struct PeerOptions {
    unsigned int proxy_only : 1;
    unsigned int no_query : 1;
    unsigned int no_digest : 1;
    unsigned int default_parent : 1;
    unsigned int roundrobin : 1;
    unsigned int mcast_responder : 1;
    unsigned int closest_only : 1;
    unsigned int htcp : 1;
    unsigned int htcp_oldtenvo : 1;
    unsigned int no_netdb_exchange : 1;
    unsigned int no_delay : 1;
    unsigned int allow_miss : 1;
    unsigned int originserver : 1;
    unsigned int userhash : 1;
    unsigned int sourcehash : 1;
    unsigned int carp : 1;
};

struct peer {
    char *name;
    char *host;
    peer_t type;
    struct sockaddr_in in_addr;     /* where ICP and HTCP queries go */
    struct {
        int pings_sent;
        int pings_acked;
        int fetches;
        int rtt;                    /* milliseconds */
        int ignored_replies;
        int n_keepalives_sent;
        int n_keepalives_recv;
        time_t probe_start;
        time_t last_query;
        time_t last_reply;
        time_t last_connect_failure;
        time_t last_connect_probe;
        int logged_state;
        int conn_open;              /* open server connections to it */
    } stats;
    struct {
        int version;
        unsigned short port;
    } icp;
    unsigned short http_port;
    peer_domain_t *peer_domain;
    peer_type_domain_t *typelist;
    acl_access *access;
    PeerOptions options;
    int weight;
    struct {
        int ttl;
    } mcast;
    int tcp_up;
    peer *next;
    int test_fd;
    char *login;
    int connect_timeout;
    int max_conn;
    struct {
        char *url;
        int min;
        int max;
        int interval;
        int timeout;
        int state;
    } monitor;
    char *domain;   /* forceddomain= */
    int use_ssl;
    char *sslcert;
    char *sslkey;
    int sslversion;
    char *ssloptions;
    char *sslcipher;
    char *sslcafile;
    char *sslcapath;
    char *sslcrlfile;
    char *sslflags;
    char *ssldomain;
    SSL_CTX *sslContext;
    SSL_SESSION *sslSession;    /* offered for resumption; owned */
    int front_end_https;        /* 0 off, 1 on, -1 auto */
    int connection_auth;        /* 0 off, 1 on, -1 auto */
    /* round-robin counters */
    int rr_count;
    int rr_lastcount;
};

void peerDestroy(void *data);
peer *peerFindByName(const char *name);
const char *neighborTypeStr(const peer *p);
void dump_peer_options(StoreEntry *sentry, peer *p);

/*
 * The registry's liveness and access questions.  neighborType,
 * peerAllowedToUse and whichPeer answer from the configuration.  Until the
 * registry tracks liveness the others are stand-ins: no neighbour is ever
 * up, so none is queried or chosen, and misses go direct (or fail where
 * never_direct forbids it).
 */
peer_t neighborType(const peer *p, const request_t *request);
int peerAllowedToUse(const peer *p, request_t *request);
int peerWouldBePinged(const peer *p, request_t *request);
int neighborUp(const peer *p);
peer *whichPeer(const struct sockaddr_in *from);
void peerConnectFailed(peer *p);
void peerConnectSucceded(peer *p);
/*
 * Queries the neighbours about entry; returns how many were queried and
 * sets *exprep (replies to wait for) and *timeout (milliseconds).  The
 * stand-in queries nobody.
 */
int neighborsUdpPing(request_t *request, StoreEntry *entry, IRCB *callback, void *data, int *exprep, int *timeout);
/*
 * Stand-in switches, which the registry replaces.  neighbors_liveness_standin
 * 0 (the default) keeps every neighbour down; set to 1, a neighbour is up
 * while its tcp_up countdown is above 0 and it is not logged dead, which lets
 * the parent choosers be exercised before the registry exists.  When
 * neighbors_udp_ping_standin is set, neighborsUdpPing hands its work to it
 * (a test's fake fan-out).
 */
typedef int NeighborsUdpPing(request_t *request, StoreEntry *entry, IRCB *callback, void *data, int *exprep,
                             int *timeout);
extern int neighbors_liveness_standin;
extern NeighborsUdpPing *neighbors_udp_ping_standin;
/* 1 while every neighbour that answered ICP echoed request numbers. */
extern int neighbors_do_private_keys;

/* After (re)configuration: drops neighbours that are this host, resolves
 * the others and registers the neighbour reports. */
void neighbors_init(void);

#endif
