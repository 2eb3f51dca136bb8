/*
 * "auth_param" lines: the scheme word finds its scheme, the scheme reads
 * its parameter, the dump reads back, and a reread keeps what it does not
 * repeat.
 */
#include "cf_test.h"

#include "authenticate.h"

namespace {

// The spellings here differ on purpose from what the dump writes: BASIC in capitals, a lifetime in
// hours and a mixed-case CaseSensitive. Comparing with full_dump therefore checks how values are
// stored as well as that they are kept.
const char *const full =
    "auth_param basic program /bin/true -x\n"
    "auth_param basic realm Two Words\n"
    "auth_param BASIC children 3\n"
    "auth_param basic concurrency 2\n"
    "auth_param basic credentialsttl 2 hours\n"
    "auth_param basic CaseSensitive on\n"
    "auth_param basic blankpassword on\n";

// The form full is dumped in: 2 hours becomes 2 * 3600 = 7200 seconds, and the scheme and
// parameter names come out in lower case. It is compared as one string, so the order of the lines
// counts too.
const char *const full_dump =
    "auth_param basic program /bin/true -x\n"
    "auth_param basic realm Two Words\n"
    "auth_param basic children 3\n"
    "auth_param basic concurrency 2\n"
    "auth_param basic credentialsttl 7200 seconds\n"
    "auth_param basic casesensitive on\n"
    "auth_param basic blankpassword on\n";

} // namespace

TEST_F(ConfigTest, AuthParamDumpsEveryParameterAndReadsBack)
{
    EXPECT_EQ(parse(full), 0);
    std::string first = linesOf(dump(), {"auth_param"});
    EXPECT_EQ(first, full_dump);
    // Freed first, so that the second dump rests on the dumped text and not on values left by the
    // first read.
    configFreeMemory();
    EXPECT_EQ(parse(first), 0);
    EXPECT_EQ(linesOf(dump(), {"auth_param"}), full_dump);
}

TEST_F(ConfigTest, AuthParamLinesLoggedAndIgnored)
{
    struct Case {
        const char *config;
        const char *logged;
    };
    const Case cases[] = {
        {"auth_param digest realm x\n", "Parsing Config File: Unknown authentication scheme 'digest'."},
        {"auth_param basic nosuch 1\n", "unrecognised basic auth scheme parameter 'nosuch'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.config);
        // A new capture for each case keeps a message logged by one case from satisfying the next.
        LogCapture log(1);
        // The result is still 0: a line that is only logged does not count as a parse error.
        EXPECT_EQ(parse(c.config), 0);
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
        configFreeMemory();
    }
    /* the unknown scheme configured nothing */
    EXPECT_EQ(parse("auth_param digest realm x\n"), 0);
    EXPECT_EQ(linesOf(dump(), {"auth_param"}), "");
}

TEST_F(ConfigTest, AuthParamLinesRefused)
{
    struct Case {
        const char *config;
        const char *message;
    };
    const Case cases[] = {
        {"auth_param basic\n", "Bungled .*tenvo.conf line 1: auth_param basic"},
        {"auth_param\n", "Bungled .*tenvo.conf line 1: auth_param"},
        /* a scheme without helpers, or without a program, cannot serve proxy_auth */
        {"auth_param basic program /bin/true\nauth_param basic children 0\nacl p proxy_auth REQUIRED\n",
         "Invalid Proxy Auth ACL 'acl p proxy_auth REQUIRED' because no authentication schemes are fully configured\\."},
        {"auth_param basic realm r\nacl p proxy_auth_regex ^a\n",
         "Invalid Proxy Auth ACL 'acl p proxy_auth_regex \\^a' because no authentication schemes are fully configured\\."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.config);
        // The statement runs in a child process, so neither the exit nor the changed
        // opt_debug_stderr reaches the next case. The message is matched as a regular expression,
        // which is why the table escapes the dot and the caret.
        EXPECT_EXIT(
            {
                opt_debug_stderr = 0;
                parse(c.config);
            },
            testing::ExitedWithCode(1), c.message);
    }
}

TEST_F(ConfigTest, AuthParamSurvivesARereadThatDoesNotRepeatIt)
{
    EXPECT_EQ(parse(full), 0);
    // The flag is raised around the second parse only, which makes that one a reread.
    reconfiguring = 1;
    EXPECT_EQ(parse("auth_param basic realm Other\n"), 0);
    reconfiguring = 0;
    std::string expected = full_dump;
    // The 9 is the length of "Two Words". Only the realm changes; the other six lines must come
    // through the reread as they were.
    expected.replace(expected.find("Two Words"), 9, "Other");
    EXPECT_EQ(linesOf(dump(), {"auth_param"}), expected);
}
