/*
 * Neighbour caches: the peer record and the operations the rest of the
 * server calls on it.
 */
#ifndef TENVO_NEIGHBORS_H
#define TENVO_NEIGHBORS_H

#include <netinet/in.h>
#include <openssl/ssl.h>

struct StoreEntry;
struct acl_access;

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
    struct {
        int logged_state;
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

/* After (re)configuration: drops neighbours that are this host, resolves
 * the others and registers the neighbour reports. */
void neighbors_init(void);

#endif
