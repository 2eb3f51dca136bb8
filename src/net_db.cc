#include "net_db.h"

#include "HttpReply.h"
#include "current_time.h"
#include "store.h"
#include "store_report.h"

void
netdbInit(void)
{
}

void
netdbDeleteAddrNetwork(struct in_addr addr)
{
    (void)addr;
}

/*
 * With no measurements there are no records: the exchange is its reply
 * headers alone, so a neighbour reads an empty table rather than an error.
 */
void
netdbBinaryExchange(StoreEntry *s)
{
    if (s->store_status != STORE_PENDING || s->mem_obj == nullptr)
        return;
    storeLockObject(s);
    storeBuffer(s);
    HttpReply *reply = s->mem_obj->reply;
    httpReplyReset(reply);
    httpReplySetHeaders(reply, httpBuildVersion(1, 0), 200, "OK", nullptr, -1, tenvo_curtime, -2);
    httpReplySwapOut(reply, s);
    EBIT_CLR(s->flags, ENTRY_FWD_HDR_WAIT);
    storeBufferFlush(s);
    storeComplete(s);
    storeUnlockObject(s);
}

/*
 * Stand-ins until the measurements are built: nothing is measured, so every
 * host's RTT and hop count are unknown (0), no parent is known to be closest,
 * and the calls that would feed the database do nothing.
 */
int
netdbHostRtt(const char *host)
{
    (void)host;
    return 0;
}

int
netdbHostHops(const char *host)
{
    (void)host;
    return 0;
}

peer *
netdbClosestParent(request_t *request)
{
    (void)request;
    return nullptr;
}

void
netdbPingSite(const char *hostname)
{
    (void)hostname;
}

void
netdbUpdatePeer(request_t *request, peer *e, int irtt, int ihops)
{
    (void)request;
    (void)e;
    (void)irtt;
    (void)ihops;
}
