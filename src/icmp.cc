/*
 * Both entry points return at once and keep no state.
 */
#include "icmp.h"

void
icmpOpen(void)
{
}

void
icmpClose(void)
{
}
