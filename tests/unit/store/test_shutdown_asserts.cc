/*
 * Store operations asked to work on an entry without its memory object, a
 * client that is not there or a directory number out of range while
 * shutting down: each reports and returns, touching nothing.
 */
#include "shutdown_cases.h"

#include <cstring>

#include "fake_swapdir.h"
#include "repl/heap/store_repl_heap.h"
#include "repl/lru/store_repl_lru.h"
#include "store.h"
#include "store_client.h"
#include "store_dir.h"
#include "store_swapmeta.h"
#include "store_swapout.h"

namespace {

/* An entry and a memory object as plain zeroed records, outside the store. */
struct Bare {
    StoreEntry e;
    MemObject mem;
    store_client sc;
    Bare()
    {
        std::memset(&e, 0, sizeof(e));
        std::memset(&mem, 0, sizeof(mem));
        std::memset(&sc, 0, sizeof(sc));
        e.swap_filen = -1;
        e.swap_dirn = -1;
    }
    StoreEntry *withMem()
    {
        e.mem_obj = &mem;
        return &e;
    }
};

void
noAbort(void *)
{
}

void
noCopy(void *, char *, ssize_t)
{
}

/* Any address other than null: the code under test never follows it. */
storeIOState *const OpenFile = reinterpret_cast<storeIOState *>(static_cast<uintptr_t>(0x10));

const ShutdownCase StoreCases[] = {
    /* entries without their memory object */
    {"store.cc", "mem",
     [] {
         Bare b;
         storeRegisterAbort(&b.e, noAbort, nullptr);
         storeClientUnregisterAbort(&b.e);
         return true;
     }},
    {"store.cc", "e->mem_obj != nullptr", [] { Bare b; return objectLen(&b.e) == 0; }},
    {"store.cc", "e->mem_obj != nullptr && e->mem_obj->reply != nullptr",
     [] { Bare b; return contentLen(&b.e) == 0 && contentLen(b.withMem()) == 0; }},
    {"store.cc", "mem != nullptr",
     [] {
         Bare b;
         storeSetMemStatus(&b.e, IN_MEMORY);
         return b.e.mem_status == NOT_IN_MEMORY;
     }},
    {"store.cc", "mem != nullptr", [] { Bare b; return storeEntryValidLength(&b.e) == 0; }},
    {"store.cc", "mem", [] { Bare b; return CheckQuickAbort2(&b.e) == 0; }},

    /* store clients */
    {"store_client.cc", "mem", [] { Bare b; return storeClientRegister(&b.e, nullptr) == nullptr && b.e.refcount == 0; }},
    {"store_client.cc", "callback", [] { Bare b; storeClientCallback(&b.sc, 0); return true; }},
    {"store_client.cc", "sc != nullptr",
     [] {
         Bare b;
         char buf[16];
         storeClientCopy(nullptr, b.withMem(), 0, 0, sizeof(buf), buf, noCopy, nullptr);
         return true;
     }},
    {"store_client.cc", "e->mem_obj && storeClientListSearch(e->mem_obj, sc)",
     [] {
         Bare b;
         char buf[16];
         storeClientCopy(&b.sc, &b.e, 0, 0, sizeof(buf), buf, noCopy, nullptr);
         return b.sc.callback == nullptr;
     }},

    /* cache directories */
    {"store_dir.cc", "e->swap_dirn >= 0 && e->swap_dirn < nDirs()",
     [] {
         Bare b;
         b.e.swap_dirn = 9;
         return storeOpen(&b.e, nullptr, nullptr, nullptr) == nullptr;
     }},
    {"store_dir.cc", "e->swap_dirn >= 0 && e->swap_dirn < nDirs()",
     [] {
         Bare b;
         b.e.swap_dirn = 9;
         storeUnlink(&b.e);
         return true;
     }},
    {"store_dir.cc", "0 <= dirn && dirn < Config.cache_dir.n_configured", [] { return storeSwapDir(9) == nullptr; }},
    {"store_dir.cc", "op > SWAP_LOG_NOP && op < SWAP_LOG_MAX",
     [] {
         Bare b;
         b.e.swap_filen = 0;
         b.e.swap_dirn = 0;
         debugLevels[20] = 3; /* the report names the operation from its table */
         storeDirSwapLog(&b.e, 1 << 28); /* would name an operation past the table */
         return true;
     }},
    {"store_dir.cc", "e->swap_dirn >= 0 && e->swap_dirn < nDirs()",
     [] {
         Bare b;
         b.e.swap_filen = 0;
         b.e.swap_dirn = 9;
         storeDirSwapLog(&b.e, SWAP_LOG_ADD);
         return true;
     }},
    {"store_dir.cc", "0 <= dirn && dirn < Config.cache_dir.n_configured", [] { storeDirDiskFull(1 << 24); return true; }},

    /* swap-out */
    {"store_swapmeta.cc", "mem != nullptr", [] { Bare b; return storeSwapMetaBuild(&b.e) == nullptr; }},
    {"store_swapmeta.cc", "e->hash.key != nullptr",
     [] {
         Bare b;
         b.e.swap_status = SWAPOUT_WRITING;
         return storeSwapMetaBuild(b.withMem()) == nullptr;
     }},
    {"store_swapout.cc", "mem", [] { Bare b; storeSwapOutStart(&b.e); return b.e.swap_status == SWAPOUT_NONE; }},
    {"store_swapout.cc", "mem->swapout.sio == nullptr",
     [] {
         Bare b;
         b.mem.swapout.sio = OpenFile; /* a second file would replace the open one */
         storeSwapOutStart(b.withMem());
         return b.e.swap_status == SWAPOUT_NONE && b.mem.swapout.sio == OpenFile;
     }},
    {"store_swapout.cc", "mem->inmem_lo == 0",
     [] {
         Bare b;
         b.mem.inmem_lo = 4096; /* the first pages are gone */
         storeSwapOutStart(b.withMem());
         return b.e.swap_status == SWAPOUT_NONE && b.mem.swapout.sio == nullptr;
     }},
    {"store_swapout.cc", "mem",
     [] {
         Bare b;
         b.e.swap_status = SWAPOUT_WRITING;
         generic_cbdata *c = cbdataAlloc(generic_cbdata);
         c->data = &b.e;
         storeSwapOutFileNotify(c, 0, OpenFile);
         cbdataFree(c);
         return b.e.swap_dirn == -1 && b.e.swap_filen == -1;
     }},
    {"store_swapout.cc", "mem != nullptr", [] { Bare b; storeSwapOutFileClose(&b.e); return true; }},
    {"store_swapout.cc", "page != nullptr",
     [] {
         /* bytes counted as held, but no page holds them */
         Bare b;
         StoreEntry *e = b.withMem();
         e->mem_status = IN_MEMORY;
         e->store_status = STORE_OK;
         e->swap_status = SWAPOUT_WRITING;
         b.mem.inmem_hi = 10;
         b.mem.swapout.sio = OpenFile;
         storeSwapOut(e);
         return b.mem.swapout.queue_offset == 0 && b.mem.swapout.memnode == nullptr;
     }},

    /* removal policies: a policy still holding entries, or of another kind */
    {"store_repl_lru.cc", "lru->count == 0",
     [] {
         Bare b;
         RemovalPolicy *p = createRemovalPolicy_lru(nullptr);
         p->Add(p, &b.e, &b.e.repl);
         p->Free(p); /* would leave the node pointing into freed memory */
         return p->_type != nullptr && p->_data != nullptr;
     }},
    {"store_repl_heap.cc", "h->count == 0",
     [] {
         Bare b;
         RemovalPolicy *p = createRemovalPolicy_heap(nullptr);
         p->Add(p, &b.e, &b.e.repl);
         p->Free(p);
         return p->_type != nullptr && p->_data != nullptr;
     }},
    {"store_repl_lru.cc", "strcmp(policy->_type, \"lru\") == 0",
     [] {
         RemovalPolicy *p = createRemovalPolicy_lru(nullptr);
         RemovalPolicyWalker *w = p->WalkInit(p);
         p->_type = "heap"; /* the walker must not treat another kind's data as its own */
         w->Done(w);
         return true;
     }},
};

class StoreShutdownTest : public fakedir::Fixture, public testing::WithParamInterface<ShutdownCase>
{
};

TEST_P(StoreShutdownTest, ReportsAndReturnsWhileShuttingDown)
{
    expectSurvivesShutdown(GetParam());
    EXPECT_EQ(shutting_down, 0);
}

INSTANTIATE_TEST_SUITE_P(GuardedSites, StoreShutdownTest, testing::ValuesIn(StoreCases));

} // namespace
