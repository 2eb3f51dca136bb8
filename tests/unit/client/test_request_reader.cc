/*
 * The request reader over a socket pair: what it queues, what it leaves
 * buffered, when it defers, and when end of file closes the connection.
 * The loop is not run, so every answer stays queued where the reader put
 * it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "HttpHeader.h"
#include "HttpReply.h"
#include "HttpRequest.h"
#include "cbdata.h"
#include "client_side.h"
#include "comm.h"
#include "client/client_fixture.h"
#include "core/core_fixture.h"
#include "fd.h"
#include "globals.h"
#include "mem.h"
#include "store_test_util.h"
#include "url.h"

namespace {

// A test writes bytes at the client end with send(), gives the reader one turn with readEvent(),
// then looks at the queue and the buffer. Nothing is read between those calls, so a test decides
// exactly how many turns the reader gets.
class RequestReaderTest : public ClientFixture
{
  protected:

    void SetUp() override
    {
        CoreTest::SetUp();
        initClientSide();
        Config.request_header_max_size = 20 * 1024;
        Config.request_body_max_size = 0;
        Config.pipeline_prefetch = 0;
        Config.half_closed_clients = 1;
        Config.client_lifetime = 3600;
        Config.visible_hostname = const_cast<char *>("cache.test");
        // The connection is opened after the settings, so the reader meets them from its first
        // event; tests that lower a limit do so before they send.
        openConn(false);
    }

    void TearDown() override
    {
        closeConn();
        CoreTest::TearDown();
    }



    void send(const std::string &bytes, bool shut = false)
    {
        // An ASSERT in a helper leaves just the helper, so a failed write marks the test as failed
        // but does not stop it.
        ASSERT_EQ(write(client, bytes.data(), bytes.size()), (ssize_t)bytes.size());
        // Shutting the write side lets the reader take the bytes already sent and then see end of
        // file, while the client end can still receive.
        if (shut)
            shutdown(client, SHUT_WR);
    }

    /* One readiness event of the connection's read handler. */
    void readEvent() { clientReadRequest(conn->fd, conn); }

    int queued() const
    {
        int n = 0;
        for (dlink_node *d = conn->reqs.head; d; d = d->next)
            n++;
        return n;
    }

    // Counts down along the queue and gives null past its end. With one request, uri(1) steps from
    // the head to null and returns nullptr, which EXPECT_STREQ reports as a mismatch.
    const char *uri(int i) const
    {
        dlink_node *d = conn->reqs.head;
        while (d && i-- > 0)
            d = d->next;
        return d ? static_cast<clientHttpRequest *>(d->data)->uri : nullptr;
    }

    // The length comes from in.offset, so the text needs no terminating zero and ends where the
    // unparsed input ends.
    std::string buffered() const { return std::string(conn->in.buf, conn->in.offset); }
};

const std::string kGet = "GET http://a.test/ HTTP/1.1\r\n\r\n";
const std::string kGet2 = "GET http://b.test/ HTTP/1.1\r\n\r\n";
const std::string kGet3 = "GET http://c.test/ HTTP/1.1\r\n\r\n";

TEST_F(RequestReaderTest, PipelinedRequestsWaitForTheQueue)
{
    for (int prefetch : {0, 1}) {
        SCOPED_TRACE(prefetch ? "pipeline_prefetch on" : "pipeline_prefetch off");
        // SetUp() has already opened a connection, and the first pass leaves requests queued; a
        // new one gives both settings an empty queue and buffer.
        closeConn();
        openConn(false);
        Config.pipeline_prefetch = prefetch;
        // One write holds all three requests, so a single event has them at hand and the prefetch
        // setting alone decides how many are parsed: one when it is 0, two when it is 1.
        send("\r\n \t" + kGet + kGet2 + kGet3);
        readEvent();
        ASSERT_TRUE(cbdataValid(conn));
        ASSERT_EQ(queued(), prefetch ? 2 : 1);
        EXPECT_STREQ(uri(0), "http://a.test/") << "white space before a request is skipped";
        EXPECT_EQ(buffered(), prefetch ? kGet3 : kGet2 + kGet3) << "the rest waits, unparsed";
        EXPECT_GE(conn->defer.until, tenvo_curtime + 99) << "reading waits until a request is done";
        EXPECT_EQ(clientReadDefer(conn->fd, conn), 1);
        EXPECT_EQ(conn->nrequests, prefetch ? 2 : 1);
        EXPECT_EQ(fd_table[conn->fd].read_handler, clientReadRequest);
        EXPECT_EQ(fd_table[conn->fd].timeout_handler, clientLifetimeTimeout);
    }
}

TEST_F(RequestReaderTest, ReadingResumesAtOnceWhenTheQueueEmpties)
{
    /* a request in progress, and reading deferred behind it */
    clientHttpRequest *http = admittedRequest("http://a.test/");
    // Set by hand to the state a full queue leaves behind, so that finishing the request has a
    // deferral to lift.
    conn->defer.until = tenvo_curtime + 100;
    EXPECT_EQ(clientReadDefer(conn->fd, conn), 1);
    EXPECT_TRUE(fd_table[conn->fd].flags.backoff) << "the descriptor left the watched set";
    clientKeepaliveNextRequest(http);
    ASSERT_TRUE(cbdataValid(conn));
    EXPECT_EQ(queued(), 0);
    EXPECT_FALSE(fd_table[conn->fd].flags.backoff)
        << "the next request the client sends is read at once, not at the loop's next look";
    EXPECT_EQ(clientReadDefer(conn->fd, conn), 0);
    EXPECT_EQ(fd_table[conn->fd].read_handler, clientReadRequest);
    /* and the request it then sends is read */
    send(kGet2);
    readEvent();
    EXPECT_EQ(queued(), 1);
    EXPECT_STREQ(uri(0), "http://b.test/");
}

TEST_F(RequestReaderTest, EndOfFileKeepsWholeRequestsAndClosesOnAPartialOne)
{
    struct {
        const char *name;
        std::string tail;   /* behind the request being answered */
        int half_closed;
        // Whether the connection outlives the end of file.
        bool stays;
    } cases[] = {
        {"a whole request waits for its turn", kGet2, 1, true},
        {"only white space is left", "\r\n", 1, true},
        {"a partial request cannot complete", "GET http://b.test/ HTTP/1.1\r\nHost: b", 1, false},
        {"half-closed clients not kept", kGet2, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        closeConn();
        openConn(false);
        Config.half_closed_clients = c.half_closed;
        send(kGet + c.tail, true);
        readEvent(); /* the bytes */
        ASSERT_TRUE(cbdataValid(conn));
        // The first event took the bytes, so this read finds nothing but the shutdown.
        readEvent(); /* the end of file */
        EXPECT_EQ(cbdataValid(conn), c.stays);
        // A closed connection's fields must not be read, so these checks run just for the rows
        // that stay.
        if (c.stays) {
            EXPECT_TRUE(fd_table[conn->fd].flags.socket_eof);
            EXPECT_EQ(queued(), 1) << "the first answer is still on its way";
            EXPECT_EQ(fd_table[conn->fd].read_handler, clientReadRequest);
        }
    }
}

TEST_F(RequestReaderTest, EndOfFileWithNothingPendingCloses)
{
    // Zero bytes are written and the side is shut, so the very first event meets end of file with
    // an empty queue.
    send("", true);
    readEvent();
    EXPECT_FALSE(cbdataValid(conn));
}

TEST_F(RequestReaderTest, HeadersThatNeverEndAreRefusedAtTheLimit)
{
    Config.request_header_max_size = 6000;
    const std::string start = "GET http://a.test/ HTTP/1.1\r\nX-Pad: ";
    // The start is 36 bytes, so 3036 have arrived, under the limit of 6000. The next 4000 make
    // 7036, over it, still without a blank line.
    send(start + std::string(3000, 'p'));
    readEvent();
    EXPECT_EQ(queued(), 0) << "below the limit the reader waits for more";
    EXPECT_EQ(conn->in.size, (size_t)CLIENT_SOCK_SZ);
    send(std::string(4000, 'p'));
    // Two events, because one read need not take in everything that was sent.
    readEvent();
    readEvent();
    ASSERT_TRUE(cbdataValid(conn));
    EXPECT_GT(conn->in.size, (size_t)CLIENT_SOCK_SZ) << "the buffer grew for the header";
    ASSERT_EQ(queued(), 1);
    EXPECT_STREQ(uri(0), "error:request-too-large");
    clientHttpRequest *http = static_cast<clientHttpRequest *>(conn->reqs.head->data);
    EXPECT_EQ(http->log_type, LOG_TCP_DENIED);
    EXPECT_EQ(http->al.http.code, 413);
    EXPECT_NE(http->entry, nullptr);
    EXPECT_EQ(conn->in.offset, 0u) << "the refused bytes are dropped";
}

TEST_F(RequestReaderTest, ARefusedBodyIsStillReadFromTheConnection)
{
    Config.request_body_max_size = 10;
    // The declared 20 bytes exceed the 10 allowed, so the refusal needs the header alone. The 41
    // bytes behind it must stay buffered, none yet counted against the body.
    send("PUT http://a.test/ HTTP/1.1\r\nContent-Length: 20\r\n\r\n0123456789" + kGet2);
    readEvent();
    ASSERT_TRUE(cbdataValid(conn));
    ASSERT_EQ(queued(), 1);
    clientHttpRequest *http = static_cast<clientHttpRequest *>(conn->reqs.head->data);
    EXPECT_EQ(http->al.http.code, 413);
    EXPECT_EQ(http->request->body_reader, clientReadBody);
    EXPECT_EQ(conn->body.size_left, 20) << "the body is owed before any further request";
    EXPECT_EQ(buffered(), "0123456789" + kGet2);
    EXPECT_EQ(clientReadDefer(conn->fd, conn), 0) << "a body reader is not held up by the queue";
}

} // namespace
