/*
 * What the neighbour registry answers from the configuration (a peer's type
 * for a request, whether it may be used, which peer an address is) and its
 * stand-ins until it tracks liveness: the TCP countdown, the query decision
 * and the query fan-out that asks nobody.
 */
#include <gtest/gtest.h>

#include <string>

#include "log_capture.h"
#include "peer_fixture.h"

namespace {
class NeighborRules : public PeerSelectTest {};
} // namespace

// Each case reads a configuration of one neighbour, sets at most one request flag and asks
// peerAllowedToUse about the head of the list, so a refusal has a single cause. The flags are
// refused for a sibling and ignored for a parent; the domain list and the access list must then
// both allow the host.
TEST_F(NeighborRules, AllowedToUse)
{
    enum Flag { NONE, NOCACHE, REFRESH, LOOP, NEED_VALIDATION };
    const std::string sibling = "cache_peer p.example sibling 3128 0\n";
    const std::string parent = "cache_peer p.example parent 3128 0\n";
    struct Case {
        std::string conf;
        const char *url;
        Flag flag;
        int want;
    } cases[] = {
        {sibling, "http://b.example/", NONE, 1},
        {sibling, "http://b.example/", NOCACHE, 0},
        {sibling, "http://b.example/", REFRESH, 0},
        {sibling, "http://b.example/", LOOP, 0},
        {sibling, "http://b.example/", NEED_VALIDATION, 0},
        {parent, "http://b.example/", NOCACHE, 1},
        {parent, "http://b.example/", LOOP, 1},
        /* a sibling that is a parent for this domain */
        {sibling + "neighbor_type_domain p.example parent .b.example\n", "http://b.example/", NOCACHE, 1},
        {sibling + "neighbor_type_domain p.example parent .b.example\n", "http://c.example/", NOCACHE, 0},
        /* a lone negative domain allows every other host */
        {parent + "cache_peer_domain p.example !.a.example\n", "http://b.example/", NONE, 1},
        {parent + "cache_peer_domain p.example !.a.example\n", "http://www.a.example/", NONE, 0},
        {parent + "cache_peer_domain p.example .a.example\n", "http://www.a.example/", NONE, 1},
        {parent + "cache_peer_domain p.example .a.example\n", "http://b.example/", NONE, 0},
        /* the last non-matching entry decides for a host none matches */
        {parent + "cache_peer_domain p.example !.a.example .b.example\n", "http://c.example/", NONE, 0},
        {parent + "cache_peer_domain p.example .b.example !.a.example\n", "http://c.example/", NONE, 1},
        {parent + "acl adom dstdomain .a.example\ncache_peer_access p.example deny adom\n", "http://a.example/",
         NONE, 0},
        {parent + "acl adom dstdomain .a.example\ncache_peer_access p.example deny adom\n", "http://b.example/",
         NONE, 1},
        /* the domain allows, the access list still refuses */
        {parent + "cache_peer_domain p.example .a.example\ncache_peer_access p.example deny all\n",
         "http://a.example/", NONE, 0},
    };
    // The domain cases turn on the sign of the last entry. For c.example, "!.a.example .b.example"
    // ends in a positive entry that did not match and refuses, while the same two entries in the
    // other order end in a negative one and allow.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.conf + c.url + " flag " + std::to_string(c.flag));
        ASSERT_EQ(conf(c.conf), 0);
        request_t *r = request(c.url);
        // The comparisons leave the other three flags at 0, and the request is new for each case,
        // so no flag carries over from the case before.
        r->flags.nocache = c.flag == NOCACHE;
        r->flags.refresh = c.flag == REFRESH;
        r->flags.loop_detected = c.flag == LOOP;
        r->flags.need_validation = c.flag == NEED_VALIDATION;
        EXPECT_EQ(peerAllowedToUse(Config.cache_peer, r), c.want);
    }
}

TEST_F(NeighborRules, TypeForTheRequest)
{
    ASSERT_EQ(conf("cache_peer p.example sibling 3128 0\n"
                   "neighbor_type_domain p.example parent .a.example\n"
                   "neighbor_type_domain p.example sibling .b.a.example\n"),
              0);
    struct {
        const char *url;
        peer_t want;
    } cases[] = {
        {"http://www.a.example/", PEER_PARENT},
        {"http://www.b.a.example/", PEER_PARENT}, /* the first match decides */
        {"http://c.example/", PEER_SIBLING},
    };
    for (const auto &c : cases)
        EXPECT_EQ(neighborType(Config.cache_peer, request(c.url)), c.want) << c.url;
}

TEST_F(NeighborRules, WhichPeer)
{
    // b and c share the ICP port 3131, so the port alone cannot tell them apart and the address
    // has to be compared as well.
    ASSERT_EQ(conf("cache_peer a.example parent 3128 3130\ncache_peer b.example parent 3128 3131\n"
                   "cache_peer c.example parent 3128 3131\n"),
              0);
    giveAddresses();
    peer *a = Config.cache_peer, *b = a->next, *c = b->next;
    c->in_addr.sin_addr.s_addr = INADDR_ANY; /* not resolved yet */
    // Builds the sender's address in network byte order, the form in which giveAddresses stores
    // in_addr, so that the two can be compared directly.
    auto from = [](const char *ip, int port) {
        struct sockaddr_in s {};
        s.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &s.sin_addr);
        s.sin_port = htons((unsigned short)port);
        return s;
    };
    struct {
        struct sockaddr_in addr;
        peer *want;
    } cases[] = {
        {from("127.0.0.1", 3130), a},
        {from("127.0.0.2", 3131), b},
        {from("127.0.0.2", 3130), nullptr},
        {from("127.0.0.9", 3130), nullptr},
        {from("0.0.0.0", 3131), nullptr},
    };
    for (const auto &k : cases)
        EXPECT_EQ(whichPeer(&k.addr), k.want) << inet_ntoa(k.addr.sin_addr) << ":" << ntohs(k.addr.sin_port);
}

/* Ten failed connects in a row take a neighbour down; one success revives it. */
TEST_F(NeighborRules, ConnectCountdown)
{
    ASSERT_EQ(conf("cache_peer a.example parent 3128 0\n"), 0);
    peer *p = Config.cache_peer;
    LogCapture log(1);
    // Nine failures leave the countdown at 1, so the neighbour is still up and each failure has
    // been logged without a word about a dead one.
    for (int i = 0; i < 9; i++)
        peerConnectFailed(p);
    EXPECT_EQ(p->tcp_up, 1);
    EXPECT_TRUE(neighborUp(p));
    EXPECT_EQ(log.text().find("Detected DEAD"), std::string::npos);
    EXPECT_NE(log.text().find("| TCP connection to a.example/3128 failed\n"), std::string::npos);
    peerConnectFailed(p);
    EXPECT_EQ(p->tcp_up, 0);
    EXPECT_FALSE(neighborUp(p));
    EXPECT_NE(log.text().find("| Detected DEAD Parent: a.example\n"), std::string::npos);
    // A failure at zero must not take the countdown below zero.
    peerConnectFailed(p);
    EXPECT_EQ(p->tcp_up, 0);
    peerConnectSucceded(p);
    // One success brings the whole countdown back, from 0 to 10, not a single step of it.
    EXPECT_EQ(p->tcp_up, 10);
    EXPECT_TRUE(neighborUp(p));
    EXPECT_NE(log.text().find("| Detected REVIVED Parent: a.example\n"), std::string::npos);
    /* a success while up only restarts the countdown */
    peerConnectFailed(p);
    peerConnectSucceded(p);
    EXPECT_EQ(p->tcp_up, 10);
    const std::string text = log.text();
    // The first and the last occurrence are the same, so the line was logged once: the second
    // success found the neighbour up and did not announce it again.
    EXPECT_EQ(text.find("Detected REVIVED"), text.rfind("Detected REVIVED"));
}

TEST_F(NeighborRules, WouldBeQueried)
{
    struct {
        const char *line;
        bool hierarchical;
        int want;
    } cases[] = {
        {"cache_peer p.example parent 3128 3130\n", true, 1},
        {"cache_peer p.example parent 3128 3130\n", false, 1},
        {"cache_peer p.example sibling 3128 3130\n", true, 1},
        {"cache_peer p.example sibling 3128 3130\n", false, 0},
        {"cache_peer p.example parent 3128 0\n", true, 0},
        {"cache_peer p.example parent 3128 3130 no-query\n", true, 0},
        {"cache_peer p.example parent 3128 3130 multicast-responder\n", true, 0},
        {"cache_peer p.example parent 3128 3130\ncache_peer_domain p.example .a.example\n", true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_EQ(conf(c.line), 0);
        request_t *r = request("http://www.example/", METHOD_GET, c.hierarchical);
        EXPECT_EQ(peerWouldBePinged(Config.cache_peer, r), c.want);
        // The configuration holds one neighbour, so the count over the registry must equal that
        // neighbour's own answer, 0 or 1.
        EXPECT_EQ(neighborsCount(r), c.want);
        Config.cache_peer->tcp_up = 0;
        EXPECT_EQ(peerWouldBePinged(Config.cache_peer, r), 0) << "down";
    }
}

/* The stand-ins as the server runs them: nobody up, nobody queried. */
TEST_F(NeighborRules, StandInsAsShipped)
{
    // Undoes what SetUp switched on. This has to come before the calls below, which otherwise
    // would find the neighbour up and reach fakeUdpPing.
    neighbors_liveness_standin = 0;
    neighbors_udp_ping_standin = nullptr;
    struct {
        const char *conf;
        int timeout;
    } cases[] = {
        {"", 2000},
        {"maximum_icp_query_timeout 1000\n", 1000},
        {"icp_query_timeout 5000\nmaximum_icp_query_timeout 2000\n", 5000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.conf);
        ASSERT_EQ(conf(std::string("cache_peer p.example parent 3128 3130\n") + c.conf), 0);
        request_t *r = request("http://www.example/");
        StoreEntry *e = entry("http://www.example/");
        EXPECT_EQ(neighborUp(Config.cache_peer), 0);
        EXPECT_EQ(peerWouldBePinged(Config.cache_peer, r), 0);
        // Neither start value is a possible result, so the checks below prove that both outputs
        // are written even when nobody is asked.
        int exprep = -1, timeout = -1;
        EXPECT_EQ(neighborsUdpPing(r, e, peerHandlePingReply, nullptr, &exprep, &timeout), 0);
        EXPECT_EQ(exprep, 0);
        // With neither directive the wait is 2000 ms. A maximum of 1000 lowers it to 1000, but a
        // configured icp_query_timeout of 5000 stands although the maximum says 2000.
        EXPECT_EQ(timeout, c.timeout);
    }
}
