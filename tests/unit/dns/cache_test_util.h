/*
 * Shared pieces of the IP-cache and reverse-lookup-cache tests: answers
 * built by hand as the resolver would hand them over, a recorder that
 * stands in for the resolver, and callers with callback data.
 */
#ifndef TENVO_TEST_DNS_CACHE_TEST_UTIL_H
#define TENVO_TEST_DNS_CACHE_TEST_UTIL_H

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <deque>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "cache_cf.h"
#include "cbdata.h"
#include "debug.h"
#include "dns_internal.h"
#include "event.h"
#include "fqdncache.h"
#include "globals.h"
#include "ipcache.h"
#include "mem.h"
#include "rfc1035.h"
#include "store_test_util.h"
#include "tools.h"
#include "test_files.h"
#include "util.h"

/* In a namespace of their own: the resolver's tests in this executable have
 * helpers of the same names. */
namespace dnscache {

/* An answer section, with the record data kept alive beside it. */
class Answer
{
  public:
    Answer &a(const char *ip, unsigned int ttl, unsigned short cls = RFC1035_CLASS_IN)
    {
        struct in_addr in;
        inet_pton(AF_INET, ip, &in);
        return raw(RFC1035_TYPE_A, cls, ttl, std::string((const char *)&in, 4));
    }
    Answer &cname(unsigned int ttl, const char *target = "alias.example.test")
    {
        return raw(RFC1035_TYPE_CNAME, RFC1035_CLASS_IN, ttl, target);
    }
    /* As the decoder gives it: text in a 256-byte buffer, length + 1. */
    Answer &ptr(const std::string &name, unsigned int ttl, unsigned short cls = RFC1035_CLASS_IN)
    {
        rfc1035_rr rr{};
        xstrncpy(rr.name, "4.3.2.1.in-addr.arpa", sizeof(rr.name));
        rr.type = RFC1035_TYPE_PTR;
        rr._class = cls;
        rr.ttl = ttl;
        storage.emplace_back(RFC1035_MAXHOSTNAMESZ, '\0');
        memcpy(storage.back().data(), name.data(), std::min(name.size(), (size_t)RFC1035_MAXHOSTNAMESZ - 1));
        rr.rdlength = name.empty() ? 0 : (unsigned short)(strlen(storage.back().data()) + 1);
        rr.rdata = storage.back().data();
        records.push_back(rr);
        return *this;
    }
    Answer &raw(unsigned short type, unsigned short cls, unsigned int ttl, const std::string &data)
    {
        rfc1035_rr rr{};
        xstrncpy(rr.name, "host.example.test", sizeof(rr.name));
        rr.type = type;
        rr._class = cls;
        rr.ttl = ttl;
        storage.emplace_back(data.begin(), data.end());
        storage.back().push_back('\0');
        rr.rdlength = (unsigned short)data.size();
        rr.rdata = storage.back().data();
        records.push_back(rr);
        return *this;
    }
    rfc1035_rr *rr() { return records.empty() ? nullptr : records.data(); }
    int count() const { return (int)records.size(); }

  private:
    std::vector<rfc1035_rr> records;
    std::deque<std::vector<char>> storage;
};

/* One lookup a cache handed to the resolver, waiting for its answer. */
struct PendingLookup {
    std::string name;  /* the name, or the dotted address of a PTR lookup */
    IDNSCB *callback;
    void *data;
    bool answered = false;

    void answer(Answer &a)
    {
        ASSERT_FALSE(answered);
        answered = true;
        callback(data, a.rr(), a.count(), nullptr);
    }
    void fail(int count, const char *error)
    {
        ASSERT_FALSE(answered);
        answered = true;
        callback(data, nullptr, count, error);
    }
};

/* What the resolver was asked, in order.  A deque: answering may add more. */
inline std::deque<PendingLookup> &
lookups()
{
    static std::deque<PendingLookup> list;
    return list;
}

inline void
recordALookup(const char *name, IDNSCB *callback, void *data)
{
    lookups().push_back({name, callback, data});
}

inline void
recordPTRLookup(struct in_addr addr, IDNSCB *callback, void *data)
{
    lookups().push_back({inet_ntoa(addr), callback, data});
}

/* Answers every lookup still waiting, so that no entry is left pending. */
inline void
timeOutPendingLookups()
{
    for (size_t k = 0; k < lookups().size(); k++) {
        if (!lookups()[k].answered)
            lookups()[k].fail(-16, "Timeout");
    }
    lookups().clear();
}

/*
 * A caller with real callback data; `during` runs inside the callback, while
 * the cache holds its entry locked.
 */
struct Caller {
    int calls = 0;
    bool got_null = false;
    std::vector<std::string> addrs;  /* the IP cache's list, in order */
    int cur = -1;
    std::string name;                /* the reverse-lookup cache's name */
    std::string error;               /* dns_error_message during the call */
    bool error_null = true;
    std::function<void()> during;
    generic_cbdata *cbdata;

    Caller()
    {
        cbdata = cbdataAlloc(generic_cbdata);
        cbdata->data = this;
    }
    ~Caller()
    {
        if (cbdata)
            cbdataFree(cbdata);
    }
    Caller(const Caller &) = delete;
    Caller &operator=(const Caller &) = delete;

    /* The caller goes away before its answer arrives. */
    void leave() { cbdataFree(cbdata); }

    void noteError()
    {
        error_null = dns_error_message == nullptr;
        error = dns_error_message ? dns_error_message : "";
    }

    static void onAddrs(const ipcache_addrs *ia, void *data)
    {
        Caller *c = (Caller *)((generic_cbdata *)data)->data;
        c->calls++;
        c->got_null = ia == nullptr;
        c->noteError();
        c->addrs.clear();
        if (ia) {
            for (int k = 0; k < ia->count; k++)
                c->addrs.push_back(inet_ntoa(ia->in_addrs[k]));
            c->cur = ia->cur;
        }
        if (c->during)
            c->during();
    }

    static void onName(const char *name, void *data)
    {
        Caller *c = (Caller *)((generic_cbdata *)data)->data;
        c->calls++;
        c->got_null = name == nullptr;
        c->noteError();
        c->name = name ? name : "";
        if (c->during)
            c->during();
    }
};

/* The cache log in a scratch directory, for as long as the capture lives. */
using LogCapture = CacheLogFile;

inline struct in_addr
inaddr(const char *ip)
{
    struct in_addr in;
    inet_pton(AF_INET, ip, &in);
    return in;
}

/* The lines of a report, without their newlines. */
inline std::vector<std::string>
reportLines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos)
            nl = text.size();
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

/*
 * How a test drives each cache.  A key is a host name for the IP cache and
 * a dotted address for the reverse-lookup cache.
 */
struct IpSide {
    static constexpr mem_type pool = MEM_IPCACHE_ENTRY;
    static constexpr const char *counters = "IPcache";
    static constexpr int lookupIfMiss = IP_LOOKUP_IF_MISS;
    static inline int saved_dns_tests = 0;

    static void init()
    {
        saved_dns_tests = opt_dns_tests;
        opt_dns_tests = 0;
        Config.ipcache_size = 1024;
        Config.ipcache_low = 90;
        Config.ipcache_high = 95;
        Config.dns_testnames = nullptr;
        ipcacheLookupFunc = recordALookup;
        ipcache_init();
    }
    static void finish()
    {
        ipcacheFreeMemory();
        while (eventFind(ipcache_purgelru, nullptr))
            eventDelete(ipcache_purgelru, nullptr);
        ipcacheLookupFunc = idnsALookup;
        opt_dns_tests = saved_dns_tests;
    }
    static void lookup(const char *name, Caller &c) { ipcache_nbgethostbyname(name, Caller::onAddrs, c.cbdata); }
    /* A cache-only lookup that finds a positive answer. */
    static bool hit(const char *name, int flags) { return ipcache_gethostbyname(name, flags) != nullptr; }
    static void report(StoreEntry *e) { stat_ipcache_get(e); }
};

struct FqdnSide {
    static constexpr mem_type pool = MEM_FQDNCACHE_ENTRY;
    static constexpr const char *counters = "FQDNcache";
    static constexpr int lookupIfMiss = FQDN_LOOKUP_IF_MISS;

    static void init()
    {
        Config.fqdncache_size = 1024;
        Config.log_fqdn = 0;
        fqdncacheLookupFunc = recordPTRLookup;
        fqdncache_init();
    }
    static void finish()
    {
        fqdncacheFreeMemory();
        while (eventFind(fqdncache_purgelru, nullptr))
            eventDelete(fqdncache_purgelru, nullptr);
        fqdncacheLookupFunc = idnsPTRLookup;
    }
    static void lookup(const char *ip, Caller &c) { fqdncache_nbgethostbyaddr(inaddr(ip), Caller::onName, c.cbdata); }
    static bool hit(const char *ip, int flags) { return fqdncache_gethostbyaddr(inaddr(ip), flags) != nullptr; }
    static void report(StoreEntry *e) { fqdnStats(e); }
};

/*
 * One cache with the resolver replaced by the recorder; at the end no entry
 * and no callback-data hold may be left.
 */
template <class Side>
class CacheTest : public testing::Test
{
  protected:
    TenvoConfig saved_config;
    time_t now = 0;
    int cbdata_count = 0;

    void SetUp() override
    {
        _db_init(nullptr, "ALL,1");
        memInit();
        cbdataInit();
        eventInit();
        getCurrentTime();
        saved_config = Config;
        Config.positive_dns_ttl = 6 * 3600;
        Config.negative_dns_ttl = 60;
        lookups().clear();
        Side::init();
        now = tenvo_curtime;
        cbdata_count = cbdataCount;
    }

    void TearDown() override
    {
        tenvo_curtime = now;
        timeOutPendingLookups();
        Side::finish();
        EXPECT_EQ(memInUse(Side::pool), 0) << "an entry was left behind";
        EXPECT_EQ(cbdataCount, cbdata_count) << "a callback-data hold was not given back";
        Config = saved_config;
        dns_error_message = nullptr;
    }

    static void lookup(const char *key, Caller &c) { Side::lookup(key, c); }

    /* A miss for key, answered with a. */
    static void resolve(const char *key, Answer &a, Caller &c)
    {
        size_t before = lookups().size();
        lookup(key, c);
        ASSERT_EQ(lookups().size(), before + 1) << key << " did not reach the resolver";
        ASSERT_EQ(lookups().back().name, key);
        lookups().back().answer(a);
    }

    static void resolve(const char *key, Answer &a)
    {
        Caller c;
        resolve(key, a, c);
    }

    /* A hit of either kind: an answer, or a negative entry with its text. */
    static bool cached(const char *key) { return Side::hit(key, 0) || dns_error_message != nullptr; }

    /* The entry still answers one second before its end and is gone at it. */
    void expectLife(const char *key, long life)
    {
        tenvo_curtime = now + life - 1;
        EXPECT_TRUE(cached(key)) << key << " should live " << life << " s";
        tenvo_curtime = now + life;
        EXPECT_FALSE(cached(key)) << key << " should end after " << life << " s";
        tenvo_curtime = now;
    }

    static std::string report()
    {
        ReportEntry e;
        Side::report(e.get());
        return e.text();
    }
};

} // namespace dnscache

#endif
