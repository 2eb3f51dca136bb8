/* The reverse-lookup cache: PTR answers and which names pass, TTL rules,
 * negative entries, callers and locks, the purge and its fixed marks,
 * hosts-file entries, fqdnFromAddr and the "fqdncache" report.  The
 * resolver is replaced by a recorder answered with records built by hand. */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "cache_cf.h"
#include "cache_manager.h"
#include "debug.h"
#include "event.h"
#include "fqdncache.h"
#include "globals.h"
#include "list.h"
#include "mem.h"
#include "store.h"
#include "tools.h"

#include "cache_test_util.h"
#include "store_test_util.h"

namespace {

using namespace dnscache;

// Checks reverse lookups by driving the cache through its public calls and comparing callbacks,
// reports and entry counts. A test builds an Answer, feeds it in with resolve(), or through
// lookups().back() when the pending state matters, and reads the outcome from a Caller. The tests
// steer shared globals: Config for limits, tenvo_curtime for the clock and dns_error_message for
// the last error. Changes to the size in Config are followed by fqdncache_restart() before the
// purge that relies on them.
class FqdnCache : public CacheTest<FqdnSide>
{
  protected:
    /* The names column of the report line of one address. */
    static std::string reportedNames(const char *ip)
    {
        for (const std::string &line : reportLines(report())) {
            if (line.compare(0, strlen(ip), ip) != 0 || line[strlen(ip)] != ' ')
                continue;
            /* address and flags take 20 columns, then TTL and count */
            std::istringstream in(line.substr(20));
            // Cutting at column 20 drops the H or N flag, which would otherwise be read as the
            // TTL. What getline leaves still starts with the space after the count, hence
            // substr(1); a negative entry leaves nothing.
            std::string ttl, count, rest;
            in >> ttl >> count;
            std::getline(in, rest);
            return rest.empty() ? rest : rest.substr(1);
        }
        // Kept distinct from the empty string, which means the address is listed but has no names.
        return "(not listed)";
    }
};

/* Answers */

TEST_F(FqdnCache, FirstFiveNamesAndOnlyTheirTtls)
{
    Answer a;
    // The fifth name carries the smallest TTL kept, 400. The sixth and seventh have 100, so a life
    // of 100 would show that dropped names still count.
    a.ptr("one.example.test", 900).cname(800).ptr("two.example.test", 700).ptr("three.example.test", 600)
        .ptr("four.example.test", 500).ptr("five.example.test", 400)
        .ptr("six.example.test", 100).ptr("seven.example.test", 100);
    Caller c;
    resolve("192.0.2.1", a, c);
    EXPECT_EQ(c.calls, 1);
    EXPECT_EQ(c.name, "one.example.test");
    EXPECT_TRUE(c.error_null);
    EXPECT_EQ(reportedNames("192.0.2.1"),
              "one.example.test two.example.test three.example.test four.example.test five.example.test");
    expectLife("192.0.2.1", 400);
}

TEST_F(FqdnCache, TtlClampsAsInTheIpCache)
{
    // With a positive limit of 6 hours, 0 counts as no TTL and gets 21600 seconds, 30 is raised to
    // 60, 300 passes and 100000 is cut to 21600. 0x80000000 is negative as a signed 32-bit number,
    // so it ends at the negative TTL, here 120.
    struct Case {
        unsigned int ttl;
        long negative_ttl;
        long life;
    } cases[] = {
        {0, 60, 6 * 3600},
        {30, 60, 60},
        {300, 60, 300},
        {100000, 60, 6 * 3600},
        {0x80000000u, 120, 120},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.ttl);
        Config.negative_dns_ttl = tc.negative_ttl;
        Answer a;
        a.ptr("host.example.test", tc.ttl);
        resolve("192.0.2.2", a);
        expectLife("192.0.2.2", tc.life);
    }
}

TEST_F(FqdnCache, OnlyHostNameCharactersPass)
{
    // The hex escape in "\x80high" stops at the h, which is no hex digit, and the octal one in
    // "\001control" takes three digits at most, so both strings hold the intended bytes.
    const char *bad[] = {
        "",
        "a b.example.test",
        "crlf.example.test\r\nX-Injected: 1",
        "lf.example.test\n",
        "tab\t.example.test",
        "semi;colon.example.test",
        "slash/.example.test",
        "quote'.example.test",
        "\x80high.example.test",
        "\001control",
    };
    Answer all_bad;
    for (const char *n : bad)
        all_bad.ptr(n, 300);
    Caller c;
    {
        // The capture lives only for this block, so the messages searched for come from this one
        // lookup.
        LogCapture log("ALL,2");
        resolve("192.0.2.3", all_bad, c);
        std::string text = log.text();
        EXPECT_NE(text.find("fqdncacheParse: blank PTR record for '192.0.2.3'\n"), std::string::npos);
        EXPECT_NE(text.find("fqdncacheParse: invalid PTR record 'a b.example.test' for '192.0.2.3'\n"),
                  std::string::npos);
        /* what reaches the log is quoted: no line of its own for the header */
        EXPECT_NE(text.find("fqdncacheParse: invalid PTR record 'crlf.example.test\\r\\nX-Injected: 1' for '192.0.2.3'\n"),
                  std::string::npos) << text;
        // The quoted text holds a backslash and an n before X-Injected, not a newline, so this
        // search finds nothing.
        EXPECT_EQ(text.find("\nX-Injected"), std::string::npos);
        EXPECT_NE(text.find("fqdncacheParse: No PTR record for '192.0.2.3'\n"), std::string::npos);
    }
    // When every name is refused the caller still hears back once, with a null name and the error
    // text.
    EXPECT_EQ(c.calls, 1);
    EXPECT_TRUE(c.got_null);
    EXPECT_EQ(c.error, "No PTR record");

    /* a good name beside bad ones is kept, and only it sets the TTL */
    Answer mixed;
    // The refused name has the shorter TTL, so the life of 500 rather than 70 proves it was left
    // out. Upper case, hyphen and underscore pass, and the case is kept.
    mixed.ptr("bad\r\n.example.test", 70).ptr("Good-host_1.Example.test", 500);
    Caller m;
    resolve("192.0.2.4", mixed, m);
    EXPECT_EQ(m.name, "Good-host_1.Example.test");
    EXPECT_EQ(reportedNames("192.0.2.4"), "Good-host_1.Example.test");
    expectLife("192.0.2.4", 500);
}

/* Cache-only lookups and the display text */

TEST_F(FqdnCache, CacheOnlyLookupAndDisplayText)
{
    EXPECT_EQ(fqdncache_gethostbyaddr(inaddr("192.0.2.6"), 0), nullptr);
    EXPECT_EQ(dns_error_message, nullptr);
    EXPECT_TRUE(lookups().empty());
    // Even with the flag the call returns null at once; the name can be had only after the
    // recorded lookup is answered below.
    EXPECT_EQ(fqdncache_gethostbyaddr(inaddr("192.0.2.6"), FQDN_LOOKUP_IF_MISS), nullptr);
    ASSERT_EQ(lookups().size(), 1u);
    EXPECT_EQ(lookups().back().name, "192.0.2.6");
    Answer a;
    a.ptr("six.example.test", 300);
    lookups().back().answer(a);
    EXPECT_STREQ(fqdncache_gethostbyaddr(inaddr("192.0.2.6"), 0), "six.example.test");

    // The name is cached by now, yet with log_fqdn off the address itself is shown.
    EXPECT_STREQ(fqdnFromAddr(inaddr("192.0.2.6")), "192.0.2.6");
    Config.log_fqdn = 1;
    EXPECT_STREQ(fqdnFromAddr(inaddr("192.0.2.6")), "six.example.test");
    EXPECT_STREQ(fqdnFromAddr(inaddr("192.0.2.250")), "192.0.2.250");
    EXPECT_EQ(lookups().size(), 1u) << "the display text starts no lookup";

    std::string r = report();
    // Five cache-only calls count, two of them made by fqdnFromAddr, plus the background lookup
    // that FQDN_LOOKUP_IF_MISS started: 6 requests. The hits are the two reads after the answer;
    // the call with log_fqdn off is not counted.
    EXPECT_NE(r.find("FQDNcache Requests: 6\n"), std::string::npos) << r;
    EXPECT_NE(r.find("FQDNcache Hits: 2\n"), std::string::npos) << r;
    EXPECT_NE(r.find("FQDNcache Misses: 4\n"), std::string::npos) << r;
}

/* Callers, locks and the purge */

TEST_F(FqdnCache, EntryStaysWhileItsCallbackRuns)
{
    Caller nested;
    Caller first;
    wordlist *names = nullptr;
    wordlistAdd(&names, "static.example.test");
    // Runs inside the callback, while the entry is locked. A size of 0 makes the restart compute
    // purge marks of 0, so only the lock keeps the entry from the purge, and the hosts line must
    // not replace it either. The names list has to outlive resolve(), since the lambda uses it by
    // reference.
    first.during = [&] {
        lookup("192.0.2.8", nested);
        Config.fqdncache_size = 0;
        fqdncache_restart();
        fqdncache_purgelru(nullptr);
        fqdncacheAddEntryFromHosts("192.0.2.8", names);
    };
    Answer a;
    a.ptr("eight.example.test", 300);
    resolve("192.0.2.8", a, first);
    wordlistDestroy(&names);
    EXPECT_EQ(first.name, "eight.example.test");
    EXPECT_EQ(nested.name, "eight.example.test");
    EXPECT_STREQ(fqdncache_gethostbyaddr(inaddr("192.0.2.8"), 0), "eight.example.test");
    // One entry means that the refused hosts line left no second one behind.
    EXPECT_EQ(memInUse(MEM_FQDNCACHE_ENTRY), 1);
}

TEST_F(FqdnCache, PurgeMarksAreFixedPercentagesOfTheSize)
{
    Config.fqdncache_size = 100;
    // These IP cache marks are decoys: if they were used here, the purge would go on to about 10
    // entries instead of 89.
    Config.ipcache_low = 10;
    Config.ipcache_high = 20;
    // The marks are computed on restart, so this follows the new size. It also has to come before
    // the hosts entry, which a restart would drop.
    fqdncache_restart();
    wordlist *names = nullptr;
    wordlistAdd(&names, "static.example.test");
    fqdncacheAddEntryFromHosts("10.9.9.9", names);
    wordlistDestroy(&names);
    for (int k = 0; k < 120; k++) {
        Answer a;
        a.ptr("h" + std::to_string(k) + ".example.test", 3600);
        resolve(("10.0.0." + std::to_string(k)).c_str(), a);
    }
    // 120 answers and one hosts entry. Going from 121 to 89 removes 32, the oldest answers 0 to
    // 31, while the still older hosts entry is passed over because it is locked.
    ASSERT_EQ(memInUse(MEM_FQDNCACHE_ENTRY), 121);
    fqdncache_purgelru(nullptr);
    /* 100 x 90 % = 90: stop below it */
    EXPECT_EQ(memInUse(MEM_FQDNCACHE_ENTRY), 89);
    EXPECT_FALSE(cached("10.0.0.31"));
    EXPECT_TRUE(cached("10.0.0.32"));
    EXPECT_TRUE(cached("10.0.0.119"));
    EXPECT_TRUE(cached("10.9.9.9"));
    // The purge puts itself back on the event queue.
    EXPECT_TRUE(eventFind(fqdncache_purgelru, nullptr));
}

/* The hosts file */

TEST_F(FqdnCache, HostsEntriesKeepFiveNamesUntilRestart)
{
    wordlist *names = nullptr;
    for (const char *n : {"a1", "a2", "a3", "a4", "a5", "a6", "a7"})
        wordlistAdd(&names, n);
    fqdncacheAddEntryFromHosts("192.0.2.9", names);
    // The list is destroyed before the names are read back, so the entry must hold its own copies.
    wordlistDestroy(&names);
    EXPECT_EQ(reportedNames("192.0.2.9"), "a1 a2 a3 a4 a5");
    // A year later the entry still answers: hosts entries do not expire.
    tenvo_curtime = now + 365 * 86400;
    Caller c;
    lookup("192.0.2.9", c);
    EXPECT_TRUE(lookups().empty());
    EXPECT_EQ(c.name, "a1");

    /* a second line replaces the first; an unlocked DNS answer is replaced */
    wordlistAdd(&names, "b1");
    fqdncacheAddEntryFromHosts("192.0.2.9", names);
    wordlistDestroy(&names);
    tenvo_curtime = now;
    Answer a;
    a.ptr("dns.example.test", 300);
    resolve("192.0.2.10", a);
    wordlistAdd(&names, "c1");
    fqdncacheAddEntryFromHosts("192.0.2.10", names);
    wordlistDestroy(&names);
    EXPECT_STREQ(fqdncache_gethostbyaddr(inaddr("192.0.2.9"), 0), "b1");
    EXPECT_STREQ(fqdncache_gethostbyaddr(inaddr("192.0.2.10"), 0), "c1");
    // Two addresses, two entries: the replaced ones were released.
    EXPECT_EQ(memInUse(MEM_FQDNCACHE_ENTRY), 2);

    fqdncache_restart();
    EXPECT_EQ(memInUse(MEM_FQDNCACHE_ENTRY), 0);
    EXPECT_FALSE(cached("192.0.2.9"));
}

/* The report */

TEST_F(FqdnCache, ReportLines)
{
    EXPECT_EQ(report().find("FQDN Cache Statistics:\n"), 0u);
    // The cache has to be set up again by fqdncache_init() before the calls that follow.
    fqdncacheFreeMemory();
    EXPECT_EQ(report(), "") << "nothing before the cache exists";
    fqdncache_init();

    wordlist *names = nullptr;
    wordlistAdd(&names, "gw.example.test");
    wordlistAdd(&names, "gw");
    fqdncacheAddEntryFromHosts("192.0.2.1", names);
    wordlistDestroy(&names);
    Caller nx;
    lookup("192.0.2.200", nx);
    lookups().back().fail(-16, "Timeout");
    Answer a;
    a.ptr("www.example.test", 300);
    resolve("10.0.0.1", a);
    // Five seconds on, the answer shows 300 - 5 = 295 and the failed lookup 60 - 5 = 55, printed
    // as 055. The hosts entry shows -001 whatever the time.
    tenvo_curtime = now + 5;
    std::vector<std::string> lines = reportLines(report());
    // Nine heading lines and three entries. Requests stand at 2 because adding a hosts entry is
    // not a request.
    ASSERT_EQ(lines.size(), 12u);
    std::vector<std::string> head(lines.begin(), lines.begin() + 8);
    std::vector<std::string> expected_head = {
        "FQDN Cache Statistics:",
        "FQDNcache Entries: 3",
        "FQDNcache Requests: 2",
        "FQDNcache Hits: 0",
        "FQDNcache Negative Hits: 0",
        "FQDNcache Misses: 2",
        "FQDN Cache Contents:",
        "",
    };
    EXPECT_EQ(head, expected_head);
    EXPECT_EQ(lines[8], "Address         Flg TTL Cnt Hostnames");
    /* the entries come in table order */
    std::vector<std::string> entries(lines.begin() + 9, lines.end());
    // Sorting makes the comparison independent of the hash order; the expected lines are written
    // in sorted order.
    std::sort(entries.begin(), entries.end());
    std::vector<std::string> expected_entries = {
        "10.0.0.1            295   1 www.example.test",
        "192.0.2.1         H -001   2 gw.example.test gw",
        "192.0.2.200      N  055   0",
    };
    EXPECT_EQ(entries, expected_entries);

    const action_table *t = cachemgrFindAction("fqdncache");
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->desc, "FQDN Cache Stats and Contents");
    EXPECT_EQ(t->handler, fqdnStats);
    EXPECT_EQ(t->flags.pw_req, 0u);
    EXPECT_EQ(t->flags.atomic, 1u);
}

} // namespace
