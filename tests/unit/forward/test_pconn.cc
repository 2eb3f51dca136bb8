/*
 * The idle server connection pool: the order connections come back in,
 * the growth of a key's slots, the closes that take a connection out, the
 * key forms and the histogram report.
 */
#include <gtest/gtest.h>

#include "fwd_fixture.h"

namespace {

class PconnTest : public FwdTest
{
  protected:
    /* One end of a new pair for the pool; the other end plays the server. */
    int idleConn(int *server = nullptr)
    {
        auto [ours, theirs] = socketPair("server");
        if (server)
            *server = theirs;
        return ours;
    }
};

TEST_F(PconnTest, PopGivesTheNewestFirstAndEmptiesTheKey)
{
    int a = idleConn(), b = idleConn();
    pconnPush(a, "origin.test", 80, nullptr, nullptr, 0);
    pconnPush(b, "origin.test", 80, nullptr, nullptr, 0);
    pconn_data *p = pconnLookup("origin.test", 80, nullptr, nullptr, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->nfds, 2);
    EXPECT_STREQ(fd_table[a].desc, "origin.test idle connection");
    /* another port or a domain is another key */
    EXPECT_EQ(pconnPop("origin.test", 8080, nullptr, nullptr, 0), -1);
    EXPECT_EQ(pconnPop("origin.test", 80, "origin.test", nullptr, 0), -1);
    EXPECT_EQ(pconnPop("origin.test", 80, nullptr, nullptr, 0), b);
    EXPECT_EQ(pconnPop("origin.test", 80, nullptr, nullptr, 0), a);
    EXPECT_EQ(pconnPop("origin.test", 80, nullptr, nullptr, 0), -1);
    EXPECT_EQ(pconnLookup("origin.test", 80, nullptr, nullptr, 0), nullptr);
    /* a popped connection waits for nothing the pool armed */
    EXPECT_EQ(fd_table[a].read_handler, nullptr);
    EXPECT_EQ(fd_table[a].timeout, 0);
    comm_close(a);
    comm_close(b);
}

/*
 * A popped connection keeps its read interest for the taker, who asks for
 * reading at once; one nobody takes up has it dropped before the loop
 * waits, so that a server speaking meanwhile wakes no pass.
 */
TEST_F(PconnTest, APoppedConnectionsReadInterestWaitsForItsTaker)
{
    static int reads;
    for (bool taken : {true, false}) {
        SCOPED_TRACE(taken ? "taken up" : "left alone");
        int server = -1;
        int fd = idleConn(&server);
        pconnPush(fd, "take.test", 80, nullptr, nullptr, 0);
        ASSERT_EQ(fd_table[fd].interest & 1, 1);
        ASSERT_EQ(pconnPop("take.test", 80, nullptr, nullptr, 0), fd);
        EXPECT_EQ(fd_table[fd].read_handler, nullptr);
        reads = 0;
        if (taken)
            commSetSelect(fd, COMM_SELECT_READ, [](int, void *) { reads++; }, nullptr, 0);
        ASSERT_EQ(write(server, "x", 1), 1);
        for (int i = 0; i < 3; i++)
            comm_select(10);
        EXPECT_TRUE(fd_table[fd].flags.open);
        if (taken) {
            EXPECT_EQ(reads, 1) << "the taker's handler is called once, and is then gone";
        } else {
            EXPECT_EQ(reads, 0);
            EXPECT_EQ(fd_table[fd].interest & 1, 0) << "no handler, no interest";
        }
        /* closed before the loop looks again, it is simply forgotten */
        int other_server = -1;
        int other = idleConn(&other_server);
        pconnPush(other, "take.test", 80, nullptr, nullptr, 0);
        ASSERT_EQ(pconnPop("take.test", 80, nullptr, nullptr, 0), other);
        comm_close(other);
        comm_select(10);
        comm_close(other_server);
        comm_close(fd);
        comm_close(server);
    }
}

TEST_F(PconnTest, NinthConnectionGrowsTheSlotsAndKeepsTheOrder)
{
    std::vector<int> fds;
    for (int i = 0; i < 9; i++) {
        fds.push_back(idleConn());
        pconnPush(fds.back(), "big.test", 80, nullptr, nullptr, 0);
    }
    pconn_data *p = pconnLookup("big.test", 80, nullptr, nullptr, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->nfds, 9);
    EXPECT_EQ(p->nfds_alloc, 16);
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(p->fds[i], fds[(size_t)i]) << "oldest first at " << i;
    /* one from the middle leaves; the rest move down */
    comm_close(fds[3]);
    ASSERT_EQ(p->nfds, 8);
    EXPECT_EQ(p->fds[3], fds[4]);
    for (int i = 8; i >= 0; i--) {
        if (i == 3)
            continue;
        EXPECT_EQ(pconnPop("big.test", 80, nullptr, nullptr, 0), fds[(size_t)i]);
        comm_close(fds[(size_t)i]);
    }
    EXPECT_EQ(pconnLookup("big.test", 80, nullptr, nullptr, 0), nullptr);
}

TEST_F(PconnTest, ServerActivityAndTimeoutCloseThePooledConnection)
{
    enum Event { ServerWrites, ServerCloses, TimesOut, ClosedElsewhere };
    for (Event ev : {ServerWrites, ServerCloses, TimesOut, ClosedElsewhere}) {
        SCOPED_TRACE(ev);
        int server = -1;
        int fd = idleConn(&server);
        /* a neighbour's key for another origin stays untouched */
        int other = idleConn();
        Config.pconn_timeout = 120;
        pconnPush(other, "hop.test", 3128, "www.test", nullptr, 0);
        Config.pconn_timeout = 1;
        pconnPush(fd, "hop.test", 3128, nullptr, nullptr, 0);
        const int reads = statCounter.syscalls.sock.reads;
        switch (ev) {
        case ServerWrites:
            ASSERT_EQ(write(server, "HTTP/1.1 408 x\r\n\r\n", 18), 18);
            break;
        case ServerCloses:
            comm_close(server);
            break;
        case TimesOut:
            forceTimeoutCheck();
            break;
        case ClosedElsewhere:
            comm_close(fd);
            break;
        }
        for (int i = 0; i < 5 && fd_table[fd].flags.open; i++) {
            if (ev == TimesOut)
                forceTimeoutCheck();
            comm_select(10);
        }
        EXPECT_FALSE(fd_table[fd].flags.open);
        EXPECT_EQ(pconnLookup("hop.test", 3128, nullptr, nullptr, 0), nullptr);
        if (ev == ServerWrites || ev == ServerCloses) {
            EXPECT_EQ(statCounter.syscalls.sock.reads, reads + 1);
        }
        /* a descriptor number handed out again is not found in the pool */
        EXPECT_EQ(pconnPop("hop.test", 3128, nullptr, nullptr, 0), -1);
        ASSERT_NE(pconnLookup("hop.test", 3128, "www.test", nullptr, 0), nullptr);
        EXPECT_EQ(pconnPop("hop.test", 3128, "www.test", nullptr, 0), other);
        comm_close(other);
        if (fd_table[server].flags.open)
            comm_close(server);
    }
}

/* The grown slots show whether an entry was kept (16) or made anew (8). */
TEST_F(PconnTest, AnEmptiedEntryIsKeptAWhileThenSwept)
{
    auto fill = [this](const char *host, int n) {
        std::vector<int> fds;
        for (int i = 0; i < n; i++) {
            fds.push_back(idleConn());
            pconnPush(fds.back(), host, 80, nullptr, nullptr, 0);
        }
        return fds;
    };
    auto drain = [](const char *host, const std::vector<int> &fds) {
        for (size_t i = 0; i < fds.size(); i++)
            comm_close(pconnPop(host, 80, nullptr, nullptr, 0));
        EXPECT_EQ(pconnLookup(host, 80, nullptr, nullptr, 0), nullptr) << host;
        EXPECT_EQ(pconnPop(host, 80, nullptr, nullptr, 0), -1) << host;
    };
    auto slots = [](const char *host) {
        pconn_data *p = pconnLookup(host, 80, nullptr, nullptr, 0);
        return p ? p->nfds_alloc : 0;
    };
    auto later = [](int seconds) {
        tenvo_curtime += seconds;
        current_dtime += seconds;
        eventRun();
    };
    /* entries earlier tests emptied go first: no sweep is left pending */
    later(61);
    drain("old.test", fill("old.test", 9));
    /* a connection given back soon finds its entry as it was */
    std::vector<int> one = fill("old.test", 1);
    EXPECT_EQ(slots("old.test"), 16);
    drain("old.test", one);
    later(50);
    drain("new.test", fill("new.test", 9));
    later(11);
    /* old.test stayed empty for the whole while and went; new.test has not yet */
    one = fill("old.test", 1);
    EXPECT_EQ(slots("old.test"), 8);
    std::vector<int> other = fill("new.test", 1);
    EXPECT_EQ(slots("new.test"), 16);
    drain("new.test", other);
    later(61);
    other = fill("new.test", 1);
    EXPECT_EQ(slots("new.test"), 8) << "the sweep runs again while an empty entry is left";
    /* an entry in use is never swept */
    later(61);
    EXPECT_EQ(slots("old.test"), 8);
    drain("old.test", one);
    drain("new.test", other);
    /* the clock goes back for the next test: leave no empty entry nor a sweep due ahead of it */
    later(61);
}

/* The hop asked for last is found again without its key: what is found must
 * still be its key's entry, after a sweep and where keys are cut alike. */
TEST_F(PconnTest, TheLastHopIsFoundAsItsKeyWouldFindIt)
{
    auto later = [](int seconds) {
        tenvo_curtime += seconds;
        current_dtime += seconds;
        eventRun();
    };
    later(61);
    int a = idleConn();
    pconnPush(a, "last.test", 80, nullptr, nullptr, 0);
    EXPECT_EQ(pconnPop("last.test", 80, nullptr, nullptr, 0), a);
    comm_close(a);
    /* the remembered entry goes with the sweep; the next push makes another */
    later(61);
    int b = idleConn();
    pconnPush(b, "last.test", 80, nullptr, nullptr, 0);
    pconn_data *p = pconnLookup("last.test", 80, nullptr, nullptr, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->nfds, 1);
    EXPECT_EQ(std::string(static_cast<const char *>(p->hash.key)), "last.test:80");
    /* the same host under a domain or another port is another key */
    EXPECT_EQ(pconnPop("last.test", 80, "last.test", nullptr, 0), -1);
    EXPECT_EQ(pconnPop("last.test", 81, nullptr, nullptr, 0), -1);
    EXPECT_EQ(pconnPop("last.test", 80, nullptr, nullptr, 0), b);
    comm_close(b);
    /* hosts whose keys are cut to the same text share the entry */
    const std::string cut(290, 'c');
    int c = idleConn();
    pconnPush(c, (cut + "x").c_str(), 80, nullptr, nullptr, 0);
    EXPECT_EQ(pconnPop((cut + "y").c_str(), 80, nullptr, nullptr, 0), c);
    comm_close(c);
    later(61);
}

TEST_F(PconnTest, NothingIsPooledWhileShuttingDown)
{
    int fd = idleConn();
    shutting_down = 1;
    pconnPush(fd, "origin.test", 80, nullptr, nullptr, 0);
    shutting_down = 0;
    EXPECT_FALSE(fd_table[fd].flags.open);
    EXPECT_EQ(pconnLookup("origin.test", 80, nullptr, nullptr, 0), nullptr);
}

TEST_F(PconnTest, IdleConnectionsAreClosedWhenAShutdownStarts)
{
    int a = idleConn(), b = idleConn(), busy = idleConn();
    pconnPush(a, "origin.test", 80, nullptr, nullptr, 0);
    pconnPush(b, "other.test", 80, nullptr, nullptr, 0);
    pconnCloseIdle();
    EXPECT_FALSE(fd_table[a].flags.open);
    EXPECT_FALSE(fd_table[b].flags.open);
    EXPECT_TRUE(fd_table[busy].flags.open) << "only pooled connections are closed";
    EXPECT_EQ(pconnLookup("origin.test", 80, nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(pconnLookup("other.test", 80, nullptr, nullptr, 0), nullptr);
    comm_close(busy);
}

TEST_F(PconnTest, KeyForms)
{
    struct in_addr client;
    inet_aton("10.1.2.3", &client);
    const std::string long_host(300, 'h');
    const std::string host283(283, 'h');
    struct Case {
        const char *host;
        unsigned short port;
        const char *domain;
        struct in_addr *client;
        std::string key;
    } cases[] = {
        {"origin.test", 80, nullptr, nullptr, "origin.test:80"},
        {"parent", 3128, "www.test", nullptr, "parent.3128/www.test"},
        {"origin.test", 80, nullptr, &client, "origin.test.80:10.1.2.3.5000"},
        {"parent", 3128, "www.test", &client, "parent.3128:10.1.2.3.5000/www.test"},
        /* a key longer than its room is cut, never overrun */
        {long_host.c_str(), 80, nullptr, nullptr, long_host.substr(0, 285)},
        /* the port's digits are cut as a format would cut them */
        {host283.c_str(), 8080, nullptr, nullptr, host283 + ":8"},
        {"origin.test", 0, nullptr, nullptr, "origin.test:0"},
        {"origin.test", 65535, nullptr, nullptr, "origin.test:65535"},
        {"", 8, nullptr, nullptr, ":8"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        int fd = idleConn();
        pconnPush(fd, c.host, c.port, c.domain, c.client, 5000);
        pconn_data *p = pconnLookup(c.host, c.port, c.domain, c.client, 5000);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(std::string(static_cast<const char *>(p->hash.key)), c.key);
        EXPECT_EQ(pconnPop(c.host, c.port, c.domain, c.client, 5000), fd);
        comm_close(fd);
    }
    /* the descriptor note keeps 63 characters of the host */
    int fd = idleConn();
    pconnPush(fd, long_host.c_str(), 80, nullptr, nullptr, 0);
    EXPECT_EQ(std::string(fd_table[fd].desc), long_host.substr(0, 63));
    comm_close(fd);
    fd = idleConn();
    pconnPush(fd, "origin.test", 80, nullptr, nullptr, 0);
    EXPECT_EQ(std::string(fd_table[fd].desc), "origin.test idle connection");
    comm_close(fd);
}

TEST_F(PconnTest, ReportListsOnlyUsedSlots)
{
    action_table *a = cachemgrFindAction("pconn");
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->desc, "Persistent Connection Utilization Histograms");
    EXPECT_TRUE(a->flags.atomic);
    EXPECT_FALSE(a->flags.pw_req);
    ReportEntry before;
    a->handler(before);
    pconnHistCount(PCONN_HIST_CLIENT, 2);
    pconnHistCount(PCONN_HIST_CLIENT, 2);
    pconnHistCount(PCONN_HIST_SERVER, 1);
    /* past the last slot: counted in it */
    pconnHistCount(PCONN_HIST_SERVER, 70000);
    pconnHistCount(PCONN_HIST_SERVER, 65535);
    ReportEntry after;
    a->handler(after);
    /* the histograms live for the process: compare what this test added */
    const std::string head_c = "Client-side persistent connection counts:\n\n\treq/\n\tconn      count\n\t----  ---------\n";
    const std::string head_s = "\nServer-side persistent connection counts:\n\n\treq/\n\tconn      count\n\t----  ---------\n";
    const std::string text = after.text();
    ASSERT_EQ(text.rfind(head_c, 0), 0u) << text;
    const size_t s = text.find(head_s);
    ASSERT_NE(s, std::string::npos) << text;
    const std::string client = text.substr(head_c.size(), s - head_c.size());
    const std::string server = text.substr(s + head_s.size());
    if (before.text().find("\t   2  ") == std::string::npos) {
        EXPECT_NE(client.find("\t   2          2\n"), std::string::npos) << client;
    }
    /* a slot nothing counted in is left out */
    EXPECT_EQ(client.find("\t4321  "), std::string::npos) << client;
    EXPECT_EQ(server.find("\t4321  "), std::string::npos) << server;
    EXPECT_NE(server.find("\t65535  "), std::string::npos) << server;
    EXPECT_EQ(server.find("\t70000"), std::string::npos) << server;
    EXPECT_NE(server.find("\t   1  "), std::string::npos) << server;
}

} // namespace
