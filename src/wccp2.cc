/*
 * Each hook returns at once, keeping no state and opening no socket.
 */
#include "wccp2.h"

void
wccp2Init(void)
{
}

void
wccp2ConnectionOpen(void)
{
}

void
wccp2ConnectionClose(void)
{
}
