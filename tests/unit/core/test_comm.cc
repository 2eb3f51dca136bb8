/*
 * Drives the socket layer over real loopback sockets and socket pairs, and checks its return
 * codes, descriptor-table fields, system-call counters and callback order. The callbacks share two
 * pieces of state: they append labels to events, and the write callback also fills wr; the fixture
 * empties both before each test. A typical test registers a handler or begins a write, runs passes
 * of comm_select, alone or through runUntil, and then looks at wr, events and the bytes at the far
 * end. Tests free their own callback data, because the base tear-down compares the count of live
 * callback data with the one at set-up.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <vector>

#include "MemBuf.h"
#include "core_fixture.h"
#include "stat.h"

namespace {

using Comm = CoreTest;

// Entries are "kind:label", such as "write:w" or "close:c". Several tests compare the whole
// vector, so a callback that starts to push here changes what they expect.
std::vector<std::string> events;

// Holds the arguments of the latest write callback only, while calls keeps counting. A test that
// awaits a second completion can therefore wait for calls to pass 1 without resetting the record.
struct WriteResult {
    int calls = 0;
    int fd = -1;
    char *buf = nullptr;
    size_t size = 0;
    int status = 99;
};
WriteResult wr;

// Null data is allowed and gives the label "null". Other data must be a generic_cbdata whose data
// field is a C string, which is what newData makes.
void
recordWrite(int fd, char *buf, size_t size, int status, void *data)
{
    wr.calls++;
    wr.fd = fd;
    wr.buf = buf;
    wr.size = size;
    wr.status = status;
    events.push_back(std::string("write:") + (data ? static_cast<const char *>(static_cast<generic_cbdata *>(data)->data) : "null"));
}

// The label is taken without a null check, unlike in recordWrite, so this handler must be
// registered with data from newData.
void
recordClose(int, void *data)
{
    events.push_back(std::string("close:") + static_cast<const char *>(static_cast<generic_cbdata *>(data)->data));
}

/* Runs passes of the loop until done() or the passes run out. */
template <typename Done>
bool
runUntil(Done done, int passes = 2000)
{
    // The condition is tested before each pass, so one that already holds runs no pass at all. The
    // limit on passes turns a callback that never comes into a failed assertion instead of a hang.
    for (int i = 0; i < passes && !done(); i++)
        comm_select(50);
    // Asked once more so that a condition met by the very last pass still counts as success.
    return done();
}

// Asks the kernel, not fd_table, so it serves plain sockets too and can confirm what the table
// recorded. The result is in host byte order, and 0 for an unbound socket.
unsigned short
boundPort(int fd)
{
    struct sockaddr_in sa;
    socklen_t sl = sizeof(sa);
    getsockname(fd, (struct sockaddr *)&sa, &sl);
    return ntohs(sa.sin_port);
}

class CommTest : public OnBothLoops<Comm>
{
  protected:
    void SetUp() override
    {
        // A skip raised in the base set-up returns only from that function, so the two lines below
        // still run; the test body is then left out by gtest.
        Comm::SetUp();
        events.clear();
        wr = WriteResult();
    }
};

TEST_P(CommTest, OpenWithoutAddressMakesAnUnboundSocket)
{
    // Read before the open, so that an equal count afterwards shows no bind was made. The port of
    // 0 that the kernel reports confirms it from the other side.
    int binds = statCounter.syscalls.sock.binds;
    int fd = comm_open(SOCK_STREAM, 0, no_addr, 0, COMM_NONBLOCKING, "unbound");
    ASSERT_GE(fd, 0);
    fd_entry *F = &fd_table[fd];
    EXPECT_EQ(statCounter.syscalls.sock.binds, binds);
    EXPECT_EQ(boundPort(fd), 0);
    EXPECT_EQ(F->type, (unsigned)FD_SOCKET);
    EXPECT_STREQ(F->desc, "unbound");
    /* Port 0: lingering and address reuse stay as they were. */
    EXPECT_FALSE(F->flags.nolinger);
    // Starts at -1 so that a getsockopt that fails and leaves it alone cannot pass for the
    // expected 0.
    int on = -1;
    socklen_t ol = sizeof(on);
    getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, &ol);
    EXPECT_EQ(on, 0);
    EXPECT_TRUE(F->flags.nonblocking);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(F->flags.close_on_exec);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(F->flags.nodelay);
    comm_close(fd);
    EXPECT_FALSE(F->flags.open);
}

TEST_P(CommTest, OptionFlagsOfOpen)
{
    // Port 0 with a real address still binds, and the kernel picks the port, which is why
    // comm_local_port must be nonzero below. The two flags turn close-on-exec off and address
    // reuse on; non-blocking mode is not asked for and must stay off.
    int fd = comm_open(SOCK_DGRAM, 0, local_addr, 0, COMM_NOCLOEXEC | COMM_REUSEADDR, "udp");
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_FALSE(fd_table[fd].flags.nonblocking);
    EXPECT_FALSE(fd_table[fd].flags.nodelay) << "no-delay is for stream sockets";
    int on = 0;
    socklen_t ol = sizeof(on);
    getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, &ol);
    EXPECT_NE(on, 0);
    EXPECT_NE(comm_local_port(fd), 0);
    EXPECT_EQ(comm_local_port(fd), boundPort(fd));
    comm_close(fd);
}

TEST_P(CommTest, TypeOfServiceIsAppliedAndKept)
{
    int fd = comm_openex(SOCK_STREAM, 0, local_addr, 0, 0, 0x10, "tos");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fd_table[fd].tos, 0x10);
    // The value is read back from the kernel as well as from the table, because the record could
    // be right while the option was never set.
    int tos = 0;
    socklen_t tl = sizeof(tos);
    getsockopt(fd, IPPROTO_IP, IP_TOS, &tos, &tl);
    EXPECT_EQ(tos, 0x10);
    comm_close(fd);
}

// The holder is a plain socket on a port the kernel chose, and comm_open then asks for that same
// port. It must clash both on the same address and on the wildcard address, which overlaps it.
TEST_P(CommTest, BindFailureClosesTheSocketAndNamesAddressAndPort)
{
    /* A UDP port held without address reuse. */
    int holder = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr = local_addr;
    ASSERT_EQ(bind(holder, (struct sockaddr *)&sa, sizeof(sa)), 0);
    unsigned short port = boundPort(holder);
    // The holder was opened without comm and is not in this count. An equal count after each
    // failed open shows that the new socket was given back.
    int before = Number_FD;
    struct {
        struct in_addr addr;
        std::string text;
    } cases[] = {
        {local_addr, "to 127.0.0.1:" + std::to_string(port) + ": "},
        {any_addr, "to *:" + std::to_string(port) + ": "},
    };
    for (const auto &c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(comm_open(SOCK_DGRAM, 0, c.addr, port, 0, "clash"), -1);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("commBind: Cannot bind socket FD "), std::string::npos) << err;
        EXPECT_NE(err.find(c.text), std::string::npos) << err;
        EXPECT_EQ(Number_FD, before);
    }
    close(holder);
}

TEST_P(CommTest, ListenAndAccept)
{
    int lfd = comm_open(SOCK_STREAM, 0, local_addr, 0, COMM_NONBLOCKING, "listener");
    ASSERT_GE(lfd, 0);
    ASSERT_EQ(comm_listen(lfd), lfd);
    // Nobody has connected yet, and the listener is non-blocking, so accept reports this at once
    // instead of waiting.
    EXPECT_EQ(comm_accept(lfd, nullptr, nullptr), COMM_NOMESSAGE);

    unsigned short port = comm_local_port(lfd);
    // This connect blocks until the kernel has queued the connection on the listener, so the
    // single comm_accept below finds it without running the loop.
    int client = connectTo(port);
    ASSERT_GE(client, 0);
    unsigned short client_port = boundPort(client);

    struct sockaddr_in peer, me;
    int fd = comm_accept(lfd, &peer, &me);
    ASSERT_GE(fd, 0);
    fd_entry *F = &fd_table[fd];
    EXPECT_STREQ(fdDescription(F), "HTTP Request");
    EXPECT_STREQ(F->ipaddr, "127.0.0.1");
    EXPECT_EQ(F->remote_port, client_port);
    EXPECT_EQ(F->local_port, port);
    EXPECT_EQ(ntohs(peer.sin_port), client_port);
    EXPECT_EQ(ntohs(me.sin_port), port);
    EXPECT_TRUE(F->flags.nonblocking);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK) << "the socket itself, not only its record";
    EXPECT_TRUE(F->flags.close_on_exec);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    comm_close(fd);
    // The client was made by a plain socket call and has no entry in fd_table, so it takes close
    // and not comm_close.
    close(client);
    comm_close(lfd);
}

/* The sockets comm opens and accepts carry bytes both ways through their
 * descriptors' methods, and a write to a peer that reset the connection is
 * an error return, not a SIGPIPE, whatever the signal's disposition. */
TEST_P(CommTest, SocketMethodsCarryBytesAndAResetPeerIsAnErrorNotASignal)
{
    int lfd = comm_open(SOCK_STREAM, 0, local_addr, 0, COMM_NONBLOCKING, "listener");
    ASSERT_GE(lfd, 0);
    ASSERT_EQ(comm_listen(lfd), lfd);
    // Opened without COMM_NONBLOCKING so that the connect below finishes before it returns.
    // Non-blocking mode is switched on only afterwards, for the reads and writes.
    int out = comm_open(SOCK_STREAM, 0, local_addr, 0, 0, "client");
    ASSERT_GE(out, 0);
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr = local_addr;
    to.sin_port = htons(comm_local_port(lfd));
    ASSERT_EQ(connect(out, (struct sockaddr *)&to, sizeof(to)), 0);
    int in = comm_accept(lfd, nullptr, nullptr);
    ASSERT_GE(in, 0) << strerror(errno);
    commSetNonBlocking(out);

    char buf[64];
    const struct {
        int from, to;
        const char *text;
    } legs[] = {{out, in, "GET / HTTP/1.1\r\n\r\n"}, {in, out, "HTTP/1.0 200 OK\r\n\r\n"}};
    for (const auto &leg : legs) {
        const int n = (int)strlen(leg.text);
        ASSERT_EQ(fd_table[leg.from].write_method(leg.from, leg.text, n), n);
        const int got = fd_table[leg.to].read_method(leg.to, buf, sizeof(buf));
        ASSERT_GT(got, 0) << strerror(errno);
        EXPECT_EQ(std::string(buf, (size_t)got), leg.text);
    }
    // Cleared so that the errno tested next comes from this read and not from an earlier call.
    errno = 0;
    EXPECT_EQ(fd_table[in].read_method(in, buf, sizeof(buf)), -1);
    EXPECT_TRUE(ignoreErrno(errno)) << "nothing to read yet: " << strerror(errno);

    /* the peer resets; the writes after it fail and the process lives on */
    struct linger lg = {1, 0};
    // Lingering switched on with zero seconds makes the close send a reset instead of an orderly
    // end, which is the condition the writes below must meet.
    ASSERT_EQ(setsockopt(in, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)), 0);
    comm_close(in);
    // The default action of SIGPIPE ends the process. If the write method let the signal through,
    // the test program would die here instead of seeing -1.
    void (*was)(int) = signal(SIGPIPE, SIG_DFL);
    int rc = 0, err = 0;
    // The reset may take a moment to arrive, so early writes can still succeed. The loop tries up
    // to 200 times, a millisecond apart, and stops at the first failure.
    for (int i = 0; i < 200 && rc >= 0; i++) {
        rc = fd_table[out].write_method(out, "x", 1);
        // Saved right after the write, since usleep and signal may change errno before it is
        // checked.
        err = errno;
        if (rc >= 0)
            usleep(1000);
    }
    signal(SIGPIPE, was);
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(err == EPIPE || err == ECONNRESET) << strerror(err);
    comm_close(out);
    comm_close(lfd);
}

/* Whatever the listener is bound to, an accept names the address and port the
 * connection really arrived on, as the system gives them. */
TEST_P(CommTest, AcceptNamesTheLocalAddressTheConnectionArrivedOn)
{
    struct {
        const char *what;
        struct in_addr addr;
        bool own_port;   /* a port named by the listener, or one the system chose */
    } cases[] = {
        {"one address, a port of its own", local_addr, true},
        {"one address, a port the system chose", local_addr, false},
        {"every address", any_addr, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        unsigned short port = 0;
        // Binding a probe to port 0 and closing it gives a number that can then be passed to
        // comm_open explicitly. In the other case port stays 0 and the system chooses while
        // opening the listener.
        if (c.own_port) {
            /* a port free a moment ago */
            int probe = socket(AF_INET, SOCK_STREAM, 0);
            struct sockaddr_in sa = {};
            sa.sin_family = AF_INET;
            sa.sin_addr = c.addr;
            ASSERT_EQ(bind(probe, (struct sockaddr *)&sa, sizeof(sa)), 0);
            port = boundPort(probe);
            close(probe);
        }
        int lfd = comm_open(SOCK_STREAM, 0, c.addr, port, COMM_NONBLOCKING | COMM_REUSEADDR, "listener");
        ASSERT_GE(lfd, 0);
        ASSERT_EQ(comm_listen(lfd), lfd);
        // The client connects to the loopback address in every case. For the listener on any_addr
        // the accepted address must therefore be the loopback one, not the wildcard the listener
        // is bound to.
        int client = connectTo(boundPort(lfd));
        ASSERT_GE(client, 0);
        struct sockaddr_in me;
        // Filled with 0xff so that a field comm_accept failed to set shows up as a mismatch
        // instead of holding a plausible zero.
        memset(&me, 0xff, sizeof(me));
        int fd = comm_accept(lfd, nullptr, &me);
        ASSERT_GE(fd, 0);
        struct sockaddr_in real = {};
        socklen_t sl = sizeof(real);
        ASSERT_EQ(getsockname(fd, (struct sockaddr *)&real, &sl), 0);
        EXPECT_EQ(me.sin_family, AF_INET);
        EXPECT_EQ(me.sin_addr.s_addr, real.sin_addr.s_addr);
        EXPECT_EQ(me.sin_port, real.sin_port);
        EXPECT_EQ(fd_table[fd].local_port, ntohs(real.sin_port));
        comm_close(fd);
        close(client);
        comm_close(lfd);
    }
}

TEST_P(CommTest, DatagramsAreSentAndCounted)
{
    int a = comm_open(SOCK_DGRAM, 0, local_addr, 0, COMM_NONBLOCKING, "a");
    int b = comm_open(SOCK_DGRAM, 0, local_addr, 0, COMM_NONBLOCKING, "b");
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr = local_addr;
    to.sin_port = htons(comm_local_port(b));
    int sendtos = statCounter.syscalls.sock.sendtos;
    EXPECT_EQ(comm_udp_sendto(a, &to, sizeof(to), "ping", 4), 4);
    EXPECT_EQ(statCounter.syscalls.sock.sendtos, sendtos + 1);
    char buf[16];
    // Socket b is non-blocking, so recv would fail at once if the datagram were not queued yet;
    // the pause gives it time to arrive.
    usleep(10000);
    EXPECT_EQ(recv(b, buf, sizeof(buf), 0), 4);
    /* A datagram larger than any the protocol can carry fails. */
    std::string huge(70000, 'x');
    testing::internal::CaptureStderr();
    EXPECT_EQ(comm_udp_sendto(a, &to, sizeof(to), huge.data(), huge.size()), COMM_ERROR);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("comm_udp_sendto: FD " + std::to_string(a) + ", 127.0.0.1, port "), std::string::npos) << err;
    comm_close(a);
    comm_close(b);
}

TEST_P(CommTest, TransientErrors)
{
    for (int e : {EAGAIN, EWOULDBLOCK, EINTR, EINPROGRESS, EALREADY})
        EXPECT_EQ(ignoreErrno(e), 1) << e;
    // Zero, meaning no error, belongs to this group too: a caller that retries whenever
    // ignoreErrno gives 1 must not do so without a transient error. Running out of space or
    // descriptors is not transient either.
    for (int e : {0, EPIPE, ECONNRESET, EBADF, ENOSPC, EMFILE})
        EXPECT_EQ(ignoreErrno(e), 0) << e;
}

/* A peer that takes at most 4096 bytes per call. */
int partial_calls = 0;
// Installed as a descriptor's write_method, it forces short writes at a known size, so the number
// of calls does not depend on the kernel's buffers.
int
takes4096(int fd, const char *buf, int len)
{
    partial_calls++;
    return (int)write(fd, buf, (size_t)std::min(len, 4096));
}

// Returns what has arrived so far and stops at end of file or at an error. The descriptor must be
// non-blocking, as those from socketPair are, or the last read would wait for more.
std::string
drain(int fd)
{
    std::string got;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        got.append(buf, (size_t)n);
    return got;
}

TEST_P(CommTest, WriteCompletesAcrossPartialWritesWithOneCallback)
{
    auto [a, b] = socketPair();
    fd_table[a].write_method = takes4096;
    partial_calls = 0;
    std::string text;
    for (int i = 0; i < 10000; i++)
        text.push_back((char)('a' + i % 26));
    generic_cbdata *d = newData("w");
    // Kept as a base, so that the check below measures only this write.
    int64_t written = fd_table[a].bytes_written;
    comm_write(a, text.data(), text.size(), recordWrite, d, nullptr);
    EXPECT_EQ(partial_calls, 0) << "nothing is written before the loop says writable";
    ASSERT_TRUE(runUntil([] { return wr.calls > 0; }));
    // 10000 bytes at no more than 4096 a call go out as 4096, 4096 and 1808.
    EXPECT_EQ(partial_calls, 3);
    EXPECT_EQ(wr.calls, 1);
    EXPECT_EQ(wr.status, COMM_OK);
    EXPECT_EQ(wr.size, 10000u);
    EXPECT_EQ(wr.buf, text.data()) << "without a free function the buffer comes back";
    EXPECT_EQ(fd_table[a].bytes_written, written + 10000);
    EXPECT_FALSE(fd_table[a].rwstate.valid);
    EXPECT_EQ(drain(b), text);
    cbdataFree(d);
}

/* Reads whatever arrives and registers again until the peer closes. */
std::string received;
// End of file or a lasting error leaves the handler unregistered, while a transient error keeps it
// listening. The bytes pile up in received across calls, so a test clears that string before it
// registers the handler.
void
readAll(int fd, void *)
{
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n > 0) {
        received.append(buf, (size_t)n);
        commSetSelect(fd, COMM_SELECT_READ, readAll, nullptr, 0);
    } else if (n < 0 && ignoreErrno(errno)) {
        commSetSelect(fd, COMM_SELECT_READ, readAll, nullptr, 0);
    }
}

TEST_P(CommTest, WriteOverASocketPairWithASlowReader)
{
    auto [a, b] = socketPair();
    // Small buffers at both ends make sure the megabyte cannot leave in one write, so the rest has
    // to wait for the reader again and again.
    int small = 4096;
    setsockopt(a, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    setsockopt(b, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    const size_t total = 1 << 20;
    char *buf = static_cast<char *>(xmalloc(total));
    // i * 7 alone repeats every 256 bytes; the i / 251 term shifts the pattern, so a lost,
    // repeated or swapped stretch is likely to change the comparison.
    for (size_t i = 0; i < total; i++)
        buf[i] = (char)(i * 7 + i / 251);
    // A copy is needed because the write owns buf from comm_write on, and xfree has released it by
    // the time of the comparison.
    std::string expect(buf, total);
    received.clear();
    commSetSelect(b, COMM_SELECT_READ, readAll, nullptr, 0);
    int writes = statCounter.syscalls.sock.writes;
    comm_write(a, buf, total, recordWrite, nullptr, xfree);
    ASSERT_TRUE(runUntil([] { return wr.calls > 0; }, 100000));
    EXPECT_GT(statCounter.syscalls.sock.writes - writes, 1) << "the peer took it in several pieces";
    EXPECT_EQ(wr.status, COMM_OK);
    EXPECT_EQ(wr.size, total);
    EXPECT_EQ(wr.buf, nullptr) << "the free function released the buffer";
    // The callback means only that the kernel took the last bytes. The reader can still be behind,
    // so its own total is awaited separately.
    ASSERT_TRUE(runUntil([&] { return received.size() >= total; }, 100000));
    EXPECT_TRUE(received == expect);
    commSetSelect(b, COMM_SELECT_READ, nullptr, nullptr, 0);
}

/* A handler answers a request with a write: it goes out, and is called
 * back, in the pass that ran the handler, without a readiness round. */
void
answerWithWrite(int fd, void *)
{
    char buf[64];
    if (read(fd, buf, sizeof(buf)) > 0)
        comm_write(fd, "answer", 6, recordWrite, nullptr, nullptr);
}

TEST_P(CommTest, AWriteBegunByAHandlerGoesOutInTheSamePass)
{
    auto [a, b] = socketPair();
    ASSERT_EQ(write(b, "ask", 3), 3);
    commSetSelect(a, COMM_SELECT_READ, answerWithWrite, nullptr, 0);
    // The question above went out through a plain write before this reading, so the difference
    // below counts the answer alone.
    int writes = statCounter.syscalls.sock.writes;
    comm_select(0);
    EXPECT_EQ(wr.calls, 1);
    EXPECT_EQ(wr.status, COMM_OK);
    EXPECT_EQ(wr.size, 6u);
    EXPECT_EQ(statCounter.syscalls.sock.writes - writes, 1);
    EXPECT_EQ(fd_table[a].write_handler, nullptr) << "nothing left waiting for readiness";
    EXPECT_EQ(drain(b), "answer");
}

/* Two ready descriptors: the first handler begins a write for the end of the
 * pass (a request to a server), the second an ordinary one (a reply to a
 * client).  The reply leaves after its own handler, the request after both,
 * and both in the pass that began them. */
generic_cbdata *late_data = nullptr;
// Both labels are kept at namespace scope because the two handlers are registered with null data.
// The test sets them before the pass and frees them after it.
generic_cbdata *now_data = nullptr;
void
asksLate(int fd, void *)
{
    char buf[64];
    events.push_back("handler:late");
    if (read(fd, buf, sizeof(buf)) > 0) {
        // The MemBuf is a local and is gone when this handler returns, before the write leaves.
        // Its storage has to pass to the write, so nothing here cleans it.
        MemBuf mb;
        memBufDefInit(&mb);
        memBufAppend(&mb, "request", 7);
        comm_write_mbuf_pass_end(fd, &mb, recordWrite, late_data);
    }
}

void
answersNow(int fd, void *)
{
    char buf[64];
    events.push_back("handler:now");
    if (read(fd, buf, sizeof(buf)) > 0)
        comm_write(fd, "reply", 5, recordWrite, now_data, nullptr);
}

TEST_P(CommTest, AWriteForTheEndOfThePassLeavesAfterEveryHandlerOfThePass)
{
    auto [a1, b1] = socketPair();
    auto [a2, b2] = socketPair();
    late_data = newData("late");
    now_data = newData("now");
    ASSERT_EQ(write(b1, "x", 1), 1);
    ASSERT_EQ(write(b2, "y", 1), 1);
    commSetSelect(a1, COMM_SELECT_READ, asksLate, nullptr, 0);
    commSetSelect(a2, COMM_SELECT_READ, answersNow, nullptr, 0);
    comm_select(0);
    // The list also fixes that a1's handler runs before a2's. With a2 first, an ordinary write and
    // one held for the end of the pass could give the same order, and the test would no longer
    // tell them apart.
    const std::vector<std::string> want = {"handler:late", "handler:now", "write:now", "write:late"};
    EXPECT_EQ(events, want);
    EXPECT_EQ(commWritesPending(), 0);
    EXPECT_EQ(fd_table[a1].write_handler, nullptr) << "nothing left waiting for readiness";
    EXPECT_EQ(drain(b1), "request");
    EXPECT_EQ(drain(b2), "reply");
    cbdataFree(late_data);
    cbdataFree(now_data);
}

/* A write for the end of the pass begun outside the loop goes out before the
 * loop waits, and one on a descriptor closed meanwhile is failed once, by the
 * close, and not tried again. */
TEST_P(CommTest, AWriteForTheEndOfThePassBegunOutsideTheLoopOrClosedMeanwhile)
{
    auto [a, b] = socketPair();
    late_data = newData("late");
    MemBuf mb;
    memBufDefInit(&mb);
    memBufAppend(&mb, "early", 5);
    /* an earlier test may have closed a descriptor whose write was still
     * listed: that entry stays until the loop's next pass finds it done */
    const int listed_before = commWritesPending();
    comm_write_mbuf_pass_end(a, &mb, recordWrite, late_data);
    EXPECT_EQ(commWritesPending(), listed_before + 1);
    comm_select(1000);
    EXPECT_EQ(wr.calls, 1);
    EXPECT_EQ(wr.status, COMM_OK);
    EXPECT_EQ(drain(b), "early");

    // The storage of mb went with the first write, so the buffer is set up afresh before anything
    // is appended.
    memBufDefInit(&mb);
    memBufAppend(&mb, "never", 5);
    comm_write_mbuf_pass_end(a, &mb, recordWrite, late_data);
    // Taken with the doomed write listed, say 1. The close fails that write but leaves its entry,
    // so the fresh write on the reused number makes 2, and the next pass brings the count to 0.
    const int listed_with_it = commWritesPending();
    comm_close(a);
    EXPECT_EQ(wr.calls, 2);
    EXPECT_EQ(wr.status, COMM_ERR_CLOSING);

    /* The number comes back for another connection before the loop runs:
     * its write is listed for itself, not left on the closed one's turn. */
    auto [c, d] = socketPair();
    EXPECT_EQ(c, a) << "the lowest free number is taken again";
    comm_write(c, "fresh", 5, recordWrite, late_data, nullptr);
    EXPECT_EQ(commWritesPending(), listed_with_it + 1);
    comm_select(0);
    // Three and not four: the stale entry of the closed descriptor is passed over without a second
    // callback.
    EXPECT_EQ(wr.calls, 3);
    EXPECT_EQ(wr.status, COMM_OK);
    EXPECT_EQ(drain(d), "fresh");
    EXPECT_EQ(commWritesPending(), 0);
    cbdataFree(late_data);
}

/* The same, the handler reading on after its answer as a client connection
 * does: the read it registers again must not lose the write's turn. */
std::string long_answer;
void
answerThenReadOn(int fd, void *)
{
    char buf[64];
    // No free function is given, so the bytes must stay in place until the write is done. That is
    // why the answer is a namespace-scope string and not a local of this handler.
    if (read(fd, buf, sizeof(buf)) > 0)
        comm_write(fd, long_answer.data(), long_answer.size(), recordWrite, nullptr, nullptr);
    commSetSelect(fd, COMM_SELECT_READ, answerThenReadOn, nullptr, 0);
}

TEST_P(CommTest, AWriteBegunBeforeTheHandlerReadsOnWaitsForReadinessOnlyWhenCutShort)
{
    // Uncut, all 10000 bytes leave at the first try. Cut short, the first try sends 4096 and
    // leaves 5904, which go out as 4096 and 1808 once the loop reports the descriptor writable.
    for (const bool cut_short : {false, true}) {
        auto [a, b] = socketPair();
        long_answer.assign(10000, 'x');
        if (cut_short)
            fd_table[a].write_method = takes4096;
        partial_calls = 0;
        wr = WriteResult();
        ASSERT_EQ(write(b, "ask", 3), 3);
        commSetSelect(a, COMM_SELECT_READ, answerThenReadOn, nullptr, 0);
        comm_select(0);
        if (!cut_short) {
            EXPECT_EQ(wr.calls, 1) << "whole at the first try";
            EXPECT_EQ(fd_table[a].write_handler, nullptr);
        } else {
            EXPECT_EQ(wr.calls, 0);
            EXPECT_NE(fd_table[a].write_handler, nullptr) << "the rest waits for readiness";
            /* a socket pair with room is writable at once: a few passes do */
            ASSERT_TRUE(runUntil([] { return wr.calls > 0; }, 20));
        }
        EXPECT_EQ(wr.status, COMM_OK);
        EXPECT_EQ(wr.size, 10000u);
        EXPECT_EQ(drain(b), long_answer) << cut_short;
        EXPECT_EQ(fd_table[a].read_handler, answerThenReadOn) << "still reading";
        commSetSelect(a, COMM_SELECT_READ, nullptr, nullptr, 0);
    }
}

TEST_P(CommTest, EmptyWriteCompletesOnTheFirstWritableEvent)
{
    auto [a, b] = socketPair();
    (void)b;
    // A null buffer is accepted with length 0. The write is not dropped as having nothing to do:
    // it goes through the loop and is called back once, with size 0.
    comm_write(a, nullptr, 0, recordWrite, nullptr, nullptr);
    comm_select(0);
    EXPECT_EQ(wr.calls, 1);
    EXPECT_EQ(wr.status, COMM_OK);
    EXPECT_EQ(wr.size, 0u);
}

TEST_P(CommTest, WriteMbufHandsTheStorageOver)
{
    auto [a, b] = socketPair();
    MemBuf mb;
    memBufDefInit(&mb);
    memBufPrintf(&mb, "hello %d", 42);
    comm_write_mbuf(a, &mb, recordWrite, nullptr);
    ASSERT_TRUE(runUntil([] { return wr.calls > 0; }));
    // The storage was released once written, so the callback gets no pointer to it, just as with a
    // write that was given a free function.
    EXPECT_EQ(wr.buf, nullptr);
    EXPECT_EQ(wr.size, 8u);
    EXPECT_EQ(drain(b), "hello 42");
}

TEST_P(CommTest, WriteToAClosedPeerFails)
{
    auto [a, b] = socketPair();
    comm_close(b);
    // Keeps the failing write from ending the process. The signal stays ignored afterwards, so a
    // test that depends on its disposition has to set it, as the reset-peer test above does.
    signal(SIGPIPE, SIG_IGN);
    std::string text(100, 'x');
    comm_write(a, text.data(), text.size(), recordWrite, nullptr, nullptr);
    ASSERT_TRUE(runUntil([] { return wr.calls > 0; }));
    EXPECT_EQ(wr.status, COMM_ERROR);
}

TEST_P(CommTest, ASecondWriteWhileOneIsPendingIsABrokenInvariant)
{
    auto [a, b] = socketPair();
    (void)b;
    comm_write(a, "one", 3, recordWrite, nullptr, nullptr);
    // The death test runs its statement in a child process, so only the child ends. Here the first
    // write is still pending, and the tear-down closes its descriptor.
    EXPECT_DEATH(comm_write(a, "two", 3, recordWrite, nullptr, nullptr), "rwstate.valid == true!");
}

int freed = 0;
// Counts and also releases, so it may only be given memory from the heap, such as a string from
// xstrdup.
void
countFree(void *p)
{
    freed++;
    xfree(p);
}

TEST_P(CommTest, DuringShutdownASecondWriteReleasesTheFirst)
{
    auto [a, b] = socketPair();
    generic_cbdata *first = newData("first");
    generic_cbdata *second = newData("second");
    comm_write(a, xstrdup("one"), 3, recordWrite, first, countFree);
    // Under this flag the assertion that is fatal in the test above is only logged, and the second
    // write takes the descriptor over. It is cleared again before the loop runs, so the second
    // write completes in the normal state.
    shutting_down = 1;
    freed = 0;
    testing::internal::CaptureStderr();
    comm_write(a, "two", 3, recordWrite, second, nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    shutting_down = 0;
    EXPECT_NE(err.find("assertion failed"), std::string::npos) << err;
    EXPECT_EQ(freed, 1) << "the first write's buffer is released";
    ASSERT_TRUE(runUntil([] { return wr.calls > 0; }));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], "write:second") << "only the second write calls back";
    EXPECT_EQ(drain(b), "two");
    cbdataFree(first);
    cbdataFree(second);
}

TEST_P(CommTest, CloseFailsThePendingWriteBeforeTheCloseHandlers)
{
    auto [a, b] = socketPair();
    (void)b;
    generic_cbdata *w = newData("w");
    generic_cbdata *c = newData("c");
    // Registered before the write begins, so the expected order comes from the close itself, which
    // fails the write first and runs its handlers next, and not from the order of these two calls.
    comm_add_close_handler(a, recordClose, c);
    comm_write(a, "data", 4, recordWrite, w, nullptr);
    comm_close(a);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], "write:w");
    EXPECT_EQ(events[1], "close:c");
    EXPECT_EQ(wr.status, COMM_ERR_CLOSING);
    EXPECT_EQ(wr.size, 0u);
    cbdataFree(w);
    cbdataFree(c);
}

/* A gathered write's pieces and the record that owns them. */
struct Gathered {
    std::vector<std::string> pieces;
    // The entries point into the strings of pieces, so those strings must not move or change while
    // a write uses them.
    std::vector<struct iovec> iov;
};

int gathered_freed = 0;
// The holder is handed to comm_writev cast to a char pointer, so p is the Gathered object itself
// and not a byte buffer. It must be deleted with its own type.
void
freeGathered(void *p)
{
    gathered_freed++;
    delete static_cast<Gathered *>(p);
}

/* Pieces of uneven sizes, empty ones among them, each with its own bytes. */
Gathered *
makeGathered(std::string *joined)
{
    Gathered *g = new Gathered;
    // 232934 bytes in eleven pieces. The empty ones must be stepped over without ending the write,
    // and the two large ones are bigger than the small socket buffers, so a write has to resume in
    // the middle of a piece.
    const size_t sizes[] = {310, 0, 4096, 4096, 1, 0, 70000, 4096, 333, 150000, 2};
    int k = 0;
    for (size_t n : sizes) {
        std::string piece(n, '\0');
        // k gives each piece its own starting value and i / 253 keeps the bytes from repeating
        // every 256, so a swapped or misplaced piece alters the joined stream.
        for (size_t i = 0; i < n; i++)
            piece[i] = (char)(k * 31 + i * 7 + i / 253);
        g->pieces.push_back(piece);
        k++;
    }
    // Done in a second loop because push_back may move the strings. A short string keeps its bytes
    // inside the object, so a pointer taken before such a move would dangle.
    for (std::string &piece : g->pieces) {
        g->iov.push_back({piece.data(), piece.size()});
        *joined += piece;
    }
    return g;
}

TEST_P(CommTest, AGatheredWriteGoesOutInOrderAcrossPartialWritesAndFreesItsHolderOnce)
{
    auto [a, b] = socketPair();
    /* small buffers: the pieces leave in many writes, most of them split */
    int small = 4096;
    setsockopt(a, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    setsockopt(b, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    std::string expect;
    Gathered *g = makeGathered(&expect);
    received.clear();
    gathered_freed = 0;
    commSetSelect(b, COMM_SELECT_READ, readAll, nullptr, 0);
    int writes = statCounter.syscalls.sock.writes;
    int64_t written = fd_table[a].bytes_written;
    // From here on the write owns g, including the iovec array it was given, and deletes it
    // through freeGathered. Later checks use expect and never g.
    comm_writev(a, g->iov.data(), (int)g->iov.size(), recordWrite, nullptr, reinterpret_cast<char *>(g),
                freeGathered);
    ASSERT_TRUE(runUntil([] { return wr.calls > 0; }, 100000));
    EXPECT_GT(statCounter.syscalls.sock.writes - writes, 2) << "the peer took it in several pieces";
    EXPECT_EQ(wr.calls, 1);
    EXPECT_EQ(wr.status, COMM_OK);
    EXPECT_EQ(wr.size, expect.size());
    EXPECT_EQ(wr.buf, nullptr) << "the holder went to its free function";
    EXPECT_EQ(gathered_freed, 1);
    EXPECT_EQ(fd_table[a].bytes_written, written + (int64_t)expect.size());
    EXPECT_FALSE(fd_table[a].rwstate.valid);
    EXPECT_EQ(fd_table[a].rwstate.iov, nullptr);
    ASSERT_TRUE(runUntil([&] { return received.size() >= expect.size(); }, 100000));
    EXPECT_TRUE(received == expect) << "the bytes arrived in the order of the pieces";
    // readAll has to be off before the next write, or the loop would take "after" into received
    // and drain would find nothing.
    commSetSelect(b, COMM_SELECT_READ, nullptr, nullptr, 0);
    /* a plain write after it writes its own buffer, not the old pieces */
    comm_write(a, "after", 5, recordWrite, nullptr, nullptr);
    // wr was not reset after the gathered write, so the plain write is the second call.
    ASSERT_TRUE(runUntil([] { return wr.calls > 1; }));
    EXPECT_EQ(drain(b), "after");
}

/* A close handler that begins a gathered write on the descriptor being closed. */
void
writesGatheredWhileClosing(int fd, void *)
{
    std::string joined;
    Gathered *g = makeGathered(&joined);
    comm_writev(fd, g->iov.data(), (int)g->iov.size(), recordWrite, nullptr, reinterpret_cast<char *>(g),
                freeGathered);
}

TEST_P(CommTest, AGatheredWriteCutShortFreesItsHolderOnce)
{
    enum { CLOSED_WHILE_PENDING, PEER_GONE, BEGUN_WHILE_CLOSING };
    // The first case closes the writer's own end, the second closes the far end so that the loop's
    // write fails, and the third begins the write from a close handler. The first two are called
    // back once with a failure and the third not at all; the holder is freed once each time.
    for (int how : {CLOSED_WHILE_PENDING, PEER_GONE, BEGUN_WHILE_CLOSING}) {
        SCOPED_TRACE(how);
        auto [a, b] = socketPair();
        gathered_freed = 0;
        wr = WriteResult();
        if (how == BEGUN_WHILE_CLOSING) {
            generic_cbdata *c = newData("c");
            comm_add_close_handler(a, writesGatheredWhileClosing, c);
            comm_close(a);
            cbdataFree(c);
            EXPECT_EQ(wr.calls, 0) << "a write that can never be made is never called back";
            EXPECT_EQ(gathered_freed, 1);
            EXPECT_FALSE(fd_table[a].rwstate.valid);
            comm_close(b);
            continue;
        }
        std::string expect;
        Gathered *g = makeGathered(&expect);
        if (how == PEER_GONE) {
            comm_close(b);
            signal(SIGPIPE, SIG_IGN);
        }
        comm_writev(a, g->iov.data(), (int)g->iov.size(), recordWrite, nullptr, reinterpret_cast<char *>(g),
                    freeGathered);
        if (how == PEER_GONE)
            ASSERT_TRUE(runUntil([] { return wr.calls > 0; }));
        else
            comm_close(a);
        EXPECT_EQ(wr.calls, 1);
        EXPECT_NE(wr.status, COMM_OK);
        EXPECT_EQ(gathered_freed, 1);
        // Closes the end that is still open: a when the peer went first, otherwise b. Closing the
        // other one again would be an assertion failure.
        comm_close(how == PEER_GONE ? a : b);
    }
}

generic_cbdata *late_writer = nullptr;
void
writesWhileClosing(int fd, void *data)
{
    recordClose(fd, data);
    // The write has its own callback data, separate from the close handler's, so the hold it takes
    // can be checked alone after the close. The copied string and countFree make the release of
    // the buffer visible.
    comm_write(fd, xstrdup("late"), 4, recordWrite, late_writer, countFree);
}

TEST_P(CommTest, AWriteStartedByACloseHandlerIsDroppedWithItsBuffer)
{
    auto [a, b] = socketPair();
    (void)b;
    late_writer = newData("late");
    generic_cbdata *c = newData("c");
    comm_add_close_handler(a, writesWhileClosing, c);
    freed = 0;
    comm_close(a);
    EXPECT_EQ(freed, 1) << "the buffer of a write that can never be made is released";
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], "close:c") << "and it is never called back";
    EXPECT_FALSE(fd_table[a].rwstate.valid);
    EXPECT_EQ(cbdataLocked(late_writer), 0) << "no hold is left on the writer's data";
    cbdataFree(late_writer);
    cbdataFree(c);
}

// The data of the handler that removesPartner takes off. A close handler receives only its own
// data, so this one is reached through a namespace-scope variable.
generic_cbdata *partner = nullptr;
void
removesPartner(int fd, void *data)
{
    recordClose(fd, data);
    // Takes off a handler that is still waiting its turn in the close now running, so the walk
    // over the list must cope with a change made under it.
    comm_remove_close_handler(fd, recordClose, partner);
    /* Closing again from inside the close does nothing more. */
    comm_close(fd);
}

TEST_P(CommTest, CloseHandlersRunNewestFirstAndOnlyWithValidData)
{
    auto [a, b] = socketPair();
    (void)b;
    generic_cbdata *h1 = newData("A");
    generic_cbdata *h2 = newData("B");
    generic_cbdata *gone = newData("gone");
    generic_cbdata *h3 = newData("C");
    partner = newData("removed");
    comm_add_close_handler(a, recordClose, h1);
    comm_add_close_handler(a, recordClose, partner);
    comm_add_close_handler(a, removesPartner, h2);
    comm_add_close_handler(a, recordClose, gone);
    comm_add_close_handler(a, recordClose, h3);
    /* The owner frees its data while the handler is listed: the hold keeps
     * the memory, validity says not to call. */
    cbdataFree(gone);
    int closes = statCounter.syscalls.sock.closes;
    comm_close(a);
    // Added as A, removed, B, gone, C. Newest first, C runs, gone is skipped as invalid, B runs
    // and takes removed off the list, and A comes last.
    std::vector<std::string> expect = {"close:C", "close:B", "close:A"};
    EXPECT_EQ(events, expect);
    EXPECT_EQ(statCounter.syscalls.sock.closes, closes + 1) << "the descriptor was closed once";
    EXPECT_FALSE(fd_table[a].flags.open);
    cbdataFree(h1);
    cbdataFree(h2);
    cbdataFree(h3);
    cbdataFree(partner);
}

/* The first records live in the descriptor's own slots, the rest come from
 * the pool: removing and adding across both keeps the list's order, frees
 * each slot for the next handler, and a close leaves no slot taken. */
TEST_P(CommTest, CloseHandlersAcrossTheDescriptorsSlotsAndThePool)
{
    auto [a, b] = socketPair();
    (void)b;
    std::vector<generic_cbdata *> d;
    for (const char *name : {"1", "2", "3", "4", "5", "6"})
        d.push_back(newData(name));
    for (int i = 0; i < 5; i++)
        comm_add_close_handler(a, recordClose, d[i]);
    EXPECT_EQ(fd_table[a].close_slots_used, 0x7) << "the first three are in the slots";
    /* a slot record (the second) and a pool record (the fourth) leave */
    comm_remove_close_handler(a, recordClose, d[1]);
    comm_remove_close_handler(a, recordClose, d[3]);
    // One bit stands for each slot, so 0x7 without the second slot's bit is 0x5. The fourth
    // handler came from the pool, and its removal changes no bit.
    EXPECT_EQ(fd_table[a].close_slots_used, 0x5);
    comm_add_close_handler(a, recordClose, d[5]);
    EXPECT_EQ(fd_table[a].close_slots_used, 0x7) << "the freed slot is taken again";
    EXPECT_EQ(&fd_table[a].close_slots[1], fd_table[a].close_handlers) << "newest first, in the freed slot";
    comm_close(a);
    // Of 1 to 5, the second and fourth were removed and 6 was added last. Reusing the middle slot
    // must not put 6 in the middle of the order.
    std::vector<std::string> expect = {"close:6", "close:5", "close:3", "close:1"};
    EXPECT_EQ(events, expect);
    EXPECT_EQ(fd_table[a].close_slots_used, 0);
    for (generic_cbdata *x : d) {
        EXPECT_EQ(cbdataLocked(x), 0) << "no hold is left";
        cbdataFree(x);
    }
}

TEST_P(CommTest, CloseHandlerMisuseIsAnAssertionFailure)
{
    auto [a, b] = socketPair();
    (void)b;
    generic_cbdata *d = newData();
    comm_add_close_handler(a, recordClose, d);
    // The same handler with the same data may be listed only once, and only a listed pair may be
    // removed. Both failures happen in child processes, so the list here still holds its one entry
    // for the removal below.
    EXPECT_DEATH(comm_add_close_handler(a, recordClose, d), "c->handler != handler \\|\\| c->data != data");
    EXPECT_DEATH(comm_remove_close_handler(a, recordClose, nullptr), "p != NULL");
    comm_remove_close_handler(a, recordClose, d);
    EXPECT_EQ(fd_table[a].close_handlers, nullptr);
    cbdataFree(d);
}

TEST_P(CommTest, ClosingADiskFileOrAClosedDescriptorHere)
{
    int fd = file_open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    // A disk descriptor must go through file_close. The number 4000 in the next check is one that
    // this test never opened.
    EXPECT_DEATH(comm_close(fd), "F->type != FD_FILE");
    EXPECT_DEATH(comm_close(4000), "F->flags.open");
    /* While shutting down both are ignored. */
    shutting_down = 1;
    comm_close(fd);
    comm_close(4000);
    shutting_down = 0;
    EXPECT_TRUE(fd_table[fd].flags.open);
    // The close ignored during shutdown left the file open, so it is closed here in the proper
    // way.
    file_close(fd);
}

// Two tests also register it as a read handler but never run the loop, one of them with null data.
// It would read through that null pointer if it were called.
void
noteTimeout(int fd, void *data)
{
    (void)fd;
    events.push_back(std::string("timeout:") + static_cast<const char *>(static_cast<generic_cbdata *>(data)->data));
}

TEST_P(CommTest, TimeoutsSetReplaceAndClear)
{
    auto [a, b] = socketPair();
    (void)b;
    generic_cbdata *d = newData("t");
    generic_cbdata *d2 = newData("t2");
    fd_entry *F = &fd_table[a];
    // A fresh descriptor has no timeout handler, so a deadline without one would have nothing to
    // call when it expires.
    EXPECT_DEATH(commSetTimeout(a, 5, nullptr, nullptr), "handler \\|\\| F->timeout_handler");
    // No pass of the loop runs in this test, so the sums with tenvo_curtime compare against the
    // same clock second.
    EXPECT_EQ(commSetTimeout(a, 5, noteTimeout, d), tenvo_curtime + 5);
    EXPECT_EQ(F->timeout_data, d);
    /* Null handler and data: the stored ones stay, the deadline moves. */
    EXPECT_EQ(commSetTimeout(a, 9, nullptr, nullptr), tenvo_curtime + 9);
    EXPECT_EQ(F->timeout_handler, noteTimeout);
    EXPECT_EQ(F->timeout_data, d);
    /* Data without a handler removes the handler. */
    commSetTimeout(a, 9, nullptr, d2);
    EXPECT_EQ(F->timeout_handler, nullptr);
    EXPECT_EQ(F->timeout_data, d2);
    // A negative timeout means clear: it returns 0 instead of a deadline and drops the stored
    // data, although the same null arguments with 9 seconds left the stored values alone.
    EXPECT_EQ(commSetTimeout(a, -1, nullptr, nullptr), 0);
    EXPECT_EQ(F->timeout, 0);
    EXPECT_EQ(F->timeout_data, nullptr);
    /* commSetSelect moves the deadline but leaves the handler alone. */
    commSetTimeout(a, 0, noteTimeout, d);
    commSetSelect(a, COMM_SELECT_READ, noteTimeout, d, 30);
    EXPECT_EQ(F->timeout, tenvo_curtime + 30);
    EXPECT_EQ(F->timeout_handler, noteTimeout);
    commSetSelect(a, COMM_SELECT_READ, nullptr, nullptr, 0);
    cbdataFree(d);
    cbdataFree(d2);
}

TEST_P(CommTest, ResetCloseSendsAReset)
{
    int lfd = comm_open(SOCK_STREAM, 0, local_addr, 0, COMM_NONBLOCKING, "listener");
    ASSERT_EQ(comm_listen(lfd), lfd);
    int client = connectTo(comm_local_port(lfd));
    ASSERT_GE(client, 0);
    int fd = comm_accept(lfd, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    comm_reset_close(fd);
    EXPECT_FALSE(fd_table[fd].flags.open);
    char c;
    errno = 0;
    // After an orderly close this read would return 0 for end of file. A result of -1 with
    // ECONNRESET shows that the close sent a reset.
    EXPECT_EQ(read(client, &c, 1), -1);
    EXPECT_EQ(errno, ECONNRESET);
    close(client);
    comm_close(lfd);
}

TEST_P(CommTest, CloseAllSocketsCallsTimeoutHandlersOrCloses)
{
    auto [a, b] = socketPair();
    auto [c, d] = socketPair();
    generic_cbdata *t = newData("a");
    commSetTimeout(a, 100, noteTimeout, t);
    fd_table[c].flags.ipc = 1;
    fd_table[d].flags.ipc = 1;
    int file = file_open("/dev/null", O_RDONLY);
    // Each descriptor meets its own rule: a has a timeout handler, which is called and then unset;
    // b has none and is closed; c and d carry the ipc flag and file is a disk file, so these three
    // are left open.
    commCloseAllSockets();
    std::vector<std::string> expect = {"timeout:a"};
    EXPECT_EQ(events, expect);
    EXPECT_TRUE(fd_table[a].flags.open) << "its timeout handler decides";
    EXPECT_EQ(fd_table[a].timeout_handler, nullptr);
    EXPECT_FALSE(fd_table[b].flags.open);
    EXPECT_TRUE(fd_table[c].flags.open);
    EXPECT_TRUE(fd_table[d].flags.open);
    EXPECT_TRUE(fd_table[file].flags.open);
    /* Called again, the one without a handler now is closed. */
    commCloseAllSockets();
    EXPECT_FALSE(fd_table[a].flags.open);
    EXPECT_EQ(events.size(), 1u);
    cbdataFree(t);
}

TEST_P(CommTest, ClearingAHandlerResetsItsPendingState)
{
    auto [a, b] = socketPair();
    (void)b;
    fd_entry *F = &fd_table[a];
    // Planted by hand, as nothing in this test performs a read or write that would set a pending
    // state.
    F->read_pending = COMM_PENDING_WANTS_WRITE;
    commSetSelect(a, COMM_SELECT_READ, noteTimeout, nullptr, 0);
    EXPECT_EQ(F->read_pending, COMM_PENDING_WANTS_WRITE) << "setting a handler keeps it";
    commSetSelect(a, COMM_SELECT_READ, nullptr, nullptr, 0);
    EXPECT_EQ(F->read_handler, nullptr);
    EXPECT_EQ(F->read_pending, COMM_PENDING_NORMAL);
    F->write_pending = COMM_PENDING_NOW;
    // No write handler was ever set here, yet clearing still resets the state, so the reset does
    // not depend on there being a handler to remove.
    commSetSelect(a, COMM_SELECT_WRITE, nullptr, nullptr, 0);
    EXPECT_EQ(F->write_pending, COMM_PENDING_NORMAL);
}

// Tests written with TEST_P run only once they are instantiated. This line gives each of them an
// "epoll" and a "select" variant.
RUN_ON_BOTH_LOOPS(CommTest);

} // namespace

/* The accepted peer's text is what inet_ntoa would give, for every width of octet. */
TEST(CommInetText, WritesWhatInetNtoaWrites)
{
    // The samples mix octets of one, two and three digits and put zeros at the start, in the
    // middle and at the end, where a hand-written conversion could drop or add a digit.
    for (const char *dotted : {"0.0.0.0", "127.0.0.1", "9.10.99.100", "255.255.255.255", "10.200.3.45", "1.0.10.0"}) {
        struct in_addr a;
        ASSERT_EQ(inet_aton(dotted, &a), 1) << dotted;
        char buf[INET_ADDRSTRLEN];
        // Both results are checked: the returned pointer here and the caller's buffer on the next
        // line.
        EXPECT_STREQ(commInetText(a, buf), inet_ntoa(a)) << dotted;
        EXPECT_STREQ(buf, dotted);
    }
}
