#include "peer_userhash.h"

void
peerUserHashInit(void)
{
}
