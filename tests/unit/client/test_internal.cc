/*
 * Internal URLs: the names and URLs this cache builds for the objects it
 * serves itself (long names are cut, never written past), and the answers
 * to internal requests that the store did not hold.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <string>

#include "HttpHeader.h"
#include "HttpReply.h"
#include "HttpRequest.h"
#include "cache_cf.h"
#include "core/core_fixture.h"
#include "current_time.h"
#include "errorpage.h"
#include "globals.h"
#include "internal.h"
#include "list.h"
#include "store.h"
#include "store_test_util.h"
#include "url.h"
#include "util.h"

namespace {

// Config borrows this string's buffer as a plain pointer, so it is a namespace constant that
// outlives every fixture using it.
const std::string kShippedErrors = std::string(TENVO_TEST_SRCDIR) + "/../../../share/errors";

/* Sets the names and ports the builders read; restores them when it goes. */
struct NamesConfig {
    // Owned here because Config.http_port only points at it; the destructor clears that pointer
    // before the member goes away.
    http_port_list port{};
    // The strings are borrowed, not copied, so they must outlive the object. The unique name and
    // the aliases start out null, and a test that needs them sets them in Config afterwards.
    NamesConfig(const char *visible, const char *domain, unsigned short p = 3128)
    {
        // sin_port is held in network byte order, hence htons.
        port.s.sin_port = htons(p);
        Config.http_port = &port;
        Config.visible_hostname = const_cast<char *>(visible);
        Config.append_domain = const_cast<char *>(domain);
        Config.unique_hostname = nullptr;
        Config.hostname_aliases = nullptr;
    }
    // Puts null back rather than the earlier values, so two of these must not overlap in one
    // scope.
    ~NamesConfig()
    {
        Config.http_port = nullptr;
        Config.visible_hostname = nullptr;
        Config.append_domain = nullptr;
        Config.unique_hostname = nullptr;
        Config.hostname_aliases = nullptr;
    }
};

// Each row isolates one rule. Ports 80 and 0 leave the port out of the URL, while 3128 and 65535
// are written. The host is lowercased. The domain is added only to a name without a dot: "Peer"
// becomes peer.example.net, but "Peer.Example.ORG" ignores ".other.net". A null directory adds
// nothing, not even a slash, which gives "65535n".
TEST(InternalUri, RemoteUriHostAndPort)
{
    struct {
        const char *host;
        unsigned short port;
        const char *domain;
        const char *dir;
        const char *want;
    } cases[] = {
        {"peer.example.org", 80, nullptr, "/d/", "http://peer.example.org/d/n"},
        {"peer.example.org", 0, nullptr, "/d/", "http://peer.example.org/d/n"},
        {"peer.example.org", 3128, nullptr, "/d/", "http://peer.example.org:3128/d/n"},
        {"peer.example.org", 65535, nullptr, nullptr, "http://peer.example.org:65535n"},
        {"Peer.Example.ORG", 8080, ".other.net", "/d/", "http://peer.example.org:8080/d/n"},
        {"Peer", 3128, ".Example.Net", "/d/", "http://peer.example.net:3128/d/n"},
        {"peer", 3128, nullptr, "/d/", "http://peer:3128/d/n"},
    };
    for (const auto &c : cases) {
        Config.append_domain = const_cast<char *>(c.domain);
        EXPECT_STREQ(internalRemoteUri(c.host, c.port, c.dir, "n"), c.want) << c.host << ":" << c.port;
    }
    Config.append_domain = nullptr;
}

TEST(InternalUri, OwnNamesAndLocalUri)
{
    // A mixed-case name without a dot plus a mixed-case domain shows both parts being lowercased
    // once joined.
    NamesConfig names("Proxy", ".Example.org", 3128);
    EXPECT_STREQ(internalHostname(), "proxy.example.org");
    EXPECT_STREQ(internalUniqueHostname(), "proxy.example.org") << "no unique_hostname: the host name";
    EXPECT_STREQ(internalLocalUri("/tenvo-internal-dynamic/", "netdb"),
                 "http://proxy.example.org:3128/tenvo-internal-dynamic/netdb");

    // Set after the first lookup on purpose: the next call must give node7.example.org, so the
    // name is taken from Config each time and not kept from the earlier call.
    Config.unique_hostname = const_cast<char *>("Node7");
    EXPECT_STREQ(internalUniqueHostname(), "node7.example.org");
    // The directory is empty because the second argument already holds the whole path. Store URLs
    // use the internal scheme and carry no port, even though 3128 is configured.
    EXPECT_STREQ(internalStoreUri("", "/tenvo-internal-static/icons/x.gif"),
                 "internal://node7.example.org/tenvo-internal-static/icons/x.gif")
        << "objects are stored under the unique name";
    EXPECT_STREQ(internalLocalUri("/d/", "n"), "http://proxy.example.org:3128/d/n")
        << "clients reach the visible name, not the unique one";
}

TEST(InternalUri, HostnameIsComparesWithCase)
{
    NamesConfig names("proxy.example.org", nullptr);
    char second[] = "alias.example.org";
    char first[] = "other.example.org";
    // The list is built from its tail: other.example.org comes first and alias.example.org second,
    // so matching the latter proves that the search goes past the first node.
    wordlist alias2{second, nullptr};
    wordlist alias1{first, &alias2};
    Config.hostname_aliases = &alias1;
    struct {
        const char *host;
        int unique_set;
        int want;
    } cases[] = {
        {"proxy.example.org", 0, 1},
        {"PROXY.EXAMPLE.ORG", 0, 0},
        {"alias.example.org", 0, 1},
        {"other.example.org", 0, 1},
        {"Alias.example.org", 0, 0},
        {"node7.example.org", 0, 0},
        {"node7.example.org", 1, 1},
        {"proxy.example", 0, 0},
        {"", 0, 0},
        {nullptr, 0, 0},
    };
    for (const auto &c : cases) {
        // The same host, node7.example.org, is tried with the unique name unset and then set, so
        // only that setting can turn the answer from 0 to 1.
        Config.unique_hostname = c.unique_set ? const_cast<char *>("node7.example.org") : nullptr;
        EXPECT_EQ(internalHostnameIs(c.host), c.want) << (c.host ? c.host : "(null)") << " unique " << c.unique_set;
    }
    // The alias nodes are locals declared after names and so go out of scope before its destructor
    // runs; the pointer is dropped while they still exist.
    Config.hostname_aliases = nullptr;
}

/* Names at and past the 255-character limit, with a domain to append. */
TEST(InternalUri, LongHostNamesStayWithinTheirBuffers)
{
    // Twelve characters, so 243 + 12 = 255 is the longest host that keeps the whole domain. At 250
    // only five characters fit, leaving ".exam"; at 255 nothing is added, and 400 is itself cut to
    // 255.
    const std::string domain = ".example.org";
    struct {
        size_t len;
        std::string want_host;
    } cases[] = {
        {200, std::string(200, 'h') + domain},
        {243, std::string(243, 'h') + domain},
        {250, std::string(250, 'h') + domain.substr(0, 5)},
        {255, std::string(255, 'h')},
        {400, std::string(255, 'h')},
    };
    for (const auto &c : cases) {
        // Upper case going in and lower case expected show that a cut name is still lowercased.
        // The string is declared before names, which borrows its buffer.
        const std::string host(c.len, 'H');
        // Port 80 makes the local URL below come out without a port, while the remote URL is given
        // 3128 explicitly and shows it.
        NamesConfig names(host.c_str(), domain.c_str(), 80);
        EXPECT_EQ(std::string(internalHostname()), c.want_host) << c.len;
        Config.unique_hostname = const_cast<char *>(host.c_str());
        EXPECT_EQ(std::string(internalUniqueHostname()), c.want_host) << c.len;
        EXPECT_EQ(std::string(internalRemoteUri(host.c_str(), 3128, "/d/", "n")),
                  "http://" + c.want_host + ":3128/d/n")
            << c.len;
        EXPECT_EQ(std::string(internalLocalUri("/d/", "n")), "http://" + c.want_host + "/d/n") << c.len;
        EXPECT_EQ(std::string(internalStoreUri("/d/", "n")), "internal://" + c.want_host + "/d/n") << c.len;
        // The cut form must be recognised as this cache's own name, since that is the form its
        // URLs carry.
        EXPECT_EQ(internalHostnameIs(c.want_host.c_str()), 1) << c.len;
    }
}

// The internal prefix ends with the dash: "/tenvo-internal-" matches and "/tenvo-internal" does
// not. The static prefix needs no slash after it. Both checks respect case, need the leading slash
// and answer 0 for an empty or null path.
TEST(InternalUri, PathPrefixes)
{
    struct {
        const char *path;
        int internal;
        int is_static;
    } cases[] = {
        {"/tenvo-internal-static/icons/x.gif", 1, 1},
        {"/tenvo-internal-static", 1, 1},
        {"/tenvo-internal-dynamic/netdb", 1, 0},
        {"/tenvo-internal-", 1, 0},
        {"/tenvo-internal", 0, 0},
        {"/TENVO-internal-static/x", 0, 0},
        {"tenvo-internal-static/x", 0, 0},
        {"", 0, 0},
        {nullptr, 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(internalCheck(c.path), c.internal) << (c.path ? c.path : "(null)");
        EXPECT_EQ(internalStaticCheck(c.path), c.is_static) << (c.path ? c.path : "(null)");
    }
}

/* What the cache log receives while it lives. */
class LogCapture
{
  public:
    // The initialiser list saves the three globals before the body overwrites them.
    LogCapture() : saved_(debug_log), saved_stderr_(opt_debug_stderr), saved_level_(debugLevels[76])
    {
        file_ = tmpfile();
        debug_log = file_;
        opt_debug_stderr = -1;
        debugLevels[76] = 1;
    }
    // The globals are restored before the file is closed, so debug_log never points at a closed
    // stream. Closing also deletes the temporary file.
    ~LogCapture()
    {
        debug_log = saved_;
        opt_debug_stderr = saved_stderr_;
        debugLevels[76] = saved_level_;
        fclose(file_);
    }
    std::string text()
    {
        // The log writer shares this stream, so buffered output is flushed before reading from the
        // start. Reading on to the end of the file leaves the stream ready for more writes at its
        // end.
        fflush(file_);
        rewind(file_);
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), file_)) > 0)
            out.append(buf, n);
        return out;
    }

  private:
    FILE *file_;
    FILE *saved_;
    int saved_stderr_;
    int saved_level_;
};

class InternalStartTest : public CoreTest
{
  protected:
    // The base fixture comes up first, and the host name and error directory are in Config before
    // errorInitialize runs.
    void SetUp() override
    {
        CoreTest::SetUp();
        httpHeaderInitModule();
        httpReplyInitModule();
        urlInitialize();
        storeTestTableInit();
        Config.visible_hostname = const_cast<char *>("cache.test");
        Config.error_directory = const_cast<char *>(kShippedErrors.c_str());
        errorInitialize();
    }
    // Undoes SetUp in reverse: the error pages are released while Config still holds their
    // directory, and the base fixture goes last.
    void TearDown() override
    {
        errorClean();
        Config.visible_hostname = nullptr;
        Config.error_directory = nullptr;
        CoreTest::TearDown();
    }

    /* The request as the reader re-makes it: parsed from the store URL of path. */
    static request_t *internalRequest(const char *path)
    {
        std::string url = internalStoreUri("", path);
        request_t *r = urlParse(METHOD_GET, url.data());
        // gtest's ASSERT macros work only in functions returning void, so a parse failure is
        // handed back for the caller to assert on.
        if (r == nullptr)
            return nullptr;
        inet_aton("10.1.2.3", &r->client_addr);
        r->flags.internal = 1;
        // The Authorization and Cookie values are planted so that a test can look for them in the
        // log; User-Agent is the harmless header that should show up there.
        httpHeaderPutStr(&r->header, HDR_AUTHORIZATION, "Basic dXNlcjpzZWNyZXQ=");
        httpHeaderPutStr(&r->header, HDR_COOKIE, "session=secret-cookie");
        httpHeaderPutStr(&r->header, HDR_USER_AGENT, "test agent");
        // The reference taken here is the one each test gives back with requestUnlink.
        return requestLink(r);
    }

    static StoreEntry *entryFor(request_t *r)
    {
        const char *url = urlCanonical(r);
        StoreEntry *e = storeCreateEntry(url, url, null_request_flags, METHOD_GET);
        // Set up front so that a test can see internalStart clear it. The caller releases the
        // entry with storeUnlockObject.
        EBIT_SET(e->flags, ENTRY_FWD_HDR_WAIT);
        return e;
    }

    static std::string stored(const StoreEntry *e)
    {
        // Sized from inmem_hi, the end of the data written so far, then trimmed to the count
        // actually copied. An entry without data yields an empty string and skips the copy.
        // mem_obj must not be null.
        std::string out((size_t)e->mem_obj->inmem_hi, '\0');
        if (!out.empty())
            out.resize((size_t)stmemCopy(&e->mem_obj->data, 0, out.data(), out.size()));
        return out;
    }
};

TEST_F(InternalStartTest, DigestPathGetsFixedNotFound)
{
    // A fixed clock lets last_modified be compared exactly below.
    tenvo_curtime = 1000000000;
    request_t *r = internalRequest("/tenvo-internal-periodic/store_digest");
    ASSERT_NE(r, nullptr);
    StoreEntry *e = entryFor(r);
    internalStart(r, e);
    const std::string body = "This cache does not suport Cache Digests.\n";
    EXPECT_EQ(e->store_status, STORE_OK);
    EXPECT_FALSE(EBIT_TEST(e->flags, ENTRY_FWD_HDR_WAIT)) << "readers must see the headers";
    const HttpReply *rep = e->mem_obj->reply;
    EXPECT_EQ(rep->sline.status, 404);
    EXPECT_EQ(rep->content_length, (int64_t)body.size());
    EXPECT_EQ(rep->last_modified, tenvo_curtime);
    EXPECT_EQ(rep->expires, -2);
    EXPECT_FALSE(httpHeaderHas(&rep->header, HDR_EXPIRES));
    const std::string text = stored(e);
    EXPECT_EQ(text.rfind("HTTP/1.0 404 Not Found\r\n", 0), 0u) << text;
    EXPECT_NE(text.find("Content-Type: text/plain\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos) << text;
    // Without this guard a short reply would make the subtraction below wrap around and substr
    // throw.
    ASSERT_GE(text.size(), body.size());
    EXPECT_EQ(text.substr(text.size() - body.size()), body);
    // The first blank line plus its 4 bytes and the 42 of the body must reach the exact end, so
    // nothing stands between headers and body.
    EXPECT_EQ(text.find("\r\n\r\n") + 4 + body.size(), text.size()) << "the body follows the headers alone";
    storeUnlockObject(e);
    requestUnlink(r);
}

TEST_F(InternalStartTest, NetdbExchangeIsAnEmptyCompletedTable)
{
    request_t *r = internalRequest("/tenvo-internal-dynamic/netdb");
    ASSERT_NE(r, nullptr);
    StoreEntry *e = entryFor(r);
    internalStart(r, e);
    EXPECT_EQ(e->store_status, STORE_OK);
    EXPECT_FALSE(EBIT_TEST(e->flags, ENTRY_FWD_HDR_WAIT));
    const HttpReply *rep = e->mem_obj->reply;
    EXPECT_EQ(rep->sline.status, 200);
    // No length is announced for this reply: -1 here, in contrast to the digest answer, which
    // states its size.
    EXPECT_EQ(rep->content_length, -1);
    EXPECT_FALSE(httpHeaderHas(&rep->header, HDR_CONTENT_TYPE));
    EXPECT_FALSE(httpHeaderHas(&rep->header, HDR_EXPIRES));
    EXPECT_TRUE(httpHeaderHas(&rep->header, HDR_LAST_MODIFIED));
    const std::string text = stored(e);
    EXPECT_EQ(text.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << text;
    // The text ends right after the blank line, so the body is empty.
    EXPECT_EQ(text.find("\r\n\r\n") + 4, text.size()) << "no measurements: no records";
    storeUnlockObject(e);
    requestUnlink(r);
}

/* Anything else under the prefix, near misses of the known paths included. */
TEST_F(InternalStartTest, UnknownPathsGetNotFoundPageAndMaskedDump)
{
    // The first three show that known paths must match whole: one extra character or a trailing
    // slash makes them unknown. The last is a static object that the store did not supply.
    const char *paths[] = {
        "/tenvo-internal-dynamic/netdbx",
        "/tenvo-internal-dynamic/netdb/",
        "/tenvo-internal-periodic/store_digest2",
        "/tenvo-internal-periodic",
        "/tenvo-internal-static/icons/none.gif",
    };
    for (const char *path : paths) {
        request_t *r = internalRequest(path);
        ASSERT_NE(r, nullptr) << path;
        StoreEntry *e = entryFor(r);
        // Created anew for each path, so the text checked below comes from this request alone.
        LogCapture log;
        internalStart(r, e);
        EXPECT_EQ(e->store_status, STORE_OK) << path;
        EXPECT_EQ(e->mem_obj->reply->sline.status, 404) << path;
        const std::string text = stored(e);
        EXPECT_NE(text.find("X-Tenvo-Error: ERR_INVALID_REQ 0\r\n"), std::string::npos) << text;
        const std::string logged = log.text();
        EXPECT_NE(logged.find("internalStart: unknown request:\n"), std::string::npos) << logged;
        EXPECT_NE(logged.find(path), std::string::npos) << logged;
        // Proves that the headers were dumped at all; otherwise the two checks for absent secrets
        // would also pass on an empty log.
        EXPECT_NE(logged.find("User-Agent: test agent"), std::string::npos) << logged;
        EXPECT_EQ(logged.find("dXNlcjpzZWNyZXQ="), std::string::npos) << "credentials leak: " << logged;
        EXPECT_EQ(logged.find("secret-cookie"), std::string::npos) << "cookie leaks: " << logged;
        // The header name stays visible and only its value is replaced.
        EXPECT_NE(logged.find("Authorization: ***"), std::string::npos) << logged;
        storeUnlockObject(e);
        requestUnlink(r);
    }
}

/* A client that left before the answer: the entry is aborted, nothing is written. */
TEST_F(InternalStartTest, AbortedEntryGetsNothing)
{
    // One path for each kind of answer: the digest reply, the netdb reply and the unknown-request
    // page.
    const char *paths[] = {
        "/tenvo-internal-periodic/store_digest",
        "/tenvo-internal-dynamic/netdb",
        "/tenvo-internal-unknown",
    };
    for (const char *path : paths) {
        request_t *r = internalRequest(path);
        ASSERT_NE(r, nullptr) << path;
        StoreEntry *e = entryFor(r);
        // A second lock, on top of the one from creation, keeps the entry usable through the abort
        // and the checks; hence the two unlocks at the end.
        storeLockObject(e);
        storeAbort(e);
        ASSERT_NE(e->mem_obj, nullptr) << path;
        // Read after storeAbort, so that only bytes added by internalStart could change it.
        const int64_t before = e->mem_obj->inmem_hi;
        // Its text is not examined; it keeps the messages of this run out of the regular log.
        LogCapture log;
        internalStart(r, e);
        EXPECT_EQ(e->mem_obj->inmem_hi, before) << path;
        storeUnlockObject(e);
        storeUnlockObject(e);
        requestUnlink(r);
    }
}

} // namespace
