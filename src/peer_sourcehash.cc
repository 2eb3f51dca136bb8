#include "peer_sourcehash.h"

void
peerSourceHashInit(void)
{
}
