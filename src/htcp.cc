/*
 * Keeps no state, so the three hooks may run repeatedly, in any order.
 */
#include "htcp.h"

void
htcpInit(void)
{
}

void
htcpSocketShutdown(void)
{
}

void
htcpSocketClose(void)
{
}
