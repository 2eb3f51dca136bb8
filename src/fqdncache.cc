#include "fqdncache.h"

#include <arpa/inet.h>
#include <cstring>

#include "access_log.h"
#include "cache_manager.h"
#include "cbdata.h"
#include "debug.h"
#include "event.h"
#include "globals.h"
#include "hash.h"
#include "ipcache.h"
#include "mem.h"
#include "stat.h"
#include "store_report.h"
#include "util.h"

#define FQDN_MAX_NAMES 5

/* One address: the table link comes first, as the hash table requires. */
struct fqdncache_entry {
    hash_link hash; /* key: the owned dotted address text */
    time_t lastref;
    time_t expires;
    unsigned char name_count;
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

static struct {
    int requests;
    int replies;
    int hits;
    int misses;
    int negative_hits;
} FqdncacheStats;

FqdncacheLookupFunc *fqdncacheLookupFunc = idnsPTRLookup;

static dlink_list lru_list;
static hash_table *fqdn_table = nullptr;
static long fqdncache_low = 180;
static long fqdncache_high = 200;

static int
fqdncacheKeyCompare(const void *a, const void *b)
{
    return strcmp((const char *)a, (const char *)b);
}

static fqdncache_entry *
fqdncache_get(const char *name)
{
    if (fqdn_table == nullptr)
        return nullptr;
    return (fqdncache_entry *)hash_lookup(fqdn_table, name);
}

static int
fqdncacheExpiredEntry(const fqdncache_entry *f)
{
    if (f->locks != 0)
        return 0;
    return f->expires <= tenvo_curtime;
}

static void
fqdncacheFreeEntry(void *data)
{
    fqdncache_entry *f = (fqdncache_entry *)data;
    for (int k = 0; k < (int)f->name_count; k++)
        xfree(f->names[k]);
    xfree(f->hash.key);
    xfree(f->error_message);
    memFree(f, MEM_FQDNCACHE_ENTRY);
}

static void
fqdncacheRelease(fqdncache_entry *f)
{
    hash_remove_link(fqdn_table, &f->hash);
    debug(35, 5) ("fqdncacheRelease: Released FQDN record for '%s'.\n", (const char *)f->hash.key);
    dlinkDelete(&f->lru, &lru_list);
    fqdncacheFreeEntry(f);
}

static void
fqdncacheLockEntry(fqdncache_entry *f)
{
    if (f->locks++ == 0) {
        dlinkDelete(&f->lru, &lru_list);
        dlinkAdd(f, &f->lru, &lru_list);
    }
}

static void
fqdncacheUnlockEntry(fqdncache_entry *f)
{
    tassert(f->locks > 0);
    if (f->locks == 0)
        return;
    f->locks--;
    if (fqdncacheExpiredEntry(f))
        fqdncacheRelease(f);
}

static fqdncache_entry *
fqdncacheCreateEntry(const char *name)
{
    fqdncache_entry *f = (fqdncache_entry *)memAllocate(MEM_FQDNCACHE_ENTRY);
    f->hash.key = xstrdup(name);
    f->expires = tenvo_curtime + Config.negative_dns_ttl;
    return f;
}

static void
fqdncacheAddEntry(fqdncache_entry *f)
{
    hash_link *e = (hash_link *)hash_lookup(fqdn_table, f->hash.key);
    if (e != nullptr) {
        /* a newer answer replaces the older entry, whatever its locks */
        fqdncacheRelease((fqdncache_entry *)e);
    }
    hash_join(fqdn_table, &f->hash);
    dlinkAdd(f, &f->lru, &lru_list);
    f->lastref = tenvo_curtime;
}

/* Hands the entry to its waiting caller, if that caller is still there. */
static void
fqdncacheCallback(fqdncache_entry *f)
{
    FQDNH *callback = f->handler;
    void *cbdata = f->handlerData;
    f->lastref = tenvo_curtime;
    if (callback == nullptr)
        return;
    fqdncacheLockEntry(f);
    f->handler = nullptr;
    f->handlerData = nullptr;
    if (cbdataValid(cbdata)) {
        dns_error_message = f->error_message;
        callback(f->flags.negcached ? nullptr : f->names[0], cbdata);
    }
    cbdataUnlock(cbdata);
    fqdncacheUnlockEntry(f);
}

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
    f->flags.negcached = 1;
    f->expires = tenvo_curtime + Config.negative_dns_ttl;
    for (int k = 0; k < (int)f->name_count; k++) {
        xfree(f->names[k]);
        f->names[k] = nullptr;
    }
    f->name_count = 0;
    xfree(f->error_message);
    f->error_message = nullptr;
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
        if (f->name_count >= FQDN_MAX_NAMES)
            break;
    }
    if (f->name_count == 0) {
        debug(35, 1) ("fqdncacheParse: No PTR record for '%s'\n", name);
        f->error_message = xstrdup("No PTR record");
        return;
    }
    if (ttl == 0)
        ttl = (unsigned int)Config.positive_dns_ttl;
    /* signed from here on, as in the IP cache */
    long life = (int)ttl;
    if (life > (long)Config.positive_dns_ttl)
        life = (long)Config.positive_dns_ttl;
    if (life < (long)Config.negative_dns_ttl)
        life = (long)Config.negative_dns_ttl;
    f->expires = tenvo_curtime + life;
    f->flags.negcached = 0;
}

static void
fqdncacheHandleReply(void *data, rfc1035_rr *answers, int na, const char *error_message)
{
    generic_cbdata *c = (generic_cbdata *)data;
    fqdncache_entry *f = (fqdncache_entry *)c->data;
    cbdataFree(c);
    FqdncacheStats.replies++;
    /* the histogram exists once the statistics module has set it up */
    if (statCounter.dns.svc_time.bins != nullptr)
        statHistCount(&statCounter.dns.svc_time, tvSubMsec(f->request_time, current_time));
    fqdncacheParse(f, answers, na, error_message);
    fqdncacheAddEntry(f);
    fqdncacheCallback(f);
}

void
fqdncache_nbgethostbyaddr(struct in_addr addr, FQDNH *handler, void *handlerData)
{
    tassert(handler != nullptr);
    char name[32];
    xstrncpy(name, inet_ntoa(addr), sizeof(name));
    debug(35, 4) ("fqdncache_nbgethostbyaddr: Name '%s'.\n", name);
    FqdncacheStats.requests++;
    fqdncache_entry *f = fqdncache_get(name);
    if (f != nullptr && fqdncacheExpiredEntry(f)) {
        fqdncacheRelease(f);
        f = nullptr;
    }
    if (f != nullptr) {
        debug(35, 4) ("fqdncache_nbgethostbyaddr: HIT for '%s'\n", name);
        if (f->flags.negcached)
            FqdncacheStats.negative_hits++;
        else
            FqdncacheStats.hits++;
        f->handler = handler;
        f->handlerData = handlerData;
        cbdataLock(handlerData);
        fqdncacheCallback(f);
        return;
    }
    debug(35, 5) ("fqdncache_nbgethostbyaddr: MISS for '%s'\n", name);
    FqdncacheStats.misses++;
    f = fqdncacheCreateEntry(name);
    f->handler = handler;
    f->handlerData = handlerData;
    cbdataLock(handlerData);
    f->request_time = current_time;
    generic_cbdata *c = cbdataAlloc(generic_cbdata);
    c->data = f;
    fqdncacheLookupFunc(addr, fqdncacheHandleReply, c);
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
    fqdncache_entry *f = fqdncache_get(name);
    if (f != nullptr && fqdncacheExpiredEntry(f)) {
        fqdncacheRelease(f);
        f = nullptr;
    }
    if (f != nullptr) {
        if (f->flags.negcached) {
            FqdncacheStats.negative_hits++;
            dns_error_message = f->error_message;
            return nullptr;
        }
        f->lastref = tenvo_curtime;
        FqdncacheStats.hits++;
        dns_error_message = f->error_message;
        return f->names[0];
    }
    dns_error_message = nullptr;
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
    fqdncache_entry *f = fqdncache_get(addr);
    if (f != nullptr) {
        if (f->flags.fromhosts) {
            /* give back the hosts lock; fqdncacheAddEntry replaces the entry */
            fqdncacheUnlockEntry(f);
        } else if (f->locks > 0) {
            debug(35, 1) ("fqdncacheAddEntryFromHosts: can't add static entry for locked address '%s'\n", addr);
            return;
        } else {
            fqdncacheRelease(f);
        }
    }
    f = fqdncacheCreateEntry(addr);
    for (; hosts && f->name_count < FQDN_MAX_NAMES; hosts = hosts->next)
        f->names[f->name_count++] = xstrdup(hosts->key);
    f->flags.fromhosts = 1;
    fqdncacheAddEntry(f);
    fqdncacheLockEntry(f);
}

static void
fqdncacheComputeMarks(void)
{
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
    fqdn_table = hash_create(fqdncacheKeyCompare, hashPrime((int)(fqdncache_high / 4)), hash4);
    cachemgrRegister("fqdncache", "FQDN Cache Stats and Contents", fqdnStats, 0, 1);
    memDataInit(MEM_FQDNCACHE_ENTRY, "fqdncache_entry", sizeof(fqdncache_entry), 0);
}

void
fqdncache_restart(void)
{
    fqdncacheComputeMarks();
    if (fqdn_table == nullptr)
        return;
    dlink_node *m = lru_list.head;
    while (m != nullptr) {
        fqdncache_entry *f = (fqdncache_entry *)m->data;
        m = m->next;
        if (f->flags.fromhosts)
            fqdncacheRelease(f);
    }
}

void
fqdncache_purgelru(void *)
{
    eventAdd("fqdncache_purgelru", fqdncache_purgelru, nullptr, 10.0, 1);
    int removed = 0;
    dlink_node *m = lru_list.tail;
    while (m != nullptr) {
        if (memInUse(MEM_FQDNCACHE_ENTRY) < fqdncache_low)
            break;
        fqdncache_entry *f = (fqdncache_entry *)m->data;
        m = m->prev;
        if (f->locks != 0)
            continue;
        fqdncacheRelease(f);
        removed++;
    }
    debug(35, 9) ("fqdncache_purgelru: removed %d entries\n", removed);
}

void
fqdncacheFreeMemory(void)
{
    if (fqdn_table == nullptr)
        return;
    hashFreeItems(fqdn_table, fqdncacheFreeEntry);
    hashFreeMemory(fqdn_table);
    fqdn_table = nullptr;
    lru_list = dlink_list{};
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
