/*
 * Set-up shared by the fuzz targets that drive connections into the
 * store: callback data, the I/O loop, the message tables, the memory pools
 * of entries and requests, and the store's key table.
 */
#ifndef TENVO_FUZZ_STORE_SUPPORT_H
#define TENVO_FUZZ_STORE_SUPPORT_H

#include "fuzz_support.h"

#include "HttpReply.h"
#include "HttpRequest.h"
#include "cbdata.h"
#include "comm.h"
#include "comm_select.h"
#include "current_time.h"
#include "stmem.h"
#include "tools.h"
#include "store.h"
#include "store_key_md5.h"
#include "url.h"

inline void
fuzzStoreInit(void)
{
    fuzzInitOnce();
    cbdataInit();
    comm_init();
    comm_select_init();
    getCurrentTime();
    httpReplyInitModule();
    urlInitialize();
    static const struct {
        mem_type type;
        const char *name;
        size_t size;
    } pools[] = {
        {MEM_STORE_ENTRY, "StoreEntry", sizeof(StoreEntry)},
        {MEM_MEM_OBJECT, "MemObject", sizeof(MemObject)},
        {MEM_MEM_NODE, "mem_node", sizeof(mem_node)},
        {MEM_MD5_DIGEST, "MD5 digest", STORE_KEY_LEN},
        {MEM_HTTP_REPLY, "HttpReply", sizeof(HttpReply)},
        {MEM_REQUEST_T, "request_t", sizeof(request_t)},
    };
    for (const auto &p : pools)
        if (MemPools[p.type] == nullptr)
            memDataInit(p.type, p.name, p.size, 0);
    storeKeyInit();
    store_table = hash_create(storeKeyHashCmp, storeKeyHashBuckets(0), storeKeyHashHash);
}

#endif
