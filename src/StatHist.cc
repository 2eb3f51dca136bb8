/*
 * Histograms.  Like the other containers of the base library, broken
 * invariants here go through the C library's assert, which always aborts:
 * carrying on would count outside the bins.
 */
#include "StatHist.h"

#include <cassert>
#include <cmath>
#include <cstring>

#include "debug.h"
#include "store_report.h"
#include "util.h"

/* The logarithmic scale and its inverse. */
static double
Log(double x)
{
    assert((x + 1.0) >= 0.0);
    return log(x + 1.0);
}

static double
Exp(double x)
{
    return exp(x) - 1.0;
}

/* The identity scale. */
static double
Null(double x)
{
    return x;
}

void
statHistInit(StatHist *H, int capacity, hbase_f *val_in, hbase_f *val_out, double min, double max)
{
    assert(H);
    assert(capacity > 0);
    assert(val_in && val_out);
    /* a negative range would make the scale meaningless */
    assert(val_in(max - min) > 0);
    H->bins = (int *)xcalloc((size_t)capacity, sizeof(int));
    H->min = min;
    H->max = max;
    H->capacity = capacity;
    H->scale = capacity / val_in(max - min);
    H->val_in = val_in;
    H->val_out = val_out;
    /* the mapping must put the ends of the range in the end bins */
    assert(statHistBin(H, min) == 0);
    assert(statHistBin(H, max) == H->capacity - 1);
    assert(((int) floor(0.99 + statHistVal(H, 0) - min)) == 0);
}

void
statHistClean(StatHist *H)
{
    xfree(H->bins);
    H->bins = nullptr;
}

void
statHistCopy(StatHist *Dest, const StatHist *Orig)
{
    assert(Dest && Orig);
    debug(62, 3) ("statHistCopy: Dest=%p, Orig=%p\n", (void *)Dest, (const void *)Orig);
    assert(Dest->bins);
    debug(62, 3) ("statHistCopy: capacity %d %d\n", Dest->capacity, Orig->capacity);
    debug(62, 3) ("statHistCopy: min %f %f\n", Dest->min, Orig->min);
    debug(62, 3) ("statHistCopy: max %f %f\n", Dest->max, Orig->max);
    debug(62, 3) ("statHistCopy: scale %f %f\n", Dest->scale, Orig->scale);
    /* a copy is only meaningful between histograms of the same shape */
    assert(Dest->capacity == Orig->capacity);
    assert(Dest->min == Orig->min);
    assert(Dest->max == Orig->max);
    assert(Dest->scale == Orig->scale);
    assert(Dest->val_in == Orig->val_in);
    assert(Dest->val_out == Orig->val_out);
    debug(62, 3) ("statHistCopy: copying %ld bytes to %p from %p\n",
        (long)((size_t)Dest->capacity * sizeof(*Dest->bins)), (void *)Dest->bins, (void *)Orig->bins);
    memcpy(Dest->bins, Orig->bins, (size_t)Dest->capacity * sizeof(*Dest->bins));
}

/* Like statHistCopy, but a histogram of another size is left alone. */
void
statHistSafeCopy(StatHist *Dest, const StatHist *Orig)
{
    assert(Dest && Orig);
    assert(Dest->bins);
    if (Dest->capacity == Orig->capacity)
        memcpy(Dest->bins, Orig->bins, (size_t)Dest->capacity * sizeof(*Dest->bins));
}

void
statHistCount(StatHist *H, double val)
{
    assert(H->bins);
    const int bin = statHistBin(H, val);
    assert(0 <= bin && bin < H->capacity);
    H->bins[bin]++;
}

int
statHistBin(const StatHist *H, double v)
{
    const double v2 = v - H->min;
    if (!(v2 > 0.0))    /* also a NaN */
        return 0;
    /*
     * Rounded to the nearest bin border, clamped before the conversion.
     * The loop counts a sample on every pass, so the identity scale is
     * applied here rather than called, and the rounding is a conversion:
     * floor(x) > 0 exactly when x >= 1, floor(x) >= c exactly when x >= c
     * for the whole number c, and below that (int)x is floor(x).
     */
    const double x = H->scale * (H->val_in == Null ? v2 : H->val_in(v2)) + 0.5;
    if (!(x >= 1.0))
        return 0;
    if (x >= (double)(H->capacity - 1))
        return H->capacity - 1;
    return (int)x;
}

double
statHistVal(const StatHist *H, int bin)
{
    return H->val_out((double)bin / H->scale) + H->min;
}

double
statHistDeltaMedian(const StatHist *A, const StatHist *B)
{
    assert(A->capacity == B->capacity);
    int *D = (int *)xcalloc((size_t)A->capacity, sizeof(int));
    long long s = 0;
    for (int i = 0; i < A->capacity; i++) {
        D[i] = B->bins[i] - A->bins[i];
        assert(D[i] >= 0);
        s += D[i];
    }
    const long long h = s / 2;
    long long I = 0;       /* count before bin i */
    long long J = 0;       /* count up to and including bin i */
    int i_lo = 0;          /* the bin before the current one */
    int i_hi = 0;          /* the current bin */
    for (int i = 0; i < A->capacity; i++) {
        i_hi = i;
        J += D[i];
        if (I <= h && h <= J)
            break;
        i_lo = i;
        I += D[i];
    }
    xfree(D);
    if (s == 0)
        return 0.0;
    if (I > h)
        return 0.0;
    if (I >= J)
        return 0.0;
    if (i_lo >= i_hi)
        return 0.0;
    const long long f = (h - I) / (J - I);
    const int K = (int) floor(i_lo + (double)(i_hi - i_lo) * (double)f);
    return statHistVal(A, K);
}

void
statHistDump(const StatHist *H, StoreEntry *sentry, StatHistBinDumper *bd)
{
    double left_border = H->min;
    if (!bd)
        bd = statHistBinDumper;
    for (int i = 0; i < H->capacity; i++) {
        const double right_border = statHistVal(H, i + 1);
        assert(right_border - left_border > 0.0);
        bd(sentry, i, left_border, right_border - left_border, H->bins[i]);
        left_border = right_border;
    }
}

void
statHistLogInit(StatHist *H, int capacity, double min, double max)
{
    statHistInit(H, capacity, Log, Exp, min, max);
}

/* Enumerated values 0 .. last_enum land in bins 1 .. last_enum + 1. */
void
statHistEnumInit(StatHist *H, int last_enum)
{
    statHistInit(H, last_enum + 3, Null, Null, (double)-1, (double)(last_enum + 3 - 1));
}

void
statHistIntInit(StatHist *H, int n)
{
    statHistInit(H, n, Null, Null, (double)0, (double)(n - 1));
}

void
statHistBinDumper(StoreEntry *sentry, int idx, double val, double size, int count)
{
    if (count)
        storeAppendPrintf(sentry, "\t%3d/%f\t%d\t%f\n", idx, val, count, count / size);
}

void
statHistEnumDumper(StoreEntry *sentry, int idx, double val, double size, int count)
{
    (void)size;
    if (count)
        storeAppendPrintf(sentry, "%2d\t %5d\t %5d\n", idx, (int)val, count);
}

void
statHistIntDumper(StoreEntry *sentry, int idx, double val, double size, int count)
{
    (void)idx;
    (void)size;
    if (count)
        storeAppendPrintf(sentry, "%9d\t%9d\n", (int)val, count);
}
