/*
 * "cache_peer" lines and the lines that add domains and types to a peer:
 * what they store, the report that writes them back, the refusals, and the
 * passwords of "login=" kept out of reports and logs.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "acl.h"
#include "cf_test.h"
#include "neighbors.h"

using ::testing::ExitedWithCode;

namespace {

// Narrows a dump to the peer lines these tests compare. cache_peer_access lines are not in the
// list, so a test about them has to look at the text itself.
std::string
peerLines(const std::string &dump)
{
    return linesOf(dump, {"cache_peer", "cache_peer_domain", "neighbor_type_domain"});
}

} // namespace

TEST_F(ConfigTest, PeerLineDefaults)
{
    // An ICP port of 0 is accepted, whereas an HTTP port of 0 is among the refused lines further
    // down.
    ASSERT_EQ(parse("cache_peer p.example parent 8080 0\n"), 0);
    peer *p = Config.cache_peer;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->next, nullptr);
    EXPECT_EQ(Config.npeers, 1);
    EXPECT_STREQ(p->host, "p.example");
    // Without name= the host doubles as the name, and the name is what the other directives use to
    // find the peer.
    EXPECT_STREQ(p->name, "p.example");
    EXPECT_EQ(p->type, PEER_PARENT);
    EXPECT_EQ(p->http_port, 8080);
    EXPECT_EQ(p->icp.port, 0);
    EXPECT_EQ(p->icp.version, 2);
    EXPECT_EQ(p->weight, 1);
    EXPECT_EQ(p->tcp_up, 10);
    EXPECT_EQ(p->test_fd, -1);
    EXPECT_EQ(p->stats.logged_state, 1);
    EXPECT_EQ(p->monitor.state, 1);
    EXPECT_EQ(p->monitor.interval, 300);
    // The field has three values: 1 for on, 0 for off and -1 when the line does not say. With -1
    // the dump writes no connection-auth option.
    EXPECT_EQ(p->connection_auth, -1);
    EXPECT_EQ(p->front_end_https, 0);
    EXPECT_EQ(p->login, nullptr);
    PeerOptions none{};
    // Comparing the whole structure with a zeroed one checks all the option flags together, so a
    // flag that became set by default would fail here without being named.
    EXPECT_EQ(memcmp(&p->options, &none, sizeof(none)), 0);
    // Reading an empty configuration must drop the old peer and also bring the count back to 0, or
    // the next read would count from the wrong start.
    ASSERT_EQ(parse(""), 0);
    EXPECT_EQ(Config.cache_peer, nullptr);
    EXPECT_EQ(Config.npeers, 0);
}

TEST_F(ConfigTest, PeerOptions)
{
    // The three peers share out the options so that different forms of one option can be seen side
    // by side, such as front-end-https with and without a value. PROXY-ONLY shows that this word
    // is read in any case; ssl is not, as the refused "SSL" line shows.
    ASSERT_EQ(parse("cache_peer a.example parent 3128 3130 ttl=300 weight=0 PROXY-ONLY monitorsize=100 "
                    "monitorurl=/probe htcp-oldtenvo carp front-end-https=auto connection-auth=off "
                    "login=a%20b:c forceddomain=f.example monitorinterval=60 monitortimeout=5\n"
                    "cache_peer b.example sibling 3128 3130 ttl=-1 weight=7 monitorsize=100-200 "
                    "front-end-https connection-auth=on max-conn=4 connect-timeout=9 forceddomain=\n"
                    "cache_peer c.example multicast 3128 3130 monitorsize=100,200 name=cee ssl\n"),
              0);
    peer *a = Config.cache_peer;
    ASSERT_NE(a, nullptr);
    // The ttl is held within 0 to 128 and not refused: 300 becomes 128 here, and -1 becomes 0 for
    // the next peer.
    EXPECT_EQ(a->mcast.ttl, 128);
    // A weight of 0 is raised to 1.
    EXPECT_EQ(a->weight, 1);
    EXPECT_TRUE(a->options.proxy_only);
    EXPECT_EQ(a->monitor.min, 100);
    // A single size sets only the minimum and leaves the maximum at -1. The forms 100-200 and
    // 100,200 set both.
    EXPECT_EQ(a->monitor.max, -1);
    // A monitorurl that is only a path is completed with the peer's own host and HTTP port. A full
    // URL is kept as given, as the p.example line of PeerDumpReadsBack shows.
    EXPECT_STREQ(a->monitor.url, "http://a.example:3128/probe");
    // The line gives only htcp-oldtenvo, which has to switch on plain htcp as well.
    EXPECT_TRUE(a->options.htcp);
    EXPECT_TRUE(a->options.htcp_oldtenvo);
    EXPECT_TRUE(a->options.carp);
    // Here -1 stands for auto, unlike in connection_auth, where it means not set.
    EXPECT_EQ(a->front_end_https, -1);
    EXPECT_EQ(a->connection_auth, 0);
    // The login is stored with its escapes decoded, %20 being a blank.
    EXPECT_STREQ(a->login, "a b:c");
    EXPECT_STREQ(a->domain, "f.example");
    EXPECT_EQ(a->monitor.interval, 60);
    EXPECT_EQ(a->monitor.timeout, 5);
    peer *b = a->next;
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->type, PEER_SIBLING);
    EXPECT_EQ(b->mcast.ttl, 0);
    EXPECT_EQ(b->weight, 7);
    EXPECT_EQ(b->monitor.min, 100);
    EXPECT_EQ(b->monitor.max, 200);
    EXPECT_EQ(b->front_end_https, 1);
    EXPECT_EQ(b->connection_auth, 1);
    EXPECT_EQ(b->max_conn, 4);
    EXPECT_EQ(b->connect_timeout, 9);
    // An empty forceddomain= is accepted and leaves no domain, while an empty name= is refused.
    EXPECT_EQ(b->domain, nullptr);
    peer *c = b->next;
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->type, PEER_MULTICAST);
    // The line asks for neither of these two options; being multicast is what sets them.
    EXPECT_TRUE(c->options.no_digest);
    EXPECT_TRUE(c->options.no_netdb_exchange);
    EXPECT_EQ(c->monitor.max, 200);
    EXPECT_STREQ(c->name, "cee");
    EXPECT_STREQ(c->host, "c.example");
    EXPECT_EQ(c->use_ssl, 1);
    EXPECT_NE(c->sslContext, nullptr);
    EXPECT_EQ(Config.npeers, 3);
    // Peers are found by name without regard to case, so "CEE" finds the peer named cee.
    EXPECT_EQ(peerFindByName("CEE"), c);
}

TEST_F(ConfigTest, PeerLinesRefused)
{
    // Besides missing arguments, the list covers values out of range (HTTP ports 0 and 70000, ICP
    // port -1), text where a number is needed, options with nothing after the equals sign, and an
    // option known only in lower case.
    const char *const lines[] = {
        "cache_peer",
        "cache_peer p.example",
        "cache_peer p.example parent",
        "cache_peer p.example parent 3128",
        "cache_peer p.example parent 0 3130",
        "cache_peer p.example parent 70000 3130",
        "cache_peer p.example parent 3128 -1",
        "cache_peer p.example parent 3128 x",
        "cache_peer p.example parent 3128 3130 SSL",
        "cache_peer p.example parent 3128 3130 bogus",
        "cache_peer p.example parent 3128 3130 weight=x",
        "cache_peer p.example parent 3128 3130 ttl=",
        "cache_peer p.example parent 3128 3130 name=",
        "cache_peer p.example parent 3128 3130 monitorsize=1-x",
        "cache_peer p.example parent 3128 3130 front-end-https=maybe",
        "cache_peer_domain",
        "cache_host_domain",
        "cache_peer_access",
        "neighbor_type_domain",
        "neighbor_type_domain p.example",
    };
    for (const char *line : lines) {
        SCOPED_TRACE(line);
        // The message must quote the entire line up to its newline. Since the exit takes place in
        // a child process, the loop carries on with the next line.
        EXPECT_EXIT(parse(std::string(line) + "\n"), ExitedWithCode(1),
                    literally(std::string("Bungled tenvo.conf line 1: ") + line + "\n"));
    }
    // For an unknown option the word itself is reported too, so that it can be found in a long
    // line.
    EXPECT_EXIT(
        {
            opt_debug_stderr = 0;
            parse("cache_peer p.example parent 3128 3130 bogus\n");
        },
        ExitedWithCode(1), "parse_peer: token='bogus'\n");
    // EXPECT_DEATH accepts any failing end and leaves the exit code open, unlike the checks above,
    // which require 1. The line itself is well formed; it is refused because carp is allowed for
    // parents only.
    EXPECT_DEATH(parse("cache_peer s.example sibling 3128 3130 carp\n"),
                 "FATAL: parse_peer: non-parent carp peer s.example/3128\n");
    // The hosts differ only in case, and differ in type and port, yet they count as the same peer
    // because the name alone decides.
    EXPECT_DEATH(parse("cache_peer p.example parent 3128 3130\ncache_peer P.Example sibling 80 0\n"),
                 "FATAL: ERROR: cache_peer P.Example specified twice\n");
    // The second peer has no name=, so its host x serves as its name and clashes with the name
    // given to the first.
    EXPECT_DEATH(parse("cache_peer p.example parent 3128 3130 name=x\ncache_peer x sibling 80 0\n"),
                 "FATAL: ERROR: cache_peer x specified twice\n");
}

TEST_F(ConfigTest, PeerDomainsAndTypes)
{
    LogCapture log(1);
    // The domains are separated by a comma in one line, by a comma and a blank in another and by
    // blanks in the last two, and all of these forms must split the same way. ALIAS checks that
    // the peer is found in any case.
    ASSERT_EQ(parse("cache_peer p.example parent 3128 3130 name=alias\n"
                    "cache_peer_domain alias .com,!.net\n"
                    "cache_host_domain ALIAS .org\n"
                    "neighbor_type_domain alias sibling .local, .lan\n"
                    "neighbor_type_domain alias bogus .x\n"
                    "cache_peer_domain nobody .a .b\n"
                    "neighbor_type_domain nobody parent .a .b\n"),
              0);
    peer *p = Config.cache_peer;
    ASSERT_NE(p, nullptr);
    ASSERT_NE(p->peer_domain, nullptr);
    EXPECT_STREQ(p->peer_domain->domain, ".com");
    EXPECT_EQ(p->peer_domain->do_ping, 1);
    ASSERT_NE(p->peer_domain->next, nullptr);
    EXPECT_STREQ(p->peer_domain->next->domain, ".net");
    // The exclamation mark is not kept in the domain; it is stored as do_ping 0, and the dump puts
    // it back from there.
    EXPECT_EQ(p->peer_domain->next->do_ping, 0);
    ASSERT_NE(p->typelist, nullptr);
    EXPECT_EQ(p->typelist->type, PEER_SIBLING);
    std::string t = log.text();
    // The bad type is only warned about and its domain is still added, as a sibling: the expected
    // dump below ends with .x under that type.
    EXPECT_NE(t.find("WARNING: Unknown neighbor type: bogus\n"), std::string::npos) << t;
    /* Once per domain for cache_peer_domain, once per line for the types. */
    const std::string missing6 = "tenvo.conf, line 6: No cache_peer 'nobody'\n";
    size_t first = t.find(missing6);
    ASSERT_NE(first, std::string::npos) << t;
    // Searching from one character past the first match finds a second copy of the message, one
    // for .a and one for .b.
    EXPECT_NE(t.find(missing6, first + 1), std::string::npos) << t;
    const std::string missing7 = "tenvo.conf, line 7: No cache_peer 'nobody'\n";
    first = t.find(missing7);
    ASSERT_NE(first, std::string::npos) << t;
    EXPECT_EQ(t.find(missing7, first + 1), std::string::npos) << t;

    /* The domain lines name the peer as they are read: by its name. */
    const std::string expected = "cache_peer p.example Parent 3128 3130 name=alias\n"
                                 "cache_peer_domain alias .com\n"
                                 "cache_peer_domain alias !.net\n"
                                 "cache_peer_domain alias .org\n"
                                 "neighbor_type_domain alias sibling .local\n"
                                 "neighbor_type_domain alias sibling .lan\n"
                                 "neighbor_type_domain alias sibling .x\n";
    std::string got = dump();
    EXPECT_EQ(peerLines(got), expected);
    configFreeMemory();
    // The entire dump is read, not just the peer lines, so whatever else it writes has to be valid
    // configuration too.
    ASSERT_EQ(parse(got), 0);
    EXPECT_EQ(peerLines(dump()), expected);
}

TEST_F(ConfigTest, PeerDumpReadsBack)
{
    // Options are given in mixed order and in their short or alternative forms, so that the
    // expected text shows what the dump settles on.
    ASSERT_EQ(parse("cache_peer p.example parent 3128 3130 proxy-only no-query default round-robin weight=5 "
                    "closest-only htcp no-delay login=user:hunter2 connect-timeout=7 allow-miss max-conn=9 "
                    "originserver monitorurl=http://m.example/ monitorsize=10 forceddomain=f.example\n"
                    "cache_peer s.example sibling 8080 0 no-digest multicast-responder login=PASS ttl=3\n"
                    "cache_peer x.example NEIGHBOUR 81 82 userhash sourcehash no-netdb-exchange login=PROXYPASS\n"
                    "cache_peer y.example parent 83 84 login=justuser monitorsize=5,50\n"
                    "cache_peer z.example parent 85 86 name=zed carp htcp-oldtenvo monitorinterval=60 "
                    "monitortimeout=4 ssl sslversion=1 sslcipher=HIGH sslflags=NO_DEFAULT_CA ssldomain=z.test "
                    "front-end-https=auto connection-auth=off\n"
                    "cache_peer w.example parent 87 88 front-end-https connection-auth\n"
                    "cache_peer_domain s.example .com !.net\n"
                    "neighbor_type_domain x.example parent .org\n"),
              0);
    // The dump has its own order of options and one spelling for each: NEIGHBOUR becomes Sibling,
    // 5,50 becomes 5:50, and a bare connection-auth gains =on. For z.example, name=zed moves from
    // the front to after the monitor options. Domain and type lines follow the peer they belong
    // to. Only a login with a colon is masked, and only after the colon, so PASS, PROXYPASS and
    // justuser appear whole.
    const std::string expected =
        "cache_peer p.example Parent 3128 3130 proxy-only no-query default round-robin weight=5 closest-only htcp "
        "no-delay login=user:XXXXXXXXXX connect-timeout=7 allow-miss max-conn=9 originserver "
        "monitorurl=http://m.example/ monitorsize=10 forceddomain=f.example\n"
        "cache_peer s.example Sibling 8080 0 no-digest multicast-responder login=PASS ttl=3\n"
        "cache_peer_domain s.example .com\n"
        "cache_peer_domain s.example !.net\n"
        "cache_peer x.example Sibling 81 82 userhash sourcehash no-netdb-exchange login=PROXYPASS\n"
        "neighbor_type_domain x.example parent .org\n"
        "cache_peer y.example Parent 83 84 login=justuser monitorsize=5:50\n"
        "cache_peer z.example Parent 85 86 htcp-oldtenvo carp monitorinterval=60 monitortimeout=4 name=zed ssl "
        "sslversion=1 sslcipher=HIGH sslflags=NO_DEFAULT_CA ssldomain=z.test front-end-https=auto "
        "connection-auth=off\n"
        "cache_peer w.example Parent 87 88 front-end-https connection-auth=on\n";
    std::string got = dump();
    EXPECT_EQ(peerLines(got), expected);
    EXPECT_EQ(got.find("hunter2"), std::string::npos);
    ASSERT_EQ(parse(got), 0);
    EXPECT_EQ(peerLines(dump()), expected);
    // The mask is read back as if it were the password. The text of the dump survives the round
    // trip, but the real password does not, so a dump cannot stand in for the original
    // configuration.
    EXPECT_STREQ(Config.cache_peer->login, "user:XXXXXXXXXX");

    /* A multicast group's type is written as two words, which no line reads. */
    ASSERT_EQ(parse("cache_peer 224.0.0.9 multicast 3128 3130 ttl=16\n"), 0);
    // The options no-digest and no-netdb-exchange show up although the line lacks them, because
    // the multicast type set them during the parse.
    EXPECT_EQ(peerLines(dump()), "cache_peer 224.0.0.9 Multicast Group 3128 3130 no-digest no-netdb-exchange ttl=16\n");
}

TEST_F(ConfigTest, PeerPasswordsStayOutOfTheLog)
{
    // Started before the parse and read after the dump, so that both steps are covered by the
    // searches below.
    LogCapture log(10);
    // The second password contains an escape, %33 being the digit 3. Masking must also work on the
    // text as written, before it is decoded.
    ASSERT_EQ(parse("cache_peer p.example parent 3128 3130 login=user:hunter2\n"
                    "cache_peer q.example parent 3128 3130 login=u:s%33cret\n"),
              0);
    ReportEntry e;
    dump_config(e.get());
    std::string t = log.text();
    EXPECT_EQ(t.find("hunter2"), std::string::npos) << t;
    EXPECT_EQ(t.find("s%33cret"), std::string::npos) << t;
    // Shows that the login option was logged at all; without this check, an empty log would pass
    // the two searches above.
    EXPECT_NE(t.find("login=user:XXXXXXXXXX"), std::string::npos) << t;
    // Only the output is masked. The peer itself keeps the decoded password, s3cret.
    EXPECT_STREQ(Config.cache_peer->next->login, "u:s3cret");
    EXPECT_NE(e.text().find("cache_peer q.example Parent 3128 3130 login=u:XXXXXXXXXX\n"), std::string::npos);
}

TEST_F(ConfigTest, PeerAccessLines)
{
    /* A line naming no peer is logged and has no effect. */
    LogCapture log(1);
    ASSERT_EQ(parse("cache_peer p.example parent 3128 3130 name=alias\n"
                    "cache_peer_access nobody allow all\n"),
              0);
    EXPECT_NE(log.text().find("tenvo.conf, line 2: No cache_peer 'nobody'\n"), std::string::npos) << log.text();
    // The rule must not land on the one peer that does exist.
    EXPECT_EQ(Config.cache_peer->access, nullptr);

    /* The access lines are dumped under the peer's name, after its domains. */
    acl lan{};
    snprintf(lan.name, sizeof(lan.name), "%s", "lan");
    // The first member is 0 for a negated entry, dumped as !lan, and 1 for a plain one.
    acl_list negated{0, &lan, nullptr};
    acl_list plain{1, &lan, nullptr};
    // The later rule is declared first because the earlier one points to it. The leading 0 is
    // dumped as Deny, and the 1 of the next rule as Allow.
    acl_access second{0, &plain, nullptr, nullptr};
    acl_access first{1, &negated, nullptr, &second};
    peer_domain_t domain{const_cast<char *>(".com"), 1, nullptr};
    peer_type_domain_t type{const_cast<char *>(".org"), PEER_PARENT, nullptr};
    peer p{};
    // The strings are literals, so the casts hold only as long as the dump reads them and does not
    // write to them.
    p.host = const_cast<char *>("h.example");
    p.name = const_cast<char *>("alias");
    p.type = PEER_SIBLING;
    p.http_port = 3128;
    p.icp.port = 3130;
    p.weight = 1;
    p.monitor.interval = 300;   /* the defaults a cache_peer line sets */
    p.connection_auth = -1;
    p.peer_domain = &domain;
    p.typelist = &type;
    p.access = &first;
    ReportEntry e;
    dump_peer(e.get(), "cache_peer", &p);
    // The name= option appears because the name differs from the host; for a peer whose name is
    // its host the dump leaves it out. The access rules keep their list order, Allow before Deny,
    // and stand between the domain and type lines.
    EXPECT_EQ(e.text(), "cache_peer h.example Sibling 3128 3130 name=alias\n"
                        "cache_peer_domain alias .com\n"
                        "cache_peer_access alias Allow !lan\n"
                        "cache_peer_access alias Deny lan\n"
                        "neighbor_type_domain alias parent .org\n");
}
