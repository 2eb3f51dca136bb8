/* Comma lists, number readers, raw header text and the header table. */
#include "hdr_test_util.h"

#include <cstring>
#include <vector>

namespace {

class HdrTools : public HdrTest
{
};

std::vector<std::string>
items(const std::string &list, char del = ',')
{
    Str s(list);
    std::vector<std::string> out;
    const char *item = nullptr;
    const char *pos = nullptr;
    int ilen = 0;
    while (strListGetItem(&s.s, del, &item, &ilen, &pos))
        out.emplace_back(item, (size_t)ilen);
    return out;
}

} // namespace

TEST_F(HdrTools, StrListGetItemSplitsQuotesAndSkipsEmptyItems)
{
    struct Case {
        const char *list;
        char del;
        std::vector<std::string> want;
    } cases[] = {
        {"a, \"b,c\", d", ',', {"a", "\"b,c\"", "d"}},
        {"a,,b", ',', {"a", "b"}},
        {"a, , close", ',', {"a", "close"}},
        {", ,lead", ',', {"lead"}},
        {" , ,\t", ',', {}},
        {"a, b,", ',', {"a", "b"}},
        {"", ',', {}},
        {"  lead ,\ttrail\t ", ',', {"lead", "trail"}},
        {"x=\"q\\\"uo,te\", y", ',', {"x=\"q\\\"uo,te\"", "y"}},
        {"back\\,slash, z", ',', {"back\\", "slash", "z"}}, /* no escape outside quotes */
        {"a;b; c", ';', {"a", "b", "c"}},
        {"\"open, never closed", ',', {"\"open, never closed"}},
        {"\"ends in backslash\\", ',', {"\"ends in backslash\\"}},
        {"ok, \"x\\", ',', {"ok", "\"x\\"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(items(c.list, c.del), c.want) << "list: " << c.list;
}

TEST_F(HdrTools, StrListGetItemNeverReadsPastTheText)
{
    /* A String whose bytes after its length are not a NUL: the iterator is
     * bounded by the length, so a trailing backslash in quotes stays inside. */
    String s = StringNull;
    stringLimitInit(&s, "\"a\\", 3);
    s.buf[3] = 'Z'; /* overwrite the terminator on purpose */
    const char *item = nullptr;
    const char *pos = nullptr;
    int ilen = 0;
    ASSERT_TRUE(strListGetItem(&s, ',', &item, &ilen, &pos));
    EXPECT_EQ(ilen, 3);
    EXPECT_EQ(pos, s.buf + 3);
    EXPECT_FALSE(strListGetItem(&s, ',', &item, &ilen, &pos));
    s.buf[3] = '\0';
    stringClean(&s);
}

TEST_F(HdrTools, StrListMembershipAndJoining)
{
    Str list("Keep-Alive, close ,  Upgrade");
    EXPECT_TRUE(strListIsMember(&list.s, "close", ','));
    EXPECT_TRUE(strListIsMember(&list.s, "keep-alive", ','));
    EXPECT_FALSE(strListIsMember(&list.s, "clos", ','));
    EXPECT_FALSE(strListIsMember(&list.s, "Upgrade2", ','));
    /* either side may be in either case; a quoted delimiter does not split an item */
    EXPECT_TRUE(strListIsMember(&list.s, "UPGRADE", ','));
    Str quoted("x=\"a, close\", y");
    EXPECT_FALSE(strListIsMember(&quoted.s, "close", ','));
    EXPECT_TRUE(strListIsMember(&quoted.s, "x=\"a, close\"", ','));
    EXPECT_TRUE(strListIsMember(&quoted.s, "Y", ','));
    EXPECT_FALSE(strListIsMember(&quoted.s, "y\x01", ','));
    /* an item with a NUL just where the member ends is not the member: on
     * the one-word path and on the walk of several items alike */
    const struct {
        const char *text;
        int len;
    } nul_lists[] = {{"close\0", 6}, {"a, close\0", 9}, {"close\0x, a", 10}};
    for (const auto &c : nul_lists) {
        String s = StringNull;
        stringLimitInit(&s, c.text, c.len);
        EXPECT_FALSE(strListIsMember(&s, "close", ',')) << c.len;
        EXPECT_EQ(strListIsMember(&s, "a", ','), c.len != 6) << c.len;
        stringClean(&s);
    }
    /* items of eight bytes and more are compared a word at a time: a
     * difference in any byte, or in the length, tells */
    Str long_items("Transfer-Encoding, x-a-much-longer-member-name");
    const struct {
        const char *member;
        bool listed;
    } long_members[] = {
        {"TRANSFER-ENCODING", true}, {"transfer-encodinG", true}, {"transfer-encodinh", false},
        {"transfer-encodin", false}, {"Xransfer-Encoding", false}, {"transfer-encoding-", false},
        {"X-A-MUCH-LONGER-MEMBER-NAME", true}, {"x-a-much-longer-member-namf", false},
        {"x-a-much-longer-mEmber-name", true}, {"x-a-much-longer-m_mber-name", false},
    };
    for (const auto &c : long_members)
        EXPECT_EQ(strListIsMember(&long_items.s, c.member, ','), c.listed) << c.member;

    /* the delimiter or quote on every offset of the words the one-word
     * path reads first */
    for (size_t k = 1; k < 20; ++k) {
        SCOPED_TRACE(k);
        Str listed(std::string(k, 'a') + ",close");
        EXPECT_TRUE(strListIsMember(&listed.s, "close", ','));
        Str one_word(std::string(k, 'a') + "close");
        EXPECT_FALSE(strListIsMember(&one_word.s, "close", ','));
        EXPECT_TRUE(strListIsMember(&one_word.s, (std::string(k, 'A') + "CLOSE").c_str(), ','));
        Str in_quotes(std::string(k, 'a') + "=\"x,close\"");
        EXPECT_FALSE(strListIsMember(&in_quotes.s, "close", ','));
    }
    EXPECT_TRUE(strListIsSubstr(&list.s, "ose ,", ','));
    EXPECT_FALSE(strListIsSubstr(&list.s, "CLOSE", ','));

    Str joined;
    strListAdd(&joined.s, "a", ',');
    strListAdd(&joined.s, "b", ',');
    strListAddUnique(&joined.s, "A", ',');
    strListAddUnique(&joined.s, "c", ';');
    EXPECT_EQ(joined.str(), "a, b; c");
}

TEST_F(HdrTools, StrListItemsAnswerAsStrListIsMember)
{
    std::string many;
    for (int i = 0; i < STR_LIST_ITEMS_MAX + 4; i++)
        many += (i ? ", x" : "x") + std::to_string(i);
    /* one word, with and without blanks around it, is read on its own path */
    const char *lists[] = {"", " , ", "keep-alive", " \tKEEP-ALIVE \r", "keep-alive;x", "\t ", "\"keep-alive\"",
                           "Keep-Alive, X-Secret", "a, \"b,X-Secret\", c", "x-secret", "X-Secrets, X-Secre", many.c_str()};
    const std::string last = "X" + std::to_string(STR_LIST_ITEMS_MAX + 3);
    const char *names[] = {"X-Secret", "keep-alive", "b", "\"b,X-Secret\"", "x0", "x15", "x16", last.c_str(), ""};
    for (const char *list : lists) {
        Str s(list);
        StrListItems kept;
        strListItemsInit(&kept, &s.s, ',');
        EXPECT_EQ(kept.complete, strlen(list) < many.size()) << list;
        for (const char *name : names)
            EXPECT_EQ(strListItemsHas(&kept, name), strListIsMember(&s.s, name, ',')) << list << " / " << name;
    }
}

TEST_F(HdrTools, StrListAddLeavesOutWhatAStringCannotHold)
{
    const std::string big(40000, 'x');
    Str joined;
    strListAdd(&joined.s, big.c_str(), ',');
    strListAdd(&joined.s, big.c_str(), ','); /* would pass 65534 bytes */
    strListAdd(&joined.s, "tail", ',');
    EXPECT_EQ(joined.str(), big + ", tail");
}

TEST_F(HdrTools, GetStringPrefixCutsAt511Bytes)
{
    const std::string big(600, 'y');
    EXPECT_EQ(std::string(getStringPrefix(big.c_str(), nullptr)), big.substr(0, 511));
    EXPECT_EQ(std::string(getStringPrefix(big.c_str(), big.c_str() + 3)), "yyy");
    EXPECT_EQ(std::string(getStringPrefix("ab\0cd", nullptr)), "ab");
}

TEST_F(HdrTools, ParseIntAndSize)
{
    struct IntCase {
        const char *text;
        int ok;
        int value;
    } ints[] = {
        {"10", 1, 10},     {"0", 1, 0},         {"-7", 1, -7},   {"+3x", 1, 3},
        {"abc", 0, 0},     {"", 0, 0},          {"-0", 0, 0},
        /* out of range: a failure, not a capped value */
        {"99999999999", 0, 0}, {"-99999999999", 0, 0}, {"2147483648", 0, 0}, {"-2147483649", 0, 0},
        {"99999999999999999999", 0, 0},
        {"2147483647", 1, 2147483647}, {"-2147483648", 1, -2147483647 - 1},
    };
    for (const auto &c : ints) {
        int v = 12345;
        EXPECT_EQ(httpHeaderParseInt(c.text, &v), c.ok) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
    struct SizeCase {
        const char *text;
        int ok;
        int64_t value;
    } sizes[] = {
        {"4294967396", 1, 4294967396LL},
        {"9223372036854775807", 1, INT64_MAX},
        {"9223372036854775808", 0, 0}, /* overflow */
        {"-1", 0, 0},                  /* negative */
        {"12abc", 1, 12},
        {"abc", 0, 0},
        {"", 0, 0},
        /* the plain-digit road and the general one must agree where they meet */
        {"0", 1, 0},
        {"007", 1, 7},
        {"24076", 1, 24076},
        {"999999999999999999", 1, 999999999999999999LL},   /* 18 digits */
        {"1000000000000000000", 1, 1000000000000000000LL}, /* 19 digits */
        {"99999999999999999999", 0, 0},
        {"000000000000000000000000042", 1, 42},
        {"42 ", 1, 42},
        {" 42", 1, 42},
        {"+42", 1, 42},
        {"-0", 1, 0},
    };
    for (const auto &c : sizes) {
        int64_t v = 777;
        EXPECT_EQ(httpHeaderParseSize(c.text, &v), c.ok) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
}

TEST_F(HdrTools, HeadersEndFindsTheFirstEmptyLine)
{
    struct Case {
        std::string buf;
        size_t want;
    } cases[] = {
        {"\r\n", 2},
        {"\n", 1},
        {"Age: 1\r\n", 0},
        {"Age: 1\r\n\r\nbody", 10},
        {"Age: 1\n\nbody", 8},
        {"A: b\r\r\n", 0},         /* a CR not followed by LF never ends a line */
        {"A: b\n\r\rX\n\n", 10},
        {"A: b\n\r\n", 7},
        {"", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(headersEnd(c.buf.data(), c.buf.size()), c.want) << c.buf;
    /* only the first len bytes count */
    EXPECT_EQ(headersEnd("A\n\n", 2), 0u);

    /* Every text of up to 9 bytes of CR, LF and a letter, against a
     * byte-by-byte reading: the end is after the first LF, or CR LF, that
     * begins a line. */
    auto reference = [](const std::string &t) -> size_t {
        enum { inLine, lineStart, crAtLineStart } state = lineStart;
        for (size_t e = 0; e < t.size(); ++e) {
            const char c = t[e];
            if (state == inLine)
                state = c == '\n' ? lineStart : inLine;
            else if (state == lineStart && c == '\n')
                return e + 1;
            else if (state == lineStart)
                state = c == '\r' ? crAtLineStart : inLine;
            else if (c == '\n')
                return e + 1;
            else
                state = inLine;
        }
        return 0;
    };
    const char alphabet[] = {'\r', '\n', 'a'};
    for (int len = 0; len <= 9; ++len) {
        int total = 1;
        for (int i = 0; i < len; ++i)
            total *= 3;
        for (int n = 0; n < total; ++n) {
            std::string t;
            for (int i = 0, k = n; i < len; ++i, k /= 3)
                t += alphabet[k % 3];
            ASSERT_EQ(headersEnd(t.data(), t.size()), reference(t)) << testing::PrintToString(t);
        }
    }

    /* Longer texts, mostly letters, so that the line ends and blank lines
     * fall on every offset around the 16- and 64-byte pieces the text is
     * read in (half of them with few line ends, so that a blank line also
     * comes late); each is also searched from a buffer of its exact size,
     * where a read past the end would show under the address sanitizer. */
    uint32_t seed = 12345;
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    };
    for (int n = 0; n < 20000; ++n) {
        const size_t len = 1 + next() % 200;
        std::string t;
        for (size_t i = 0; i < len; ++i) {
            const unsigned r = next() % (n % 2 ? 16 : 64);
            t += r == 0 ? '\n' : r == 1 ? '\r' : 'a';
        }
        std::vector<char> exact(t.begin(), t.end());
        ASSERT_EQ(headersEnd(exact.data(), exact.size()), reference(t)) << testing::PrintToString(t);
    }
    /* a real head with its blank line just before and after a piece's end */
    for (size_t pad = 0; pad < 160; ++pad) {
        const std::string head = "Host: " + std::string(pad, 'h') + "\r\nAccept: */*\r\n\r\nbody";
        const size_t want = head.size() - 4;
        EXPECT_EQ(headersEnd(head.data(), head.size()), want) << pad;
        EXPECT_EQ(headersEnd(head.data(), want - 1), 0u) << pad; /* the final LF not yet read */
    }
}

TEST_F(HdrTools, MimeGetHeaderFindsTheFirstMatchingLine)
{
    const char *text = "Host: a.example\r\n"
                       "X-Long-Name: no\r\n"
                       "Content-Type:text/html; charset=x\r\n"
                       "  Foo   bar baz\r\n"
                       "Auth: Basicz abc\r\n"
                       "Auth: Basic def\r\n";
    struct Case {
        const char *name;
        const char *prefix;
        const char *want;
    } cases[] = {
        {"host", nullptr, "a.example"},
        {"X-Long", nullptr, nullptr},
        {"Content-Type", nullptr, "text/html; charset=x"},
        {"Foo", nullptr, "bar baz"},
        {"Auth", "basic", "Basic def"},
        {"Missing", nullptr, nullptr},
    };
    for (const auto &c : cases) {
        const char *got = mime_get_header_field(text, c.name, c.prefix);
        if (!c.want)
            EXPECT_EQ(got, nullptr) << c.name;
        else
            EXPECT_STREQ(got, c.want) << c.name;
    }
    /* a line longer than the buffer is cut, not overrun */
    const std::string longline = "Big: " + std::string(3000, 'v') + "\r\n";
    const char *big = mime_get_header(longline.c_str(), "Big");
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(strlen(big), 1023u - 5);
}

TEST_F(HdrTools, IsolateHeadersSplitsTheBlockFromTheBody)
{
    const char *text = "A: 1\r\nB: 2\r\n\r\nbody";
    const char *parse = text, *b = nullptr, *e = nullptr;
    ASSERT_EQ(httpMsgIsolateHeaders(&parse, &b, &e), 1);
    EXPECT_EQ(std::string(b, e), "A: 1\r\nB: 2\r\n");
    EXPECT_STREQ(parse, "body");

    const char *none = "\r\nbody";
    parse = none;
    ASSERT_EQ(httpMsgIsolateHeaders(&parse, &b, &e), 1);
    EXPECT_EQ(b, e);
    EXPECT_STREQ(parse, "body");

    const char *partial = "A: 1\r\nB: 2\r\n";
    parse = partial;
    EXPECT_EQ(httpMsgIsolateHeaders(&parse, &b, &e), 0);
    EXPECT_EQ(parse, partial);
}

TEST_F(HdrTools, HeaderTableNamesAndIds)
{
    for (int id = 0; id < HDR_ENUM_END; ++id) {
        const char *name = httpHeaderNameById(id);
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(httpHeaderIdByNameDef(name, (int)strlen(name)), id) << name;
        std::string upper(name);
        for (char &c : upper)
            c = (char)toupper((unsigned char)c);
        EXPECT_EQ(httpHeaderIdByNameDef(upper.c_str(), -1), id) << upper;
        /* case is the only difference allowed: a byte off by the case bit
         * that is no letter ("-" and CR), or any other byte, is another name */
        const std::string exact(name);
        for (size_t i = 0; i < exact.size(); ++i) {
            for (char other : {(char)(exact[i] ^ 0x20), (char)(exact[i] + 1)}) {
                if (isalpha((unsigned char)exact[i]) && other == (char)(exact[i] ^ 0x20))
                    continue;
                std::string changed = exact;
                changed[i] = other;
                EXPECT_EQ(httpHeaderIdByNameDef(changed.data(), (int)changed.size()), -1) << changed;
            }
        }
    }
    EXPECT_EQ(httpHeaderIdByNameDef("", 0), -1);
    EXPECT_STREQ(httpHeaderNameById(HDR_PROXY_SUPPORT), "Proxy-support");
    EXPECT_STREQ(httpHeaderNameById(HDR_MIME_VERSION), "Mime-Version");
    EXPECT_STREQ(httpHeaderNameById(HDR_X_TENVO_ERROR), "X-Tenvo-Error");
    EXPECT_STREQ(httpHeaderNameById(HDR_OTHER), "Other:");
    EXPECT_EQ(httpHeaderIdByNameDef("X-Unknown", -1), -1);
    EXPECT_EQ(httpHeaderIdByNameDef("Age", 2), -1) << "a prefix is not the name";
    EXPECT_EQ(httpHeaderIdByNameDef("Agex", 3), HDR_AGE) << "len counts, not the text after it";
    EXPECT_EQ(HDR_OTHER, 66);
    EXPECT_EQ(HDR_ENUM_END, 67);
}

/* The hashed lookup of a field's name gives what a walk of the whole table
 * with a case-blind compare gives, for names close to the known ones. */
TEST_F(HdrTools, NameLookupAgreesWithAWalkOfTheTable)
{
    std::vector<std::string> names = {"", "a", "A", "ag", "AGE", "agE", "Ag", "Agee", "Dat", "DATE ", " Date",
                                      "Content-", "Content-Lengt", "Content-Lengths", "content-length",
                                      "CONTENT-LENGTH", "Content-Lenght", "Content_Length", "Content-MD5",
                                      "Content-md5", "Content-MD", "Content-MD55", "Proxy-Authentication-Inf",
                                      "proxy-authentication-INFO", "Proxy-Authentication-Infos", "X-Cache",
                                      "X-Cache-", "X-Cache-Lookup", "x-cache-lookuP", "If-Modified-Since",
                                      "If-Modified-SinceX", "If-Modified-Sinc", "Proxy-Support", "WWW-authenticate",
                                      "Upgrade-Insecure-Requests", "DNT", "Other:", "other:",
                                      std::string(32, 'x'), std::string(33, 'a'), std::string(200, 'A'),
                                      std::string("Ho\0st", 5), std::string("Host\0", 5)};
    for (int id = 0; id < HDR_ENUM_END; ++id) {
        const std::string name = httpHeaderNameById(id);
        names.push_back(name);
        /* each byte given the case bit, or its top bit, in turn */
        for (size_t i = 0; i < name.size(); ++i) {
            for (unsigned char flip : {0x20, 0x80, 0xa0}) {
                std::string changed = name;
                changed[i] = (char)(changed[i] ^ flip);
                names.push_back(changed);
            }
        }
        names.push_back(name.substr(1));
        names.push_back(name.substr(0, name.size() - 1));
        names.push_back(name + name);
    }
    for (const std::string &n : names) {
        const int walked = n.empty() ? -1 : httpHeaderIdByName(n.data(), (int)n.size(), Headers, HDR_ENUM_END);
        EXPECT_EQ(httpHeaderIdByNameDef(n.data(), (int)n.size()), walked) << n;
    }
}

TEST_F(HdrTools, ClassMasksHoldTheirIds)
{
    auto count = [](const HttpHeaderMask &m) {
        int n = 0;
        for (int id = 0; id < HDR_ENUM_END; ++id)
            n += CBIT_TEST(m, id);
        return n;
    };
    EXPECT_EQ(count(ListHeadersMask), 24);
    EXPECT_EQ(count(ReplyHeadersMask), 20 + 7 + 15);
    EXPECT_EQ(count(RequestHeadersMask), 15 + 7 + 15);
    for (int id : {HDR_VIA, HDR_CACHE_CONTROL, HDR_PROXY_SUPPORT, HDR_X_FORWARDED_FOR, HDR_WWW_AUTHENTICATE})
        EXPECT_TRUE(CBIT_TEST(ListHeadersMask, id)) << id;
    for (int id : {HDR_WARNING, HDR_SET_COOKIE, HDR_CONTENT_LENGTH, HDR_OTHER})
        EXPECT_FALSE(CBIT_TEST(ListHeadersMask, id)) << id;
    EXPECT_TRUE(CBIT_TEST(ReplyHeadersMask, HDR_OTHER)); /* entity class */
    EXPECT_FALSE(CBIT_TEST(ReplyHeadersMask, HDR_COOKIE));
    EXPECT_TRUE(CBIT_TEST(RequestHeadersMask, HDR_MAX_FORWARDS));
    EXPECT_FALSE(CBIT_TEST(RequestHeadersMask, HDR_AGE));
}

TEST_F(HdrTools, MaskContractsAreAsserted)
{
    HttpHeaderMask m;
    httpHeaderMaskInit(&m, 0);
    const int twice[] = {HDR_AGE, HDR_AGE};
    EXPECT_DEATH(httpHeaderCalcMask(&m, twice, 2), "assertion failed");
    const HttpHeaderFieldAttrs dup[] = {{"a", 0, ftStr}, {"b", 0, ftStr}};
    EXPECT_DEATH(httpHeaderBuildFieldsInfo(dup, 2), "assertion failed");
}

TEST_F(HdrTools, BuildFieldsInfoPlacesRowsById)
{
    const HttpHeaderFieldAttrs attrs[] = {{"two", 2, ftInt}, {"zero", 0, ftStr}, {"one", 1, ftSize}};
    HeaderFieldInfo *info = httpHeaderBuildFieldsInfo(attrs, 3);
    EXPECT_STREQ(strBuf(info[0].name), "zero");
    EXPECT_STREQ(strBuf(info[2].name), "two");
    EXPECT_EQ(info[1].type, ftSize);
    EXPECT_EQ(httpHeaderIdByName("TWO", -1, info, 3), 2);
    EXPECT_EQ(httpHeaderIdByName("on", 2, info, 3), -1);
    /* with a length: any case, same length and first letter, and bytes
     * that only look alike once their high bit is ignored */
    EXPECT_EQ(httpHeaderIdByName("ZeRo", 4, info, 3), 0);
    EXPECT_EQ(httpHeaderIdByName("twox", 3, info, 3), 2);
    EXPECT_EQ(httpHeaderIdByName("twx", 3, info, 3), -1);
    EXPECT_EQ(httpHeaderIdByName("\xd4wo", 3, info, 3), -1);
    EXPECT_EQ(httpHeaderIdByName("@ne", 3, info, 3), -1);
    httpHeaderDestroyFieldsInfo(info, 3);
}
