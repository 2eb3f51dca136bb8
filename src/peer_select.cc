/*
 * TEMPORARY: peer selection is being built; until then every request goes
 * direct.
 */
#include "peer_select.h"

#include "cbdata.h"
#include "forward.h"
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
peerSelect(request_t *, StoreEntry *, PSC *callback, void *callback_data)
{
    FwdServer *servers = nullptr;
    peerAddFwdServer(&servers, nullptr, HIER_DIRECT);
    callback(servers, callback_data);
}

void
peerSelectInit(void)
{
}
