/*
 * TEMPORARY: peer selection is being built; until then every request goes
 * direct.
 */
#include "peer_select.h"

#include "HttpRequest.h"
#include "acl.h"
#include "cbdata.h"
#include "forward.h"
#include "globals.h"
#include "settings.h"
#include "util.h"

void
peerAddFwdServer(FwdServer **list, peer *p, hier_code code)
{
    FwdServer *fs = static_cast<FwdServer *>(xcalloc(1, sizeof(FwdServer)));
    fs->peer = p;
    fs->code = code;
    if (p)
        cbdataLock(p);
    while (*list)
        list = &(*list)->next;
    *list = fs;
}

void
peerSelect(request_t *request, StoreEntry *, PSC *callback, void *callback_data)
{
    FwdServer *servers = nullptr;
    /* with no neighbour up, a request that may not go direct has no hop */
    int direct = 1;
    if (Config.never_direct) {
        aclCheck_t *ch = aclChecklistCreate(Config.never_direct, request, nullptr);
        ch->src_addr = request->client_addr;
        ch->my_addr = request->my_addr;
        ch->my_port = request->my_port;
        direct = !aclCheckFast(Config.never_direct, ch);
        aclChecklistFree(ch);
    }
    if (direct)
        peerAddFwdServer(&servers, nullptr, HIER_DIRECT);
    callback(servers, callback_data);
}

void
peerSelectInit(void)
{
}
