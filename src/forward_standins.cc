/*
 * TEMPORARY: the neighbour registry's liveness calls and the network
 * measurement that forwarding makes are built on the peer-selection
 * branch.  These weak definitions keep this tree linking on its own and
 * give way to the real ones wherever those are linked; delete this file
 * once they are.
 */
#include "neighbors.h"
#include "net_db.h"

__attribute__((weak)) void
peerConnectFailed(peer *)
{
}

__attribute__((weak)) void
peerConnectSucceded(peer *)
{
}

__attribute__((weak)) void
netdbPingSite(const char *)
{
}
