#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "MemPool.h"
#include "String.h"
#include "globals.h"
#include "mem.h"

extern int opt_debug_stderr;

namespace {

class StringTest : public testing::Test
{
  protected:
    String s = StringNull;
    void SetUp() override
    {
        memInit();
        opt_debug_stderr = 0;
    }
    void TearDown() override
    {
        stringClean(&s);
        shutting_down = 0;
        opt_debug_stderr = -1;
    }
    static std::string text(const String &x) { return std::string(x.buf, x.len); }
};

TEST_F(StringTest, NullValue)
{
    EXPECT_EQ(StringNull.size, 0);
    EXPECT_EQ(StringNull.len, 0);
    EXPECT_EQ(StringNull.buf, nullptr);
    stringInit(&s, nullptr);
    EXPECT_EQ(s.buf, nullptr);
    EXPECT_EQ(strBuf(s), nullptr);
    EXPECT_EQ(strLen(s), 0);
}

/* 30 characters sit in a 36-byte buffer; ten more move them to 128 bytes. */
TEST_F(StringTest, InitAppendCleanThroughThePools)
{
    const std::string t30(30, 'a');
    stringInit(&s, t30.c_str());
    EXPECT_EQ(s.size, 36);
    EXPECT_EQ(s.len, 30);
    EXPECT_EQ(s.buf[30], '\0');
    stringAppend(&s, "0123456789", 10);
    EXPECT_EQ(s.size, 128);
    EXPECT_EQ(s.len, 40);
    EXPECT_STREQ(s.buf, (t30 + "0123456789").c_str());
    stringClean(&s);
    EXPECT_EQ(s.size, 0);
    EXPECT_EQ(s.len, 0);
    EXPECT_EQ(s.buf, nullptr);
}

/* A borrowed text (size 0) is never freed: cleaning forgets it, appending
 * makes an owned copy and leaves the text as it was. */
TEST_F(StringTest, BorrowedTextIsNeverFreed)
{
    char text[] = "view";
    s.size = 0;
    s.len = 4;
    s.buf = text;
    stringAppend(&s, "ed", 2);
    EXPECT_STREQ(s.buf, "viewed");
    EXPECT_NE(s.buf, text);
    EXPECT_GT(s.size, 6);
    EXPECT_STREQ(text, "view");
    stringClean(&s);
    String b = {0, 4, text};
    stringClean(&b);
    EXPECT_EQ(b.buf, nullptr);
    EXPECT_STREQ(text, "view");
}

/* In place while len + added stays below the gross size. */
TEST_F(StringTest, AppendInPlaceBoundary)
{
    stringInit(&s, std::string(30, 'x').c_str());
    char *before = s.buf;
    stringAppend(&s, "12345", 5); /* 35 < 36 */
    EXPECT_EQ(s.buf, before);
    EXPECT_EQ(s.size, 36);
    EXPECT_EQ(s.len, 35);
    EXPECT_EQ(s.buf[35], '\0');
    stringAppend(&s, "6", 1); /* 36 is not below 36 */
    EXPECT_EQ(s.size, 128);
    EXPECT_EQ(s.len, 36);
    EXPECT_EQ(text(s), std::string(30, 'x') + "123456");
    EXPECT_EQ(s.buf[36], '\0');
}

TEST_F(StringTest, AppendToEmpty)
{
    stringAppend(&s, "abc", 3);
    EXPECT_EQ(s.size, 36);
    EXPECT_EQ(text(s), "abc");
    stringAppend(&s, "", 0);
    EXPECT_EQ(text(s), "abc");
}

/* Counted bytes are all written, in place or not, and buf[len] is the NUL. */
TEST_F(StringTest, AppendCopiesCountedBytes)
{
    stringInit(&s, "ab");
    stringAppend(&s, "c\0d", 3);
    EXPECT_EQ(s.len, 5);
    EXPECT_EQ(text(s), std::string("abc\0d", 5));
    EXPECT_EQ(s.buf[5], '\0');
}

TEST_F(StringTest, LimitInitAndReset)
{
    stringLimitInit(&s, "hello world", 5);
    EXPECT_STREQ(s.buf, "hello");
    EXPECT_EQ(s.len, 5);
    EXPECT_EQ(s.size, 36);
    stringReset(&s, std::string(200, 'r').c_str());
    EXPECT_EQ(s.size, 512);
    EXPECT_EQ(s.len, 200);
    stringReset(&s, std::string(600, 'r').c_str());
    EXPECT_EQ(s.size, 601); /* above the pools: the exact size */
    EXPECT_EQ(s.len, 600);
    stringReset(&s, nullptr);
    EXPECT_EQ(s.buf, nullptr);
}

TEST_F(StringTest, DupStopsAtFirstNul)
{
    stringLimitInit(&s, "ab\0cd", 5);
    EXPECT_EQ(s.len, 5);
    String d = stringDup(&s);
    EXPECT_EQ(d.len, 2);
    EXPECT_STREQ(d.buf, "ab");
    EXPECT_NE(d.buf, s.buf);
    stringClean(&d);

    String n = StringNull;
    String dn = stringDup(&n);
    EXPECT_EQ(dn.buf, nullptr);
    EXPECT_EQ(dn.size, 0);
    EXPECT_EQ(dn.len, 0);
}

TEST_F(StringTest, InitBufRecordsGrossSize)
{
    stringInitBuf(&s, 37);
    EXPECT_EQ(s.size, 128);
    EXPECT_EQ(s.len, 0);
    stringClean(&s);
    stringInitBuf(&s, 65535);
    EXPECT_EQ(s.size, 65535);
}

/*
 * The string pools hand a buffer back as its last user left it: whatever a
 * String is made of next, it reads only its own text and terminator, never
 * the longer text the buffer held before.
 */
TEST_F(StringTest, ReusedBufferShowsOnlyItsNewText)
{
    const int64_t limit = mem_idle_limit;
    mem_idle_limit = 1 << 20;
    /* each old text fills the pool that the new length takes its buffer from */
    const struct {
        size_t old_len;
        size_t len;
    } cases[] = {{35, 0}, {35, 2}, {35, 35}, {127, 40}, {127, 100}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        const size_t len = c.len;
        const std::string old(c.old_len, 'x');
        stringInit(&s, old.c_str());
        stringClean(&s);
        stringInitBuf(&s, len + 1);
        EXPECT_STREQ(strBuf(s), "");
        const std::string text(len, 'n');
        stringAppend(&s, text.data(), (int)len);
        EXPECT_EQ(strLen(s), len);
        EXPECT_STREQ(strBuf(s), text.c_str());
        stringClean(&s);
        stringLimitInit(&s, (old.substr(0, len) + "tail").c_str(), (int)len);
        EXPECT_EQ(strLen(s), len);
        EXPECT_EQ(s.buf[len], '\0');
        stringClean(&s);
    }
    mem_idle_limit = limit;
}

/* The largest String: 65534 characters in a 65535-byte buffer. */
TEST_F(StringTest, LargestLength)
{
    const std::string big(65534, 'L');
    stringInit(&s, big.c_str());
    EXPECT_EQ(s.size, 65535);
    EXPECT_EQ(s.len, 65534);
    EXPECT_EQ(text(s), big);

    String t = StringNull;
    stringInit(&t, std::string(65530, 'a').c_str());
    stringAppend(&t, "bcde", 4);
    EXPECT_EQ(t.len, 65534);
    EXPECT_EQ(t.size, 65535);
    EXPECT_EQ(t.buf[65534], '\0');
    stringClean(&t);
}

using StringDeathTest = StringTest;

TEST_F(StringDeathTest, BeyondTheSixteenBitLimit)
{
    const std::string t65535(65535, 'x');
    EXPECT_DEATH(stringInitBuf(&s, 65536), "sz < 65536");
    EXPECT_DEATH(stringInit(&s, t65535.c_str()), "sz < 65536");
    EXPECT_DEATH(stringLimitInit(&s, t65535.c_str(), 65535), "sz < 65536");
    stringInit(&s, std::string(65534, 'y').c_str());
    EXPECT_DEATH(stringAppend(&s, "z", 1), "sz < 65536");
    EXPECT_DEATH(stringAppend(&s, nullptr, 1), "str && len >= 0");
    EXPECT_DEATH(stringAppend(nullptr, "z", 1), "\"s\"");
}

/* While shutting down the refusals return: nothing is cut or overrun. */
TEST_F(StringTest, RefusedWhileShuttingDown)
{
    shutting_down = 1;
    const std::string t65535(65535, 'x');
    stringInit(&s, t65535.c_str());
    EXPECT_EQ(s.buf, nullptr);
    stringInit(&s, std::string(65000, 'y').c_str());
    stringAppend(&s, std::string(1000, 'z').c_str(), 1000);
    EXPECT_EQ(s.len, 65000);
    EXPECT_EQ(text(s), std::string(65000, 'y'));
    shutting_down = 0;
}

} // namespace
