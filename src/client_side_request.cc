/*
 * Reading requests from client connections: the read handler cuts the
 * byte stream into requests, parseHttpRequest reads one request line and
 * header block, and every request that cannot be served is answered with
 * an error page through the store, like any other reply.
 */
#include "client_side.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <string>

#include "HttpHeader.h"
#include "HttpHeaderTools.h"
#include "HttpMsg.h"
#include "HttpRequest.h"
#include "MemBuf.h"
#include "Packer.h"
#include "byte_counters.h"
#include "cache_cf.h"
#include "cbdata.h"
#include "comm.h"
#include "comm_select.h"
#include "debug.h"
#include "errorpage.h"
#include "fd.h"
#include "globals.h"
#include "internal.h"
#include "mem.h"
#include "rfc1738.h"
#include "stat.h"
#include "store.h"
#include "tools.h"
#include "util.h"

/* Longest log URI kept for a request. */
#define MAX_LOG_URI 4096

/* Request text */

char *
clientRequestTextMasked(const char *text, size_t len, int leave_out)
{
    return httpHeaderTextMasked(text, len, leave_out, 1);
}

/* A parsed request for the cache log, credential values masked. */
static void
clientDumpRequest(const char *title, request_t *request)
{
    if (request == nullptr)
        return;
    char *text = httpRequestTextMasked(request, 1);
    debug(33, 1) ("%s\n%s\n", title, text);
    xfree(text);
}

/*
 * Where the version word of a request line begins, or null when the line
 * has none (an HTTP/0.9 request).  line_end is the LF ending the line;
 * data_end the end of the buffered bytes.
 */
/* isspace of the C locale, in line: it runs over every request line. */
static inline int
isSpaceC(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

static const char *
clientFindVersionToken(const char *buf, const char *line_end, const char *data_end)
{
    const char *end = line_end;
    while (end > buf && isSpaceC(end[-1]))
        --end;
    const char *t = end;
    while (t > buf && !isSpaceC(t[-1]))
        --t;
    if (t == buf)
        return nullptr;
    if (data_end - (t - 1) <= 8)
        return nullptr;
    /* "HTTP/" in any case: "x | 0x20" is a letter's lower case, and no other byte gives it */
    if (end - t < 5 || (t[0] | 0x20) != 'h' || (t[1] | 0x20) != 't' || (t[2] | 0x20) != 't' ||
        (t[3] | 0x20) != 'p' || t[4] != '/')
        return nullptr;
    return t;
}

/*
 * The size of the first request in buf: its line and, for HTTP/1.x, its
 * header block; 0 while it is incomplete.
 */
static size_t
clientRequestSize(const char *buf, size_t len, const char **version_p, size_t *req_line_sz_p)
{
    const char *lf = static_cast<const char *>(memchr(buf, '\n', len));
    if (lf == nullptr)
        return 0;
    const size_t req_line_sz = (size_t)(lf - buf) + 1;
    if (req_line_sz_p)
        *req_line_sz_p = req_line_sz;
    const char *version = clientFindVersionToken(buf, lf, buf + len);
    if (version_p)
        *version_p = version;
    if (version == nullptr)
        return req_line_sz;
    const size_t hdr_sz = headersEnd(buf + req_line_sz, len - req_line_sz);
    if (hdr_sz == 0)
        return 0;
    return req_line_sz + hdr_sz;
}

/*
 * Why a request head (line and header block, req_sz bytes) could be framed
 * differently by the next parser in the chain, or null when it could not.
 * The header parser tolerates these forms in replies, but a request that
 * one hop reads as carrying a header (a length, a coding) and another as
 * not is how a second request is smuggled past this one: refused.
 */
static const char *
clientRequestHeadAmbiguous(const char *head, size_t req_sz, size_t req_line_sz)
{
    const char *end = head + req_sz;
    /* CRs just before an LF only end the line, for every reader; one
     * inside a line ends it for some readers and not for others */
    for (const char *cr = static_cast<const char *>(memchr(head, '\r', req_sz)); cr;
         cr = static_cast<const char *>(memchr(cr, '\r', (size_t)(end - cr)))) {
        while (cr < end && *cr == '\r')
            ++cr;
        if (cr == end || *cr != '\n')
            return "a CR not followed by LF";
    }
    for (const char *line = head + req_line_sz; line < end;) {
        const char *lf = static_cast<const char *>(memchr(line, '\n', (size_t)(end - line)));
        const char *line_end = lf ? lf : end;
        if (line < line_end && (*line == ' ' || *line == '\t'))
            return "a folded header line";
        const char *colon = static_cast<const char *>(memchr(line, ':', (size_t)(line_end - line)));
        if (colon && colon > line &&
            (colon[-1] == ' ' || colon[-1] == '\t' || colon[-1] == '\v' || colon[-1] == '\f'))
            return "white space before the colon of a header name";
        line = lf ? lf + 1 : end;
    }
    return nullptr;
}

/*
 * Whether a request head (line and header block, req_sz bytes) certainly
 * holds no NUL and nothing clientRequestHeadAmbiguous refuses: every CR is
 * just before an LF, no line after the request line starts with a blank,
 * and no colon follows white space.  Sixteen bytes at a time, where the
 * processor has the instructions; it runs over every request.  Only an
 * answer of 1 counts: a head it is not sure about (a CR run, " :" in a
 * value) is looked at again byte by byte.
 */
static int
clientRequestHeadPlain(const char *head, size_t req_sz)
{
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i lf_byte = _mm_set1_epi8('\n');
    const __m128i cr_byte = _mm_set1_epi8('\r');
    const __m128i colon_byte = _mm_set1_epi8(':');
    const __m128i sp_byte = _mm_set1_epi8(' ');
    const __m128i ht_byte = _mm_set1_epi8('\t');
    const __m128i vt_byte = _mm_set1_epi8('\v');
    const __m128i ff_byte = _mm_set1_epi8('\f');
    unsigned cr_last = 0; /* 1: the piece before ended in a CR */
    unsigned lf_last = 0; /* 1: ... in an LF */
    unsigned ws_last = 0; /* 1: ... in white space */
    for (size_t off = 0; off < req_sz; off += 16) {
        __m128i v;
        unsigned valid = 0xffffu;
        if (req_sz - off >= 16) {
            v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(head + off));
        } else {
            char tail[16] = {};
            memcpy(tail, head + off, req_sz - off);
            v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(tail));
            valid = (1u << (req_sz - off)) - 1;
        }
        auto bits = [&v](__m128i c) { return (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, c)); };
        const unsigned lf = bits(lf_byte);
        const unsigned cr = bits(cr_byte);
        const unsigned ws = bits(sp_byte) | bits(ht_byte) | bits(vt_byte) | bits(ff_byte);
        if (bits(zero) & valid)
            return 0;
        /* a CR whose next byte is no LF, the last piece's last CR among them */
        if ((cr & ~(lf >> 1) & 0x7fffu) || (cr_last && !(lf & 1u)))
            return 0;
        /* a blank or tab just after an LF: a folded line */
        if (ws & (lf << 1 | lf_last))
            return 0;
        /* a colon after white space */
        if (bits(colon_byte) & (ws << 1 | ws_last))
            return 0;
        cr_last = cr >> 15 & 1u;
        lf_last = lf >> 15 & 1u;
        ws_last = ws >> 15 & 1u;
    }
    /* a CR as the head's last byte */
    return !(cr_last && req_sz % 16 == 0);
#else
    (void)head;
    (void)req_sz;
    return 0;
#endif
}

/* "HTTP/" major "." minor, digits only, up to the end of the word. */
static int
clientParseVersion(const char *t, HttpVersion *ver)
{
    const char *p = t + 5;
    unsigned long major = 0, minor = 0;
    int digits = 0;
    for (; isdigit((unsigned char)*p); p++, digits++)
        if (digits < 9)
            major = major * 10 + (unsigned long)(*p - '0');
    if (digits == 0 || digits > 9 || *p != '.')
        return 0;
    ++p;
    digits = 0;
    for (; isdigit((unsigned char)*p); p++, digits++)
        if (digits < 9)
            minor = minor * 10 + (unsigned long)(*p - '0');
    if (digits == 0 || digits > 9 || !(*p == '\0' || isspace((unsigned char)*p)))
        return 0;
    ver->major = (unsigned int)major;
    ver->minor = (unsigned int)minor;
    return 1;
}

/* Requests in progress */

static clientHttpRequest *
clientHttpRequestCreate(ConnStateData *conn, size_t req_sz)
{
    /* Pool records come zeroed: every field not set here starts empty. */
    clientHttpRequest *http = cbdataAlloc(clientHttpRequest);
    http->conn = conn;
    http->req_sz = req_sz;
    http->start = current_time;
    http->range_iter.boundary = StringNull;
    dlinkAdd(http, &http->active, &ClientActiveRequests);
    return http;
}

/*
 * Whether any of the len bytes of text is a control character of the C
 * locale (below 0x20, or DEL).  Eight bytes at a time: it runs over every
 * request's URI.  Both word tests are exact for whether some byte matches.
 */
static int
textHasCntl(const char *text, size_t len)
{
    const uint64_t ones = UINT64_C(0x0101010101010101);
    const uint64_t highs = UINT64_C(0x8080808080808080);
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t x;
        memcpy(&x, text + i, 8);
        const uint64_t del = x ^ (ones * 0x7f);
        if ((((x - ones * 0x20) & ~x) | ((del - ones) & ~del)) & highs)
            return 1;
    }
    for (; i < len; i++) {
        const unsigned char c = (unsigned char)text[i];
        if (c < 0x20 || c == 0x7f)
            return 1;
    }
    return 0;
}

/* uri (len characters) cut to the log limit, control characters escaped;
 * *kept_size the size it was made with. */
static char *
clientLogUri(const char *uri, size_t len, size_t *kept_size)
{
    const int has_ctrl = textHasCntl(uri, len);
    const char *text = has_ctrl ? rfc1738_escape_unescaped(uri) : uri;
    const size_t n = has_ctrl ? strnlen(text, MAX_LOG_URI) : std::min(len, (size_t)MAX_LOG_URI);
    char *log_uri = static_cast<char *>(xmallocKept(n + 1));
    memcpy(log_uri, text, n);
    log_uri[n] = '\0';
    *kept_size = n + 1;
    return log_uri;
}

clientHttpRequest *
parseHttpRequestAbort(ConnStateData *conn, const char *uri)
{
    clientHttpRequest *http = clientHttpRequestCreate(conn, conn->in.offset);
    /* Replies to 0.x requests carry no status line: an unusable request is answered as 1.0. */
    http->http_ver.major = 1;
    http->http_ver.minor = 0;
    http->uri = xstrdup(uri);
    http->log_uri = xstrdup(uri);
    return http;
}

/* URL rebuilding */

/* "scheme://host[:port]path" for rebuilt URLs. */
static std::string
clientBuildUrl(const ConnStateData *conn, const std::string &host, int port, const char *path)
{
    const char *scheme = conn->port && conn->port->protocol ? conn->port->protocol : "http";
    std::string url = std::string(scheme) + "://" + host;
    if (port > 0)
        url += ":" + std::to_string(port);
    url += path;
    return url;
}

/* The Host header of the raw header block: its name, and its port or 0. */
static int
clientHostHeader(const char *req_hdr, std::string *host, int *port)
{
    *port = 0;
    if (req_hdr == nullptr)
        return 0;
    const char *h = mime_get_header(req_hdr, "Host");
    if (h == nullptr)
        return 0;
    std::string v(h);
    const size_t colon = v.find(':');
    if (colon != std::string::npos) {
        const char *p = v.c_str() + colon + 1;
        long n = 0;
        for (; isdigit((unsigned char)*p) && n <= 65535; p++)
            n = n * 10 + (*p - '0');
        *port = n > 0 && n <= 65535 ? (int)n : 0;
        v.resize(colon);
    }
    *host = v;
    return 1;
}

static void
clientInternalRewrite(clientHttpRequest *http, const char *path, std::string *uri)
{
    *uri = internalStoreUri("", path);
    http->flags.accel = 1;
    http->flags.internal = 1;
    debug(33, 5) ("INTERNAL REWRITE: '%s'\n", uri->c_str());
}

/*
 * The absolute URL of a request that did not send one, in *uri; left
 * empty when the request line's URL is used as it is.  -1: no URL can be
 * made.
 */
static int
clientRebuildUrl(clientHttpRequest *http, RequestMethod method, const char *url, const char *req_hdr,
                 std::string *uri)
{
    ConnStateData *conn = http->conn;
    const http_port_list *port = conn->port;
    const int accel = port && port->accel;
    uri->clear();
    if (method == METHOD_CONNECT) {
        if (http->http_ver.major == 0) {
            debug(33, 1) ("parseHttpRequest: Invalid HTTP version\n");
            return -1;
        }
        if (accel) {
            debug(33, 1) ("parseHttpRequest: CONNECT not valid in accelerator mode\n");
            return -1;
        }
        return 0;
    }
    if (url[0] == '/' && Config.global_internal_static && internalCheck(url)) {
        clientInternalRewrite(http, url, uri);
        return 0;
    }
    std::string host;
    int host_port = 0;
    if (url[0] == '/' && port && port->transparent) {
        static int pmtu_noticed = 0;
        http->flags.transparent = 1;
        if (Config.httpd_accel_no_pmtu_disc && !pmtu_noticed) {
            debug(33, 1) ("Notice: httpd_accel_no_pmtu_disc not supported on your platform\n");
            pmtu_noticed = 1;
        }
        int have_host = clientHostHeader(req_hdr, &host, &host_port) && !host.empty();
        if (!have_host) {
            if (!conn->transparent && clientNatLookup(conn) == 0)
                conn->transparent = 1;
            if (conn->transparent) {
                host = inet_ntoa(conn->me.sin_addr);
                host_port = ntohs(conn->me.sin_port);
                have_host = 1;
            }
        }
        if (!have_host) {
            if (internalCheck(url)) {
                clientInternalRewrite(http, url, uri);
                return 0;
            }
            return -1;
        }
        *uri = clientBuildUrl(conn, host, host_port, url);
        debug(33, 5) ("TRANSPARENT REWRITE: '%s'\n", uri->c_str());
        return 0;
    }
    if (url[0] != '/' && !accel)
        return 0;
    http->flags.accel = 1;
    const char *path = url;
    if (url[0] != '/') {
        if (port->vhost)
            return 0;
        if (strncasecmp(url, "cache_object://", 15) == 0)
            return 0;
        const char *slashes = strstr(url, "//");
        if (slashes == nullptr)
            return -1;
        path = strchr(slashes + 2, '/');
        if (path == nullptr)
            path = "/";
    }
    if (port && port->vhost && clientHostHeader(req_hdr, &host, &host_port) && !host.empty()) {
        if (port->vport) {
            if (host_port == 0)
                host_port = port->vport > 0 ? port->vport : ntohs(conn->me.sin_port);
            *uri = clientBuildUrl(conn, host, host_port, path);
        } else {
            *uri = clientBuildUrl(conn, host, 0, path);
        }
        debug(33, 5) ("VHOST REWRITE: '%s'\n", uri->c_str());
    } else if (port && port->defaultsite) {
        *uri = clientBuildUrl(conn, port->defaultsite, 0, path);
        debug(33, 5) ("DEFAULTSITE REWRITE: '%s'\n", uri->c_str());
    } else if (port && port->vport) {
        const int vport = port->vport > 0 ? port->vport : ntohs(conn->me.sin_port);
        *uri = clientBuildUrl(conn, inet_ntoa(conn->me.sin_addr), vport, path);
        debug(33, 5) ("VPORT REWRITE: '%s'\n", uri->c_str());
    } else if (internalCheck(path)) {
        clientInternalRewrite(http, path, uri);
    } else {
        return -1;
    }
    return 0;
}

/* Parsing one request */

/*
 * An unusable request.  Its reply keeps HTTP/0.9 (no status line) only
 * when the request line was read as a 0.9 request, a known method and a
 * URL; anything else is answered as 1.0, so that a client speaking 1.x
 * never gets a bare page.
 */
static clientHttpRequest *
parseHttpRequestRefuse(ConnStateData *conn, const char *uri, HttpVersion ver, int line_read)
{
    clientHttpRequest *http = parseHttpRequestAbort(conn, uri);
    if (line_read && ver.major == 0 && ver.minor == 9)
        http->http_ver = ver;
    return http;
}

clientHttpRequest *
parseHttpRequest(ConnStateData *conn, RequestMethod *method_p, int *status, char **prefix_p, size_t *req_line_sz_p)
{
    *method_p = METHOD_NONE;
    *status = -1;
    *prefix_p = nullptr;
    *req_line_sz_p = 0;
    const char *buf = conn->in.buf;
    const size_t len = conn->in.offset;
    HttpVersion ver = {1, 0};

    const char *version = nullptr;
    size_t req_line_sz = 0; /* stays 0 while the request line has no LF */
    const size_t req_sz = clientRequestSize(buf, len, &version, &req_line_sz);
    *req_line_sz_p = req_line_sz;
    if (req_sz == 0) {
        if (req_line_sz == 0)
            debug(33, 5) ("Incomplete request, waiting for end of request line\n");
        else
            debug(33, 5) ("Incomplete request, waiting for end of headers\n");
        *status = 0;
        return nullptr;
    }
    if (version == nullptr) {
        debug(33, 3) ("parseHttpRequest: Missing HTTP identifier\n");
        ver.major = 0;
        ver.minor = 9;
    } else if (!clientParseVersion(version, &ver)) {
        debug(33, 3) ("parseHttpRequest: Invalid HTTP identifier.\n");
        return parseHttpRequestRefuse(conn, "error:invalid-http-ident", ver, 0);
    }

    /* clientReadRequest frees it by this size, from http->req_sz */
    char *inbuf = static_cast<char *>(xmallocKept(req_sz + 1));
    memcpy(inbuf, buf, req_sz);
    inbuf[req_sz] = '\0';
    if ((int64_t)req_sz >= Config.request_header_max_size) {
        debug(33, 5) ("parseHttpRequest: Too large request\n");
        xfree(inbuf);
        return parseHttpRequestRefuse(conn, "error:request-too-large", ver, 0);
    }
    if (!clientRequestHeadPlain(inbuf, req_sz)) {
        /* A NUL would hide everything after it from the header parser (a Content-Length among it). */
        if (memchr(inbuf, '\0', req_sz) != nullptr) {
            debug(33, 1) ("parseHttpRequest: Requestheader contains NULL characters\n");
            xfree(inbuf);
            return parseHttpRequestRefuse(conn, "error:invalid-request", ver, 0);
        }
        if (const char *why = clientRequestHeadAmbiguous(inbuf, req_sz, req_line_sz)) {
            debug(33, 1) ("parseHttpRequest: Request header holds %s\n", why);
            xfree(inbuf);
            return parseHttpRequestRefuse(conn, "error:invalid-request", ver, 0);
        }
    }

    const size_t method_len = strcspn(inbuf, " \t\r\n");
    if (method_len == 0) {
        debug(33, 1) ("parseHttpRequest: Can't get request method\n");
        xfree(inbuf);
        return parseHttpRequestRefuse(conn, "error:invalid-request", ver, 0);
    }
    const char saved = inbuf[method_len];
    inbuf[method_len] = '\0';
    const RequestMethod method = method_len < 64 ? urlParseMethod(inbuf) : METHOD_NONE;
    if (method == METHOD_NONE) {
        debug(33, 1) ("parseHttpRequest: Unsupported method '%s'\n", inbuf);
        xfree(inbuf);
        return parseHttpRequestRefuse(conn, "error:unsupported-request-method", ver, 0);
    }
    inbuf[method_len] = saved;
    *method_p = method;

    /* The URL: after the method, up to the version word or the end of the line. */
    const char *line_end = inbuf + req_line_sz - 1; /* the LF */
    char *url = inbuf + method_len;
    while (url < line_end && (*url == ' ' || *url == '\t'))
        ++url;
    const char *url_end;
    if (version != nullptr) {
        url_end = inbuf + (version - buf);
        while (url_end > inbuf && isSpaceC(url_end[-1]))
            --url_end;
    } else {
        url_end = line_end;
        while (url_end > url && url_end[-1] == '\r')
            --url_end;
    }
    if (url >= url_end) {
        debug(33, 1) ("parseHttpRequest: Missing URL\n");
        xfree(inbuf);
        return parseHttpRequestRefuse(conn, "error:missing-url", ver, 0);
    }
    /* the URL ends in place while it is read, the byte after it put back
     * then: the request's text stays whole for its error page and log */
    const size_t url_len = (size_t)(url_end - url);
    char *const url_term = url + url_len;
    const char url_next = *url_term;
    *url_term = '\0';
    const char *req_hdr = version != nullptr ? inbuf + req_line_sz : nullptr;

    clientHttpRequest *http = clientHttpRequestCreate(conn, req_sz);
    http->http_ver = ver;
    std::string uri;
    if (clientRebuildUrl(http, method, url, req_hdr, &uri) < 0) {
        /* Freed by the connection: it is not queued yet. */
        dlinkDelete(&http->active, &ClientActiveRequests);
        cbdataFree(http);
        xfree(inbuf);
        return parseHttpRequestRefuse(conn, "error:invalid-request", ver, 1);
    }
    http->uri = xstrdupKeptSized(uri.empty() ? url : uri.c_str(), &http->uri_kept_size);
    http->log_uri = clientLogUri(http->uri, uri.empty() ? url_len : uri.size(), &http->log_uri_kept_size);
    *url_term = url_next;
    debug(33, 5) ("parseHttpRequest: Complete request received\n");
    *prefix_p = inbuf;
    *status = 1;
    return http;
}

/* Admission and the pieces of it the parser needs */

int
clientCheckContentLength(request_t *r)
{
    switch (r->method) {
    case METHOD_PUT:
    case METHOD_POST:
        return r->content_length >= 0;
    case METHOD_GET:
    case METHOD_HEAD:
        return Config.request_entities || r->content_length <= 0;
    default:
        return 1;
    }
}

void
clientSetKeepaliveFlag(clientHttpRequest *http)
{
    request_t *request = http->request;
    const HttpVersion v10 = {1, 0};
    debug(33, 3) ("clientSetKeepaliveFlag: http_ver = %d.%d\n", (int)request->http_ver.major,
                  (int)request->http_ver.minor);
    debug(33, 3) ("clientSetKeepaliveFlag: method = %s\n", RequestMethodStr[request->method]);
    if (httpMsgIsPersistent(v10, &request->header))
        request->flags.keepalive = 1;
}

/* The read loop */

/*
 * Answers the request with an error page through the store.  request (not
 * yet the request's own) goes to the error state; request_hdrs, owned, is
 * the raw text shown for an unusable request.
 */
static void
clientParseRefuse(clientHttpRequest *http, RequestMethod method, err_type type, HttpStatus status,
                  request_t *request, char *request_hdrs)
{
    ErrorState *err = errorCon(type, status, request);
    err->src_addr = http->conn->peer.sin_addr;
    if (request == nullptr)
        err->url = xstrdup(http->uri);
    err->request_hdrs = request_hdrs;
    http->al.http.code = err->http_status;
    http->log_type = LOG_TCP_DENIED;
    http->entry = clientCreateStoreEntry(http, method, null_request_flags);
    errorAppendEntry(http->entry, err);
}

/* A request from urlParse that nobody linked yet. */
static void
clientDropRequest(request_t *request)
{
    requestUnlink(requestLink(request));
}

/* Queues a request taken from the front of the buffer. */
static void
clientQueueRequest(ConnStateData *conn, clientHttpRequest *http)
{
    const size_t used = http->req_sz < conn->in.offset ? http->req_sz : conn->in.offset;
    conn->in.offset -= used;
    if (conn->in.offset > 0)
        memmove(conn->in.buf, conn->in.buf + used, conn->in.offset);
    conn->in.buf[conn->in.offset] = '\0';
    dlinkAddTail(http, &http->node, &conn->reqs);
    conn->nrequests++;
    commSetTimeout(conn->fd, (int)Config.client_lifetime, clientLifetimeTimeout, http);
}

/*
 * The steps after a request was cut from the buffer; 1 when the loop may
 * go on to the next request.  prefix (owned) is the request's line and
 * header block; raw the buffered text of an unusable request.
 */
static int
clientProcessRequest(ConnStateData *conn, clientHttpRequest *http, RequestMethod method, int status,
                     char *prefix, size_t req_line_sz, const std::string &raw)
{
    const int fd = conn->fd;
    if (status < 0) {
        debug(33, 1) ("clientReadRequest: FD %d (%s:%d) Invalid Request\n", fd, fd_table[fd].ipaddr,
                      (int)fd_table[fd].remote_port);
        clientParseRefuse(http, method, ERR_INVALID_REQ, 400, nullptr,
                          clientRequestTextMasked(raw.data(), raw.size(), 1));
        return 0;
    }
    request_t *request = urlParse(method, http->uri);
    if (request == nullptr) {
        debug(33, 5) ("Invalid URL: %s\n", http->uri);
        clientParseRefuse(http, method, ERR_INVALID_URL, 400, nullptr, nullptr);
        return 0;
    }
    /* the block's size is known from cutting the request off the buffer */
    if (http->http_ver.major != 0 &&
        !httpRequestParseHeaderSized(request, prefix + req_line_sz, http->req_sz - req_line_sz)) {
        char *masked = clientRequestTextMasked(prefix, strlen(prefix), 0);
        debug(33, 1) ("Failed to parse request headers: %s\n%s\n", http->uri, masked);
        xfree(masked);
        clientDropRequest(request);
        clientParseRefuse(http, method, ERR_INVALID_URL, 400, nullptr, nullptr);
        return 0;
    }
    int uri_replaced = 0;
    if (request->protocol == PROTO_CACHE_OBJECT) {
        /* the management password goes with the request, never into the
         * entry's URL or the logs */
        const char *path = strBuf(request->urlpath);
        if (const char *at = path ? strchr(path, '@') : nullptr) {
            xfree(request->cachemgr_passwd);
            request->cachemgr_passwd = xstrdup(at + 1);
            String cut = StringNull;
            stringLimitInit(&cut, path, (int)(at - path));
            stringClean(&request->urlpath);
            request->urlpath = cut;
            safe_free(request->canonical);
            xfree(http->uri);
            http->uri = xstrdup(urlCanonical(request));
            http->uri_kept_size = 0;
            uri_replaced = 1;
        }
    }
    /*
     * The log shows the canonical URL without a password or query.  The
     * usual request names its URL that way already, and the log URI made
     * from the URI as sent stands: when the canonical URL reads the same
     * and has no login and no query to cut, and the log URI is shorter
     * than the 4095 characters the canonical URL is cut to.
     */
    const char *canonical = urlCanonical(request);
    if (uri_replaced || *request->login || strcmp(canonical, http->uri) != 0 ||
        (Config.strip_query_terms && strchr(canonical, '?')) || strlen(http->log_uri) >= MAX_LOG_URI - 1) {
        xfree(http->log_uri);
        const char *clean = urlCanonicalClean(request);
        http->log_uri = clientLogUri(clean, strlen(clean), &http->log_uri_kept_size);
    }
    if (!http->flags.internal && internalCheck(strBuf(request->urlpath)) &&
        (internalHostnameIs(request->host) ||
         (Config.global_internal_static && internalStaticCheck(strBuf(request->urlpath))))) {
        std::string store_uri = internalStoreUri("", strBuf(request->urlpath));
        request_t *internal = urlParse(method, store_uri.data());
        if (internal) {
            http->flags.internal = 1;
            httpHeaderAppend(&internal->header, &request->header);
            clientDropRequest(request);
            request = internal;
        }
    }
    if (conn->port && conn->port->urlgroup)
        request->urlgroup = xstrdup(conn->port->urlgroup);
    request->flags.accelerated = http->flags.accel;
    request->flags.transparent = http->flags.transparent;
    request->flags.internal = http->flags.internal;
    /* the mask answers for the many requests without a body */
    request->content_length = CBIT_TEST(request->header.mask, HDR_CONTENT_LENGTH)
                                  ? httpHeaderGetSize(&request->header, HDR_CONTENT_LENGTH)
                                  : -1;
    request->client_addr = conn->peer.sin_addr;
    request->client_port = ntohs(conn->peer.sin_port);
    request->my_addr = conn->me.sin_addr;
    request->my_port = ntohs(conn->me.sin_port);
    request->http_ver = http->http_ver;
    if (!urlCheckRequest(request) || httpHeaderHas(&request->header, HDR_TRANSFER_ENCODING)) {
        request->flags.keepalive = 0;
        clientParseRefuse(http, request->method, ERR_UNSUP_REQ, 501, request, nullptr);
        return 0;
    }
    if (!clientCheckContentLength(request)) {
        clientParseRefuse(http, request->method, ERR_INVALID_REQ, 411, request, nullptr);
        return 0;
    }
    http->request = requestLink(request);
    http->orig_request = requestLink(request);
    clientSetKeepaliveFlag(http);
    if (request->content_length > 0) {
        conn->body.size_left = request->content_length;
        request->body_reader = clientReadBody;
        request->body_reader_data = conn;
        cbdataLock(conn);
        if (clientRequestBodyTooLarge(request->content_length)) {
            clientParseRefuse(http, METHOD_NONE, ERR_TOO_BIG, 413, request, nullptr);
            return 0;
        }
    }
    if (request->method == METHOD_CONNECT) {
        if (conn->reqs.head && conn->reqs.head->data == http) {
            clientCheckFollowXForwardedFor(http);
        } else {
            debug(33, 1) ("WARNING: pipelined CONNECT request seen from %s\n", inet_ntoa(conn->peer.sin_addr));
            const clientHttpRequest *prev = conn->reqs.head ? static_cast<clientHttpRequest *>(conn->reqs.head->data) : nullptr;
            clientDumpRequest("Previous request:", prev ? prev->request : nullptr);
            clientDumpRequest("This request:", request);
        }
        return 0;
    }
    clientCheckFollowXForwardedFor(http);
    return 1;
}

/* Whether what is buffered could still be served: a whole request, or nothing but the pending body. */
static int
clientBufferHoldsRequest(const ConnStateData *conn)
{
    size_t skip = 0;
    while (skip < conn->in.offset && strchr(" \t\r\n\v\f", conn->in.buf[skip]) && conn->in.buf[skip] != '\0')
        ++skip;
    if (skip == conn->in.offset)
        return 1;
    return clientRequestSize(conn->in.buf + skip, conn->in.offset - skip, nullptr, nullptr) > 0;
}

static void
clientParseRequests(ConnStateData *conn)
{
    const int fd = conn->fd;
    while (conn->in.offset > 0 && conn->body.size_left == 0) {
        /* behind a CONNECT the bytes are the tunnel's: kept as they came, read no further */
        const dlink_node *head = conn->reqs.head;
        const clientHttpRequest *first = head ? static_cast<const clientHttpRequest *>(head->data) : nullptr;
        if (first && first->request && first->request->method == METHOD_CONNECT) {
            conn->defer.until = tenvo_curtime + 100;
            break;
        }
        size_t skip = 0;
        while (skip < conn->in.offset && conn->in.buf[skip] != '\0' && strchr(" \t\r\n\v\f", conn->in.buf[skip]))
            ++skip;
        if (skip > 0) {
            conn->in.offset -= skip;
            memmove(conn->in.buf, conn->in.buf + skip, conn->in.offset);
            conn->in.buf[conn->in.offset] = '\0';
        }
        if (conn->in.offset == 0)
            break;
        int nrequests = 0;
        for (dlink_node *n = conn->reqs.head; n; n = n->next)
            nrequests++;
        if (nrequests >= (Config.pipeline_prefetch ? 2 : 1)) {
            debug(33, 3) ("clientReadRequest: FD %d max concurrent requests reached\n", fd);
            debug(33, 5) ("clientReadRequest: FD %d defering new request until one is done\n", fd);
            conn->defer.until = tenvo_curtime + 100;
            break;
        }
        if (nrequests == 0)
            fdNoteFixed(fd, "Reading next request");

        RequestMethod method;
        int status;
        char *prefix = nullptr;
        size_t req_line_sz = 0;
        clientHttpRequest *http = parseHttpRequest(conn, &method, &status, &prefix, &req_line_sz);
        if (http == nullptr) {
            if (conn->in.offset >= (size_t)Config.request_header_max_size) {
                debug(33, 1) ("Request header is too large (%d bytes)\n", (int)conn->in.offset);
                debug(33, 1) ("Config 'request_header_max_size'= %ld bytes.\n", (long)Config.request_header_max_size);
                http = parseHttpRequestAbort(conn, "error:request-too-large");
                clientQueueRequest(conn, http);
                clientParseRefuse(http, METHOD_NONE, ERR_TOO_BIG, 413, nullptr, nullptr);
            }
            break;
        }
        /* An unusable request's text goes on its error page, after the buffer dropped it. */
        std::string raw;
        if (status < 0)
            raw.assign(conn->in.buf, http->req_sz < conn->in.offset ? http->req_sz : conn->in.offset);
        /* parseHttpRequest made the prefix as xmallocKept(req_sz + 1); the
         * request may be gone once processed */
        const size_t prefix_size = prefix != nullptr ? http->req_sz + 1 : 0;
        clientQueueRequest(conn, http);
        const int go_on = clientProcessRequest(conn, http, method, status, prefix, req_line_sz, raw);
        xfreeKeptSized(prefix, prefix_size);
        if (!go_on)
            break;
        if (!cbdataValid(conn))
            break;
    }
}

void
clientReadRequest(int fd, void *data)
{
    ConnStateData *conn = cbdataCast(ConnStateData, data);
    tassert_or_return(fd == conn->fd);
    size_t room = conn->in.size - conn->in.offset - 1;
    /* A pending body is paced by its reader: the buffer grows only for request headers. */
    if (room == 0 && conn->body.size_left == 0 &&
        (int64_t)conn->in.size < Config.request_header_max_size + CLIENT_SOCK_SZ) {
        conn->in.buf = static_cast<char *>(memReallocBuf(conn->in.buf, conn->in.size * 2, &conn->in.size));
        debug(33, 2) ("growing request buffer: offset=%ld size=%ld\n", (long)conn->in.offset, (long)conn->in.size);
        room = conn->in.size - conn->in.offset - 1;
    }
    if (room > 0) {
        statCounter.syscalls.sock.reads++;
        errno = 0;
        const int size = fd_table[fd].read_method(fd, conn->in.buf + conn->in.offset,
                                                  room > INT32_MAX ? INT32_MAX : (int)room);
        if (size > 0) {
            fd_bytes(fd, size, FD_READ);
            kb_incr(&statCounter.client_http.kbytes_in, (size_t)size);
            conn->in.offset += (size_t)size;
            conn->in.buf[conn->in.offset] = '\0';
        } else if (size == 0) {
            if (conn->reqs.head == nullptr && conn->in.offset == 0) {
                debug(33, 4) ("clientReadRequest: FD %d closed\n", fd);
                comm_close(fd);
                return;
            }
            if (!Config.half_closed_clients) {
                debug(33, 3) ("clientReadRequest: FD %d aborted (half_closed_clients disabled)\n", fd);
                comm_close(fd);
                return;
            }
            fd_table[fd].flags.socket_eof = 1;
            conn->defer.until = tenvo_curtime + 1;
            conn->defer.n++;
            fdNoteFixed(fd, "half-closed");
        } else if (ignoreErrno(errno)) {
            if (conn->in.offset == 0)
                debug(50, 2) ("clientReadRequest: FD %d: no data to process (%s)\n", fd, xstrerror());
        } else {
            debug(50, 2) ("clientReadRequest: FD %d: %s\n", fd, xstrerror());
            comm_close(fd);
            return;
        }
    }

    cbdataLock(conn);
    if (conn->in.offset > 0 && conn->body.callback != nullptr) {
        clientProcessBody(conn);
        if (!cbdataValid(conn)) {
            cbdataUnlock(conn);
            return;
        }
    }
    clientParseRequests(conn);
    /* A reader set meanwhile took the connection over (a CONNECT tunnel). */
    CommIoHandler *reader = fd_table[fd].read_handler;
    if (cbdataValid(conn) && reader && reader != clientReadRequest) {
        cbdataUnlock(conn);
        return;
    }
    if (cbdataValid(conn)) {
        /*
         * At end of file the buffer is still served when it holds whole
         * requests (queued behind an answer in progress) or exactly the
         * body being read; a partial request can never complete.
         */
        const int body_only = conn->body.size_left > 0 && conn->in.offset == (size_t)conn->body.size_left;
        const int serveable = conn->body.size_left == 0 && clientBufferHoldsRequest(conn);
        if (!fd_table[fd].flags.socket_eof || body_only || serveable) {
            commSetSelect(fd, COMM_SELECT_READ, clientReadRequest, conn, 0);
        } else {
            debug(33, 3) ("clientReadRequest: FD %d aborted, partial request\n", fd);
            comm_close(fd);
        }
    }
    cbdataUnlock(conn);
}

int
clientReadDefer(int fd, void *data)
{
    ConnStateData *conn = cbdataCast(ConnStateData, data);
    int defer;
    if (conn->body.size_left && !fd_table[fd].flags.socket_eof)
        defer = conn->in.offset + 1 >= conn->in.size;
    else
        defer = conn->defer.until > tenvo_curtime;
    if (defer)
        commDeferFD(fd);
    return defer;
}
