/*
 * Store entries: keys, the table, locking and release, late release during
 * a rebuild, memory pages and purging, cachability and quick abort.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sys/socket.h>
#include <unistd.h>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "HttpHeader.h"
#include "HttpReply.h"
#include "HttpRequest.h"
#include "cache_cf.h"
#include "cbdata.h"
#include "comm.h"
#include "comm_select.h"
#include "debug.h"
#include "event.h"
#include "fd.h"
#include "globals.h"
#include "mem.h"
#include "repl/lru/store_repl_lru.h"
#include "stmem.h"
#include "store.h"
#include "store_dir.h"
#include "store_key_md5.h"
#include "stat.h"
#include "store_test_util.h"

extern int neighbors_do_private_keys;

namespace {

/* MD5 computed here, apart from the store's own key code. */
std::string
md5Of(const std::string &bytes)
{
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_md5(), nullptr);
    return std::string((const char *)d, n);
}

std::string
keyBytes(const store_key *k)
{
    return std::string((const char *)k, STORE_KEY_LEN);
}

std::string
le32(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++)
        s[i] = (char)((v >> (8 * i)) & 0xff);
    return s;
}

class StoreTest : public testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        _db_init(nullptr, "ALL,1");
        memInit();
        cbdataInit();
        eventInit();
    }

    void SetUp() override
    {
        storeTestTableInit();
        stackInit(&LateReleaseStack);
        tenvo_curtime = 1000000;
        store_dirs_rebuilding = 0;
        neighbors_do_private_keys = 1;
        Config.maximum_object_size = 4096 * 1024;
        Config.minimum_object_size = 0;
        Config.maximum_object_size_in_memory = 8 * 1024;
        Config.max_open_disk_fds = 0;
        Config.negative_ttl = 300;
        Config.quick_abort_min = 16;
        Config.quick_abort_max = 16;
        Config.quick_abort_pct = 95;
        RESERVED_FD = 0;
        store_open_disk_fd = 0;
        memset(&store_check_cachable_hist, 0, sizeof(store_check_cachable_hist));
    }

    void TearDown() override
    {
        made.clear(); /* entries left in the table end with the process */
        stackClean(&LateReleaseStack);
        if (mem_policy) {
            /* every entry still kept in memory goes with the policy */
            RemovalPurgeWalker *w = mem_policy->PurgeInit(mem_policy, 100000);
            while (StoreEntry *e = w->Next(w))
                storePurgeMem(e);
            w->Done(w);
            mem_policy->Free(mem_policy);
        }
        mem_policy = nullptr;
        store_pages_max = 0;
        Config.cache_dir.swapDirs = nullptr;
        Config.cache_dir.n_configured = 0;
    }

    static std::string keyCopy(const StoreEntry *e)
    {
        return e->hash.key ? keyBytes(storeEntryKey(e)) : std::string();
    }

    /* A complete, unlocked entry holding len bytes, under a public key. */
    StoreEntry *completeEntry(const std::string &url, int len)
    {
        StoreEntry *e = new_StoreEntry(1, url.c_str(), url.c_str());
        e->mem_obj->method = METHOD_GET;
        storeHashInsert(e, storeKeyPublic(url.c_str(), METHOD_GET));
        std::string body((size_t)len, 'x');
        stmemAppend(&e->mem_obj->data, body.data(), len);
        e->mem_obj->inmem_hi = len;
        e->mem_obj->object_sz = len;
        e->store_status = STORE_OK;
        EBIT_SET(e->flags, ENTRY_CACHABLE);
        made.push_back(e);
        return e;
    }

    std::vector<StoreEntry *> made;
};

TEST_F(StoreTest, PublicAndPrivateKeysAreMd5OfTheirBytes)
{
    const std::string url = "http://www.example.com/index.html";
    EXPECT_EQ(keyBytes(storeKeyPublic(url.c_str(), METHOD_GET)), md5Of(std::string(1, (char)METHOD_GET) + url));
    EXPECT_EQ(keyBytes(storeKeyPublic(url.c_str(), METHOD_HEAD)), md5Of(std::string(1, (char)METHOD_HEAD) + url));
    EXPECT_NE(keyBytes(storeKeyPublic(url.c_str(), METHOD_GET)), keyBytes(storeKeyPublic(url.c_str(), METHOD_HEAD)));
    EXPECT_EQ(keyBytes(storeKeyPrivate(url.c_str(), METHOD_POST, 258)),
              md5Of(le32(258) + le32((uint32_t)METHOD_POST) + url));
    /* a short URL is hashed in one piece with the id (or the method), a long one after them */
    for (size_t len : {511, 512, 513, 4000}) {
        const std::string u = "http://long.test/" + std::string(len - 17, 'p');
        EXPECT_EQ(keyBytes(storeKeyPrivate(u.c_str(), METHOD_GET, 7)), md5Of(le32(7) + le32((uint32_t)METHOD_GET) + u))
            << len;
        EXPECT_EQ(keyBytes(storeKeyPublic(u.c_str(), METHOD_HEAD)), md5Of(std::string(1, (char)METHOD_HEAD) + u))
            << len;
    }
    /* the well-known digest of the empty text after a zero method byte */
    EXPECT_EQ(keyBytes(storeKeyPublic("", METHOD_NONE)), md5Of(std::string(1, '\0')));
}

TEST_F(StoreTest, RequestKeysAddVaryEncodingAndGroup)
{
    request_t *r = requestLink(requestCreate(METHOD_GET, PROTO_HTTP, "/p"));
    xstrncpy(r->host, "www.example.com", sizeof(r->host));
    r->port = 80;
    const std::string url = urlCanonical(r);
    const std::string plain = keyBytes(storeKeyPublicByRequest(r));
    EXPECT_EQ(plain, md5Of(std::string(1, (char)METHOD_GET) + url));
    EXPECT_EQ(plain, keyBytes(storeKeyPublic(url.c_str(), METHOD_GET)));
    /* an encoding without a Vary mark changes nothing */
    stringInit(&r->vary_encoding, "gzip");
    EXPECT_EQ(keyBytes(storeKeyPublicByRequest(r)), plain);
    r->vary_headers = xstrdup("accept-encoding=\"gzip\"");
    EXPECT_EQ(keyBytes(storeKeyPublicByRequest(r)),
              md5Of(std::string(1, (char)METHOD_GET) + url + std::string("\0V", 2) + "accept-encoding=\"gzip\"" +
                    std::string("\0E", 2) + "gzip"));
    r->urlgroup = xstrdup("grp");
    EXPECT_EQ(keyBytes(storeKeyPublicByRequestMethod(r, METHOD_HEAD)),
              md5Of(std::string(1, (char)METHOD_HEAD) + url + std::string("\0V", 2) + "accept-encoding=\"gzip\"" +
                    std::string("\0E", 2) + "gzip" + std::string("\0G", 2) + "grp"));
    requestUnlink(r);
}

/*
 * A request's key is worked out again and again (on arrival, when the reply
 * comes): whatever is remembered between the two, each answer is the digest
 * of the request's text as it is now, for URLs that differ in one byte only
 * and for marks, encodings and groups that come and go.
 */
TEST_F(StoreTest, RequestKeysFollowEveryChangeOfTheirText)
{
    struct Variant {
        const char *path;
        RequestMethod method;
        const char *vary;
        const char *encoding;
        const char *group;
    } variants[] = {
        {"/a1z", METHOD_GET, nullptr, nullptr, nullptr},
        {"/b1z", METHOD_GET, nullptr, nullptr, nullptr},
        {"/a1z", METHOD_HEAD, nullptr, nullptr, nullptr},
        {"/a1z", METHOD_GET, "accept-encoding=\"gzip\"", nullptr, nullptr},
        {"/a1z", METHOD_GET, "accept-encoding=\"gzip\"", "gzip", nullptr},
        {"/a1z", METHOD_GET, "accept-encoding=\"gzip\"", "br", nullptr},
        {"/a1z", METHOD_GET, nullptr, "gzip", nullptr},
        {"/a1z", METHOD_GET, nullptr, nullptr, "grp"},
        {"/a1z", METHOD_GET, nullptr, nullptr, "grq"},
        {"/a1z", METHOD_GET, "x", nullptr, "grp"},
        /* empty marks and groups are marks and groups all the same */
        {"/a1z", METHOD_GET, "", nullptr, nullptr},
        {"/a1z", METHOD_GET, nullptr, nullptr, ""},
    };
    request_t *r = requestLink(requestCreate(METHOD_GET, PROTO_HTTP, "/a1z"));
    xstrncpy(r->host, "www.example.com", sizeof(r->host));
    r->port = 80;
    for (int round = 0; round < 3; round++) {
        for (size_t i = 0; i < sizeof(variants) / sizeof(variants[0]); i++) {
            const Variant &v = variants[(i * (round + 1) + round) % (sizeof(variants) / sizeof(variants[0]))];
            SCOPED_TRACE(testing::Message() << v.path << " " << (int)v.method << " " << (v.vary ? v.vary : "-") << " "
                                            << (v.encoding ? v.encoding : "-") << " " << (v.group ? v.group : "-"));
            stringReset(&r->urlpath, v.path);
            safe_free(r->canonical);
            safe_free(r->vary_headers);
            safe_free(r->urlgroup);
            stringClean(&r->vary_encoding);
            if (v.vary)
                r->vary_headers = xstrdup(v.vary);
            if (v.encoding)
                stringInit(&r->vary_encoding, v.encoding);
            if (v.group)
                r->urlgroup = xstrdup(v.group);
            const std::string url = urlCanonical(r);
            std::string text = std::string(1, (char)v.method) + url;
            if (v.vary) {
                text += std::string("\0V", 2) + v.vary;
                if (v.encoding)
                    text += std::string("\0E", 2) + v.encoding;
            }
            if (v.group)
                text += std::string("\0G", 2) + v.group;
            ASSERT_EQ(keyBytes(storeKeyPublicByRequestMethod(r, v.method)), md5Of(text));
        }
    }
    requestUnlink(r);
}

TEST_F(StoreTest, HeadRequestFindsTheGetEntry)
{
    request_t *r = requestLink(requestCreate(METHOD_HEAD, PROTO_HTTP, "/h"));
    xstrncpy(r->host, "head.example.com", sizeof(r->host));
    r->port = 80;
    StoreEntry *e = completeEntry(urlCanonical(r), 10);
    EXPECT_EQ(storeGetPublicByRequest(r), e);
    requestUnlink(r);
}

TEST_F(StoreTest, KeyTextScanHashAndBuckets)
{
    store_key k[STORE_KEY_LEN];
    for (int i = 0; i < STORE_KEY_LEN; i++)
        k[i] = (store_key)(0xF0 + i - 3 * i);
    const std::string text = storeKeyText(k);
    EXPECT_EQ(text.size(), 32u);
    EXPECT_EQ(text.substr(0, 6), "F0EEEC");
    EXPECT_EQ(keyBytes(storeKeyScan(text.c_str())), keyBytes(k));
    EXPECT_EQ(storeKeyHashHash(k, 8192), (0xF0u | 0xEEu << 8 | 0xECu << 16 | 0xEAu << 24) & 8191u);
    store_key bigger[STORE_KEY_LEN];
    memcpy(bigger, k, sizeof(k));
    bigger[15]++;
    EXPECT_EQ(storeKeyHashCmp(k, bigger), -1);
    EXPECT_EQ(storeKeyHashCmp(bigger, k), 1);
    EXPECT_EQ(storeKeyHashCmp(k, k), 0);
    EXPECT_EQ(storeKeyHashBuckets(0), 8192);
    EXPECT_EQ(storeKeyHashBuckets(8193), 16384);
    EXPECT_EQ(storeKeyHashBuckets(16384), 16384);
    storeKeyInit();
    EXPECT_TRUE(storeKeyNull(null_key));
    EXPECT_FALSE(storeKeyNull(k));
}

TEST_F(StoreTest, EntryKeyAndTextOrTheCallersFallback)
{
    StoreEntry *e = completeEntry("http://key.example/", 10);
    const std::string want = md5Of(std::string(1, (char)METHOD_GET) + "http://key.example/");
    EXPECT_EQ(keyBytes(storeEntryKey(e)), want);
    EXPECT_EQ(keyBytes(storeKeyScan(storeEntryKeyText(e))), want);
    EXPECT_EQ(keyBytes(storeKeyScan(storeEntryKeyText(e, "[null_store_key]"))), want);
    storeHashDelete(e);
    EXPECT_EQ(storeEntryKey(e), nullptr);
    EXPECT_STREQ(storeEntryKeyText(e), "");
    EXPECT_STREQ(storeEntryKeyText(e, "[null_store_key]"), "[null_store_key]");
    storeHashInsert(e, (const store_key *)want.data()); /* the table holds it again */
}

/*
 * The store's own walk of a bucket against the table's general one: keys
 * that share their bucket and differ in one byte anywhere, present and
 * absent, and a caller's key buffer reused after the insert.
 */
TEST_F(StoreTest, LookupComparesWholeKeysInACrowdedBucket)
{
    const int inuse_digests = memInUse(MEM_MD5_DIGEST);
    unsigned char base[STORE_KEY_LEN];
    for (int i = 0; i < STORE_KEY_LEN; i++)
        base[i] = (unsigned char)(0xA0 + i);
    /* bytes 0-3 choose the bucket, so every key below shares one chain */
    const struct {
        int byte;
        unsigned char value;
        bool present;
    } cases[] = {
        {4, 0x00, true}, {4, 0x01, false}, {7, 0xFF, true}, {8, 0x10, false},
        {11, 0x42, true}, {12, 0x42, false}, {15, 0x00, true}, {15, 0x01, false},
        {-1, 0, true}, /* the base key itself */
    };
    std::vector<StoreEntry *> entries;
    unsigned char key[STORE_KEY_LEN];
    for (const auto &c : cases) {
        if (!c.present)
            continue;
        memcpy(key, base, sizeof(key));
        if (c.byte >= 0)
            key[c.byte] = c.value;
        StoreEntry *e = new_StoreEntry(0, nullptr, nullptr);
        storeHashInsert(e, key);
        memset(key, 0x5A, sizeof(key)); /* the entry keeps its own copy */
        entries.push_back(e);
    }
    EXPECT_EQ(memInUse(MEM_MD5_DIGEST), inuse_digests) << "a key costs no allocation of its own";
    size_t next = 0;
    for (const auto &c : cases) {
        memcpy(key, base, sizeof(key));
        if (c.byte >= 0)
            key[c.byte] = c.value;
        SCOPED_TRACE(testing::Message() << "byte " << c.byte << " value " << (int)c.value);
        StoreEntry *found = storeGet(key);
        EXPECT_EQ(found, (StoreEntry *)hash_lookup(store_table, key));
        if (c.present) {
            ASSERT_LT(next, entries.size());
            EXPECT_EQ(found, entries[next++]);
            EXPECT_EQ(keyBytes(storeEntryKey(found)), keyBytes(key));
        } else {
            EXPECT_EQ(found, nullptr);
        }
    }
    /* one leaves the middle of the chain; the others are still found, it is not */
    storeHashDelete(entries[1]);
    EXPECT_EQ(storeEntryKey(entries[1]), nullptr);
    for (size_t i = 0; i < entries.size(); i++) {
        if (i == 1)
            continue;
        EXPECT_EQ(storeGet(storeEntryKey(entries[i])), entries[i]);
    }
    memcpy(key, base, sizeof(key));
    key[7] = 0xFF;
    EXPECT_EQ(storeGet(key), nullptr);
    for (StoreEntry *e : entries)
        destroy_StoreEntry(e);
    EXPECT_EQ(storeGet(base), nullptr);
}

/*
 * Reading chains ahead is a hint: more keys than it takes, none, or keys
 * that miss change no lookup and no count, however long the chain.
 */
TEST_F(StoreTest, ReadingChainsAheadChangesNothing)
{
    std::vector<StoreEntry *> entries;
    std::vector<std::vector<unsigned char>> keys;
    for (int i = 0; i < STORE_PREFETCH_MAX + 8; i++) {
        std::vector<unsigned char> k(STORE_KEY_LEN, 0xA0);
        k[8] = (unsigned char)i; /* bytes 0-3 alike: one long chain */
        keys.push_back(k);
        if (i % 2 == 0) {
            StoreEntry *e = new_StoreEntry(0, nullptr, nullptr);
            storeHashInsert(e, k.data());
            entries.push_back(e);
        }
    }
    const unsigned int count = store_table->count;
    std::vector<const store_key *> ptrs;
    for (const auto &k : keys)
        ptrs.push_back(k.data());
    for (int n : {0, -1, 1, (int)STORE_PREFETCH_MAX, (int)ptrs.size()}) {
        SCOPED_TRACE(n);
        storeGetPrefetch(ptrs.data(), n);
        EXPECT_EQ(store_table->count, count);
        for (size_t i = 0; i < keys.size(); i++)
            EXPECT_EQ(storeGet(keys[i].data()), i % 2 == 0 ? entries[i / 2] : nullptr) << i;
    }
    for (StoreEntry *e : entries)
        destroy_StoreEntry(e);
}

TEST_F(StoreTest, PrivateKeysAreUniquePerEntry)
{
    StoreEntry *a = storeCreateEntry("http://a/", "http://a/", null_request_flags, METHOD_GET);
    StoreEntry *b = storeCreateEntry("http://a/", "http://a/", null_request_flags, METHOD_GET);
    EXPECT_TRUE(EBIT_TEST(a->flags, KEY_PRIVATE));
    EXPECT_NE(keyCopy(a), keyCopy(b));
    EXPECT_EQ(storeGet(storeEntryKey(a)), a);
    EXPECT_EQ(storeGet(storeEntryKey(b)), b);
    EXPECT_EQ(keyCopy(a), keyBytes(storeKeyPrivate("http://a/", METHOD_GET, a->mem_obj->id)));
    EXPECT_EQ(storeGetPublic("http://a/", METHOD_GET), nullptr);
    storeComplete(a);
    storeComplete(b);
    EXPECT_EQ(storeUnlockObject(a), 0);
    EXPECT_EQ(storeUnlockObject(b), 0);
    EXPECT_GT(getKeyCounter(), 0);
}

/*
 * An entry and its MemObject are made where released ones lay: nothing of
 * the old ones (counters, flags, times, pages, callbacks) shows through,
 * whether the storage comes back from a pool's idle objects or afresh.
 */
TEST_F(StoreTest, AnEntryMadeWhereAReleasedOneLayStartsClean)
{
    const int64_t saved_limit = mem_idle_limit;
    for (int64_t limit : {(int64_t)0, (int64_t)1 << 30}) {
        SCOPED_TRACE(limit ? "kept idle" : "given back");
        mem_idle_limit = limit;
        StoreEntry *old = storeCreateEntry("http://old/", "http://old/", null_request_flags, METHOD_POST);
        old->refcount = 77;
        old->lastmod = old->expires = 12345;
        old->swap_file_sz = 999;
        MemObject *m = old->mem_obj;
        storeAppend(old, "hello", 5);
        m->inmem_lo = 3;
        m->object_sz = 5;
        m->swap_hdr_sz = 40;
        m->progress_time = 55;
        m->abort.data = old;
        m->ping_reply_data = old;
        storeComplete(old);
        ASSERT_EQ(storeUnlockObject(old), 0);

        StoreEntry *e = new_StoreEntry(1, "http://new/", "http://log/");
        EXPECT_EQ(e->hash.key, nullptr);
        EXPECT_EQ(e->lock_count, 0);
        EXPECT_EQ(e->refcount, 0);
        EXPECT_EQ(e->flags, 0);
        EXPECT_EQ(e->swap_file_sz, 0u);
        EXPECT_EQ((time_t)e->lastmod, -1);
        EXPECT_EQ((time_t)e->expires, -1);
        EXPECT_EQ(e->swap_filen, -1);
        MemObject *mem = e->mem_obj;
        ASSERT_NE(mem, nullptr);
        EXPECT_STREQ(mem->url, "http://new/");
        EXPECT_STREQ(mem->log_url, "http://log/");
        EXPECT_EQ(mem->method, METHOD_NONE);
        EXPECT_EQ(mem->inmem_hi, 0);
        EXPECT_EQ(mem->inmem_lo, 0);
        EXPECT_EQ(mem->data.head, nullptr);
        EXPECT_EQ(mem->object_sz, -1);
        EXPECT_EQ(mem->swap_hdr_sz, 0u);
        EXPECT_EQ(mem->progress_time, 0);
        EXPECT_EQ(mem->abort.callback, nullptr);
        EXPECT_EQ(mem->abort.data, nullptr);
        EXPECT_EQ(mem->ping_reply_data, nullptr);
        EXPECT_EQ(mem->request, nullptr);
        EXPECT_EQ(mem->nclients, 0);
        destroy_StoreEntry(e);
    }
    mem_idle_limit = saved_limit;
}

TEST_F(StoreTest, LockUnlockAndReleaseTransitions)
{
    RequestFlags flags = null_request_flags;
    flags.cachable = 1;
    StoreEntry *e = storeCreateEntry("http://b/", "http://b/", flags, METHOD_GET);
    EXPECT_EQ(e->lock_count, 1);
    EXPECT_EQ(e->store_status, STORE_PENDING);
    EXPECT_TRUE(EBIT_TEST(e->flags, ENTRY_CACHABLE));
    EXPECT_TRUE(EBIT_TEST(e->flags, ENTRY_VALIDATED));
    EXPECT_EQ(e->lastref, tenvo_curtime);
    storeLockObject(e);
    EXPECT_EQ(e->lock_count, 2);

    /* a locked entry is only expired and marked */
    tenvo_curtime += 5;
    storeRelease(e);
    EXPECT_TRUE(EBIT_TEST(e->flags, RELEASE_REQUEST));
    EXPECT_FALSE(EBIT_TEST(e->flags, ENTRY_CACHABLE));
    EXPECT_EQ(e->expires, tenvo_curtime);
    const std::string key = keyCopy(e);
    EXPECT_EQ(storeUnlockObject(e), 1);
    EXPECT_EQ(storeGet((const store_key *)key.data()), e);
    storeComplete(e);
    EXPECT_EQ(storeUnlockObject(e), 0);
    EXPECT_EQ(storeGet((const store_key *)key.data()), nullptr); /* destroyed */

    /* a pending entry unlocked to 0 is released although it was cachable */
    StoreEntry *p = storeCreateEntry("http://c/", "http://c/", flags, METHOD_GET);
    EXPECT_EQ(storeUnlockObject(p), 0);
    EXPECT_TRUE(EBIT_TEST(p->flags, RELEASE_REQUEST));
    EXPECT_TRUE(storeEntryLocked(p)); /* still pending: it goes when its fetch ends */
    storeComplete(p);
    storeRelease(p);
}

TEST_F(StoreTest, PublicKeyReplacesAnOlderHolderAndHeadFindsGet)
{
    StoreEntry *old = completeEntry("http://d/", 10);
    StoreEntry *e = new_StoreEntry(1, "http://d/", "http://d/");
    e->mem_obj->method = METHOD_GET;
    storeSetPrivateKey(e);
    storeLockObject(old); /* keeps the record so it can be checked */
    storeSetPublicKey(e);
    EXPECT_FALSE(EBIT_TEST(e->flags, KEY_PRIVATE));
    EXPECT_EQ(storeGetPublic("http://d/", METHOD_GET), e);
    EXPECT_TRUE(EBIT_TEST(old->flags, KEY_PRIVATE));
    EXPECT_TRUE(EBIT_TEST(old->flags, RELEASE_REQUEST));
    storeUnlockObject(old);
}

/* A cache directory that only counts its unlinks and journal records. */
int unlinks = 0;
int journal_dels = 0;
void
countUnlink(SwapDir *, StoreEntry *)
{
    unlinks++;
}
void
countJournal(const SwapDir *, const StoreEntry *, int op)
{
    if (op == SWAP_LOG_DEL)
        journal_dels++;
}
int refs = 0;
void
countRef(SwapDir *, StoreEntry *)
{
    refs++;
}

TEST_F(StoreTest, ReleaseDuringARebuildWaitsForItsEnd)
{
    SwapDir dir{};
    dir.obj.unlink = countUnlink;
    dir.log.write = countJournal;
    dir.refobj = countRef;
    Config.cache_dir.swapDirs = &dir;
    Config.cache_dir.n_configured = 1;
    unlinks = 0;
    journal_dels = 0;
    store_dirs_rebuilding = 1;
    std::vector<StoreEntry *> es;
    for (int i = 0; i < 25; i++) {
        std::string url = "http://late/" + std::to_string(i);
        StoreEntry *e = completeEntry(url, 100);
        e->swap_dirn = 0;
        e->swap_filen = i;
        e->swap_status = SWAPOUT_DONE;
        e->lastref = 1;
        refs = 0;
        storeRelease(e);
        EXPECT_EQ(e->lock_count, 1);
        /* the queue's lock is a real one: a reference to the directory too */
        EXPECT_EQ(e->lastref, tenvo_curtime);
        EXPECT_EQ(refs, 1);
        EXPECT_TRUE(EBIT_TEST(e->flags, RELEASE_REQUEST));
        EXPECT_TRUE(EBIT_TEST(e->flags, KEY_PRIVATE));
        EXPECT_EQ(e->mem_obj, nullptr);
        es.push_back(e);
    }
    EXPECT_EQ(LateReleaseStack.count, 25);
    EXPECT_EQ(unlinks, 0); /* files untouched while rebuilding */
    storeLateRelease(nullptr);
    EXPECT_EQ(LateReleaseStack.count, 25);
    store_dirs_rebuilding = 0;
    storeLateRelease(nullptr);
    EXPECT_EQ(LateReleaseStack.count, 15);
    storeLateRelease(nullptr);
    EXPECT_EQ(LateReleaseStack.count, 5);
    storeLateRelease(nullptr);
    EXPECT_EQ(LateReleaseStack.count, 0);
    EXPECT_EQ(unlinks, 25);
    EXPECT_EQ(journal_dels, 25); /* each left the journal when its key went private */
}

TEST_F(StoreTest, MemoryPurgeBringsPagesBelowTheLimit)
{
    mem_policy = createRemovalPolicy_lru(nullptr);
    const int hot0 = hot_obj_count;
    std::vector<StoreEntry *> es;
    for (int i = 0; i < 6; i++) {
        StoreEntry *e = completeEntry("http://mem/" + std::to_string(i), 3 * 4096);
        e->lastref = tenvo_curtime - 100 + i;
        storeSetMemStatus(e, IN_MEMORY);
        es.push_back(e);
    }
    EXPECT_EQ(hot_obj_count, hot0 + 6);
    const int used = memInUse(MEM_MEM_NODE);
    store_pages_max = used - 5; /* room for far fewer pages than are in use */
    tenvo_curtime++;
    storeGetMemSpace(4096);
    EXPECT_LT(memInUse(MEM_MEM_NODE) + 2, store_pages_max);
    EXPECT_LT(hot_obj_count, hot0 + 6);
    EXPECT_GE(hot_obj_count, hot0);
    /* a second call in the same second purges nothing, however short memory is */
    const int hot1 = hot_obj_count;
    store_pages_max = 0;
    storeGetMemSpace(4096);
    EXPECT_EQ(hot_obj_count, hot1);
}

TEST_F(StoreTest, UnlockingAWholeObjectKeepsItInMemory)
{
    mem_policy = createRemovalPolicy_lru(nullptr);
    StoreEntry *e = completeEntry("http://keep/", 6000);
    e->lock_count = 1;
    const int hot0 = hot_obj_count;
    EXPECT_EQ(storeUnlockObject(e), 0);
    EXPECT_EQ(e->mem_status, IN_MEMORY);
    EXPECT_EQ(hot_obj_count, hot0 + 1);
    EXPECT_EQ(storeGetPublic("http://keep/", METHOD_GET), e);
    storePurgeMem(e); /* not on disk: released */
    EXPECT_EQ(storeGetPublic("http://keep/", METHOD_GET), nullptr);
    EXPECT_EQ(hot_obj_count, hot0);
}

TEST_F(StoreTest, PagesGoOnlyWhenNoReaderAndNoSwapOutNeedsThem)
{
    /* whole and small enough to be kept in memory: nothing is freed */
    StoreEntry *keep = completeEntry("http://pg1/", 6000);
    EXPECT_EQ(storeSwapOutMaintainMemObject(keep), 1);
    EXPECT_EQ(keep->mem_obj->inmem_lo, 0);

    /* too big for memory, all on disk: only the page of the last written byte stays */
    Config.maximum_object_size_in_memory = 4 * 1024;
    StoreEntry *disk = completeEntry("http://pg2/", 6000);
    disk->mem_obj->swapout.queue_offset = 6000;
    EXPECT_EQ(storeSwapOutMaintainMemObject(disk), 1);
    EXPECT_EQ(disk->mem_obj->inmem_lo, 4096);
    EXPECT_EQ(disk->mem_obj->data.head, disk->mem_obj->data.tail);

    /* not yet on disk: nothing may go before it is written */
    StoreEntry *pending = completeEntry("http://pg3/", 6000);
    EXPECT_EQ(storeSwapOutMaintainMemObject(pending), 1);
    EXPECT_EQ(pending->mem_obj->inmem_lo, 0);

    /* may no longer go to disk: marked for release, freed up to the readers */
    StoreEntry *gone = completeEntry("http://pg4/", 10000);
    EBIT_CLR(gone->flags, ENTRY_CACHABLE);
    EXPECT_EQ(storeLowestMemReaderOffset(gone), 10001);
    EXPECT_EQ(storeSwapOutMaintainMemObject(gone), 0);
    EXPECT_TRUE(EBIT_TEST(gone->flags, RELEASE_REQUEST));
    EXPECT_EQ(gone->mem_obj->inmem_lo, 8192); /* the tail page stays */
    EXPECT_EQ(storeSwapOutAble(gone), 0);
}

TEST_F(StoreTest, EntriesWithAPageOrNoneAreTrimmedToNothingButStillMarkedAndResumed)
{
    Config.read_ahead_gap = 8192;
    const struct {
        const char *what;
        int len;
        bool cachable;
        bool deferred;
        int able;
        bool resumed;
    } cases[] = {
        {"a disk hit's entry, no pages", 0, true, false, 1, false},
        {"no pages, no longer cachable", 0, false, false, 0, false},
        {"one page of a small miss", 1000, false, false, 0, false},
        {"one page, a whole cachable object", 1000, true, false, 1, false},
        /* the gap is small enough: the read goes on though nothing was freed */
        {"one page and a server read held back", 1000, false, true, 0, true},
        /* nothing is written yet, so nothing could go: the read waits for swap-out */
        {"no pages and a server read held back", 0, true, true, 1, false},
    };
    int n = 0;
    for (const auto &c : cases) {
        const std::string url = "http://trim/" + std::to_string(n++);
        StoreEntry *e = completeEntry(url, c.len);
        if (!c.cachable)
            EBIT_CLR(e->flags, ENTRY_CACHABLE);
        if (c.deferred)
            storeDeferRead(e, -1);
        mem_node *const page = e->mem_obj->data.head;
        EXPECT_EQ(storeSwapOutMaintainMemObject(e), c.able) << c.what;
        /* the last page is never freed, nor is anything below it */
        EXPECT_EQ(e->mem_obj->inmem_lo, 0) << c.what;
        EXPECT_EQ(e->mem_obj->data.head, page) << c.what;
        EXPECT_EQ(EBIT_TEST(e->flags, RELEASE_REQUEST) != 0, !c.cachable) << c.what;
        EXPECT_EQ(storeGetPublic(url.c_str(), METHOD_GET) == e, c.cachable) << c.what;
        EXPECT_EQ(EBIT_TEST(e->flags, ENTRY_DEFER_READ) != 0, c.deferred && !c.resumed) << c.what;
    }
}

TEST_F(StoreTest, CachabilityChecksCountTheirOutcomes)
{
    StoreEntry *bad = completeEntry("http://c1/", 10);
    EBIT_SET(bad->flags, ENTRY_BAD_LENGTH);
    EXPECT_EQ(storeCheckCachable(bad), 0);
    EXPECT_TRUE(EBIT_TEST(bad->flags, RELEASE_REQUEST));

    StoreEntry *neg = completeEntry("http://c2/", 10);
    storeNegativeCache(neg);
    EXPECT_EQ(neg->expires, tenvo_curtime + 300);
    EXPECT_EQ(storeCheckCachable(neg), 0);
    EXPECT_FALSE(EBIT_TEST(neg->flags, RELEASE_REQUEST)); /* stays until it expires */
    EXPECT_TRUE(EBIT_TEST(neg->flags, ENTRY_CACHABLE));

    StoreEntry *big = completeEntry("http://c3/", 10);
    big->mem_obj->reply->content_length = Config.maximum_object_size + 1;
    EXPECT_EQ(storeCheckCachable(big), 0);

    StoreEntry *zero = completeEntry("http://c4/", 10);
    zero->mem_obj->reply->content_length = 0; /* never too big */
    Config.maximum_object_size = 5;
    zero->mem_obj->inmem_hi = 5;
    EXPECT_EQ(storeCheckCachable(zero), 1);
    Config.maximum_object_size = 4096 * 1024;

    Config.minimum_object_size = 100;
    StoreEntry *small = completeEntry("http://c5/", 10);
    EXPECT_EQ(storeCheckCachable(small), 0);
    Config.minimum_object_size = 0;

    StoreEntry *priv = completeEntry("http://c6/", 10);
    storeSetPrivateKey(priv);
    EXPECT_EQ(storeCheckCachable(priv), 0);

    Config.max_open_disk_fds = 1;
    store_open_disk_fd = 2;
    StoreEntry *files = completeEntry("http://c7/", 10);
    StoreEntry *running = completeEntry("http://c8/", 10);
    running->swap_status = SWAPOUT_WRITING;
    EXPECT_EQ(storeCheckCachable(running), 1); /* a running swap-out goes on */
    EXPECT_EQ(storeCheckCachable(files), 0);
    Config.max_open_disk_fds = 0;

    RESERVED_FD = fdNFree() + 1;
    StoreEntry *fds = completeEntry("http://c9/", 10);
    EXPECT_EQ(storeCheckCachable(fds), 0);
    RESERVED_FD = 0;

    StoreEntry *ok = completeEntry("http://c10/", 10);
    EXPECT_EQ(storeCheckCachable(ok), 1);
    StoreEntry *rel = completeEntry("http://c12/", 10);
    storeReleaseRequest(rel);
    EXPECT_EQ(storeCheckCachable(rel), 0);
    EXPECT_EQ(storeCheckCachable(bad), 0); /* the length is checked first: counted again */
    StoreEntry *nc = completeEntry("http://c11/", 10);
    EBIT_CLR(nc->flags, ENTRY_CACHABLE);
    EXPECT_EQ(storeCheckCachable(nc), 0);

    ReportEntry r;
    storeCheckCachableStats(r.get());
    EXPECT_EQ(r.text(), "Category\t Count\n"
                        "no.not_entry_cachable\t1\n"
                        "no.release_request\t1\n"
                        "no.wrong_content_length\t2\n"
                        "no.negative_cached\t1\n"
                        "no.too_big\t1\n"
                        "no.too_small\t1\n"
                        "no.private_key\t1\n"
                        "no.too_many_open_files\t1\n"
                        "no.too_many_open_fds\t1\n"
                        "yes.default\t2\n");
}

TEST_F(StoreTest, QuickAbortRule)
{
    StoreEntry *e = completeEntry("http://qa/", 0);
    e->store_status = STORE_PENDING;
    HttpReply *rep = e->mem_obj->reply;
    rep->hdr_sz = 200;
    rep->content_length = 100 * 1024;
    struct {
        int64_t current;
        int64_t min_kb;
        int expect;
    } cases[] = {
        {200 + 100 * 1024 - 10 * 1024, 16, 0}, /* little more left */
        {200 + 100 * 1024 - 90 * 1024, 16, 1}, /* too much left to go */
        {200 + 100 * 1024 + 1, 16, 1},         /* longer than its length */
        {200 + 10 * 1024, -1, 0},              /* disabled */
    };
    for (const auto &c : cases) {
        e->mem_obj->inmem_hi = c.current;
        Config.quick_abort_min = c.min_kb;
        EXPECT_EQ(CheckQuickAbort2(e), c.expect) << c.current << " " << c.min_kb;
    }
    /* the percentage rule: past 95% goes on, below it stops */
    Config.quick_abort_min = 0;
    Config.quick_abort_max = 1000;
    e->mem_obj->inmem_hi = (200 + 100 * 1024) * 96 / 100;
    EXPECT_EQ(CheckQuickAbort2(e), 0);
    e->mem_obj->inmem_hi = (200 + 100 * 1024) / 2;
    EXPECT_EQ(CheckQuickAbort2(e), 1);
    /* unknown length is always aborted, private keys too */
    rep->content_length = -1;
    e->mem_obj->inmem_hi = 500;
    EXPECT_EQ(CheckQuickAbort2(e), 1);
    rep->content_length = 100 * 1024;
    e->mem_obj->inmem_hi = (200 + 100 * 1024) * 96 / 100;
    storeSetPrivateKey(e);
    EXPECT_EQ(CheckQuickAbort2(e), 1);
    e->store_status = STORE_OK;
}

TEST_F(StoreTest, AbortDefersItsCallbackAndMarksTheEntry)
{
    StoreEntry *e = storeCreateEntry("http://ab/", "http://ab/", null_request_flags, METHOD_GET);
    static int calls = 0;
    calls = 0;
    storeRegisterAbort(e, [](void *) { calls++; }, nullptr);
    storeAppend(e, "abc", 3);
    storeAbort(e);
    EXPECT_EQ(calls, 0); /* never inside storeAbort */
    EXPECT_EQ(e->store_status, STORE_OK);
    EXPECT_TRUE(EBIT_TEST(e->flags, ENTRY_ABORTED));
    EXPECT_TRUE(EBIT_TEST(e->flags, ENTRY_NEGCACHED));
    EXPECT_TRUE(EBIT_TEST(e->flags, RELEASE_REQUEST));
    EXPECT_EQ(e->mem_obj->object_sz, 3);
    EXPECT_EQ(e->mem_obj->abort.callback, nullptr);
    EXPECT_EQ(storeEntryValidToSend(e), 0);
    storeComplete(e); /* aborted without readers: nothing */
    EXPECT_EQ(storeUnlockObject(e), 0);
}

TEST_F(StoreTest, ValidToSendAndTimestamps)
{
    StoreEntry *e = completeEntry("http://vs/", 10);
    EXPECT_EQ(storeEntryValidToSend(e), 1);
    e->store_status = STORE_PENDING;
    e->mem_obj->progress_time = tenvo_curtime - 30;
    EXPECT_EQ(storeEntryValidToSend(e), -1);
    e->mem_obj->progress_time = tenvo_curtime - 31;
    EXPECT_EQ(storeEntryValidToSend(e), 0);
    e->store_status = STORE_OK;

    HttpReply *rep = e->mem_obj->reply;
    rep->date = tenvo_curtime + 3600; /* in the future */
    storeTimestampsSet(e);
    EXPECT_EQ(e->timestamp, tenvo_curtime);
    rep->date = tenvo_curtime - 10;
    httpHeaderPutInt(&rep->header, HDR_AGE, 100);
    storeTimestampsSet(e);
    EXPECT_EQ(e->timestamp, tenvo_curtime - 100);
}

/*
 * An entry's times fit the 32 bits its journal and swap header hold: a
 * reply's time beyond them is held at the nearest end, so that a far Expires
 * stays in the future (and, written out and read back, is the same time)
 * rather than wrapping into the past.
 */
TEST_F(StoreTest, TimesBeyondThirtyTwoBitsAreHeldAtTheNearestEnd)
{
    struct Case {
        time_t given;
        time_t held;
    } cases[] = {
        {-1, -1},
        {0, 0},
        {1000000, 1000000},
        {INT32_MAX, INT32_MAX},
        {(time_t)INT32_MAX + 1, INT32_MAX},
        {(time_t)4102444800, INT32_MAX},     /* 2100 */
        {(time_t)1 << 40, INT32_MAX},        /* wraps to 0 when cut to 32 bits */
        {(time_t)INT32_MIN, INT32_MIN},
        {(time_t)INT32_MIN - 1, INT32_MIN},
        {-((time_t)1 << 40), INT32_MIN},
    };
    StoreEntry *e = completeEntry("http://times/", 10);
    HttpReply *rep = e->mem_obj->reply;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.given);
        rep->expires = c.given;
        rep->last_modified = c.given;
        storeTimestampsSet(e);
        EXPECT_EQ((time_t)e->expires, c.held);
        EXPECT_EQ((time_t)e->lastmod, c.held);
        EXPECT_EQ((time_t)(int32_t)e->expires, c.held) << "the journal's 32 bits hold it";
        e->lastref = c.given;
        EXPECT_EQ((time_t)e->lastref, c.held);
    }
    rep->expires = (time_t)4102444800;
    storeTimestampsSet(e);
    EXPECT_GT(e->expires, tenvo_curtime);
    e->expires = e->lastmod = e->timestamp = -1;
    EXPECT_EQ(e->timestamp, -1);
    EXPECT_EQ(e->expires, -1);
}

/*
 * One entry stays in memory for every object on disk: with its lru node and
 * its share of the table it must stay within 128 bytes an object.
 */
TEST(StoreEntryLayout, AnEntryKeepsToItsBudget)
{
    EXPECT_LE(sizeof(StoreEntry), 88u);
    EXPECT_EQ(sizeof(StoreEntryTime), 4u);
}

TEST_F(StoreTest, AppendPrintfKeepsLinesLongerThanItsBuffer)
{
    ReportEntry r;
    std::string big(5000, 'q');
    storeAppendPrintf(r.get(), "%s", big.c_str());
    EXPECT_EQ(r.text(), big) << "never cut at the 4096-byte line buffer";
    storeAppendPrintf(r.get(), "%s|%d", std::string(4094, 'x').c_str(), 12);
    EXPECT_EQ(r.text(), big + std::string(4094, 'x') + "|12");
    storeBuffer(r.get());
    EXPECT_TRUE(EBIT_TEST(r->flags, DELAY_SENDING));
    storeBufferFlush(r.get());
    EXPECT_FALSE(EBIT_TEST(r->flags, DELAY_SENDING));
}

TEST_F(StoreTest, UrlsOfNullEntries)
{
    EXPECT_STREQ(storeUrl(nullptr), "[null_entry]");
    StoreEntry *e = new_StoreEntry(0, nullptr, nullptr);
    EXPECT_STREQ(storeUrl(e), "[null_mem_obj]");
    storeSetPrivateKey(e); /* without a MemObject: made from "JUNK" */
    EXPECT_TRUE(EBIT_TEST(e->flags, KEY_PRIVATE));
    storeRelease(e);
}

TEST_F(StoreTest, FlagTextNamesTheSetBitsInOrder)
{
    StoreEntry *e = new_StoreEntry(0, nullptr, nullptr);
    EXPECT_STREQ(storeEntryFlags(e), "");
    e->flags = 0;
    EBIT_SET(e->flags, ENTRY_SPECIAL);
    EBIT_SET(e->flags, ENTRY_CACHABLE);
    EBIT_SET(e->flags, KEY_PRIVATE);
    EBIT_SET(e->flags, ENTRY_ABORTED);
    EXPECT_STREQ(storeEntryFlags(e), "SPECIAL,CACHABLE,PRIVATE,ABORTED");
    /* bits above ABORTED have no name here */
    e->flags = 0;
    EBIT_SET(e->flags, ENTRY_DEFER_READ);
    EBIT_SET(e->flags, ENTRY_VALIDATED);
    EXPECT_STREQ(storeEntryFlags(e), "VALIDATED");
    e->flags = 0xFFFF;
    EXPECT_STREQ(storeEntryFlags(e),
                 "SPECIAL,REVALIDATE,DELAY_SENDING,RELEASE_REQUEST,REFRESH_REQUEST,CACHABLE,"
                 "DISPATCHED,PRIVATE,FWD_HDR_WAIT,NEGCACHED,VALIDATED,BAD_LENGTH,ABORTED");
    memFree(e, MEM_STORE_ENTRY);
}

TEST_F(StoreTest, DeferredServerReadResumesOnceReadersCatchUp)
{
    comm_init();
    comm_select_init();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fd_open(sv[0], FD_SOCKET, "server");
    fd_open(sv[1], FD_SOCKET, "peer");

    Config.maximum_object_size_in_memory = 0; /* nothing is kept for memory */
    Config.read_ahead_gap = 8192;
    StoreEntry *e = completeEntry("http://defer/", 3 * 4096 + 10);
    e->store_status = STORE_PENDING;
    EBIT_CLR(e->flags, ENTRY_CACHABLE); /* never goes to disk: pages go as read */
    storeDeferRead(e, sv[0]);
    EXPECT_TRUE(EBIT_TEST(e->flags, ENTRY_DEFER_READ));
    EXPECT_EQ(e->mem_obj->deferred_fd, sv[0]);
    EXPECT_TRUE(fd_table[sv[0]].flags.backoff);

    /* no reader needs anything: all whole pages but the tail go, and the gap closes */
    storeSwapOutMaintainMemObject(e);
    EXPECT_EQ(e->mem_obj->inmem_lo, 3 * 4096);
    EXPECT_FALSE(EBIT_TEST(e->flags, ENTRY_DEFER_READ));
    EXPECT_EQ(e->mem_obj->deferred_fd, -1);
    EXPECT_FALSE(fd_table[sv[0]].flags.backoff);

    /* a connection that went away is forgotten without being resumed */
    storeDeferRead(e, sv[0]);
    storeResetDefer(e);
    EXPECT_FALSE(EBIT_TEST(e->flags, ENTRY_DEFER_READ));
    EXPECT_EQ(e->mem_obj->deferred_fd, -1);
    EXPECT_TRUE(fd_table[sv[0]].flags.backoff);

    e->store_status = STORE_OK;
    comm_close(sv[0]);
    comm_close(sv[1]);
    comm_select_shutdown();
    fdFreeMemory();
}

TEST_F(StoreTest, CompletionChecksTheStoredLength)
{
    /* a reply promising 10 body bytes that delivered 4 */
    StoreEntry *e = storeCreateEntry("http://len/", "http://len/", null_request_flags, METHOD_GET);
    const char reply[] = "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n";
    ASSERT_TRUE(httpReplyParse(e->mem_obj->reply, reply, (ssize_t)strlen(reply)));
    e->mem_obj->reply->hdr_sz = (int)strlen(reply);
    storeAppend(e, reply, (int)strlen(reply));
    storeAppend(e, "abcd", 4);
    storeComplete(e);
    EXPECT_EQ(e->store_status, STORE_OK);
    EXPECT_EQ(e->mem_obj->object_sz, (int64_t)strlen(reply) + 4);
    EXPECT_TRUE(EBIT_TEST(e->flags, ENTRY_BAD_LENGTH));
    EXPECT_TRUE(EBIT_TEST(e->flags, RELEASE_REQUEST));
    EXPECT_EQ(storeCheckCachable(e), 0);
    EXPECT_EQ(store_check_cachable_hist.no.wrong_content_length, 1);
    EXPECT_EQ(storeUnlockObject(e), 0); /* released: marked */

    /* the full body is a valid length */
    StoreEntry *ok = storeCreateEntry("http://len2/", "http://len2/", null_request_flags, METHOD_GET);
    ASSERT_TRUE(httpReplyParse(ok->mem_obj->reply, reply, (ssize_t)strlen(reply)));
    ok->mem_obj->reply->hdr_sz = (int)strlen(reply);
    storeAppend(ok, reply, (int)strlen(reply));
    storeAppend(ok, "abcdefghij", 10);
    storeComplete(ok);
    EXPECT_FALSE(EBIT_TEST(ok->flags, ENTRY_BAD_LENGTH));
    EXPECT_EQ(storeUnlockObject(ok), 0);
}

TEST_F(StoreTest, ConfigureDerivesWatermarksAndPageLimit)
{
    const int64_t size0 = Config.cache_swap_max_size;
    const int hi0 = Config.cache_swap_high, lo0 = Config.cache_swap_low;
    const int64_t mem0 = Config.cache_mem;
    Config.cache_swap_max_size = 1000001; /* KB */
    Config.cache_swap_high = 95;
    Config.cache_swap_low = 90;
    Config.cache_mem = 8 * 1024 * 1024 + 4095;
    storeConfigure();
    EXPECT_EQ(store_swap_high, (int64_t)((float)1000001 * 95.0f / 100.0f));
    EXPECT_EQ(store_swap_low, (int64_t)((float)1000001 * 90.0f / 100.0f));
    EXPECT_EQ(store_pages_max, 2048);
    Config.cache_swap_max_size = size0;
    Config.cache_swap_high = hi0;
    Config.cache_swap_low = lo0;
    Config.cache_mem = mem0;
}

TEST_F(StoreTest, ResetStartsTheReplyAndItsSwapOutProgressOver)
{
    StoreEntry *e = storeCreateEntry("http://reset/", "http://reset/", null_request_flags, METHOD_GET);
    std::string body(6000, 'r');
    storeAppend(e, body.data(), (int)body.size());
    e->timestamp = e->expires = e->lastmod = 5;
    /* as a swap-out that wrote part of the object and then failed leaves it */
    e->mem_obj->swapout.queue_offset = 4096;
    storeEntryReset(e);
    EXPECT_EQ(e->mem_obj->inmem_hi, 0);
    EXPECT_EQ(e->mem_obj->inmem_lo, 0);
    EXPECT_EQ(e->mem_obj->data.head, nullptr);
    EXPECT_EQ(e->mem_obj->swapout.queue_offset, 0);
    EXPECT_EQ(e->timestamp, -1);
    EXPECT_EQ(e->expires, -1);
    EXPECT_EQ(e->lastmod, -1);
    storeAppend(e, "new", 3); /* the second reply fills from offset 0 */
    EXPECT_EQ(e->mem_obj->inmem_hi, 3);
    storeComplete(e);
    EXPECT_EQ(storeUnlockObject(e), 0);
}

TEST(StoreDeathTest, AppendToACompleteEntryIsABrokenInvariant)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            _db_init(nullptr, "ALL,1");
            memInit();
            storeTestTableInit();
            StoreEntry *e = storeCreateEntry("http://x/", "http://x/", null_request_flags, METHOD_GET);
            storeComplete(e);
            storeAppend(e, "x", 1);
        },
        "assertion failed: .*store.cc");
}

} // namespace
