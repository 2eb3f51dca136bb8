/*
 * Start-up hook with an empty body, so calling it changes no state.
 */
#include "peer_monitor.h"

void
peerMonitorInit(void)
{
}
