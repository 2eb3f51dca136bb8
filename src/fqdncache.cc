/*
 * Answers address-to-name queries from a table keyed by the dotted address text, and asks the
 * resolver on a miss. The table, the LRU list, locking and callback delivery come from the shared
 * DnsCache template; the hooks here give it the entry type and the parsing of PTR answers. A
 * waiting lookup goes through startLookup, the resolver and handleReply, while the immediate
 * lookup reads the table and at most starts such a lookup in the background. fqdncache_init must
 * run first, since it sets up the table and works out the purge marks.
 */
#include "fqdncache.h"

#include <arpa/inet.h>
#include <cstring>

#include "access_log.h"
#include "cache_manager.h"
#include "debug.h"
#include "dns_cache_impl.h"
#include "event.h"
#include "globals.h"
#include "hash.h"
#include "ipcache.h"
#include "mem.h"
#include "store_report.h"
#include "util.h"

// At most this many names are kept per address; further PTR records or hosts-file names are
// dropped.
#define FQDN_MAX_NAMES 5

/* One address: the table link comes first, as the hash table requires. */
struct fqdncache_entry {
    hash_link hash; /* key: the owned dotted address text */
    time_t lastref;
    time_t expires;
    unsigned char name_count;
    // Owned copies; indexes 0 to name_count - 1 are in use, and names[0] is the name that lookups
    // return.
    char *names[FQDN_MAX_NAMES + 1];
    FQDNH *handler;
    void *handlerData;
    char *error_message;
    struct timeval request_time;
    dlink_node lru;
    unsigned short locks;
    struct {
        unsigned int negcached : 1;
        unsigned int fromhosts : 1;
    } flags;
};

FqdncacheLookupFunc *fqdncacheLookupFunc = idnsPTRLookup;

static void fqdncacheParse(fqdncache_entry *f, const rfc1035_rr *answers, int nr, const char *error_message);

struct FqdncacheHooks {
    using Entry = fqdncache_entry;
    static constexpr int section = 35;
    static constexpr mem_type pool = MEM_FQDNCACHE_ENTRY;
    static const char *answer(const fqdncache_entry *f) { return f->names[0]; }
    static bool lacksAnswer(const fqdncache_entry *) { return false; }
    static void freeAnswer(fqdncache_entry *f)
    {
        for (int k = 0; k < (int)f->name_count; k++)
            xfree(f->names[k]);
    }
    static void noteRelease(const fqdncache_entry *f)
    {
        debug(35, 5) ("fqdncacheRelease: Released FQDN record for '%s'.\n", (const char *)f->hash.key);
    }
    static constexpr auto parse = fqdncacheParse;
};

/* fqdncacheLockEntry, fqdncacheUnlockEntry, fqdncacheRelease, fqdncacheAddEntry, fqdncacheCallback,
 * fqdncacheHandleReply and the purge, shared with the IP cache. */
using FqdnCache = DnsCache<FqdncacheHooks>;

static hash_table *&fqdn_table = FqdnCache::table;
static dlink_list &lru_list = FqdnCache::lru_list;
static DnsCacheStats &FqdncacheStats = FqdnCache::stats;
static long &fqdncache_low = FqdnCache::low;
static long &fqdncache_high = FqdnCache::high;

/*
 * A PTR name goes into helper request lines and logs, so only host-name
 * characters pass; anything else (blanks, CR, LF, tabs, control bytes) makes
 * the record unusable.
 */
static bool
fqdncacheValidName(const char *name)
{
    for (const unsigned char *p = (const unsigned char *)name; *p; p++) {
        const unsigned char c = *p;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            continue;
        if (c == '-' || c == '_' || c == '.')
            continue;
        return false;
    }
    return true;
}

static void
fqdncacheParse(fqdncache_entry *f, const rfc1035_rr *answers, int nr, const char *error_message)
{
    const char *name = (const char *)f->hash.key;
    // The entry starts out as negative with the lifetime for failures, so every early return below
    // leaves a complete failed entry. Only the last lines turn it into a positive one.
    f->flags.negcached = 1;
    f->expires = tenvo_curtime + Config.negative_dns_ttl;
    for (int k = 0; k < (int)f->name_count; k++) {
        xfree(f->names[k]);
        f->names[k] = nullptr;
    }
    f->name_count = 0;
    xfree(f->error_message);
    f->error_message = nullptr;
    // A negative nr is a failed lookup, zero an answer without records. Both keep a text in
    // error_message as the reason.
    if (nr < 0) {
        debug(35, 3) ("fqdncacheParse: Lookup of '%s' failed (%s)\n", name,
                      error_message ? error_message : "");
        f->error_message = xstrdup(error_message ? error_message : "Unknown DNS error");
        return;
    }
    if (nr == 0 || answers == nullptr) {
        debug(35, 3) ("fqdncacheParse: No DNS records for '%s'\n", name);
        f->error_message = xstrdup("No DNS records");
        return;
    }
    debug(35, 3) ("fqdncacheParse: %d answers for '%s'\n", nr, name);
    // Ends as the lowest TTL among the accepted records, CNAMEs included: a CNAME with 300 and
    // PTRs with 3600 and 60 give 60. It starts at zero, which the first accepted record replaces.
    unsigned int ttl = 0;
    for (int k = 0; k < nr; k++) {
        const rfc1035_rr &rr = answers[k];
        if (rr._class != RFC1035_CLASS_IN)
            continue;
        if (rr.type == RFC1035_TYPE_PTR) {
            const char *ptr = rr.rdata ? rr.rdata : "";
            if (rr.rdlength == 0 || ptr[0] == '\0') {
                debug(35, 2) ("fqdncacheParse: blank PTR record for '%s'\n", name);
                continue;
            }
            /* the decoder NUL-terminates within its 256-byte buffer; never trust more */
            if (strnlen(ptr, RFC1035_MAXHOSTNAMESZ) >= RFC1035_MAXHOSTNAMESZ || !fqdncacheValidName(ptr)) {
                if (do_debug(35, 2)) {
                    char buf[RFC1035_MAXHOSTNAMESZ];
                    xstrncpy(buf, ptr, sizeof(buf));
                    // A refused name is cut to the buffer and quoted before it is logged, since it
                    // may hold line breaks or control bytes.
                    char *quoted = log_quote(buf);
                    debug(35, 2) ("fqdncacheParse: invalid PTR record '%s' for '%s'\n", quoted, name);
                    xfree(quoted);
                }
                continue;
            }
            f->names[f->name_count++] = xstrdup(ptr);
        } else if (rr.type != RFC1035_TYPE_CNAME) {
            continue;
        }
        if (ttl == 0 || ttl > rr.ttl)
            ttl = rr.ttl;
        // Checked after the TTL is taken in, so the fifth name's TTL still counts; the loop then
        // ends before a name could be stored past the limit.
        if (f->name_count >= FQDN_MAX_NAMES)
            break;
    }
    if (f->name_count == 0) {
        debug(35, 1) ("fqdncacheParse: No PTR record for '%s'\n", name);
        f->error_message = xstrdup("No PTR record");
        return;
    }
    FqdnCache::setLife(f, ttl);
    f->flags.negcached = 0;
}

void
fqdncache_nbgethostbyaddr(struct in_addr addr, FQDNH *handler, void *handlerData)
{
    tassert(handler != nullptr);
    char name[32];
    // inet_ntoa returns a static buffer that its next call overwrites, so the text is copied.
    xstrncpy(name, inet_ntoa(addr), sizeof(name));
    debug(35, 4) ("fqdncache_nbgethostbyaddr: Name '%s'.\n", name);
    FqdncacheStats.requests++;
    // A usable entry is delivered to the handler here. Otherwise startLookup runs first, as an
    // argument, and what it returns travels through the resolver to handleReply.
    if (FqdnCache::deliverCached("fqdncache_nbgethostbyaddr", name, handler, handlerData))
        return;
    fqdncacheLookupFunc(addr, FqdnCache::handleReply, FqdnCache::startLookup(name, handler, handlerData));
}

static void
fqdncache_dummy_handler(const char *, void *)
{
}

const char *
fqdncache_gethostbyaddr(struct in_addr addr, int flags)
{
    char name[32];
    xstrncpy(name, inet_ntoa(addr), sizeof(name));
    FqdncacheStats.requests++;
    const fqdncache_entry *f = FqdnCache::cachedHit(name);
    // A negative hit gives null just as a miss does, so the caller can't tell the two apart; but
    // it starts no new lookup.
    if (f != nullptr)
        return f->flags.negcached ? nullptr : f->names[0];
    FqdncacheStats.misses++;
    if (flags & FQDN_LOOKUP_IF_MISS)
        fqdncache_nbgethostbyaddr(addr, fqdncache_dummy_handler, nullptr);
    return nullptr;
}

const char *
fqdnFromAddr(struct in_addr addr)
{
    static char buf[32];
    const char *n;
    // Flags of 0 mean that logging starts no lookup: a name appears only when the cache already
    // holds it.
    if (Config.log_fqdn && (n = fqdncache_gethostbyaddr(addr, 0)) != nullptr)
        return n;
    xstrncpy(buf, inet_ntoa(addr), sizeof(buf));
    return buf;
}

void
fqdncacheAddEntryFromHosts(const char *addr, wordlist *hosts)
{
    if (fqdn_table == nullptr || addr == nullptr)
        return;
    // An older entry for the address must go before the hosts names take its place. That can't be
    // done while it is locked, and the hosts line is then skipped.
    if (!FqdnCache::clearForHosts(addr)) {
        debug(35, 1) ("fqdncacheAddEntryFromHosts: can't add static entry for locked address '%s'\n", addr);
        return;
    }
    fqdncache_entry *f = FqdnCache::create(addr);
    for (; hosts && f->name_count < FQDN_MAX_NAMES; hosts = hosts->next)
        f->names[f->name_count++] = xstrdup(hosts->key);
    FqdnCache::addFromHosts(f);
}

static void
fqdncacheComputeMarks(void)
{
    // High and low marks at 95% and 90% of the configured size, fractions cut off: a size of 1024
    // gives 972 and 921.
    fqdncache_high = (long)(((double)Config.fqdncache_size * 95.0) / 100.0);
    fqdncache_low = (long)(((double)Config.fqdncache_size * 90.0) / 100.0);
}

void
fqdncache_init(void)
{
    if (fqdn_table != nullptr)
        return;
    debug(35, 3) ("Initializing FQDN Cache...\n");
    memset(&FqdncacheStats, 0, sizeof(FqdncacheStats));
    fqdncacheComputeMarks();
    lru_list = dlink_list{};
    FqdnCache::init("fqdncache_entry");
    cachemgrRegister("fqdncache", "FQDN Cache Stats and Contents", fqdnStats, 0, 1);
}

void
fqdncache_restart(void)
{
    // The configured size may have changed, so both marks are worked out again; entries from the
    // hosts file are released and can then be added anew.
    fqdncacheComputeMarks();
    FqdnCache::releaseHostsEntries();
}

void
fqdncache_purgelru(void *)
{
    // Queued again before the purge itself, so it runs about every ten seconds.
    eventAdd("fqdncache_purgelru", fqdncache_purgelru, nullptr, 10.0, 1);
    FqdnCache::purge("fqdncache_purgelru");
}

void
fqdncacheFreeMemory(void)
{
    FqdnCache::freeMemory();
}

void
fqdnStats(StoreEntry *sentry)
{
    if (fqdn_table == nullptr)
        return;
    storeAppendPrintf(sentry, "FQDN Cache Statistics:\n");
    storeAppendPrintf(sentry, "FQDNcache Entries: %d\n", memInUse(MEM_FQDNCACHE_ENTRY));
    storeAppendPrintf(sentry, "FQDNcache Requests: %d\n", FqdncacheStats.requests);
    storeAppendPrintf(sentry, "FQDNcache Hits: %d\n", FqdncacheStats.hits);
    storeAppendPrintf(sentry, "FQDNcache Negative Hits: %d\n", FqdncacheStats.negative_hits);
    storeAppendPrintf(sentry, "FQDNcache Misses: %d\n", FqdncacheStats.misses);
    storeAppendPrintf(sentry, "FQDN Cache Contents:\n\n");
    storeAppendPrintf(sentry, "%-15.15s %3s %3s %3s %s\n", "Address", "Flg", "TTL", "Cnt", "Hostnames");
    hash_first(fqdn_table);
    const hash_link *l;
    while ((l = hash_next(fqdn_table)) != nullptr) {
        const fqdncache_entry *f = (const fqdncache_entry *)l;
        // N marks a negative entry, H one from the hosts file. Hosts entries show -1 in place of a
        // remaining lifetime, and an expired entry still in the table shows zero or less.
        storeAppendPrintf(sentry, "%-15.15s  %c%c %3.3d % 3d",
                          (const char *)f->hash.key,
                          f->flags.negcached ? 'N' : ' ',
                          f->flags.fromhosts ? 'H' : ' ',
                          (int)(f->flags.fromhosts ? -1 : f->expires - tenvo_curtime),
                          (int)f->name_count);
        for (int k = 0; k < (int)f->name_count; k++)
            storeAppendPrintf(sentry, " %s", f->names[k]);
        storeAppendPrintf(sentry, "\n");
    }
}
