/* "refresh_pattern" lines: the rules they give, their dump and their refusals. */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "cache_cf.h"
#include "cf_test.h"
#include "globals.h"
#include "refresh.h"

using ::testing::ExitedWithCode;

namespace {

/* The "refresh_pattern" lines of the configuration dump. */
std::string
refreshDump(const std::string &dump)
{
    // getline drops the newline, so it is added again to each line kept; the expected texts hold
    // whole lines.
    std::istringstream in(dump);
    std::string out;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("refresh_pattern ", 0) == 0)
            out += line + "\n";
    return out;
}

/* The rule's flags as one word, lowest bit first in the record's order. */
enum {
    // Each flag has a bit of its own, so a rule's flags can be compared as one number. The 0xfe
    // used below is 255 - 1: everything except ICASE.
    ICASE = 1,
    OVERRIDE_EXPIRE = 2,
    OVERRIDE_LASTMOD = 4,
    RELOAD_INTO_IMS = 8,
    IGNORE_RELOAD = 16,
    IGNORE_NO_CACHE = 32,
    IGNORE_PRIVATE = 64,
    IGNORE_AUTH = 128
};

// Each flag in the record is 0 or 1, so multiplying by its constant gives that bit or nothing. A
// rule with icase and ignore_auth, for instance, gives 1 + 128 = 129. One comparison thus also
// catches a flag that was set without being asked for.
unsigned
flagsOf(const refreshpattern *R)
{
    return R->flags.icase * ICASE | R->flags.override_expire * OVERRIDE_EXPIRE |
           R->flags.override_lastmod * OVERRIDE_LASTMOD | R->flags.reload_into_ims * RELOAD_INTO_IMS |
           R->flags.ignore_reload * IGNORE_RELOAD | R->flags.ignore_no_cache * IGNORE_NO_CACHE |
           R->flags.ignore_private * IGNORE_PRIVATE | R->flags.ignore_auth * IGNORE_AUTH;
}

} // namespace

TEST_F(ConfigTest, RefreshPatternLinesGiveTheirRules)
{
    // The file gives minutes and percent, the record holds seconds and a fraction: "1440 20 10080"
    // becomes 86400, 0.2 and 604800. A negative percentage or maximum becomes 0, while a
    // percentage above 100 is kept, 250 giving 2.5. The largest numbers need 64-bit seconds, hence
    // the LL. Option words in the wrong case or misspelt set nothing and do not spoil the line.
    const struct {
        const char *line;
        const char *pattern;
        time_t min, max;        /* seconds */
        double pct;
        unsigned flags;
    } cases[] = {
        {"-i \\.gif$ 1440 20 10080", "\\.gif$", 86400, 604800, 0.2, ICASE},
        {"+i \\.gif$ 1440 20 10080", "\\.gif$", 86400, 604800, 0.2, 0},
        {"-I 0 0 0", "-I", 0, 0, 0.0, 0},      /* only "-i" folds case; "-I" is the pattern */
        {"x 0 33 -5", "x", 0, 0, 0.33, 0},
        {"x -1 -20 1", "x", -60, 60, 0.0, 0},  /* min is kept as given */
        {"x 1 250 2", "x", 60, 120, 2.5, 0},
        {"x 2147483647 2147483647 2147483647", "x", 2147483647LL * 60, 2147483647LL * 60, 21474836.47, 0},
        {"x 0 0 0 override-expire override-lastmod reload-into-ims ignore-reload ignore-no-cache ignore-private "
         "ignore-auth",
         "x", 0, 0, 0.0, 0xfe},
        {"x 0 0 0 ignore-auth", "x", 0, 0, 0.0, IGNORE_AUTH},
        {"x 0 0 0 ignore-private ignore-no-cache", "x", 0, 0, 0.0, IGNORE_PRIVATE | IGNORE_NO_CACHE},
        {"x 0 0 0 reload-into-ims", "x", 0, 0, 0.0, RELOAD_INTO_IMS},
        {"x 0 0 0 Override-Expire override-expired", "x", 0, 0, 0.0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_EQ(parse(std::string("refresh_pattern ") + c.line + "\n"), 0);
        const refreshpattern *R = Config.refresh_pattern;
        ASSERT_NE(R, nullptr);
        // One rule after each read shows that the rules of the case before are gone.
        EXPECT_EQ(R->next, nullptr);
        EXPECT_STREQ(R->pattern, c.pattern);
        EXPECT_EQ(R->min, c.min);
        EXPECT_EQ(R->max, c.max);
        EXPECT_DOUBLE_EQ(R->pct, c.pct);
        EXPECT_EQ(flagsOf(R), c.flags);
    }
}

TEST_F(ConfigTest, RefreshPatternsMatchInFileOrderWithCaseAsAsked)
{
    ASSERT_EQ(parse("refresh_pattern -i \\.GIF$ 1 0 1\n"
                    "refresh_pattern \\.jpg$ 2 0 2\n"
                    "refresh_pattern +i \\.png$ 3 0 3\n"
                    "refresh_pattern ^http:// 4 0 4\n"
                    "refresh_pattern \\.jpg$ 5 0 5\n"),
              0);
    const struct {
        const char *url;
        time_t min;     /* of the rule that matched; -1 none */
    } cases[] = {
        {"http://h/a.gif", 60},
        {"HTTP://H/A.GIF", 60},
        {"http://h/a.jpg", 120},
        {"http://h/A.JPG", 240},    /* case counts without -i: the next rule that matches */
        {"http://h/A.PNG", 240},
        {"http://h/a.png", 180},
        {"ftp://h/A.JPG", -1},
        {"ftp://h/a.jpg", 120},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        const refreshpattern *R = refreshLimits(c.url);
        // No matching rule gives a null pointer, which stands as -1 in the table.
        EXPECT_EQ(R ? R->min : -1, c.min);
    }
}

TEST_F(ConfigTest, RefreshPatternDumpReadsBack)
{
    const std::string lines = "refresh_pattern -i \\.gif$ 1440 20 10080\n"
                              "refresh_pattern +i ^ftp: 1440 33 -5 ignore-auth ignore-reload override-expire\n"
                              "refresh_pattern . 0 20 4320 reload-into-ims foo ignore-private override-lastmod "
                              "ignore-no-cache\n";
    // The dump is a tidied form: "+i" is left out as it changes nothing, -5 shows as the 0 it was
    // stored as, the unknown "foo" is gone, and the options come in the order of the flags instead
    // of that of the line.
    const std::string dumped = "refresh_pattern -i \\.gif$ 1440 20% 10080\n"
                               "refresh_pattern ^ftp: 1440 33% 0 override-expire ignore-reload ignore-auth\n"
                               "refresh_pattern . 0 20% 4320 override-lastmod reload-into-ims ignore-no-cache "
                               "ignore-private\n";
    ASSERT_EQ(parse(lines), 0);
    EXPECT_EQ(refreshDump(dump()), dumped);
    /* the dump is a configuration that gives the same rules: a number's
     * reader stops at the "%" */
    ASSERT_EQ(parse(dumped), 0);
    EXPECT_EQ(refreshDump(dump()), dumped);
    configFreeMemory();
    EXPECT_EQ(Config.refresh_pattern, nullptr);
}

TEST_F(ConfigTest, RefreshPatternOddWordsAreLoggedNotRefused)
{
    LogCapture log(0);
    // "foo" is unknown and gets logged with the pattern of its rule, yet "ignore-auth" after it
    // still counts. The second line has an open bracket, which is no valid expression. Neither
    // makes parse count an unrecognised line.
    ASSERT_EQ(parse("refresh_pattern \\.gif$ 1 2 3 foo ignore-auth\n"
                    "refresh_pattern a(b 1 2 3\n"
                    "refresh_pattern ok 4 5 6\n"),
              0);
    std::string text = log.text();
    EXPECT_NE(text.find("redreshAddToList: Unknown option '\\.gif$': foo\n"), std::string::npos) << text;
    /* the bad expression drops its line only, after naming it; reading goes on */
    size_t where = text.find("tenvo.conf line 2: refresh_pattern a(b 1 2 3\n");
    // The reason follows the line it belongs to, which the comparison of the two positions checks.
    size_t why = text.find("refreshAddToList: Invalid regular expression 'a(b': ");
    ASSERT_NE(where, std::string::npos) << text;
    ASSERT_NE(why, std::string::npos) << text;
    EXPECT_LT(where, why);
    const refreshpattern *R = Config.refresh_pattern;
    ASSERT_NE(R, nullptr);
    EXPECT_STREQ(R->pattern, "\\.gif$");
    EXPECT_EQ(R->flags.ignore_auth, 1u);
    ASSERT_NE(R->next, nullptr);
    EXPECT_STREQ(R->next->pattern, "ok");
    // Exactly two rules are left: the one with the bad expression is not in the list, not even as
    // an empty entry.
    EXPECT_EQ(R->next->next, nullptr);
}

TEST_F(ConfigTest, RefreshPatternRefused)
{
    // The pattern and three numbers are required, and "-i" or "+i" does not count as the pattern.
    // A bare "%" is no number, and 2147483648 is one more than a 32-bit integer holds.
    const char *lines[] = {
        "refresh_pattern",
        "refresh_pattern -i",
        "refresh_pattern +i",
        "refresh_pattern x",
        "refresh_pattern x 1",
        "refresh_pattern x 1 2",
        "refresh_pattern x one 2 3",
        "refresh_pattern x 1 % 3",
        "refresh_pattern x 1 2 2147483648",
    };
    for (const char *line : lines) {
        SCOPED_TRACE(line);
        // In an expression " +i" would mean one or more blanks and then "i", so the plus sign in
        // the quoted line would not be matched. Put in brackets, a character stands for itself.
        std::string quoted;     /* the line as a regular expression */
        for (const char *p = line; *p; ++p)
            quoted += strchr("+%", *p) ? std::string("[") + *p + "]" : std::string(1, *p);
        EXPECT_EXIT(parse(std::string(line) + "\n"), ExitedWithCode(1),
                    "FATAL: Bungled tenvo.conf line 1: " + quoted + "\n");
    }
}

// refresh_nocache_hack is a global that either ignore-reload or reload-into-ims turns on. It must
// be worked out anew at each read, so the reads that set it are each followed by one that must
// clear it, once by a rule without options and once by an empty file.
TEST_F(ConfigTest, ReloadSofteningFollowsTheRulesOfTheLatestRead)
{
    const struct {
        const char *file;
        int hack;
    } reads[] = {
        {"refresh_pattern . 0 20 4320 ignore-reload\n", 1},
        {"refresh_pattern . 0 20 4320\n", 0},   /* no longer left over from the read before */
        {"refresh_pattern . 0 20 4320 reload-into-ims\n", 1},
        {"", 0},
        {"refresh_pattern . 0 20 4320 ignore-no-cache override-expire\n", 0},
    };
    for (const auto &r : reads) {
        SCOPED_TRACE(r.file);
        ASSERT_EQ(parse(r.file), 0);
        EXPECT_EQ(refresh_nocache_hack, r.hack);
    }
}

TEST_F(ConfigTest, OverridingRulesAreWarnedOnceEach)
{
    {
        // The warnings are expected at level 1. The braces end this capture before the second one
        // begins.
        LogCapture log(1);
        // Each option is used by two rules, the middle one having both, so a warning given per
        // rule would show up twice.
        ASSERT_EQ(parse("refresh_pattern a 0 20 1 override-expire\n"
                        "refresh_pattern b 0 20 1 override-expire override-lastmod\n"
                        "refresh_pattern c 0 20 1 override-lastmod\n"),
                  0);
        std::string text = log.text();
        const std::string expire = "WARNING: use of 'override-expire' in 'refresh_pattern' violates HTTP\n";
        const std::string lastmod = "WARNING: use of 'override-lastmod' in 'refresh_pattern' violates HTTP\n";
        size_t e = text.find(expire);
        size_t l = text.find(lastmod);
        ASSERT_NE(e, std::string::npos) << text;
        ASSERT_NE(l, std::string::npos) << text;
        EXPECT_LT(e, l);
        // Searching on from just behind the first find proves that there is no second one.
        EXPECT_EQ(text.find(expire, e + 1), std::string::npos);
        EXPECT_EQ(text.find(lastmod, l + 1), std::string::npos);
    }
    LogCapture log(1);
    // ignore-reload is an option too, but it does not bring up either of these warnings.
    ASSERT_EQ(parse("refresh_pattern a 0 20 1 ignore-reload\n"), 0);
    EXPECT_EQ(log.text().find("violates HTTP"), std::string::npos);
}
