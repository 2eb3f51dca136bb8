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

#include "HttpHeader.h"
#include "HttpReply.h"
#include "event.h"
#include "fake_swapdir.h"
#include "stat.h"
#include "stmem.h"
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
        /*
         * Events other tests left due would run before ours, and a heavy one
         * ends its pass: run them now so each eventRun below runs our copies.
         */
        for (int i = 0; i < 100 && eventNextTime() <= 0; i++)
            eventRun();
    }
    void TearDown() override
    {
        /* reads still queued write into the readers' buffers: finish them first */
        runReads();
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
    /* The text items end in their NUL, as they are written, unless nul is false. */
    StoreEntry *diskEntry(const std::string &object, const std::string &file_url, const std::string &vary = "",
                          const store_key *file_key = nullptr, bool nul = true)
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
        tail = storeSwapTLVAdd(STORE_META_KEY_MD5, file_key ? file_key : storeEntryKey(e),
                               STORE_KEY_LEN, tail);
        tail = storeSwapTLVAdd(STORE_META_URL, file_url.c_str(), file_url.size() + nul, tail);
        if (!vary.empty())
            storeSwapTLVAdd(STORE_META_VARY_HEADERS, vary.c_str(), vary.size() + nul, tail);
        header_size = fakedir::putObject(&the_disk, e, list, object);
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

/*
 * The only reader of an entry held on disk may take its reply's fields
 * instead of copying them; a reader that comes meanwhile parses the stored
 * text again from its own first read instead of finding no fields.
 */
TEST_F(StoreClientTest, AReplyWhoseFieldsTheOnlyReaderTookIsParsedAgainForTheNext)
{
    StoreEntry *e = diskEntry(kObject, url);
    Reader *a = newReader();
    store_client *sa = storeClientRegister(e, a);
    storeClientCopy(sa, e, 0, 0, a->bufsize, a->buf, gotData, a);
    runReads();
    eventRun();
    ASSERT_FALSE(a->sizes.empty());
    ASSERT_GT(a->sizes[0], 0);
    EXPECT_TRUE(storeClientSoleDiskReader(e, sa));
    EXPECT_FALSE(storeClientSoleDiskReader(e, nullptr));
    /* pages in memory keep the record after its reader: its reply is not one reader's */
    stmemAppend(&e->mem_obj->data, "x", 1);
    EXPECT_FALSE(storeClientSoleDiskReader(e, sa));
    stmemFree(&e->mem_obj->data);
    HttpReply *taken = httpReplyTakeKept(e->mem_obj->reply, nullptr, nullptr);
    EXPECT_TRUE(httpHeaderHas(&taken->header, HDR_CONTENT_TYPE));
    EXPECT_FALSE(httpHeaderHas(&e->mem_obj->reply->header, HDR_CONTENT_TYPE));
    EXPECT_FALSE(storeClientSoleDiskReader(e, sa)) << "the reply no longer holds the stored text's parse";

    Reader *b = newReader();
    store_client *sb = storeClientRegister(e, b);
    storeClientCopy(sb, e, 0, 0, b->bufsize, b->buf, gotData, b);
    runReads();
    eventRun();
    ASSERT_FALSE(b->sizes.empty());
    EXPECT_GT(b->sizes[0], 0);
    EXPECT_EQ(b->data.substr(0, strlen(kObject)), std::string(kObject).substr(0, b->data.size()));
    const HttpReply *again = e->mem_obj->reply;
    EXPECT_TRUE(httpHeaderHas(&again->header, HDR_CONTENT_TYPE)) << "parsed again from the second reader's read";
    EXPECT_FALSE(again->header_taken);
    EXPECT_TRUE(again->parsed_from_stored);
    EXPECT_FALSE(storeClientSoleDiskReader(e, sa)) << "two readers";
    storeClientUnregister(sb, e, b);
    EXPECT_TRUE(storeClientSoleDiskReader(e, sa));
    storeClientUnregister(sa, e, a);
    httpReplyDestroy(taken);
    done(e);
}

/*
 * A first read puts as many bytes apart as the last matching header held
 * (besides its URL) and the rest into the reader's buffer.  When the file's
 * header has that length the object lands in place; when it is longer or
 * shorter, the object still comes whole and in order.
 */
TEST_F(StoreClientTest, FirstReadPutsTheExpectedHeaderApart)
{
    /* one plain header first, so that its length is the one expected */
    StoreEntry *e = diskEntry(kObject, url);
    readAll(e, newReader());
    done(e);
    const int plain = header_size;
    const std::string other_url = "http://example.com/abc";
    struct Case {
        const char *what;
        std::string file_url;
        std::string vary;
        size_t bufsize;
        size_t split; /* the first part of the first read, 0: not split */
    } cases[] = {
        {"as expected", url, "", 4096, (size_t)plain},
        {"a longer URL, expected as long", other_url, "", 4096, (size_t)plain + 2},
        {"longer: a Vary item", url, "accept=\"x\"", 4096, (size_t)plain},
        /* expected as long as the one before, with its Vary item of 5 + 11 bytes */
        {"shorter than expected", url, "", 4096, (size_t)plain + 16},
        {"a buffer no longer than the header", url, "", (size_t)plain, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        e = diskEntry(kObject, c.file_url, c.vary);
        if (c.file_url != url) {
            /* the entry is the file's own: same URL, same key */
            xfree(e->mem_obj->url);
            e->mem_obj->url = xstrdup(c.file_url.c_str());
            e->mem_obj->url_kept_size = 0;
        }
        const int before = the_disk.split_reads;
        Reader *r = newReader(c.bufsize);
        auto sizes = readAll(e, r);
        EXPECT_EQ(r->data, kObject);
        ASSERT_FALSE(sizes.empty());
        EXPECT_EQ(sizes.back(), 0);
        EXPECT_EQ(e->mem_obj->swap_hdr_sz, (size_t)header_size);
        EXPECT_EQ(e->mem_obj->reply->sline.status, 200) << "the reply is parsed from the object's first bytes";
        EXPECT_EQ(the_disk.split_reads, before + (c.split ? 1 : 0));
        if (c.split) {
            EXPECT_EQ(the_disk.last_split, c.split);
        }
        done(e);
    }
}

TEST_F(StoreClientTest, FirstDiskReadAtAnOffsetStartsThere)
{
    /* the header is 52 bytes: a 64-byte buffer brings 12 object bytes with it */
    const int64_t objlen = (int64_t)strlen(kObject);
    struct Case {
        size_t bufsize;
        int64_t from;
    } cases[] = {
        {4096, 9},      /* the first read holds the header and the whole object */
        {64, 9},        /* inside the object bytes that came with the header */
        {64, 12},       /* just past them */
        {64, 30},       /* further on */
        {4096, objlen}, /* at the end: only the end of the object */
    };
    for (const auto &c : cases) {
        StoreEntry *e = diskEntry(kObject, url);
        ASSERT_EQ(header_size, 52);
        Reader *r = newReader(c.bufsize);
        auto sizes = readAll(e, r, c.from);
        EXPECT_EQ(r->data, std::string(kObject + c.from)) << c.bufsize << " " << c.from;
        ASSERT_FALSE(sizes.empty());
        EXPECT_EQ(sizes.back(), 0) << c.bufsize << " " << c.from;
        /* the reply's first bytes were never read, so they were not parsed */
        EXPECT_EQ(e->mem_obj->reply->sline.status, HTTP_STATUS_NONE);
        done(e);
    }
}

TEST_F(StoreClientTest, HeaderLongerThanTheReadersBufferIsStillRead)
{
    /* a Vary mark of 6000 bytes makes the header longer than a 4096-byte buffer */
    const std::string vary = "accept-language=\"" + std::string(6000, 'x') + "\"";
    for (size_t bufsize : {4096, 64, 3}) {
        for (int64_t from : {0, 7}) {
            StoreEntry *e = diskEntry(kObject, url, vary);
            ASSERT_GT(header_size, 4096);
            Reader *r = newReader(bufsize);
            readAll(e, r, from);
            EXPECT_EQ(r->data, std::string(kObject + from)) << bufsize << " " << from;
            EXPECT_EQ(e->mem_obj->swap_hdr_sz, (size_t)header_size);
            ASSERT_NE(e->mem_obj->vary_headers, nullptr);
            EXPECT_EQ(std::string(e->mem_obj->vary_headers), vary);
            done(e);
        }
    }
}

TEST_F(StoreClientTest, SmallFinishedFileIsReadWholeByItsFirstRead)
{
    /* bodies of known bytes, so that a block handed out of place shows */
    auto body = [](size_t n) {
        std::string b;
        for (size_t i = 0; i < n; i++)
            b += (char)('a' + (i * 7 + i / 26) % 26);
        return b;
    };
    const std::string head = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n";
    struct Case {
        const char *what;
        size_t body_size;
        size_t bufsize;
        int64_t from;
        bool known_size;  /* the entry records its file's length */
        bool one_read;    /* the whole file comes in the first read */
    } cases[] = {
        {"16 KB object, 4 KB buffer", 16384, 4096, 0, true, true},
        {"object of many tiny blocks", 150, 3, 0, true, true},
        {"from inside the first block", 16384, 4096, 100, true, true},
        {"from past the first block", 16384, 4096, 9000, true, true},
        {"from the very end", 16384, 4096, 16384 + 44, true, true},
        {"buffer holds the file anyway", 1000, 4096, 0, true, true},
        {"file above the read-ahead size", 70000, 4096, 0, true, false},
        {"file length not recorded", 16384, 4096, 0, false, false},
    };
    for (const auto &c : cases) {
        const std::string object = head + body(c.body_size);
        StoreEntry *e = diskEntry(object, url);
        if (!c.known_size)
            e->swap_file_sz = 0;
        Reader *r = newReader(c.bufsize);
        const int reads = the_disk.reads_asked;
        auto sizes = readAll(e, r, c.from);
        EXPECT_EQ(r->data, object.substr((size_t)c.from)) << c.what;
        ASSERT_FALSE(sizes.empty()) << c.what;
        EXPECT_EQ(sizes.back(), 0) << c.what;
        for (ssize_t n : sizes)
            EXPECT_LE(n, (ssize_t)c.bufsize) << c.what;
        if (c.one_read)
            EXPECT_EQ(the_disk.reads_asked - reads, 1) << c.what;
        else
            EXPECT_GT(the_disk.reads_asked - reads, 1) << c.what;
        /* the reply is parsed from a first block that holds its headers */
        if (c.from == 0 && c.bufsize > head.size()) {
            EXPECT_EQ(e->mem_obj->reply->sline.status, 200) << c.what;
        }
        if (c.known_size) {
            EXPECT_EQ(objectLen(e), (int64_t)object.size()) << c.what;
        }
        done(e);
    }
}

TEST_F(StoreClientTest, ReaderLeavingWithBytesReadAheadLetsThemGo)
{
    /* leaving after the first block, or after the file closed under it */
    for (bool closed_first : {false, true}) {
        StoreEntry *e = diskEntry(std::string(kObject) + std::string(8000, 'z'), url);
        Reader *r = newReader(64);
        store_client *sc = storeClientRegister(e, r);
        storeClientCopy(sc, e, 0, 0, r->bufsize, r->buf, gotData, r);
        runReads();
        /* a whole buffer of object bytes: the header was read past, not into it */
        ASSERT_EQ(r->sizes, std::vector<ssize_t>{64});
        ASSERT_NE(sc->swapin_ahead.buf, nullptr);
        if (closed_first) {
            /* the I/O layer closed the file: what was read from it goes with it */
            fakedir::close(nullptr, sc->swapin_sio);
            EXPECT_EQ(sc->swapin_sio, nullptr);
            EXPECT_EQ(sc->swapin_ahead.buf, nullptr);
        }
        storeClientUnregister(sc, e, r);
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
        const char *file_vary;
        const char *entry_vary; /* the entry's own mark, if it has one */
        bool private_entry;
        bool ok;
        bool nul = true; /* the file's text items end in their NUL */
    } cases[] = {
        {"same", url, nullptr, "", nullptr, false, true},
        {"URL differs only in case", "HTTP://EXAMPLE.COM/a", nullptr, "", nullptr, false, true},
        {"other URL", "http://example.com/b", nullptr, "", nullptr, false, false},
        {"file URL the entry's and more", "http://example.com/ab", nullptr, "", nullptr, false, false},
        {"file URL the start of the entry's", "http://example.com/", nullptr, "", nullptr, false, false},
        {"same URL without its NUL", url, nullptr, "", nullptr, false, true, false},
        {"other URL without its NUL", "http://example.com/ab", nullptr, "", nullptr, false, false, false},
        /* the text ends at its first NUL, whatever follows in the item */
        {"the entry's URL, a NUL and more", url + std::string("\0zz", 3), nullptr, "", nullptr, false, true},
        {"the entry's URL cut by a NUL", std::string("http://exa\0ple.com/a", 20), nullptr, "", nullptr, false, false},
        {"other key", url, other, "", nullptr, false, false},
        {"other key of a private entry", url, other, "", nullptr, true, true},
        {"same Vary mark", url, nullptr, "accept=\"x\"", "accept=\"x\"", false, true},
        {"Vary mark differs only in case", url, nullptr, "accept=\"x\"", "accept=\"X\"", false, false},
        {"Vary mark the start of the entry's", url, nullptr, "accept", "accept=\"x\"", false, false},
        {"Vary mark taken by an entry without one", url, nullptr, "accept=\"x\"", nullptr, false, true},
        {"Vary mark without its NUL taken", url, nullptr, "accept=\"x\"", nullptr, false, true, false},
    };
    for (const auto &c : cases) {
        StoreEntry *e = diskEntry(kObject, c.file_url, c.file_vary, c.key, c.nul);
        if (c.private_entry)
            EBIT_SET(e->flags, KEY_PRIVATE);
        if (c.entry_vary)
            e->mem_obj->vary_headers = xstrdup(c.entry_vary);
        Reader *r = newReader();
        auto sizes = readAll(e, r);
        ASSERT_FALSE(sizes.empty()) << c.what;
        if (c.ok) {
            EXPECT_EQ(r->data, kObject) << c.what;
            if (*c.file_vary) {
                ASSERT_NE(e->mem_obj->vary_headers, nullptr) << c.what;
                EXPECT_STREQ(e->mem_obj->vary_headers, c.file_vary) << c.what;
            }
        } else {
            EXPECT_EQ(sizes, std::vector<ssize_t>{-1}) << c.what;
            EXPECT_EQ(e->mem_obj->swap_hdr_sz, 0u) << c.what;
        }
        if (c.private_entry)
            EBIT_CLR(e->flags, KEY_PRIVATE);
        done(e);
    }
    /* the private entry's key was not compared */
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
    /* a small buffer makes the first read take the whole (recorded) file */
    for (size_t bufsize : {4096, 16}) {
        for (const auto &c : cases) {
            StoreEntry *e = diskEntry(kObject, url);
            c.damage(the_disk.files[e->swap_filen]);
            Reader *r = newReader(bufsize);
            auto sizes = readAll(e, r);
            EXPECT_EQ(sizes, std::vector<ssize_t>{-1}) << c.what << " " << bufsize;
            done(e);
        }
    }
}

TEST_F(StoreClientTest, DiskReaderWithoutASwapFileGetsAnError)
{
    const int saved_max_fds = Config.max_open_disk_fds;
    const int saved_open_fds = store_open_disk_fd;
    struct Case {
        const char *what;
        std::function<void(StoreEntry *)> spoil;
    } cases[] = {
        {"not yet validated", [](StoreEntry *e) { EBIT_CLR(e->flags, ENTRY_VALIDATED); }},
        {"never swapped out", [](StoreEntry *e) { e->swap_status = SWAPOUT_NONE; }},
        {"no file number", [](StoreEntry *e) { e->swap_filen = -1; }},
        {"file gone", [this](StoreEntry *e) { the_disk.files.erase(e->swap_filen); }},
        {"too many disk files open",
         [](StoreEntry *) {
             Config.max_open_disk_fds = 1;
             store_open_disk_fd = 2;
         }},
    };
    for (const auto &c : cases) {
        StoreEntry *e = diskEntry(kObject, url);
        c.spoil(e);
        Reader *r = newReader();
        store_client *sc = storeClientRegister(e, r);
        EXPECT_EQ(sc->type, STORE_DISK_CLIENT) << c.what;
        storeClientCopy(sc, e, 0, 0, r->bufsize, r->buf, gotData, r);
        runReads();
        EXPECT_EQ(r->sizes, std::vector<ssize_t>{-1}) << c.what;
        EXPECT_EQ(sc->swapin_sio, nullptr) << c.what;
        storeClientUnregister(sc, e, r);
        Config.max_open_disk_fds = saved_max_fds;
        store_open_disk_fd = saved_open_fds;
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

/*
 * The only reader of a private entry may take its reply's fields: no later
 * request finds the entry.  A second reader, a public key, a special entry
 * or a reply that is not the stored head's parse each keep the fields where
 * they are.
 */
TEST_F(MemReaderTest, OnlyTheSoleReaderOfAPrivateEntryMayTakeItsReply)
{
    StoreEntry *e = pendingEntry();
    append(e, kObject);
    HttpReply *rep = e->mem_obj->reply;
    const size_t head = strlen(kObject) - strlen("hello, world");
    ASSERT_TRUE(httpReplyParseHead(rep, kObject, head));
    rep->parsed_from_stored = true;
    Reader *a = newReader();
    store_client *sa = storeClientRegister(e, a);
    EXPECT_TRUE(storeClientSolePrivateReader(e, sa));
    EXPECT_FALSE(storeClientSolePrivateReader(e, nullptr));
    EXPECT_FALSE(storeClientSolePrivateReader(nullptr, sa));

    Reader *b = newReader();
    store_client *sb = storeClientRegister(e, b);
    EXPECT_FALSE(storeClientSolePrivateReader(e, sa)) << "two readers";
    EXPECT_FALSE(storeClientSolePrivateReader(e, sb)) << "two readers";
    storeClientUnregister(sb, e, b);
    EXPECT_TRUE(storeClientSolePrivateReader(e, sa));

    struct Case {
        const char *what;
        std::function<void()> change, undo;
    } cases[] = {
        {"a public entry", [&] { EBIT_CLR(e->flags, KEY_PRIVATE); }, [&] { EBIT_SET(e->flags, KEY_PRIVATE); }},
        {"a special entry", [&] { EBIT_SET(e->flags, ENTRY_SPECIAL); }, [&] { EBIT_CLR(e->flags, ENTRY_SPECIAL); }},
        {"a reply not parsed from the stored head", [&] { rep->parsed_from_stored = false; },
         [&] { rep->parsed_from_stored = true; }},
    };
    for (const Case &c : cases) {
        c.change();
        EXPECT_FALSE(storeClientSolePrivateReader(e, sa)) << c.what;
        c.undo();
        EXPECT_TRUE(storeClientSolePrivateReader(e, sa)) << c.what;
    }

    /* once taken, the reply is no longer the stored parse: no second take */
    HttpReply *taken = httpReplyTakeKept(rep, nullptr, nullptr);
    EXPECT_TRUE(httpHeaderHas(&taken->header, HDR_CONTENT_TYPE));
    EXPECT_EQ((int)rep->sline.status, 200) << "the cached values stay";
    EXPECT_FALSE(storeClientSolePrivateReader(e, sa));
    httpReplyDestroy(taken);
    storeClientUnregister(sa, e, a);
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

TEST_F(MemReaderTest, CallbacksMayUnregisterReaders)
{
    StoreEntry *e = pendingEntry();
    Reader *a = newReader(), *b = newReader(), *c = newReader();
    /* readers join at the head, so a wake-up visits a, then b, then c */
    store_client *sc = storeClientRegister(e, c);
    store_client *sb = storeClientRegister(e, b);
    store_client *sa = storeClientRegister(e, a);
    /* a sends b away: the walk must not go on to the reader it freed */
    a->then = [&](Reader *, ssize_t size) {
        if (size > 0)
            storeClientUnregister(sb, e, b);
    };
    /* c leaves from inside its own callback */
    c->then = [&](Reader *, ssize_t) { storeClientUnregister(sc, e, c); };
    storeClientCopy(sa, e, 0, 0, a->bufsize, a->buf, gotData, a);
    storeClientCopy(sb, e, 0, 0, b->bufsize, b->buf, gotData, b);
    storeClientCopy(sc, e, 0, 0, c->bufsize, c->buf, gotData, c);
    append(e, "abc");
    EXPECT_EQ(a->data, "abc");
    /* b's pending request was answered by its unregistering, and only that */
    EXPECT_EQ(b->sizes, std::vector<ssize_t>{-1});
    EXPECT_EQ(c->data, "abc");
    EXPECT_EQ(storePendingNClients(e), 1);
    eventRun();
    EXPECT_EQ(a->sizes.size(), 1u);
    EXPECT_EQ(b->sizes.size(), 1u);
    EXPECT_EQ(c->sizes.size(), 1u);
    /* and one served at once, outside any wake-up, leaves from its callback */
    Reader *d = newReader();
    store_client *sd = storeClientRegister(e, d);
    d->then = [&](Reader *, ssize_t) { storeClientUnregister(sd, e, d); };
    storeClientCopy(sd, e, 0, 0, d->bufsize, d->buf, gotData, d);
    EXPECT_EQ(d->data, "abc");
    EXPECT_EQ(storePendingNClients(e), 1);
    storeComplete(e);
    storeClientUnregister(sa, e, a);
    done(e);
}

TEST_F(MemReaderTest, AWakeUpReachesEveryOneOfManyReaders)
{
    /* more readers than a wake-up keeps on its stack; the first to be
     * called sends the last away */
    StoreEntry *e = pendingEntry();
    std::vector<Reader *> rs;
    std::vector<store_client *> scs;
    for (int i = 0; i < 12; i++) {
        rs.push_back(newReader());
        scs.push_back(storeClientRegister(e, rs.back()));
    }
    /* readers join at the head: the last registered is called first */
    rs.back()->then = [&](Reader *, ssize_t size) {
        if (size > 0)
            storeClientUnregister(scs.front(), e, rs.front());
    };
    for (int i = 0; i < 12; i++)
        storeClientCopy(scs[i], e, 0, 0, rs[i]->bufsize, rs[i]->buf, gotData, rs[i]);
    append(e, "abc");
    EXPECT_EQ(rs.front()->sizes, std::vector<ssize_t>{-1});
    for (int i = 1; i < 12; i++)
        EXPECT_EQ(rs[i]->data, "abc") << "reader " << i;
    EXPECT_EQ(storePendingNClients(e), 11);
    storeComplete(e);
    for (int i = 1; i < 12; i++)
        storeClientUnregister(scs[i], e, rs[i]);
    done(e);
}

TEST_F(MemReaderTest, ReaderLeavingWithACopyQueuedIsNotServedAgain)
{
    StoreEntry *e = pendingEntry();
    append(e, "0123456789");
    Reader *r = newReader(4);
    store_client *sc = storeClientRegister(e, r);
    r->then = [&](Reader *rr, ssize_t size) {
        if (size > 0)
            storeClientCopy(sc, e, 4, 4, rr->bufsize, rr->buf, gotData, rr);
    };
    storeClientCopy(sc, e, 0, 0, r->bufsize, r->buf, gotData, r);
    /* the second request waits for the event; the reader goes first */
    EXPECT_EQ(r->data, "0123");
    r->then = nullptr;
    storeClientUnregister(sc, e, r);
    EXPECT_EQ(r->sizes, (std::vector<ssize_t>{4, -1}));
    eventRun();
    EXPECT_EQ(r->sizes, (std::vector<ssize_t>{4, -1}));
    storeComplete(e);
    done(e);
}

/*
 * A cachable entry being fetched and swapped out while a memory reader and a
 * disk reader follow it.  Nothing is kept for memory, so pages go once they
 * are on disk and the memory reader is past them.
 */
class FillingEntryTest : public StoreClientTest
{
  protected:
    void SetUp() override
    {
        StoreClientTest::SetUp();
        saved_in_memory = Config.maximum_object_size_in_memory;
        Config.maximum_object_size_in_memory = 0;
    }
    void TearDown() override
    {
        Config.maximum_object_size_in_memory = saved_in_memory;
        StoreClientTest::TearDown();
    }
    StoreEntry *fillingEntry()
    {
        return fetchingEntry(url);
    }
    /* The reader asks from 0, then again after each answer. */
    void follow(store_client *sc, StoreEntry *e, Reader *r)
    {
        r->then = [sc, e](Reader *rr, ssize_t size) {
            if (size <= 0)
                return;
            const int64_t next = (int64_t)rr->data.size();
            storeClientCopy(sc, e, next, next, rr->bufsize, rr->buf, gotData, rr);
        };
        storeClientCopy(sc, e, 0, 0, r->bufsize, r->buf, gotData, r);
    }
    void settle()
    {
        for (int i = 0; i < 20; i++) {
            runReads();
            eventRun();
        }
    }
    int64_t saved_in_memory = 0;
};

TEST_F(FillingEntryTest, MemoryAndDiskReadersFollowTheFetch)
{
    std::string object;
    for (int i = 0; i < 3 * 4096 + 100; i++)
        object += (char)(i % 251);
    StoreEntry *e = fillingEntry();
    Reader *a = newReader(), *b = newReader();
    store_client *sa = storeClientRegister(e, a);
    follow(sa, e, a);
    storeAppend(e, object.data(), 3 * 4096);
    settle();
    /* three whole pages are on disk, and the memory reader has them all */
    ASSERT_EQ(e->swap_status, SWAPOUT_WRITING);
    EXPECT_EQ(a->data, object.substr(0, 3 * 4096));
    store_client *sb = storeClientRegister(e, b);
    EXPECT_EQ(sb->type, STORE_DISK_CLIENT);
    /* the next swap-out step lets go of the pages nobody in memory needs */
    storeAppend(e, object.data() + 3 * 4096, 50);
    EXPECT_EQ(a->data, object.substr(0, 3 * 4096 + 50));
    ASSERT_EQ(e->mem_obj->inmem_lo, 8192);
    /* so the disk reader's first pages come from the file */
    follow(sb, e, b);
    EXPECT_TRUE(b->data.empty());
    ASSERT_FALSE(the_disk.reads.empty());
    settle();
    EXPECT_EQ(b->data, object.substr(0, 3 * 4096 + 50));
    /* both now wait at the end of what has arrived, and wake together */
    EXPECT_EQ(storeClientCopyPending(sa, e, a), 1);
    EXPECT_EQ(storeClientCopyPending(sb, e, b), 1);
    storeAppend(e, object.data() + 3 * 4096 + 50, 50);
    storeComplete(e);
    settle();
    EXPECT_EQ(e->swap_status, SWAPOUT_DONE);
    EXPECT_EQ(a->data, object);
    EXPECT_EQ(b->data, object);
    EXPECT_EQ(a->sizes.back(), 0);
    EXPECT_EQ(b->sizes.back(), 0);
    EXPECT_EQ(the_disk.files[e->swap_filen].substr(e->mem_obj->swap_hdr_sz), object);
    a->then = b->then = nullptr;
    storeClientUnregister(sa, e, a);
    storeClientUnregister(sb, e, b);
    done(e);
}

/*
 * A server read deferred because one reader lags goes on when that reader
 * leaves and the others wait at the end of the data: they ask nothing more
 * until the read brings more, so nobody else would resume it.  The object is
 * small enough to be kept in memory, so leaving frees no page either.
 */
TEST_F(FillingEntryTest, DeferredReadGoesOnWhenTheLaggingReaderLeaves)
{
    struct Case {
        const char *what;
        bool second_laggard; /* another reader stays behind */
        bool waiter_leaves;  /* the reader at the end goes too */
        bool resumed;
    } cases[] = {
        {"the reader at the end waits alone", false, false, true},
        {"another reader still lags", true, false, false},
        {"nobody is left and the fetch is finished anyway", false, true, true},
    };
    const int64_t saved_abort_min = Config.quick_abort_min;
    Config.maximum_object_size_in_memory = 1 << 20;
    Config.quick_abort_min = -1;
    const std::string object(40000, 'x');
    for (const Case &c : cases) {
        StoreEntry *e = fillingEntry();
        Reader *w = newReader(), *l = newReader(), *l2 = newReader();
        store_client *sw = storeClientRegister(e, w);
        store_client *sl = storeClientRegister(e, l);
        store_client *sl2 = c.second_laggard ? storeClientRegister(e, l2) : nullptr;
        follow(sw, e, w);
        /* the laggards take their first block and are slow to ask again */
        storeClientCopy(sl, e, 0, 0, l->bufsize, l->buf, gotData, l);
        if (sl2)
            storeClientCopy(sl2, e, 0, 0, l2->bufsize, l2->buf, gotData, l2);
        storeAppend(e, object.data(), (int)object.size());
        settle();
        ASSERT_EQ(w->data.size(), object.size()) << c.what;
        ASSERT_EQ(storeClientCopyPending(sw, e, w), 1) << c.what;
        ASSERT_EQ(l->data.size(), l->bufsize) << c.what;
        /* as the forwarder defers it: the lowest reader is a gap behind */
        ASSERT_GT(e->mem_obj->inmem_hi - storeLowestMemReaderOffset(e), (int64_t)Config.read_ahead_gap) << c.what;
        storeDeferRead(e, -1);
        storeClientUnregister(sl, e, l);
        if (c.waiter_leaves) {
            w->then = nullptr;
            storeClientUnregister(sw, e, w);
            sw = nullptr;
        }
        EXPECT_EQ(!EBIT_TEST(e->flags, ENTRY_DEFER_READ), c.resumed) << c.what;
        ASSERT_EQ(e->store_status, STORE_PENDING) << c.what;
        /* the next read's bytes reach the reader that waited */
        storeResumeRead(e);
        storeAppend(e, "tail", 4);
        storeComplete(e);
        settle();
        if (sw) {
            EXPECT_EQ(w->data, object + "tail") << c.what;
            EXPECT_EQ(w->sizes.back(), 0) << c.what;
            w->then = nullptr;
            storeClientUnregister(sw, e, w);
        }
        if (sl2)
            storeClientUnregister(sl2, e, l2);
        done(e);
    }
    Config.quick_abort_min = saved_abort_min;
}

} // namespace
