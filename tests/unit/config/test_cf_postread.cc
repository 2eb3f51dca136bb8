#include "cf_test.h"

#include "tools.h"

TEST_F(ConfigTest, AnnouncePeriodTurnsAnnouncingOnOrOff)
{
    EXPECT_EQ(parse("\n"), 0);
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
    EXPECT_EQ(Config.append_domain_len, 8u);
    EXPECT_EQ(parse("\n"), 0);
    EXPECT_EQ(Config.append_domain_len, 0u);
}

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
    EXPECT_EXIT(parse("maximum_object_size 4 GB\n"), testing::ExitedWithCode(1), "Bungled");
    LogCapture log(0);
    EXPECT_EQ(parse("negative_dns_ttl 0 seconds\npositive_dns_ttl 0 seconds\n"
                    "maximum_object_size 2147450880 bytes\n"),
              0);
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
    EXPECT_EQ(std::string(ThisCache), std::string("u.test:3129 (") + full_appname_string + ")");
    EXPECT_EQ(std::string(ThisCache2), std::string(" u.test:3129 (") + full_appname_string + ")");
    EXPECT_EQ(parse("http_port 3130\nhttpd_suppress_version_string on\n"), 0);
    EXPECT_STREQ(ThisCache, "config.test:3130 (tenvo)");
    EXPECT_STREQ(visible_appname_string, "tenvo");
    EXPECT_EQ(parse("via off\n"), 0);
    EXPECT_STREQ(visible_appname_string, full_appname_string);
    EXPECT_STREQ(ThisCache, "") << "no port, no banner";
}
