/* The IP cache and the reverse-lookup cache on top of the real resolver and
 * codec, against a name server the test plays on loopback: what the wire
 * carries is what the caches keep. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dns_fixture.h"
#include "fqdncache.h"
#include "ipcache.h"

namespace {

struct in_addr
inaddr(const char *ip)
{
    struct in_addr in;
    inet_aton(ip, &in);
    return in;
}

// What a callback saw. The error text is copied during the call because dns_error_message is a
// global that a later lookup may change.
struct Result {
    int calls = 0;
    bool failed = false;
    std::vector<std::string> values;
    std::string error;
};

void
onAddrs(const ipcache_addrs *ia, void *data)
{
    // Two steps: the callback data is the cbdata holder made by holder(), and its data field
    // points at the test's Result.
    Result *r = static_cast<Result *>(static_cast<generic_cbdata *>(data)->data);
    r->calls++;
    r->failed = ia == nullptr;
    r->error = dns_error_message ? dns_error_message : "";
    // A null ia means failure and skips the loop. inet_ntoa reuses one static buffer, so each
    // address is copied into a string before the next call.
    for (int k = 0; ia && k < ia->count; k++)
        r->values.push_back(inet_ntoa(ia->in_addrs[k]));
}

void
onName(const char *name, void *data)
{
    Result *r = static_cast<Result *>(static_cast<generic_cbdata *>(data)->data);
    r->calls++;
    r->failed = name == nullptr;
    r->error = dns_error_message ? dns_error_message : "";
    if (name)
        r->values.push_back(name);
}

class DnsCaches : public OnBothLoops<DnsTest>
{
  protected:
    TenvoConfig saved_config;
    int saved_dns_tests = 0;
    std::vector<generic_cbdata *> holders;

    void SetUp() override
    {
        DnsTest::SetUp();
        // The whole structure is copied, so a setting changed by a test needs no restoring of its
        // own.
        saved_config = Config;
        saved_dns_tests = opt_dns_tests;
        opt_dns_tests = 0;
        Config.ipcache_size = 1024;
        Config.ipcache_low = 90;
        Config.ipcache_high = 95;
        Config.fqdncache_size = 1024;
        Config.positive_dns_ttl = 6 * 3600;
        Config.negative_dns_ttl = 60;
        // Connects the caches to the real resolver. The hooks and the size limits are in place
        // before the caches are initialised.
        ipcacheLookupFunc = idnsALookup;
        fqdncacheLookupFunc = idnsPTRLookup;
        ipcache_init();
        fqdncache_init();
    }

    void TearDown() override
    {
        // The Result objects were locals of the test body and are gone by now, so the holders
        // pointing at them are released before the caches are.
        for (generic_cbdata *g : holders)
            cbdataFree(g);
        holders.clear();
        ipcacheFreeMemory();
        fqdncacheFreeMemory();
        opt_dns_tests = saved_dns_tests;
        dns_error_message = nullptr;
        DnsTest::TearDown();
        // Put back last, so that the base teardown still runs with the settings the test used.
        Config = saved_config;
    }

    // The fixture owns the holder and frees it in TearDown. The Result stays the test's own and
    // must live as long as a callback may come.
    void *holder(Result &r)
    {
        generic_cbdata *g = cbdataAlloc(generic_cbdata);
        g->data = &r;
        holders.push_back(g);
        return g;
    }
};

TEST_P(DnsCaches, AddressAnswerFromTheWireIsCachedWithItsTtl)
{
    FakeNameserver ns("127.0.0.1");
    ASSERT_GE(ns.udp, 0);
    ns.answer = [](const SeenQuery &q) {
        DnsWire an;
        // Three answer records, matching the count of 3 below: the alias and two addresses under
        // the alias's target. Only the addresses should reach the caller, and the lowest of the
        // TTLs 300, 600 and 120 should decide the life.
        an.cname(q.name, 300, "real.example.test").a("real.example.test", 600, "192.0.2.10").a("real.example.test", 120, "192.0.2.11");
        return std::vector<Bytes>{replyTo(q, 0x8180, 3, an)};
    };
    fakes = {&ns};
    start({&ns});
    Result r;
    ipcache_nbgethostbyname("www.example.test", onAddrs, holder(r));
    ASSERT_TRUE(pump([&] { return r.calls > 0; }));
    ASSERT_EQ(ns.seen.size(), 1u);
    EXPECT_EQ(ns.seen[0].name, "www.example.test");
    EXPECT_FALSE(r.failed);
    EXPECT_EQ(r.values, (std::vector<std::string>{"192.0.2.10", "192.0.2.11"}));

    Result again;
    ipcache_nbgethostbyname("www.example.test", onAddrs, holder(again));
    // No pump comes before this check, so the callback must have run inside the call.
    EXPECT_EQ(again.calls, 1) << "a hit answers at once";
    EXPECT_EQ(ns.seen.size(), 1u);
    time_t now = tenvo_curtime;
    // The entry was stored at or before now, so 120 seconds on its life is over, while the 300 and
    // 600 second records alone would still hold. The clock is put back afterwards.
    tenvo_curtime = now + 120;
    EXPECT_EQ(ipcache_gethostbyname("www.example.test", 0), nullptr) << "the 120 s record bounds the life";
    tenvo_curtime = now;
}

TEST_P(DnsCaches, NameErrorBecomesANegativeEntry)
{
    FakeNameserver ns("127.0.0.1");
    ASSERT_GE(ns.udp, 0);
    // 0x8183 is a response with RD and RA set and code 3, name error, in the low four bits. It
    // carries no answer records.
    ns.answer = [](const SeenQuery &q) { return std::vector<Bytes>{replyTo(q, 0x8183, 0)}; };
    fakes = {&ns};
    start({&ns});
    Result r;
    ipcache_nbgethostbyname("nx.example.test", onAddrs, holder(r));
    ASSERT_TRUE(pump([&] { return r.calls > 0; }));
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.error, "Name Error: The domain name does not exist.");
    // This call returns its result directly, so a null here together with the stored text shows
    // that the failure was cached.
    EXPECT_EQ(ipcache_gethostbyname("nx.example.test", 0), nullptr);
    ASSERT_NE(dns_error_message, nullptr);
    EXPECT_STREQ(dns_error_message, "Name Error: The domain name does not exist.");
}

TEST_P(DnsCaches, OverlongNameNeverReachesTheServer)
{
    FakeNameserver ns("127.0.0.1");
    ASSERT_GE(ns.udp, 0);
    fakes = {&ns};
    start({&ns});
    std::string name;
    // Five times 61 characters plus "test" is 309, over the 253 a name may have. Each label has
    // only 60 of its permitted 63, so the total length alone is the reason for refusal.
    for (int k = 0; k < 5; k++)
        name += std::string(60, 'a' + k) + ".";
    name += "test";  /* 309 characters */
    Result r;
    ipcache_nbgethostbyname(name.c_str(), onAddrs, holder(r));
    EXPECT_EQ(r.calls, 1);
    EXPECT_TRUE(r.failed);
    // The condition never holds, so the loop simply runs for 0.2 seconds and gives a stray query
    // time to arrive.
    pump([] { return false; }, 0.2);
    EXPECT_TRUE(ns.seen.empty());
}

TEST_P(DnsCaches, PtrAnswersWithControlCharactersFail)
{
    FakeNameserver ns("127.0.0.1");
    ASSERT_GE(ns.udp, 0);
    ns.answer = [](const SeenQuery &q) {
        DnsWire an;
        if (q.name == "1.2.0.192.in-addr.arpa")
            an.ptr(q.name, 300, "good-host.example.test");
        else
            an.ptr(q.name, 300, "evil\r\nX-Injected:\t1.example.test");
        return std::vector<Bytes>{replyTo(q, 0x8180, 1, an)};
    };
    fakes = {&ns};
    start({&ns});
    Result good, evil;
    fqdncache_nbgethostbyaddr(inaddr("192.0.2.1"), onName, holder(good));
    fqdncache_nbgethostbyaddr(inaddr("192.0.2.2"), onName, holder(evil));
    ASSERT_TRUE(pump([&] { return good.calls > 0 && evil.calls > 0; }));
    ASSERT_EQ(ns.seen.size(), 2u);
    EXPECT_EQ(ns.seen[0].type, 12u);
    EXPECT_EQ(good.values, std::vector<std::string>{"good-host.example.test"});
    // The reply itself is well formed and of the right type. The name with CR, LF and tab is
    // dropped, which leaves the same error as a reply without any PTR.
    EXPECT_TRUE(evil.failed);
    EXPECT_EQ(evil.error, "No PTR record");
    EXPECT_STREQ(fqdncache_gethostbyaddr(inaddr("192.0.2.1"), 0), "good-host.example.test");
    EXPECT_EQ(fqdncache_gethostbyaddr(inaddr("192.0.2.2"), 0), nullptr);
}

RUN_ON_BOTH_LOOPS(DnsCaches);

} // namespace
