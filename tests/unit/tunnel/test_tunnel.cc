/*
 * CONNECT tunnels over a client connection made from a socket pair and
 * loopback servers the test accepts itself: the pump in both directions,
 * the close rules, the error pages, the deadlines, and the CONNECT sent to
 * a parent with the client bytes that wait for its answer.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "acl.h"
#include "cache_cf.h"
#include "client/client_fixture.h"
#include "errorpage.h"
#include "neighbors.h"
#include "stat.h"
#include "test_ports.h"
#include "tunnel.h"

namespace
{

class TunnelTest : public ClientFixture
{
  protected:
    TenvoConfig saved_config;
    std::pair<int, int> idle;
    std::vector<int> sockets;   /* listeners and accepted servers, closed at the end */
    uint64_t size = 0;          /* the log record's byte count */
    int status = 0;             /* the log record's status */

    void SetUp() override
    {
        CoreTest::SetUp();
        eventInit();
        eventFreeMemory();
        initClientSide();
        saved_config = Config;
        Config.read_timeout = 60;
        Config.client_lifetime = 600;
        Config.connect_timeout = 60;
        Config.maximum_single_addr_tries = 1;
        Config.log_ip_on_direct = 1;
        Config.via = 1;
        Config.visible_hostname = const_cast<char *>("cache.test");
        static const std::string shipped = std::string(TENVO_TEST_SRCDIR) + "/../../../share/errors";
        Config.error_directory = const_cast<char *>(shipped.c_str());
        errorInitialize();
        signal(SIGPIPE, SIG_IGN);
        /* the loop waits on at least this once the tunnel is gone */
        idle = socketPair("idle");
        commSetSelect(idle.first, COMM_SELECT_READ, ignoreRead, nullptr, 0);
        openConn();
        size = 0;
        status = 0;
    }

    void TearDown() override
    {
        closeConn();
        for (int fd : sockets)
            close(fd);
        sockets.clear();
        if (Config.miss_access != saved_config.miss_access)
            aclDestroyAccessList(&Config.miss_access);
        if (Config.never_direct != saved_config.never_direct)
            aclDestroyAccessList(&Config.never_direct);
        if (Config.acl != saved_config.acl)
            aclDestroyAcls(&Config.acl);
        if (Config.cache_peer != saved_config.cache_peer)
            free_peer(&Config.cache_peer);
        neighbors_liveness_standin = 0;
        clientTestLookupsWait = false;
        clientTestAnswerLookups();
        getCurrentTime();
        eventRun();
        eventFreeMemory();
        errorClean();
        Config = saved_config;
        CoreTest::TearDown();
    }

    /* Begins a fresh case inside a table-driven test. */
    void restart()
    {
        TearDown();
        SetUp();
    }

    void openTunnel(std::string *target, int *srv, int *sfd);

    /* Each case of a table after the first starts from a fresh fixture. */
    void restartUnlessFirst(bool &first)
    {
        if (!first)
            restart();
        first = false;
    }

    static void ignoreRead(int, void *) {}

    /* Parses one configuration line: "acl ...", or an access list's line. */
    static void confLine(const char *text, acl_access **list = nullptr)
    {
        std::string buf = text;
        strtok(buf.data(), w_space);
        if (list)
            aclParseAccessLine(list);
        else
            aclParseAclLine(&Config.acl);
    }

    /* A loopback listener; its port. */
    unsigned short listenOn(int *fd_out)
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        struct sockaddr_in sa {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
        EXPECT_EQ(listen(fd, 8), 0);
        socklen_t len = sizeof(sa);
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
        sockets.push_back(fd);
        *fd_out = fd;
        return ntohs(sa.sin_port);
    }

    /* Runs the loop and the events until done() or about seconds pass. */
    void runUntil(const std::function<bool()> &done, double seconds = 5)
    {
        getCurrentTime();
        const double until = current_dtime + seconds;
        while (!done() && current_dtime < until) {
            comm_select(5);
            getCurrentTime();
            eventRun();
        }
    }

    /* The connection the tunnel made to a listener, accepted (non-blocking). */
    int acceptOn(int lfd)
    {
        int fd = -1;
        runUntil([&] { return (fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0; });
        EXPECT_GE(fd, 0) << "the tunnel never connected";
        if (fd >= 0)
            sockets.push_back(fd);
        return fd;
    }

    /* Appends what fd has to out; true at its end of file. */
    static bool drain(int fd, std::string &out)
    {
        char buf[65536];
        for (;;) {
            ssize_t n = read(fd, buf, sizeof(buf));
            if (n > 0)
                out.append(buf, (size_t)n);
            else
                return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        }
    }

    /* What fd receives until it holds want bytes (or ends). */
    std::string readFor(int fd, size_t want, std::string *got = nullptr)
    {
        std::string local;
        std::string &out = got ? *got : local;
        runUntil([&] {
            const bool eof = drain(fd, out);
            return eof || out.size() >= want;
        });
        return out;
    }

    /* What fd receives up to its end; eof tells whether the end came. */
    std::string readToEnd(int fd, bool *eof)
    {
        std::string out;
        *eof = false;
        runUntil([&] { return *eof = drain(fd, out); });
        return out;
    }

    /* A CONNECT for target that passed admission, with early bytes read behind it. */
    clientHttpRequest *start(const std::string &target, const std::string &early = "")
    {
        clientHttpRequest *http = admittedRequest(target.c_str(), METHOD_CONNECT);
        EXPECT_NE(http->request, nullptr) << target;
        http->request->client_addr.s_addr = htonl(INADDR_LOOPBACK);
        http->request->my_addr.s_addr = htonl(INADDR_LOOPBACK);
        http->request->my_port = 3128;
        http->log_type = LOG_TCP_MISS;
        memcpy(conn->in.buf, early.data(), early.size());
        conn->in.offset = early.size();
        conn->in.buf[conn->in.offset] = '\0';
        sslStart(http, &size, &status);
        return http;
    }

    /* The tunnel's server descriptor: the socket opened with the URI as note. */
    static int serverFd(const std::string &uri)
    {
        for (int fd = 0; fd <= Biggest_FD; fd++)
            if (fd_table[fd].flags.open && fd_table[fd].type == FD_SOCKET && uri == fd_table[fd].desc)
                return fd;
        return -1;
    }

    static int openSockets()
    {
        int n = 0;
        for (int fd = 0; fd <= Biggest_FD; fd++)
            n += fd_table[fd].flags.open && fd_table[fd].type == FD_SOCKET;
        return n;
    }

    void writeAll(int fd, const std::string &data)
    {
        size_t off = 0;
        runUntil([&] {
            ssize_t n = write(fd, data.data() + off, data.size() - off);
            if (n > 0)
                off += (size_t)n;
            return off == data.size();
        });
        ASSERT_EQ(off, data.size());
    }
};

const std::string kEstablished = "HTTP/1.0 200 Connection established\r\n\r\n";

/* A tunnel to a listener of the test's, up: the server side accepted, the
 * client told it is established. */
void
TunnelTest::openTunnel(std::string *target, int *srv, int *sfd)
{
    int lfd = -1;
    *target = "127.0.0.1:" + std::to_string(listenOn(&lfd));
    start(*target);
    *srv = acceptOn(lfd);
    ASSERT_GE(*srv, 0);
    ASSERT_EQ(readFor(client, kEstablished.size()), kEstablished);
    *sfd = serverFd(*target);
    ASSERT_GE(*sfd, 0);
}

/*
 * A direct tunnel: the established line comes first and alone, the bytes
 * read with the CONNECT reach the server first, data flows both ways with
 * every byte counted for the log and the counters, and what the server
 * sent before it closed reaches the client before its end.
 */
TEST_F(TunnelTest, DirectTunnelRelaysBothWaysThenDrainsTheServerSide)
{
    int lfd = -1;
    const std::string target = "127.0.0.1:" + std::to_string(listenOn(&lfd));
    const int requests = statCounter.server.all.requests;
    const int other = statCounter.server.other.requests;
    const int64_t in_before = statCounter.server.all.kbytes_in.bytes;
    const int64_t out_before = statCounter.server.all.kbytes_out.bytes;
    const int64_t client_out_before = statCounter.client_http.kbytes_out.bytes;
    clientHttpRequest *http = start(target, "early");
    EXPECT_EQ(statCounter.server.all.requests, requests + 1);
    EXPECT_EQ(statCounter.server.other.requests, other + 1);
    EXPECT_EQ(conn->in.offset, 0u) << "the early bytes left the request buffer";
    const int srv = acceptOn(lfd);
    ASSERT_GE(srv, 0);

    std::string got;
    readFor(client, kEstablished.size(), &got);
    EXPECT_EQ(got, kEstablished) << "nothing but the established line before the server speaks";
    EXPECT_EQ(status, 200);
    EXPECT_EQ(http->request->hier.code, HIER_DIRECT);
    EXPECT_STREQ(http->request->hier.host, "127.0.0.1");
    EXPECT_EQ(readFor(srv, 5), "early");

    writeAll(srv, "from-server");
    EXPECT_EQ(readFor(client, 11), "from-server");
    writeAll(client, "from-client");
    EXPECT_EQ(readFor(srv, 11), "from-client");
    EXPECT_EQ(size, kEstablished.size() + 11 + 5 + 11);
    EXPECT_EQ(statCounter.server.all.kbytes_in.bytes - in_before, 11);
    EXPECT_EQ(statCounter.server.all.kbytes_out.bytes - out_before, 16);
    EXPECT_EQ(statCounter.client_http.kbytes_out.bytes - client_out_before, (int64_t)kEstablished.size() + 11);

    /* more than the tunnel's buffer, then the server's close */
    std::string blob(3 * SSL_BUFSIZ + 123, '\0');
    for (size_t i = 0; i < blob.size(); i++)
        blob[i] = (char)(i * 7 + 3);
    writeAll(srv, blob);
    close(srv);
    sockets.pop_back();
    bool eof = false;
    EXPECT_EQ(readToEnd(client, &eof), blob);
    EXPECT_TRUE(eof) << "the client side closes once it has everything";
    EXPECT_FALSE(cbdataValid(conn));
    EXPECT_EQ(size, kEstablished.size() + 11 + 5 + 11 + blob.size());
}

/*
 * Bytes the client sends while its CONNECT is still being admitted wait in
 * the request buffer untouched (the request parser takes nothing from
 * behind a CONNECT, not even what looks like blank lines), and are the
 * tunnel's first data once it starts.
 */
TEST_F(TunnelTest, BytesBeforeTheStartAreKeptAsTheyCame)
{
    int lfd = -1;
    const std::string target = "127.0.0.1:" + std::to_string(listenOn(&lfd));
    clientHttpRequest *http = admittedRequest(target.c_str(), METHOD_CONNECT);
    http->request->client_addr.s_addr = htonl(INADDR_LOOPBACK);
    http->log_type = LOG_TCP_MISS;
    const std::string early = "\r\n\t \r\nEARLY\r\n";
    writeAll(client, early);
    runUntil([&] { return conn->in.offset == early.size(); }, 1);
    ASSERT_EQ(std::string(conn->in.buf, conn->in.offset), early);
    sslStart(http, &size, &status);
    EXPECT_FALSE(fd_table[conn->fd].flags.backoff) << "the tunnel reads the client at once";
    const int srv = acceptOn(lfd);
    ASSERT_GE(srv, 0);
    EXPECT_EQ(readFor(srv, early.size()), early);
    writeAll(client, "more");
    EXPECT_EQ(readFor(srv, 4), "more");
}

/*
 * Which side closes when: a client gone during the connect abandons it;
 * a client gone mid-tunnel still has its last bytes delivered; a server
 * reset ends the client side; a timeout on either descriptor ends both.
 */
TEST_F(TunnelTest, CloseRules)
{
    /* the client leaves while the server's name is still being resolved */
    {
        clientTestLookupsWait = true;
        const int before = openSockets();
        start("origin.test:443");
        ASSERT_EQ(clientTestLookups.size(), 1u) << "the connect waits for the name";
        EXPECT_GE(serverFd("origin.test:443"), 0);
        comm_close(client);
        client = -1;
        runUntil([&] { return !cbdataValid(conn); });
        EXPECT_FALSE(cbdataValid(conn));
        EXPECT_EQ(serverFd("origin.test:443"), -1) << "the abandoned connect's socket is closed";
        EXPECT_EQ(openSockets(), before - 2);
        /* the late answer finds nobody */
        clientTestAnswerLookups();
        EXPECT_EQ(status, 0);
    }
    enum Ending { ClientLeaves, ServerResets, ClientTimeout, ServerTimeout };
    struct Case {
        const char *what;
        Ending ending;
    } cases[] = {
        {"a client that leaves has its last bytes delivered", ClientLeaves},
        {"a server reset ends the client side", ServerResets},
        {"the client side's deadline ends both sides", ClientTimeout},
        {"the server side's deadline ends both sides", ServerTimeout},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        std::string target;
        int srv = -1, sfd = -1;
        ASSERT_NO_FATAL_FAILURE(openTunnel(&target, &srv, &sfd));
        bool eof = false;
        switch (c.ending) {
        case ClientLeaves:
            writeAll(client, "last words");
            comm_close(client);
            client = -1;
            EXPECT_EQ(readToEnd(srv, &eof), "last words");
            EXPECT_TRUE(eof);
            break;
        case ServerResets: {
            struct linger lg = {1, 0};
            setsockopt(srv, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
            close(srv);
            sockets.pop_back();
            EXPECT_EQ(readToEnd(client, &eof), "");
            EXPECT_TRUE(eof);
            break;
        }
        case ClientTimeout:
        case ServerTimeout: {
            const int fd = c.ending == ClientTimeout ? conn->fd : sfd;
            fd_table[fd].timeout = tenvo_curtime - 1;
            forceTimeoutCheck();
            comm_select(0);
            EXPECT_EQ(readToEnd(client, &eof), "");
            EXPECT_TRUE(eof);
            EXPECT_EQ(readToEnd(srv, &eof), "");
            EXPECT_TRUE(eof) << "the server side was closed too";
            break;
        }
        }
        runUntil([&] { return !cbdataValid(conn) && serverFd(target) < 0; });
        EXPECT_FALSE(cbdataValid(conn));
        EXPECT_EQ(serverFd(target), -1);
        EXPECT_EQ(status, 200) << "an ending leaves the logged status alone";
    }
}

/*
 * The deadlines: the idle one on both descriptors once connected, and the
 * client's lifetime, which a busy tunnel's idle deadline never pushes back.
 */
TEST_F(TunnelTest, DeadlinesKeepTheClientLifetime)
{
    Config.read_timeout = 60;
    Config.client_lifetime = 30;
    getCurrentTime();
    const time_t started = tenvo_curtime;
    std::string target;
    int srv = -1, sfd = -1;
    ASSERT_NO_FATAL_FAILURE(openTunnel(&target, &srv, &sfd));
    writeAll(client, "x");
    EXPECT_EQ(readFor(srv, 1), "x");
    const time_t now = tenvo_curtime;
    EXPECT_GE(fd_table[sfd].timeout, now + 59);
    EXPECT_LE(fd_table[sfd].timeout, now + 60);
    EXPECT_GE(fd_table[conn->fd].timeout, started + 30);
    EXPECT_LE(fd_table[conn->fd].timeout, started + 31) << "the client's lifetime holds however busy";
    EXPECT_NE(fd_table[conn->fd].timeout_handler, nullptr);
    EXPECT_NE(fd_table[sfd].timeout_handler, nullptr);
}

/* Every failure before the tunnel is up: its page, its status, the close after it. */
TEST_F(TunnelTest, FailuresAnswerWithTheirPageThenClose)
{
    enum Setup { None, MissDenied, NoHop, Unresolvable, ClosedPort, ConnectTimeout };
    struct Case {
        const char *what;
        Setup setup;
        int status;
        const char *page;
    } cases[] = {
        {"miss_access denies", MissDenied, 403, "ERR_FORWARDING_DENIED 0"},
        {"no next hop", NoHop, 503, "ERR_CANNOT_FORWARD 0"},
        {"a name that does not resolve", Unresolvable, 404, "ERR_DNS_FAIL 0"},
        {"a closed port", ClosedPort, 503, "ERR_CONNECT_FAIL 111"},
        {"a connect that times out", ConnectTimeout, 503, "ERR_CONNECT_FAIL 110"},
    };
    bool first = true;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        restartUnlessFirst(first);
        int lfd = -1;
        std::string target = "127.0.0.1:" + std::to_string(listenOn(&lfd));
        switch (c.setup) {
        case MissDenied:
            confLine("acl all src 0.0.0.0/0.0.0.0");
            confLine("miss_access deny all", &Config.miss_access);
            break;
        case NoHop:
            confLine("acl all src 0.0.0.0/0.0.0.0");
            confLine("never_direct allow all", &Config.never_direct);
            break;
        case Unresolvable:
            target = "nosuch.test:443";
            break;
        case ClosedPort: {
            /* held until the test ends, as the other sockets */
            int fd = -1;
            const unsigned short port = refusedLoopbackPort(&fd);
            EXPECT_NE(port, 0);
            if (fd >= 0)
                sockets.push_back(fd);
            target = "127.0.0.1:" + std::to_string(port);
            break;
        }
        case ConnectTimeout:
            target = "slow.test:443";
            clientTestLookupsWait = true;
            break;
        case None:
            break;
        }
        start(target);
        if (c.setup == ConnectTimeout) {
            const int sfd = serverFd(target);
            ASSERT_GE(sfd, 0);
            fd_table[sfd].timeout = tenvo_curtime - 1;
            forceTimeoutCheck();
            comm_select(0);
        }
        bool eof = false;
        const std::string page = readToEnd(client, &eof);
        EXPECT_TRUE(eof) << "the client is closed after the page";
        EXPECT_EQ(page.rfind("HTTP/1.0 " + std::to_string(c.status) + " ", 0), 0u) << page.substr(0, 200);
        EXPECT_NE(page.find(std::string("X-Tenvo-Error: ") + c.page + "\r\n"), std::string::npos)
            << page.substr(0, 400);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(serverFd(target), -1);
        if (c.setup == MissDenied || c.setup == NoHop) {
            EXPECT_LT(accept(lfd, nullptr, nullptr), 0) << "nothing was connected";
        }
    }
}

/*
 * Through a parent: the parent gets a CONNECT of our own with its login,
 * the bytes the client sent with its CONNECT wait for the parent's answer,
 * then follow a 2xx and are dropped after anything else; the client sees
 * the parent's answer as it came.
 */
TEST_F(TunnelTest, ParentGetsConnectAndHeldBytesOnlyAfterItAgrees)
{
    struct Case {
        const char *what;
        std::vector<std::string> answer;    /* written one piece at a time */
        bool agrees;
    } cases[] = {
        {"the parent agrees", {"HTTP/1.0 200 Connection established\r\n\r\n"}, true},
        {"its status line comes in pieces", {"HTTP/1.1 2", "00 OK\r\n\r\n"}, true},
        {"the parent refuses", {"HTTP/1.0 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n"}, false},
        {"the parent answers nonsense", {"SSH-2.0-x\r\n"}, false},
    };
    bool first = true;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        restartUnlessFirst(first);
        int lfd = -1;
        const unsigned short port = listenOn(&lfd);
        neighbors_liveness_standin = 1;
        confLine("acl all src 0.0.0.0/0.0.0.0");
        confLine("never_direct allow all", &Config.never_direct);
        std::string line = "cache_peer 127.0.0.1 parent " + std::to_string(port) + " 0 no-query login=user:secret";
        strtok(line.data(), w_space);
        parse_peer(&Config.cache_peer);
        ASSERT_NE(Config.cache_peer, nullptr);

        clientHttpRequest *http = start("origin.test:443", "CLIENT-HELLO");
        const int srv = acceptOn(lfd);
        ASSERT_GE(srv, 0);
        std::string req;
        runUntil([&] {
            drain(srv, req);
            return req.find("\r\n\r\n") != std::string::npos;
        });
        EXPECT_EQ(req.rfind("CONNECT origin.test:443 HTTP/1.0\r\n", 0), 0u) << req;
        EXPECT_NE(req.find("\r\nHost: origin.test:443\r\n"), std::string::npos) << req;
        EXPECT_NE(req.find("\r\nVia: "), std::string::npos) << req;
        EXPECT_NE(req.find("\r\nProxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"), std::string::npos) << req;
        EXPECT_EQ(req.find("CLIENT-HELLO"), std::string::npos) << "held until the parent answers";
        EXPECT_EQ(req.size(), req.find("\r\n\r\n") + 4) << req;
        EXPECT_EQ(http->request->hier.code, HIER_FIRST_UP_PARENT);
        EXPECT_STREQ(http->request->hier.host, "127.0.0.1");

        std::string answer;
        for (const std::string &piece : c.answer) {
            writeAll(srv, piece);
            answer += piece;
            /* a piece that ends no line releases nothing */
            std::string more;
            runUntil([&] { return drain(srv, more) || !more.empty(); }, 0.2);
            if (&piece != &c.answer.back()) {
                EXPECT_EQ(more, "");
            }
            req += more;
        }
        EXPECT_EQ(readFor(client, answer.size()), answer) << "the parent's answer as it came";
        if (c.agrees) {
            std::string rest = req.substr(req.find("\r\n\r\n") + 4);
            readFor(srv, 12, &rest);
            EXPECT_EQ(rest, "CLIENT-HELLO");
            writeAll(client, "more");
            EXPECT_EQ(readFor(srv, 4), "more");
        } else {
            EXPECT_EQ(req.find("CLIENT-HELLO"), std::string::npos) << "dropped after a refusal";
            close(srv);
            sockets.pop_back();
            bool eof = false;
            readToEnd(client, &eof);
            EXPECT_TRUE(eof);
        }
        EXPECT_EQ(status, 0) << "the parent's answer is not ours to log";
    }
}

/* The parent's first line, whole or not yet: its status, or 0 for anything else. */
TEST(ParentAnswer, StatusOfTheFirstLine)
{
    struct Case {
        std::string text;
        int limit;
        int want;
    } cases[] = {
        {"HTTP/1.0 200 Connection established\r\n\r\n", 100, 200},
        {"HTTP/1.1 204\r\n", 100, 204},
        {"http/1.0 200 ok\n", 100, 200},
        {"HTTP/1.0 407 Proxy Authentication Required\r\n", 100, 407},
        {"HTTP/1.0 2", 100, -1},
        {"HTTP/1.0 200 OK", 100, -1},
        {"", 100, -1},
        {"HTTP/1.0 200 OK", 15, 0},
        {"HTTP/1.0 2000 OK\r\n", 100, 0},
        {"HTTP/1.0 20x OK\r\n", 100, 0},
        {"HTTP/1.0 20\r\n", 100, 0},
        {"SSH-2.0-OpenSSH\r\n", 100, 0},
        {"HTTP/1.0200 OK\r\n", 100, 0},
        {std::string("HTTP/1.0 200\0 OK\r\n", 18), 100, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(sslParentAnswerStatus(c.text.data(), (int)c.text.size(), c.limit), c.want);
    }
}

} // namespace
