#include "http.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "Array.h"
#include "HttpHdrCc.h"
#include "HttpHdrRange.h"
#include "HttpHeader.h"
#include "HttpHeaderTools.h"
#include "HttpReply.h"
#include "HttpRequest.h"
#include "MemBuf.h"
#include "Packer.h"
#include "acl.h"
#include "authenticate.h"
#include "base64.h"
#include "cache_cf.h"
#include "cbdata.h"
#include "client_side.h"
#include "comm.h"
#include "current_time.h"
#include "debug.h"
#include "delay_pools.h"
#include "errorpage.h"
#include "event.h"
#include "fd.h"
#include "forward.h"
#include "globals.h"
#include "mem.h"
#include "neighbors.h"
#include "pconn.h"
#include "refresh.h"
#include "rfc1123.h"
#include "rfc1738.h"
#include "settings.h"
#include "stat.h"
#include "store.h"
#include "store_report.h"
#include "tools.h"
#include "util.h"

/*
 * One buffer serves every server read: its contents live only within one
 * call of the read handler.
 */
#define HTTP_READ_BUF_SZ 32768
static char httpReadBuf[HTTP_READ_BUF_SZ];

/* The size of the request-body chunks read from the client. */
#define HTTP_BODY_CHUNK_SZ 8192

static CommIoHandler httpReadReply;
static CommIoHandler httpTimeout;
static CommIoHandler httpStateFree;
static CommWriteCallback httpSendComplete;
static CommWriteCallback httpSendRequestEntry;
static BodyReadCallback httpRequestBodyHandler;
static EVH httpRequestBodyHandler2;
static void httpSendRequest(HttpStateData *httpState);
static void httpSendRequestEntryDone(int fd, HttpStateData *httpState);
static size_t httpProcessReplyHeader(HttpStateData *httpState, const char *buf, size_t size);

static HttpReply *
httpStateReply(const HttpStateData *httpState)
{
    return httpState->entry->mem_obj->reply;
}

/* Records err on the forwarding state; dont_retry when the request cannot
 * be sent again. */
static void
httpFail(HttpStateData *httpState, err_type type, HttpStatus status, int xerrno, int dont_retry)
{
    ErrorState *err = errorCon(type, status, httpState->fwd->request);
    err->xerrno = xerrno;
    fwdFail(httpState->fwd, err);
    if (dont_retry)
        httpState->fwd->flags.dont_retry = 1;
}

int
httpCachable(RequestMethod method)
{
    /* replies to other methods are never stored */
    return method == METHOD_GET || method == METHOD_HEAD;
}

/* ---- the request ---- */

void
httpStart(FwdState *fwd)
{
    tassert_or_return(fwd && fwd->entry && fwd->request && fwd->server_fd >= 0);
    request_t *orig_req = fwd->request;
    StoreEntry *entry = fwd->entry;
    const int fd = fwd->server_fd;
    debug(11, 3) ("httpStart: \"%s %s\"\n", RequestMethodStr[orig_req->method], storeUrl(entry));
    HttpStateData *httpState = cbdataAlloc(HttpStateData);
    storeLockObject(entry);
    httpState->entry = entry;
    httpState->fwd = fwd;
    httpState->fd = fd;
    httpState->peer = fwdStateServerPeer(fwd);
    if (peer *p = httpState->peer) {
        /* toward a neighbour the request names the object as the neighbour expects it */
        request_t *proxy_req = requestCreate(orig_req->method, orig_req->protocol,
            p->options.originserver ? strBuf(orig_req->urlpath) : storeUrl(entry));
        xstrncpy(proxy_req->host, p->host ? p->host : "", sizeof(proxy_req->host));
        proxy_req->port = p->http_port;
        proxy_req->flags = orig_req->flags;
        proxy_req->lastmod = orig_req->lastmod;
        proxy_req->flags.proxying = 1;
        proxy_req->peer_login = orig_req->peer_login;
        proxy_req->peer_domain = orig_req->peer_domain;
        httpState->request = requestLink(proxy_req);
        httpState->orig_request = requestLink(orig_req);
        /* what a proxy-only neighbour gives is passed on, not kept */
        if (p->options.proxy_only)
            storeReleaseRequest(entry);
        if (p->options.no_delay) {
            tassert(!delayIsNoDelay(fd));
            delaySetNoDelay(fd);
        }
    } else {
        httpState->request = requestLink(orig_req);
        httpState->orig_request = requestLink(orig_req);
    }
    comm_add_close_handler(fd, httpStateFree, httpState);
    statCounter.server.all.requests++;
    statCounter.server.http.requests++;
    httpSendRequest(httpState);
}

/* Whether to ask p for a persistent connection, from how it answered before. */
static int
httpPeerKeepalive(const peer *p)
{
    if (p->stats.n_keepalives_sent < 10)
        return 1;
    return (double)p->stats.n_keepalives_recv / (double)p->stats.n_keepalives_sent > 0.5;
}

static void
httpSendRequest(HttpStateData *httpState)
{
    const int fd = httpState->fd;
    request_t *req = httpState->request;
    peer *p = httpState->peer;
    debug(11, 5) ("httpSendRequest: FD %d: httpState %p.\n", fd, httpState);
    commSetTimeout(fd, (int)Config.client_lifetime, httpTimeout, httpState);
    /* a reply may come while the body is still being sent */
    commSetSelect(fd, COMM_SELECT_READ, httpReadReply, httpState, 0);
    CommWriteCallback *sendHeaderDone = httpState->orig_request->body_reader ? httpSendRequestEntry : httpSendComplete;
    if (!p) {
        httpState->flags.proxying = 0;
        httpState->flags.originpeer = 0;
    } else if (p->options.originserver) {
        httpState->flags.originpeer = 1;
    } else {
        httpState->flags.proxying = 1;
    }
    if (!Config.server_persistent_connections)
        httpState->flags.keepalive = 0;
    else if (!p)
        httpState->flags.keepalive = 1;
    else
        httpState->flags.keepalive = httpPeerKeepalive(p) ? 1 : 0;
    if (p) {
        if (neighborType(p, req) == PEER_SIBLING && !p->options.allow_miss)
            httpState->flags.only_if_cached = 1;
        /* 0 off, 1 on, 2 automatic */
        httpState->flags.front_end_https = p->front_end_https < 0 ? 2 : (p->front_end_https ? 1 : 0);
    }
    MemBuf mb;
    memBufDefInit(&mb);
    httpBuildRequestPrefix(req, httpState->orig_request, httpState->entry, &mb, httpState->flags);
    if (req->flags.pinned)
        httpState->flags.keepalive = 1;
    if (do_debug(11, 6)) {
        /* the request may carry credentials for the origin or a peer */
        char *shown = httpHeaderTextMasked(mb.buf ? mb.buf : "", (size_t)mb.size, 0, 1);
        debug(11, 6) ("httpSendRequest: FD %d:\n%s\n", fd, shown);
        xfree(shown);
    }
    /* the requests of one pass reach the server together */
    comm_write_mbuf_pass_end(fd, &mb, sendHeaderDone, httpState);
}

/*
 * Where the forwarded fields go.  A miss writes its lines straight into the
 * request's buffer; a tunnel, or a request that header_access rules may
 * still change, gets them as a header set.  The rules of what is forwarded
 * are written once, in httpBuildRequestFields, for both.
 */
struct HttpFieldSink;

struct HttpFieldSinkOps {
    /* a field of this id and text; value[len] is its terminator; plain: the
     * text is this cache's own and holds no CR and no LF */
    void (*put)(HttpFieldSink *sink, HttpHeaderId id, const char *value, size_t len, bool plain);
    /* a copy of one of the client's fields */
    void (*copy)(HttpFieldSink *sink, const HttpHeaderEntry *e);
};

struct HttpFieldSink {
    const HttpFieldSinkOps *ops;
    HttpHeader *hdr;       /* the header-set kind */
    MemBuf *mb;            /* the buffer kind */
    HttpHeaderMask mask;   /* the ids written so far: the rules ask for them */
};

static void
httpSinkPutToHeader(HttpFieldSink *sink, HttpHeaderId id, const char *value, size_t, bool)
{
    httpHeaderAddEntry(sink->hdr, httpHeaderEntryCreate(id, nullptr, value));
}

static void
httpSinkCopyToHeader(HttpFieldSink *sink, const HttpHeaderEntry *e)
{
    httpHeaderAddEntry(sink->hdr, httpHeaderEntryClone(e));
}

/* The most a header set's text holds: a longer text is cut there, as an
 * entry of a set would cut it, so both kinds send the same bytes. */
static const size_t HttpFieldTextMax = 65534;

/* One line as a header set packs it: each CR and LF of the value is sent as
 * a blank, so that no value can end its line early.  A value known to hold
 * neither (plain) is not searched for them. */
static void
httpSinkLine(MemBuf *mb, const char *name, size_t nlen, const char *value, size_t len, bool plain)
{
    nlen = std::min(nlen, HttpFieldTextMax);
    len = std::min(len, HttpFieldTextMax);
    const size_t n = nlen + len + 4;
    char *v;
    /* the usual line goes straight into the room the buffer has; the byte
     * behind the content stays for the NUL */
    if (mb->buf && !mb->stolen && (size_t)mb->size + n < (size_t)mb->capacity) {
        char *line = mb->buf + mb->size;
        if (nlen)
            memcpy(line, name, nlen);
        line[nlen] = ':';
        line[nlen + 1] = ' ';
        v = line + nlen + 2;
        if (len)
            memcpy(v, value, len);
        v[len] = '\r';
        v[len + 1] = '\n';
        mb->size += (mb_size_t)n;
        mb->buf[mb->size] = '\0';
    } else {
        if (nlen)
            memBufAppend(mb, name, (mb_size_t)nlen);
        memBufAppend(mb, ": ", 2);
        if (len)
            memBufAppend(mb, value, (mb_size_t)len);
        memBufAppend(mb, "\r\n", 2);
        v = mb->buf + mb->size - len - 2;
    }
    if (!plain && len && (memchr(v, '\r', len) || memchr(v, '\n', len)))
        for (size_t i = 0; i < len; i++)
            if (v[i] == '\r' || v[i] == '\n')
                v[i] = ' ';
}

static void
httpSinkPutToBuffer(HttpFieldSink *sink, HttpHeaderId id, const char *value, size_t len, bool plain)
{
    /* the table's name carries its length; the table exists once any
     * request has been parsed, and this one was */
    if (Headers && id >= 0 && id < HDR_OTHER) {
        const String &name = Headers[id].name;
        httpSinkLine(sink->mb, strBuf(name), (size_t)strLen(name), value, len, plain);
        return;
    }
    const char *name = httpHeaderNameById(id);
    httpSinkLine(sink->mb, name, strlen(name), value, len, plain);
}

static void
httpSinkCopyToBuffer(HttpFieldSink *sink, const HttpHeaderEntry *e)
{
    const char *value = strBuf(e->value);
    /* a value still borrowed from its parse is known to be free of line
     * ends when the parse marked it plain */
    const bool plain = e->plain && e->value.size == 0;
    httpSinkLine(sink->mb, strBuf(e->name), (size_t)strLen(e->name), value ? value : "",
        value ? (size_t)strLen(e->value) : 0, plain);
}

static const HttpFieldSinkOps HttpSinkToHeader = {httpSinkPutToHeader, httpSinkCopyToHeader};
static const HttpFieldSinkOps HttpSinkToBuffer = {httpSinkPutToBuffer, httpSinkCopyToBuffer};

static void
httpSinkInit(HttpFieldSink *sink, const HttpFieldSinkOps *ops, HttpHeader *hdr, MemBuf *mb)
{
    sink->ops = ops;
    sink->hdr = hdr;
    sink->mb = mb;
    httpHeaderMaskInit(&sink->mask, 0);
}

static void
httpSinkPutLen(HttpFieldSink *sink, HttpHeaderId id, const char *value, size_t len)
{
    CBIT_SET(sink->mask, id);
    sink->ops->put(sink, id, value, len, false);
}

/* A text of this cache's own making: no CR, no LF. */
static void
httpSinkPutPlain(HttpFieldSink *sink, HttpHeaderId id, const char *value, size_t len)
{
    CBIT_SET(sink->mask, id);
    sink->ops->put(sink, id, value, len, true);
}

static void
httpSinkPut(HttpFieldSink *sink, HttpHeaderId id, const char *value)
{
    httpSinkPutLen(sink, id, value, strlen(value));
}

static void
httpSinkCopy(HttpFieldSink *sink, const HttpHeaderEntry *e)
{
    CBIT_SET(sink->mask, e->id);
    sink->ops->copy(sink, e);
}

static bool
httpSinkHas(const HttpFieldSink *sink, HttpHeaderId id)
{
    return CBIT_TEST(sink->mask, id);
}

static void httpBuildRequestFields(request_t *request, request_t *orig_request, StoreEntry *entry, HttpFieldSink *out,
                                   http_state_flags flags);

size_t
httpBuildRequestPrefix(request_t *request, request_t *orig_request, StoreEntry *entry, MemBuf *mb, http_state_flags flags)
{
    tassert_or_return_val(request && orig_request && mb, 0);
    const mb_size_t offset = mb->size;
    /* put together by hand: a formatted print costs more than the rest of the line */
    const char *method = RequestMethodStr[request->method];
    const size_t mlen = strlen(method);
    const char *path = strLen(request->urlpath) ? strBuf(request->urlpath) : "/";
    const size_t plen = strLen(request->urlpath) ? (size_t)strLen(request->urlpath) : 1;
    static const char version[] = " HTTP/1.0\r\n";
    const size_t n = mlen + 1 + plen + sizeof(version) - 1;
    if (mb->buf && !mb->stolen && (size_t)mb->size + n < (size_t)mb->capacity) {
        /* straight into the room the buffer has, the NUL behind it kept */
        char *line = mb->buf + mb->size;
        memcpy(line, method, mlen);
        line[mlen] = ' ';
        memcpy(line + mlen + 1, path, plen);
        memcpy(line + mlen + 1 + plen, version, sizeof(version));
        mb->size += (mb_size_t)n;
    } else {
        memBufAppend(mb, method, (mb_size_t)mlen);
        memBufAppend(mb, " ", 1);
        memBufAppend(mb, path, (mb_size_t)plen);
        memBufAppend(mb, version, (mb_size_t)(sizeof(version) - 1));
    }
    bool auth_in_header;
    if (httpHdrMangleRulesConfigured()) {
        /* the rules may drop or rewrite any field: they work on a set */
        auth_in_header = httpPackRequestHeader(request, orig_request, entry, mb, flags) != 0;
    } else {
        HttpFieldSink sink;
        httpSinkInit(&sink, &HttpSinkToBuffer, nullptr, mb);
        httpBuildRequestFields(request, orig_request, entry, &sink, flags);
        auth_in_header = httpSinkHas(&sink, HDR_AUTHORIZATION);
    }
    if (request->flags.connection_auth && request->flags.pinned)
        request->flags.auth_sent = 1;
    else
        request->flags.auth_sent = auth_in_header ? 1 : 0;
    memBufAppend(mb, "\r\n", 2);
    return (size_t)(mb->size - offset);
}

int
httpPackRequestHeader(request_t *request, request_t *orig_request, StoreEntry *entry, MemBuf *mb, http_state_flags flags)
{
    tassert_or_return_val(request && orig_request && mb, 0);
    HttpHeader hdr;
    httpBuildRequestHeader(request, orig_request, entry, &hdr, flags);
    const int auth = httpHeaderHas(&hdr, HDR_AUTHORIZATION) ? 1 : 0;
    Packer p;
    packerToMemInit(&p, mb);
    httpHeaderPackInto(&hdr, &p);
    packerClean(&p);
    httpHeaderClean(&hdr);
    return auth;
}

/* The Host value of one host and port: the host, and ":port" unless the
 * port is the protocol's default. */
struct HttpHostItem {
    char host[sizeof(request_t::host)];
    unsigned short port;
    bool with_port;
    /* host, colon, five digits and terminator */
    char text[sizeof(request_t::host) + 7];
    size_t len;
    bool plain;                     /* no CR or LF in the host */
    bool made;
};

/*
 * The item for orig_request, made again only when its host or port text
 * differs from the last request's: a cache in front of a few origins sends
 * the same Host request after request.
 */
static const HttpHostItem *
httpHostItem(const request_t *orig_request)
{
    static HttpHostItem last;
    const bool with_port = orig_request->port != urlDefaultPort(orig_request->protocol);
    const char *host = orig_request->host;
    if (last.made && last.with_port == with_port && (!with_port || last.port == orig_request->port) &&
        strcmp(last.host, host) == 0)
        return &last;
    const size_t hl = strnlen(host, sizeof(last.host) - 1);
    memcpy(last.host, host, hl);
    last.host[hl] = '\0';
    memcpy(last.text, host, hl);
    size_t n = hl;
    if (with_port) {
        const char *digits = xitoa((int)orig_request->port);
        const size_t dl = strnlen(digits, 5);
        last.text[n++] = ':';
        memcpy(last.text + n, digits, dl);
        n += dl;
    }
    last.text[n] = '\0';
    last.len = n;
    last.port = orig_request->port;
    last.with_port = with_port;
    last.plain = !memchr(last.host, '\r', hl) && !memchr(last.host, '\n', hl);
    last.made = true;
    return &last;
}

/* The value of a Host header naming orig_request's host, with its port when
 * that is not the protocol's default. */
static void
httpPutHost(HttpFieldSink *out, const request_t *orig_request)
{
    const HttpHostItem *item = httpHostItem(orig_request);
    if (item->plain)
        httpSinkPutPlain(out, HDR_HOST, item->text, item->len);
    else
        httpSinkPutLen(out, HDR_HOST, item->text, item->len);
}

/* An IPv4 address in dotted decimal, as inet_ntoa writes it, into buf;
 * its length. */
static size_t
httpAddrText(struct in_addr addr, char (&buf)[INET_ADDRSTRLEN])
{
    const unsigned char *b = reinterpret_cast<const unsigned char *>(&addr.s_addr);
    char *t = buf;
    for (int i = 0; i < 4; i++) {
        if (i)
            *t++ = '.';
        const unsigned v = b[i];
        if (v >= 100)
            *t++ = (char)('0' + v / 100);
        if (v >= 10)
            *t++ = (char)('0' + v / 10 % 10);
        *t++ = (char)('0' + v % 10);
    }
    *t = '\0';
    return (size_t)(t - buf);
}

/* The text of the last client address forwarded for: a client's requests
 * come one after another. */
struct HttpAddrItem {
    struct in_addr addr;
    char text[INET_ADDRSTRLEN];
    size_t len;
    bool made;
};

static const HttpAddrItem *
httpAddrItem(struct in_addr addr)
{
    static HttpAddrItem last;
    if (!last.made || last.addr.s_addr != addr.s_addr) {
        last.len = httpAddrText(addr, last.text);
        last.addr = addr;
        last.made = true;
    }
    return &last;
}

/*
 * Adds id with the list the client sent under it and item at its end.  Most
 * requests bring no such list: the item then goes in as it is, without a
 * joined copy first.
 */
static void
httpPutListWith(HttpFieldSink *out, const HttpHeader *hdr_in, HttpHeaderId id, const char *item, size_t item_len,
                bool item_plain)
{
    if (!httpHeaderHas(hdr_in, id)) {
        if (item_plain)
            httpSinkPutPlain(out, id, item, item_len);
        else
            httpSinkPutLen(out, id, item, item_len);
        return;
    }
    String list = httpHeaderGetList(hdr_in, id);
    if (!strLen(list)) {
        httpSinkPut(out, id, item);
    } else {
        strListAdd(&list, item, ',');
        httpSinkPutLen(out, id, strBuf(list), (size_t)strLen(list));
    }
    stringClean(&list);
}

/* Adds id with "Basic " and the Base64 of text. */
static void
httpPutBasic(HttpFieldSink *out, HttpHeaderId id, const char *text)
{
    MemBuf mb;
    memBufDefInit(&mb);
    memBufPrintf(&mb, "Basic %s", base64_encode(text));
    httpSinkPutLen(out, id, mb.buf ? mb.buf : "", (size_t)mb.size);
    memBufClean(&mb);
}

/* The credentials the external ACL helper gave, as Basic; 0 when it gave none. */
static int
httpPutExternalCredentials(HttpFieldSink *out, HttpHeaderId id, const request_t *orig_request)
{
    if (!orig_request->extacl_user || !orig_request->extacl_passwd)
        return 0;
    /* built to its full length: a fixed buffer cut long credentials and
     * sent the neighbour a login that was never given */
    const std::string login = std::string(orig_request->extacl_user) + ":" + orig_request->extacl_passwd;
    httpPutBasic(out, id, login.c_str());
    return 1;
}

/*
 * The neighbour's own login forms: "*rest" sends the client's user name
 * followed by rest; any other value is sent as it is.
 */
static void
httpPutHopLogin(HttpFieldSink *out, HttpHeaderId id, const request_t *orig_request, const char *hop_login)
{
    if (*hop_login != '*') {
        httpPutBasic(out, id, hop_login);
        return;
    }
    char *authname = orig_request->auth_user_request ? authenticateUserRequestUsername(orig_request->auth_user_request) : nullptr;
    const char *username = "-";
    if (authname && *authname)
        username = authname;
    else if (orig_request->extacl_user && *orig_request->extacl_user)
        username = orig_request->extacl_user;
    const std::string login = std::string(username) + (hop_login + 1);
    httpPutBasic(out, id, login.c_str());
}

void
httpBuildRequestHeader(request_t *request, request_t *orig_request, StoreEntry *entry, HttpHeader *hdr_out, http_state_flags flags)
{
    tassert_or_return(request && orig_request && hdr_out);
    httpHeaderInit(hdr_out, hoRequest);
    HttpFieldSink sink;
    httpSinkInit(&sink, &HttpSinkToHeader, hdr_out, nullptr);
    httpBuildRequestFields(request, orig_request, entry, &sink, flags);
    httpHdrMangleList(hdr_out, request);
}

/* This cache's item of a Via list for one client version. */
struct HttpViaItem {
    unsigned major, minor;
    char name[sizeof(ThisCache)];   /* the ThisCache it was made with */
    /* versions have at most nine digits each (the request parser's limit) */
    char text[2 * 12 + sizeof(ThisCache)];
    size_t len;                     /* of text */
    bool plain;                     /* no CR or LF in the name */
    bool made;
};

/*
 * The item for ver, made again only when the version or the cache's name
 * (a reconfiguration) differs from the last request's: nearly every request
 * of a busy cache asks for the very same one.
 */
static const HttpViaItem *
httpViaItem(HttpVersion ver)
{
    static HttpViaItem last;
    if (last.made && last.major == ver.major && last.minor == ver.minor && strcmp(last.name, ThisCache) == 0)
        return &last;
    size_t n = 0;
    const unsigned parts[2] = {ver.major, ver.minor};
    for (int i = 0; i < 2; i++) {
        const char *digits = xitoa((int)parts[i]);
        const size_t dl = strlen(digits);
        memcpy(last.text + n, digits, dl);
        n += dl;
        last.text[n++] = i == 0 ? '.' : ' ';
    }
    const size_t tl = strnlen(ThisCache, sizeof(ThisCache) - 1);
    memcpy(last.text + n, ThisCache, tl);
    last.text[n + tl] = '\0';
    last.len = n + tl;
    memcpy(last.name, ThisCache, tl);
    last.name[tl] = '\0';
    last.plain = !memchr(ThisCache, '\r', tl) && !memchr(ThisCache, '\n', tl);
    last.major = ver.major;
    last.minor = ver.minor;
    last.made = true;
    return &last;
}

/*
 * The Cache-Control text of a request that brought none: only its max-age
 * and two flags vary, and the last one made usually serves the next.
 */
static int
httpPackDefaultCc(const HttpHdrCc *cc, char *buf, size_t size)
{
    static struct {
        int mask;
        int max_age;
        int len;            /* -1: nothing made yet */
        char text[64];
    } last = {0, 0, -1, {0}};
    if (last.len >= 0 && last.mask == cc->mask && last.max_age == cc->max_age && (size_t)last.len < size) {
        memcpy(buf, last.text, (size_t)last.len + 1);
        return last.len;
    }
    const int len = httpHdrCcPackText(cc, buf, size);
    if (len >= 0 && (size_t)len < sizeof(last.text)) {
        memcpy(last.text, buf, (size_t)len + 1);
        last.mask = cc->mask;
        last.max_age = cc->max_age;
        last.len = len;
    }
    return len;
}

/* What a Connection list names: its items, as the header table's ids. */
struct HttpConnectionNames {
    int count;              /* items in the list */
    bool complete;          /* every item was read (not too many) */
    HttpHeaderMask ids;     /* the ids of the items of known names */
    size_t len;             /* the list's text that this was made of */
    char text[64];
    bool made;
};

/*
 * The names of list, made again only when its text differs from the last
 * request's: nearly every client sends the one same "keep-alive".  What a
 * list names follows from its text alone.
 */
static const HttpConnectionNames *
httpConnectionNames(const String *list)
{
    static HttpConnectionNames last;
    static HttpConnectionNames made_now;
    const char *text = strBuf(*list);
    const size_t len = text ? (size_t)strLen(*list) : 0;
    if (last.made && last.len == len && (len == 0 || memcmp(last.text, text, len) == 0))
        return &last;
    StrListItems items;
    strListItemsInit(&items, list, ',');
    HttpConnectionNames *n = len < sizeof(last.text) ? &last : &made_now;
    n->count = items.count;
    n->complete = items.complete;
    httpHeaderMaskInit(&n->ids, 0);
    for (int i = 0; i < items.count; i++) {
        const int id = httpHeaderIdByNameDef(items.item[i], items.len[i]);
        if (id >= 0 && id < HDR_OTHER)
            CBIT_SET(n->ids, id);
    }
    /* a text too long to keep is read again next time */
    n->made = n == &last;
    if (n->made) {
        if (len)
            memcpy(n->text, text, len);
        n->len = len;
    }
    return n;
}

/* The fields forwarded for orig_request, in the order they go out. */
static void
httpBuildRequestFields(request_t *request, request_t *orig_request, StoreEntry *entry, HttpFieldSink *out,
                       http_state_flags flags)
{
    const HttpHeader *hdr_in = &orig_request->header;
    const char *hop_login = orig_request->peer_login;
    const char *hop_domain = orig_request->peer_domain;

    /* the validators this cache adds when it revalidates its own copy */
    bool added_ims = false;
    bool added_inm = false;
    if (request->lastmod > -1) {
        httpSinkPut(out, HDR_IF_MODIFIED_SINCE, mkrfc1123(request->lastmod));
        added_ims = true;
    }
    if (request->etag || request->etags) {
        String etags = httpHeaderGetList(hdr_in, HDR_IF_NONE_MATCH);
        if (request->etag) {
            strListAddUnique(&etags, request->etag, ',');
        } else {
            for (int i = 0; i < request->etags->count; i++)
                if (request->etags->items[i])
                    strListAddUnique(&etags, static_cast<const char *>(request->etags->items[i]), ',');
        }
        if (strLen(etags)) {
            httpSinkPutLen(out, HDR_IF_NONE_MATCH, strBuf(etags), (size_t)strLen(etags));
            added_inm = true;
        }
        stringClean(&etags);
    }

    /* the cache fetches the whole object when it serves the ranges itself */
    const bool we_do_ranges = orig_request->range && orig_request->flags.cachable && !orig_request->flags.auth &&
        httpHdrRangeOffsetLimit(orig_request->range) == 0;
    debug(11, 8) ("httpBuildRequestHeader: range specs: %p, cachable: %d; we_do_ranges: %d\n",
        (void *)orig_request->range, (int)orig_request->flags.cachable, (int)we_do_ranges);

    /* the usual single Connection field is its own list: no joined copy */
    const HttpHeaderEntry *sole_connection = httpHeaderSoleEntry(hdr_in, HDR_CONNECTION);
    String joined_connection = sole_connection ? StringNull : httpHeaderGetList(hdr_in, HDR_CONNECTION);
    const String *strConnection = sole_connection ? &sole_connection->value : &joined_connection;
    /* the named headers of the table by their ids: a known field is then one
     * bit test; only a field of no known name, or a list too long to hold
     * whole, is compared by its text, with the items read when one comes */
    const HttpConnectionNames *named = httpConnectionNames(strConnection);
    StrListItems connection_items;
    bool connection_items_read = false;
    HttpHeaderPos pos = HttpHeaderInitPos;
    const HttpHeaderEntry *e;
    while ((e = httpHeaderGetEntry(hdr_in, &pos))) {
        debug(11, 5) ("httpBuildRequestHeader: %s: %s\n", strBuf(e->name), httpHeaderEntryLogValue(e));
        /* hop-by-hop headers the client named in its Connection header */
        if (named->count) {
            if (named->complete && e->id < HDR_OTHER) {
                if (CBIT_TEST(named->ids, e->id))
                    continue;
            } else {
                if (!connection_items_read) {
                    strListItemsInit(&connection_items, strConnection, ',');
                    connection_items_read = true;
                }
                if (strListItemsHas(&connection_items, strBuf(e->name)))
                    continue;
            }
        }
        bool copy = true;
        switch (e->id) {
        case HDR_PROXY_AUTHORIZATION:
            /* only a neighbour told to pass the client's credentials gets them */
            copy = flags.proxying && hop_login && strcmp(hop_login, "PASS") == 0;
            if (copy && request->flags.connection_proxy_auth)
                request->flags.pinned = 1;
            break;
        case HDR_AUTHORIZATION:
            if (flags.originpeer)
                copy = hop_login && (strcmp(hop_login, "PASS") == 0 || strcmp(hop_login, "PROXYPASS") == 0);
            if (copy && orig_request->flags.connection_auth)
                orig_request->flags.pinned = 1;
            break;
        case HDR_HOST:
            /* one Host only, whatever the client sent */
            copy = false;
            if (httpSinkHas(out, HDR_HOST))
                break;
            if (hop_domain)
                httpSinkPut(out, HDR_HOST, hop_domain);
            else if (request->flags.redirected && !Config.url_rewrite_host_header)
                copy = true;
            else
                httpPutHost(out, orig_request);
            break;
        case HDR_IF_MODIFIED_SINCE:
            copy = !added_ims;
            break;
        case HDR_IF_NONE_MATCH:
            copy = !added_inm;
            break;
        case HDR_MAX_FORWARDS:
            copy = false;
            if (orig_request->method == METHOD_TRACE) {
                int hops = 0;
                if (httpHeaderParseInt(strBuf(e->value), &hops) && hops > 0)
                    httpSinkPut(out, HDR_MAX_FORWARDS, xitoa(hops - 1));
            }
            break;
        case HDR_RANGE:
        case HDR_IF_RANGE:
        case HDR_REQUEST_RANGE:
            copy = !we_do_ranges;
            break;
        case HDR_VIA:
            copy = !Config.via;
            break;
        case HDR_X_FORWARDED_FOR:
            copy = !opt_forwarded_for;
            break;
        case HDR_FRONT_END_HTTPS:
            copy = !flags.front_end_https;
            break;
        case HDR_CACHE_CONTROL:
        case HDR_CONNECTION:
        case HDR_PROXY_CONNECTION:
            copy = false;
            break;
        default:
            break;
        }
        if (copy)
            httpSinkCopy(out, e);
    }
    stringClean(&joined_connection);

    if (Config.via) {
        const HttpViaItem *via = httpViaItem(orig_request->http_ver);
        httpPutListWith(out, hdr_in, HDR_VIA, via->text, via->len, via->plain);
    }
    if (opt_forwarded_for) {
        if (orig_request->client_addr.s_addr != no_addr.s_addr) {
            const HttpAddrItem *addr = httpAddrItem(orig_request->client_addr);
            httpPutListWith(out, hdr_in, HDR_X_FORWARDED_FOR, addr->text, addr->len, true);
        } else {
            httpPutListWith(out, hdr_in, HDR_X_FORWARDED_FOR, "unknown", 7, true);
        }
    }
    if (!httpSinkHas(out, HDR_HOST)) {
        if (hop_domain)
            httpSinkPut(out, HDR_HOST, hop_domain);
        else
            httpPutHost(out, orig_request);
    }
    /* a direct request carries the credentials of its URL or its helper */
    if (!httpSinkHas(out, HDR_AUTHORIZATION) && !request->flags.proxying) {
        if (*request->login)
            httpPutBasic(out, HDR_AUTHORIZATION, request->login);
        else
            httpPutExternalCredentials(out, HDR_AUTHORIZATION, orig_request);
    }
    if (request->flags.proxying && hop_login && !httpSinkHas(out, HDR_PROXY_AUTHORIZATION)) {
        if (strcmp(hop_login, "PASS") == 0)
            httpPutExternalCredentials(out, HDR_PROXY_AUTHORIZATION, orig_request);
        else if (strcmp(hop_login, "PROXYPASS") != 0)
            httpPutHopLogin(out, HDR_PROXY_AUTHORIZATION, orig_request, hop_login);
    }
    if (flags.originpeer && hop_login && !httpSinkHas(out, HDR_AUTHORIZATION)) {
        if (strcmp(hop_login, "PROXYPASS") == 0) {
            /* the client's proxy credentials go on to the origin it thinks it talks to */
            const char *auth = httpHeaderGetStr(hdr_in, HDR_PROXY_AUTHORIZATION);
            if (auth && strncasecmp(auth, "basic ", 6) == 0) {
                httpSinkPut(out, HDR_AUTHORIZATION, auth);
                if (orig_request->flags.connection_auth)
                    orig_request->flags.pinned = 1;
            } else {
                httpPutExternalCredentials(out, HDR_AUTHORIZATION, orig_request);
            }
        } else if (strcmp(hop_login, "PASS") != 0) {
            httpPutHopLogin(out, HDR_AUTHORIZATION, orig_request, hop_login);
        }
    }

    /* every request says how old an answer may be */
    /* a client that sent no Cache-Control gets the empty one httpHdrCcCreate
     * makes, here on the stack: only max-age and the flags below go into it */
    HttpHdrCc *sent_cc = httpHeaderGetCc(hdr_in);
    HttpHdrCc empty_cc = {0, -1, -1, -1, StringNull};
    HttpHdrCc *cc = sent_cc ? sent_cc : &empty_cc;
    if (!EBIT_TEST(cc->mask, CC_MAX_AGE)) {
        const char *url = entry ? storeUrl(entry) : urlCanonical(orig_request);
        time_t max_age = getMaxAge(url);
        httpHdrCcSetMaxAge(cc, max_age > INT_MAX ? INT_MAX : (int)max_age);
    }
    if (orig_request->flags.nocache && !httpHeaderHas(hdr_in, HDR_PRAGMA))
        EBIT_SET(cc->mask, CC_NO_CACHE);
    if (flags.only_if_cached)
        EBIT_SET(cc->mask, CC_ONLY_IF_CACHED);
    /* no Cache-Control field of the client's was copied: this is the only one.
     * The usual short value is packed on the stack, not through a buffer. */
    char cc_text[128];
    const int cc_len = sent_cc ? httpHdrCcPackText(cc, cc_text, sizeof(cc_text)) : httpPackDefaultCc(cc, cc_text, sizeof(cc_text));
    if (cc_len >= 0) {
        /* names of the table and digits, unless a directive of the client's came along */
        if (strLen(cc->other))
            httpSinkPutLen(out, HDR_CACHE_CONTROL, cc_text, (size_t)cc_len);
        else
            httpSinkPutPlain(out, HDR_CACHE_CONTROL, cc_text, (size_t)cc_len);
    } else {
        MemBuf mb;
        Packer p;
        memBufDefInit(&mb);
        packerToMemInit(&p, &mb);
        httpHdrCcPackInto(cc, &p);
        packerClean(&p);
        httpSinkPutLen(out, HDR_CACHE_CONTROL, mb.buf ? mb.buf : "", (size_t)mb.size);
        memBufClean(&mb);
    }
    if (sent_cc)
        httpHdrCcDestroy(sent_cc);

    if (flags.keepalive || request->flags.pinned) {
        if (flags.proxying)
            httpSinkPutPlain(out, HDR_PROXY_CONNECTION, "keep-alive", 10);
        else
            httpSinkPutPlain(out, HDR_CONNECTION, "keep-alive", 10);
    }
    if (flags.front_end_https == 1 || (flags.front_end_https >= 2 && request->protocol == PROTO_HTTPS))
        httpSinkPutPlain(out, HDR_FRONT_END_HTTPS, "On", 2);
}

static HttpStateData *
httpWriteDone(int fd, size_t size, int errflag, void *data)
{
    HttpStateData *httpState = cbdataCast(HttpStateData, data);
    tassert_or_return_val(httpState, nullptr);
    /* the descriptor's own count was kept by the write */
    if (size > 0) {
        kb_incr(&statCounter.server.all.kbytes_out, size);
        kb_incr(&statCounter.server.http.kbytes_out, size);
    }
    if (errflag == COMM_ERR_CLOSING)
        return nullptr;
    if (errflag) {
        httpFail(httpState, ERR_WRITE_ERROR, 502, errno, 0);
        comm_close(fd);
        return nullptr;
    }
    return httpState;
}

static void
httpSendComplete(int fd, char *, size_t size, int errflag, void *data)
{
    debug(11, 5) ("httpSendComplete: FD %d: size %d: errflag %d.\n", fd, (int)size, errflag);
    HttpStateData *httpState = httpWriteDone(fd, size, errflag, data);
    if (!httpState)
        return;
    commSetTimeout(fd, (int)Config.read_timeout, httpTimeout, httpState);
    commSetDefer(fd, fwdCheckDeferRead, httpState->entry);
    httpState->flags.request_sent = 1;
}

/* ---- the request body ---- */

static void
httpSendRequestEntry(int fd, char *, size_t size, int errflag, void *data)
{
    debug(11, 5) ("httpSendRequestEntry: FD %d: size %d: errflag %d.\n", fd, (int)size, errflag);
    HttpStateData *httpState = httpWriteDone(fd, size, errflag, data);
    if (!httpState)
        return;
    if (EBIT_TEST(httpState->entry->flags, ENTRY_ABORTED)) {
        comm_close(fd);
        return;
    }
    httpState->body_buf = static_cast<char *>(memAllocate(MEM_8K_BUFFER));
    requestReadBody(httpState->orig_request, httpState->body_buf, HTTP_BODY_CHUNK_SZ, httpRequestBodyHandler, httpState);
}

static void
httpWriteBodyChunk(HttpStateData *httpState, char *buf, size_t size)
{
    comm_write(httpState->fd, buf, size, httpSendRequestEntry, httpState, memFree8K);
}

static void
httpRequestBodyHandler(char *buf, ssize_t size, void *data)
{
    HttpStateData *httpState = cbdataCast(HttpStateData, data);
    tassert_or_return(httpState);
    httpState->body_buf = nullptr;
    if (httpState->flags.body_cancelled) {
        /* the read was cancelled by httpStateFree: the connection is already closing */
        if (buf)
            memFree8K(buf);
        return;
    }
    if (size > 0) {
        if (httpState->reply_hdr_state >= 2 && !httpState->flags.abuse_detected) {
            /* the server answered before the body was sent: slow the sender down once */
            httpState->flags.abuse_detected = 1;
            debug(11, 1) ("httpSendRequestEntryDone: Likely proxy abuse detected '%s' -> '%s'\n",
                inet_ntoa(httpState->orig_request->client_addr), storeUrl(httpState->entry));
            if (httpStateReply(httpState)->sline.status == HTTP_INVALID_HEADER) {
                memFree8K(buf);
                comm_close(httpState->fd);
                return;
            }
            httpState->body_buf = buf;
            httpState->body_buf_sz = (int)size;
            eventAdd("POST delay on response", httpRequestBodyHandler2, httpState, 2.0, 1);
            return;
        }
        httpWriteBodyChunk(httpState, buf, (size_t)size);
        return;
    }
    if (buf)
        memFree8K(buf);
    if (size == 0) {
        httpSendRequestEntryDone(httpState->fd, httpState);
        return;
    }
    /*
     * The body could not be read: the request cannot be completed, nor
     * sent again, and the server must not wait for the rest of it.
     */
    debug(11, 2) ("httpRequestBodyHandler: FD %d: the request body could not be read\n", httpState->fd);
    httpFail(httpState, ERR_READ_ERROR, 502, 0, 1);
    comm_close(httpState->fd);
}

static void
httpRequestBodyHandler2(void *data)
{
    HttpStateData *httpState = cbdataCast(HttpStateData, data);
    tassert_or_return(httpState);
    char *buf = httpState->body_buf;
    httpState->body_buf = nullptr;
    if (buf)
        httpWriteBodyChunk(httpState, buf, (size_t)httpState->body_buf_sz);
}

static void
httpSendRequestEntryDone(int fd, HttpStateData *httpState)
{
    debug(11, 5) ("httpSendRequestEntryDone: FD %d\n", fd);
    if (!Config.broken_posts) {
        debug(11, 5) ("httpSendRequestEntryDone: No brokenPosts list\n");
        httpSendComplete(fd, nullptr, 0, COMM_OK, httpState);
        return;
    }
    aclCheck_t *ch = aclChecklistCreate(Config.broken_posts, httpState->request, nullptr);
    const int broken = aclCheckFast(Config.broken_posts, ch);
    aclChecklistFree(ch);
    if (broken) {
        /* some servers read a POST body only up to a line end */
        debug(11, 2) ("httpSendRequestEntryDone: matched brokenPosts\n");
        comm_write(fd, "\r\n", 2, httpSendComplete, httpState, nullptr);
    } else {
        debug(11, 5) ("httpSendRequestEntryDone: didn't match brokenPosts\n");
        httpSendComplete(fd, nullptr, 0, COMM_OK, httpState);
    }
}

/* ---- the reply ---- */

void
httpMakePublic(StoreEntry *entry)
{
    if (EBIT_TEST(entry->flags, ENTRY_CACHABLE))
        storeSetPublicKey(entry);
}

void
httpMakePrivate(StoreEntry *entry)
{
    storeExpireNow(entry);
    storeReleaseRequest(entry);
}

void
httpCacheNegatively(StoreEntry *entry)
{
    storeNegativeCache(entry);
    if (EBIT_TEST(entry->flags, ENTRY_CACHABLE))
        storeSetPublicKey(entry);
}

/* Releases the public entry of e's request under method, never e itself. */
static void
httpReleasePublic(StoreEntry *e, RequestMethod method)
{
    MemObject *mem = e->mem_obj;
    StoreEntry *pe = mem->request ? storeGetPublicByRequestMethod(mem->request, method) : storeGetPublic(mem->url, method);
    if (pe && pe != e)
        storeRelease(pe);
}

void
httpMaybeRemovePublic(StoreEntry *e, int status)
{
    tassert_or_return(e);
    int forbidden = 0;
    switch (status) {
    case 200:
    case 203:
    case 300:
    case 301:
    case 302:
    case 404:
    case 410:
        break;
    case 403:
    case 405:
        forbidden = 1;
        break;
    default:
        return;
    }
    MemObject *mem = e->mem_obj;
    if (!mem || !mem->url)
        return;
    if (EBIT_TEST(e->flags, KEY_PRIVATE)) {
        StoreEntry *pe = mem->request ? storeGetPublicByRequest(mem->request) : storeGetPublic(mem->url, mem->method);
        if (pe && pe != e)
            storeRelease(pe);
    }
    httpReleasePublic(e, METHOD_HEAD);
    if (forbidden)
        return;
    switch (mem->method) {
    case METHOD_PUT:
    case METHOD_DELETE:
    case METHOD_PROPPATCH:
    case METHOD_MKCOL:
    case METHOD_MOVE:
    case METHOD_BMOVE:
    case METHOD_BDELETE:
        /* the stored object of the URL has just changed */
        httpReleasePublic(e, METHOD_GET);
        break;
    default:
        break;
    }
}

int
httpCachableReply(HttpStateData *httpState)
{
    tassert_or_return_val(httpState && httpState->entry && httpState->entry->mem_obj, 0);
    const HttpReply *rep = httpStateReply(httpState);
    const HttpHeader *hdr = &rep->header;
    const int cc_mask = rep->cache_control ? rep->cache_control->mask : 0;
    const refreshpattern *R = nullptr;
    bool looked_up = false;
    auto rule = [&]() {
        if (!looked_up) {
            R = refreshLimits(storeUrl(httpState->entry));
            looked_up = true;
        }
        return R;
    };
    if (EBIT_TEST(cc_mask, CC_PRIVATE) && !(rule() && R->flags.ignore_private))
        return 0;
    if (EBIT_TEST(cc_mask, CC_NO_CACHE) && !(rule() && R->flags.ignore_no_cache))
        return 0;
    if (EBIT_TEST(cc_mask, CC_NO_STORE))
        return 0;
    /* an answer to credentials is for that user, unless it says otherwise */
    if (httpState->request->flags.auth_sent && !EBIT_TEST(cc_mask, CC_PUBLIC) && !(rule() && R->flags.ignore_auth))
        return 0;
    if (httpHeaderHas(hdr, HDR_PRAGMA)) {
        String s = httpHeaderGetList(hdr, HDR_PRAGMA);
        const int no_cache = strListIsMember(&s, "no-cache", ',');
        stringClean(&s);
        if (no_cache && !(rule() && R->flags.ignore_no_cache))
            return 0;
    }
    static const char server_push[] = "multipart/x-mixed-replace";
    if (strBuf(rep->content_type) && strncasecmp(strBuf(rep->content_type), server_push, sizeof(server_push) - 1) == 0)
        return 0;
    switch (rep->sline.status) {
    case 200:
    case 203:
    case 300:
    case 301:
    case 410:
        if (!refreshIsCachable(httpState->entry))
            return 0;
        /* a neighbour's copy needs some time reference to judge its age by */
        if (rep->date > -1 || rep->last_modified > -1 || !httpState->peer || httpHeaderHas(hdr, HDR_EXPIRES))
            return 1;
        return 0;
    case 302:
        return httpHeaderHas(hdr, HDR_EXPIRES) ? 1 : 0;
    case 204:
    case 305:
    case 400:
    case 403:
    case 404:
    case 405:
    case 414:
    case 500:
    case 501:
    case 502:
    case 503:
    case 504:
        return -1;
    default:
        return 0;
    }
}

int
peer_supports_connection_pinning(HttpStateData *httpState)
{
    tassert_or_return_val(httpState, 0);
    const peer *p = httpState->peer;
    if (!p)
        return 1;
    if (p->connection_auth == 0)
        return 0;
    const HttpReply *rep = httpStateReply(httpState);
    if (rep->sline.status != 401)
        return 1;
    if (p->connection_auth == 1)
        return 1;
    if (p->options.originserver)
        return 1;
    if (httpState->request->flags.pinned)
        return 1;
    String support = httpHeaderGetList(&rep->header, HDR_PROXY_SUPPORT);
    const int rc = strBuf(support) && strstr(strBuf(support), "Session-Based-Authentication") != nullptr;
    stringClean(&support);
    return rc;
}

/* The entry's stored bytes when the reply is complete, or -1 when its
 * length is not known. */
static int64_t
httpReplyExpectedSize(const HttpStateData *httpState)
{
    if (httpState->reply_hdr_state < 2)
        return -1;
    const HttpReply *rep = httpStateReply(httpState);
    const int64_t clen = httpReplyBodySize(httpState->request->method, rep);
    if (clen < 0 || clen > INT64_MAX - rep->hdr_sz)
        return -1;
    return clen + rep->hdr_sz;
}

int
httpPconnTransferDone(HttpStateData *httpState)
{
    tassert_or_return_val(httpState, 0);
    debug(11, 3) ("httpPconnTransferDone: FD %d\n", httpState->fd);
    if (httpState->reply_hdr_state < 2)
        return 0;
    const HttpReply *rep = httpStateReply(httpState);
    const int64_t clen = httpReplyBodySize(httpState->request->method, rep);
    debug(11, 5) ("httpPconnTransferDone: content_length=%ld\n", (long)clen);
    if (clen < 0)
        return 0;
    /* compared as body bytes so that no sum can overflow */
    const int64_t body = httpState->entry->mem_obj->inmem_hi - rep->hdr_sz;
    if (body > clen)
        return -1;
    if (clen == 0)
        return 1;
    if (body >= clen)
        return 1;
    return 0;
}

/* Records the request's Accept-Encoding as its Vary encoding when the
 * "broken_vary_encoding" list allows it for this request and reply. */
static void
httpNoteVaryEncoding(request_t *request, const HttpReply *reply)
{
    aclCheck_t *ch = aclChecklistCreate(Config.broken_vary_encoding, request, nullptr);
    ch->reply = const_cast<HttpReply *>(reply);
    const int allowed = aclCheckFast(Config.broken_vary_encoding, ch);
    aclChecklistFree(ch);
    if (!allowed)
        return;
    String ae = httpHeaderGetByName(&request->header, "Accept-Encoding");
    stringReset(&request->vary_encoding, strBuf(ae) ? strBuf(ae) : "");
    stringClean(&ae);
}

/*
 * Parses the collected header.  At end of input an unfinished block counts
 * as complete: it is given the line ends it lacks.  A failure leaves
 * status 600.
 */
static void
httpReplyParseCollected(HttpReply *rep, const char *buf, size_t hdr_size, bool complete)
{
    if (complete) {
        httpReplyParseHead(rep, buf, hdr_size);
    } else {
        std::string text(buf, hdr_size);
        if (text.size() >= 1 && text.back() == '\n')
            text += "\r\n";
        else
            text += "\r\n\r\n";
        httpReplyParse(rep, text.data(), (ssize_t)text.size());
        /* the added line ends were never received */
        if (rep->hdr_sz > (int)hdr_size)
            rep->hdr_sz = (int)hdr_size;
    }
    /* a number outside 100..599 (none, negative, too long) is no status: the reply is invalid */
    if (rep->sline.status < 100 || rep->sline.status > HTTP_INVALID_HEADER ||
        (rep->pstate != psParsed && rep->sline.status < HTTP_INVALID_HEADER))
        rep->sline.status = HTTP_INVALID_HEADER;
}

/*
 * Parses the reply header once it is whole.  Returns the bytes of this read
 * that belonged to an interim (1xx) reply, which the caller skips: the final
 * reply follows it on the same connection and is parsed afresh.
 */
static size_t
httpProcessReplyHeader(HttpStateData *httpState, const char *buf, size_t size)
{
    StoreEntry *entry = httpState->entry;
    HttpReply *reply = httpStateReply(httpState);
    const int ctx = ctx_enter(entry->mem_obj->url);
    debug(11, 3) ("httpProcessReplyHeader: key '%s'\n", storeEntryKeyText(entry));
    tassert(httpState->reply_hdr_state == 0);
    MemBuf *mb = &httpState->reply_hdr;
    /*
     * A header that arrives whole in one read, as nearly all do, is parsed
     * where it was read; only one that comes in pieces is collected first.
     */
    const char *hdr = buf;
    size_t have = size;
    const bool first = memBufIsNull(mb) && size > 0;
    size_t end = first ? headersEnd(buf, size) : 0;
    if (end == 0) {
        if (memBufIsNull(mb))
            memBufDefInit(mb);
        if (size > 0)
            memBufAppend(mb, buf, (mb_size_t)size);
        hdr = mb->buf ? mb->buf : "";
        have = (size_t)mb->size;
        /* a first piece was just searched: collected alone, it holds no end */
        end = have > 0 && !first ? headersEnd(hdr, have) : 0;
    }
    auto dropCollected = [mb]() {
        if (!memBufIsNull(mb))
            memBufClean(mb);
    };
    if (have > 4 && strncmp(hdr, "HTTP/", 5) != 0) {
        /* not HTTP at all: passed through as an HTTP/0.9 body */
        debug(11, 3) ("httpProcessReplyHeader: Non-HTTP-compliant header: '%.*s'\n", (int)std::min<size_t>(have, 4096), hdr);
        httpState->reply_hdr_state = 2;
        dropCollected();
        reply->sline.version = httpBuildVersion(0, 9);
        reply->sline.status = HTTP_INVALID_HEADER;
        ctx_exit(ctx);
        return 0;
    }
    const size_t hdr_size = end ? end : have;
    if ((int64_t)hdr_size > Config.reply_header_max_size) {
        debug(11, 1) ("httpProcessReplyHeader: Too large reply header\n");
        dropCollected();
        httpState->reply_hdr_state = 2;
        reply->sline.status = HTTP_HEADER_TOO_LARGE;
        ctx_exit(ctx);
        return 0;
    }
    if (!end && !httpState->eof) {
        ctx_exit(ctx);
        return 0;
    }
    safe_free(entry->mem_obj->vary_headers);
    safe_free(entry->mem_obj->vary_encoding);
    httpState->reply_hdr_state = 2;
    debug(11, 9) ("GOT HTTP REPLY HDR:\n---------\n%.*s\n----------\n", (int)hdr_size, hdr);
    httpReplyParseCollected(reply, hdr, hdr_size, end != 0);
    /* A length beside a transfer coding frames the body two ways: this side
     * would read by the length, a client that decodes the coding otherwise.
     * No reader can tell which the origin meant; the reply is invalid. */
    if (reply->sline.status < HTTP_INVALID_HEADER && httpHeaderHas(&reply->header, HDR_TRANSFER_ENCODING) &&
        httpHeaderHas(&reply->header, HDR_CONTENT_LENGTH)) {
        debug(11, 1) ("httpProcessReplyHeader: both Transfer-Encoding and Content-Length from '%s'\n", storeUrl(entry));
        reply->sline.status = HTTP_INVALID_HEADER;
    }
    if (reply->sline.status >= 100 && reply->sline.status < 200) {
        /*
         * An interim reply (100 Continue, 102, 103) is no answer: passed on
         * as one, the client would take it for the final reply and read the
         * real one as garbage.  It is dropped and the final one awaited.  A
         * switch of protocols was never asked for and cannot be relayed, and
         * an interim reply with nothing after it is no reply at all.
         */
        if (reply->sline.status == 101 || !end || httpState->eof) {
            debug(11, 2) ("httpProcessReplyHeader: unusable %d reply from '%s'\n", reply->sline.status, storeUrl(entry));
            reply->sline.status = HTTP_INVALID_HEADER;
        } else {
            debug(11, 3) ("httpProcessReplyHeader: skipping interim %d reply\n", reply->sline.status);
            const size_t earlier = hdr == buf ? 0 : have - size; /* collected from earlier reads */
            dropCollected();
            httpState->reply_hdr_state = 0;
            /* the pieces of it stored so far were seen by no reader: they
             * wait for the whole header */
            if (entry->mem_obj->inmem_hi > 0)
                storeEntryReset(entry);
            else
                httpReplyReset(reply);
            ctx_exit(ctx);
            return hdr_size - earlier;
        }
    }
    if (reply->sline.status >= HTTP_INVALID_HEADER) {
        debug(11, 3) ("httpProcessReplyHeader: Non-HTTP-compliant header: '%.*s'\n", (int)hdr_size, hdr);
        dropCollected();
        ctx_exit(ctx);
        return 0;
    }
    /* the header block read whole is what the entry stores first: its readers
     * may take this parse instead of parsing the same bytes again */
    reply->parsed_from_stored = end != 0;
    if (!peer_supports_connection_pinning(httpState))
        httpState->orig_request->flags.no_connection_auth = 1;
    storeTimestampsSet(entry);
    debug(11, 3) ("httpProcessReplyHeader: HTTP CODE: %d\n", reply->sline.status);
    bool judged = false;
    if (httpHeaderHas(&reply->header, HDR_VARY)) {
        const char *vary = Config.cache_vary ? httpMakeVaryMark(httpState->orig_request, reply) : nullptr;
        if (!vary) {
            /* variants this cache cannot tell apart are never stored */
            httpMakePrivate(entry);
            judged = true;
        } else {
            entry->mem_obj->vary_headers = xstrdup(vary);
            if (strBuf(httpState->orig_request->vary_encoding))
                entry->mem_obj->vary_encoding = xstrdup(strBuf(httpState->orig_request->vary_encoding));
        }
    }
    if (!judged) {
        switch (httpCachableReply(httpState)) {
        case 1:
            httpMakePublic(entry);
            break;
        case -1:
            /* a revalidation's error is answered from the stale copy, which it must not displace */
            if (Config.negative_ttl > 0 && !(httpState->orig_request->flags.refresh && reply->sline.status >= 500))
                httpCacheNegatively(entry);
            else
                httpMakePrivate(entry);
            break;
        default:
            httpMakePrivate(entry);
            break;
        }
    }
    if (reply->cache_control && (EBIT_TEST(reply->cache_control->mask, CC_PROXY_REVALIDATE) ||
                                    EBIT_TEST(reply->cache_control->mask, CC_MUST_REVALIDATE)))
        EBIT_SET(entry->flags, ENTRY_REVALIDATE);
    if (neighbors_do_private_keys && !Config.collapsed_forwarding)
        httpMaybeRemovePublic(entry, reply->sline.status);
    if (peer *p = httpState->peer) {
        if (httpState->flags.keepalive)
            p->stats.n_keepalives_sent++;
        if (reply->keep_alive)
            p->stats.n_keepalives_recv++;
    }
    if (reply->keep_alive && Config.detect_broken_pconn &&
        httpReplyBodySize(httpState->request->method, reply) == -1) {
        debug(11, 1) ("httpProcessReplyHeader: Impossible keep-alive header from '%s'\n", storeUrl(entry));
        debug(11, 2) ("GOT HTTP REPLY HDR:\n---------\n%.*s\n----------\n", (int)hdr_size, hdr);
        httpState->flags.keepalive_broken = 1;
    }
    if (!httpState->peer && reply->date > -1) {
        const double skew = (double)reply->date - (double)tenvo_curtime;
        if (skew > 86400 || skew < -86400)
            debug(11, 3) ("%s's clock is skewed by %d seconds!\n", httpState->request->host,
                (int)std::clamp(skew, (double)INT_MIN, (double)INT_MAX));
    }
    ctx_exit(ctx);
    return 0;
}

static bool
httpReplyIsHttp09(const HttpReply *rep)
{
    return rep->sline.version.major == 0 && rep->sline.version.minor == 9;
}

/*
 * Judges a header that has just been finished; false when the reply is
 * refused (too large or unparsable), with the failure recorded.
 */
static bool
httpReplyHeaderAccepted(HttpStateData *httpState, bool at_eof)
{
    const HttpReply *rep = httpStateReply(httpState);
    if (rep->sline.status == HTTP_HEADER_TOO_LARGE) {
        if (!at_eof)
            debug(11, 1) ("WARNING: %s:%d: HTTP header too large\n", __FILE__, __LINE__);
        storeEntryReset(httpState->entry);
        httpFail(httpState, ERR_TOO_BIG, 502, 0, 1);
        return false;
    }
    if (rep->sline.status == HTTP_INVALID_HEADER && !httpReplyIsHttp09(rep)) {
        storeEntryReset(httpState->entry);
        httpFail(httpState, ERR_INVALID_RESP, 502, 0, 1);
        return false;
    }
    return true;
}

/* One read of what the server sent after the complete reply; whether the
 * connection may still be kept. */
static int
httpReadAfterReply(HttpStateData *httpState, int keep_alive)
{
    const int fd = httpState->fd;
    statCounter.syscalls.sock.reads++;
    errno = 0;
    const int len = fd_table[fd].read_method(fd, httpReadBuf, HTTP_READ_BUF_SZ);
    const int xerrno = errno;
    if (len < 0)
        return ignoreErrno(xerrno) ? keep_alive : 0;
    if (len == 0)
        return 0;
    fd_bytes(fd, len, FD_READ);
    kb_incr(&statCounter.server.all.kbytes_in, (size_t)len);
    kb_incr(&statCounter.server.http.kbytes_in, (size_t)len);
    /* bytes past the announced length belong to no reply: they are dropped */
    debug(11, (Config.relaxed_header_parser && !keep_alive) ? 2 : 1) ("httpReadReply: Excess data from \"%s %s\"\n",
        RequestMethodStr[httpState->orig_request->method], storeUrl(httpState->entry));
    return 0;
}

/* The reply is complete: keep the connection when both sides agreed to. */
/*
 * Completes the forward; whether this transaction is still there after.
 * The entry's readers run inside: one may end the server connection (a
 * client that leaves its request body unread), and then the connection
 * is closed and its state freed already.
 */
static bool
httpCompleteForward(HttpStateData *httpState)
{
    cbdataLock(httpState);
    fwdComplete(httpState->fwd);
    const bool alive = cbdataValid(httpState);
    cbdataUnlock(httpState);
    return alive;
}

static void
httpReplyDone(HttpStateData *httpState, int filled_read)
{
    const int fd = httpState->fd;
    request_t *request = httpState->request;
    request_t *orig_request = httpState->orig_request;
    int keep_alive = httpState->flags.keepalive;
    if (!httpState->flags.request_sent) {
        debug(11, 1) ("httpReadReply: Request not yet fully sent \"%s %s\"\n", RequestMethodStr[orig_request->method],
            storeUrl(httpState->entry));
        keep_alive = 0;
    }
    if (!httpStateReply(httpState)->keep_alive)
        keep_alive = 0;
    if (filled_read)
        keep_alive = httpReadAfterReply(httpState, keep_alive);
    if (!keep_alive) {
        if (httpCompleteForward(httpState))
            comm_close(fd);
        return;
    }
    commSetDefer(fd, nullptr, nullptr);
    delayClearNoDelay(fd);
    comm_remove_close_handler(fd, httpStateFree, httpState);
    fwdUnregister(fd, httpState->fwd);
    peer *p = httpState->peer;
    void *pinned_conn = orig_request->pinned_connection;
    /*
     * The idle pool puts its own read handler and timeout in place of this
     * transaction's: cleared first, the read interest would be dropped and
     * asked for again at once.  A pinned connection waits for its client
     * with none; and a readiness the TLS layer still holds (bytes past the
     * reply) is dropped with the handler, as it was never this reply's.
     */
    if (fd_table[fd].read_pending != COMM_PENDING_NORMAL)
        commSetSelect(fd, COMM_SELECT_READ, nullptr, nullptr, 0);
    if (pinned_conn && (request->flags.pinned || (request->flags.connection_auth && request->flags.auth_sent))) {
        commSetTimeout(fd, -1, nullptr, nullptr);
        commSetSelect(fd, COMM_SELECT_READ, nullptr, nullptr, 0);
        /* it closes the descriptor when the client connection is gone */
        clientPinConnection(static_cast<ConnStateData *>(pinned_conn), fd, orig_request, p, request->flags.connection_auth);
    } else if (p) {
        pconnPush(fd, p->name, p->http_port, p->options.originserver ? orig_request->host : nullptr, nullptr, 0);
    } else {
        pconnPush(fd, request->host, request->port, nullptr, nullptr, 0);
    }
    if (!httpCompleteForward(httpState))
        return;
    httpState->fd = -1;
    httpStateFree(-1, httpState);
}

static void
httpReadReply(int fd, void *data)
{
    HttpStateData *httpState = cbdataCast(HttpStateData, data);
    tassert_or_return(httpState);
    /* the replies to clients a pass's servers answered leave together, as
     * the pass's requests to them did: one wake-up of a client for several */
    commLeaveWritesToPassEnd();
    StoreEntry *entry = httpState->entry;
    if (EBIT_TEST(entry->flags, ENTRY_ABORTED)) {
        comm_close(fd);
        return;
    }
    size_t read_sz = HTTP_READ_BUF_SZ;
    delay_id delay = 0;
    /* the pools limit the read before the system call, not after */
    if (!delayIsNoDelay(fd))
        delay = delayMostBytesAllowed(entry->mem_obj, &read_sz);
    if (read_sz > HTTP_READ_BUF_SZ)
        read_sz = HTTP_READ_BUF_SZ;
    statCounter.syscalls.sock.reads++;
    errno = 0;
    int len = fd_table[fd].read_method(fd, httpReadBuf, (int)read_sz);
    const int xerrno = errno;
    debug(11, 5) ("httpReadReply: FD %d: len %d.\n", fd, len);
    const int filled_read = len > 0 && (size_t)len == read_sz;
    if (len > 0) {
        fd_bytes(fd, len, FD_READ);
        delayBytesIn(delay, len);
        kb_incr(&statCounter.server.all.kbytes_in, (size_t)len);
        kb_incr(&statCounter.server.http.kbytes_in, (size_t)len);
        IOStats.Http.reads++;
        IOStats.Http.read_hist[ioStatsReadBin(len)]++;
    }
    const char *buf = httpReadBuf;
    /* a reused connection may carry stray line ends of an earlier reply */
    if (len > 0 && fd_table[fd].uses > 1 && httpState->reply_hdr_state == 0 && httpState->reply_hdr.size == 0) {
        while (len > 0 && isspace((unsigned char)*buf)) {
            buf++;
            len--;
        }
        if (len == 0) {
            commSetSelect(fd, COMM_SELECT_READ, httpReadReply, httpState, 0);
            return;
        }
    }
    if (len < 0) {
        errno = xerrno;
        debug(11, 2) ("httpReadReply: FD %d: read failure: %s.\n", fd, xstrerror());
        if (ignoreErrno(xerrno)) {
            commSetSelect(fd, COMM_SELECT_READ, httpReadReply, httpState, 0);
        } else {
            httpFail(httpState, ERR_READ_ERROR, 502, xerrno, 0);
            comm_close(fd);
        }
        return;
    }
    if (len == 0) {
        httpState->eof = 1;
        if (entry->mem_obj->inmem_hi == 0) {
            httpFail(httpState, ERR_ZERO_SIZE_OBJECT, 502, 0, 0);
            comm_close(fd);
            return;
        }
        if (httpState->reply_hdr_state < 2)
            httpProcessReplyHeader(httpState, buf, 0);
        if (httpReplyHeaderAccepted(httpState, true) && !httpCompleteForward(httpState))
            return;
        comm_close(fd);
        return;
    }
    if (httpState->reply_hdr_state < 2) {
        size_t interim;
        while ((interim = httpProcessReplyHeader(httpState, buf, (size_t)len)) > 0) {
            buf += interim;
            len -= (int)interim;
            if (len == 0) {
                commSetSelect(fd, COMM_SELECT_READ, httpReadReply, httpState, 0);
                return;
            }
        }
        if (httpState->reply_hdr_state == 2) {
            if (!httpReplyHeaderAccepted(httpState, false)) {
                comm_close(fd);
                return;
            }
            /* a reply forwarding may still replace keeps the readers waiting */
            if (!fwdReforwardableStatus(httpStateReply(httpState)->sline.status))
                EBIT_CLR(entry->flags, ENTRY_FWD_HDR_WAIT);
        }
    }
    /*
     * Bytes beyond the length the reply announced belong to no reply: a
     * client reusing its connection would read them as the next one.  Only
     * the announced length is stored.
     */
    bool excess = false;
    const int64_t expected = httpReplyExpectedSize(httpState);
    if (expected >= 0) {
        const int64_t room = expected - entry->mem_obj->inmem_hi;
        if (room < (int64_t)len) {
            excess = true;
            len = room > 0 ? (int)room : 0;
        }
    }
    if (len > 0)
        storeAppend(entry, buf, len);
    if (EBIT_TEST(entry->flags, ENTRY_ABORTED))
        return;
    const int done = excess ? -1 : httpPconnTransferDone(httpState);
    switch (done) {
    case 0:
        commSetTimeout(fd, httpState->flags.keepalive_broken ? 10 : (int)Config.read_timeout, httpTimeout, httpState);
        commSetSelect(fd, COMM_SELECT_READ, httpReadReply, httpState, 0);
        return;
    case -1:
        debug(11, (Config.relaxed_header_parser && !httpStateReply(httpState)->keep_alive) ? 2 : 1)
            ("httpReadReply: Excess data from \"%s %s\"\n", RequestMethodStr[httpState->orig_request->method], storeUrl(entry));
        if (httpCompleteForward(httpState))
            comm_close(fd);
        return;
    case 1:
        httpReplyDone(httpState, filled_read);
        return;
    default:
        fatal("Unexpected httpPconnTransferDone() status\n");
    }
}

static void
httpTimeout(int fd, void *data)
{
    HttpStateData *httpState = cbdataCast(HttpStateData, data);
    tassert_or_return(httpState);
    debug(11, 4) ("httpTimeout: FD %d: '%s'\n", fd, storeUrl(httpState->entry));
    if (httpState->entry->store_status == STORE_PENDING)
        httpFail(httpState, ERR_READ_TIMEOUT, 504, 0, 0);
    comm_close(fd);
}

static void
httpStateFree(int fd, void *data)
{
    HttpStateData *httpState = cbdataCast(HttpStateData, data);
    tassert_or_return(httpState);
    if (fd >= 0)
        delayClearNoDelay(fd);
    /* a held-back chunk's write is not to come; only a state holding a
     * chunk can have one waiting, so the queue is searched for no other */
    if (httpState->body_buf && eventFind(httpRequestBodyHandler2, httpState))
        eventDelete(httpRequestBodyHandler2, httpState);
    if (httpState->body_buf) {
        /*
         * The client's body is read no further.  A read still pending answers
         * at once through httpRequestBodyHandler, which gives its buffer back;
         * a part held back for the delayed write is still ours.  What was read
         * of the body is gone, so the request cannot be sent again; the
         * forward state asks that only while it still holds this connection
         * (its own free closes the connection after letting go of it).
         */
        httpState->flags.body_cancelled = 1;
        if (fd >= 0 && httpState->fwd->server_fd == fd)
            httpState->fwd->flags.dont_retry = 1;
        requestAbortBody(httpState->orig_request);
        if (httpState->body_buf) {
            memFree8K(httpState->body_buf);
            httpState->body_buf = nullptr;
        }
    }
    storeUnlockObject(httpState->entry);
    httpState->entry = nullptr;
    if (!memBufIsNull(&httpState->reply_hdr))
        memBufClean(&httpState->reply_hdr);
    requestUnlink(httpState->request);
    requestUnlink(httpState->orig_request);
    httpState->request = httpState->orig_request = nullptr;
    cbdataFree(httpState);
}

const char *
httpMakeVaryMark(request_t *request, const HttpReply *reply)
{
    tassert_or_return_val(request && reply, nullptr);
    String vary = httpHeaderGetList(&reply->header, HDR_VARY);
    /* built here, not in a String, whose length is 16 bits */
    std::string mark;
    bool abandoned = false;
    const char *item;
    int ilen;
    const char *pos = nullptr;
    while (strListGetItem(&vary, ',', &item, &ilen, &pos)) {
        std::string name(item, (size_t)ilen);
        for (char &c : name)
            c = (char)tolower((unsigned char)c);
        if (name == "accept-encoding" && Config.broken_vary_encoding)
            httpNoteVaryEncoding(request, reply);
        if (name == "*") {
            abandoned = true;
            break;
        }
        if (!mark.empty())
            mark += ',';
        mark += name;
        String value = httpHeaderGetByName(&request->header, name.c_str());
        if (strBuf(value)) {
            mark += "=\"";
            mark += rfc1738_escape_part(strBuf(value));
            mark += '"';
        }
        stringClean(&value);
    }
    safe_free(request->vary_hdr);
    safe_free(request->vary_headers);
    if (!abandoned && strLen(vary) > 0 && !mark.empty()) {
        request->vary_hdr = xstrdup(strBuf(vary));
        request->vary_headers = xstrdup(mark.c_str());
    }
    stringClean(&vary);
    debug(11, 3) ("httpMakeVaryMark: %s\n", request->vary_headers ? request->vary_headers : "");
    return request->vary_headers;
}
