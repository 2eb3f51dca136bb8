/*
 * A store entry for tests that collect a report: created through the real
 * store (a private, pending, special entry locked once) and read back from
 * its memory pages.  The entry is released when the ReportEntry goes.
 */
#ifndef TENVO_TESTS_STORE_TEST_UTIL_H
#define TENVO_TESTS_STORE_TEST_UTIL_H

#include <string>

#include "HttpReply.h"
#include "HttpRequest.h"
#include "mem.h"
#include "stmem.h"
#include "store.h"
#include "store_key_md5.h"

/*
 * Gives the store its memory pools and a key table when no test has started
 * them yet.
 */
inline void
storeTestTableInit()
{
    /* only the pools a report entry needs, so the tests' own pools stay */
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
    };
    for (const auto &p : pools)
        if (MemPools[p.type] == nullptr)
            memDataInit(p.type, p.name, p.size, 0);
    if (store_table)
        return;
    storeKeyInit();
    store_table = hash_create(storeKeyHashCmp, storeKeyHashBuckets(0), storeKeyHashHash);
}

class ReportEntry {
public:
    ReportEntry() { open(); }
    ~ReportEntry() { close(); }
    ReportEntry(const ReportEntry &) = delete;
    ReportEntry &operator=(const ReportEntry &) = delete;

    StoreEntry *get() const { return entry; }
    operator StoreEntry *() const { return entry; }
    StoreEntry *operator->() const { return entry; }

    /* Everything appended so far, read from the entry's pages. */
    std::string text() const
    {
        const MemObject *mem = entry->mem_obj;
        std::string out((size_t)mem->inmem_hi, '\0');
        if (mem->inmem_hi > 0) {
            ssize_t n = stmemCopy(&mem->data, 0, out.data(), out.size());
            out.resize(n > 0 ? (size_t)n : 0);
        }
        return out;
    }

    /* Starts over with a fresh, empty entry. */
    void clear()
    {
        close();
        open();
    }

private:
    void open()
    {
        storeTestTableInit();
        entry = storeCreateEntry("tenvo-test:report", "tenvo-test:report", null_request_flags, METHOD_GET);
        /*
         * No reader holds the pages of this entry, and it may not go to
         * disk: as a special entry it keeps them all until it is released.
         */
        EBIT_SET(entry->flags, ENTRY_SPECIAL);
    }
    void close()
    {
        if (entry) {
            /* a pending entry counts as locked: finish it so it can go */
            if (entry->store_status == STORE_PENDING)
                storeComplete(entry);
            storeUnlockObject(entry);
        }
        entry = nullptr;
    }
    StoreEntry *entry = nullptr;
};

#endif
