/*
 * Peer selection driven through peerSelect with configured neighbours and
 * access lists: the direct decision, the parent choosers, the pinned hop,
 * the neighbour query and its replies and timeout, and a caller that went
 * away.
 */
#include <gtest/gtest.h>

#include <string>

#include "client_side.h"
#include "htcp.h"
#include "icp_v2.h"
#include "log_capture.h"
#include "peer_fixture.h"
#include "ssl_support.h"

/*
 * The direct decision and what follows from it, with neighbours that are not
 * queried (ICP port 0) so that only the choosers speak.
 */
TEST_F(PeerSelectTest, DirectDecisionAndChoosers)
{
    // The default parent stands second on purpose. The default chooser names b.example while plain
    // list order names a.example, so the first hop shows which rule picked it.
    const std::string two_parents = "cache_peer a.example parent 3128 0\n"
                                    "cache_peer b.example parent 3128 0 default\n";
    // One selection and the full list of hops it must give. Without with_entry the request is a
    // CONNECT and the store entry is null.
    struct Case {
        const char *what;
        std::string conf;
        bool accelerated;
        bool loop;
        bool hierarchical;
        bool with_entry;
        Hops want;
    } cases[] = {
        {"no neighbours", "", false, false, true, true, {{"DIRECT", HIER_DIRECT}}},
        {"no neighbours, a detected loop", "", false, true, true, true, {{"DIRECT", HIER_DIRECT}}},
        {"no neighbours, CONNECT", "", false, false, true, false, {{"DIRECT", HIER_DIRECT}}},
        /* with no neighbour the rules that keep a request from the origin leave nothing */
        {"no neighbours, accelerated", "", true, false, true, true, {}},
        {"no neighbours, never_direct", "never_direct allow all\n", false, false, true, true, {}},
        {"a default parent first, then direct", two_parents, false, false, true, true,
         {{"b.example", HIER_DEFAULT_PARENT}, {"DIRECT", HIER_DIRECT}}},
        {"prefer_direct puts direct first", two_parents + "prefer_direct on\n", false, false, true, true,
         {{"DIRECT", HIER_DIRECT}, {"b.example", HIER_DEFAULT_PARENT}}},
        {"a non-hierarchical request goes direct only", two_parents, false, false, false, true,
         {{"DIRECT", HIER_DIRECT}}},
        {"unless nonhierarchical_direct is off", two_parents + "nonhierarchical_direct off\n", false, false, false,
         true, {{"b.example", HIER_DEFAULT_PARENT}, {"DIRECT", HIER_DIRECT}}},
        {"a detected loop goes direct", two_parents, false, true, true, true, {{"DIRECT", HIER_DIRECT}}},
        {"accelerated: one parent, every parent, the default again", two_parents, true, false, true, true,
         {{"b.example", HIER_DEFAULT_PARENT},
          {"a.example", HIER_ANY_PARENT},
          {"b.example", HIER_ANY_PARENT},
          {"b.example", HIER_DEFAULT_PARENT}}},
        {"never_direct", two_parents + "never_direct allow all\n", false, false, true, true,
         {{"b.example", HIER_DEFAULT_PARENT},
          {"a.example", HIER_ANY_PARENT},
          {"b.example", HIER_ANY_PARENT},
          {"b.example", HIER_DEFAULT_PARENT}}},
        {"always_direct wins over never_direct", two_parents + "always_direct allow all\nnever_direct allow all\n",
         false, false, true, true, {{"DIRECT", HIER_DIRECT}}},
        {"an always_direct denial leaves the choice open", two_parents + "always_direct deny all\n", false, false,
         true, true, {{"b.example", HIER_DEFAULT_PARENT}, {"DIRECT", HIER_DIRECT}}},
        /* queryable, yet without an entry there is nothing to ask about */
        {"CONNECT: a parent, then direct", "cache_peer a.example parent 3128 3130\n", false, false, true, false,
         {{"a.example", HIER_FIRST_UP_PARENT}, {"DIRECT", HIER_DIRECT}}},
        {"a sibling is never a parent", "cache_peer s.example sibling 3128 0\n", true, false, true, true, {}},
        {"a sibling made a parent for the domain",
         "cache_peer s.example sibling 3128 0\nneighbor_type_domain s.example parent .example\n", false, false, true,
         true, {{"s.example", HIER_FIRST_UP_PARENT}, {"DIRECT", HIER_DIRECT}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(conf(c.conf), 0);
        // A CONNECT target is a bare host and port, not a URL with a scheme, hence the two forms.
        request_t *r = c.with_entry ? request("http://www.example/x", METHOD_GET, c.hierarchical)
                                    : request("www.example:443", METHOD_CONNECT, c.hierarchical);
        ASSERT_NE(r, nullptr);
        // An accelerated request is kept from the origin just as never_direct keeps it: both cases
        // with two parents expect the same four hops and no DIRECT.
        r->flags.accelerated = c.accelerated;
        r->flags.loop_detected = c.loop;
        StoreEntry *e = c.with_entry ? entry("http://www.example/x") : nullptr;
        // A value the selection never leaves behind, so that the zero checked below proves the
        // field was written.
        r->hier.ping.n_sent = -1;
        // The whole list is compared, order and repeats included. For two_parents with direct
        // forbidden, b.example appears three times: as the default, as one of all parents, and as
        // the default again. A repeated neighbour is not merged.
        EXPECT_EQ(select(r, e), c.want);
        // A CONNECT selection has no entry whose status could be checked.
        if (e) {
            EXPECT_EQ(e->ping_status, PING_DONE);
        }
        EXPECT_EQ(fanout.calls, 0);
        /* nothing was asked: the record holds only the end of the selection */
        EXPECT_EQ(r->hier.ping.n_sent, 0);
        EXPECT_EQ(r->hier.ping.start.tv_sec, 0);
        // current_time is a stored clock that this test does not move during the selection, so the
        // stop time can be compared exactly.
        EXPECT_EQ(r->hier.ping.stop.tv_sec, current_time.tv_sec);
        EXPECT_EQ(r->hier.ping.stop.tv_usec, current_time.tv_usec);
    }
}

/* The parent choosers in the order they are asked, each one alone. */
TEST_F(PeerSelectTest, ChooserOrder)
{
    // Each configuration lets the wanted chooser compete with those asked after it. In the first,
    // a.example would win by round-robin but b.example is the default; in the second, a.example is
    // the first one up but b.example takes part in round-robin.
    struct Case {
        const char *conf;
        hier_code want;
    } cases[] = {
        {"cache_peer a.example parent 3128 0 round-robin\ncache_peer b.example parent 3128 0 default\n",
         HIER_DEFAULT_PARENT},
        {"cache_peer a.example parent 3128 0\ncache_peer b.example parent 3128 0 round-robin\n",
         HIER_ROUNDROBIN_PARENT},
        {"cache_peer a.example parent 3128 0\n", HIER_FIRST_UP_PARENT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.conf);
        ASSERT_EQ(conf(c.conf), 0);
        request_t *r = request("http://www.example/x");
        Hops got = select(r, entry("http://www.example/x"));
        // Direct is allowed but not required here, so one chosen parent and the origin make up the
        // list; the further parents are added only when direct is forbidden.
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].code, c.want);
        EXPECT_EQ(got[1], (Hop{"DIRECT", HIER_DIRECT}));
    }
    /* Before the registry, getFirstUpParent answers whenever getAnyParent
     * would, so the last chooser is asked directly: the first usable parent,
     * never a sibling, none while its connections are all in use. */
    ASSERT_EQ(conf("cache_peer a.example sibling 3128 0\ncache_peer b.example parent 3128 0\n"), 0);
    request_t *r = request("http://www.example/x");
    // The sibling heads the list and is passed over, so the answer is the second neighbour.
    EXPECT_EQ(getAnyParent(r), Config.cache_peer->next);
    // One open connection against a limit of one: the parent is full, and no other parent is left
    // to answer with.
    Config.cache_peer->next->stats.conn_open = 1;
    Config.cache_peer->next->max_conn = 1;
    EXPECT_EQ(getAnyParent(r), nullptr);
}

/*
 * With the registry's stand-ins as they ship (no neighbour up) configured
 * parents are never chosen: misses go direct, and where never_direct forbids
 * direct the caller gets nothing and the reasons are logged.
 */
TEST_F(PeerSelectTest, NoLiveNeighbourMeansDirectOrNothing)
{
    neighbors_liveness_standin = 0;
    neighbors_udp_ping_standin = nullptr;
    // The parent is the default and has a query port, so nothing but its being down keeps it out
    // of the list.
    ASSERT_EQ(conf("cache_peer a.example parent 3128 3130 default\n"), 0);
    request_t *r = request("http://www.example/x");
    EXPECT_EQ(select(r, entry("http://www.example/x")), (Hops{{"DIRECT", HIER_DIRECT}}));

    ASSERT_EQ(conf("cache_peer a.example parent 3128 3130 default\nnever_direct allow all\n"), 0);
    // The log names the source by the entry's URL. A CONNECT has no entry, so the text
    // "[null_entry]" takes its place.
    struct {
        const char *url;
        bool with_entry;
        const char *named;
    } cases[] = {
        {"http://www.example/y", true, "Failed to select source for 'http://www.example/y'\n"},
        {"www.example:443", false, "Failed to select source for '[null_entry]'\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        request_t *q = request(c.url, c.with_entry ? METHOD_GET : METHOD_CONNECT);
        ASSERT_NE(q, nullptr);
        // A new capture for each case, so that lines from the case before cannot satisfy the
        // search.
        LogCapture log(1);
        // An empty list is still delivered: run() checks that the callback came exactly once, with
        // no hops in it.
        EXPECT_EQ(select(q, c.with_entry ? entry(c.url) : nullptr), Hops{});
        const std::string text = log.text();
        // The leading blanks belong to the logged text, which lines up the equal signs; the
        // searched line must begin right after the log prefix.
        for (const std::string &line : {std::string(c.named), std::string("  always_direct = 0\n"),
                                       std::string("   never_direct = 1\n"), std::string("       timedout = 0\n")})
            EXPECT_NE(text.find("| " + line), std::string::npos) << line << text;
    }
}

/* The wais relay stands in for the origin of wais requests. */
TEST_F(PeerSelectTest, WaisGoesToTheRelay)
{
    ASSERT_EQ(conf("wais_relay_host 127.0.0.1\nwais_relay_port 8000\n"), 0);
    // Reading the two relay lines creates this peer. It is kept outside the cache_peer list, which
    // stays empty here.
    ASSERT_NE(Config.wais_relay_peer, nullptr);
    request_t *r = request("wais://www.example/x");
    ASSERT_EQ(r->protocol, PROTO_WAIS);
    Outcome out = run(r, entry("wais://www.example/x"));
    // The relay hop carries the code of a direct fetch although it names a peer. Code that tells
    // the two apart has to look at the peer, not at the code.
    EXPECT_EQ(out.hops, (Hops{{"127.0.0.1", HIER_DIRECT}}));
    EXPECT_EQ(out.peers, (std::vector<peer *>{Config.wais_relay_peer}));
    /* other protocols go to the origin itself */
    request_t *h = request("http://www.example/x");
    EXPECT_EQ(run(h, entry("http://www.example/x")).peers, (std::vector<peer *>{nullptr}));
}

/*
 * Round-robin: the candidate's count divided by its weight against the best
 * candidate's undivided count; a tie goes to the later neighbour; the
 * winner's count grows by one.
 */
TEST_F(PeerSelectTest, RoundRobinWeights)
{
    // Weights and starting counts of two round-robin parents, with a.example first in the list,
    // and the one that must be picked.
    struct Case {
        int a_weight, a_count, b_weight, b_count;
        const char *winner;
    } cases[] = {
        {1, 0, 1, 0, "b.example"},  /* tie: the later */
        {1, 2, 1, 3, "a.example"},
        {1, 3, 2, 7, "b.example"},  /* 7 / 2 = 3 ties with 3 */
        {1, 2, 2, 7, "a.example"},  /* 3 against 2 */
        {2, 7, 1, 4, "b.example"},  /* the best's 7 is not divided */
    };
    // In the last row a's 7 is taken whole, and b's 4 beats it. Were the 7 divided by a's weight
    // of 2, it would be 3 and a would win. The division is a whole-number one, which is what turns
    // 7 / 2 into a tie with 3 in the third row.
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.a_weight << "/" << c.a_count << " " << c.b_weight << "/" << c.b_count);
        char text[256];
        snprintf(text, sizeof(text),
                 "cache_peer a.example parent 3128 0 round-robin weight=%d\n"
                 "cache_peer b.example parent 3128 0 round-robin weight=%d\n",
                 c.a_weight, c.b_weight);
        ASSERT_EQ(conf(text), 0);
        peer *a = Config.cache_peer, *b = a->next;
        // The counts are set after the configuration is read, since reading it builds new peer
        // records.
        a->rr_count = c.a_count;
        b->rr_count = c.b_count;
        request_t *r = request("http://www.example/x");
        peer *got = getRoundRobinParent(r);
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got->name, c.winner);
        // The comparison adds 1 for the winner and 0 for the other, so this also proves that the
        // loser's count is left alone.
        EXPECT_EQ(a->rr_count, c.a_count + (got == a));
        EXPECT_EQ(b->rr_count, c.b_count + (got == b));
    }

    /* Two equal parents alternate, the later first. */
    ASSERT_EQ(conf("cache_peer a.example parent 3128 0 round-robin\n"
                    "cache_peer b.example parent 3128 0 round-robin\n"),
              0);
    request_t *r = request("http://www.example/x");
    std::string seq;
    // Goes through the whole selection; the first hop is the round-robin choice. From 0 and 0 the
    // tie goes to b, then a's 0 beats b's 1, then 1 and 1 tie again, which gives b, a, b, a.
    for (int i = 0; i < 4; i++)
        seq += select(r, entry("http://www.example/x"))[0].peer.substr(0, 1);
    EXPECT_EQ(seq, "baba");
}

/* May an HTTP request go to this neighbour now. */
TEST_F(PeerSelectTest, HttpOkay)
{
    ASSERT_EQ(conf("cache_peer a.example parent 3128 0\n"), 0);
    peer *p = Config.cache_peer;
    request_t *r = request("http://www.example/x");
    // In order: no limit when max_conn is 0, even with 50 connections open; below the limit; at
    // the limit, which already refuses; down by the TCP countdown; and down by logged_state, which
    // refuses although the countdown is full.
    struct {
        int max_conn, conn_open, tcp_up, logged_state;
        int want;
    } cases[] = {
        {0, 50, 10, 1, 1}, {2, 1, 10, 1, 1}, {2, 2, 10, 1, 0}, {0, 0, 0, 1, 0}, {0, 0, 10, 0, 0},
    };
    // All four fields are set in every round, because the same peer record serves all the cases.
    for (const auto &c : cases) {
        p->max_conn = c.max_conn;
        p->stats.conn_open = c.conn_open;
        p->tcp_up = c.tcp_up;
        p->stats.logged_state = c.logged_state;
        EXPECT_EQ(peerHTTPOkay(p, r), c.want) << c.max_conn << " " << c.conn_open << " " << c.tcp_up;
    }
}

/* The pinned server connection goes first, to its peer or to the origin. */
TEST_F(PeerSelectTest, PinnedConnection)
{
    /* queryable, so that the fan-out shows whether a query went out */
    ASSERT_EQ(conf("cache_peer a.example parent 3128 3130\n"), 0);
    ConnStateData *conn = cbdataAlloc(ConnStateData);
    conn->fd = -1;
    conn->pinning.fd = 42;      /* never touched: the selection only reads it */
    conn->pinning.port = 80;
    // A pinning to the origin has no peer. With direct forbidden that hop is dropped and the
    // neighbour is queried as usual. In the other two cases the pinned hop is accepted, no query
    // goes out, and the ordinary choices follow it as fallbacks.
    struct {
        const char *what;
        peer *pinned_to;
        bool never_direct;
        int queried;
        Hops want;
    } cases[] = {
        {"to the origin", nullptr, false, 0,
         {{"DIRECT", HIER_PINNED}, {"a.example", HIER_FIRST_UP_PARENT}, {"DIRECT", HIER_DIRECT}}},
        {"to the origin, where direct is forbidden", nullptr, true, 1,
         {{"a.example", HIER_FIRST_UP_PARENT}, {"a.example", HIER_ANY_PARENT}}},
        {"to a peer", Config.cache_peer, true, 0,
         {{"a.example", HIER_PINNED}, {"a.example", HIER_FIRST_UP_PARENT}, {"a.example", HIER_ANY_PARENT}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fanout = FakeFanOut();
        // One query sent and, from the reset, no reply expected. The selection therefore ends at
        // once even when it does query, as run() needs.
        fanout.sent = 1;
        /* the pinning holds its peer locked */
        conn->pinning.peer = c.pinned_to;
        // Taken before the selection, which adds locks of its own for the hops, and given back
        // once the round is over.
        if (c.pinned_to)
            cbdataLock(c.pinned_to);
        request_t *r = request("http://www.example/x");
        r->pinned_connection = conn;
        // The request now points at the connection too, and that reference is counted with a lock
        // of its own.
        cbdataLock(conn);
        // Direct is forbidden through the accelerated flag, so one configuration serves all three
        // cases.
        r->flags.accelerated = c.never_direct;
        StoreEntry *e = entry("http://www.example/x");
        EXPECT_EQ(select(r, e), c.want);
        EXPECT_EQ(fanout.calls, c.queried);
        if (c.pinned_to)
            cbdataUnlock(c.pinned_to);
    }
    // The requests still refer to conn under the locks taken in the loop; they are unlinked later,
    // in TearDown.
    cbdataFree(conn);
}

/* The replies to a query, and which of them chooses the first hop. */
TEST_F(PeerSelectTest, QueryReplies)
{
    // One neighbour for each rule: a plain parent, a parent whose weight of 2 halves its measured
    // time, a sibling, and a parent that may win by reported RTT but not by being the first to
    // miss.
    const char *text = "cache_peer a.example parent 3128 3130\n"
                       "cache_peer b.example parent 3128 3131 weight=2\n"
                       "cache_peer s.example sibling 3128 3132\n"
                       "cache_peer c.example parent 3128 3133 closest-only\n"
                       "query_icmp on\n";
    enum Kind { ICP_MISS_AFTER, ICP_MISS_RTT, ICP_HIT_FROM, HTCP_FROM, UNKNOWN_FROM };
    struct Reply {
        Kind kind;
        int peer_index;   /* in configuration order */
        int after_ms;     /* since the previous reply */
        int value;        /* HTCP hit flag or the pad's RTT */
    };
    // The replies are played in order, and expected is the number that ends the wait unless a hit
    // ends it sooner.
    struct Case {
        const char *what;
        std::vector<Reply> replies;
        int expected;
        const char *first;
        hier_code code;
        int w_rtt, p_rtt;   /* as the request's record keeps them */
    } cases[] = {
        {"the earlier miss", {{ICP_MISS_AFTER, 0, 100, 0}, {ICP_MISS_AFTER, 1, 150, 0}, {ICP_MISS_AFTER, 3, 0, 0}}, 3,
         "a.example", HIER_FIRST_PARENT_MISS, 100, 0},
        {"a heavier parent wins against an earlier lighter one",
         {{ICP_MISS_AFTER, 0, 100, 0}, {ICP_MISS_AFTER, 1, 50, 0}}, 2, "b.example", HIER_FIRST_PARENT_MISS, 75, 0},
        {"closest-only never wins the first rule", {{ICP_MISS_AFTER, 3, 1, 0}, {ICP_MISS_AFTER, 0, 300, 0}}, 2,
         "a.example", HIER_FIRST_PARENT_MISS, 301, 0},
        /* once a parent told its RTT the first rule stops counting */
        {"the smallest reported RTT",
         {{ICP_MISS_RTT, 0, 1, 90}, {ICP_MISS_RTT, 3, 1, 40}, {ICP_MISS_RTT, 1, 1, 60}, {ICP_MISS_AFTER, 0, 1, 0}}, 4,
         "c.example", HIER_CLOSEST_PARENT_MISS, 0, 40},
        {"a sibling hit ends the wait", {{ICP_MISS_AFTER, 0, 1, 0}, {ICP_HIT_FROM, 2, 1, 0}}, 4, "s.example",
         HIER_SIBLING_HIT, 1, 0},
        {"an HTCP parent hit", {{HTCP_FROM, 1, 1, 1}}, 2, "b.example", HIER_PARENT_HIT, 0, 0},
        {"an HTCP parent miss", {{HTCP_FROM, 0, 5, 0}, {HTCP_FROM, 1, 5, 0}}, 2, "a.example",
         HIER_FIRST_PARENT_MISS, 5, 0},
        {"a reply of an unknown protocol is not even counted", {{UNKNOWN_FROM, 0, 1, 0}, {ICP_MISS_AFTER, 0, 2, 0}},
         1, "a.example", HIER_FIRST_PARENT_MISS, 3, 0},
        {"a sibling's miss is only counted", {{ICP_MISS_AFTER, 2, 1, 0}}, 1, "a.example", HIER_FIRST_UP_PARENT, 0,
         0},
    };
    // Worked through: in the second case a misses at 100 ms and counts 100, b at 150 ms and counts
    // 150 / 2 = 75, so b wins. In the HTCP miss case a counts 5 and b, at 10 ms, also 5; the tie
    // stays with the earlier one.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(conf(text), 0);
        giveAddresses();
        std::vector<peer *> peers;
        for (peer *p = Config.cache_peer; p; p = p->next)
            peers.push_back(p);
        fanout = FakeFanOut();
        // Kept apart from expected: sent ends up in the request's record, while expected decides
        // how many replies are awaited.
        fanout.sent = 4;
        fanout.expected = c.expected;
        request_t *r = request("http://www.example/x");
        StoreEntry *e = entry("http://www.example/x");
        Outcome out;
        generic_cbdata *caller = newCaller(&out);
        // Called directly, not through run(), because the selection stops here to wait and the
        // callback must not have come yet.
        peerSelect(r, e, recordServers, caller);
        ASSERT_EQ(fanout.calls, 1);
        ASSERT_EQ(e->ping_status, PING_WAITING);
        EXPECT_EQ(out.calls, 0);
        // The small tolerance allows for rounding between the clock and the event's time in
        // milliseconds.
        EXPECT_NEAR(eventNextTime(), fanout.timeout_ms, 2) << "the timeout is armed";
        for (const Reply &rep : c.replies) {
            advanceMsec(rep.after_ms);
            peer *p = peers[rep.peer_index];
            // The callback takes the type from its caller, so it is worked out for this request as
            // the registry would do it.
            const int type = neighborType(p, r);
            // The opcode says hit on purpose. If the protocol were not checked first, this reply
            // would end the wait with a.example as a parent hit.
            if (rep.kind == UNKNOWN_FROM) {
                IcpHeader h{};
                h.opcode = ICP_HIT;
                fanout.callback(p, type, PROTO_HTTP, &h, fanout.data);
            } else if (rep.kind == HTCP_FROM) {
                HtcpReply h{};
                h.hit = rep.value;
                fanout.callback(p, type, PROTO_HTCP, &h, fanout.data);
            } else {
                IcpHeader h{};
                h.opcode = rep.kind == ICP_HIT_FROM ? ICP_HIT : ICP_MISS;
                if (rep.kind == ICP_MISS_RTT) {
                    h.flags = ICP_FLAG_SRC_RTT;
                    // The RTT is the low 16 bits of the pad. The 3 in the upper half must be
                    // masked off: for a value of 40 the record has to show p_rtt 40.
                    h.pad = (3u << 16) | (unsigned)rep.value;
                }
                fanout.callback(p, type, PROTO_ICP, &h, fanout.data);
            }
        }
        EXPECT_EQ(out.calls, 1);
        ASSERT_FALSE(out.hops.empty());
        EXPECT_EQ(out.hops[0], (Hop{c.first, c.code}));
        EXPECT_EQ(e->ping_status, PING_DONE);
        EXPECT_EQ(r->hier.ping.n_sent, 4);
        // Replies of an unknown protocol must not show in n_recv. If they did, the case expecting
        // one reply would end before the real miss came.
        int counted = 0;
        for (const Reply &rep : c.replies)
            counted += rep.kind != UNKNOWN_FROM;
        EXPECT_EQ(r->hier.ping.n_recv, counted);
        EXPECT_EQ(r->hier.ping.timedout, 0);
        EXPECT_EQ(r->hier.ping.w_rtt, c.w_rtt);
        EXPECT_EQ(r->hier.ping.p_rtt, c.p_rtt);
        cbdataFree(caller);
        /* The timeout went with the selection. */
        EXPECT_EQ(eventNextTime(), 10);
    }
}

/*
 * The timeout ends the wait with whatever arrived; a caller that went away
 * meanwhile is never called, by the timeout nor by the last reply.
 */
TEST_F(PeerSelectTest, TimeoutAndVanishedCaller)
{
    // Two equal parents without weights, so the one that replied can be told from the one that
    // list order prefers.
    ASSERT_EQ(conf("cache_peer a.example parent 3128 3130\ncache_peer b.example parent 3128 3131\n"), 0);
    giveAddresses();
    struct {
        const char *what;
        bool caller_gone;
        bool end_by_reply;
    } cases[] = {
        {"timeout", false, false},
        {"timeout, caller gone", true, false},
        {"last reply, caller gone", true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fanout = FakeFanOut();
        fanout.sent = 2;
        // Two replies are awaited and one is given first, which keeps the selection open for each
        // of the three endings.
        fanout.expected = 2;
        fanout.timeout_ms = 1500;
        request_t *r = request("http://www.example/x");
        StoreEntry *e = entry("http://www.example/x");
        Outcome out;
        generic_cbdata *caller = newCaller(&out);
        peerSelect(r, e, recordServers, caller);
        ASSERT_EQ(e->ping_status, PING_WAITING);
        advanceMsec(20);
        IcpHeader miss{};
        miss.opcode = ICP_MISS;
        // The reply comes from b.example, the second neighbour, 20 ms after the query.
        fanout.callback(Config.cache_peer->next, PEER_PARENT, PROTO_ICP, &miss, fanout.data);
        // Freed in the middle of the wait, while the selection still refers to it. The outcome it
        // pointed to lives on the stack until the end of the round, so a call made by mistake
        // would be counted.
        if (c.caller_gone)
            cbdataFree(caller);
        if (c.end_by_reply) {
            // This is the second of two expected replies, so the selection ends inside this call
            // and not through the event queue.
            fanout.callback(Config.cache_peer, PEER_PARENT, PROTO_ICP, &miss, fanout.data);
        } else {
            // 20 + 1000 = 1020 ms have passed, short of the 1500 ms timeout, so running the events
            // must change nothing; another 500 brings it to 1520 and the timeout is due.
            advanceMsec(1000);
            eventRun();
            EXPECT_EQ(e->ping_status, PING_WAITING) << "not due yet";
            advanceMsec(500);
            eventRun();
        }
        EXPECT_EQ(e->ping_status, PING_DONE);
        if (c.caller_gone) {
            EXPECT_EQ(out.calls, 0);
        } else {
            cbdataFree(caller);
            EXPECT_EQ(out.calls, 1);
            // The single miss makes b.example the first hop. a.example never answered but is still
            // up, so it follows as a fallback before the origin.
            EXPECT_EQ(out.hops, (Hops{{"b.example", HIER_FIRST_PARENT_MISS},
                                      {"a.example", HIER_FIRST_UP_PARENT},
                                      {"DIRECT", HIER_DIRECT}}));
            EXPECT_EQ(r->hier.ping.timedout, 1);
            EXPECT_EQ(r->hier.ping.n_recv, 1);
        }
        eventRun();
        // With nothing queued the answer is 10. In the reply case the timeout was not yet due, so
        // this shows that it was removed and did not merely run.
        EXPECT_EQ(eventNextTime(), 10);
    }
}

/* When no query goes out, or no reply is to be waited for. */
TEST_F(PeerSelectTest, NoWait)
{
    // These two lists are named because the table holds references to them; they have to outlive
    // the loop.
    const Hops maybe = {{"a.example", HIER_FIRST_UP_PARENT}, {"DIRECT", HIER_DIRECT}};
    const Hops no_direct = {{"a.example", HIER_FIRST_UP_PARENT}, {"a.example", HIER_ANY_PARENT}};
    // The selection may skip the query altogether, or send it and find nothing to wait for. In the
    // last case the key is unmatchable as in the one before, but direct is forbidden, so the
    // parents are asked all the same.
    struct {
        const char *what;
        int sent, expected;
        bool hierarchical;
        bool echoed_reqnums;    /* neighbors_do_private_keys */
        bool accelerated;
        bool fan_out_called;
        bool warning;
        const Hops &want;
    } cases[] = {
        {"queried dead neighbours expect no reply", 1, 0, true, true, false, true, false, maybe},
        {"nobody queried", 0, 0, true, true, false, true, true, maybe},
        {"a non-hierarchical request is not queried", 1, 1, false, true, false, false, false, maybe},
        {"a private key whose replies could not be matched", 1, 1, true, false, false, false, false, maybe},
        {"unless direct is forbidden", 1, 0, true, false, true, true, false, no_direct},
    };
    const int saved_private_keys = neighbors_do_private_keys;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fanout = FakeFanOut();
        fanout.sent = c.sent;
        fanout.expected = c.expected;
        // A non-hierarchical request would otherwise go direct only. Switching that off keeps the
        // parent among the hops, so the case shows the missing query and nothing else.
        ASSERT_EQ(conf(std::string("cache_peer a.example parent 3128 3130\n") +
                        (c.hierarchical ? "" : "nonhierarchical_direct off\n")),
                  0);
        request_t *r = request("http://www.example/x", METHOD_GET, c.hierarchical);
        r->flags.accelerated = c.accelerated;
        StoreEntry *e = entry("http://www.example/x");
        // Checked because the private key case depends on it: with a public key the switch set
        // below would not matter.
        ASSERT_TRUE(EBIT_TEST(e->flags, KEY_PRIVATE));
        // Set after the last ASSERT of the round and put back before the checks, so an early
        // return cannot leave the changed global to later tests.
        neighbors_do_private_keys = c.echoed_reqnums;
        LogCapture log(0);
        // run() demands that the callback came by the time peerSelect returns, which is the proof
        // that nothing was waited for.
        EXPECT_EQ(select(r, e), c.want);
        neighbors_do_private_keys = saved_private_keys;
        EXPECT_EQ(fanout.calls, c.fan_out_called ? 1 : 0);
        // The warning belongs to a fan-out that reached nobody. One query sent with no reply
        // expected is an ordinary result and stays silent.
        EXPECT_EQ(log.text().find("WARNING: neighborsUdpPing returned 0\n") != std::string::npos, c.warning);
    }
}

/* Hops are appended in order, lock their peer and come from the "FwdServer" pool. */
TEST_F(PeerSelectTest, AddFwdServer)
{
    ASSERT_EQ(conf("cache_peer a.example parent 3128 0\n"), 0);
    peer *p = Config.cache_peer;
    // Other users of the pool and of the peer's locks may exist already, so both counts are
    // compared with their values from before the test.
    const int in_use = memInUse(MEM_FWD_SERVER);
    const int locks_before = cbdataLocked(p);
    FwdServer *list = nullptr;
    peerAddFwdServer(&list, p, HIER_ANY_PARENT);
    peerAddFwdServer(&list, nullptr, HIER_DIRECT);
    peerAddFwdServer(&list, p, HIER_DEFAULT_PARENT);
    EXPECT_EQ(memInUse(MEM_FWD_SERVER), in_use + 3);
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->next, nullptr);
    ASSERT_NE(list->next->next, nullptr);
    // The third record must end the list: the caller walks it until it meets a null pointer.
    EXPECT_EQ(list->next->next->next, nullptr);
    EXPECT_EQ(list->peer, p);
    EXPECT_EQ(list->next->peer, nullptr);
    EXPECT_EQ(list->next->code, HIER_DIRECT);
    EXPECT_EQ(list->next->next->code, HIER_DEFAULT_PARENT);
    /* one lock per hop that names it */
    EXPECT_EQ(cbdataLocked(p), locks_before + 2);
    // Releasing a record returns it to the pool and leaves the peer's lock to the caller, so the
    // two locks are given back by hand, as recordServers does for each hop.
    cbdataUnlock(p);
    cbdataUnlock(p);
    while (FwdServer *fs = list) {
        // The successor is read before the record goes back to its pool.
        list = fs->next;
        peerFwdServerRelease(fs);
    }
    EXPECT_EQ(memInUse(MEM_FWD_SERVER), in_use);
}

/*
 * A tunnel reaches its parent in clear, so a neighbour that wants TLS is
 * never a tunnel's hop (said once per neighbour); other requests still use
 * it.
 */
TEST_F(PeerSelectTest, TunnelsNeverGoThroughATlsNeighbour)
{
    ssl_skip_default_ca_locations = true;
    /* the warning is given once per process and name: a name of this run's own */
    static int run = 0;
    // When the tests are repeated in one process, the next run uses tls2.example and so meets a
    // name that has not been warned about.
    const std::string tls = "tls" + std::to_string(++run) + ".example";
    // The TLS neighbour comes first and is the default, so it would win each choice if the tunnel
    // rule did not take it out.
    ASSERT_EQ(conf("cache_peer " + tls + " parent 3128 0 default ssl\n"
                   "cache_peer plain.example parent 3129 0\n"
                   "never_direct allow all\n"),
              0);
    // Without this the test could pass on a neighbour that was never set up for TLS.
    ASSERT_TRUE(Config.cache_peer->use_ssl);
    LogCapture log(1);
    request_t *c = request("www.example:443", METHOD_CONNECT);
    EXPECT_EQ(select(c, nullptr), (Hops{{"plain.example", HIER_FIRST_UP_PARENT}, {"plain.example", HIER_ANY_PARENT}}));
    // The same selection again: the hops must not change, and the warning must not be repeated.
    EXPECT_EQ(select(c, nullptr), (Hops{{"plain.example", HIER_FIRST_UP_PARENT}, {"plain.example", HIER_ANY_PARENT}}));
    const std::string warning = "WARNING: cache_peer " + tls + " uses TLS: CONNECT requests never go through it\n";
    const std::string text = log.text();
    ASSERT_NE(text.find(warning), std::string::npos) << text;
    // First and last occurrence coincide, so two selections, each of which asks several choosers,
    // gave one line.
    EXPECT_EQ(text.find(warning), text.rfind(warning)) << "said once\n" << text;
    request_t *g = request("http://www.example/x");
    EXPECT_EQ(select(g, entry("http://www.example/x")),
              (Hops{{tls, HIER_DEFAULT_PARENT}, {tls, HIER_ANY_PARENT}, {"plain.example", HIER_ANY_PARENT},
                    {tls, HIER_DEFAULT_PARENT}}));
}
