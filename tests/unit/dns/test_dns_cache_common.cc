/* What the IP cache and the reverse-lookup cache do alike, each case run
 * against both: failed lookups become negative entries that keep their
 * text, and a caller that left before its answer is not called. */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cache_test_util.h"

namespace {

using namespace dnscache;

// One way for a lookup to fail. The answer function plays the resolver's part on the pending
// lookup, and error is the text that the caller, the negative entry and dns_error_message must all
// show afterwards.
struct Failure {
    const char *what;
    std::function<void(PendingLookup &)> answer;
    const char *error;
};

/* The failures of every cache, then those of its own kind of record. */
std::vector<Failure>
failures(std::vector<Failure> own)
{
    std::vector<Failure> all = {
        {"timeout", [](PendingLookup &q) { q.fail(-16, "Timeout"); }, "Timeout"},
        {"empty answer", [](PendingLookup &q) { Answer a; q.answer(a); }, "No DNS records"},
    };
    // Both callers pass three cases of their own, so each cache runs 2 + 3 = 5. The hit count at
    // the end of the failure test rests on that sum.
    all.insert(all.end(), own.begin(), own.end());
    return all;
}

struct IpCases : IpSide {
    static constexpr const char *name = "IpCache";
    static constexpr const char *key = "nx.example.test";
    static constexpr const char *answer_text = "10.0.0.1";
    static void positive(Answer &a) { a.a("10.0.0.1", 300); }
    // Anything but exactly one address yields a text that can't equal answer_text, so a wrong
    // count fails the comparison instead of indexing an empty vector.
    static std::string delivered(const Caller &c) { return c.addrs.size() == 1 ? c.addrs[0] : "(not one address)"; }
    static std::vector<Failure> failures()
    {
        // The leading :: is needed because the member of the same name hides the free function
        // here.
        return ::failures({
            {"name error", [](PendingLookup &q) { q.fail(-3, "Name Error: The domain name does not exist."); },
             "Name Error: The domain name does not exist."},
            {"only a CNAME", [](PendingLookup &q) { Answer a; a.cname(300); q.answer(a); }, "No Address records"},
            {"A of 16 bytes", [](PendingLookup &q) {
                 // An IPv4 address takes 4 bytes, so this record has the right type and class but
                 // a length that can't be an A record. It must count as no address at all.
                 Answer a;
                 a.raw(RFC1035_TYPE_A, RFC1035_CLASS_IN, 300, std::string(16, '\1'));
                 q.answer(a);
             }, "No Address records"},
        });
    }
};

struct FqdnCases : FqdnSide {
    static constexpr const char *name = "FqdnCache";
    static constexpr const char *key = "192.0.2.5";
    static constexpr const char *answer_text = "seven.example.test";
    static void positive(Answer &a) { a.ptr("seven.example.test", 300); }
    static std::string delivered(const Caller &c) { return c.name; }
    static std::vector<Failure> failures()
    {
        // The second case holds a valid A record, which is still no answer to a reverse lookup.
        // The third has a PTR whose class is 3 instead of IN, so the type alone must not be
        // enough.
        return ::failures({
            {"server failure", [](PendingLookup &q) { q.fail(-2, "Server Failure: The name server was unable to process this query."); },
             "Server Failure: The name server was unable to process this query."},
            {"no PTR", [](PendingLookup &q) { Answer a; a.cname(300).a("10.0.0.1", 300); q.answer(a); }, "No PTR record"},
            {"PTR of another class", [](PendingLookup &q) { Answer a; a.ptr("ch.example.test", 300, 3); q.answer(a); }, "No PTR record"},
        });
    }
};

template <class T>
using BothCaches = CacheTest<T>;

// Names the typed tests after the cache, where gtest would otherwise number them.
struct CacheName {
    template <class T>
    static std::string GetName(int) { return T::name; }
};

using Caches = testing::Types<IpCases, FqdnCases>;
TYPED_TEST_SUITE(BothCaches, Caches, CacheName);

TYPED_TEST(BothCaches, FailedLookupsBecomeNegativeEntries)
{
    const char *key = TypeParam::key;
    Config.negative_dns_ttl = 120;
    for (const Failure &tc : TypeParam::failures()) {
        SCOPED_TRACE(tc.what);
        Caller c;
        this->lookup(key, c);
        // All cases share one key, so the previous case's entry must no longer answer by now, or
        // no lookup would start. It is an assertion because back() on an empty list is undefined.
        ASSERT_EQ(lookups().size(), 1u);
        tc.answer(lookups().back());
        // Emptied so that any lookup found further down was started by a repeated request.
        lookups().clear();
        EXPECT_EQ(c.calls, 1);
        EXPECT_TRUE(c.got_null);
        EXPECT_EQ(c.error, tc.error);

        /* the next caller is answered from the negative entry, with the text */
        Caller again;
        this->lookup(key, again);
        EXPECT_TRUE(lookups().empty());
        EXPECT_EQ(again.calls, 1);
        EXPECT_TRUE(again.got_null);
        EXPECT_EQ(again.error, tc.error);
        // Asked with the flag that permits a lookup on a miss: the negative entry has to count as
        // found, or a new lookup would show up below.
        EXPECT_FALSE(TypeParam::hit(key, TypeParam::lookupIfMiss));
        ASSERT_NE(dns_error_message, nullptr);
        EXPECT_STREQ(dns_error_message, tc.error);
        EXPECT_TRUE(lookups().empty()) << "a negative hit starts no lookup";
        this->expectLife(key, 120);
    }
    /* per case: the second caller, the cache-only lookup, the life check */
    std::string line = std::string(TypeParam::counters) + " Negative Hits: 15\n";
    // 5 cases times 3 hits make 15. A case added to one cache's list changes the number for that
    // cache only.
    EXPECT_NE(this->report().find(line), std::string::npos) << this->report();
}

TYPED_TEST(BothCaches, CallerThatLeftIsNotCalled)
{
    const char *key = TypeParam::key;
    Caller gone;
    this->lookup(key, gone);
    // Leaves between the question and the answer, so the cache still holds the request when the
    // answer arrives.
    gone.leave();
    Answer a;
    TypeParam::positive(a);
    lookups().back().answer(a);
    EXPECT_EQ(gone.calls, 0);
    // The answer is kept although nobody was waiting for it, and the next caller gets it without a
    // second lookup.
    EXPECT_TRUE(this->cached(key));
    Caller next;
    this->lookup(key, next);
    EXPECT_EQ(next.calls, 1);
    EXPECT_EQ(TypeParam::delivered(next), TypeParam::answer_text);
}

} // namespace
