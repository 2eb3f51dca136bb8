/*
 * Runs the resolver against name servers played by the test, and checks both what it sends and
 * what it hands to its callers. A fake server keeps each query in seen, and its answer function
 * returns the replies to send, none meaning silence. A test sets that function, starts the
 * resolver with the fakes, issues lookups and pumps the event loop until recordAnswer has filled
 * the shared answers list. The later tests feed the resolver a resolv.conf of their own to check
 * search lists, fallback servers and limits.
 */
#include <algorithm>
#include <set>

#include "dns_fixture.h"

namespace {

class Resolver : public OnBothLoops<DnsTest>
{
};

// The low four bits hold the response code, so the tests add one with |: OK | 2 is 0x8182, server
// failure, and OK | 3 is a name error.
const unsigned OK = 0x8180;       /* response, RD, RA */
const unsigned TRUNC = 0x8380;    /* ... and TC */

DnsWire
addresses(const std::string &owner, int n, unsigned ttl = 60)
{
    DnsWire w;
    for (int i = 0; i < n; i++)
        w.a(owner, ttl, ("10.0.0." + std::to_string(i + 1)).c_str());
    return w;
}

TEST_P(Resolver, AddressLookup)
{
    FakeNameserver ns("127.0.0.1");
    fakes = {&ns};
    ns.answer = [](const SeenQuery &q) {
        // The count goes into the reply's header and has to match the records that follow.
        return std::vector<Bytes>{replyTo(q, OK, 3, addresses(q.name, 3))};
    };
    start({&ns});
    idnsALookup("www.example.test", recordAnswer, data("one"));
    ASSERT_TRUE(pump([] { return answers.size() == 1; }));
    EXPECT_EQ(answers[0].count, 3);
    EXPECT_EQ(answers[0].error, "");
    EXPECT_EQ(answers[0].values, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
    ASSERT_EQ(ns.seen.size(), 1u);
    EXPECT_EQ(ns.seen[0].name, "www.example.test");
    EXPECT_EQ(ns.seen[0].type, 1u);
    EXPECT_EQ(ns.seen[0].raw[2], 0x01); /* recursion desired, nothing else */
    EXPECT_EQ(ns.seen[0].raw[3], 0x00);

    std::string r = report();
    // The queue table is empty because an answered query leaves it. One query and one reply are
    // counted, and the match stops after the row label for code 0.
    EXPECT_NE(r.find("Internal DNS Statistics:\n\nThe Queue:\n                       DELAY SINCE\n"
                     "  ID   SIZE SENDS FIRST SEND LAST SEND\n------ ---- ----- ---------- ---------\n"
                     "\nNameservers:\nIP ADDRESS      # QUERIES # REPLIES\n--------------- --------- ---------\n"
                     "127.0.0.1               1         1\n"
                     "\nRcode Matrix:\nRCODE ATTEMPT1 ATTEMPT2 ATTEMPT3\n    0 "),
              std::string::npos)
        << r;
}

TEST_P(Resolver, PointerLookup)
{
    FakeNameserver ns("127.0.0.1");
    fakes = {&ns};
    ns.answer = [](const SeenQuery &q) {
        DnsWire w;
        w.ptr(q.name, 60, "host.example.test");
        return std::vector<Bytes>{replyTo(q, OK, 1, w)};
    };
    start({&ns});
    struct in_addr a;
    inet_aton("10.1.2.3", &a);
    idnsPTRLookup(a, recordAnswer, data("ptr"));
    // Asked while the first lookup is still pending, so it joins that one: two answers, yet a
    // single query on the wire.
    idnsPTRLookup(a, recordAnswer, data("joined"));
    ASSERT_TRUE(pump([] { return answers.size() == 2; }));
    ASSERT_EQ(ns.seen.size(), 1u);
    EXPECT_EQ(ns.seen[0].name, "3.2.1.10.in-addr.arpa");
    EXPECT_EQ(ns.seen[0].type, 12u);
    EXPECT_EQ(answers[0].who, "ptr");
    EXPECT_EQ(answers[0].values, std::vector<std::string>{"host.example.test"});
    EXPECT_EQ(answers[1].who, "joined");
}

TEST_P(Resolver, JoinedLookupsShareOneQuery)
{
    FakeNameserver ns("127.0.0.1");
    fakes = {&ns};
    ns.answer = [](const SeenQuery &q) {
        return std::vector<Bytes>{replyTo(q, OK, 1, addresses(q.name, 1))};
    };
    start({&ns});
    idnsALookup("a.example.test", recordAnswer, data("first"));
    idnsALookup("a.example.test", recordAnswer, data("second"));
    void *gone = data("gone");
    idnsALookup("a.example.test", recordAnswer, gone);
    idnsALookup("a.example.test", recordAnswer, data("fourth"));
    /* the requester's data becomes invalid while the query is pending */
    generic_cbdata *g = static_cast<generic_cbdata *>(gone);
    // Taken out of the fixture's list as well, since it is freed right here.
    datas.erase(std::find(datas.begin(), datas.end(), g));
    cbdataFree(g);
    ASSERT_TRUE(pump([] { return answers.size() == 3; }));
    // Keeps the loop going a little longer, so that a call for the invalid requester or a second
    // query would show.
    pump([] { return false; }, 0.1);
    EXPECT_EQ(ns.seen.size(), 1u);
    ASSERT_EQ(answers.size(), 3u);
    // The lookup that sent the query is answered first, then the joined ones from the latest back
    // to the earliest: fourth, gone, second. The invalid one is passed over.
    EXPECT_EQ(answers[0].who, "first");
    EXPECT_EQ(answers[1].who, "fourth");
    EXPECT_EQ(answers[2].who, "second");
}

TEST_P(Resolver, BadRepliesAreDropped)
{
    FakeNameserver ns("127.0.0.1");
    FakeNameserver stranger("127.0.0.1");
    fakes = {&ns, &stranger};
    ns.answer = [&](const SeenQuery &q) {
        SeenQuery other = q;
        // The mask keeps the id within its 16 bits: 0xffff + 1 becomes 0.
        other.id = (q.id + 1) & 0xffff;
        DnsWire wrongq;
        // Here the id is right but the question is not the one asked, so matching by id alone
        // would let the record through.
        wrongq.header(q.id, OK, 1, 1).question("evil.example.test", 1).a("evil.example.test", 60, "6.6.6.6");
        // Three bytes are less than the 12 of a DNS header.
        Bytes garbage = {0x01, 0x02, 0x03};
        /* the right answer, but from a server we never asked */
        Bytes forged = replyTo(q, OK, 1, DnsWire().a(q.name, 60, "6.6.6.7"));
        struct sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(0x7f000001);
        to.sin_port = htons(comm_local_port(DnsSocket));
        sendto(stranger.udp, forged.data(), forged.size(), 0, (struct sockaddr *)&to, sizeof(to));
        return std::vector<Bytes>{replyTo(other, OK, 1, addresses(q.name, 1)), wrongq.bytes, garbage};
    };
    start({&ns});
    LogCapture log;
    idnsALookup("b.example.test", recordAnswer, data("b"));
    /* the query is still waiting after every bad reply */
    pump([] { return false; }, 0.3);
    EXPECT_TRUE(answers.empty());
    std::string text = log.text();
    EXPECT_NE(text.find("WARNING: Reply from unknown nameserver [127.0.0.1]"), std::string::npos) << text;
    /* the server answers properly on the retransmission */
    ns.answer = [](const SeenQuery &q) {
        // The query on hand is still the first one. Its retransmission meets this new function,
        // which makes two queries in all.
        return std::vector<Bytes>{replyTo(q, OK, 1, addresses(q.name, 1))};
    };
    ASSERT_TRUE(pump([] { return answers.size() == 1; }));
    EXPECT_EQ(answers[0].values, std::vector<std::string>{"10.0.0.1"});
    EXPECT_EQ(ns.seen.size(), 2u);
}

TEST_P(Resolver, UnknownServerAcceptedWhenAllowed)
{
    FakeNameserver ns("127.0.0.1");
    FakeNameserver stranger("127.0.0.1");
    fakes = {&ns, &stranger};
    // Id and question of the forged reply are right, so the sender is all that this setting has to
    // excuse. The real server returns nothing, and the address can therefore only come from the
    // stranger.
    Config.ignore_unknown_nameservers = 0;
    ns.answer = [&](const SeenQuery &q) {
        Bytes forged = replyTo(q, OK, 1, DnsWire().a(q.name, 60, "6.6.6.7"));
        struct sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(0x7f000001);
        to.sin_port = htons(comm_local_port(DnsSocket));
        sendto(stranger.udp, forged.data(), forged.size(), 0, (struct sockaddr *)&to, sizeof(to));
        return std::vector<Bytes>{};
    };
    start({&ns});
    idnsALookup("c.example.test", recordAnswer, data("c"));
    ASSERT_TRUE(pump([] { return answers.size() == 1; }));
    EXPECT_EQ(answers[0].values, std::vector<std::string>{"6.6.6.7"});
}

TEST_P(Resolver, ServerFailureIsRetriedTwiceWithNewIds)
{
    FakeNameserver ns("127.0.0.1");
    fakes = {&ns};
    ns.answer = [](const SeenQuery &q) { return std::vector<Bytes>{replyTo(q, OK | 2, 0)}; };
    start({&ns});
    idnsALookup("d.example.test", recordAnswer, data("d"));
    ASSERT_TRUE(pump([] { return answers.size() == 1; }));
    EXPECT_EQ(answers[0].count, -2);
    EXPECT_EQ(answers[0].error, "Server Failure: The name server was unable to process this query.");
    // One first attempt and two retries. The size is asserted because the entries are indexed
    // below.
    ASSERT_EQ(ns.seen.size(), 3u);
    std::set<unsigned> ids = {ns.seen[0].id, ns.seen[1].id, ns.seen[2].id};
    EXPECT_EQ(ids.size(), 3u);
    // The matrix row for code 2 counts one failure in each of the three attempt columns.
    EXPECT_NE(report().find("    2        1        1        1\n"), std::string::npos) << report();
}

TEST_P(Resolver, AnswerAfterServerFailureCarriesNoErrorText)
{
    FakeNameserver ns("127.0.0.1");
    fakes = {&ns};
    ns.answer = [&](const SeenQuery &q) {
        // The query being answered is already in seen, so a size of 1 means the first one.
        if (ns.seen.size() == 1)
            return std::vector<Bytes>{replyTo(q, OK | 2, 0)};
        return std::vector<Bytes>{replyTo(q, OK, 1, addresses(q.name, 1))};
    };
    start({&ns});
    idnsALookup("e.example.test", recordAnswer, data("e"));
    ASSERT_TRUE(pump([] { return answers.size() == 1; }));
    EXPECT_EQ(answers[0].count, 1);
    // The failed first attempt had an error text of its own, which must not travel along with the
    // later success.
    EXPECT_EQ(answers[0].error, "");
    EXPECT_EQ(ns.seen.size(), 2u);
}

TEST_P(Resolver, QueryIdsDoNotFollowTheSeededGenerator)
{
    FakeNameserver ns("127.0.0.1");
    fakes = {&ns};
    ns.answer = [](const SeenQuery &q) { return std::vector<Bytes>{replyTo(q, OK, 0)}; };
    start({&ns});
    /* with the start time as seed an outsider could replay the sequence */
    for (const char *name : {"r1.example.test", "r2.example.test", "r3.example.test"}) {
        // The same seed before each lookup would make random() give the same number each time, so
        // ids taken from it would all be equal.
        srandom(42);
        idnsALookup(name, recordAnswer, data(name));
        // Taken after the call and before the loop runs, because the answer comes only from the
        // loop.
        size_t want = answers.size() + 1;
        ASSERT_TRUE(pump([&] { return answers.size() == want; }));
    }
    ASSERT_EQ(ns.seen.size(), 3u);
    std::set<unsigned> ids = {ns.seen[0].id, ns.seen[1].id, ns.seen[2].id};
    // Two different ids are enough. Random 16-bit ids may collide now and then, while all three
    // agreeing has a chance of about 1 in 2^32.
    EXPECT_GE(ids.size(), 2u);
}

TEST_P(Resolver, NameErrorIsDeliveredAtOnce)
{
    FakeNameserver ns("127.0.0.1");
    fakes = {&ns};
    ns.answer = [](const SeenQuery &q) { return std::vector<Bytes>{replyTo(q, OK | 3, 0)}; };
    start({&ns});
    idnsALookup("nx.example.test", recordAnswer, data("nx"));
    ASSERT_TRUE(pump([] { return answers.size() == 1; }));
    // The count is the negated response code, 3 here. Unlike a server failure, it is final after a
    // single query.
    EXPECT_EQ(answers[0].count, -3);
    EXPECT_EQ(answers[0].error, "Name Error: The domain name does not exist.");
    EXPECT_EQ(ns.seen.size(), 1u);
}

TEST_P(Resolver, SilenceRetransmitsAcrossServersThenTimesOut)
{
    FakeNameserver one("127.0.0.1");
    FakeNameserver two("127.0.0.2");
    fakes = {&one, &two};
    Config.dns_retransmit_interval = 1;
    Config.dns_timeout = 3;
    // Neither fake has an answer function, so both record the queries and stay silent.
    start({&one, &two});
    /* a check left scheduled by an earlier lookup runs and ends first, so
     * that this query's checks fall exactly a second apart */
    pump([] { return false; }, 1.1);
    // Refreshes the cached clock, which otherwise still shows the loop's last pass and would shift
    // all the times measured from t0.
    getCurrentTime();
    double t0 = current_dtime;
    idnsALookup("silent.example.test", recordAnswer, data("s"));
    ASSERT_TRUE(pump([] { return answers.size() == 1; }, 10));
    double took = current_dtime - t0;
    EXPECT_EQ(answers[0].count, -16);
    EXPECT_EQ(answers[0].error, "Timeout");
    /* sends at 0 (first), 1 (second), 2 (first); the next is due at 4,
     * past the timeout: given up then */
    ASSERT_EQ(one.seen.size(), 2u);
    ASSERT_EQ(two.seen.size(), 1u);
    /* the retransmit check runs once a second; load may delay a pass */
    EXPECT_NEAR(two.seen[0].when - t0, 1.0, 0.45);
    // The tolerance is less than half of the one-second step, so a send in a neighbouring second
    // can't pass for the right one.
    EXPECT_NEAR(one.seen[1].when - t0, 2.0, 0.45);
    EXPECT_NEAR(took, 4.0, 0.45);
}

TEST_P(Resolver, ReconfigureKeepsPendingLookups)
{
    FakeNameserver old_ns("127.0.0.1");
    FakeNameserver new_ns("127.0.0.2");
    fakes = {&old_ns, &new_ns};
    new_ns.answer = [](const SeenQuery &q) {
        return std::vector<Bytes>{replyTo(q, OK, 1, addresses(q.name, 1))};
    };
    start({&old_ns});
    idnsALookup("kept.example.test", recordAnswer, data("kept"));
    // The old server has seen the query but has no answer function, so the lookup is certainly
    // pending when the resolver is shut down.
    ASSERT_TRUE(pump([&] { return old_ns.seen.size() == 1; }));
    idnsShutdown();
    EXPECT_EQ(DnsSocket, -1);
    // Without this the old server would stay configured beside the new one.
    wordlistDestroy(&Config.dns_nameservers);
    start({&new_ns});
    /* the query goes on to the new server at its next retransmission */
    ASSERT_TRUE(pump([] { return answers.size() == 1; }));
    EXPECT_EQ(answers[0].count, 1);
    EXPECT_EQ(new_ns.seen.size(), 1u);
    EXPECT_EQ(old_ns.seen.size(), 1u);
}

TEST_P(Resolver, TruncatedReplyIsFetchedOverTcp)
{
    FakeNameserver ns("127.0.0.1");
    fakes = {&ns};
    ns.answer = [](const SeenQuery &q) {
        // The UDP reply holds one address and the TCP reply 40, so a count of 40 proves that the
        // truncated records were not used.
        if (!q.tcp)
            return std::vector<Bytes>{replyTo(q, TRUNC, 1, addresses(q.name, 1))};
        /* a TCP reply marked truncated is taken as it is */
        return std::vector<Bytes>{replyTo(q, q.name == "tc.example.test" ? TRUNC : OK, 40, addresses(q.name, 40))};
    };
    start({&ns});
    idnsALookup("big.example.test", recordAnswer, data("big"));
    idnsALookup("tc.example.test", recordAnswer, data("tc"));
    ASSERT_TRUE(pump([] { return answers.size() == 2; }));
    for (const Answer &a : answers) {
        EXPECT_EQ(a.count, 40) << a.who;
        EXPECT_EQ(a.values.size(), 40u);
    }
    // Two names, each asked once over UDP and once over TCP.
    ASSERT_EQ(ns.seen.size(), 4u);
    int over_tcp = 0;
    for (const SeenQuery &q : ns.seen)
        over_tcp += q.tcp;
    EXPECT_EQ(over_tcp, 2);
    /* the TCP descriptors are gone */
    pump([] { return false; }, 0.1);
    // Biggest_FD is itself a valid index, so the loop includes it. Only open entries are compared,
    // as a closed one may still hold its old description.
    for (int fd = 0; fd <= Biggest_FD; fd++) {
        if (fd_table[fd].flags.open) {
            EXPECT_STRNE(fd_table[fd].desc, "DNS TCP Socket");
        }
    }
}

TEST_P(Resolver, TcpServerThatHangsUpFallsBackToUdp)
{
    FakeNameserver ns("127.0.0.1");
    fakes = {&ns};
    int udp_queries = 0;
    // UDP queries are counted separately because seen also holds the TCP attempt that lies between
    // them.
    ns.answer = [&](const SeenQuery &q) {
        if (q.tcp)
            return std::vector<Bytes>{};  /* closes without a reply */
        if (++udp_queries == 1)
            return std::vector<Bytes>{replyTo(q, TRUNC, 0)};
        return std::vector<Bytes>{replyTo(q, OK, 1, addresses(q.name, 1))};
    };
    start({&ns});
    idnsALookup("hangup.example.test", recordAnswer, data("h"));
    ASSERT_TRUE(pump([] { return answers.size() == 1; }));
    EXPECT_EQ(answers[0].count, 1);
    EXPECT_EQ(udp_queries, 2);
}

TEST_P(Resolver, TcpConnectRefusedFallsBackToUdp)
{
    FakeNameserver ns("127.0.0.1");
    fakes = {&ns};
    close(ns.tcp);  /* nothing listens for TCP */
    // The closed number may be given to another descriptor, so it must not stay in the fake.
    ns.tcp = -1;
    ns.answer = [&](const SeenQuery &q) {
        if (ns.seen.size() == 1)
            return std::vector<Bytes>{replyTo(q, TRUNC, 0)};
        return std::vector<Bytes>{replyTo(q, OK, 1, addresses(q.name, 1))};
    };
    start({&ns});
    idnsALookup("refused.example.test", recordAnswer, data("r"));
    ASSERT_TRUE(pump([] { return answers.size() == 1; }));
    EXPECT_EQ(answers[0].count, 1);
    ASSERT_EQ(ns.seen.size(), 2u);
    // The refused connection never reached the fake, so the second query it saw is the repeat over
    // UDP.
    EXPECT_FALSE(ns.seen[1].tcp);
}

TEST_P(Resolver, OverlongNamesAreRefused)
{
    FakeNameserver ns("127.0.0.1");
    fakes = {&ns};
    ns.answer = [](const SeenQuery &q) {
        return std::vector<Bytes>{replyTo(q, OK, 1, addresses(q.name, 1))};
    };
    start({&ns});
    std::string l63(63, 'a');
    // Three labels of 63, three dots and 61 more: 189 + 3 + 61 = 253, the longest name allowed.
    std::string n253 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'b');
    ASSERT_EQ(n253.size(), 253u);
    // With the extra letter the last label has 62 characters and is still legal, so only the total
    // of 254 is wrong. The next name is the reverse: 69 in all, but a label of 64 where 63 is the
    // limit.
    idnsALookup((n253 + "c").c_str(), recordAnswer, data("254"));
    idnsALookup((std::string(64, 'x') + ".test").c_str(), recordAnswer, data("label64"));
    idnsALookup((std::string(2000, 'y')).c_str(), recordAnswer, data("huge"));
    /* the refusals come later, from the loop, not inside the call */
    EXPECT_TRUE(answers.empty());
    ASSERT_TRUE(pump([] { return answers.size() == 3; }));
    for (const Answer &a : answers) {
        EXPECT_LT(a.count, 0) << a.who;
        EXPECT_FALSE(a.error.empty());
    }
    EXPECT_TRUE(ns.seen.empty());
    /* the longest name and its trailing dot still go out whole */
    idnsALookup((n253 + ".").c_str(), recordAnswer, data("253"));
    ASSERT_TRUE(pump([] { return answers.size() == 4; }));
    EXPECT_EQ(answers[3].count, 1);
    ASSERT_EQ(ns.seen.size(), 1u);
    EXPECT_EQ(ns.seen[0].name, n253);
}

RUN_ON_BOTH_LOOPS(Resolver);

// Tests in which the servers, search list and options come from a resolver file written for the
// occasion.
class ResolverSearch : public OnBothLoops<DnsTest>
{
  protected:
    // Path of the current file, empty when there is none to delete. idns_resolv_conf points into
    // this string, so writeConf sets that pointer anew after each assignment.
    std::string conf;
    void writeConf(const std::string &text)
    {
        char path[] = "/tmp/tenvo-resolv-XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
        close(fd);
        conf = path;
        idns_resolv_conf = conf.c_str();
    }
    void TearDown() override
    {
        DnsTest::TearDown();
        if (!conf.empty())
            unlink(conf.c_str());
    }
    /* the resolver file names the fake, whose port is then set */
    void startFromFile(FakeNameserver &ns, const std::string &rest)
    {
        writeConf("nameserver " + std::string(inet_ntoa(ns.addr.sin_addr)) + "\n" + rest);
        idnsInit();
        ASSERT_EQ(nns, 1);
        nameservers[0].S.sin_port = htons(ns.port);
    }
};

TEST_P(ResolverSearch, NameErrorsWalkTheSearchList)
{
    FakeNameserver ns("127.0.0.1");
    fakes = {&ns};
    ns.answer = [](const SeenQuery &q) { return std::vector<Bytes>{replyTo(q, OK | 3, 0)}; };
    // Turns on the use of the search list for the lookups below.
    Config.dns_defnames = 1;
    LogCapture log;
    // An option that isn't ndots comes first, so the parser has to read on past it.
    startFromFile(ns, "search a.test b.test\noptions rotate ndots:2\n");
    std::string text = log.text();
    EXPECT_NE(text.find("Adding domain a.test from " + conf), std::string::npos) << text;
    EXPECT_NE(text.find("Adding ndots 2 from " + conf), std::string::npos) << text;

    idnsALookup("host", recordAnswer, data("few dots"));
    ASSERT_TRUE(pump([] { return answers.size() == 1; }));
    std::vector<std::string> names;
    for (const SeenQuery &q : ns.seen)
        names.push_back(q.name);
    // The name has no dot, fewer than the 2 of ndots, so the first query already carries a domain.
    // The walk after a name error then starts at the head of the list, which is why a.test appears
    // twice. After b.test the bare name is asked three times.
    EXPECT_EQ(names, (std::vector<std::string>{"host.a.test", "host.a.test", "host.b.test", "host", "host", "host"}));
    EXPECT_EQ(answers[0].count, -3);

    ns.seen.clear();
    idnsALookup("h.x.y", recordAnswer, data("enough dots"));
    ASSERT_TRUE(pump([] { return answers.size() == 2; }));
    names.clear();
    for (const SeenQuery &q : ns.seen)
        names.push_back(q.name);
    // Two dots reach ndots, so the bare name goes first and each domain is tried once before the
    // bare name returns.
    EXPECT_EQ(names, (std::vector<std::string>{"h.x.y", "h.x.y.a.test", "h.x.y.b.test", "h.x.y", "h.x.y", "h.x.y"}));

    EXPECT_NE(report().find("\nSearch list:\na.test\nb.test\n\n"), std::string::npos);
}

TEST_P(ResolverSearch, SearchDomainThatMakesTheNameTooLongIsSkipped)
{
    FakeNameserver ns("127.0.0.1");
    fakes = {&ns};
    ns.answer = [](const SeenQuery &q) { return std::vector<Bytes>{replyTo(q, OK | 3, 0)}; };
    Config.dns_defnames = 1;
    // 60 + 1 + 60 + 5 = 126 characters. Added with a dot to the name of 168 that makes 295, over
    // the limit of 253.
    std::string longdomain = std::string(60, 'd') + "." + std::string(60, 'e') + ".test";
    /* a domain of dots only fits once its dots are dropped, but not the buffers */
    std::string dots = "x" + std::string(1000, '.');
    startFromFile(ns, "search " + longdomain + " " + dots + " s.test\noptions ndots:5\n");
    std::string l63(63, 'a');
    std::string name = l63 + "." + l63 + "." + std::string(40, 'c');  /* 168 characters */
    idnsALookup(name.c_str(), recordAnswer, data("long"));
    ASSERT_TRUE(pump([] { return answers.size() == 1; }));
    std::vector<std::string> names;
    for (const SeenQuery &q : ns.seen) {
        names.push_back(q.name);
        EXPECT_LE(q.name.size(), 253u);
    }
    // With 2 dots against ndots 5 the search list would come first, but the first domain doesn't
    // fit and the bare name is sent instead. Of the three domains only s.test is used: 168 + 1 + 6
    // = 175.
    EXPECT_EQ(names, (std::vector<std::string>{name, name + ".s.test", name, name, name}));
}

TEST_P(ResolverSearch, ServerListFallbacks)
{
    // Each row gives the servers from the configuration, the resolver file or null for a path that
    // doesn't exist, and the messages that must appear. The last row checks that text after the
    // address is ignored, that the keyword may be in capitals, and that blank and unknown lines do
    // no harm.
    struct {
        std::vector<const char *> configured;
        const char *file;
        std::vector<const char *> logged;
    } cases[] = {
        {{}, nullptr,
         {"Warning: Could not find any nameservers. Trying to use localhost\n",
          "Please check your /etc/resolv.conf file\n",
          "or use the 'dns_nameservers' option in tenvo.conf.\n"}},
        {{"0.0.0.0"}, nullptr,
         {"Adding nameserver 0.0.0.0 from tenvo.conf\n",
          "WARNING: Tenvo does not accept 0.0.0.0 in DNS server specifications.\n",
          "Will be using 127.0.0.1 instead, assuming you meant that DNS is running on the same machine\n"}},
        {{"ns.example.test"}, nullptr,
         {"WARNING: rejecting 'ns.example.test' as a name server, because it is not a numeric IP address\n",
          "Trying to use localhost\n"}},
        {{}, "nameserver 127.0.0.9 ignored\nNAMESERVER 127.0.0.8\n\nbogus line\n",
         {"Adding nameserver 127.0.0.9 from "}},
    };
    for (const auto &c : cases) {
        for (const char *w : c.configured)
            wordlistAdd(&Config.dns_nameservers, w);
        // conf remembers only the latest file and TearDown deletes just that one. A second row
        // with a file would have to remove its own at the end of the pass.
        if (c.file)
            writeConf(c.file);
        else
            idns_resolv_conf = "/nonexistent/resolv.conf";
        // A new capture for each row, so that a message from an earlier row can't satisfy this
        // one.
        LogCapture log;
        idnsInit();
        std::string text = log.text();
        for (const char *l : c.logged)
            EXPECT_NE(text.find(l), std::string::npos) << l << " in " << text;
        // The file with two usable lines gives two servers in file order. The other rows all end
        // at localhost alone.
        if (c.file) {
            ASSERT_EQ(nns, 2);
            EXPECT_STREQ(inet_ntoa(nameservers[0].S.sin_addr), "127.0.0.9");
            EXPECT_STREQ(inet_ntoa(nameservers[1].S.sin_addr), "127.0.0.8");
        } else {
            ASSERT_EQ(nns, 1);
            EXPECT_STREQ(inet_ntoa(nameservers[0].S.sin_addr), "127.0.0.1");
        }
        // The standard port is what idnsInit fills in, which is why the tests with a fake
        // overwrite it afterwards.
        EXPECT_EQ(ntohs(nameservers[0].S.sin_port), 53);
        // Each row has to leave no server, socket or configured name behind, or the counts of the
        // next one would be off.
        idnsShutdown();
        EXPECT_EQ(nns, 0);
        EXPECT_EQ(DnsSocket, -1);
        wordlistDestroy(&Config.dns_nameservers);
    }
}

TEST_P(ResolverSearch, NdotsIsClamped)
{
    // Values outside 1 to 15 are moved to the nearer end: 0 becomes 1 and 20 becomes 15.
    struct {
        const char *line;
        const char *logged;
    } cases[] = {
        {"options ndots:0 rotate\n", "Adding ndots 1 from "},
        {"options ndots:20\n", "Adding ndots 15 from "},
    };
    for (const auto &c : cases) {
        writeConf(std::string("nameserver 127.0.0.1\n") + c.line);
        LogCapture log;
        idnsInit();
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << c.line;
        idnsShutdown();
        // The next pass writes a file under a new name, so this one is removed here. The cleared
        // path tells TearDown that nothing is left to delete.
        unlink(conf.c_str());
        conf.clear();
    }
}

RUN_ON_BOTH_LOOPS(ResolverSearch);

} // namespace
