/*
 * Checks base64 encoding and decoding against fixed pairs, a round trip and inputs too long for
 * the output limits. Encoding takes either C text, which ends at the first NUL, or a block with a
 * length. The returned texts are not freed here, and those needed after a further call are copied
 * into a std::string first.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base64.h"

namespace {

struct EncodeCase {
    const char *plain;
    const char *coded;
};

TEST(Base64Encode, PadsToGroupsOfFour)
{
    const EncodeCase cases[] = {
        {"", ""},
        {"a", "YQ=="},
        {"ab", "YWI="},
        {"abc", "YWJj"},
        {"abcd", "YWJjZA=="},
        {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
        /* bytes above 127 are taken unsigned */
        {"\xff\xfe\xfd", "//79"},
        {"\x80", "gA=="},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(base64_encode(c.plain), c.coded) << c.plain;
}

TEST(Base64Encode, NullGivesNull)
{
    EXPECT_EQ(base64_encode(nullptr), nullptr);
    EXPECT_EQ(base64_encode_bin(nullptr, 3), nullptr);
    EXPECT_EQ(base64_decode(nullptr), nullptr);
}

TEST(Base64Encode, BinaryBlockKeepsNulBytes)
{
    const char data[] = {'a', '\0', 'b', '\0'};
    EXPECT_STREQ(base64_encode_bin(data, 4), "YQBiAA==");
    // A zero length gives empty text, unlike a null block, which gives null.
    EXPECT_STREQ(base64_encode_bin(data, 0), "");
}

TEST(Base64Encode, LongInputIsCutAndPadded)
{
    /* 2047 whole groups reach 8188 characters; one more byte is taken and
     * padded, then the input stops. */
    std::string in(9000, 'a');
    std::string out = base64_encode(in.c_str());
    EXPECT_EQ(out.size(), 8192u);
    EXPECT_EQ(out.substr(8188), "YQ==");
    std::string bin = base64_encode_bin(in.data(), in.size());
    EXPECT_EQ(bin, out);

    /* Just below the limit nothing is cut. */
    std::string fits(6141, 'a');
    // 6141 bytes are 2047 groups of three, so 2047 * 4 = 8188 characters; byte 6142 adds one
    // padded group.
    EXPECT_EQ(strlen(base64_encode(fits.c_str())), 8188u);
    std::string one_more(6142, 'a');
    EXPECT_EQ(strlen(base64_encode(one_more.c_str())), 8192u);
}

TEST(Base64Decode, DecodesGroupsAndSkipsOtherBytes)
{
    EXPECT_STREQ(base64_decode("YWJj"), "abc");
    EXPECT_STREQ(base64_decode("YWJj\r\nZGVm"), "abcdef");
    EXPECT_STREQ(base64_decode(" Y W\tJ j "), "abc");
    EXPECT_STREQ(base64_decode("QWxhZGRpbjpvcGVuIHNlc2FtZQ=="), "Aladdin:open sesame");
    /* a trailing incomplete group is dropped */
    EXPECT_STREQ(base64_decode("YWJjYW"), "abc");
    EXPECT_STREQ(base64_decode(""), "");
}

TEST(Base64Decode, PaddingCountsAsZero)
{
    const char *r = base64_decode("YWI=");
    // The third byte is the zero from the padding and the fourth the terminator; a C string
    // comparison would stop before telling them apart.
    EXPECT_EQ(std::string(r, 4), std::string("ab\0\0", 4));
}

TEST(Base64Decode, HighBytesAreSkipped)
{
    EXPECT_STREQ(base64_decode("\xffYW\x80Jj\xfe"), "abc");
}

TEST(Base64Decode, RoundTripsEveryByte)
{
    std::string all;
    // Zero is left out because it would end the C text. The 255 bytes form 85 whole groups, so no
    // padding adds zeros to the decoded text.
    for (int i = 1; i < 256; i++)
        all.push_back(static_cast<char>(i));
    std::string coded = base64_encode(all.c_str());
    EXPECT_EQ(std::string(base64_decode(coded.c_str())), all);
}

TEST(Base64Decode, LongInputStopsInsideTheBuffer)
{
    /* 20000 characters would give 15000 bytes; the output stops at 8190. */
    std::string in(20000, 'Q');
    const char *r = base64_decode(in.c_str());
    // Each QQQQ decodes to three nonzero bytes, so strlen measures the whole output: 8190 is 2730
    // whole groups.
    EXPECT_EQ(strlen(r), 8190u);
}

} // namespace
