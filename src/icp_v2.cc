/*
 * All three entry points return at once; no socket is opened.
 */
#include "icp_v2.h"

void
icpConnectionsOpen(void)
{
}

void
icpConnectionShutdown(void)
{
}

void
icpConnectionClose(void)
{
}
