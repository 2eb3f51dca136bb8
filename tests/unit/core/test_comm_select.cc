#include <arpa/inet.h>
#include <chrono>
#include <string>
#include <sys/resource.h>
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

class Select : public OnBothLoops<CoreTest>
{
  protected:
    void SetUp() override
    {
        CoreTest::SetUp();
        calls.clear();
    }
    /* A pass that checks timeouts; the quietPass()es after it do not, as
     * they stay in the second it checked. */
    time_t checked = 0;
    void checkingPass()
    {
        forceTimeoutCheck();
        checked = tenvo_curtime;
        comm_select(0);
    }
    int quietPass(int msec)
    {
        tenvo_curtime = checked;
        return comm_select(msec);
    }
    /* A registered pair whose first end is readable (one byte waiting). */
    std::pair<int, int> readablePair()
    {
        auto p = socketPair();
        EXPECT_EQ(write(p.second, "x", 1), 1);
        return p;
    }
};

TEST_P(Select, AWaitIsCappedAtOneSecond)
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

TEST_P(Select, ASlowDescriptorMeansNoWaitAndItsHandlerRunsUnready)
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

TEST_P(Select, AReadySlowDescriptorIsServedInTheSamePass)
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

TEST_P(Select, ClosingRemovesADescriptorFromTheSlowQueue)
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

TEST_P(Select, ADeferTestThatForgetsToBackOffIsCorrected)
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
    checkingPass();
    defer_calls = 0;
    quietPass(0);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(defer_calls, 0);
    commResumeFD(a);
    defer_answer = 0;
    comm_select(0);
    std::vector<std::string> expect = {"r" + std::to_string(a)};
    EXPECT_EQ(calls, expect);
}

TEST_P(Select, ReadRunsBeforeWriteAndAClosingReadSkipsTheWrite)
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
TEST_P(Select, PendingStatesChooseTheReadinessAHandlerWaitsFor)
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
TEST_P(Select, ListeningSocketsGetATurnAfterManyHandlerCalls)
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

TEST_P(Select, AnExpiredDeadlineWithoutHandlerClosesAtTheNextCheck)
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

TEST_P(Select, ATimeoutHandlerThatDoesNothingLeadsToACloseASecondLater)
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

TEST_P(Select, ADeadlineInTheFutureWaits)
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

TEST_P(Select, NothingToWaitForIsABrokenInvariantUnlessShuttingDown)
{
    EXPECT_DEATH(comm_select(0), "shutting_down");
    shutting_down = 1;
    EXPECT_EQ(comm_select(0), COMM_SHUTDOWN);
    shutting_down = 0;
}

TEST_P(Select, HandlersAboveDescriptor1024AreServed)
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

TEST_P(Select, AnUrgentByteDoesNotWakeAWriteHandler)
{
    /* A TCP connection over loopback whose sending side is full. */
    int lfd = comm_open(SOCK_STREAM, 0, local_addr, 0, COMM_NONBLOCKING, "listener");
    ASSERT_EQ(comm_listen(lfd), lfd);
    int peer = connectTo(comm_local_port(lfd));
    ASSERT_GE(peer, 0);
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

TEST_P(Select, TheStatusLineNamesTheMethod)
{
    ReportEntry e;
    comm_select_status(e.get());
    if (GetParam() == Loop::Select)
        EXPECT_EQ(e.text(), "\tIO loop method:                     select\n");
    else
        EXPECT_EQ(e.text(), "\tIO loop method:                     epoll\n");
    testing::internal::CaptureStderr();
    comm_select_postinit();
    std::string err = testing::internal::GetCapturedStderr();
    const char *line = GetParam() == Loop::Select ? "Using select for the IO loop\n" : "Using epoll for the IO loop\n";
    EXPECT_NE(err.find(line), std::string::npos) << err;
}

/* Each readiness call counts in "syscalls.selects" and puts the number of
 * ready descriptors it returned into the histogram. */
TEST_P(Select, EachCallCountsItsReadyDescriptors)
{
    statHistIntInit(&statCounter.select_fds_hist, 256);
    auto [a, pa] = readablePair();
    auto [b, pb] = readablePair();
    (void)pa;
    (void)pb;
    commSetSelect(a, COMM_SELECT_READ, onRead, nullptr, 0);
    commSetSelect(b, COMM_SELECT_READ, onRead, nullptr, 0);
    int selects = statCounter.syscalls.selects;
    EXPECT_EQ(comm_select(0), COMM_OK);
    EXPECT_EQ(calls.size(), 2u);
    char c;
    ASSERT_EQ(read(a, &c, 1), 1);
    commSetSelect(a, COMM_SELECT_READ, onRead, nullptr, 0);
    EXPECT_EQ(comm_select(0), COMM_TIMEOUT);
    EXPECT_EQ(statCounter.syscalls.selects, selects + 2);
    EXPECT_EQ(statCounter.select_fds_hist.bins[2], 1);
    EXPECT_EQ(statCounter.select_fds_hist.bins[0], 1);
    statHistClean(&statCounter.select_fds_hist);
}

/* Without a descriptor to spare for the epoll set, the loop runs on select
 * and the log says why. */
TEST_P(Select, ALoopThatCannotCreateItsEpollSetUsesSelect)
{
    if (GetParam() == Loop::Select)
        GTEST_SKIP() << "only the epoll loop falls back";
    EXPECT_EXIT(
        {
            comm_select_shutdown();
            int lowest = dup(0);
            close(lowest);
            struct rlimit rl;
            getrlimit(RLIMIT_NOFILE, &rl);
            rl.rlim_cur = (rlim_t)lowest;
            setrlimit(RLIMIT_NOFILE, &rl);
            comm_select_init();
            comm_select_postinit();
            _exit(strcmp(comm_select_method(), "select") == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "comm_select_init: epoll_create1: .*Too many open files.*\n.*Using select for the IO loop");
}

/* A loop made again starts with empty interest sets: a handler registered
 * before is asked for afresh when set again, and a cleared one leaves. */
TEST_P(Select, ALoopMadeAgainAsksForReadinessAfresh)
{
    auto [a, b] = readablePair();
    (void)b;
    auto [c, d] = readablePair();
    (void)d;
    commSetSelect(a, COMM_SELECT_READ, onRead, nullptr, 0);
    commSetSelect(c, COMM_SELECT_READ, onRead, nullptr, 0);
    comm_select_shutdown();
    comm_select_init();
    commSetSelect(a, COMM_SELECT_READ, onRead, nullptr, 0);
    commSetSelect(a, COMM_SELECT_READ, onRead, nullptr, 0);
    checkingPass();
    std::vector<std::string> expect = {"r" + std::to_string(a)};
    EXPECT_EQ(calls, expect) << "only the descriptor asked for again is in the new sets";
    commSetSelect(a, COMM_SELECT_READ, onRead, nullptr, 0);
    commSetSelect(a, COMM_SELECT_READ, nullptr, nullptr, 0);
    commSetSelect(c, COMM_SELECT_READ, nullptr, nullptr, 0);
    EXPECT_EQ(fd_table[a].interest, 0);
    EXPECT_EQ(fd_table[c].interest, 0);
}

/* The epoll set is a descriptor of the table, and helper children do not
 * inherit it. */
TEST_P(Select, TheEpollSetIsInTheTableAndClosedOnExec)
{
    int found = -1;
    for (int fd = 0; fd <= Biggest_FD; fd++)
        if (fd_table[fd].flags.open && fd_table[fd].type == FD_UNKNOWN)
            found = fd;
    if (GetParam() == Loop::Select) {
        EXPECT_EQ(found, -1);
        return;
    }
    ASSERT_GE(found, 0);
    EXPECT_TRUE(fd_table[found].flags.close_on_exec);
    EXPECT_TRUE(fcntl(found, F_GETFD) & FD_CLOEXEC);
    int before = Number_FD;
    comm_select_shutdown();
    EXPECT_EQ(Number_FD, before - 1);
    EXPECT_FALSE(fd_table[found].flags.open);
    EXPECT_EQ(fcntl(found, F_GETFD), -1) << "closed with the loop";
}

/*
 * Two ready descriptors; whichever handler runs first closes the other and
 * puts a new, idle socket at its number.  The old one's readiness must not
 * reach the new one, in this pass or later, even while a copy of the old
 * socket stays open (as a helper child's would).
 */
struct Reuse {
    int a, b;
    int kept = -1;          /* a copy of the closed socket */
    int new_peer = -1;
    bool done = false;
    static void handler(int fd, void *data)
    {
        Reuse *r = static_cast<Reuse *>(data);
        calls.push_back("r" + std::to_string(fd));
        if (r->done)
            return;
        r->done = true;
        int victim = fd == r->a ? r->b : r->a;
        r->kept = dup(victim);
        comm_close(victim);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        /* The system hands the lowest free number out: likely this one. */
        if (sv[0] != victim) {
            ASSERT_EQ(dup2(sv[0], victim), victim);
            close(sv[0]);
        }
        r->new_peer = sv[1];
        fd_open(victim, FD_SOCKET, "reused");
        commSetNonBlocking(victim);
        commSetSelect(victim, COMM_SELECT_READ, onRead, nullptr, 0);
    }
};

TEST_P(Select, ADescriptorClosedAndReusedInOnePassGetsNoneOfTheOldReadiness)
{
    auto [a, pa] = readablePair();
    auto [b, pb] = readablePair();
    Reuse r{a, b};
    commSetSelect(a, COMM_SELECT_READ, Reuse::handler, &r, 0);
    commSetSelect(b, COMM_SELECT_READ, Reuse::handler, &r, 0);
    EXPECT_EQ(comm_select(0), COMM_OK);
    ASSERT_TRUE(r.done);
    ASSERT_EQ(calls.size(), 1u) << "the new socket is not readable";
    int victim = calls[0] == "r" + std::to_string(a) ? b : a;
    /* The old socket is still readable through its copy: nothing reports it. */
    calls.clear();
    EXPECT_EQ(comm_select(0), COMM_TIMEOUT);
    EXPECT_TRUE(calls.empty());
    ASSERT_EQ(write(r.new_peer, "y", 1), 1);
    EXPECT_EQ(comm_select(0), COMM_OK);
    std::vector<std::string> expect = {"r" + std::to_string(victim)};
    EXPECT_EQ(calls, expect);
    close(r.kept);
    close(r.new_peer);
    (void)pa;
    (void)pb;
}

/* A handler takes away the read handler of another descriptor that the same
 * pass found ready: it is not called, and later passes wait. */
TEST_P(Select, AHandlerRemovedWhileItsDescriptorIsReadyIsNotCalled)
{
    auto [anchor, x] = socketPair();
    (void)x;
    commSetSelect(anchor, COMM_SELECT_READ, onListen, nullptr, 0);
    auto [a, pa] = readablePair();
    auto [b, pb] = readablePair();
    (void)pa;
    (void)pb;
    struct Remover {
        static void handler(int fd, void *data)
        {
            calls.push_back("r" + std::to_string(fd));
            int other = *static_cast<int *>(data);
            commSetSelect(other, COMM_SELECT_READ, nullptr, nullptr, 0);
        }
    };
    commSetSelect(a, COMM_SELECT_READ, Remover::handler, &b, 0);
    commSetSelect(b, COMM_SELECT_READ, Remover::handler, &a, 0);
    comm_select(0);
    ASSERT_EQ(calls.size(), 1u);
    /* Both still readable, neither has a handler: the pass waits. */
    calls.clear();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(comm_select(200), COMM_TIMEOUT);
    EXPECT_GE(seconds(start), 0.15);
    EXPECT_TRUE(calls.empty());
}

/*
 * A peer half-closes, or goes, while our end has no handler: the loop must
 * not hear of it (epoll reports hang-ups whatever it was asked for), so a
 * pass waits its full time instead of returning at once.
 */
TEST_P(Select, APeerThatHangsUpWhileNoHandlerIsSetDoesNotWakeThePass)
{
    enum How { HALF_CLOSE, FULL_SHUTDOWN, CLOSE };
    for (How how : {HALF_CLOSE, FULL_SHUTDOWN, CLOSE}) {
        SCOPED_TRACE(testing::Message() << "how " << how);
        calls.clear();
        auto [anchor, x] = socketPair();
        commSetSelect(anchor, COMM_SELECT_READ, onListen, nullptr, 0);
        auto [a, peer] = readablePair();
        commSetSelect(a, COMM_SELECT_READ, onRead, nullptr, 0);
        comm_select(0);
        ASSERT_EQ(calls.size(), 1u);
        calls.clear();
        /* A write handler that is waiting, then taken back. */
        commSetSelect(a, COMM_SELECT_WRITE, onWrite, nullptr, 0);
        commSetSelect(a, COMM_SELECT_WRITE, nullptr, nullptr, 0);
        if (how == HALF_CLOSE)
            shutdown(peer, SHUT_WR);
        else if (how == FULL_SHUTDOWN)
            shutdown(peer, SHUT_RDWR);
        else
            comm_close(peer);
        int selects = statCounter.syscalls.selects;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(comm_select(200), COMM_TIMEOUT);
        EXPECT_GE(seconds(start), 0.15);
        EXPECT_EQ(statCounter.syscalls.selects, selects + 1);
        EXPECT_TRUE(calls.empty());
        /* A handler registered again hears of it at once. */
        commSetSelect(a, COMM_SELECT_READ, onRead, nullptr, 0);
        EXPECT_EQ(comm_select(1000), COMM_OK);
        std::vector<std::string> expect = {"r" + std::to_string(a)};
        EXPECT_EQ(calls, expect);
        comm_close(a);
        if (how != CLOSE)
            comm_close(peer);
        comm_close(anchor);
        comm_close(x);
    }
}

/*
 * Deferral on: a readable descriptor whose test defers it is backed off
 * and leaves the read interest, so later passes wait and ask nothing.
 * Deferral off: resumed, its handler runs.
 */
int
deferAndBackOff(int fd, void *)
{
    defer_calls++;
    if (defer_answer == 1)
        commDeferFD(fd);
    return defer_answer;
}

TEST_P(Select, ADeferredReadStaysOutOfTheInterestUntilResumed)
{
    auto [anchor, x] = socketPair();
    (void)x;
    commSetSelect(anchor, COMM_SELECT_READ, onListen, nullptr, 0);
    auto [a, b] = readablePair();
    commSetSelect(a, COMM_SELECT_READ, onRead, nullptr, 0);
    commSetDefer(a, deferAndBackOff, nullptr);
    defer_answer = 1;
    defer_calls = 0;
    comm_select(0);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(defer_calls, 1);
    EXPECT_TRUE(fd_table[a].flags.backoff);
    checkingPass();
    defer_calls = 0;
    for (int i = 0; i < 2; i++) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(quietPass(150), COMM_TIMEOUT);
        EXPECT_GE(seconds(start), 0.1) << "a readable deferred descriptor does not wake the pass";
    }
    EXPECT_EQ(defer_calls, 0);
    EXPECT_TRUE(calls.empty());
    /* Still backed off (only the timeout check or a resume ends that, even
     * once the test would allow reading), the peer goes: the hang-up
     * reaches the write handler, not the deferred read. */
    defer_answer = 0;
    commSetSelect(a, COMM_SELECT_WRITE, onWrite, nullptr, 0);
    comm_close(b);
    EXPECT_EQ(quietPass(1000), COMM_OK);
    std::vector<std::string> expect = {"w" + std::to_string(a)};
    EXPECT_EQ(calls, expect);
    EXPECT_EQ(defer_calls, 0);
    calls.clear();
    commResumeFD(a);
    EXPECT_EQ(quietPass(1000), COMM_OK);
    expect = {"r" + std::to_string(a)};
    EXPECT_EQ(calls, expect);
    EXPECT_EQ(defer_calls, 1);
}

/* A listening socket deferred for want of descriptors may be the only
 * descriptor with a handler: the pass waits out its time (not a shutdown,
 * not an assertion) and the timeout check resumes it when it may read. */
TEST_P(Select, OnlyDeferredDescriptorsLeftIsAWaitNotAShutdown)
{
    auto [a, b] = readablePair();
    (void)b;
    commSetSelect(a, COMM_SELECT_READ, onListen, nullptr, 0);
    commSetDefer(a, deferAndBackOff, nullptr);
    defer_answer = 1;
    comm_select(0);
    ASSERT_TRUE(fd_table[a].flags.backoff);
    EXPECT_TRUE(calls.empty());
    checkingPass();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(quietPass(150), COMM_TIMEOUT);
    EXPECT_GE(seconds(start), 0.1) << "the pass waits its time";
    EXPECT_TRUE(calls.empty());
    defer_answer = 0;
    checkingPass();
    std::vector<std::string> expect = {"L" + std::to_string(a)};
    EXPECT_EQ(calls, expect);
    EXPECT_FALSE(fd_table[a].flags.backoff);
    /* Backed off without a handler is no reason to wait: the old rule. */
    commSetSelect(a, COMM_SELECT_READ, nullptr, nullptr, 0);
    commDeferFD(a);
    EXPECT_DEATH(comm_select(0), "shutting_down");
}

/* Well past what fd_set holds: many idle registered descriptors, one pair
 * that talks, numbered above all of them. */
TEST_P(Select, OneActivePairAmongMoreThan1100IdleDescriptors)
{
    const int idle_pairs = 600;
    const rlim_t needed = 2 * idle_pairs + 64;
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    if (rl.rlim_cur < needed) {
        if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < needed)
            GTEST_SKIP() << "the open-files limit is " << rl.rlim_max << ", below " << needed;
        rl.rlim_cur = needed;
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
            GTEST_SKIP() << "cannot raise the open-files limit to " << needed;
    }
    for (int i = 0; i < idle_pairs; i++) {
        auto [p, q] = socketPair("idle");
        ASSERT_LT(q, Tenvo_MaxFD);
        commSetSelect(p, COMM_SELECT_READ, onListen, nullptr, 0);
        commSetSelect(q, COMM_SELECT_READ, onListen, nullptr, 0);
    }
    auto [a, b] = socketPair("active");
    ASSERT_GT(a, 2 * idle_pairs);
    for (int round = 0; round < 3; round++) {
        calls.clear();
        commSetSelect(a, COMM_SELECT_READ, onRead, nullptr, 0);
        ASSERT_EQ(write(b, "x", 1), 1);
        EXPECT_EQ(comm_select(1000), COMM_OK);
        std::vector<std::string> expect = {"r" + std::to_string(a)};
        EXPECT_EQ(calls, expect);
        char c;
        ASSERT_EQ(read(a, &c, 1), 1);
    }
    calls.clear();
    EXPECT_EQ(comm_select(0), COMM_TIMEOUT);
    EXPECT_TRUE(calls.empty());
}

RUN_ON_BOTH_LOOPS(Select);

} // namespace
