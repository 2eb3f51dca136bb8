#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "rfc1738.h"

namespace {

struct EscapeCase {
    const char *in;
    const char *escape;           /* mode 0 */
    const char *escape_unescaped; /* mode -1 */
    const char *escape_part;      /* mode 1 */
};

TEST(Rfc1738Escape, ThreeModes)
{
    const EscapeCase cases[] = {
        {"plain", "plain", "plain", "plain"},
        {"a b%c", "a%20b%25c", "a%20b%c", "a%20b%25c"},
        {"/p?q=1&r", "/p?q=1&r", "/p?q=1&r", "%2fp%3fq%3d1%26r"},
        {";:@", ";:@", ";:@", "%3b%3a%40"},
        {"<>\"#{}|\\^~[]`'", "%3c%3e%22%23%7b%7d%7c%5c%5e%7e%5b%5d%60%27",
         "%3c%3e%22%23%7b%7d%7c%5c%5e%7e%5b%5d%60%27", "%3c%3e%22%23%7b%7d%7c%5c%5e%7e%5b%5d%60%27"},
        /* control bytes, DEL and bytes above 127 as lower-case hex */
        {"\x01\x1f\x7f\x80\xff", "%01%1f%7f%80%ff", "%01%1f%7f%80%ff", "%01%1f%7f%80%ff"},
        {"", "", "", ""},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(rfc1738_escape(c.in), c.escape) << c.in;
        EXPECT_STREQ(rfc1738_escape_unescaped(c.in), c.escape_unescaped) << c.in;
        EXPECT_STREQ(rfc1738_escape_part(c.in), c.escape_part) << c.in;
        EXPECT_STREQ(rfc1738_do_escape(c.in, 1), c.escape_part) << c.in;
    }
}

TEST(Rfc1738Escape, BufferGrowsForLongerText)
{
    std::string shortText = rfc1738_escape(" ");
    EXPECT_EQ(shortText, "%20");
    /* every byte escaped: the result is three times as long */
    std::string in(5000, '\xe9');
    std::string out = rfc1738_escape(in.c_str());
    EXPECT_EQ(out.size(), 15000u);
    EXPECT_EQ(out.substr(0, 6), "%e9%e9");
    /* a shorter text afterwards reuses the buffer */
    EXPECT_STREQ(rfc1738_escape("a b"), "a%20b");
}

struct UnescapeCase {
    const char *in;
    std::string out;
};

TEST(Rfc1738Unescape, DecodesOnlyTwoHexDigits)
{
    const UnescapeCase cases[] = {
        {"%41%%%00%4", "A%%%4"},
        {"a%20b", "a b"},
        {"%7e%7E", "~~"},
        {"%e9", "\xe9"},
        /* "%%" is one percent sign, its follower is not an escape */
        {"%%41", "%41"},
        /* a "%" with less than two characters behind it stays */
        {"%", "%"},
        {"x%", "x%"},
        {"%4", "%4"},
        /* only two hexadecimal digits make an escape: no NUL, nothing swallowed */
        {"%0g", "%0g"},
        {"%4g", "%4g"},
        {"%g4", "%g4"},
        {"% 4x", "% 4x"},
        {"%+4x", "%+4x"},
        {"%-1x", "%-1x"},
        {"%0x41", "%0x41"},
        {"%zz", "%zz"},
        {"", ""},
    };
    for (const auto &c : cases) {
        std::string buf = c.in;
        rfc1738_unescape(buf.data());
        EXPECT_EQ(std::string(buf.c_str()), c.out) << c.in;
    }
}

TEST(Rfc1738Unescape, NeverProducesNul)
{
    /* every two-character follower of "%": the result keeps its length
     * up to the terminator, i.e. no NUL appears inside it */
    for (int a = 1; a < 256; a++) {
        for (int b = 1; b < 256; b++) {
            char buf[5] = {'%', static_cast<char>(a), static_cast<char>(b), 'z', '\0'};
            rfc1738_unescape(buf);
            ASSERT_NE(strchr(buf, 'z'), nullptr) << a << " " << b;
        }
    }
}

TEST(Rfc1738, EscapeThenUnescapeRoundTrips)
{
    std::string all;
    for (int i = 1; i < 256; i++)
        all.push_back(static_cast<char>(i));
    std::string esc = rfc1738_escape_part(all.c_str());
    rfc1738_unescape(esc.data());
    EXPECT_EQ(std::string(esc.c_str()), all);
}

} // namespace
