/*
 * TEMPORARY: the forwarding module is being built; these keep the tree
 * linking meanwhile.
 */
#include "forward.h"

#include "errorpage.h"
#include "neighbors.h"
#include "cbdata.h"
#include "util.h"

void
fwdFail(FwdState *, ErrorState *err)
{
    errorStateFree(err);
}

void
fwdComplete(FwdState *)
{
}

void
fwdUnregister(int, FwdState *)
{
}

int
fwdCheckDeferRead(int, void *)
{
    return 0;
}

int
fwdReforwardableStatus(int)
{
    return 0;
}

struct in_addr
getOutgoingAddr(request_t *)
{
    struct in_addr a;
    a.s_addr = INADDR_ANY;
    return a;
}

unsigned long
getOutgoingTOS(request_t *)
{
    return 0;
}

void
fwdServerFree(FwdServer *fs)
{
    if (fs->peer)
        cbdataUnlock(fs->peer);
    xfree(fs);
}

void
fwdServersFree(FwdServer **list)
{
    while (*list) {
        FwdServer *fs = *list;
        *list = fs->next;
        fwdServerFree(fs);
    }
}

peer *
fwdStateServerPeer(FwdState *fwdState)
{
    return fwdState && fwdState->servers ? fwdState->servers->peer : nullptr;
}

void
fwdInit(void)
{
}
