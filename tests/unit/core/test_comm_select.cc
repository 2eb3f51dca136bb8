#include <arpa/inet.h>
#include <chrono>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "stat.h"
#include "store.h"
#include "store_test_util.h"

namespace {

/* Handler calls in order, as "r<fd>", "w<fd>", "L<fd>" (listening turn). */
std::vector<std::string> calls;

void
onRead(int fd, void *)
{
    calls.push_back("r" + std::to_string(fd));
}

void
onWrite(int fd, void *)
{
    calls.push_back("w" + std::to_string(fd));
}

void
onListen(int fd, void *)
{
    calls.push_back("L" + std::to_string(fd));
}

void
readAndClose(int fd, void *)
{
    calls.push_back("r" + std::to_string(fd));
    comm_close(fd);
}

double
seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

class Select : public CoreTest
{
  protected:
    void SetUp() override
    {
        CoreTest::SetUp();
        calls.clear();
    }
    /* A registered pair whose first end is readable (one byte waiting). */
    std::pair<int, int> readablePair()
    {
        auto p = socketPair();
        EXPECT_EQ(write(p.second, "x", 1), 1);
        return p;
    }
};

TEST_F(Select, AWaitIsCappedAtOneSecond)
{
    auto [a, b] = socketPair();
    (void)b;
    commSetSelect(a, COMM_SELECT_READ, onRead, nullptr, 0);
    forceTimeoutCheck();
    comm_select(0); /* the timeout check is done with */
    int loops = statCounter.select_loops;
    int selects = statCounter.syscalls.selects;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(comm_select(5000), COMM_TIMEOUT);
    double took = seconds(start);
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 2.0);
    EXPECT_EQ(statCounter.select_loops, loops + 1);
    EXPECT_EQ(statCounter.syscalls.selects, selects + 1);
    EXPECT_TRUE(calls.empty());
}

int defer_answer = 0;
int defer_calls = 0;
int
deferCheck(int, void *)
{
    defer_calls++;
    return defer_answer;
}

TEST_F(Select, ASlowDescriptorMeansNoWaitAndItsHandlerRunsUnready)
{
    auto [idle, b] = socketPair();
    (void)b;
    commSetSelect(idle, COMM_SELECT_READ, onRead, nullptr, 0);
    auto [slow, c] = socketPair();
    (void)c;
    commSetSelect(slow, COMM_SELECT_READ, onRead, nullptr, 0);
    commSetDefer(slow, deferCheck, nullptr);
    commDeferFD(slow);
    defer_answer = -1;
    forceTimeoutCheck();
    int fds = statCounter.select_fds;
    auto start = std::chrono::steady_clock::now();
    comm_select(1000);
    EXPECT_LT(seconds(start), 0.5) << "with a slow descriptor queued the select waits 0";
    std::vector<std::string> expect = {"r" + std::to_string(slow)};
    EXPECT_EQ(calls, expect) << "the slow descriptor's handler runs though nothing is readable";
    EXPECT_EQ(statCounter.select_fds, fds + 1);
    EXPECT_EQ(fd_table[slow].slow_slot, 0);
    /* Its test no longer answers 1: the back-off ends. */
    EXPECT_FALSE(fd_table[slow].flags.backoff);
}

TEST_F(Select, AReadySlowDescriptorIsServedInTheSamePass)
{
    auto [a, b] = readablePair();
    (void)b;
    commSetSelect(a, COMM_SELECT_READ, onRead, nullptr, 0);
    commSetDefer(a, deferCheck, nullptr);
    defer_answer = -1;
    comm_select(0);
    std::vector<std::string> expect = {"r" + std::to_string(a)};
    EXPECT_EQ(calls, expect);
    EXPECT_EQ(fd_table[a].slow_slot, 0);
}

TEST_F(Select, ClosingRemovesADescriptorFromTheSlowQueue)
{
    auto [a, b] = readablePair();
    auto [c, d] = readablePair();
    (void)b;
    (void)d;
    /* a is queued as slow by the pass; c's handler then closes a. */
    commSetSelect(a, COMM_SELECT_READ, onRead, nullptr, 0);
    commSetDefer(a, deferCheck, nullptr);
    defer_answer = -1;
    struct Closer {
        static void handler(int fd, void *data)
        {
            calls.push_back("r" + std::to_string(fd));
            comm_close(*static_cast<int *>(data));
        }
    };
    ASSERT_LT(a, c);
    commSetSelect(c, COMM_SELECT_READ, Closer::handler, &a, 0);
    comm_select(0);
    std::vector<std::string> expect = {"r" + std::to_string(c)};
    EXPECT_EQ(calls, expect);
    EXPECT_FALSE(fd_table[a].flags.open);
}

TEST_F(Select, ADeferTestThatForgetsToBackOffIsCorrected)
{
    auto [a, b] = readablePair();
    (void)b;
    auto [idle, c] = socketPair();
    (void)c;
    commSetSelect(idle, COMM_SELECT_READ, onRead, nullptr, 0);
    commSetSelect(a, COMM_SELECT_READ, onRead, nullptr, 0);
    commSetDefer(a, deferCheck, nullptr);
    defer_answer = 1;
    testing::internal::CaptureStderr();
    comm_select(0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(fd_table[a].flags.backoff);
    EXPECT_NE(err.find("does not call commDeferFD() - backing off manually"), std::string::npos) << err;
    /* Backed off, its read handler no longer counts: readable, not called. */
    defer_calls = 0;
    comm_select(0);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(defer_calls, 0);
    commResumeFD(a);
    defer_answer = 0;
    comm_select(0);
    std::vector<std::string> expect = {"r" + std::to_string(a)};
    EXPECT_EQ(calls, expect);
}

TEST_F(Select, ReadRunsBeforeWriteAndAClosingReadSkipsTheWrite)
{
    auto [a, b] = readablePair();
    (void)b;
    commSetSelect(a, COMM_SELECT_READ, onRead, nullptr, 0);
    commSetSelect(a, COMM_SELECT_WRITE, onWrite, nullptr, 0);
    comm_select(0);
    std::vector<std::string> expect = {"r" + std::to_string(a), "w" + std::to_string(a)};
    EXPECT_EQ(calls, expect);
    /* One-shot: both are gone, and nothing stays of interest. */
    EXPECT_EQ(fd_table[a].read_handler, nullptr);
    EXPECT_EQ(fd_table[a].write_handler, nullptr);

    calls.clear();
    commSetSelect(a, COMM_SELECT_READ, readAndClose, nullptr, 0);
    commSetSelect(a, COMM_SELECT_WRITE, onWrite, nullptr, 0);
    auto [idle, c] = socketPair();
    (void)c;
    commSetSelect(idle, COMM_SELECT_READ, onRead, nullptr, 0);
    comm_select(0);
    expect = {"r" + std::to_string(a)};
    EXPECT_EQ(calls, expect);
    EXPECT_FALSE(fd_table[a].flags.open);
}

/*
 * Which handler runs for which readiness.  A descriptor is made readable
 * only (its send buffer full, a byte waiting) or writable only (nothing
 * waiting); an idle anchor keeps the interest sets non-empty.
 */
TEST_F(Select, PendingStatesChooseTheReadinessAHandlerWaitsFor)
{
    enum Ready { READABLE, WRITABLE };
    struct {
        unsigned type;
        comm_pending pending;
        Ready ready;
        bool called;
    } cases[] = {
        {COMM_SELECT_READ, COMM_PENDING_NORMAL, READABLE, true},
        {COMM_SELECT_READ, COMM_PENDING_NORMAL, WRITABLE, false},
        {COMM_SELECT_READ, COMM_PENDING_WANTS_READ, READABLE, true},
        {COMM_SELECT_READ, COMM_PENDING_WANTS_WRITE, WRITABLE, true},
        {COMM_SELECT_READ, COMM_PENDING_WANTS_WRITE, READABLE, false},
        {COMM_SELECT_READ, COMM_PENDING_NOW, WRITABLE, true},
        {COMM_SELECT_READ, COMM_PENDING_NOW, READABLE, true},
        {COMM_SELECT_WRITE, COMM_PENDING_NORMAL, WRITABLE, true},
        {COMM_SELECT_WRITE, COMM_PENDING_NORMAL, READABLE, false},
        {COMM_SELECT_WRITE, COMM_PENDING_WANTS_WRITE, WRITABLE, true},
        {COMM_SELECT_WRITE, COMM_PENDING_WANTS_READ, READABLE, true},
        {COMM_SELECT_WRITE, COMM_PENDING_WANTS_READ, WRITABLE, false},
        {COMM_SELECT_WRITE, COMM_PENDING_NOW, READABLE, true},
    };
    auto [anchor, x] = socketPair();
    (void)x;
    commSetSelect(anchor, COMM_SELECT_READ, onListen, nullptr, 0);
    for (const auto &c : cases) {
        auto [a, b] = socketPair();
        if (c.ready == READABLE) {
            fillSendBuffer(a);
            ASSERT_EQ(write(b, "x", 1), 1);
        }
        calls.clear();
        fd_entry *F = &fd_table[a];
        if (c.type == COMM_SELECT_READ)
            F->read_pending = c.pending;
        else
            F->write_pending = c.pending;
        commSetSelect(a, c.type, c.type == COMM_SELECT_READ ? onRead : onWrite, nullptr, 0);
        comm_select(0);
        SCOPED_TRACE(testing::Message() << "type " << c.type << " pending " << c.pending << " ready " << c.ready);
        EXPECT_EQ(!calls.empty(), c.called);
        if (c.called) {
            EXPECT_EQ(F->read_pending, COMM_PENDING_NORMAL);
            EXPECT_EQ(F->write_pending, COMM_PENDING_NORMAL);
        }
        comm_close(a);
        comm_close(b);
    }
}

/*
 * After more than 30 handler calls, and more than four per listening
 * socket, the listening sockets are served whatever their readiness.
 */
TEST_F(Select, ListeningSocketsGetATurnAfterManyHandlerCalls)
{
    struct {
        int listeners;
        size_t turn_after;
    } cases[] = {
        {2, 31},
        {10, 41},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.listeners << " listening sockets");
        calls.clear();
        std::vector<int> all;
        NHttpSockets = c.listeners;
        for (int i = 0; i < c.listeners; i++) {
            auto [l, other] = socketPair("listener");
            HttpSockets[i] = l;
            commSetSelect(l, COMM_SELECT_READ, onListen, nullptr, 0);
            all.push_back(l);
            all.push_back(other);
        }
        const int ready = 45;
        for (int i = 0; i < ready; i++) {
            auto [a, b] = readablePair();
            commSetSelect(a, COMM_SELECT_READ, onRead, nullptr, 0);
            all.push_back(a);
            all.push_back(b);
        }
        comm_select(0);
        ASSERT_EQ(calls.size(), (size_t)(ready + c.listeners));
        size_t first = 0;
        while (first < calls.size() && calls[first][0] != 'L')
            first++;
        EXPECT_EQ(first, c.turn_after);
        for (size_t i = first; i < first + (size_t)c.listeners; i++)
            EXPECT_EQ(calls[i][0], 'L') << i;
        for (int fd : all)
            comm_close(fd);
        NHttpSockets = 0;
    }
}

TEST_F(Select, AnExpiredDeadlineWithoutHandlerClosesAtTheNextCheck)
{
    auto [a, b] = socketPair();
    (void)b;
    generic_cbdata *d = newData("t");
    /* A deadline of now, its handler removed again. */
    commSetTimeout(a, 0, onWrite, d);
    commSetTimeout(a, 0, nullptr, d);
    auto [anchor, c] = socketPair();
    (void)c;
    commSetSelect(anchor, COMM_SELECT_READ, onRead, nullptr, 0);
    forceTimeoutCheck();
    comm_select(0);
    EXPECT_FALSE(fd_table[a].flags.open);
    EXPECT_TRUE(calls.empty());
    cbdataFree(d);
}

int timeouts = 0;
void
lazyTimeout(int, void *)
{
    timeouts++;
}

TEST_F(Select, ATimeoutHandlerThatDoesNothingLeadsToACloseASecondLater)
{
    auto [a, b] = socketPair();
    commSetSelect(b, COMM_SELECT_READ, onRead, nullptr, 0);
    timeouts = 0;
    commSetTimeout(a, 0, lazyTimeout, nullptr);
    forceTimeoutCheck();
    time_t second = tenvo_curtime;
    comm_select(0);
    EXPECT_EQ(timeouts, 1);
    EXPECT_TRUE(fd_table[a].flags.open);
    EXPECT_EQ(fd_table[a].timeout_handler, nullptr);
    EXPECT_NE(fd_table[a].timeout, 0) << "the deadline stays";
    /* Within the same second nothing more happens. */
    tenvo_curtime = second;
    comm_select(0);
    EXPECT_TRUE(fd_table[a].flags.open);
    forceTimeoutCheck();
    comm_select(0);
    EXPECT_EQ(timeouts, 1);
    EXPECT_FALSE(fd_table[a].flags.open);
}

TEST_F(Select, ADeadlineInTheFutureWaits)
{
    auto [a, b] = socketPair();
    commSetSelect(b, COMM_SELECT_READ, onRead, nullptr, 0);
    timeouts = 0;
    commSetTimeout(a, 3600, lazyTimeout, nullptr);
    forceTimeoutCheck();
    comm_select(0);
    EXPECT_EQ(timeouts, 0);
    EXPECT_TRUE(fd_table[a].flags.open);
}

TEST_F(Select, NothingToWaitForIsABrokenInvariantUnlessShuttingDown)
{
    EXPECT_DEATH(comm_select(0), "shutting_down");
    shutting_down = 1;
    EXPECT_EQ(comm_select(0), COMM_SHUTDOWN);
    shutting_down = 0;
}

TEST_F(Select, HandlersAboveDescriptor1024AreServed)
{
    /* The sets are sized from the table, not from fd_set. */
    auto [a, b] = readablePair();
    int high = 3000;
    ASSERT_EQ(dup2(a, high), high);
    fd_open(high, FD_SOCKET, "high");
    commSetSelect(high, COMM_SELECT_READ, onRead, nullptr, 0);
    comm_select(0);
    std::vector<std::string> expect = {"r3000"};
    EXPECT_EQ(calls, expect);
    comm_close(high);
    comm_close(a);
    comm_close(b);
}

TEST_F(Select, AnUrgentByteDoesNotWakeAWriteHandler)
{
    /* A TCP connection over loopback whose sending side is full. */
    int lfd = comm_open(SOCK_STREAM, 0, local_addr, 0, COMM_NONBLOCKING, "listener");
    ASSERT_EQ(comm_listen(lfd), lfd);
    int peer = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr = local_addr;
    to.sin_port = htons(comm_local_port(lfd));
    ASSERT_EQ(connect(peer, (struct sockaddr *)&to, sizeof(to)), 0);
    int fd = comm_accept(lfd, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    fillSendBuffer(fd);
    ASSERT_EQ(send(peer, "!", 1, MSG_OOB), 1);
    usleep(20000);
    commSetSelect(fd, COMM_SELECT_WRITE, onWrite, nullptr, 0);
    for (int i = 0; i < 3; i++)
        comm_select(0);
    EXPECT_TRUE(calls.empty()) << "urgent data is not writability";
    comm_close(fd);
    close(peer);
    comm_close(lfd);
}

TEST_F(Select, TheStatusLineNamesTheMethod)
{
    ReportEntry e;
    comm_select_status(e.get());
    EXPECT_EQ(e.text(), "\tIO loop method:                     select\n");
}

} // namespace
