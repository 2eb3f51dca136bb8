#include "neighbors.h"

#include <cstring>
#include <strings.h>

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

/*
 * STAND-IN until the registry is built: the configured type, without the
 * per-domain overrides.
 */
peer_t
neighborType(const peer *p, const request_t *)
{
    return p->type;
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
