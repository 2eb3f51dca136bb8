/*
 * The request parser over a table of request texts and listening-port
 * kinds, and the masking of credentials in request text.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>

#include "HttpRequest.h"
#include "cbdata.h"
#include "client_side.h"
#include "globals.h"
#include "http/msg_test_support.h"
#include "mem.h"
#include "settings.h"
#include "tools.h"
#include "util.h"

namespace {

/* The listening-port kinds of the table. */
enum PortKind { PLAIN, ACCEL, ACCEL_SITE, VHOST, VHOST_VPORT, VPORT, TRANSPARENT, HTTPS_SITE };

/* A connection whose buffer holds the given bytes, on a port of the given kind. */
class ParseFixture : public ::testing::Test
{
  protected:
    // Config is shared by the whole process, so the limit is set again here for each test, after
    // one that lowers it.
    void SetUp() override
    {
        msgtest::msgModulesInit();
        msgtest::msgConfigDefaults();
        Config.request_header_max_size = 20 * 1024;
        Config.global_internal_static = 1;
        // A literal behind a const_cast, so it must not be freed or written to. It is the host in
        // the URL expected for internal paths.
        Config.visible_hostname = const_cast<char *>("cache.example");
        // All zero is a plain proxy port, so tests that do not call setPort run on that kind.
        memset(&port_, 0, sizeof(port_));
        memset(&conn_, 0, sizeof(conn_));
        conn_.fd = -1;
        conn_.port = &port_;
        conn_.me.sin_family = AF_INET;
        conn_.me.sin_addr.s_addr = inet_addr("127.0.0.2");
        conn_.me.sin_port = htons(8080);
        conn_.peer.sin_addr.s_addr = inet_addr("127.0.0.1");
    }
    void TearDown() override
    {
        // A pooled buffer goes back with the size it was given out with, so in.size must stay as
        // memAllocBuf set it.
        if (conn_.in.buf)
            memFreeBuf(conn_.in.size, conn_.in.buf);
    }

    // Starts from a zeroed port, so a kind carries only the settings named in its own branch and
    // nothing from the case before.
    void setPort(PortKind kind)
    {
        memset(&port_, 0, sizeof(port_));
        switch (kind) {
        case PLAIN:
            break;
        case ACCEL:
            port_.accel = 1;
            break;
        case ACCEL_SITE:
            port_.accel = 1;
            port_.defaultsite = const_cast<char *>("www.example.com");
            break;
        case VHOST:
            port_.accel = 1;
            port_.vhost = 1;
            break;
        case VHOST_VPORT:
            port_.accel = 1;
            port_.vhost = 1;
            // 81 differs from the 8080 in the Host header and in the local address, so the port in
            // the resulting URL tells which source was used.
            port_.vport = 81;
            break;
        case VPORT:
            port_.accel = 1;
            port_.vport = 81;
            break;
        case TRANSPARENT:
            port_.transparent = 1;
            break;
        case HTTPS_SITE:
            port_.accel = 1;
            port_.defaultsite = const_cast<char *>("secure.example");
            port_.protocol = const_cast<char *>("https");
            break;
        }
        // The connection outlives the table's cases, so a mark left by an intercepted one is wiped
        // here.
        conn_.transparent = 0;
    }

    // Replaces the buffer with one of at least 4096 bytes, larger when the text and its closing
    // NUL need more. The offset counts the text alone: 34 bytes of input give offset 34, with the
    // NUL at index 34. memcpy is used because some inputs hold NUL bytes, where a string copy
    // would stop.
    void setInput(const std::string &bytes)
    {
        if (conn_.in.buf)
            memFreeBuf(conn_.in.size, conn_.in.buf);
        conn_.in.buf = static_cast<char *>(memAllocBuf(bytes.size() + 1 > 4096 ? bytes.size() + 1 : 4096, &conn_.in.size));
        memcpy(conn_.in.buf, bytes.data(), bytes.size());
        conn_.in.offset = bytes.size();
        conn_.in.buf[conn_.in.offset] = '\0';
    }

    /* Lets go of a request the parser made; no connection holds it. */
    static void release(clientHttpRequest *http)
    {
        // Null is allowed, as the parser makes no request for input that is not complete.
        if (http == nullptr)
            return;
        // The list node lies inside the request, so it has to leave the list before the memory
        // goes; otherwise the list would point into freed memory.
        dlinkDelete(&http->active, &ClientActiveRequests);
        // The request owns both strings, and they can only be reached through it, so they go
        // first.
        xfree(http->uri);
        xfree(http->log_uri);
        cbdataFree(http);
    }

    http_port_list port_;
    ConnStateData conn_;
};

// One row of the request table: a port kind and the bytes on it, then what parseHttpRequest must
// report and store in the request.
struct ParseCase {
    const char *name;
    PortKind port;
    // A std::string rather than a char pointer, so that an input can hold NUL bytes and still know
    // its length.
    std::string input;
    // 1 for a complete request, 0 when more bytes are needed, -1 for a refused one, which still
    // yields a request with an "error:" URI.
    int status;
    const char *uri;        /* null: no request made */
    // Version stored in the request. Refused ones mostly carry 1.0 whatever the client wrote,
    // while a 0.9 CONNECT or a 0.9 request on a vhost port keeps 0.9.
    unsigned major, minor;
    size_t req_sz;          /* 0: the whole input */
    // Method handed back through the out parameter. It is METHOD_NONE when the request is
    // incomplete or was refused over its form or an unknown method, and the real one when only the
    // URL did not suit the port.
    RequestMethod method;
    int accel, internal, transparent;
};

// Names a host and a port found in no default site, so a URL built from this header can be told
// from one built from the port's settings.
const std::string kHost = "Host: h.example:8080\r\n";

/* A literal with its NUL bytes. */
#define BYTES(lit) std::string(lit, sizeof(lit) - 1)

// Feeds each input to the parser on its port kind and checks the status, the rebuilt URL, the
// version, the flags and how many bytes the request takes from the buffer.
TEST_F(ParseFixture, RequestTable)
{
    // Two rows give a size because bytes stay behind. In "a following request stays buffered" the
    // first request is a 32-byte line and an empty line of 2, so 34. For HTTP/0.9 the request is
    // the line alone: 26 bytes and CRLF, so 28, and the Host line after it is not part of it. Each
    // refused row leaves the size at 0, since a refused request takes the whole input.
    const ParseCase cases[] = {
        {"absolute URL, HTTP/1.0", PLAIN, "GET http://example.com/a HTTP/1.0\r\nAccept: */*\r\n\r\n", 1,
         "http://example.com/a", 1, 0, 0, METHOD_GET, 0, 0, 0},
        {"bare LF line ends", PLAIN, "HEAD http://example.com/ HTTP/1.1\nA: b\n\n", 1, "http://example.com/", 1, 1, 0,
         METHOD_HEAD, 0, 0, 0},
        {"version word in lower case", PLAIN, "GET http://example.com/ http/1.1\r\n\r\n", 1, "http://example.com/", 1,
         1, 0, METHOD_GET, 0, 0, 0},
        {"a following request stays buffered", PLAIN,
         "GET http://a.example/ HTTP/1.1\r\n\r\nGET http://b.example/ HTTP/1.1\r\n\r\n", 1, "http://a.example/", 1, 1,
         34, METHOD_GET, 0, 0, 0},
        {"no line end yet", PLAIN, "GET http://example.com/ HTTP/1.0", 0, nullptr, 0, 0, 0, METHOD_NONE, 0, 0, 0},
        {"headers not ended yet", PLAIN, "GET http://example.com/ HTTP/1.1\r\nHost: x\r\n", 0, nullptr, 0, 0, 0,
         METHOD_NONE, 0, 0, 0},
        {"HTTP/0.9: the line alone", PLAIN, "GET http://example.com/old\r\nHost: x\r\n", 1, "http://example.com/old",
         0, 9, 28, METHOD_GET, 0, 0, 0},
        {"method then version: no URL", PLAIN, "GET HTTP/1.0\r\n\r\n", -1, "error:missing-url", 1, 0, 0, METHOD_GET,
         0, 0, 0},
        {"method alone", PLAIN, "GET\r\n", -1, "error:missing-url", 1, 0, 0, METHOD_GET, 0, 0, 0},
        {"no version and no known method: answered as 1.0", PLAIN, "NOT A REQUEST\r\n\r\n", -1,
         "error:unsupported-request-method", 1, 0, 0, METHOD_NONE, 0, 0, 0},
        {"no numbers after HTTP/", PLAIN, "GET http://example.com/ HTTP/x.y\r\n\r\n", -1, "error:invalid-http-ident",
         1, 0, 0, METHOD_NONE, 0, 0, 0},
        {"signed version number", PLAIN, "GET http://example.com/ HTTP/-1.0\r\n\r\n", -1,
         "error:invalid-http-ident", 1, 0, 0, METHOD_NONE, 0, 0, 0},
        {"unknown method", PLAIN, "FETCH http://example.com/ HTTP/1.0\r\n\r\n", -1,
         "error:unsupported-request-method", 1, 0, 0, METHOD_NONE, 0, 0, 0},
        {"leading space: no method", PLAIN, " GET http://example.com/ HTTP/1.0\r\n\r\n", -1, "error:invalid-request",
         1, 0, 0, METHOD_NONE, 0, 0, 0},
        {"NUL inside the headers", PLAIN,
         BYTES("POST http://example.com/ HTTP/1.0\r\nX: a\0b\r\nContent-Length: 3\r\n\r\nabc"), -1,
         "error:invalid-request", 1, 0, 0, METHOD_NONE, 0, 0, 0},
        {"NUL inside the request line", PLAIN, BYTES("GET http://exa\0mple.com/ HTTP/1.1\r\n\r\n"), -1,
         "error:invalid-request", 1, 0, 0, METHOD_NONE, 0, 0, 0},
        /* forms that another parser could frame differently: a second request hides in them */
        {"bare CR inside a header value", PLAIN,
         "POST http://example.com/ HTTP/1.1\r\nX: a\rContent-Length: 9\r\nContent-Length: 3\r\n\r\nabc", -1,
         "error:invalid-request", 1, 0, 0, METHOD_NONE, 0, 0, 0},
        {"bare CR inside the request line", PLAIN, "GET http://example.com/\rHTTP/1.1\r\n\r\n", -1,
         "error:invalid-request", 1, 0, 0, METHOD_NONE, 0, 0, 0},
        {"CRs before a line's LF are its end", PLAIN, "GET http://example.com/ HTTP/1.1\r\nA: b\r\r\n\r\n", 1,
         "http://example.com/", 1, 1, 0, METHOD_GET, 0, 0, 0},
        {"folded header line", PLAIN, "GET http://example.com/ HTTP/1.1\r\nA: b\r\n c\r\n\r\n", -1,
         "error:invalid-request", 1, 0, 0, METHOD_NONE, 0, 0, 0},
        {"first header line folded onto the request line", PLAIN,
         "GET http://example.com/ HTTP/1.1\r\n\tA: b\r\n\r\n", -1, "error:invalid-request", 1, 0, 0, METHOD_NONE,
         0, 0, 0},
        {"blank before a header's colon", PLAIN,
         "POST http://example.com/ HTTP/1.1\r\nContent-Length : 3\r\n\r\nabc", -1, "error:invalid-request", 1, 0,
         0, METHOD_NONE, 0, 0, 0},
        {"tab before a header's colon", PLAIN, "GET http://example.com/ HTTP/1.1\r\nA\t: b\r\n\r\n", -1,
         "error:invalid-request", 1, 0, 0, METHOD_NONE, 0, 0, 0},
        {"vertical tab before a header's colon", PLAIN,
         "POST http://example.com/ HTTP/1.1\r\nContent-Length\v: 3\r\n\r\nabc", -1, "error:invalid-request", 1, 0,
         0, METHOD_NONE, 0, 0, 0},
        {"blanks after the colon and inside a value pass", PLAIN,
         "GET http://example.com/ HTTP/1.1\r\nA:  b : c\r\nB:\td\r\n\r\n", 1, "http://example.com/", 1, 1, 0,
         METHOD_GET, 0, 0, 0},
        {"CONNECT", PLAIN, "CONNECT example.com:443 HTTP/1.0\r\n\r\n", 1, "example.com:443", 1, 0, 0, METHOD_CONNECT,
         0, 0, 0},
        {"CONNECT as HTTP/0.9 keeps 0.9", PLAIN, "CONNECT example.com:443\r\n", -1, "error:invalid-request", 0, 9, 0,
         METHOD_CONNECT, 0, 0, 0},
        {"CONNECT on an accelerator port", ACCEL_SITE, "CONNECT example.com:443 HTTP/1.0\r\n\r\n", -1,
         "error:invalid-request", 1, 0, 0, METHOD_CONNECT, 0, 0, 0},
        {"relative URL on a proxy port", PLAIN, "GET /index.html HTTP/1.0\r\n\r\n", -1, "error:invalid-request", 1,
         0, 0, METHOD_GET, 0, 0, 0},
        {"internal static path on a proxy port", PLAIN, "GET /tenvo-internal-static/icons/a.png HTTP/1.0\r\n\r\n", 1,
         "internal://cache.example/tenvo-internal-static/icons/a.png", 1, 0, 0, METHOD_GET, 1, 1, 0},
        {"default site", ACCEL_SITE, "GET /a?b HTTP/1.1\r\n" + kHost + "\r\n", 1, "http://www.example.com/a?b", 1, 1,
         0, METHOD_GET, 1, 0, 0},
        {"default site with the port's scheme", HTTPS_SITE, "GET /a HTTP/1.1\r\n\r\n", 1, "https://secure.example/a",
         1, 1, 0, METHOD_GET, 1, 0, 0},
        {"absolute URL on an accelerator cut to its path", ACCEL_SITE, "GET http://other.example/x/y HTTP/1.0\r\n\r\n",
         1, "http://www.example.com/x/y", 1, 0, 0, METHOD_GET, 1, 0, 0},
        {"absolute URL without a path on an accelerator", ACCEL_SITE, "GET http://other.example HTTP/1.0\r\n\r\n", 1,
         "http://www.example.com/", 1, 0, 0, METHOD_GET, 1, 0, 0},
        {"accelerator URL without //", ACCEL_SITE, "GET http:other HTTP/1.0\r\n\r\n", -1, "error:invalid-request", 1,
         0, 0, METHOD_GET, 0, 0, 0},
        {"cache_object URL on an accelerator used whole", ACCEL_SITE,
         "GET Cache_Object://localhost/info HTTP/1.0\r\n\r\n", 1, "Cache_Object://localhost/info", 1, 0, 0,
         METHOD_GET, 1, 0, 0},
        {"vhost drops the Host port without vport", VHOST, "GET /a HTTP/1.1\r\n" + kHost + "\r\n", 1,
         "http://h.example/a", 1, 1, 0, METHOD_GET, 1, 0, 0},
        {"vhost without Host and nothing else", VHOST, "GET /a HTTP/1.1\r\n\r\n", -1, "error:invalid-request", 1, 0,
         0, METHOD_GET, 0, 0, 0},
        {"vhost keeps an absolute URL", VHOST, "GET http://other.example/x HTTP/1.1\r\n" + kHost + "\r\n", 1,
         "http://other.example/x", 1, 1, 0, METHOD_GET, 1, 0, 0},
        {"vhost and vport keep the Host port", VHOST_VPORT, "GET /a HTTP/1.1\r\n" + kHost + "\r\n", 1,
         "http://h.example:8080/a", 1, 1, 0, METHOD_GET, 1, 0, 0},
        {"vhost and vport fill a missing Host port", VHOST_VPORT, "GET /a HTTP/1.1\r\nHost: h.example\r\n\r\n", 1,
         "http://h.example:81/a", 1, 1, 0, METHOD_GET, 1, 0, 0},
        {"vport alone: the local address", VPORT, "GET /a HTTP/1.1\r\n" + kHost + "\r\n", 1,
         "http://127.0.0.2:81/a", 1, 1, 0, METHOD_GET, 1, 0, 0},
        {"intercepted with Host", TRANSPARENT, "GET /a HTTP/1.1\r\n" + kHost + "\r\n", 1,
         "http://h.example:8080/a", 1, 1, 0, METHOD_GET, 0, 0, 1},
        {"intercepted without Host: the local address", TRANSPARENT, "GET /a HTTP/1.1\r\n\r\n", 1,
         "http://127.0.0.2:8080/a", 1, 1, 0, METHOD_GET, 0, 0, 1},
        {"HTTP/0.9 on a vhost port has no Host", VHOST, "GET /a\r\n", -1, "error:invalid-request", 0, 9, 0,
         METHOD_GET, 0, 0, 0},
        {"HTTP/0.9 trailing CRs dropped", ACCEL_SITE, "GET /a\r\r\n", 1, "http://www.example.com/a", 0, 9, 0,
         METHOD_GET, 1, 0, 0},
    };
    for (const ParseCase &c : cases) {
        // Adds the row's name to a failure, which would otherwise point at the same line for each
        // row.
        SCOPED_TRACE(c.name);
        setPort(c.port);
        setInput(c.input);
        // No row expects METHOD_ERROR or status 99, so an output the parser forgot to set fails
        // the comparison.
        RequestMethod method = METHOD_ERROR;
        int status = 99;
        char *prefix = nullptr;
        size_t line_sz = 0;
        clientHttpRequest *http = parseHttpRequest(&conn_, &method, &status, &prefix, &line_sz);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(method, c.method);
        // An incomplete request leaves no object and no prefix behind, so this row has nothing to
        // free.
        if (c.uri == nullptr) {
            EXPECT_EQ(http, nullptr);
            EXPECT_EQ(prefix, nullptr);
            continue;
        }
        ASSERT_NE(http, nullptr);
        EXPECT_STREQ(http->uri, c.uri);
        EXPECT_EQ(http->http_ver.major, c.major);
        EXPECT_EQ(http->http_ver.minor, c.minor);
        // A size of 0 in the row stands for the length of the whole input.
        EXPECT_EQ(http->req_sz, c.req_sz ? c.req_sz : c.input.size());
        EXPECT_EQ(http->conn, &conn_);
        EXPECT_EQ(http->flags.accel, (unsigned)c.accel);
        EXPECT_EQ(http->flags.internal, (unsigned)c.internal);
        EXPECT_EQ(http->flags.transparent, (unsigned)c.transparent);
        if (status == 1) {
            ASSERT_NE(prefix, nullptr);
            // The prefix is a copy of the request's bytes. Building a string from it reads up to
            // its NUL, so this also checks that the copy ends at req_sz and takes in nothing of a
            // following request.
            EXPECT_EQ(std::string(prefix), c.input.substr(0, http->req_sz));
            // The size of the first line includes its LF: with the LF at index 31 it is 32.
            EXPECT_EQ(line_sz, c.input.find('\n') + 1);
        } else {
            EXPECT_EQ(prefix, nullptr);
            // For a refused request the log shows the error name, not the text the client sent.
            EXPECT_STREQ(http->log_uri, c.uri);
        }
        // The caller owns the prefix; it is null after a refusal.
        xfree(prefix);
        release(http);
    }
    // Each request was taken out once by release(), so an entry still here was added a second time
    // or not removed.
    EXPECT_EQ(ClientActiveRequests.head, nullptr) << "every request made was entered once";
}

/* The head is first read sixteen bytes at a time for what could make it
 * ambiguous; each refused form, and each near miss that passes, is tried
 * with its bytes on every offset around those pieces. */
TEST_F(ParseFixture, AmbiguousFormsAreSeenAtEveryOffset)
{
    // A header line put behind padding of varying length. Six forms must be refused and three,
    // which come close to them, must pass.
    struct Form {
        const char *name;
        std::string line; /* a header line, or the text the head ends in */
        int status;
    } forms[] = {
        {"bare CR", "X: a\rb\r\n", -1},
        {"NUL", std::string("X: a\0b\r\n", 8), -1},
        {"folded by a blank", "X: a\r\n b\r\n", -1},
        {"folded by a tab", "X: a\r\n\tb\r\n", -1},
        {"blank before the colon", "X : a\r\n", -1},
        {"form feed before the colon", "X\f: a\r\n", -1},
        {"CR run before the LF", "X: a\r\r\n", 1},
        {"blank colon inside a value", "X: a :b\r\n", 1},
        {"plain line", "X: ab\r\n", 1},
    };
    for (const Form &f : forms) {
        // The form begins at offset 39 + pad. The bare CR in "X: a\rb" lies four bytes on, at 43 +
        // pad, so it moves from 43 to 76 and passes 48 and 64, where pieces of sixteen begin. 34
        // steps take it through each position of a piece more than twice, and put forms of several
        // bytes across a border too.
        for (size_t pad = 0; pad < 34; ++pad) {
            SCOPED_TRACE(std::string(f.name) + " after " + std::to_string(pad));
            const std::string input =
                "GET http://example.com/ HTTP/1.1\r\nP: " + std::string(pad, 'p') + "\r\n" + f.line + "\r\n";
            setPort(PLAIN);
            setInput(input);
            RequestMethod method;
            int status = 99;
            char *prefix = nullptr;
            size_t line_sz = 0;
            clientHttpRequest *http = parseHttpRequest(&conn_, &method, &status, &prefix, &line_sz);
            EXPECT_EQ(status, f.status);
            // No form expects status 0, so a missing request has already failed the check above;
            // this only keeps the lines below from using a null pointer.
            if (http == nullptr)
                continue;
            // The padding and the form sit in the headers, so an accepted request has the same URL
            // at each offset.
            EXPECT_STREQ(http->uri, f.status == 1 ? "http://example.com/" : "error:invalid-request");
            xfree(prefix);
            release(http);
        }
    }
}

// Parses one request under a limit it exceeds and then under one it just meets.
TEST_F(ParseFixture, HeaderSizeLimitCountsTheWholeRequest)
{
    Config.request_header_max_size = 64;
    // 34 bytes of request line, 7 of header name and colon, 40 of padding and 4 of line ends make
    // 85, above the limit of 64. The request line alone would fit, so the refusal shows that the
    // headers count too.
    const std::string request = "GET http://example.com/ HTTP/1.0\r\nX-Pad: " + std::string(40, 'p') + "\r\n\r\n";
    setInput(request);
    RequestMethod method;
    int status;
    char *prefix;
    size_t line_sz;
    clientHttpRequest *http = parseHttpRequest(&conn_, &method, &status, &prefix, &line_sz);
    EXPECT_EQ(status, -1);
    ASSERT_NE(http, nullptr);
    EXPECT_STREQ(http->uri, "error:request-too-large");
    EXPECT_EQ(http->req_sz, request.size()) << "an unusable request consumes what is buffered";
    release(http);

    // The limit itself is already too much: a request of 85 bytes needs a limit of 86.
    Config.request_header_max_size = (int64_t)request.size() + 1;
    // The same buffer is parsed again, as the parser does not take the bytes out of it.
    http = parseHttpRequest(&conn_, &method, &status, &prefix, &line_sz);
    EXPECT_EQ(status, 1) << "one byte below the limit passes";
    xfree(prefix);
    release(http);
}

TEST_F(ParseFixture, LogUriIsCutAndEscaped)
{
    // Keeps blanks in the URL, so the rows with a space reach the log check instead of being
    // changed or refused first.
    Config.uri_whitespace = URI_WHITESPACE_ALLOW;
    RequestMethod method;
    int status;
    char *prefix;
    size_t line_sz;
    clientHttpRequest *http = nullptr;
    /* control bytes are those of the C locale: below 0x20 and DEL; a byte
     * above DEL alone is no reason to escape */
    const struct {
        const char *path;
        const char *logged;
    } cases[] = {
        {"a\x01" "b", "http://example.com/a%01b"},
        {"a\x1f" "b", "http://example.com/a%1fb"},
        {"a\x7f" "b", "http://example.com/a%7fb"},
        {"a\xe9" "b", "http://example.com/a\xe9" "b"},
        {"a b", "http://example.com/a b"},
        /* the same bytes inside the eight-byte words of a longer URI */
        {"abcdefghijklmn\x01" "opqrstuvwxyz0123", "http://example.com/abcdefghijklmn%01opqrstuvwxyz0123"},
        {"abcdefghijklmn\x1f" "opqrstuvwxyz0123", "http://example.com/abcdefghijklmn%1fopqrstuvwxyz0123"},
        {"abcdefghijklmn\x7f" "opqrstuvwxyz0123", "http://example.com/abcdefghijklmn%7fopqrstuvwxyz0123"},
        {"abcdefghijklmn\x80\xff opqrstuvwxyz012", "http://example.com/abcdefghijklmn\x80\xff opqrstuvwxyz012"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.logged);
        setInput(std::string("GET http://example.com/") + c.path + " HTTP/1.0\r\n\r\n");
        http = parseHttpRequest(&conn_, &method, &status, &prefix, &line_sz);
        ASSERT_EQ(status, 1);
        EXPECT_STREQ(http->log_uri, c.logged);
        xfree(prefix);
        release(http);
    }

    // Long enough to pass the cut in the log: 19 + 6000 = 6019 bytes.
    const std::string path(6000, 'x');
    setInput("GET http://example.com/" + path + " HTTP/1.0\r\n\r\n");
    http = parseHttpRequest(&conn_, &method, &status, &prefix, &line_sz);
    ASSERT_EQ(status, 1);
    // The request keeps the full URL; only the copy for the log is cut.
    EXPECT_EQ(strlen(http->uri), 19 + path.size());
    EXPECT_EQ(strlen(http->log_uri), 4096u);
    xfree(prefix);
    release(http);
}

// parseHttpRequestAbort makes a request without reading the buffered text, so that an error reply
// has something to belong to.
TEST_F(ParseFixture, AbortTakesEverythingBufferedAndSpeaksHttp10)
{
    // Two lines, the second without an end, 21 bytes in all. The size must cover both, or the rest
    // would be taken for another request.
    setInput("garbage\r\nmore garbage");
    clientHttpRequest *http = parseHttpRequestAbort(&conn_, "error:request-too-large");
    EXPECT_EQ(http->req_sz, conn_.in.offset);
    EXPECT_STREQ(http->uri, "error:request-too-large");
    EXPECT_STREQ(http->log_uri, "error:request-too-large");
    EXPECT_EQ(http->http_ver.major, 1u) << "a reply to 0.x would carry no status line";
    EXPECT_EQ(http->http_ver.minor, 0u);
    // An aborted request joins the active list like a parsed one, so it needs the same release.
    EXPECT_EQ(ClientActiveRequests.head, &http->active);
    release(http);
}

TEST(RequestTextMasked, CredentialHeaders)
{
    // Credential headers in mixed forms: lower case, a blank before the colon, and a Cookie value
    // that goes on in a folded line. "Cookies" and "X-Cookie" only contain the name and must stay,
    // so names are compared whole.
    const std::string request =
        "GET http://example.com/ HTTP/1.1\r\n"
        "Host: example.com\r\n"
        "Authorization: Basic dXNlcjpwYXNz\r\n"
        "proxy-authorization : Basic c2VjcmV0\r\n"
        "Cookie: session=abc;\r\n"
        "\tfolded=def\r\n"
        "Cookies: not-a-cookie\r\n"
        "X-Cookie: kept\r\n"
        "\r\n";
    struct {
        // 0 keeps the header's name and puts *** in place of its value; 1 takes the header out.
        // Either way a folded line goes with the header it continues.
        int leave_out;
        const char *expected;
    } cases[] = {
        {0, "GET http://example.com/ HTTP/1.1\r\n"
            "Host: example.com\r\n"
            "Authorization: ***\r\n"
            "proxy-authorization : ***\r\n"
            "Cookie: ***\r\n"
            "Cookies: not-a-cookie\r\n"
            "X-Cookie: kept\r\n"
            "\r\n"},
        {1, "GET http://example.com/ HTTP/1.1\r\n"
            "Host: example.com\r\n"
            "Cookies: not-a-cookie\r\n"
            "X-Cookie: kept\r\n"
            "\r\n"},
    };
    for (const auto &c : cases) {
        // The result is a new string that the caller frees.
        char *text = clientRequestTextMasked(request.data(), request.size(), c.leave_out);
        EXPECT_STREQ(text, c.expected) << "leave_out " << c.leave_out;
        xfree(text);
    }
}

// Covers a last line without an end, a NUL within the text, a credential header with no value and
// an empty text.
TEST(RequestTextMasked, EdgesOfTheText)
{
    struct {
        // Holds the length itself, because one input has a NUL in the middle. The masked text
        // stops at that NUL, so the Cookie text after it does not appear at all.
        std::string in;
        // An empty value is masked as well: "Authorization:" becomes "Authorization: ***", so the
        // output does not tell that nothing was there.
        const char *masked;
    } cases[] = {
        {"Authorization: x\r\n", "Authorization: x\r\n"}, /* the first line is the request line */
        {"GET / HTTP/1.0\nCookie: a=b", "GET / HTTP/1.0\nCookie: ***"},
        {BYTES("GET / HTTP/1.0\r\nX: a\0Cookie: secret\r\n"), "GET / HTTP/1.0\r\nX: a"},
        {"GET / HTTP/1.0\r\nAuthorization:\r\n\r\n", "GET / HTTP/1.0\r\nAuthorization: ***\r\n\r\n"},
        {"", ""},
    };
    for (const auto &c : cases) {
        char *text = clientRequestTextMasked(c.in.data(), c.in.size(), 0);
        EXPECT_STREQ(text, c.masked);
        xfree(text);
    }
    // A null pointer with length 0 counts as empty text, and the result is still an allocated
    // string to free.
    char *text = clientRequestTextMasked(nullptr, 0, 1);
    EXPECT_STREQ(text, "");
    xfree(text);
}

// POST and PUT need a length of 0 or more, whatever request_entities says: PUT with -1 fails even
// with the setting on. GET and HEAD fail with a length above 0, and the setting lifts that, as the
// two GET rows with 10 show. DELETE may carry a body without it.
TEST(ContentLengthCheck, MethodsAndEntities)
{
    msgtest::msgModulesInit();
    struct {
        RequestMethod method;
        int64_t clen;
        int entities;
        int ok;
    } cases[] = {
        {METHOD_POST, -1, 0, 0}, {METHOD_POST, 0, 0, 1}, {METHOD_PUT, -1, 1, 0}, {METHOD_PUT, 10, 0, 1},
        {METHOD_GET, 10, 0, 0},  {METHOD_GET, 0, 0, 1},  {METHOD_GET, 10, 1, 1}, {METHOD_HEAD, 1, 0, 0},
        {METHOD_GET, -1, 0, 1},  {METHOD_DELETE, 5, 0, 1},
    };
    for (const auto &c : cases) {
        // The link taken here is the only one, so the unlink at the end of the round frees the
        // request.
        request_t *r = requestLink(requestCreate(c.method, PROTO_HTTP, "/"));
        r->content_length = c.clen;
        // Read from the global settings during the check, so it has to be set before the call.
        Config.request_entities = c.entities;
        EXPECT_EQ(clientCheckContentLength(r), c.ok) << RequestMethodStr[c.method] << " " << c.clen;
        requestUnlink(r);
    }
    // Back to off, because Config outlives this test and the last row run need not have left it
    // so.
    Config.request_entities = 0;
}

} // namespace
