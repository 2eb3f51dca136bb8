/*
 * Store keys and the store table: the cost of a public key, of creating a
 * public entry, and of lookups that hit and miss, on tables of 100000 and
 * 1000000 entries sized by the default bucket rule (20 objects per bucket),
 * beside a hash map holding the same keys.  Also the heap taken per entry
 * and key.
 */
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "HttpRequest.h"
#include "cbdata.h"
#include "debug.h"
#include "event.h"
#include "globals.h"
#include "mem.h"
#include "stmem.h"
#include "store.h"
#include "store_dir.h"
#include "store_key_md5.h"
#include "repl/lru/store_repl_lru.h"

/* the store's switch for private keys, set by peer selection */
extern int neighbors_do_private_keys;

namespace {

const int OBJECTS_PER_BUCKET = 20;

struct Key16 {
    unsigned char b[STORE_KEY_LEN];
    bool operator==(const Key16 &o) const { return memcmp(b, o.b, sizeof(b)) == 0; }
};
struct Key16Hash {
    size_t operator()(const Key16 &k) const
    {
        size_t h;
        memcpy(&h, k.b, sizeof(h));
        return h;
    }
};

std::string
benchUrl(size_t i)
{
    return "http://bench" + std::to_string(i % 1000) + ".example/objects/" + std::to_string(i) + ".html";
}

void
storeReady()
{
    static bool ready = false;
    if (ready)
        return;
    _db_init(nullptr, "ALL,0");
    memInit();
    cbdataInit();
    eventInit();
    storeKeyInit();
    static const struct {
        mem_type type;
        const char *name;
        size_t size;
    } pools[] = {
        {MEM_STORE_ENTRY, "StoreEntry", sizeof(StoreEntry)},
        {MEM_MEM_OBJECT, "MemObject", sizeof(MemObject)},
        {MEM_MD5_DIGEST, "MD5 digest", STORE_KEY_LEN},
    };
    for (const auto &p : pools)
        if (MemPools[p.type] == nullptr)
            memDataInit(p.type, p.name, p.size, 0);
    ready = true;
}

/* A store table of n public entries (no memory objects: as after a rebuild). */
struct Table {
    std::vector<std::string> urls;
    std::vector<Key16> keys;
    std::vector<Key16> absent;
    std::vector<StoreEntry *> entries;
    size_t n = 0;

    void build(size_t count)
    {
        if (n == count)
            return;
        clear();
        storeReady();
        n = count;
        store_hash_buckets = storeKeyHashBuckets((int)(count / OBJECTS_PER_BUCKET));
        store_table = hash_create(storeKeyHashCmp, store_hash_buckets, storeKeyHashHash);
        for (size_t i = 0; i < count; i++) {
            urls.push_back(benchUrl(i));
            Key16 k;
            memcpy(k.b, storeKeyPublic(urls.back().c_str(), METHOD_GET), STORE_KEY_LEN);
            keys.push_back(k);
            StoreEntry *e = new_StoreEntry(0, nullptr, nullptr);
            storeHashInsert(e, k.b);
            entries.push_back(e);
            Key16 a;
            memcpy(a.b, storeKeyPublic(urls.back().c_str(), METHOD_HEAD), STORE_KEY_LEN);
            absent.push_back(a);
        }
        /* random order, so that a walk does not find what the last one left in cache */
        std::mt19937 rng(4242);
        std::shuffle(keys.begin(), keys.end(), rng);
        std::shuffle(absent.begin(), absent.end(), rng);
    }
    void clear()
    {
        if (store_table) {
            hashFreeItems(store_table, destroy_StoreEntry);
            hashFreeMemory(store_table);
            store_table = nullptr;
        }
        urls.clear();
        keys.clear();
        absent.clear();
        entries.clear();
        n = 0;
    }
};

Table table;

/*
 * Links a lookup passes before it ends: up to and including the entry for
 * a hit, the whole chain for a miss.  The time of a lookup divided by this
 * is the cost of one step of the walk.
 */
double
averageSteps(const std::vector<Key16> &keys)
{
    double total = 0;
    for (const Key16 &k : keys) {
        const unsigned int b = store_table->hash(k.b, store_table->size);
        int steps = 0;
        for (hash_link *l = store_table->buckets[b]; l; l = l->next) {
            steps++;
            if (memcmp(l->key, k.b, STORE_KEY_LEN) == 0)
                break;
        }
        total += steps;
    }
    return keys.empty() ? 0 : total / (double)keys.size();
}

void
BM_KeyPublic(benchmark::State &state)
{
    storeReady();
    std::vector<std::string> urls;
    for (size_t i = 0; i < 1024; i++)
        urls.push_back(benchUrl(i));
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(storeKeyPublic(urls[i & 1023].c_str(), METHOD_GET));
        i++;
    }
}
BENCHMARK(BM_KeyPublic);

void
BM_LookupHit(benchmark::State &state)
{
    table.build((size_t)state.range(0));
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(storeGet(table.keys[i % table.n].b));
        i++;
    }
    state.counters["chain_steps"] = averageSteps(table.keys);
}
BENCHMARK(BM_LookupHit)->Arg(100000)->Arg(1000000);

void
BM_LookupMiss(benchmark::State &state)
{
    table.build((size_t)state.range(0));
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(storeGet(table.absent[i % table.n].b));
        i++;
    }
    state.counters["chain_steps"] = averageSteps(table.absent);
}
BENCHMARK(BM_LookupMiss)->Arg(100000)->Arg(1000000);

/* The lookup as the client side makes it: key from the URL, then the walk. */
void
BM_LookupHitByUrl(benchmark::State &state)
{
    table.build((size_t)state.range(0));
    std::vector<size_t> order(table.n);
    for (size_t i = 0; i < order.size(); i++)
        order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(storeGetPublic(table.urls[order[i % table.n]].c_str(), METHOD_GET));
        i++;
    }
}
BENCHMARK(BM_LookupHitByUrl)->Arg(100000)->Arg(1000000);

void
BM_HashMapHit(benchmark::State &state)
{
    table.build((size_t)state.range(0));
    std::unordered_map<Key16, StoreEntry *, Key16Hash> map;
    map.reserve(table.n);
    for (size_t i = 0; i < table.n; i++)
        map.emplace(table.keys[i], table.entries[i]);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(map.find(table.keys[i % table.n]));
        i++;
    }
}
BENCHMARK(BM_HashMapHit)->Arg(100000)->Arg(1000000);

void
BM_HashMapMiss(benchmark::State &state)
{
    table.build((size_t)state.range(0));
    std::unordered_map<Key16, StoreEntry *, Key16Hash> map;
    map.reserve(table.n);
    for (size_t i = 0; i < table.n; i++)
        map.emplace(table.keys[i], table.entries[i]);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(map.find(table.absent[i % table.n]));
        i++;
    }
}
BENCHMARK(BM_HashMapMiss)->Arg(100000)->Arg(1000000);

/* Creating a public entry (key, table, memory object) in a table of that size. */
void
BM_CreatePublic(benchmark::State &state)
{
    table.build((size_t)state.range(0));
    std::vector<std::string> urls;
    for (size_t i = 0; i < 1000; i++)
        urls.push_back("http://created.example/" + std::to_string(i));
    std::vector<StoreEntry *> made;
    made.reserve(urls.size());
    RequestFlags flags = null_request_flags;
    flags.cachable = 1;
    flags.hierarchical = 1;
    neighbors_do_private_keys = 0;
    size_t i = 0;
    for (auto _ : state) {
        made.push_back(storeCreateEntry(urls[i].c_str(), urls[i].c_str(), flags, METHOD_GET));
        if (++i == urls.size()) {
            state.PauseTiming();
            for (StoreEntry *e : made) {
                storeHashDelete(e);
                destroy_StoreEntry(e);
            }
            made.clear();
            i = 0;
            state.ResumeTiming();
        }
    }
    for (StoreEntry *e : made) {
        storeHashDelete(e);
        destroy_StoreEntry(e);
    }
}
BENCHMARK(BM_CreatePublic)->Arg(100000)->Arg(1000000);

/*
 * Heap bytes per indexed on-disk object: the entry, its key and its node in
 * the directory's removal policy (lru), counted by the allocator; the file
 * map's bit adds an eighth of a byte.
 */
void
BM_MemoryPerEntry(benchmark::State &state)
{
    table.clear();
    storeReady();
    RemovalPolicy *policy = createRemovalPolicy_lru(nullptr);
    const size_t n = (size_t)state.range(0);
    std::vector<Key16> keys(n);
    for (size_t i = 0; i < n; i++)
        memcpy(keys[i].b, storeKeyPublic(benchUrl(i).c_str(), METHOD_GET), STORE_KEY_LEN);
    std::vector<StoreEntry *> entries;
    entries.reserve(n);
    store_hash_buckets = storeKeyHashBuckets((int)(n / OBJECTS_PER_BUCKET));
    malloc_trim(0);
    const struct mallinfo2 m0 = mallinfo2();
    store_table = hash_create(storeKeyHashCmp, store_hash_buckets, storeKeyHashHash);
    for (size_t i = 0; i < n; i++) {
        StoreEntry *e = new_StoreEntry(0, nullptr, nullptr);
        storeHashInsert(e, keys[i].b);
        e->swap_filen = (int)i;
        e->swap_dirn = 0;
        policy->Add(policy, e, &e->repl);
        entries.push_back(e);
    }
    const struct mallinfo2 m1 = mallinfo2();
    const double used = (double)((m1.uordblks + m1.hblkhd) - (m0.uordblks + m0.hblkhd));
    for (auto _ : state)
        benchmark::DoNotOptimize(entries.size());
    state.counters["bytes_per_object"] = used / (double)n + 1.0 / 8.0;
    state.counters["sizeof_StoreEntry"] = (double)sizeof(StoreEntry);
    for (StoreEntry *e : entries)
        policy->Remove(policy, e, &e->repl);
    hashFreeItems(store_table, destroy_StoreEntry);
    hashFreeMemory(store_table);
    store_table = nullptr;
}
BENCHMARK(BM_MemoryPerEntry)->Arg(1000000)->Iterations(1);

} // namespace
