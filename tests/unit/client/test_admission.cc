/*
 * Drives the client side's request admission code directly, with no sockets: header lines go in,
 * and the request flags, Vary verdicts, freshness answers and cache log text that come out are
 * checked. One fixture swaps globals such as Config and ThisCache2 for known values and puts them
 * back, so its set-up and tear-down must strictly alternate. Its helper parses a URL and headers
 * into a request, hangs it on a shared client record and runs the interpreter over it. A second
 * fixture adds a store entry whose reply, times and memory marks the tests set by hand.
 */
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "HttpHdrRange.h"
#include "HttpHeader.h"
#include "HttpReply.h"
#include "HttpRequest.h"
#include "cache_cf.h"
#include "client_side.h"
#include "core/core_fixture.h"
#include "globals.h"
#include "settings.h"
#include "store.h"
#include "store_test_util.h"
#include "url.h"

// Zero changes the outcome for conditional requests: the same If-Modified-Since header gives "iCH"
// with the default and "iC" once a case sets this to 0.
extern int neighbors_do_private_keys;

namespace {

// The leading space is needed: the tests write a protocol version straight before this text, so
// "1.1" plus kVia reads as one complete Via element.
const char kVia[] = " tenvo-test.localhost:3128 (tenvo/0.1)";

// Members are public because the case lambdas reach them through an AdmissionTest pointer, which
// protected access from a derived test class would not allow.
class AdmissionTest : public CoreTest
{
  public:
    ConnStateData *conn = nullptr;   /* callback data: requests lock it */
    // conn->port points at this member, so a case can change the port's options here and the
    // interpreter sees them through conn.
    http_port_list port{};
    // Starts with null request and uri; interpret() fills both and TearDown releases them.
    clientHttpRequest http{};
    TenvoConfig saved_config;
    char saved_this_cache2[sizeof(ThisCache2)];
    int saved_nocache_hack = 0;
    int saved_private_keys = 0;

    void SetUp() override
    {
        CoreTest::SetUp();
        // Each test gets a new fixture object, so a static local is what limits the module
        // initialisation to once per process.
        static bool modules = false;
        if (!modules) {
            httpHeaderInitModule();
            urlInitialize();
            modules = true;
        }
        storeTestTableInit();
        // Must run while the globals are still unmodified. A second SetUp without a TearDown
        // between would save the altered values as if they were the originals.
        saved_config = Config;
        memcpy(saved_this_cache2, ThisCache2, sizeof(ThisCache2));
        snprintf(ThisCache2, sizeof(ThisCache2), "%s", kVia);
        saved_nocache_hack = refresh_nocache_hack;
        saved_private_keys = neighbors_do_private_keys;
        conn = cbdataAlloc(ConnStateData);
        // Zero is a valid descriptor number, so both descriptors are set to -1 to mean none.
        conn->fd = -1;
        conn->pinning.fd = -1;
        conn->port = &port;
        http.conn = conn;
    }

    void TearDown() override
    {
        // The request and uri go first and conn last, because a request may still refer to the
        // connection.
        if (http.request)
            requestUnlink(http.request);
        xfree(http.uri);
        cbdataFree(conn);
        Config = saved_config;
        memcpy(ThisCache2, saved_this_cache2, sizeof(ThisCache2));
        refresh_nocache_hack = saved_nocache_hack;
        neighbors_do_private_keys = saved_private_keys;
        CoreTest::TearDown();
    }

    /* The request for url with these header lines, interpreted as the chain does. */
    request_t *interpret(RequestMethod method, const char *url, const std::string &headers)
    {
        // urlParse gets a writable buffer, so it works on a copy and the caller's literal stays
        // untouched.
        std::string u = url;
        request_t *r = urlParse(method, u.data());
        EXPECT_NE(r, nullptr) << url;
        if (r == nullptr)
            return nullptr;
        // The extra CRLF is the blank line that ends a header block; callers pass only complete
        // lines, each with its own CRLF.
        const std::string block = headers + "\r\n";
        // With no headers the block is just that blank line, and the parser's result is then
        // ignored. A failure counts only if the caller gave header lines.
        EXPECT_TRUE(httpRequestParseHeader(r, block.c_str()) || headers.empty()) << headers;
        // This reference belongs to the fixture. The pointer returned below is borrowed and stays
        // good only until http.request is unlinked.
        http.request = requestLink(r);
        http.uri = xstrdup(url);
        clientInterpretRequestHeaders(&http);
        return r;
    }
};

/* The flags are written as a string of letters that were set. */
std::string
flagLetters(const request_t *r)
{
    // Letters are appended in a fixed order, i n N r a c p L C H x, and expected strings must
    // follow it, since they are compared as text.
    std::string s;
    const RequestFlags &f = r->flags;
    if (f.ims) s += "i";
    if (f.nocache) s += "n";
    if (f.nocache_as_ims) s += "N";
    if (f.range) s += "r";
    if (f.auth) s += "a";
    // c and p tell apart authentication tied to the server connection and to the proxy connection.
    // When x is set neither is expected: an NTLM Authorization header gives "acC" normally but
    // "aCx" with pipeline_prefetch on.
    if (f.connection_auth) s += "c";
    if (f.connection_proxy_auth) s += "p";
    if (f.loop_detected) s += "L";
    if (f.cachable) s += "C";
    if (f.hierarchical) s += "H";
    if (f.no_connection_auth) s += "x";
    return s;
}

TEST_F(AdmissionTest, RequestHeadersBecomeFlags)
{
    // Puts our own element second in the list, after another host's, so the loop check has to look
    // past the first one.
    const std::string via_self = std::string("Via: 1.0 a.example:80 (x),1.1") + kVia + "\r\n";
    struct Case {
        const char *name;
        // Runs after SetUp and before the request is interpreted; a nullptr entry becomes an empty
        // function and is skipped. Changes to Config need no undoing here, as the next TearDown
        // restores it.
        std::function<void(AdmissionTest *)> setup;
        // The method alone can change the result: for the same http URL, GET gives "CH", HEAD "C",
        // TRACE "H" and POST nothing.
        RequestMethod method;
        const char *url;
        std::string headers;
        // Expected letters in flagLetters() order. "Authorization: Basic" gives "aC": auth and
        // cachable are set, while the H that a plain GET gets is gone.
        const char *flags;
    } cases[] = {
        {"plain GET", nullptr, METHOD_GET, "http://a.example/", "", "CH"},
        {"If-Modified-Since", nullptr, METHOD_GET, "http://a.example/",
         "If-Modified-Since: Thu, 01 Jan 2004 00:00:00 GMT\r\n", "iCH"},
        {"If-Modified-Since, neighbours keep public keys", [](AdmissionTest *) { neighbors_do_private_keys = 0; },
         METHOD_GET, "http://a.example/", "If-Modified-Since: Thu, 01 Jan 2004 00:00:00 GMT\r\n", "iC"},
        {"bad If-Modified-Since", nullptr, METHOD_GET, "http://a.example/", "If-Modified-Since: soon\r\n", "CH"},
        {"Pragma no-cache", nullptr, METHOD_GET, "http://a.example/", "Pragma: x, no-cache\r\n", "nCH"},
        {"Cache-Control no-cache, reload_into_ims", [](AdmissionTest *) { Config.reload_into_ims = 1; },
         METHOD_GET, "http://a.example/", "Cache-Control: no-cache\r\n", "NCH"},
        {"no-cache, a refresh rule softens reloads", [](AdmissionTest *) { refresh_nocache_hack = 1; },
         METHOD_GET, "http://a.example/", "Pragma: no-cache\r\n", "NCH"},
        {"old MSIE reload on an accelerator", [](AdmissionTest *t) { Config.ie_refresh = 1; t->http.flags.accel = 1; },
         METHOD_GET, "http://a.example/",
         "If-Modified-Since: Thu, 01 Jan 2004 00:00:00 GMT\r\nUser-Agent: Mozilla/4.0 (MSIE 5.01)\r\n", "inCH"},
        {"old MSIE, not accelerated", [](AdmissionTest *) { Config.ie_refresh = 1; },
         METHOD_GET, "http://a.example/",
         "If-Modified-Since: Thu, 01 Jan 2004 00:00:00 GMT\r\nUser-Agent: Mozilla/4.0 (MSIE 5.01)\r\n", "iCH"},
        {"Range on GET", nullptr, METHOD_GET, "http://a.example/", "Range: bytes=0-9\r\n", "rCH"},
        {"Range on HEAD is ignored", nullptr, METHOD_HEAD, "http://a.example/", "Range: bytes=0-9\r\n", "C"},
        {"Authorization", nullptr, METHOD_GET, "http://a.example/", "Authorization: Basic eDp5\r\n", "aC"},
        {"login in the URL", nullptr, METHOD_GET, "http://u:p@a.example/", "", "aC"},
        {"NTLM to the server", nullptr, METHOD_GET, "http://a.example/", "Authorization: ntlm TlRMTVNTUAAB\r\n",
         "acC"},
        {"Negotiate to the proxy", nullptr, METHOD_GET, "http://a.example/",
         "Proxy-Authorization: Negotiate YIIB\r\n", "pCH"},
        {"NTLM with pipeline_prefetch", [](AdmissionTest *) { Config.pipeline_prefetch = 1; }, METHOD_GET,
         "http://a.example/", "Authorization: NTLM TlRMTVNTUAAB\r\n", "aCx"},
        {"port without connection auth", [](AdmissionTest *t) { t->port.no_connection_auth = 1; }, METHOD_GET,
         "http://a.example/", "Proxy-Authorization: Kerberos abc\r\n", "CHx"},
        {"pinned for authentication", [](AdmissionTest *t) { t->conn->pinning.fd = 7; t->conn->pinning.auth = 1; },
         METHOD_GET, "http://a.example/", "", "acC"},
        {"pinned otherwise", [](AdmissionTest *t) { t->conn->pinning.fd = 7; }, METHOD_GET, "http://a.example/", "",
         "pCH"},
        {"our own Via", nullptr, METHOD_GET, "http://a.example/", via_self, "LC"},
        {"another cache's Via", nullptr, METHOD_GET, "http://a.example/", "Via: 1.1 other:3128 (tenvo/0.1)\r\n",
         "CH"},
        {"hierarchy_stoplist word", [](AdmissionTest *) { wordlistAdd(&Config.hierarchy_stoplist, "cgi-bin"); },
         METHOD_GET, "http://a.example/cgi-bin/x", "", "C"},
        {"POST", nullptr, METHOD_POST, "http://a.example/", "Content-Length: 0\r\n", ""},
        {"HEAD", nullptr, METHOD_HEAD, "http://a.example/", "", "C"},
        {"TRACE", nullptr, METHOD_TRACE, "http://a.example/", "", "H"},
        {"PUT over ftp", nullptr, METHOD_PUT, "ftp://a.example/f", "", ""},
        {"ftp GET", nullptr, METHOD_GET, "ftp://a.example/f", "", "CH"},
        {"gopher search", nullptr, METHOD_GET, "gopher://a.example/7find", "", ""},
        {"gopher file", nullptr, METHOD_GET, "gopher://a.example/0file", "", "CH"},
        {"wais", nullptr, METHOD_GET, "wais://a.example/db", "", ""},
        {"cache_object", nullptr, METHOD_GET, "cache_object://a.example/info", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh fixture. The first pass undoes the set-up made by the framework,
        // and the framework's final TearDown matches the last SetUp made here. http and port are
        // cleared in between, since SetUp then stores conn in http and TearDown has left freed
        // pointers there.
        TearDown();
        http = clientHttpRequest{};
        port = http_port_list{};
        SetUp();
        /* one case turns it on; the others and later tests expect it off */
        Config.pipeline_prefetch = 0;
        if (c.setup)
            c.setup(this);
        request_t *r = interpret(c.method, c.url, c.headers);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(flagLetters(r), c.flags);
        // The pinned cases leave a locked reference to conn in the request. It is given back and
        // cleared here, while conn is still allocated.
        if (r->pinned_connection) {
            EXPECT_EQ(r->pinned_connection, conn);
            cbdataUnlock(r->pinned_connection);
            r->pinned_connection = nullptr;
        }
        // The list has to be freed while Config still points at it; the next TearDown overwrites
        // that pointer with the saved one.
        wordlistDestroy(&Config.hierarchy_stoplist);
        // The 7 used by the pinned cases is only a number, not a descriptor this test opened, so
        // it is removed before conn is freed.
        conn->pinning.fd = -1;
    }
    Config.pipeline_prefetch = 0;
}

TEST_F(AdmissionTest, TraceKeepsItsMaxForwards)
{
    // The first element names the pair type and the other braces take it from there. The last row
    // has no Max-Forwards header and expects -1, which keeps "absent" distinct from a real 0.
    for (const auto &[headers, want] : {std::pair<std::string, int>{"Max-Forwards: 0\r\n", 0},
                                        {"Max-Forwards: 5\r\n", 5},
                                        {"", -1}}) {
        SCOPED_TRACE(headers);
        // This loop reuses one fixture, and interpret() overwrites request and uri, so the
        // previous pass's values are released first.
        if (http.request)
            requestUnlink(http.request);
        // interpret() can return before storing a new request; a pointer left here would then be
        // unlinked again in TearDown.
        http.request = nullptr;
        safe_free(http.uri);
        request_t *r = interpret(METHOD_TRACE, "http://a.example/", headers);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->max_forwards, want);
    }
}

TEST_F(AdmissionTest, ForwardingLoopDumpMasksCredentials)
{
    const std::string via = std::string("Via: 1.1") + kVia + "\r\n";
    ::testing::internal::CaptureStderr();
    // Logging is set up after the capture starts, at level 1 for all sections, so that the loop
    // warning can land in the captured text.
    _db_init(nullptr, "ALL,1");
    request_t *r = interpret(METHOD_GET, "http://a.example/",
                             via + "Authorization: Basic c2VjcmV0\r\nCookie: id=s3cr3t\r\nX-Keep: visible\r\n");
    // Ends the capture before any ASSERT can leave the test, so stderr is not left redirected for
    // later tests.
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->flags.loop_detected);
    // The flag has been checked by now, so a build that logs elsewhere skips only the checks on
    // the dump.
    if (err.find("Forwarding loop detected") == std::string::npos)
        GTEST_SKIP() << "the cache log does not go to stderr in this build";
    // Shows that the headers really were dumped; without it, the two absence checks below would
    // also pass on a dump with no headers at all.
    EXPECT_NE(err.find("X-Keep: visible"), std::string::npos) << err;
    EXPECT_EQ(err.find("c2VjcmV0"), std::string::npos) << err;
    EXPECT_EQ(err.find("s3cr3t"), std::string::npos) << err;
}

/* An entry with a reply, outside the store's table. */
class EntryTest : public AdmissionTest
{
  protected:
    StoreEntry *e = nullptr;

    void SetUp() override
    {
        AdmissionTest::SetUp();
        // The tests write to the entry's mem_obj and its reply straight away, so both must exist
        // from here on.
        e = new_StoreEntry(1, "http://a.example/", "http://a.example/");
        // Marks the entry as having no swap file on disk.
        e->swap_filen = -1;
    }

    void TearDown() override
    {
        // Reverse of SetUp: the entry goes before the base fixture restores the globals.
        destroy_StoreEntry(e);
        AdmissionTest::TearDown();
    }

    void reply(const char *text)
    {
        // Parses into the entry's existing reply, so a caller that runs more than once must reset
        // that reply first.
        httpReplyParse(e->mem_obj->reply, text, (ssize_t)strlen(text));
    }
};

TEST_F(EntryTest, ModifiedSinceComparesTimeThenLength)
{
    struct Case {
        // -1 means unknown. With lastmod 101, timestamp 50 and ims 100 the answer is 1, so a known
        // lastmod wins over the timestamp; with lastmod -1 and timestamp 200 the answer is 1
        // because 200 is later than 100.
        time_t lastmod, timestamp, ims;
        // Length the client sent along with the date, or -1 for none. It matters when the times
        // are equal: 11 against a content length of 10 counts as modified.
        int imslen;
        int64_t clen;
        int want;
    } cases[] = {
        {100, 50, 100, -1, 10, 0},  /* same time, the client gave no length */
        {100, 50, 100, 10, 10, 0},  /* same time, same length */
        {100, 50, 100, 11, 10, 1},  /* same time, another length */
        {101, 50, 100, -1, 10, 1},  /* newer */
        {99, 50, 100, -1, 10, 0},   /* older */
        {-1, 200, 100, -1, 10, 1},  /* no last-modified: the timestamp decides */
        {-1, 80, 100, -1, 10, 0},
        {-1, -1, 100, -1, 10, 1},   /* neither known */
    };
    request_t *r = requestLink(requestCreate(METHOD_GET, PROTO_HTTP, "/"));
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.lastmod << " " << c.timestamp << " " << c.imslen);
        e->lastmod = c.lastmod;
        e->timestamp = c.timestamp;
        e->mem_obj->reply->content_length = c.clen;
        r->ims = c.ims;
        r->imslen = c.imslen;
        EXPECT_EQ(modifiedSince(e, r), c.want);
    }
    requestUnlink(r);
}

TEST_F(EntryTest, VaryMatchResults)
{
    struct Case {
        const char *name;
        const char *reply;
        const char *entry_mark;    /* the entry's recorded Vary mark */
        const char *request_mark;  /* the request's mark from an earlier pass */
        int rekey;
        // Return value of varyEvaluateMatch(): 0 for no Vary, 1 for the matching variant, 2 for
        // the base object, 3 for a match after a rekey, 4 for a response that can't be matched.
        // The first and last rows share a reply; only the request's earlier mark turns 0 into 4.
        int want;
    } cases[] = {
        {"no Vary", "HTTP/1.0 200 OK\r\n\r\n", nullptr, nullptr, 0, 0},
        {"base object", "HTTP/1.0 200 OK\r\nVary: accept-language\r\n\r\n", nullptr, nullptr, 0, 2},
        {"Vary *", "HTTP/1.0 200 OK\r\nVary: *\r\n\r\n", nullptr, nullptr, 0, 4},
        {"the variant", "HTTP/1.0 200 OK\r\nVary: accept-language\r\n\r\n", "accept-language", nullptr, 0, 1},
        {"the variant, rekeyed", "HTTP/1.0 200 OK\r\nVary: accept-language\r\n\r\n", "accept-language", nullptr,
         1, 3},
        {"not Vary on the second attempt", "HTTP/1.0 200 OK\r\n\r\n", nullptr, "accept-language", 0, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        httpReplyReset(e->mem_obj->reply);
        reply(c.reply);
        // The entry is shared by all rows, so the previous row's mark must go or it would decide
        // this one.
        safe_free(e->mem_obj->vary_headers);
        if (c.entry_mark)
            e->mem_obj->vary_headers = xstrdup(c.entry_mark);
        // A new request for each row, because varyEvaluateMatch() can change the request's mark.
        // It has no Accept-Language header, so its mark is expected to equal the bare name
        // "accept-language".
        request_t *r = requestLink(requestCreate(METHOD_GET, PROTO_HTTP, "/"));
        if (c.request_mark)
            r->vary_headers = xstrdup(c.request_mark);
        r->flags.rekey_hit = c.rekey;
        EXPECT_EQ(varyEvaluateMatch(e, r), c.want);
        if (c.request_mark) {
            EXPECT_EQ(r->vary_headers, nullptr) << "the stale mark is dropped";
        }
        requestUnlink(r);
    }
}

TEST_F(EntryTest, NegativeHitsAndRangeForcedMisses)
{
    // A negative hit needs the flag, a complete entry and an expiry in the future. The checks
    // after the first break one of these at a time and restore the others.
    EBIT_SET(e->flags, ENTRY_NEGCACHED);
    e->store_status = STORE_OK;
    e->expires = tenvo_curtime + 60;
    EXPECT_EQ(checkNegativeHit(e), 1);
    // The boundary: an entry that expires exactly now has already expired.
    e->expires = tenvo_curtime;
    EXPECT_EQ(checkNegativeHit(e), 0) << "expired";
    e->expires = tenvo_curtime + 60;
    e->store_status = STORE_PENDING;
    EXPECT_EQ(checkNegativeHit(e), 0) << "still being fetched";
    EBIT_CLR(e->flags, ENTRY_NEGCACHED);
    e->store_status = STORE_OK;
    EXPECT_EQ(checkNegativeHit(e), 0) << "not negatively cached";

    const int64_t saved_limit = Config.range_offset_limit;
    Config.range_offset_limit = 0;
    request_t *r = requestLink(requestCreate(METHOD_GET, PROTO_HTTP, "/"));
    // The ranges start at 6000 and 5000. With 4096 bytes in memory both starts are still ahead and
    // a miss is forced; at 6000 neither is, so the pending entry can serve them.
    ASSERT_TRUE(httpRequestParseHeader(r, "Range: bytes=6000-,5000-5999\r\n\r\n"));
    HttpHdrRange *range = httpHeaderGetRange(&r->header);
    ASSERT_NE(range, nullptr);
    e->mem_obj->inmem_hi = 4096;
    e->store_status = STORE_PENDING;
    EXPECT_EQ(clientCheckRangeForceMiss(e, range), 1) << "pending, not that far yet";
    e->mem_obj->inmem_hi = 6000;
    EXPECT_EQ(clientCheckRangeForceMiss(e, range), 0) << "pending, already there";
    e->mem_obj->inmem_hi = 4096;
    e->store_status = STORE_OK;
    EXPECT_EQ(clientCheckRangeForceMiss(e, range), 0) << "complete";
    e->store_status = STORE_PENDING;
    // -1 lifts the limit: the entry is pending with 4096 bytes again, which forced a miss under
    // limit 0, and now does not.
    Config.range_offset_limit = -1;
    EXPECT_EQ(clientCheckRangeForceMiss(e, range), 0) << "no limit";
    // No body was ever stored, so the invented high mark is cleared before TearDown destroys the
    // entry.
    e->mem_obj->inmem_hi = 0;
    httpHdrRangeDestroy(range);
    requestUnlink(r);
    Config.range_offset_limit = saved_limit;
}

} // namespace
