/*
 * Starts real child processes through ipcCreate() and checks what both sides get: the descriptors,
 * their table entries, the signals the child ignores and the debug options it inherits. Successful
 * starts leave the process id in the fixture, which kills and reaps it, while failed starts must
 * give back -1 and the descriptor count from before. readAll() and poll() wait on the descriptors
 * directly, so no event loop runs here.
 */
#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "core_fixture.h"
#include "ipc.h"

namespace {

const std::string helpers = std::string(TENVO_TEST_SRCDIR) + "/../../helpers/";

/* Everything the descriptor yields until its end or the time runs out. */
std::string
readAll(int fd, int timeout_ms = 5000)
{
    // A timeout or a failed poll adds "<timeout>" to the text, so a child that hangs makes the
    // comparison fail visibly instead of blocking the test.
    std::string got;
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return got + "<timeout>";
        char buf[512];
        ssize_t n = read(fd, buf, sizeof(buf));
        // The descriptor is non-blocking, so these errors mean "ask again" and not the end.
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            return got;
        got.append(buf, (size_t)n);
    }
}

class IpcTest : public CoreTest
{
  protected:
    // Stays -1 when the start failed; TearDown() must not pass that on, since kill(-1) signals
    // every process it may reach.
    pid_t child = -1;

    void TearDown() override
    {
        CoreTest::TearDown();
        if (child > 0) {
            // SIGKILL is needed because these children ignore SIGINT and SIGTERM. waitpid() then
            // leaves no zombie behind.
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
    }
};

TEST_F(IpcTest, StreamChildReadsWhatWeWriteAndSeesItsEnd)
{
    int before = Number_FD;
    const char *argv[] = {"(cat)", nullptr};
    int rfd = -1;
    int wfd = -1;
    child = ipcCreate(IPC_STREAM, "/bin/cat", argv, "cat", &rfd, &wfd);
    ASSERT_GT(child, 0);
    ASSERT_GE(rfd, 0);
    ASSERT_GE(wfd, 0);
    EXPECT_NE(rfd, wfd);
    /* Only the server's two ends stay open here. */
    EXPECT_EQ(Number_FD, before + 2);
    EXPECT_STREQ(fd_table[rfd].desc, "IPC FIFO Parent Read");
    EXPECT_STREQ(fd_table[wfd].desc, "IPC FIFO Parent Write");
    for (int fd : {rfd, wfd}) {
        EXPECT_EQ(fd_table[fd].type, (unsigned)FD_PIPE);
        EXPECT_TRUE(fd_table[fd].flags.ipc);
        EXPECT_TRUE(fd_table[fd].flags.nonblocking);
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    ASSERT_EQ(write(wfd, "one line\n", 9), 9);
    /* The end reaches the child only when no child holds our write end. */
    comm_close(wfd);
    EXPECT_EQ(readAll(rfd), "one line\n");
}

TEST_F(IpcTest, ChildIgnoresInterruptAndTerminate)
{
    const char *argv[] = {"(python3)", "-c",
        "import signal as s; print(s.getsignal(s.SIGINT) == s.SIG_IGN, s.getsignal(s.SIGTERM) == s.SIG_IGN)", nullptr};
    // The child prints its own view of the two signals, so the test sees what was in force after
    // the program had been started.
    int rfd = -1;
    int wfd = -1;
    child = ipcCreate(IPC_FIFO, "/usr/bin/python3", argv, "sig", &rfd, &wfd);
    ASSERT_GT(child, 0);
    EXPECT_EQ(readAll(rfd), "True True\n");
}

TEST_F(IpcTest, MissingProgramFailsWithoutLeavingDescriptors)
{
    struct Case {
        int type;
        const char *prog;
    } cases[] = {
        {IPC_STREAM, "/nonexistent/tenvo-helper"},
        {IPC_FIFO, "/nonexistent/tenvo-helper"},
        {IPC_STREAM, TENVO_TEST_SRCDIR}, /* exists, cannot be run */
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.prog);
        int before = Number_FD;
        const char *argv[] = {"(x)", nullptr};
        // Start at 7 so that the -1 expected below must have been written by ipcCreate().
        int rfd = 7;
        int wfd = 7;
        testing::internal::CaptureStderr();
        pid_t pid = ipcCreate(c.type, c.prog, argv, "x", &rfd, &wfd);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(pid, -1);
        EXPECT_EQ(rfd, -1);
        EXPECT_EQ(wfd, -1);
        // The descriptors made before the failed start have to be closed again, in both pipe and
        // socket mode.
        EXPECT_EQ(Number_FD, before);
        EXPECT_NE(err.find(std::string("ipcCreate: spawnvp: failed to create child ") + c.prog + "\n"), std::string::npos) << err;
        EXPECT_NE(err.find("error: "), std::string::npos) << err;
    }
}

TEST_F(IpcTest, DatagramChildSharesOneSocketAndInheritsDebugOptions)
{
    // A local array stands in for the configured string, so the old pointer must be back in Config
    // before this function returns.
    char opts[] = "ALL,1 84,2";
    char *saved = Config.debug_options;
    Config.debug_options = opts;
    // A value left from outside would hide whether ipcCreate() set the variable.
    unsetenv("TENVO_DEBUG");
    std::string script = helpers + "pinger_stub.py";
    const char *argv[] = {"(pinger)", script.c_str(), "hello", nullptr};
    int rfd = -1;
    int wfd = -1;
    child = ipcCreate(IPC_DGRAM, "/usr/bin/python3", argv, "Pinger Socket", &rfd, &wfd);
    Config.debug_options = saved;
    ASSERT_GT(child, 0);
    ASSERT_GE(rfd, 0);
    EXPECT_EQ(rfd, wfd);
    EXPECT_EQ(fd_table[rfd].type, (unsigned)FD_SOCKET);
    EXPECT_STREQ(fd_table[rfd].desc, "Pinger Socket");
    EXPECT_TRUE(fd_table[rfd].flags.ipc);
    /* Set in our own environment, so later children inherit it too. */
    ASSERT_NE(getenv("TENVO_DEBUG"), nullptr);
    EXPECT_STREQ(getenv("TENVO_DEBUG"), "ALL,1 84,2");
    unsetenv("TENVO_DEBUG");
    /* One datagram in, the same datagram out. */
    ASSERT_EQ(send(rfd, "ping 1", 6, 0), 6);
    // The reply comes from another process, so wait for it before the non-blocking recv().
    struct pollfd p = {rfd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    char buf[64];
    ssize_t n = recv(rfd, buf, sizeof(buf), 0);
    EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), "ping 1");
}

TEST_F(IpcTest, SilentDatagramChildDoesNotHoldUpTheStart)
{
    int before = Number_FD;
    std::string script = helpers + "pinger_stub.py";
    const char *argv[] = {"(pinger)", script.c_str(), "silent", nullptr};
    int rfd = -1;
    int wfd = -1;
    // Measures the wait for the first datagram, which is bounded by IPC_DGRAM_HELLO_TIMEOUT; two
    // seconds are allowed on top for a slow machine.
    time_t start = time(nullptr);
    testing::internal::CaptureStderr();
    pid_t pid = ipcCreate(IPC_DGRAM, "/usr/bin/python3", argv, "Pinger Socket", &rfd, &wfd);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(pid, -1);
    EXPECT_EQ(rfd, -1);
    EXPECT_LE(time(nullptr) - start, IPC_DGRAM_HELLO_TIMEOUT + 2);
    EXPECT_EQ(Number_FD, before);
    EXPECT_NE(err.find("Pinger Socket sent nothing within"), std::string::npos) << err;
    unsetenv("TENVO_DEBUG");
}

TEST_F(IpcTest, CloseAllClosesEachDescriptorOnce)
{
    auto [a, b] = socketPair();
    int before = Number_FD;
    // The same number is given twice and -1 stands for an unused place, yet the count falls by
    // exactly two. A second close of one number could hit a descriptor opened since.
    EXPECT_EQ(ipcCloseAllFD(a, a, b, -1), -1);
    EXPECT_EQ(Number_FD, before - 2);
    EXPECT_FALSE(fd_table[a].flags.open);
    EXPECT_FALSE(fd_table[b].flags.open);
}

} // namespace
