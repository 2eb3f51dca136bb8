/*
 * Client bytes reach the request parser in whatever pieces the network
 * delivers.  The stream is fed to a connection buffer in pieces, cut into
 * requests the way the read loop cuts it (leading white space dropped, each
 * parsed request's bytes removed), and every request is taken through the
 * URL and header parsers.  Whatever the split: an incomplete request makes
 * nothing, a complete one lies within the buffer and its prefix is those
 * bytes with no NUL among them, an unusable one takes the whole buffer and
 * names an "error:" URI, log URIs are bounded and printable, and the text
 * shown for a request never keeps a credential header.
 *
 * Input: a settings byte (port kind, header limit, version rules), a seed
 * for the split points, then the stream.
 */
#include <arpa/inet.h>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"

#include "HttpRequest.h"
#include "cbdata.h"
#include "client_side.h"
#include "settings.h"
#include "url.h"
#include "util.h"

static void
check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

static void
release(clientHttpRequest *http)
{
    dlinkDelete(&http->active, &ClientActiveRequests);
    xfree(http->uri);
    xfree(http->log_uri);
    cbdataFree(http);
}

/* No line after the first names a credential header. */
static void
checkLeftOut(const char *text)
{
    const char *line = strchr(text, '\n');
    while (line) {
        ++line;
        static const char *const names[] = {"authorization", "proxy-authorization", "cookie"};
        const char *colon = strchr(line, ':');
        const char *eol = strchr(line, '\n');
        if (line[0] != ' ' && line[0] != '\t' && colon && (!eol || colon < eol)) {
            size_t n = (size_t)(colon - line);
            while (n > 0 && (line[n - 1] == ' ' || line[n - 1] == '\t'))
                --n;
            for (const char *name : names)
                check(!(n == strlen(name) && strncasecmp(line, name, n) == 0));
        }
        line = eol;
    }
}

static void
takeRequest(ConnStateData *conn, clientHttpRequest *http, RequestMethod method, int status, char *prefix,
            size_t line_sz)
{
    check(http->req_sz > 0 && http->req_sz <= conn->in.offset);
    check(strlen(http->log_uri) <= 4096);
    for (const unsigned char *c = (const unsigned char *)http->log_uri; *c; c++)
        check(!iscntrl(*c));
    if (status < 0) {
        check(prefix == nullptr);
        check(http->req_sz == conn->in.offset);
        check(strncmp(http->uri, "error:", 6) == 0);
        check(http->http_ver.major == 1 || (http->http_ver.major == 0 && http->http_ver.minor == 9));
        char *shown = clientRequestTextMasked(conn->in.buf, conn->in.offset, 1);
        checkLeftOut(shown);
        xfree(shown);
        return;
    }
    check(prefix != nullptr && strlen(prefix) == http->req_sz);
    check(memcmp(prefix, conn->in.buf, http->req_sz) == 0);
    check(line_sz > 0 && line_sz <= http->req_sz && prefix[line_sz - 1] == '\n');
    check(method != METHOD_NONE);
    char *masked = clientRequestTextMasked(prefix, http->req_sz, 0);
    check(strlen(masked) <= http->req_sz + 4 * (http->req_sz / 8 + 1));
    xfree(masked);
    request_t *r = urlParse(method, http->uri);
    if (r) {
        requestLink(r);
        if (http->http_ver.major != 0)
            (void)httpRequestParseHeader(r, prefix + line_sz);
        (void)urlCanonicalClean(r);
        requestUnlink(r);
    }
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        fuzzInitOnce();
        cbdataInit();
        urlInitialize();
        Config.visible_hostname = const_cast<char *>("cache.example");
        ready = true;
    }
    if (size < 2)
        return 0;
    const uint8_t s = data[0];
    uint32_t seed = data[1] * 2654435761u + 1;
    data += 2;
    size -= 2;

    static http_port_list port;
    memset(&port, 0, sizeof(port));
    port.accel = s & 1;
    port.vhost = (s >> 1) & 1;
    port.vport = (s >> 2) & 1 ? 81 : 0;
    port.transparent = (s >> 3) & 1;
    port.defaultsite = (s >> 4) & 1 ? const_cast<char *>("www.example.com") : nullptr;
    Config.request_header_max_size = (s >> 5) & 1 ? 64 : 64 * 1024;
    Config.global_internal_static = (s >> 6) & 1;
    Config.relaxed_header_parser = (s >> 7) & 1;
    Config.check_hostnames = 1;
    Config.uri_whitespace = URI_WHITESPACE_STRIP;

    ConnStateData conn;
    memset(&conn, 0, sizeof(conn));
    conn.fd = -1;
    conn.port = &port;
    conn.me.sin_addr.s_addr = htonl(0x7f000002);
    conn.me.sin_port = htons(8080);
    conn.in.buf = static_cast<char *>(memAllocBuf(4096, &conn.in.size));

    size_t fed = 0;
    while (fed < size) {
        seed = seed * 1103515245u + 12345u;
        size_t piece = 1 + (seed >> 16) % 97;
        if (piece > size - fed)
            piece = size - fed;
        /* The reader's buffer: doubled when full, never beyond the header limit's reach. */
        while (conn.in.size - conn.in.offset - 1 < piece)
            conn.in.buf = static_cast<char *>(memReallocBuf(conn.in.buf, conn.in.size * 2, &conn.in.size));
        memcpy(conn.in.buf + conn.in.offset, data + fed, piece);
        conn.in.offset += piece;
        conn.in.buf[conn.in.offset] = '\0';
        fed += piece;

        while (conn.in.offset > 0) {
            size_t skip = 0;
            while (skip < conn.in.offset && conn.in.buf[skip] != '\0' && strchr(" \t\r\n\v\f", conn.in.buf[skip]))
                ++skip;
            conn.in.offset -= skip;
            memmove(conn.in.buf, conn.in.buf + skip, conn.in.offset + 1);
            if (conn.in.offset == 0)
                break;
            RequestMethod method;
            int status;
            char *prefix = nullptr;
            size_t line_sz = 0;
            clientHttpRequest *http = parseHttpRequest(&conn, &method, &status, &prefix, &line_sz);
            if (http == nullptr) {
                check(status == 0 && prefix == nullptr);
                if (conn.in.offset >= (size_t)Config.request_header_max_size) {
                    http = parseHttpRequestAbort(&conn, "error:request-too-large");
                    check(http->req_sz == conn.in.offset);
                    release(http);
                    conn.in.offset = 0;
                    conn.in.buf[0] = '\0';
                }
                break;
            }
            check(status == 1 || status == -1);
            check(http->conn == &conn);
            takeRequest(&conn, http, method, status, prefix, line_sz);
            const size_t used = http->req_sz;
            conn.in.offset -= used;
            memmove(conn.in.buf, conn.in.buf + used, conn.in.offset + 1);
            xfree(prefix);
            release(http);
        }
    }
    memFreeBuf(conn.in.size, conn.in.buf);
    check(ClientActiveRequests.head == nullptr);
    return 0;
}
