/*
 * Checks that html_quote turns markup characters into entities and passes other bytes through, for
 * short strings and for a long one in which every byte grows.
 */
#include <gtest/gtest.h>

#include <string>

#include "html_quote.h"

namespace {

TEST(HtmlQuote, WritesEntities)
{
    struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"<a href='x'>", "&lt;a href=&#39;x&#39;&gt;"},
        {"\"Tom & Jerry\"", "&quot;Tom &amp; Jerry&quot;"},
        {"&amp;", "&amp;amp;"},
        /* other bytes, control and high ones included, pass unchanged */
        {"plain\t\r\n\x01\xe9", "plain\t\r\n\x01\xe9"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(html_quote(c.in), c.out) << c.in;
}

TEST(HtmlQuote, BufferFitsTheLongestEntityForEveryByte)
{
    std::string in(3000, '"');
    // Copied before the next call. Each quote becomes six bytes: 3000 * 6 = 18000.
    std::string out = html_quote(in.c_str());
    EXPECT_EQ(out.size(), 18000u);
    EXPECT_EQ(out.substr(0, 12), "&quot;&quot;");
    EXPECT_STREQ(html_quote("<"), "&lt;");
}

} // namespace
