#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "HttpRequest.h"
#include "msg_test_support.h"
#include "store.h"
#include "url.h"
#include "store_test_util.h"

namespace {

using namespace msgtest;

class UrlTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        msgModulesInit();
        msgConfigDefaults();
    }
    void TearDown() override { msgConfigDefaults(); }

    /* urlParse wants writable text */
    static request_t *parse(RequestMethod m, const std::string &url)
    {
        std::vector<char> buf(url.begin(), url.end());
        buf.push_back('\0');
        return urlParse(m, buf.data());
    }
};

TEST_F(UrlTest, MethodNamesParseWithoutCaseAndPlaceholdersNeverMatch)
{
    struct {
        const char *name;
        RequestMethod id;
    } cases[] = {
        {"GET", METHOD_GET},
        {"get", METHOD_GET},
        {"Post", METHOD_POST},
        {"CONNECT", METHOD_CONNECT},
        {"PURGE", METHOD_PURGE},
        {"DELETE", METHOD_DELETE},
        {"BPROPPATCH", METHOD_BPROPPATCH},
        {"REPORT", METHOD_REPORT},
        {"NONE", METHOD_NONE},
        {"ERROR", METHOD_NONE},     /* not a method a request may name */
        {"%EXT00", METHOD_NONE},
        {"%ext05", METHOD_NONE},
        {"EXT00", METHOD_NONE},
        {"GETX", METHOD_NONE},
        {"", METHOD_NONE},
    };
    for (const auto &c : cases)
        EXPECT_EQ(urlParseMethod(c.name), c.id) << c.name;
    EXPECT_EQ(urlParseMethod(nullptr), METHOD_NONE);
    /* "%EXT00" at start, "%EXT_00" after a release: a placeholder either way */
    for (int i = METHOD_EXT00; i <= METHOD_EXT19; i++) {
        EXPECT_EQ(strncmp(RequestMethodStr[i], "%EXT", 4), 0) << i;
        EXPECT_EQ(urlParseMethod(RequestMethodStr[i]), METHOD_NONE) << i;
    }
    EXPECT_STREQ(RequestMethodStr[METHOD_ERROR], "ERROR");
    EXPECT_EQ((int)METHOD_EXT00, 27);
    EXPECT_EQ((int)METHOD_ERROR, 47);
}

TEST_F(UrlTest, ExtensionMethodsFillSlotsInOrderDumpAndRelease)
{
    LogCapture log(23, 2);
    urlExtMethodAdd("FOO");
    urlExtMethodAdd("BAR");
    EXPECT_EQ(urlParseMethod("FOO"), METHOD_EXT00);
    EXPECT_EQ(urlParseMethod("bar"), METHOD_EXT01);
    EXPECT_TRUE(log.has("Extension method 'FOO' added, enum=27\n"));
    urlExtMethodAdd("FOO");
    EXPECT_TRUE(log.has("Extension method 'FOO' already exists\n"));
    urlExtMethodAdd("GET");
    EXPECT_TRUE(log.has("Extension method 'GET' already exists\n"));
    /* fill the remaining 18 slots; the next one finds no room */
    for (int i = 2; i < METHOD_EXT_COUNT; i++)
        urlExtMethodAdd(("M" + std::to_string(i)).c_str());
    EXPECT_EQ(urlParseMethod("M19"), METHOD_EXT19);
    urlExtMethodAdd("ONEMORE");
    EXPECT_TRUE(log.has("WARNING: Could not add new extension method 'ONEMORE' due to lack of array space\n"));
    EXPECT_EQ(urlParseMethod("ONEMORE"), METHOD_NONE);

    ReportEntry e;
    dump_extension_method(e.get(), "extension_methods", RequestMethodStr);
    std::string expect = "extension_methods FOO\nextension_methods BAR\n";
    for (int i = 2; i < METHOD_EXT_COUNT; i++)
        expect += "extension_methods M" + std::to_string(i) + "\n";
    EXPECT_EQ(e.text(), expect);

    free_extension_method(RequestMethodStr);
    EXPECT_STREQ(RequestMethodStr[METHOD_EXT00], "%EXT_00");
    EXPECT_STREQ(RequestMethodStr[METHOD_EXT19], "%EXT_19");
    EXPECT_EQ(urlParseMethod("FOO"), METHOD_NONE);
    EXPECT_EQ(urlParseMethod("%EXT_00"), METHOD_NONE);
    ReportEntry empty;
    dump_extension_method(empty.get(), "extension_methods", RequestMethodStr);
    EXPECT_EQ(empty.text(), "");

    /* after a release the slots fill again from the first */
    urlExtMethodAdd("BAZ");
    EXPECT_EQ(urlParseMethod("BAZ"), METHOD_EXT00);
    free_extension_method(RequestMethodStr);
}

TEST_F(UrlTest, ExtensionMethodsDirectiveAddsEveryWord)
{
    /* the directive name has been split off the line; the words follow */
    char line[] = "extension_methods SUBSCRIBE2 NOTIFY  PATCH";
    strtok(line, w_space);
    parse_extension_method(RequestMethodStr);
    EXPECT_EQ(urlParseMethod("SUBSCRIBE2"), METHOD_EXT00);
    EXPECT_EQ(urlParseMethod("notify"), METHOD_EXT01);
    EXPECT_EQ(urlParseMethod("PATCH"), METHOD_EXT02);
    ReportEntry e;
    dump_extension_method(e.get(), "extension_methods", RequestMethodStr);
    EXPECT_EQ(e.text(), "extension_methods SUBSCRIBE2\nextension_methods NOTIFY\nextension_methods PATCH\n");
    free_extension_method(RequestMethodStr);
    EXPECT_EQ(urlParseMethod("PATCH"), METHOD_NONE);
}

TEST_F(UrlTest, ProtocolsAndDefaultPorts)
{
    struct {
        const char *scheme;
        RequestProtocol proto;
        int port;
        const char *name;
    } cases[] = {
        {"http", PROTO_HTTP, 80, "http"},
        {"HTTP", PROTO_HTTP, 80, "http"},
        {"ftp", PROTO_FTP, 21, "ftp"},
        {"file", PROTO_FTP, 21, "ftp"},
        {"https", PROTO_HTTPS, 443, "https"},
        {"gopher", PROTO_GOPHER, 70, "gopher"},
        {"wais", PROTO_WAIS, 210, "wais"},
        {"cache_object", PROTO_CACHE_OBJECT, 3128, "cache_object"},
        {"urn", PROTO_URN, 0, "urn"},
        {"whois", PROTO_WHOIS, 43, "whois"},
        {"internal", PROTO_INTERNAL, 3128, "internal"},
        {"icp", PROTO_NONE, 0, "NONE"},
        {"htcp", PROTO_NONE, 0, "NONE"},
        {"gopher+", PROTO_NONE, 0, "NONE"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(urlParseProtocol(c.scheme), c.proto) << c.scheme;
        EXPECT_EQ(urlDefaultPort(c.proto), c.port) << c.scheme;
        EXPECT_STREQ(ProtocolStr[c.proto], c.name);
    }
    EXPECT_EQ(urlDefaultPort(PROTO_ICP), 0);
    EXPECT_EQ(urlDefaultPort(PROTO_HTCP), 0);
    EXPECT_STREQ(ProtocolStr[PROTO_TOTAL], "TOTAL");
}

/* One URL through the parser: null expected, or the parts and both forms. */
struct ParseCase {
    RequestMethod method;
    const char *url;
    bool ok;
    RequestProtocol proto;
    const char *host;
    int port;
    const char *login;
    const char *path;
    const char *canonical;
    const char *clean;
    const char *log;    /* a line the log must hold, or null */
};

void
checkCases(const std::vector<ParseCase> &cases, int level = 3)
{
    for (const auto &c : cases) {
        LogCapture log(23, level);
        std::vector<char> buf(c.url, c.url + strlen(c.url) + 1);
        request_t *r = urlParse(c.method, buf.data());
        if (!c.ok) {
            EXPECT_EQ(r, nullptr) << c.url;
            if (r)
                requestUnlink(requestLink(r));
        } else {
            ASSERT_NE(r, nullptr) << c.url;
            EXPECT_EQ(r->method, c.method) << c.url;
            EXPECT_EQ(r->protocol, c.proto) << c.url;
            EXPECT_STREQ(r->host, c.host) << c.url;
            EXPECT_EQ(r->port, c.port) << c.url;
            EXPECT_STREQ(r->login, c.login) << c.url;
            EXPECT_EQ(std::string(strBuf(r->urlpath) ? strBuf(r->urlpath) : ""), c.path) << c.url;
            EXPECT_STREQ(urlCanonical(r), c.canonical) << c.url;
            EXPECT_STREQ(urlCanonicalClean(r), c.clean) << c.url;
            EXPECT_EQ(r->link_count, 0);
            requestUnlink(requestLink(r));
        }
        if (c.log) {
            EXPECT_TRUE(log.has(c.log)) << c.url << "\n" << log.text();
        }
    }
}

TEST_F(UrlTest, ParsesSchemeHostPortLoginAndPath)
{
    const RequestMethod G = METHOD_GET;
    checkCases({
        {G, "HTTP://WWW.Example.COM", true, PROTO_HTTP, "www.example.com", 80, "", "",
         "http://www.example.com", "http://www.example.com", nullptr},
        {G, "http://example.com/a/b?x=1", true, PROTO_HTTP, "example.com", 80, "", "/a/b?x=1",
         "http://example.com/a/b?x=1", "http://example.com/a/b?", nullptr},
        {G, "http://example.com:80/a", true, PROTO_HTTP, "example.com", 80, "", "/a",
         "http://example.com/a", "http://example.com/a", nullptr},
        {G, "http://example.com:8080/a", true, PROTO_HTTP, "example.com", 8080, "", "/a",
         "http://example.com:8080/a", "http://example.com:8080/a", nullptr},
        {G, "http://example.com:/a", true, PROTO_HTTP, "example.com", 80, "", "/a",
         "http://example.com/a", "http://example.com/a", nullptr},
        {G, "http://example.com:65535/", true, PROTO_HTTP, "example.com", 65535, "", "/",
         "http://example.com:65535/", "http://example.com:65535/", nullptr},
        {G, "https://secure.example/", true, PROTO_HTTPS, "secure.example", 443, "", "/",
         "https://secure.example/", "https://secure.example/", nullptr},
        {G, "https://secure.example:80/", true, PROTO_HTTPS, "secure.example", 80, "", "/",
         "https://secure.example:80/", "https://secure.example:80/", nullptr},
        {G, "ftp://files.example/pub", true, PROTO_FTP, "files.example", 21, "", "/pub",
         "ftp://files.example/pub", "ftp://files.example/pub", nullptr},
        {G, "file://files.example/pub", true, PROTO_FTP, "files.example", 21, "", "/pub",
         "ftp://files.example/pub", "ftp://files.example/pub", nullptr},
        {G, "cache_object://localhost/info", true, PROTO_CACHE_OBJECT, "localhost", 3128, "", "/info",
         "cache_object://localhost/info", "cache_object://localhost/info", nullptr},
        /* the password stands in the canonical form only */
        {G, "http://user:secret@example.com/", true, PROTO_HTTP, "example.com", 80, "user:secret", "/",
         "http://user:secret@example.com/", "http://user@example.com/", nullptr},
        /* the login runs to the last "@": a password may hold "@" */
        {G, "ftp://user:p@ss@files.example:2121/x", true, PROTO_FTP, "files.example", 2121, "user:p@ss", "/x",
         "ftp://user:p@ss@files.example:2121/x", "ftp://user@files.example:2121/x", nullptr},
        {G, "http://anon@example.com/", true, PROTO_HTTP, "example.com", 80, "anon", "/",
         "http://anon@example.com/", "http://anon@example.com/", nullptr},
        /* trailing dots go */
        {G, "http://example.com./", true, PROTO_HTTP, "example.com", 80, "", "/",
         "http://example.com/", "http://example.com/", nullptr},
        {G, "http://example.com.../", true, PROTO_HTTP, "example.com", 80, "", "/",
         "http://example.com/", "http://example.com/", nullptr},
        {METHOD_POST, "urn:isbn:0451450523", true, PROTO_URN, "", 0, "", "isbn:0451450523",
         "urn:isbn:0451450523", "urn:isbn:0451450523", nullptr},
    });
}

TEST_F(UrlTest, PartsAreMeasuredWhereTheyStandInTheUrl)
{
    const RequestMethod G = METHOD_GET;
    checkCases({
        /* the path ends at a CR or LF: what follows is never part of it */
        {G, "http://example.com/a\r\nX-Injected: 1", true, PROTO_HTTP, "example.com", 80, "", "/a",
         "http://example.com/a", "http://example.com/a", nullptr},
        {G, "http://example.com/a\nb", true, PROTO_HTTP, "example.com", 80, "", "/a", "http://example.com/a",
         "http://example.com/a", nullptr},
        /* the port's digits stop at the first other byte, the path's "/" included */
        {G, "http://example.com:8080/x:1", true, PROTO_HTTP, "example.com", 8080, "", "/x:1",
         "http://example.com:8080/x:1", "http://example.com:8080/x:1", nullptr},
        {G, "http://example.com:81x/", true, PROTO_HTTP, "example.com", 81, "", "/", "http://example.com:81/",
         "http://example.com:81/", nullptr},
        {G, "http://example.com:8080", true, PROTO_HTTP, "example.com", 8080, "", "", "http://example.com:8080",
         "http://example.com:8080", nullptr},
        /* a URL is its own canonical form only when it reads as one: no leading
         * zeros, no default port, no "@" */
        {G, "http://example.com:0808/", true, PROTO_HTTP, "example.com", 808, "", "/", "http://example.com:808/",
         "http://example.com:808/", nullptr},
        {G, "http://example.com:080/", true, PROTO_HTTP, "example.com", 80, "", "/", "http://example.com/",
         "http://example.com/", nullptr},
        {G, "http://@example.com/", true, PROTO_HTTP, "example.com", 80, "", "/", "http://example.com/",
         "http://example.com/", nullptr},
        {G, "ftp://example.com:21/", true, PROTO_FTP, "example.com", 21, "", "/", "ftp://example.com/",
         "ftp://example.com/", nullptr},
        /* "@" and ":" in the path are the path's */
        {G, "http://example.com/u@v:w", true, PROTO_HTTP, "example.com", 80, "", "/u@v:w",
         "http://example.com/u@v:w", "http://example.com/u@v:w", nullptr},
        /* a scheme in capitals or mixed case, and the URN scheme written as a URL */
        {G, "hTtP://Example.com/", true, PROTO_HTTP, "example.com", 80, "", "/", "http://example.com/",
         "http://example.com/", nullptr},
        {G, "HTTPS://example.com/", true, PROTO_HTTPS, "example.com", 443, "", "/", "https://example.com/",
         "https://example.com/", nullptr},
        {G, "URN://host:70/isbn", true, PROTO_URN, "host", 70, "", "/isbn", "urn:/isbn", "urn:/isbn", nullptr},
        {G, "URN://host/isbn", false, PROTO_NONE, "", 0, "", "", "", "", "urlParse: Invalid port '0'\n"},
        /* a password with no user name: the log form keeps the "@" */
        {G, "http://:pw@example.com/", true, PROTO_HTTP, "example.com", 80, ":pw", "/",
         "http://:pw@example.com/", "http://@example.com/", nullptr},
        /* user information without a host leaves an empty host, as before */
        {G, "http://user@/", true, PROTO_HTTP, "", 80, "user", "/", "http://user@/", "http://user@/", nullptr},
    });
    /* white space the "strip" mode takes out can join two dots */
    Config.uri_whitespace = URI_WHITESPACE_STRIP;
    checkCases({
        {G, "http://a. .example/", false, PROTO_NONE, "", 0, "", "", "", "",
         "urlParse: Illegal hostname 'a..example'\n"},
        {G, "http://a .example. /", true, PROTO_HTTP, "a.example", 80, "", "/", "http://a.example/",
         "http://a.example/", nullptr},
    });
}

TEST_F(UrlTest, RefusesBadHostsPortsAndShapes)
{
    const RequestMethod G = METHOD_GET;
    const ParseCase bad = {G, "", false, PROTO_NONE, "", 0, "", "", "", "", nullptr};
    auto refuse = [&](const char *url, const char *log) {
        ParseCase c = bad;
        c.url = url;
        c.log = log;
        return c;
    };
    checkCases({
        refuse("http://a..b.example/", "urlParse: Illegal hostname 'a..b.example'\n"),
        refuse("http://.example.com/", "urlParse: Illegal hostname '.example.com'\n"),
        refuse("http://example.com:0/", "urlParse: Invalid port '0'\n"),
        refuse("http://example.com:65536/", "urlParse: Invalid port '65536'\n"),
        refuse("http://example.com:abc/", "urlParse: Invalid port '0'\n"),
        /* a port too long for an int stays out of range instead of wrapping */
        refuse("http://example.com:4294967376/", "urlParse: Invalid port '2147483647'\n"),
        refuse("http://example.com:18446744073709551696/", nullptr),
        /* an unknown scheme has no default port */
        refuse("foo://example.com/", "urlParse: Invalid port '0'\n"),
        refuse("example.com/path", nullptr),
        refuse("http:/example.com/", nullptr),
        refuse("http:///path", nullptr),
        refuse("://example.com/", nullptr),
        refuse("", nullptr),
        refuse("http://exa$mple.com/", "urlParse: Illegal character in hostname 'exa$mple.com'\n"),
    });
}

TEST_F(UrlTest, HostNameCharactersFollowCheckHostnamesAndAllowUnderscore)
{
    struct {
        int check;
        int underscore;
        const char *url;
        bool ok;
    } cases[] = {
        {1, 1, "http://a_b.example/", true},
        {1, 0, "http://a_b.example/", false},
        {0, 0, "http://a_b.example/", true},
        {1, 1, "http://a~b.example/", false},
        {0, 1, "http://a~b.example/", true},
        {1, 1, "http://a-b.example/", true},
    };
    for (const auto &c : cases) {
        Config.check_hostnames = c.check;
        Config.allow_underscore = c.underscore;
        request_t *r = parse(METHOD_GET, c.url);
        EXPECT_EQ(r != nullptr, c.ok) << c.url << " check " << c.check << " underscore " << c.underscore;
        if (r)
            requestUnlink(requestLink(r));
    }
}

TEST_F(UrlTest, ControlCharactersInHostAreRefusedWhateverCheckHostnamesSays)
{
    Config.check_hostnames = 0;
    Config.uri_whitespace = URI_WHITESPACE_ALLOW;
    const char *urls[] = {
        "http://evil.example\r\nX-Injected: 1/",
        "http://a\rb.example/",
        "http://a\nb.example/",
        "http://a\tb.example/",
        "http://a\x01" "b.example/",
        "http://a\x1f" "b.example/",
        "http://a\x7f" "b.example/",
        "http://example.com\x7f:80/",
    };
    for (const char *u : urls) {
        LogCapture log(23, 1);
        EXPECT_EQ(parse(METHOD_GET, u), nullptr) << u;
        EXPECT_TRUE(log.has("urlParse: Illegal character in hostname")) << u;
    }
    {
        /* the refused host is quoted in the log: no forged lines */
        LogCapture log(23, 1);
        EXPECT_EQ(parse(METHOD_GET, "http://evil.example\r\nX-Injected: 1/"), nullptr);
        EXPECT_TRUE(log.has("Illegal character in hostname 'evil.example\\r\\nx-injected'\n")) << log.text();
    }
    EXPECT_EQ(parse(METHOD_CONNECT, "evil.example\r\n:443"), nullptr);
    /* in the "strip" mode white space leaves the host before the check */
    Config.uri_whitespace = URI_WHITESPACE_STRIP;
    request_t *r = parse(METHOD_GET, "http://exa mple.\tcom/");
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->host, "example.com");
    requestUnlink(requestLink(r));
}

TEST_F(UrlTest, AppendDomainToHostsWithoutDot)
{
    char domain[] = ".example.net";
    Config.append_domain = domain;
    Config.append_domain_len = strlen(domain);
    request_t *r = parse(METHOD_GET, "http://intranet/x");
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->host, "intranet.example.net");
    EXPECT_STREQ(urlCanonical(r), "http://intranet.example.net/x");
    requestUnlink(requestLink(r));
    r = parse(METHOD_GET, "http://www.example.org/x");
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->host, "www.example.org");
    requestUnlink(requestLink(r));
    /* a host at the length limit gets no room, and never overflows */
    std::string longhost(300, 'h');
    r = parse(METHOD_GET, "http://" + longhost + "/");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(strlen(r->host), 255u);
    requestUnlink(requestLink(r));
}

TEST_F(UrlTest, OverlongUrlsAreCutAndRefused)
{
    std::string url = "http://example.com/" + std::string(4096 - 19, 'a');
    ASSERT_EQ(url.size(), 4096u);
    std::vector<char> buf(url.begin(), url.end());
    buf.push_back('\0');
    LogCapture log(23, 1);
    EXPECT_EQ(urlParse(METHOD_GET, buf.data()), nullptr);
    EXPECT_EQ(strlen(buf.data()), 2048u);
    EXPECT_TRUE(log.has("urlParse: URL too large (4096 bytes)\n"));

    /* 4095 bytes pass; with an "append_domain" of 1 byte they do not */
    std::string ok = url.substr(0, 4095);
    request_t *r = parse(METHOD_GET, ok);
    ASSERT_NE(r, nullptr);
    requestUnlink(requestLink(r));
    char domain[] = "x";
    Config.append_domain = domain;
    Config.append_domain_len = 1;
    EXPECT_EQ(parse(METHOD_GET, ok), nullptr);
    /* refused for its "append_domain" but no longer than 2048 bytes: not cut */
    std::string mid = url.substr(0, 2000);
    std::vector<char> mbuf(mid.begin(), mid.end());
    mbuf.push_back('\0');
    Config.append_domain_len = 2100;
    EXPECT_EQ(urlParse(METHOD_GET, mbuf.data()), nullptr);
    EXPECT_EQ(strlen(mbuf.data()), 2000u);
}

TEST_F(UrlTest, WhiteSpaceInPathFollowsUriWhitespace)
{
    struct {
        int mode;
        bool ok;
        const char *path;
    } cases[] = {
        {URI_WHITESPACE_STRIP, true, "/ab\"c"},
        {URI_WHITESPACE_ALLOW, true, "/a b\t\"c"},
        {URI_WHITESPACE_ENCODE, true, "/a%20b%09%22c"},
        {URI_WHITESPACE_CHOP, true, "/a"},
        {URI_WHITESPACE_DENY, false, nullptr},
    };
    for (const auto &c : cases) {
        Config.uri_whitespace = c.mode;
        LogCapture log(23, 2);
        request_t *r = parse(METHOD_GET, "http://example.com/a b\t\"c");
        EXPECT_TRUE(log.has("urlParse: URI has whitespace: {http://example.com/a b\t\"c}\n")) << c.mode;
        if (!c.ok) {
            EXPECT_EQ(r, nullptr);
            continue;
        }
        ASSERT_NE(r, nullptr) << c.mode;
        EXPECT_STREQ(strBuf(r->urlpath), c.path) << c.mode;
        requestUnlink(requestLink(r));
    }
    /* no white space: no message, the path unchanged in every mode */
    Config.uri_whitespace = URI_WHITESPACE_DENY;
    LogCapture log(23, 2);
    request_t *r = parse(METHOD_GET, "http://example.com/a\"b");
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(strBuf(r->urlpath), "/a\"b");
    EXPECT_FALSE(log.has("whitespace"));
    requestUnlink(requestLink(r));
}

TEST_F(UrlTest, ConnectTakesHostAndPort)
{
    const RequestMethod C = METHOD_CONNECT;
    checkCases({
        {C, "secure.example", true, PROTO_NONE, "secure.example", 443, "", "", "secure.example:443",
         "secure.example:443", nullptr},
        {C, "Secure.Example:8443", true, PROTO_NONE, "secure.example", 8443, "", "", "secure.example:8443",
         "secure.example:8443", nullptr},
        {C, "secure.example:", true, PROTO_NONE, "secure.example", 443, "", "", "secure.example:443",
         "secure.example:443", nullptr},
        {C, ":443", false, PROTO_NONE, "", 0, "", "", "", "", nullptr},
        {C, "secure.example:0", false, PROTO_NONE, "", 0, "", "", "", "", "urlParse: Invalid port '0'\n"},
        {C, "secure.example:-1", false, PROTO_NONE, "", 0, "", "", "", "", "urlParse: Invalid port '-1'\n"},
        {C, "secure.example:65536", false, PROTO_NONE, "", 0, "", "", "", "", nullptr},
        /* the port read must not overflow into a valid number */
        {C, "secure.example:4294967739", false, PROTO_NONE, "", 0, "", "", "", "",
         "urlParse: Invalid port '2147483647'\n"},
        {C, "secure.example:-4294967296443", false, PROTO_NONE, "", 0, "", "", "", "", nullptr},
    });
}

TEST_F(UrlTest, CanonicalFormIsKeptAndLogFormIsCleaned)
{
    request_t *r = parse(METHOD_GET, "http://u:pw@example.com:8080/p?q=1");
    ASSERT_NE(r, nullptr);
    requestLink(r);
    const char *c1 = urlCanonical(r);
    EXPECT_STREQ(c1, "http://u:pw@example.com:8080/p?q=1");
    /* later calls give the kept text, whatever changed since */
    r->port = 9;
    EXPECT_EQ(urlCanonical(r), c1);
    r->port = 8080;
    EXPECT_STREQ(urlCanonicalClean(r), "http://u@example.com:8080/p?");
    Config.strip_query_terms = 0;
    EXPECT_STREQ(urlCanonicalClean(r), "http://u@example.com:8080/p?q=1");
    /* "?" in the user name counts as the first one */
    strcpy(r->login, "u?x:pw");
    Config.strip_query_terms = 1;
    EXPECT_STREQ(urlCanonicalClean(r), "http://u?");
    requestUnlink(r);

    /* control characters are escaped in the log form only */
    Config.uri_whitespace = URI_WHITESPACE_ALLOW;
    r = parse(METHOD_GET, "http://example.com/a\tb\x7f" "c");
    ASSERT_NE(r, nullptr);
    requestLink(r);
    EXPECT_STREQ(urlCanonical(r), "http://example.com/a\tb\x7f" "c");
    EXPECT_STREQ(urlCanonicalClean(r), "http://example.com/a%09b%7fc");
    requestUnlink(r);
}

TEST_F(UrlTest, CanonicalFormsOfAnOverlongUrlAreCutAtTheBufferSize)
{
    /* the path alone nearly fills the buffer: scheme, host and port push
     * the whole past it, and both forms end at its last byte */
    const size_t max_url = 4096;
    const std::string path = "/" + std::string(max_url - 8, 'a');
    request_t *r = requestCreate(METHOD_GET, PROTO_HTTP, path.c_str());
    requestLink(r);
    xstrncpy(r->host, "example.com", sizeof(r->host));
    r->port = 8080;
    const std::string want = ("http://example.com:8080" + path).substr(0, max_url - 1);
    EXPECT_EQ(std::string(urlCanonical(r)), want);
    EXPECT_EQ(std::string(urlCanonicalClean(r)), want);
    requestUnlink(r);

    /* the default port is left out, any other is written whole */
    const struct {
        RequestProtocol proto;
        unsigned short port;
        const char *canonical;
    } ports[] = {
        {PROTO_HTTP, 80, "http://h.example/x"},
        {PROTO_HTTP, 8, "http://h.example:8/x"},
        {PROTO_HTTP, 65535, "http://h.example:65535/x"},
        {PROTO_HTTPS, 443, "https://h.example/x"},
        {PROTO_HTTPS, 80, "https://h.example:80/x"},
        {PROTO_FTP, 21, "ftp://h.example/x"},
    };
    for (const auto &c : ports) {
        r = requestCreate(METHOD_GET, c.proto, "/x");
        requestLink(r);
        xstrncpy(r->host, "h.example", sizeof(r->host));
        r->port = c.port;
        EXPECT_STREQ(urlCanonical(r), c.canonical);
        EXPECT_STREQ(urlCanonicalClean(r), c.canonical);
        requestUnlink(r);
    }
}

TEST_F(UrlTest, MatchDomainName)
{
    struct {
        const char *host;
        const char *domain;
        int sign;   /* -1, 0 or 1: the sign of the result */
    } cases[] = {
        {"example.com", "example.com", 0},
        {"EXAMPLE.com", "example.COM", 0},
        {"www.example.com", ".example.com", 0},
        {"example.com", ".example.com", 0},
        {".example.com", ".example.com", 0},
        {"..example.com", "example.com", 0},
        {"www.example.com", "example.com", 1},
        {"example.com", "www.example.com", -1},
        {"xexample.com", ".example.com", 1},
        {"zzz.com", "example.com", 1},
        {"aaa.com", "example.com", -1},
        {"a.b", "c.b", -1},
        {"c.b", "a.b", 1},
        {"x", "x", 0},
        {"x", ".x", 0},
        {"y", ".x", 1},
        /* empty names compare without reading outside the texts */
        {"", "", 0},
        {"...", "", 0},
        {"", "x", -1},
        {"x", "", 1},
        {"x", ".", 1},
    };
    for (const auto &c : cases) {
        const int r = matchDomainName(c.host, c.domain);
        const int sign = r < 0 ? -1 : (r > 0 ? 1 : 0);
        EXPECT_EQ(sign, c.sign) << c.host << " vs " << c.domain << " gave " << r;
    }
}

TEST_F(UrlTest, MethodAgainstProtocol)
{
    struct {
        RequestProtocol proto;
        RequestMethod method;
        int ok;
    } cases[] = {
        {PROTO_NONE, METHOD_CONNECT, 1},
        {PROTO_ICP, METHOD_TRACE, 1},
        {PROTO_GOPHER, METHOD_PURGE, 1},
        {PROTO_HTTP, METHOD_POST, 1},
        {PROTO_HTTPS, METHOD_PROPFIND, 1},
        {PROTO_URN, METHOD_GET, 1},
        {PROTO_CACHE_OBJECT, METHOD_DELETE, 1},
        {PROTO_INTERNAL, METHOD_EXT00, 1},
        {PROTO_FTP, METHOD_GET, 1},
        {PROTO_FTP, METHOD_HEAD, 1},
        {PROTO_FTP, METHOD_PUT, 1},
        {PROTO_FTP, METHOD_POST, 0},
        {PROTO_GOPHER, METHOD_HEAD, 1},
        {PROTO_WAIS, METHOD_GET, 1},
        {PROTO_WHOIS, METHOD_PUT, 0},
        {PROTO_NONE, METHOD_GET, 0},
        {PROTO_ICP, METHOD_GET, 0},
        {PROTO_HTCP, METHOD_HEAD, 0},
    };
    for (const auto &c : cases) {
        request_t *r = requestCreate(c.method, c.proto, nullptr);
        EXPECT_EQ(urlCheckRequest(r), c.ok) << ProtocolStr[c.proto] << " " << RequestMethodStr[c.method];
        requestUnlink(requestLink(r));
    }
}

TEST_F(UrlTest, HostnameOfUrlText)
{
    struct {
        const char *url;
        const char *host;
    } cases[] = {
        {"http://user:pw@host.example:8080/path", "host.example"},
        {"http://host.example", "host.example"},
        {"ftp://a@b@host.example/x@y", "host.example"},
        {"host.example:443", "443"},
        {"mailto:someone", "someone"},
        {"no-colon-here", nullptr},
    };
    for (const auto &c : cases) {
        const char *h = urlHostname(c.url);
        if (!c.host) {
            EXPECT_EQ(h, nullptr) << c.url;
        } else {
            EXPECT_STREQ(h, c.host) << c.url;
        }
    }
    std::string longurl = "http://" + std::string(400, 'h') + "/";
    EXPECT_EQ(strlen(urlHostname(longurl.c_str())), 255u);
}

TEST_F(UrlTest, ConvertHexDecodesEscapes)
{
    struct {
        const char *in;
        std::string out;
    } cases[] = {
        {"%41b", "Ab"},
        {"a%2Fb%2fc", "a/b/c"},
        {"ab", "ab"},
        {"%4", "%4"},
        {"ab%4", "ab%4"},
        {"x%zzy", "x"},          /* %zz reads as 0: the text ends there */
        {"x%4zy", "x\x04y"},     /* reading stops at the first non-digit */
        {"no escapes", "no escapes"},
        {"%%41", ""},           /* "%%4" is read as one escape: strtol stops at "%", giving 0 */
    };
    for (const auto &c : cases) {
        char *copy = url_convert_hex(const_cast<char *>(c.in), 1);
        EXPECT_NE(copy, c.in);
        EXPECT_EQ(std::string(copy), c.out) << c.in;
        xfree(copy);
        std::vector<char> buf(c.in, c.in + strlen(c.in) + 1);
        EXPECT_EQ(url_convert_hex(buf.data(), 0), buf.data());
        EXPECT_EQ(std::string(buf.data()), c.out) << c.in;
    }
}

TEST_F(UrlTest, UrnParseMakesAUrnRequest)
{
    LogCapture log(50, 5);
    char urn[] = "urn:ietf:rfc:2141";
    request_t *r = urnParse(METHOD_GET, urn);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->protocol, PROTO_URN);
    EXPECT_STREQ(strBuf(r->urlpath), "ietf:rfc:2141");
    EXPECT_TRUE(log.has("urnParse: urn:ietf:rfc:2141\n"));
    requestUnlink(requestLink(r));
    /* only the lower-case prefix is a URN */
    r = parse(METHOD_GET, "URN:x");
    EXPECT_EQ(r, nullptr);
}

TEST_F(UrlTest, InitializeClearsNullFlagsAndPassesItsSelfTest)
{
    null_request_flags.cachable = 1;
    urlInitialize();
    RequestFlags zero{};
    EXPECT_EQ(memcmp(&null_request_flags, &zero, sizeof(zero)), 0);
    EXPECT_EQ(sizeof(RequestFlags), 4u);
}

} // namespace
