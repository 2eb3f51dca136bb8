#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "radix.h"
#include "util.h"

namespace {

typedef unsigned char uchar;

/* A stored network as the address lists keep one: its two nodes come first. */
struct Net {
    radix_node nodes[2];
    uchar key[5];
    uchar mask[5];
    uint32_t addr;      /* host order, as given (not masked) */
    int len;
};

uint32_t
ip(const char *text)
{
    in_addr a;
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return ntohl(a.s_addr);
}

uint32_t
maskBits(int len)
{
    return len == 0 ? 0 : 0xffffffffu << (32 - len);
}

/* length byte 5, then the address in network byte order */
void
setKey(uchar k[5], uint32_t a)
{
    k[0] = 5;
    k[1] = a >> 24;
    k[2] = a >> 16;
    k[3] = a >> 8;
    k[4] = a;
}

std::string
text(uint32_t a, int len)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%u.%u.%u.%u/%d", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255, len);
    return buf;
}

Net *
netOf(radix_node *rn)
{
    return reinterpret_cast<Net *>(rn);
}

int
countLeaf(radix_node *, void *w)
{
    ++*static_cast<int *>(w);
    return 0;
}

class Radix : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        tenvo_max_keylen = 40;
        tenvo_rn_init();
    }

    void SetUp() override { ASSERT_EQ(tenvo_rn_inithead(&head, 8), 1); }

    void TearDown() override
    {
        for (auto &n : nets) {
            if (n->nodes[0].rn_flags & RNF_ACTIVE) {
                EXPECT_EQ(tenvo_rn_delete(n->key, n->mask, head), n->nodes) << text(n->addr, n->len);
            }
        }
        EXPECT_EQ(leaves(), 0);
        xfree(head);
    }

    Net *make(uint32_t a, int len)
    {
        nets.push_back(std::make_unique<Net>());
        Net *n = nets.back().get();
        n->addr = a;
        n->len = len;
        setKey(n->key, a);
        setKey(n->mask, maskBits(len));
        return n;
    }

    /* adds "a.b.c.d/len"; the network when it went in, else null */
    Net *add(const char *cidr)
    {
        std::string s(cidr);
        size_t slash = s.find('/');
        Net *n = make(ip(s.substr(0, slash).c_str()), std::stoi(s.substr(slash + 1)));
        radix_node *rn = tenvo_rn_addroute(n->key, n->mask, head, n->nodes);
        if (rn == nullptr)
            return nullptr;
        EXPECT_EQ(rn, n->nodes);
        return n;
    }

    /* the network that covers the address most specifically, as text */
    std::string match(const char *addr)
    {
        uchar k[5];
        setKey(k, ip(addr));
        radix_node *rn = tenvo_rn_match(k, head);
        if (rn == nullptr)
            return "none";
        EXPECT_FALSE(rn->rn_flags & RNF_ROOT);
        return text(netOf(rn)->addr, netOf(rn)->len);
    }

    Net *lookup(const char *addr, int len)
    {
        uchar k[5], m[5];
        setKey(k, ip(addr));
        setKey(m, maskBits(len));
        return netOf(tenvo_rn_lookup(k, m, head));
    }

    radix_node *remove(const char *addr, int len)
    {
        uchar k[5], m[5];
        setKey(k, ip(addr));
        setKey(m, maskBits(len));
        return tenvo_rn_delete(k, m, head);
    }

    int leaves()
    {
        int n = 0;
        EXPECT_EQ(tenvo_rn_walktree(head, countLeaf, &n), 0);
        return n;
    }

    std::vector<std::string> walkTexts()
    {
        std::vector<std::string> out;
        tenvo_rn_walktree(head, [](radix_node *rn, void *w) {
            static_cast<std::vector<std::string> *>(w)->push_back(text(netOf(rn)->addr, netOf(rn)->len));
            return 0;
        }, &out);
        return out;
    }

    radix_node_head *head = nullptr;
    std::vector<std::unique_ptr<Net>> nets;
};

const char *const nested[] = {
    "10.0.0.0/8", "10.1.0.0/16", "10.1.2.0/24", "10.1.2.3/32", "10.128.0.0/9",
    "192.168.0.0/16", "192.168.0.0/20", "172.16.0.0/12", "10.1.2.128/25",
};

const struct {
    const char *addr;
    const char *expect;
} nestedQueries[] = {
    {"10.1.2.3", "10.1.2.3/32"},
    {"10.1.2.4", "10.1.2.0/24"},
    {"10.1.2.200", "10.1.2.128/25"},
    {"10.1.3.1", "10.1.0.0/16"},
    {"10.2.3.4", "10.0.0.0/8"},
    {"10.127.255.255", "10.0.0.0/8"},
    {"10.128.0.0", "10.128.0.0/9"},
    {"10.200.0.1", "10.128.0.0/9"},
    {"11.0.0.1", "none"},
    {"9.255.255.255", "none"},
    {"192.168.15.1", "192.168.0.0/20"},
    {"192.168.16.1", "192.168.0.0/16"},
    {"192.169.0.0", "none"},
    {"172.31.255.255", "172.16.0.0/12"},
    {"172.32.0.0", "none"},
    {"0.0.0.1", "none"},
};

} // namespace

TEST_F(Radix, LongestPrefixWins)
{
    ASSERT_NE(add("10.0.0.0/8"), nullptr);
    ASSERT_NE(add("10.1.0.0/16"), nullptr);
    EXPECT_EQ(match("10.1.2.3"), "10.1.0.0/16");
    EXPECT_EQ(match("10.2.3.4"), "10.0.0.0/8");
    EXPECT_EQ(match("11.0.0.1"), "none");
}

TEST_F(Radix, NestedPrefixesInEitherOrder)
{
    for (const char *cidr : nested)
        ASSERT_NE(add(cidr), nullptr) << cidr;
    for (const auto &q : nestedQueries)
        EXPECT_EQ(match(q.addr), q.expect) << q.addr;
}

TEST_F(Radix, NestedPrefixesInReverseOrder)
{
    for (int i = static_cast<int>(std::size(nested)) - 1; i >= 0; --i)
        ASSERT_NE(add(nested[i]), nullptr) << nested[i];
    for (const auto &q : nestedQueries)
        EXPECT_EQ(match(q.addr), q.expect) << q.addr;
}

TEST_F(Radix, SameRouteTwiceIsRefused)
{
    Net *first = add("10.0.0.0/8");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(add("10.0.0.0/8"), nullptr);
    EXPECT_EQ(lookup("10.0.0.0", 8), first);
    /* the same key with another mask is another route */
    Net *longer = add("10.0.0.0/16");
    ASSERT_NE(longer, nullptr);
    EXPECT_EQ(add("10.0.0.0/16"), nullptr);
    EXPECT_EQ(match("10.0.1.1"), "10.0.0.0/16");
    EXPECT_EQ(match("10.1.1.1"), "10.0.0.0/8");
    EXPECT_EQ(leaves(), 2);
}

TEST_F(Radix, LookupFindsExactlyTheKeyAndMask)
{
    Net *net16 = add("10.1.0.0/16");
    Net *net24 = add("10.1.2.0/24");
    EXPECT_EQ(lookup("10.1.0.0", 16), net16);
    EXPECT_EQ(lookup("10.1.2.0", 24), net24);
    EXPECT_EQ(lookup("10.1.0.0", 24), nullptr);
    EXPECT_EQ(lookup("10.1.0.1", 16), net16);       /* the same network */
    EXPECT_EQ(lookup("10.2.0.0", 16), nullptr);
    EXPECT_EQ(lookup("10.1.0.0", 7), nullptr);      /* a mask no route uses */

    /* a key with bits set past its prefix is kept as given and is the same
     * network as the masked key; it is found even below a more specific
     * route of another key */
    Net *loose = add("10.9.2.3/12");
    Net *tight = add("10.9.2.0/24");
    ASSERT_NE(loose, nullptr);
    ASSERT_NE(tight, nullptr);
    EXPECT_EQ(lookup("10.9.2.3", 12), loose);
    EXPECT_EQ(lookup("10.0.0.0", 12), loose);
    EXPECT_EQ(lookup("10.9.2.0", 24), tight);
    EXPECT_EQ(add("10.15.0.0/12"), nullptr);
    EXPECT_EQ(match("10.9.2.3"), "10.9.2.0/24");
    EXPECT_EQ(match("10.15.255.255"), "10.9.2.3/12");
    EXPECT_EQ(match("10.16.0.0"), "none");

    /* without a mask: the host route of that key */
    Net *host = make(ip("10.7.7.7"), 32);
    ASSERT_EQ(tenvo_rn_addroute(host->key, nullptr, head, host->nodes), host->nodes);
    EXPECT_EQ(netOf(tenvo_rn_lookup(host->key, nullptr, head)), host);
    EXPECT_EQ(tenvo_rn_lookup(net16->key, nullptr, head), nullptr);
    EXPECT_EQ(tenvo_rn_delete(host->key, nullptr, head), host->nodes);
}

TEST_F(Radix, DeleteReturnsTheNodesAndUncoversTheShorterPrefix)
{
    for (const char *cidr : nested)
        ASSERT_NE(add(cidr), nullptr);
    Net *net16 = lookup("10.1.0.0", 16);
    ASSERT_NE(net16, nullptr);
    EXPECT_EQ(remove("10.1.0.0", 16), net16->nodes);
    EXPECT_FALSE(net16->nodes[0].rn_flags & RNF_ACTIVE);
    EXPECT_EQ(match("10.1.3.1"), "10.0.0.0/8");
    EXPECT_EQ(match("10.1.2.4"), "10.1.2.0/24");
    EXPECT_EQ(remove("10.1.0.0", 16), nullptr);     /* already gone */
    EXPECT_EQ(remove("10.3.0.0", 16), nullptr);     /* never there */
    EXPECT_EQ(remove("10.0.0.0", 9), nullptr);      /* key there, mask not */

    /* a missing mask names the host route, not whatever route has the key */
    uchar k[5];
    setKey(k, ip("10.0.0.0"));
    EXPECT_EQ(tenvo_rn_delete(k, nullptr, head), nullptr);
    EXPECT_EQ(match("10.2.0.0"), "10.0.0.0/8");

    EXPECT_NE(remove("10.0.0.0", 8), nullptr);
    EXPECT_EQ(match("10.2.0.0"), "none");
    EXPECT_EQ(match("10.200.0.1"), "10.128.0.0/9");
    EXPECT_EQ(leaves(), static_cast<int>(std::size(nested)) - 2);
}

TEST_F(Radix, WalkVisitsRoutesInKeyOrderAndMayDeleteThem)
{
    EXPECT_EQ(leaves(), 0);
    int calls = 0;
    EXPECT_EQ(tenvo_rn_walktree(head, [](radix_node *, void *w) { ++*static_cast<int *>(w); return 1; }, &calls), 0);
    EXPECT_EQ(calls, 0);

    for (const char *cidr : {"192.168.0.0/16", "10.0.0.0/8", "10.0.0.0/16", "0.0.0.0/0",
                             "255.255.255.255/32", "10.1.0.0/16", "0.0.0.0/8"})
        ASSERT_NE(add(cidr), nullptr) << cidr;
    /* equal keys come most specific first */
    EXPECT_EQ(walkTexts(), (std::vector<std::string>{"0.0.0.0/8", "0.0.0.0/0", "10.0.0.0/16", "10.0.0.0/8",
                                                     "10.1.0.0/16", "192.168.0.0/16", "255.255.255.255/32"}));

    /* a non-zero return stops the walk and is returned */
    calls = 0;
    EXPECT_EQ(tenvo_rn_walktree(head, [](radix_node *, void *w) { ++*static_cast<int *>(w); return 1; }, &calls), 1);
    EXPECT_EQ(calls, 1);
    calls = 0;
    EXPECT_EQ(tenvo_rn_walktree(head, [](radix_node *, void *w) { return ++*static_cast<int *>(w) == 3 ? 7 : 0; }, &calls), 7);
    EXPECT_EQ(calls, 3);

    /* emptying the tree from inside the walk, each leaf as it is given */
    struct State {
        radix_node_head *head;
        int deleted;
    } st{head, 0};
    EXPECT_EQ(tenvo_rn_walktree(head, [](radix_node *rn, void *w) {
        State *s = static_cast<State *>(w);
        Net *n = netOf(rn);
        EXPECT_EQ(tenvo_rn_delete(n->key, n->mask, s->head), rn) << text(n->addr, n->len);
        memset(n->nodes, 0xa5, sizeof(n->nodes));  /* as if freed */
        ++s->deleted;
        return 0;
    }, &st), 0);
    EXPECT_EQ(st.deleted, 7);
    EXPECT_EQ(leaves(), 0);
    EXPECT_EQ(match("10.0.0.1"), "none");
    nets.clear();
}

TEST_F(Radix, EndMarkerKeysAreNeverAnswers)
{
    uchar zeros[5] = {5, 0, 0, 0, 0};
    uchar ones[5] = {5, 255, 255, 255, 255};
    EXPECT_EQ(tenvo_rn_match(zeros, head), nullptr);
    EXPECT_EQ(tenvo_rn_match(ones, head), nullptr);
    EXPECT_EQ(tenvo_rn_lookup(zeros, nullptr, head), nullptr);
    EXPECT_EQ(tenvo_rn_lookup(ones, nullptr, head), nullptr);
    EXPECT_EQ(tenvo_rn_delete(zeros, nullptr, head), nullptr);
    EXPECT_EQ(tenvo_rn_delete(ones, nullptr, head), nullptr);
    /* host routes with the markers' keys would be indistinguishable from them */
    Net *h = make(0, 32);
    EXPECT_EQ(tenvo_rn_addroute(h->key, nullptr, head, h->nodes), nullptr);
    EXPECT_EQ(leaves(), 0);

    /* a route with host bits set covers 0.0.0.0 from elsewhere in the tree */
    ASSERT_NE(add("0.1.0.0/8"), nullptr);
    EXPECT_EQ(match("0.0.0.0"), "0.1.0.0/8");
    EXPECT_EQ(match("0.200.0.1"), "0.1.0.0/8");

    ASSERT_NE(add("255.255.255.255/32"), nullptr);
    ASSERT_NE(add("0.0.0.0/32"), nullptr);
    EXPECT_EQ(match("255.255.255.255"), "255.255.255.255/32");
    EXPECT_EQ(match("255.255.255.254"), "none");
    EXPECT_EQ(match("0.0.0.0"), "0.0.0.0/32");

    ASSERT_NE(add("0.0.0.0/0"), nullptr);
    EXPECT_EQ(match("255.255.255.254"), "0.0.0.0/0");
    EXPECT_EQ(match("1.2.3.4"), "0.0.0.0/0");
    EXPECT_EQ(match("0.1.2.3"), "0.1.0.0/8");
    EXPECT_NE(remove("0.0.0.0", 32), nullptr);
    EXPECT_EQ(match("0.0.0.0"), "0.1.0.0/8");
    EXPECT_NE(remove("0.1.0.0", 8), nullptr);
    EXPECT_EQ(match("0.0.0.0"), "0.0.0.0/0");
    EXPECT_EQ(leaves(), 2);
}

TEST_F(Radix, NonContiguousMask)
{
    Net *n = make(ip("10.0.1.0"), 0);
    setKey(n->mask, ip("255.0.255.0"));
    ASSERT_EQ(tenvo_rn_addroute(n->key, n->mask, head, n->nodes), n->nodes);
    ASSERT_NE(add("192.168.0.0/16"), nullptr);
    uchar k[5];
    setKey(k, ip("10.99.1.7"));
    EXPECT_EQ(netOf(tenvo_rn_match(k, head)), n);
    setKey(k, ip("10.99.2.7"));
    EXPECT_EQ(tenvo_rn_match(k, head), nullptr);
    EXPECT_EQ(netOf(tenvo_rn_lookup(n->key, n->mask, head)), n);
}

TEST_F(Radix, NonContiguousMasksAmongOthers)
{
    /* routes given as key, mask; most of them are the network 0.0.0.0 under
     * their mask, so they share one chain of equal keys */
    struct Spec {
        const char *key;
        const char *mask;
    };
    auto put = [this](const Spec &s) {
        Net *n = make(ip(s.key), 0);
        setKey(n->mask, ip(s.mask));
        return tenvo_rn_addroute(n->key, n->mask, head, n->nodes) ? n : nullptr;
    };
    testing::internal::CaptureStderr();
    /* the same network and mask again is refused even when a mask sorted
     * between them in the chain */
    ASSERT_NE(put({"0.0.0.0", "2.0.0.43"}), nullptr);
    ASSERT_NE(put({"0.0.0.56", "0.255.255.2"}), nullptr);
    EXPECT_EQ(put({"0.6.0.0", "2.0.0.43"}), nullptr);

    /* a contiguous mask sorted behind a longer non-contiguous one used to
     * leave its annotation where the deletion could not find it */
    Net *slash9 = put({"0.0.0.9", "255.128.0.0"});
    ASSERT_NE(slash9, nullptr);
    ASSERT_NE(put({"5.69.4.255", "192.0.0.0"}), nullptr);
    ASSERT_NE(put({"0.0.0.195", "77.0.48.96"}), nullptr);
    Net *host = make(ip("17.194.1.246"), 32);
    ASSERT_EQ(tenvo_rn_addroute(host->key, nullptr, head, host->nodes), host->nodes);
    EXPECT_EQ(match("0.1.2.3"), "0.0.0.9/0");   /* the /9 is the most specific here */
    EXPECT_EQ(tenvo_rn_delete(slash9->key, slash9->mask, head), slash9->nodes);
    EXPECT_EQ(tenvo_rn_delete(host->key, nullptr, head), host->nodes);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(leaves(), 4);
}

TEST_F(Radix, BadKeysAreRefusedWithoutHarm)
{
    ASSERT_NE(add("10.0.0.0/8"), nullptr);
    uchar mask[5];
    setKey(mask, maskBits(8));
    /* length byte: nothing past the offset, or longer than tenvo_max_keylen */
    for (int len : {0, 1, 41, 200, 255}) {
        uchar key[256];
        memset(key, 10, sizeof(key));
        key[0] = static_cast<uchar>(len);
        radix_node nodes[2];
        EXPECT_EQ(tenvo_rn_addroute(key, mask, head, nodes), nullptr) << len;
        EXPECT_EQ(tenvo_rn_match(key, head), nullptr) << len;
        EXPECT_EQ(tenvo_rn_lookup(key, mask, head), nullptr) << len;
        EXPECT_EQ(tenvo_rn_delete(key, mask, head), nullptr) << len;
    }
    EXPECT_EQ(tenvo_rn_match(nullptr, head), nullptr);
    EXPECT_EQ(leaves(), 1);
    EXPECT_EQ(match("10.1.1.1"), "10.0.0.0/8");
}

TEST_F(Radix, KeysAndMasksOfOtherLengths)
{
    /*
     * Bytes past a string's length count as zero: a 3-byte key is the
     * network 10.1.0.0, and a mask that claims 255 bytes is read no further
     * than tenvo_max_keylen and then trimmed, so it is the /16 mask.
     */
    uchar shortKey[3] = {3, 10, 1};
    uchar longMask[64] = {255, 255, 255};
    radix_node nodes[2];
    ASSERT_EQ(tenvo_rn_addroute(shortKey, longMask, head, nodes), nodes);
    uchar k[5];
    setKey(k, ip("10.1.200.3"));
    EXPECT_EQ(tenvo_rn_match(k, head), nodes);
    setKey(k, ip("10.2.0.0"));
    EXPECT_EQ(tenvo_rn_match(k, head), nullptr);
    /* the same network written the usual way is the same route */
    EXPECT_EQ(add("10.1.0.0/16"), nullptr);
    EXPECT_EQ(lookup("10.1.0.0", 16), reinterpret_cast<Net *>(nodes));

    /* a key of the full length sits beside the others */
    uchar longKey[40] = {40, 10, 1, 2, 3};
    longKey[39] = 7;
    uchar mask32[5];
    setKey(mask32, 0xffffffffu);
    radix_node longNodes[2];
    ASSERT_EQ(tenvo_rn_addroute(longKey, mask32, head, longNodes), longNodes);
    setKey(k, ip("10.1.2.3"));
    EXPECT_EQ(tenvo_rn_match(k, head), longNodes);
    EXPECT_EQ(tenvo_rn_match(longKey, head), longNodes);

    /* the all-ones key of the full length under a full mask shares the
     * chain of the tree's right end marker, and is still walked */
    uchar onesKey[40], onesMask[40];
    memset(onesKey, 0xff, sizeof(onesKey));
    memset(onesMask, 0xff, sizeof(onesMask));
    onesKey[0] = onesMask[0] = 40;
    radix_node onesNodes[2];
    ASSERT_EQ(tenvo_rn_addroute(onesKey, onesMask, head, onesNodes), onesNodes);
    EXPECT_EQ(tenvo_rn_addroute(onesKey, nullptr, head, onesNodes), nullptr);
    EXPECT_EQ(tenvo_rn_match(onesKey, head), onesNodes);
    EXPECT_EQ(leaves(), 3);

    EXPECT_EQ(tenvo_rn_delete(longKey, mask32, head), longNodes);
    EXPECT_EQ(tenvo_rn_delete(shortKey, longMask, head), nodes);
    EXPECT_EQ(tenvo_rn_delete(onesKey, onesMask, head), onesNodes);
    EXPECT_EQ(leaves(), 0);
}

TEST_F(Radix, InitHeadKeepsAnExistingHead)
{
    ASSERT_NE(add("10.0.0.0/8"), nullptr);
    radix_node_head *before = head;
    EXPECT_EQ(tenvo_rn_inithead(&head, 8), 1);
    EXPECT_EQ(head, before);
    EXPECT_EQ(match("10.1.1.1"), "10.0.0.0/8");
    EXPECT_EQ(head->rnh_matchaddr, tenvo_rn_match);
    EXPECT_EQ(head->rnh_addpkt, nullptr);
}

TEST(RadixInit, RequiresTheKeyLength)
{
    int saved = tenvo_max_keylen;
    tenvo_max_keylen = 0;
    testing::internal::CaptureStderr();
    tenvo_rn_init();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tenvo_rn_init: radix functions require tenvo_max_keylen be set\n");
    tenvo_max_keylen = saved;
}

namespace {

/* Addresses from a few clustered values, so that prefixes nest and collide. */
uint32_t
clusteredAddress(std::mt19937 &rng)
{
    static const uint32_t a[] = {0, 10, 11, 192, 255};
    static const uint32_t b[] = {0, 1, 2, 128, 168, 255};
    static const uint32_t c[] = {0, 1, 3, 64, 128, 255};
    return a[rng() % 5] << 24 | b[rng() % 6] << 16 | c[rng() % 6] << 8 | c[rng() % 6];
}

/* The most specific length among the live networks covering the address. */
int
bestLength(const std::vector<Net *> &live, uint32_t q)
{
    int best = -1;
    for (Net *n : live)
        if (((q ^ n->addr) & maskBits(n->len)) == 0 && n->len > best)
            best = n->len;
    return best;
}

} // namespace

TEST_F(Radix, RandomRoutesAgreeWithAFullScan)
{
    std::mt19937 rng(1234567);
    std::vector<Net *> live;
    testing::internal::CaptureStderr();
    for (int step = 0; step < 6000; ++step) {
        int op = static_cast<int>(rng() % 10);
        if (op < 4) {
            int len = static_cast<int>(rng() % 33);
            uint32_t a = clusteredAddress(rng) & maskBits(len);
            Net *n = make(a, len);
            bool present = false;
            for (Net *l : live)
                present |= l->addr == a && l->len == len;
            radix_node *rn = tenvo_rn_addroute(n->key, n->mask, head, n->nodes);
            ASSERT_EQ(rn == nullptr, present) << text(a, len);
            if (rn)
                live.push_back(n);
        } else if (op < 6 && !live.empty()) {
            size_t i = rng() % live.size();
            Net *n = live[i];
            ASSERT_EQ(tenvo_rn_lookup(n->key, n->mask, head), n->nodes) << text(n->addr, n->len);
            ASSERT_EQ(tenvo_rn_delete(n->key, n->mask, head), n->nodes) << text(n->addr, n->len);
            live.erase(live.begin() + i);
        } else {
            uint32_t q = clusteredAddress(rng) ^ (rng() % 4 ? 0 : 1u << (rng() % 32));
            uchar k[5];
            setKey(k, q);
            radix_node *rn = tenvo_rn_match(k, head);
            int best = bestLength(live, q);
            if (best < 0) {
                ASSERT_EQ(rn, nullptr) << text(q, 32);
            } else {
                ASSERT_NE(rn, nullptr) << text(q, 32) << " expected /" << best;
                Net *n = netOf(rn);
                ASSERT_EQ(n->len, best) << text(q, 32) << " gave " << text(n->addr, n->len);
                ASSERT_EQ((q ^ n->addr) & maskBits(n->len), 0u);
            }
        }
        if (step % 500 == 0) {
            ASSERT_EQ(leaves(), static_cast<int>(live.size()));
        }
    }
    /* the walk goes in key order */
    std::vector<uint32_t> keys;
    tenvo_rn_walktree(head, [](radix_node *rn, void *w) {
        static_cast<std::vector<uint32_t> *>(w)->push_back(netOf(rn)->addr);
        return 0;
    }, &keys);
    EXPECT_EQ(keys.size(), live.size());
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(Radix, UnmaskedRoutesFromAnAnswerAreMatchedAndFreed)
{
    /* answers from outside may give addresses with bits past the prefix
     * length set, and one network written several ways */
    std::mt19937 rng(7654321);
    std::vector<Net *> live;
    for (int i = 0; i < 1500; ++i) {
        int len = 1 + static_cast<int>(rng() % 32);
        Net *n = make(clusteredAddress(rng), len);
        if (tenvo_rn_lookup(n->key, n->mask, head) != nullptr)
            continue;
        testing::internal::CaptureStderr();
        radix_node *rn = tenvo_rn_addroute(n->key, n->mask, head, n->nodes);
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(rn, n->nodes) << text(n->addr, n->len);
        EXPECT_EQ(err, "");
        live.push_back(n);
    }
    for (int i = 0; i < 3000; ++i) {
        uint32_t q = clusteredAddress(rng);
        uchar k[5];
        setKey(k, q);
        radix_node *rn = tenvo_rn_match(k, head);
        int best = bestLength(live, q);
        if (best < 0) {
            ASSERT_EQ(rn, nullptr) << text(q, 32);
        } else {
            ASSERT_NE(rn, nullptr) << text(q, 32) << " expected /" << best;
            Net *n = netOf(rn);
            EXPECT_EQ(n->len, best) << text(q, 32) << " gave " << text(n->addr, n->len);
            EXPECT_EQ((q ^ n->addr) & maskBits(n->len), 0u);
        }
    }
    /* freeing them all from a walk, as the address lists do before a reread */
    struct State {
        radix_node_head *head;
        int deleted;
    } st{head, 0};
    testing::internal::CaptureStderr();
    tenvo_rn_walktree(head, [](radix_node *rn, void *w) {
        State *s = static_cast<State *>(w);
        Net *n = netOf(rn);
        EXPECT_EQ(tenvo_rn_delete(n->key, n->mask, s->head), rn) << text(n->addr, n->len);
        ++s->deleted;
        return 0;
    }, &st);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(st.deleted, static_cast<int>(live.size()));
    EXPECT_EQ(leaves(), 0);
}
