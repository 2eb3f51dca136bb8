/*
 * Exercises the process-wide helpers of the cache: numbers, word splitting, files, the pid file,
 * host names, fatal exits, signals, the hosts file and object dumps. Plain TEST cases cover
 * functions that need little set-up, while a fixture gives the others a scratch directory and a
 * log file in it. A typical fixture test sets Config, opens the log with chosen section levels,
 * calls the helper and searches the log text. Calls that end the process run in a child, so the
 * parent's memory stays as it was. Config, the flags and the log are global, so the fixture
 * restores them.
 */
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>

#include "test_files.h"
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "MemBuf.h"
#include "Packer.h"
#include "debug.h"
#include "globals.h"
#include "mem.h"
#include "stat.h"
#include "tools.h"
#include "util.h"

namespace {

/*
 * A scratch directory, the cache log in it, and the settings and flags the
 * utilities read put back afterwards.
 */
class Tools : public testing::Test
{
  protected:
    std::string dir;
    std::string log;
    // Tests point Config fields at their own local strings. Assigning this copy back drops those
    // pointers before the next test can read them.
    TenvoConfig savedConfig;

    void SetUp() override
    {
        char tmpl[] = "/tmp/tenvo-tools-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        log = dir + "/cache.log";
        savedConfig = Config;
        memInit();
    }
    void TearDown() override
    {
        closeLog();
        Config = savedConfig;
        shutting_down = 0;
        opt_catch_signals = 1;
        store_dirs_rebuilding = 0;
        std::string cmd = "rm -rf " + dir;
        (void)system(cmd.c_str());
    }
    // Starts logging to the scratch file. The options are pairs of section and level, such as
    // "ALL,0 21,2" to raise section 21 alone; messages above a section's level are dropped.
    void openLog(const char *options)
    {
        _db_init(log.c_str(), options);
    }
    // Ends logging to the file and goes back to level 1 without one. Tests call it before a death
    // check whose message has to appear on stderr.
    static void closeLog()
    {
        if (debug_log && debug_log != stderr)
            fclose(debug_log);
        debug_log = nullptr;
        _db_init(nullptr, "ALL,1");
    }
    // Flushes first, because lines still in the stdio buffer would be missing from the file.
    std::string logText()
    {
        if (debug_log)
            fflush(debug_log);
        return readFile(log);
    }
    // Counts matches that may overlap, as the search resumes one character after the last hit:
    // "aa" is found twice in "aaa".
    static size_t count(const std::string &hay, const std::string &needle)
    {
        size_t n = 0;
        for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1))
            n++;
        return n;
    }
};

/* Numbers and counters */

TEST(ToolsNumbers, PercentRoundsHalfUpAndGuardsZero)
{
    EXPECT_EQ(percent(1, 3), 33);
    EXPECT_EQ(percent(2, 3), 67);
    EXPECT_EQ(percent(1, 2), 50);
    EXPECT_EQ(percent(1, 200), 1); /* 0.5 rounds up */
    EXPECT_EQ(percent(5, 0), 0);
    EXPECT_DOUBLE_EQ(dpercent(1, 4), 25.0);
    EXPECT_DOUBLE_EQ(dpercent(5, 0), 0.0);
}

TEST(ToolsNumbers, RunningAverages)
{
    // With n held between 1 and max, the average is (cur * (n - 1) + val) / n: for n = 5 that is
    // (40 + 20) / 5 = 12, and for n = 2 it is 30 / 2 = 15.
    struct {
        int cur, val, n, max, want;
    } cases[] = {
        {10, 20, 1, 5, 20},
        {10, 20, 5, 5, 12},
        {10, 20, 9, 5, 12}, /* n is capped at max */
        {10, 20, 2, 5, 15},
        {10, 20, 0, 5, 20}, /* no samples yet: the new value, not a division by zero */
    };
    for (const auto &c : cases) {
        EXPECT_EQ(intAverage(c.cur, c.val, c.n, c.max), c.want) << c.n;
        EXPECT_DOUBLE_EQ(doubleAverage(c.cur, c.val, c.n, c.max),
            (c.cur * (std::max(1, std::min(c.n, c.max)) - 1.0) + c.val) / std::max(1, std::min(c.n, c.max)))
            << c.n;
    }
    EXPECT_DOUBLE_EQ(doubleAverage(1.0, 2.0, 4, 4), 1.25);
}

TEST(ToolsNumbers, IsPowTen)
{
    for (int n : {1, 10, 100, 1000, 10000, 100000, 1000000, 1000000000})
        EXPECT_EQ(isPowTen(n), 1) << n;
    for (int n : {0, -10, 2, 20, 999, 1001, 110})
        EXPECT_EQ(isPowTen(n), 0) << n;
}

TEST(ToolsNumbers, KbIncrCarriesIntoKilobytes)
{
    kb_t k = {1000, 0};
    // 1000 + 1500 = 2500 bytes, which is 2 * 1024 + 452. Adding 572 to the rest makes exactly 1024
    // and must carry, leaving 0.
    kb_incr(&k, 1500);
    EXPECT_EQ(k.bytes, 452);
    EXPECT_EQ(k.kb, 2);
    kb_incr(&k, 572);
    EXPECT_EQ(k.bytes, 0);
    EXPECT_EQ(k.kb, 3);
    /* past 2147483647 kilobytes the count continues from 0, never negative */
    kb_t big = {1000, INT_MAX};
    // 1000 + 4120 is 5120 bytes, or 5 kilobytes: the first takes INT_MAX to 0 and four more give
    // 4.
    kb_incr(&big, 4096 + 24);
    EXPECT_EQ(big.kb, 4);
    EXPECT_EQ(big.bytes, 0);
}

TEST(ToolsNumbers, GbCounterFoldsAndFormats)
{
    gb_t g = {0, 0, 0};
    gb_inc(&g, 999999999);
    EXPECT_STREQ(gb_to_str(&g), "1000.00 MB");
    gb_t half = {0, 0, 0};
    // 1500000000 stays whole in the byte part until the next gb_inc, so the fields are checked
    // after a second, tiny increment. The double then sums both parts: 1e9 + 500000001.
    gb_inc(&half, 1500000000);
    gb_inc(&half, 1);
    EXPECT_EQ(half.count, 2u);
    EXPECT_EQ(half.gb, 1u); /* the big increment folded on the next one */
    EXPECT_DOUBLE_EQ(gb_to_double(&half), 1500000001.0);
    EXPECT_STREQ(gb_to_str(&half), "1.50 GB");
    gb_t tb = {0, 0, 0};
    for (int i = 0; i < 2000; i++)
        gb_inc(&tb, 1000000000);
    EXPECT_EQ(tb.count, 2000u);
    EXPECT_DOUBLE_EQ(gb_to_double(&tb), 2e12);
    EXPECT_STREQ(gb_to_str(&tb), "2.00 TB");
    gb_t small = {0, 0, 0};
    gb_inc(&small, 1234567);
    EXPECT_STREQ(gb_to_str(&small), "1.23 MB");
}

TEST(ToolsNumbers, GbToStrKeepsFiveResults)
{
    // gb_to_str hands out five buffers in turn. A caller can hold five results at once, for
    // example in one printf, before the oldest is overwritten.
    gb_t g[6];
    const char *s[6];
    for (int i = 0; i < 6; i++) {
        g[i] = {1, (size_t)(i + 1) * 1000000, 0};
        s[i] = gb_to_str(&g[i]);
    }
    EXPECT_STREQ(s[1], "2.00 MB");
    EXPECT_STREQ(s[4], "5.00 MB");
    EXPECT_STREQ(s[0], "6.00 MB"); /* the sixth call reused the first buffer */
}

TEST(ToolsNumbers, GetCurrentTimeSetsAllThree)
{
    time_t before = time(nullptr);
    time_t now = getCurrentTime();
    EXPECT_GE(now, before);
    EXPECT_EQ(now, tenvo_curtime);
    EXPECT_EQ(current_time.tv_sec, now);
    EXPECT_GE(current_dtime, (double)now);
    EXPECT_LT(current_dtime, (double)now + 1.0);
}

/* Text */

TEST(ToolsText, StrwordtokSplitsQuotesAndEscapes)
{
    // A backslash turns n and r into line feed and carriage return and makes a quote, a backslash
    // or a blank literal; one at the very end is dropped. Quotes may open in the middle of a word
    // and join blanks to it. An empty pair of quotes is a word of length 0, while blank input
    // gives no word.
    struct {
        const char *in;
        std::vector<std::string> words;
    } cases[] = {
        {"a \"b c\" d", {"a", "b c", "d"}},
        {"  \t lead\v\fand\r\ntrail  ", {"lead", "and", "trail"}},
        {"x\\ny\\rz", {"x\ny\rz"}},
        {"\\\"q\\\" \\\\", {"\"q\"", "\\"}},
        {"back\\ slash", {"back slash"}},
        {"ab\"c d\"ef g", {"abc def", "g"}},
        {"end\\", {"end"}},
        {"\"unterminated quote", {"unterminated quote"}},
        {"\"\"", {""}},
        {"", {}},
        {" \t\n", {}},
    };
    for (const auto &c : cases) {
        std::string buf = c.in;
        // The first call passes the text; later ones pass null and go on from state. The tokenizer
        // takes a writable pointer, hence the copy in buf.
        char *state = nullptr;
        std::vector<std::string> got;
        for (char *w = strwordtok(buf.data(), &state); w; w = strwordtok(nullptr, &state))
            got.push_back(w);
        EXPECT_EQ(got, c.words) << c.in;
        /* once at the end, it stays there */
        EXPECT_EQ(strwordtok(nullptr, &state), nullptr) << c.in;
    }
}

// Returns what strwordquote appends for one word. It calls memInit itself because the plain TEST
// cases that use it have no fixture to do so.
std::string
quoted(const char *word)
{
    memInit();
    MemBuf mb;
    memBufDefInit(&mb);
    strwordquote(&mb, word);
    std::string out(mb.buf, (size_t)mb.size);
    memBufClean(&mb);
    return out;
}

TEST(ToolsText, StrwordquoteEscapesAndQuotesBlanks)
{
    // A blank makes the word be wrapped in quotes, and inner quotes are escaped. A tab alone adds
    // no quotes, and line ends are written as a backslash and a letter.
    EXPECT_EQ(quoted("say \"hi\""), "\"say \\\"hi\\\"\"");
    EXPECT_EQ(quoted("tab\there"), "tab\there");
    EXPECT_EQ(quoted("l1\nl2\r"), "l1\\nl2\\r");
    EXPECT_EQ(quoted("a\\b"), "a\\\\b");
    EXPECT_EQ(quoted("plain"), "plain");
    EXPECT_EQ(quoted(""), "");
}

TEST(ToolsText, QuotedWordsTokenizeBack)
{
    for (const char *w : {"say \"hi\"", "l1\nl2\r", "a\\b c", "x y z", "\"", "\\"}) {
        std::string buf = quoted(w);
        char *state = nullptr;
        char *got = strwordtok(buf.data(), &state);
        ASSERT_NE(got, nullptr) << w;
        EXPECT_STREQ(got, w);
        EXPECT_EQ(strwordtok(nullptr, &state), nullptr) << w;
    }
}

TEST(ToolsText, Classifiers)
{
    EXPECT_EQ(stringHasWhitespace("abc"), 0);
    for (const char *s : {"a b", "a\tb", "a\n", "\rb"})
        EXPECT_EQ(stringHasWhitespace(s), 1) << s;
    EXPECT_EQ(stringHasWhitespace("a\vb"), 0); /* only blank, tab, LF, CR */
    EXPECT_EQ(stringHasCntl("plain text ~"), 0);
    // Bytes 0x80 and 0x9f count as control characters, 0xa0 and 0xff do not. Where char is signed
    // these bytes are negative, so a plain comparison with 0x20 would not tell them apart.
    EXPECT_EQ(stringHasCntl("\xa0\xff"), 0);
    for (const char *s : {"\x01", "a\tb", "\x1f", "x\x7f", "\x80", "\x9f"})
        EXPECT_EQ(stringHasCntl(s), 1);
    EXPECT_STREQ(checkNullString(nullptr), "(NULL)");
    EXPECT_STREQ(checkNullString("x"), "x");
}

/* Files */

TEST_F(Tools, XrenameReplacesTargetAndReportsFailures)
{
    std::string from = dir + "/from", to = dir + "/to";
    writeFile(from, "new");
    writeFile(to, "old");
    EXPECT_EQ(xrename(from.c_str(), to.c_str()), 0);
    EXPECT_EQ(readFile(to), "new");
    EXPECT_FALSE(exists(from));

    // Section 21 is raised to level 2, where a missing source is reported; the next test shows
    // that level 1 hides it.
    openLog("ALL,0 21,2");
    /* a missing source never costs the target */
    EXPECT_EQ(xrename(from.c_str(), to.c_str()), -1);
    EXPECT_EQ(readFile(to), "new");

    /* a target that cannot be replaced stops the rename and keeps the source */
    std::string blocked = dir + "/blocked";
    // A plain file cannot be renamed onto a directory, and a directory with content cannot simply
    // be removed, so this target stays in the way.
    ASSERT_EQ(mkdir(blocked.c_str(), 0755), 0);
    writeFile(blocked + "/inside", "x");
    writeFile(from, "again");
    EXPECT_EQ(xrename(from.c_str(), blocked.c_str()), -1);
    EXPECT_TRUE(exists(from));
    EXPECT_TRUE(exists(blocked + "/inside"));

    std::string text = logText();
    EXPECT_NE(text.find("xrename: renaming " + from + " to " + to + "\n"), std::string::npos);
    EXPECT_NE(text.find("xrename: Cannot rename " + from + " to " + to + ": "), std::string::npos);
    EXPECT_NE(text.find("xrename: Cannot rename " + from + " to " + blocked + ": "), std::string::npos);
}

TEST_F(Tools, XrenameLogsMissingSourceOnlyAtLevelTwo)
{
    openLog("ALL,0 21,1");
    std::string missing = dir + "/missing";
    EXPECT_EQ(xrename(missing.c_str(), (dir + "/x").c_str()), -1);
    EXPECT_EQ(logText().find("Cannot rename"), std::string::npos);
}

TEST_F(Tools, SafeunlinkCountsAndLogsUnlessQuiet)
{
    openLog("ALL,0 50,1");
    std::string f = dir + "/f";
    writeFile(f, "x");
    // The counter is global, so the difference is checked. All three calls count: the successful
    // one, the quiet failure and the logged failure.
    int before = statCounter.syscalls.disk.unlinks;
    safeunlink(f.c_str(), 0);
    EXPECT_FALSE(exists(f));
    safeunlink(f.c_str(), 1);
    EXPECT_EQ(logText().find("safeunlink"), std::string::npos);
    safeunlink(f.c_str(), 0);
    EXPECT_EQ(statCounter.syscalls.disk.unlinks, before + 3);
    EXPECT_NE(logText().find("safeunlink: Couldn't delete " + f + ": "), std::string::npos);
}

TEST_F(Tools, SetUmaskAddsToTheFirstUmask)
{
    mode_t outer = umask(022);
    // Adds 007 to the 022 in force, giving 027. The later setUmask(0) finds a umask of 0, left by
    // the call that read it, but still goes back to the remembered 022.
    setUmask(007);
    mode_t now = umask(0);
    EXPECT_EQ(now, (mode_t)027);
    setUmask(0);
    now = umask(outer);
    EXPECT_EQ(now, (mode_t)022);
}

TEST_F(Tools, SetMaxFDKeepsLimitAtTableSize)
{
    struct rlimit orig;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &orig), 0);
    // The expected soft limit is the smaller of the hard limit and Tenvo_MaxFD; an unlimited hard
    // limit counts as the larger.
    rlim_t want = (orig.rlim_max == RLIM_INFINITY || orig.rlim_max > Tenvo_MaxFD) ? Tenvo_MaxFD : orig.rlim_max;

    openLog("ALL,0 21,2");
    struct rlimit rl = orig;
    // A soft limit may not exceed the hard one, so lowering can be tried only on hosts whose hard
    // limit lies above the table size.
    if (orig.rlim_max > (rlim_t)Tenvo_MaxFD) {
        /* a soft limit above the table is brought down */
        rl.rlim_cur = orig.rlim_max;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
        setMaxFD();
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
        EXPECT_EQ(rl.rlim_cur, (rlim_t)Tenvo_MaxFD);
        EXPECT_EQ(rl.rlim_max, orig.rlim_max);
    }
    /* a low soft limit is raised */
    rl.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    setMaxFD();
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    EXPECT_EQ(rl.rlim_cur, want);
    EXPECT_NE(logText().find("setMaxFD: open files limit set to " + std::to_string(want) + " (was 64)\n"),
        std::string::npos);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &orig), 0);
}

/* PID file */

TEST_F(Tools, PidFileWrittenWithFixedModeAndReadBack)
{
    std::string pidfile = dir + "/tenvo.pid";
    Config.pid_filename = pidfile.data();
    // Under 077 a newly created file would normally end up as 0600. The pid file must still come
    // out as 0644, and the mask must be put back.
    mode_t outer = umask(077);
    writePidFile();
    EXPECT_EQ(umask(outer), (mode_t)077); /* the caller's umask is back */
    EXPECT_EQ(readFile(pidfile), std::to_string(getpid()) + "\n");
    struct stat sb;
    ASSERT_EQ(stat(pidfile.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, (mode_t)0644);
    EXPECT_EQ(readPidFile(), getpid());

    /* a longer old file is truncated */
    writeFile(pidfile, "123456789012345\n");
    // The old text has 16 bytes; without truncation its tail would follow the new pid.
    writePidFile();
    EXPECT_EQ(readFile(pidfile), std::to_string(getpid()) + "\n");
}

TEST_F(Tools, PidFileNoneIsNotWritten)
{
    Config.pid_filename = const_cast<char *>("none");
    writePidFile();
    Config.pid_filename = nullptr;
    writePidFile();
    EXPECT_FALSE(exists("none"));
}

TEST_F(Tools, ReadPidFileResults)
{
    // No file gives -1, a file without a leading number gives 0, and otherwise the first number is
    // returned, with leading blanks skipped and later lines ignored.
    std::string pidfile = dir + "/tenvo.pid";
    Config.pid_filename = pidfile.data();
    EXPECT_EQ(readPidFile(), -1);
    writeFile(pidfile, "garbage\n");
    EXPECT_EQ(readPidFile(), 0);
    writeFile(pidfile, "");
    EXPECT_EQ(readPidFile(), 0);
    writeFile(pidfile, "  4242\nmore\n");
    EXPECT_EQ(readPidFile(), 4242);
}

TEST_F(Tools, ReadPidFileJoinsChrootForSuperuser)
{
    // For the superuser the chroot directory is put in front of the name, so /inside.pid is read
    // from the scratch directory. The case cannot be reached as another user.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs the superuser";
    writeFile(dir + "/inside.pid", "77\n");
    Config.chroot = dir.data();
    Config.pid_filename = const_cast<char *>("/inside.pid");
    EXPECT_EQ(readPidFile(), 77);
}

TEST_F(Tools, ReadPidFileFailuresExit)
{
    Config.pid_filename = nullptr;
    EXPECT_EXIT(readPidFile(), testing::ExitedWithCode(1), "tenvo: ERROR: No pid file name defined");
    Config.pid_filename = const_cast<char *>("none");
    EXPECT_EXIT(readPidFile(), testing::ExitedWithCode(1), "No pid file name defined");
    writeFile(dir + "/file", "x");
    // Opening this fails because a path component is not a directory. That differs from a file
    // that is merely missing, which gives -1, so the process exits instead.
    std::string bad = dir + "/file/tenvo.pid"; /* a path through a plain file */
    Config.pid_filename = bad.data();
    EXPECT_EXIT(readPidFile(), testing::ExitedWithCode(1),
        "tenvo: ERROR: Could not read pid file\n\t" + bad + ": ");
}

TEST_F(Tools, UnwritablePidFileIsATrap)
{
    std::string bad = dir + "/nodir/tenvo.pid";
    Config.pid_filename = bad.data();
    // With opt_catch_signals set, the failure is logged and the call returns; with it at 0 the
    // same failure is fatal. The log is closed in between so that the fatal text can be matched on
    // stderr.
    openLog("ALL,0");
    writePidFile();
    std::string text = logText();
    EXPECT_NE(text.find(bad + ": (2) No such file or directory\n"), std::string::npos);
    EXPECT_NE(text.find("WARNING: Could not write pid file\n"), std::string::npos);
    closeLog();
    opt_catch_signals = 0;
    EXPECT_DEATH(writePidFile(), "FATAL: Could not write pid file");
}

/* Host name and port */

TEST_F(Tools, HostNameSettingsComeFirst)
{
    Config.visible_hostname = const_cast<char *>("proxy.example.test");
    Config.unique_hostname = nullptr;
    EXPECT_STREQ(getMyHostname(), "proxy.example.test");
    EXPECT_STREQ(uniqueHostname(), "proxy.example.test");
    Config.unique_hostname = const_cast<char *>("node7.example.test");
    EXPECT_STREQ(uniqueHostname(), "node7.example.test");
    EXPECT_STREQ(getMyHostname(), "proxy.example.test");
}

TEST_F(Tools, GetMyPortPrefersHttp)
{
    http_port_list http = {}, https = {};
    http.s.sin_port = htons(3128);
    https.s.sin_port = htons(3129);
    Config.http_port = &http;
    Config.https_port = &https;
    EXPECT_EQ(getMyPort(), 3128);
    Config.http_port = nullptr;
    EXPECT_EQ(getMyPort(), 3129);
    Config.https_port = nullptr;
    // fatal exits with code 1 during shutdown and aborts otherwise, so the flag gives the test an
    // exit code to check.
    shutting_down = 1;
    EXPECT_EXIT(getMyPort(), testing::ExitedWithCode(1), "FATAL: No port defined");
}

TEST(ToolsHost, InaddrFromHostentTakesFirstAddress)
{
    in_addr a1, a2;
    a1.s_addr = htonl(0x7f000002);
    a2.s_addr = htonl(0x7f000003);
    char *list[] = {reinterpret_cast<char *>(&a1), reinterpret_cast<char *>(&a2), nullptr};
    hostent h = {};
    h.h_addrtype = AF_INET;
    h.h_length = 4;
    h.h_addr_list = list;
    EXPECT_EQ(inaddrFromHostent(&h).s_addr, a1.s_addr);
}

/* Fatal paths */

TEST_F(Tools, FatalWhileShuttingDownExitsOne)
{
    shutting_down = 1;
    EXPECT_EXIT(fatal("it broke"), testing::ExitedWithCode(1),
        "FATAL: it broke\nTenvo Cache \\(Version " TENVO_VERSION "\\): Terminated abnormally.\n");
    store_dirs_rebuilding = 1;
    EXPECT_EXIT(fatalf("broke %d times: %s", 3, "again"), testing::ExitedWithCode(1), "FATAL: broke 3 times: again\n");
}

TEST_F(Tools, FatalOtherwiseAbortsWithUsage)
{
    EXPECT_DEATH(fatal("it broke"), "FATAL: it broke\n.*Terminated abnormally.\nCPU Usage: ");
    EXPECT_DEATH(fatal_dump("dumped"), "FATAL: dumped\n");
}

TEST_F(Tools, FatalGoesToTheCacheLog)
{
    openLog("ALL,1");
    shutting_down = 1;
    // The child inherits the open log and writes there, so no stderr text is required and the
    // parent reads the file afterwards.
    EXPECT_EXIT(fatal("into the log"), testing::ExitedWithCode(1), "");
    std::string text = logText();
    EXPECT_NE(text.find("FATAL: into the log\n"), std::string::npos);
    EXPECT_NE(text.find("Terminated abnormally."), std::string::npos);
}

TEST_F(Tools, DebugTrapWarnsOrDumps)
{
    openLog(nullptr); /* every section off: the warning is written anyway */
    debug_trap("odd state");
    EXPECT_NE(logText().find("| WARNING: odd state\n"), std::string::npos);
    closeLog();
    opt_catch_signals = 0;
    EXPECT_DEATH(debug_trap("odd state"), "FATAL: odd state");
}

TEST_F(Tools, DeathNamesTheSignal)
{
    EXPECT_DEATH(death(SIGSEGV), "FATAL: Received Segment Violation...dying.\n");
    EXPECT_DEATH(death(SIGBUS), "FATAL: Received Bus Error...dying.\n");
    EXPECT_DEATH(death(SIGTERM), "FATAL: Received signal 15...dying.\n.*CPU Usage: ");
    // Here death runs as a real handler. SA_RESETHAND restores the default action on entry, so a
    // second fault inside it ends the process instead of calling it again.
    EXPECT_DEATH(
        {
            tenvo_signal(SIGSEGV, death, SA_NODEFER | SA_RESETHAND);
            raise(SIGSEGV);
        },
        "FATAL: Received Segment Violation...dying.");
}

TEST_F(Tools, DeadMsgNamesProgramAndVersion)
{
    std::string msg = dead_msg();
    std::string both = std::string(appname) + " " + version_string;
    EXPECT_NE(msg.find("(version " TENVO_VERSION ")"), std::string::npos);
    EXPECT_NE(msg.find(both), std::string::npos);
    EXPECT_LT(msg.size(), 1024u);
}

TEST_F(Tools, MailWarrantyHandsTheNoteToTheMailProgram)
{
    std::string out = dir + "/mail.out";
    std::string prog = dir + "/fake-mail";
    /* records its argument and the message it was given */
    writeFile(prog, "#!/bin/sh\necho \"rcpt $1\" > " + out + "\ncat >> " + out + "\n");
    ASSERT_EQ(chmod(prog.c_str(), 0755), 0);
    Config.mail_program = prog.data();
    Config.cache_mgr = const_cast<char *>("admin@example.test");
    // With no sender set, the From line is made from tenvo@ and the unique host name.
    Config.mail_from = nullptr;
    Config.unique_hostname = const_cast<char *>("cache1.example.test");
    mail_warranty();
    std::string text = readFile(out);
    EXPECT_EQ(text.rfind("rcpt admin@example.test\n"
                         "From: tenvo@cache1.example.test\n"
                         "To: admin@example.test\n"
                         "Subject: " +
                      std::string(dead_msg()),
                  0),
        0u)
        << text;
    Config.mail_from = const_cast<char *>("ops@example.test");
    // The script truncates its output file when it starts, so the text read next comes from this
    // second call.
    mail_warranty();
    EXPECT_NE(readFile(out).find("From: ops@example.test\n"), std::string::npos);
}

TEST_F(Tools, PrintRusageWritesRawLines)
{
    openLog("ALL,0");
    PrintRusage();
    std::string text = logText();
    EXPECT_EQ(text.find("CPU Usage: "), 0u) << text;
    EXPECT_NE(text.find(" seconds = "), std::string::npos);
    EXPECT_NE(text.find("\nMaximum Resident Size: "), std::string::npos);
    EXPECT_NE(text.find(" KB\nPage faults with physical i/o: "), std::string::npos);
}

/* Signals */

TEST_F(Tools, DebugToggleAlternatesOnlyWhenAsked)
{
    openLog("ALL,1");
    // Switching the levels sets up the log again from these settings. Section 33 has level 2 here
    // but 1 in openLog, so the value after the second toggle shows that Config was read.
    Config.cache_log = log.data();
    Config.debug_options = const_cast<char *>("ALL,1 33,2");
    debugToggleCheck(); /* nothing asked yet */
    EXPECT_EQ(debugLevels[33], 1);

    struct sigaction old;
    sigaction(SIGUSR2, nullptr, &old);
    tenvo_signal(SIGUSR2, sigusr2_handle, SA_RESTART);
    raise(SIGUSR2);
    /* the handler only records the request */
    EXPECT_EQ(debugLevels[33], 1);
    debugToggleCheck();
    EXPECT_EQ(debugLevels[33], 10);
    EXPECT_EQ(debugLevels[0], 10);
    // The request was used up by the check before, so this call changes nothing.
    debugToggleCheck();
    EXPECT_EQ(debugLevels[33], 10);

    raise(SIGUSR2);
    debugToggleCheck();
    EXPECT_EQ(debugLevels[33], 2);
    EXPECT_EQ(debugLevels[0], 1);
    sigaction(SIGUSR2, &old, nullptr);

    /* the toggled log still goes to the configured file */
    debug(33, 2) ("after toggle\n");
    EXPECT_NE(logText().find("after toggle\n"), std::string::npos);
}

TEST_F(Tools, SigChildReapsEveryChild)
{
    struct sigaction old;
    sigaction(SIGCHLD, nullptr, &old);
    // Pending signals of one kind do not queue: three children ending close together may raise a
    // single SIGCHLD, so the handler has to reap in a loop.
    tenvo_signal(SIGCHLD, sig_child, SA_NODEFER | SA_RESTART);
    pid_t kids[3];
    for (pid_t &k : kids) {
        k = fork();
        ASSERT_GE(k, 0);
        if (k == 0)
            _exit(0);
    }
    for (pid_t k : kids) {
        /* gone from the process table once the handler has reaped it */
        int tries = 0;
        // Signal 0 still succeeds for a zombie and fails once it is reaped. The wait gives up
        // after 500 rounds of 10 ms, about 5 seconds.
        while (kill(k, 0) == 0 && tries++ < 500)
            usleep(10000);
        EXPECT_EQ(waitpid(k, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }
    sigaction(SIGCHLD, &old, nullptr);
}

TEST_F(Tools, TenvoSignalReportsFailure)
{
    openLog("ALL,0");
    // SIGKILL cannot be caught, so sigaction refuses it; the failure is logged and the call
    // returns.
    tenvo_signal(SIGKILL, sig_child, 0);
    EXPECT_NE(logText().find("sigaction: sig=9 func=0x"), std::string::npos);
}

TEST_F(Tools, ReleaseServerSocketsClosesListeners)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int icp = dup(fds[0]);
    int saved_n = NHttpSockets;
    int saved_in = theInIcpConnection, saved_out = theOutIcpConnection;
    HttpSockets[0] = fds[0];
    NHttpSockets = 1;
    // Both directions share one descriptor, which must be closed along with the HTTP listener. The
    // pipe's write end is in neither place and has to stay open.
    theInIcpConnection = icp;
    theOutIcpConnection = icp;
    releaseServerSockets();
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
    EXPECT_EQ(fcntl(icp, F_GETFD), -1);
    EXPECT_NE(fcntl(fds[1], F_GETFD), -1);
    close(fds[1]);
    NHttpSockets = saved_n;
    theInIcpConnection = saved_in;
    theOutIcpConnection = saved_out;
}

/* Hosts file */

class EtcHosts : public Tools
{
  protected:
    std::string hosts;
    void SetUp() override
    {
        // The base set-up has to run first, since the hosts path is built from dir.
        Tools::SetUp();
        hosts = dir + "/hosts";
        Config.hosts_file = hosts.data();
        Config.append_domain = nullptr;
        openLog("ALL,0 1,5 14,3");
    }
};

TEST_F(EtcHosts, ReadsNamesOfEachLine)
{
    writeFile(hosts,
        "# comment line 10.0.0.9 commented\n"
        "127.0.0.5\thost1  host2 # trailing comment\n"
        "127.0.0.6 first last-without-newline");
    parseEtcHosts();
    std::string text = logText();
    EXPECT_EQ(text.find("commented"), std::string::npos);
    // The line is cut at the comment sign, which leaves the blank before it. The two blanks
    // between host1 and host2 account for the one skip message.
    EXPECT_NE(text.find("etc_hosts: line is '127.0.0.5\thost1  host2 '\n"), std::string::npos);
    EXPECT_NE(text.find("etc_hosts: address is '127.0.0.5'\n"), std::string::npos);
    EXPECT_NE(text.find("etc_hosts: got hostname 'host1'\n"), std::string::npos);
    EXPECT_NE(text.find("etc_hosts: got hostname 'host2'\n"), std::string::npos);
    EXPECT_EQ(count(text, "etc_hosts: multiple spaces, skipping\n"), 1u);
    EXPECT_NE(text.find("etc_hosts: address is '127.0.0.6'\n"), std::string::npos);
    EXPECT_NE(text.find("etc_hosts: got hostname 'first'\n"), std::string::npos);
    EXPECT_EQ(text.find("got hostname 'last-without-newline'"), std::string::npos);
    EXPECT_EQ(count(text, "got hostname"), 3u);
}

TEST_F(EtcHosts, FinalLineWithoutWhiteSpaceIsSkipped)
{
    writeFile(hosts, "127.0.0.9");
    parseEtcHosts();
    std::string text = logText();
    EXPECT_NE(text.find("etc_hosts: line is '127.0.0.9'\n"), std::string::npos);
    EXPECT_EQ(text.find("address is"), std::string::npos);
}

TEST_F(EtcHosts, RejectedAddressDropsTheRestOfTheLine)
{
    writeFile(hosts,
        "10.0.0.256 bad1 bad2\n"
        "::1 ip6-localhost ip6-loopback\n"
        "10.0.0.7 good\n");
    parseEtcHosts();
    std::string text = logText();
    EXPECT_NE(text.find("ipcacheAddEntryFromHosts: Bad IP address '10.0.0.256'\n"), std::string::npos);
    EXPECT_EQ(text.find("got hostname 'bad2'"), std::string::npos);
    EXPECT_NE(text.find("ipcacheAddEntryFromHosts: Skipping IPv6 address '::1'\n"), std::string::npos);
    EXPECT_EQ(text.find("got hostname 'ip6-loopback'"), std::string::npos);
    EXPECT_NE(text.find("got hostname 'good'\n"), std::string::npos);
}

TEST_F(EtcHosts, AppendDomainStaysWithinItsBuffer)
{
    Config.append_domain = const_cast<char *>(".example.test");
    // With the domain added, this is the overlong case; tail shows that parsing goes on after it.
    // The log gives the names as they stand in the file.
    std::string longname(700, 'h');
    writeFile(hosts, "127.0.0.5 host1 host2.already " + longname + " tail\n");
    parseEtcHosts();
    std::string text = logText();
    EXPECT_NE(text.find("got hostname 'host1'\n"), std::string::npos);
    EXPECT_NE(text.find("got hostname 'host2.already'\n"), std::string::npos);
    EXPECT_NE(text.find("got hostname '" + longname + "'\n"), std::string::npos);
    EXPECT_NE(text.find("got hostname 'tail'\n"), std::string::npos);
}

TEST_F(EtcHosts, MissingOrUnsetFile)
{
    // The name none switches the file off without a message, while a missing file is reported with
    // its errno, 2.
    Config.hosts_file = const_cast<char *>("none");
    parseEtcHosts();
    EXPECT_EQ(logText().find("parseEtcHosts"), std::string::npos);
    std::string missing = dir + "/no-such-hosts";
    Config.hosts_file = missing.data();
    parseEtcHosts();
    EXPECT_NE(logText().find("parseEtcHosts: " + missing + ": (2) No such file or directory\n"), std::string::npos);
}

/* Object dumps */

void
packSample(void *obj, Packer *p)
{
    // Counts its calls through obj, so a test can tell that packing took place even when nothing
    // is logged.
    int *calls = static_cast<int *>(obj);
    ++*calls;
    packerPrintf(p, "calls=%d", *calls);
}

TEST_F(Tools, DebugObjPacksEvenWhenSilent)
{
    openLog("ALL,0 20,3");
    int calls = 0;
    debugObj(20, 3, "sample: ", &calls, packSample);
    // Level 4 is above the 3 set for section 20, so the text is dropped, yet the object is packed
    // and calls reaches 2.
    debugObj(20, 4, "quiet: ", &calls, packSample);
    EXPECT_EQ(calls, 2);
    std::string text = logText();
    EXPECT_NE(text.find("| sample: calls=1"), std::string::npos);
    EXPECT_EQ(text.find("quiet"), std::string::npos);
    closeLog();
    EXPECT_DEATH(debugObj(20, 1, "x", nullptr, packSample), "label && obj && pm");
}

TEST(ToolsMisc, XusleepWaits)
{
    struct timeval a, b;
    gettimeofday(&a, nullptr);
    xusleep(20000);
    gettimeofday(&b, nullptr);
    // The wait asked for is 20000 microseconds; the margin of 1000 allows for clock and timer
    // rounding.
    EXPECT_GE(tvSubUsec(a, b), 19000);
}

} // namespace
