/*
 * Vary markers: the marker a new variant writes (from nothing, or over an
 * old marker read from memory or from disk), the lookup of the variant for
 * a request's Vary mark, markers that are damaged or not markers at all,
 * and how a variant's public key and its marker are made together.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "HttpHeader.h"
#include "HttpReply.h"
#include "HttpRequest.h"
#include "cbdata.h"
#include "event.h"
#include "fake_swapdir.h"
#include "http.h"
#include "stmem.h"
#include "store.h"
#include "store_client.h"
#include "store_key_md5.h"
#include "store_swapmeta.h"
#include "store_vary.h"
#include "url.h"

// The fixture saves this global, sets it to 1 for the test and puts the old value back in
// TearDown, so a test may rely on 1 without leaking it into other suites.
extern int neighbors_do_private_keys;

namespace {

/* What one Vary lookup called back with. */
struct Found {
    // The callback adds to this instead of setting it, so a second call for the same lookup shows
    // as 2 and fails the checks for exactly 1.
    int calls;
    // Owned by the record until TearDown hands it to storeLocateVaryDone. A test that passes the
    // result on to a request must set this to null, or it would be freed twice.
    VaryData *result;
};
CBDATA_TYPE(Found);
// Counts callbacks over all records. It lives outside the records so that a test can still ask
// whether a callback came after it has freed the record.
int found_calls_total = 0;

void
gotVary(VaryData *result, void *data)
{
    Found *f = static_cast<Found *>(data);
    f->calls++;
    f->result = result;
    found_calls_total++;
}

// The reply head of a marker on disk, ended by its blank line. diskMarker writes this text in
// front of the body and also parses it into the in-memory reply, so the header size used as the
// lookup offset agrees with the stored bytes.
const char kMarkerReply[] = "HTTP/1.0 200 Internal marker object\r\n"
                            "Content-Type: x-tenvo-internal/vary\r\n"
                            "\r\n";

/* Key texts made from names, so that the cases below read as text. */
std::string
keyOf(const std::string &name)
{
    // The text is copied into a std::string, so keys from several calls can be held side by side
    // and compared later.
    return storeKeyText(storeKeyPublic(name.c_str(), METHOD_GET));
}

// Shared ground for the marker tests. The usual path is putMarker, diskMarker or addVariant to get
// a marker under the plain key of url, then locate or settle to let queued work finish, then
// bodyOf or the lookup record to check the outcome. Entries in held carry a lock of the test, and
// records in founds are freed in TearDown.
class VaryTest : public fakedir::Fixture
{
  protected:
    void SetUp() override
    {
        Fixture::SetUp();
        // SetUp runs before every test, but these module tables are to be set up once per process,
        // hence the static flag.
        static bool modules = false;
        if (!modules) {
            httpHeaderInitModule();
            httpReplyInitModule();
            urlInitialize();
            modules = true;
        }
        CBDATA_INIT_TYPE(Found);
        // A fixed clock makes expiry times predictable: a marker made now expires at 1000000 +
        // 100000 = 1100000.
        tenvo_curtime = 1000000;
        saved_private_keys = neighbors_do_private_keys;
        neighbors_do_private_keys = 1;
        /* markers stay in memory after they are written, where bodyOf reads them */
        saved_in_memory = Config.maximum_object_size_in_memory;
        // 1 << 20 is 1048576 bytes. The largest marker built here holds two lines of about 65536
        // bytes, some 131000 in all, and so stays below the limit.
        Config.maximum_object_size_in_memory = 1 << 20;
        // Works off events that are already due before the test body starts, so that they do not
        // mix with its own. The limit of 100 rounds keeps an event that queues itself again from
        // hanging the suite.
        for (int i = 0; i < 100 && eventNextTime() <= 0; i++)
            eventRun();
        // The number grows across all tests of the process, so each test gets a URL, and with it a
        // plain key, that no earlier test has used.
        static int serial = 0;
        url = "http://example.com/v" + std::to_string(++serial);
    }
    void TearDown() override
    {
        // Pending lookups must finish first: they still write into the records that the next loop
        // frees.
        settle();
        for (Found *f : founds) {
            // The result goes before the record, because the record holds the pointer to it. A
            // record whose lookup found nothing passes null here.
            storeLocateVaryDone(f->result);
            cbdataFree(f);
        }
        for (StoreEntry *e : held) {
            // The flag is set before the lock is dropped, so that the unlock already sees an entry
            // that is to go.
            EBIT_SET(e->flags, RELEASE_REQUEST);
            storeUnlockObject(e);
        }
        /* the markers this test left under its URL */
        for (int i = 0; i < 4; i++) {
            // The lookup is repeated after each release, since another entry may then answer to
            // the same key. The loop ends at a locked entry, which somebody still uses, and the
            // limit of four ends it even if a released entry could still be found.
            StoreEntry *m = storeGetPublic(url.c_str(), METHOD_GET);
            if (m == nullptr || storeEntryLocked(m))
                break;
            storeRelease(m);
        }
        neighbors_do_private_keys = saved_private_keys;
        Config.maximum_object_size_in_memory = saved_in_memory;
        Fixture::TearDown();
        eventRun();
    }
    /* Runs disk reads and events until nothing more is queued. */
    void settle()
    {
        // A finished read may queue an event and an event may queue a read, so both are run in
        // turn until neither has work due. An event set for later does not count as work. The
        // limit of 1000 rounds turns endless requeuing into a failed check instead of a hang.
        for (int i = 0; i < 1000; i++) {
            runReads();
            eventRun();
            if (the_disk.reads.empty() && eventNextTime() > 0)
                break;
        }
    }
    StoreEntry *marker() { return storeGetPublic(url.c_str(), METHOD_GET); }
    /* The object held in memory for e, reply headers cut off. */
    static std::string bodyOf(StoreEntry *e)
    {
        const MemObject *mem = e->mem_obj;
        // An entry whose first bytes have left memory cannot be compared as a whole. The odd text
        // makes such a case fail visibly instead of passing for an empty body.
        if (mem == nullptr || mem->inmem_lo != 0)
            return "(not in memory)";
        std::string all((size_t)mem->inmem_hi, '\0');
        // A copy that fails or yields nothing leaves an empty string. An object shorter than its
        // header size also gives an empty body, so substr is not asked for a start past the end.
        const ssize_t n = stmemCopy(&mem->data, 0, all.data(), all.size());
        all.resize(n > 0 ? (size_t)n : 0);
        const size_t hdr = (size_t)mem->reply->hdr_sz;
        return hdr <= all.size() ? all.substr(hdr) : std::string();
    }
    /* A complete entry in memory under the plain key of url, held by the test. */
    StoreEntry *putMarker(const std::string &body, const char *ctype = VARY_MARKER_CONTENT_TYPE)
    {
        RequestFlags flags = null_request_flags;
        flags.cachable = 1;
        // The lock that comes with the new entry becomes the test's own. It is dropped in TearDown
        // through held, so the entry can still be inspected after another marker has taken its
        // key.
        StoreEntry *e = storeCreateEntry(url.c_str(), url.c_str(), flags, METHOD_GET);
        HttpReply *rep = e->mem_obj->reply;
        httpReplySetHeaders(rep, httpBuildVersion(1, 0), 200, "Internal marker object", ctype, -1, -1,
                            tenvo_curtime + 100000);
        // From here on the entry answers to the plain key, before its reply and body are stored.
        // Whatever held that key before, such as the marker of the previous case in a loop, is no
        // longer what marker() finds.
        storeSetPublicKey(e);
        httpReplySwapOut(rep, e);
        storeAppend(e, body.data(), (int)body.size());
        storeComplete(e);
        held.push_back(e);
        return e;
    }
    /*
     * A complete marker that is only on disk under the plain key of url:
     * with_reply gives it an in-memory object whose reply was read already
     * (as a client that found it has), otherwise it has none.
     */
    StoreEntry *diskMarker(const std::string &body, bool with_reply)
    {
        const std::string object = std::string(kMarkerReply) + body;
        // Unlike putMarker, this takes no lock and does not add the entry to held. The entry may
        // therefore be freed as soon as the code under test releases it, and a test must not read
        // through the pointer after that.
        StoreEntry *e = new_StoreEntry(with_reply ? 1 : 0, url.c_str(), url.c_str());
        // The insert gives the entry its key, so it has to come before storeEntryKey is read for
        // the metadata below.
        storeHashInsert(e, storeKeyPublic(url.c_str(), METHOD_GET));
        e->store_status = STORE_OK;
        e->swap_status = SWAPOUT_DONE;
        EBIT_SET(e->flags, ENTRY_VALIDATED);
        EBIT_SET(e->flags, ENTRY_CACHABLE);
        tlv *list = nullptr;
        tlv **tail = &list;
        tail = storeSwapTLVAdd(STORE_META_KEY_MD5, storeEntryKey(e), STORE_KEY_LEN, tail);
        // The length counts the terminating zero byte, so the stored URL is a complete C string.
        storeSwapTLVAdd(STORE_META_URL, url.c_str(), url.size() + 1, tail);
        fakedir::putObject(&the_disk, e, list, object);
        if (with_reply) {
            e->mem_obj->method = METHOD_GET;
            httpReplyParse(e->mem_obj->reply, kMarkerReply, (ssize_t)strlen(kMarkerReply));
        }
        return e;
    }
    /* Starts a lookup of marker e; the answer lands in the returned record. */
    Found *startLocate(StoreEntry *e, const char *mark, const char *encoding)
    {
        Found *f = cbdataAlloc(Found);
        f->calls = 0;
        f->result = nullptr;
        // The record is registered before the lookup starts, so TearDown frees it even if a failed
        // assertion leaves the test early.
        founds.push_back(f);
        String enc = StringNull;
        if (encoding)
            stringInit(&enc, encoding);
        // The lookup starts behind the reply headers, at the first marker line. Without a reply in
        // memory there is no header size to skip and it starts at 0.
        const int64_t offset = e->mem_obj && e->mem_obj->reply ? e->mem_obj->reply->hdr_sz : 0;
        storeLocateVary(e, offset, mark, enc, gotVary, f);
        // The string is freed before the answer arrives, so a lookup that still has blocks to read
        // must keep its own copy of the encoding.
        stringClean(&enc);
        return f;
    }
    Found *locate(StoreEntry *e, const char *mark, const char *encoding = nullptr)
    {
        Found *f = startLocate(e, mark, encoding);
        settle();
        return f;
    }
    static std::vector<std::string> etagsOf(const VaryData *v)
    {
        std::vector<std::string> out;
        for (int i = 0; i < v->etags.count; i++)
            out.push_back(static_cast<const char *>(v->etags.items[i]));
        return out;
    }
    static void addVariant(const std::string &u, const char *key_name, const char *etag, const char *accept,
                           const char *mark, const char *vary = "Accept-Encoding")
    {
        const std::string key = key_name ? keyOf(key_name) : "";
        store_key k[STORE_KEY_LEN];
        // The key goes from text back to binary and into a local array that lives through the call
        // below. Without a key name the array stays unset and null is passed instead, which means
        // a mark with no key of its own.
        if (key_name)
            storeKeyCopy(k, storeKeyScan(key.c_str()));
        storeAddVary(u.c_str(), u.c_str(), METHOD_GET, key_name ? k : nullptr, etag, vary, mark, accept);
    }
    void addVariant(const char *key_name, const char *etag, const char *accept, const char *mark)
    {
        addVariant(url, key_name, etag, accept, mark);
    }
    std::string url;
    std::vector<Found *> founds;
    std::vector<StoreEntry *> held;
    int saved_private_keys = 1;
    int64_t saved_in_memory = 0;
};

// The marker lines come in a fixed order: Key, Accept-Encoding, ETag, VaryData. A null ETag or
// encoding leaves its line out, so the second case shrinks to Key and VaryData. No settle runs
// between adding and checking.
TEST_F(VaryTest, FirstVariantMakesAMarkerOfItsOwn)
{
    const std::string k1 = keyOf("variant-1");
    struct Case {
        const char *key_name, *etag, *accept;
        std::string body;
    } cases[] = {
        {"variant-1", "\"v1\"", "gzip", "Key: " + k1 + "\nAccept-Encoding: gzip\nETag: \"v1\"\nVaryData: m1\n"},
        {"variant-1", nullptr, nullptr, "Key: " + k1 + "\nVaryData: m1\n"},
        {"variant-1", "\"v1\"", nullptr, "Key: " + k1 + "\nETag: \"v1\"\nVaryData: m1\n"},
        /* a mark without a key of its own names no variant */
        {nullptr, "\"v1\"", nullptr, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        StoreEntry *old = marker();
        // Each case must start with nothing under the plain key. Otherwise the call would rewrite
        // the marker of the case before, and the body would hold two variants.
        if (old)
            storeRelease(old);
        ASSERT_EQ(marker(), nullptr);
        addVariant(c.key_name, c.etag, c.accept, "m1");
        /* with no old marker to read, it is complete at once */
        StoreEntry *m = marker();
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->store_status, STORE_OK);
        EXPECT_FALSE(EBIT_TEST(m->flags, KEY_PRIVATE));
        EXPECT_EQ(bodyOf(m), c.body);
        const HttpReply *rep = m->mem_obj->reply;
        EXPECT_EQ(rep->sline.status, 200);
        EXPECT_STREQ(httpStatusLineReason(&rep->sline), "Internal marker object");
        EXPECT_STREQ(strBuf(rep->content_type), "x-tenvo-internal/vary");
        String vary = httpHeaderGetList(&rep->header, HDR_VARY);
        EXPECT_STREQ(strBuf(vary), "Accept-Encoding");
        stringClean(&vary);
        EXPECT_FALSE(httpHeaderHas(&rep->header, HDR_CONTENT_LENGTH));
        EXPECT_FALSE(httpHeaderHas(&rep->header, HDR_LAST_MODIFIED));
        EXPECT_EQ(m->expires, tenvo_curtime + 100000);
    }
}

TEST_F(VaryTest, MarkerIsReadBackThroughTheEventQueue)
{
    addVariant("variant-1", "\"v1\"", nullptr, "m1");
    addVariant("variant-2", "\"v2\"", nullptr, "m2");
    // The second variant rewrites the first one's marker from queued events. The lookup below
    // needs the finished marker, so the rewrite is run to its end first.
    settle();
    StoreEntry *m = marker();
    ASSERT_NE(m, nullptr);
    Found *f = startLocate(m, "m2", nullptr);
    /* the reader's next block comes from an event, not by recursion */
    EXPECT_EQ(f->calls, 0);
    settle();
    ASSERT_EQ(f->calls, 1);
    ASSERT_NE(f->result, nullptr);
    EXPECT_STREQ(f->result->key, keyOf("variant-2").c_str());
    EXPECT_STREQ(f->result->etag, "\"v2\"");
    // The key and ETag name the second variant, the one with mark m2, while the list gathers the
    // ETags of both in marker order. The list is what a request can revalidate with.
    EXPECT_EQ(etagsOf(f->result), (std::vector<std::string>{"\"v1\"", "\"v2\""}));
    /* the lookup let go of the marker */
    EXPECT_EQ(m->lock_count, 0);
    EXPECT_EQ(m->mem_obj->nclients, 0);
}

// A Key line opens a group that owns the lines up to the next Key line, and the cases show how the
// groups are merged. When k1 has marks a and b and is added again with b, b is written first and a
// follows, while the group of k9 stays as it was. When mark b moves from k1 to k2, k1 keeps c and
// b appears in the new last group.
TEST_F(VaryTest, NewVariantRewritesTheOldMarker)
{
    const std::string k1 = keyOf("variant-1"), k2 = keyOf("variant-2"), k9 = keyOf("variant-9");
    struct Case {
        const char *what;
        std::string old_body;
        const char *key_name, *etag, *accept, *mark;
        std::string body;
    } cases[] = {
        {"an empty marker", "", "variant-2", "\"e2\"", nullptr, "b", "Key: " + k2 + "\nETag: \"e2\"\nVaryData: b\n"},
        {"another mark: old variants first",
         "Key: " + k1 + "\nETag: \"e1\"\nVaryData: a\n", "variant-2", "\"e2\"", nullptr, "b",
         "Key: " + k1 + "\nETag: \"e1\"\nVaryData: a\nKey: " + k2 + "\nETag: \"e2\"\nVaryData: b\n"},
        {"the same key again: replaced in place, its other marks kept",
         "Key: " + k1 + "\nETag: \"e\"\nVaryData: a\nVaryData: b\nKey: " + k9 + "\nVaryData: z\n",
         "variant-1", "\"e\"", nullptr, "b",
         "Key: " + k1 + "\nETag: \"e\"\nVaryData: b\nVaryData: a\nKey: " + k9 + "\nVaryData: z\n"},
        {"the same key with a new ETag: the old lines go",
         "Key: " + k1 + "\nETag: \"e\"\nVaryData: a\n", "variant-1", "\"new\"", nullptr, "b",
         "Key: " + k1 + "\nETag: \"new\"\nVaryData: b\n"},
        {"no key, a known ETag: the mark joins that variant",
         "Key: " + k1 + "\nETag: \"e\"\nVaryData: a\n", nullptr, "\"e\"", nullptr, "b",
         "Key: " + k1 + "\nETag: \"e\"\nVaryData: b\nVaryData: a\n"},
        {"the same ETag in another encoding is another variant",
         "Key: " + k1 + "\nAccept-Encoding: gzip\nETag: \"e\"\nVaryData: a\n", "variant-2", "\"e\"", nullptr, "b",
         "Key: " + k1 + "\nAccept-Encoding: gzip\nETag: \"e\"\nVaryData: a\nKey: " + k2 + "\nETag: \"e\"\nVaryData: b\n"},
        {"the new mark leaves the variant it selected before",
         "Key: " + k1 + "\nETag: \"e1\"\nVaryData: b\nVaryData: c\n", "variant-2", "\"e2\"", "gzip", "b",
         "Key: " + k1 + "\nETag: \"e1\"\nVaryData: c\nKey: " + k2 + "\nAccept-Encoding: gzip\nETag: \"e2\"\nVaryData: b\n"},
        {"other lines, and a last line without its end, are dropped",
         "garbage\nKey: " + k1 + "\nX-Other: y\nVaryData: a\nVaryData: cut", "variant-2", nullptr, nullptr, "b",
         "Key: " + k1 + "\nVaryData: a\nKey: " + k2 + "\nVaryData: b\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The test's lock keeps the old marker alive after it has been replaced, so its flags and
        // client count can be read below.
        StoreEntry *old = putMarker(c.old_body);
        ASSERT_EQ(marker(), old);
        addVariant(c.key_name, c.etag, c.accept, c.mark);
        /* the new marker holds the key while the old one is read */
        StoreEntry *m = marker();
        ASSERT_NE(m, old);
        EXPECT_TRUE(EBIT_TEST(old->flags, KEY_PRIVATE));
        EXPECT_TRUE(EBIT_TEST(old->flags, RELEASE_REQUEST));
        settle();
        ASSERT_EQ(marker(), m);
        EXPECT_EQ(m->store_status, STORE_OK);
        EXPECT_EQ(bodyOf(m), c.body);
        // The rewrite registers as a client of the old marker in order to read it. A count above
        // zero here would mean that it never signed off.
        EXPECT_EQ(old->mem_obj->nclients, 0);
    }
}

// One ETag stands for one copy of the content. When it comes back under k2, the entry under k1 is
// obsolete: its Key line gives way to k2, and the old mark a is carried over behind the new mark
// b.
TEST_F(VaryTest, SameETagUnderAnotherKeyReleasesTheObsoleteCopy)
{
    const std::string k1 = keyOf("variant-1"), k2 = keyOf("variant-2");
    /* the object the old marker names under k1 */
    StoreEntry *stale = new_StoreEntry(1, url.c_str(), url.c_str());
    // The entry has no lock, so releasing it may free it. The check below therefore asks the store
    // for the key and does not touch this pointer.
    storeHashInsert(stale, storeKeyScan(k1.c_str()));
    stale->store_status = STORE_OK;
    putMarker("Key: " + k1 + "\nETag: \"e\"\nVaryData: a\n");
    addVariant("variant-2", "\"e\"", nullptr, "b");
    settle();
    EXPECT_EQ(storeGet(storeKeyScan(k1.c_str())), nullptr);
    EXPECT_EQ(bodyOf(marker()), "Key: " + k2 + "\nETag: \"e\"\nVaryData: b\nVaryData: a\n");
}

// The body holds lines that look like marker lines, but the content type is text/html. The type
// decides, so none of the old lines reach the new marker.
TEST_F(VaryTest, EntryThatIsNotAMarkerIsReplaced)
{
    StoreEntry *plain = putMarker("<html>Key: x\nVaryData: b\n</html>\n", "text/html");
    addVariant("variant-2", nullptr, nullptr, "b");
    settle();
    EXPECT_TRUE(EBIT_TEST(plain->flags, RELEASE_REQUEST));
    EXPECT_EQ(bodyOf(marker()), "Key: " + keyOf("variant-2") + "\nVaryData: b\n");
}

TEST_F(VaryTest, OldMarkerOnlyOnDiskIsReadBack)
{
    const std::string k1 = keyOf("variant-1"), k2 = keyOf("variant-2");
    /* longer than the first 4096-byte block, so that it takes several reads */
    std::string old_body;
    // With 32-digit keys this comes to 11400 bytes of Key lines and 5590 bytes of VaryData lines,
    // 16990 in all. That is more than four blocks of 4096, and lines get cut at block ends and
    // must be joined again.
    for (int i = 0; i < 300; i++)
        old_body += "Key: " + k1 + "\nVaryData: mark-" + std::to_string(i) + "\n";
    StoreEntry *old = diskMarker(old_body, false);
    const int unlinks = the_disk.unlinks;
    addVariant("variant-2", nullptr, nullptr, "b");
    // The entry came from disk without an in-memory object, so the rewrite must have attached one
    // before it could start to read.
    ASSERT_NE(old->mem_obj, nullptr);
    settle();
    StoreEntry *m = marker();
    ASSERT_NE(m, nullptr);
    // The old marker has no lock and may be gone by now, so its pointer is compared but not
    // followed.
    ASSERT_NE(m, old);
    /* every old block was copied: one Key line each, since each is complete */
    std::string want;
    for (int i = 0; i < 300; i++)
        want += "Key: " + k1 + "\nVaryData: mark-" + std::to_string(i) + "\n";
    want += "Key: " + k2 + "\nVaryData: b\n";
    EXPECT_EQ(bodyOf(m), want);
    /* the old marker went with its file once it was read */
    EXPECT_EQ(the_disk.unlinks, unlinks + 1);
}

// The rewrite stops at the oversized line, so the lines behind it, variant-3 among them, are lost.
// What was copied before is kept, the new variant is still appended, and the marker is completed
// instead of staying pending.
TEST_F(VaryTest, LineTooLongForTheLargestBufferEndsTheRewrite)
{
    const std::string k1 = keyOf("variant-1"), k2 = keyOf("variant-2");
    /* 65536 bytes with its "\n" still fit; one more does not */
    const std::string fits = "VaryData: " + std::string(65536 - 11, 'x');
    const std::string too_long = "VaryData: " + std::string(65536 - 10, 'y');
    putMarker("Key: " + k1 + "\n" + fits + "\nVaryData: a\n" + too_long + "\nKey: " + keyOf("variant-3") +
              "\nVaryData: z\n");
    addVariant("variant-2", nullptr, nullptr, "b");
    settle();
    StoreEntry *m = marker();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->store_status, STORE_OK);
    EXPECT_EQ(bodyOf(m), "Key: " + k1 + "\n" + fits + "\nVaryData: a\nKey: " + k2 + "\nVaryData: b\n");
}

TEST_F(VaryTest, AbortedNewMarkerIsLeftAlone)
{
    // With the old marker on disk the rewrite has to wait for a read, so the new marker is still
    // unfinished when it is aborted below.
    StoreEntry *old = diskMarker("Key: " + keyOf("variant-1") + "\nVaryData: a\n", false);
    (void)old;
    addVariant("variant-2", nullptr, nullptr, "b");
    StoreEntry *m = marker();
    ASSERT_NE(m, nullptr);
    // This lock keeps the aborted entry alive for the checks. The later count of 1 then shows that
    // the rewrite has dropped its own, and the final unlock lets the entry go.
    storeLockObject(m);
    storeAbort(m);
    settle();
    /* the rewrite stopped at the abort and did not complete or touch it */
    EXPECT_TRUE(EBIT_TEST(m->flags, ENTRY_ABORTED));
    EXPECT_EQ(bodyOf(m), "");
    EXPECT_EQ(m->lock_count, 1);
    storeUnlockObject(m);
    EXPECT_EQ(marker(), nullptr);
}

// Without an encoding in the request, every variant of this marker is acceptable. With gzip, k2 is
// given up at its ETag line, so its marks cannot match and "p" is not collected. k3 has no ETag
// line, so its mark still matches under gzip. With deflate both ETags are refused and m-other
// belongs to k2, which leaves nothing to return.
TEST_F(VaryTest, LookupPicksTheVariantForTheMarkAndEncoding)
{
    const std::string k1 = keyOf("variant-1"), k2 = keyOf("variant-2"), k3 = keyOf("variant-3");
    putMarker("Key: " + k1 + "\nAccept-Encoding: gzip\nETag: \"g\"\nVaryData: m-gzip\n"
              "Key: " + k2 + "\nETag: \"p\"\nVaryData: m-plain\nVaryData: m-other\n"
              "Key: " + k3 + "\nVaryData: m-noetag\n");
    struct Case {
        const char *mark, *encoding;
        bool found;
        std::string key;
        const char *etag;
        std::vector<std::string> etags;
    } cases[] = {
        {"m-plain", nullptr, true, k2, "\"p\"", {"\"g\"", "\"p\""}},
        {"m-other", nullptr, true, k2, "\"p\"", {"\"g\"", "\"p\""}},
        {"m-gzip", "gzip", true, k1, "\"g\"", {"\"g\""}},
        /* a variant recorded without that encoding is skipped from its ETag on */
        {"m-plain", "gzip", true, "", nullptr, {"\"g\""}},
        {"m-noetag", "gzip", true, k3, nullptr, {"\"g\""}},
        /* not listed: no key, the ETags to revalidate with */
        {"unknown", nullptr, true, "", nullptr, {"\"g\"", "\"p\""}},
        {nullptr, nullptr, true, "", nullptr, {"\"g\"", "\"p\""}},
        /* nothing acceptable at all: no result */
        {"m-other", "deflate", false, "", nullptr, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.mark ? c.mark : "(none)") + " " + (c.encoding ? c.encoding : "(none)"));
        Found *f = locate(marker(), c.mark, c.encoding);
        ASSERT_EQ(f->calls, 1);
        if (!c.found) {
            EXPECT_EQ(f->result, nullptr);
            continue;
        }
        ASSERT_NE(f->result, nullptr);
        // A result may exist without a key, when it carries ETags alone. The null key is turned
        // into an empty string to compare with the case.
        EXPECT_EQ(f->result->key ? f->result->key : "", c.key);
        if (c.etag) {
            EXPECT_STREQ(f->result->etag, c.etag);
        } else {
            EXPECT_EQ(f->result->etag, nullptr);
        }
        EXPECT_EQ(etagsOf(f->result), c.etags);
    }
}

// A lookup must end with exactly one callback whatever the body holds. In the case with the long
// line, 70000 characters exceed the largest buffer, so the lookup stops there with k1 and never
// gets to k2, which would otherwise win as the later match.
TEST_F(VaryTest, LookupOfADamagedMarkerIsBounded)
{
    const std::string k1 = keyOf("variant-1"), k2 = keyOf("variant-2");
    struct Case {
        const char *what;
        std::string body;
        const char *ctype;
        std::string key; /* empty: no result */
    } cases[] = {
        {"not a marker", "Key: " + k1 + "\nVaryData: m\n", "text/plain", ""},
        {"no content type", "Key: " + k1 + "\nVaryData: m\n", nullptr, ""},
        {"empty", "", VARY_MARKER_CONTENT_TYPE, ""},
        {"lines before the first key are dropped", "VaryData: m\nETag: \"x\"\nKey: " + k1 + "\nVaryData: m\n",
         VARY_MARKER_CONTENT_TYPE, k1},
        {"a later match wins", "Key: " + k1 + "\nVaryData: m\nKey: " + k2 + "\nVaryData: m\n",
         VARY_MARKER_CONTENT_TYPE, k2},
        {"a line too long ends the lookup with what it found",
         "Key: " + k1 + "\nVaryData: m\nVaryData: " + std::string(70000, 'y') + "\nKey: " + k2 + "\nVaryData: m\n",
         VARY_MARKER_CONTENT_TYPE, k1},
        {"bytes that are no text", std::string("Key: \0\xff\n\0\0VaryData: m\n\n\n", 23) + "Key: " + k1 + "\nVaryData: m",
         VARY_MARKER_CONTENT_TYPE, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        StoreEntry *m = putMarker(c.body, c.ctype);
        Found *f = locate(m, "m");
        ASSERT_EQ(f->calls, 1);
        if (c.key.empty()) {
            // Both forms of "not found" are accepted here: no result at all, or a result that
            // names no key.
            EXPECT_TRUE(f->result == nullptr || f->result->key == nullptr);
        } else {
            ASSERT_NE(f->result, nullptr);
            EXPECT_STREQ(f->result->key, c.key.c_str());
        }
        // The lookup must sign off from the marker on its early exits too, not just after a full
        // read.
        EXPECT_EQ(m->mem_obj->nclients, 0);
        // The entry stays in held with the test's lock, so TearDown can still unlock it. The next
        // case puts a fresh marker under the same key.
        storeRelease(m);
    }
}

TEST_F(VaryTest, LookupReadsAMarkerFromDisk)
{
    std::string body;
    // The body is 13580 bytes, so it spans more than three blocks of 4096 and mark-150 lies well
    // behind the first.
    for (int i = 0; i < 200; i++)
        body += "Key: " + keyOf("variant-" + std::to_string(i)) + "\nETag: \"" + std::to_string(i) +
                "\"\nVaryData: mark-" + std::to_string(i) + "\n";
    StoreEntry *m = diskMarker(body, true);
    Found *f = startLocate(m, "mark-150", nullptr);
    EXPECT_EQ(f->calls, 0);
    settle();
    ASSERT_EQ(f->calls, 1);
    ASSERT_NE(f->result, nullptr);
    EXPECT_STREQ(f->result->key, keyOf("variant-150").c_str());
    EXPECT_STREQ(f->result->etag, "\"150\"");
    // All 200 ETags are there although the mark matched at 150, so the lookup reads on to the end
    // of the marker. It has to, because a later match would replace an earlier one.
    EXPECT_EQ(f->result->etags.count, 200);
    // The result does not depend on the marker: it stays in the record and is freed in TearDown,
    // after the marker has been released.
    storeRelease(m);
}

TEST_F(VaryTest, CallerThatWentAwayIsNotCalled)
{
    putMarker("Key: " + keyOf("variant-1") + "\nETag: \"e\"\nVaryData: m\n");
    const int before = found_calls_total;
    Found *f = startLocate(marker(), "m", nullptr);
    // The record leaves the list before it is freed, or TearDown would free it again. From here on
    // f must not be read, which is why the check uses the global count.
    founds.pop_back();
    cbdataFree(f);
    settle();
    EXPECT_EQ(found_calls_total, before);
    EXPECT_EQ(marker()->lock_count, 1); /* the test's own lock only */
}

TEST_F(VaryTest, RequestWithALookupResultFindsTheVariantItNames)
{
    // urlParse gets a writable copy of the URL instead of the fixture's string.
    char u[256];
    snprintf(u, sizeof(u), "%s", url.c_str());
    request_t *req = requestLink(urlParse(METHOD_GET, u));
    ASSERT_NE(req, nullptr);
    const std::string k1 = keyOf("variant-1");
    StoreEntry *variant = new_StoreEntry(1, url.c_str(), url.c_str());
    storeHashInsert(variant, storeKeyScan(k1.c_str()));
    // new_StoreEntry is not counted on for a lock, so one is set by hand. It is the lock that
    // TearDown drops for entries in held.
    variant->lock_count = 1;
    held.push_back(variant);
    struct Case {
        const char *key;    /* null: the result has ETags only */
        StoreEntry *want;
    } cases[] = {
        {k1.c_str(), variant},
        {"0123456789ABCDEF0123456789ABCDEF", nullptr}, /* names nothing in the store */
        {nullptr, nullptr},                            /* nor the marker under the plain key */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key ? c.key : "(no key)");
        StoreEntry *m = putMarker("Key: " + std::string(c.key ? c.key : k1.c_str()) + "\nETag: \"e\"\nVaryData: m\n");
        // Without a lookup result the request is searched by the plain key and meets the marker
        // itself. This is why req->vary must be null again at the start of each case.
        EXPECT_EQ(storeGetPublicByRequest(req), m);
        Found *f = locate(m, c.key ? "m" : "unknown");
        ASSERT_NE(f->result, nullptr);
        // The result now belongs to the request, so it is cleared in the record. req->etags points
        // into that same result and must be reset together with req->vary once the result is
        // freed.
        req->vary = f->result;
        req->etags = &f->result->etags;
        f->result = nullptr;
        EXPECT_EQ(storeGetPublicByRequest(req), c.want);
        if (c.key == nullptr)
            break; /* the request frees this one when it goes, etags and all */
        storeLocateVaryDone(req->vary);
        req->vary = nullptr;
        req->etags = nullptr;
    }
    requestUnlink(req);
}

/* A request parsed from a URL, with request headers given as "Name: value" lines. */
request_t *
requestWith(const std::string &u, const std::vector<std::string> &headers)
{
    char buf[512];
    snprintf(buf, sizeof(buf), "%s", u.c_str());
    // The request comes back with a reference that the caller must drop with requestUnlink.
    request_t *req = requestLink(urlParse(METHOD_GET, buf));
    std::string block;
    for (const auto &h : headers)
        block += h + "\r\n";
    httpHeaderParse(&req->header, block.data(), block.data() + block.size());
    return req;
}

void
putReplyHeader(HttpReply *rep, HttpHeaderId id, const char *name, const char *value)
{
    httpHeaderAddEntry(&rep->header, httpHeaderEntryCreate(id, name, value));
}

// The mark follows the order of the Vary list, not of the request headers: Cookie comes first in
// the third request but last in its mark. Names are lowered and values keep their case. Special
// characters are escaped, so "en us" becomes en%20us and "a=1" becomes a%3d1. A header the request
// lacks leaves its bare name, as user-agent does. A star anywhere in the list means no mark.
TEST_F(VaryTest, VaryMarkFromTheReplysVaryList)
{
    struct Case {
        std::vector<const char *> vary; /* the reply's Vary fields */
        std::vector<std::string> request_headers;
        const char *mark;               /* null: none */
    } cases[] = {
        {{"Accept-Encoding, User-Agent"}, {"Accept-Encoding: gzip"}, "accept-encoding=\"gzip\",user-agent"},
        {{"Accept-Language"}, {"Accept-Language: en us"}, "accept-language=\"en%20us\""},
        {{"Accept-Encoding", "Cookie"}, {"Cookie: a=1", "Accept-Encoding: br"}, "accept-encoding=\"br\",cookie=\"a%3d1\""},
        {{"X-Custom"}, {"X-Custom: Yes"}, "x-custom=\"Yes\""},
        {{"*"}, {"Accept-Encoding: gzip"}, nullptr},
        {{"Accept-Encoding, *"}, {"Accept-Encoding: gzip"}, nullptr},
        {{}, {"Accept-Encoding: gzip"}, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mark ? c.mark : "(none)");
        request_t *req = requestWith(url, c.request_headers);
        /* an earlier mark is always replaced */
        req->vary_headers = xstrdup("old-mark");
        req->vary_hdr = xstrdup("Old");
        HttpReply *rep = httpReplyCreate();
        for (const char *v : c.vary)
            putReplyHeader(rep, HDR_VARY, "Vary", v);
        const char *mark = httpMakeVaryMark(req, rep);
        if (c.mark) {
            EXPECT_STREQ(mark, c.mark);
            EXPECT_STREQ(req->vary_headers, c.mark);
            ASSERT_NE(req->vary_hdr, nullptr);
            EXPECT_NE(std::string(req->vary_hdr).find(c.vary[0]), std::string::npos);
        } else {
            EXPECT_EQ(mark, nullptr);
            EXPECT_EQ(req->vary_headers, nullptr);
            EXPECT_EQ(req->vary_hdr, nullptr);
        }
        httpReplyDestroy(rep);
        requestUnlink(req);
    }
}

/*
 * A fetched variant about to get its public key: the request that asked for
 * it, and the reply's Vary and ETag.
 */
StoreEntry *
fetchedVariant(const std::string &u, request_t *req, const char *vary, const char *entry_mark)
{
    RequestFlags flags = null_request_flags;
    flags.cachable = 1;
    StoreEntry *e = storeCreateEntry(u.c_str(), u.c_str(), flags, METHOD_GET);
    // The entry takes a reference of its own, so the caller's requestUnlink does not pull the
    // request away from it.
    e->mem_obj->request = requestLink(req);
    HttpReply *rep = e->mem_obj->reply;
    httpReplySetHeaders(rep, httpBuildVersion(1, 0), 200, nullptr, "text/plain", -1, -1, -1);
    if (vary)
        putReplyHeader(rep, HDR_VARY, "Vary", vary);
    putReplyHeader(rep, HDR_ETAG, "ETag", "\"t1\"");
    if (entry_mark)
        e->mem_obj->vary_headers = xstrdup(entry_mark);
    return e;
}

// Follows one variant around the whole loop. Its reply's Vary gives the request a mark, the mark
// goes into the public key, and the marker under the plain key records both. A second request then
// computes the same mark from the marker's reply and reaches the same entry.
TEST_F(VaryTest, PublicKeyOfAVariantAndItsMarker)
{
    const std::string mark = "accept-encoding=\"gzip\"";
    request_t *req = requestWith(url, {"Accept-Encoding: gzip"});
    StoreEntry *e = fetchedVariant(url, req, "Accept-Encoding", mark.c_str());
    storeSetPublicKey(e);
    settle();
    /* the request learnt its mark from the reply, and the key includes it */
    EXPECT_STREQ(req->vary_headers, mark.c_str());
    EXPECT_FALSE(EBIT_TEST(e->flags, KEY_PRIVATE));
    const std::string key = storeKeyText(storeKeyPublicByRequest(req));
    EXPECT_EQ(storeEntryKeyText(e), key);
    EXPECT_NE(key, std::string(storeKeyText(storeKeyPublic(url.c_str(), METHOD_GET))));
    /* the plain key holds the marker that lists it */
    StoreEntry *m = marker();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(bodyOf(m), "Key: " + key + "\nETag: \"t1\"\nVaryData: " + mark + "\n");
    /* a later request with the same headers finds the variant through it */
    request_t *again = requestWith(url, {"Accept-Encoding: gzip"});
    EXPECT_STREQ(httpMakeVaryMark(again, m->mem_obj->reply), mark.c_str());
    Found *f = locate(m, again->vary_headers);
    ASSERT_NE(f->result, nullptr);
    // The second request takes over the result and frees it when it is unlinked, so the record
    // must let go of it.
    again->vary = f->result;
    f->result = nullptr;
    EXPECT_EQ(storeGetPublicByRequest(again), e);
    requestUnlink(again);
    held.push_back(e);
    storeComplete(e);
    requestUnlink(req);
}

// The outcome depends on the reply's Vary, the entry's mark and the request's mark. A star leaves
// the entry private and due for release. With request mark br against entry mark gzip, the request
// loses its mark and the entry takes the plain key. When both marks are gzip, the mark stays and
// the key differs from the plain one.
TEST_F(VaryTest, PublicKeyWhenTheVariesChange)
{
    const std::string mark = "accept-encoding=\"gzip\"";
    struct Case {
        const char *what;
        const char *vary, *entry_mark, *request_mark;
        bool gets_public_key;
        bool request_mark_after; /* the request still has a mark */
        bool plain_key;          /* the key is the URL's plain one */
    } cases[] = {
        {"varies on everything", "*", mark.c_str(), nullptr, false, false, false},
        {"no longer varies", nullptr, nullptr, mark.c_str(), true, false, true},
        {"varies by something else now", "Accept-Encoding", mark.c_str(), "accept-encoding=\"br\"", true, false, true},
        {"the same mark", "Accept-Encoding", mark.c_str(), mark.c_str(), true, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts with a marker under the plain key, so it can be seen whether storing
        // the variant drives it out.
        StoreEntry *old_marker = putMarker("Key: " + keyOf("variant-0") + "\nVaryData: x\n");
        request_t *req = requestWith(url, {"Accept-Encoding: gzip"});
        if (c.request_mark)
            req->vary_headers = xstrdup(c.request_mark);
        StoreEntry *e = fetchedVariant(url, req, c.vary, c.entry_mark);
        held.push_back(e);
        storeSetPublicKey(e);
        settle();
        EXPECT_EQ(!EBIT_TEST(e->flags, KEY_PRIVATE), c.gets_public_key);
        EXPECT_EQ(EBIT_TEST(e->flags, RELEASE_REQUEST) != 0, !c.gets_public_key);
        EXPECT_EQ(req->vary_headers != nullptr, c.request_mark_after);
        if (c.gets_public_key) {
            const bool plain = storeKeyHashCmp(storeEntryKey(e), storeKeyPublic(url.c_str(), METHOD_GET)) == 0;
            EXPECT_EQ(plain, c.plain_key);
        }
        /* a changed variance takes the old marker away */
        if (c.request_mark && c.entry_mark && strcmp(c.request_mark, c.entry_mark) != 0) {
            EXPECT_TRUE(EBIT_TEST(old_marker->flags, RELEASE_REQUEST));
        }
        storeComplete(e);
        // An entry that took the plain key gives it up here, so that it is not in the way of the
        // next case's marker.
        storeSetPrivateKey(e);
        requestUnlink(req);
    }
}

TEST(VaryCompare, NullsCompareBeforeTexts)
{
    struct Case {
        const char *a, *b;
        int sign;
    } cases[] = {
        {nullptr, nullptr, 0}, {nullptr, "", -1}, {"", nullptr, 1}, {"gzip", "gzip", 0}, {"br", "gzip", -1},
        {"gzip", "br", 1},
    };
    // Comparison functions promise a sign and not a size, so a result such as -5 is reduced to -1
    // before it is checked.
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    for (const auto &c : cases) {
        // A null pointer must not be streamed as text, so the failure message puts a word in its
        // place.
        EXPECT_EQ(sign(strcmpnull(c.a, c.b)), c.sign) << (c.a ? c.a : "(null)") << " " << (c.b ? c.b : "(null)");
        EXPECT_EQ(sign(strncmpnull(c.a, c.b, 8)), c.sign);
    }
    // The limit cuts the longer text: within 4 characters "gzipped" reads as "gzip". The limit of
    // 8 above is longer than the texts in the table and cuts none of them.
    EXPECT_EQ(strncmpnull("gzip", "gzipped", 4), 0);
}

} // namespace
