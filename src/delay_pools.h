/*
 * Delay pools: the bucket entry points that the configuration reader calls.
 * The buckets, their refill and the per-request delay ids come with the
 * delay-pool module, which fills these in.
 */
#ifndef TENVO_DELAY_POOLS_H
#define TENVO_DELAY_POOLS_H

#include <cstddef>
#include <cstdint>

struct delaySpecSet;

typedef uint32_t delay_id;  /* 0: not delayed */

void delayInitDelayData(unsigned short pools);
void delayFreeDelayData(unsigned short pools);
void delayCreateDelayPool(unsigned short pool, unsigned char delay_class);
void delayFreeDelayPool(unsigned short pool);
void delayInitDelayPool(unsigned short pool, unsigned char delay_class, delaySpecSet *rates);

struct MemObject;

/*
 * What the protocol modules and the store ask of the pools.  Until pools
 * can be configured every handle is 0 and nothing is limited: the "wanted"
 * and "allowed" answers are the maximum asked for.  The per-descriptor
 * no-delay mark is real.
 */
struct clientHttpRequest;
/* The pool handle of a client request; 0 while no pool exists. */
delay_id delayClient(clientHttpRequest *http);
/* A handle kept by a module, which a reconfiguration clears. */
void delayRegisterDelayIdPtr(delay_id *loc);
void delayUnregisterDelayIdPtr(delay_id *loc);
int delayBytesWanted(delay_id d, int min, int max);
void delayBytesIn(delay_id d, int qty);
int delayMostBytesWanted(const MemObject *mem, int max);
delay_id delayMostBytesAllowed(const MemObject *mem, size_t *read_sz);
void delaySetNoDelay(int fd);
void delayClearNoDelay(int fd);
int delayIsNoDelay(int fd);

/* Start-up: per-descriptor delay flags and the "delay" report. */
void delayPoolsInit(void);
/* Refills every bucket by the whole seconds since the last refill; the
 * select loop calls it once a second.  The argument is ignored. */
void delayPoolsUpdate(void *unused);

#endif
