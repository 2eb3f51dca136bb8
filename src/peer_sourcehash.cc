#include "peer_sourcehash.h"

void
peerSourceHashInit(void)
{
}

/* Stand-in until source hashing is built: no parent is chosen by it. */
peer *
peerSourceHashSelectParent(request_t *request)
{
    (void)request;
    return nullptr;
}
