/*
 * Header parsing: a browser request's header block alone, the whole
 * request with its URL as the client side takes it apart, and a whole
 * origin reply.
 */
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "HttpHeader.h"
#include "HttpHeaderTools.h"
#include "HttpReply.h"
#include "HttpRequest.h"
#include "MemPool.h"
#include "cbdata.h"
#include "debug.h"
#include "globals.h"
#include "mem.h"
#include "url.h"

namespace {

/* A browser's request: its request line, then a 536-byte header block
 * (the fields and the empty line that ends them). */
const char RequestLine[] = "GET http://www.example.com/articles/2026/12/proxy-caching.html HTTP/1.1\r\n";

const char RequestHeaders[] =
    "Host: www.example.com\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
    "Accept-Language: en-GB,en;q=0.7,de;q=0.3\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Referer: http://www.example.com/articles/\r\n"
    "Connection: keep-alive\r\n"
    "Cookie: session=8f3a9c2e71b04d5a; theme=dark; lang=en\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "If-Modified-Since: Sat, 26 Dec 2026 10:15:00 GMT\r\n"
    "Cache-Control: max-age=0\r\n"
    "Pragma: no-cache\r\n"
    "DNT: 1\r\n"
    "\r\n";

/* An origin's reply: status line, header block and empty line, 414 bytes. */
const char Reply[] =
    "HTTP/1.1 200 OK\r\n"
    "Date: Sun, 27 Dec 2026 22:41:07 GMT\r\n"
    "Server: Apache/2.4.58 (Unix) OpenSSL/3.0\r\n"
    "Last-Modified: Sat, 26 Dec 2026 10:15:00 GMT\r\n"
    "ETag: \"5e0c-62b8a1f3c4d801\"\r\n"
    "Accept-Ranges: bytes\r\n"
    "Content-Length: 24076\r\n"
    "Cache-Control: max-age=3600, public\r\n"
    "Expires: Sun, 27 Dec 2026 23:41:07 GMT\r\n"
    "Vary: Accept-Encoding\r\n"
    "Keep-Alive: timeout=5, max=100\r\n"
    "Connection: Keep-Alive\r\n"
    "Content-Type: text/html; charset=UTF-8\r\n"
    "\r\n";

void
setUp(benchmark::State &state)
{
    static bool done = false;
    if (!done) {
        done = true;
        _db_init(nullptr, "ALL,0");
        memInit();
        cbdataInit();
        httpHeaderInitModule();
        httpReplyInitModule();
        urlInitialize();
        /* the pools as the proxy runs them: "memory_pools on", 5 MB idle */
        Config.memory_pools = 1;
        Config.memory_pools_limit = 5 << 20;
        memConfigure();
    }
    Config.check_hostnames = 1;
    Config.allow_underscore = 1;
    Config.uri_whitespace = URI_WHITESPACE_STRIP;
    Config.strip_query_terms = 1;
    Config.relaxed_header_parser = 1;
    Config.vary_ignore_expire = 0;
    Config.append_domain = nullptr;
    if (strlen(RequestHeaders) != 536 || strlen(Reply) != 414)
        state.SkipWithError("the sample messages are not of their stated sizes");
}

void
BM_HeaderBlock(benchmark::State &state)
{
    setUp(state);
    const char *start = RequestHeaders;
    const char *end = start + strlen(RequestHeaders) - 2; /* before the empty line */
    for (auto _ : state) {
        HttpHeader hdr;
        httpHeaderInit(&hdr, hoRequest);
        if (!httpHeaderParse(&hdr, start, end))
            state.SkipWithError("the header block did not parse");
        benchmark::DoNotOptimize(hdr.len);
        httpHeaderClean(&hdr);
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)strlen(RequestHeaders));
}
BENCHMARK(BM_HeaderBlock);

/*
 * The client side's road: the request line ends at the first LF, the
 * header block at the empty line; the request is copied, its method and
 * URL taken from the line, the URL parsed into a request and the header
 * block parsed into it.
 */
void
BM_WholeRequest(benchmark::State &state)
{
    setUp(state);
    const std::string buffered = std::string(RequestLine) + RequestHeaders;
    for (auto _ : state) {
        const char *buf = buffered.data();
        const size_t len = buffered.size();
        const char *lf = (const char *)memchr(buf, '\n', len);
        const size_t req_sz = headersEnd(buf, len);
        if (!lf || !req_sz) {
            state.SkipWithError("no request found");
            break;
        }
        char *copy = (char *)xmalloc(req_sz + 1);
        memcpy(copy, buf, req_sz);
        copy[req_sz] = '\0';
        char *line_end = copy + (lf - buf);
        *line_end = '\0';
        char *sp = strpbrk(copy, " \t");
        *sp = '\0';
        const RequestMethod method = urlParseMethod(copy);
        char *url = sp + 1;
        char *version = strrchr(url, ' ');
        *version = '\0';
        request_t *req = urlParse(method, url);
        if (!req || !httpRequestParseHeader(req, line_end + 1))
            state.SkipWithError("the request did not parse");
        benchmark::DoNotOptimize(req);
        requestUnlink(requestLink(req));
        xfree(copy);
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)buffered.size());
}
BENCHMARK(BM_WholeRequest);

void
BM_WholeReply(benchmark::State &state)
{
    setUp(state);
    const size_t len = strlen(Reply);
    HttpReply *rep = httpReplyCreate();
    for (auto _ : state) {
        if (!httpReplyParse(rep, Reply, (ssize_t)len))
            state.SkipWithError("the reply did not parse");
        benchmark::DoNotOptimize(rep->content_length);
    }
    httpReplyDestroy(rep);
    state.SetBytesProcessed(state.iterations() * (int64_t)len);
}
BENCHMARK(BM_WholeReply);

} // namespace
