/*
 * Pools of equal-sized objects.  Freed objects stay idle on the pool's
 * stack, zero-filled, while all pools together keep no more idle bytes than
 * mem_idle_limit; beyond it they go back to the system allocator.
 *
 * Built with TENVO_POOLS_DIRECT, every allocation and free goes straight to
 * the system allocator and nothing is ever kept idle, so that the address
 * sanitizer sees each object's lifetime; the meters count as usual.
 */
#include "MemPool.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

#include "debug.h"
#include "globals.h"
#include "store_report.h"
#include "util.h"

#define toMB(size) ((double)(size) / (1024.0 * 1024.0))
#define toKB(size) (((size) + 1023) / 1024)

#ifdef TENVO_POOLS_DIRECT
static const bool pools_keep_idle = false;
#else
static const bool pools_keep_idle = true;
#endif

MemPoolMeter TheMeter;
/* every allocation's bytes, which are the all-pools total: one counter, two names */
gb_t &mem_traffic_volume = TheMeter.total;
int64_t mem_idle_limit = 0;
int mem_pool_alloc_calls = 0;
int mem_pool_free_calls = 0;
Array Pools;

/* the limit that stands for "no limit" */
static const int64_t mem_unlimited_size = 2147483647;

/*
 * Chunks: MEM_CHUNK_SIZE bytes aligned to their size, so that an object
 * finds its chunk by masking its address.  The header comes first, then the
 * slots.  A slot that was never handed out is still as mmap left it, zero;
 * a released slot holds the link of its chunk's free list in its first word
 * and is cleared again when it is handed out.
 */
struct MemPoolChunk {
    MemPoolChunk *prev;             /* in the pool's list of chunks with a free slot */
    MemPoolChunk *next;
    void *freed;                    /* released slots */
    size_t used;                    /* slots held by the pool, in use or idle */
    size_t fresh;                   /* slots from here on were never handed out */
};

static const size_t MEM_CHUNK_SIZE = 256 * 1024;
static const size_t MEM_CHUNK_HEAD = (sizeof(MemPoolChunk) + 15) & ~(size_t)15;

static size_t
memChunkStride(const MemPool *pool)
{
    size_t stride = (pool->obj_size + 7) & ~(size_t)7;
    return stride < sizeof(void *) ? sizeof(void *) : stride;
}

static unsigned char *
memChunkSlot(const MemPool *pool, MemPoolChunk *c, size_t i)
{
    return reinterpret_cast<unsigned char *>(c) + MEM_CHUNK_HEAD + i * memChunkStride(pool);
}

static void
memChunkLink(MemPool *pool, MemPoolChunk *c)
{
    c->prev = nullptr;
    c->next = pool->chunks;
    if (c->next)
        c->next->prev = c;
    pool->chunks = c;
}

static void
memChunkUnlink(MemPool *pool, MemPoolChunk *c)
{
    if (c->prev)
        c->prev->next = c->next;
    else
        pool->chunks = c->next;
    if (c->next)
        c->next->prev = c->prev;
    c->prev = c->next = nullptr;
}

/* A new chunk: twice the size is mapped and trimmed to an aligned block. */
static MemPoolChunk *
memChunkMap(MemPool *pool)
{
    void *m = mmap(nullptr, 2 * MEM_CHUNK_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) {
        char msg[128];
        snprintf(msg, sizeof(msg), "memPoolAlloc: Unable to allocate %zu bytes!\n", MEM_CHUNK_SIZE);
        if (failure_notify)
            (*failure_notify)(msg);
        else
            perror("mmap");
        exit(1);
    }
    const uintptr_t start = reinterpret_cast<uintptr_t>(m);
    const uintptr_t aligned = (start + MEM_CHUNK_SIZE - 1) & ~(uintptr_t)(MEM_CHUNK_SIZE - 1);
    if (aligned > start)
        munmap(m, aligned - start);
    const uintptr_t end = start + 2 * MEM_CHUNK_SIZE;
    if (end > aligned + MEM_CHUNK_SIZE)
        munmap(reinterpret_cast<void *>(aligned + MEM_CHUNK_SIZE), end - aligned - MEM_CHUNK_SIZE);
    MemPoolChunk *c = reinterpret_cast<MemPoolChunk *>(aligned);
    pool->chunk_count++;
    return c;
}

static void
memChunkUnmap(MemPool *pool, MemPoolChunk *c)
{
    munmap(c, MEM_CHUNK_SIZE);
    pool->chunk_count--;
}

/*
 * An object made ready for its next user: zero-filled but for its scratch
 * buffer.  Objects that are all scratch (I/O buffers, strings) are passed
 * over before any call, as they are freed on every request.
 */
static inline void
memPoolZero(const MemPool *pool, void *obj)
{
    if (pool->scratch_size == pool->obj_size)
        return;
    char *p = static_cast<char *>(obj);
    if (pool->scratch_size == 0) {
        memset(p, 0, pool->obj_size);
        return;
    }
    const size_t tail = pool->scratch_offset + pool->scratch_size;
    if (pool->scratch_offset)
        memset(p, 0, pool->scratch_offset);
    if (tail < pool->obj_size)
        memset(p + tail, 0, pool->obj_size - tail);
}

static void *
memChunkAlloc(MemPool *pool)
{
    MemPoolChunk *c = pool->chunks;
    /* the spare is taken last, so that objects gather in the chunks in use */
    if (c && c == pool->spare && c->next)
        c = c->next;
    if (!c) {
        c = memChunkMap(pool);
        memChunkLink(pool, c);
    }
    if (c == pool->spare)
        pool->spare = nullptr;
    void *obj;
    if (c->freed) {
        obj = c->freed;
        memcpy(&c->freed, obj, sizeof(void *));
        memPoolZero(pool, obj);
    } else {
        obj = memChunkSlot(pool, c, c->fresh++);
    }
    c->used++;
    if (!c->freed && c->fresh == pool->chunk_capacity)
        memChunkUnlink(pool, c);
    return obj;
}

/*
 * An emptied chunk goes back to the system, but for one kept per pool, so
 * that a pool that grows and shrinks across a chunk's edge does not map and
 * unmap a chunk on every call.
 */
static void
memChunkRelease(MemPool *pool, void *obj)
{
    MemPoolChunk *c = reinterpret_cast<MemPoolChunk *>(reinterpret_cast<uintptr_t>(obj) & ~(uintptr_t)(MEM_CHUNK_SIZE - 1));
    tassert_or_return(c->used > 0);
    const bool was_full = !c->freed && c->fresh == pool->chunk_capacity;
    memcpy(obj, &c->freed, sizeof(void *));
    c->freed = obj;
    c->used--;
    if (was_full)
        memChunkLink(pool, c);
    if (c->used)
        return;
    if (!pool->spare) {
        pool->spare = c;
        return;
    }
    memChunkUnlink(pool, c);
    memChunkUnmap(pool, c);
}

/*
 * The slow paths, out of line: in line they would give memPoolAlloc and
 * memPoolFree, which nearly always take or keep an idle object, the frame
 * and saved registers of a chunk's mapping on every call.
 */
[[gnu::noinline]] static void *
memPoolObjNew(MemPool *pool)
{
    if (pool->chunk_capacity)
        return memChunkAlloc(pool);
    return xcalloc(1, pool->obj_size);
}

[[gnu::noinline]] static void
memPoolObjRelease(MemPool *pool, void *obj)
{
    if (pool->chunk_capacity)
        memChunkRelease(pool, obj);
    else
        xfree(obj);
}

void
memPoolSetChunked(MemPool *pool)
{
    tassert_or_return(pool);
    /* objects from the system allocator must never be released into a chunk */
    if (!pools_keep_idle || pool->meter.alloc.level || pool->chunk_capacity)
        return;
    const size_t stride = memChunkStride(pool);
    /* a chunk that holds only a handful of objects would waste most of itself */
    if (stride > (MEM_CHUNK_SIZE - MEM_CHUNK_HEAD) / 16)
        return;
    pool->chunk_capacity = (MEM_CHUNK_SIZE - MEM_CHUNK_HEAD) / stride;
}

void
memPoolSetScratch(MemPool *pool, size_t offset, size_t size)
{
    tassert_or_return(pool);
    tassert_or_return(offset <= pool->obj_size && size <= pool->obj_size - offset);
    pool->scratch_offset = offset;
    pool->scratch_size = size;
}

size_t
memPoolChunkedSize(const MemPool *pool)
{
    tassert_or_return_val(pool, 0);
    return (size_t)pool->chunk_count * MEM_CHUNK_SIZE;
}

static void memPoolMeterReport(const MemPoolMeter *pm, size_t obj_size, int64_t alloc_count,
                               int64_t inuse_count, int64_t idle_count, StoreEntry *e);

void
memInitModule(void)
{
    memset(&TheMeter, 0, sizeof(TheMeter));
    arrayClean(&Pools);
    arrayInit(&Pools);
    debug(63, 1) ("Memory pools are '%s'; limit: %.2f MB\n",
                  Config.memory_pools ? "on" : "off", toMB(mem_idle_limit));
}

void
memCleanModule(void)
{
    int dirty_count = 0;
    for (int i = 0; i < Pools.count; i++) {
        MemPool *pool = (MemPool *)Pools.items[i];
        if (!pool)
            continue;
        if (memPoolInUseCount(pool)) {
            memPoolDescribe(pool);
            dirty_count++;
        } else {
            memPoolDestroy(pool);
        }
    }
    if (dirty_count) {
        debug(63, 2) ("memCleanModule: %d pools are left dirty\n", dirty_count);
    }
    arrayClean(&Pools);
    arrayInit(&Pools);
}

void
memConfigure(void)
{
    int64_t new_pool_limit;
    if (!Config.memory_pools)
        new_pool_limit = 0;
    else if (Config.memory_pools_limit > 0)
        new_pool_limit = Config.memory_pools_limit;
    else
        new_pool_limit = mem_unlimited_size;
    if (TheMeter.idle.level > new_pool_limit) {
        debug(63, 1) ("Shrinking idle mem pools to %.2f MB\n", toMB(new_pool_limit));
        memShrink(new_pool_limit);
    }
    tassert(TheMeter.idle.level <= new_pool_limit);
    mem_idle_limit = new_pool_limit;
}

MemPool *
memPoolCreate(const char *label, size_t obj_size)
{
    tassert(label && obj_size);
    MemPool *pool = (MemPool *)xcalloc(1, sizeof(MemPool));
    pool->label = label;
    pool->obj_size = obj_size;
    stackInit(&pool->pstack);
    arrayAppend(&Pools, pool);
    return pool;
}

/*
 * Idle objects go back to the system first: dropping them with the stack
 * would lose them and leave the global idle and allocated levels too high.
 */
void
memPoolDestroy(MemPool *pool)
{
    tassert_or_return(pool);
    memPoolShrink(pool, 0);
    for (int i = 0; i < Pools.count; i++) {
        if (Pools.items[i] == pool) {
            Pools.items[i] = nullptr;
            break;
        }
    }
    stackClean(&pool->pstack);
    /*
     * With every object back, only the spare chunk is left.  Objects still
     * in use keep their chunks, as they would keep their own allocations.
     */
    if (pool->meter.alloc.level == 0) {
        while (MemPoolChunk *c = pool->chunks) {
            memChunkUnlink(pool, c);
            memChunkUnmap(pool, c);
        }
    }
    xfree(pool);
}

/*
 * The meters' allocation counters, without gb_inc's fold into gigabytes: a
 * 64-bit byte count passes 2^64 only after sixteen exabytes, and the readers
 * (gb_to_double, gb_to_str) take an unfolded count as it is.  Every pool
 * call counts, so that test and fold are left out of the fast path.
 */
static inline void
memCount(gb_t *g, size_t bytes)
{
    g->count++;
    g->bytes += bytes;
}

/* The call counters are ints that a busy cache passes 2^31 on within the
 * hour: they wrap, as the reports that print them expect, instead of
 * overflowing a signed int. */
static inline void
memCountCall(int *calls)
{
    *calls = (int)((unsigned)*calls + 1u);
}

/* The meters of every allocation, whichever way it is served. */
static inline void
memPoolCountAlloc(MemPool *pool)
{
    const size_t size = pool->obj_size;
    memMeterInc(pool->meter.inuse);
    memCount(&pool->meter.total, 1);
    memCount(&TheMeter.total, size);
    memMeterAdd(TheMeter.inuse, (int64_t)size);
    memCountCall(&mem_pool_alloc_calls);
}

/* The meters of an allocation served from the idle stack. */
static inline void
memPoolCountSaved(MemPool *pool)
{
    const size_t size = pool->obj_size;
    memMeterDec(pool->meter.idle);
    memMeterDel(TheMeter.idle, (int64_t)size);
    memCount(&pool->meter.saved, 1);
    memCount(&TheMeter.saved, size);
}

/*
 * Every case but the usual one, out of line: no idle object, or a broken
 * pool to report.  The usual case, an idle object taken or kept, is then a
 * leaf without a frame.
 */
[[gnu::noinline, gnu::cold]] static void *
memPoolAllocSlow(MemPool *pool)
{
    tassert_or_return_val(pool, nullptr);
    memPoolCountAlloc(pool);
    if (pool->pstack.count) {
        tassert(pool->meter.idle.level);
        memPoolCountSaved(pool);
        return pool->pstack.items[--pool->pstack.count];
    }
    tassert(!pool->meter.idle.level);
    memMeterInc(pool->meter.alloc);
    memMeterAdd(TheMeter.alloc, (int64_t)pool->obj_size);
    return memPoolObjNew(pool);
}

void *
memPoolAlloc(MemPool *pool)
{
    if (!pool || !pool->pstack.count || !pool->meter.idle.level) [[unlikely]]
        return memPoolAllocSlow(pool);
    memPoolCountAlloc(pool);
    memPoolCountSaved(pool);
    return pool->pstack.items[--pool->pstack.count];
}

static inline void
memPoolCountFree(MemPool *pool)
{
    memMeterDec(pool->meter.inuse);
    memMeterDel(TheMeter.inuse, (int64_t)pool->obj_size);
    memCountCall(&mem_pool_free_calls);
}

/* Whether a freed object may stay idle: within the limit of all pools together. */
static inline bool
memPoolKeepsIdle(const MemPool *pool)
{
    return pools_keep_idle && TheMeter.idle.level + (int64_t)pool->obj_size <= mem_idle_limit;
}

[[gnu::noinline, gnu::cold]] static void
memPoolFreeSlow(MemPool *pool, void *obj)
{
    tassert_or_return(pool && obj);
    const int64_t size = (int64_t)pool->obj_size;
    memPoolCountFree(pool);
    if (memPoolKeepsIdle(pool)) {
        memMeterInc(pool->meter.idle);
        memMeterAdd(TheMeter.idle, size);
        memPoolZero(pool, obj);
        stackPush(&pool->pstack, obj);
    } else {
        memMeterDec(pool->meter.alloc);
        memMeterDel(TheMeter.alloc, size);
        memPoolObjRelease(pool, obj);
    }
    tassert(pool->meter.idle.level <= pool->meter.alloc.level);
}

/* An object kept idle with a scratch buffer inside it: all but the buffer cleared. */
[[gnu::noinline]] static void
memPoolZeroAround(const MemPool *pool, void *obj)
{
    memPoolZero(pool, obj);
}

void
memPoolFree(MemPool *pool, void *obj)
{
    /* the usual case: kept idle, on a stack with room, in a sound pool */
    if (!pool || !obj || !memPoolKeepsIdle(pool) || pool->pstack.count >= pool->pstack.capacity ||
        pool->meter.idle.level >= pool->meter.alloc.level) [[unlikely]]
        return memPoolFreeSlow(pool, obj);
    memPoolCountFree(pool);
    memMeterInc(pool->meter.idle);
    memMeterAdd(TheMeter.idle, (int64_t)pool->obj_size);
    pool->pstack.items[pool->pstack.count++] = obj;
    /* the clearing last, so that the usual whole-object one is a jump to memset */
    if (pool->scratch_size == 0) [[likely]]
        memset(obj, 0, pool->obj_size);
    else if (pool->scratch_size != pool->obj_size)
        memPoolZeroAround(pool, obj);
}

void
memPoolShrink(MemPool *pool, int64_t new_limit)
{
    tassert_or_return(pool);
    const int64_t size = (int64_t)pool->obj_size;
    while (pool->meter.idle.level > new_limit && pool->pstack.count > 0) {
        void *obj = stackPop(&pool->pstack);
        memMeterDec(pool->meter.idle);
        memMeterDec(pool->meter.alloc);
        memMeterDel(TheMeter.idle, size);
        memMeterDel(TheMeter.alloc, size);
        memPoolObjRelease(pool, obj);
    }
    tassert(pool->meter.idle.level <= new_limit);
}

int
memPoolWasUsed(const MemPool *pool)
{
    tassert(pool);
    return pool && pool->meter.alloc.hwater_level > 0;
}

int
memPoolInUseCount(const MemPool *pool)
{
    tassert(pool);
    return pool ? (int)pool->meter.inuse.level : 0;
}

size_t
memPoolInUseSize(const MemPool *pool)
{
    tassert(pool);
    return pool ? pool->obj_size * (size_t)pool->meter.inuse.level : 0;
}

void
memPoolDescribe(const MemPool *pool)
{
    tassert_or_return(pool);
    debug(63, 2) ("%-20s: %6d x %4d bytes = %5ld KB\n",
                  pool->label, memPoolInUseCount(pool), (int)pool->obj_size,
                  (long)toKB(memPoolInUseSize(pool)));
}

size_t
memTotalAllocated(void)
{
    return (size_t)TheMeter.alloc.level;
}

/*
 * First every pool keeps its share of the goal, then pools are emptied in
 * creation order until the goal is met.
 */
void
memShrink(int64_t new_limit)
{
    const int64_t start_limit = TheMeter.idle.level;
    debug(63, 1) ("memShrink: started with %ld KB goal: %ld KB\n",
                  (long)toKB(TheMeter.idle.level), (long)toKB(new_limit));
    for (int i = 0; i < Pools.count && TheMeter.idle.level > new_limit; i++) {
        MemPool *pool = (MemPool *)Pools.items[i];
        if (!pool || start_limit <= 0)
            continue;
        /* the product may pass 64 bits when pools hold many gigabytes */
        __extension__ typedef __int128 wide_t;
        const int64_t share = (int64_t)((wide_t)new_limit * pool->meter.idle.level / start_limit);
        memPoolShrink(pool, share);
    }
    debug(63, 1) ("memShrink: 1st phase done with %ld KB left\n", (long)toKB(TheMeter.idle.level));
    for (int i = 0; i < Pools.count && TheMeter.idle.level > new_limit; i++) {
        MemPool *pool = (MemPool *)Pools.items[i];
        if (pool)
            memPoolShrink(pool, 0);
    }
    debug(63, 1) ("memShrink: 2nd phase done with %ld KB left\n", (long)toKB(TheMeter.idle.level));
    tassert(TheMeter.idle.level <= new_limit);
}

static void
memPoolMeterReport(const MemPoolMeter *pm, size_t obj_size, int64_t alloc_count,
                   int64_t inuse_count, int64_t idle_count, StoreEntry *e)
{
    const int64_t sz = (int64_t)obj_size;
    storeAppendPrintf(e, "%d\t %ld\t %ld\t %.2f\t %d\t %d\t %ld\t %ld\t %d\t %d\t %ld\t %ld\t %ld\t %.2f\t %.2f\t %.2f\t %ld\n",
                      /* alloc */
                      (int)alloc_count,
                      (long)toKB(sz * pm->alloc.level),
                      (long)toKB(sz * pm->alloc.hwater_level),
                      (double)(tenvo_curtime - pm->alloc.hwater_stamp) / 3600.,
                      xpercentInt((double)(sz * pm->alloc.level), (double)TheMeter.alloc.level),
                      /* in use */
                      (int)inuse_count,
                      (long)toKB(sz * pm->inuse.level),
                      (long)toKB(sz * pm->inuse.hwater_level),
                      xpercentInt((double)pm->inuse.level, (double)pm->alloc.level),
                      /* idle */
                      (int)idle_count,
                      (long)toKB(sz * pm->idle.level),
                      (long)toKB(sz * pm->idle.hwater_level),
                      /* saved */
                      (long)pm->saved.count,
                      xpercent((double)pm->saved.count, (double)mem_traffic_volume.count),
                      xpercent((double)sz * gb_to_double(&pm->saved), gb_to_double(&mem_traffic_volume)),
                      xpercent((double)pm->saved.count, (double)pm->total.count),
                      (long)pm->total.count);
}

void
memPoolReport(const MemPool *pool, StoreEntry *e)
{
    tassert_or_return(pool);
    storeAppendPrintf(e, "%-20s\t %4d\t ", pool->label, (int)pool->obj_size);
    memPoolMeterReport(&pool->meter, pool->obj_size,
                       pool->meter.alloc.level, pool->meter.inuse.level, pool->meter.idle.level, e);
}

void
memReport(StoreEntry *e)
{
    int64_t alloc_count = 0, inuse_count = 0, idle_count = 0;
    size_t overhead = 0;
    storeAppendPrintf(e, "Current memory usage:\n");
    storeAppendPrintf(e, "Pool\t Obj Size\t"
                         "Allocated\t\t\t\t\t In Use\t\t\t\t Idle\t\t\t Allocations Saved\t\t\t Hit Rate\t\n"
                         " \t (bytes)\t"
                         "(#)\t (KB)\t high (KB)\t high (hrs)\t impact (%%total)\t"
                         "(#)\t (KB)\t high (KB)\t portion (%%alloc)\t"
                         "(#)\t (KB)\t high (KB)\t"
                         "(number)\t (%%num)\t (%%vol)\t"
                         "(%%num)\t"
                         "(number)"
                         "\n");
    /* the pool list's own record and storage */
    overhead += sizeof(Pools) + (size_t)Pools.capacity * sizeof(MemPool *);
    for (int i = 0; i < Pools.count; i++) {
        const MemPool *pool = (const MemPool *)Pools.items[i];
        if (!pool)
            continue;
        if (memPoolWasUsed(pool)) {
            memPoolReport(pool, e);
            alloc_count += pool->meter.alloc.level;
            inuse_count += pool->meter.inuse.level;
            idle_count += pool->meter.idle.level;
        }
        overhead += sizeof(MemPool) + sizeof(MemPool *) + strlen(pool->label) + 1 +
                    (size_t)pool->pstack.capacity * sizeof(void *);
    }
    storeAppendPrintf(e, "%-20s\t %-4s\t ", "Total", "-");
    memPoolMeterReport(&TheMeter, 1, alloc_count, inuse_count, idle_count, e);
    storeAppendPrintf(e, "Cumulative allocated volume: %s\n", gb_to_str(&mem_traffic_volume));
    storeAppendPrintf(e, "Current overhead: %ld bytes (%.3f%%)\n",
                      (long)overhead, xpercent((double)overhead, (double)TheMeter.inuse.level));
    storeAppendPrintf(e, "Idle pool limit: %.2f MB\n", toMB(mem_idle_limit));
    storeAppendPrintf(e, "memPoolAlloc calls: %d\n", mem_pool_alloc_calls);
    storeAppendPrintf(e, "memPoolFree calls: %d\n", mem_pool_free_calls);
}
