/*
 * Callback data.  Every registered object carries a small header in front of
 * it; the pointer callers see is the address right behind that header.
 * Holders lock the object across a wait, ask whether it is still valid
 * before calling back, and unlock; the owner's free only marks the object
 * invalid while holders remain, and the last unlock returns the memory.
 */
#include "cbdata.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "MemPool.h"
#include "acl.h"
#include "cache_manager.h"
#include "client_side.h"
#include "debug.h"
#include "errorpage.h"
#include "forward.h"
#include "helper.h"
#include "http.h"
#include "neighbors.h"
#include "peer_select.h"
#include "store_dir.h"
#include "store_client.h"
#include "store_report.h"
#include "tools.h"
#include "util.h"

/* The hidden header (cbdata.h) keeps the object behind it aligned. */
static_assert(sizeof(cbdata) % alignof(std::max_align_t) == 0, "cbdata header breaks the object's alignment");

/* From a header to its user pointer. */
#define CBDATA_USER(c) ((void *)((char *)(c) + sizeof(cbdata)))

struct cbdata_index_slot {
    MemPool *pool;
    FREE_CBDATA *free_func;
    char *label; /* the pool's label, kept here for the life of the process */
};

static cbdata_index_slot *cbdata_index = nullptr;
int cbdata_types = 0;
int cbdataCount = 0;

/*
 * Records whose owning module has not been written yet are registered with
 * no object size of their own; such a type cannot be allocated (see
 * cbdataInternalAlloc), so a module that starts using one must put the
 * sizeof of its record here first.
 */
#define CBDATA_UNSIZED 0

void
cbdataInitType(cbdata_type type, const char *name, size_t size, FREE_CBDATA *free_func)
{
    tassert_or_return(type > 0);
    if (type >= cbdata_types) {
        cbdata_index = static_cast<cbdata_index_slot *>(xrealloc(cbdata_index, (size_t)(type + 1) * sizeof(*cbdata_index)));
        for (int i = cbdata_types; i <= type; i++) {
            cbdata_index[i].pool = nullptr;
            cbdata_index[i].free_func = nullptr;
            cbdata_index[i].label = nullptr;
        }
        cbdata_types = type + 1;
    }
    if (cbdata_index[type].pool)
        return;
    /* The label lives as long as the pool, that is for the life of the process. */
    int len = snprintf(nullptr, 0, "cbdata %s (%d)", name, (int)type);
    char *label = static_cast<char *>(xmalloc((size_t)len + 1));
    snprintf(label, (size_t)len + 1, "cbdata %s (%d)", name, (int)type);
    cbdata_index[type].label = label;
    cbdata_index[type].pool = memPoolCreate(label, size + sizeof(cbdata));
    cbdata_index[type].free_func = free_func;
}

cbdata_type
cbdataAddType(cbdata_type type, const char *name, size_t size, FREE_CBDATA *free_func)
{
    /* A module initialised again on reconfigure keeps the id it was given. */
    if (type)
        return type;
    type = cbdata_types;
    cbdataInitType(type, name, size, free_func);
    return type;
}

void
cbdataInit(void)
{
    debug(45, 3) ("cbdataInit\n");
    cachemgrRegister("cbdata", "Callback Data Registry Contents", cbdataDump, 0, 1);
#define CREATE_CBDATA(type, size) cbdataInitType(CBDATA_##type, #type, size, nullptr)
#define CREATE_CBDATA_FREE(type, size, free_func) cbdataInitType(CBDATA_##type, #type, size, free_func)
    CREATE_CBDATA(acl_access, sizeof(acl_access));
    CREATE_CBDATA(aclCheck_t, sizeof(aclCheck_t));
    CREATE_CBDATA_FREE(clientHttpRequest, sizeof(clientHttpRequest), clientHttpRequestRelease);
    /* the store copies into buf before the request reads it */
    memPoolSetScratch(cbdata_index[CBDATA_clientHttpRequest].pool, sizeof(cbdata) + offsetof(clientHttpRequest, buf),
                      sizeof(clientHttpRequest::buf));
    CREATE_CBDATA(ConnStateData, sizeof(ConnStateData));
    CREATE_CBDATA(ErrorState, sizeof(ErrorState));
    CREATE_CBDATA(FwdState, sizeof(FwdState));
    CREATE_CBDATA(generic_cbdata, sizeof(generic_cbdata));
    CREATE_CBDATA(helper, sizeof(helper));
    CREATE_CBDATA(helper_server, sizeof(helper_server));
    CREATE_CBDATA(statefulhelper, CBDATA_UNSIZED);
    CREATE_CBDATA(helper_stateful_server, CBDATA_UNSIZED);
    CREATE_CBDATA(HttpStateData, sizeof(HttpStateData));
    CREATE_CBDATA_FREE(peer, sizeof(peer), peerDestroy);
    CREATE_CBDATA(ps_state, sizeof(ps_state));
    CREATE_CBDATA(RemovalPolicy, sizeof(RemovalPolicy));
    CREATE_CBDATA(RemovalPolicyWalker, sizeof(RemovalPolicyWalker));
    CREATE_CBDATA(RemovalPurgeWalker, sizeof(RemovalPurgeWalker));
    CREATE_CBDATA(store_client, sizeof(store_client));
#undef CREATE_CBDATA
#undef CREATE_CBDATA_FREE
}

/*
 * Refuses storage that does not fit the caller's record: a type registered
 * without the size of its record holds no object, and a typed allocation
 * (size not 0) must ask for the size the type was registered with.  Through
 * fatal, since an assertion returns while shutting down and the caller would
 * then write past the object.
 */
static void
cbdataCheckRecordSize(const MemPool *pool, size_t size)
{
    if (pool == nullptr)
        return;
    const size_t held = pool->obj_size - sizeof(cbdata);
    if (held == CBDATA_UNSIZED)
        fatalf("cbdataInternalAlloc: %s: its record has no size yet", pool->label);
    if (size != 0 && size != held)
        fatalf("cbdataInternalAlloc: %s holds %ld-byte records, not %ld", pool->label, (long)held, (long)size);
}

/* A record from the type's pool, valid and unlocked. */
static inline void *
cbdataTakeRecord(MemPool *pool, cbdata_type type)
{
    cbdata *c = static_cast<cbdata *>(memPoolAlloc(pool));
    void *p = CBDATA_USER(c);
    c->valid = 1;
    c->locks = 0;
    c->type = type;
    c->y = CBDATA_COOKIE(p);
    cbdataCount++;
    return p;
}

/* size as cbdataCheckRecordSize takes it: 0 when the caller names no record */
static void *
cbdataAllocChecked(cbdata_type type, size_t size)
{
    tassert_or_return_val(type > 0 && type < cbdata_types, nullptr);
    /* Ids between registered ones (left by growth) have no pool. */
    MemPool *pool = cbdata_index[type].pool;
    tassert_or_return_val(pool != nullptr, nullptr);
    cbdataCheckRecordSize(pool, size);
    return cbdataTakeRecord(pool, type);
}

void *
cbdataInternalAlloc(cbdata_type type)
{
    return cbdataAllocChecked(type, 0);
}

/* Every typed allocation comes here: the record is checked once, not twice. */
void *
cbdataInternalAllocRecord(cbdata_type type, size_t size)
{
    /* the usual case in one test: a registered type whose pool holds records of this (non-zero) size */
    MemPool *pool = type > 0 && type < cbdata_types ? cbdata_index[type].pool : nullptr;
    if (pool == nullptr || size == CBDATA_UNSIZED || pool->obj_size != size + sizeof(cbdata)) [[unlikely]]
        return cbdataAllocChecked(type, size);
    return cbdataTakeRecord(pool, type);
}

/* The pool label of a type ("cbdata NAME (ID)"), or its number when no type has that id. */
static void
cbdataTypeText(char *buf, size_t size, cbdata_type type)
{
    if (type > 0 && type < cbdata_types && cbdata_index[type].label)
        snprintf(buf, size, "%s", cbdata_index[type].label);
    else
        snprintf(buf, size, "unregistered type %d", (int)type);
}

void
cbdataInternalCastFailed(void *p, cbdata_type type, const char *file, int line)
{
    char want[128];
    cbdataTypeText(want, sizeof(want), type);
    if (p == nullptr)
        fatalf("%s:%d: callback data is a null pointer, not %s", file, line, want);
    char have[128];
    cbdataTypeText(have, sizeof(have), CBDATA_HDR(p)->type);
    fatalf("%s:%d: callback data %p is %s, not %s", file, line, p, have, want);
}

/* Returns the memory of an object nobody holds any more to its pool. */
static void
cbdataRelease(cbdata *c, void *p)
{
    FREE_CBDATA *free_func = cbdata_index[c->type].free_func;
    MemPool *pool = cbdata_index[c->type].pool;
    if (free_func)
        free_func(p);
    memPoolFree(pool, c);
}

void *
cbdataInternalFree(void *p)
{
    if (p == nullptr)
        return nullptr;
    debug(45, 3) ("cbdataFree: %p\n", p);
    cbdata *c = CBDATA_HDR(p);
    tassert_or_return_val(c->y == CBDATA_COOKIE(p), nullptr);
    tassert_or_return_val(c->valid, nullptr);
    c->valid = 0;
    if (c->locks) {
        debug(45, 3) ("cbdataFree: %p has %d locks, not freeing\n", p, (int)c->locks);
        return nullptr;
    }
    cbdataCount--;
    c->y = 0;
    debug(45, 3) ("cbdataFree: Freeing %p\n", p);
    cbdataRelease(c, p);
    return nullptr;
}

void
cbdataInternalLock(const void *p)
{
    if (p == nullptr)
        return;
    cbdata *c = CBDATA_HDR(p);
    tassert_or_return(c->y == CBDATA_COOKIE(p));
    tassert_or_return(c->locks || c->valid);
    debug(45, 3) ("cbdataLock: %p\n", p);
    c->locks++;
}

void
cbdataInternalUnlock(const void *p)
{
    if (p == nullptr)
        return;
    debug(45, 3) ("cbdataUnlock: %p\n", p);
    cbdata *c = CBDATA_HDR(p);
    tassert_or_return(c->y == CBDATA_COOKIE(p));
    tassert_or_return(c->locks > 0);
    c->locks--;
    if (c->valid || c->locks)
        return;
    cbdataCount--;
    debug(45, 3) ("cbdataUnlock: Freeing %p\n", p);
    cbdataRelease(c, const_cast<void *>(p));
}

int
cbdataInternalValid(const void *p)
{
    if (p == nullptr)
        return 1;
    debug(45, 3) ("cbdataValid: %p\n", p);
    cbdata *c = CBDATA_HDR(p);
    tassert(c->y == CBDATA_COOKIE(p));
    tassert(c->locks > 0);
    return c->valid;
}

int
cbdataLocked(const void *p)
{
    tassert_or_return_val(p, 0);
    cbdata *c = CBDATA_HDR(p);
    tassert(c->y == CBDATA_COOKIE(p));
    tassert(c->locks || c->valid);
    debug(45, 3) ("cbdataLocked: %p = %d\n", p, (int)c->locks);
    return c->locks;
}

void
cbdataDump(StoreEntry *sentry)
{
    storeAppendPrintf(sentry, "%d cbdata entries\n", cbdataCount);
    storeAppendPrintf(sentry, "see also memory pools section\n");
}
