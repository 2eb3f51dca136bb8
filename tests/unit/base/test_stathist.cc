/*
 * Checks the histogram code of the statistics counters: how a sample becomes a bin number, how two
 * snapshots give a median, and how histograms are copied, dumped and freed. A test runs an
 * integer, enumerated or logarithmic init call, which sets range, scale and bins, then counts
 * samples and reads the fields or helper results. Local histograms usually sit in a small owner
 * that frees the bins at scope exit. Misuse is checked through assertions that end a child
 * process.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "StatHist.h"
#include "debug.h"
#include "stat.h"
#include "store.h"
#include "store_test_util.h"

extern int opt_debug_stderr;

namespace {

// Owns one zeroed histogram and releases its bins when the test scope ends. A copied Hist would be
// a second owner of the same bins, so tests pass the inner h by address.
struct Hist {
    StatHist h{};
    ~Hist()
    {
        if (h.bins)
            statHistClean(&h);
    }
};

// With capacity 10 the range is 0 to 9 and the scale 10/9, so 5 to 8 move one bin on: 5 * 10/9 +
// 0.5 = 6.06, bin 6. Whole numbers skip bin 5, which 4.06 reaches (4.51 + 0.5 = 5.01). 9 works out
// to bin 10 and is clamped to 9.
TEST(StatHist, IntScaleMapsIntegersAsDocumented)
{
    Hist H;
    statHistIntInit(&H.h, 10);
    EXPECT_EQ(H.h.capacity, 10);
    EXPECT_DOUBLE_EQ(H.h.scale, 10.0 / 9.0);
    const struct {
        double v;
        int bin;
    } cases[] = {
        {-5, 0}, {0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 6}, {6, 7}, {7, 8},
        {8, 9}, {9, 9}, {1000, 9},
        /* rounding to the nearest border, not truncation */
        {0.44, 0}, {0.46, 1}, {4.04, 4}, {4.06, 5},
    };
    for (const auto &c : cases)
        EXPECT_EQ(statHistBin(&H.h, c.v), c.bin) << c.v;
}

// An enumeration of 5 gets 8 bins over -1 to 7, so the scale is 8 / 8 = 1 and value v lies in bin
// v + 1. Values below -1 share bin 0, and values above 6 share bin 7.
TEST(StatHist, EnumScale)
{
    Hist H;
    statHistEnumInit(&H.h, 5);
    EXPECT_EQ(H.h.capacity, 8);
    EXPECT_EQ(H.h.min, -1.0);
    EXPECT_EQ(H.h.max, 7.0);
    EXPECT_EQ(H.h.scale, 1.0);
    for (int v = 0; v <= 5; v++)
        EXPECT_EQ(statHistBin(&H.h, v), v + 1) << v;
    EXPECT_EQ(statHistBin(&H.h, -1), 0);
    EXPECT_EQ(statHistBin(&H.h, -3), 0);
    EXPECT_EQ(statHistBin(&H.h, 6), 7);
    EXPECT_EQ(statHistBin(&H.h, 99), 7);
    EXPECT_EQ(statHistVal(&H.h, 0), -1.0);
    EXPECT_EQ(statHistVal(&H.h, 3), 2.0);
}

TEST(StatHist, LogScaleEndsAndBorders)
{
    Hist H;
    const double max = 3600000.0;
    statHistLogInit(&H.h, 300, 0.0, max);
    // The scale spreads log(1 + v - min) over 300 bins, so max itself works out to bin 300 and is
    // clamped to 299.
    EXPECT_DOUBLE_EQ(H.h.scale, 300 / log(1.0 + max));
    EXPECT_EQ(statHistBin(&H.h, 0.0), 0);
    EXPECT_EQ(statHistBin(&H.h, -10.0), 0);
    EXPECT_EQ(statHistBin(&H.h, max), 299);
    EXPECT_EQ(statHistBin(&H.h, max * 100), 299);
    EXPECT_EQ(statHistVal(&H.h, 0), 0.0);
    EXPECT_NEAR(statHistVal(&H.h, 300), max, 1e-6 * max);
    /* the left border of every bin maps back to it; borders rise */
    for (int b = 0; b < 300; b++) {
        EXPECT_EQ(statHistBin(&H.h, statHistVal(&H.h, b)), b) << b;
        EXPECT_LT(statHistVal(&H.h, b), statHistVal(&H.h, b + 1)) << b;
    }
    /* a logarithmic range away from 0 */
    Hist L;
    statHistLogInit(&L.h, 50, 10.0, 1000.0);
    EXPECT_EQ(statHistBin(&L.h, 10.0), 0);
    EXPECT_EQ(statHistBin(&L.h, 1000.0), 49);
    EXPECT_EQ(statHistVal(&L.h, 0), 10.0);
}

TEST(StatHist, OddSamplesLandInEndBins)
{
    Hist H;
    statHistIntInit(&H.h, 10);
    // NaN and minus infinity count in the first bin, plus infinity and 1e300 in the last. They
    // have to be sorted out before a conversion to int, which is undefined for values outside its
    // range.
    statHistCount(&H.h, std::numeric_limits<double>::quiet_NaN());
    statHistCount(&H.h, -std::numeric_limits<double>::infinity());
    statHistCount(&H.h, std::numeric_limits<double>::infinity());
    statHistCount(&H.h, 1e300);
    EXPECT_EQ(H.h.bins[0], 2);
    EXPECT_EQ(H.h.bins[9], 2);
    Hist L;
    statHistLogInit(&L.h, 300, 0.0, 3600000.0);
    statHistCount(&L.h, std::numeric_limits<double>::infinity());
    statHistCount(&L.h, 1e308);
    EXPECT_EQ(L.h.bins[299], 2);
}

/* Every shape maps a sample to the bin of the nearest border below
 * floor(scale * val_in(v - min) + 0.5), clamped to the ends: near the
 * borders, where a rounding slip moves a count to the next bin, too. */
TEST(StatHist, BinsFollowTheRoundedScale)
{
    Hist I, E, L;
    statHistIntInit(&I.h, 256);
    statHistEnumInit(&E.h, 20);
    statHistLogInit(&L.h, 300, 0.0, 3600000.0);
    for (const StatHist *h : {&I.h, &E.h, &L.h}) {
        auto expected = [h](double v) {
            const double v2 = v - h->min;
            // Written as a negation so that NaN, like values at or below min, gives bin 0.
            if (!(v2 > 0.0))
                return 0;
            const double b = floor(h->scale * h->val_in(v2) + 0.5);
            return b > 0.0 ? (b >= h->capacity - 1 ? h->capacity - 1 : (int)b) : 0;
        };
        for (int i = -3; i < 700; i++) {
            for (double d : {-0.5, -1e-9, 0.0, 1e-9, 0.49, 0.5, 0.51}) {
                const double v = i + d;
                EXPECT_EQ(statHistBin(h, v), expected(v)) << v;
            }
        }
        for (int b = 0; b < h->capacity; b++) {
            const double border = statHistVal(h, b);
            EXPECT_EQ(statHistBin(h, border), expected(border)) << border;
            // The closest double below a border is where an error of one rounding step would show.
            EXPECT_EQ(statHistBin(h, nextafter(border, -1e300)), expected(nextafter(border, -1e300))) << border;
        }
    }
}

/* Bin b of the read histogram holds reads of 2^(b-1) + 1 .. 2^b bytes. */
TEST(StatHist, ReadSizeBins)
{
    const struct {
        int n, bin;
    } cases[] = {
        {-5, 0}, {0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {1024, 10}, {1025, 11},
        {65536, 16}, {65537, 17}, {1 << 30, 30}, {(1 << 30) + 1, 31}, {std::numeric_limits<int>::max(), 31},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ioStatsReadBin(c.n), c.bin) << c.n;
}

TEST(StatHist, CleanFreesBins)
{
    StatHist h{};
    statHistIntInit(&h, 4);
    statHistClean(&h);
    EXPECT_EQ(h.bins, nullptr);
}

// The older snapshot comes first, and the counts added since are summed until half their total, h,
// is reached. The result is a left border. A stays empty, so against A the whole second histogram
// counts.
TEST(StatHist, DeltaMedian)
{
    Hist A, B;
    statHistEnumInit(&A.h, 9); /* bin i has the left border i - 1 */
    statHistEnumInit(&B.h, 9);
    EXPECT_EQ(statHistDeltaMedian(&A.h, &B.h), 0.0); /* nothing counted */

    /* three 2s and three 5s: h = 3 ends exactly on bin 3, the median bin */
    for (int i = 0; i < 3; i++) {
        statHistCount(&B.h, 2);
        statHistCount(&B.h, 5);
    }
    EXPECT_EQ(statHistDeltaMedian(&A.h, &B.h), 2.0);
    EXPECT_EQ(statHistDeltaMedian(&B.h, &B.h), 0.0); /* identical snapshots */

    /* one 2 and three 5s: h = 2 falls inside bin 6; the bin before it is given */
    Hist C;
    statHistEnumInit(&C.h, 9);
    statHistCount(&C.h, 2);
    for (int i = 0; i < 3; i++)
        statHistCount(&C.h, 5);
    // The sum is 1 after bin 3 and 4 after bin 6, so the answer is bin 5 with left border 4.
    EXPECT_EQ(statHistDeltaMedian(&A.h, &C.h), 4.0);

    /* only samples of the period count: A already holds the 2 */
    Hist D;
    statHistEnumInit(&D.h, 9);
    statHistCopy(&D.h, &C.h);
    for (int i = 0; i < 2; i++) {
        statHistCount(&D.h, 7);
        statHistCount(&D.h, 8);
    }
    /* delta: two 7s and two 8s: h = 2 ends exactly on bin 8 */
    EXPECT_EQ(statHistDeltaMedian(&C.h, &D.h), 7.0);
    EXPECT_EQ(statHistDeltaMedian(&A.h, &D.h), 5.0); /* all eight: h = 4 */

    /* all samples in the first bin: there is no bin before it */
    Hist E;
    statHistEnumInit(&E.h, 9);
    statHistCount(&E.h, -1);
    statHistCount(&E.h, -1);
    // -1 falls in bin 0, and the result is 0.0 rather than that bin's border of -1.0.
    EXPECT_EQ(statHistDeltaMedian(&A.h, &E.h), 0.0);
}

TEST(StatHist, CopyAndSafeCopy)
{
    Hist A, B, C;
    statHistIntInit(&A.h, 10);
    statHistIntInit(&B.h, 10);
    statHistIntInit(&C.h, 12);
    statHistCount(&A.h, 3);
    statHistCount(&A.h, 7);
    statHistCount(&C.h, 1);

    testing::internal::CaptureStderr();
    opt_debug_stderr = 3;
    const int saved = debugLevels[62];
    debugLevels[62] = 3;
    statHistCopy(&B.h, &A.h);
    debugLevels[62] = saved;
    opt_debug_stderr = -1;
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("| statHistCopy: capacity 10 10\n"), std::string::npos) << log;
    EXPECT_NE(log.find("| statHistCopy: min 0.000000 0.000000\n"), std::string::npos) << log;
    EXPECT_NE(log.find("| statHistCopy: max 9.000000 9.000000\n"), std::string::npos) << log;
    EXPECT_NE(log.find("| statHistCopy: scale 1.111111 1.111111\n"), std::string::npos) << log;
    EXPECT_NE(log.find("| statHistCopy: copying 40 bytes to "), std::string::npos) << log;
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(B.h.bins[i], A.h.bins[i]) << i;

    statHistSafeCopy(&C.h, &A.h); /* other capacity: unchanged */
    // The sample of C is in bin 1 and the 3 counted in A is in bin 3, so a copy would change both
    // values.
    EXPECT_EQ(C.h.bins[1], 1);
    EXPECT_EQ(C.h.bins[3], 0);
    statHistCount(&A.h, 0);
    statHistSafeCopy(&B.h, &A.h);
    EXPECT_EQ(B.h.bins[0], 1);
}

TEST(StatHist, DumpersPrintNonEmptyBins)
{
    Hist I;
    statHistIntInit(&I.h, 10);
    statHistCount(&I.h, 0);
    statHistCount(&I.h, 0);
    statHistCount(&I.h, 5);
    ReportEntry e;
    statHistDump(&I.h, e.get(), nullptr);
    // Columns are bin, left border, count, and count divided by bin width. Sample 5 lies in bin 6,
    // whose border is 6 * 0.9 = 5.4, and two samples over a width of 0.9 give 2.22.
    EXPECT_EQ(e.text(), "\t  0/0.000000\t2\t2.222222\n"
                        "\t  6/5.400000\t1\t1.111111\n");

    ReportEntry ei;
    statHistDump(&I.h, ei.get(), statHistIntDumper);
    EXPECT_EQ(ei.text(), "        0\t        2\n"
                         "        5\t        1\n");

    Hist N;
    statHistEnumInit(&N.h, 5);
    for (int i = 0; i < 4; i++)
        statHistCount(&N.h, 0);
    statHistCount(&N.h, 5);
    statHistCount(&N.h, 5);
    ReportEntry en;
    statHistDump(&N.h, en.get(), statHistEnumDumper);
    EXPECT_EQ(en.text(), " 1\t     0\t     4\n"
                         " 6\t     5\t     2\n");

    Hist empty;
    statHistLogInit(&empty.h, 300, 0.0, 3600000.0);
    ReportEntry ee;
    statHistDump(&empty.h, ee.get(), nullptr);
    EXPECT_EQ(ee.text(), "");
}

TEST(StatHist, CountersCarryTheirHistograms)
{
    // These histograms belong to the global counters, not to a Hist, so the test releases them
    // itself.
    statHistIntInit(&statCounter.select_fds_hist, 256);
    statHistLogInit(&statCounter.dns.svc_time, 300, 0.0, 60000.0);
    statHistCount(&statCounter.select_fds_hist, 3);
    statHistCount(&statCounter.dns.svc_time, 12.5);
    EXPECT_EQ(statCounter.select_fds_hist.bins[3], 1);
    statHistClean(&statCounter.select_fds_hist);
    statHistClean(&statCounter.dns.svc_time);
}

TEST(StatHistDeathTest, Misuse)
{
    StatHist h{};
    EXPECT_DEATH(statHistIntInit(&h, 0), "capacity > 0");
    // A capacity of 1 makes max 0, equal to min, and leaves no range to scale.
    EXPECT_DEATH(statHistIntInit(&h, 1), "val_in\\(max - min\\) > 0");
    EXPECT_DEATH(statHistLogInit(&h, 10, 5.0, 1.0), "\\(x \\+ 1.0\\) >= 0.0");
    // The init calls above ran in child processes, so h still has no bins here.
    EXPECT_DEATH(statHistCount(&h, 1.0), "H->bins");
    Hist A, B, C;
    statHistIntInit(&A.h, 10);
    statHistIntInit(&B.h, 12);
    EXPECT_DEATH(statHistCopy(&A.h, &B.h), "Dest->capacity == Orig->capacity");
    EXPECT_DEATH(statHistDeltaMedian(&A.h, &B.h), "A->capacity == B->capacity");
    statHistIntInit(&C.h, 10);
    statHistCount(&A.h, 2);
    // A plays the older snapshot but holds a 2 that C lacks, which makes the difference in that
    // bin -1.
    EXPECT_DEATH(statHistDeltaMedian(&A.h, &C.h), "D\\[i\\] >= 0");
}

} // namespace
