/* The "http_headers" report. */
#include "hdr_test_util.h"

#include <cstdio>
#include <map>
#include <regex>
#include <set>

#include "HttpHdrCc.h"
#include "cache_manager.h"
#include "store.h"
#include "store_test_util.h"

namespace {

// Adds nothing to HdrTest: the tests below keep that fixture's set-up and get a suite name of
// their own.
class HeaderReport : public HdrTest
{
};

// The format attribute stands on a declaration of its own because GCC does not take one after the
// declarator of a definition. With it the compiler checks each format string against its
// arguments.
std::string
fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));

std::string
fmt(const char *f, ...)
{
    // One table row or heading is built per call. vsnprintf cuts anything from 512 bytes on
    // without an error, so a longer row would show up as a text mismatch.
    char buf[512];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof(buf), f, ap);
    va_end(ap);
    return buf;
}

// The returned text is built before e goes out of scope, so the entry and the reply it holds are
// gone once this returns. That is why one report can change the counters the next one prints.
std::string
report()
{
    ReportEntry e;
    httpHeaderStoreReport(e.get());
    return e.text();
}

/* The header classes as the header table lists them. */
const std::set<int> General = {HDR_CACHE_CONTROL, HDR_CONNECTION, HDR_DATE, HDR_PRAGMA, HDR_TRANSFER_ENCODING,
                               HDR_UPGRADE, HDR_VIA};
// General and Entity go into the class of every record, joined with either Request or Reply.
const std::set<int> Entity = {HDR_ALLOW, HDR_CONTENT_BASE, HDR_CONTENT_DISPOSITION, HDR_CONTENT_ENCODING,
                              HDR_CONTENT_LANGUAGE, HDR_CONTENT_LENGTH, HDR_CONTENT_LOCATION, HDR_CONTENT_MD5,
                              HDR_CONTENT_RANGE, HDR_CONTENT_TYPE, HDR_ETAG, HDR_EXPIRES, HDR_LAST_MODIFIED,
                              HDR_LINK, HDR_OTHER};
const std::set<int> Request = {HDR_AUTHORIZATION, HDR_FROM, HDR_HOST, HDR_IF_MATCH, HDR_IF_MODIFIED_SINCE,
                               HDR_IF_NONE_MATCH, HDR_IF_RANGE, HDR_MAX_FORWARDS, HDR_PROXY_AUTHORIZATION,
                               HDR_PROXY_CONNECTION, HDR_RANGE, HDR_REQUEST_RANGE, HDR_REFERER, HDR_USER_AGENT,
                               HDR_X_FORWARDED_FOR};
// HDR_MAX_FORWARDS and HDR_PROXY_CONNECTION are in Request too, so they have a row in all three
// records even when nothing was counted.
const std::set<int> Reply = {HDR_ACCEPT, HDR_ACCEPT_CHARSET, HDR_ACCEPT_ENCODING, HDR_ACCEPT_LANGUAGE,
                             HDR_ACCEPT_RANGES, HDR_AGE, HDR_LOCATION, HDR_MAX_FORWARDS, HDR_MIME_VERSION,
                             HDR_PROXY_CONNECTION, HDR_PUBLIC, HDR_RETRY_AFTER, HDR_SERVER, HDR_SET_COOKIE,
                             HDR_VARY, HDR_WARNING, HDR_X_CACHE, HDR_X_CACHE_LOOKUP, HDR_X_REQUEST_URI,
                             HDR_X_TENVO_ERROR};

// The first set is taken by value and grown, which leaves the constants above untouched. Ids
// present in two sets merge into one.
std::set<int>
unite(std::set<int> a, const std::set<int> &b, const std::set<int> &c)
{
    a.insert(b.begin(), b.end());
    a.insert(c.begin(), c.end());
    return a;
}

// Indexed by directive id in a loop that runs to CC_ENUM_END, so the order must follow the enum
// and a new directive needs a name here, or the loop reads past the array.
const char *const CcNames[] = {"public", "private", "no-cache", "no-store", "no-transform", "must-revalidate",
                               "proxy-revalidate", "max-age", "s-maxage", "max-stale", "only-if-cached", "Other,"};

/*
 * The part of one statistics record: ids of the class with counts
 * (absent ones 0), directive counts, fields-per-header rows.
 */
std::string
expectedPart(const char *label, const std::set<int> &klass, std::map<int, int> ids, int busy,
             std::map<int, int> ccs, int ccParsed, std::map<int, int> flds, int destroyed)
{
    std::string s = fmt("\nHeader Stats: %s\n", label);
    s += "\nField type distribution\n";
    s += fmt("%2s\t %-20s\t %5s\t %6s\n", "id", "name", "count", "#/header");
    for (int id = 0; id < HDR_ENUM_END; ++id) {
        // Rows come in id order. An id outside the class gets a row only when the caller gave it a
        // count.
        if (!klass.count(id) && !ids.count(id))
            continue;
        const int n = ids.count(id) ? ids[id] : 0;
        // The divisor is the number of headers that had fields: two Via fields in one header print
        // 2.00, and with no such header the ratio prints as -1.00.
        s += fmt("%2d\t %-20s\t %5d\t %6.2f\n", id, httpHeaderNameById(id), n, busy ? (double)n / busy : -1.0);
    }
    s += "\nCache-control directives distribution\n";
    s += fmt("%2s\t %-20s\t %5s\t %6s\n", "id", "name", "count", "#/cc_field");
    for (int id = 0; id < CC_ENUM_END; ++id) {
        const int n = ccs.count(id) ? ccs[id] : 0;
        s += fmt("%2d\t %-20s\t %5d\t %6.2f\n", id, CcNames[id], n, ccParsed ? (double)n / ccParsed : -1.0);
    }
    s += "\nNumber of fields per header distribution\n";
    s += fmt("%2s\t %-5s\t %5s\t %6s\n", "id", "#flds", "count", "%total");
    // The first column is the field count plus one. With {3, 1} and three headers destroyed the
    // row reads 4, 3, 1 and 33.33. An empty map prints no row, so a destroyed count of 0 is not
    // divided by.
    for (const auto &f : flds)
        s += fmt("%2d\t %5d\t %5d\t %6.2f\n", f.first + 1, f.first, f.second, 100.0 * f.second / destroyed);
    s += "<br>\n";
    return s;
}

/* The per-id section, from the table's counters. */
std::string
expectedFieldStats()
{
    // The counters are read now, not when the report was written. Nothing may be parsed or
    // destroyed between report() and this call, or the two texts differ.
    std::string s = "\nHttp Fields Stats (replies and requests)\n";
    s += fmt("%2s\t %-20s\t %5s\t %6s\t %6s\n", "id", "name", "#alive", "%err", "%repeat");
    for (int id = 0; id < HDR_ENUM_END; ++id) {
        const HttpHeaderFieldStat &st = Headers[id].stat;
        s += fmt("%2d\t %-20s\t %5d\t %6.3f\t %6.3f\n", id, httpHeaderNameById(id), st.aliveCount,
                 st.parsCount ? 100.0 * st.errCount / st.parsCount : -1.0,
                 st.seenCount ? 100.0 * st.repCount / st.seenCount : -1.0);
    }
    return s;
}

// Takes the total from the report's last line. Without a match the expectation fails and -1 is
// returned, so the caller's comparison still runs.
int
fieldsParsed(const std::string &text)
{
    std::smatch m;
    EXPECT_TRUE(std::regex_search(text, m, std::regex("Hdr Fields Parsed: (\\d+)\n$")));
    return m.empty() ? -1 : std::stoi(m[1]);
}

} // namespace

TEST_F(HeaderReport, RegisteredWithoutPasswordAndAtomic)
{
    const action_table *a = cachemgrFindAction("http_headers");
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->desc, "HTTP Header Statistics");
    EXPECT_EQ(a->flags.pw_req, 0u);
    EXPECT_EQ(a->flags.atomic, 1u);
}

TEST_F(HeaderReport, BeforeAnyTrafficEveryRatioIsADivisionByZero)
{
    const std::string text = report();
    // The parsed-fields total is copied from the report itself, so this test checks where that
    // number stands and not its value.
    std::string want = expectedPart("HTCP reply", unite(Reply, General, Entity), {}, 0, {}, 0, {}, 0) +
                       expectedPart("request", unite(Request, General, Entity), {}, 0, {}, 0, {}, 0) +
                       expectedPart("reply", unite(Reply, General, Entity), {}, 0, {}, 0, {}, 0) + expectedFieldStats() +
                       "Headers Parsed: 0 + 0 = 0\n" + fmt("Hdr Fields Parsed: %d\n", fieldsParsed(text));
    EXPECT_EQ(text, want);
}

TEST_F(HeaderReport, OneRequestAndOneReply)
{
    /* the first report's entry has an empty reply: one more reply header destroyed */
    const int before = fieldsParsed(report());
    {
        // The block ends req before the report is written, so the request record can count one
        // destroyed header with three fields.
        Hdr req(hoRequest);
        ASSERT_TRUE(req.parse("Via: 1.0 a\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nVia: 1.1 b\r\n"));
    }
    {
        Hdr rep(hoReply);
        ASSERT_TRUE(rep.parse("Cache-Control: max-age=5, no-cache\r\nCache-Control: foo\r\nServer: s\r\n"));
        // Both Cache-Control fields are read as one list. The record below expects one parse with
        // one no-cache, one max-age, and foo counted under CC_OTHER.
        HttpHdrCc *cc = httpHeaderGetCc(rep.p());
        ASSERT_NE(cc, nullptr);
        httpHdrCcDestroy(cc);
        Hdr empty(hoReply); /* destroyed without entries */
    }
    const std::string text = report();
    // Three reply headers are gone by now: rep, empty and the one in the first report's entry.
    // Only rep had fields, hence 1 busy header of 3. The total grows by 6, three fields from each
    // parsed text.
    std::string want =
        expectedPart("HTCP reply", unite(Reply, General, Entity), {}, 0, {}, 0, {}, 0) +
        expectedPart("request", unite(Request, General, Entity), {{HDR_VIA, 2}, {HDR_DATE, 1}}, 1, {}, 0, {{3, 1}}, 1) +
        expectedPart("reply", unite(Reply, General, Entity), {{HDR_CACHE_CONTROL, 2}, {HDR_SERVER, 1}}, 1,
                     {{CC_NO_CACHE, 1}, {CC_MAX_AGE, 1}, {CC_OTHER, 1}}, 1, {{3, 1}}, 3) +
        expectedFieldStats() + "Headers Parsed: 1 + 1 = 2\n" + fmt("Hdr Fields Parsed: %d\n", before + 6);
    EXPECT_EQ(text, want);
}
