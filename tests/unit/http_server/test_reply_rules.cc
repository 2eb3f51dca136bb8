/*
 * What the reply decides: whether it may be stored, when its body is
 * complete, its Vary encoding, and which stored objects it makes obsolete.
 */
#include <string>

#include <gtest/gtest.h>

#include "HttpReply.h"
#include "HttpRequest.h"
#include "current_time.h"
#include "http.h"
#include "rfc1123.h"
#include "http_server/http_server_fixture.h"
#include "store.h"
#include "store_report.h"

namespace {

// Calls the functions that judge a reply directly, with no connection behind them, and compares
// their answers with tables of cases. For storability and body length, make() builds a request, an
// entry and a transaction state around one parsed reply; a case then adjusts the state, rule or
// stored bytes and asks its question. The Vary and purge tests build their own requests and
// entries instead. Cases of one test share the fixture, the store and Config, so whatever a case
// sets or publishes has to be undone or replaced before the next one runs.
const char kUrl[] = "http://origin.test/obj";

/* A transaction state made by hand around one entry and its reply. */
class ReplyRulesTest : public HttpServerTest
{
  public:
    /* for the cases' set-up functions */
    using HttpServerTest::installRule;
    // Public, like installRule, because the set-up lambdas sit in a derived test class and reach
    // it through a ReplyRulesTest pointer, which protected access would not allow. It holds the
    // reference taken by makeRequest.
    request_t *req = nullptr;

  protected:
    // Holds the creation lock from makeEntry; null when no case is set up.
    StoreEntry *entry = nullptr;
    HttpStateData state{};

    void TearDown() override
    {
        // The entry and request go first, while the store and the settings of the test are still
        // in place; the base TearDown then restores Config and takes down the core.
        drop();
        HttpServerTest::TearDown();
    }

    // Replaces the previous case's objects with new ones. The reply is parsed and its times are
    // set, but nothing is appended to the entry, so a test that depends on stored bytes must
    // append them itself afterwards.
    void make(const std::string &reply, peer *p = nullptr, RequestMethod method = METHOD_GET)
    {
        drop();
        req = makeRequest(method, kUrl);
        entry = makeEntry(req);
        // Starting from a zeroed state keeps reply_hdr_state and the peer of an earlier case from
        // leaking into this one. The pointers set below are borrowed: the state takes no lock or
        // reference of its own.
        state = HttpStateData{};
        state.entry = entry;
        state.request = req;
        state.orig_request = req;
        state.peer = p;
        // No connection; a zeroed fd would name descriptor 0.
        state.fd = -1;
        setReply(entry, reply);
    }

    // Runs before each new case and again at TearDown, so it must cope with nothing being set up.
    // Clearing both pointers keeps the second call from releasing the same objects twice.
    // releaseEntry completes an entry that is still pending before unlocking it.
    void drop()
    {
        releaseEntry(entry);
        entry = nullptr;
        requestUnlink(req);
        req = nullptr;
    }
};

TEST_F(ReplyRulesTest, CachabilityFollowsStatusHeadersAndRules)
{
    // Times are relative to the cache's own clock, so the cases do not age: the reply is dated
    // now, expires 3600 seconds ahead and was modified 86400 seconds ago.
    const std::string date = "Date: " + std::string(mkrfc1123(tenvo_curtime)) + "\r\n";
    const std::string expires = "Expires: " + std::string(mkrfc1123(tenvo_curtime + 3600)) + "\r\n";
    const std::string lastmod = "Last-Modified: " + std::string(mkrfc1123(tenvo_curtime - 86400)) + "\r\n";
    // Declared outside the loop because state.peer borrows the record.
    TestPeer parent;
    struct {
        const char *what;
        std::string reply;
        bool from_parent;
        // Null leaves the defaults of the fixture: no refresh rule and no credentials sent.
        void (*setup)(ReplyRulesTest *t);
        // 1 means the reply may be stored, 0 that it may not, and -1 that it is cached negatively.
        int want;
    } cases[] = {
        {"fresh 200 from the origin", "HTTP/1.0 200 OK\r\n" + date + expires + "\r\n", false, nullptr, 1},
        {"200 fresh by the rule, without times, from the origin", "HTTP/1.0 200 OK\r\n\r\n", false,
         [](ReplyRulesTest *t) { t->installRule()->min = 3600; }, 1},
        {"the same from a parent, with no time reference", "HTTP/1.0 200 OK\r\n\r\n", true,
         [](ReplyRulesTest *t) { t->installRule()->min = 3600; }, 0},
        {"from a parent with a Date", "HTTP/1.0 200 OK\r\nCache-Control: max-age=600\r\n" + date + "\r\n", true, nullptr, 1},
        {"from a parent with a Last-Modified", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n" + lastmod + "\r\n", true, nullptr, 1},
        {"from a parent with an Expires", "HTTP/1.0 200 OK\r\n" + expires + "\r\n", true, nullptr, 1},
        {"stale with nothing to revalidate by", "HTTP/1.0 200 OK\r\n" + date + "\r\n", false, nullptr, 0},
        {"410 is kept like 200", "HTTP/1.0 410 Gone\r\n" + date + expires + "\r\n", false, nullptr, 1},
        {"302 without Expires", "HTTP/1.0 302 Found\r\n" + date + "Location: http://origin.test/b\r\n\r\n", false, nullptr, 0},
        {"302 with Expires", "HTTP/1.0 302 Found\r\n" + expires + "Location: http://origin.test/b\r\n\r\n", false, nullptr, 1},
        {"private", "HTTP/1.0 200 OK\r\nCache-Control: private\r\n" + date + expires + "\r\n", false, nullptr, 0},
        {"private after an empty list item", "HTTP/1.0 200 OK\r\nCache-Control: max-age=600, , private\r\n" + date + "\r\n",
         false, nullptr, 0},
        {"private with ignore-private", "HTTP/1.0 200 OK\r\nCache-Control: private\r\n" + date + expires + "\r\n", false,
         [](ReplyRulesTest *t) { t->installRule()->flags.ignore_private = 1; }, 1},
        {"private with a rule lacking ignore-private", "HTTP/1.0 200 OK\r\nCache-Control: private\r\n" + date + expires + "\r\n",
         false, [](ReplyRulesTest *t) { t->installRule()->flags.ignore_no_cache = 1; }, 0},
        {"no-cache", "HTTP/1.0 200 OK\r\nCache-Control: no-cache\r\n" + date + expires + "\r\n", false, nullptr, 0},
        {"no-cache with ignore-no-cache", "HTTP/1.0 200 OK\r\nCache-Control: no-cache\r\n" + date + expires + "\r\n", false,
         [](ReplyRulesTest *t) { t->installRule()->flags.ignore_no_cache = 1; }, 1},
        {"no-store whatever the rule", "HTTP/1.0 200 OK\r\nCache-Control: no-store\r\n" + date + expires + "\r\n", false,
         [](ReplyRulesTest *t) {
             // Turns on the three ignore options together, to show that even their combination
             // leaves no-store at 0.
             refreshpattern *R = t->installRule();
             R->flags.ignore_no_cache = R->flags.ignore_private = R->flags.ignore_auth = 1;
         },
         0},
        {"Pragma no-cache", "HTTP/1.0 200 OK\r\nPragma: x, no-cache\r\n" + date + expires + "\r\n", false, nullptr, 0},
        {"an answer to credentials", "HTTP/1.0 200 OK\r\n" + date + expires + "\r\n", false,
         [](ReplyRulesTest *t) { t->req->flags.auth_sent = 1; }, 0},
        {"an answer to credentials marked public", "HTTP/1.0 200 OK\r\nCache-Control: public\r\n" + date + expires + "\r\n",
         false, [](ReplyRulesTest *t) { t->req->flags.auth_sent = 1; }, 1},
        {"an answer to credentials with ignore-auth", "HTTP/1.0 200 OK\r\n" + date + expires + "\r\n", false,
         [](ReplyRulesTest *t) {
             t->req->flags.auth_sent = 1;
             t->installRule()->flags.ignore_auth = 1;
         },
         1},
        {"server push", "HTTP/1.0 200 OK\r\nContent-Type: Multipart/X-Mixed-Replace; boundary=x\r\n" + date + expires + "\r\n",
         false, nullptr, 0},
        {"404 is cached negatively", "HTTP/1.0 404 Not Found\r\n\r\n", false, nullptr, -1},
        {"204 is cached negatively", "HTTP/1.0 204 No Content\r\n\r\n", false, nullptr, -1},
        {"503 is cached negatively", "HTTP/1.0 503 Unavailable\r\n\r\n", false, nullptr, -1},
        {"206 is never stored", "HTTP/1.0 206 Partial\r\n" + date + expires + "\r\n", false, nullptr, 0},
        {"304 is never stored", "HTTP/1.0 304 Not Modified\r\n" + date + expires + "\r\n", false, nullptr, 0},
        {"401 is never stored", "HTTP/1.0 401 Unauthorized\r\n" + date + expires + "\r\n", false, nullptr, 0},
        {"505 is never stored", "HTTP/1.0 505 Version\r\n" + date + expires + "\r\n", false, nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        make(c.reply, c.from_parent ? parent.p : nullptr);
        // Has to follow make(), which replaces req: a flag set earlier would land on the request
        // being dropped. A rule installed here also comes after the reply's times were set, so it
        // can affect the judgement but not those times.
        if (c.setup)
            c.setup(this);
        EXPECT_EQ(httpCachableReply(&state), c.want);
        // installRule compiles into the same record again, so the old expression is freed first.
        // Resetting the record clears options such as ignore_private, which would otherwise turn
        // the following "rule lacking ignore-private" case into a 1, and nulls the pattern so that
        // TearDown does not free it again.
        if (rule.pattern) {
            regfree(&rule.compiled_pattern);
            rule = refreshpattern{};
            Config.refresh_pattern = nullptr;
        }
    }
}

TEST_F(ReplyRulesTest, TheBodyEndsAtTheAnnouncedLength)
{
    // This head is 38 bytes long (17 + 19 + 2), so with a length of 5 the reply ends at byte 43:
    // "hel" stops at 41 and gives 0, "hello" reaches 43 and gives 1, "hello!" makes 44 and gives
    // -1.
    const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\n";
    struct {
        const char *what;
        std::string reply;
        RequestMethod method;
        // Head and body together, as they lie in the entry; the length test further down lists the
        // body alone.
        std::string stored;
        // 0 stands for a header still being read, which gives 0 even with the whole head stored;
        // the cases that judge the body use 2.
        int header_state;
        // 0 means more is to come, 1 complete, -1 more bytes than announced. The huge length is
        // the largest signed 64-bit value, so adding the head's size to it would not fit; the
        // answer must stay 0.
        int want;
    } cases[] = {
        {"header not done", head, METHOD_GET, head, 0, 0},
        {"part of the body", head, METHOD_GET, head + "hel", 2, 0},
        {"the whole body", head, METHOD_GET, head + "hello", 2, 1},
        {"more than announced", head, METHOD_GET, head + "hello!", 2, -1},
        {"no length: more may come", "HTTP/1.0 200 OK\r\n\r\n", METHOD_GET, "HTTP/1.0 200 OK\r\n\r\nabc", 2, 0},
        {"HEAD has no body", head, METHOD_HEAD, head, 2, 1},
        {"304 has no body", "HTTP/1.0 304 Not Modified\r\nContent-Length: 5\r\n\r\n", METHOD_GET,
         "HTTP/1.0 304 Not Modified\r\nContent-Length: 5\r\n\r\n", 2, 1},
        {"204 has no body", "HTTP/1.0 204 No Content\r\n\r\n", METHOD_GET, "HTTP/1.0 204 No Content\r\n\r\n", 2, 1},
        {"a huge length does not overflow", "HTTP/1.0 200 OK\r\nContent-Length: 9223372036854775807\r\n\r\n", METHOD_GET,
         "HTTP/1.0 200 OK\r\nContent-Length: 9223372036854775807\r\n\r\nabc", 2, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        make(c.reply, nullptr, c.method);
        // Set after make(), which zeroes the state.
        state.reply_hdr_state = c.header_state;
        storeAppend(entry, c.stored.data(), (int)c.stored.size());
        EXPECT_EQ(httpPconnTransferDone(&state), c.want);
    }
    /* an HTTP/0.9 reply ends only with the connection */
    make("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n");
    // The reply is parsed from a 1.0 status line and its version changed by hand afterwards, since
    // an HTTP/0.9 reply has no status line to parse.
    entry->mem_obj->reply->sline.version = httpBuildVersion(0, 9);
    state.reply_hdr_state = 2;
    storeAppend(entry, "text", 4);
    EXPECT_EQ(httpPconnTransferDone(&state), 0);
}

TEST_F(ReplyRulesTest, TheStoredLengthIsJudgedAgainstAnyAnnouncedLength)
{
    struct {
        const char *what;
        std::string reply;
        std::string stored;
        // The body length is what is stored less the head. For "exact" that is 40 - 38 = 2,
        // matching the announced 2; the same two bytes fail against 3 and against 1. Without an
        // announced length there is nothing to contradict, so the answer is 1.
        int valid;
    } cases[] = {
        {"exact", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n", "ok", 1},
        {"short", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\n", "ok", 0},
        {"long", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n", "ok", 0},
        /* a reply that arrived through the fuzz target: the sum overflowed */
        {"the largest length", "HTTP/1.0 200 OK\r\nContent-Length: 9223372036854775807\r\n\r\n", "abc", 0},
        {"no length", "HTTP/1.0 200 OK\r\n\r\n", "anything", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        make(c.reply);
        const std::string all = c.reply + c.stored;
        storeAppend(entry, all.data(), (int)all.size());
        // The length is judged on a finished entry; releaseEntry sees that it is no longer pending
        // and does not complete it again.
        storeComplete(entry);
        EXPECT_EQ(storeEntryValidLength(entry), c.valid);
    }
}

TEST_F(ReplyRulesTest, BrokenVaryEncodingRecordsTheAcceptEncoding)
{
    // One parsed reply serves all the cases; what differs is the list and the request, on which
    // the result is recorded.
    HttpReply *rep = httpReplyCreate();
    const char text[] = "HTTP/1.0 200 OK\r\nVary: Accept-Encoding\r\n\r\n";
    ASSERT_TRUE(httpReplyParse(rep, text, (ssize_t)strlen(text)));
    struct {
        const char *what;
        bool listed;
        const char *headers;
        const char *encoding; /* null: none recorded */
    } cases[] = {
        {"no broken_vary_encoding list", false, "Accept-Encoding: gzip\r\n", nullptr},
        {"the list allows", true, "Accept-Encoding: gzip, br\r\n", "gzip, br"},
        {"the list allows, no Accept-Encoding", true, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The list belongs to the fixture's allow_all, which allowAll() parses once and returns
        // again on later calls. Config merely borrows it, and TearDown frees it through allow_all.
        Config.broken_vary_encoding = c.listed ? allowAll() : nullptr;
        request_t *r = makeRequest(METHOD_GET, kUrl, c.headers);
        httpMakeVaryMark(r, rep);
        if (c.encoding)
            EXPECT_STREQ(strBuf(r->vary_encoding), c.encoding);
        else
            EXPECT_EQ(strBuf(r->vary_encoding), nullptr);
        // The Vary mark itself is made whether or not the encoding is recorded.
        EXPECT_STRNE(r->vary_headers, nullptr);
        requestUnlink(r);
    }
    httpReplyDestroy(rep);
}

/* A complete public entry for url and method. */
StoreEntry *
publicEntry(const char *url, RequestMethod method)
{
    // Unlike makeEntry, this links no request to the entry. The public key is what lets
    // storeGetPublic find it by url and method. The caller receives the creation lock and must
    // give it up.
    RequestFlags flags = null_request_flags;
    flags.cachable = 1;
    StoreEntry *e = storeCreateEntry(url, url, flags, method);
    storeSetPublicKey(e);
    storeComplete(e);
    return e;
}

TEST_F(ReplyRulesTest, ChangingRepliesPurgeTheStoredObjectsOfTheirUrl)
{
    struct {
        const char *what;
        RequestMethod method;
        int status;
        // Whether the lookup by URL and method finds nothing afterwards; the two methods are
        // checked apart because a reply can purge one and spare the other, as PUT with 403 does.
        bool get_gone;
        bool head_gone;
    } cases[] = {
        {"PUT answered 201 purges nothing", METHOD_PUT, 201, false, false},
        {"PUT answered 200 purges GET and HEAD", METHOD_PUT, 200, true, true},
        {"DELETE answered 404 purges GET and HEAD", METHOD_DELETE, 404, true, true},
        {"PUT answered 403 purges only HEAD", METHOD_PUT, 403, false, true},
        {"GET answered 200 replaces the stored GET and purges HEAD", METHOD_GET, 200, true, true},
        {"POST answered 200 purges HEAD only", METHOD_POST, 200, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The locks on both entries are kept through the purge, so the pointers stay usable for
        // the clean-up even when the lookup no longer finds them.
        StoreEntry *get = publicEntry(kUrl, METHOD_GET);
        StoreEntry *head = publicEntry(kUrl, METHOD_HEAD);
        request_t *r = makeRequest(c.method, kUrl);
        StoreEntry *e = makeEntry(r);
        // A precondition of the GET case: were the new entry public, it could itself be what the
        // lookup below finds.
        EXPECT_TRUE(EBIT_TEST(e->flags, KEY_PRIVATE));
        // Compared after the call to show that purging the stored objects did not mark the entry
        // carrying the reply for release as well.
        const int flags_before = e->flags;
        httpMaybeRemovePublic(e, c.status);
        EXPECT_EQ(storeGetPublic(kUrl, METHOD_GET) == nullptr, c.get_gone);
        EXPECT_EQ(storeGetPublic(kUrl, METHOD_HEAD) == nullptr, c.head_gone);
        EXPECT_EQ(e->flags, flags_before) << "the entry itself is kept";
        releaseEntry(e);
        requestUnlink(r);
        // Entries that survived are still public, as both are after PUT with 201, and would be
        // found by the next case. Release is requested before the unlock, since the pointer may
        // not be used after the lock is gone.
        for (StoreEntry *old : {get, head}) {
            storeReleaseRequest(old);
            storeUnlockObject(old);
        }
    }
}

} // namespace
