/*
 * The three hooks have empty bodies, so calls may repeat in any order.
 */
#include "wccp.h"

void
wccpInit(void)
{
}

void
wccpConnectionOpen(void)
{
}

void
wccpConnectionClose(void)
{
}
