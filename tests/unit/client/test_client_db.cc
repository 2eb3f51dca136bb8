/*
 * The client database: counting per address and protocol, the connection
 * count behind the maxconn ACL, the ICP cut-off, the "client_list" report,
 * the iteration for the SNMP table and the collector of idle records.
 */
#include <arpa/inet.h>

#include <algorithm>
#include <set>
#include <string>

#include "HttpRequest.h"
#include "acl.h"
#include "cache_cf.h"
#include "cache_manager.h"
#include "cf_parser.h"
#include "client_db.h"
#include "core/core_fixture.h"
#include "current_time.h"
#include "event.h"
#include "stat.h"
#include "store_test_util.h"
#include "test_files.h"

namespace {

// Both the clock in SetUp and the ages given to seen() start from this value, so each last_seen is
// exact and no test depends on the real time.
const time_t NOW = 1700000000;

// The argument must be a well-formed dotted address, because the result of inet_aton is not looked
// at.
struct in_addr
addr(const char *dotted)
{
    struct in_addr a;
    inet_aton(dotted, &a);
    return a;
}

// Searches the table by its text key instead of going through the clientdb functions, so looking
// creates nothing and a null result means the client has no record. The cast relies on the hash
// link standing at the start of ClientInfo.
ClientInfo *
record(const char *dotted)
{
    return reinterpret_cast<ClientInfo *>(hash_lookup(client_table, dotted));
}

// Gives each test an empty client table, an empty event queue and two clocks that move only by
// hand. Config, the table and the queue are global, so TearDown has to put back or empty whatever
// a test changed.
class ClientDbTest : public CoreTest
{
  protected:
    int saved_client_db = 0;

    void SetUp() override
    {
        CoreTest::SetUp();
        eventInit();
        // Drops whatever is queued already, so that pendingCollections() counts only the events a
        // test causes.
        eventFreeMemory();
        // The event queue runs by current_dtime, while last_seen is taken from tenvo_curtime. A
        // test can therefore age a client without making events due, and run events without ageing
        // a client.
        current_dtime = 1000.0;
        tenvo_curtime = NOW;
        saved_client_db = Config.client_db;
        Config.client_db = 1;
        clientdbInit();
    }

    void TearDown() override
    {
        // The table goes first, since the next line expects every client record to be back in its
        // pool: a record lost by the collector or by a lookup shows up here. Collections still
        // queued are dropped after it, before they could run in a later test.
        clientdbFreeMemory();
        EXPECT_EQ(memInUse(MEM_CLIENT_INFO), 0);
        eventFreeMemory();
        // The access list refers to the acls, so it is freed before them.
        free_acl_access(&Config.http_access);
        free_acl(&Config.acl);
        Config.client_db = saved_client_db;
        CoreTest::TearDown();
    }

    /* How many collector events wait in the queue: the report's lines that
     * begin with the name (its first line names the last event run). */
    static int pendingCollections()
    {
        ReportEntry e;
        eventDump(e.get());
        const std::string text = e.text();
        const std::string key = "\nclient_db garbage collector\t";
        int n = 0;
        // Stepping one character past a match leaves its newline behind, so the same line is not
        // found twice.
        for (size_t at = 0; (at = text.find(key, at)) != std::string::npos; at++)
            n++;
        return n;
    }

    /* Runs due events step by step until the collector's pass has ended. */
    static void finishPass()
    {
        // The pass works in steps, each queued as a clientdbGC event, so it has ended when no such
        // event is left. The limit of 1000 turns, 150 seconds on the event clock, makes a pass
        // that never ends fail below instead of hanging.
        for (int i = 0; i < 1000 && eventFind(clientdbGC, nullptr); i++) {
            current_dtime += 0.15;
            eventRun();
        }
        // A failed ASSERT returns from this helper only; the test that called it goes on.
        ASSERT_FALSE(eventFind(clientdbGC, nullptr));
    }

    /* n HTTP and m ICP transactions from dotted, last seen `age` seconds ago. */
    static void seen(const char *dotted, int http, int icp, time_t age)
    {
        const time_t now = tenvo_curtime;
        // clientdbUpdate stamps the record with tenvo_curtime, so the clock is set back for the
        // calls and restored at the end. With age 60 the record reads NOW - 60.
        tenvo_curtime = now - age;
        for (int i = 0; i < http; i++)
            clientdbUpdate(addr(dotted), LOG_TCP_MISS, PROTO_HTTP, 1);
        for (int i = 0; i < icp; i++)
            clientdbUpdate(addr(dotted), LOG_UDP_MISS, PROTO_ICP, 1);
        // Without a transaction nothing would create the record or date it, so it is added
        // directly and its time is set by hand.
        if (http == 0 && icp == 0)
            clientdbAdd(addr(dotted))->last_seen = tenvo_curtime;
        tenvo_curtime = now;
    }
};

} // namespace

TEST_F(ClientDbTest, CountsPerProtocolAndTag)
{
    const action_table *a = cachemgrFindAction("client_list");
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->desc, "Cache Client List");
    EXPECT_FALSE(a->flags.pw_req);
    EXPECT_TRUE(a->flags.atomic);

    const struct in_addr c = addr("192.0.2.1");
    clientdbUpdate(c, LOG_TCP_HIT, PROTO_HTTP, 2048 + 5);
    clientdbUpdate(c, LOG_TCP_MISS, PROTO_HTTP, 1000);
    clientdbUpdate(c, LOG_TCP_MEM_HIT, PROTO_HTTP, 30);
    clientdbUpdate(c, LOG_UDP_HIT, PROTO_ICP, 50);
    clientdbUpdate(c, LOG_UDP_DENIED, PROTO_ICP, 40);
    // A negative size still counts as a request and under its tag, but adds no bytes. It is the
    // fourth HTTP request and the second TCP_MISS.
    clientdbUpdate(c, LOG_TCP_MISS, PROTO_HTTP, -7);
    clientdbUpdate(c, (log_type)LOG_TYPE_MAX, PROTO_HTTP, 1);

    ClientInfo *ci = record("192.0.2.1");
    ASSERT_NE(ci, nullptr);
    EXPECT_EQ(ci->addr.s_addr, c.s_addr);
    EXPECT_EQ(ci->Http.n_requests, 4) << "an out-of-range tag is not counted";
    EXPECT_EQ(ci->Http.result_hist[LOG_TCP_HIT], 1);
    EXPECT_EQ(ci->Http.result_hist[LOG_TCP_MISS], 2);
    // 2053 + 1000 + 30 = 3083 bytes, kept as 3 times 1024 and 11 left over. Had the -7 been added,
    // the rest would be 4.
    EXPECT_EQ(ci->Http.kbytes_out.kb, 3);
    EXPECT_EQ(ci->Http.kbytes_out.bytes, 2053 + 1000 + 30 - 3072);
    // Only the two hits count here: 2053 + 30 = 2083, which is 2 times 1024 and 35 left over.
    EXPECT_EQ(ci->Http.hit_kbytes_out.kb, 2);
    EXPECT_EQ(ci->Http.hit_kbytes_out.bytes, 35);
    EXPECT_EQ(ci->Icp.n_requests, 2);
    EXPECT_EQ(ci->Icp.result_hist[LOG_UDP_DENIED], 1);
    // The denied reply's 40 bytes are part of the total, 50 + 40, but not of the hit bytes below.
    EXPECT_EQ(ci->Icp.kbytes_out.bytes, 90);
    EXPECT_EQ(ci->Icp.hit_kbytes_out.bytes, 50);
    EXPECT_EQ(ci->last_seen, NOW);
    // HTTP and ICP traffic from one address share a record, so this is one client.
    EXPECT_EQ(statCounter.client_http.clients, 1);

    // The second argument is added to the count of open connections and the new count is returned,
    // so 0 just reads it.
    EXPECT_EQ(clientdbEstablished(c, 1), 1);
    EXPECT_EQ(clientdbEstablished(c, 1), 2);
    EXPECT_EQ(clientdbEstablished(c, -1), 1);
    EXPECT_EQ(clientdbEstablished(c, 0), 1);
    EXPECT_EQ(clientdbEstablished(addr("192.0.2.2"), 1), 1) << "a new address gets its record";
    EXPECT_EQ(statCounter.client_http.clients, 2);
}

TEST_F(ClientDbTest, EveryAddressKeepsOneRecordWhateverItsOctetsWidths)
{
    /* octets of one, two and three digits, zeros and the extremes: a second
     * request of the same client finds the record its first one made */
    const char *const cases[] = {"0.0.0.0", "1.2.3.4", "9.10.99.100", "10.0.0.1", "127.0.0.1",
                                 "192.168.100.255", "255.255.255.255", "100.200.50.5"};
    for (const char *dotted : cases) {
        const struct in_addr a = addr(dotted);
        clientdbUpdate(a, LOG_TCP_HIT, PROTO_HTTP, 10);
        clientdbUpdate(a, LOG_TCP_MISS, PROTO_HTTP, 10);
        ClientInfo *ci = record(dotted);
        ASSERT_NE(ci, nullptr) << dotted << ": keyed as inet_ntoa writes it";
        EXPECT_EQ(ci->Http.n_requests, 2) << dotted;
        EXPECT_EQ(ci->addr.s_addr, a.s_addr) << dotted;
        EXPECT_EQ(clientdbEstablished(a, 1), 1) << dotted;
    }
    // A second record made by the later request or by clientdbEstablished would push this counter
    // above the number of addresses.
    EXPECT_EQ(statCounter.client_http.clients, (int)(sizeof(cases) / sizeof(cases[0])));
}

TEST_F(ClientDbTest, MaxconnCountsOpenConnectionsOnlyWhileTheDatabaseIsOn)
{
    ASSERT_EQ(default_line("acl two maxconn 1"), 1);
    ASSERT_EQ(default_line("http_access deny two"), 1);
    /* no line matches: the opposite of the last, allow */
    request_t *r = requestLink(requestCreate(METHOD_GET, PROTO_HTTP, "/"));
    r->client_addr = addr("192.0.2.9");
    // Builds a new checklist for each question, so that every answer comes from the connection
    // count at that moment. 1 means allowed, 0 denied.
    const auto allowed = [&] {
        aclCheck_t *ch = aclChecklistCreate(Config.http_access, r, nullptr);
        int answer = aclCheckFast(Config.http_access, ch);
        aclChecklistFree(ch);
        return answer;
    };
    clientdbEstablished(r->client_addr, 1);
    EXPECT_EQ(allowed(), 1) << "one connection is not more than 1";
    clientdbEstablished(r->client_addr, 1);
    EXPECT_EQ(allowed(), 0) << "two are";

    // The record still holds two open connections, so the change of answer comes from the switch
    // alone.
    Config.client_db = 0;
    EXPECT_EQ(allowed(), 1) << "off: maxconn never matches";
    // With the database on, a new address would give 1 here, as its first connection.
    EXPECT_EQ(clientdbEstablished(addr("192.0.2.10"), 1), 0);
    clientdbUpdate(addr("192.0.2.10"), LOG_TCP_MISS, PROTO_HTTP, 10);
    EXPECT_EQ(record("192.0.2.10"), nullptr) << "and nothing is recorded";
    EXPECT_EQ(clientdbCutoffDenied(r->client_addr), 0);
    requestUnlink(r);
}

TEST_F(ClientDbTest, IcpCutoff)
{
    // A client is cut when its denied share passes a limit between 94.7% and 95.3%, taken over at
    // least 150 queries. The first row gives 155 of 160, or 96.9%. In the second all 100 are
    // denied, yet 100 of 150 is too few.
    const struct {
        int queries;
        int denied;
        int cut;
    } cases[] = {
        {160, 155, 1},
        {100, 100, 0},  /* n is raised to 150: 66% */
        {150, 143, 1},  /* 95.3% */
        {150, 142, 0},  /* 94.7% */
        {0, 0, 0},
    };
    int n = 0;
    for (const auto &c : cases) {
        const std::string a = "198.51.100." + std::to_string(++n);
        SCOPED_TRACE(a);
        for (int i = 0; i < c.queries; i++)
            clientdbUpdate(addr(a.c_str()), i < c.denied ? LOG_UDP_DENIED : LOG_UDP_MISS, PROTO_ICP, 0);
        // Opened before the check and anew for each row, so the text holds only the warnings of
        // this one call.
        CacheLogFile log("ALL,0");
        EXPECT_EQ(clientdbCutoffDenied(addr(a.c_str())), c.cut);
        const std::string text = log.text();
        if (c.cut) {
            EXPECT_NE(text.find("WARNING: Probable misconfigured neighbor at " + a + "\n"), std::string::npos) << text;
            EXPECT_NE(text.find("WARNING: " + std::to_string(c.denied) + " of the last " + std::to_string(c.queries) +
                                " ICP replies are DENIED\n"),
                      std::string::npos)
                << text;
            EXPECT_NE(text.find("WARNING: No replies will be sent for the next 3600 seconds\n"), std::string::npos);
        } else {
            EXPECT_EQ(text.find("WARNING"), std::string::npos) << text;
        }
    }
    EXPECT_EQ(clientdbCutoffDenied(addr("203.0.113.1")), 0) << "an unknown client";

    /* During the hour: ignored, no new warnings. */
    const struct in_addr cut = addr("198.51.100.1");
    {
        CacheLogFile log("ALL,0");
        // The cut was made at NOW, so this is the last second of its 3600.
        tenvo_curtime = NOW + 3599;
        EXPECT_EQ(clientdbCutoffDenied(cut), 1);
        EXPECT_EQ(log.text().find("WARNING"), std::string::npos);
    }
    /* After it only the queries since the penalty count. */
    tenvo_curtime = NOW + 3600;
    // If the old queries still counted, this would be 165 denied of 170, or 97%, and the client
    // would be cut again at once.
    for (int i = 0; i < 10; i++)
        clientdbUpdate(cut, LOG_UDP_DENIED, PROTO_ICP, 0);
    EXPECT_EQ(clientdbCutoffDenied(cut), 0) << "10 of at least 150";
    // These add to the ten before, 10 + 140 = 150, so the check in between must not have started
    // the count afresh.
    for (int i = 0; i < 140; i++)
        clientdbUpdate(cut, LOG_UDP_DENIED, PROTO_ICP, 0);
    EXPECT_EQ(clientdbCutoffDenied(cut), 1) << "150 of 150";
}

TEST_F(ClientDbTest, ClientListReport)
{
    const struct in_addr c = addr("192.0.2.1");
    clientdbEstablished(c, 1);
    for (int i = 0; i < 3; i++)
        clientdbUpdate(c, LOG_TCP_HIT, PROTO_HTTP, 10);
    clientdbUpdate(c, LOG_TCP_MISS, PROTO_HTTP, 10);
    clientdbUpdate(c, LOG_UDP_HIT, PROTO_ICP, 10);
    clientdbUpdate(c, LOG_UDP_MISS, PROTO_ICP, 10);
    clientdbUpdate(c, LOG_UDP_MISS, PROTO_ICP, 10);
    ReportEntry e;
    clientdbDump(e.get());
    // Only tags that occurred get a line, and shares are rounded to the nearest percent: 2 of 3
    // gives 67%. The totals count hits alone, 1 of 3 for ICP and 3 of 4 for HTTP.
    EXPECT_EQ(e.text(), "Cache Clients:\n"
                        "Address: 192.0.2.1\n"
                        "Name: 192.0.2.1\n"
                        "Currently established connections: 1\n"
                        "    ICP Requests 3\n"
                        "        UDP_HIT                    1  33%\n"
                        "        UDP_MISS                   2  67%\n"
                        "    HTTP Requests 4\n"
                        "        TCP_HIT                    3  75%\n"
                        "        TCP_MISS                   1  25%\n"
                        "\n"
                        "TOTALS\n"
                        "ICP : 3 Queries, 1 Hits ( 33%)\n"
                        "HTTP: 4 Requests, 3 Hits ( 75%)\n");

    /* The totals add up every client; a client without traffic shows none. */
    clientdbEstablished(addr("192.0.2.2"), 0);
    // A memory hit counts as a hit in the totals: 3 of 4 becomes 4 of 5, or 80%.
    clientdbUpdate(addr("192.0.2.3"), LOG_TCP_MEM_HIT, PROTO_HTTP, 10);
    e.clear();
    clientdbDump(e.get());
    const std::string text = e.text();
    // The report is searched in pieces from here on, so the order in which the table yields its
    // clients does not matter.
    EXPECT_NE(text.find("TOTALS\nICP : 3 Queries, 1 Hits ( 33%)\nHTTP: 5 Requests, 4 Hits ( 80%)\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("Address: 192.0.2.2\nName: 192.0.2.2\nCurrently established connections: 0\n"
                        "    ICP Requests 0\n    HTTP Requests 0\n\n"),
              std::string::npos)
        << text;
}

TEST_F(ClientDbTest, IterationForTheSnmpTable)
{
    EXPECT_EQ(client_entry(nullptr), nullptr) << "an empty table";
    const std::set<std::string> added = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "172.16.0.9"};
    for (const std::string &a : added)
        clientdbEstablished(addr(a.c_str()), 0);
    std::set<std::string> walked;
    // Null asks for the first address and each address for the one after it, until null ends the
    // walk. The order is left open, hence the sets; a repeated address stops the test, so a
    // circular walk cannot hang it.
    for (struct in_addr *a = client_entry(nullptr); a; a = client_entry(a)) {
        ASSERT_TRUE(walked.insert(inet_ntoa(*a)).second) << "each address once";
        ASSERT_LE(walked.size(), added.size());
    }
    EXPECT_EQ(walked, added);
    struct in_addr unknown = addr("10.9.9.9");
    // An address without a record ends the walk; it does not start again from the first client.
    EXPECT_EQ(client_entry(&unknown), nullptr);
    /* the table's cursor is free again: the report walks it too */
    ReportEntry e;
    clientdbDump(e.get());
    EXPECT_NE(e.text().find("Address: 172.16.0.9\n"), std::string::npos);
}

TEST_F(ClientDbTest, GrowthSchedulesAtMostTwoCollections)
{
    // A change of 0 creates the record without opening a connection, which is all that growth
    // needs.
    for (int i = 1; i <= 32; i++)
        clientdbEstablished(addr(("10.1.0." + std::to_string(i)).c_str()), 0);
    EXPECT_EQ(pendingCollections(), 0) << "32 clients are within the first threshold";
    clientdbEstablished(addr("10.1.0.33"), 0);
    EXPECT_EQ(pendingCollections(), 1);
    clientdbEstablished(addr("10.1.0.34"), 0);
    EXPECT_EQ(pendingCollections(), 2);
    clientdbEstablished(addr("10.1.0.35"), 0);
    EXPECT_EQ(pendingCollections(), 2) << "no third";
    ReportEntry e;
    eventDump(e.get());
    // The event clock has not moved since the collection was queued, so the report shows the full
    // delay of 90 seconds.
    EXPECT_NE(e.text().find("client_db garbage collector\t90.000000 seconds"), std::string::npos) << e.text();
}

TEST_F(ClientDbTest, ACollectionPassRemovesWhatIdlenessAllows)
{
    const struct {
        const char *addr;
        int http;
        int icp;
        time_t age;
        int open;
        bool removed;
    } cases[] = {
        {"10.2.0.1", 0, 0, 59, 0, false},
        {"10.2.0.2", 1, 1, 60, 0, true},
        {"10.2.0.3", 2, 0, 299, 0, false},
        {"10.2.0.4", 2, 0, 300, 0, true},
        {"10.2.0.5", 0, 2, 299, 0, false},
        {"10.2.0.6", 11, 0, 14399, 0, false},
        {"10.2.0.7", 11, 0, 14400, 0, true},
        {"10.2.0.8", 0, 11, 14399, 0, false},
        {"10.2.0.9", 0, 11, 14400, 0, true},
        {"10.2.0.10", 101, 0, 86399, 0, false},
        {"10.2.0.11", 101, 0, 86400, 0, true},
        {"10.2.0.12", 0, 0, 1000000, 1, false},
        {"10.2.0.13", 0, 0, 1000000, 0, true},
    };
    int removed = 0;
    for (const auto &c : cases) {
        seen(c.addr, c.http, c.icp, c.age);
        if (c.open)
            clientdbEstablished(addr(c.addr), c.open);
        removed += c.removed;
    }
    // The pass starts from an empty queue, so whatever is pending afterwards was queued by the
    // pass itself.
    eventFreeMemory();
    const int before = statCounter.client_http.clients;
    {
        CacheLogFile log("ALL,1 49,2");
        clientdbStartGC();
        finishPass();
        EXPECT_NE(log.text().find("clientdbGC: Removed " + std::to_string(removed) + " entries\n"), std::string::npos)
            << log.text();
    }
    for (const auto &c : cases)
        EXPECT_EQ(record(c.addr) == nullptr, c.removed) << c.addr;
    const int left = before - removed;
    // Of 13 clients 6 go and 7 stay. The counter and the pool must agree, which shows that the
    // records were freed and not just taken out of the table.
    EXPECT_EQ(statCounter.client_http.clients, left);
    EXPECT_EQ(memInUse(MEM_CLIENT_INFO), left);

    /* The pass left one collection three hours ahead, and a threshold of
     * 1.5 times the clients left: growth past it asks for one more. */
    EXPECT_EQ(pendingCollections(), 1);
    EXPECT_TRUE(eventFind(clientdbScheduledGC, nullptr));
    // Whole-number division: 7 * 3 / 2 = 10. The loop adds three clients to reach 10, which asks
    // for nothing, and the eleventh queues the second collection.
    const int threshold = left * 3 / 2;
    for (int i = left; i < threshold; i++)
        clientdbEstablished(addr(("10.3.0." + std::to_string(i)).c_str()), 0);
    EXPECT_EQ(pendingCollections(), 1);
    clientdbEstablished(addr("10.3.1.1"), 0);
    EXPECT_EQ(pendingCollections(), 2);
}

/* A client counted again after its record was freed (by the collector, or
 * with the whole table) gets a record of its own in the table: the lookup's
 * memory of the client it found last must not outlive that record. */
TEST_F(ClientDbTest, AClientCountedAfterItsRecordWentGetsANewRecord)
{
    // One request and 100000 seconds of idleness are far past the 60 second limit, so the pass
    // must remove this record, the last one a lookup found.
    seen("10.4.0.1", 1, 0, 100000);
    ASSERT_NE(record("10.4.0.1"), nullptr);
    eventFreeMemory();
    clientdbStartGC();
    finishPass();
    ASSERT_EQ(record("10.4.0.1"), nullptr);
    clientdbUpdate(addr("10.4.0.1"), LOG_TCP_HIT, PROTO_HTTP, 1);
    ClientInfo *c = record("10.4.0.1");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Http.n_requests, 1);

    // The other way a record goes: the whole table is freed and made anew. The count must start at
    // 1 again, and c has to be looked up afresh because the old record is gone.
    clientdbFreeMemory();
    clientdbInit();
    clientdbUpdate(addr("10.4.0.1"), LOG_TCP_HIT, PROTO_HTTP, 1);
    c = record("10.4.0.1");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Http.n_requests, 1);

    /* two clients in turn keep their counts apart */
    for (int i = 0; i < 3; i++) {
        clientdbUpdate(addr("10.4.0.2"), LOG_TCP_HIT, PROTO_HTTP, 1);
        clientdbUpdate(addr("10.4.0.1"), LOG_TCP_HIT, PROTO_HTTP, 1);
    }
    EXPECT_EQ(record("10.4.0.1")->Http.n_requests, 4);
    EXPECT_EQ(record("10.4.0.2")->Http.n_requests, 3);
}
