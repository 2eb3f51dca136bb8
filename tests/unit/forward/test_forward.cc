/*
 * Forwarding one miss: the answers given before any connection, the
 * connect failures and timeouts with their retries, the order hops are
 * retried in, connections taken from the pool, TLS to the next hop, and
 * the small rules (re-forwardable statuses, read deferral, outgoing
 * address, the reply statistics).
 */
#include <gtest/gtest.h>

#include <climits>
#include <openssl/ssl.h>

#include "cbdata.h"
#include "client_side.h"
#include "comm_select.h"
#include "fwd_fixture.h"
#include "neighbors.h"
#include "peer_select.h"
#include "store_client.h"

namespace {

class ForwardTest : public FwdTest
{
  protected:
    std::vector<StoreEntry *> entries;

    void TearDown() override
    {
        for (StoreEntry *e : entries) {
            if (stateOf(e))
                abortEntry(e);
            dropEntry(e);
        }
        entries.clear();
        FwdTest::TearDown();
    }

    /* Starts forwarding url into a new entry; the entry. */
    StoreEntry *start(const std::string &url, RequestMethod method = METHOD_GET, request_t **req = nullptr)
    {
        request_t *r = makeRequest(url, method);
        StoreEntry *e = newEntry(url, method);
        entries.push_back(e);
        requestLink(r);
        fwdStart(-1, e, r);
        if (req)
            *req = r;
        else
            requestUnlink(r);
        return e;
    }

    /* Runs until the entry holds an answer. */
    void finish(StoreEntry *e, double seconds = 5)
    {
        runUntil([e] { return stateOf(e) == nullptr && e->mem_obj->inmem_hi > 0; }, seconds);
    }

    /* A neighbour record as the configuration leaves one. */
    static peer *newPeer(const char *name, unsigned short port)
    {
        peer *p = cbdataAlloc(peer);
        p->name = xstrdup(name);
        p->host = xstrdup("127.0.0.1");
        p->http_port = port;
        p->type = PEER_PARENT;
        p->test_fd = -1;
        return p;
    }

    /* Seconds until the queued "fwdConnectStart" event, from the event report; -1 when none. */
    static double retryDelay()
    {
        ReportEntry r;
        eventDump(r);
        const std::string t = r.text();
        const size_t at = t.find("fwdConnectStart\t");
        if (at == std::string::npos)
            return -1;
        return atof(t.c_str() + at + strlen("fwdConnectStart\t"));
    }
};

TEST_F(ForwardTest, AnswersGivenWithoutForwarding)
{
    struct Case {
        const char *name;
        const char *url;
        bool shutting;
        int status;
        const char *error;
    } cases[] = {
        {"shutting down", "http://127.0.0.1:1/", true, 503, "ERR_SHUTTING_DOWN"},
        {"urn without a resolver", "urn:isbn:0451450523", false, 400, "ERR_UNSUP_REQ"},
        /* the cache manager answers: an action nobody registered is not found */
        {"management request", "cache_object://127.0.0.1/no_such_report", false, 404, "ERR_INVALID_URL"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        shutting_down = c.shutting ? 1 : 0;
        const int sockets = statCounter.syscalls.sock.sockets;
        StoreEntry *e = start(c.url);
        shutting_down = 0;
        EXPECT_EQ(stateOf(e), nullptr) << "no forwarding state is made";
        EXPECT_EQ(statCounter.syscalls.sock.sockets, sockets);
        EXPECT_EQ(storedStatus(e), c.status);
        EXPECT_EQ(storedError(e), c.error);
        ASSERT_NE(e->mem_obj->request, nullptr) << "the entry is given the request";
    }
}

TEST_F(ForwardTest, MissAccessDenialUsesTheDenyInfoPage)
{
    aclLine("acl fwd_local src 127.0.0.1/32");
    aclLine("acl fwd_other src 10.0.0.0/8");
    accessLine(&Config.miss_access, "miss_access deny fwd_local");
    accessLine(&Config.miss_access, "miss_access deny fwd_other");
    std::string line = "deny_info ERR_ACCESS_DENIED fwd_other";
    strtok(line.data(), w_space);
    aclParseDenyInfoLine(&Config.deny_info);
    struct Case {
        const char *client;   /* null: the request has no client address */
        int status;
        const char *error;
    } cases[] = {
        {"127.0.0.1", 403, "ERR_FORWARDING_DENIED"},
        {"10.9.9.9", 403, "ERR_ACCESS_DENIED"},
        /* internal fetches carry no client address and are not checked */
        {nullptr, 503, "ERR_CONNECT_FAIL"},
    };
    const unsigned short port = closedPort();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.client ? c.client : "no address");
        const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/denied";
        request_t *r = makeRequest(url);
        if (c.client)
            inet_aton(c.client, &r->client_addr);
        else
            r->client_addr = no_addr;
        StoreEntry *e = newEntry(url);
        entries.push_back(e);
        requestLink(r);
        fwdStart(-1, e, r);
        requestUnlink(r);
        if (c.client) {
            EXPECT_EQ(stateOf(e), nullptr) << "a denied miss opens nothing";
        }
        finish(e);
        EXPECT_EQ(storedStatus(e), c.status);
        EXPECT_EQ(storedError(e), c.error);
    }
}

TEST_F(ForwardTest, ConnectFailureIsRetriedThenStored)
{
    const unsigned short port = closedPort();
    struct Case {
        const char *name;
        bool body_sent;
        int connections;
    } cases[] = {
        /* a lone origin is tried until its third connection has failed */
        {"lone origin", false, 3},
        /* body bytes that went out cannot be sent again */
        {"body already sent", true, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int sockets = statCounter.syscalls.sock.sockets;
        request_t *r = nullptr;
        StoreEntry *e = start("http://127.0.0.1:" + std::to_string(port) + "/x", METHOD_GET, &r);
        r->flags.body_sent = c.body_sent;
        ASSERT_NE(stateOf(e), nullptr);
        EXPECT_TRUE(EBIT_TEST(e->flags, ENTRY_FWD_HDR_WAIT));
        finish(e);
        requestUnlink(r);
        EXPECT_EQ(stateOf(e), nullptr);
        EXPECT_EQ(storedStatus(e), 503);
        EXPECT_EQ(storedError(e), "ERR_CONNECT_FAIL");
        EXPECT_EQ(statCounter.syscalls.sock.sockets - sockets, c.connections);
        EXPECT_EQ(e->store_status, STORE_OK);
        EXPECT_FALSE(EBIT_TEST(e->flags, ENTRY_DISPATCHED));
        EXPECT_FALSE(EBIT_TEST(e->flags, ENTRY_FWD_HDR_WAIT));
    }
}

TEST_F(ForwardTest, OneGivenNeighbourWithoutSelectionOrChecks)
{
    /* a probe of a neighbour is not subject to miss_access */
    aclLine("acl fwd_all src 0.0.0.0/0");
    accessLine(&Config.miss_access, "miss_access deny fwd_all");
    const unsigned short port = closedPort();
    peer *p = newPeer("probe-parent", port);
    const std::string url = "http://origin.test/probe";
    request_t *r = makeRequest(url);
    StoreEntry *e = newEntry(url);
    entries.push_back(e);
    requestLink(r);
    fwdStartPeer(p, e, r);
    FwdState *fwd = stateOf(e);
    ASSERT_NE(fwd, nullptr);
    ASSERT_NE(fwd->servers, nullptr);
    EXPECT_EQ(fwd->servers->peer, p);
    EXPECT_EQ(fwd->servers->code, HIER_DIRECT);
    EXPECT_EQ(fwd->client_fd, -1);
    EXPECT_EQ(p->stats.conn_open, 1) << "the open connection is counted";
    EXPECT_EQ(e->mem_obj->request, r);
    finish(e);
    requestUnlink(r);
    EXPECT_EQ(storedError(e), "ERR_CONNECT_FAIL");
    EXPECT_EQ(p->stats.conn_open, 0);
    cbdataFree(p);
}

TEST_F(ForwardTest, UnknownHostEndsAtOnce)
{
    const int sockets = statCounter.syscalls.sock.sockets;
    StoreEntry *e = start("http://no-such-host.test/x");
    finish(e);
    EXPECT_EQ(storedStatus(e), 503);
    EXPECT_EQ(storedError(e), "ERR_DNS_FAIL");
    EXPECT_NE(stored(e).find("The domain name does not exist"), std::string::npos) << "the resolver's text";
    EXPECT_EQ(statCounter.syscalls.sock.sockets - sockets, 1) << "no retry";
}

TEST_F(ForwardTest, FailedHopsAreReorderedBeforeTheRetry)
{
    struct Case {
        const char *name;
        bool neighbour_first;
        double delay;
        bool failed_hop_kept;
    } cases[] = {
        /* a failed origin goes behind the neighbour and waits longer */
        {"origin then neighbour", false, 0.05, true},
        /* a failed neighbour before an origin is dropped */
        {"neighbour then origin", true, 0.005, false},
    };
    const unsigned short port = closedPort();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        peer *p = newPeer("parent", port);
        StoreEntry *e = start("http://127.0.0.1:" + std::to_string(port) + "/two");
        FwdState *fwd = stateOf(e);
        ASSERT_NE(fwd, nullptr);
        ASSERT_NE(fwd->servers, nullptr);
        ASSERT_EQ(fwd->servers->peer, nullptr) << "the origin is being connected";
        /* the hop list as peer selection would have made it */
        if (c.neighbour_first) {
            FwdServer *rest = fwd->servers;
            fwd->servers = nullptr;
            peerAddFwdServer(&fwd->servers, p, HIER_FIRST_UP_PARENT);
            fwd->servers->next = rest;
        } else {
            peerAddFwdServer(&fwd->servers, p, HIER_FIRST_UP_PARENT);
        }
        cbdataLock(fwd);
        runUntil([fwd] { return !cbdataValid(fwd) || fwd->server_fd < 0; });
        ASSERT_TRUE(cbdataValid(fwd));
        /* the report counts from now: some of the delay may be gone */
        const double delay = retryDelay();
        EXPECT_NE(delay, -1) << "a retry is queued";
        EXPECT_LE(delay, c.delay);
        EXPECT_GT(delay, c.delay - 0.045);
        ASSERT_NE(fwd->servers, nullptr);
        if (c.failed_hop_kept) {
            EXPECT_EQ(fwd->servers->peer, p);
            ASSERT_NE(fwd->servers->next, nullptr);
            EXPECT_EQ(fwd->servers->next->peer, nullptr);
        } else {
            EXPECT_EQ(fwd->servers->peer, nullptr);
            EXPECT_EQ(fwd->servers->next, nullptr);
        }
        EXPECT_EQ(fwd->err->type, ERR_CONNECT_FAIL);
        cbdataUnlock(fwd);
        finish(e);
        EXPECT_EQ(storedError(e), "ERR_CONNECT_FAIL");
        EXPECT_EQ(p->stats.conn_open, 0) << "every connection to the neighbour was counted out";
        cbdataFree(p);
    }
}

/* Connections that fill the listen queue of a loopback port, so that a
 * new connect to it stays pending; the caller closes them. */
std::vector<int>
fillListenQueue(unsigned short port)
{
    std::vector<int> fillers;
    for (int i = 0; i < 4; i++) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        struct sockaddr_in sa;
        memset(&sa, 0, sizeof(sa));
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(port);
        connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
        fillers.push_back(s);
    }
    return fillers;
}

TEST_F(ForwardTest, ConnectTimeoutTakesTheSmallerOfTheLimits)
{
    /* a listener whose queue is full leaves new connects pending */
    int lfd = -1;
    const unsigned short port = listenOn(0, &lfd);
    const std::vector<int> fillers = fillListenQueue(port);
    struct Case {
        const char *name;
        time_t connect_timeout;
        time_t forward_timeout;
        time_t started_ago;
        time_t expect;
    } cases[] = {
        {"connect_timeout", 7, 240, 0, 7},
        {"what forward_timeout leaves", 60, 240, 237, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Config.connect_timeout = c.connect_timeout;
        Config.forward_timeout = c.forward_timeout;
        StoreEntry *e = start("http://127.0.0.1:" + std::to_string(port) + "/slow");
        FwdState *fwd = stateOf(e);
        ASSERT_NE(fwd, nullptr);
        ASSERT_GE(fwd->server_fd, 0);
        /* the state started earlier: the next connection sees the time used */
        const time_t start = fwd->start = tenvo_curtime - c.started_ago;
        comm_close(fwd->server_fd);
        runUntil([fwd] { return fwd->server_fd >= 0; });
        ASSERT_GE(fwd->server_fd, 0);
        /* the clock may tick between the reconnect and this look at it */
        const time_t deadline = fd_table[fwd->server_fd].timeout;
        if (c.started_ago)
            EXPECT_EQ(deadline - start, c.started_ago + c.expect) << "what is left ends with forward_timeout";
        else
            EXPECT_TRUE(deadline - tenvo_curtime == c.expect || deadline - tenvo_curtime == c.expect - 1)
                << deadline - tenvo_curtime;
        /* the limit is checked; the clock step below must leave time for a retry */
        fwd->start = tenvo_curtime;
        /* the timeout fires with nothing received: 504, and retried */
        const int fd = fwd->server_fd;
        fd_table[fd].timeout = tenvo_curtime - 1;
        forceTimeoutCheck();
        comm_select(0);
        EXPECT_FALSE(fd_table[fd].flags.open && fwd->server_fd == fd);
        ASSERT_NE(fwd->err, nullptr);
        EXPECT_EQ(fwd->err->http_status, 504);
        EXPECT_EQ(fwd->err->xerrno, ETIMEDOUT);
        cbdataLock(fwd);
        abortEntry(e);
        EXPECT_FALSE(cbdataValid(fwd)) << "an abort frees the state from any phase";
        cbdataUnlock(fwd);
    }
    for (int s : fillers)
        close(s);
}

TEST_F(ForwardTest, CompleteErrorRepliesAreReforwardedToTheNextHop)
{
    /* connects to this listener stay pending: the hop in use keeps its descriptor */
    int lfd = -1;
    const unsigned short port = listenOn(0, &lfd);
    const std::vector<int> fillers = fillListenQueue(port);
    struct Case {
        const char *name;
        int status;
        int retry_on_error;
        time_t started_ago;
        bool reforwarded;
    } cases[] = {
        {"502", 502, 0, 0, true},
        {"503 without retry_on_error", 503, 0, 0, false},
        {"503 with retry_on_error", 503, 1, 0, true},
        {"200", 200, 1, 0, false},
        /* late: the new connection gets at most 5 seconds to connect */
        {"502 after forward_timeout", 502, 0, 300, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Config.retry_on_error = c.retry_on_error;
        StoreEntry *e = start("http://127.0.0.1:" + std::to_string(port) + "/re");
        FwdState *fwd = stateOf(e);
        ASSERT_NE(fwd, nullptr);
        peerAddFwdServer(&fwd->servers, nullptr, HIER_DIRECT);
        const int first_fd = fwd->server_fd;
        ASSERT_GE(first_fd, 0);
        fwd->start = tenvo_curtime - c.started_ago;
        /* the protocol module stored a whole reply */
        HttpReply *rep = httpReplyCreate();
        httpReplySetHeaders(rep, httpBuildVersion(1, 0), c.status, nullptr, "text/plain", 0, -1, -1);
        httpReplySwapOut(rep, e);
        fwdComplete(fwd);
        if (c.reforwarded) {
            ASSERT_EQ(stateOf(e), fwd);
            EXPECT_EQ(e->mem_obj->inmem_hi, 0) << "the entry is emptied";
            EXPECT_EQ(e->store_status, STORE_PENDING);
            ASSERT_GE(fwd->server_fd, 0);
            EXPECT_NE(fwd->server_fd, first_fd);
            EXPECT_EQ(fwd->servers->next, nullptr) << "the first hop is used up";
            EXPECT_LE(fd_table[fwd->server_fd].timeout - tenvo_curtime, c.started_ago ? 5 : 60);
            /* the module closes the descriptor it was handed back */
            comm_close(first_fd);
            EXPECT_EQ(stateOf(e), fwd);
            abortEntry(e);
        } else {
            EXPECT_EQ(e->store_status, STORE_OK);
            EXPECT_EQ(storedStatus(e), c.status);
            EXPECT_FALSE(EBIT_TEST(e->flags, ENTRY_FWD_HDR_WAIT));
            /* freed once the module closes its descriptor */
            EXPECT_EQ(stateOf(e), fwd);
            comm_close(first_fd);
            EXPECT_EQ(stateOf(e), nullptr);
            EXPECT_EQ(storedStatus(e), c.status) << "the reply stays";
        }
        EXPECT_EQ(stateOf(e), nullptr);
    }
    for (int s : fillers)
        close(s);
}

TEST_F(ForwardTest, PooledConnectionsGoOnlyToRequestsThatCanBeRepeated)
{
    const unsigned short port = closedPort();
    struct Case {
        const char *name;
        RequestMethod method;
        bool body;
        bool reused;
    } cases[] = {
        {"GET", METHOD_GET, false, true},
        {"PUT", METHOD_PUT, false, true},
        {"POST", METHOD_POST, false, false},
        {"GET with a body", METHOD_GET, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto [pooled, server] = socketPair("origin");
        pconnPush(pooled, "127.0.0.1", port, nullptr, nullptr, 0);
        const int sockets = statCounter.syscalls.sock.sockets;
        const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/p";
        request_t *r = makeRequest(url, c.method);
        if (c.body)
            r->body_reader = +[](request_t *, char *, ssize_t, BodyReadCallback *, void *) {};
        StoreEntry *e = newEntry(url, c.method);
        entries.push_back(e);
        requestLink(r);
        fwdStart(-1, e, r);
        EXPECT_EQ(EBIT_TEST(e->flags, ENTRY_DISPATCHED) != 0, c.reused) << "handed on as connected at once";
        EXPECT_EQ(statCounter.syscalls.sock.sockets - sockets, c.reused ? 0 : 1);
        if (!c.reused) {
            char b;
            EXPECT_EQ(read(server, &b, 1), 0) << "the pooled connection is closed, not kept";
        }
        EXPECT_EQ(pconnLookup("127.0.0.1", port, nullptr, nullptr, 0), nullptr);
        r->body_reader = nullptr;
        requestUnlink(r);
        finish(e);
        if (fd_table[server].flags.open)
            comm_close(server);
    }
}

TEST_F(ForwardTest, TlsToTheNextHop)
{
    /* a hop that accepts and answers in plain text fails the handshake */
    int lfd = -1;
    const unsigned short port = listenOn(16, &lfd);
    StoreEntry *e = start("https://127.0.0.1:" + std::to_string(port) + "/tls");
    runUntil([&] {
        int s = accept(lfd, nullptr, nullptr);
        if (s >= 0) {
            const char junk[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
            (void)!write(s, junk, sizeof(junk) - 1);
            close(s);
        }
        return stateOf(e) == nullptr && e->mem_obj->inmem_hi > 0;
    });
    EXPECT_EQ(storedStatus(e), 503);
    EXPECT_EQ(storedError(e), "ERR_CONNECT_FAIL");
    EXPECT_NE(stored(e).find("ERR_CONNECT_FAIL 13\r\n"), std::string::npos) << "EACCES: " << stored(e).substr(0, 400);
    EXPECT_NE(Config.ssl_client_sslContext, nullptr) << "the client context is made once needed";

    /* a pooled connection that already carries a session is not negotiated again */
    auto [pooled, server] = socketPair("tls-origin");
    SSL *ssl = SSL_new(Config.ssl_client_sslContext);
    ASSERT_NE(ssl, nullptr);
    SSL_set_fd(ssl, pooled);
    fd_table[pooled].ssl = ssl;
    pconnPush(pooled, "127.0.0.1", port, nullptr, nullptr, 0);
    StoreEntry *e2 = start("https://127.0.0.1:" + std::to_string(port) + "/again");
    EXPECT_TRUE(EBIT_TEST(e2->flags, ENTRY_DISPATCHED)) << "straight to the protocol module";
    char buf[64];
    EXPECT_LT(read(server, buf, sizeof(buf)), 1) << "no handshake was sent";
    runUntil([&] {
        int s = accept(lfd, nullptr, nullptr);
        if (s >= 0)
            close(s);
        return stateOf(e2) == nullptr && e2->mem_obj->inmem_hi > 0;
    });
    if (fd_table[server].flags.open)
        comm_close(server);
}

TEST_F(ForwardTest, PinnedConnectionIsUsedAsConnected)
{
    const unsigned short port = closedPort();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/pinned";
    /* a client connection whose server connection was pinned for authentication */
    auto [client_end, client_peer] = socketPair("client");
    ConnStateData *conn = cbdataAlloc(ConnStateData);
    conn->fd = client_end;
    conn->pinning.fd = -1;
    comm_add_close_handler(client_end, connStateFree, conn);
    auto [pinned, origin] = socketPair("pinned");
    request_t *r = makeRequest(url);
    clientPinConnection(conn, pinned, r, nullptr, 1);
    r->pinned_connection = conn;
    cbdataLock(conn);
    StoreEntry *e = newEntry(url);
    entries.push_back(e);
    requestLink(r);
    const int sockets = statCounter.syscalls.sock.sockets;
    fwdStart(client_end, e, r);
    FwdState *fwd = stateOf(e);
    ASSERT_NE(fwd, nullptr);
    cbdataLock(fwd);
    runUntil([&] { return !cbdataValid(fwd) || EBIT_TEST(e->flags, ENTRY_DISPATCHED); });
    EXPECT_TRUE(EBIT_TEST(e->flags, ENTRY_DISPATCHED)) << "handed on at once";
    EXPECT_EQ(statCounter.syscalls.sock.sockets, sockets) << "no new socket";
    if (cbdataValid(fwd)) {
        EXPECT_EQ(fwd->n_tries, 1);
        EXPECT_EQ(fwd->origin_tries, 0) << "a pinned connection is no new origin connection";
    }
    EXPECT_TRUE(r->flags.pinned);
    EXPECT_TRUE(r->flags.auth) << "the pin was made for authentication";
    EXPECT_EQ(conn->pinning.fd, -1) << "the connection was taken from the client side";
    cbdataUnlock(fwd);
    finish(e);
    EXPECT_NE(storedStatus(e), -1);
    requestUnlink(r);
    comm_close(client_end);
    comm_close(client_peer);
    if (fd_table[origin].flags.open)
        comm_close(origin);
}

TEST_F(ForwardTest, ReforwardableStatuses)
{
    struct Case {
        int status;
        int without_retry_on_error;
        int with_retry_on_error;
    } cases[] = {
        {502, 1, 1}, {504, 1, 1}, {403, 0, 1}, {500, 0, 1}, {501, 0, 1},
        {503, 0, 1}, {200, 0, 0}, {404, 0, 0}, {505, 0, 0}, {0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        Config.retry_on_error = 0;
        EXPECT_EQ(fwdReforwardableStatus(c.status), c.without_retry_on_error);
        Config.retry_on_error = 1;
        EXPECT_EQ(fwdReforwardableStatus(c.status), c.with_retry_on_error);
    }
}

TEST_F(ForwardTest, ReadDeferral)
{
    Config.read_ahead_gap = 1000;
    Config.maximum_object_size_in_memory = 2000;
    auto [fd, other] = socketPair("server");
    enum Reader { NoReader, AtStart, CaughtUp };
    struct Case {
        const char *name;
        int flags;            /* entry flags set */
        int64_t held;         /* bytes in memory */
        Reader reader;
        bool with_fd;
        int answer;
        bool defers;          /* ENTRY_DEFER_READ afterwards */
    } cases[] = {
        {"nothing held", 0, 0, AtStart, true, 0, false},
        {"asked without a descriptor", 0, 50000, AtStart, false, 0, false},
        {"header still awaited", 1 << ENTRY_FWD_HDR_WAIT, 50000, AtStart, true, 0, false},
        {"reader within read_ahead_gap", 0, 1000, AtStart, true, 0, false},
        {"reader past read_ahead_gap", 0, 1001, AtStart, true, 1, true},
        {"no memory reader", 0, 50000, NoReader, true, 0, false},
        /* nothing goes to disk: what memory holds is bounded even when the readers keep up */
        {"released: within the memory allowance", 1 << RELEASE_REQUEST, 1000 + 2000 + 4096, CaughtUp, true, 0, false},
        {"released: past the memory allowance", 1 << RELEASE_REQUEST, 1000 + 2000 + 4097, CaughtUp, true, 1, true},
        {"kept entry: readers caught up", 0, 1000 + 2000 + 4097, CaughtUp, true, 0, false},
        {"already deferred", 1 << ENTRY_DEFER_READ, 0, NoReader, false, 1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StoreEntry *e = newEntry("http://defer.test/");
        entries.push_back(e);
        generic_cbdata *owner = newData("reader");
        store_client *sc = c.reader != NoReader ? storeClientRegister(e, owner) : nullptr;
        e->flags |= (uint16_t)c.flags;
        std::string body((size_t)c.held, 'b');
        if (c.held)
            storeAppend(e, body.data(), (int)body.size());
        if (c.reader == CaughtUp)
            sc->copy_offset = e->mem_obj->inmem_hi;
        /* the store marks this uncachable test entry for release: say which it is */
        if (!(c.flags & (1 << RELEASE_REQUEST)))
            EBIT_CLR(e->flags, RELEASE_REQUEST);
        if (c.held && sc) {
            EXPECT_EQ(e->mem_obj->inmem_hi - e->mem_obj->inmem_lo, c.held) << "all of it still in memory";
        }
        EXPECT_EQ(fwdCheckDeferRead(c.with_fd ? fd : -1, e), c.answer);
        EXPECT_EQ(EBIT_TEST(e->flags, ENTRY_DEFER_READ) != 0, c.defers);
        if (c.defers && c.with_fd) {
            EXPECT_EQ(e->mem_obj->deferred_fd, fd);
            storeResumeRead(e);
        }
        EBIT_CLR(e->flags, ENTRY_DEFER_READ);
        if (sc)
            storeClientUnregister(sc, e, owner);
        cbdataFree(owner);
    }
    /* an entry without its in-memory part is never deferred */
    StoreEntry bare;
    memset(static_cast<void *>(&bare), 0, sizeof(bare));
    EXPECT_EQ(fwdCheckDeferRead(fd, &bare), 0);
}

/*
 * An entry that is not kept: its only reader takes all there is and waits
 * for more before the server read is checked.  The pages it has passed are
 * gone by then, so the read goes on; held, they would defer it with nobody
 * left to resume it, and the transfer would stall.  The same holds when the
 * entry is released only once the reader waits (a newer copy of the object
 * took its key meanwhile), while the pages it passed were still kept.
 */
TEST_F(ForwardTest, AReaderWaitingForMoreLeavesNothingToDeferTheReadOn)
{
    Config.read_ahead_gap = 1000;
    Config.maximum_object_size_in_memory = 2000;
    auto [fd, other] = socketPair("server");
    (void)other;
    for (bool released_while_waiting : {false, true}) {
        SCOPED_TRACE(released_while_waiting ? "released while the reader waits" : "released from the start");
        StoreEntry *e = newEntry("http://stall.test/");
        entries.push_back(e);
        generic_cbdata *owner = newData("reader");
        store_client *sc = storeClientRegister(e, owner);
        EBIT_SET(e->flags, RELEASE_REQUEST);
        const std::string body(20000, 'b');
        storeAppend(e, body.data(), (int)body.size());
        /* kept until the reader waits: the store marks this test entry for release on its own */
        if (released_while_waiting)
            EBIT_CLR(e->flags, RELEASE_REQUEST);
        static ssize_t got;
        got = -2;
        STCB *record = [](void *, char *, ssize_t size) { got = size; };
        static char buf[32768];
        storeClientCopy(sc, e, 0, 0, sizeof(buf), buf, record, owner);
        ASSERT_EQ(got, 20000);
        got = -2;
        storeClientCopy(sc, e, 20000, 20000, sizeof(buf), buf, record, owner);
        EXPECT_EQ(got, -2) << "nothing more yet: the reader waits";
        if (released_while_waiting) {
            ASSERT_EQ(e->mem_obj->inmem_lo, 0) << "a kept entry keeps its pages";
            storeReleaseRequest(e);
        } else {
            EXPECT_LE(e->mem_obj->inmem_hi - e->mem_obj->inmem_lo, 4096) << "the passed pages are freed";
        }
        EXPECT_EQ(fwdCheckDeferRead(fd, e), 0);
        EXPECT_FALSE(EBIT_TEST(e->flags, ENTRY_DEFER_READ));
        EXPECT_LE(e->mem_obj->inmem_hi - e->mem_obj->inmem_lo, 4096) << "the passed pages are gone";
        /* what the server reads next reaches the waiting reader */
        storeAppend(e, body.data(), 100);
        EXPECT_EQ(got, 100);
        /* a reader that has not caught up still holds the read back */
        storeAppend(e, body.data(), 10000);
        EXPECT_EQ(fwdCheckDeferRead(fd, e), 1);
        EXPECT_TRUE(EBIT_TEST(e->flags, ENTRY_DEFER_READ));
        storeResumeRead(e);
        storeClientUnregister(sc, e, owner);
        cbdataFree(owner);
    }
}

TEST_F(ForwardTest, OutgoingAddressAndTosRules)
{
    aclLine("acl fwd_lan src 10.0.0.0/8");
    aclLine("acl fwd_port myport 3128");
    acl_address second = {nullptr, nullptr, {}};
    acl_address first = {&second, nullptr, {}};
    aclListOf(&first.aclList, "x fwd_lan");
    aclListOf(&second.aclList, "x fwd_port");
    inet_aton("127.0.0.10", &first.addr);
    inet_aton("127.0.0.20", &second.addr);
    acl_tos tos_second = {nullptr, nullptr, 0x20};
    acl_tos tos_first = {&tos_second, nullptr, 0x10};
    aclListOf(&tos_first.aclList, "x fwd_lan");
    aclListOf(&tos_second.aclList, "x fwd_port");
    Config.tcp_outgoing_address = &first;
    Config.tcp_outgoing_tos = &tos_first;
    struct Case {
        const char *client;
        unsigned short my_port;
        const char *addr;
        unsigned long tos;
    } cases[] = {
        {"10.1.1.1", 3128, "127.0.0.10", 0x10},   /* the first matching rule wins */
        {"192.0.2.1", 3128, "127.0.0.20", 0x20},
        {"192.0.2.1", 8080, "0.0.0.0", 0},        /* no rule matches */
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.client) + ":" + std::to_string(c.my_port));
        request_t *r = makeRequest("http://out.test/");
        inet_aton(c.client, &r->client_addr);
        r->my_port = c.my_port;
        requestLink(r);
        EXPECT_STREQ(inet_ntoa(getOutgoingAddr(r)), c.addr);
        EXPECT_EQ(getOutgoingTOS(r), c.tos);
        requestUnlink(r);
    }
    /* without a request nothing is known to match on */
    EXPECT_STREQ(inet_ntoa(getOutgoingAddr(nullptr)), "0.0.0.0");
    EXPECT_EQ(getOutgoingTOS(nullptr), 0u);
    Config.tcp_outgoing_address = nullptr;
    Config.tcp_outgoing_tos = nullptr;
    aclDestroyAclList(&first.aclList);
    aclDestroyAclList(&second.aclList);
    aclDestroyAclList(&tos_first.aclList);
    aclDestroyAclList(&tos_second.aclList);
}

TEST_F(ForwardTest, ForwardReportListsFirstTryStatuses)
{
    action_table *a = cachemgrFindAction("forward");
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->desc, "Request Forwarding Statistics");
    EXPECT_TRUE(a->flags.atomic);
    /* statuses this test owns: nothing else in the process counts them,
     * and the counters are never reset, so a repeated run finds its own
     * earlier counts */
    static int runs = 0;
    ++runs;
    fwdLogReplyStatus(1, 299);
    fwdLogReplyStatus(1, 299);
    fwdLogReplyStatus(2, 299);
    fwdLogReplyStatus(14, 299);   /* the last row counts every later try */
    fwdLogReplyStatus(3, 298);    /* later tries only: not listed */
    fwdLogReplyStatus(1, 601);    /* beyond the table: ignored */
    ReportEntry r;
    a->handler(r);
    const std::string t = r.text();
    EXPECT_EQ(t.rfind("Status\ttry#1\ttry#2\ttry#3\ttry#4\ttry#5\ttry#6\ttry#7\ttry#8\ttry#9\ttry#10\n", 0), 0u) << t;
    const std::string row = "\n299\t" + std::to_string(2 * runs) + "\t" + std::to_string(runs) +
                            "\t0\t0\t0\t0\t0\t0\t0\t" + std::to_string(runs) + "\n";
    EXPECT_NE(t.find(row), std::string::npos) << t;
    EXPECT_EQ(t.find("\n298\t"), std::string::npos) << t;
    EXPECT_EQ(t.find("\n601\t"), std::string::npos) << t;
}

} // namespace
