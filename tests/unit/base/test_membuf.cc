/*
 * Exercises a growable, NUL-terminated byte buffer: initialising, appending, formatted printing,
 * resetting, handing over and cleaning. The tests share a fixture whose buffer starts as the null
 * value, so a test initialises it first unless the null state is its subject. Checks compare the
 * bytes held, the size and the exact capacity, because growth follows fixed steps up to a maximum.
 * Misuse runs in death tests, where a child process aborts on the assertion and the parent's
 * buffer stays as it was. Handed-over storage is released through the function returned, not by
 * cleaning.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "MemBuf.h"
#include "globals.h"
#include "list.h"
#include "mem.h"

extern int opt_debug_stderr;

namespace {

class MemBufTest : public testing::Test
{
  protected:
    // Starting from the null value lets TearDown tell by the pointer whether a test left storage
    // behind.
    MemBuf mb = MemBufNull;
    void SetUp() override
    {
        memInit();
        opt_debug_stderr = 0; /* assertion reports reach standard error */
    }
    void TearDown() override
    {
        // Cleaning asserts on a null buffer and on a stolen one, so both are passed over; stolen
        // storage belongs to whoever took the free function.
        if (mb.buf && !mb.stolen)
            memBufClean(&mb);
        // Cleared here as well, because a failed ASSERT leaves a test body early and a flag left
        // set would change how assertions act in later tests.
        shutting_down = 0;
        opt_debug_stderr = -1;
    }
    // Built from the size, not the terminator, so embedded NULs are compared too.
    std::string content() const { return std::string(mb.buf, (size_t)mb.size); }
};

TEST_F(MemBufTest, DefaultInitIsEmptyTerminatedAndSized)
{
    memBufDefInit(&mb);
    EXPECT_EQ(mb.capacity, 2048);
    EXPECT_EQ(mb.max_capacity, 2097152000);
    EXPECT_EQ(mb.size, 0);
    EXPECT_EQ(mb.stolen, 0u);
    EXPECT_EQ(mb.buf[0], '\0');
    EXPECT_EQ(memBufIsNull(&mb), 0);
    memBufClean(&mb);
    EXPECT_EQ(mb.buf, nullptr);
    // The limits must go to zero together with the pointer: memBufIsNull asserts on a half-cleared
    // buffer, as MisuseIsReported shows.
    EXPECT_EQ(mb.capacity, 0);
    EXPECT_EQ(mb.max_capacity, 0);
    EXPECT_EQ(memBufIsNull(&mb), 1);
}

TEST_F(MemBufTest, NullConstant)
{
    MemBuf n = MemBufNull;
    EXPECT_EQ(n.buf, nullptr);
    EXPECT_EQ(n.size, 0);
    EXPECT_EQ(n.capacity, 0);
    EXPECT_EQ(n.max_capacity, 0);
    EXPECT_EQ(n.stolen, 0u);
    EXPECT_EQ(memBufIsNull(&n), 1);
}

/* One append of n bytes into a fresh default buffer gives this capacity. */
TEST_F(MemBufTest, SingleAppendGrowth)
{
    // The NUL needs a byte too, so capacity must exceed n: 2047 fits in 2048, but 2048 does not.
    // Classes double up to 65536, then capacity grows in whole steps of 65536, so 300000 lands on
    // 5 x 65536 = 327680.
    const struct {
        int n;
        int cap;
    } cases[] = {
        {1, 2048},          {2047, 2048},         {2048, 4096},    {4095, 4096},
        {4096, 8192},       {30000, 32768},       {65535, 65536},  {65536, 131072},
        {100000, 131072},   {131071, 131072},     {131072, 196608}, {300000, 327680},
    };
    for (const auto &c : cases) {
        std::string data((size_t)c.n, 'x');
        // Distinct end bytes expose a copy that is shifted or cut short. For n = 1 both writes hit
        // the same byte and 'z' remains.
        data[0] = 'a';
        data.back() = 'z';
        memBufDefInit(&mb);
        memBufAppend(&mb, data.data(), c.n);
        EXPECT_EQ(mb.capacity, c.cap) << c.n;
        EXPECT_EQ(mb.size, c.n);
        EXPECT_EQ(mb.buf[mb.size], '\0');
        EXPECT_EQ(content(), data) << c.n;
        memBufClean(&mb);
    }
}

/* Byte-by-byte growth steps through the classes, then 64 KB at a time. */
TEST_F(MemBufTest, IncrementalGrowthSequenceKeepsContentAndNul)
{
    memBufDefInit(&mb);
    std::string expect;
    std::vector<int> caps{mb.capacity};
    for (int i = 0; i < 200000; i++) {
        const char c = (char)('a' + i % 26);
        memBufAppend(&mb, &c, 1);
        expect.push_back(c);
        ASSERT_EQ(mb.buf[mb.size], '\0') << i;
        // Records a capacity only when it changes. The last append needs 200001 bytes with the
        // NUL, hence the final 4 x 65536 = 262144.
        if (mb.capacity != caps.back())
            caps.push_back(mb.capacity);
    }
    EXPECT_EQ(caps, (std::vector<int>{2048, 4096, 8192, 16384, 32768, 65536, 131072, 196608, 262144}));
    EXPECT_EQ(content(), expect);
}

TEST_F(MemBufTest, AppendZeroLengthChangesNothing)
{
    memBufDefInit(&mb);
    memBufAppend(&mb, "abc", 3);
    memBufAppend(&mb, "zzz", 0);
    EXPECT_EQ(content(), "abc");
    EXPECT_EQ(mb.capacity, 2048);
}

TEST_F(MemBufTest, AppendKeepsEmbeddedNulsCounted)
{
    memBufDefInit(&mb);
    memBufAppend(&mb, "a\0b", 3);
    EXPECT_EQ(mb.size, 3);
    EXPECT_EQ(content(), std::string("a\0b", 3));
    EXPECT_EQ(mb.buf[3], '\0');
}

TEST_F(MemBufTest, PrintfSimpleAndAppended)
{
    memBufDefInit(&mb);
    memBufPrintf(&mb, "%s=%d;", "a", 1);
    memBufPrintf(&mb, "%ld/%.2f", 123456789012L, 2.5);
    EXPECT_EQ(content(), "a=1;123456789012/2.50");
    EXPECT_EQ(mb.buf[mb.size], '\0');
}

TEST_F(MemBufTest, PrintfThatGrowsFormatsFromIntactArguments)
{
    /*
     * Every retry after growth formats the whole argument list again; mixed
     * argument kinds show a reused, spent argument list at once.
     */
    const std::string a(3000, 'A');
    memBufDefInit(&mb);
    // The result has 1 + 3000 + 16 = 3017 characters, too many for the initial 2048 bytes, so the
    // buffer has to grow to 4096 before the text fits.
    memBufPrintf(&mb, "[%s|%d|%s|%.1f|%ld]", a.c_str(), 42, "tail", 1.5, -7L);
    const std::string expect = "[" + a + "|42|tail|1.5|-7]";
    EXPECT_EQ(content(), expect);
    EXPECT_EQ(mb.capacity, 4096);
    EXPECT_EQ(mb.buf[mb.size], '\0');
    memBufClean(&mb);

    /* many retries: 2 KB up through every class to 128 KB */
    const std::string big(100000, 'b');
    memBufDefInit(&mb);
    memBufAppend(&mb, "head:", 5);
    // 5 + 2 + 100000 + 6 = 100013 characters, which with the NUL need 2 x 65536 = 131072 bytes.
    memBufPrintf(&mb, "%d %s %s %d", 1, big.c_str(), "end", 2);
    EXPECT_EQ(content(), "head:1 " + big + " end 2");
    EXPECT_EQ(mb.capacity, 131072);
    EXPECT_EQ(mb.buf[mb.size], '\0');
}

TEST_F(MemBufTest, PrintfExactFitBoundary)
{
    /* 2047 characters fit with their NUL; 2048 need the next class */
    const std::string s2047(2047, 'q');
    memBufDefInit(&mb);
    memBufPrintf(&mb, "%s", s2047.c_str());
    EXPECT_EQ(mb.capacity, 2048);
    EXPECT_EQ(content(), s2047);
    memBufClean(&mb);
    memBufDefInit(&mb);
    memBufPrintf(&mb, "%s!", s2047.c_str());
    EXPECT_EQ(mb.capacity, 4096);
    EXPECT_EQ(content(), s2047 + "!");
}

TEST_F(MemBufTest, PrintfOfTrailingNulDoesNotCountTerminator)
{
    memBufDefInit(&mb);
    // The %c writes a NUL as third character, yet the size stops at 2, so the next print starts
    // right after "b" and leaves no hole in "abcd".
    memBufPrintf(&mb, "ab%c", 0);
    EXPECT_EQ(mb.size, 2);
    EXPECT_EQ(content(), "ab");
    memBufPrintf(&mb, "cd");
    EXPECT_EQ(content(), "abcd");
}

TEST_F(MemBufTest, ResetOfNullAndOfUsedBuffer)
{
    // Resetting a null buffer acts as a default initialisation.
    memBufReset(&mb);
    EXPECT_EQ(mb.capacity, 2048);
    EXPECT_EQ(mb.max_capacity, 2097152000);
    EXPECT_EQ(mb.size, 0);

    std::string data(5000, 'x');
    memBufAppend(&mb, data.data(), (int)data.size());
    ASSERT_EQ(mb.capacity, 8192);
    memBufReset(&mb);
    EXPECT_EQ(mb.size, 0);
    EXPECT_EQ(mb.capacity, 8192);
    // The whole 8192 bytes are cleared, not just the 5000 in use, while the grown capacity is
    // kept.
    for (int i = 0; i < mb.capacity; i++)
        ASSERT_EQ(mb.buf[i], '\0') << i;
    memBufAppend(&mb, "new", 3);
    EXPECT_EQ(content(), "new");
}

TEST_F(MemBufTest, ReportLine)
{
    memBufDefInit(&mb);
    memBufReport(&mb);
    EXPECT_EQ(content(), "memBufReport is not yet implemented @?@\n");
}

TEST_F(MemBufTest, FreeFuncHandsOverStorage)
{
    memBufDefInit(&mb);
    memBufAppend(&mb, std::string(3000, 'f').data(), 3000);
    ASSERT_EQ(mb.capacity, 4096);
    char *buf = mb.buf;
    FREE *freefunc = memBufFreeFunc(&mb);
    // The release function follows the capacity class, 4096 here, not the 3000 bytes in use.
    EXPECT_EQ(freefunc, &memFree4K);
    EXPECT_EQ(mb.stolen, 1u);
    EXPECT_EQ(mb.buf, buf); /* still readable */
    EXPECT_EQ(mb.buf[2999], 'f');
    freefunc(buf);
    // The struct still holds the freed pointer and the stolen mark; both must go before it is
    // initialised again.
    mb = MemBufNull;

    memBufDefInit(&mb);
    FREE *f2 = memBufFreeFunc(&mb);
    EXPECT_EQ(f2, &memFree2K);
    f2(mb.buf);
    mb = MemBufNull;
}

using MemBufDeathTest = MemBufTest;

TEST_F(MemBufDeathTest, StolenBufferRefusesCleanAndAppend)
{
    memBufDefInit(&mb);
    FREE *freefunc = memBufFreeFunc(&mb);
    // Only the child aborts, so the same stolen buffer serves all four checks and is freed once,
    // by the parent.
    EXPECT_DEATH(memBufClean(&mb), "!mb->stolen");
    EXPECT_DEATH(memBufAppend(&mb, "x", 1), "!mb->stolen");
    EXPECT_DEATH(memBufPrintf(&mb, "x"), "!mb->stolen");
    EXPECT_DEATH(memBufFreeFunc(&mb), "!mb->stolen");
    freefunc(mb.buf);
    mb = MemBufNull;
}

TEST_F(MemBufDeathTest, MisuseIsReported)
{
    EXPECT_DEATH(memBufInit(&mb, 0, 100), "szInit > 0 && szMax > 0");
    EXPECT_DEATH(memBufClean(&mb), "mb->buf");
    EXPECT_DEATH(memBufAppend(&mb, "x", 1), "mb->buf");
    memBufDefInit(&mb);
    EXPECT_DEATH(memBufAppend(&mb, nullptr, 1), "mb && buf && sz >= 0");
    EXPECT_DEATH(memBufAppend(&mb, "x", -1), "mb && buf && sz >= 0");
    MemBuf broken = MemBufNull;
    // A null buffer must be null throughout; a capacity without storage is an inconsistent state
    // and not an empty buffer.
    broken.capacity = 10;
    EXPECT_DEATH(memBufIsNull(&broken), "mb->buf && mb->max_capacity && mb->capacity");
}

/* A buffer at its maximum cannot grow: the append is refused, never overrun. */
TEST_F(MemBufDeathTest, GrowthStopsAtMaximum)
{
    memBufInit(&mb, 2048, 200000);
    // 199999 bytes and the NUL fill the maximum of 200000 exactly, although a full step past
    // 196608 would reach 262144.
    std::string data(199999, 'm');
    memBufAppend(&mb, data.data(), (int)data.size());
    EXPECT_EQ(mb.capacity, 200000);
    EXPECT_EQ(mb.size, 199999);
    EXPECT_DEATH(memBufAppend(&mb, "x", 1), "new_cap > \\(size_t\\) mb->capacity");
    EXPECT_DEATH(memBufPrintf(&mb, "%s", "x"), "new_cap > \\(size_t\\) mb->capacity");
}

/* While shutting down the assertions return: the buffer is left intact. */
TEST_F(MemBufTest, RefusedGrowthWhileShuttingDownLeavesContent)
{
    memBufInit(&mb, 2048, 200000);
    std::string data(150000, 'm');
    memBufAppend(&mb, data.data(), (int)data.size());
    ASSERT_EQ(mb.capacity, 196608);
    shutting_down = 1;
    // 150000 + 60000 + 1 = 210001 bytes exceed the maximum of 200000, so the append is refused
    // whole, not truncated.
    std::string more(60000, 'n');
    memBufAppend(&mb, more.data(), (int)more.size()); /* grows to 200000, still short */
    EXPECT_EQ(mb.size, 150000);
    EXPECT_EQ(mb.capacity, 200000);
    EXPECT_EQ(content(), data);
    memBufPrintf(&mb, "%s", more.c_str());
    EXPECT_EQ(mb.size, 150000);
    // Offset 150000 is where the refused text would have begun, so the terminator must still stand
    // there.
    EXPECT_EQ(mb.buf[mb.size], '\0');
    EXPECT_EQ(content(), data);
    memBufAppend(&mb, "ok", 2); /* still room for this */
    EXPECT_EQ(content(), data + "ok");
    shutting_down = 0;
}

/* A small maximum below the first class: the class size still serves. */
TEST_F(MemBufTest, SmallMaximumUsesItsClass)
{
    memBufInit(&mb, 100, 1000);
    EXPECT_EQ(mb.capacity, 2048);
    memBufPrintf(&mb, "%s", "fits");
    EXPECT_EQ(content(), "fits");
}

TEST_F(MemBufTest, WordlistCatPrintsOneWordPerLine)
{
    wordlist *w = nullptr;
    wordlistAdd(&w, "alpha");
    wordlistAdd(&w, "");
    // A word that looks like a format string must come out literally. The three lines take 6 + 1 +
    // 5 = 12 bytes, the size checked below.
    wordlistAdd(&w, "%s%n");
    memBufDefInit(&mb);
    wordlistCat(w, &mb);
    EXPECT_EQ(content(), "alpha\n\n%s%n\n");
    wordlistCat(nullptr, &mb);
    EXPECT_EQ(mb.size, 12);
    wordlistDestroy(&w);
}

} // namespace
