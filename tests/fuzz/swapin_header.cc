/*
 * A disk reader of a store entry first reads the swap file's metadata
 * header, collecting it over several reads when it is longer than the
 * reader's buffer, and checks its key, URL and Vary mark against the entry
 * before it hands out any object bytes.  The file comes from a cache
 * directory, where a crash may have cut it and a disk may have damaged it.
 *
 * Whatever the bytes, the reader either fails or hands out exactly the
 * file's bytes after the header it accepted, from the offset it asked for.
 *
 * Input: the reader's buffer size, the most a disk read returns, a byte of
 * settings (private entry, the entry's own Vary mark, a first offset),
 * then the swap file.  A file may start with the bytes @KEY@ and a count
 * n: they stand for the header's start, the entry's own key as its first
 * item and a length that takes in the next n bytes as more items, so that
 * the key check is passed often.
 */
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <new>
#include <string>

#include "cbdata.h"
#include "fake_disk.h"
#include "debug.h"
#include "event.h"
#include "globals.h"
#include "mem.h"
#include "store.h"
#include "store_client.h"
#include "store_dir.h"
#include "store_key_md5.h"
#include "store_swapmeta.h"

namespace {

void
setUpStore(void)
{
    setUpFakeDisk("ALL,1 20,3");
}

struct Reader {
    char buf[4096];
    size_t bufsize;
    std::string got;
    ssize_t last;
    int calls;
    bool asking;
};
CBDATA_TYPE(Reader);

void
gotData(void *data, char *buf, ssize_t size)
{
    Reader *r = static_cast<Reader *>(data);
    r->calls++;
    r->last = size;
    if (size > 0) {
        if ((size_t)size > r->bufsize || buf != r->buf)
            __builtin_trap();
        r->got.append(buf, (size_t)size);
    }
    r->asking = false;
}

void
runReads(void)
{
    while (!reads.empty()) {
        auto f = reads.front();
        reads.pop_front();
        f();
    }
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        setUpStore();
        CBDATA_INIT_TYPE(Reader);
        ready = true;
    }
    if (size < 3)
        return 0;
    const size_t bufsize = 1 + (data[0] % 64) * (data[0] & 0x40 ? 64 : 1);
    read_limit = 1 + (size_t)data[1] * 17;
    const unsigned settings = data[2];
    file.assign(reinterpret_cast<const char *>(data + 3), size - 3);

    static const char url[] = "http://example.com/a";
    StoreEntry *e = new_StoreEntry(1, url, url);
    e->mem_obj->method = METHOD_GET;
    storeHashInsert(e, storeKeyPublic(url, METHOD_GET));
    e->lock_count = 1;
    e->store_status = STORE_OK;
    e->swap_status = SWAPOUT_DONE;
    EBIT_SET(e->flags, ENTRY_VALIDATED);
    if (settings & 1)
        EBIT_SET(e->flags, KEY_PRIVATE);
    if (settings & 2)
        e->mem_obj->vary_headers = xstrdup("accept-encoding=\"gzip\"");
    if (file.size() > 5 && file.compare(0, 5, "@KEY@") == 0) {
        /* the start, a length covering our key's item and the next n bytes */
        const size_t n = std::min((size_t)(unsigned char)file[5], file.size() - 6);
        std::string head(1, (char)STORE_META_OK);
        const int32_t len = (int32_t)(STORE_META_TLD_SIZE * 2 + STORE_KEY_LEN + n);
        head.append(reinterpret_cast<const char *>(&len), 4);
        head += (char)STORE_META_KEY_MD5;
        const int32_t klen = STORE_KEY_LEN;
        head.append(reinterpret_cast<const char *>(&klen), 4);
        head.append(reinterpret_cast<const char *>(e->hash.key), STORE_KEY_LEN);
        file = head + file.substr(6);
    }
    e->swap_dirn = 0;
    e->swap_filen = 1;
    e->swap_file_sz = file.size();

    Reader *r = cbdataAlloc(Reader);
    r->bufsize = bufsize;
    new (&r->got) std::string();
    r->last = 0;
    r->calls = 0;
    const int64_t from = (settings >> 2) & 7;
    int64_t offset = from;
    store_client *sc = storeClientRegister(e, r);
    for (int round = 0; round < 10000; round++) {
        r->asking = true;
        storeClientCopy(sc, e, offset, offset, r->bufsize, r->buf, gotData, r);
        for (int i = 0; i < 100000 && r->asking; i++) {
            runReads();
            eventRun();
        }
        if (r->asking)
            __builtin_trap(); /* a request that is never answered */
        if (r->last <= 0)
            break;
        offset += r->last;
    }
    if (!r->got.empty()) {
        /* what was handed out is the file after the header, from the offset */
        const size_t hdr = e->mem_obj->swap_hdr_sz;
        if (hdr == 0 || hdr + (size_t)from > file.size() || file.compare(hdr + (size_t)from, r->got.size(), r->got) != 0)
            __builtin_trap();
    }
    if (r->last == 0) {
        /* the end of the object comes after all of it */
        const size_t hdr = e->mem_obj->swap_hdr_sz;
        if (hdr == 0 || (hdr + (size_t)from <= file.size() && r->got.size() != file.size() - hdr - (size_t)from))
            __builtin_trap();
    }
    storeClientUnregister(sc, e, r);
    runReads();
    eventRun();
    r->got.~basic_string();
    cbdataFree(r);
    EBIT_CLR(e->flags, KEY_PRIVATE);
    EBIT_SET(e->flags, RELEASE_REQUEST);
    storeUnlockObject(e);
    eventRun();
    return 0;
}
