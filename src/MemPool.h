/*
 * Pools of equal-sized objects with idle-object reuse and meters.
 */
#ifndef TENVO_MEMPOOL_H
#define TENVO_MEMPOOL_H

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "Stack.h"
#include "byte_counters.h"
#include "current_time.h"

struct StoreEntry;

/* Levels are 64-bit: pools may hold more than 2 GiB (a large cache_mem). */
struct mem_meter {
    int64_t level;
    int64_t hwater_level;
    time_t hwater_stamp;
};

#define memMeterSyncHWater(m) \
    ((m).hwater_level < (m).level ? ((m).hwater_level = (m).level, (m).hwater_stamp = tenvo_curtime) : 0)
#define memMeterCheckHWater(m) \
    { \
        if ((m).hwater_level < (m).level) \
            memMeterSyncHWater(m); \
    }
#define memMeterInc(m) \
    { \
        (m).level++; \
        memMeterCheckHWater(m); \
    }
#define memMeterDec(m) \
    { \
        (m).level--; \
    }
#define memMeterAdd(m, sz) \
    { \
        (m).level += (sz); \
        memMeterCheckHWater(m); \
    }
#define memMeterDel(m, sz) \
    { \
        (m).level -= (sz); \
    }

struct MemPoolMeter {
    mem_meter alloc;
    mem_meter inuse;
    mem_meter idle;
    gb_t saved;
    gb_t total;
};

struct MemPoolChunk;

struct MemPool {
    const char *label;
    size_t obj_size;
    Stack pstack;
    MemPoolMeter meter;
    /*
     * A chunked pool (memPoolSetChunked) carves its objects out of large
     * blocks, so that an object costs its own size and nothing more; a pool
     * with chunk_capacity 0 makes one system allocation per object.
     */
    size_t chunk_capacity;          /* objects per chunk */
    MemPoolChunk *chunks;           /* chunks with a free slot */
    MemPoolChunk *spare;            /* an empty chunk kept back, or null */
    int chunk_count;
    /*
     * Bytes [scratch_offset, scratch_offset + scratch_size) of every object
     * are a buffer that its user fills before it reads it: they are left as
     * they are when the object is reused, where the rest is zero-filled.
     */
    size_t scratch_offset;
    size_t scratch_size;
};

extern MemPoolMeter TheMeter;
extern gb_t &mem_traffic_volume;
extern int64_t mem_idle_limit;
extern int mem_pool_alloc_calls;
extern int mem_pool_free_calls;
extern Array Pools;

void memInitModule(void);
void memCleanModule(void);
void memConfigure(void);
MemPool *memPoolCreate(const char *label, size_t obj_size);
void memPoolDestroy(MemPool *pool);
/*
 * Makes a pool that has allocated nothing yet take its objects from chunks
 * (for records that exist by the million, such as the store's entries);
 * nothing changes in a build that sends every allocation to the system.
 */
void memPoolSetChunked(MemPool *pool);
/* Marks size bytes at offset of the pool's objects as a buffer filled before it is read. */
void memPoolSetScratch(MemPool *pool, size_t offset, size_t size);
/* Bytes the pool holds in chunks, headers and unused slots included. */
size_t memPoolChunkedSize(const MemPool *pool);
void *memPoolAlloc(MemPool *pool);
void memPoolFree(MemPool *pool, void *obj);
void memPoolShrink(MemPool *pool, int64_t new_limit);
int memPoolWasUsed(const MemPool *pool);
int memPoolInUseCount(const MemPool *pool);
size_t memPoolInUseSize(const MemPool *pool);
void memPoolDescribe(const MemPool *pool);
size_t memTotalAllocated(void);
void memShrink(int64_t new_limit);
void memReport(StoreEntry *e);
void memPoolReport(const MemPool *pool, StoreEntry *e);

#endif
