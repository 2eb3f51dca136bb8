/*
 * Writes logs through the logfile functions and reads the files back to see what reached the disk,
 * and when. Three kinds of target are covered: the system log, plain files with and without a
 * buffer, and special files such as a FIFO or /dev/full. Each test works in a temporary directory
 * of its own, and the rotation count in Config is put back afterwards. Where a fatal log must end
 * the process, the call runs inside a death test.
 */
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <syslog.h>

#include "core_fixture.h"
#include "logfile.h"
#include "test_files.h"

namespace {

class Log : public CoreTest
{
  protected:
    std::string dir;
    int saved_rotate = 0;
    void SetUp() override
    {
        CoreTest::SetUp();
        // mkdtemp() replaces the X characters in place, so it needs a writable array.
        char tmpl[] = "/tmp/tenvo_log_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        saved_rotate = Config.logfile_rotate;
    }
    void TearDown() override
    {
        Config.logfile_rotate = saved_rotate;
        CoreTest::TearDown();
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string path(const std::string &name) { return dir + "/" + name; }
};

// One or two names joined by "|" are looked up, with or without the LOG_ prefix, and their bits
// combined. Names that are not known add nothing, and LOG_INFO is used when none is left.
TEST_F(Log, SystemLogPriorities)
{
    struct {
        const char *name;
        int priority;
    } cases[] = {
        {"syslog", LOG_INFO},
        {"syslog:LOG_WARNING", LOG_WARNING},
        {"syslog:WARNING", LOG_WARNING},
        {"syslog:NOTICE|ERR", LOG_NOTICE | LOG_ERR},
        {"syslog:LOG_DEBUG", LOG_DEBUG},
        {"syslog:nonsense", LOG_INFO},
        /* A third name is not recognised: "WARNING|DEBUG" is one unknown name. */
        {"syslog:ERR|WARNING|DEBUG", LOG_ERR},
    };
    for (const auto &c : cases) {
        Logfile *lf = logfileOpen(c.name, 0, 1);
        ASSERT_NE(lf, nullptr) << c.name;
        EXPECT_EQ(lf->priority, c.priority) << c.name;
        EXPECT_EQ(lf->fd, -1);
        EXPECT_TRUE(lf->to_syslog);
        logfileClose(lf);
    }
}

// Nothing is read back from the system log; the test passes when both calls return without a
// crash.
TEST_F(Log, SystemLogTextIsNeverAFormat)
{
    Logfile *lf = logfileOpen("syslog:LOG_DEBUG", 0, 1);
    /* As a format these would read and write through missing arguments. */
    const char text[] = "GET http://x/%s%s%s%n%n%n HTTP/1.0\n";
    logfileWrite(lf, text, sizeof(text) - 1);
    logfilePrintf(lf, "%s", text);
    logfileClose(lf);
    SUCCEED();
}

TEST_F(Log, UnbufferedLogsWriteAtOnce)
{
    Logfile *lf = logfileOpen(path("u").c_str(), 0, 1);
    ASSERT_NE(lf, nullptr);
    // A buffer size of 0 means no buffer at all, so the line is in the file before the log is
    // flushed or closed.
    EXPECT_EQ(lf->buf, nullptr);
    logfileWrite(lf, "line 1\n", 7);
    EXPECT_EQ(readFile(path("u")), "line 1\n");
    EXPECT_EQ(fd_table[lf->fd].bytes_written, 7);
    logfileClose(lf);
}

// 8000 bytes fit into the 8192 byte buffer. Another 300 would make 8300, so the first 8000 are
// written and the 300 take their place in the emptied buffer.
TEST_F(Log, TheBufferIsFlushedBeforeItWouldOverflow)
{
    Logfile *lf = logfileOpen(path("b").c_str(), 8192, 1);
    ASSERT_NE(lf, nullptr);
    std::string a(8000, 'a'), b(300, 'b'), c(9000, 'c');
    logfileWrite(lf, a.data(), a.size());
    EXPECT_EQ(readFile(path("b")), "");
    logfileWrite(lf, b.data(), b.size());
    EXPECT_EQ(readFile(path("b")), a) << "the waiting bytes went out first";
    EXPECT_EQ(lf->offset, 300u);
    logfileFlush(lf);
    EXPECT_EQ(readFile(path("b")), a + b);
    // 9000 bytes can never fit, so they bypass the buffer, which is empty again after the flush
    // above.
    logfileWrite(lf, c.data(), c.size());
    EXPECT_EQ(readFile(path("b")), a + b + c) << "too large for the buffer: written at once";
    EXPECT_EQ(lf->offset, 0u);
    logfileWrite(lf, "tail", 4);
    logfileClose(lf);
    EXPECT_EQ(readFile(path("b")), a + b + c + "tail") << "closing flushes";
}

// The formatted text is 10000 characters long and cut to 8191. A format that ends in a line end
// still gets one after the cut, making 8192 bytes; the other stays at 8191.
TEST_F(Log, FormattedLinesAreCutAt8191Characters)
{
    std::string longtext(10000, 'x');
    struct {
        const char *format;
        std::string expect;
    } cases[] = {
        {"%s\n", std::string(8191, 'x') + "\n"},
        {"%s", std::string(8191, 'x')},
    };
    for (const auto &c : cases) {
        // The expected sizes differ, 8192 and 8191, so the cases write to files of different
        // names.
        std::string p = path(std::string("p") + std::to_string(c.expect.size()));
        Logfile *lf = logfileOpen(p.c_str(), 0, 1);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        logfilePrintf(lf, c.format, longtext.c_str());
#pragma GCC diagnostic pop
        logfileClose(lf);
        EXPECT_EQ(readFile(p), c.expect);
    }
    Logfile *lf = logfileOpen(path("empty").c_str(), 0, 1);
    testing::internal::CaptureStderr();
    // An empty result is reported as a failure to format, and nothing is written.
    logfilePrintf(lf, "%s", "");
    std::string err = testing::internal::GetCapturedStderr();
    logfileClose(lf);
    EXPECT_NE(err.find("Failed to format log data for " + path("empty") + "\n"), std::string::npos) << err;
    EXPECT_EQ(readFile(path("empty")), "");
}

// With a count of 3 the generations are .0 to .2. The renames have to start from the oldest:
// moving the log to .0 first would destroy gen0 before it became .1.
TEST_F(Log, RotationShiftsTheGenerations)
{
    Config.logfile_rotate = 3;
    std::string L = path("access.log");
    writeFile(L + ".0", "gen0");
    writeFile(L + ".1", "gen1");
    Logfile *lf = logfileOpen(L.c_str(), 8192, 1);
    logfilePrintf(lf, "current\n");
    testing::internal::CaptureStderr();
    // The buffer still holds "current" at this point. It must be flushed before the rename, or the
    // line would end up in the new file.
    logfileRotate(lf);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("logfileRotate: " + L + "\n"), std::string::npos) << err;
    EXPECT_EQ(readFile(L + ".0"), "current\n") << "buffered bytes go with the old log";
    EXPECT_EQ(readFile(L + ".1"), "gen0");
    EXPECT_EQ(readFile(L + ".2"), "gen1");
    EXPECT_FALSE(exists(L + ".3"));
    EXPECT_EQ(readFile(L), "");
    logfilePrintf(lf, "next\n");
    logfileFlush(lf);
    EXPECT_EQ(readFile(L), "next\n");
    /* Once more: the oldest generation is overwritten. */
    logfileRotate(lf);
    EXPECT_EQ(readFile(L + ".0"), "next\n");
    EXPECT_EQ(readFile(L + ".1"), "current\n");
    EXPECT_EQ(readFile(L + ".2"), "gen0");
    EXPECT_FALSE(exists(L + ".3"));
    logfileClose(lf);
}

// With no generations to keep, the file is closed and opened again under its name. Both lines
// survive, so opening appends and does not truncate.
TEST_F(Log, RotationWithoutGenerationsReopens)
{
    Config.logfile_rotate = 0;
    std::string L = path("r0.log");
    Logfile *lf = logfileOpen(L.c_str(), 0, 1);
    logfileWrite(lf, "one\n", 4);
    logfileRotate(lf);
    logfileWrite(lf, "two\n", 4);
    logfileClose(lf);
    EXPECT_EQ(readFile(L), "one\ntwo\n");
    EXPECT_FALSE(exists(L + ".0"));
}

TEST_F(Log, RotatingAPipeDoesNothing)
{
    Config.logfile_rotate = 3;
    std::string P = path("pipe");
    ASSERT_EQ(mkfifo(P.c_str(), 0600), 0);
    // The reading end has to exist before the log opens the FIFO for writing, which would
    // otherwise block or fail. O_NONBLOCK lets this side open first.
    int reader = open(P.c_str(), O_RDONLY | O_NONBLOCK);
    Logfile *lf = logfileOpen(P.c_str(), 0, 1);
    ASSERT_NE(lf, nullptr);
    int fd = lf->fd;
    logfileRotate(lf);
    // The descriptor is unchanged because a FIFO can be neither renamed nor reopened without
    // disturbing its reader.
    EXPECT_EQ(lf->fd, fd);
    EXPECT_FALSE(exists(P + ".0"));
    logfileWrite(lf, "through\n", 8);
    char buf[16] = {};
    EXPECT_EQ(read(reader, buf, sizeof(buf)), 8);
    logfileClose(lf);
    close(reader);
}

/*
 * A rotation that cannot reopen a non-fatal log leaves it without a file:
 * writes are dropped and counted until a later rotation opens it again.
 */
TEST_F(Log, ALogWithoutAFileRefusesWrites)
{
    Config.logfile_rotate = 0;
    std::string sub = path("sub");
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    std::string L = sub + "/state";
    // The last argument, 0, makes the log non-fatal, so a failed reopen does not end the process.
    Logfile *lf = logfileOpen(L.c_str(), 4096, 0);
    ASSERT_NE(lf, nullptr);
    logfileWrite(lf, "kept\n", 5);
    // Removing the file and its directory makes the reopen fail. The buffered "kept" can then only
    // go to the unlinked file, which is why it is missing from the final contents.
    unlink(L.c_str());
    ASSERT_EQ(rmdir(sub.c_str()), 0);
    int opened = Number_FD;
    logfileRotate(lf);
    EXPECT_EQ(lf->fd, -1);
    EXPECT_EQ(Number_FD, opened - 1);
    logfileWrite(lf, "lost 1\n", 7);
    logfilePrintf(lf, "lost %d\n", 2);
    std::string big(5000, 'z');
    logfileWrite(lf, big.data(), big.size());
    logfileFlush(lf);
    // The two short lines and the 5000 byte block count as one each; the flush adds nothing. The
    // block is larger than the buffer, so the direct path has to refuse as well.
    EXPECT_EQ(lf->dropped, 3);
    EXPECT_EQ(lf->offset, 0u);
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    logfileRotate(lf);
    ASSERT_GE(lf->fd, 0);
    logfileWrite(lf, "back\n", 5);
    logfileClose(lf);
    EXPECT_EQ(readFile(L), "back\n");
}

TEST_F(Log, OpenFailures)
{
    std::string missing = path("nodir/x.log");
    testing::internal::CaptureStderr();
    // The same missing directory gives null for a non-fatal log and ends the process for a fatal
    // one.
    EXPECT_EQ(logfileOpen(missing.c_str(), 0, 0), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("logfileOpen: " + missing + ": (2) No such file or directory\n"), std::string::npos) << err;
    EXPECT_DEATH(logfileOpen(missing.c_str(), 0, 1), "Cannot open '.*nodir/x.log' because\n\tthe parent directory does not exist.\n\tPlease create the directory.");
    if (geteuid() == 0)
        return; /* permissions do not stop the superuser */
    std::string locked = path("locked");
    // Mode 0500 lets the user enter the directory but not create a file in it.
    ASSERT_EQ(mkdir(locked.c_str(), 0500), 0);
    // The user name appears in the message; it is cleared below because Config outlives this test.
    Config.cache_effective_user = const_cast<char *>("nobody");
    EXPECT_DEATH(logfileOpen((locked + "/x.log").c_str(), 0, 1),
        "Cannot open '.*locked/x.log' for writing.\n\tThe parent directory must be writeable by the\n\tuser 'nobody', which is the cache_effective_user\n\tset in tenvo.conf.");
    Config.cache_effective_user = nullptr;
}

// Opening /dev/full works, but each write to it fails with error 28, so the failure comes from the
// write and not from the open.
TEST_F(Log, ShortWritesEndTheProcessOnlyForFatalLogs)
{
    Logfile *lf = logfileOpen("/dev/full", 0, 0);
    ASSERT_NE(lf, nullptr);
    logfileWrite(lf, "ignored\n", 8);
    logfileClose(lf);
    lf = logfileOpen("/dev/full", 0, 1);
    ASSERT_NE(lf, nullptr);
    EXPECT_DEATH(logfileWrite(lf, "fatal\n", 6), "logfileWrite: /dev/full: \\(28\\) No space left on device");
    // The death happened in a forked child, so the log is still open here and must be closed.
    logfileClose(lf);
}

} // namespace
