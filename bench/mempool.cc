/* Pool allocation against the system allocator, with and without idle reuse. */
#include <benchmark/benchmark.h>

#include <vector>

#include "MemPool.h"
#include "mem.h"

static void
BM_PoolAllocFree(benchmark::State &state)
{
    memInit();
    // Argument 0 allows no idle memory; argument 1 allows 64 MB, far above the 64 * 128 = 8192
    // bytes that one batch gives back.
    mem_idle_limit = state.range(0) ? 64 << 20 : 0;
    MemPool *pool = memPoolCreate("bench objects", 128);
    std::vector<void *> objs(64);
    for (auto _ : state) {
        for (auto &o : objs)
            o = memPoolAlloc(pool);
        for (void *o : objs)
            memPoolFree(pool, o);
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)objs.size());
    memPoolDestroy(pool);
    // The limit is global, so it is put back to 0 for whatever runs next.
    mem_idle_limit = 0;
}
BENCHMARK(BM_PoolAllocFree)->Arg(0)->Arg(1);

static void
BM_SystemAllocFree(benchmark::State &state)
{
    std::vector<void *> objs(64);
    for (auto _ : state) {
        // Same batch of 64 and same 128 bytes as the pool run, so that the two rates can be
        // compared.
        for (auto &o : objs)
            o = xcalloc(1, 128);
        for (void *o : objs)
            xfree(o);
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)objs.size());
}
BENCHMARK(BM_SystemAllocFree);
