/*
 * The request header sent to the next hop, built from the client's header,
 * the request's flags and the transaction's flags.
 */
#include <arpa/inet.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HttpHeader.h"
#include "HttpRequest.h"
#include "MemBuf.h"
#include "base64.h"
#include "Packer.h"
#include "globals.h"
#include "http.h"
#include "http_server/http_server_fixture.h"
#include "log_capture.h"
#include "settings.h"

namespace {

/* What one case works on: the request as sent, the client's and the flags. */
struct BuildContext {
    request_t *req = nullptr;
    request_t *orig = nullptr;
    http_state_flags flags{};

    /* The request is sent to a neighbour: a request of its own, as the
     * transaction builds one. */
    void toNeighbour(const char *login = nullptr, bool originserver = false)
    {
        request_t *r = requestCreate(orig->method, orig->protocol, originserver ? strBuf(orig->urlpath) : urlCanonical(orig));
        xstrncpy(r->host, "parent.test", sizeof(r->host));
        r->port = 3130;
        r->flags = orig->flags;
        r->lastmod = orig->lastmod;
        r->flags.proxying = 1;
        orig->peer_login = login;
        requestUnlink(req);
        req = requestLink(r);
        if (originserver)
            flags.originpeer = 1;
        else
            flags.proxying = 1;
    }
};

/* nullptr: the header must be absent; "~text": its value must contain text. */
struct Want {
    const char *name;
    const char *value;
};

struct HeaderCase {
    const char *what;
    RequestMethod method;
    const char *url;
    const char *headers;
    void (*setup)(BuildContext &c);
    std::vector<Want> want;
};

void none(BuildContext &) {}

/* longer than the line the forwarded fields are usually put together in */
#define LONG_VALUE                                                                                                   \
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"           \
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"           \
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"           \
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"           \
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"           \
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"

const char kVia[] = "1.1 cache.test:3128 (tenvo/0.1)";
/* credentials longer than any fixed buffer a builder might use */
const std::string kLongUser(300, 'u');
const std::string kLongBasic = std::string("Basic ") + base64_encode((kLongUser + ":pw").c_str());
const std::string kLongHopBasic = std::string("Basic ") + base64_encode((kLongUser + ":secret").c_str());

const HeaderCase kCases[] = {
    {"names listed in Connection are hop-by-hop", METHOD_GET, "http://origin.test/",
     "Connection: close, X-Foo\r\nX-Foo: 1\r\nX-Bar: 2\r\nKeep-Alive: 300\r\nProxy-Connection: keep-alive\r\n", none,
     {{"X-Foo", nullptr}, {"X-Bar", "2"}, {"Connection", nullptr}, {"Proxy-Connection", nullptr}, {"Keep-Alive", "300"}}},
    {"names in Connection match whatever their case, known or not, in any order", METHOD_GET, "http://origin.test/",
     "Connection: X-Foo, KEEP-ALIVE, upgrade\r\nKeep-Alive: 300\r\nX-Foo: 1\r\nUpgrade: h2c\r\nX-Bar: 2\r\nAccept: */*\r\n",
     none, {{"Keep-Alive", nullptr}, {"X-Foo", nullptr}, {"Upgrade", nullptr}, {"X-Bar", "2"}, {"Accept", "*/*"}}},
    {"names listed in any of several Connection fields are hop-by-hop", METHOD_GET, "http://origin.test/",
     "Connection: close\r\nX-Foo: 1\r\nConnection: X-Foo\r\nX-Bar: 2\r\n", none,
     {{"X-Foo", nullptr}, {"X-Bar", "2"}, {"Connection", nullptr}}},
    {"Max-Forwards on TRACE goes out decreased", METHOD_TRACE, "http://origin.test/", "Max-Forwards: 3\r\n", none,
     {{"Max-Forwards", "2"}}},
    {"Max-Forwards 0 on TRACE is not forwarded", METHOD_TRACE, "http://origin.test/", "Max-Forwards: 0\r\n", none,
     {{"Max-Forwards", nullptr}}},
    {"Max-Forwards that is no number is not forwarded", METHOD_TRACE, "http://origin.test/", "Max-Forwards: many\r\n", none,
     {{"Max-Forwards", nullptr}}},
    {"Max-Forwards on OPTIONS is not forwarded", METHOD_OPTIONS, "http://origin.test/", "Max-Forwards: 3\r\n", none,
     {{"Max-Forwards", nullptr}}},
    {"the cache fetches the whole object when it does the ranges", METHOD_GET, "http://origin.test/",
     "Range: bytes=0-99\r\nIf-Range: \"v1\"\r\nRequest-Range: bytes=0-99\r\n",
     [](BuildContext &c) { c.orig->flags.cachable = 1; },
     {{"Range", nullptr}, {"If-Range", nullptr}, {"Request-Range", nullptr}}},
    {"ranges of an object the cache will not keep are passed on", METHOD_GET, "http://origin.test/",
     "Range: bytes=0-99\r\nIf-Range: \"v1\"\r\n", none, {{"Range", "bytes=0-99"}, {"If-Range", "\"v1\""}}},
    {"ranges with credentials are passed on", METHOD_GET, "http://origin.test/", "Range: bytes=0-99\r\n",
     [](BuildContext &c) {
         c.orig->flags.cachable = 1;
         c.orig->flags.auth = 1;
     },
     {{"Range", "bytes=0-99"}}},
    {"ranges beyond range_offset_limit are passed on", METHOD_GET, "http://origin.test/", "Range: bytes=5000-\r\n",
     [](BuildContext &c) {
         c.orig->flags.cachable = 1;
         Config.range_offset_limit = 1000;
     },
     {{"Range", "bytes=5000-"}}},
    {"Via and X-Forwarded-For are extended", METHOD_GET, "http://origin.test/",
     "Via: 1.0 first.test\r\nX-Forwarded-For: 10.1.1.1\r\n", none,
     {{"Via", "1.0 first.test, 1.1 cache.test:3128 (tenvo/0.1)"}, {"X-Forwarded-For", "10.1.1.1, 127.0.0.9"}}},
    {"Via is added from the client's version", METHOD_GET, "http://origin.test/", "",
     [](BuildContext &c) { c.orig->http_ver = httpBuildVersion(1, 0); },
     {{"Via", "1.0 cache.test:3128 (tenvo/0.1)"}}},
    {"the client's address is written in dotted decimal", METHOD_GET, "http://origin.test/", "",
     [](BuildContext &c) { inet_aton("10.200.0.255", &c.orig->client_addr); }, {{"X-Forwarded-For", "10.200.0.255"}}},
    {"a request without a client address is forwarded for unknown", METHOD_GET, "http://origin.test/", "",
     [](BuildContext &c) { c.orig->client_addr = no_addr; }, {{"X-Forwarded-For", "unknown"}, {"Via", kVia}}},
    {"with via and forwarded_for off the client's headers pass unchanged", METHOD_GET, "http://origin.test/",
     "Via: 1.0 first.test\r\nX-Forwarded-For: 10.1.1.1\r\n",
     [](BuildContext &) {
         Config.via = 0;
         opt_forwarded_for = 0;
     },
     {{"Via", "1.0 first.test"}, {"X-Forwarded-For", "10.1.1.1"}}},
    {"Host names the origin with a port that is not the default", METHOD_GET, "http://origin.test:8080/x",
     "Host: other.test\r\n", none, {{"Host", "origin.test:8080"}}},
    {"one Host goes out, whatever the client sent", METHOD_GET, "http://origin.test/x", "Host: a.test\r\nHost: b.test\r\n",
     [](BuildContext &c) {
         c.req->flags.redirected = 1;
         Config.url_rewrite_host_header = 0;
     },
     {{"Host", "a.test"}}},
    {"Host is added without the default port", METHOD_GET, "http://origin.test:80/x", "", none, {{"Host", "origin.test"}}},
    {"a neighbour's forced domain is the Host", METHOD_GET, "http://origin.test/", "Host: origin.test\r\n",
     [](BuildContext &c) { c.orig->peer_domain = "forced.test"; }, {{"Host", "forced.test"}}},
    {"a rewritten URL keeps the client's Host when told to", METHOD_GET, "http://origin.test/", "Host: asked.test\r\n",
     [](BuildContext &c) {
         c.req->flags.redirected = 1;
         Config.url_rewrite_host_header = 0;
     },
     {{"Host", "asked.test"}}},
    {"a rewritten URL names its own host by default", METHOD_GET, "http://origin.test/", "Host: asked.test\r\n",
     [](BuildContext &c) { c.req->flags.redirected = 1; }, {{"Host", "origin.test"}}},
    {"the URL's login becomes Basic credentials", METHOD_GET, "http://user:pw@origin.test/", "", none,
     {{"Authorization", "Basic dXNlcjpwdw=="}}},
    {"the client's own credentials win over the URL's", METHOD_GET, "http://user:pw@origin.test/",
     "Authorization: Basic Y2xpZW50OnNlY3JldA==\r\n", none, {{"Authorization", "Basic Y2xpZW50OnNlY3JldA=="}}},
    {"the external helper's user and password go to a direct request", METHOD_GET, "http://origin.test/", "",
     [](BuildContext &c) {
         c.orig->extacl_user = xstrdup("bob");
         c.orig->extacl_passwd = xstrdup("pw");
     },
     {{"Authorization", "Basic Ym9iOnB3"}}},
    {"client proxy credentials stop at this cache", METHOD_GET, "http://origin.test/", "Proxy-Authorization: Basic eDp5\r\n",
     none, {{"Proxy-Authorization", nullptr}}},
    {"login * sends '-' and the rest without a user", METHOD_GET, "http://origin.test/", "",
     [](BuildContext &c) { c.toNeighbour("*:secret"); },
     {{"Proxy-Authorization", "Basic LTpzZWNyZXQ="}, {"Authorization", nullptr}}},
    {"long external credentials are sent whole", METHOD_GET, "http://origin.test/", "",
     [](BuildContext &c) {
         c.orig->extacl_user = xstrdup(kLongUser.c_str());
         c.orig->extacl_passwd = xstrdup("pw");
     },
     {{"Authorization", kLongBasic.c_str()}}},
    {"login * sends a long user name whole", METHOD_GET, "http://origin.test/", "",
     [](BuildContext &c) {
         c.orig->extacl_user = xstrdup(kLongUser.c_str());
         c.toNeighbour("*:secret");
     },
     {{"Proxy-Authorization", kLongHopBasic.c_str()}}},
    {"login * sends the external user's name", METHOD_GET, "http://origin.test/", "",
     [](BuildContext &c) {
         c.orig->extacl_user = xstrdup("bob");
         c.toNeighbour("*:secret");
     },
     {{"Proxy-Authorization", "Basic Ym9iOnNlY3JldA=="}}},
    {"a plain login is sent as it is", METHOD_GET, "http://origin.test/", "Proxy-Authorization: Basic eDp5\r\n",
     [](BuildContext &c) { c.toNeighbour("cache:pw"); }, {{"Proxy-Authorization", "Basic Y2FjaGU6cHc="}}},
    {"PASS hands the client's proxy credentials on", METHOD_GET, "http://origin.test/", "Proxy-Authorization: Basic eDp5\r\n",
     [](BuildContext &c) { c.toNeighbour("PASS"); }, {{"Proxy-Authorization", "Basic eDp5"}}},
    {"PASS without client credentials sends the helper's", METHOD_GET, "http://origin.test/", "",
     [](BuildContext &c) {
         c.orig->extacl_user = xstrdup("bob");
         c.orig->extacl_passwd = xstrdup("pw");
         c.toNeighbour("PASS");
     },
     {{"Proxy-Authorization", "Basic Ym9iOnB3"}}},
    {"PROXYPASS toward a parent sends nothing", METHOD_GET, "http://origin.test/", "Proxy-Authorization: Basic eDp5\r\n",
     [](BuildContext &c) { c.toNeighbour("PROXYPASS"); }, {{"Proxy-Authorization", nullptr}}},
    {"a URL login is not sent to a neighbour", METHOD_GET, "http://user:pw@origin.test/", "",
     [](BuildContext &c) { c.toNeighbour(); }, {{"Authorization", nullptr}}},
    {"PROXYPASS to an origin peer turns Basic proxy credentials into Authorization", METHOD_GET, "http://origin.test/",
     "Proxy-Authorization: bAsIc eDp5\r\n", [](BuildContext &c) { c.toNeighbour("PROXYPASS", true); },
     {{"Authorization", "bAsIc eDp5"}, {"Proxy-Authorization", nullptr}}},
    {"PROXYPASS to an origin peer passes the client's own Authorization first", METHOD_GET, "http://origin.test/",
     "Proxy-Authorization: Basic eDp5\r\nAuthorization: Basic b3duOm93bg==\r\n",
     [](BuildContext &c) { c.toNeighbour("PROXYPASS", true); }, {{"Authorization", "Basic b3duOm93bg=="}}},
    {"PROXYPASS to an origin peer sends no other scheme's proxy credentials", METHOD_GET, "http://origin.test/",
     "Proxy-Authorization: Digest x\r\n", [](BuildContext &c) { c.toNeighbour("PROXYPASS", true); },
     {{"Authorization", nullptr}}},
    {"an origin peer without PASS gets no client Authorization", METHOD_GET, "http://origin.test/",
     "Authorization: Basic b3duOm93bg==\r\n", [](BuildContext &c) { c.toNeighbour(nullptr, true); },
     {{"Authorization", nullptr}}},
    {"an origin peer's own login becomes its Authorization", METHOD_GET, "http://origin.test/",
     "Authorization: Basic b3duOm93bg==\r\n", [](BuildContext &c) { c.toNeighbour("cache:pw", true); },
     {{"Authorization", "Basic Y2FjaGU6cHc="}}},
    {"keep-alive toward a parent is Proxy-Connection", METHOD_GET, "http://origin.test/", "",
     [](BuildContext &c) {
         c.toNeighbour();
         c.flags.keepalive = 1;
     },
     {{"Proxy-Connection", "keep-alive"}, {"Connection", nullptr}}},
    {"keep-alive direct is Connection", METHOD_GET, "http://origin.test/", "Connection: close\r\n",
     [](BuildContext &c) { c.flags.keepalive = 1; }, {{"Connection", "keep-alive"}, {"Proxy-Connection", nullptr}}},
    {"a pinned request asks for keep-alive", METHOD_GET, "http://origin.test/", "",
     [](BuildContext &c) { c.req->flags.pinned = 1; }, {{"Connection", "keep-alive"}}},
    {"no keep-alive asked, none sent", METHOD_GET, "http://origin.test/", "Connection: keep-alive\r\n", none,
     {{"Connection", nullptr}, {"Proxy-Connection", nullptr}}},
    {"Cache-Control always carries a max-age", METHOD_GET, "http://origin.test/", "", none,
     {{"Cache-Control", "max-age=259200"}}},
    {"the client's max-age stays", METHOD_GET, "http://origin.test/", "Cache-Control: max-age=10, no-transform\r\n", none,
     {{"Cache-Control", "~max-age=10"}, {"Cache-Control", "~no-transform"}}},
    {"a reload without Pragma adds no-cache", METHOD_GET, "http://origin.test/", "",
     [](BuildContext &c) { c.orig->flags.nocache = 1; }, {{"Cache-Control", "~no-cache"}}},
    {"a reload with Pragma leaves Cache-Control alone", METHOD_GET, "http://origin.test/", "Pragma: no-cache\r\n",
     [](BuildContext &c) { c.orig->flags.nocache = 1; }, {{"Cache-Control", "max-age=259200"}, {"Pragma", "no-cache"}}},
    {"a sibling is asked only-if-cached", METHOD_GET, "http://origin.test/", "",
     [](BuildContext &c) {
         c.toNeighbour();
         c.flags.only_if_cached = 1;
     },
     {{"Cache-Control", "~only-if-cached"}}},
    {"Front-End-Https on", METHOD_GET, "http://origin.test/", "Front-End-Https: maybe\r\n",
     [](BuildContext &c) { c.flags.front_end_https = 1; }, {{"Front-End-Https", "On"}}},
    {"Front-End-Https auto on plain http", METHOD_GET, "http://origin.test/", "Front-End-Https: maybe\r\n",
     [](BuildContext &c) { c.flags.front_end_https = 2; }, {{"Front-End-Https", nullptr}}},
    {"Front-End-Https auto on https", METHOD_GET, "https://origin.test/", "",
     [](BuildContext &c) { c.flags.front_end_https = 2; }, {{"Front-End-Https", "On"}}},
    {"Front-End-Https off passes the client's", METHOD_GET, "http://origin.test/", "Front-End-Https: maybe\r\n", none,
     {{"Front-End-Https", "maybe"}}},
    {"the cache's own validators replace the client's", METHOD_GET, "http://origin.test/",
     "If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT\r\nIf-None-Match: \"a\"\r\n",
     [](BuildContext &c) {
         c.req->lastmod = 1000000000; /* Sun, 09 Sep 2001 01:46:40 GMT */
         c.req->etag = xstrdup("\"b\"");
     },
     {{"If-Modified-Since", "Sun, 09 Sep 2001 01:46:40 GMT"}, {"If-None-Match", "\"a\", \"b\""}}},
    {"an entity tag the client already lists is not repeated", METHOD_GET, "http://origin.test/", "If-None-Match: \"b\"\r\n",
     [](BuildContext &c) { c.req->etag = xstrdup("\"b\""); }, {{"If-None-Match", "\"b\""}}},
    {"a field longer than a usual line passes whole", METHOD_GET, "http://origin.test/",
     "X-Long: " LONG_VALUE "\r\nVia: 1.0 " LONG_VALUE "\r\n", none,
     {{"X-Long", LONG_VALUE}, {"Via", "~" LONG_VALUE ", 1.1 cache.test"}}},
    {"without validators of its own the client's pass", METHOD_GET, "http://origin.test/",
     "If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT\r\nIf-None-Match: \"a\"\r\n", none,
     {{"If-Modified-Since", "Sat, 01 Jan 2000 00:00:00 GMT"}, {"If-None-Match", "\"a\""}}},
};

class RequestHeaderTest : public HttpServerTest
{
  protected:
    /* Makes a case's requests and runs its setup; false when the request does not parse. */
    static bool beginCase(BuildContext &c, const HeaderCase &t)
    {
        c.orig = makeRequest(t.method, t.url, t.headers);
        if (c.orig == nullptr)
            return false;
        c.req = requestLink(c.orig);
        t.setup(c);
        return true;
    }

    /* Drops a case's requests and puts back what its setup changed. */
    static void endCase(BuildContext &c)
    {
        requestUnlink(c.req);
        requestUnlink(c.orig);
        Config.range_offset_limit = 0;
        Config.via = 1;
        Config.url_rewrite_host_header = 1;
        opt_forwarded_for = 1;
    }

    /* The request line and fields written for a case's requests. */
    static std::string writtenPrefix(BuildContext &c)
    {
        MemBuf mb;
        memBufDefInit(&mb);
        httpBuildRequestPrefix(c.req, c.orig, nullptr, &mb, c.flags);
        std::string text(mb.buf, (size_t)mb.size);
        memBufClean(&mb);
        return text;
    }

    /* The value of the one field name in written text, "(absent)" when it has none. */
    static std::string writtenField(const std::string &text, const char *name)
    {
        const std::string key = std::string("\r\n") + name + ": ";
        const size_t at = text.find(key);
        if (at == std::string::npos)
            return "(absent)";
        if (text.find(key, at + 1) != std::string::npos)
            return "(twice)";
        const size_t from = at + key.size();
        return text.substr(from, text.find("\r\n", from) - from);
    }
};

TEST_F(RequestHeaderTest, EachRuleShapesTheForwardedHeader)
{
    for (const HeaderCase &t : kCases) {
        SCOPED_TRACE(t.what);
        BuildContext c;
        ASSERT_TRUE(beginCase(c, t));
        HttpHeader out;
        httpBuildRequestHeader(c.req, c.orig, nullptr, &out, c.flags);
        for (const Want &w : t.want) {
            String v = httpHeaderGetByName(&out, w.name);
            const char *got = strBuf(v);
            if (!w.value)
                EXPECT_EQ(got, nullptr) << w.name << ": " << got;
            else if (w.value[0] == '~')
                EXPECT_TRUE(got && strstr(got, w.value + 1)) << w.name << ": " << (got ? got : "(absent)");
            else
                EXPECT_STREQ(got, w.value) << w.name;
            stringClean(&v);
        }
        httpHeaderClean(&out);
        endCase(c);
    }
}

/* The request line and fields written straight into the buffer are the
 * bytes the header set of the same rules packs into. */
TEST_F(RequestHeaderTest, TheWrittenPrefixIsThePackedHeaderSet)
{
    for (const HeaderCase &t : kCases) {
        SCOPED_TRACE(t.what);
        std::string sent[2];
        for (int kind = 0; kind < 2; kind++) {
            BuildContext c;
            ASSERT_TRUE(beginCase(c, t));
            MemBuf mb;
            memBufDefInit(&mb);
            if (kind == 0) {
                httpBuildRequestPrefix(c.req, c.orig, nullptr, &mb, c.flags);
            } else {
                const char *method = RequestMethodStr[c.req->method];
                memBufPrintf(&mb, "%s %s HTTP/1.0\r\n", method, strLen(c.req->urlpath) ? strBuf(c.req->urlpath) : "/");
                httpPackRequestHeader(c.req, c.orig, nullptr, &mb, c.flags);
                memBufAppend(&mb, "\r\n", 2);
            }
            sent[kind].assign(mb.buf, (size_t)mb.size);
            memBufClean(&mb);
            endCase(c);
        }
        EXPECT_EQ(sent[0], sent[1]);
    }
}

/*
 * Request after request, the Via item and a client-less Cache-Control follow
 * what they are made of: the client's version, the cache's name after a
 * reconfiguration, the flags; a line end in the name goes out as a blank.
 */
TEST_F(RequestHeaderTest, ViaAndCacheControlFollowEachRequest)
{
    const std::string saved = ThisCache;
    const struct {
        const char *name;
        unsigned minor;
        bool only_if_cached;
        const char *via;
        const char *cc;
    } steps[] = {
        {"a.test (tenvo/0.1)", 1, false, "1.1 a.test (tenvo/0.1)", "max-age=259200"},
        {"a.test (tenvo/0.1)", 0, false, "1.0 a.test (tenvo/0.1)", "max-age=259200"},
        {"b.test (tenvo/0.1)", 0, true, "1.0 b.test (tenvo/0.1)", "max-age=259200, only-if-cached"},
        {"b.test (tenvo/0.1)", 0, false, "1.0 b.test (tenvo/0.1)", "max-age=259200"},
        {"c\rd.test", 1, false, "1.1 c d.test", "max-age=259200"},
        {"a.test (tenvo/0.1)", 1, false, "1.1 a.test (tenvo/0.1)", "max-age=259200"},
    };
    auto field = [](const std::string &text, const char *name) {
        const std::string key = std::string("\r\n") + name + ": ";
        const size_t at = text.find(key);
        if (at == std::string::npos)
            return std::string("(absent)");
        const size_t from = at + key.size();
        return text.substr(from, text.find("\r\n", from) - from);
    };
    for (const auto &t : steps) {
        SCOPED_TRACE(t.via);
        xstrncpy(ThisCache, t.name, sizeof(ThisCache));
        BuildContext c;
        c.orig = makeRequest(METHOD_GET, "http://origin.test/", "");
        ASSERT_NE(c.orig, nullptr);
        c.orig->http_ver = httpBuildVersion(1, t.minor);
        c.req = requestLink(c.orig);
        c.flags.only_if_cached = t.only_if_cached ? 1 : 0;
        MemBuf mb;
        memBufDefInit(&mb);
        httpBuildRequestPrefix(c.req, c.orig, nullptr, &mb, c.flags);
        const std::string text(mb.buf, (size_t)mb.size);
        EXPECT_EQ(field(text, "Via"), t.via) << text;
        EXPECT_EQ(field(text, "Cache-Control"), t.cc) << text;
        memBufClean(&mb);
        endCase(c);
    }
    xstrncpy(ThisCache, saved.c_str(), sizeof(ThisCache));
}

/*
 * Request after request, Host follows the host and port of each: a port
 * that comes or goes, a host that is the start of the one before, the
 * default port written out in the URL, a scheme of another default.
 */
TEST_F(RequestHeaderTest, HostFollowsEachRequest)
{
    const struct {
        const char *url;
        const char *host;
    } steps[] = {
        {"http://origin.test:8080/", "origin.test:8080"},
        {"http://origin.test:8080/x", "origin.test:8080"},
        {"http://origin.test:8081/", "origin.test:8081"},
        {"http://origin.test/", "origin.test"},
        {"http://origin.test:80/", "origin.test"},
        {"http://origin.tes:8081/", "origin.tes:8081"},
        {"http://origin.testing:8081/", "origin.testing:8081"},
        {"https://origin.testing:443/", "origin.testing"},
        {"https://origin.testing:80/", "origin.testing:80"},
        {"http://127.0.0.1:65535/", "127.0.0.1:65535"},
        {"http://origin.test:8080/", "origin.test:8080"},
    };
    for (const auto &t : steps) {
        SCOPED_TRACE(t.url);
        for (int kind = 0; kind < 2; kind++) {
            BuildContext c;
            c.orig = makeRequest(METHOD_GET, t.url, "");
            ASSERT_NE(c.orig, nullptr);
            c.req = requestLink(c.orig);
            std::string got;
            if (kind == 0) {
                got = writtenField(writtenPrefix(c), "Host");
            } else {
                HttpHeader out;
                httpBuildRequestHeader(c.req, c.orig, nullptr, &out, c.flags);
                const char *v = httpHeaderGetStr(&out, HDR_HOST);
                got = v ? v : "";
                httpHeaderClean(&out);
            }
            EXPECT_EQ(got, t.host) << (kind == 0 ? "written" : "header set");
            endCase(c);
        }
    }
}

/*
 * Request after request, what is dropped follows each request's own
 * Connection list: the same list again over other fields, a list that is
 * the start of the one before, another case, a list too long to keep, none.
 */
TEST_F(RequestHeaderTest, ConnectionNamesFollowEachRequest)
{
    const std::string many = "a1, a2, a3, a4, a5, a6, a7, a8, a9, b1, b2, b3, b4, b5, b6, b7, b8, X-Foo";
    const struct {
        std::string headers;
        std::vector<const char *> dropped;
        std::vector<const char *> kept;
    } steps[] = {
        {"Connection: keep-alive, X-Foo\r\nX-Foo: 1\r\nKeep-Alive: 300\r\nX-Bar: 2\r\n", {"X-Foo", "Keep-Alive"}, {"X-Bar"}},
        {"Connection: keep-alive, X-Foo\r\nX-Bar: 2\r\nUpgrade: h2c\r\n", {}, {"X-Bar", "Upgrade"}},
        {"Connection: keep-alive\r\nX-Foo: 1\r\nKeep-Alive: 300\r\n", {"Keep-Alive"}, {"X-Foo"}},
        {"Connection: keep-alive, x-foo\r\nX-Foo: 1\r\nX-Bar: 2\r\n", {"X-Foo"}, {"X-Bar"}},
        {"Connection: keep-alive, X-Baz\r\nX-Foo: 1\r\nX-Baz: 2\r\n", {"X-Baz"}, {"X-Foo"}},
        {"Connection: keep-alive, Accept\r\nX-Foo: 1\r\nAccept: */*\r\n", {"Accept"}, {"X-Foo"}},
        {"Connection: keep-alive, Cookie\r\nCookie: a=1\r\nAccept: */*\r\n", {"Cookie"}, {"Accept"}},
        {"Connection: keep-alive\r\nX-Foo: 1\r\nKeep-Alive: 300\r\n", {"Keep-Alive"}, {"X-Foo"}},
        {"Connection: " + many + "\r\nX-Foo: 1\r\nb8: 2\r\nX-Bar: 3\r\n", {"X-Foo", "b8"}, {"X-Bar"}},
        {"Connection: upgrade\r\nX-Foo: 1\r\nUpgrade: h2c\r\n", {"Upgrade"}, {"X-Foo"}},
        {"Connection: " + many + "\r\nX-Foo: 1\r\nUpgrade: h2c\r\n", {"X-Foo"}, {"Upgrade"}},
        {"X-Foo: 1\r\nKeep-Alive: 300\r\n", {}, {"X-Foo", "Keep-Alive"}},
        {"Connection: upgrade\r\nConnection: X-Foo\r\nX-Foo: 1\r\nUpgrade: h2c\r\nX-Bar: 2\r\n", {"X-Foo", "Upgrade"},
         {"X-Bar"}},
        {"Connection: upgrade\r\nX-Foo: 1\r\nUpgrade: h2c\r\n", {"Upgrade"}, {"X-Foo"}},
    };
    for (const auto &t : steps) {
        SCOPED_TRACE(t.headers);
        BuildContext c;
        c.orig = makeRequest(METHOD_GET, "http://origin.test/", t.headers.c_str());
        ASSERT_NE(c.orig, nullptr);
        c.req = requestLink(c.orig);
        const std::string text = writtenPrefix(c);
        for (const char *name : t.dropped)
            EXPECT_EQ(writtenField(text, name), "(absent)") << name << "\n" << text;
        for (const char *name : t.kept)
            EXPECT_NE(writtenField(text, name), "(absent)") << name << "\n" << text;
        endCase(c);
    }
}

/* Request after request, X-Forwarded-For names each request's own client. */
TEST_F(RequestHeaderTest, ForwardedForFollowsEachClient)
{
    const char *const steps[] = {"10.0.0.1", "10.0.0.1", "10.0.0.2", "11.0.0.2", nullptr, "10.0.0.2", "255.255.255.254", "0.0.0.1"};
    for (const char *from : steps) {
        SCOPED_TRACE(from ? from : "(none)");
        BuildContext c;
        c.orig = makeRequest(METHOD_GET, "http://origin.test/", "");
        ASSERT_NE(c.orig, nullptr);
        if (from)
            inet_aton(from, &c.orig->client_addr);
        else
            c.orig->client_addr = no_addr;
        c.req = requestLink(c.orig);
        EXPECT_EQ(writtenField(writtenPrefix(c), "X-Forwarded-For"), from ? from : "unknown");
        endCase(c);
    }
}

TEST_F(RequestHeaderTest, TheCopiedCredentialsPinTheRequestsTheyBelongTo)
{
    /* Authorization of a connection-oriented scheme pins the client's request */
    request_t *orig = makeRequest(METHOD_GET, "http://origin.test/", "Authorization: NTLM abc\r\n");
    orig->flags.connection_auth = 1;
    HttpHeader out;
    httpBuildRequestHeader(orig, orig, nullptr, &out, http_state_flags{});
    EXPECT_TRUE(orig->flags.pinned);
    httpHeaderClean(&out);
    requestUnlink(orig);

    /* Proxy-Authorization passed to a parent pins the request as sent */
    BuildContext c;
    c.orig = makeRequest(METHOD_GET, "http://origin.test/", "Proxy-Authorization: Negotiate abc\r\n");
    c.req = requestLink(c.orig);
    c.toNeighbour("PASS");
    c.req->flags.connection_proxy_auth = 1;
    httpBuildRequestHeader(c.req, c.orig, nullptr, &out, c.flags);
    EXPECT_TRUE(c.req->flags.pinned);
    EXPECT_FALSE(c.orig->flags.pinned);
    httpHeaderClean(&out);
    requestUnlink(c.req);
    requestUnlink(c.orig);
}

TEST_F(RequestHeaderTest, TheTraceOfTheCopiedFieldsMasksCredentials)
{
    LogCapture log(9);
    BuildContext c;
    c.orig = makeRequest(METHOD_GET, "http://origin.test/",
                         "Authorization: Basic b3duOm93bg==\r\nProxy-Authorization: Basic c2VjcmV0\r\n"
                         "Cookie: id=s3cret\r\nX-Shown: plain\r\n");
    c.req = requestLink(c.orig);
    c.toNeighbour("PASS");
    HttpHeader out;
    httpBuildRequestHeader(c.req, c.orig, nullptr, &out, c.flags);
    /* the credentials still go out, they only stay out of the log */
    String v = httpHeaderGetByName(&out, "Proxy-Authorization");
    EXPECT_STREQ(strBuf(v), "Basic c2VjcmV0");
    stringClean(&v);
    const std::string text = log.text();
    EXPECT_NE(text.find("httpBuildRequestHeader: Proxy-Authorization: ***"), std::string::npos) << text;
    EXPECT_NE(text.find("httpBuildRequestHeader: X-Shown: plain"), std::string::npos) << text;
    for (const char *secret : {"b3duOm93bg", "c2VjcmV0", "s3cret"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
    httpHeaderClean(&out);
    requestUnlink(c.req);
    requestUnlink(c.orig);
}

TEST_F(RequestHeaderTest, ThePrefixIsAnHttp10RequestLineAndTheBlock)
{
    struct {
        const char *what;
        bool neighbour;
        bool originserver;
        const char *line;
    } cases[] = {
        {"direct: the path", false, false, "GET /a/b?c HTTP/1.0\r\n"},
        {"parent: the absolute URL", true, false, "GET http://origin.test/a/b?c HTTP/1.0\r\n"},
        {"origin peer: the path", true, true, "GET /a/b?c HTTP/1.0\r\n"},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.what);
        BuildContext c;
        c.orig = makeRequest(METHOD_GET, "http://origin.test/a/b?c", "Accept: */*\r\n");
        c.req = requestLink(c.orig);
        if (t.neighbour)
            c.toNeighbour(nullptr, t.originserver);
        MemBuf mb;
        memBufDefInit(&mb);
        size_t n = httpBuildRequestPrefix(c.req, c.orig, nullptr, &mb, c.flags);
        std::string text(mb.buf, (size_t)mb.size);
        EXPECT_EQ(n, text.size());
        EXPECT_EQ(text.rfind(t.line, 0), 0u) << text;
        EXPECT_NE(text.find("\r\nHost: origin.test\r\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\r\nAccept: */*\r\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("\r\n\r\n"), text.size() - 4) << text;
        EXPECT_FALSE(c.req->flags.auth_sent);
        memBufClean(&mb);
        requestUnlink(c.req);
        requestUnlink(c.orig);
    }
    /* an empty path is sent as "/"; credentials sent are noted */
    request_t *r = makeRequest(METHOD_GET, "http://u:p@origin.test/");
    stringReset(&r->urlpath, "");
    MemBuf mb;
    memBufDefInit(&mb);
    httpBuildRequestPrefix(r, r, nullptr, &mb, http_state_flags{});
    EXPECT_EQ(std::string(mb.buf, (size_t)mb.size).rfind("GET / HTTP/1.0\r\n", 0), 0u);
    EXPECT_TRUE(r->flags.auth_sent);
    memBufClean(&mb);
    requestUnlink(r);
}

} // namespace
