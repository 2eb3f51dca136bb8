/*
 * One transaction over a socket pair: the request as the next hop reads
 * it, the reply it sends read into the store entry, and what becomes of
 * the connection.
 */
#include <deque>
#include <string>

#include <gtest/gtest.h>

#include "HttpReply.h"
#include "HttpRequest.h"
#include "http.h"
#include "http_server/http_server_fixture.h"
#include "current_time.h"
#include "log_capture.h"
#include "pconn.h"
#include "rfc1123.h"
#include "stat.h"
#include "store.h"

namespace {

// Drives the HTTP server-side transaction with the test acting as the origin server at the far end
// of a socket pair. A test starts a transaction, drains the request with receivedHead() or
// received(), writes reply bytes with send() or ends the stream with closeOrigin(), and then
// checks the store entry, the retry flag and the descriptor. Most tests begin at httpStart and can
// look at fwd; the startForwarded helpers enter through the forwarding code, so that a connection
// can be reused or kept as in normal running. Table-driven tests call finish() at the end of each
// pass, because entry, fwd and the descriptors are fixture state shared by the passes. Settings in
// Config are made before the start call they are meant to affect.
const char kUrl[] = "http://origin.test/a";
const char kKeepAliveReply[] = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\nhello";

// Adds to the base fixture the starts that involve a pinned client connection or the idle pool,
// and the check that a connection survived its reply. fwd is not assigned by the startForwarded
// helpers, so tests using them judge the entry and the connection, not fwd->flags.
class HttpTransactionTest : public TransactionTest
{
  protected:
    // The transaction goes first, because its request may still refer to conn through
    // pinned_connection. finish() also runs here after tests that already called it in their loop,
    // so it has to tolerate a second call. conn is null in tests that opened no client connection.
    void TearDown() override
    {
        finish();
        if (conn)
            closeConn();
        TransactionTest::TearDown();
    }

    /* The client connection the request belongs to holds the server
     * connection after the reply: that shows whether it was kept. */
    void startPinned(const char *url = kUrl)
    {
        openConn(false);
        prepare(url);
        // The request now holds a counted reference to conn, so the cbdataLock belongs to this
        // assignment; one without the other would unbalance the count. Both come before httpStart,
        // which has to find the request already pinned.
        request->pinned_connection = conn;
        cbdataLock(conn);
        request->flags.pinned = 1;
        httpStart(fwd);
    }

    /*
     * As startPinned, but forwarding starts the transaction itself: the
     * socket pair is pinned to the client connection first, so peer
     * selection names it as the pinned hop and forwarding takes it with
     * its own close handler, as it takes every connection it keeps.
     */
    void startForwardedPinned(const char *url = kUrl)
    {
        openConn(false);
        request = makeRequest(METHOD_GET, url, "");
        // A failed ASSERT returns from this helper alone; the calling test goes on, so later
        // failures in it may just follow from this one.
        ASSERT_NE(request, nullptr);
        request->flags.cachable = cachable;
        entry = makeEntry(request);
        auto [a, b] = socketPair("server");
        // The first end is the proxy's side, which serverOpen() and kept() are about; the second
        // is the one the test reads and writes as the origin.
        server_fd = a;
        origin = b;
        // Pinning has to precede fwdStart, since forwarding looks for the pinned hop as soon as it
        // starts. Unlike startPinned, flags.pinned is not set by hand here.
        clientPinConnection(conn, server_fd, request, nullptr, 0);
        request->pinned_connection = conn;
        cbdataLock(conn);
        fwdStart(-1, entry, request);
    }

    /* The same for a neighbour: the socket pair waits in the idle pool
     * under the neighbour's key, and forwarding takes it from there. */
    void startForwardedToPeer(peer *p, const char *url = kUrl)
    {
        request = makeRequest(METHOD_GET, url, "");
        ASSERT_NE(request, nullptr);
        request->flags.cachable = cachable;
        entry = makeEntry(request);
        auto [a, b] = socketPair("server");
        server_fd = a;
        origin = b;
        // Name, port and the three empty key parts must match the lookup below exactly. With a
        // different key the lookup would find nothing even if forwarding had left the connection
        // in the pool, and the assertion would prove nothing.
        pconnPush(server_fd, p->name, p->http_port, nullptr, nullptr, 0);
        fwdStartPeer(p, entry, request);
        ASSERT_EQ(pconnLookup(p->name, p->http_port, nullptr, nullptr, 0), nullptr) << "forwarding took the connection";
    }

    // Being open is not enough: the client connection must also name this very descriptor as its
    // pinned one. A closed descriptor whose number is still recorded fails on the last condition.
    bool kept() const { return conn && conn->pinning.fd == server_fd && serverOpen(); }
};

// The client's "Connection: close" concerns its own hop, so the request sent on must carry the
// proxy's keep-alive instead. The reply comes in three writes, split inside the header and inside
// the body, to show when readers are released and when the length of 5 is reached.
TEST_F(HttpTransactionTest, ARequestGoesOutAndAReplyInPiecesIsStored)
{
    // The counters are shared by the whole process and keep counting from test to test, so they
    // are compared as differences: one request, and one read for each of the three writes.
    const int requests = statCounter.server.http.requests;
    const int reads = IOStats.Http.reads;
    start(kUrl, "Accept: */*\r\nConnection: close\r\n");
    const std::string head = receivedHead();
    // rfind with position 0 can match at the very start only, which makes it a test for "begins
    // with".
    EXPECT_EQ(head.rfind("GET /a HTTP/1.0\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("\r\nHost: origin.test\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nAccept: */*\r\n"), std::string::npos) << head;
    EXPECT_EQ(statCounter.server.http.requests, requests + 1);

    send("HTTP/1.0 200 OK\r\nContent-");
    EXPECT_TRUE(serverOpen());
    EXPECT_TRUE(EBIT_TEST(entry->flags, ENTRY_FWD_HDR_WAIT)) << "readers wait for the whole header";
    send("Length: 5\r\n\r\nhel");
    EXPECT_FALSE(EBIT_TEST(entry->flags, ENTRY_FWD_HDR_WAIT));
    EXPECT_EQ(entry->mem_obj->reply->sline.status, 200);
    EXPECT_TRUE(serverOpen());
    send("lo");
    EXPECT_EQ(stored(entry), "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_FALSE(serverOpen()) << "the reply did not offer keep-alive";
    EXPECT_EQ(IOStats.Http.reads, reads + 3);
    EXPECT_FALSE(fwd->flags.dont_retry);
}

TEST_F(HttpTransactionTest, TheReplyIsTheSameWhereverTheReadsSplitIt)
{
    /* a header whole in the first read is parsed where it was read, one in
     * pieces after it is collected: both give the same reply */
    const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\nX-Tag: abc\r\n\r\n";
    const std::string reply = head + "hello";
    // The header is 50 bytes and the reply 55, so the cut runs from 1 to 54. At 49 the last line
    // end is still missing and readers wait; at 50 the header is complete and the waiting flag
    // must be gone although no body byte has come.
    for (size_t cut = 1; cut < reply.size(); cut++) {
        SCOPED_TRACE(cut);
        start(kUrl);
        receivedHead();
        send(reply.substr(0, cut));
        EXPECT_EQ(EBIT_TEST(entry->flags, ENTRY_FWD_HDR_WAIT) != 0, cut < head.size());
        send(reply.substr(cut));
        EXPECT_EQ(stored(entry), reply);
        const HttpReply *rep = entry->mem_obj->reply;
        EXPECT_EQ(rep->sline.status, 200);
        EXPECT_EQ(rep->hdr_sz, (int)head.size());
        EXPECT_EQ(rep->content_length, 5);
        String x = httpHeaderGetByName(&rep->header, "X-Tag");
        EXPECT_STREQ(strBuf(x), "abc");
        stringClean(&x);
        EXPECT_FALSE(fwd->flags.dont_retry);
        finish();
    }
}

TEST_F(HttpTransactionTest, InterimRepliesAreSkippedWhereverTheReadsSplitThem)
{
    /* the final reply alone is stored and judged, as if the interim ones
     * had never been sent */
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n";
    const std::string final_reply = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\nX-Tag: abc\r\n\r\nhello";
    const std::string all = interim + final_reply;
    // Works out to 25: the first status line has 21 characters and its line end plus the blank
    // line add 4. The cut at first_end + 30 is therefore byte 55, just behind the name "Link" in
    // the second interim reply, which ends at byte 69.
    const size_t first_end = interim.find("\r\n\r\n") + 4;
    /* whole; inside the first status line; at its blank line; between the two;
     * inside the second's field; at the end of both; inside the final header */
    for (size_t cut : {size_t(0), size_t(5), first_end - 2, first_end, first_end + 30, interim.size(),
                       interim.size() + 20}) {
        SCOPED_TRACE(cut);
        start(kUrl);
        receivedHead();
        if (cut > 0)
            send(all.substr(0, cut));
        // Even the cut at 69, where both interim replies are complete, must leave the flag set: a
        // finished interim header may not release the readers.
        EXPECT_TRUE(EBIT_TEST(entry->flags, ENTRY_FWD_HDR_WAIT)) << "readers wait for the final header";
        send(all.substr(cut));
        EXPECT_EQ(stored(entry), final_reply);
        const HttpReply *rep = entry->mem_obj->reply;
        EXPECT_EQ(rep->sline.status, 200);
        // The 5 is the length of "hello". Counting any interim bytes into hdr_sz would shift where
        // readers look for the body.
        EXPECT_EQ(rep->hdr_sz, (int)(final_reply.size() - 5));
        EXPECT_FALSE(httpHeaderHas(&rep->header, HDR_LINK)) << "no field of an interim reply is kept";
        EXPECT_FALSE(EBIT_TEST(entry->flags, ENTRY_FWD_HDR_WAIT));
        finish();
    }
}

// Past a trial of 10 requests, keep-alive is asked only of a neighbour that kept more than half of
// them. With 12 asked, 6 is refused and 7 passes, so the comparison has to be strict. Turning
// persistent connections off overrides the counts: 0 asked would otherwise count as a trial.
TEST_F(HttpTransactionTest, KeepAliveIsAskedOfNeighboursThatKeptItBefore)
{
    struct {
        const char *what;
        int sent;
        int recv;
        bool pconns;
        bool asked;
    } cases[] = {
        {"fewer than 10 asked", 9, 0, true, true},
        {"12 asked, 6 kept: exactly half", 12, 6, true, false},
        {"12 asked, 7 kept", 12, 7, true, true},
        {"server_persistent_connections off", 0, 0, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TestPeer parent;
        parent.p->stats.n_keepalives_sent = c.sent;
        parent.p->stats.n_keepalives_recv = c.recv;
        Config.server_persistent_connections = c.pconns ? 1 : 0;
        startForwardedToPeer(parent.p);
        const std::string head = receivedHead();
        EXPECT_EQ(head.rfind("GET http://origin.test/a HTTP/1.0\r\n", 0), 0u) << head;
        EXPECT_EQ(head.find("\r\nProxy-Connection: keep-alive\r\n") != std::string::npos, c.asked) << head;
        EXPECT_EQ(head.find("\r\nConnection:"), std::string::npos) << head;
        /* the answer is counted for the neighbour */
        send(kKeepAliveReply);
        // The two counters move independently. In the "exactly half" case nothing is asked, so
        // sent stays 12, but the reply still offers keep-alive and recv goes from 6 to 7, which
        // lets a neighbour earn its way back.
        EXPECT_EQ(parent.p->stats.n_keepalives_sent, c.sent + (c.asked ? 1 : 0));
        EXPECT_EQ(parent.p->stats.n_keepalives_recv, c.recv + 1);
        finish();
    }
}

// A neighbour marked as an origin server gets the path form and Connection, as a real origin
// would; other neighbours get the full URL and Proxy-Connection. A sibling is also told
// only-if-cached, so that it does not fetch a miss, unless allow_miss is set.
TEST_F(HttpTransactionTest, NeighbourKindsShapeTheRequest)
{
    struct {
        const char *what;
        peer_t type;
        bool originserver;
        bool allow_miss;
        const char *line;
        const char *present;
        const char *absent;
    } cases[] = {
        {"origin peer: path and Connection", PEER_PARENT, true, false, "GET /a HTTP/1.0\r\n", "\r\nConnection: keep-alive\r\n",
         "Proxy-Connection"},
        {"sibling: only-if-cached", PEER_SIBLING, false, false, "GET http://origin.test/a HTTP/1.0\r\n", "only-if-cached",
         "\r\nConnection:"},
        {"sibling with allow-miss", PEER_SIBLING, false, true, "GET http://origin.test/a HTTP/1.0\r\n",
         "\r\nProxy-Connection: keep-alive\r\n", "only-if-cached"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TestPeer p(c.type);
        p.p->options.originserver = c.originserver;
        p.p->options.allow_miss = c.allow_miss;
        start(kUrl, "", p.p);
        const std::string head = receivedHead();
        EXPECT_EQ(head.rfind(c.line, 0), 0u) << head;
        EXPECT_NE(head.find(c.present), std::string::npos) << head;
        EXPECT_EQ(head.find(c.absent), std::string::npos) << head;
        EXPECT_NE(head.find("\r\nHost: origin.test\r\n"), std::string::npos) << head;
        // Done inside the pass, while the TestPeer the transaction was started with still exists;
        // it is destroyed at the closing brace.
        finish();
    }
}

// Each row ties one reply header to the resulting entry flags. Public and released are opposites
// throughout, while revalidate is independent of them: the private reply is released and still
// marked. The two 404 rows carry no dates and differ in negative_ttl alone, so that setting
// decides between a negatively cached entry and a released one.
TEST_F(HttpTransactionTest, TheReplyHeaderDecidesHowTheEntryIsKept)
{
    const std::string expires = "Expires: " + std::string(mkrfc1123(tenvo_curtime + 3600)) + "\r\n";
    const std::string date = "Date: " + std::string(mkrfc1123(tenvo_curtime)) + "\r\n";
    struct {
        const char *what;
        std::string reply;
        time_t negative_ttl;
        bool is_public;
        bool released;
        bool negative;
        bool revalidate;
        const char *vary_mark;
    } cases[] = {
        {"fresh 200", "HTTP/1.0 200 OK\r\n" + date + expires + "\r\n", 300, true, false, false, false, nullptr},
        {"must-revalidate", "HTTP/1.0 200 OK\r\nCache-Control: must-revalidate\r\n" + date + expires + "\r\n", 300, true,
         false, false, true, nullptr},
        {"proxy-revalidate on a private reply", "HTTP/1.0 200 OK\r\nCache-Control: private, proxy-revalidate\r\n\r\n", 300,
         false, true, false, true, nullptr},
        {"404 with negative_ttl", "HTTP/1.0 404 Not Found\r\n\r\n", 300, true, false, true, false, nullptr},
        {"404 without negative_ttl", "HTTP/1.0 404 Not Found\r\n\r\n", 0, false, true, false, false, nullptr},
        {"Vary on a header the request has", "HTTP/1.0 200 OK\r\nVary: Accept-Encoding\r\n" + date + expires + "\r\n", 300,
         true, false, false, false, "accept-encoding=\"gzip\""},
        {"Vary *", "HTTP/1.0 200 OK\r\nVary: *\r\n" + date + expires + "\r\n", 300, false, true, false, false, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Config.negative_ttl = c.negative_ttl;
        cachable = true;
        // This request header is what the Vary row quotes back as accept-encoding="gzip". For
        // "Vary: *" no mark can be formed, and the entry is released instead.
        prepare(kUrl, "Accept-Encoding: gzip\r\n");
        httpStart(fwd);
        receivedHead();
        send(c.reply);
        EXPECT_EQ(entry->mem_obj->reply->sline.status, c.reply.find(" 404 ") != std::string::npos ? 404 : 200);
        EXPECT_EQ(!EBIT_TEST(entry->flags, KEY_PRIVATE), c.is_public) << storeEntryFlags(entry);
        EXPECT_EQ((bool)EBIT_TEST(entry->flags, RELEASE_REQUEST), c.released);
        EXPECT_EQ((bool)EBIT_TEST(entry->flags, ENTRY_NEGCACHED), c.negative);
        EXPECT_EQ((bool)EBIT_TEST(entry->flags, ENTRY_REVALIDATE), c.revalidate);
        if (c.vary_mark) {
            EXPECT_STREQ(entry->mem_obj->vary_headers, c.vary_mark);
        } else {
            EXPECT_EQ(entry->mem_obj->vary_headers, nullptr);
        }
        finish();
    }
}

// Keep-alive without a length contradicts itself: the end of the body could be seen only by a
// close that the server says it will not make. The connection stays open for more data, but with a
// timeout of at most 10 seconds.
TEST_F(HttpTransactionTest, KeepAliveWithoutALengthIsWatchedClosely)
{
    Config.detect_broken_pconn = 1;
    LogCapture log(1);
    start(kUrl);
    receivedHead();
    send("HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n\r\nsome");
    EXPECT_NE(log.text().find("Impossible keep-alive header from 'http://origin.test/a'"), std::string::npos) << log.text();
    EXPECT_TRUE(serverOpen());
    EXPECT_LE(fd_table[server_fd].timeout, tenvo_curtime + 10) << "a short read timeout, not read_timeout";
    // Needed beside the upper bound, which a timeout of 0 would meet as well.
    EXPECT_GT(fd_table[server_fd].timeout, 0);
}

TEST_F(HttpTransactionTest, ATimeoutClosesTheServerConnection)
{
    start(kUrl);
    receivedHead();
    ASSERT_TRUE(serverOpen());
    EXPECT_GT(fd_table[server_fd].timeout, tenvo_curtime + 800) << "read_timeout once the request is sent";
    /* the loop needs something left to wait on once the timeout has closed the connection */
    auto [idle, idle_peer] = socketPair("idle");
    commSetSelect(idle, COMM_SELECT_READ, [](int, void *) {}, nullptr, 0);
    // Puts the deadline one second into the past instead of waiting for it. The forced check below
    // then makes the loop treat it as expired.
    fd_table[server_fd].timeout = tenvo_curtime - 1;
    forceTimeoutCheck();
    runLoop(3);
    comm_close(idle);
    comm_close(idle_peer);
    EXPECT_FALSE(serverOpen());
    // The transaction closes its connection but does not complete the entry, which leaves the
    // choice between another attempt and an error page open.
    EXPECT_EQ(entry->store_status, STORE_PENDING) << "forwarding decides what becomes of the entry";
}

TEST_F(HttpTransactionTest, TextWithoutAStatusLineIsPassedThroughAsHttp09)
{
    /* with or without what looks like the end of a header block */
    for (const std::string text : {"just some text\nand more\n", "junk\r\n\r\nmore junk"}) {
        SCOPED_TRACE(text);
        start(kUrl);
        receivedHead();
        send(text);
        EXPECT_TRUE(serverOpen()) << "without a length the reply ends with the connection";
        closeOrigin();
        EXPECT_EQ(stored(entry), text);
        EXPECT_EQ(entry->mem_obj->reply->sline.version.major, 0u);
        EXPECT_EQ(entry->mem_obj->reply->sline.version.minor, 9u);
        EXPECT_FALSE(serverOpen());
        EXPECT_FALSE(fwd->flags.dont_retry);
        finish();
    }
}

/* A reply header of exactly n bytes. */
std::string
headerOfSize(size_t n)
{
    // The fixed parts take 24 and 4 bytes, so n = 200 gives 172 padding characters. n must be at
    // least 28; below that the unsigned subtraction wraps round to a huge count.
    std::string h = "HTTP/1.0 200 OK\r\nX-Pad: ";
    const std::string tail = "\r\n\r\n";
    h.append(n - h.size() - tail.size(), 'p');
    return h + tail;
}

// The limit is inclusive and covers the header alone: a 200-byte header passes although the reply
// with "body" is 204 bytes. A retry is ruled out because the same server would answer with the
// same header.
TEST_F(HttpTransactionTest, AReplyHeaderAboveTheLimitIsRefusedWithoutRetry)
{
    struct {
        const char *what;
        size_t size;
        bool refused;
    } cases[] = {
        {"exactly the limit", 200, false},
        {"one byte more", 201, true},
        {"far more, in one read", 5000, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Config.reply_header_max_size = 200;
        // Made anew for each pass, so a message logged in an earlier one cannot satisfy this one's
        // check.
        LogCapture log(1);
        start(kUrl);
        receivedHead();
        const std::string reply = headerOfSize(c.size) + "body";
        send(reply);
        if (c.refused) {
            EXPECT_EQ(entry->mem_obj->inmem_hi, 0) << "the entry is emptied";
            EXPECT_TRUE(fwd->flags.dont_retry);
            EXPECT_FALSE(serverOpen());
            EXPECT_NE(log.text().find("HTTP header too large"), std::string::npos) << log.text();
        } else {
            EXPECT_EQ(stored(entry), reply);
            EXPECT_EQ(entry->mem_obj->reply->sline.status, 200);
            EXPECT_FALSE(fwd->flags.dont_retry);
        }
        finish();
    }
}

// The limit must hold for the header collected so far, not for a single read. The first piece is
// 24 + 60 = 84 bytes and passes; the second makes 144 without any end of header in sight, and
// waiting longer would let the collected header grow on.
TEST_F(HttpTransactionTest, AHeaderArrivingInPiecesBeyondTheLimitIsRefused)
{
    Config.reply_header_max_size = 100;
    start(kUrl);
    receivedHead();
    send("HTTP/1.0 200 OK\r\nX-Pad: " + std::string(60, 'p'));
    EXPECT_TRUE(serverOpen());
    send(std::string(60, 'q'));
    EXPECT_FALSE(serverOpen());
    EXPECT_EQ(entry->mem_obj->inmem_hi, 0);
    EXPECT_TRUE(fwd->flags.dont_retry);
}

// Retry stays allowed where the server closed without any part of a final reply: after no bytes,
// or after a complete interim reply. Malformed or ambiguous replies rule it out. Conflicting
// framing is refused rather than resolved, in either order of the fields, since two readers could
// disagree on where such a body ends.
TEST_F(HttpTransactionTest, ServerFailuresEndTheTransaction)
{
    struct {
        const char *what;
        std::string reply; /* sent, then the server closes */
        bool emptied;
        bool dont_retry;
        int status;        /* of the entry's reply afterwards */
    } cases[] = {
        {"closed before any byte", "", true, false, 0},
        {"an HTTP status line that does not parse", "HTTP/x.y 200 OK\r\n\r\n", true, true, 0},
        {"a status line the parser refuses", "HTTP/9\r\n\r\nbody", true, true, 0},
        {"a status that is no number", "HTTP/1.0 abc\r\n\r\n", true, true, 0},
        {"a status beyond 599", "HTTP/1.0 1200 Odd\r\nContent-Length: 0\r\n\r\n", true, true, 0},
        {"two different lengths", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nContent-Length: 20\r\n\r\nhi", true, true, 0},
        {"a length beside a transfer coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n"
         "2\r\nhi\r\n0\r\n\r\n", true, true, 0},
        {"the same, coding second", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\nhi",
         true, true, 0},
        {"a header cut off by the close counts as complete", "HTTP/1.0 200 OK\r\nX-Thing: y", false, false, 200},
        {"a switch of protocols nobody asked for", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", true, true, 0},
        {"an interim reply and no final one", "HTTP/1.1 100 Continue\r\n\r\n", true, false, 0},
        {"an interim reply cut off by the close", "HTTP/1.1 100 Continue\r\nX-A: b", true, true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        start(kUrl);
        receivedHead();
        if (!c.reply.empty())
            send(c.reply);
        closeOrigin();
        EXPECT_FALSE(serverOpen());
        EXPECT_EQ(entry->mem_obj->inmem_hi == 0, c.emptied);
        EXPECT_EQ((bool)fwd->flags.dont_retry, c.dont_retry);
        // A status of 0 in the table means that the reply is not looked at.
        if (c.status) {
            EXPECT_EQ(entry->mem_obj->reply->sline.status, c.status);
        }
        finish();
    }
    /* the cut-off header was parsed as it stood */
    start(kUrl);
    receivedHead();
    send("HTTP/1.0 200 OK\r\nX-Thing: y");
    closeOrigin();
    EXPECT_STREQ(httpHeaderGetStr(&entry->mem_obj->reply->header, HDR_SERVER), nullptr);
    String v = httpHeaderGetByName(&entry->mem_obj->reply->header, "X-Thing");
    EXPECT_STREQ(strBuf(v), "y");
    stringClean(&v);
}

// Keeping the connection takes both the offer of keep-alive and a body that ends exactly at the
// announced 5 bytes. The handlers must be gone afterwards, as a leftover one would act on a
// connection that now waits for another request.
TEST_F(HttpTransactionTest, AReplyOfTheAnnouncedLengthKeepsTheConnection)
{
    startForwardedPinned();
    const std::string head = receivedHead();
    EXPECT_NE(head.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << head;
    send(kKeepAliveReply);
    EXPECT_EQ(stored(entry), kKeepAliveReply);
    EXPECT_TRUE(kept());
    EXPECT_EQ(fd_table[server_fd].read_handler, nullptr) << "an idle connection has no reader";
    EXPECT_EQ(fd_table[server_fd].timeout_handler, nullptr);
}

// Bytes after the announced end belong to no request. Stored, they would corrupt this entry; left
// on a kept connection, they would be read as the answer to the next request. So they are dropped
// and the connection is closed. The second row splits the body as "hel" and "lo" plus the excess;
// a 304 has no body, so everything behind its blank line is excess.
TEST_F(HttpTransactionTest, BytesBeyondTheAnnouncedLengthAreDroppedAndEndTheConnection)
{
    const std::string reply = kKeepAliveReply;
    const std::string next = "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nEVIL";
    struct {
        const char *what;
        std::vector<std::string> writes;
    } cases[] = {
        {"in the same read", {reply + next}},
        {"in a later read", {reply.substr(0, reply.size() - 2), reply.substr(reply.size() - 2) + next}},
        {"a header announcing no body", {"HTTP/1.0 304 Not Modified\r\nConnection: keep-alive\r\n\r\n" + next}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log(2);
        startPinned();
        receivedHead();
        for (const std::string &w : c.writes)
            send(w);
        const std::string got = stored(entry);
        EXPECT_EQ(got.find("EVIL"), std::string::npos) << got;
        // Only the 304 row is a single write starting with that status line; it expects its bare
        // header, the other two the plain reply.
        EXPECT_EQ(got, c.writes.size() == 1 && c.writes[0].rfind("HTTP/1.0 304", 0) == 0
                           ? std::string("HTTP/1.0 304 Not Modified\r\nConnection: keep-alive\r\n\r\n")
                           : reply);
        EXPECT_FALSE(kept());
        EXPECT_FALSE(serverOpen());
        EXPECT_NE(log.text().find("Excess data from \"GET http://origin.test/a\""), std::string::npos) << log.text();
        finish();
        closeConn();
    }
}

// A read that fills the buffer exactly cannot tell whether more bytes are waiting. One further
// read has to decide before the connection is kept: nothing there means it may be, anything there
// means excess data.
TEST_F(HttpTransactionTest, AReadThatFillsTheBufferIsFollowedByOneMore)
{
    /* a reply of exactly one read buffer */
    const std::string head = "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: ";
    const size_t total = 32768;
    // The 9 allows for a five-digit length and the four bytes of line ends. The head is 57 bytes,
    // so the estimate is 32702; the header built with it is 66 bytes, and 32768 - 66 gives 32702
    // again. The second pass below stays right as long as both numbers have the same number of
    // digits.
    size_t body = total - head.size() - 9;
    std::string reply = head + std::to_string(body) + "\r\n\r\n";
    body = total - reply.size();
    reply = head + std::to_string(body) + "\r\n\r\n";
    reply.append(body, 'b');
    ASSERT_EQ(reply.size(), total);
    struct {
        const char *what;
        std::string after;
        bool keep;
    } cases[] = {
        {"nothing more: kept", "", true},
        {"more bytes: dropped, not kept", "HTTP/1.0 200 OK\r\n\r\nEVIL", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        startForwardedPinned();
        receivedHead();
        send(reply + c.after);
        EXPECT_EQ(entry->mem_obj->inmem_hi, (int64_t)total);
        EXPECT_EQ(stored(entry).find("EVIL"), std::string::npos);
        EXPECT_EQ(kept(), c.keep);
        finish();
        closeConn();
    }
}

TEST_F(HttpTransactionTest, StrayLineEndsBeforeTheReplyOfAReusedConnectionAreSkipped)
{
    prepare(kUrl);
    // Marks the connection as used before. It has to be set after prepare, which supplies the
    // descriptor, and before httpStart.
    fd_table[server_fd].uses = 2;
    httpStart(fwd);
    receivedHead();
    // Line ends alone, though they look like an empty header block, must neither be stored nor
    // taken for an HTTP/0.9 reply. The next write starts with another one, so skipping has to
    // carry on across reads.
    send("\r\n\r\n");
    EXPECT_EQ(entry->mem_obj->inmem_hi, 0);
    EXPECT_TRUE(serverOpen());
    send("\r\nHTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(stored(entry), "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(entry->mem_obj->reply->sline.status, 200);
}

/* A client body handed out chunk by chunk; a null chunk is a read failure. */
struct FakeBody {
    // Static because body_reader is a plain function pointer with no object behind it. Tests load
    // it before httpStart, where reading begins.
    static std::deque<const char *> chunks;
    static void reader(request_t *request, char *buf, ssize_t size, BodyReadCallback *callback, void *data)
    {
        // Without a callback there is nobody to hand data to, so no chunk is taken.
        if (!callback)
            return;
        // An empty queue reports 0 bytes, the end of the body.
        if (chunks.empty()) {
            callback(buf, 0, data);
            return;
        }
        const char *c = chunks.front();
        chunks.pop_front();
        if (!c) {
            // The reader is detached, and the lock taken when it was attached is given back,
            // before the callback runs: the callback may end the transaction, and by then the
            // request must not refer to the reader any more.
            request->body_reader = nullptr;
            cbdataUnlock(request->body_reader_data);
            request->body_reader_data = nullptr;
            callback(buf, -1, data);
            return;
        }
        // The chunk has already left the queue, so whatever exceeds size would be lost; chunks
        // must fit the caller's buffer. strlen also limits them to text without null bytes.
        size_t n = std::min(strlen(c), (size_t)size);
        memcpy(buf, c, n);
        callback(buf, (ssize_t)n, data);
    }
};
std::deque<const char *> FakeBody::chunks;

// Sends POST requests whose body comes from a reader under the test's control. The test owns
// body_data, while the request holds its own lock on it, so the transaction has to be finished
// before the data is freed.
class HttpBodyTest : public HttpTransactionTest
{
  protected:
    generic_cbdata *body_data = nullptr;

    void startWithBody(std::deque<const char *> chunks)
    {
        FakeBody::chunks = std::move(chunks);
        // The length is fixed at 7, so chunks that are to form a whole body must add up to it, as
        // "abc" and "defg" do.
        prepare(kUrl, "Content-Length: 7\r\n", nullptr, METHOD_POST);
        body_data = newData("body");
        request->body_reader = FakeBody::reader;
        request->body_reader_data = body_data;
        cbdataLock(body_data);
        httpStart(fwd);
    }

    // finish() comes before the free so that no transaction is left that could still call the
    // reader with this data. The base class then calls it once more.
    void TearDown() override
    {
        finish();
        if (body_data)
            cbdataFree(body_data);
        HttpTransactionTest::TearDown();
    }
};

// A server matched by broken_posts gets an extra line end behind the 7 body bytes, outside the
// announced length; other servers must get the body unchanged.
TEST_F(HttpBodyTest, TheBodyFollowsTheHeaderByteForByte)
{
    struct {
        const char *what;
        bool broken_posts;
        const char *tail;
    } cases[] = {
        {"plain", false, "abcdefg"},
        {"to a server listed in broken_posts", true, "abcdefg\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Config.broken_posts = c.broken_posts ? allowAll() : nullptr;
        startWithBody({"abc", "defg"});
        const std::string all = received();
        const size_t end = all.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << all;
        EXPECT_EQ(all.rfind("POST /a HTTP/1.0\r\n", 0), 0u) << all;
        EXPECT_EQ(all.substr(end + 4), c.tail);
        send("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
        EXPECT_EQ(stored(entry), "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
        finish();
        if (body_data)
            cbdataFree(body_data);
        // Cleared so that TearDown does not free the last pass's data a second time.
        body_data = nullptr;
    }
}

// The server was promised 7 bytes and gets 3. Closing is the only way to tell it that the rest
// will not come.
TEST_F(HttpBodyTest, ABodyThatCannotBeReadEndsTheTransactionWithoutRetry)
{
    startWithBody({"abc", nullptr});
    const std::string all = received();
    EXPECT_NE(all.find("\r\n\r\nabc"), std::string::npos) << all;
    EXPECT_FALSE(serverOpen()) << "the server must not wait for the rest of the body";
    EXPECT_TRUE(fwd->flags.dont_retry) << "the body cannot be read again";
}

TEST_F(HttpBodyTest, BodyDataAfterTheReplyHeaderIsHeldBackOnce)
{
    LogCapture log(1);
    /* the reply comes before the body is read: hold the reader back */
    FakeBody::chunks = {};
    prepare(kUrl, "Content-Length: 7\r\n", nullptr, METHOD_POST);
    body_data = newData("body");
    // The reader below must convert to a plain function pointer, so it cannot capture; statics
    // carry the pending read out of it instead. pending_cb is reset explicitly because statics
    // outlive a run of the test.
    static BodyReadCallback *pending_cb;
    static char *pending_buf;
    static void *pending_data;
    pending_cb = nullptr;
    request->body_reader = [](request_t *, char *buf, ssize_t, BodyReadCallback *cb, void *data) {
        pending_cb = cb;
        pending_buf = buf;
        pending_data = data;
    };
    request->body_reader_data = body_data;
    cbdataLock(body_data);
    httpStart(fwd);
    receivedHead();
    ASSERT_NE(pending_cb, nullptr);
    // Just 2 of the 10 announced bytes are sent, so the reply is unfinished and the transaction
    // stays alive while the request body is still outstanding.
    send("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nok");
    BodyReadCallback *cb = pending_cb;
    ASSERT_NE(cb, nullptr) << "the body is still being read";
    memcpy(pending_buf, "abc", 3);
    // Cleared before the callback is called: a further read would set it again, and the last check
    // relies on it staying null.
    pending_cb = nullptr;
    cb(pending_buf, 3, pending_data);
    EXPECT_NE(log.text().find("Likely proxy abuse detected '127.0.0.9' -> 'http://origin.test/a'"), std::string::npos)
        << log.text();
    EXPECT_EQ(received(), "") << "the chunk waits";
    EXPECT_TRUE(serverOpen());
    EXPECT_EQ(pending_cb, nullptr) << "no further chunk is asked for meanwhile";
}

} // namespace
