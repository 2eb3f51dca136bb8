/*
 * Checks the DNS query builder and reply decoder byte by byte. The build tests compare the packet
 * with a hand-written one: a 12-byte header, the name as length-prefixed labels, then two bytes
 * each of type and class. The unpack tests assemble a reply with DnsWire, pass it through
 * Unpacked, and look at the return value, the message pointer and the global error number and
 * text. A return of zero or more counts the decoded answers; a negative one is an error, which may
 * still come with a message. The error globals are shared, so they are read before the next
 * decode.
 */
#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "dns_wire.h"
#include "rfc1035.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes
built(const char *buf, ssize_t n)
{
    // A negative n would give an invalid range, so the layout test asserts the length before it
    // calls this.
    return Bytes(buf, buf + n);
}

TEST(Rfc1035Build, AddressQueryLayout)
{
    char buf[512];
    rfc1035_query q;
    ssize_t n = rfc1035BuildAQuery("abc.defg", buf, sizeof(buf), 0x1234, &q);
    // The flags word 0x0100 asks for recursion and the next word counts one question. The name
    // takes 1+3+1+4+1 = 10 bytes, so the whole packet is 12+10+4 = 26.
    Bytes want = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                  3, 'a', 'b', 'c', 4, 'd', 'e', 'f', 'g', 0, 0x00, 0x01, 0x00, 0x01};
    ASSERT_EQ(n, 26);
    EXPECT_EQ(built(buf, n), want);
    EXPECT_STREQ(q.name, "abc.defg");
    EXPECT_EQ(q.qtype, RFC1035_TYPE_A);
    EXPECT_EQ(q.qclass, RFC1035_CLASS_IN);

    // Changing the ID rewrites the first two bytes in place, high byte first; the rest of the
    // packet must stay as built.
    rfc1035SetQueryID(buf, 0xbeef);
    want[0] = 0xbe;
    want[1] = 0xef;
    EXPECT_EQ(built(buf, n), want);
}

TEST(Rfc1035Build, NamePacking)
{
    // Empty labels between, before or after dots are dropped, and a name of dots alone becomes the
    // root, a single zero byte. A label over 63 characters is cut to 63, the most a length byte
    // can state, since its two top bits mark a pointer.
    struct {
        std::string name;
        Bytes qname;
    } cases[] = {
        {"..a..bc..", {1, 'a', 2, 'b', 'c', 0}},
        {".", {0}},
        {std::string(70, 'x') + ".y", {}},
    };
    // The 70 x's become a length byte and 63 x's, followed by the label y and the root: 67 bytes,
    // so this packet is 12+67+4 = 83 long.
    cases[2].qname.push_back(63);
    cases[2].qname.insert(cases[2].qname.end(), 63, 'x');
    cases[2].qname.insert(cases[2].qname.end(), {1, 'y', 0});
    for (const auto &c : cases) {
        char buf[512];
        ssize_t n = rfc1035BuildAQuery(c.name.c_str(), buf, sizeof(buf), 1, nullptr);
        ASSERT_EQ((size_t)n, 12 + c.qname.size() + 4) << c.name;
        EXPECT_EQ(Bytes(buf + 12, buf + 12 + c.qname.size()), c.qname) << c.name;
    }
}

TEST(Rfc1035Build, PointerQueryReversesTheAddress)
{
    char buf[512];
    rfc1035_query q;
    struct in_addr a;
    inet_aton("10.1.2.3", &a);
    ssize_t n = rfc1035BuildPTRQuery(a, buf, sizeof(buf), 7, &q);
    EXPECT_STREQ(q.name, "3.2.1.10.in-addr.arpa.");
    EXPECT_EQ(q.qtype, RFC1035_TYPE_PTR);
    // The type (12) and class (1) are part of this list, so only the header is added to its length
    // below. The trailing dot in the text name adds no label.
    Bytes qname = {1, '3', 1, '2', 1, '1', 2, '1', '0', 7, 'i', 'n', '-', 'a', 'd', 'd', 'r',
                   4, 'a', 'r', 'p', 'a', 0, 0, 12, 0, 1};
    ASSERT_EQ((size_t)n, 12 + qname.size());
    EXPECT_EQ(Bytes(buf + 12, buf + n), qname);
}

TEST(Rfc1035BuildDeath, BufferTooSmall)
{
    char buf[20];
    // The first call has no room even for the 12-byte header. In the second the header fits, but
    // the name needs 12 more bytes and only 8 are left. The empty pattern accepts whatever is
    // printed on death.
    EXPECT_DEATH(rfc1035BuildAQuery("abc", buf, 11, 1, nullptr), "");
    EXPECT_DEATH(rfc1035BuildAQuery("abcdefghij", buf, 20, 1, nullptr), "");
}

/* Decodes and checks the result; the message stays for the caller. */
struct Unpacked {
    int n;
    rfc1035_message *msg = nullptr;
    // The bytes are often a temporary that is gone after this constructor, while tests go on
    // reading names from msg, so the message must not point into them. Don't copy an Unpacked:
    // both destructors would destroy the same message.
    explicit Unpacked(const Bytes &b)
    {
        n = rfc1035MessageUnpack(reinterpret_cast<const char *>(b.data()), b.size(), &msg);
    }
    ~Unpacked() { rfc1035MessageDestroy(msg); }
};

TEST(Rfc1035Unpack, MalformedHeadersAndQuestions)
{
    // The flags 0x8180 carry response code 0, so the -15 expected below comes from the decoder and
    // not from the server's code. The question starts at offset 12, which is why a pointer to 12
    // placed there refers to itself.
    struct {
        const char *what;
        Bytes msg;
    } cases[] = {
        {"empty", {}},
        {"short header", Bytes(11, 0)},
        {"header only", DnsWire().header(1, 0x8180, 1, 0).bytes},
        {"no question", DnsWire().header(1, 0x8180, 0, 0).bytes},
        {"two questions", DnsWire().header(1, 0x8180, 2, 0).question("a.b", 1).question("a.b", 1).bytes},
        {"question without type", DnsWire().header(1, 0x8180, 1, 0).name("a.b").u16(1).bytes},
        {"label past end", DnsWire().header(1, 0x8180, 1, 0).raw({5, 'a', 'b'}).bytes},
        {"label bits 01", DnsWire().header(1, 0x8180, 1, 0).raw({0x41, 0, 0, 1, 0, 1}).bytes},
        {"label bits 10", DnsWire().header(1, 0x8180, 1, 0).raw({0x81, 0, 0, 1, 0, 1}).bytes},
        {"pointer to itself", DnsWire().header(1, 0x8180, 1, 0).raw({0xc0, 12, 0, 1, 0, 1}).bytes},
        {"pointer past end", DnsWire().header(1, 0x8180, 1, 0).raw({0xc0, 200, 0, 1, 0, 1}).bytes},
        {"half a pointer", DnsWire().header(1, 0x8180, 1, 0).raw({0xc0}).bytes},
    };
    for (const auto &c : cases) {
        Unpacked u(c.msg);
        EXPECT_EQ(u.n, -15) << c.what;
        EXPECT_EQ(u.msg, nullptr) << c.what;
        EXPECT_EQ(rfc1035_errno, 15) << c.what;
        EXPECT_STREQ(rfc1035_error_message, "The DNS reply message is corrupt or could not be safely parsed.") << c.what;
    }
}

TEST(Rfc1035Unpack, ErrorReplyKeepsTheQuestion)
{
    struct {
        int rcode;
        const char *text;
    } cases[] = {
        {1, "Format Error: The name server was unable to interpret the query."},
        {2, "Server Failure: The name server was unable to process this query."},
        {3, "Name Error: The domain name does not exist."},
        {4, "Not Implemented: The name server does not support the requested kind of query."},
        {5, "Refused: The name server refuses to perform the specified operation."},
        {9, "Unknown Error"},
        {15, "The DNS reply message is corrupt or could not be safely parsed."},
    };
    for (const auto &c : cases) {
        DnsWire w;
        // The code goes into the low four bits of the flags. An answer record is present and
        // counted, yet it must not be decoded when the code is an error.
        w.header(0x4242, 0x8180 | c.rcode, 1, 1).question("www.example", 1).a("www.example", 60, "10.0.0.1");
        Unpacked u(w.bytes);
        EXPECT_EQ(u.n, -c.rcode);
        // Code 15 returns the same -15 as a corrupt reply; the message pointer tells them apart,
        // being set here and null there.
        ASSERT_NE(u.msg, nullptr);
        EXPECT_EQ(u.msg->id, 0x4242);
        EXPECT_EQ(u.msg->rcode, (unsigned)c.rcode);
        EXPECT_STREQ(u.msg->query->name, "www.example");
        EXPECT_EQ(u.msg->answer, nullptr);
        EXPECT_STREQ(rfc1035_error_message, c.text);
    }
}

TEST(Rfc1035Unpack, AnswersAndHeaderBits)
{
    DnsWire w;
    // 0x8380 is 0x8000 (qr) + 0x0200 (tc) + 0x0100 (rd) + 0x0080 (ra), with code 0.
    w.header(0xabcd, 0x8380, 1, 3).question("www.example", 1);
    w.cname("www.example", 30, "host.example").a("host.example", 300, "10.0.0.1").a("host.example", 200, "10.0.0.2");
    Unpacked u(w.bytes);
    ASSERT_EQ(u.n, 3);
    EXPECT_EQ(u.msg->qr, 1u);
    EXPECT_EQ(u.msg->tc, 1u);
    EXPECT_EQ(u.msg->rd, 1u);
    EXPECT_EQ(u.msg->ra, 1u);
    EXPECT_EQ(rfc1035_errno, 0);
    EXPECT_EQ(u.msg->answer[0].type, RFC1035_TYPE_CNAME);
    EXPECT_EQ(u.msg->answer[0].ttl, 30u);
    EXPECT_STREQ(u.msg->answer[1].name, "host.example");
    EXPECT_EQ(u.msg->answer[1].type, RFC1035_TYPE_A);
    EXPECT_EQ(u.msg->answer[1]._class, RFC1035_CLASS_IN);
    EXPECT_EQ(u.msg->answer[1].rdlength, 4);
    // Address data is the four raw bytes in wire order, without a terminator, so it is compared by
    // length.
    EXPECT_EQ(Bytes(u.msg->answer[2].rdata, u.msg->answer[2].rdata + 4), (Bytes{10, 0, 0, 2}));
}

TEST(Rfc1035Unpack, StopsAtTheFirstBrokenRecord)
{
    DnsWire w;
    w.header(1, 0x8180, 1, 5).question("h.example", 1).a("h.example", 1, "10.0.0.1").a("h.example", 1, "10.0.0.2");
    /* the third record claims 4 bytes of data but only 2 follow */
    w.name("h.example").u16(1).u16(1).u32(1).u16(4).raw({10, 0});
    Unpacked u(w.bytes);
    ASSERT_EQ(u.n, 2);
    // The array is as long as the header's count of 5, not the 2 returned. Entries from the broken
    // record onwards must be left zeroed, including what was already read of the third.
    for (int i = 2; i < 5; i++) {
        EXPECT_EQ(u.msg->answer[i].rdata, nullptr);
        EXPECT_EQ(u.msg->answer[i].type, 0);
        EXPECT_EQ(u.msg->answer[i].name[0], '\0');
    }

    /* no record at all decodes: no message */
    DnsWire none;
    none.header(1, 0x8180, 1, 2).question("h.example", 1).raw({0xc0});
    Unpacked v(none.bytes);
    EXPECT_EQ(v.n, -15);
    EXPECT_EQ(v.msg, nullptr);
    EXPECT_EQ(rfc1035_errno, 15);
}

TEST(Rfc1035Unpack, NoAnswers)
{
    Unpacked u(DnsWire().header(1, 0x8180, 1, 0).question("h.example", 1).bytes);
    EXPECT_EQ(u.n, 0);
    // A reply without answers is a success: 0 with a message, unlike the null message of a corrupt
    // one.
    ASSERT_NE(u.msg, nullptr);
    EXPECT_EQ(u.msg->answer, nullptr);
}

TEST(Rfc1035Unpack, PointerRecords)
{
    /* target ends with a pointer in the last two bytes of the message */
    {
        DnsWire w;
        w.header(1, 0x8180, 1, 1).question("3.2.1.10.in-addr.arpa", 12);
        // The owner name is a pointer to offset 12, the question's name. The data length of 7
        // covers the label host (5 bytes) and the two pointer bytes, the second of which is
        // appended next.
        w.raw({0xc0, 12}).u16(12).u16(1).u32(99).u16(7).raw({4, 'h', 'o', 's', 't', 0xc0});
        w.bytes.push_back(12 + 1 + 1 + 1 + 1 + 1 + 1 + 2 + 1); /* the "in-addr.arpa" label in the question */
        Unpacked u(w.bytes);
        ASSERT_EQ(u.n, 1);
        EXPECT_STREQ(u.msg->answer[0].name, "3.2.1.10.in-addr.arpa");
        EXPECT_STREQ(u.msg->answer[0].rdata, "host.in-addr.arpa");
        // For a name, rdlength is no longer the wire length: 7 becomes 18, the 17 characters of
        // expanded text and the terminator.
        EXPECT_EQ(u.msg->answer[0].rdlength, strlen("host.in-addr.arpa") + 1);
    }
    /* a compressed target that runs past its record data */
    {
        DnsWire w;
        w.header(1, 0x8180, 1, 1).question("3.2.1.10.in-addr.arpa", 12);
        // The length field says 2 but the name takes 6 bytes. As this is the sole record, its
        // failure makes the whole decode fail.
        w.raw({0xc0, 12}).u16(12).u16(1).u32(99).u16(2).raw({4, 'h', 'o', 's', 't', 0});
        Unpacked u(w.bytes);
        EXPECT_EQ(u.n, -15);
    }
    /* the root name */
    {
        DnsWire w;
        w.header(1, 0x8180, 1, 1).question("3.2.1.10.in-addr.arpa", 12);
        w.raw({0xc0, 12}).u16(12).u16(1).u32(99).u16(1).raw({0});
        Unpacked u(w.bytes);
        ASSERT_EQ(u.n, 1);
        EXPECT_STREQ(u.msg->answer[0].rdata, "");
        EXPECT_EQ(u.msg->answer[0].rdlength, 0);
    }
}

TEST(Rfc1035Unpack, NameLimits)
{
    /* four labels of 63 characters: 255 bytes on the wire, 255 characters of text */
    std::string l63(63, 'a');
    std::string longest = l63 + "." + l63 + "." + l63 + "." + std::string(62, 'b');
    {
        Unpacked u(DnsWire().header(1, 0x8180, 1, 0).question(longest, 1).bytes);
        ASSERT_EQ(u.n, 0);
        EXPECT_EQ(std::string(u.msg->query->name), longest);
    }
    /* one character more cannot fit the buffer */
    {
        Unpacked u(DnsWire().header(1, 0x8180, 1, 0).question(longest + ".c", 1).bytes);
        EXPECT_EQ(u.n, -15);
    }
    /* chains of pointers: 65 are followed, one more is refused */
    for (int chain : {65, 66}) {
        DnsWire w;
        w.header(1, 0x8180, 1, 0);
        // Pointer i sits at offset 12+2i and refers to the next one; the last refers to the label
        // x. With 66 pointers the highest target is 144, which still fits in the low byte.
        for (int i = 0; i < chain; i++)
            w.raw({0xc0, (unsigned char)(12 + 2 * (i + 1))});
        w.raw({1, 'x', 0}).u16(1).u16(1);
        Unpacked u(w.bytes);
        EXPECT_EQ(u.n, chain == 65 ? 0 : -15) << chain;
    }
    /* a pointer to the root name leaves no trailing dot */
    {
        DnsWire w;
        // Offset 17 holds a zero byte, so the name ends there and the dot put after a has to be
        // removed.
        w.header(1, 0x8180, 1, 0).raw({1, 'a', 0xc0, 17, 0, 0, 1, 0, 1});
        Unpacked u(w.bytes);
        ASSERT_EQ(u.n, 0);
        EXPECT_STREQ(u.msg->query->name, "a");
    }
}

TEST(Rfc1035, QueryCompare)
{
    // Letter case and trailing dots don't count, but the type does. In the third row the names
    // still differ in length once the dots are gone.
    struct {
        const char *a;
        const char *b;
        unsigned short ta, tb;
        int want;
    } cases[] = {
        {"WWW.Example.", "www.example", 1, 1, 0},
        {"www.example", "www.example", 1, 12, 1},
        {"www.example..", "www.exampl", 1, 1, 1},
        {"a.b", "a.c", 1, 1, 1},
        {"a.b", "A.B", 12, 12, 0},
    };
    for (const auto &c : cases) {
        rfc1035_query a = {}, b = {};
        strcpy(a.name, c.a);
        strcpy(b.name, c.b);
        a.qtype = c.ta;
        b.qtype = c.tb;
        // The class is equal in every row, so a difference can come from the name or the type
        // alone.
        a.qclass = b.qclass = 1;
        EXPECT_EQ(rfc1035QueryCompare(&a, &b), c.want) << c.a << " vs " << c.b;
    }
}

} // namespace
