/*
 * Freshness decisions.  Every expected code below was worked out by hand
 * from the rules' numbers and the entry's times, so a case states what the
 * decision must be, not what the code happens to return.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HttpHdrCc.h"
#include "HttpReply.h"
#include "HttpRequest.h"
#include "cache_cf.h"
#include "cache_manager.h"
#include "cbdata.h"
#include "cf_parser.h"
#include "debug.h"
#include "event.h"
#include "globals.h"
#include "mem.h"
#include "refresh.h"
#include "store.h"
#include "store_test_util.h"

namespace {

// The fixture sets the program's clock to this value, and the tests write an entry's times as
// offsets from it, so an age such as 600 s is exact and does not depend on when the test runs.
constexpr time_t NOW = 1000000000;
constexpr time_t NO = -1;     /* the entry has no such time */
constexpr time_t DAY = 86400;

// Gives each test a fixed clock, known settings, zeroed counters and an empty rule list. A test
// loads its rules with rules(), builds entries and requests through the helpers and reads the
// counters back as text through report(). Rules, settings and clock are globals, so what a test
// changes must be set again in SetUp or dropped in TearDown.
class RefreshTest : public testing::Test
{
  protected:
    // Runs once, before the suite's first test, for the parts of the program that are set up per
    // process; whatever a test can change belongs in SetUp.
    static void SetUpTestSuite()
    {
        _db_init(nullptr, "ALL,1");
        memInit();
        cbdataInit();
        eventInit();
    }

    void SetUp() override
    {
        storeTestTableInit();
        tenvo_curtime = NOW;
        // Tests overwrite these settings and do not put them back: RequestWishesAndRevalidation
        // sets reload_into_ims for each row and EachProtocolLooksAtItsOwnTime sets
        // refresh_stale_hit to 30. Setting them here keeps the result independent of test order.
        Config.reload_into_ims = 0;
        Config.refresh_stale_hit = 0;
        // Sets how far ahead refreshIsCachable judges an entry, which puts the boundary in
        // WorthStoringWhenFreshOrRevalidatable between NOW + 60 (stale) and NOW + 61 (fresh).
        Config.minimum_expiry_time = 60;
        // Restarts the call counters, so the exact counts and percentages expected of report()
        // cover only the calls of the current test.
        refreshInit();
    }

    void TearDown() override
    {
        // The rule list is global. Tests that never call rules(), such as the one on protocols and
        // the one on the report, need it empty to reach the built-in rule.
        free_refreshpattern(&Config.refresh_pattern);
        for (StoreEntry *e : made)
            destroy_StoreEntry(e);
        made.clear();
        for (request_t *r : requests)
            requestUnlink(r);
        requests.clear();
    }

    /* The rules, as "refresh_pattern" lines would give them. */
    static void rules(const std::vector<const char *> &lines)
    {
        // Drops the previous list first, so a test may call rules() a second time to replace its
        // rules instead of adding to them.
        free_refreshpattern(&Config.refresh_pattern);
        // Each line goes through the configuration parser, which must return 1 for it, and in the
        // given order, since the first matching rule wins. A failed ASSERT_EQ leaves only this
        // helper: the test itself goes on with the rules parsed so far.
        for (const char *l : lines)
            ASSERT_EQ(default_line((std::string("refresh_pattern ") + l).c_str()), 1) << l;
    }

    /* An entry with these times; without a URL it has no MemObject. */
    StoreEntry *entry(const char *url, time_t ts, time_t lm, time_t ex)
    {
        // The first argument decides whether the entry gets a MemObject. Without one the entry
        // carries no URL and no reply, so callers that pass a null url must not touch mem_obj.
        StoreEntry *e = new_StoreEntry(url != nullptr, url ? url : "", url ? url : "");
        e->timestamp = ts;
        e->lastmod = lm;
        e->expires = ex;
        // The fixture keeps ownership and destroys the entry in TearDown; a test must not free it.
        made.push_back(e);
        return e;
    }

    /* A GET of http://host/path as the client side would hold it. */
    request_t *request(const char *host, const char *path)
    {
        // Takes a reference that TearDown gives back with requestUnlink. The host is filled in
        // separately below, because requestCreate is given only the path.
        request_t *r = requestLink(requestCreate(METHOD_GET, PROTO_HTTP, path));
        xstrncpy(r->host, host, sizeof(r->host));
        r->port = 80;
        requests.push_back(r);
        return r;
    }

    static std::string report()
    {
        // The entry that catches the report lives only for this call, so the text is handed back
        // as a string of its own.
        ReportEntry e;
        refreshStats(e.get());
        return e.text();
    }

    std::vector<StoreEntry *> made;
    std::vector<request_t *> requests;
};

/* Rules for the entry tables: min, percent and max as a line gives them. */
const std::vector<const char *> tableRules = {
    "^http://min\\.test/ 10 50 60",                                  /* 600 s, 0.5, 3600 s */
    "^http://ovr\\.test/ 10 20 60 override-expire override-lastmod", /* 600 s, 0.2, 3600 s */
    "^http://max\\.test/ 0 100 1",                                   /* 0 s, 1.0, 60 s */
    "^http://ims\\.test/ 0 20 4320 reload-into-ims",
    "^http://ign\\.test/ 0 20 4320 ignore-reload",
};
/* Any other URL takes the built-in rule: min 0, 20%, max 3 days (259200 s). */

struct EntryCase {
    const char *what;
    // Selects the rule: each host in tableRules matches one pattern, and other.test matches none
    // of them.
    const char *url;
    time_t ts, lm, ex;
    // Codes from 100 are fresh and codes from 200 are stale; the rest of the number names the
    // reason. 102 and 204 come from the expires time, 103 and 206 from the Last-Modified factor,
    // 104 from min, 205 from max, 105 and 106 from the overrides, and 299 is stale by default.
    int code;
};

// The rows fix the order of the steps: expires, then max, then the factor, then min. They also fix
// the boundaries. An age equal to max or min is still within it, but an age equal to the factor's
// limit is stale: 10 days are 864000 s, times 0.2 gives 172800 s, so age 172799 yields 103 and age
// 172800 yields 206.
const EntryCase entryCases[] = {
    /* the built-in rule */
    {"expires ahead wins over an age beyond max", "http://other.test/", NOW - 300000, NO, NOW + 100, 102},
    {"expires passed", "http://other.test/", NOW - 10, NO, NOW - 1, 204},
    {"expires equal to now has passed", "http://other.test/", NOW - 10, NO, NOW, 204},
    {"10 days old when fetched: fresh one second before 2 days", "http://other.test/", NOW - 172799,
     NOW - 172799 - 10 * DAY, NO, 103},
    {"10 days old when fetched: stale at exactly 2 days", "http://other.test/", NOW - 172800,
     NOW - 172800 - 10 * DAY, NO, 206},
    {"the factor's limit is cut to whole seconds (7 s x 0.2 = 1)", "http://other.test/", NOW - 1, NOW - 8, NO, 206},
    {"the factor's limit not yet reached (7 s x 0.2 = 1)", "http://other.test/", NOW, NOW - 7, NO, 103},
    {"no Last-Modified, age 1 passes min 0", "http://other.test/", NOW - 1, NO, NO, 299},
    {"no Last-Modified, age 0 is within min 0", "http://other.test/", NOW, NO, NO, 104},
    {"age beyond max though the factor says fresh", "http://other.test/", NOW - 259201,
     NOW - 259201 - 100 * DAY, NO, 205},
    {"age equal to max: the factor decides", "http://other.test/", NOW - 259200, NOW - 259200 - 100 * DAY, NO, 103},
    {"timestamp ahead of the clock is stale", "http://other.test/", NOW + 100, NOW - 1000, NO, 299},
    {"Last-Modified equal to the timestamp leaves it to min", "http://other.test/", NOW - 5, NOW - 5, NO, 299},
    {"Last-Modified after the timestamp leaves it to min", "http://other.test/", NOW, NOW + 50, NO, 104},
    /* min 600 s, 50% */
    {"age equal to min", "http://min.test/a", NOW - 600, NO, NO, 104},
    {"age beyond min", "http://min.test/a", NOW - 601, NO, NO, 299},
    {"the factor comes before min", "http://min.test/a", NOW - 100, NOW - 200, NO, 206},
    {"the factor says fresh", "http://min.test/a", NOW - 100, NOW - 400, NO, 103},
    /* override-expire and override-lastmod under min 600 s */
    {"override-expire while age is below min", "http://ovr.test/a", NOW - 100, NO, NOW - 1, 105},
    {"override-expire ends at age min", "http://ovr.test/a", NOW - 600, NO, NOW - 1, 204},
    {"override-lastmod while age is below min", "http://ovr.test/a", NOW - 100, NOW - 200, NO, 106},
    {"override-lastmod ends past min", "http://ovr.test/a", NOW - 700, NOW - 800, NO, 206},
    {"expires ahead is fresh whatever the overrides", "http://ovr.test/a", NOW - 100, NO, NOW + 10, 102},
    /* max 60 s, 100% */
    {"max beats the factor", "http://max.test/a", NOW - 61, NOW - 100061, NO, 205},
    {"expires ahead beats max", "http://max.test/a", NOW - 1000, NO, NOW + 1, 102},
    {"age equal to max: the factor says fresh", "http://max.test/a", NOW - 60, NOW - 160, NO, 103},
};

TEST_F(RefreshTest, EntryTimesAgainstEachRule)
{
    rules(tableRules);
    for (const EntryCase &c : entryCases) {
        SCOPED_TRACE(c.what);
        // With no request, only the entry's times and its rule can decide, and the final 0 has the
        // entry judged at NOW itself.
        EXPECT_EQ(refreshCheck(entry(c.url, c.ts, c.lm, c.ex), nullptr, 0), c.code);
    }
}

// Calls refreshStaleness directly, below the codes. It returns -1 for a fresh entry, otherwise the
// seconds by which it is stale, and flags the deciding step either way. Two stale results set no
// flag: an age past min and a timestamp ahead of the clock.
TEST_F(RefreshTest, StalenessTellsByHowMuchAndWhichStepDecided)
{
    rules(tableRules);
    const struct {
        const char *what;
        time_t ts, lm, ex;
        time_t staleness;
        unsigned expires, min, factor, max;
    } cases[] = {
        /* the built-in rule: min 0, 20%, max 259200 s */
        {"expires ahead", NOW - 10, NO, NOW + 5, -1, 1, 0, 0, 0},
        {"expires passed 7 s ago", NOW - 10, NO, NOW - 7, 7, 1, 0, 0, 0},
        {"age 100 s past max", NOW - 259300, NO, NO, 100, 0, 0, 0, 1},
        {"timestamp 40 s ahead", NOW + 40, NO, NO, 40, 0, 0, 0, 0},
        {"age 300 s, limit 200 s (1000 s x 0.2)", NOW - 300, NOW - 1300, NO, 100, 0, 0, 1, 0},
        {"age 100 s, limit 200 s", NOW - 100, NOW - 1100, NO, -1, 0, 0, 1, 0},
        {"age 9 s past min 0", NOW - 9, NO, NO, 9, 0, 0, 0, 0},
        {"age 0 within min 0", NOW, NO, NO, -1, 0, 1, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        StoreEntry *e = entry("http://other.test/", c.ts, c.lm, c.ex);
        // A timestamp ahead of the clock counts as age 0, never a negative age. The row 40 s ahead
        // therefore passes age 0 and still expects staleness 40, which must come from the
        // timestamp itself.
        time_t age = NOW > c.ts ? NOW - c.ts : 0;
        // Cleared for each row, so a flag set by an earlier row cannot pass for this one's.
        stale_flags sf = {};
        // The rule is handed over directly, so no pattern is matched here. The empty braces zero
        // the remaining fields, which leaves the override options off; pct is a fraction, 0.2 for
        // 20%.
        refreshpattern builtin{};
        builtin.min = 0;
        builtin.pct = 0.2;
        builtin.max = 259200;
        EXPECT_EQ(refreshStaleness(e, NOW, age, &builtin, &sf), c.staleness);
        EXPECT_EQ(sf.by_expires, c.expires);
        EXPECT_EQ(sf.by_min, c.min);
        EXPECT_EQ(sf.by_lastmod_factor, c.factor);
        EXPECT_EQ(sf.by_max, c.max);
    }
}

// Adds what the client asks for to the entry's own times. The rows that combine wishes fix the
// precedence: must-revalidate and a reload both come before max-stale, and ignore-reload comes
// before the reload_into_ims setting.
TEST_F(RefreshTest, RequestWishesAndRevalidation)
{
    rules(tableRules);
    Config.reload_into_ims = 0;
    // Cannot be -1, because that value already stands for a max-stale directive without a value.
    constexpr int NONE = -2;  /* no max-stale directive */
    const struct {
        const char *what;
        const char *host;
        time_t ex;             /* the entry was fetched 10 s ago */
        bool revalidate;
        bool reload;           /* the client's reload, which the rules may soften */
        bool reload_into_ims;  /* the "reload_into_ims" setting */
        // -1 leaves the directive out; 0 is a real value, and it acts as a reload that
        // ignore-reload can cancel.
        int max_age;
        // -1 accepts any staleness, while a number must exceed it: with 60, an entry that expired
        // 59 s ago gives 101 and one that expired 60 s ago gives 204.
        int max_stale;
        int code;
        // Expected only with code 202. A reload turned into a revalidation (201) or ignored (102)
        // leaves the request unmarked, and so does max-age 0 (203).
        bool nocache;          /* the request is marked no-cache afterwards */
    } cases[] = {
        {"must revalidate once stale", "other.test", NOW - 59, true, false, false, -1, NONE, 200, false},
        {"must revalidate, still fresh", "other.test", NOW + 100, true, false, false, -1, NONE, 102, false},
        {"must revalidate comes before max-stale", "other.test", NOW - 59, true, false, false, -1, -1, 200, false},
        {"reload without a reload option", "other.test", NOW + 100, false, true, false, -1, NONE, 202, true},
        {"reload comes before max-stale", "other.test", NOW - 59, false, true, false, -1, -1, 202, true},
        {"reload under reload-into-ims", "ims.test", NOW + 100, false, true, false, -1, NONE, 201, false},
        {"reload with the reload_into_ims setting", "other.test", NOW + 100, false, true, true, -1, NONE, 201, false},
        {"reload under ignore-reload", "ign.test", NOW + 100, false, true, false, -1, NONE, 102, false},
        {"ignore-reload beats the setting", "ign.test", NOW + 100, false, true, true, -1, NONE, 102, false},
        {"age 10 over client max-age 9", "other.test", NOW + 100, false, false, false, 9, NONE, 203, false},
        {"age 10 at client max-age 10", "other.test", NOW + 100, false, false, false, 10, NONE, 102, false},
        {"max-age 0 is a reload", "other.test", NOW + 100, false, false, false, 0, NONE, 203, false},
        {"max-age 0 under ignore-reload", "ign.test", NOW + 100, false, false, false, 0, NONE, 102, false},
        {"max-stale without a value", "other.test", NOW - 59, false, false, false, -1, -1, 100, false},
        {"max-stale without a value, fresh", "other.test", NOW + 100, false, false, false, -1, -1, 102, false},
        {"max-stale 60, stale by 59", "other.test", NOW - 59, false, false, false, -1, 60, 101, false},
        {"max-stale 60, stale by 60", "other.test", NOW - 60, false, false, false, -1, 60, 204, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string url = std::string("http://") + c.host + "/x";
        StoreEntry *e = entry(url.c_str(), NOW - 10, NO, c.ex);
        if (c.revalidate)
            EBIT_SET(e->flags, ENTRY_REVALIDATE);
        request_t *r = request(c.host, "/x");
        r->flags.nocache_as_ims = c.reload;
        Config.reload_into_ims = c.reload_into_ims;
        if (c.max_age != -1 || c.max_stale != NONE) {
            r->cache_control = httpHdrCcCreate();
            if (c.max_age != -1) {
                // The mask bit says that the directive is present, so it has to be set along with
                // the value.
                EBIT_SET(r->cache_control->mask, CC_MAX_AGE);
                r->cache_control->max_age = c.max_age;
            }
            if (c.max_stale != NONE) {
                EBIT_SET(r->cache_control->mask, CC_MAX_STALE);
                r->cache_control->max_stale = c.max_stale;
            }
        }
        // Must run before the nocache check below, since the mark is a side effect of this call.
        EXPECT_EQ(refreshCheck(e, r, 0), c.code);
        EXPECT_EQ(r->flags.nocache, c.nocache ? 1u : 0u);
    }
}

TEST_F(RefreshTest, TheUrlComesFromTheEntryTheRequestOrTheDotRule)
{
    /* fetched 300 s ago, no Last-Modified: fresh only under min 600 s */
    rules({"^http://min\\.test/ 10 50 60", "\\. 0 20 1"});
    // Has no MemObject and so no URL of its own; it is reused below so that only the request and
    // the rules change the outcome.
    StoreEntry *bare = entry(nullptr, NOW - 300, NO, NO);
    EXPECT_EQ(refreshCheck(bare, request("min.test", "/x"), 0), 104);
    /* the "\." rule: max 60 s */
    EXPECT_EQ(refreshCheck(bare, request("other.test", "/x"), 0), 205);
    /* the entry's own URL comes before the request's */
    StoreEntry *e = entry("http://min.test/y", NOW - 300, NO, NO);
    // Had the request's URL been used, the "\." rule with its max of 60 s would have given 205 for
    // age 300.
    EXPECT_EQ(refreshCheck(e, request("other.test", "/y"), 0), 104);
    /* without a URL only a rule written "." applies, "\." is not one:
     * the built-in rule, min 0 */
    EXPECT_EQ(refreshCheck(bare, nullptr, 0), 299);
    // The "\." rule stands first and would give 205 if it were taken; 104 shows that it is passed
    // over for ".", whose min of 10 minutes covers age 300.
    rules({"\\. 0 20 1", ". 10 20 60"});
    EXPECT_EQ(refreshCheck(bare, nullptr, 0), 104);
    // Looks a rule up by its pattern text as written, not by matching it against a URL. Minutes
    // from the line are stored as seconds, hence 600.
    EXPECT_EQ(refreshUncompiledPattern(".")->min, 600);
    EXPECT_EQ(refreshUncompiledPattern("nothing"), nullptr);
}

// Moves one expires time across the moment each check looks at. For example, NOW + 10 is fresh for
// HTTP, but HTCP judges at NOW + 10, where an equal expires time has already passed.
TEST_F(RefreshTest, EachProtocolLooksAtItsOwnTime)
{
    // refreshCheckHTTPStale tolerates this many seconds: an entry that expired 29 s ago still
    // passes and one that expired 30 s ago does not.
    Config.refresh_stale_hit = 30;
    const struct {
        time_t ex;
        int http, http_stale, icp, htcp;    /* 1: stale */
    } cases[] = {
        {NOW + 31, 0, 0, 0, 0},
        {NOW + 30, 0, 0, 1, 0},     /* ICP looks 30 s ahead */
        {NOW + 11, 0, 0, 1, 0},
        {NOW + 10, 0, 0, 1, 1},     /* HTCP looks 10 s ahead */
        {NOW + 1, 0, 0, 1, 1},
        {NOW, 1, 0, 1, 1},          /* a hit stale for less than refresh_stale_hit */
        {NOW - 29, 1, 0, 1, 1},
        {NOW - 30, 1, 1, 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ex - NOW);
        StoreEntry *e = entry("http://other.test/", NOW - 100, NO, c.ex);
        EXPECT_EQ(refreshCheckHTTP(e, nullptr), c.http);
        EXPECT_EQ(refreshCheckHTTPStale(e, nullptr), c.http_stale);
        EXPECT_EQ(refreshCheckICP(e, nullptr), c.icp);
        EXPECT_EQ(refreshCheckHTCP(e, nullptr), c.htcp);
    }
}

// An entry is worth storing if it will still be fresh after the minimum time, or if it has a
// Last-Modified to revalidate with. The second way is closed when the reply is known to be empty;
// an unknown length (-1) or a missing reply does not close it.
TEST_F(RefreshTest, WorthStoringWhenFreshOrRevalidatable)
{
    /* judged 60 s ahead ("minimum_expiry_time") */
    const struct {
        const char *what;
        bool mem;
        time_t lm, ex;
        int64_t content_length;
        int cachable;
    } cases[] = {
        {"fresh a minute from now", true, NO, NOW + 61, 0, 1},
        {"stale a minute from now, no Last-Modified", true, NO, NOW + 60, 100, 0},
        {"stale with Last-Modified and a body", true, NOW - 2000, NOW - 1, 100, 1},
        {"stale with Last-Modified and an unknown length", true, NOW - 2000, NOW - 1, -1, 1},
        {"stale with Last-Modified and an empty body", true, NOW - 2000, NOW - 1, 0, 0},
        {"stale with Last-Modified, no reply to look at", false, NOW - 2000, NOW - 1, 0, 1},
        {"stale without Last-Modified, no reply to look at", false, NO, NOW - 1, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        StoreEntry *e = entry(c.mem ? "http://other.test/" : nullptr, NOW - 1000, c.lm, c.ex);
        // Only an entry made with a URL has a reply whose length can be set.
        if (c.mem)
            e->mem_obj->reply->content_length = c.content_length;
        EXPECT_EQ(refreshIsCachable(e), c.cachable);
    }
    /* every call counted under "On Store" */
    EXPECT_NE(report().find("  On Store\t     7\t100.00\n"), std::string::npos) << report();
}

TEST_F(RefreshTest, MaxAgeOfTheFirstMatchingRule)
{
    rules({"^http://a\\.test/ 0 20 1", "^http://a\\. 0 20 2", "-i ^HTTP://B\\.TEST/ 0 20 3"});
    EXPECT_EQ(getMaxAge("http://a.test/x"), 60);
    EXPECT_EQ(getMaxAge("http://a.example/x"), 120);
    EXPECT_EQ(getMaxAge("http://b.test/x"), 180);
    EXPECT_EQ(getMaxAge("http://c.test/x"), 259200);
}

TEST_F(RefreshTest, ReportCountsCallsPerProtocolAndReason)
{
    const action_table *a = cachemgrFindAction("refresh");
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->desc, "Refresh Algorithm Statistics");
    EXPECT_EQ(a->flags.pw_req, 0u);
    EXPECT_EQ(a->flags.atomic, 1u);

    // The trailing numbers are the codes expected from the calls below, and each one picks the
    // histogram line that is counted.
    StoreEntry *fresh = entry("http://other.test/", NOW - 10, NO, NOW + 100);  /* 102 */
    StoreEntry *stale = entry("http://other.test/", NOW - 10, NO, NO);         /* 299 */
    refreshCheckHTTP(fresh, nullptr);
    refreshCheckHTTP(fresh, nullptr);
    refreshCheckHTTP(stale, nullptr);
    refreshCheckICP(stale, nullptr);
    refreshIsCachable(fresh);
    /* neither of these is counted */
    refreshCheckHTTPStale(stale, nullptr);
    refreshCheck(stale, nullptr, 0);

    // Two fresh calls and one stale call out of three give 66.67 and 33.33. Categories that were
    // never hit are still printed, in the order of their codes.
    const std::string http =
        "\n\nHTTP histogram:\n"
        "Count\t%Total\tCategory\n"
        "     0\t  0.00\tFresh: request max-stale wildcard\n"
        "     0\t  0.00\tFresh: request max-stale value\n"
        "     2\t 66.67\tFresh: expires time not reached\n"
        "     0\t  0.00\tFresh: refresh_pattern last-mod factor percentage\n"
        "     0\t  0.00\tFresh: refresh_pattern min value\n"
        "     0\t  0.00\tFresh: refresh_pattern override expires\n"
        "     0\t  0.00\tFresh: refresh_pattern override lastmod\n"
        "     0\t  0.00\tStale: response has must-revalidate\n"
        "     0\t  0.00\tStale: changed reload into IMS\n"
        "     0\t  0.00\tStale: request has no-cache directive\n"
        "     0\t  0.00\tStale: age exceeds request max-age value\n"
        "     0\t  0.00\tStale: expires time reached\n"
        "     0\t  0.00\tStale: refresh_pattern max age rule\n"
        "     0\t  0.00\tStale: refresh_pattern last-mod factor percentage\n"
        "     1\t 33.33\tStale: by default\n"
        "     3\t100.00\tTOTAL\n"
        "\n";
    // Shares here are of all five counted calls: three for HTTP, one for ICP and one for storing
    // give 60, 20 and 20.
    const std::string head =
        "\nRefreshCheck calls per protocol\n\n"
        "Protocol\t#Calls\t%Calls\n"
        "      HTTP\t     3\t 60.00\n"
        "       ICP\t     1\t 20.00\n"
        "      HTCP\t     0\t  0.00\n"
        "  On Store\t     1\t 20.00\n"
        "\n\nRefreshCheck histograms for various protocols\n";
    std::string text = report();
    // Has to be an ASSERT: the substr below cuts at this length and would throw on a shorter text.
    ASSERT_EQ(text.compare(0, head.size() + http.size(), head + http), 0) << text;
    std::string rest = text.substr(head.size() + http.size());
    EXPECT_EQ(rest.find("\n\nICP histogram:\n"), 0u) << rest;
    // The searched text runs from the end of one histogram into the heading of the next, which
    // ties these counts to ICP and not to another protocol with the same numbers.
    EXPECT_NE(rest.find("     1\t100.00\tStale: by default\n     1\t100.00\tTOTAL\n\n\n\nHTCP histogram:\n"),
              std::string::npos);
    /* nothing counted: every share and the total are -1.00 */
    EXPECT_NE(rest.find("     0\t -1.00\tFresh: request max-stale wildcard\n"), std::string::npos);
    EXPECT_NE(rest.find("     0\t -1.00\tStale: by default\n     0\t -1.00\tTOTAL\n\n\n\nOn Store histogram:\n"),
              std::string::npos);
    EXPECT_NE(rest.find("     1\t100.00\tFresh: expires time not reached\n"), std::string::npos);
    const std::string last = "     1\t100.00\tTOTAL\n\n";
    // Compares the tail of the report, so nothing may follow the total of the last histogram.
    EXPECT_EQ(rest.substr(rest.size() - last.size()), last);

    /* a second start of the counters begins again from zero */
    refreshInit();
    // With no calls at all, the share in the protocol table is also -1.00 instead of a division by
    // zero.
    EXPECT_NE(report().find("      HTTP\t     0\t -1.00\n"), std::string::npos);
}

} // namespace
