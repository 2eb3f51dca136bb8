/*
 * Checks the settings that are settled by looking at a configuration as a whole: values derived
 * from others, values corrected with a warning, required paths, and access lists that get a
 * default when empty. The tests hand a text to the fixture's parse and then look at Config, at
 * globals such as ThisCache, or at the messages a LogCapture has gathered. Fatal cases run in a
 * child process, so the same test can go on with further reads. Several reads in one test show
 * that nothing derived is left over from the read before.
 */
#include "cf_test.h"

#include "acl.h"
#include "tools.h"

TEST_F(ConfigTest, AnnouncePeriodTurnsAnnouncingOnOrOff)
{
    EXPECT_EQ(parse("\n"), 0);
    // The default is 365 days, 365 * 86400 = 31536000 seconds, and leaves announcing off; naming
    // an hour turns it on. There is no directive for the switch in either text: it follows from
    // the period.
    EXPECT_EQ(Config.announce_period, 31536000);
    EXPECT_EQ(Config.onoff_announce, 0);
    EXPECT_EQ(parse("announce_period 1 hour\n"), 0);
    EXPECT_EQ(Config.announce_period, 3600);
    EXPECT_EQ(Config.onoff_announce, 1);
}

TEST_F(ConfigTest, AppendDomainMustBeginWithADot)
{
    EXPECT_DEATH(parse("append_domain example\n"), "FATAL: append_domain must begin with a '.'");
    EXPECT_EQ(parse("append_domain .example\n"), 0);
    // The length counts the dot: ".example" is 1 + 7 = 8 characters. It has to fall back to 0 when
    // a later read has no domain.
    EXPECT_EQ(Config.append_domain_len, 8u);
    EXPECT_EQ(parse("\n"), 0);
    EXPECT_EQ(Config.append_domain_len, 0u);
}

// The two ends are treated differently: 11 is over the limit and fatal, while 0 is raised to 1
// with a warning and the read succeeds.
TEST_F(ConfigTest, AddressTriesAreBounded)
{
    EXPECT_DEATH(parse("maximum_single_addr_tries 11\n"), "FATAL: maximum_single_addr_tries cannot be larger than 10");
    LogCapture log(0);
    EXPECT_EQ(parse("maximum_single_addr_tries 0\n"), 0);
    EXPECT_EQ(Config.maximum_single_addr_tries, 1);
    EXPECT_NE(log.text().find("WARNING: resetting 'maximum_single_addr_tries to 1\n"), std::string::npos);
}

TEST_F(ConfigTest, DnsTimesAndObjectSizesAreCorrected)
{
    // 4 GB is 4294967296 bytes, more than a 32-bit integer holds, so the line itself is refused
    // before there is a value to correct.
    EXPECT_EXIT(parse("maximum_object_size 4 GB\n"), testing::ExitedWithCode(1), "Bungled");
    LogCapture log(0);
    // 2147450880 is 2^31 - 32768: it still fits 32 bits, so the line is read, but it lies above
    // the cap of 2^31 - 65536 = 2147418112, which is the 2097088 KB of the notice.
    EXPECT_EQ(parse("negative_dns_ttl 0 seconds\npositive_dns_ttl 0 seconds\n"
                    "maximum_object_size 2147450880 bytes\n"),
              0);
    // The order of the corrections matters: the negative time goes from 0 to 1 first, and the
    // positive time is then held against the corrected value.
    EXPECT_EQ(Config.negative_dns_ttl, 1);
    EXPECT_EQ(Config.positive_dns_ttl, 1) << "the positive time rises to the negative one";
    EXPECT_EQ(Config.maximum_object_size, 2147418112);
    std::string text = log.text();
    EXPECT_NE(text.find("WARNING: resetting negative_dns_ttl to 1 second\n"), std::string::npos);
    EXPECT_NE(text.find("NOTICE: maximum_object_size limited to 2097088 KB due to hardware limitations\n"),
              std::string::npos);
}

TEST_F(ConfigTest, BannerTextsNameThisCache)
{
    EXPECT_EQ(parse("http_port 127.0.0.1:3129\nvisible_hostname proxy.test\nunique_hostname u.test\n"), 0);
    // The unique name wins over the visible one, and the port comes from the http_port line.
    // ThisCache2 is the same text with a blank in front.
    EXPECT_EQ(std::string(ThisCache), std::string("u.test:3129 (") + full_appname_string + ")");
    EXPECT_EQ(std::string(ThisCache2), std::string(" u.test:3129 (") + full_appname_string + ")");
    EXPECT_EQ(parse("http_port 3130\nhttpd_suppress_version_string on\n"), 0);
    // With no unique name given, the visible one is used, here the one the fixture supplies.
    // Suppressing the version shortens the name in brackets as well.
    EXPECT_STREQ(ThisCache, "config.test:3130 (tenvo)");
    EXPECT_STREQ(visible_appname_string, "tenvo");
    // Suppression was not asked for in this read, so the full name must be back.
    EXPECT_EQ(parse("via off\n"), 0);
    EXPECT_STREQ(visible_appname_string, full_appname_string);
    EXPECT_STREQ(ThisCache, "") << "no port, no banner";
}

TEST_F(ConfigTest, WaisRelayBelongsToTheReadThatNamesIt)
{
    // Two directives, host and port, together make one peer record, and that record has no name.
    EXPECT_EQ(parse("wais_relay_host relay.test\nwais_relay_port 8001\n"), 0);
    ASSERT_NE(Config.wais_relay_peer, nullptr);
    EXPECT_STREQ(Config.wais_relay_peer->host, "relay.test");
    EXPECT_EQ(Config.wais_relay_peer->http_port, 8001);
    EXPECT_EQ(Config.wais_relay_peer->name, nullptr);
    /* a later read without the relay must not keep forwarding to it */
    configFreeMemory();
    EXPECT_EQ(parse("\n"), 0);
    EXPECT_EQ(Config.wais_relay_peer, nullptr);
}

// What counts is that http_access names an ACL of method PURGE, not whether it allows or denies:
// the "deny purge" line also gives 1. An ACL of another method, or a PURGE ACL used elsewhere,
// gives 0.
TEST_F(ConfigTest, PurgeIsAcceptedOnlyWhenHttpAccessNamesIt)
{
    const struct {
        const char *text;
        int purge;
    } cases[] = {
        {"\n", 0},
        {"acl get method GET\nhttp_access allow get\n", 0},
        {"acl purge method PURGE\nhttp_access deny purge\n", 1},
        /* defined but used by another list only */
        {"acl purge method PURGE\nicp_access deny purge\n", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Each case starts from a released configuration, so its result comes from its own lines
        // and not from ACLs of the case before.
        configFreeMemory();
        EXPECT_EQ(parse(c.text), 0);
        EXPECT_EQ(Config2.onoff.enable_purge, c.purge);
    }
}

TEST_F(ConfigTest, MaxconnAclsWarnWithoutTheClientDatabase)
{
    LogCapture log(0);
    // "client_db off" comes after the ACLs, so the warnings can be right only if the check waits
    // for the end of the file.
    EXPECT_EQ(parse("acl few maxconn 2\nacl many maxconn 20\nclient_db off\n"), 0);
    const std::string text = log.text();
    const size_t few = text.find("WARNING: 'maxconn' ACL (few) won't work with client_db disabled\n");
    const size_t many = text.find("WARNING: 'maxconn' ACL (many) won't work with client_db disabled\n");
    ASSERT_NE(few, std::string::npos) << text;
    ASSERT_NE(many, std::string::npos) << text;
    EXPECT_LT(few, many) << "in definition order";
    configFreeMemory();
    // A second capture, so that the warnings of the first read, still held in log, do not count
    // here.
    LogCapture quiet(0);
    EXPECT_EQ(parse("acl few maxconn 2\n"), 0);
    EXPECT_EQ(quiet.text().find("'maxconn' ACL"), std::string::npos);
}

TEST_F(ConfigTest, RequiredPathsAreCheckedInOrder)
{
    // Has the fixture leave the path checks on, which this test is about.
    check_paths = true;
    const std::string present = dir;   /* exists */
    const std::string missing = dir + "/missing";
    // Writes the three path directives with the given values, and further lines after them. Where
    // several paths are missing, the message shows which is looked at first: MIME table, unlinkd,
    // rewriter, then icons, although the rewriter's line is the last in the file.
    auto config = [&](const std::string &mime, const std::string &unlinkd, const std::string &icons,
                      const std::string &extra = "") {
        return "mime_table " + mime + "\nunlinkd_program " + unlinkd + "\nicon_directory " + icons + "\n" + extra;
    };
    EXPECT_EQ(parse(config(present, present, present)), 0);
    EXPECT_DEATH(parse(config(missing, missing, missing)), "FATAL: MIME Config Table " + missing);
    EXPECT_DEATH(parse(config(present, missing, missing)), "FATAL: unlinkd_program " + missing);
    EXPECT_DEATH(parse(config(present, present, missing, "url_rewrite_program " + missing + " -x\n")),
                 "FATAL: url_rewrite_program " + missing);
    EXPECT_DEATH(parse(config(present, present, missing)), "FATAL: Icon Directory " + missing);
    /* a rewriter without children is dropped before its path is looked at */
    configFreeMemory();
    EXPECT_EQ(parse(config(present, present, present, "url_rewrite_program " + missing + "\nurl_rewrite_children 0\n")), 0);
    EXPECT_EQ(Config.url_rewrite_program, nullptr);
}

TEST_F(ConfigTest, EmptyAccessListsFailClosedOverAll)
{
    // Keeps the fixture from defining "all", so the first text has no such ACL.
    define_all = false;
    /* without an ACL named "all" the default "http_access deny all" cannot be
     * read; it counts as the line after the default cache_dir line */
    EXPECT_EXIT(parse("visible_hostname v.test\n"), testing::ExitedWithCode(1),
                "FATAL: Bungled tenvo.conf line 3: http_access deny all");
    EXPECT_EQ(parse("acl all src 0.0.0.0/0.0.0.0\nacl lan src 10.0.0.0/8\nhttp_access allow lan\n"), 0);
    ASSERT_NE(Config.http_access, nullptr);
    EXPECT_EQ(Config.http_access->next, nullptr) << "one line of its own keeps the default out";
    EXPECT_EQ(Config.http_access->allow, 1);
    // No line gives these two lists, so they are filled in: icp_access denies, whereas
    // http_reply_access allows.
    ASSERT_NE(Config.icp_access, nullptr);
    EXPECT_EQ(Config.icp_access->allow, 0);
    ASSERT_NE(Config.http_reply_access, nullptr);
    EXPECT_EQ(Config.http_reply_access->allow, 1);
}
