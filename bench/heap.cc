/* Heap insertion and extraction of 100k nodes, and updates on a full heap. */
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "heap.h"

// The heap stores only a pointer to a double, so the vector that owns the keys must outlive the
// heap and must not be resized meanwhile.
static heap_key
benchKey(heap_t data, heap_key age)
{
    return *static_cast<double *>(data) + age;
}

// The fixed seed gives the same keys on every run, which keeps results comparable.
static std::vector<double>
randomKeys(size_t n)
{
    std::mt19937 rng(12345);
    std::uniform_real_distribution<double> dist(0.0, 1e6);
    std::vector<double> keys(n);
    for (double &k : keys)
        k = dist(rng);
    return keys;
}

static void
BM_HeapInsertExtract(benchmark::State &state)
{
    std::vector<double> keys = randomKeys(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        heap *hp = new_heap(0, benchKey);
        for (double &k : keys)
            heap_insert(hp, &k);
        // A null return marks the empty heap, so every node is out before the heap is deleted.
        while (heap_extractmin(hp) != nullptr)
            ;
        delete_heap(hp);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys.size()));
}
BENCHMARK(BM_HeapInsertExtract)->Arg(100000);

static void
BM_HeapUpdate(benchmark::State &state)
{
    std::vector<double> keys = randomKeys(static_cast<size_t>(state.range(0)));
    // One key more than there are nodes, so the pairing shifts on each lap: node 0 takes fresh[0]
    // at first and fresh[100000] when i reaches 100000.
    std::vector<double> fresh = randomKeys(keys.size() + 1);
    heap *hp = new_heap(0, benchKey);
    std::vector<heap_node *> nodes;
    for (double &k : keys)
        nodes.push_back(heap_insert(hp, &k));
    size_t i = 0;
    for (auto _ : state) {
        heap_update(hp, nodes[i % nodes.size()], &fresh[i % fresh.size()]);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
    delete_heap(hp);
}
BENCHMARK(BM_HeapUpdate)->Arg(100000);
