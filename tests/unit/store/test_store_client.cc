/*
 * Store readers: memory readers of a filling entry, and disk readers that
 * check a swap file's metadata header before reading the object from it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

#include "HttpReply.h"
#include "event.h"
#include "fake_swapdir.h"
#include "stat.h"
#include "store.h"
#include "store_client.h"
#include "store_key_md5.h"
#include "store_swapmeta.h"
#include "test_files.h"

namespace {

/* One reader's answers, and the next request it makes from its callback. */
struct Reader {
    std::vector<ssize_t> sizes;
    std::string data;
    char buf[8192];
    size_t bufsize = 4096;
    std::function<void(Reader *, ssize_t)> then;
};
CBDATA_TYPE(Reader);

void
gotData(void *data, char *buf, ssize_t size)
{
    Reader *r = static_cast<Reader *>(data);
    r->sizes.push_back(size);
    if (size > 0)
        r->data.append(buf, (size_t)size);
    if (r->then)
        r->then(r, size);
}

const char kObject[] = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nhello, world";

class StoreClientTest : public fakedir::Fixture
{
  protected:
    void SetUp() override
    {
        Fixture::SetUp();
        CBDATA_INIT_TYPE(Reader);
    }
    void TearDown() override
    {
        for (Reader *r : readers) {
            r->~Reader();
            cbdataFree(r);
        }
        Fixture::TearDown();
        /* the deferred-copy events hold their readers until they run */
        eventRun();
    }
    Reader *newReader(size_t bufsize = 4096)
    {
        Reader *r = cbdataAlloc(Reader);
        new (r) Reader();
        r->bufsize = bufsize;
        readers.push_back(r);
        return r;
    }
    /* A complete entry that is only on disk: the header written from items. */
    StoreEntry *diskEntry(const std::string &object, const std::string &file_url, const std::string &vary = "",
                          const store_key *file_key = nullptr)
    {
        StoreEntry *e = new_StoreEntry(1, url, url);
        e->mem_obj->method = METHOD_GET;
        storeHashInsert(e, storeKeyPublic(url, METHOD_GET));
        e->lock_count = 1;
        e->store_status = STORE_OK;
        e->swap_status = SWAPOUT_DONE;
        EBIT_SET(e->flags, ENTRY_VALIDATED);
        tlv *list = nullptr;
        tlv **tail = &list;
        tail = storeSwapTLVAdd(STORE_META_KEY_MD5, file_key ? file_key : (const store_key *)e->hash.key,
                               STORE_KEY_LEN, tail);
        tail = storeSwapTLVAdd(STORE_META_URL, file_url.c_str(), file_url.size() + 1, tail);
        if (!vary.empty())
            storeSwapTLVAdd(STORE_META_VARY_HEADERS, vary.c_str(), vary.size() + 1, tail);
        int hdr_len = 0;
        char *hdr = storeSwapMetaPack(list, &hdr_len);
        storeSwapTLVFree(list);
        header_size = hdr_len;
        const int filen = the_disk.next_filen++;
        the_disk.files[filen] = std::string(hdr, (size_t)hdr_len) + object;
        xfree(hdr);
        e->swap_dirn = 0;
        e->swap_filen = filen;
        e->swap_file_sz = the_disk.files[filen].size();
        return e;
    }
    void done(StoreEntry *e)
    {
        EBIT_SET(e->flags, RELEASE_REQUEST);
        storeUnlockObject(e);
    }
    /* Reads the whole object through one reader, block after block. */
    std::vector<ssize_t> readAll(StoreEntry *e, Reader *r, int64_t from = 0)
    {
        store_client *sc = storeClientRegister(e, r);
        int64_t offset = from;
        r->then = [&, sc, e](Reader *rr, ssize_t size) {
            if (size <= 0)
                return;
            offset += size;
            storeClientCopy(sc, e, offset, offset, rr->bufsize, rr->buf, gotData, rr);
        };
        storeClientCopy(sc, e, from, from, r->bufsize, r->buf, gotData, r);
        for (int i = 0; i < 100 && (r->sizes.empty() || r->sizes.back() > 0); i++) {
            runReads();
            eventRun();
        }
        r->then = nullptr;
        storeClientUnregister(sc, e, r);
        return r->sizes;
    }
    const char *url = "http://example.com/a";
    int header_size = 0;
    std::vector<Reader *> readers;
};

TEST_F(StoreClientTest, DiskReaderGetsTheObjectAfterTheHeader)
{
    StoreEntry *e = diskEntry(kObject, url);
    Reader *r = newReader();
    const int swap_ins = statCounter.swap.ins;
    auto sizes = readAll(e, r);
    EXPECT_EQ(r->data, kObject);
    ASSERT_FALSE(sizes.empty());
    EXPECT_EQ(sizes.back(), 0);
    /* the reply was parsed from the first bytes read back */
    EXPECT_EQ(e->mem_obj->reply->sline.status, 200);
    EXPECT_EQ(e->mem_obj->swap_hdr_sz, (size_t)header_size);
    EXPECT_EQ(objectLen(e), (int64_t)strlen(kObject));
    EXPECT_EQ(statCounter.swap.ins, swap_ins + 1);
    done(e);
}

TEST_F(StoreClientTest, FirstDiskReadAtAnOffsetStartsThere)
{
    /* the buffer of the first read holds the header and the whole object */
    StoreEntry *e = diskEntry(kObject, url);
    Reader *r = newReader();
    readAll(e, r, 9);
    EXPECT_EQ(r->data, std::string(kObject + 9));
    done(e);
}

TEST_F(StoreClientTest, HeaderLongerThanTheReadersBufferIsStillRead)
{
    /* a Vary mark of 6000 bytes makes the header longer than a 4096-byte buffer */
    const std::string vary = "accept-language=\"" + std::string(6000, 'x') + "\"";
    for (size_t bufsize : {4096, 64, 3}) {
        StoreEntry *e = diskEntry(kObject, url, vary);
        ASSERT_GT(header_size, 4096);
        Reader *r = newReader(bufsize);
        readAll(e, r);
        EXPECT_EQ(r->data, kObject) << bufsize;
        ASSERT_NE(e->mem_obj->vary_headers, nullptr);
        EXPECT_EQ(std::string(e->mem_obj->vary_headers), vary);
        done(e);
    }
}

TEST_F(StoreClientTest, SwapFileThatDoesNotMatchIsRefused)
{
    const store_key other[STORE_KEY_LEN] = {1, 2, 3};
    const int before = md5_mismatches;
    struct Case {
        const char *what;
        std::string file_url;
        const store_key *key;
        bool ok;
    } cases[] = {
        {"same", url, nullptr, true},
        {"URL differs only in case", "HTTP://EXAMPLE.COM/a", nullptr, true},
        {"other URL", "http://example.com/b", nullptr, false},
        {"other key", url, other, false},
    };
    for (const auto &c : cases) {
        StoreEntry *e = diskEntry(kObject, c.file_url, "", c.key);
        Reader *r = newReader();
        auto sizes = readAll(e, r);
        ASSERT_FALSE(sizes.empty()) << c.what;
        if (c.ok) {
            EXPECT_EQ(r->data, kObject) << c.what;
        } else {
            EXPECT_EQ(sizes, std::vector<ssize_t>{-1}) << c.what;
            EXPECT_EQ(e->mem_obj->swap_hdr_sz, 0u) << c.what;
        }
        done(e);
    }
    EXPECT_EQ(md5_mismatches, before + 1);
}

TEST_F(StoreClientTest, DamagedOrCutHeadersAreErrors)
{
    struct Case {
        const char *what;
        std::function<void(std::string &)> damage;
    } cases[] = {
        {"file cut inside the header", [](std::string &f) { f.resize(20); }},
        {"file cut inside the length", [](std::string &f) { f.resize(3); }},
        {"empty file", [](std::string &f) { f.clear(); }},
        {"wrong first byte", [](std::string &f) { f[0] = 0x04; }},
        {"length of 2 GB", [](std::string &f) { f[4] = 0x7f; }},
        {"bad first item", [](std::string &f) { f[5] = 0x00; }},
    };
    for (const auto &c : cases) {
        StoreEntry *e = diskEntry(kObject, url);
        c.damage(the_disk.files[e->swap_filen]);
        Reader *r = newReader();
        auto sizes = readAll(e, r);
        EXPECT_EQ(sizes, std::vector<ssize_t>{-1}) << c.what;
        done(e);
    }
}

/* A pending entry: memory readers wait at inmem_hi and wake on appends. */
class MemReaderTest : public StoreClientTest
{
  protected:
    StoreEntry *pendingEntry()
    {
        StoreEntry *e = new_StoreEntry(1, url, url);
        e->mem_obj->method = METHOD_GET;
        storeHashInsert(e, storeKeyPrivate(url, METHOD_GET, getKeyCounter()));
        EBIT_SET(e->flags, KEY_PRIVATE);
        e->lock_count = 1;
        e->store_status = STORE_PENDING;
        return e;
    }
    void append(StoreEntry *e, const std::string &s)
    {
        storeAppend(e, s.data(), (int)s.size());
        InvokeHandlers(e);
    }
};

TEST_F(MemReaderTest, ReadersWaitForAppendsAndSeeEndOfObject)
{
    StoreEntry *e = pendingEntry();
    Reader *a = newReader();
    Reader *b = newReader();
    store_client *sa = storeClientRegister(e, a);
    store_client *sb = storeClientRegister(e, b);
    EXPECT_EQ(sa->type, STORE_MEM_CLIENT);
    EXPECT_EQ(sb->type, STORE_MEM_CLIENT); /* no swap-out has begun */
    storeClientCopy(sa, e, 0, 0, a->bufsize, a->buf, gotData, a);
    storeClientCopy(sb, e, 0, 0, b->bufsize, b->buf, gotData, b);
    EXPECT_TRUE(a->sizes.empty());
    EXPECT_EQ(storeClientCopyPending(sa, e, a), 1);
    /* an append of nothing wakes them, and they wait again */
    append(e, "");
    EXPECT_TRUE(a->sizes.empty());
    append(e, "abc");
    EXPECT_EQ(a->data, "abc");
    EXPECT_EQ(b->data, "abc");
    EXPECT_EQ(storeClientCopyPending(sa, e, a), 0);
    storeClientCopy(sa, e, 3, 3, a->bufsize, a->buf, gotData, a);
    EXPECT_EQ(a->sizes.size(), 1u);
    append(e, "de");
    EXPECT_EQ(a->data, "abcde");
    storeComplete(e);
    storeClientCopy(sa, e, 5, 5, a->bufsize, a->buf, gotData, a);
    EXPECT_EQ(a->sizes.back(), 0);
    /* a reader gone with a request pending hears -1 */
    storeClientCopy(sb, e, 3, 3, b->bufsize, b->buf, gotData, b);
    EXPECT_EQ(b->data, "abcde");
    EXPECT_EQ(storePendingNClients(e), 2);
    EXPECT_EQ(storeClientUnregister(sa, e, a), 1);
    EXPECT_EQ(storeClientUnregister(sb, e, b), 1);
    EXPECT_EQ(storePendingNClients(e), 0);
    EXPECT_EQ(storeClientUnregister(nullptr, e, b), 0);
    done(e);
}

TEST_F(MemReaderTest, CallbackAskingAgainIsServedThroughAnEvent)
{
    StoreEntry *e = pendingEntry();
    append(e, "0123456789");
    Reader *r = newReader(4);
    store_client *sc = storeClientRegister(e, r);
    int64_t offset = 0;
    r->then = [&](Reader *rr, ssize_t size) {
        if (size <= 0)
            return;
        offset += size;
        storeClientCopy(sc, e, offset, offset, rr->bufsize, rr->buf, gotData, rr);
    };
    storeClientCopy(sc, e, 0, 0, r->bufsize, r->buf, gotData, r);
    /* the callback's own request does not recurse: it waits for the event */
    EXPECT_EQ(r->data, "0123");
    eventRun();
    EXPECT_EQ(r->data, "01234567");
    eventRun();
    EXPECT_EQ(r->data, "0123456789");
    r->then = nullptr;
    storeComplete(e);
    storeClientUnregister(sc, e, r);
    done(e);
}

TEST_F(MemReaderTest, ReaderTypeFollowsTheSwapOut)
{
    StoreEntry *e = pendingEntry();
    Reader *a = newReader(), *b = newReader();
    store_client *sa = storeClientRegister(e, a);
    e->swap_status = SWAPOUT_WRITING;
    store_client *sb = storeClientRegister(e, b);
    EXPECT_EQ(sa->type, STORE_MEM_CLIENT);
    EXPECT_EQ(sb->type, STORE_DISK_CLIENT);
    e->swap_status = SWAPOUT_NONE;
    storeComplete(e);
    storeClientUnregister(sa, e, a);
    storeClientUnregister(sb, e, b);
    done(e);
}

} // namespace
