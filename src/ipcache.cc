/*
 * Caches the IPv4 addresses of host names, keeping failed lookups as negative entries with an
 * error text. A name that is neither numeric nor cached goes to ipcacheLookupFunc, and
 * ipcacheParse, the hook given to the shared DnsCache template, turns the reply's records into the
 * entry's address list. Callers that connect report back by name through the mark and cycle
 * functions, which steer the list's current index away from bad addresses. The table, LRU list,
 * counters and size marks live in the template and are reached here through references.
 * ipcache_init has to run before numeric names, hosts entries or the statistics page can be
 * served.
 */
#include "ipcache.h"

#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>

#include "cache_manager.h"
#include "debug.h"
#include "dns_cache_impl.h"
#include "event.h"
#include "globals.h"
#include "hash.h"
#include "list.h"
#include "mem.h"
#include "store_report.h"
#include "tools.h"
#include "util.h"

/* One host name: the table link comes first, as the hash table requires. */
struct ipcache_entry {
    hash_link hash; /* key: the owned host name */
    time_t lastref;
    // Absolute time, compared with tenvo_curtime; invalidating an entry just moves this to the
    // present.
    time_t expires;
    // in_addrs and bad_mask are parallel heap arrays of count elements, owned by the entry;
    // badcount is the number of set marks in bad_mask.
    ipcache_addrs addrs;
    IPH *handler;
    void *handlerData;
    // Owned copy of the failure text; ipcacheParse leaves it null when it stored addresses.
    char *error_message;
    struct timeval request_time;
    dlink_node lru;
    unsigned short locks;
    struct {
        // Set when the last reply gave no usable address; count is 0 then.
        unsigned int negcached : 1;
        unsigned int fromhosts : 1;
    } flags;
};

// Reason for a null answer, set before the handler runs so that the handler can read it; cleared
// for a numeric name.
const char *dns_error_message = nullptr;

IpcacheLookupFunc *ipcacheLookupFunc = idnsALookup;

// Declared ahead because the hooks below need its address as a constant, while its body needs
// IpCache, which is built from those hooks.
static void ipcacheParse(ipcache_entry *i, const rfc1035_rr *answers, int nr, const char *error_message);

struct IpcacheHooks {
    using Entry = ipcache_entry;
    static constexpr int section = 14;
    static constexpr mem_type pool = MEM_IPCACHE_ENTRY;
    static const ipcache_addrs *answer(const ipcache_entry *i) { return &i->addrs; }
    // True until a reply has been parsed: ipcacheParse leaves either at least one address or the
    // negative flag.
    static bool lacksAnswer(const ipcache_entry *i) { return i->addrs.count == 0 && !i->flags.negcached; }
    static void freeAnswer(ipcache_entry *i)
    {
        xfree(i->addrs.in_addrs);
        xfree(i->addrs.bad_mask);
    }
    static void noteRelease(const ipcache_entry *i)
    {
        debug(14, 3) ("ipcacheRelease: Releasing entry for '%s'\n", (const char *)i->hash.key);
    }
    static constexpr auto parse = ipcacheParse;
};

/* ipcacheLockEntry, ipcacheUnlockEntry, ipcacheRelease, ipcacheAddEntry, ipcacheCallback,
 * ipcacheHandleReply and the purge, shared with the reverse-lookup cache. */
using IpCache = DnsCache<IpcacheHooks>;

// References, not copies: an assignment here changes the template's own static members.
static hash_table *&ip_table = IpCache::table;
static dlink_list &lru_list = IpCache::lru_list;
static DnsCacheStats &IpcacheStats = IpCache::stats;
static long &ipcache_low = IpCache::low;
static long &ipcache_high = IpCache::high;
// One-element answer shared by all numeric names. Its arrays are allocated in ipcache_init, and
// the next numeric name overwrites it.
static ipcache_addrs static_addrs;

/*
 * The longest name that fits the 255 bytes of a name on the wire; longer
 * ones would be cut by the resolver and the answer for another name cached
 * under this one.
 */
#define IPCACHE_MAX_NAME_LEN 253

// Works in two passes: the first counts the usable A records to size the arrays, the second copies
// them and works out the TTL. The entry is made negative at the start and turned positive once an
// address is certain, so each early return leaves a complete negative entry with its error text.
static void
ipcacheParse(ipcache_entry *i, const rfc1035_rr *answers, int nr, const char *error_message)
{
    const char *name = (const char *)i->hash.key;
    i->flags.negcached = 1;
    i->expires = tenvo_curtime + Config.negative_dns_ttl;
    // A refreshed entry may still hold the previous answer, so its arrays and text are released
    // and nulled before anything new is stored.
    xfree(i->addrs.in_addrs);
    i->addrs.in_addrs = nullptr;
    xfree(i->addrs.bad_mask);
    i->addrs.bad_mask = nullptr;
    xfree(i->error_message);
    i->error_message = nullptr;
    i->addrs.count = 0;
    i->addrs.cur = 0;
    i->addrs.badcount = 0;
    if (nr < 0) {
        debug(14, 3) ("ipcacheParse: Lookup failed '%s' for '%s'\n",
                      error_message ? error_message : "", name);
        i->error_message = xstrdup(error_message ? error_message : "Unknown DNS error");
        return;
    }
    if (nr == 0 || answers == nullptr) {
        debug(14, 3) ("ipcacheParse: No DNS records in response to '%s'\n", name);
        i->error_message = xstrdup("No DNS records");
        return;
    }
    int na = 0;
    for (int k = 0; k < nr; k++) {
        // This test and the length test below must match those of the copying loop, or the arrays
        // would be sized for a different set of records.
        if (answers[k].type != RFC1035_TYPE_A || answers[k]._class != RFC1035_CLASS_IN)
            continue;
        if (answers[k].rdlength != 4 || answers[k].rdata == nullptr) {
            debug(14, 1) ("ipcacheParse: Invalid IP address in response to '%s'\n", name);
            continue;
        }
        na++;
    }
    if (na == 0) {
        debug(14, 1) ("ipcacheParse: No Address records in response to '%s'\n", name);
        i->error_message = xstrdup("No Address records");
        return;
    }
    // count is an unsigned char: of 300 usable records the first 255 are kept, as 300 itself would
    // wrap to 44.
    if (na > 255)
        na = 255;
    i->flags.negcached = 0;
    i->addrs.in_addrs = (struct in_addr *)xcalloc((size_t)na, sizeof(struct in_addr));
    i->addrs.bad_mask = (unsigned char *)xcalloc((size_t)na, sizeof(unsigned char));
    unsigned int ttl = 0;
    int j = 0;
    for (int k = 0; k < nr; k++) {
        const rfc1035_rr &rr = answers[k];
        if (rr._class != RFC1035_CLASS_IN)
            continue;
        if (rr.type == RFC1035_TYPE_A) {
            if (rr.rdlength != 4 || rr.rdata == nullptr)
                continue;
            if (j < na) {
                // Record data and in_addr are both in network byte order, so the four bytes are
                // copied unswapped.
                memcpy(&i->addrs.in_addrs[j], rr.rdata, 4);
                debug(14, 3) ("ipcacheParse: #%d %s\n", j, inet_ntoa(i->addrs.in_addrs[j]));
                j++;
            }
        } else if (rr.type != RFC1035_TYPE_CNAME) {
            continue;
        }
        // CNAME records count here as well, so an alias that expires early shortens the life of
        // the addresses behind it. ttl starts at 0, meaning none seen: TTLs of 300, 60 and 120
        // give 300, then 60, and stay at 60.
        if (ttl == 0 || ttl > rr.ttl)
            ttl = rr.ttl;
    }
    i->addrs.count = (unsigned char)j;
    i->addrs.cur = 0;
    IpCache::setLife(i, ttl);
}

// Answers through the handler, which runs before this returns for an invalid or numeric name. Null
// means failure, with the reason in dns_error_message. Numeric names are settled before the cache
// is consulted, so they never get an entry here.
void
ipcache_nbgethostbyname(const char *name, IPH *handler, void *handlerData)
{
    tassert(handler != nullptr);
    debug(14, 4) ("ipcache_nbgethostbyname: Name '%s'.\n", name ? name : "");
    IpcacheStats.requests++;
    if (name == nullptr || name[0] == '\0') {
        debug(14, 4) ("ipcache_nbgethostbyname: Invalid name!\n");
        dns_error_message = "Invalid hostname";
        handler(nullptr, handlerData);
        return;
    }
    const ipcache_addrs *addrs = ipcacheCheckNumeric(name);
    if (addrs != nullptr) {
        dns_error_message = nullptr;
        handler(addrs, handlerData);
        return;
    }
    if (IpCache::deliverCached("ipcache_nbgethostbyname", name, handler, handlerData))
        return;
    // A closing dot marks the root and is left out of the length: "example.com." counts as 11, not
    // 12. The name itself is passed on unchanged. The index is valid because empty names were
    // turned away above.
    size_t len = strlen(name);
    if (name[len - 1] == '.')
        len--;
    if (len > IPCACHE_MAX_NAME_LEN) {
        debug(14, 2) ("ipcache_nbgethostbyname: Name too long (%zu characters)\n", len);
        dns_error_message = "Invalid hostname";
        handler(nullptr, handlerData);
        return;
    }
    // Arguments are evaluated before the call, so startLookup has recorded the handler by the time
    // the resolver can answer, even if it answers at once. Its result is the callback data that
    // handleReply gets back.
    ipcacheLookupFunc(name, IpCache::handleReply, IpCache::startLookup(name, handler, handlerData));
}

// Stands in where a lookup is started just to fill the cache, since ipcache_nbgethostbyname
// insists on a handler.
static void
ipcache_dummy_handler(const ipcache_addrs *, void *)
{
}

// Does not wait for the resolver: null means a negative entry or a miss, and with
// IP_LOOKUP_IF_MISS a miss also starts a lookup whose result a later call can find. The returned
// list belongs to the cache entry or to static_addrs, so the caller must not free it.
const ipcache_addrs *
ipcache_gethostbyname(const char *name, int flags)
{
    tassert_or_return_val(name != nullptr, nullptr);
    debug(14, 3) ("ipcache_gethostbyname: '%s', flags=%x\n", name, (unsigned int)flags);
    IpcacheStats.requests++;
    const ipcache_entry *i = IpCache::cachedHit(name);
    if (i != nullptr)
        return i->flags.negcached ? nullptr : &i->addrs;
    const ipcache_addrs *addrs = ipcacheCheckNumeric(name);
    if (addrs != nullptr)
        return addrs;
    IpcacheStats.misses++;
    if (flags & IP_LOOKUP_IF_MISS)
        ipcache_nbgethostbyname(name, ipcache_dummy_handler, nullptr);
    return nullptr;
}

// Returns the shared static_addrs for a dotted address, or null for anything else. The fields are
// reset on each call so that a mark or index left by an earlier user does not carry over.
const ipcache_addrs *
ipcacheCheckNumeric(const char *name)
{
    struct in_addr ip;
    if (!safe_inet_addr(name, &ip))
        return nullptr;
    static_addrs.count = 1;
    static_addrs.cur = 0;
    static_addrs.badcount = 0;
    static_addrs.in_addrs[0] = ip;
    static_addrs.bad_mask[0] = 0;
    return &static_addrs;
}

// The entry stays in the table with its addresses intact, so pointers to the list are not broken
// by this call.
void
ipcacheInvalidate(const char *name)
{
    ipcache_entry *i = IpCache::get(name);
    if (i == nullptr)
        return;
    i->expires = tenvo_curtime;
}

// Forgets a failure early but leaves a name that has addresses at its normal lifetime.
void
ipcacheInvalidateNegative(const char *name)
{
    ipcache_entry *i = IpCache::get(name);
    if (i == nullptr || !i->flags.negcached)
        return;
    i->expires = tenvo_curtime;
}

// Moves cur to the next address not marked bad, wrapping at the end. With three addresses, cur at
// 2 and address 0 bad, it tries 0 and settles on 1. A caller holding the list passes it as ia, and
// name then serves the log alone; with a null ia the list is looked up by name.
void
ipcacheCycleAddr(const char *name, ipcache_addrs *ia)
{
    if (ia == nullptr) {
        ipcache_entry *i = IpCache::get(name);
        if (i == nullptr || i->flags.negcached)
            return;
        ia = &i->addrs;
    }
    if (ia->count == 0)
        return;
    int k;
    // Makes count steps starting after cur, so the current address is tried last and is kept if it
    // is the sole good one. Running through to k == count means that no good address was found.
    for (k = 0; k < ia->count; k++) {
        if (++ia->cur == ia->count)
            ia->cur = 0;
        if (!ia->bad_mask[ia->cur])
            break;
    }
    if (k == ia->count) {
        /* every address is bad: try them all again */
        for (k = 0; k < ia->count; k++)
            ia->bad_mask[k] = 0;
        ia->badcount = 0;
        ia->cur = 0;
        debug(14, 3) ("ipcacheCycleAddr: Changing ALL %s addrs from BAD to OK\n", name ? name : "");
    }
    debug(14, 3) ("ipcacheCycleAddr: %s now at %s\n", name ? name : "", inet_ntoa(ia->in_addrs[ia->cur]));
}

/* The index of addr in the cached list of name, or -1. */
static int
ipcacheFindAddr(ipcache_entry *i, struct in_addr addr)
{
    for (int k = 0; k < i->addrs.count; k++) {
        if (i->addrs.in_addrs[k].s_addr == addr.s_addr)
            return k;
    }
    return -1;
}

// Marks one address bad, shortens the entry's life and moves on to another address. Names or
// addresses that are not cached are ignored.
void
ipcacheMarkBadAddr(const char *name, struct in_addr addr)
{
    ipcache_entry *i = IpCache::get(name);
    if (i == nullptr)
        return;
    int k = ipcacheFindAddr(i, addr);
    if (k < 0)
        return;
    ipcache_addrs *ia = &i->addrs;
    // A repeated report must not raise badcount twice, or it would no longer match the marks.
    if (!ia->bad_mask[k]) {
        ia->bad_mask[k] = 1;
        ia->badcount++;
        // At least 60 seconds: with negative_dns_ttl at 30, an entry with 3600 seconds left is cut
        // to 60, while one with 20 left keeps its 20.
        time_t ttl = Config.negative_dns_ttl > 60 ? Config.negative_dns_ttl : 60;
        if (i->expires > tenvo_curtime + ttl)
            i->expires = tenvo_curtime + ttl;
        debug(14, 2) ("ipcacheMarkBadAddr: %s [%s]\n", name, inet_ntoa(addr));
    }
    // If this was the last good address, the cycle clears every mark again, including the one just
    // set.
    ipcacheCycleAddr(name, ia);
}

// Undoes the mark alone: cur and an expiry shortened by ipcacheMarkBadAddr stay as they are.
void
ipcacheMarkGoodAddr(const char *name, struct in_addr addr)
{
    ipcache_entry *i = IpCache::get(name);
    if (i == nullptr)
        return;
    int k = ipcacheFindAddr(i, addr);
    if (k < 0)
        return;
    ipcache_addrs *ia = &i->addrs;
    if (!ia->bad_mask[k])
        return;
    ia->bad_mask[k] = 0;
    ia->badcount--;
    debug(14, 2) ("ipcacheMarkGoodAddr: %s [%s]\n", name, inet_ntoa(addr));
}

// Returns 1 when the line cannot be used, because of its address or because the name is locked,
// and 0 otherwise. The address is checked first, so a bad one leaves an existing entry for the
// name untouched.
int
ipcacheAddEntryFromHosts(const char *name, const char *ipaddr)
{
    struct in_addr ip;
    if (!safe_inet_addr(ipaddr, &ip)) {
        // Sorts out the log level, as both branches refuse the address: "fe80::1" is skipped
        // quietly, while text with other characters, such as "1.2.3.x", is logged as an error.
        if (strchr(ipaddr, ':') && strspn(ipaddr, "0123456789abcdefABCDEF:") == strlen(ipaddr)) {
            debug(14, 3) ("ipcacheAddEntryFromHosts: Skipping IPv6 address '%s'\n", ipaddr);
        } else {
            debug(14, 1) ("ipcacheAddEntryFromHosts: Bad IP address '%s'\n", ipaddr);
        }
        return 1;
    }
    if (ip_table == nullptr)
        return 0; /* nothing to install into before ipcache_init */
    if (!IpCache::clearForHosts(name)) {
        debug(14, 1) ("ipcacheAddEntryFromHosts: can't add static entry for locked name '%s'\n", name);
        return 1;
    }
    ipcache_entry *i = IpCache::create(name);
    i->addrs.count = 1;
    i->addrs.cur = 0;
    i->addrs.badcount = 0;
    // The entry gets heap arrays of its own because freeAnswer frees them; pointing at
    // static_addrs would not do.
    i->addrs.in_addrs = (struct in_addr *)xcalloc(1, sizeof(struct in_addr));
    i->addrs.bad_mask = (unsigned char *)xcalloc(1, sizeof(unsigned char));
    i->addrs.in_addrs[0] = ip;
    i->addrs.bad_mask[0] = 0;
    IpCache::addFromHosts(i);
    return 0;
}

/* The start-up DNS tests: the first name that resolves is enough. */
static int
ipcache_testname(void)
{
    debug(14, 1) ("Performing DNS Tests...\n");
    wordlist *w = Config.dns_testnames;
    // With no test names configured the tests count as passed, and start-up goes on.
    if (w == nullptr)
        return 1;
    for (; w; w = w->next) {
        // The C library's blocking lookup, which goes round this cache; the wait is spent within
        // ipcache_init.
        if (gethostbyname(w->key) != nullptr)
            return 1;
    }
    return 0;
}

// Turns the configured percentages into entry counts, rounded down: a size of 1024 with marks of
// 95 and 90 gives 972 and 921. Multiplying as doubles keeps a large size from overflowing an int.
static void
ipcacheComputeMarks(void)
{
    ipcache_high = (long)(((double)Config.ipcache_size * (double)Config.ipcache_high) / 100.0);
    ipcache_low = (long)(((double)Config.ipcache_size * (double)Config.ipcache_low) / 100.0);
}

void
ipcache_init(void)
{
    debug(14, 3) ("Initializing IP Cache...\n");
    memset(&IpcacheStats, 0, sizeof(IpcacheStats));
    // The list is emptied only while there is no table; with a live table its entries are still
    // linked there and would be lost to the list.
    if (ip_table == nullptr)
        lru_list = dlink_list{};
    if (!opt_dns_tests) {
        debug(14, 4) ("ipcache_init: Skipping DNS name lookup tests.\n");
    } else if (!ipcache_testname()) {
        fatal("ipcache_init: DNS name lookup tests failed.");
    } else {
        debug(14, 1) ("Successful DNS name lookup tests...\n");
    }
    // Allocated once and kept if this runs again.
    if (static_addrs.in_addrs == nullptr) {
        static_addrs.in_addrs = (struct in_addr *)xcalloc(1, sizeof(struct in_addr));
        static_addrs.bad_mask = (unsigned char *)xcalloc(1, sizeof(unsigned char));
    }
    ipcacheComputeMarks();
    IpCache::init("ipcache_entry");
    cachemgrRegister("ipcache", "IP Cache Stats and Contents", stat_ipcache_get, 0, 1);
}

// The marks are derived values, so they must be worked out again after the configuration changes.
void
ipcache_restart(void)
{
    ipcacheComputeMarks();
    IpCache::releaseHostsEntries();
}

// Puts itself back in the event queue before purging, so one call starts a run every 10 seconds.
void
ipcache_purgelru(void *)
{
    eventAdd("ipcache_purgelru", ipcache_purgelru, nullptr, 10.0, 1);
    IpCache::purge("ipcache_purgelru");
}

void
ipcacheFreeMemory(void)
{
    IpCache::freeMemory();
}

// Lists the entries in LRU list order. Needs the table, so it stops early if asked before
// ipcache_init.
void
stat_ipcache_get(StoreEntry *sentry)
{
    tassert_or_return(ip_table != nullptr);
    storeAppendPrintf(sentry, "IP Cache Statistics:\n");
    storeAppendPrintf(sentry, "IPcache Entries: %d\n", memInUse(MEM_IPCACHE_ENTRY));
    storeAppendPrintf(sentry, "IPcache Requests: %d\n", IpcacheStats.requests);
    storeAppendPrintf(sentry, "IPcache Hits: %d\n", IpcacheStats.hits);
    storeAppendPrintf(sentry, "IPcache Negative Hits: %d\n", IpcacheStats.negative_hits);
    storeAppendPrintf(sentry, "IPcache Misses: %d\n", IpcacheStats.misses);
    storeAppendPrintf(sentry, "\n\n");
    storeAppendPrintf(sentry, "IP Cache Contents:\n\n");
    storeAppendPrintf(sentry, " %-29.29s %3s %6s %6s %1s\n", "Hostname", "Flg", "lstref", "TTL", "N");
    for (dlink_node *m = lru_list.head; m; m = m->next) {
        const ipcache_entry *i = (const ipcache_entry *)m->data;
        // H marks a hosts entry, whose TTL is shown as -1, and N a negative one. An entry past its
        // expiry shows a TTL below zero. The last two numbers are all addresses and, in brackets,
        // the bad ones.
        storeAppendPrintf(sentry, " %-32.32s %c%c %6d %6d %2d(%2d)",
                          (const char *)i->hash.key,
                          i->flags.fromhosts ? 'H' : ' ',
                          i->flags.negcached ? 'N' : ' ',
                          (int)(tenvo_curtime - i->lastref),
                          (int)(i->flags.fromhosts ? -1 : i->expires - tenvo_curtime),
                          (int)i->addrs.count,
                          (int)i->addrs.badcount);
        for (int k = 0; k < i->addrs.count; k++) {
            // inet_ntoa reuses one static buffer, so each address is printed in a call of its own.
            storeAppendPrintf(sentry, " %15s-%3s", inet_ntoa(i->addrs.in_addrs[k]),
                              i->addrs.bad_mask[k] ? "BAD" : "OK ");
        }
        storeAppendPrintf(sentry, "\n");
    }
}
