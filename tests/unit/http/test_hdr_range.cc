/* Range and Content-Range values. */
#include "hdr_test_util.h"

#include <vector>

#include "HttpHdrContRange.h"
#include "HttpHdrRange.h"

namespace {

// Checks how byte ranges and Content-Range values are parsed, packed, clipped to an entity length
// and queried for offsets. Most tests walk a table: a value is parsed into a record, the record is
// queried or changed, and its packed text is compared with the expected one. In these records -1
// marks an offset or length that is not known, such as the offset of a suffix spec. The fixture
// puts the global offset limit back to 0 after each test.
class HdrRange : public HdrTest
{
  protected:
    void TearDown() override
    {
        Config.range_offset_limit = 0;
        HdrTest::TearDown();
    }
};

/* A parsed range, destroyed at the end of the scope. */
struct Range {
    HttpHdrRange *r = nullptr;
    explicit Range(const std::string &value)
    {
        Str s(value);
        // The String is cleaned when the constructor returns, so later calls work from the parsed
        // record alone.
        r = httpHdrRangeParseCreate(&s.s);
    }
    ~Range()
    {
        if (r)
            httpHdrRangeDestroy(r);
    }
    Range(const Range &) = delete;
    Range &operator=(const Range &) = delete;
    std::string pack() const
    {
        // Needs a parsed record; the tests check r before they pack.
        return packWith([&](Packer *p) { httpHdrRangePackInto(r, p); });
    }
};

} // namespace

// A bad spec costs only itself, but a value with no good spec left gives no record: "5-1,7-8"
// keeps "7-8", while "5-1" alone gives null. For "0-9223372036854775807" the length would be one
// more than int64_t can hold, so the last byte packed is one lower.
TEST_F(HdrRange, ParseAndPack)
{
    struct Case {
        const char *value;
        const char *pack; /* null: no record */
    } cases[] = {
        {"bytes=0-99,200-", "0-99,200-"},
        {"bytes=-500", "-500"},
        {"BYTES=1-2", "1-2"},
        {"bytes= 1-2 , 3-4", "1-2,3-4"},
        {"bytes=5-1", nullptr},          /* zero length */
        {"bytes=5-1,7-8", "7-8"},        /* bad specs are skipped */
        {"bytes=5-4", nullptr},
        {"bytes=5-5", "5-5"},
        {"0-99", nullptr},               /* no unit */
        {"items=0-99", nullptr},
        {"bytes=", nullptr},
        {"bytes", nullptr},
        {"", nullptr},
        {"bytes=-0", nullptr},
        {"bytes=-", nullptr},
        {"bytes=1", nullptr},            /* no "-" */
        {"bytes=abc", nullptr},
        {"bytes=x-5", nullptr},
        {"bytes=1-x", nullptr},
        {"bytes=--5", nullptr},          /* a negative suffix */
        {"bytes=99999999999999999999-", nullptr},
        {"bytes=4294967296-4294967395", "4294967296-4294967395"},
        {"bytes=0-9223372036854775807", "0-9223372036854775806"}, /* the end stays representable */
        {"bytes=1-2,,3-4", "1-2,3-4"},  /* an empty item is skipped */
    };
    for (const auto &c : cases) {
        Range r(c.value);
        // Must be an assertion that stops the test: past it, a record implies a non-null pack text
        // to compare with.
        ASSERT_EQ(r.r != nullptr, c.pack != nullptr) << c.value;
        if (r.r) {
            EXPECT_EQ(r.pack(), c.pack) << c.value;
        }
    }
}

// A suffix counts back from the length and stops at 0: "-10" of 100 becomes 90-99, "-500" becomes
// 0-99. A spec that starts at or past the length is dropped, as "200-" is for 150. Order is kept,
// and a set is complex when a spec starts before the end of the one ahead of it: 50-60 after 0-99
// is, 50-99 after 0-49 is not.
TEST_F(HdrRange, CanonizeAgainstTheEntityLength)
{
    struct Case {
        const char *value;
        int64_t clen;
        const char *canonical; /* null: nothing left */
        int complex;
    } cases[] = {
        {"bytes=0-99,200-", 150, "0-99", 0},
        {"bytes=-500", 100, "0-99", 0},
        {"bytes=-10", 100, "90-99", 0},
        {"bytes=50-", 100, "50-99", 0},
        {"bytes=100-", 100, nullptr, 0},
        {"bytes=0-0", 0, nullptr, 0},
        {"bytes=0-99,50-60", 100, "0-99,50-60", 1},   /* overlapping specs are not merged */
        {"bytes=0-49,50-99", 100, "0-49,50-99", 0},   /* nor adjacent ones */
        {"bytes=50-99,0-9", 100, "50-99,0-9", 1},
        {"bytes=0-9223372036854775807", 10, "0-9", 0},
        {"bytes=8589934592-", 8589934692LL, "8589934592-8589934691", 0},
    };
    for (const auto &c : cases) {
        Range r(c.value);
        ASSERT_NE(r.r, nullptr) << c.value;
        const int left = httpHdrRangeCanonize(r.r, c.clen);
        // The result is 0 or 1, not a count of specs: "0-49,50-99" keeps two and still gives 1.
        EXPECT_EQ(left, c.canonical != nullptr) << c.value;
        if (c.canonical) {
            EXPECT_EQ(r.pack(), c.canonical) << c.value;
            EXPECT_EQ(httpHdrRangeIsComplex(r.r), c.complex) << c.value;
        } else {
            // The emptied record still exists and is destroyed by Range as usual.
            EXPECT_EQ(r.r->specs.count, 0) << c.value;
        }
    }
}

// Here no entity length is known, so the specs are judged as written. In "0-99,99-199" byte 99 is
// asked for twice, which makes the set complex; starting at 100 does not.
TEST_F(HdrRange, ComplexityBeforeCanonisation)
{
    struct Case {
        const char *value;
        int will_be_complex;
    } cases[] = {
        {"bytes=500-600,0-99", 1},
        {"bytes=0-99,100-199", 0},
        {"bytes=0-99,99-199", 1},
        {"bytes=-5,0-1", 0},   /* suffix specs are skipped */
        {"bytes=10-,5-6", 1},  /* an open spec ends at its offset */
        {"bytes=10-,10-20", 0},
    };
    for (const auto &c : cases) {
        Range r(c.value);
        ASSERT_NE(r.r, nullptr) << c.value;
        EXPECT_EQ(httpHdrRangeWillBeComplex(r.r), c.will_be_complex) << c.value;
    }
}

TEST_F(HdrRange, FirstAndLowestOffsets)
{
    // Both orders must give the same answers. The suffix starts at 900 for a length of 1000, so
    // 700 is lowest; at 750 it starts at 650; at 50 it would start at -50 and is held at 0.
    for (const char *v : {"bytes=-100,700-", "bytes=700-,-100"}) {
        Range r(v);
        ASSERT_NE(r.r, nullptr);
        EXPECT_EQ(httpHdrRangeFirstOffset(r.r), 700) << v;
        EXPECT_EQ(httpHdrRangeLowestOffset(r.r, 1000), 700) << v;
        EXPECT_EQ(httpHdrRangeLowestOffset(r.r, 750), 650) << v;
        EXPECT_EQ(httpHdrRangeLowestOffset(r.r, 50), 0) << v;
    }
    Range suffix("bytes=-5");
    // A suffix has no offset until a length is given, hence -1 here and 10 - 5 = 5 below.
    EXPECT_EQ(httpHdrRangeFirstOffset(suffix.r), -1);
    EXPECT_EQ(httpHdrRangeLowestOffset(suffix.r, 10), 5);
    // Built directly, since parsing a value without specs gives null instead of an empty record.
    HttpHdrRange *empty = httpHdrRangeCreate();
    EXPECT_EQ(httpHdrRangeLowestOffset(empty, 10), 0);
    EXPECT_EQ(httpHdrRangeFirstOffset(empty), -1);
    httpHdrRangeDestroy(empty);
}

TEST_F(HdrRange, OffsetLimit)
{
    Range r("bytes=100-,-5");
    EXPECT_EQ(httpHdrRangeOffsetLimit(nullptr), 0);
    struct Case {
        // The first offset is 100, so the answer turns from 1 to 0 when the limit reaches 100. A
        // limit of -1 is below every offset yet gives 0: it is a case of its own, not a small
        // number.
        int64_t limit;
        int want;
    } cases[] = {{-1, 0}, {0, 1}, {99, 1}, {100, 0}, {4294967296LL, 0}};
    for (const auto &c : cases) {
        Config.range_offset_limit = c.limit;
        EXPECT_EQ(httpHdrRangeOffsetLimit(r.r), c.want) << c.limit;
    }
}

TEST_F(HdrRange, DupIsDeepAndIteratorWalksInOrder)
{
    Range r("bytes=1-2,-3,4-");
    HttpHdrRange *d = httpHdrRangeDup(r.r);
    // With length 3 this turns "-3" into 0-2 and drops "4-", so a copy sharing its specs with r
    // would pack differently below.
    httpHdrRangeCanonize(r.r, 3); /* changes r only */
    EXPECT_EQ(packWith([&](Packer *p) { httpHdrRangePackInto(d, p); }), "1-2,-3,4-");
    HttpHdrRangePos pos = HttpHdrRangeInitPos;
    std::vector<int64_t> offsets;
    const HttpHdrRangeSpec *spec;
    while ((spec = httpHdrRangeGetSpec(d, &pos)))
        offsets.push_back(spec->offset);
    EXPECT_EQ(offsets, (std::vector<int64_t>{1, -1, 4}));
    // The position counts the specs handed out, and the call that finds no more leaves it at 3.
    EXPECT_EQ(pos, 3);
    httpHdrRangeDestroy(d);
}

// The length is last - first + 1, so 0-99 gives 100 and 1-1 gives 1. "5-/10" parses with its
// offset but no length, and packs as "*" because a range needs both. The 4294967296 rows have
// offsets and lengths too big for 32 bits.
TEST_F(HdrRange, ContentRangeParseAndPack)
{
    struct Case {
        const char *value;
        bool parses;
        int64_t offset, length, elength;
        const char *pack;
    } cases[] = {
        {"bytes 0-99/1000", true, 0, 100, 1000, "bytes 0-99/1000"},
        {"bytes */1000", true, -1, -1, 1000, "bytes */1000"},
        {"bytes 0-99/*", true, 0, 100, -1, "bytes 0-99/*"},
        {"BYTES 1-1/2", true, 1, 1, 2, "bytes 1-1/2"},
        {"bytes 5-/10", true, 5, -1, 10, "bytes */10"},
        {"bytes 4294967296-8589934591/8589934592", true, 4294967296LL, 4294967296LL, 8589934592LL,
         "bytes 4294967296-8589934591/8589934592"},
        {"bytes 5-4/10", false, 0, 0, 0, nullptr},
        {"bytes 0-99", false, 0, 0, 0, nullptr},
        {"items 0-1/2", false, 0, 0, 0, nullptr},
        {"bytes 099/10", false, 0, 0, 0, nullptr},
        {"bytes 0-x/10", false, 0, 0, 0, nullptr},
        {"bytes 0-1/x", false, 0, 0, 0, nullptr},
        {"bytes 0-1/-5", false, 0, 0, 0, nullptr},
        {"bytes -1-5/10", false, 0, 0, 0, nullptr},
        {"bytes 0/10", false, 0, 0, 0, nullptr},
        {"bytes /10", false, 0, 0, 0, nullptr},
        {"bytes 0-1/99999999999999999999", false, 0, 0, 0, nullptr},
        {"", false, 0, 0, 0, nullptr},
    };
    for (const auto &c : cases) {
        HttpHdrContRange *cr = httpHdrContRangeParseCreate(c.value);
        ASSERT_EQ(cr != nullptr, c.parses) << c.value;
        // Refused rows end here, so their zeros and null pack text are never compared.
        if (!cr)
            continue;
        EXPECT_EQ(cr->spec.offset, c.offset) << c.value;
        EXPECT_EQ(cr->spec.length, c.length) << c.value;
        EXPECT_EQ(cr->elength, c.elength) << c.value;
        EXPECT_EQ(packWith([&](Packer *p) { httpHdrContRangePackInto(cr, p); }), c.pack) << c.value;
        httpHdrContRangeDestroy(cr);
    }
}

TEST_F(HdrRange, ContentRangeSet)
{
    HttpHdrContRange *cr = httpHdrContRangeCreate();
    EXPECT_EQ(packWith([&](Packer *p) { httpHdrContRangePackInto(cr, p); }), "bytes */*");
    // Offset and length, not first and last: 10 and 5 pack as 10-14.
    HttpHdrRangeSpec spec = {10, 5};
    httpHdrContRangeSet(cr, spec, 100);
    EXPECT_EQ(packWith([&](Packer *p) { httpHdrContRangePackInto(cr, p); }), "bytes 10-14/100");
    // An unknown entity length can be parsed from "*" but not set here. The death test runs the
    // call in a child process, so cr is still there to destroy.
    EXPECT_DEATH(httpHdrContRangeSet(cr, spec, -1), "assertion failed");
    httpHdrContRangeDestroy(cr);
}
