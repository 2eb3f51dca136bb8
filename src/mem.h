/*
 * The typed pool registry, string pools and I/O buffer size classes.
 */
#ifndef TENVO_MEM_H
#define TENVO_MEM_H

#include <cstddef>

#include "MemPool.h"
#include "util.h"

enum mem_type {
    MEM_NONE,
    MEM_2K_BUFFER,
    MEM_4K_BUFFER,
    MEM_8K_BUFFER,
    MEM_16K_BUFFER,
    MEM_32K_BUFFER,
    MEM_64K_BUFFER,
    MEM_ACL,
    MEM_ACL_DENY_INFO_LIST,
    MEM_ACL_IP_DATA,
    MEM_ACL_LIST,
    MEM_ACL_NAME_LIST,
    MEM_ACL_REQUEST_TYPE,
    MEM_AUTH_USER_T,
    MEM_AUTH_USER_HASH_POINTER,
    MEM_ACL_PROXY_AUTH_MATCH_CACHE,
    MEM_ACL_USER_DATA,
    MEM_ACL_TIME_DATA,
    MEM_CLIENT_INFO,
    MEM_CLIENT_SOCKET_BUFFER,
    MEM_LINK_LIST,
    MEM_DLINK_NODE,
    MEM_UNUSED_22, /* never a pool */
    MEM_DREAD_CTRL,
    MEM_DWRITE_Q,
    MEM_FQDNCACHE_ENTRY,
    MEM_FWD_SERVER,
    MEM_HELPER_REQUEST,
    MEM_HELPER_STATEFUL_REQUEST,
    MEM_HTTP_HDR_CC,
    MEM_HTTP_HDR_CONT_RANGE,
    MEM_HTTP_HEADER_ENTRY,
    MEM_HTTP_HDR_RANGE,
    MEM_HTTP_HDR_RANGE_SPEC,
    MEM_HTTP_REPLY,
    MEM_INTLIST,
    MEM_IPCACHE_ENTRY,
    MEM_MD5_DIGEST,
    MEM_MEM_OBJECT,
    MEM_MEM_NODE,
    MEM_NETDB_ENTRY,
    MEM_NET_DB_NAME,
    MEM_RELIST,
    MEM_REQUEST_T,
    MEM_STORE_ENTRY,
    MEM_WORDLIST,
    MEM_IDNS_QUERY,
    MEM_EVENT,
    MEM_STORE_SWAP_TLV,
    MEM_STORE_SWAP_LOG_DATA,
    MEM_ACL_CERT_DATA,
    MEM_MAX
};

extern MemPool *MemPools[MEM_MAX];
extern mem_meter StrCountMeter;
extern mem_meter StrVolumeMeter;
extern mem_meter HugeBufCountMeter;
extern mem_meter HugeBufVolumeMeter;

void memInit(void);
void memCheckInit(void);
void memClean(void);
void memDataInit(mem_type type, const char *name, size_t size, int max_pages_notused);
void *memAllocate(mem_type type);
/* memAllocate for a record of this size: the pool must have been made for it. */
void *memAllocateRecord(mem_type type, size_t size);
void memFree(void *p, int type);
int memInUse(mem_type type);
void *memAllocString(size_t net_size, size_t *gross_size);
void memFreeString(size_t size, void *buf);
mem_type memFindBufSizeType(size_t net_size, size_t *gross_size);
void *memAllocBuf(size_t net_size, size_t *gross_size);
void *memReallocBuf(void *buf, size_t net_size, size_t *gross_size);
void memFreeBuf(size_t size, void *buf);
FREE *memFreeBufFunc(size_t size);
void memFree2K(void *p);
void memFree4K(void *p);
void memFree8K(void *p);
void memFree16K(void *p);
void memFree32K(void *p);
void memFree64K(void *p);
void memStats(StoreEntry *e);

/*
 * The typed allocation: a record whose module has not given its size yet,
 * or a pool made for a record of another size, is refused (through fatal)
 * rather than handing out storage the caller would overrun.
 */
template <typename T>
T *
memAllocate(mem_type type)
{
    return static_cast<T *>(memAllocateRecord(type, sizeof(T)));
}

#endif
