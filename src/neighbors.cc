#include "neighbors.h"

#include <arpa/inet.h>
#include <cstring>
#include <strings.h>

#include "HttpRequest.h"
#include "acl.h"
#include "current_time.h"
#include "debug.h"
#include "globals.h"
#include "store_report.h"
#include "util.h"

void
peerDestroy(void *data)
{
    peer *p = static_cast<peer *>(data);
    if (p == nullptr)
        return;
    for (peer_domain_t *d = p->peer_domain; d;) {
        peer_domain_t *next = d->next;
        xfree(d->domain);
        xfree(d);
        d = next;
    }
    p->peer_domain = nullptr;
    for (peer_type_domain_t *t = p->typelist; t;) {
        peer_type_domain_t *next = t->next;
        xfree(t->domain);
        xfree(t);
        t = next;
    }
    p->typelist = nullptr;
    /* The access list's lines belong to the access-control module; it frees
     * them through the peer's access field once that module exists. */
    xfree(p->host);
    xfree(p->name);
    xfree(p->login);
    xfree(p->domain);
    xfree(p->monitor.url);
    xfree(p->sslcert);
    xfree(p->sslkey);
    xfree(p->ssloptions);
    xfree(p->sslcipher);
    xfree(p->sslcafile);
    xfree(p->sslcapath);
    xfree(p->sslcrlfile);
    xfree(p->sslflags);
    xfree(p->ssldomain);
    p->host = p->name = p->login = p->domain = p->monitor.url = nullptr;
    p->sslcert = p->sslkey = p->ssloptions = p->sslcipher = nullptr;
    p->sslcafile = p->sslcapath = p->sslcrlfile = p->sslflags = p->ssldomain = nullptr;
    if (p->sslContext) {
        SSL_CTX_free(p->sslContext);
        p->sslContext = nullptr;
    }
}

peer *
peerFindByName(const char *name)
{
    for (peer *p = Config.cache_peer; p; p = p->next)
        if (p->name && !strcasecmp(name, p->name))
            return p;
    return nullptr;
}

const char *
neighborTypeStr(const peer *p)
{
    if (p->type == PEER_NONE)
        return "Non-Peer";
    if (p->type == PEER_SIBLING)
        return "Sibling";
    if (p->type == PEER_MULTICAST)
        return "Multicast Group";
    return "Parent";
}

void
dump_peer_options(StoreEntry *sentry, peer *p)
{
    if (p->options.proxy_only)
        storeAppendPrintf(sentry, " proxy-only");
    if (p->options.no_query)
        storeAppendPrintf(sentry, " no-query");
    if (p->options.no_digest)
        storeAppendPrintf(sentry, " no-digest");
    if (p->options.default_parent)
        storeAppendPrintf(sentry, " default");
    if (p->options.roundrobin)
        storeAppendPrintf(sentry, " round-robin");
    if (p->options.mcast_responder)
        storeAppendPrintf(sentry, " multicast-responder");
    if (p->weight != 1)
        storeAppendPrintf(sentry, " weight=%d", p->weight);
    if (p->options.closest_only)
        storeAppendPrintf(sentry, " closest-only");
    if (p->options.userhash)
        storeAppendPrintf(sentry, " userhash");
    if (p->options.sourcehash)
        storeAppendPrintf(sentry, " sourcehash");
    if (p->options.htcp_oldtenvo)
        storeAppendPrintf(sentry, " htcp-oldtenvo");
    else if (p->options.htcp)
        storeAppendPrintf(sentry, " htcp");
    if (p->options.carp)
        storeAppendPrintf(sentry, " carp");
    if (p->options.no_netdb_exchange)
        storeAppendPrintf(sentry, " no-netdb-exchange");
    if (p->options.no_delay)
        storeAppendPrintf(sentry, " no-delay");
    if (p->login) {
        /* The password half of "user:password" never appears in a report. */
        const char *colon = strchr(p->login, ':');
        if (colon)
            storeAppendPrintf(sentry, " login=%.*s:XXXXXXXXXX", (int)(colon - p->login), p->login);
        else
            storeAppendPrintf(sentry, " login=%s", p->login);
    }
    if (p->mcast.ttl > 0)
        storeAppendPrintf(sentry, " ttl=%d", p->mcast.ttl);
    if (p->connect_timeout > 0)
        storeAppendPrintf(sentry, " connect-timeout=%d", p->connect_timeout);
    if (p->options.allow_miss)
        storeAppendPrintf(sentry, " allow-miss");
    if (p->max_conn > 0)
        storeAppendPrintf(sentry, " max-conn=%d", p->max_conn);
    if (p->options.originserver)
        storeAppendPrintf(sentry, " originserver");
    if (p->monitor.url)
        storeAppendPrintf(sentry, " monitorurl=%s", p->monitor.url);
    if (p->monitor.max > 0)
        storeAppendPrintf(sentry, " monitorsize=%d:%d", p->monitor.min, p->monitor.max);
    else if (p->monitor.min > 0)
        storeAppendPrintf(sentry, " monitorsize=%d", p->monitor.min);
    if (p->monitor.interval != 300)
        storeAppendPrintf(sentry, " monitorinterval=%d", p->monitor.interval);
    if (p->monitor.timeout > 0)
        storeAppendPrintf(sentry, " monitortimeout=%d", p->monitor.timeout);
    if (p->domain)
        storeAppendPrintf(sentry, " forceddomain=%s", p->domain);
    /* What a dump leaves out would be lost when it is read back. */
    if (p->name && p->host && strcmp(p->name, p->host) != 0)
        storeAppendPrintf(sentry, " name=%s", p->name);
    if (p->use_ssl)
        storeAppendPrintf(sentry, " ssl");
    const struct {
        const char *word;
        const char *value;
    } ssl_texts[] = {
        {"sslcert", p->sslcert},       {"sslkey", p->sslkey},       {"ssloptions", p->ssloptions},
        {"sslcipher", p->sslcipher},   {"sslcafile", p->sslcafile}, {"sslcapath", p->sslcapath},
        {"sslcrlfile", p->sslcrlfile}, {"sslflags", p->sslflags},   {"ssldomain", p->ssldomain},
    };
    if (p->sslversion)
        storeAppendPrintf(sentry, " sslversion=%d", p->sslversion);
    for (const auto &t : ssl_texts)
        if (t.value)
            storeAppendPrintf(sentry, " %s=%s", t.word, t.value);
    if (p->front_end_https == 1)
        storeAppendPrintf(sentry, " front-end-https");
    else if (p->front_end_https == -1)
        storeAppendPrintf(sentry, " front-end-https=auto");
    if (p->connection_auth == 0)
        storeAppendPrintf(sentry, " connection-auth=off");
    else if (p->connection_auth == 1)
        storeAppendPrintf(sentry, " connection-auth=on");
    storeAppendPrintf(sentry, "\n");
}

void
neighbors_init(void)
{
}

/* logged_state and monitor.state */
static const int PEER_DEAD = 0;
static const int PEER_ALIVE = 1;

int neighbors_liveness_standin = 0;
NeighborsUdpPing *neighbors_udp_ping_standin = nullptr;

peer_t
neighborType(const peer *p, const request_t *request)
{
    for (const peer_type_domain_t *d = p->typelist; d; d = d->next) {
        if (matchDomainName(request->host, d->domain) == 0 && d->type != PEER_NONE)
            return d->type;
    }
    return p->type;
}

int
peerAllowedToUse(const peer *p, request_t *request)
{
    tassert_or_return_val(request != nullptr, 0);
    /* A sibling may only answer from what it holds: no reloads, no
     * revalidations, nothing that has looped or needs validating. */
    if (neighborType(p, request) == PEER_SIBLING) {
        if (request->flags.nocache || request->flags.refresh || request->flags.loop_detected ||
            request->flags.need_validation)
            return 0;
    }
    if (p->peer_domain == nullptr && p->access == nullptr)
        return 1;
    /* The first matching domain decides; a domain that does not match
     * leaves the opposite of its own flag, so that a lone "!a.example"
     * allows every other host. */
    int do_ping = 0;
    for (const peer_domain_t *d = p->peer_domain; d; d = d->next) {
        if (matchDomainName(request->host, d->domain) == 0) {
            do_ping = d->do_ping;
            break;
        }
        do_ping = !d->do_ping;
    }
    if (p->peer_domain && do_ping == 0)
        return 0;
    if (p->access == nullptr)
        return do_ping;
    aclCheck_t *checklist = aclChecklistCreate(p->access, request, nullptr);
    const int allowed = aclCheckFast(p->access, checklist);
    aclChecklistFree(checklist);
    return allowed;
}

/*
 * Stand-in: the registry asks the connect probe, the monitor and the age of
 * unanswered queries.  Until then no neighbour is up unless the stand-in
 * switch says to trust the TCP countdown.
 */
int
neighborUp(const peer *p)
{
    if (!neighbors_liveness_standin)
        return 0;
    return p->tcp_up > 0 && p->stats.logged_state == PEER_ALIVE && p->monitor.state == PEER_ALIVE;
}

/*
 * Stand-in: the registry also queries dead neighbours once per
 * dead_peer_timeout and checks that the neighbour has addresses.
 */
int
peerWouldBePinged(const peer *p, request_t *request)
{
    if (!peerAllowedToUse(p, request))
        return 0;
    if (p->options.no_query || p->options.mcast_responder)
        return 0;
    if (p->icp.port == 0)
        return 0;
    if (p->type == PEER_SIBLING && !request->flags.hierarchical)
        return 0;
    return neighborUp(p);
}

peer *
whichPeer(const struct sockaddr_in *from)
{
    debug(15, 3) ("whichPeer: from %s port %d\n", inet_ntoa(from->sin_addr), (int)ntohs(from->sin_port));
    for (peer *p = Config.cache_peer; p; p = p->next) {
        /* A neighbour without an address yet cannot have sent anything. */
        if (p->in_addr.sin_addr.s_addr == INADDR_ANY)
            continue;
        if (p->in_addr.sin_addr.s_addr == from->sin_addr.s_addr && p->icp.port == ntohs(from->sin_port))
            return p;
    }
    return nullptr;
}

/* A failed connect that is not worth a line of its own (the probe's). */
static void
peerConnectFailedSilent(peer *p)
{
    p->stats.last_connect_failure = tenvo_curtime;
    if (p->tcp_up == 0) {
        debug(15, 2) ("TCP connection to %s/%d dead\n", p->host, (int)p->http_port);
        return;
    }
    p->tcp_up--;
    if (p->tcp_up == 0) {
        debug(15, 1) ("Detected DEAD %s: %s\n", neighborTypeStr(p), p->name);
        p->stats.logged_state = PEER_DEAD;
    }
}

void
peerConnectFailed(peer *p)
{
    debug(15, 1) ("TCP connection to %s/%d failed\n", p->host, (int)p->http_port);
    peerConnectFailedSilent(p);
}

void
peerConnectSucceded(peer *p)
{
    if (p->tcp_up == 0) {
        /* The registry also runs the neighbour's monitor request here. */
        debug(15, 1) ("Detected REVIVED %s: %s\n", neighborTypeStr(p), p->name);
        p->stats.logged_state = PEER_ALIVE;
    }
    p->tcp_up = 10;
}

/*
 * Stand-in: the query fan-out asks nobody, so no reply is expected.  The
 * timeout is the one a fan-out that expects no reply gives.
 */
int
neighborsUdpPing(request_t *request, StoreEntry *entry, IRCB *callback, void *data, int *exprep, int *timeout)
{
    if (neighbors_udp_ping_standin)
        return neighbors_udp_ping_standin(request, entry, callback, data, exprep, timeout);
    *exprep = 0;
    if (Config.icp_query_timeout) {
        *timeout = Config.icp_query_timeout;
        return 0;
    }
    *timeout = 2000;
    if (Config.maximum_icp_query_timeout && *timeout > Config.maximum_icp_query_timeout)
        *timeout = Config.maximum_icp_query_timeout;
    return 0;
}
