#include <sys/resource.h>
#include <vector>

#include "core_fixture.h"
#include "stat.h"

namespace {

/* Table-only registrations: numbers far above anything the test process
 * holds, so that no real descriptor is touched. */
const int A = 4005;
const int B = 4009;
const int C = 4007;

/* The table alone: no loop descriptor (the epoll set) among its entries. */
class FdTable : public CoreTest
{
  protected:
    std::optional<Loop> loop() const override { return Loop::Select; }
};

TEST_F(FdTable, BiggestFdWalksDownToTheHighestOpenDescriptor)
{
    int base = Number_FD;
    fd_open(A, FD_SOCKET, "a");
    fd_open(B, FD_SOCKET, "b");
    fd_open(C, FD_SOCKET, "c");
    EXPECT_EQ(Biggest_FD, B);
    EXPECT_EQ(Number_FD, base + 3);
    fd_close(B);
    EXPECT_EQ(Biggest_FD, C);
    fd_close(C);
    EXPECT_EQ(Biggest_FD, A);
    /* Closing one below the highest changes nothing. */
    fd_open(B, FD_SOCKET, "b");
    fd_close(A);
    EXPECT_EQ(Biggest_FD, B);
    fd_close(B);
    EXPECT_EQ(Number_FD, base);
}

TEST_F(FdTable, ClosingTheOnlyDescriptorLeavesBiggestAtZero)
{
    ASSERT_EQ(Biggest_FD, -1);
    fd_open(A, FD_FILE, "only");
    EXPECT_EQ(Biggest_FD, A);
    fd_close(A);
    /* Descriptor 0 is not open, yet the walk stops there. */
    EXPECT_FALSE(fd_table[0].flags.open);
    EXPECT_EQ(Biggest_FD, 0);
}

TEST_F(FdTable, OpenAndCloseFillAndZeroTheRecord)
{
    fd_open(A, FD_PIPE, "helper pipe");
    fd_entry *F = &fd_table[A];
    EXPECT_TRUE(F->flags.open);
    EXPECT_EQ(F->type, (unsigned)FD_PIPE);
    EXPECT_STREQ(F->desc, "helper pipe");
    EXPECT_NE(F->read_method, nullptr);
    EXPECT_NE(F->write_method, nullptr);
    F->bytes_read = 10;
    F->uses = 3;
    fd_close(A);
    const fd_entry zero{};
    EXPECT_EQ(memcmp(F, &zero, sizeof(zero)), 0);
}

TEST_F(FdTable, ReopeningAnOpenRecordWarnsAndCountsOnce)
{
    int base = Number_FD;
    fd_open(A, FD_SOCKET, "first");
    fd_table[A].bytes_written = 99;
    testing::internal::CaptureStderr();
    fd_open(A, FD_FILE, "second");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("WARNING: Closing open FD 4005\n"), std::string::npos) << err;
    EXPECT_EQ(Number_FD, base + 1);
    EXPECT_STREQ(fd_table[A].desc, "second");
    EXPECT_EQ(fd_table[A].bytes_written, 0);
    EXPECT_EQ(fd_table[A].type, (unsigned)FD_FILE);
    fd_close(A);
}

TEST_F(FdTable, NotesAreCutTo63Characters)
{
    std::string longnote(100, 'n');
    fd_open(A, FD_SOCKET, longnote.c_str());
    EXPECT_EQ(strlen(fd_table[A].desc), 63u);
    fd_note(A, "short");
    EXPECT_STREQ(fd_table[A].desc, "short");
    fd_close(A);
}

TEST_F(FdTable, FixedNotesAreShownUntilTheNextNote)
{
    fd_open(A, FD_SOCKET, "opened");
    fdNoteFixed(A, "Reading next request");
    EXPECT_STREQ(fdDescription(&fd_table[A]), "Reading next request");
    /* a copied note after a fixed one replaces it, and the other way round */
    char uri[] = "http://example.com/x";
    fd_note(A, uri);
    uri[0] = 'X';
    EXPECT_STREQ(fdDescription(&fd_table[A]), "http://example.com/x");
    fdNoteFixed(A, "Waiting for next request");
    EXPECT_STREQ(fdDescription(&fd_table[A]), "Waiting for next request");
    /* the longest literal a note holds is kept whole */
    static const char fits[] = "123456789012345678901234567890123456789012345678901234567890abc";
    fdNoteFixed(A, fits);
    EXPECT_STREQ(fdDescription(&fd_table[A]), fits);
    /* a closed and reopened descriptor forgets it */
    fd_close(A);
    fd_open(A, FD_SOCKET, nullptr);
    EXPECT_STREQ(fdDescription(&fd_table[A]), "");
    fd_close(A);
}

TEST_F(FdTable, ByteCountsAre64BitAndIgnoreNegativeLengths)
{
    fd_open(A, FD_SOCKET, "bytes");
    fd_bytes(A, 100, FD_READ);
    fd_bytes(A, -1, FD_READ);
    fd_bytes(A, 7, FD_WRITE);
    for (int i = 0; i < 3; i++)
        fd_bytes(A, 1 << 30, FD_WRITE);
    EXPECT_EQ(fd_table[A].bytes_read, 100);
    EXPECT_EQ(fd_table[A].bytes_written, 7 + 3 * (int64_t)(1 << 30));
    EXPECT_DEATH(fd_bytes(A, 1, 2), "type == FD_READ \\|\\| type == FD_WRITE");
    fd_close(A);
}

TEST_F(FdTable, MisuseIsAnAssertionFailure)
{
    EXPECT_DEATH(fd_open(-1, FD_SOCKET, "neg"), "fd >= 0");
    EXPECT_DEATH(fd_open(Tenvo_MaxFD, FD_SOCKET, "big"), "fd < Tenvo_MaxFD");
    fd_open(A, FD_FILE, "file");
    fd_table[A].read_handler = [](int, void *) {};
    EXPECT_DEATH(fd_close(A), "F->read_handler == NULL");
    fd_table[A].read_handler = nullptr;
    fd_close(A);
    EXPECT_DEATH(fd_close(A), "F->flags.open");
}

TEST_F(FdTable, UsageIsHighBelowTwiceTheReserveOrAQuarterOfTheOpenOnes)
{
    struct {
        int open;
        int reserved;
        int high;
    } cases[] = {
        {6000, 100, 0},  /* 2192 free: neither below 200 nor below 1500 */
        {6600, 100, 1},  /* 1592 free: below 1650 */
        {100, 4100, 1},  /* 8092 free: below 8200 */
        {0, 100, 0},
    };
    int saved_number = Number_FD;
    int saved_reserved = RESERVED_FD;
    for (const auto &c : cases) {
        Number_FD = c.open;
        RESERVED_FD = c.reserved;
        EXPECT_EQ(fdUsageHigh(), c.high) << c.open << " open, reserve " << c.reserved;
    }
    Number_FD = saved_number;
    RESERVED_FD = saved_reserved;
}

TEST_F(FdTable, TheReserveGrowsOnceInFiveSecondsUpToItsCeiling)
{
    EXPECT_EQ(RESERVED_FD, 100);
    int saved_number = Number_FD;
    tenvo_curtime = 1900000000;
    Number_FD = 1000;
    testing::internal::CaptureStderr();
    fdAdjustReserved();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(RESERVED_FD, 7217);
    EXPECT_NE(err.find("Reserved FD adjusted from 100 to 7217 due to failures\n"), std::string::npos) << err;
    /* A second failure in the same burst changes nothing. */
    Number_FD = 0;
    tenvo_curtime += 4;
    fdAdjustReserved();
    EXPECT_EQ(RESERVED_FD, 7217);
    /* Later, with everything free, the reserve stops at the ceiling. */
    tenvo_curtime += 1;
    testing::internal::CaptureStderr();
    fdAdjustReserved();
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(RESERVED_FD, 8147);
    EXPECT_NE(err.find("WARNING: This machine has a serious shortage of filedescriptors.\n"), std::string::npos) << err;
    /* A smaller figure never lowers it. */
    tenvo_curtime += 10;
    Number_FD = 5000;
    fdAdjustReserved();
    EXPECT_EQ(RESERVED_FD, 8147);
    Number_FD = saved_number;
    getCurrentTime();
}

TEST_F(FdTable, DumpListsOpenDescriptorsByDirection)
{
    struct {
        int fd;
        int64_t in, out;
        const char *note;
        const char *line;
    } cases[] = {
        {4001, 5, 5, "both", "Open FD READ/WRITE 4001 both\n"},
        {4002, 5, 0, "in", "Open FD READING    4002 in\n"},
        {4003, 0, 5, "out", "Open FD WRITING    4003 out\n"},
        {4004, 0, 0, "idle", "Open FD            4004 idle\n"},
    };
    for (const auto &c : cases) {
        fd_open(c.fd, FD_SOCKET, c.note);
        fd_table[c.fd].bytes_read = c.in;
        fd_table[c.fd].bytes_written = c.out;
    }
    testing::internal::CaptureStderr();
    fdDumpOpen();
    std::string err = testing::internal::GetCapturedStderr();
    for (const auto &c : cases) {
        EXPECT_NE(err.find(c.line), std::string::npos) << c.line << " in\n" << err;
        fd_close(c.fd);
    }
}

/* A listening socket of the loop and a plain client connected to it: the
 * connection waits in the listen queue. */
static void
listenAndConnect(int *lfd, int *client)
{
    *lfd = comm_open(SOCK_STREAM, 0, local_addr, 0, COMM_NONBLOCKING, "listener");
    ASSERT_GE(*lfd, 0);
    ASSERT_EQ(comm_listen(*lfd), *lfd);
    struct sockaddr_in sa;
    socklen_t sl = sizeof(sa);
    ASSERT_EQ(getsockname(*lfd, (struct sockaddr *)&sa, &sl), 0);
    *client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(*client, (struct sockaddr *)&sa, sizeof(sa)), 0);
}

/*
 * Numbers the kernel hands out at or above the table size never index it:
 * with every lower number taken, sockets, accepted connections and files
 * are refused and the descriptor closed.
 */
TEST_F(FdTable, DescriptorsBeyondTheTableAreClosedAndRefused)
{
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    struct rlimit saved = rl;
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < (rlim_t)Tenvo_MaxFD + 16)
        GTEST_SKIP() << "the hard open-files limit is below the table size";
    rl.rlim_cur = (rlim_t)Tenvo_MaxFD + 16;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);

    int lfd = -1, client = -1;
    ASSERT_NO_FATAL_FAILURE(listenAndConnect(&lfd, &client));

    /* Take every free number below the table size. */
    std::vector<int> fillers;
    int nul = open("/dev/null", O_RDONLY);
    ASSERT_GE(nul, 0);
    for (;;) {
        int d = dup(nul);
        ASSERT_GE(d, 0);
        if (d >= Tenvo_MaxFD) {
            close(d);
            break;
        }
        fillers.push_back(d);
    }
    int opened = Number_FD;
    int reserved = RESERVED_FD;
    /* Out of any earlier burst of failures, this test's own included when
     * it runs again in the same process within five seconds. */
    static int runs = 0;
    tenvo_curtime += 1000 * ++runs;

    testing::internal::CaptureStderr();
    EXPECT_EQ(comm_open(SOCK_STREAM, 0, local_addr, 0, 0, "too big"), -1);
    EXPECT_EQ(comm_accept(lfd, nullptr, nullptr), COMM_ERROR);
    EXPECT_EQ(file_open("/dev/null", O_RDONLY), -1);
    EXPECT_EQ(errno, EMFILE);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("beyond the descriptor table"), std::string::npos) << err;
    EXPECT_EQ(Number_FD, opened);
    EXPECT_GT(RESERVED_FD, reserved) << "a socket refused for its number is a lack of descriptors";
    /* The refused numbers were given back to the system. */
    int probe = dup(nul);
    EXPECT_EQ(probe, Tenvo_MaxFD);
    close(probe);

    for (int d : fillers)
        close(d);
    close(nul);
    /* The accepted connection was closed: the client sees the end. */
    char c;
    EXPECT_EQ(read(client, &c, 1), 0);
    close(client);
    RESERVED_FD = reserved;
    setrlimit(RLIMIT_NOFILE, &saved);
    getCurrentTime();
}

/*
 * A process limit below the table size: an accept refused for lack of
 * descriptors teaches the reserve, so that the accept deferral keeps the
 * next ones off before the proxy's own sockets fail too.  The connection
 * stays queued for a later accept.
 */
TEST_F(FdTable, AnAcceptRefusedByTheProcessLimitRaisesTheReserve)
{
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    int lfd = -1, client = -1;
    ASSERT_NO_FATAL_FAILURE(listenAndConnect(&lfd, &client));
    const int reserved = RESERVED_FD;
    /* away from the bursts of the other tests here and of an earlier run */
    static int runs = 0;
    tenvo_curtime += 50000 * ++runs;

    /* the capture opens its file first; the limit is back before it is read */
    testing::internal::CaptureStderr();
    /* the lowest free number becomes the limit: nothing more opens */
    int probe = dup(0);
    close(probe);
    struct rlimit rl = saved;
    rl.rlim_cur = (rlim_t)probe;
    const bool lowered = probe >= 0 && setrlimit(RLIMIT_NOFILE, &rl) == 0;
    const int answer = comm_accept(lfd, nullptr, nullptr);
    const int refused = errno;
    setrlimit(RLIMIT_NOFILE, &saved);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(lowered);
    EXPECT_EQ(answer, COMM_ERROR);
    EXPECT_EQ(refused, EMFILE) << "the caller still sees why the accept failed";
    EXPECT_GT(RESERVED_FD, reserved);
    EXPECT_NE(err.find("Reserved FD adjusted from"), std::string::npos) << err;

    int fd = comm_accept(lfd, nullptr, nullptr);
    EXPECT_GE(fd, 0) << "the refused connection waited in the queue";
    if (fd >= 0)
        comm_close(fd);
    comm_close(lfd);
    close(client);
    RESERVED_FD = reserved;
    getCurrentTime();
}

} // namespace
