#include "peer_select.h"

void
peerSelectInit(void)
{
}
