/* The IP cache: answers, TTL rules, negative entries, address rotation and
 * bad marks, locks while callbacks run, the purge, hosts-file entries and
 * the "ipcache" report.  The resolver is replaced by a recorder; each test
 * answers the recorded lookups with records built by hand. */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "cache_cf.h"
#include "cache_manager.h"
#include "debug.h"
#include "event.h"
#include "globals.h"
#include "ipcache.h"
#include "list.h"
#include "mem.h"
#include "store.h"
#include "tools.h"
#include "test_files.h"

#include "cache_test_util.h"
#include "store_test_util.h"

namespace {

using namespace dnscache;

using IpCache = CacheTest<IpSide>;

/* Answers and their TTL rules */

TEST_F(IpCache, TtlIsTheSmallestRecordTtlClampedByTheSettings)
{
    // The first two rows share one answer: its smallest TTL is 120, which stays above a
    // negative_dns_ttl of 60 but is raised to one of 300. In the rows on ignored records the
    // skipped record has the TTL 100, so a life of 600 or 700 shows that neither its address nor
    // its TTL was used. The bad A record is bad by its length, 16 bytes where an IPv4 address has
    // 4.
    struct Case {
        const char *what;
        std::function<void(Answer &)> build;
        long negative_ttl;
        size_t addresses;
        long life;
    } cases[] = {
        {"CNAME 300, A 600 and 120", [](Answer &a) { a.cname(300).a("10.0.0.1", 600).a("10.0.0.2", 120); }, 60, 2, 120},
        {"raised to negative_dns_ttl", [](Answer &a) { a.cname(300).a("10.0.0.1", 600).a("10.0.0.2", 120); }, 300, 2, 300},
        {"CNAME shorter than its A", [](Answer &a) { a.cname(90).a("10.0.0.1", 600); }, 60, 1, 90},
        {"only zero TTLs", [](Answer &a) { a.a("10.0.0.1", 0).a("10.0.0.2", 0); }, 60, 2, 6 * 3600},
        {"a zero TTL does not win", [](Answer &a) { a.a("10.0.0.1", 0).a("10.0.0.2", 500); }, 60, 2, 500},
        {"lowered to positive_dns_ttl", [](Answer &a) { a.a("10.0.0.1", 100000); }, 60, 1, 6 * 3600},
        {"2^31 seconds is negative", [](Answer &a) { a.a("10.0.0.1", 0x80000000u); }, 60, 1, 60},
        {"other classes ignored", [](Answer &a) { a.a("10.0.0.1", 600).a("10.0.0.9", 100, 3); }, 60, 1, 600},
        {"bad A records ignored", [](Answer &a) { a.raw(RFC1035_TYPE_A, RFC1035_CLASS_IN, 100, std::string(16, 'x')).a("10.0.0.1", 700); }, 60, 1, 700},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.what);
        // Set before the answer arrives, because the life of the entry is worked out from it then.
        Config.negative_dns_ttl = tc.negative_ttl;
        Answer a;
        tc.build(a);
        Caller c;
        resolve("www.example.test", a, c);
        EXPECT_EQ(c.calls, 1);
        EXPECT_FALSE(c.got_null);
        EXPECT_TRUE(c.error_null);
        EXPECT_EQ(c.addrs.size(), tc.addresses);
        EXPECT_EQ(c.addrs[0], "10.0.0.1");
        expectLife("www.example.test", tc.life);
    }
}

TEST_F(IpCache, AddressesKeepAnswerOrderUpTo255)
{
    Answer a;
    for (int k = 0; k < 300; k++)
        a.a(("10.0." + std::to_string(k / 256) + "." + std::to_string(k % 256)).c_str(), 600);
    Caller c;
    resolve("many.example.test", a, c);
    ASSERT_EQ(c.addrs.size(), 255u);
    EXPECT_EQ(c.addrs[0], "10.0.0.0");
    EXPECT_EQ(c.addrs[254], "10.0.0.254");
    EXPECT_EQ(c.cur, 0);
}

/* Names answered without the resolver */

TEST_F(IpCache, DottedQuadsAnswerAtOnce)
{
    Caller c;
    // A leftover error must not reach the caller of a lookup that succeeds, so the numeric path
    // has to clear it.
    dns_error_message = "stale";
    lookup("192.0.2.44", c);
    EXPECT_TRUE(lookups().empty());
    EXPECT_EQ(c.calls, 1);
    EXPECT_TRUE(c.error_null);
    ASSERT_EQ(c.addrs.size(), 1u);
    EXPECT_EQ(c.addrs[0], "192.0.2.44");

    // The flag would start a lookup on a miss. A dotted quad is answered before that point, and so
    // the miss counter below stays at 0.
    const ipcache_addrs *ia = ipcache_gethostbyname("192.0.2.45", IP_LOOKUP_IF_MISS);
    ASSERT_NE(ia, nullptr);
    EXPECT_EQ(ia->count, 1);
    EXPECT_STREQ(inet_ntoa(ia->in_addrs[0]), "192.0.2.45");
    EXPECT_TRUE(lookups().empty());
    EXPECT_NE(report().find("IPcache Misses: 0\n"), std::string::npos);
    EXPECT_EQ(ipcacheCheckNumeric("host.example.test"), nullptr);
}

TEST_F(IpCache, InvalidAndOverlongNamesNeverReachTheResolver)
{
    std::string n253;
    // Builds labels of at most 63 characters, the DNS limit. Three rounds give 192 characters, the
    // fourth adds 61 and a dot for 254, and the resize cuts that last dot to leave 253.
    while (n253.size() < 253)
        n253 += std::string(std::min<size_t>(63, 253 - n253.size()), 'a') + ".";
    n253.resize(253);
    ASSERT_NE(n253.back(), '.');
    // The limit applies without the closing dot: 253 characters plus a dot is asked, though it is
    // as long as 253 plus "b", which is refused.
    struct Case {
        std::string name;
        bool asked;
    } cases[] = {
        {"", false},
        {n253, true},
        {n253 + ".", true},
        {n253 + "b", false},
        {n253 + "b.", false},
        {std::string(2000, 'x'), false},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name.size());
        Caller c;
        lookup(tc.name.c_str(), c);
        if (tc.asked) {
            ASSERT_EQ(lookups().size(), 1u);
            EXPECT_EQ(lookups().back().name, tc.name);
            EXPECT_EQ(c.calls, 0);
            // Ends the lookup before c goes out of scope and leaves no pending one, so the next
            // accepted name again finds exactly one.
            timeOutPendingLookups();
        } else {
            EXPECT_TRUE(lookups().empty());
            EXPECT_EQ(c.calls, 1);
            EXPECT_TRUE(c.got_null);
            EXPECT_EQ(c.error, "Invalid hostname");
        }
    }
    Caller c;
    // A null name takes the same route as an invalid one: the callback runs at once, with the
    // error.
    ipcache_nbgethostbyname(nullptr, Caller::onAddrs, c.cbdata);
    EXPECT_EQ(c.calls, 1);
    EXPECT_EQ(c.error, "Invalid hostname");
    EXPECT_TRUE(lookups().empty());
    /* a cache-only lookup that starts a background lookup is refused the same way */
    EXPECT_EQ(ipcache_gethostbyname((n253 + "b").c_str(), IP_LOOKUP_IF_MISS), nullptr);
    EXPECT_TRUE(lookups().empty());
}

TEST_F(IpCache, CacheOnlyLookupStartsABackgroundLookupWhenAsked)
{
    EXPECT_EQ(ipcache_gethostbyname("bg.example.test", 0), nullptr);
    EXPECT_EQ(dns_error_message, nullptr);
    EXPECT_TRUE(lookups().empty());
    // The flag does not make the call wait. It returns null and leaves a recorded lookup, whose
    // answer only a later call can see.
    EXPECT_EQ(ipcache_gethostbyname("bg.example.test", IP_LOOKUP_IF_MISS), nullptr);
    ASSERT_EQ(lookups().size(), 1u);
    Answer a;
    a.a("10.1.1.1", 300);
    lookups().back().answer(a);
    const ipcache_addrs *ia = ipcache_gethostbyname("bg.example.test", 0);
    ASSERT_NE(ia, nullptr);
    EXPECT_STREQ(inet_ntoa(ia->in_addrs[0]), "10.1.1.1");
    std::string r = report();
    // The three cache-only calls and the background lookup make 4 requests. Both early calls and
    // the background lookup miss, and the call after the answer is the one hit.
    EXPECT_NE(r.find("IPcache Requests: 4\n"), std::string::npos) << r;
    EXPECT_NE(r.find("IPcache Misses: 3\n"), std::string::npos) << r;
    EXPECT_NE(r.find("IPcache Hits: 1\n"), std::string::npos) << r;
}

TEST_F(IpCache, InvalidateEndsEntriesNowAndNegativeOnlyFailedOnes)
{
    Answer a;
    a.a("10.0.0.1", 3600);
    resolve("pos.example.test", a);
    Caller c;
    lookup("neg.example.test", c);
    lookups().back().fail(-16, "Timeout");

    // The entry holds a good answer, so this must leave it alone; the same call on the failed name
    // below removes that one.
    ipcacheInvalidateNegative("pos.example.test");
    EXPECT_NE(ipcache_gethostbyname("pos.example.test", 0), nullptr);
    ipcacheInvalidateNegative("neg.example.test");
    EXPECT_FALSE(cached("neg.example.test"));

    ipcacheInvalidate("pos.example.test");
    EXPECT_FALSE(cached("pos.example.test"));
    ipcacheInvalidate("unknown.example.test");
    // Both entries have been released, not just expired, and the unknown name did not create one.
    EXPECT_EQ(memInUse(MEM_IPCACHE_ENTRY), 0);
}

/* Address rotation and bad marks */

TEST_F(IpCache, BadMarksRotateAndAllBadStartsOver)
{
    // Below the 60 second floor on purpose, so that the final check sees 60 and not 30.
    Config.negative_dns_ttl = 30;
    Answer a;
    a.a("10.0.0.1", 3600).a("10.0.0.2", 3600).a("10.0.0.3", 3600);
    resolve("multi.example.test", a);
    const char *name = "multi.example.test";
    // ia points at the list inside the cache entry. Later marks and rotations show through it
    // without another lookup, which holds only as long as the entry stays cached.
    const ipcache_addrs *ia = ipcache_gethostbyname(name, 0);
    ASSERT_NE(ia, nullptr);
    ASSERT_EQ(ia->count, 3);
    EXPECT_EQ(ia->cur, 0);

    // Rotation starts from index 0, finds index 1 just marked bad and moves on to 2.
    ipcacheMarkBadAddr(name, inaddr("10.0.0.2"));
    EXPECT_EQ(ia->cur, 2);
    EXPECT_EQ(ia->badcount, 1);
    EXPECT_EQ(ia->bad_mask[1], 1);
    ipcacheMarkBadAddr(name, inaddr("10.0.0.2"));  /* counted once */
    EXPECT_EQ(ia->badcount, 1);
    EXPECT_EQ(ia->cur, 0);                         /* but rotated again */

    // Clears the mark. The repeat below must not count badcount down past 0.
    ipcacheMarkGoodAddr(name, inaddr("10.0.0.2"));
    EXPECT_EQ(ia->badcount, 0);
    EXPECT_EQ(ia->bad_mask[1], 0);
    ipcacheMarkGoodAddr(name, inaddr("10.0.0.2"));
    EXPECT_EQ(ia->badcount, 0);

    // From here each address goes bad in turn: cur moves 0 to 1, then 1 to 2. The third mark would
    // leave no usable address, so all marks are cleared and cur returns to 0.
    ipcacheMarkBadAddr(name, inaddr("10.0.0.1"));
    EXPECT_EQ(ia->cur, 1);
    ipcacheMarkBadAddr(name, inaddr("10.0.0.2"));
    EXPECT_EQ(ia->cur, 2);
    EXPECT_EQ(ia->badcount, 2);
    ipcacheMarkBadAddr(name, inaddr("10.0.0.3"));
    EXPECT_EQ(ia->cur, 0);
    EXPECT_EQ(ia->badcount, 0);
    for (int k = 0; k < 3; k++)
        EXPECT_EQ(ia->bad_mask[k], 0) << k;

    /* unknown names and addresses change nothing */
    ipcacheMarkBadAddr(name, inaddr("10.0.0.99"));
    ipcacheMarkBadAddr("other.example.test", inaddr("10.0.0.1"));
    EXPECT_EQ(ia->badcount, 0);
    EXPECT_EQ(ia->cur, 0);

    /* rotation of the cached list, as balance_on_multiple_ip does it */
    ipcacheCycleAddr(name, nullptr);
    EXPECT_EQ(ia->cur, 1);
    ipcacheCycleAddr(name, nullptr);
    ipcacheCycleAddr(name, nullptr);
    EXPECT_EQ(ia->cur, 0);
    ipcacheCycleAddr("other.example.test", nullptr);

    /* a bad mark cut the hour to max(negative_dns_ttl, 60 s) */
    expectLife(name, 60);
}

TEST_F(IpCache, BadMarkNeverLengthensALife)
{
    Config.negative_dns_ttl = 90;
    Answer a;
    a.a("10.0.0.1", 100).a("10.0.0.2", 100);
    resolve("short.example.test", a);
    // The life becomes the smaller of what is left and max(90, 60), so 100 drops to 90.
    ipcacheMarkBadAddr("short.example.test", inaddr("10.0.0.1"));
    expectLife("short.example.test", 90);

    Answer b;
    b.a("10.0.0.1", 95).a("10.0.0.2", 95);
    resolve("shorter.example.test", b);
    // A mark made 10 seconds in would end the entry at 10 + 90 = 100, later than its own 95, so
    // the 95 must stand. The clock goes back afterwards because the life is counted from the
    // answer.
    tenvo_curtime = now + 10;
    ipcacheMarkBadAddr("shorter.example.test", inaddr("10.0.0.1"));
    tenvo_curtime = now;
    expectLife("shorter.example.test", 95);
}

TEST_F(IpCache, CyclingANegativeEntryDoesNothing)
{
    Caller c;
    lookup("nx.example.test", c);
    ASSERT_EQ(lookups().size(), 1u);
    lookups().back().fail(-16, "Timeout");
    // A failed entry has no addresses, so there is nothing to rotate or mark. Both calls must
    // leave it negative, with its error text intact.
    ipcacheCycleAddr("nx.example.test", nullptr);
    ipcacheMarkBadAddr("nx.example.test", inaddr("10.0.0.1"));
    EXPECT_EQ(ipcache_gethostbyname("nx.example.test", 0), nullptr);
    EXPECT_STREQ(dns_error_message, "Timeout");
}

/* Callers, locks and the purge */

TEST_F(IpCache, EntryStaysWhileItsCallbackRuns)
{
    Answer a;
    a.a("10.0.0.1", 300).a("10.0.0.2", 300);
    Caller nested;
    Caller first;
    // Neither of the two results used here, 0 for added and 1 for refused, so a hook that never
    // ran would be noticed.
    int hosts_result = -1;
    first.during = [&] {
        /* a handler may look the same name up again, purge, or try to
         * install a hosts-file entry over it */
        lookup("busy.example.test", nested);
        // A low mark of 0, taken over by the restart, lets the purge remove everything that is not
        // locked. Only the lock held for the running callback protects this entry.
        Config.ipcache_low = 0;
        ipcache_restart();
        ipcache_purgelru(nullptr);
        hosts_result = ipcacheAddEntryFromHosts("busy.example.test", "192.0.2.1");
        // The entry cannot be freed here, since the callback is still using its addresses; it is
        // only marked to end.
        ipcacheInvalidate("busy.example.test");
    };
    resolve("busy.example.test", a, first);
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(nested.calls, 1);
    EXPECT_EQ(nested.addrs.size(), 2u);
    // The hosts line was refused because the entry was locked.
    EXPECT_EQ(hosts_result, 1);
    /* invalidated while locked: released when the last lock went */
    EXPECT_EQ(memInUse(MEM_IPCACHE_ENTRY), 0);
    EXPECT_FALSE(cached("busy.example.test"));
}

TEST_F(IpCache, PurgeRemovesUnlockedEntriesFromTheColdEnd)
{
    // Added first, these are at the cold end, where the purge begins. It has to step over them
    // because hosts entries are locked.
    for (int k = 0; k < 5; k++)
        ASSERT_EQ(ipcacheAddEntryFromHosts(("static" + std::to_string(k)).c_str(), "192.0.2.9"), 0);
    for (int k = 0; k < 1000; k++) {
        Answer a;
        a.a("10.0.0.1", 3600);
        resolve(("name" + std::to_string(k)).c_str(), a);
    }
    Caller pending;
    lookup("pending.example.test", pending);
    // 5 hosts entries, 1000 answers and the pending lookup.
    ASSERT_EQ(memInUse(MEM_IPCACHE_ENTRY), 1006);
    ipcache_purgelru(nullptr);
    /* 1024 x 90 % = 921: stop below it, counting the pending entry too */
    EXPECT_EQ(memInUse(MEM_IPCACHE_ENTRY), 920);
    // Going from 1006 to 920 removes 86 entries, and with the hosts entries skipped these are
    // name0 to name85.
    EXPECT_FALSE(cached("name85"));
    EXPECT_TRUE(cached("name86"));
    EXPECT_TRUE(cached("name999"));
    for (int k = 0; k < 5; k++)
        EXPECT_TRUE(cached(("static" + std::to_string(k)).c_str())) << k;
    EXPECT_TRUE(eventFind(ipcache_purgelru, nullptr));
    // A second run removes nothing, as 920 is already below the mark of 921.
    ipcache_purgelru(nullptr);
    EXPECT_EQ(memInUse(MEM_IPCACHE_ENTRY), 920);
}

/* The hosts file */

TEST_F(IpCache, HostsEntriesAnswerWithoutDnsUntilRestart)
{
    ASSERT_EQ(ipcacheAddEntryFromHosts("gw.example.test", "192.0.2.7"), 0);
    // A year ahead, far beyond any DNS life, the entry still answers and no lookup is recorded.
    tenvo_curtime = now + 365 * 86400;
    Caller c;
    lookup("gw.example.test", c);
    EXPECT_TRUE(lookups().empty());
    ASSERT_EQ(c.addrs.size(), 1u);
    EXPECT_EQ(c.addrs[0], "192.0.2.7");
    ipcache_restart();
    tenvo_curtime = now;

    /* restart above dropped it, together with its lock */
    EXPECT_FALSE(cached("gw.example.test"));
    EXPECT_EQ(memInUse(MEM_IPCACHE_ENTRY), 0);

    /* a second line for a name wins; an unlocked answer from DNS is replaced */
    ASSERT_EQ(ipcacheAddEntryFromHosts("gw.example.test", "192.0.2.7"), 0);
    ASSERT_EQ(ipcacheAddEntryFromHosts("gw.example.test", "192.0.2.8"), 0);
    Answer a;
    a.a("10.0.0.1", 300);
    resolve("dns.example.test", a);
    ASSERT_EQ(ipcacheAddEntryFromHosts("dns.example.test", "192.0.2.10"), 0);
    // A count of 1 shows that the second hosts line replaced the first address instead of adding
    // to it.
    const ipcache_addrs *ia = ipcache_gethostbyname("gw.example.test", 0);
    ASSERT_NE(ia, nullptr);
    EXPECT_EQ(ia->count, 1);
    EXPECT_STREQ(inet_ntoa(ia->in_addrs[0]), "192.0.2.8");
    ia = ipcache_gethostbyname("dns.example.test", 0);
    ASSERT_NE(ia, nullptr);
    EXPECT_STREQ(inet_ntoa(ia->in_addrs[0]), "192.0.2.10");
    // One entry for each of the two names, so those replaced were released and not left beside the
    // new ones.
    EXPECT_EQ(memInUse(MEM_IPCACHE_ENTRY), 2);
    ipcache_restart();
    EXPECT_EQ(memInUse(MEM_IPCACHE_ENTRY), 0);
}

TEST_F(IpCache, AnswerPendingBeforeAHostsLineReplacesIt)
{
    Caller c;
    // The order matters: the lookup is already under way when the hosts line is added. The line is
    // accepted with 0, yet the answer that arrives later takes its place.
    lookup("late.example.test", c);
    ASSERT_EQ(ipcacheAddEntryFromHosts("late.example.test", "192.0.2.7"), 0);
    Answer a;
    a.a("10.0.0.5", 300);
    lookups().back().answer(a);
    ASSERT_EQ(c.addrs.size(), 1u);
    EXPECT_EQ(c.addrs[0], "10.0.0.5");
    // The hosts entry and the answer do not both stay in the cache.
    EXPECT_EQ(memInUse(MEM_IPCACHE_ENTRY), 1);
    ipcache_restart();  /* the DNS answer is no hosts entry: it stays */
    EXPECT_TRUE(cached("late.example.test"));
}

TEST_F(IpCache, HostsAddressesThatAreNoDottedQuadAreRejected)
{
    {
        // At level 1 the bad addresses are reported but the plain IPv6 ones are skipped silently.
        // An address with a zone, fe80::1%eth0, counts as bad and not as IPv6.
        LogCapture log("ALL,1");
        EXPECT_EQ(ipcacheAddEntryFromHosts("v6.example.test", "fe80::1"), 1);
        EXPECT_EQ(ipcacheAddEntryFromHosts("v6.example.test", "::1"), 1);
        EXPECT_EQ(ipcacheAddEntryFromHosts("bad.example.test", "10.0.0.256"), 1);
        EXPECT_EQ(ipcacheAddEntryFromHosts("bad.example.test", "fe80::1%eth0"), 1);
        std::string text = log.text();
        EXPECT_EQ(text.find("Skipping IPv6"), std::string::npos) << "level 3 only";
        EXPECT_NE(text.find("ipcacheAddEntryFromHosts: Bad IP address '10.0.0.256'\n"), std::string::npos);
        EXPECT_NE(text.find("ipcacheAddEntryFromHosts: Bad IP address 'fe80::1%eth0'\n"), std::string::npos);
    }
    {
        // Raises section 14 alone to level 3, which brings out the skip message.
        LogCapture log("ALL,1 14,3");
        EXPECT_EQ(ipcacheAddEntryFromHosts("v6.example.test", "::1"), 1);
        EXPECT_NE(log.text().find("ipcacheAddEntryFromHosts: Skipping IPv6 address '::1'\n"), std::string::npos);
    }
    // None of the rejected lines left an entry behind.
    EXPECT_EQ(memInUse(MEM_IPCACHE_ENTRY), 0);
}

/* Start-up and the report */

TEST_F(IpCache, StartupDnsTestsUseOnlyTheConfiguredNames)
{
    // The start-up tests run inside ipcache_init(), so the cache is taken down before each new
    // setting and set up again.
    ipcacheFreeMemory();
    opt_dns_tests = 1;
    {
        LogCapture log("ALL,1");
        Config.dns_testnames = nullptr;
        ipcache_init();  /* an empty list passes */
        std::string text = log.text();
        EXPECT_NE(text.find("Performing DNS Tests...\n"), std::string::npos);
        EXPECT_NE(text.find("Successful DNS name lookup tests...\n"), std::string::npos);
    }
    ipcacheFreeMemory();
    wordlist *names = nullptr;
    wordlistAdd(&names, "localhost");
    Config.dns_testnames = names;
    {
        LogCapture log("ALL,1");
        ipcache_init();
        EXPECT_NE(log.text().find("Successful DNS name lookup tests...\n"), std::string::npos);
    }
    // The list is freed and the setting cleared together, so the next ipcache_init() does not find
    // a pointer to freed memory.
    wordlistDestroy(&names);
    Config.dns_testnames = nullptr;
    ipcacheFreeMemory();
    opt_dns_tests = 0;
    {
        // The skip message needs level 4 in section 14. This last set-up also leaves the cache
        // initialised, as the test found it.
        LogCapture log("ALL,1 14,4");
        ipcache_init();
        std::string text = log.text();
        EXPECT_NE(text.find("ipcache_init: Skipping DNS name lookup tests.\n"), std::string::npos);
        EXPECT_EQ(text.find("Performing DNS Tests"), std::string::npos);
    }
}

TEST_F(IpCache, ReportListsEntriesFromTheMostRecent)
{
    ASSERT_EQ(ipcacheAddEntryFromHosts("gw.example.test", "192.0.2.7"), 0);
    Caller nx;
    lookup("nx.example.test", nx);
    lookups().back().fail(-16, "Timeout");
    Answer a;
    a.a("10.0.0.1", 300).a("10.0.0.2", 300);
    resolve("www.example.test", a);
    // Besides the BAD flag and the count in "2( 1)", the mark cuts the life of the whole entry
    // from 300 to 60 seconds.
    ipcacheMarkBadAddr("www.example.test", inaddr("10.0.0.2"));
    // Five seconds later both lookups show 60 - 5 = 55, one cut by the bad mark and the other a
    // failure. The hosts entry shows -1, and lstref is 5 for all three.
    tenvo_curtime = now + 5;
    std::vector<std::string> lines = reportLines(report());
    // Pads a name to the 32-character column after one leading space; the names used must not be
    // longer, or the subtraction would wrap round.
    auto pad = [](const std::string &name) { return " " + name + std::string(32 - name.size(), ' '); };
    std::vector<std::string> expected = {
        "IP Cache Statistics:",
        "IPcache Entries: 3",
        "IPcache Requests: 2",
        "IPcache Hits: 0",
        "IPcache Negative Hits: 0",
        "IPcache Misses: 2",
        "",
        "",
        "IP Cache Contents:",
        "",
        " Hostname                      Flg lstref    TTL N",
        pad("www.example.test") + "         5     55  2( 1)        10.0.0.1-OK         10.0.0.2-BAD",
        pad("nx.example.test") + "  N      5     55  0( 0)",
        pad("gw.example.test") + " H       5     -1  1( 0)       192.0.2.7-OK ",
    };
    // Compares whole lines in order, so it also fixes the listing from the newest entry to the
    // oldest.
    EXPECT_EQ(lines, expected);
    // Without this flag a missing action would pass unnoticed, because the checks in the loop run
    // only when the name is found.
    bool registered = false;
    for (const action_table *t = cachemgrActions(); t; t = t->next) {
        if (strcmp(t->action, "ipcache") == 0) {
            registered = true;
            EXPECT_STREQ(t->desc, "IP Cache Stats and Contents");
            EXPECT_EQ(t->handler, stat_ipcache_get);
            EXPECT_EQ(t->flags.pw_req, 0u);
            EXPECT_EQ(t->flags.atomic, 1u);
        }
    }
    EXPECT_TRUE(registered);
}

} // namespace
