/*
 * Address, outgoing TOS and address rules, cache manager passwords: what a
 * line stores, what the "config" report writes back, and the lines that are
 * refused.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>

#include "acl.h"
#include "cf_test.h"

using ::testing::ExitedWithCode;

TEST_F(ConfigTest, AddressesReadAndDumpAsDottedQuads)
{
    // An empty configuration stores the defaults. The unset outgoing address and the client mask
    // are all ones, the router address all zeros, and each is dumped as an ordinary address.
    ASSERT_EQ(parse(""), 0);
    EXPECT_EQ(linesOf(dump(), "udp_outgoing_address"), "udp_outgoing_address 255.255.255.255\n");
    EXPECT_EQ(linesOf(dump(), "client_netmask"), "client_netmask 255.255.255.255\n");
    EXPECT_EQ(linesOf(dump(), "wccp_router"), "wccp_router 0.0.0.0\n");

    ASSERT_EQ(parse("udp_incoming_address 127.0.0.7\n"
                    "client_netmask 255.255.255.0\n"
                    "snmp_outgoing_address 10.20.30.40\n"),
              0);
    // inet_addr() gives network byte order, which is also how s_addr holds the address.
    EXPECT_EQ(Config.udp_incoming_address.s_addr, inet_addr("127.0.0.7"));
    EXPECT_EQ(Config.client_netmask.s_addr, inet_addr("255.255.255.0"));
    std::string first = dump();
    EXPECT_EQ(linesOf(first, "udp_incoming_address"), "udp_incoming_address 127.0.0.7\n");
    EXPECT_EQ(linesOf(first, "client_netmask"), "client_netmask 255.255.255.0\n");
    EXPECT_EQ(linesOf(first, "snmp_outgoing_address"), "snmp_outgoing_address 10.20.30.40\n");
    /* A later line replaces the earlier one. */
    ASSERT_EQ(parse("wccp_address 127.0.0.1\nwccp_address 127.0.0.2\n"), 0);
    EXPECT_EQ(linesOf(dump(), "wccp_address"), "wccp_address 127.0.0.2\n");
    /* A reread without the line falls back to the default. */
    ASSERT_EQ(parse(""), 0);
    EXPECT_EQ(linesOf(dump(), "wccp_address"), "wccp_address 0.0.0.0\n");
}

TEST_F(ConfigTest, ValueLinesRefused)
{
    const char *const lines[] = {
        "udp_incoming_address",
        "wccp2_address   ",
        "tcp_outgoing_address",
        "tcp_outgoing_tos",
        "tcp_outgoing_tos 16",          /* no prefix */
        "tcp_outgoing_tos 0X10",        /* capital X */
        "tcp_outgoing_tos 0x",          /* no digits */
        "tcp_outgoing_tos 0x1g",        /* something behind the digits */
        "tcp_outgoing_tos 0x100",       /* above 0xff */
        "tcp_outgoing_tos 0x-1",        /* a sign is no hexadecimal digit */
        "tcp_outgoing_tos 0x+1",
        "tcp_outgoing_tos 0x 1",
        "tcp_outgoing_tos 0x10000000000000000",
        "tcp_outgoing_dscp 0x-80",
        "tcp_outgoing_ds 0x1ff",
        "cachemgr_passwd",
    };
    for (const char *line : lines) {
        SCOPED_TRACE(line);
        // The message repeats the line unchanged, trailing blanks included. The expected text goes
        // through literally() because EXPECT_EXIT takes a pattern, in which the "+" and "." of
        // these lines would be operators.
        EXPECT_EXIT(parse(std::string(line) + "\n"), ExitedWithCode(1),
                    literally(std::string("Bungled tenvo.conf line 1: ") + line + "\n"));
    }
}

/*
 * The outgoing rules' dump forms, over lists built here: reading such a
 * line needs ACL names, which the access-control module reads.
 */
TEST_F(ConfigTest, OutgoingRulesDumpValueAndAclNames)
{
    acl lan{};
    snprintf(lan.name, sizeof(lan.name), "%s", "lan");
    acl office{};
    snprintf(office.name, sizeof(office.name), "%s", "office");
    // The 0 in front negates a name and the 1 does not, so this chain is dumped as "!lan office".
    acl_list second{1, &office, nullptr};
    acl_list first{0, &lan, &second};
    acl_list plain{1, &lan, nullptr};

    // Each rule points to the next, so the last one is declared first and the dump starts at high.
    // A TOS of 0 is written as "none" and an address of 0 as "autoselect"; neither rule has ACLs,
    // so no names follow.
    acl_tos none{nullptr, nullptr, 0};
    acl_tos low{&none, &plain, 0x10};
    acl_tos high{&low, &first, 0xff};
    acl_address any{};
    any.addr.s_addr = 0;
    acl_address one{&any, &first, {}};
    one.addr.s_addr = inet_addr("127.0.0.9");

    // The dump functions are handed the lists directly, so Config never refers to these stack
    // records.
    ReportEntry e;
    dump_acl_tos(e.get(), "tcp_outgoing_tos", &high);
    dump_acl_address(e.get(), "tcp_outgoing_address", &one);
    EXPECT_EQ(e.text(), "tcp_outgoing_tos 0xFF !lan office\n"
                        "tcp_outgoing_tos 0x10 lan\n"
                        "tcp_outgoing_tos none\n"
                        "tcp_outgoing_address 127.0.0.9 !lan office\n"
                        "tcp_outgoing_address autoselect\n");
}

/* Read from lines, now that ACL names are read, and read back from the dump. */
TEST_F(ConfigTest, OutgoingRulesReadWithTheirAclsAndReadBack)
{
    // The acl lines come first because a rule can name only an ACL that is already defined.
    const std::string acls = "acl lan src 10.0.0.0/8\nacl office src 192.168.1.0/24\n";
    ASSERT_EQ(parse(acls + "tcp_outgoing_tos 0x10 lan\n"
                           "tcp_outgoing_dscp 0xff !lan office\n"
                           "tcp_outgoing_address 127.0.0.9 !lan office\n"),
              0);
    // Both spellings are dumped under tcp_outgoing_tos, in the order they were read, with the
    // digits in upper case: "dscp 0xff" becomes "tos 0xFF".
    const std::string tos = "tcp_outgoing_tos 0x10 lan\n"
                            "tcp_outgoing_tos 0xFF !lan office\n";
    const std::string address = "tcp_outgoing_address 127.0.0.9 !lan office\n";
    EXPECT_EQ(linesOf(dump(), "tcp_outgoing_tos"), tos);
    EXPECT_EQ(linesOf(dump(), "tcp_outgoing_address"), address);
    // The dump is parsed as configuration and must give the same dump again.
    ASSERT_EQ(parse(acls + tos + address), 0);
    EXPECT_EQ(linesOf(dump(), "tcp_outgoing_tos"), tos);
    EXPECT_EQ(linesOf(dump(), "tcp_outgoing_address"), address);
    /* a rule naming an ACL nobody defined stops the read */
    EXPECT_EXIT(parse("tcp_outgoing_tos 0x10 nosuch\n"), ExitedWithCode(1),
                literally("Bungled tenvo.conf line 1: tcp_outgoing_tos 0x10 nosuch\n"));
}

TEST_F(ConfigTest, CachemgrPasswordsAreMaskedAndReadBack)
{
    LogCapture log(10);
    ASSERT_EQ(parse("cachemgr_passwd hunter2 info menu\n"
                    "cachemgr_passwd none shutdown\n"
                    "cachemgr_passwd disable config\n"
                    "cachemgr_passwd s3cret info\n"
                    "cachemgr_passwd lonely\n"),
              0);
    std::string t = log.text();
    // The passwords must not show up in the captured log, whatever else it says about these lines.
    EXPECT_EQ(t.find("hunter2"), std::string::npos) << t;
    EXPECT_EQ(t.find("s3cret"), std::string::npos) << t;
    EXPECT_NE(t.find("WARNING: action 'info' (line 4) already has a password\n"), std::string::npos) << t;
    EXPECT_EQ(t.find("action 'menu'"), std::string::npos) << t;

    ASSERT_NE(Config.cachemgr_passwd, nullptr);
    // The list keeps the order of the lines, so its head is the first password.
    EXPECT_STREQ(Config.cachemgr_passwd->passwd, "hunter2");
    // "none" and "disable" are keywords and are shown as they are. Any other password becomes ten
    // X characters, so its length is not shown either: "hunter2" has seven. A password without
    // actions still gets its line.
    const std::string expected = "cachemgr_passwd XXXXXXXXXX info menu\n"
                                 "cachemgr_passwd none shutdown\n"
                                 "cachemgr_passwd disable config\n"
                                 "cachemgr_passwd XXXXXXXXXX info\n"
                                 "cachemgr_passwd XXXXXXXXXX\n";
    std::string got = linesOf(dump(), "cachemgr_passwd");
    EXPECT_EQ(got, expected);
    /* Read back: the same lines, the mask now being the password. */
    ASSERT_EQ(parse(got), 0);
    EXPECT_EQ(linesOf(dump(), "cachemgr_passwd"), expected);
    EXPECT_STREQ(Config.cachemgr_passwd->passwd, "XXXXXXXXXX");
    // A reread without the lines has to drop the list built by the previous read.
    ASSERT_EQ(parse(""), 0);
    EXPECT_EQ(Config.cachemgr_passwd, nullptr);
}

TEST_F(ConfigTest, WaisRelayHostDoesNotOutliveItsLine)
{
    ASSERT_EQ(parse("wais_relay_host wais.example\nwais_relay_port 8000\n"), 0);
    // The host is a string pointer and the port a number, so a reread without their lines must
    // return them to null and 0; an unset host also has no dump line.
    EXPECT_STREQ(Config.wais_relay_host, "wais.example");
    ASSERT_EQ(parse(""), 0);
    EXPECT_EQ(Config.wais_relay_host, nullptr);
    EXPECT_EQ(Config.wais_relay_port, 0);
    EXPECT_EQ(linesOf(dump(), "wais_relay_host"), "");
}
