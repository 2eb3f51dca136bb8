/*
 * The typed pool registry: one pool per mem_type, the three string pools
 * behind counted strings and the six I/O buffer size classes.
 */
#include "mem.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "HttpReply.h"
#include "HttpRequest.h"
#include "HttpHdrCc.h"
#include "HttpHdrContRange.h"
#include "HttpHdrRange.h"
#include "HttpHeader.h"
#include "cache_manager.h"
#include "debug.h"
#include "disk.h"
#include "helper.h"
#include "list.h"
#include "store.h"
#include "store_swapmeta.h"
#include "tools.h"

MemPool *MemPools[MEM_MAX];
mem_meter StrCountMeter;
mem_meter StrVolumeMeter;
mem_meter HugeBufCountMeter;
mem_meter HugeBufVolumeMeter;

/*
 * Records of modules that are not in the tree yet have no size.  Their pools
 * exist, so that the registry is complete (memCheckInit), but nothing can be
 * allocated from them: the module that brings the record puts its sizeof
 * here first.
 */
static const size_t MEM_UNSIZED = 0;

/* The pool layer wants a size; an unsized pool never hands out an object. */
static const size_t MEM_UNSIZED_POOL_SIZE = 1;

/* The typed pools that memInit made without a record size. */
static bool mem_unsized[MEM_MAX];

static const struct {
    mem_type type;
    const char *label;
    size_t size;
} MemTypeAttrs[] = {
    {MEM_2K_BUFFER, "2K Buffer", 2048},
    {MEM_4K_BUFFER, "4K Buffer", 4096},
    {MEM_8K_BUFFER, "8K Buffer", 8192},
    {MEM_16K_BUFFER, "16K Buffer", 16384},
    {MEM_32K_BUFFER, "32K Buffer", 32768},
    {MEM_64K_BUFFER, "64K Buffer", 65536},
    {MEM_ACL, "acl", MEM_UNSIZED},
    {MEM_ACL_DENY_INFO_LIST, "acl_deny_info_list", MEM_UNSIZED},
    {MEM_ACL_IP_DATA, "acl_ip_data", MEM_UNSIZED},
    {MEM_ACL_LIST, "acl_list", MEM_UNSIZED},
    {MEM_ACL_NAME_LIST, "acl_name_list", MEM_UNSIZED},
    {MEM_ACL_REQUEST_TYPE, "acl_request_type", MEM_UNSIZED},
    {MEM_AUTH_USER_T, "auth_user_t", MEM_UNSIZED},
    {MEM_AUTH_USER_HASH_POINTER, "auth_user_hash_pointer", MEM_UNSIZED},
    {MEM_ACL_PROXY_AUTH_MATCH_CACHE, "acl_proxy_auth_match_cache", MEM_UNSIZED},
    {MEM_ACL_USER_DATA, "acl_user_data", MEM_UNSIZED},
    {MEM_ACL_TIME_DATA, "acl_time_data", MEM_UNSIZED},
    {MEM_CLIENT_INFO, "ClientInfo", MEM_UNSIZED},
    {MEM_CLIENT_SOCKET_BUFFER, "Client Socket Buffer", 4096},
    {MEM_LINK_LIST, "link_list", sizeof(link_list)},
    {MEM_DLINK_NODE, "dlink_node", sizeof(dlink_node)},
    {MEM_DREAD_CTRL, "dread_ctrl", sizeof(dread_ctrl)},
    {MEM_DWRITE_Q, "dwrite_q", sizeof(dwrite_q)},
    {MEM_FWD_SERVER, "FwdServer", MEM_UNSIZED},
    {MEM_HELPER_REQUEST, "helper_request", sizeof(helper_request)},
    {MEM_HELPER_STATEFUL_REQUEST, "helper_stateful_request", MEM_UNSIZED},
    {MEM_HTTP_HDR_CC, "HttpHdrCc", sizeof(HttpHdrCc)},
    {MEM_HTTP_HDR_CONT_RANGE, "HttpHdrContRange", sizeof(HttpHdrContRange)},
    {MEM_HTTP_HEADER_ENTRY, "HttpHeaderEntry", sizeof(HttpHeaderEntry)},
    {MEM_HTTP_HDR_RANGE, "HttpHdrRange", sizeof(HttpHdrRange)},
    {MEM_HTTP_HDR_RANGE_SPEC, "HttpHdrRangeSpec", sizeof(HttpHdrRangeSpec)},
    {MEM_HTTP_REPLY, "HttpReply", sizeof(HttpReply)},
    {MEM_INTLIST, "intlist", sizeof(intlist)},
    {MEM_MD5_DIGEST, "MD5 digest", STORE_KEY_LEN},
    {MEM_MEM_OBJECT, "MemObject", sizeof(MemObject)},
    {MEM_MEM_NODE, "mem_node", sizeof(mem_node)},
    {MEM_NETDB_ENTRY, "netdbEntry", MEM_UNSIZED},
    {MEM_NET_DB_NAME, "net_db_name", MEM_UNSIZED},
    {MEM_RELIST, "relist", MEM_UNSIZED},
    {MEM_REQUEST_T, "request_t", sizeof(request_t)},
    {MEM_STORE_ENTRY, "StoreEntry", sizeof(StoreEntry)},
    {MEM_WORDLIST, "wordlist", sizeof(wordlist)},
    {MEM_STORE_SWAP_TLV, "storeSwapTLV", sizeof(storeSwapTLV)},
    {MEM_STORE_SWAP_LOG_DATA, "storeSwapLogData", MEM_UNSIZED},
    {MEM_ACL_CERT_DATA, "acl_cert_data", MEM_UNSIZED},
};

/* String pools, smallest first: a string takes the first one large enough. */
static const struct {
    const char *name;
    size_t obj_size;
} StrPoolsAttrs[] = {
    {"Short Strings", 36},
    {"Medium Strings", 128},
    {"Long Strings", 512},
};
#define mem_str_pool_count ((int)(sizeof(StrPoolsAttrs) / sizeof(StrPoolsAttrs[0])))

static MemPool *StrPools[mem_str_pool_count];

/* memInit runs once until memClean; a second call keeps the pools it made */
static int mem_initialised = 0;

static void memStringStats(StoreEntry *e);
static void memBufStats(StoreEntry *e);

void
memInit(void)
{
    if (mem_initialised)
        return;
    mem_initialised = 1;
    memInitModule();
    for (int t = 0; t < MEM_MAX; t++) {
        MemPools[t] = nullptr;
        mem_unsized[t] = false;
    }
    for (const auto &a : MemTypeAttrs) {
        if (a.size == MEM_UNSIZED) {
            MemPools[a.type] = memPoolCreate(a.label, MEM_UNSIZED_POOL_SIZE);
            mem_unsized[a.type] = true;
        } else {
            memDataInit(a.type, a.label, a.size, 0);
        }
    }
    /* a String writes its text and terminator before anyone reads it (a new,
     * empty one gets its terminator at once): zeroing the buffer again on
     * every free, dozens of times per request, would only cost */
    for (int i = 0; i < mem_str_pool_count; i++) {
        StrPools[i] = memPoolCreate(StrPoolsAttrs[i].name, StrPoolsAttrs[i].obj_size);
        memPoolSetScratch(StrPools[i], 0, StrPoolsAttrs[i].obj_size);
    }
    /* one entry per cached object, a million of them on a large disk */
    memPoolSetChunked(MemPools[MEM_STORE_ENTRY]);
    /* I/O buffers and store pages are filled before they are read: zeroing
     * kilobytes on every reuse would only cost */
    for (mem_type t : {MEM_2K_BUFFER, MEM_4K_BUFFER, MEM_8K_BUFFER, MEM_16K_BUFFER, MEM_32K_BUFFER, MEM_64K_BUFFER})
        memPoolSetScratch(MemPools[t], 0, MemPools[t]->obj_size);
    memPoolSetScratch(MemPools[MEM_MEM_NODE], offsetof(mem_node, data), sizeof(mem_node::data));
    cachemgrRegister("mem", "Memory Utilization", memStats, 0, 1);
}

void
memCheckInit(void)
{
    for (int t = MEM_NONE + 1; t < MEM_MAX; t++) {
        if (t == MEM_UNUSED_22)
            continue;
        tassert(MemPools[t]);
    }
}

/*
 * Pools with nothing in use are destroyed by memCleanModule: their slots are
 * emptied first so that nothing points at a released pool afterwards.
 */
void
memClean(void)
{
    for (int t = 0; t < MEM_MAX; t++) {
        if (MemPools[t] && !memPoolInUseCount(MemPools[t]))
            MemPools[t] = nullptr;
    }
    for (int i = 0; i < mem_str_pool_count; i++) {
        if (StrPools[i] && !memPoolInUseCount(StrPools[i]))
            StrPools[i] = nullptr;
    }
    memCleanModule();
    mem_initialised = 0;
}

/*
 * A module that is initialised again keeps its pool when the size agrees,
 * rather than leaving the first one and its objects behind.
 */
void
memDataInit(mem_type type, const char *name, size_t size, int max_pages_notused)
{
    (void)max_pages_notused;
    tassert_or_return(name && size);
    tassert_or_return(type > MEM_NONE && type < MEM_MAX);
    mem_unsized[type] = false;
    if (MemPools[type] && MemPools[type]->obj_size == size)
        return;
    MemPools[type] = memPoolCreate(name, size);
}

static MemPool *
memTypePool(int type)
{
    tassert_or_return_val(type > MEM_NONE && type < MEM_MAX, nullptr);
    return MemPools[type];
}

/*
 * The pool to allocate a record of this size from (0: any size).  Storage
 * that does not fit the record is refused through fatal: an assertion
 * returns while shutting down, and the caller would then overrun it.  A
 * missing pool is left to memPoolAlloc to report.
 */
static MemPool *
memRecordPool(mem_type type, size_t size)
{
    MemPool *pool = memTypePool(type);
    if (pool == nullptr)
        return nullptr;
    if (mem_unsized[type])
        fatalf("memAllocate: %s: its record has no size yet", pool->label);
    if (size != 0 && size != pool->obj_size)
        fatalf("memAllocate: %s holds %ld-byte objects, not %ld", pool->label, (long)pool->obj_size, (long)size);
    return pool;
}

void *
memAllocate(mem_type type)
{
    return memPoolAlloc(memRecordPool(type, 0));
}

[[gnu::noinline]] static void *
memAllocateRecordSlow(mem_type type, size_t size)
{
    return memPoolAlloc(memRecordPool(type, size));
}

/* Every record of every request comes here: a sound call is a jump to its pool. */
void *
memAllocateRecord(mem_type type, size_t size)
{
    MemPool *pool = type > MEM_NONE && type < MEM_MAX ? MemPools[type] : nullptr;
    if (!pool || size != pool->obj_size || mem_unsized[type]) [[unlikely]]
        return memAllocateRecordSlow(type, size);
    return memPoolAlloc(pool);
}

[[gnu::noinline]] static void
memFreeSlow(void *p, int type)
{
    memPoolFree(memTypePool(type), p);
}

void
memFree(void *p, int type)
{
    MemPool *pool = type > MEM_NONE && type < MEM_MAX ? MemPools[type] : nullptr;
    if (!pool) [[unlikely]]
        return memFreeSlow(p, type);
    memPoolFree(pool, p);
}

int
memInUse(mem_type type)
{
    MemPool *pool = memTypePool(type);
    return pool ? memPoolInUseCount(pool) : 0;
}

/* The first string pool class large enough for size bytes, or -1. */
static inline int
memStringClass(size_t size)
{
    for (int i = 0; i < mem_str_pool_count; i++)
        if (size <= StrPoolsAttrs[i].obj_size)
            return i;
    return -1;
}

/* The pool of that class, null when there is none. */
static inline MemPool *
memStringPool(size_t size)
{
    const int i = memStringClass(size);
    return i < 0 ? nullptr : StrPools[i];
}

/*
 * Every case of the two string calls but a pooled buffer, out of line with
 * its reports, so that a pooled one is taken and given back without a frame.
 */
[[gnu::noinline]] static void *
memAllocStringSlow(size_t net_size, size_t *gross_size)
{
    size_t ignored;
    tassert(gross_size);
    if (!gross_size)
        gross_size = &ignored;
    MemPool *pool = memStringPool(net_size);
    *gross_size = pool ? pool->obj_size : net_size;
    tassert(*gross_size >= net_size);
    memMeterInc(StrCountMeter);
    memMeterAdd(StrVolumeMeter, (int64_t)*gross_size);
    return pool ? memPoolAlloc(pool) : xcalloc(1, net_size);
}

[[gnu::noinline]] static void
memFreeStringSlow(size_t size, void *buf)
{
    tassert(size && buf);
    if (!buf)
        return;
    const int i = memStringClass(size);
    if (i >= 0)
        tassert(size == StrPoolsAttrs[i].obj_size);
    MemPool *pool = i < 0 ? nullptr : StrPools[i];
    memMeterDec(StrCountMeter);
    memMeterDel(StrVolumeMeter, (int64_t)size);
    /* a wrongly sized buffer is not handed to a pool whose objects are larger */
    if (pool && pool->obj_size == size)
        memPoolFree(pool, buf);
    else
        xfree(buf);
}

void *
memAllocString(size_t net_size, size_t *gross_size)
{
    MemPool *pool = memStringPool(net_size);
    if (!pool || !gross_size || pool->obj_size < net_size) [[unlikely]]
        return memAllocStringSlow(net_size, gross_size);
    *gross_size = pool->obj_size;
    memMeterInc(StrCountMeter);
    memMeterAdd(StrVolumeMeter, (int64_t)pool->obj_size);
    return memPoolAlloc(pool);
}

void
memFreeString(size_t size, void *buf)
{
    MemPool *pool = memStringPool(size);
    if (!pool || !buf || pool->obj_size != size) [[unlikely]]
        return memFreeStringSlow(size, buf);
    memMeterDec(StrCountMeter);
    memMeterDel(StrVolumeMeter, (int64_t)size);
    memPoolFree(pool, buf);
}

mem_type
memFindBufSizeType(size_t net_size, size_t *gross_size)
{
    mem_type type;
    size_t size;
    if (net_size <= 2 * 1024) {
        type = MEM_2K_BUFFER;
        size = 2 * 1024;
    } else if (net_size <= 4 * 1024) {
        type = MEM_4K_BUFFER;
        size = 4 * 1024;
    } else if (net_size <= 8 * 1024) {
        type = MEM_8K_BUFFER;
        size = 8 * 1024;
    } else if (net_size <= 16 * 1024) {
        type = MEM_16K_BUFFER;
        size = 16 * 1024;
    } else if (net_size <= 32 * 1024) {
        type = MEM_32K_BUFFER;
        size = 32 * 1024;
    } else if (net_size <= 64 * 1024) {
        type = MEM_64K_BUFFER;
        size = 64 * 1024;
    } else {
        type = MEM_NONE;
        size = net_size;
    }
    if (gross_size)
        *gross_size = size;
    return type;
}

void *
memAllocBuf(size_t net_size, size_t *gross_size)
{
    size_t size;
    const mem_type type = memFindBufSizeType(net_size, &size);
    if (gross_size)
        *gross_size = size;
    if (type != MEM_NONE)
        return memAllocate(type);
    memMeterInc(HugeBufCountMeter);
    memMeterAdd(HugeBufVolumeMeter, (int64_t)size);
    return xcalloc(1, net_size);
}

void *
memReallocBuf(void *oldbuf, size_t net_size, size_t *gross_size)
{
    size_t new_gross_size;
    tassert(gross_size);
    void *newbuf = memAllocBuf(net_size, &new_gross_size);
    if (oldbuf && gross_size) {
        const size_t data_size = *gross_size;
        memcpy(newbuf, oldbuf, std::min(data_size, net_size));
        memFreeBuf(*gross_size, oldbuf);
    }
    if (gross_size)
        *gross_size = new_gross_size;
    return newbuf;
}

void
memFreeBuf(size_t size, void *buf)
{
    const mem_type type = memFindBufSizeType(size, nullptr);
    if (type != MEM_NONE) {
        memFree(buf, type);
    } else {
        xfree(buf);
        memMeterDec(HugeBufCountMeter);
        memMeterDel(HugeBufVolumeMeter, (int64_t)size);
    }
}

void
memFree2K(void *p)
{
    memFree(p, MEM_2K_BUFFER);
}

void
memFree4K(void *p)
{
    memFree(p, MEM_4K_BUFFER);
}

void
memFree8K(void *p)
{
    memFree(p, MEM_8K_BUFFER);
}

void
memFree16K(void *p)
{
    memFree(p, MEM_16K_BUFFER);
}

void
memFree32K(void *p)
{
    memFree(p, MEM_32K_BUFFER);
}

void
memFree64K(void *p)
{
    memFree(p, MEM_64K_BUFFER);
}

/*
 * Storage of any other size is a plain allocation: it stops counting as a
 * large buffer now, since whoever calls the function frees it.
 */
FREE *
memFreeBufFunc(size_t size)
{
    switch (size) {
    case 2 * 1024:
        return memFree2K;
    case 4 * 1024:
        return memFree4K;
    case 8 * 1024:
        return memFree8K;
    case 16 * 1024:
        return memFree16K;
    case 32 * 1024:
        return memFree32K;
    case 64 * 1024:
        return memFree64K;
    default:
        memMeterDec(HugeBufCountMeter);
        memMeterDel(HugeBufVolumeMeter, (int64_t)size);
        return xfree;
    }
}

static void
memStringStats(StoreEntry *e)
{
    const char *pfmt = "%-20s\t %d\t %d\n";
    int64_t pooled_count = 0;
    int64_t pooled_volume = 0;
    storeAppendPrintf(e, "String Pool\t Impact\t\t\n \t (%%strings)\t (%%volume)\n");
    for (int i = 0; i < mem_str_pool_count; i++) {
        const int64_t plevel = StrPools[i] ? StrPools[i]->meter.inuse.level : 0;
        const int64_t pvolume = plevel * (int64_t)StrPoolsAttrs[i].obj_size;
        storeAppendPrintf(e, pfmt, StrPoolsAttrs[i].name,
                          xpercentInt((double)plevel, (double)StrCountMeter.level),
                          xpercentInt((double)pvolume, (double)StrVolumeMeter.level));
        pooled_count += plevel;
        pooled_volume += pvolume;
    }
    storeAppendPrintf(e, pfmt, "Other Strings",
                      xpercentInt((double)(StrCountMeter.level - pooled_count), (double)StrCountMeter.level),
                      xpercentInt((double)(StrVolumeMeter.level - pooled_volume), (double)StrVolumeMeter.level));
    storeAppendPrintf(e, "\n");
}

static void
memBufStats(StoreEntry *e)
{
    storeAppendPrintf(e, "Large buffers: %d (%d KB)\n",
                      (int)HugeBufCountMeter.level, (int)(HugeBufVolumeMeter.level / 1024));
}

void
memStats(StoreEntry *e)
{
    storeBuffer(e);
    memReport(e);
    memStringStats(e);
    memBufStats(e);
    storeBufferFlush(e);
}
