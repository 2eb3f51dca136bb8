#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "uudecode.h"
#include "util.h"

namespace {

/* Decoded bytes up to the terminator the function places. */
std::string
decode(const char *in, size_t expect_len)
{
    char *r = uudecode(in);
    std::string s(r, expect_len);
    EXPECT_EQ(r[expect_len], '\0') << in;
    xfree(r);
    return s;
}

TEST(Uudecode, LengthFollowsTheLastGroup)
{
    struct {
        const char *in;
        std::string out;
    } cases[] = {
        {"YWJj", "abc"},
        {"YWI=", "ab"},
        {"YWI", "ab"},
        {"YQ==", "a"},
        {"YQ", "a"},
        {"YWJjZA", "abcd"},
        {"", ""},
        {"QWxhZGRpbjpvcGVuIHNlc2FtZQ==", "Aladdin:open sesame"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(decode(c.in, c.out.size()), c.out) << c.in;
}

TEST(Uudecode, SkipsLeadingBlanksAndStopsAtOtherBytes)
{
    EXPECT_EQ(decode(" \t YWJj", 3), "abc");
    /* a line end, a blank or padding ends the text */
    EXPECT_EQ(decode("YWJj\r\nZGVm", 3), "abc");
    EXPECT_EQ(decode("YWJj ZGVm", 3), "abc");
    EXPECT_EQ(decode("YQ==ZGVm", 1), "a");
    EXPECT_EQ(decode("\x80YWJj", 0), "");
}

TEST(Uudecode, ShortLastGroupReadsNothingBeyondTheText)
{
    /* The group's missing characters are zero bits, not whatever lies
     * behind the terminator: run under the address sanitizer, an exact
     * allocation catches any read past it. */
    for (const char *in : {"Y", "YW", "YWI", "YWJjY", "YWJjYW", "YWJjYWJ"}) {
        size_t n = strlen(in);
        char *exact = static_cast<char *>(xmalloc(n + 1));
        memcpy(exact, in, n + 1);
        char *r = uudecode(exact);
        EXPECT_NE(r, nullptr);
        xfree(r);
        xfree(exact);
    }
    EXPECT_EQ(decode("YWJjYWJ", 5), "abcab");
}

} // namespace
