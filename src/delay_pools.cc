/*
 * Until the delay-pool module is built the "delay_pools" line is refused,
 * so no pool exists and these have no buckets to manage.
 */
#include "delay_pools.h"

#include "globals.h"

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

/*
 * No pool can be configured yet, so every handle is 0 and nothing is
 * limited: each answer is the most that was asked for.
 */
delay_id
delayClient(clientHttpRequest *)
{
    return 0;
}

/* No pool can be reconfigured away from under a handle yet. */
void
delayRegisterDelayIdPtr(delay_id *)
{
}

void
delayUnregisterDelayIdPtr(delay_id *)
{
}

int
delayBytesWanted(delay_id, int, int max)
{
    return max;
}

void
delayBytesIn(delay_id, int)
{
}

int
delayMostBytesWanted(const MemObject *, int max)
{
    return max;
}

delay_id
delayMostBytesAllowed(const MemObject *, size_t *)
{
    return 0;
}

/* The no-delay mark of each descriptor: traffic of no-delay neighbours
 * is never paced. */
static unsigned char delay_no_delay[Tenvo_MaxFD];

void
delaySetNoDelay(int fd)
{
    if (fd >= 0 && fd < Tenvo_MaxFD)
        delay_no_delay[fd] = 1;
}

void
delayClearNoDelay(int fd)
{
    if (fd >= 0 && fd < Tenvo_MaxFD)
        delay_no_delay[fd] = 0;
}

int
delayIsNoDelay(int fd)
{
    return fd >= 0 && fd < Tenvo_MaxFD && delay_no_delay[fd];
}
