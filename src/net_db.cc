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
