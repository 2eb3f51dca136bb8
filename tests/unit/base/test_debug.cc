/*
 * Checks the debug log from its option string down to the exact text of the file. Each CacheLog
 * test works in its own temporary directory with a pinned clock and the UTC zone, so the time
 * stamp of a line is known in advance. A test opens the log with _db_init, emits lines with
 * debug() and compares what readFile or the captured stderr gives back. The logger's state is
 * global, so TearDown puts levels, rotation, buffering and the shutdown flag back for the next
 * test.
 */
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>

#include "test_files.h"
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "debug.h"
#include "globals.h"

namespace {

/* A fresh directory with the cache log in it; levels restored afterwards. */
class CacheLog : public testing::Test
{
  protected:
    std::string dir;
    std::string log;
    void SetUp() override
    {
        // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer
        // to a literal.
        char tmpl[] = "/tmp/tenvo-debug-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        log = dir + "/cache.log";
        setenv("TZ", "UTC", 1);
        tzset();
        tenvo_curtime = 1798387200; /* 2026/12/27 16:00:00 UTC */
        /* the depth warnings double as they fire; each test starts at the first */
        ctxResetForTest();
    }
    void TearDown() override
    {
        // Moves the log off the file before the directory that holds it is removed below.
        _db_init(nullptr, "ALL,1");
        opt_debug_stderr = -1;
        Config.buffered_logs = 0;
        Config.logfile_rotate = 0;
        shutting_down = 0;
        std::string cmd = "rm -rf " + dir;
        (void)system(cmd.c_str());
    }
};

} // namespace

// Level -1 silences a section even for level 0. A section named without a level gets 0, and levels
// are clamped to 0..10: "5,-2" gives 0 and "5,20" gives 10. Every case starts from a reset table:
// section 6 reads -1 under "5" although the "ALL" of an earlier case had raised it.
TEST(DebugOptions, LevelsPerSection)
{
    struct Case {
        const char *options;
        int section;
        int level;
    } cases[] = {
        {"ALL,1", 0, 1},
        {"ALL,1", 99, 1},
        {"ALL,1 28,9", 28, 9},
        {"ALL,1 28,9", 27, 1},
        {"all,3", 50, 3},
        {"ALL,1 33,5", 33, 5},
        {"5", 5, 0},
        {"5", 6, -1},
        {"5,-2", 5, 0},
        {"5,20", 5, 10},
        {"", 0, -1},
        {"ALL", 42, 0},
        /* a bare ALL takes no level from beyond its own text */
        {"ALL 28,9", 0, 0},
        {"ALL 28,9", 28, 9},
        {"ALL\t28,9\n", 28, 9},
        /* sections outside the table are ignored */
        {"100,5 -7,5 12345,3", 99, -1},
        {"100,5 -7,5 12345,3", 0, -1},
    };
    for (const auto &c : cases) {
        _db_init(nullptr, c.options);
        EXPECT_EQ(debugLevels[c.section], c.level) << "'" << c.options << "' section " << c.section;
    }
    _db_init(nullptr, "ALL,1");
}

TEST_F(CacheLog, LineFormatAndLevelTest)
{
    _db_init(log.c_str(), "ALL,1 28,9");
    int evaluated = 0;
    debug(28, 9) ("section %d at %s\n", 28, "nine");
    // Section 27 has level 1 from "ALL,1", so 2 is too high and the ++ must not run, while the
    // level 1 call below passes.
    debug(27, 2) ("suppressed %d\n", ++evaluated);
    debug(27, 1) ("shown\n");
    EXPECT_EQ(evaluated, 0) << "arguments of a suppressed call are not evaluated";
    EXPECT_EQ(_db_level, 1);
    EXPECT_EQ(readFile(log), "2026/12/27 16:00:00| section 28 at nine\n"
                             "2026/12/27 16:00:00| shown\n");
}

TEST_F(CacheLog, EmptyOptionsSuppressEverything)
{
    _db_init(log.c_str(), "");
    debug(0, 0) ("even level 0\n");
    EXPECT_DEATH(xassert("x == y", "file.cc", 12), "");
    EXPECT_EQ(readFile(log), "") << "neither the line nor the assertion report is written";
}

// With opt_debug_stderr at 2, lines up to level 2 go to stderr as well as to the file; the level 3
// line reaches the file alone.
TEST_F(CacheLog, StderrCopy)
{
    _db_init(log.c_str(), "ALL,5");
    opt_debug_stderr = 2;
    testing::internal::CaptureStderr();
    debug(3, 2) ("two\n");
    debug(3, 3) ("three\n");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "2026/12/27 16:00:00| two\n");
    EXPECT_EQ(readFile(log), "2026/12/27 16:00:00| two\n2026/12/27 16:00:00| three\n");

    /* with no log file, the lines appear once */
    _db_init(nullptr, "ALL,5");
    // opt_debug_stderr is still 2 here, so a copy made without regard to where the log goes would
    // show the line twice.
    testing::internal::CaptureStderr();
    debug(3, 2) ("once\n");
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "2026/12/27 16:00:00| once\n");
}

TEST_F(CacheLog, UnwritableLogFallsBackToStderr)
{
    // The parent directories do not exist, so opening fails even for root, which a permission bit
    // would not ensure.
    std::string bad = dir + "/missing/dir/cache.log";
    testing::internal::CaptureStderr();
    _db_init(bad.c_str(), "ALL,1");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(debug_log, stderr);
    EXPECT_NE(err.find("WARNING: Cannot write log file: " + bad + "\n"), std::string::npos);
    EXPECT_NE(err.find("\n         messages will be sent to 'stderr'.\n"), std::string::npos);
}

// debug_log_flush compares tenvo_curtime with the second of its last flush: it returns 1 while a
// line is held back and 0 once nothing waits. The clock moves only by the ++ below, so the outcome
// does not depend on how fast the test runs.
TEST_F(CacheLog, BufferedLogsFlushOncePerSecond)
{
    Config.buffered_logs = 1;
    _db_init(log.c_str(), "ALL,1");
    debug(1, 1) ("a\n");
    debug(1, 1) ("b\n");
    EXPECT_EQ(debug_log_flush(), 0) << "a new second flushes";
    EXPECT_EQ(readFile(log), "2026/12/27 16:00:00| a\n2026/12/27 16:00:00| b\n");
    debug(1, 1) ("c\n");
    EXPECT_EQ(debug_log_flush(), 1) << "same second: one line waits";
    tenvo_curtime++;
    EXPECT_EQ(debug_log_flush(), 0);
    EXPECT_EQ(debug_log_flush(), 0) << "nothing pending";
}

// Three generations use the suffixes 0 to 2. Each moves up by one, so "old1" lands on .2 and
// replaces "old2", no .3 appears, and the live log becomes .0 before a new one is opened.
TEST_F(CacheLog, RotationShiftsGenerations)
{
    Config.cache_log = const_cast<char *>(log.c_str());
    Config.logfile_rotate = 3;
    _db_init(log.c_str(), "ALL,1");
    auto gen = [&](int i) { return log + "." + std::to_string(i); };
    // Each temporary stream closes at the end of its statement, so the text is on disk before the
    // rotation.
    std::ofstream(gen(0)) << "old0";
    std::ofstream(gen(1)) << "old1";
    std::ofstream(gen(2)) << "old2";
    debug(1, 1) ("current\n");
    _db_rotate_log();
    EXPECT_EQ(readFile(gen(0)), "2026/12/27 16:00:00| current\n");
    EXPECT_EQ(readFile(gen(1)), "old0");
    EXPECT_EQ(readFile(gen(2)), "old1");
    EXPECT_FALSE(exists(gen(3)));
    debug(1, 1) ("after\n");
    EXPECT_EQ(readFile(log), "2026/12/27 16:00:00| after\n");

    /* with 0 generations the file is only reopened */
    Config.logfile_rotate = 0;
    // Reopening must append: the "after" line written earlier has to survive.
    _db_rotate_log();
    debug(1, 1) ("again\n");
    EXPECT_EQ(readFile(log), "2026/12/27 16:00:00| after\n2026/12/27 16:00:00| again\n");
    // The pointer borrows the buffer of the fixture's string, which is destroyed with the fixture.
    Config.cache_log = nullptr;
}

TEST_F(CacheLog, XyrenameReplacesTarget)
{
    std::string a = dir + "/a", b = dir + "/b";
    std::ofstream(a) << "A";
    std::ofstream(b) << "B";
    EXPECT_EQ(xyrename(a.c_str(), b.c_str()), 0);
    EXPECT_EQ(readFile(b), "A");
    EXPECT_FALSE(exists(a));
    EXPECT_EQ(xyrename(a.c_str(), b.c_str()), -1) << "missing source";
    EXPECT_EQ(readFile(b), "A") << "a failed rename keeps the target";
}

// Levels count from 0, and ctx_enter returns the value that ctx_exit takes. The two exits come out
// as one line, placed before the next debug line.
TEST_F(CacheLog, ContextStack)
{
    _db_init(log.c_str(), "ALL,1");
    int outer = ctx_enter("outer");
    int inner = ctx_enter(nullptr);
    debug(1, 1) ("work\n");
    ctx_exit(inner);
    ctx_exit(outer);
    debug(1, 1) ("done\n");
    EXPECT_EQ(readFile(log), "2026/12/27 16:00:00| ctx: enter level  0: 'outer'\n"
                             "2026/12/27 16:00:00| ctx: enter level  1: '<null>'\n"
                             "2026/12/27 16:00:00| work\n"
                             "2026/12/27 16:00:00| ctx: exit levels from  1 down to  0\n"
                             "2026/12/27 16:00:00| done\n");
}

TEST_F(CacheLog, DeepContextsAreLostAndWarned)
{
    _db_init(log.c_str(), "ALL,1");
    int first = -1;
    for (int i = 0; i < 300; i++) {
        int l = ctx_enter("deep");
        if (i == 0)
            first = l;
    }
    debug(1, 1) ("bottom\n");
    // Leaving the outermost level closes all 300 at once, hence the single exit line from 299 down
    // to 0.
    ctx_exit(first);
    debug(1, 1) ("top\n");
    std::string text = readFile(log);
    // Warnings come at doubling depths. 300 nested levels pass 256 but never reach 512. Names are
    // kept for levels 0 to 255; deeper ones are still counted but print as '<lost>'.
    for (int depth : {32, 64, 128, 256})
        EXPECT_NE(text.find("# ctx: suspiciously deep (" + std::to_string(depth) + ") nesting:\n"), std::string::npos)
            << depth;
    EXPECT_EQ(text.find("suspiciously deep (512)"), std::string::npos);
    EXPECT_NE(text.find("ctx: enter level 255: 'deep'\n"), std::string::npos);
    EXPECT_NE(text.find("ctx: enter level 256: '<lost>'\n"), std::string::npos);
    EXPECT_NE(text.find("ctx: enter level 299: '<lost>'\n"), std::string::npos);
    EXPECT_NE(text.find("ctx: exit levels from 299 down to  0\n"), std::string::npos);
}

TEST_F(CacheLog, AssertionWhileShuttingDownReturns)
{
    _db_init(log.c_str(), "ALL,1");
    // With this flag set a failed assertion is logged and then returns; otherwise it would end the
    // test program here.
    shutting_down = 1;
    tassert(1 == 2);
    EXPECT_NE(readFile(log).find("assertion failed: "), std::string::npos);
    EXPECT_NE(readFile(log).find(": \"1 == 2\"\n"), std::string::npos);
}

TEST(CacheLogDeathTest, AssertionAborts)
{
    // Without a log file the report goes to stderr, which is where EXPECT_DEATH looks for its
    // pattern.
    _db_init(nullptr, "ALL,1");
    EXPECT_DEATH(tassert(1 + 1 == 3), "assertion failed: .*test_debug.cc:[0-9]+: \"1 \\+ 1 == 3\"");
}
