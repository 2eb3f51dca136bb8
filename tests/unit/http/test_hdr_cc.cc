/* Cache-Control values. */
#include "hdr_test_util.h"

#include <algorithm>
#include <chrono>
#include <climits>

#include "HttpHdrCc.h"
#include "StatHist.h"

namespace {

class HdrCc : public HdrTest
{
};

std::string
packCc(const HttpHdrCc *cc)
{
    return packWith([&](Packer *p) { httpHdrCcPackInto(cc, p); });
}

} // namespace

TEST_F(HdrCc, ParseAndPack)
{
    struct Case {
        const char *value;
        bool parses;
        int max_age, s_maxage, max_stale;
        const char *other;
        const char *pack;
    } cases[] = {
        {"max-age=60, no-cache, max-age=10", true, 60, -1, -1, "", "no-cache, max-age=60"},
        {"max-age=abc", false, -1, -1, -1, "", ""},
        {"max-age", false, -1, -1, -1, "", ""},
        {"max-age=", false, -1, -1, -1, "", ""},
        {"", false, -1, -1, -1, "", ""},
        {"foo, public, bar=\"x, y\"", true, -1, -1, -1, "foo, bar=\"x, y\"", "public, foo, bar=\"x, y\""},
        {"max-stale", true, -1, -1, -1, "", "max-stale"},
        /* an empty item does not hide the directives after it */
        {"max-age=60, , private", true, 60, -1, -1, "", "private, max-age=60"},
        {"max-stale=0", true, -1, -1, 0, "", "max-stale=0"},
        {"max-stale=x, public", true, -1, -1, -1, "", "public"},
        /* negative seconds are bad values: a negative max-stale must not
         * turn into "any staleness" */
        {"max-stale=-3, public", true, -1, -1, -1, "", "public"},
        {"max-age=-5", false, -1, -1, -1, "", ""},
        {"s-maxage=-1, no-store", true, -1, -1, -1, "", "no-store"},
        {"s-maxage=5,max-age=7,private,must-revalidate,proxy-revalidate,no-store,no-transform,only-if-cached",
         true, 7, 5, -1, "",
         "private, no-store, no-transform, must-revalidate, proxy-revalidate, max-age=7, s-maxage=5, only-if-cached"},
        {"MAX-AGE=3, No-Cache", true, 3, -1, -1, "", "no-cache, max-age=3"},
        /* case is the only difference allowed: a byte that is a letter only
         * in its low seven bits, or another byte, makes an unknown name */
        {"NO-STORE, PuBlIc", true, -1, -1, -1, "", "public, no-store"},
        {"no-stor\xc5, no_cache", true, -1, -1, -1, "no-stor\xc5, no_cache", "no-stor\xc5, no_cache"},
        /* seconds beyond the int range are a bad value, not a capped one */
        {"max-age=99999999999", false, -1, -1, -1, "", ""},
        {"max-age=99999999999, public", true, -1, -1, -1, "", "public"},
        {"max-age=2147483647", true, INT_MAX, -1, -1, "", "max-age=2147483647"},
        {"private=\"Set-Cookie\"", true, -1, -1, -1, "", "private"},
        {"ext1, ext1", true, -1, -1, -1, "ext1, ext1", "ext1, ext1"}, /* unknown ones are not deduplicated */
        /* seconds read as strtol reads them, whether plain digits or not */
        {"max-age=999999999", true, 999999999, -1, -1, "", "max-age=999999999"},
        {"max-age=1234567890", true, 1234567890, -1, -1, "", "max-age=1234567890"},
        {"max-age=3600abc", true, 3600, -1, -1, "", "max-age=3600"},
        {"max-age=007", true, 7, -1, -1, "", "max-age=7"},
        {"max-age= 5", true, 5, -1, -1, "", "max-age=5"},
        {"max-age=+5", true, 5, -1, -1, "", "max-age=5"},
        /* a name one byte off a directive's, or longer than any, is unknown */
        {"max-ag=1, no-cachex, proxy-revalidatex", true, -1, -1, -1, "max-ag=1, no-cachex, proxy-revalidatex",
         "max-ag=1, no-cachex, proxy-revalidatex"},
        {"PROXY-REVALIDATE, Only-If-Cached", true, -1, -1, -1, "", "proxy-revalidate, only-if-cached"},
    };
    for (const auto &c : cases) {
        Str s(c.value);
        HttpHdrCc *cc = httpHdrCcParseCreate(&s.s);
        ASSERT_EQ(cc != nullptr, c.parses) << c.value;
        if (!cc)
            continue;
        EXPECT_EQ(cc->max_age, c.max_age) << c.value;
        EXPECT_EQ(cc->s_maxage, c.s_maxage) << c.value;
        EXPECT_EQ(cc->max_stale, c.max_stale) << c.value;
        EXPECT_EQ(std::string(strBuf(cc->other) ? strBuf(cc->other) : ""), c.other) << c.value;
        EXPECT_EQ(packCc(cc), c.pack) << c.value;
        /* the text form is the packed one, or nothing when one byte short of its terminator */
        const size_t len = strlen(c.pack);
        std::string buf(len + 1, 'x');
        EXPECT_EQ(httpHdrCcPackText(cc, buf.data(), len + 1), (int)len) << c.value;
        EXPECT_STREQ(buf.c_str(), c.pack);
        if (len) {
            EXPECT_EQ(httpHdrCcPackText(cc, buf.data(), len), -1) << c.value;
            EXPECT_STREQ(buf.c_str(), "");
        }
        /* what is packed parses back to the same directives */
        Str again(packCc(cc));
        HttpHdrCc *cc2 = httpHdrCcParseCreate(&again.s);
        ASSERT_NE(cc2, nullptr);
        EXPECT_EQ(cc2->mask, cc->mask) << c.value;
        EXPECT_EQ(packCc(cc2), c.pack) << c.value;
        httpHdrCcDestroy(cc2);
        httpHdrCcDestroy(cc);
    }
}

TEST_F(HdrCc, DuplicatesAreCountedAsRepeats)
{
    const int reps = CcFieldsInfo[CC_MAX_AGE].stat.repCount;
    Str s("max-age=60, no-cache, max-age=10");
    HttpHdrCc *cc = httpHdrCcParseCreate(&s.s);
    ASSERT_NE(cc, nullptr);
    EXPECT_EQ(CcFieldsInfo[CC_MAX_AGE].stat.repCount, reps + 1);
    EXPECT_TRUE(EBIT_TEST(cc->mask, CC_NO_CACHE));
    EXPECT_FALSE(EBIT_TEST(cc->mask, CC_OTHER));
    httpHdrCcDestroy(cc);
}

/*
 * A list parsed again gives what its first parse gave, counts and all,
 * whatever was parsed between; one of the same length but other bytes is
 * its own; a record that already holds directives is parsed into as such.
 */
TEST_F(HdrCc, ListsParsedAgainGiveTheirOwnRecords)
{
    struct Case {
        const char *value;
        int mask;
        int max_age, s_maxage;
        const char *pack;
        int max_age_repeats; /* counted by each parse */
    } cases[] = {
        {"max-age=3600", 1 << CC_MAX_AGE, 3600, -1, "max-age=3600", 0},
        {"max-age=3601", 1 << CC_MAX_AGE, 3601, -1, "max-age=3601", 0},
        {"max-age=3600", 1 << CC_MAX_AGE, 3600, -1, "max-age=3600", 0},
        {"s-maxage=360", 1 << CC_S_MAXAGE, -1, 360, "s-maxage=360", 0},
        {"public, max-age=5", (1 << CC_PUBLIC) | (1 << CC_MAX_AGE), 5, -1, "public, max-age=5", 0},
        {"max-age=1, max-age=2", 1 << CC_MAX_AGE, 1, -1, "max-age=1", 1},
        {"ext, max-age=9", (1 << CC_MAX_AGE) | (1 << CC_OTHER), 9, -1, "max-age=9, ext", 0},
        {"max-age=x", 0, -1, -1, "", 0},
        {"", 0, -1, -1, "", 0},
    };
    for (int round = 0; round < 2; round++) {
        for (const auto &c : cases) {
            for (int again = 0; again < 2; again++) {
                Str s(c.value);
                const int reps = CcFieldsInfo[CC_MAX_AGE].stat.repCount;
                HttpHdrCc cc;
                httpHdrCcInit(&cc);
                EXPECT_EQ(httpHdrCcParseInit(&cc, &s.s), c.mask != 0) << c.value;
                EXPECT_EQ(cc.mask, c.mask) << c.value;
                EXPECT_EQ(cc.max_age, c.max_age) << c.value;
                EXPECT_EQ(cc.s_maxage, c.s_maxage) << c.value;
                EXPECT_EQ(cc.max_stale, -1) << c.value;
                EXPECT_EQ(packCc(&cc), c.pack) << c.value;
                EXPECT_EQ(CcFieldsInfo[CC_MAX_AGE].stat.repCount, reps + c.max_age_repeats) << c.value;
                httpHdrCcClean(&cc);
            }
        }
    }
    /* just parsed into a fresh record, then into one with a max-age: a repeat there */
    Str s("max-age=3600");
    HttpHdrCc fresh;
    httpHdrCcInit(&fresh);
    EXPECT_TRUE(httpHdrCcParseInit(&fresh, &s.s));
    HttpHdrCc cc;
    httpHdrCcInit(&cc);
    httpHdrCcSetMaxAge(&cc, 5);
    const int reps = CcFieldsInfo[CC_MAX_AGE].stat.repCount;
    EXPECT_TRUE(httpHdrCcParseInit(&cc, &s.s));
    EXPECT_EQ(CcFieldsInfo[CC_MAX_AGE].stat.repCount, reps + 1);
    EXPECT_EQ(cc.max_age, 5);
    /* and one with unknown directives keeps them, adding the new ones */
    HttpHdrCc other;
    httpHdrCcInit(&other);
    Str ext("ext");
    EXPECT_TRUE(httpHdrCcParseInit(&other, &ext.s));
    EXPECT_TRUE(httpHdrCcParseInit(&other, &s.s));
    EXPECT_EQ(packCc(&other), "max-age=3600, ext");
    httpHdrCcClean(&other);
    httpHdrCcClean(&cc);
}

TEST_F(HdrCc, SetMaxAgeAndEmptyRecord)
{
    HttpHdrCc *cc = httpHdrCcCreate();
    EXPECT_EQ(cc->mask, 0);
    EXPECT_EQ(cc->max_age, -1);
    EXPECT_EQ(packCc(cc), "");
    httpHdrCcSetMaxAge(cc, 0);
    EXPECT_EQ(packCc(cc), "max-age=0");
    httpHdrCcSetMaxAge(cc, -1);
    EXPECT_FALSE(EBIT_TEST(cc->mask, CC_MAX_AGE));
    EXPECT_EQ(packCc(cc), "");
    httpHdrCcDestroy(cc);
}

TEST_F(HdrCc, ManyUnknownDirectivesNeverOutgrowAString)
{
    /* "x,x,x..." is shorter than its "x, x, x..." form */
    std::string list;
    for (int i = 0; i < 30000; ++i)
        list += i ? ",x" : "x";
    Str s(list);
    HttpHdrCc *cc = httpHdrCcParseCreate(&s.s);
    ASSERT_NE(cc, nullptr);
    EXPECT_LE(strLen(cc->other), 65534);
    EXPECT_GT(strLen(cc->other), 60000);
    httpHdrCcDestroy(cc);
}

/* Best of three wall-clock runs of f, in seconds. */
template <class F>
static double
bestTime(F f)
{
    double best = 1e9;
    for (int run = 0; run < 3; ++run) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
        best = std::min(best, d.count());
    }
    return best;
}

TEST_F(HdrCc, UnknownDirectivesParseInLinearTime)
{
    /* 9000 unknown directives against as many known ones: copying the
     * gathered text for each unknown one made them hundreds of times
     * slower, so any origin could stall the loop with one header. */
    std::string unknown, known;
    for (int i = 0; i < 9000; ++i) {
        unknown += i ? ",a" : "a";
        known += i ? ",public" : "public";
    }
    Str u(unknown), k(known);
    auto parse = [](const String *s) {
        HttpHdrCc *cc = httpHdrCcParseCreate(s);
        ASSERT_NE(cc, nullptr);
        httpHdrCcDestroy(cc);
    };
    const double tu = bestTime([&] { parse(&u.s); });
    const double tk = bestTime([&] { parse(&k.s); });
    EXPECT_LT(tu, 10 * tk + 0.002) << "unknown " << tu << " s, known " << tk << " s";

    HttpHdrCc *cc = httpHdrCcParseCreate(&u.s);
    ASSERT_NE(cc, nullptr);
    EXPECT_EQ(strLen(cc->other), 9000 * 3 - 2); /* "a, a, ..." */
    httpHdrCcDestroy(cc);
}

TEST_F(HdrCc, UpdateStatsCountsEachDirective)
{
    StatHist h;
    statHistEnumInit(&h, CC_ENUM_END);
    Str s("public, max-age=1, foo");
    HttpHdrCc *cc = httpHdrCcParseCreate(&s.s);
    ASSERT_NE(cc, nullptr);
    httpHdrCcUpdateStats(cc, &h);
    EXPECT_EQ(h.bins[statHistBin(&h, CC_PUBLIC)], 1);
    EXPECT_EQ(h.bins[statHistBin(&h, CC_MAX_AGE)], 1);
    EXPECT_EQ(h.bins[statHistBin(&h, CC_OTHER)], 1);
    EXPECT_EQ(h.bins[statHistBin(&h, CC_PRIVATE)], 0);
    httpHdrCcDestroy(cc);
    statHistClean(&h);
}
