#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <malloc.h>
#include <string>
#include <vector>

#include "util.h"

#ifdef __SANITIZE_ADDRESS__
/* Let impossible allocations fail as they do without the sanitizer, so the
 * exhaustion path of the wrappers is what gets tested. */
extern "C" const char *
__asan_default_options()
{
    return "allocator_may_return_null=1";
}
#endif

TEST(Util, ZeroSizedAllocationsAreDistinctUsableBlocks)
{
    char *a = static_cast<char *>(xmalloc(0));
    char *b = static_cast<char *>(xcalloc(0, 0));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    a[0] = 'x';
    EXPECT_EQ(b[0], '\0');
    b = static_cast<char *>(xrealloc(b, 0));
    ASSERT_NE(b, nullptr);
    xfree(a);
    xfree(b);
    xfree(nullptr);
}

TEST(Util, StrncpyAndStrndup)
{
    char dst[8];
    xstrncpy(dst, "abcdef", 4);
    EXPECT_STREQ(dst, "abc");
    xstrncpy(dst, nullptr, 4);
    EXPECT_STREQ(dst, "");
    strcpy(dst, "keep");
    xstrncpy(dst, "abcdef", 0);
    EXPECT_STREQ(dst, "keep");
    EXPECT_EQ(xstrncpy(nullptr, "abc", 3), nullptr);
    xstrncpy(dst, "ab", sizeof(dst));
    EXPECT_STREQ(dst, "ab");
    xstrncpy(dst, "abc", 1);
    EXPECT_STREQ(dst, "");
    /* no byte past the first n - 1 is read: a source need not be terminated there */
    const char raw[3] = {'x', 'y', 'z'};
    xstrncpy(dst, raw, 4);
    EXPECT_STREQ(dst, "xyz");

    char *d = xstrndup("abcdef", 3);
    EXPECT_STREQ(d, "ab");
    xfree(d);
    d = xstrndup("ab", 10);
    EXPECT_STREQ(d, "ab");
    xfree(d);
    d = xstrdup("hello");
    EXPECT_STREQ(d, "hello");
    xfree(d);
}

/* Kept buffers are handed out again only for sizes they hold, whatever
 * made them (xmallocKept, xmalloc, xstrdup) and however they went (kept or
 * freed), and a freed one comes back for the next request of its size. */
TEST(Util, KeptBuffersHoldWhatIsAskedOfThem)
{
    /* whatever earlier tests left kept is taken first */
    std::vector<void *> drained;
    for (int i = 0; i < 64; ++i)
        drained.push_back(xmallocKept(100));
    void *first = xmallocKept(100);
    xfreeKept(first);
    void *again = xmallocKept(120);
    EXPECT_EQ(again, first) << "a kept buffer serves the next of its size";
    xfreeKept(again);
    for (void *p : drained)
        xfreeKept(p);

    uint32_t seed = 99;
    auto next = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    /* a buffer, the size asked for, and whether xmallocKept made it (so
     * that xfreeKeptSized may take it back) */
    struct Live {
        char *p;
        size_t n;
        bool kept;
    };
    std::vector<Live> live;
    for (int i = 0; i < 6000; ++i) {
        if (live.empty() || next(3) != 0) {
            const size_t n = 1 + next(next(2) ? 3000 : 140);
            char *p;
            bool kept = false;
            switch (next(3)) {
            case 0:
                p = static_cast<char *>(xmalloc(n));
                break;
            case 1:
                if (next(2)) {
                    p = xstrdupKept(std::string(n - 1, 's').c_str());
                } else {
                    /* the size it reports is the one to free it by */
                    size_t made = 0;
                    p = xstrdupKeptSized(std::string(n - 1, 's').c_str(), &made);
                    EXPECT_EQ(made, n);
                    kept = true;
                }
                EXPECT_EQ(strlen(p), n - 1);
                break;
            default:
                p = static_cast<char *>(xmallocKept(n));
                kept = true;
                break;
            }
            ASSERT_GE(malloc_usable_size(p), n);
            memset(p, 'k', n);
            live.push_back({p, n, kept});
        } else {
            const size_t at = next((uint32_t)live.size());
            const uint32_t how = next(4);
            if (how == 0)
                xfree(live[at].p);
            else if (how == 1 && live[at].kept)
                xfreeKeptSized(live[at].p, live[at].n);
            else if (how == 2)
                xfreeKeptSized(live[at].p, 0); /* no size noted: asks */
            else
                xfreeKept(live[at].p);
            live[at] = live.back();
            live.pop_back();
        }
    }
    for (auto &b : live)
        xfreeKept(b.p);
    xfreeKept(nullptr);
    xfreeKeptSized(nullptr, 10);
}

TEST(UtilDeathTest, MisuseEndsTheProcess)
{
    EXPECT_DEATH(xstrndup(nullptr, 3), "s != NULL");
    EXPECT_DEATH(xstrndup("abc", 0), "n");
    failure_notify = nullptr;
    EXPECT_EXIT(xstrdup(nullptr), testing::ExitedWithCode(1), "xstrdup: tried to dup a NULL pointer!");
    failure_notify = default_failure_notify;
    EXPECT_DEATH(xstrdup(nullptr), "xstrdup: tried to dup a NULL pointer!");
}

static const char *failed_with = nullptr;
static void
recordFailure(const char *m)
{
    failed_with = m;
    fputs(m, stderr);
}

TEST(UtilDeathTest, ExhaustionReportsThroughTheHookAndExits)
{
    failure_notify = recordFailure;
    EXPECT_EXIT(xmalloc((size_t)1 << 62), testing::ExitedWithCode(1), "xmalloc: Unable to allocate [0-9]+ bytes!");
    EXPECT_EXIT(xcalloc((size_t)1 << 40, (size_t)1 << 30), testing::ExitedWithCode(1), "xcalloc: Unable to allocate");
    EXPECT_EXIT(xrealloc(nullptr, (size_t)1 << 62), testing::ExitedWithCode(1), "xrealloc: Unable to reallocate");
    failure_notify = default_failure_notify;
}

TEST(Util, Percentages)
{
    EXPECT_DOUBLE_EQ(xpercent(1, 0), -1.0);
    EXPECT_EQ(xpercentInt(1, 0), -1);
    EXPECT_EQ(xpercentInt(1, 3), 33);
    EXPECT_EQ(xpercentInt(2, 3), 67);
    EXPECT_EQ(xpercentInt(1, 8), 12); /* 12.5 rounds half to even */
    EXPECT_DOUBLE_EQ(xdiv(1, 4), 0.25);
    EXPECT_DOUBLE_EQ(xdiv(1, 0), -1.0);
}

TEST(Util, TimeDifferences)
{
    struct timeval a = {5, 600}, b = {6, 0};
    EXPECT_EQ(tvSubMsec(a, b), 1000);
    a = {5, 0};
    b = {6, 500};
    EXPECT_EQ(tvSubMsec(a, b), 1000);
    EXPECT_EQ(tvSubUsec(a, b), 1000500);
    EXPECT_DOUBLE_EQ(tvSubDsec(a, b), 1.0005);
}

TEST(Util, SafeInetAddr)
{
    struct Case {
        const char *text;
        const char *expect; /* null: rejected */
    } cases[] = {
        {"10.0.0.1", "10.0.0.1"},
        {"010.0.0.1", "10.0.0.1"},
        {"255.255.255.255", "255.255.255.255"},
        {" 1.+2.3.4", "1.2.3.4"},
        {"10.0.0.256", nullptr},
        {"10.0.0", nullptr},
        {"10.0.0.1 ", nullptr},
        {"10.0.0.1x", nullptr},
        {"-1.0.0.0", nullptr},
        {"", nullptr},
        {"1..2.3", nullptr},
        /* numbers beyond an int never wrap into range */
        {"4294967296.0.0.1", nullptr},
        {"1.2.3.18446744073709551617", nullptr},
    };
    for (const auto &c : cases) {
        struct in_addr addr;
        addr.s_addr = 0x01020304;
        int ok = safe_inet_addr(c.text, &addr);
        if (c.expect) {
            EXPECT_EQ(ok, 1) << c.text;
            EXPECT_STREQ(inet_ntoa(addr), c.expect) << c.text;
        } else {
            EXPECT_EQ(ok, 0) << c.text;
            EXPECT_EQ(addr.s_addr, 0x01020304u) << "untouched on failure: " << c.text;
        }
    }
    EXPECT_EQ(safe_inet_addr("1.2.3.4", nullptr), 1);
}

TEST(Util, SmallConversions)
{
    EXPECT_EQ(xcountws("\t\n  x"), 4);
    EXPECT_EQ(xcountws(nullptr), 0);
    EXPECT_EQ(xcountws("x "), 0);
    char s[] = "MiXeD-Case_\xC4";
    Tolower(s);
    EXPECT_STREQ(s, "mixed-case_\xC4");
    EXPECT_STREQ(xitoa(-2147483647 - 1), "-2147483648");
    const struct {
        int n;
        const char *text;
    } numbers[] = {{0, "0"}, {7, "7"}, {-1, "-1"}, {9, "9"}, {10, "10"}, {100, "100"},
                   {65535, "65535"}, {-90, "-90"}, {2147483647, "2147483647"}};
    for (const auto &c : numbers)
        EXPECT_STREQ(xitoa(c.n), c.text) << c.n;
    /* every count of digits, odd and even, either sign, as printf writes it */
    for (long base = 1; base <= 1000000000L; base *= 10) {
        for (long n : {base - 1, base, base + 1, base * 2 + 3, base * 5 - 1}) {
            for (long sign : {1L, -1L}) {
                const long v = n * sign;
                if (v > 2147483647L || v < -2147483647L)
                    continue;
                char want[24];
                snprintf(want, sizeof(want), "%ld", v);
                ASSERT_STREQ(xitoa((int)v), want) << v;
            }
        }
    }
    errno = 99999;
    EXPECT_STREQ(xstrerror(), "(99999) Unknown error");
    errno = ENOENT;
    EXPECT_EQ(std::string(xstrerror()), std::string("(2) ") + strerror(ENOENT));
}

/* A sized free told a larger size than the buffer was made for would hand
 * it out later for a request it cannot hold: the sanitizer build stops
 * there, where the bookkeeping went wrong. */
TEST(UtilDeathTest, AKeptSizeLargerThanTheBufferIsCaughtUnderTheSanitizer)
{
#if defined(__SANITIZE_ADDRESS__)
    char *p = static_cast<char *>(xmalloc(10));
    EXPECT_DEATH(xfreeKeptSized(p, 2000), "malloc_usable_size");
    xfree(p);
#else
    GTEST_SKIP() << "checked in the sanitizer build only";
#endif
}
