/*
 * The swap-file metadata header.  The fixtures are the on-disk bytes
 * written out by hand from the layout (little-endian lengths, 1-byte types),
 * so a change to the byte order or framing shows here and not only in a
 * round trip through the code.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "debug.h"
#include "mem.h"
#include "store_swapmeta.h"
#include "test_files.h"

namespace {

typedef std::vector<unsigned char> Bytes;

std::string
str(const Bytes &b)
{
    return std::string(b.begin(), b.end());
}

/* One item as the test expects to read it back. */
struct Item {
    int type;
    std::string value;
};

std::vector<Item>
items(const tlv *t)
{
    std::vector<Item> v;
    for (; t; t = t->next)
        v.push_back({(unsigned char)t->type, std::string((const char *)t->value, (size_t)t->length)});
    return v;
}


class SwapMetaTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        memInit();
        opt_debug_stderr = -1;
        _db_init(nullptr, "ALL,0");
    }
    void TearDown() override
    {
        EXPECT_EQ(memInUse(MEM_STORE_SWAP_TLV), inuse_at_start);
    }
    int inuse_at_start = (memInit(), memInUse(MEM_STORE_SWAP_TLV));
};

/*
 * A header of three items: key 00..0f, a 24-byte standard block and the URL
 * "http://a/" with its NUL.  L = 5 + (5 + 16) + (5 + 24) + (5 + 10) = 70.
 */
const Bytes kKey = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                    0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
const Bytes kStd = {0x04, 0x03, 0x02, 0x01, 0x44, 0x33, 0x22, 0x11, 0xff, 0xff, 0xff, 0xff,
                    0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x80, 0x02, 0x01, 0x40, 0x80};
const Bytes kHeader = {
    0x03, 0x46, 0x00, 0x00, 0x00,                                     /* STORE_META_OK, L = 70 */
    0x03, 0x10, 0x00, 0x00, 0x00,                                     /* key, 16 bytes */
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
    0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x05, 0x18, 0x00, 0x00, 0x00,                                     /* standard fields, 24 bytes */
    0x04, 0x03, 0x02, 0x01, 0x44, 0x33, 0x22, 0x11, 0xff, 0xff, 0xff, 0xff,
    0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x80, 0x02, 0x01, 0x40, 0x80,
    0x04, 0x0a, 0x00, 0x00, 0x00,                                     /* URL, 10 bytes */
    'h', 't', 't', 'p', ':', '/', '/', 'a', '/', 0x00,
};

tlv *
fixtureList()
{
    tlv *list = nullptr;
    tlv **tail = &list;
    tail = storeSwapTLVAdd(STORE_META_KEY_MD5, kKey.data(), kKey.size(), tail);
    tail = storeSwapTLVAdd(STORE_META_STD, kStd.data(), kStd.size(), tail);
    storeSwapTLVAdd(STORE_META_URL, "http://a/", 10, tail);
    return list;
}

TEST_F(SwapMetaTest, PackWritesTheOnDiskLayout)
{
    ASSERT_EQ(kHeader.size(), 70u);
    tlv *list = fixtureList();
    int len = -1;
    char *buf = storeSwapMetaPack(list, &len);
    EXPECT_EQ(len, 70);
    EXPECT_EQ(std::string(buf, (size_t)len), str(kHeader));
    xfree(buf);
    storeSwapTLVFree(list);
}

TEST_F(SwapMetaTest, PackOfAnEmptyListIsTheBareFrame)
{
    int len = -1;
    char *buf = storeSwapMetaPack(nullptr, &len);
    ASSERT_EQ(len, 5);
    EXPECT_EQ(std::string(buf, 5), std::string("\x03\x05\x00\x00\x00", 5));
    xfree(buf);
}

TEST_F(SwapMetaTest, LengthsAboveOneByteAreLittleEndian)
{
    /* a 300-byte value: length 0x012c, header 5 + 5 + 300 = 310 = 0x0136 */
    const std::string value(300, 'v');
    tlv *list = nullptr;
    storeSwapTLVAdd(STORE_META_VARY_HEADERS, value.data(), value.size(), &list);
    int len = -1;
    char *buf = storeSwapMetaPack(list, &len);
    ASSERT_EQ(len, 310);
    EXPECT_EQ(std::string(buf, 10), std::string("\x03\x36\x01\x00\x00\x08\x2c\x01\x00\x00", 10));
    int back = -1;
    tlv *again = storeSwapMetaUnpack(buf, (size_t)len, &back);
    EXPECT_EQ(back, 310);
    auto got = items(again);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, STORE_META_VARY_HEADERS);
    EXPECT_EQ(got[0].value, value);
    storeSwapTLVFree(again);
    storeSwapTLVFree(list);
    xfree(buf);
}

TEST_F(SwapMetaTest, UnpackReadsTheFixture)
{
    /* the object's first bytes follow the header in the same read */
    const std::string file = str(kHeader) + "HTTP/1.0 200 OK\r\n";
    int len = -1;
    tlv *list = storeSwapMetaUnpack(file.data(), file.size(), &len);
    EXPECT_EQ(len, 70);
    auto got = items(list);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].type, STORE_META_KEY_MD5);
    EXPECT_EQ(got[0].value, str(kKey));
    EXPECT_EQ(got[1].type, STORE_META_STD);
    EXPECT_EQ(got[1].value, str(kStd));
    EXPECT_EQ(got[2].type, STORE_META_URL);
    EXPECT_EQ(got[2].value, std::string("http://a/\0", 10));
    storeSwapTLVFree(list);
}

/* Headers that hold no header at all: null, and the length is left alone. */
TEST_F(SwapMetaTest, UnpackRefusesWhatIsNoHeader)
{
    struct Case {
        const char *what;
        Bytes bytes;
    } cases[] = {
        {"nothing", {}},
        {"wrong first byte", {0x04, 0x46, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00}},
        {"only the first byte", {0x03}},
        {"cut inside the length", {0x03, 0x46, 0x00, 0x00}},
        {"length 5", {0x03, 0x05, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00}},
        {"length 0", {0x03, 0x00, 0x00, 0x00, 0x00}},
        {"negative length", {0x03, 0xff, 0xff, 0xff, 0xff}},
        {"length above 2^31", {0x03, 0x00, 0x00, 0x00, 0x80}},
    };
    for (const auto &c : cases) {
        int len = 12345;
        tlv *list = storeSwapMetaUnpack((const char *)c.bytes.data(), c.bytes.size(), &len);
        EXPECT_EQ(list, nullptr) << c.what;
        EXPECT_EQ(len, 12345) << c.what;
        storeSwapTLVFree(list);
    }
}

TEST_F(SwapMetaTest, UnpackOfACutHeaderGivesItsLengthAndNoItems)
{
    /* every cut of the fixture that keeps the length field */
    for (size_t n = 5; n < kHeader.size(); n++) {
        const Bytes cut(kHeader.begin(), kHeader.begin() + (long)n);
        /* a copy of exactly n bytes, so the sanitizer sees any read past them */
        char *buf = static_cast<char *>(xmalloc(n));
        memcpy(buf, cut.data(), n);
        int len = -1;
        tlv *list = storeSwapMetaUnpack(buf, n, &len);
        EXPECT_EQ(list, nullptr) << n;
        EXPECT_EQ(len, 70) << n;
        xfree(buf);
    }
}

TEST_F(SwapMetaTest, UnpackOfAHeaderOfLengthSixWithOneByteOfItems)
{
    const Bytes b = {0x03, 0x06, 0x00, 0x00, 0x00, 0x03};
    int len = -1;
    tlv *list = storeSwapMetaUnpack((const char *)b.data(), b.size(), &len);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(len, 6);
}

TEST_F(SwapMetaTest, UnpackIgnoresFourTrailingBytesInsideTheHeader)
{
    /* fewer than 5 bytes left cannot hold an item: they end the walk quietly */
    const Bytes b = {0x03, 0x0f, 0x00, 0x00, 0x00, 0x04, 0x01, 0x00, 0x00, 0x00, 'x', 0x09, 0x09, 0x09, 0x09};
    /* a copy of exactly these bytes, so the sanitizer sees a read past them */
    char *buf = static_cast<char *>(xmalloc(b.size()));
    memcpy(buf, b.data(), b.size());
    CacheLogFile log("ALL,1", "ALL,0");
    int len = -1;
    tlv *list = storeSwapMetaUnpack(buf, b.size(), &len);
    EXPECT_EQ(len, 15);
    auto got = items(list);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].value, "x");
    /* not taken for an item: nothing is reported */
    EXPECT_EQ(log.text().find("storeSwapMetaUnpack"), std::string::npos) << log.text();
    storeSwapTLVFree(list);
    xfree(buf);
}

/* A damaged item stops the walk there; the items before it are kept. */
TEST_F(SwapMetaTest, UnpackStopsAtADamagedItem)
{
    struct Case {
        const char *what;
        Bytes second; /* the item after a good one-byte URL item */
        const char *log;
    } cases[] = {
        {"type 0", {0x00, 0x01, 0x00, 0x00, 0x00, 'y'}, "storeSwapMetaUnpack: bad type (0)!"},
        {"type 22", {0x16, 0x01, 0x00, 0x00, 0x00, 'y'}, "storeSwapMetaUnpack: bad type (22)!"},
        {"type 255", {0xff, 0x01, 0x00, 0x00, 0x00, 'y'}, "storeSwapMetaUnpack: bad type (255)!"},
        {"length 65537", {0x04, 0x01, 0x00, 0x01, 0x00, 'y'}, "storeSwapMetaUnpack: insane length (65537)!"},
        {"length 2^32-1", {0x04, 0xff, 0xff, 0xff, 0xff, 'y'}, "storeSwapMetaUnpack: insane length (-1)!"},
        {"length past the header", {0x04, 0x02, 0x00, 0x00, 0x00, 'y'}, "storeSwapMetaUnpack: overflow!"},
    };
    for (const auto &c : cases) {
        Bytes b = {0x03, 0x00, 0x00, 0x00, 0x00, 0x04, 0x01, 0x00, 0x00, 0x00, 'x'};
        b.insert(b.end(), c.second.begin(), c.second.end());
        b[1] = (unsigned char)b.size();
        CacheLogFile log("ALL,1", "ALL,0");
        int len = -1;
        tlv *list = storeSwapMetaUnpack((const char *)b.data(), b.size(), &len);
        EXPECT_EQ(len, (int)b.size()) << c.what;
        auto got = items(list);
        ASSERT_EQ(got.size(), 1u) << c.what;
        EXPECT_EQ(got[0].type, STORE_META_URL) << c.what;
        EXPECT_EQ(got[0].value, "x") << c.what;
        EXPECT_NE(log.text().find(c.log), std::string::npos) << c.what << "\n" << log.text();
        storeSwapTLVFree(list);
    }
}

/* The items one walker takes from a whole header of L bytes, and what it logged. */
struct Walk {
    std::vector<Item> items;
    std::string log;
};

Walk
walk(int (*next)(const char *, uint32_t, uint32_t *, storeSwapMetaItem *), const Bytes &b)
{
    CacheLogFile log("ALL,1", "ALL,0");
    Walk w;
    uint32_t pos = 0;
    storeSwapMetaItem t;
    while (next((const char *)b.data(), (uint32_t)b.size(), &pos, &t))
        w.items.push_back({t.type, std::string(t.value, t.length)});
    w.log = log.text();
    return w;
}

TEST_F(SwapMetaTest, TheInlineWalkTakesAndRefusesWhatTheWalkDoes)
{
    const Bytes good = {0x04, 0x01, 0x00, 0x00, 0x00, 'y'};
    const struct {
        const char *what;
        Bytes second;
    } cases[] = {
        {"a sound item", good},
        {"an item ending at the header's end, empty", {0x0a, 0x00, 0x00, 0x00, 0x00}},
        {"four bytes left", {0x04, 0x01, 0x00, 0x00}},
        {"type 0", {0x00, 0x01, 0x00, 0x00, 0x00, 'y'}},
        {"type 21", {0x15, 0x01, 0x00, 0x00, 0x00, 'y'}},
        {"type 22", {0x16, 0x01, 0x00, 0x00, 0x00, 'y'}},
        {"length 65536 past the header", {0x04, 0x00, 0x00, 0x01, 0x00, 'y'}},
        {"length 65537", {0x04, 0x01, 0x00, 0x01, 0x00, 'y'}},
        {"length 2^32-1", {0x04, 0xff, 0xff, 0xff, 0xff, 'y'}},
        {"length past the header", {0x04, 0x02, 0x00, 0x00, 0x00, 'y'}},
    };
    for (const auto &c : cases) {
        Bytes b = {0x03, 0x00, 0x00, 0x00, 0x00, 0x04, 0x01, 0x00, 0x00, 0x00, 'x'};
        b.insert(b.end(), c.second.begin(), c.second.end());
        b[1] = (unsigned char)b.size();
        const Walk plain = walk(storeSwapMetaNext, b);
        const Walk in_line = walk(storeSwapMetaNextInline, b);
        ASSERT_EQ(in_line.items.size(), plain.items.size()) << c.what;
        for (size_t i = 0; i < plain.items.size(); i++) {
            EXPECT_EQ(in_line.items[i].type, plain.items[i].type) << c.what;
            EXPECT_EQ(in_line.items[i].value, plain.items[i].value) << c.what;
        }
        EXPECT_EQ(in_line.log, plain.log) << c.what;
    }
    /* the fixture's three items, by both walks */
    EXPECT_EQ(walk(storeSwapMetaNextInline, kHeader).items.size(), 3u);
    EXPECT_EQ(walk(storeSwapMetaNext, kHeader).items.size(), 3u);
}

TEST_F(SwapMetaTest, UnpackReportsTheOverflowingItem)
{
    /* L = 12, an item at offset 5 of type 4 claiming 3 bytes where 2 remain */
    const Bytes b = {0x03, 0x0c, 0x00, 0x00, 0x00, 0x04, 0x03, 0x00, 0x00, 0x00, 'a', 'b'};
    CacheLogFile log("ALL,1", "ALL,0");
    int len = -1;
    tlv *list = storeSwapMetaUnpack((const char *)b.data(), b.size(), &len);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(len, 12);
    EXPECT_NE(log.text().find("\ttype=4, length=3, buflen=12, offset=5\n"), std::string::npos) << log.text();
}

TEST_F(SwapMetaTest, UnpackAcceptsEveryTypeFromOneTo21AndTheLargestValue)
{
    std::string body;
    for (int type = 1; type <= 21; type++) {
        body += (char)type;
        body += std::string("\x01\x00\x00\x00", 4);
        body += (char)('a' + type);
    }
    /* one value of exactly 65536 bytes is still sane */
    body += std::string("\x04\x00\x00\x01\x00", 5) + std::string(65536, 'z');
    const uint32_t L = (uint32_t)(5 + body.size());
    std::string hdr = "\x03";
    for (int i = 0; i < 4; i++)
        hdr += (char)((L >> (8 * i)) & 0xff);
    hdr += body;
    int len = -1;
    tlv *list = storeSwapMetaUnpack(hdr.data(), hdr.size(), &len);
    EXPECT_EQ(len, (int)L);
    auto got = items(list);
    ASSERT_EQ(got.size(), 22u);
    for (int type = 1; type <= 21; type++)
        EXPECT_EQ(got[type - 1].type, type);
    EXPECT_EQ(got[21].value.size(), 65536u);
    storeSwapTLVFree(list);
}

TEST_F(SwapMetaTest, PackThenUnpackKeepsItemsInOrder)
{
    tlv *list = fixtureList();
    tlv **tail = &list->next->next->next;
    const char le[4] = {0x64, 0x00, 0x00, 0x00}; /* object size 100 */
    tail = storeSwapTLVAdd(STORE_META_OBJSIZE, le, 4, tail);
    storeSwapTLVAdd(STORE_META_VARY_HEADERS, "accept=\"x\"", 11, tail);
    int len = -1;
    char *buf = storeSwapMetaPack(list, &len);
    /* 70 + 9 for the size item + (5 + 11) for the Vary mark */
    EXPECT_EQ(len, 70 + 9 + 16);
    int back = -1;
    tlv *again = storeSwapMetaUnpack(buf, (size_t)len, &back);
    EXPECT_EQ(back, len);
    auto a = items(list), b = items(again);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); i++) {
        EXPECT_EQ(a[i].type, b[i].type);
        EXPECT_EQ(a[i].value, b[i].value);
    }
    storeSwapTLVFree(again);
    storeSwapTLVFree(list);
    xfree(buf);
}

} // namespace
