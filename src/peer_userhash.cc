#include "peer_userhash.h"

void
peerUserHashInit(void)
{
}

/* Stand-in until user hashing is built: no parent is chosen by it. */
peer *
peerUserHashSelectParent(request_t *request)
{
    (void)request;
    return nullptr;
}
