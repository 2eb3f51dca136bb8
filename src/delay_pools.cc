/*
 * Until the delay-pool module is built the "delay_pools" line is refused,
 * so no pool exists and these have no buckets to manage.
 */
#include "delay_pools.h"

void
delayInitDelayData(unsigned short)
{
}

void
delayFreeDelayData(unsigned short)
{
}

void
delayCreateDelayPool(unsigned short, unsigned char)
{
}

void
delayFreeDelayPool(unsigned short)
{
}

void
delayInitDelayPool(unsigned short, unsigned char, delaySpecSet *)
{
}

void
delayPoolsInit(void)
{
    /* Buckets and the "delay" report come with the delay pools. */
}

void
delayPoolsUpdate(void *)
{
    /* No pool is configured until the delay-pool values are built. */
}
