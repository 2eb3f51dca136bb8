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

#include "cbdata.h"
#include "debug.h"
#include "dns_internal.h"
#include "ipcache.h"
#include "rfc1035.h"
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

} // namespace dnscache

#endif
