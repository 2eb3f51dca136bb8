/*
 * Vary markers are read back from the store, where they may come from a
 * damaged swap file, and taken apart line by line both by the lookup of a
 * request's variant and by the rewrite that adds a new variant.
 *
 * Whatever the bytes, the lookup calls back exactly once, with a result
 * whose ETag is one of its ETags; the rewrite ends with a complete new
 * marker made of whole lines that lists the new variant; neither leaves a
 * reader on the old marker.
 *
 * Input: a byte of settings (a request encoding; the old marker only on
 * disk; which of the two runs; a long line in the middle), the most a disk
 * read returns, the length of that long line in 512-byte steps, then the
 * marker's body.
 */
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <string>

#include "HttpHeader.h"
#include "HttpReply.h"
#include "HttpRequest.h"
#include "cbdata.h"
#include "fake_disk.h"
#include "debug.h"
#include "event.h"
#include "globals.h"
#include "mem.h"
#include "stmem.h"
#include "store.h"
#include "store_client.h"
#include "store_dir.h"
#include "store_key_md5.h"
#include "store_swapmeta.h"
#include "store_vary.h"
#include "url.h"

namespace {

void
messageModules(void)
{
    httpHeaderInitModule();
    httpReplyInitModule();
    urlInitialize();
}

void
setUpStore(void)
{
    setUpFakeDisk("ALL,1 11,3", messageModules);
    Config.maximum_object_size_in_memory = 1LL << 30;
}

const char kUrl[] = "http://example.com/fuzz";
const char kReply[] = "HTTP/1.0 200 Internal marker object\r\n"
                      "Content-Type: x-tenvo-internal/vary\r\n"
                      "\r\n";

void
settle(void)
{
    for (int i = 0; i < 1000000; i++) {
        while (!reads.empty()) {
            auto f = reads.front();
            reads.pop_front();
            f();
        }
        eventRun();
        if (reads.empty() && eventNextTime() > 0)
            return;
    }
    __builtin_trap(); /* work that never ends */
}

/* The old marker under the plain key: in memory, or on disk with its reply read. */
StoreEntry *
oldMarker(const std::string &body, bool on_disk, bool reply_known)
{
    const std::string object = std::string(kReply) + body;
    if (!on_disk) {
        RequestFlags flags = null_request_flags;
        flags.cachable = 1;
        StoreEntry *e = storeCreateEntry(kUrl, kUrl, flags, METHOD_GET);
        httpReplyParse(e->mem_obj->reply, kReply, (ssize_t)strlen(kReply));
        storeSetPublicKey(e);
        storeAppend(e, object.data(), (int)object.size());
        storeComplete(e);
        return e;
    }
    StoreEntry *e = new_StoreEntry(reply_known ? 1 : 0, kUrl, kUrl);
    storeHashInsert(e, storeKeyPublic(kUrl, METHOD_GET));
    e->store_status = STORE_OK;
    e->swap_status = SWAPOUT_DONE;
    EBIT_SET(e->flags, ENTRY_VALIDATED);
    tlv *list = nullptr;
    tlv **tail = &list;
    tail = storeSwapTLVAdd(STORE_META_KEY_MD5, storeEntryKey(e), STORE_KEY_LEN, tail);
    storeSwapTLVAdd(STORE_META_URL, kUrl, sizeof(kUrl), tail);
    int hdr_len = 0;
    char *hdr = storeSwapMetaPack(list, &hdr_len);
    storeSwapTLVFree(list);
    file = std::string(hdr, (size_t)hdr_len) + object;
    xfree(hdr);
    e->swap_dirn = 0;
    e->swap_filen = 1;
    e->swap_file_sz = file.size();
    if (reply_known) {
        e->mem_obj->method = METHOD_GET;
        httpReplyParse(e->mem_obj->reply, kReply, (ssize_t)strlen(kReply));
    }
    /* held here, so that it stays while it is read */
    e->lock_count = 1;
    return e;
}

void
dropEntry(StoreEntry *e)
{
    EBIT_SET(e->flags, RELEASE_REQUEST);
    if (e->lock_count)
        storeUnlockObject(e);
    else
        storeRelease(e);
}

struct Found {
    int calls;
    VaryData *result;
};
CBDATA_TYPE(Found);

void
gotVary(VaryData *result, void *data)
{
    Found *f = static_cast<Found *>(data);
    f->calls++;
    f->result = result;
}

void
runLocate(const std::string &body, bool on_disk, const char *encoding)
{
    StoreEntry *e = oldMarker(body, on_disk, true);
    Found *f = cbdataAlloc(Found);
    f->calls = 0;
    f->result = nullptr;
    String enc = StringNull;
    if (encoding)
        stringInit(&enc, encoding);
    storeLocateVary(e, e->mem_obj->reply->hdr_sz, "m", enc, gotVary, f);
    stringClean(&enc);
    settle();
    if (f->calls != 1)
        __builtin_trap();
    if (VaryData *v = f->result) {
        if (v->key == nullptr && v->etags.count == 0)
            __builtin_trap();
        bool listed = v->etag == nullptr;
        for (int i = 0; i < v->etags.count; i++)
            listed = listed || v->etags.items[i] == v->etag;
        if (!listed)
            __builtin_trap();
        storeLocateVaryDone(v);
    }
    cbdataFree(f);
    if (e->mem_obj && e->mem_obj->nclients != 0)
        __builtin_trap();
    dropEntry(e);
}

void
runAdd(const std::string &body, bool on_disk, const char *encoding)
{
    StoreEntry *old = oldMarker(body, on_disk, false);
    store_key key[STORE_KEY_LEN];
    storeKeyCopy(key, storeKeyPublic("the new variant", METHOD_GET));
    const std::string key_text = storeKeyText(key);
    storeAddVary(kUrl, kUrl, METHOD_GET, key, "\"e\"", "Accept-Encoding", "m", encoding);
    StoreEntry *m = storeGetPublic(kUrl, METHOD_GET);
    if (m == nullptr || m == old)
        __builtin_trap();
    storeLockObject(m);
    settle();
    if (m->store_status != STORE_OK || (old->mem_obj && old->mem_obj->nclients != 0))
        __builtin_trap();
    /* whole lines, and the new variant among them */
    MemObject *mem = m->mem_obj;
    std::string all((size_t)mem->inmem_hi, '\0');
    const ssize_t n = stmemCopy(&mem->data, 0, all.data(), all.size());
    all.resize(n > 0 ? (size_t)n : 0);
    const std::string out = all.substr(std::min(all.size(), (size_t)mem->reply->hdr_sz));
    if (!out.empty() && out.back() != '\n')
        __builtin_trap();
    const std::string lines = "\n" + out;
    if (lines.find("\nKey: " + key_text + "\n") == std::string::npos ||
        lines.find("\nVaryData: m\n") == std::string::npos)
        __builtin_trap();
    dropEntry(m);
    dropEntry(old);
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        setUpStore();
        CBDATA_INIT_TYPE(Found);
        ready = true;
    }
    if (size < 3)
        return 0;
    const unsigned settings = data[0];
    read_limit = 1 + (size_t)data[1] * 61;
    std::string body(reinterpret_cast<const char *>(data + 3), size - 3);
    if (settings & 8) {
        const size_t half = body.size() / 2;
        body = body.substr(0, half) + "VaryData: " + std::string((size_t)data[2] * 512, 'x') + "\n" +
               body.substr(half);
    }
    const char *encoding = settings & 1 ? "gzip" : nullptr;
    const bool on_disk = settings & 2;
    if (!(settings & 4))
        runLocate(body, on_disk, encoding);
    if (settings & 0x14)
        runAdd(body, on_disk, encoding);
    eventRun();
    return 0;
}
