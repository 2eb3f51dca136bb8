/*
 * Client connections without a network: a connection record over a socket
 * pair, its request bodies, its pinned server connection, the reply headers
 * built for it, the reply road of a stored reply to the client's socket,
 * and the failure ratio that starts hit-only mode.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "HttpHeader.h"
#include "HttpReply.h"
#include "HttpRequest.h"
#include "acl.h"
#include "cbdata.h"
#include "cf_parser.h"
#include "HttpHeaderTools.h"
#include "client_side.h"
#include "comm.h"
#include "comm_select.h"
#include "client/client_fixture.h"
#include "core/core_fixture.h"
#include "config/cf_test.h"
#include "fd.h"
#include "globals.h"
#include "mem.h"
#include "store.h"
#include "store_client.h"
#include "store_report.h"
#include "store_test_util.h"
#include "url.h"

namespace {

class ClientConnTest : public ClientFixture
{
  protected:

    void SetUp() override
    {
        CoreTest::SetUp();
        initClientSide();
        Config.client_persistent_connections = 1;
        Config.persistent_connection_after_error = 0;
        Config.persistent_request_timeout = 60;
        Config.log_mime_hdrs = 0;
        Config.request_header_max_size = 20 * 1024;
        Config.visible_hostname = const_cast<char *>("cache.test");
        openConn();
    }

    void TearDown() override
    {
        closeConn();
        CoreTest::TearDown();
    }

    /* Bytes the client has buffered, as the connection's reader would have read them. */
    void buffered(const std::string &bytes)
    {
        ASSERT_LT(conn->in.offset + bytes.size(), conn->in.size);
        memcpy(conn->in.buf + conn->in.offset, bytes.data(), bytes.size());
        conn->in.offset += bytes.size();
        conn->in.buf[conn->in.offset] = '\0';
    }

    /* A request with a body of this length still to come from the client. */
    request_t *bodyRequest(int64_t length)
    {
        request_t *r = requestLink(requestCreate(METHOD_POST, PROTO_HTTP, "/upload"));
        r->content_length = length;
        conn->body.size_left = length;
        r->body_reader = clientReadBody;
        r->body_reader_data = conn;
        cbdataLock(conn);
        return r;
    }

    /* A request in progress queued on the connection. */
    clientHttpRequest *queued(const char *uri, RequestMethod m = METHOD_GET)
    {
        clientHttpRequest *http = cbdataAlloc(clientHttpRequest);
        http->conn = conn;
        http->uri = xstrdup(uri);
        http->log_uri = xstrdup(uri);
        http->http_ver = httpBuildVersion(1, 1);
        http->start = current_time;
        http->request = requestLink(requestCreate(m, PROTO_HTTP, "/"));
        http->orig_request = requestLink(http->request);
        http->request->http_ver = http->http_ver;
        dlinkAddTail(http, &http->node, &conn->reqs);
        dlinkAdd(http, &http->active, &ClientActiveRequests);
        return http;
    }

    /* A complete reply stored the way the server side stores one: its parsed headers with the entry. */
    static void storeReply(StoreEntry *e, int status, const char *body)
    {
        HttpReply *rep = httpReplyCreate();
        httpReplySetHeaders(rep, httpBuildVersion(1, 0), status, nullptr, "text/plain", (int64_t)strlen(body), -1, -1);
        /* readers see the reply whole, not its first line alone */
        storeBuffer(e);
        httpReplySwapOut(rep, e);
        storeAppend(e, body, (int)strlen(body));
        storeBufferFlush(e);
        storeComplete(e);
    }

    void runLoop(int passes = 20)
    {
        /* a closed connection leaves the loop nothing to wait for */
        for (int i = 0; i < passes && cbdataValid(conn); i++)
            comm_select(10);
    }
};

/* A body reader that records what it was given. */
struct BodyRecorder {
    std::vector<ssize_t> sizes;
    std::string bytes;
    char buf[8192];
};

void
recordBody(char *buf, ssize_t size, void *data)
{
    auto *g = static_cast<generic_cbdata *>(data);
    auto *rec = static_cast<BodyRecorder *>(g->data);
    rec->sizes.push_back(size);
    if (size > 0)
        rec->bytes.append(buf, (size_t)size);
}

TEST_F(ClientConnTest, BodyIsDeliveredFromTheBufferAndEndsAtItsLength)
{
    request_t *r = bodyRequest(100);
    buffered(std::string(100, 'b') + "GET /next HTTP/1.1\r\n");
    BodyRecorder rec;
    generic_cbdata *g = newData();
    g->data = &rec;
    requestReadBody(r, rec.buf, sizeof(rec.buf), recordBody, g);
    ASSERT_EQ(rec.sizes, std::vector<ssize_t>{100}) << "the whole body, not the request after it";
    EXPECT_EQ(rec.bytes, std::string(100, 'b'));
    EXPECT_STREQ(conn->in.buf, "GET /next HTTP/1.1\r\n") << "the next request moves to the front";
    EXPECT_EQ(conn->body.size_left, 0);
    EXPECT_TRUE(r->flags.body_sent);
    EXPECT_EQ(r->body_reader, nullptr) << "a complete body releases the connection";
    requestReadBody(r, rec.buf, sizeof(rec.buf), recordBody, g);
    EXPECT_EQ(rec.sizes, (std::vector<ssize_t>{100, 0})) << "the next read answers the end at once";
    cbdataFree(g);
    requestUnlink(r);
}

TEST_F(ClientConnTest, BodyArrivingInPiecesReachesAWaitingReader)
{
    request_t *r = bodyRequest(10);
    BodyRecorder rec;
    generic_cbdata *g = newData();
    g->data = &rec;
    /* a small reader's buffer, and nothing buffered yet: the read waits */
    requestReadBody(r, rec.buf, 4, recordBody, g);
    EXPECT_TRUE(rec.sizes.empty());
    buffered("0123456789");
    clientProcessBody(conn);
    requestReadBody(r, rec.buf, 4, recordBody, g);
    requestReadBody(r, rec.buf, 4, recordBody, g);
    requestReadBody(r, rec.buf, 4, recordBody, g);
    EXPECT_EQ(rec.sizes, (std::vector<ssize_t>{4, 4, 2, 0}));
    EXPECT_EQ(rec.bytes, "0123456789");
    cbdataFree(g);
    requestUnlink(r);
}

TEST_F(ClientConnTest, AbortTellsAWaitingReaderOnceAndOnlyIfItStillExists)
{
    for (bool reader_gone : {false, true}) {
        SCOPED_TRACE(reader_gone ? "reader gone" : "reader present");
        request_t *r = bodyRequest(50);
        BodyRecorder rec;
        generic_cbdata *g = newData();
        g->data = &rec;
        requestReadBody(r, rec.buf, sizeof(rec.buf), recordBody, g);
        if (reader_gone)
            cbdataFree(g); /* the waiting read still holds its lock */
        LogCapture log(1);
        requestAbortBody(r);
        if (reader_gone) {
            EXPECT_TRUE(rec.sizes.empty());
            EXPECT_NE(log.text().find("NOTICE: A request body was aborted with cancelled callback"), std::string::npos);
        } else {
            EXPECT_EQ(rec.sizes, std::vector<ssize_t>{-1});
            cbdataFree(g);
        }
        EXPECT_EQ(conn->body.callback, nullptr);
        EXPECT_EQ(conn->body.request, nullptr);
        requestUnlink(r);
        conn->body.size_left = 0;
    }
}

TEST_F(ClientConnTest, ReaderGoneWhenBytesArriveClosesTheConnection)
{
    request_t *r = bodyRequest(20);
    BodyRecorder rec;
    generic_cbdata *g = newData();
    g->data = &rec;
    requestReadBody(r, rec.buf, sizeof(rec.buf), recordBody, g);
    cbdataFree(g);
    buffered("body bytes");
    clientProcessBody(conn);
    EXPECT_FALSE(cbdataValid(conn));
    EXPECT_TRUE(rec.sizes.empty());
    requestUnlink(r);
}

TEST_F(ClientConnTest, ClientGoneWhileAReadWaitsTellsTheReader)
{
    request_t *r = bodyRequest(500);
    BodyRecorder rec;
    generic_cbdata *g = newData();
    g->data = &rec;
    buffered(std::string(100, 'a'));
    requestReadBody(r, rec.buf, sizeof(rec.buf), recordBody, g);
    requestReadBody(r, rec.buf, sizeof(rec.buf), recordBody, g);
    EXPECT_EQ(rec.sizes, std::vector<ssize_t>{100});
    comm_close(conn->fd);
    EXPECT_EQ(rec.sizes, (std::vector<ssize_t>{100, -1})) << "a reader left waiting would wait for ever";
    cbdataFree(g);
    requestUnlink(r);
}

TEST_F(ClientConnTest, UnreadBodyIsDiscardedBeforeTheNextRequestOrTheClose)
{
    for (bool keepalive : {true, false}) {
        SCOPED_TRACE(keepalive ? "keep-alive" : "close");
        closeConn();
        openConn();
        clientHttpRequest *http = queued("http://origin.test/upload", METHOD_POST);
        request_t *r = http->request;
        r->flags.keepalive = keepalive;
        /* more than one discarding step takes, arriving in pieces */
        conn->body.size_left = 40000;
        r->body_reader = clientReadBody;
        r->body_reader_data = conn;
        cbdataLock(conn);
        buffered(std::string(3000, 'x'));
        clientEatRequestBody(http);
        EXPECT_EQ(conn->body.size_left, 37000);
        EXPECT_EQ(conn->in.offset, 0u) << "discarded bytes are not kept";
        for (int64_t left = 37000; left > 0 && cbdataValid(conn);) {
            size_t n = left > 4000 ? 4000 : (size_t)left;
            left -= (int64_t)n;
            buffered(std::string(n, 'z') + (left == 0 ? "GET http://origin.test/next HTTP/1.1\r\n\r\n" : ""));
            clientProcessBody(conn);
        }
        if (keepalive) {
            ASSERT_TRUE(cbdataValid(conn)) << "a persistent connection stays for the next request";
            EXPECT_EQ(conn->body.size_left, 0);
            /* the request after the body is parsed at once, the discarded one is gone */
            EXPECT_EQ(conn->nrequests, 1);
            EXPECT_EQ(conn->in.offset, 0u);
            ASSERT_NE(conn->reqs.head, nullptr);
            auto *next = static_cast<clientHttpRequest *>(conn->reqs.head->data);
            EXPECT_STREQ(next->uri, "http://origin.test/next");
            EXPECT_EQ(conn->reqs.head->next, nullptr);
        } else {
            EXPECT_FALSE(cbdataValid(conn)) << "without keep-alive the connection closes after discarding";
        }
    }
}

TEST_F(ClientConnTest, PinningKeepsOneServerConnectionThatFits)
{
    auto [s1, s1_peer] = socketPair("server 1");
    auto [s2, s2_peer] = socketPair("server 2");
    request_t *r = requestLink(requestCreate(METHOD_GET, PROTO_HTTP, "/"));
    xstrncpy(r->host, "origin.test", sizeof(r->host));
    r->port = 80;
    clientPinConnection(conn, s1, r, nullptr, 1);
    EXPECT_EQ(conn->pinning.fd, s1);
    EXPECT_STREQ(fd_table[s1].desc, ("origin.test pinned connection for 127.0.0.1:0 (" +
                                     std::to_string(conn->fd) + ")").c_str());
    clientPinConnection(conn, s1, r, nullptr, 1);
    EXPECT_TRUE(fd_table[s1].flags.open) << "pinning the pinned descriptor changes nothing";
    clientPinConnection(conn, s2, r, nullptr, 1);
    EXPECT_FALSE(fd_table[s1].flags.open) << "a new pin closes the old one first";
    EXPECT_EQ(conn->pinning.fd, s2);

    peer *p = reinterpret_cast<peer *>(1);
    EXPECT_EQ(clientGetPinnedInfo(conn, r, &p), s2);
    EXPECT_EQ(p, nullptr);
    xstrncpy(r->host, "ORIGIN.test", sizeof(r->host));
    EXPECT_EQ(clientGetPinnedInfo(conn, r, &p), s2) << "host names compare without case";
    r->port = 8080;
    EXPECT_EQ(clientGetPinnedInfo(conn, r, &p), -1) << "another port closes the pin";
    EXPECT_FALSE(fd_table[s2].flags.open);
    EXPECT_EQ(conn->pinning.fd, -1);
    EXPECT_TRUE(conn->pinning.pinned) << "the client side can still tell that a pin went away";

    auto [s3, s3_peer] = socketPair("server 3");
    clientPinConnection(conn, s3, r, nullptr, 0);
    int auth = -1;
    EXPECT_EQ(clientGetPinnedConnection(conn, r, nullptr, &auth), s3);
    EXPECT_EQ(auth, 0);
    EXPECT_EQ(conn->pinning.fd, -1);
    comm_close(s3);
    EXPECT_STREQ(conn->pinning.host, "ORIGIN.test") << "a descriptor taken over no longer reports to the pin";
    for (int fd : {s1_peer, s2_peer, s3_peer})
        comm_close(fd);
    requestUnlink(r);
}

TEST_F(ClientConnTest, LifetimeTimeoutNamesTheClientAndTheLoggedUri)
{
    clientHttpRequest *http = queued("http://user:secret@origin.test/");
    xfree(http->log_uri);
    http->log_uri = xstrdup("http://origin.test/");
    LogCapture log(1);
    clientLifetimeTimeout(conn->fd, http);
    std::string text = log.text();
    EXPECT_NE(text.find("WARNING: Closing client 127.0.0.1 connection due to lifetime timeout"), std::string::npos);
    EXPECT_NE(text.find("\thttp://origin.test/"), std::string::npos);
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_FALSE(cbdataValid(conn));
}

/* The header block the client gets for a stored reply. */
struct HeaderCase {
    const char *name;
    const char *stored;
    int hit;
    int accel;
    int after_error;
    std::vector<const char *> present;
    std::vector<const char *> absent;
};

TEST_F(ClientConnTest, ReplyHeadersForTheClient)
{
    const HeaderCase cases[] = {
        {"hop-by-hop headers of the server go",
         "HTTP/1.1 200 OK\r\nConnection: close, X-Hop\r\nX-Hop: 1\r\nX-End: 2\r\nKeep-Alive: 300\r\n"
         "Proxy-Connection: keep-alive\r\nContent-Length: 3\r\n\r\n",
         0, 0, 0, {"HTTP/1.0 200 OK\r\n", "X-End: 2\r\n", "Proxy-Connection: keep-alive\r\n",
                   "X-Cache: MISS from cache.test\r\n"},
         {"X-Hop", "Keep-Alive", "Connection: close"}},
        {"every header the Connection list names goes, whatever its case, and only those",
         "HTTP/1.1 200 OK\r\nConnection: keep-alive , x-one,\tX-TWO \r\nX-One: 1\r\nx-two: 2\r\n"
         "X-On: 3\r\nX-Ones: 4\r\nConnection: X-Three\r\nX-Three: 5\r\nContent-Length: 0\r\n\r\n",
         0, 0, 0, {"X-On: 3\r\n", "X-Ones: 4\r\n", "Proxy-Connection: keep-alive\r\n"},
         {"X-One:", "x-two", "X-Three", "Connection: keep-alive ,"}},
        {"a long Connection list names known and unknown fields to its end",
         "HTTP/1.1 200 OK\r\nConnection: n1, n2, n3, n4, n5, n6, n7, n8, X-Ninth, content-TYPE, x-tenth\r\n"
         "X-Ninth: 9\r\nContent-Type: text/plain\r\nX-Tenth: 10\r\nX-Kept: 1\r\nN1: 1\r\nN8: 8\r\n"
         "Content-Length: 0\r\n\r\n",
         0, 0, 0, {"X-Kept: 1\r\n", "Content-Length: 0\r\n"}, {"X-Ninth", "Content-Type", "X-Tenth", "N1:", "N8:"}},
        {"a list of only keep-alive takes Keep-Alive and Connection and nothing else",
         "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nKeep-Alive: timeout=5\r\nX-A: 1\r\nContent-Length: 0\r\n\r\n",
         0, 0, 0, {"X-A: 1\r\n", "Content-Length: 0\r\n"}, {"Keep-Alive", "Connection: Keep"}},
        {"close in the list names a field called Close as well",
         "HTTP/1.1 200 OK\r\nConnection: keep-alive, close\r\nClose: 1\r\nX-B: 2\r\nContent-Length: 0\r\n\r\n",
         0, 0, 0, {"X-B: 2\r\n"}, {"Close: 1", "keep-alive, close"}},
        {"Via grows by this cache",
         "HTTP/1.1 200 OK\r\nVia: 1.1 upstream\r\nContent-Length: 0\r\n\r\n",
         0, 0, 0, {"Via: 1.1 upstream, 1.0 "}, {}},
        {"an accelerated request gets Connection",
         "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", 0, 1, 0, {"Connection: keep-alive\r\n"},
         {"Proxy-Connection"}},
        {"unknown length cannot keep the connection",
         "HTTP/1.0 200 OK\r\n\r\n", 0, 0, 0, {"Proxy-Connection: close\r\n"}, {}},
        {"an error closes the connection",
         "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n", 0, 0, 0, {"Proxy-Connection: close\r\n"}, {}},
        {"unless persistent_connection_after_error is on",
         "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n", 0, 0, 1, {"Proxy-Connection: keep-alive\r\n"}, {}},
        {"a connection-oriented challenge keeps it after an error",
         "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: ntlm abc\r\nContent-Length: 0\r\n\r\n", 0, 0, 0,
         {"Proxy-Connection: keep-alive\r\n", "Proxy-support: Session-Based-Authentication\r\n"}, {}},
        {"NTLM followed by letters is not connection-oriented",
         "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: NTLMish\r\nContent-Length: 0\r\n\r\n", 0, 0, 0,
         {"Proxy-Connection: close\r\n"}, {"Proxy-support"}},
        {"a hit loses Set-Cookie and says HIT",
         "HTTP/1.0 200 OK\r\nSet-Cookie: a=b\r\nContent-Length: 0\r\n\r\n", 1, 0, 0,
         {"X-Cache: HIT from cache.test\r\n"}, {"Set-Cookie"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        clientHttpRequest *http = queued("http://origin.test/");
        http->flags.hit = c.hit;
        http->flags.accel = c.accel;
        http->request->flags.keepalive = 1;
        Config.persistent_connection_after_error = c.after_error;
        HttpReply *rep = clientBuildReply(http, c.stored, strlen(c.stored));
        ASSERT_NE(rep, nullptr);
        MemBuf mb = httpReplyPack(rep);
        std::string text(mb.buf, (size_t)mb.size);
        memBufClean(&mb);
        for (const char *p : c.present)
            EXPECT_NE(text.find(p), std::string::npos) << p << " in\n" << text;
        for (const char *a : c.absent)
            EXPECT_EQ(text.find(a), std::string::npos) << a << " in\n" << text;
        httpReplyDestroy(rep);
        httpRequestFree(http);
    }
    EXPECT_EQ(clientBuildReply(queued("http://origin.test/"), "HTTP/1.0 200", 12), nullptr)
        << "an incomplete header block is passed on unchanged";
    httpRequestFree(conn->reqs.head->data);
}

/* X-Cache and Via name the cache as it is configured when the reply is built, not as it was. */
TEST_F(ClientConnTest, ReplyNamesTheCacheAsNowConfigured)
{
    const std::string saved_this_cache = ThisCache;
    const char *stored = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    const struct {
        const char *host;
        const char *this_cache;
    } names[] = {{"cache.test", "one.test:3128 (tenvo)"}, {"other.test", "two.test:8080 (tenvo)"},
                 {"cache.test", "one.test:3128 (tenvo)"}};
    for (const auto &n : names) {
        SCOPED_TRACE(n.host);
        Config.visible_hostname = const_cast<char *>(n.host);
        snprintf(ThisCache, sizeof(ThisCache), "%s", n.this_cache);
        for (int hit : {0, 1}) {
            clientHttpRequest *http = queued("http://origin.test/");
            http->flags.hit = hit;
            http->request->flags.keepalive = 1;
            HttpReply *rep = clientBuildReply(http, stored, strlen(stored));
            ASSERT_NE(rep, nullptr);
            MemBuf mb = httpReplyPack(rep);
            const std::string text(mb.buf, (size_t)mb.size);
            memBufClean(&mb);
            EXPECT_NE(text.find(std::string("X-Cache: ") + (hit ? "HIT" : "MISS") + " from " + n.host + "\r\n"),
                      std::string::npos) << text;
            EXPECT_NE(text.find(std::string("Via: 1.0 ") + n.this_cache + "\r\n"), std::string::npos) << text;
            httpReplyDestroy(rep);
            httpRequestFree(http);
        }
    }
    snprintf(ThisCache, sizeof(ThisCache), "%s", saved_this_cache.c_str());
}

/*
 * A reply built on the server side's parse of the stored head leaves out
 * what the client's header drops instead of copying it first: byte for
 * byte it is the reply built from a parse of its own.
 */
TEST_F(ClientConnTest, ReplyOnTheStoredParseIsTheOneAFreshParseGives)
{
    struct {
        const char *name;
        const char *stored;
        int hit;
    } cases[] = {
        {"connection fields and those named",
         "HTTP/1.1 200 OK\r\nServer: s\r\nConnection: keep-alive, X-Hop\r\nX-Hop: 1\r\nKeep-Alive: 300\r\n"
         "Proxy-Connection: close\r\nX-End: 2\r\nContent-Length: 3\r\n\r\n", 0},
        {"several Connection fields, names in any case",
         "HTTP/1.1 200 OK\r\nConnection: x-ONE\r\nX-One: 1\r\nx-two: 2\r\nConnection: X-Two, Via\r\n"
         "Via: 1.1 up\r\nX-Ones: 3\r\nContent-Length: 0\r\n\r\n", 0},
        {"a named known field and a repeated one",
         "HTTP/1.1 200 OK\r\nConnection: Age, Cache-Control\r\nAge: 5\r\nCache-Control: private\r\n"
         "Cache-Control: no-store\r\nETag: \"x\"\r\nContent-Length: 0\r\n\r\n", 0},
        {"a miss keeps Set-Cookie and Age",
         "HTTP/1.0 200 OK\r\nSet-Cookie: a=b\r\nAge: 7\r\nContent-Length: 0\r\n\r\n", 0},
        {"a hit drops them and says its own Age",
         "HTTP/1.0 200 OK\r\nSet-Cookie: a=b\r\nAge: 7\r\nSet-Cookie: c=d\r\nConnection: close\r\n"
         "Content-Length: 0\r\n\r\n", 1},
        {"no connection fields at all",
         "HTTP/1.0 200 OK\r\nDate: Mon, 15 Jan 2024 12:00:00 GMT\r\nContent-Length: 0\r\n\r\n", 1},
    };
    StoreEntry *e = storeCreateEntry("http://origin.test/", "http://origin.test/", null_request_flags, METHOD_GET);
    e->timestamp = tenvo_curtime - 10;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string built[2];
        for (int on_stored = 0; on_stored < 2; on_stored++) {
            clientHitRepliesFlush();
            ASSERT_TRUE(httpReplyParse(e->mem_obj->reply, c.stored, (ssize_t)strlen(c.stored)));
            e->mem_obj->reply->parsed_from_stored = on_stored == 1;
            clientHttpRequest *http = queued("http://origin.test/");
            http->entry = e;
            http->flags.hit = c.hit;
            http->request->flags.keepalive = 1;
            HttpReply *rep = clientBuildReply(http, c.stored, strlen(c.stored));
            http->entry = nullptr;
            ASSERT_NE(rep, nullptr);
            MemBuf mb = httpReplyPack(rep);
            built[on_stored].assign(mb.buf, (size_t)mb.size);
            memBufClean(&mb);
            EXPECT_EQ(rep->header.len, (int)built[on_stored].size() - (int)strlen("HTTP/1.0 200 OK\r\n\r\n"))
                << "the header's byte count";
            httpReplyDestroy(rep);
            httpRequestFree(http);
        }
        EXPECT_EQ(built[1], built[0]);
    }
    clientHitRepliesFlush();
    storeReleaseRequest(e);
    storeUnlockObject(e);
}

/*
 * A hit's reply is kept for the next hits on the object: whatever changed
 * between two hits, the one each gets is the one a build from scratch
 * gives, and only a hit that cannot differ shares the reply before.
 */
TEST_F(ClientConnTest, KeptHitReplyIsTheOneABuildFromScratchGives)
{
    const std::string first = "HTTP/1.1 200 OK\r\nServer: origin\r\nConnection: keep-alive, X-Hop\r\nX-Hop: 1\r\n"
                              "Set-Cookie: a=b\r\nVia: 1.1 up\r\nContent-Length: 5\r\n\r\n";
    const std::string second = "HTTP/1.1 200 OK\r\nServer: other\r\nContent-Length: 5\r\n\r\n";
    StoreEntry *e = storeCreateEntry("http://origin.test/", "http://origin.test/", null_request_flags, METHOD_GET);
    const time_t t0 = tenvo_curtime;
    e->timestamp = t0 - 10;
    struct Step {
        const char *name;
        int hit, keepalive, accel, later, header_rule, use_second;
        bool shares;        /* the reply of the step before */
        const char *has;
    } steps[] = {
        {"the first hit", 1, 1, 0, 0, 0, 0, false, "Age: 10\r\n"},
        {"the same again", 1, 1, 0, 0, 0, 0, true, "Proxy-Connection: keep-alive\r\n"},
        {"a client that closes", 1, 0, 0, 0, 0, 0, false, "Proxy-Connection: close\r\n"},
        {"an accelerated request", 1, 1, 1, 0, 0, 0, false, "Connection: keep-alive\r\n"},
        {"a second later", 1, 1, 1, 1, 0, 0, false, "Age: 11\r\n"},
        {"a miss", 0, 1, 1, 0, 0, 0, false, "X-Cache: MISS from cache.test\r\n"},
        {"a header_access rule", 1, 1, 1, 0, 1, 0, false, "Server: origin\r\n"},
        {"the rule again", 1, 1, 1, 0, 1, 0, false, "Via: 1.1 up, 1.0 "},
        {"other stored bytes", 1, 1, 1, 0, 0, 1, false, "Server: other\r\n"},
        {"those again", 1, 1, 1, 0, 0, 1, true, "X-Cache: HIT from cache.test\r\n"},
    };
    int rules = 0;
    /* a rule whose list reads the request, set and dropped as a reconfiguration would */
    auto setRules = [&](int on) {
        if (on == rules)
            return;
        if (on) {
            ASSERT_EQ(default_line("acl heads method HEAD"), 1);
            ASSERT_EQ(default_line("header_access Server deny heads"), 1);
        } else {
            free_http_header_access(Config.header_access);
            aclDestroyAcls(&Config.acl);
        }
        rules = on;
        clientHitRepliesFlush();
    };
    auto hit = [&](const Step &s) -> HttpReply * {
        const std::string &head = s.use_second ? second : first;
        /* the stored reply as the server side leaves it: a parse of the stored head */
        EXPECT_TRUE(httpReplyParse(e->mem_obj->reply, head.data(), (ssize_t)head.size()));
        e->mem_obj->reply->parsed_from_stored = true;
        clientHttpRequest *http = queued("http://origin.test/");
        http->entry = e;
        http->flags.hit = s.hit;
        http->flags.accel = s.accel;
        http->request->flags.keepalive = s.keepalive;
        HttpReply *rep = clientBuildReply(http, head.data(), head.size());
        http->entry = nullptr;
        httpRequestFree(http);
        return rep;
    };
    auto text = [](const HttpReply *rep) {
        MemBuf mb = httpReplyPack(rep);
        std::string t(mb.buf, (size_t)mb.size);
        memBufClean(&mb);
        return t;
    };
    /* the hits one after the other; each reply is held until the next one
     * is compared with it, so that no other can take its address */
    std::vector<std::string> kept;
    HttpReply *prev = nullptr;
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        setRules(s.header_rule);
        tenvo_curtime += s.later;
        HttpReply *rep = hit(s);
        ASSERT_NE(rep, nullptr);
        EXPECT_EQ(rep == prev, s.shares);
        kept.push_back(text(rep));
        if (prev)
            httpReplyDestroy(prev);
        prev = rep;
    }
    httpReplyDestroy(prev);
    setRules(0);
    /* the same hits with nothing kept */
    tenvo_curtime = t0;
    for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
        const Step &s = steps[i];
        SCOPED_TRACE(s.name);
        setRules(s.header_rule);
        tenvo_curtime += s.later;
        clientHitRepliesFlush();
        HttpReply *rep = hit(s);
        ASSERT_NE(rep, nullptr);
        const std::string fresh = text(rep);
        httpReplyDestroy(rep);
        EXPECT_EQ(kept[i], fresh);
        EXPECT_NE(fresh.find(s.has), std::string::npos) << s.has << " in\n" << fresh;
    }
    setRules(0);
    clientHitRepliesFlush();
    tenvo_curtime = t0;
    storeReleaseRequest(e);
    storeUnlockObject(e);
}

TEST_F(ClientConnTest, StoredErrorReplyReachesTheClientThenTheConnectionCloses)
{
    clientHttpRequest *http = queued("http://origin.test/page");
    http->request->flags.keepalive = 1;
    http->log_type = LOG_TCP_DENIED;
    http->entry = clientCreateStoreEntry(http, METHOD_GET, null_request_flags);
    storeReply(http->entry, 403, "hello");
    runLoop();
    std::string out = received();
    EXPECT_EQ(out.rfind("HTTP/1.0 403 Forbidden\r\n", 0), 0u) << out;
    EXPECT_NE(out.find("\r\n\r\nhello"), std::string::npos) << out;
    /* an error reply closes the connection by default */
    EXPECT_FALSE(cbdataValid(conn));
}

TEST_F(ClientConnTest, PipelinedReplyWaitsForTheOneBeforeIt)
{
    Config.persistent_connection_after_error = 1;
    clientHttpRequest *first = queued("http://origin.test/1");
    clientHttpRequest *second = queued("http://origin.test/2");
    for (clientHttpRequest *h : {first, second}) {
        h->request->flags.keepalive = 1;
        h->log_type = LOG_TCP_DENIED;
    }
    /* the second reply is complete first: nothing of it is written */
    second->entry = clientCreateStoreEntry(second, METHOD_GET, null_request_flags);
    storeReply(second->entry, 404, "second");
    runLoop(3);
    EXPECT_EQ(received(), "");
    first->entry = clientCreateStoreEntry(first, METHOD_GET, null_request_flags);
    storeReply(first->entry, 404, "first");
    runLoop();
    std::string out = received();
    size_t a = out.find("\r\n\r\nfirst"), b = out.find("\r\n\r\nsecond");
    ASSERT_NE(a, std::string::npos) << out;
    ASSERT_NE(b, std::string::npos) << out;
    EXPECT_LT(a, b);
    ASSERT_TRUE(cbdataValid(conn));
    EXPECT_EQ(conn->reqs.head, nullptr);
}

TEST_F(ClientConnTest, KeptConnectionEndsWhenItsPinnedServerSideWentAway)
{
    for (bool pin_gone : {false, true}) {
        SCOPED_TRACE(pin_gone ? "pinned server gone" : "no pin");
        closeConn();
        openConn();
        conn->pinning.pinned = pin_gone;
        clientHttpRequest *http = queued("http://origin.test/");
        http->request->flags.keepalive = 1;
        http->entry = clientCreateStoreEntry(http, METHOD_GET, null_request_flags);
        storeReply(http->entry, 200, "ok");
        runLoop();
        EXPECT_NE(received().find("\r\n\r\nok"), std::string::npos);
        EXPECT_EQ(cbdataValid(conn), !pin_gone);
    }
}

TEST_F(ClientConnTest, NatLookupWithoutRedirectionKeepsTheLocalAddress)
{
    conn->me.sin_family = AF_INET;
    conn->me.sin_addr.s_addr = htonl(0x7f000002);
    conn->me.sin_port = htons(3128);
    LogCapture log(1);
    EXPECT_EQ(clientNatLookup(conn), 0);
    EXPECT_EQ(clientNatLookup(conn), 0);
    EXPECT_EQ(conn->me.sin_addr.s_addr, htonl(0x7f000002));
    EXPECT_EQ(ntohs(conn->me.sin_port), 3128);
    std::string text = log.text();
    size_t n = 0;
    for (size_t at = 0; (at = text.find("NOTICE: no explicit transparent proxy support", at)) != std::string::npos; at++)
        n++;
    EXPECT_LE(n, 1u) << "the notice is written once per process";
}

TEST_F(ClientConnTest, IdentAnswerOrItsFailureIsRecorded)
{
    clientIdentDone("alice", conn);
    EXPECT_STREQ(conn->rfc931, "alice");
    clientIdentDone(nullptr, conn);
    EXPECT_STREQ(conn->rfc931, "-") << "a failed lookup leaves a dash";
    clientIdentDone(std::string(100, 'u').c_str(), conn);
    EXPECT_EQ(strlen(conn->rfc931), sizeof(conn->rfc931) - 1);
}

TEST_F(ClientConnTest, HttpZeroNineClientGetsTheBodyAlone)
{
    clientHttpRequest *http = queued("http://origin.test/");
    http->http_ver = httpBuildVersion(0, 9);
    http->log_type = LOG_TCP_DENIED;
    http->entry = clientCreateStoreEntry(http, METHOD_GET, null_request_flags);
    storeReply(http->entry, 400, "body");
    runLoop();
    EXPECT_EQ(received(), "body");
}

TEST_F(ClientConnTest, AcceptsWaitWhileDescriptorsRunShort)
{
    auto [listening, other] = socketPair("listening");
    const int saved = RESERVED_FD;
    LogCapture log(1);
    EXPECT_EQ(httpAcceptDefer(listening, nullptr), 0);
    EXPECT_FALSE(fd_table[listening].flags.backoff);
    RESERVED_FD = fdNFree() + 1;
    /* past the warning of an earlier run of this test in the same process */
    static int runs = 0;
    tenvo_curtime += 100 * ++runs;
    EXPECT_EQ(httpAcceptDefer(listening, nullptr), 1);
    EXPECT_TRUE(fd_table[listening].flags.backoff) << "the listening socket is deferred";
    EXPECT_EQ(httpAcceptDefer(listening, nullptr), 1);
    std::string text = log.text();
    const std::string warning = "WARNING! Your cache is running out of filedescriptors";
    size_t first = text.find(warning);
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(text.find(warning, first + 1), std::string::npos) << "at most one warning per 16 seconds";
    RESERVED_FD = saved;
    EXPECT_EQ(httpAcceptDefer(listening, nullptr), 0);
    comm_close(listening);
    comm_close(other);
    getCurrentTime();
}

TEST(FailureRatio, SeventyFailuresStartHitOnlyModeOnce)
{
    const hier_code forwarded = static_cast<hier_code>(HIER_NONE + 1); /* any code but NONE */
    getCurrentTime();
    request_failure_ratio = 0.0;
    hit_only_mode_until = 0;
    for (int i = 0; i < 100; i++)
        checkFailureRatio(ERR_DNS_FAIL, HIER_NONE);
    EXPECT_EQ(request_failure_ratio, 0.0) << "requests never forwarded do not count";
    const err_type failures[] = {ERR_READ_ERROR, ERR_CONNECT_FAIL, ERR_DNS_FAIL};
    for (int i = 0; i < 69; i++)
        checkFailureRatio(failures[i % 3], forwarded);
    EXPECT_LT(request_failure_ratio, 1.0);
    EXPECT_EQ(hit_only_mode_until, 0);
    checkFailureRatio(ERR_DNS_FAIL, forwarded);
    EXPECT_EQ(hit_only_mode_until, tenvo_curtime + 300);
    EXPECT_EQ(request_failure_ratio, 0.8);
    for (int i = 0; i < 200; i++)
        checkFailureRatio(ERR_CONNECT_FAIL, forwarded);
    EXPECT_EQ(hit_only_mode_until, tenvo_curtime + 300) << "no new period within the running one";
    checkFailureRatio(ERR_NONE, forwarded);
    double before = request_failure_ratio;
    checkFailureRatio(ERR_INVALID_REQ, forwarded);
    EXPECT_LT(request_failure_ratio, before) << "other errors count as good";
    request_failure_ratio = 0.0;
    hit_only_mode_until = 0;
}

TEST(ReplyLimits, BodySizeLimitsAndAlwaysAllowedStatuses)
{
    clientHttpRequest http{};
    EXPECT_FALSE(clientReplyBodyTooLarge(&http, 1 << 30)) << "0 never refuses";
    http.maxBodySize = 1000;
    EXPECT_FALSE(clientReplyBodyTooLarge(&http, -1)) << "an unknown length passes";
    EXPECT_FALSE(clientReplyBodyTooLarge(&http, 1000));
    EXPECT_TRUE(clientReplyBodyTooLarge(&http, 1001));
    for (int s : {100, 101, 102, 204, 304})
        EXPECT_TRUE(clientAlwaysAllowResponse(s)) << s;
    for (int s : {200, 206, 301, 403, 500})
        EXPECT_FALSE(clientAlwaysAllowResponse(s)) << s;
    for (log_type t : {LOG_TCP_HIT, LOG_TCP_REFRESH_HIT, LOG_TCP_REF_FAIL_HIT, LOG_TCP_IMS_HIT,
                       LOG_TCP_NEGATIVE_HIT, LOG_TCP_MEM_HIT, LOG_TCP_OFFLINE_HIT})
        EXPECT_TRUE(isTcpHit(t)) << t;
    for (log_type t : {LOG_TCP_MISS, LOG_TCP_DENIED, LOG_TCP_REFRESH_MISS, LOG_UDP_HIT})
        EXPECT_FALSE(isTcpHit(t)) << t;
}

} // namespace
