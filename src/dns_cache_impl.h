/*
 * What the IP cache and the reverse-lookup cache share, written once: the
 * table and its LRU list, entry locks, the waiting caller, answers joining
 * the table, expiry and the purge, hosts-file entries and the counters.
 * Only ipcache.cc and fqdncache.cc include this; each instantiates it with
 * a hooks type of its own and keeps its named functions as thin wrappers.
 *
 * The hooks type H names:
 *   Entry          the entry record: hash (first), lastref, expires, handler,
 *                  handlerData, error_message, request_time, lru, locks and
 *                  flags.negcached / flags.fromhosts
 *   section, pool  the debug section and the entry pool
 *   answer(e)      what a caller is handed for a positive entry
 *   lacksAnswer(e) an unlocked entry that is expired whatever its time
 *   freeAnswer(e)  frees what the answer owns
 *   noteRelease(e) the module's own log line for a released entry
 *   parse(e, answers, count, error)  fills the entry from a resolver answer
 */
#ifndef TENVO_DNS_CACHE_IMPL_H
#define TENVO_DNS_CACHE_IMPL_H

#include <cstring>

#include "cbdata.h"
#include "debug.h"
#include "globals.h"
#include "hash.h"
#include "ipcache.h"
#include "list.h"
#include "mem.h"
#include "stat.h"
#include "util.h"

struct DnsCacheStats {
    int requests;
    int replies;
    int hits;
    int misses;
    int negative_hits;
};

template <class H>
struct DnsCache {
    using Entry = typename H::Entry;

    static inline hash_table *table = nullptr;
    static inline dlink_list lru_list;
    static inline DnsCacheStats stats;
    static inline long low = 180;
    static inline long high = 200;

    static int keyCompare(const void *a, const void *b)
    {
        return strcmp((const char *)a, (const char *)b);
    }

    static Entry *get(const char *key)
    {
        if (table == nullptr)
            return nullptr;
        return (Entry *)hash_lookup(table, key);
    }

    static int expired(const Entry *e)
    {
        if (e->locks != 0)
            return 0;
        if (H::lacksAnswer(e))
            return 1;
        return e->expires <= tenvo_curtime;
    }

    static void freeEntry(void *data)
    {
        Entry *e = (Entry *)data;
        H::freeAnswer(e);
        xfree(e->hash.key);
        xfree(e->error_message);
        memFree(e, H::pool);
    }

    static void release(Entry *e)
    {
        H::noteRelease(e);
        hash_remove_link(table, &e->hash);
        dlinkDelete(&e->lru, &lru_list);
        freeEntry(e);
    }

    static void lock(Entry *e)
    {
        if (e->locks++ == 0) {
            dlinkDelete(&e->lru, &lru_list);
            dlinkAdd(e, &e->lru, &lru_list);
        }
    }

    static void unlock(Entry *e)
    {
        tassert_or_return(e->locks > 0);
        e->locks--;
        if (expired(e))
            release(e);
    }

    static Entry *create(const char *key)
    {
        Entry *e = (Entry *)memAllocate(H::pool);
        e->hash.key = xstrdup(key);
        e->expires = tenvo_curtime + Config.negative_dns_ttl;
        return e;
    }

    static void add(Entry *e)
    {
        Entry *old = get((const char *)e->hash.key);
        if (old != nullptr) {
            /* a newer answer replaces the older entry, whatever its locks */
            release(old);
        }
        hash_join(table, &e->hash);
        dlinkAdd(e, &e->lru, &lru_list);
        e->lastref = tenvo_curtime;
    }

    /* Hands the entry to its waiting caller, if that caller is still there. */
    static void callback(Entry *e)
    {
        auto *handler = e->handler;
        void *cbdata = e->handlerData;
        e->lastref = tenvo_curtime;
        if (handler == nullptr)
            return;
        lock(e);
        e->handler = nullptr;
        e->handlerData = nullptr;
        if (cbdataValid(cbdata)) {
            dns_error_message = e->error_message;
            handler(e->flags.negcached ? nullptr : H::answer(e), cbdata);
        }
        cbdataUnlock(cbdata);
        unlock(e);
    }

    static void handleReply(void *data, rfc1035_rr *answers, int na, const char *error_message)
    {
        generic_cbdata *c = cbdataCast(generic_cbdata, data);
        Entry *e = (Entry *)c->data;
        cbdataFree(c);
        stats.replies++;
        /* the histogram exists once the statistics module has set it up */
        if (statCounter.dns.svc_time.bins != nullptr)
            statHistCount(&statCounter.dns.svc_time, tvSubMsec(e->request_time, current_time));
        H::parse(e, answers, na, error_message);
        add(e);
        callback(e);
    }

    /*
     * The life of a positive answer from its smallest record TTL: 0 means
     * none was given.  Signed after the first clamp, so that a TTL of 2^31
     * or more ends up as the negative TTL.
     */
    static void setLife(Entry *e, unsigned int ttl)
    {
        if (ttl == 0)
            ttl = (unsigned int)Config.positive_dns_ttl;
        long life = (int)ttl;
        if (life > (long)Config.positive_dns_ttl)
            life = (long)Config.positive_dns_ttl;
        if (life < (long)Config.negative_dns_ttl)
            life = (long)Config.negative_dns_ttl;
        e->expires = tenvo_curtime + life;
    }

    /* The cached entry of key, unless it has expired (then it is released). */
    static Entry *valid(const char *key)
    {
        Entry *e = get(key);
        if (e != nullptr && expired(e)) {
            release(e);
            e = nullptr;
        }
        return e;
    }

    /*
     * The cached part of an asynchronous lookup by the function fn: a hit
     * is delivered at once (true); a miss is counted (false).
     */
    template <class Handler>
    static bool deliverCached(const char *fn, const char *key, Handler *handler, void *data)
    {
        Entry *e = valid(key);
        if (e == nullptr) {
            debug(H::section, 5) ("%s: MISS for '%s'\n", fn, key);
            stats.misses++;
            return false;
        }
        debug(H::section, 4) ("%s: HIT for '%s'\n", fn, key);
        if (e->flags.negcached)
            stats.negative_hits++;
        else
            stats.hits++;
        e->handler = handler;
        e->handlerData = data;
        cbdataLock(data);
        callback(e);
        return true;
    }

    /* A new entry waiting for the resolver; its callback data for the resolver. */
    template <class Handler>
    static generic_cbdata *startLookup(const char *key, Handler *handler, void *data)
    {
        Entry *e = create(key);
        e->handler = handler;
        e->handlerData = data;
        cbdataLock(data);
        e->request_time = current_time;
        generic_cbdata *c = cbdataAlloc(generic_cbdata);
        c->data = e;
        return c;
    }

    /*
     * The cached part of a cache-only lookup: a valid entry, counted as a
     * hit of its kind, with dns_error_message set to its text; else null
     * with dns_error_message null.
     */
    static Entry *cachedHit(const char *key)
    {
        Entry *e = valid(key);
        dns_error_message = e ? e->error_message : nullptr;
        if (e == nullptr)
            return nullptr;
        if (e->flags.negcached) {
            stats.negative_hits++;
        } else {
            e->lastref = tenvo_curtime;
            stats.hits++;
        }
        return e;
    }

    /*
     * Makes way for a hosts-file entry of key: false when a locked entry
     * from DNS holds the key.
     */
    static bool clearForHosts(const char *key)
    {
        Entry *e = get(key);
        if (e == nullptr)
            return true;
        if (e->flags.fromhosts) {
            /* give back the hosts lock; addFromHosts replaces the entry */
            unlock(e);
        } else if (e->locks > 0) {
            return false;
        } else {
            release(e);
        }
        return true;
    }

    /* Added and locked once: the lock keeps it until the next reconfigure. */
    static void addFromHosts(Entry *e)
    {
        e->flags.fromhosts = 1;
        add(e);
        lock(e);
    }

    /* Called once the marks are set: the table is sized by the high mark. */
    static void init(const char *pool_name)
    {
        if (table == nullptr)
            table = hash_create(keyCompare, hashPrime((int)(high / 4)), hash4);
        memDataInit(H::pool, pool_name, sizeof(Entry), 0);
    }

    /* On reconfigure: every hosts-file entry goes, entries from DNS stay. */
    static void releaseHostsEntries()
    {
        if (table == nullptr)
            return;
        dlink_node *m = lru_list.head;
        while (m != nullptr) {
            Entry *e = (Entry *)m->data;
            m = m->next;
            if (e->flags.fromhosts)
                release(e);
        }
    }

    /* Unlocked entries go from the cold end until fewer than the low mark are in use. */
    static void purge(const char *fn)
    {
        int removed = 0;
        dlink_node *m = lru_list.tail;
        while (m != nullptr) {
            if (memInUse(H::pool) < low)
                break;
            Entry *e = (Entry *)m->data;
            m = m->prev;
            if (e->locks != 0)
                continue;
            release(e);
            removed++;
        }
        debug(H::section, 9) ("%s: removed %d entries\n", fn, removed);
    }

    static void freeMemory()
    {
        if (table == nullptr)
            return;
        hashFreeItems(table, freeEntry);
        hashFreeMemory(table);
        table = nullptr;
        lru_list = dlink_list{};
    }
};

#endif
