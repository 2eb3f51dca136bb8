/*
 * Feeds short configuration texts to the fixture's parse(), then checks both the value stored in
 * Config and the line the config dump writes back for it. Accepted values mostly sit in tables,
 * one row per spelling, with SCOPED_TRACE naming the row that fails. Refused values go through
 * EXPECT_EXIT, which runs the parse in a child process, so the exit with status 1 does not end the
 * test program and leaves the parent's Config alone. A few tests skip the parser and call a single
 * reader or dump function on data built by hand.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "acl.h"
#include "cache_cf.h"
#include "cf_test.h"
#include "globals.h"
#include "list.h"
#include "util.h"
#include "store_test_util.h"

using ::testing::ExitedWithCode;

namespace {

std::string
dumpText()
{
    ReportEntry e;
    dump_config(e.get());
    return e.text();
}

/* The dump line of one directive, or "" when it is not dumped. */
std::string
dumpLineOf(const std::string &name)
{
    std::string d = dumpText();
    // The trailing space makes the whole directive name match: a longer name that merely begins
    // with the same letters has another character in that place. Only the first matching line is
    // returned, so a directive dumped on several lines needs dumpText() instead.
    std::string key = name + " ";
    for (size_t pos = 0; pos < d.size();) {
        size_t end = d.find('\n', pos);
        std::string line = d.substr(pos, end - pos);
        if (line.compare(0, key.size(), key) == 0)
            return line;
        pos = end + 1;
    }
    return "";
}

} // namespace

/* Times */

TEST_F(ConfigTest, TimeValuesWithUnits)
{
    // Units match in any case and in singular or plural, and a fraction is multiplied out before
    // it is cut to whole seconds: 1.5 hours is 1.5 * 3600 = 5400, while 2.9 seconds becomes 2. A
    // decade is ten of the years used here, so 3 decades is 30 * 31557790 = 946733700. The 68
    // years row, 2145929720, is the last whole year below 2147483647.
    struct Case {
        const char *value;
        time_t seconds;
    } cases[] = {
        {"5 minutes", 300},
        {"1.5 hours", 5400},
        {"2 Fortnights", 2 * 1209600},
        {"1 year", 31557790},
        {"3 decades", 946733700},
        {"2 days", 172800},
        {"1 week", 604800},
        {"1 month", 2592000},
        {"68 years", 2145929720},
        {"-5 seconds", -5},
        {"0 sec", 0},
        {"2.9 seconds", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(parse(std::string("client_lifetime ") + c.value + "\n"), 0);
        EXPECT_EQ(Config.client_lifetime, c.seconds);
        // The dump is in seconds whatever unit the line used, so "1 week" comes back as "604800
        // seconds".
        EXPECT_EQ(dumpLineOf("client_lifetime"), "client_lifetime " + std::to_string(c.seconds) + " seconds");
    }
}

TEST_F(ConfigTest, TimeValuesRefused)
{
    /* 100 years is more seconds than a time setting holds: refused, not wrapped. */
    for (const char *v : {"5 sec", "5 min", "100 years", "-100 years", "abc minutes", "", "1 parsec", "inf seconds", "nan seconds"}) {
        // "5 sec" fails because "sec" is no unit name, although "0 sec" is accepted above: a zero
        // returns before its unit is looked at. 100 years would be 3155779000 seconds, beyond
        // 2147483647.
        SCOPED_TRACE(v);
        std::string line = std::string("client_lifetime ") + v + "\n";
        EXPECT_EXIT(parse(line), ExitedWithCode(1), "Bungled tenvo.conf line 1: client_lifetime");
    }
}

TEST_F(ConfigTest, TimeWithoutUnitWarnsAndZeroReadsNoUnit)
{
    {
        LogCapture log(0);
        EXPECT_EQ(parse("client_lifetime 5\n"), 0);
        EXPECT_EQ(Config.client_lifetime, 5);
        // The number is printed as a floating-point value, hence the six decimals, followed by the
        // unit the directive falls back to.
        EXPECT_NE(log.text().find("WARNING: No units on 'client_lifetime 5', assuming 5.000000 second\n"), std::string::npos);
    }

    // Starts at 1 so that the 0 expected below proves the reader stored something.
    time_t t = 1;
    char *next = nullptr;
    onLine("x 0 minutes", [&] {
        parseTimeLine(&t, "second");
        // Continues the tokenizer where parseTimeLine stopped. Getting "minutes" here shows that
        // the unit after a zero was left unread on the line.
        next = strtok(nullptr, w_space);
    });
    EXPECT_EQ(t, 0);
    ASSERT_NE(next, nullptr);
    EXPECT_STREQ(next, "minutes");

    // The second argument is also the unit of the result: 90 seconds counted in minutes is 1.5,
    // stored as 1.
    onLine("x 90 seconds", [&] { parseTimeLine(&t, "minute"); });
    EXPECT_EQ(t, 1);
    // An unknown fallback unit is fatal even though the line itself is well formed.
    EXPECT_EXIT(onLine("x 5 minutes", [&] { parseTimeLine(&t, "parsec"); }), ExitedWithCode(1), "Bungled");
}

/* Sizes */

TEST_F(ConfigTest, SizeValues)
{
    // The two directives count in different units: quick_abort_min stores kilobytes, cache_mem
    // stores bytes. So 2 MB is stored as 2048 in the first, and 1.5 KB as 1536 in the second.
    // "none" is stored as -1 and dumped as a number. 2147483647 bytes is the largest cache_mem
    // taken.
    struct Case {
        const char *directive;
        const char *value;
        int64_t stored;
        const char *dumped;
    } cases[] = {
        {"quick_abort_min", "2 MB", 2048, "quick_abort_min 2048 KB"},
        {"quick_abort_min", "4 GB", 4194304, "quick_abort_min 4194304 KB"},
        {"quick_abort_min", "none", -1, "quick_abort_min -1 KB"},
        {"quick_abort_min", "-1", -1, "quick_abort_min -1 KB"},
        {"quick_abort_min", "16 kbytes", 16, "quick_abort_min 16 KB"},
        {"quick_abort_min", "1024 bytes", 1, "quick_abort_min 1 KB"},
        {"cache_mem", "1.5 KB", 1536, "cache_mem 1536 bytes"},
        {"cache_mem", "8 MB", 8388608, "cache_mem 8388608 bytes"},
        {"cache_mem", "2147483647 bytes", 2147483647, "cache_mem 2147483647 bytes"},
        {"cache_mem", "1 GB", 1073741824, "cache_mem 1073741824 bytes"},
        {"cache_mem", "0 KB", 0, "cache_mem 0 bytes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.directive) + " " + c.value);
        EXPECT_EQ(parse(std::string(c.directive) + " " + c.value + "\n"), 0);
        // Any row that is not cache_mem is read from quick_abort_min, so a row for a third
        // directive needs a branch of its own here.
        EXPECT_EQ(strcmp(c.directive, "cache_mem") == 0 ? Config.cache_mem : Config.quick_abort_min, c.stored);
        EXPECT_EQ(dumpLineOf(c.directive), c.dumped);
    }
}

TEST_F(ConfigTest, SizeValuesRefused)
{
    // A kilobyte setting takes only whole kilobytes: 1536 bytes would be 1.5 and is refused, not
    // rounded. "none" is matched by exact case, unlike the unit names of times. For cache_mem, 2
    // GB is 2147483648, one byte past the limit accepted in the test before.
    struct Case {
        const char *directive;
        const char *value;
    } cases[] = {
        {"quick_abort_min", "512 bytes"},   /* half a kilobyte */
        {"quick_abort_min", "1536 bytes"},
        {"quick_abort_min", "None"},
        {"quick_abort_min", "5 KiB"},
        {"cache_mem", "2 GB"},              /* beyond a signed 32-bit byte count */
        {"cache_mem", "-3 GB"},
        {"cache_mem", "1 TB"},
        {"cache_mem", "None"},
        {"cache_mem", ""},
    };
    for (const Case &c : cases) {
        std::string line = std::string(c.directive) + " " + c.value + "\n";
        SCOPED_TRACE(line);
        EXPECT_EXIT(parse(line), ExitedWithCode(1), std::string("Bungled tenvo.conf line 1: ") + c.directive);
    }
}

TEST_F(ConfigTest, SizeWithoutUnitWarns)
{
    // A bare number is taken in the directive's own unit, bytes for cache_mem and KB for
    // quick_abort_max, and each such line gets its own warning.
    LogCapture log(0);
    EXPECT_EQ(parse("cache_mem 5\nquick_abort_max 3\n"), 0);
    EXPECT_EQ(Config.cache_mem, 5);
    EXPECT_EQ(Config.quick_abort_max, 3);
    std::string t = log.text();
    EXPECT_NE(t.find("WARNING: No units on 'cache_mem 5', assuming 5.000000 bytes\n"), std::string::npos);
    EXPECT_NE(t.find("WARNING: No units on 'quick_abort_max 3', assuming 3.000000 KB\n"), std::string::npos);
}

/* Words */

TEST_F(ConfigTest, OnOffAndTristate)
{
    // Only "on" and "enable", in any case, switch a setting on. Other words are not refused but
    // read as off, "yes" included. "warn" means -1 to the three-way setting alone; the plain
    // on/off one reads it as 0.
    struct Case {
        const char *word;
        int onoff;
        int tristate;
        const char *tristate_dump;
    } cases[] = {
        {"on", 1, 1, "on"},
        {"ENABLE", 1, 1, "on"},
        {"yes", 0, 0, "off"},
        {"off", 0, 0, "off"},
        {"Warn", 0, -1, "warn"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(parse(std::string("via ") + c.word + "\nrelaxed_header_parser " + c.word + "\n"), 0);
        EXPECT_EQ(Config.via, c.onoff);
        EXPECT_EQ(Config.relaxed_header_parser, c.tristate);
        EXPECT_EQ(dumpLineOf("via"), std::string("via ") + (c.onoff ? "on" : "off"));
        EXPECT_EQ(dumpLineOf("relaxed_header_parser"), std::string("relaxed_header_parser ") + c.tristate_dump);
    }
    // A missing word is an error, where an unknown one is simply off.
    EXPECT_EXIT(parse("via\n"), ExitedWithCode(1), "Bungled tenvo.conf line 1: via");
    EXPECT_EXIT(parse("relaxed_header_parser\n"), ExitedWithCode(1), "Bungled");
}

TEST_F(ConfigTest, UriWhitespace)
{
    struct Case {
        const char *word;
        int value;
        const char *dumped;
    } cases[] = {
        {"Encode", URI_WHITESPACE_ENCODE, "encode"},
        {"strip", URI_WHITESPACE_STRIP, "strip"},
        {"DENY", URI_WHITESPACE_DENY, "deny"},
        {"allow", URI_WHITESPACE_ALLOW, "allow"},
        {"chop", URI_WHITESPACE_CHOP, "chop"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(parse(std::string("uri_whitespace ") + c.word + "\n"), 0);
        EXPECT_EQ(Config.uri_whitespace, c.value);
        EXPECT_EQ(dumpLineOf("uri_whitespace"), std::string("uri_whitespace ") + c.dumped);
    }
    // 99 stands for a value none of the words produces; the dump then falls back to "strip".
    Config.uri_whitespace = 99;
    EXPECT_EQ(dumpLineOf("uri_whitespace"), "uri_whitespace strip");
    // Unlike the on/off settings, this one refuses a word it does not know.
    EXPECT_EXIT(parse("uri_whitespace bogus\n"), ExitedWithCode(1), "Bungled");
    EXPECT_EXIT(parse("uri_whitespace\n"), ExitedWithCode(1), "Bungled");
}

TEST_F(ConfigTest, StringAndEol)
{
    // visible_hostname takes one word, ignores the rest of the line, and a later line replaces the
    // earlier value. debug_options takes everything up to the end of the line: blanks before the
    // value are dropped, those after it are kept.
    EXPECT_EQ(parse("visible_hostname first\nvisible_hostname second extra\n"
                    "debug_options \t ALL,1 33,2  \n"),
              0);
    EXPECT_STREQ(Config.visible_hostname, "second");
    EXPECT_STREQ(Config.debug_options, "ALL,1 33,2  ");
    EXPECT_EQ(dumpLineOf("visible_hostname"), "visible_hostname second");
    // A string that was never set has no dump line at all.
    EXPECT_EQ(dumpLineOf("unique_hostname"), "");
    EXPECT_EXIT(parse("visible_hostname\n"), ExitedWithCode(1), "Bungled tenvo.conf line 1: visible_hostname");
    EXPECT_EXIT(parse("debug_options\n"), ExitedWithCode(1), "Bungled tenvo.conf line 1: debug_options");
    // Blanks alone count as a missing value.
    EXPECT_EXIT(parse("debug_options   \t\n"), ExitedWithCode(1), "Bungled tenvo.conf line 1: debug_options");
}

TEST_F(ConfigTest, IntegersAndShorts)
{
    // The prefix chooses the base: 027 is octal, 2 * 8 + 7 = 23, and 0x10 is hexadecimal, 16. The
    // dump writes decimal in either case. Ports may use the full 16-bit range, 0 and 65535
    // included.
    EXPECT_EQ(parse("umask 027\nminimum_direct_hops 0x10\nicp_port 65535\nhtcp_port 0\n"), 0);
    EXPECT_EQ(Config.umask, 23);
    EXPECT_EQ(Config.minimum_direct_hops, 16);
    EXPECT_EQ(Config.icp_port, 65535);
    EXPECT_EQ(dumpLineOf("umask"), "umask 23");
    EXPECT_EQ(dumpLineOf("icp_port"), "icp_port 65535");
    EXPECT_EQ(dumpLineOf("htcp_port"), "htcp_port 0");
    // One past the port range, a negative port, characters behind the digits, a missing number,
    // and a number too large for a signed 32-bit integer.
    for (const char *line : {"icp_port 65536\n", "icp_port -1\n", "icp_port 12x\n", "umask\n", "umask 3000000000\n"})
        EXPECT_EXIT(parse(line), ExitedWithCode(1), "Bungled") << line;
}

TEST_F(ConfigTest, WordlistsCollectQuotedWordsAcrossLines)
{
    // Quotes keep "b c" together and a backslash keeps the blank in "e f". The line without words
    // adds nothing and does not clear what was collected before it.
    EXPECT_EQ(parse("hostname_aliases a \"b c\" d\nhostname_aliases\nhostname_aliases e\\ f\n"), 0);
    std::vector<std::string> words;
    for (const wordlist *w = Config.hostname_aliases; w; w = w->next)
        words.push_back(w->key);
    EXPECT_EQ(words, (std::vector<std::string>{"a", "b c", "d", "e f"}));
    std::string d = dumpText();
    EXPECT_NE(d.find("hostname_aliases a\nhostname_aliases b c\nhostname_aliases d\nhostname_aliases e f\n"), std::string::npos);
}

TEST_F(ConfigTest, RemovalPolicy)
{
    EXPECT_EQ(dumpLineOf("cache_replacement_policy"), "");
    /* a null directory: the default one would make a heap policy, which refuses "extra" */
    EXPECT_EQ(parse("cache_replacement_policy heap GDSF extra\nmemory_replacement_policy heap LFUDA\n"
                    "memory_replacement_policy lru\ncache_dir null /tmp\n"),
              0);
    ASSERT_NE(Config.cache_replacement_policy, nullptr);
    EXPECT_STREQ(Config.cache_replacement_policy->type, "heap");
    EXPECT_EQ(dumpLineOf("cache_replacement_policy"), "cache_replacement_policy heap GDSF extra");
    /* A second line replaces the first, arguments included. */
    EXPECT_EQ(dumpLineOf("memory_replacement_policy"), "memory_replacement_policy lru");
    // The heap line's LFUDA must not survive as an argument of lru.
    EXPECT_EQ(Config.memory_replacement_policy->args, nullptr);
    EXPECT_EXIT(parse("cache_replacement_policy\n"), ExitedWithCode(1), "Bungled");
}

/* reply_body_max_size */

TEST_F(ConfigTest, BodySizeNeedsAccessLines)
{
    /* An access line naming an ACL no acl line defined is refused. */
    EXPECT_EXIT(parse("reply_body_max_size 1000 allow all\n"), ExitedWithCode(1),
                "Bungled tenvo.conf line 1: reply_body_max_size 1000 allow all");
    EXPECT_EXIT(parse("reply_body_max_size 3000000000 allow all\n"), ExitedWithCode(1), "Bungled");
    EXPECT_EXIT(parse("reply_body_max_size\n"), ExitedWithCode(1), "Bungled");
}

TEST_F(ConfigTest, BodySizeDumpAndRelease)
{
    acl a{};
    strcpy(a.name, "lan");
    acl b{};
    strcpy(b.name, "big");
    // The chain is linked from the tail forwards: la points to lb, and allow_line to deny_line.
    // The first member of an acl_list is 1 for a plain name and 0 for a negated one, which the
    // dump marks with "!".
    acl_list lb{0, &b, nullptr};
    acl_list la{1, &a, &lb};
    acl_access deny_line{0, nullptr, nullptr, nullptr};
    acl_access allow_line{1, &la, nullptr, &deny_line};

    // The check returns 1 for an empty list and 0 once it holds an entry, even one without access
    // lines.
    EXPECT_EQ(check_null_body_size_t(Config.reply_body_max_size), 1);
    body_size first{};
    first.maxsize = 1024;
    first.access_list = nullptr;
    body_size second{};
    second.maxsize = 0;
    second.access_list = &allow_line;
    dlinkAddTail(&first, &first.node, &Config.reply_body_max_size);
    dlinkAddTail(&second, &second.node, &Config.reply_body_max_size);
    EXPECT_EQ(check_null_body_size_t(Config.reply_body_max_size), 0);

    ReportEntry e;
    dump_body_size_t(e.get(), "reply_body_max_size", Config.reply_body_max_size);
    // The first entry has no access lines and so prints nothing, not even its 1024. The second
    // prints its size once per access line; the deny line has no ACL names to add.
    EXPECT_EQ(e.text(), "reply_body_max_size 0 Allow lan !big\nreply_body_max_size 0 Deny\n");
    // The linked records live on this function's stack, so the list has to be emptied before they
    // go out of scope.
    Config.reply_body_max_size = dlink_list{};
}
