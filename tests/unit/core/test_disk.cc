/*
 * Exercises asynchronous file I/O end to end: a test opens a file with file_open, queues writes or
 * reads, and turns comm_select by hand to let pending work go on. Outcomes arrive through
 * callbacks that append to the global lists, while scripted read and write methods put into
 * fd_table force short writes, errors and would-block answers at chosen calls. Tests then compare
 * the recorded callbacks, the descriptor's record, the system call counters and the bytes on disk.
 * The lists, the script and the free counter are shared by the tests, so the fixture empties them
 * before each one.
 */
#include <cstdlib>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "stat.h"
#include "test_files.h"

namespace {

struct WriteDone {
    int status;
    size_t len;
};
// One entry per completion callback, in call order. It is global because the callback is a plain
// function, and the tests pass its data argument only to check holds.
std::vector<WriteDone> writes;

void
onWriteDone(int, int status, size_t len, void *)
{
    writes.push_back({status, len});
}

struct ReadDone {
    std::string data;
    int status;
};
std::vector<ReadDone> reads;

// Copies the bytes at once, since tests reuse one buffer for several reads. The length must not be
// negative: the cast would turn it into a huge size. Failed reads are expected to pass 0.
void
onReadDone(int, const char *buf, int len, int status, void *)
{
    reads.push_back({std::string(buf, (size_t)len), status});
}

/*
 * A write method scripted per call: a positive number writes at most that
 * many bytes, a negative one fails with that error number; calls beyond the
 * script write everything.
 */
std::vector<int> script;
// The length asked for in each call, not the length written. It is recorded before the script is
// looked at, so failing calls count too.
std::vector<int> write_lengths;
int
scriptedWrite(int fd, const char *buf, int len)
{
    write_lengths.push_back(len);
    if (script.empty())
        return (int)write(fd, buf, (size_t)len);
    // Each call uses up one step, so the script has to be set before the file_write whose first
    // attempt it should shape.
    int step = script.front();
    script.erase(script.begin());
    if (step < 0) {
        // The sign is dropped to give a normal errno value, from which the reported status
        // follows: ENOSPC and EIO lead to different ones.
        errno = -step;
        return -1;
    }
    // The smaller of the two keeps the write inside the buffer: step 4 with 10 bytes writes 4,
    // while step 4 with 3 bytes would write 3.
    return (int)write(fd, buf, (size_t)std::min(step, len));
}

int frees = 0;
// Given to file_write as the release function for buffers made by copy(), so that a test can tell
// how many have been handed back so far.
void
countingFree(void *p)
{
    frees++;
    xfree(p);
}

// Makes a heap buffer that file_write takes over and releases through countingFree. No terminating
// null is added, so the caller passes the length separately.
char *
copy(const std::string &s)
{
    char *p = static_cast<char *>(xmalloc(s.size()));
    memcpy(p, s.data(), s.size());
    return p;
}

class Disk : public OnBothLoops<CoreTest>
{
  protected:
    std::string dir;
    // The base fixture is set up first. A failed ASSERT here keeps the test body from running
    // without its directory.
    void SetUp() override
    {
        CoreTest::SetUp();
        // mkdtemp replaces the X characters in place, so this has to be a writable array; the
        // final name is copied into dir afterwards.
        char tmpl[] = "/tmp/tenvo_disk_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        writes.clear();
        reads.clear();
        script.clear();
        write_lengths.clear();
        frees = 0;
    }
    // The base fixture is taken down before the directory its files lived in is removed. A nonzero
    // answer from the shell command fails the test.
    void TearDown() override
    {
        CoreTest::TearDown();
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string path(const char *name) { return dir + "/" + name; }
};

// The file is opened without O_APPEND and the write gives position -1, yet "def" must land after
// "abc" instead of over it.
TEST_P(Disk, OpenRegistersAFileAndWriteOnlyAppends)
{
    writeFile(path("f"), "abc");
    // The counters keep running from test to test, so only the difference from a value taken just
    // before means anything.
    int opens = statCounter.syscalls.disk.opens;
    int fd = file_open(path("f").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(statCounter.syscalls.disk.opens, opens + 1);
    EXPECT_EQ(fd_table[fd].type, (unsigned)FD_FILE);
    EXPECT_EQ(std::string(fd_table[fd].desc), path("f"));
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    /* the table says so too, as for descriptors marked after they opened */
    EXPECT_TRUE(fd_table[fd].flags.close_on_exec);
    // A null release function leaves the buffer with the caller, which is what a string literal
    // needs.
    file_write(fd, -1, "def", 3, onWriteDone, nullptr, nullptr);
    /* Written and called back before file_write returned. */
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].status, DISK_OK);
    EXPECT_EQ(writes[0].len, 3u);
    EXPECT_TRUE(diskWriteIsComplete(fd));
    EXPECT_EQ(fd_table[fd].bytes_written, 3);
    int closes = statCounter.syscalls.disk.closes;
    file_close(fd);
    EXPECT_EQ(statCounter.syscalls.disk.closes, closes + 1);
    EXPECT_FALSE(fd_table[fd].flags.open);
    EXPECT_EQ(readFile(path("f")), "abcdef");
}

TEST_P(Disk, NewFilesGetMode0644AndFailuresAnswerMinusOne)
{
    // With a usual mask of 022 a file asked for with 0666 would also end up as 0644. A mask of 0
    // shows the mode really requested. The old mask is put back at once because it belongs to the
    // whole process.
    mode_t old = umask(0);
    int fd = file_open(path("new").c_str(), O_WRONLY | O_CREAT);
    umask(old);
    ASSERT_GE(fd, 0);
    struct stat sb;
    ASSERT_EQ(stat(path("new").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0644u);
    file_close(fd);
    testing::internal::CaptureStderr();
    // The level is raised to 3 for the failing open so that its message reaches stderr, then set
    // back to 1 before the captured text is examined.
    _db_init(nullptr, "ALL,3");
    EXPECT_EQ(file_open(path("missing/x").c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT) << "the caller can still tell why";
    _db_init(nullptr, "ALL,1");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("file_open: error opening file " + path("missing/x") + ": (2) No such file or directory\n"), std::string::npos) << err;
}

// The first block has 10 bytes and the script lets 4 through, so 6 remain. Later blocks wait while
// the descriptor is busy, and each loop pass then makes one write: first the 6, then 3 + 4 + 2 = 9
// as a single block.
TEST_P(Disk, BlocksQueuedBehindAnUnfinishedWriteAreMergedIntoOne)
{
    int fd = file_open(path("q").c_str(), O_WRONLY | O_CREAT);
    ASSERT_GE(fd, 0);
    fd_table[fd].write_method = scriptedWrite;
    script = {4};
    file_write(fd, -1, copy("0123456789"), 10, onWriteDone, nullptr, countingFree);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].len, 4u);
    EXPECT_TRUE(fd_table[fd].flags.disk_write_busy);
    EXPECT_FALSE(diskWriteIsComplete(fd));
    file_write(fd, -1, copy("BBB"), 3, onWriteDone, nullptr, countingFree);
    file_write(fd, -1, copy("CCCC"), 4, onWriteDone, nullptr, countingFree);
    file_write(fd, -1, copy("DD"), 2, onWriteDone, nullptr, countingFree);
    EXPECT_EQ(write_lengths.size(), 1u) << "nothing more is written while busy";
    EXPECT_EQ(frees, 1) << "the unfinished block became a merged copy";
    /* First pass: the rest of the first block; the three behind it merge. */
    comm_select(0);
    ASSERT_EQ(write_lengths.size(), 2u);
    EXPECT_EQ(write_lengths[1], 6);
    // The three waiting buffers are released as soon as they are merged, one pass before their
    // bytes are written: 1 + 3 = 4.
    EXPECT_EQ(frees, 4);
    /* Second pass: the merged three in one write, one callback. */
    comm_select(0);
    ASSERT_EQ(write_lengths.size(), 3u);
    EXPECT_EQ(write_lengths[2], 9);
    // Callbacks follow writes, not file_write calls: four blocks give three callbacks, with
    // lengths 4, 6 and 9.
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[2].status, DISK_OK);
    EXPECT_EQ(writes[2].len, 9u);
    EXPECT_TRUE(diskWriteIsComplete(fd));
    EXPECT_FALSE(fd_table[fd].flags.disk_write_busy);
    EXPECT_EQ(fd_table[fd].write_handler, nullptr);
    file_close(fd);
    EXPECT_EQ(readFile(path("q")), "0123456789BBBCCCCDD");
}

/*
 * A regular file is always ready, as select reports it (epoll refuses to
 * watch one): a queue that takes several writes is finished one write per
 * pass, and no pass waits for it, even beside an idle socket.
 */
TEST_P(Disk, AQueueNeedingSeveralPassesFinishesWithoutWaiting)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fd_open(sv[0], FD_SOCKET, "idle");
    fd_open(sv[1], FD_SOCKET, "idle peer");
    // Gives the loop a descriptor that never becomes ready, so a pass that overlooked the file
    // would sleep for its full timeout. The handler fails the test if it is called.
    commSetSelect(sv[0], COMM_SELECT_READ, [](int, void *) { ADD_FAILURE() << "idle socket called"; }, nullptr, 0);
    int fd = file_open(path("j").c_str(), O_WRONLY | O_CREAT);
    ASSERT_GE(fd, 0);
    fd_table[fd].write_method = scriptedWrite;
    script = {3, 3, 3};
    file_write(fd, -1, copy("0123456789"), 10, onWriteDone, nullptr, countingFree);
    ASSERT_EQ(write_lengths.size(), 1u);
    getCurrentTime();
    double start = current_dtime;
    int passes = 0;
    // The limit of 10 passes makes a queue that never empties fail the test instead of hanging it.
    while (!diskWriteIsComplete(fd) && passes < 10) {
        comm_select(1000);
        passes++;
    }
    getCurrentTime();
    // A single pass that waited would take the whole 1000 ms given to comm_select, well over this
    // half second.
    EXPECT_LT(current_dtime - start, 0.5) << "no pass waited for the file";
    // The first write happens inside file_write, so four writes need only three passes. Each takes
    // 3 bytes until the script is empty: 10, 7, 4, then the last 1.
    EXPECT_EQ(passes, 3);
    EXPECT_EQ(write_lengths, (std::vector<int>{10, 7, 4, 1}));
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(writes[3].status, DISK_OK);
    EXPECT_EQ(fd_table[fd].write_handler, nullptr);
    file_close(fd);
    EXPECT_EQ(readFile(path("j")), "0123456789");
    comm_close(sv[0]);
    comm_close(sv[1]);
}

// No loop pass runs here. The first write takes 2 bytes of "hello", and file_close alone must
// write the rest, going on after the scripted short write of 1 byte.
TEST_P(Disk, ClosingWritesEveryQueuedBlockFirst)
{
    int fd = file_open(path("c").c_str(), O_WRONLY | O_CREAT);
    fd_table[fd].write_method = scriptedWrite;
    script = {2, 1};
    file_write(fd, -1, copy("hello"), 5, onWriteDone, nullptr, countingFree);
    file_write(fd, -1, copy(" world"), 6, onWriteDone, nullptr, countingFree);
    EXPECT_FALSE(diskWriteIsComplete(fd));
    file_close(fd);
    EXPECT_FALSE(fd_table[fd].flags.open);
    EXPECT_EQ(readFile(path("c")), "hello world");
    EXPECT_EQ(frees, 2);
}

// Opened for both directions, the file honours the given positions: "AB" replaces bytes 2 and 3,
// "C" replaces byte 7, and the length stays 10.
TEST_P(Disk, PositionedWritesOnAFileOpenForReadingAndWriting)
{
    writeFile(path("rw"), "..........");
    int fd = file_open(path("rw").c_str(), O_RDWR);
    file_write(fd, 2, "AB", 2, onWriteDone, nullptr, nullptr);
    file_write(fd, 7, "C", 1, onWriteDone, nullptr, nullptr);
    file_close(fd);
    EXPECT_EQ(readFile(path("rw")), "..AB...C..");
}

TEST_P(Disk, AFailedWriteReportsItsKindAndDropsTheQueue)
{
    struct {
        int error;
        int status;
    } cases[] = {
        {ENOSPC, DISK_NO_SPACE_LEFT},
        {EIO, DISK_ERROR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        // The fixture resets these once per test, not once per case, so the second case would
        // otherwise count the first one's results.
        writes.clear();
        frees = 0;
        int fd = file_open(path("e").c_str(), O_WRONLY | O_CREAT);
        fd_table[fd].write_method = scriptedWrite;
        // The first file_write succeeds with one byte and leaves the descriptor busy, so the next
        // two blocks queue up. The error then strikes in the loop pass, with all three blocks
        // still unfinished.
        script = {1, -c.error};
        file_write(fd, -1, copy("abc"), 3, onWriteDone, nullptr, countingFree);
        file_write(fd, -1, copy("def"), 3, onWriteDone, nullptr, countingFree);
        file_write(fd, -1, copy("ghi"), 3, onWriteDone, nullptr, countingFree);
        testing::internal::CaptureStderr();
        comm_select(0);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("diskHandleWrite: FD " + std::to_string(fd) + ": disk write error: "), std::string::npos) << err;
        // One callback for the short write and one for the failure. The two blocks dropped with
        // the queue get none of their own.
        ASSERT_EQ(writes.size(), 2u);
        EXPECT_EQ(writes[1].status, c.status);
        EXPECT_EQ(writes[1].len, 0u);
        EXPECT_TRUE(diskWriteIsComplete(fd));
        EXPECT_EQ(frees, 3) << "every caller's buffer was released";
        EXPECT_EQ(fd_table[fd].write_handler, nullptr);
        file_close(fd);
        unlink(path("e").c_str());
    }
}

// Every write to /dev/full fails with ENOSPC. The error comes up in the first attempt, so the
// callback has run before file_write returns and no loop pass is needed.
TEST_P(Disk, AFullDeviceReportsNoSpaceLeft)
{
    int fd = file_open("/dev/full", O_WRONLY);
    ASSERT_GE(fd, 0);
    testing::internal::CaptureStderr();
    file_write(fd, -1, "x", 1, onWriteDone, nullptr, nullptr);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].status, DISK_NO_SPACE_LEFT);
    EXPECT_EQ(writes[0].len, 0u);
    file_close(fd);
}

TEST_P(Disk, AWriteFailureWithoutCallbackIsFatal)
{
    int fd = file_open("/dev/full", O_WRONLY);
    ASSERT_GE(fd, 0);
    // The death check runs the call in a child process. The descriptor in this process is
    // untouched and still has to be closed.
    EXPECT_DEATH(file_write(fd, -1, "x", 1, nullptr, nullptr, nullptr), "Write failure -- check your disk space and cache.log");
    file_close(fd);
}

// The one-byte script leaves the write unfinished, and the callback data is freed before the loop
// completes it. The remaining bytes still reach the file, but no second callback is made.
TEST_P(Disk, TheCompletionCallbackIsSkippedForFreedDataButTheHoldIsReturned)
{
    int fd = file_open(path("v").c_str(), O_WRONLY | O_CREAT);
    fd_table[fd].write_method = scriptedWrite;
    script = {1};
    generic_cbdata *d = newData();
    file_write(fd, -1, "abc", 3, onWriteDone, d, nullptr);
    ASSERT_EQ(writes.size(), 1u);
    cbdataFree(d);
    comm_select(0);
    EXPECT_EQ(writes.size(), 1u);
    EXPECT_TRUE(diskWriteIsComplete(fd));
    file_close(fd);
    EXPECT_EQ(readFile(path("v")), "abc");
}

TEST_P(Disk, ReplacingTheCallbackDataWhileBusyMovesTheHold)
{
    int fd = file_open(path("m").c_str(), O_WRONLY | O_CREAT);
    fd_table[fd].write_method = scriptedWrite;
    script = {1};
    generic_cbdata *first = newData("first");
    generic_cbdata *second = newData("second");
    file_write(fd, -1, "abc", 3, onWriteDone, first, nullptr);
    // The descriptor is still busy with the first block here. The new callback data takes the
    // place of the old, so the hold on the first is given up before any further write.
    file_write(fd, -1, "def", 3, onWriteDone, second, nullptr);
    EXPECT_EQ(cbdataLocked(first), 0);
    EXPECT_EQ(cbdataLocked(second), 1);
    // Two passes are needed: one for the "bc" left of the first block, one for "def". The hold on
    // the second data lasts until the queue is empty.
    comm_select(0);
    comm_select(0);
    EXPECT_EQ(cbdataLocked(second), 0);
    file_close(fd);
    EXPECT_EQ(readFile(path("m")), "abcdef");
    cbdataFree(first);
    cbdataFree(second);
}

/* A descriptor that never takes a byte, as a full non-blocking pipe does. */
int eagain_calls = 0;
int
alwaysEagain(int, const char *, int)
{
    eagain_calls++;
    errno = EAGAIN;
    return -1;
}

// Each attempt answers EAGAIN, so a close that insisted on emptying the queue would never return.
// It has to give up, report the 5 + 6 = 11 bytes lost, and still release the buffers, the handler
// and the callback data.
TEST_P(Disk, ClosingADescriptorThatNeverTakesItsQueueEnds)
{
    int fd = file_open(path("stuck").c_str(), O_WRONLY | O_CREAT);
    ASSERT_GE(fd, 0);
    fd_table[fd].write_method = alwaysEagain;
    eagain_calls = 0;
    generic_cbdata *d = newData();
    file_write(fd, -1, copy("hello"), 5, onWriteDone, d, countingFree);
    file_write(fd, -1, copy(" world"), 6, onWriteDone, d, countingFree);
    EXPECT_TRUE(fd_table[fd].flags.disk_write_busy);
    testing::internal::CaptureStderr();
    file_close(fd);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(fd_table[fd].flags.open);
    EXPECT_NE(err.find("file_close: FD " + std::to_string(fd) + ": 11 queued bytes could not be written\n"),
              std::string::npos)
        << err;
    /* a few tries, not for ever */
    EXPECT_LT(eagain_calls, 100);
    EXPECT_EQ(frees, 2) << "the callers' buffers were released";
    EXPECT_EQ(fd_table[fd].write_handler, nullptr);
    EXPECT_FALSE(fd_table[fd].flags.disk_write_busy);
    EXPECT_EQ(cbdataLocked(d), 0) << "no hold is left for a step that will not come";
    cbdataFree(d);
}

// A FIFO cannot seek, so asking for position 5 fails before the write method is reached. The
// failure is reported like a failed write, but neither the write counter nor the byte count moves.
TEST_P(Disk, AFailedSeekIsAFailedWriteButNotAWrite)
{
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    /* read and write, so that the open does not wait for a reader */
    int fd = file_open(path("fifo").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    fd_table[fd].write_method = scriptedWrite;
    const int writes_before = statCounter.syscalls.disk.writes;
    testing::internal::CaptureStderr();
    file_write(fd, 5, copy("abc"), 3, onWriteDone, nullptr, countingFree);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].status, DISK_ERROR);
    EXPECT_EQ(writes[0].len, 0u);
    EXPECT_TRUE(write_lengths.empty()) << "nothing may be written at the wrong place";
    EXPECT_EQ(statCounter.syscalls.disk.writes, writes_before);
    EXPECT_EQ(fd_table[fd].bytes_written, 0);
    EXPECT_NE(err.find("disk write error: "), std::string::npos) << err;
    EXPECT_EQ(frees, 1);
    file_close(fd);
}

TEST_P(Disk, AnEmptyBlockIsAnAssertion)
{
    int fd = file_open(path("empty").c_str(), O_WRONLY | O_CREAT);
    ASSERT_GE(fd, 0);
    // The assertion ends only the child process, so the queue in this process stays empty for the
    // second half of the test.
    EXPECT_DEATH(file_write(fd, -1, "", 0, onWriteDone, nullptr, nullptr),
                 "assertion failed: .*\"fdd->write_q->len > fdd->write_q->buf_offset\"");
    /* while shutting down it is reported and dropped, and the queue goes on */
    shutting_down = 1;
    testing::internal::CaptureStderr();
    file_write(fd, -1, "", 0, onWriteDone, nullptr, nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    // Reset before the checks, since the flag is global and changes how assertions behave.
    shutting_down = 0;
    EXPECT_NE(err.find("\"fdd->write_q->len > fdd->write_q->buf_offset\""), std::string::npos) << err;
    EXPECT_TRUE(diskWriteIsComplete(fd));
    const int writes_before = statCounter.syscalls.disk.writes;
    // A working write after the dropped block shows that nothing was left in the queue. Exactly
    // one system call is expected, so the empty block is not tried again.
    file_write(fd, -1, "ok", 2, onWriteDone, nullptr, nullptr);
    EXPECT_EQ(statCounter.syscalls.disk.writes, writes_before + 1);
    file_close(fd);
    EXPECT_EQ(readFile(path("empty")), "ok");
}

TEST_P(Disk, SequentialReadsNeedNoSeek)
{
    std::string content;
    // A period of 23 does not divide 4096, so the blocks differ: the first begins with 'A', the
    // second with 'C' (4096 % 23 = 2). A read from the wrong block would show in the data.
    for (int i = 0; i < 3 * 4096; i++)
        content.push_back((char)('A' + i % 23));
    writeFile(path("r"), content);
    int fd = file_open(path("r").c_str(), O_RDONLY);
    char buf[4096];
    int seeks = statCounter.syscalls.disk.seeks;
    int nreads = statCounter.syscalls.disk.reads;
    file_read(fd, buf, 4096, 0, onReadDone, nullptr);
    file_read(fd, buf, 4096, 4096, onReadDone, nullptr);
    EXPECT_EQ(statCounter.syscalls.disk.seeks, seeks);
    // The position is 8192 after two blocks, so going back to 0 costs the one seek counted here.
    // The first two reads start where the file already stands.
    file_read(fd, buf, 4096, 0, onReadDone, nullptr);
    EXPECT_EQ(statCounter.syscalls.disk.seeks, seeks + 1);
    EXPECT_EQ(statCounter.syscalls.disk.reads, nreads + 3);
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(reads[0].data, content.substr(0, 4096));
    EXPECT_EQ(reads[1].data, content.substr(4096, 4096));
    EXPECT_EQ(reads[2].data, content.substr(0, 4096));
    for (const auto &r : reads)
        EXPECT_EQ(r.status, DISK_OK);
    EXPECT_EQ(fd_table[fd].bytes_read, 3 * 4096);
    file_close(fd);
}

// The file has 5 bytes, so position 2 yields the last three, while 5 and 100 are both the end.
// Opening a directory for reading succeeds, so its error comes from the read itself.
TEST_P(Disk, ReadsAtTheEndOrInErrorAnswerNoBytes)
{
    writeFile(path("s"), "short");
    struct {
        const char *file;
        int64_t offset;
        int status;
        std::string data;
    } cases[] = {
        {"s", 2, DISK_OK, "ort"},
        {"s", 5, DISK_EOF, ""},
        {"s", 100, DISK_EOF, ""},
        {"s", -5, DISK_ERROR, ""},  /* an impossible position is not read from elsewhere */
        {".", 0, DISK_ERROR, ""},   /* a directory cannot be read */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.file << " at " << c.offset);
        reads.clear();
        int fd = file_open(path(c.file).c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        char buf[64];
        testing::internal::CaptureStderr();
        file_read(fd, buf, sizeof(buf), c.offset, onReadDone, nullptr);
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(reads.size(), 1u);
        EXPECT_EQ(reads[0].status, c.status);
        EXPECT_EQ(reads[0].data, c.data);
        file_close(fd);
    }
}

/* One read into two buffers: the first bytes go to the head, the rest to the buffer, and the
 * count covers both. */
TEST_P(Disk, ASplitReadFillsItsHeadThenItsBuffer)
{
    writeFile(path("s"), "0123456789");
    struct {
        int head_len;
        int size;
        int64_t offset;
        int len;
        std::string head, rest;
        int status;
    } cases[] = {
        {3, 4, 0, 7, "012", "3456", DISK_OK},
        {3, 64, 5, 5, "567", "89", DISK_OK},   /* the file ends in the buffer */
        {4, 64, 8, 2, "89", "", DISK_OK},      /* the file ends in the head */
        {4, 64, 10, 0, "", "", DISK_EOF},
    };
    int fd = file_open(path("s").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.head_len << "+" << c.size << " at " << c.offset);
        char head[8] = {};
        static char buf[64];
        struct Got {
            int len = -1, status = -1;
            const char *buf = nullptr;
        };
        // The callback is a lambda without captures, as a plain function pointer requires, so it
        // can only reach a local that is static.
        static Got got;
        // A static keeps the previous case's values. Going back to -1 and null makes a callback
        // that never ran show up as a mismatch.
        got = Got{};
        file_read_split(fd, head, c.head_len, buf, c.size, c.offset, [](int, const char *b, int len, int status, void *) {
            got.len = len;
            got.status = status;
            got.buf = b;
        }, nullptr);
        EXPECT_EQ(got.len, c.len);
        EXPECT_EQ(got.status, c.status);
        // The callback is handed the second buffer even when all the bytes fit in the head.
        EXPECT_EQ(got.buf, buf);
        // The head gets the smaller of the count and its own size. With 2 bytes read and a head of
        // 4, it holds both, and the rest is max(0, 2 - 4) = 0 bytes.
        EXPECT_EQ(std::string(head, (size_t)std::min(c.len, c.head_len)), c.head);
        EXPECT_EQ(std::string(buf, (size_t)std::max(0, c.len - c.head_len)), c.rest);
    }
    file_close(fd);
}

/* Fails once as if the read would block, then reads normally. */
int blocked_once = 0;
int
blockOnce(int fd, char *buf, int len)
{
    // The counter is 0 only on the first call, so that one fails and later ones read. Tests set it
    // back to 0 before use.
    if (!blocked_once++) {
        errno = EAGAIN;
        return -1;
    }
    return (int)read(fd, buf, (size_t)len);
}

// The would-block answer must leave a read handler and make no callback. The next pass repeats the
// read into the same buffer, which therefore has to stay valid until the callback.
TEST_P(Disk, AReadThatMustWaitFinishesFromTheLoop)
{
    writeFile(path("w"), "waited");
    int fd = file_open(path("w").c_str(), O_RDONLY);
    fd_table[fd].read_method = blockOnce;
    blocked_once = 0;
    char buf[16];
    // The pool's count is taken before the read, so that the control record of a waiting read can
    // be seen to come back.
    int in_use = memInUse(MEM_DREAD_CTRL);
    file_read(fd, buf, sizeof(buf), 0, onReadDone, nullptr);
    EXPECT_TRUE(reads.empty());
    EXPECT_NE(fd_table[fd].read_handler, nullptr);
    comm_select(0);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].data, "waited");
    EXPECT_EQ(memInUse(MEM_DREAD_CTRL), in_use);
    file_close(fd);
}

TEST_P(Disk, AReadWhoseDataWasFreedCallsNothingButReturnsItsRecord)
{
    writeFile(path("f"), "freed");
    int fd = file_open(path("f").c_str(), O_RDONLY);
    fd_table[fd].read_method = blockOnce;
    blocked_once = 0;
    char buf[16];
    int in_use = memInUse(MEM_DREAD_CTRL);
    generic_cbdata *d = newData();
    file_read(fd, buf, sizeof(buf), 0, onReadDone, d);
    cbdataFree(d);
    // The waiting read keeps its control record after the callback data is freed. The next pass
    // gives the record back without calling onReadDone.
    EXPECT_EQ(memInUse(MEM_DREAD_CTRL), in_use + 1);
    comm_select(0);
    EXPECT_TRUE(reads.empty());
    EXPECT_EQ(memInUse(MEM_DREAD_CTRL), in_use);
    file_close(fd);
}

// TEST_P only defines the bodies; they run once the suite has been instantiated with its
// parameters.
RUN_ON_BOTH_LOOPS(Disk);

} // namespace
