/*
 * Keeps the table of cached objects and takes each entry from creation through filling to release.
 * An entry is created pending and locked, grows by appends that wake its readers and feed the
 * swap-out, and ends by completion or abort. Its table key decides who can find it: a private key
 * hides it, a public key lets later requests hit it. Locks hold an entry in place. When the last
 * one goes, the entry is released, kept in memory or reduced to its disk copy, and a release asked
 * for earlier waits until then. The memory policy, the page limit and the readers' offsets decide
 * which pages stay, and timed events finish late releases and keep disk space in bounds.
 */
#include "store.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "HttpReply.h"
#include "HttpRequest.h"
#include "cache_manager.h"
#include "comm_select.h"
#include "debug.h"
#include "event.h"
#include "fd.h"
#include "globals.h"
#include "http.h"
#include "mem.h"
#include "stat.h"
#include "store_client.h"
#include "store_dir.h"
#include "store_rebuild.h"
#include "store_log.h"
#include "store_rebuild.h"
#include "store_swapout.h"
#include "store_vary.h"
#include "util.h"

const char *memStatusStr[] = {"NOT_IN_MEMORY", "IN_MEMORY"};
const char *pingStatusStr[] = {"PING_NONE", "PING_WAITING", "PING_DONE"};
const char *storeStatusStr[] = {"STORE_OK", "STORE_PENDING"};
const char *swapStatusStr[] = {"SWAPOUT_NONE", "SWAPOUT_WRITING", "SWAPOUT_DONE"};

// Null before storeInit and again after storeFreeMemory; storeGet then answers every lookup with a
// miss.
hash_table *store_table = nullptr;
int store_hash_buckets = 0;
// Entries released while the cache directories are being rebuilt. Each one carries a lock taken
// when it was pushed, which storeLateRelease gives back.
Stack LateReleaseStack;
RemovalPolicy *mem_policy = nullptr;
void *store_digest = nullptr;
// Entries whose mem_status is IN_MEMORY, including special ones that the memory policy does not
// know. storeSetMemStatus keeps the count.
int hot_obj_count = 0;
// The page limit, cache_mem divided by the page size: 8388608 bytes of cache_mem give 8388608 /
// 4096 = 2048 pages.
int store_pages_max = 0;
int64_t store_swap_high = 0;
int64_t store_swap_low = 0;
int64_t store_swap_size = 0;
int store_open_disk_fd = 0;
/* Entries get private keys while this is set; peer selection may clear it. */
int neighbors_do_private_keys = 1;
StoreCheckCachableHist store_check_cachable_hist;

static int key_counter = 0;
static int late_released = 0;

static int64_t
storeTotalCacheSizeKB(void)
{
    return Config.cache_swap_max_size;
}

// Gives null for an entry without a directory (swap_dirn is -1) and for an index beyond the
// configured directories, so callers must test the result.
static SwapDir *
storeEntrySwapDir(const StoreEntry *e)
{
    if (e->swap_dirn < 0 || e->swap_dirn >= Config.cache_dir.n_configured)
        return nullptr;
    return &Config.cache_dir.swapDirs[e->swap_dirn];
}

/* ---- table ---- */

void
storeHashInsert(StoreEntry *e, const store_key *key)
{
    debug(20, 3) ("storeHashInsert: Inserting Entry %p key '%s'\n", (void *)e, storeKeyText(key));
    /* the caller's key may be the entry's own copy again */
    memmove(e->key_copy, key, STORE_KEY_LEN);
    // The link points at the key inside the entry, so the key lives exactly as long as the entry.
    // A non-null hash.key is also the sign, used throughout, that the entry is in the table.
    e->hash.key = e->key_copy;
    hash_join(store_table, &e->hash);
}

// May be called for an entry that is not in the table. Clearing the key afterwards makes a second
// call harmless and lets storeSetPrivateKey and storeSetPublicKey see that the entry has no key.
void
storeHashDelete(StoreEntry *e)
{
    if (!e->hash.key)
        return;
    hash_remove_link(store_table, &e->hash);
    e->hash.key = nullptr;
}

/*
 * The store's lookup walks the bucket itself: the table's general walk
 * calls its compare function through a pointer for every link, while a
 * store key is 16 bytes that sit beside the link.  A link without a key
 * ends the chain, as in the general walk.
 */
StoreEntry *
storeGet(const store_key *key)
{
    if (!store_table)
        return nullptr;
    // The walk below compares raw key bytes, which is right only for a table that uses the store's
    // own comparison; another table goes through the general lookup.
    if (store_table->cmp != storeKeyHashCmp)
        return (StoreEntry *)hash_lookup(store_table, key);
    const unsigned int b = store_table->hash(key, store_table->size);
    tassert_or_return_val(b < store_table->size, nullptr);
    for (hash_link *walker = store_table->buckets[b]; walker != nullptr; walker = walker->next) {
        if (walker->key == nullptr)
            return nullptr;
        if (memcmp(walker->key, key, STORE_KEY_LEN) == 0) {
            // The cast depends on the hash link being the first member of StoreEntry; moving that
            // member would break each lookup.
            StoreEntry *e = (StoreEntry *)walker;
            /*
             * Over a working set larger than the caches the entry was cold
             * and its remaining fields and its cache directory's policy
             * node are too; a hit reads the fields and moves the node
             * soon after.  Asked for now, they arrive while the caller
             * checks the request against the entry, instead of stalling
             * each read in turn.  A hint only: nothing is read here.
             */
            __builtin_prefetch((const char *)e + sizeof(StoreEntry) - 1);
            __builtin_prefetch(e->repl.data);
            return e;
        }
    }
    return nullptr;
}

/*
 * A lookup that misses walks a whole chain, one memory read per link that
 * waits for the one before: with a million entries nearly every link is a
 * cache miss.  A caller that knows its next keys (the journal reader) has
 * their chains walked here together, a link of each per round, so that the
 * misses of different chains are waited for at once.  Only links are
 * followed, never written; a chain longer than the rounds is left part read.
 */
void
storeGetPrefetch(const store_key *const keys[], int n)
{
    if (!store_table || store_table->cmp != storeKeyHashCmp || n <= 0)
        return;
    // The two arrays below have room for STORE_PREFETCH_MAX keys. Keys beyond that are just not
    // prefetched, which costs time but changes no result.
    if (n > STORE_PREFETCH_MAX)
        n = STORE_PREFETCH_MAX;
    hash_link **slot[STORE_PREFETCH_MAX];
    const hash_link *cur[STORE_PREFETCH_MAX];
    // The work is split into passes so that each read follows a prefetch made for all keys: first
    // the bucket slots, then the chain heads, then the links round by round. Merging the passes
    // would bring back one wait per key.
    for (int i = 0; i < n; i++) {
        const unsigned int b = store_table->hash(keys[i], store_table->size);
        slot[i] = b < store_table->size ? &store_table->buckets[b] : nullptr;
        if (slot[i])
            __builtin_prefetch(slot[i]);
    }
    int live = 0;
    for (int i = 0; i < n; i++) {
        cur[i] = slot[i] ? *slot[i] : nullptr;
        if (cur[i]) {
            __builtin_prefetch(cur[i]);
            live++;
        }
    }
    // live counts the chains that still have a link to visit. With chains of one and three links
    // it starts at 2, is 1 after the first and second rounds and 0 after the third, which ends the
    // loop before the limit of 64.
    for (int round = 0; live > 0 && round < 64; round++) {
        live = 0;
        for (int i = 0; i < n; i++) {
            if (cur[i] == nullptr)
                continue;
            if (cur[i]->key)
                __builtin_prefetch(cur[i]->key);
            cur[i] = cur[i]->next;
            if (cur[i]) {
                __builtin_prefetch(cur[i]);
                live++;
            }
        }
    }
}

StoreEntry *
storeGetPublic(const char *uri, RequestMethod method)
{
    return storeGet(storeKeyPublic(uri, method));
}

StoreEntry *
storeGetPublicByRequestMethod(request_t *req, RequestMethod method)
{
    /* after a Vary lookup, the variant it found (or nothing) */
    if (req->vary) {
        if (req->vary->key == nullptr)
            return nullptr;
        // The request's variant decides alone here: the method argument and the request's URL play
        // no part once a Vary lookup has been made.
        return storeGet(storeKeyScan(req->vary->key));
    }
    return storeGet(storeKeyPublicByRequestMethod(req, method));
}

// A HEAD request with no entry of its own is answered from the GET entry, whose headers serve for
// both. The reverse is not tried, as a HEAD entry has no body to give.
StoreEntry *
storeGetPublicByRequest(request_t *req)
{
    StoreEntry *e = storeGetPublicByRequestMethod(req, req->method);
    if (e == nullptr && req->method == METHOD_HEAD)
        e = storeGetPublicByRequestMethod(req, METHOD_GET);
    return e;
}

/* ---- records ---- */

MemObject *
new_MemObject(const char *url, const char *log_url)
{
    /* comes zero-filled from its pool */
    MemObject *mem = memAllocate<MemObject>(MEM_MEM_OBJECT);
    mem->reply = httpReplyCreate();
    // The kept sizes must be stored with the texts, because destroy_MemObject hands them back to
    // xfreeKeptSized with each text.
    mem->url = xstrdupKeptSized(url, &mem->url_kept_size);
    mem->log_url = xstrdupKeptSized(log_url, &mem->log_url_kept_size);
    // The size is unknown until storeComplete or storeAbort copies inmem_hi into it, so a negative
    // object_sz means the object is still growing.
    mem->object_sz = -1;
    // Zero is a valid descriptor, so the zero fill from the pool would look like a held-back read
    // on descriptor 0.
    mem->deferred_fd = -1;
    debug(20, 3) ("new_MemObject: returning %p\n", (void *)mem);
    return mem;
}

StoreEntry *
new_StoreEntry(int mem_obj_flag, const char *url, const char *log_url)
{
    /* comes zero-filled from its pool */
    StoreEntry *e = memAllocate<StoreEntry>(MEM_STORE_ENTRY);
    if (mem_obj_flag)
        e->mem_obj = new_MemObject(url, log_url);
    debug(20, 3) ("new_StoreEntry: returning %p\n", (void *)e);
    // For these times -1 means unknown; expiresMoreThan, for one, treats a negative expiry in its
    // own way.
    e->expires = e->lastmod = e->lastref = e->timestamp = -1;
    // Zero is a usable file number and directory index, so both need -1 to say that there is no
    // disk copy. Tests for a disk copy in this code read swap_filen > -1.
    e->swap_filen = -1;
    e->swap_dirn = -1;
    e->mem_status = NOT_IN_MEMORY;
    e->ping_status = PING_NONE;
    e->store_status = STORE_OK;
    e->swap_status = SWAPOUT_NONE;
    return e;
}

// Does nothing when the entry already has a memory object; the texts it holds then stay, even if
// the ones passed differ.
void
storeCreateMemObject(StoreEntry *e, const char *url, const char *log_url)
{
    if (e->mem_obj)
        return;
    e->mem_obj = new_MemObject(url, log_url);
}

void
destroy_MemObject(StoreEntry *e)
{
    MemObject *mem = e->mem_obj;
    debug(20, 3) ("destroy_MemObject: destroying %p\n", (void *)mem);
    if (!mem)
        return;
    // The entry loses its pointer before the parts are taken down, so whatever the steps below
    // call finds no memory object instead of a half-freed one.
    e->mem_obj = nullptr;
    // A swap-out still open would go on using this object, so it must be closed first. Only during
    // shutdown is an open one tolerated.
    if (!shutting_down)
        tassert(mem->swapout.sio == nullptr);
    stmemFree(&mem->data);
    mem->inmem_hi = 0;
    if (mem->revalidation_entry) {
        StoreEntry *r = mem->revalidation_entry;
        // The pointer is cleared before the unlock because giving back the lock can release and
        // free that entry.
        mem->revalidation_entry = nullptr;
        storeUnlockObject(r);
    }
    httpReplyDestroy(mem->reply);
    mem->reply = nullptr;
    if (mem->request)
        requestUnlink(mem->request);
    mem->request = nullptr;
    /* kept for the next entry's texts: one is made and freed per request */
    xfreeKeptSized(mem->url, mem->url_kept_size);
    mem->url = nullptr;
    xfreeKeptSized(mem->log_url, mem->log_url_kept_size);
    mem->log_url = nullptr;
    safe_free(mem->vary_headers);
    safe_free(mem->vary_encoding);
    memFree(mem, MEM_MEM_OBJECT);
}

// Takes a void pointer so that storeFreeMemory can hand it to hashFreeItems as the callback. It
// frees memory only: no journal record is written and no disk file removed, which is
// storeRelease's work.
void
destroy_StoreEntry(void *data)
{
    StoreEntry *e = (StoreEntry *)data;
    debug(20, 3) ("destroy_StoreEntry: destroying %p\n", data);
    tassert_or_return(e != nullptr);
    if (e->mem_obj)
        destroy_MemObject(e);
    // The link has to leave its bucket before the memory goes back to the pool, or the chain would
    // run through freed memory.
    storeHashDelete(e);
    tassert(e->hash.key == nullptr);
    memFree(e, MEM_STORE_ENTRY);
}

/* ---- keys of an entry ---- */

int
getKeyCounter(void)
{
    // Values run from 1 to 2147483647 and then start at 1 again. The test comes before the
    // increment, so the signed counter never overflows.
    if (key_counter >= 2147483647 || key_counter < 0)
        key_counter = 0;
    return ++key_counter;
}

// Hides the entry from lookups by URL while it stays in the table under a key of its own. An entry
// that is already private keeps its key, so repeated calls do not use up counter values.
void
storeSetPrivateKey(StoreEntry *e)
{
    const store_key *newkey;
    MemObject *mem = e->mem_obj;
    if (e->hash.key && EBIT_TEST(e->flags, KEY_PRIVATE))
        return;
    if (e->hash.key) {
        // The delete record is written while the entry still carries its public key;
        // storeHashDelete on the next step clears it. Without the record the journal would still
        // list the file under a key that no longer finds it.
        if (e->swap_filen > -1)
            storeDirSwapLog(e, SWAP_LOG_DEL);
        storeHashDelete(e);
    }
    if (mem != nullptr) {
        // The counter goes into the key, so two fetches of the same URL and method get different
        // private keys.
        mem->id = getKeyCounter();
        newkey = storeKeyPrivate(mem->url, mem->method, mem->id);
    } else {
        // With no memory object there is no URL to build the key from, so all such entries share
        // this text and only the counter tells their keys apart.
        newkey = storeKeyPrivate("JUNK", METHOD_NONE, getKeyCounter());
    }
    tassert(storeGet(newkey) == nullptr);
    EBIT_SET(e->flags, KEY_PRIVATE);
    storeHashInsert(e, newkey);
}

/* ---- Vary: the variant's mark and its marker ---- */

/*
 * Brings the request's Vary mark in line with the entry's before the
 * entry's public key is made from it.  False when the reply varies on
 * "*": then the entry is not to be found by anybody and gets no public key.
 */
static bool
storeSetPublicKeyVary(StoreEntry *e)
{
    // The caller has checked that the memory object has a request; this function uses it without a
    // test.
    MemObject *mem = e->mem_obj;
    request_t *request = mem->request;
    if (!mem->vary_headers) {
        /* the object no longer varies */
        safe_free(request->vary_headers);
        return true;
    }
    if (request->vary_headers) {
        if (strcmp(mem->vary_headers, request->vary_headers) != 0) {
            /* the variance changed: the old marker goes, and so does the request's mark */
            safe_free(request->vary_headers);
            // The marker is found under the plain URL and method key. Leaving it would send later
            // requests to variants chosen by the old set of headers.
            StoreEntry *pe = storeGetPublic(mem->url, mem->method);
            if (pe)
                storeRelease(pe);
        }
        return true;
    }
    if (httpMakeVaryMark(request, mem->reply) == nullptr) {
        // The release request also makes the entry private and uncachable, so the caller can
        // simply stop without giving it a key.
        storeReleaseRequest(e);
        return false;
    }
    return true;
}

/* Records the variant under key in its URL's marker. */
static void
storeSetPublicKeyAddVary(StoreEntry *e, const store_key *key)
{
    MemObject *mem = e->mem_obj;
    store_key variant[STORE_KEY_LEN];
    // The key passed in lies in a static key buffer that storeAddVary's own key building would
    // overwrite, so the variant's key is copied first.
    storeKeyCopy(variant, key);
    String vary = httpHeaderGetList(&mem->reply->header, HDR_VARY);
    storeAddVary(mem->url, mem->log_url, mem->method, variant, httpHeaderGetStr(&mem->reply->header, HDR_ETAG),
                 strBuf(vary) ? strBuf(vary) : "", mem->vary_headers, mem->vary_encoding);
    stringClean(&vary);
}

// Makes the entry findable by later requests, displacing whatever holds the same key. It needs a
// memory object, since the key comes from its request or its URL, and an entry that nobody has
// asked to release.
void
storeSetPublicKey(StoreEntry *e)
{
    StoreEntry *e2 = nullptr;
    const store_key *newkey;
    MemObject *mem = e->mem_obj;
    // An entry that is already public is left alone unless ENTRY_REKEY asks for a new key. It then
    // turns private first, which writes the journal's delete record for the old key, and goes
    // through the full path below.
    if (e->hash.key && !EBIT_TEST(e->flags, KEY_PRIVATE)) {
        if (!EBIT_TEST(e->flags, ENTRY_REKEY))
            return;
        EBIT_CLR(e->flags, ENTRY_REKEY);
        storeSetPrivateKey(e);
    }
    tassert_or_return(mem);
    tassert_or_return(!EBIT_TEST(e->flags, RELEASE_REQUEST));
    if (mem->request) {
        if (!storeSetPublicKeyVary(e))
            return;
        newkey = storeKeyPublicByRequest(mem->request);
        if (mem->vary_headers && !EBIT_TEST(e->flags, ENTRY_REKEY)) {
            storeSetPublicKeyAddVary(e, newkey);
            /* the marker's own keys went through the static key buffers */
            newkey = storeKeyPublicByRequest(mem->request);
        }
    } else {
        newkey = storeKeyPublic(mem->url, mem->method);
    }
    // Only one entry may own a public key. The older one is made private before its release
    // because it may be locked, and would otherwise still be found until its last user leaves.
    if ((e2 = storeGet(newkey)) && e2 != e) {
        debug(20, 3) ("storeSetPublicKey: Making old '%s' private.\n", mem->url);
        storeSetPrivateKey(e2);
        storeRelease(e2);
        // Making the old entry private built another key, and newkey may point into the buffer
        // used for it, so the public key is worked out again.
        if (mem->request)
            newkey = storeKeyPublicByRequest(mem->request);
        else
            newkey = storeKeyPublic(mem->url, mem->method);
    }
    if (e->hash.key)
        storeHashDelete(e);
    EBIT_CLR(e->flags, KEY_PRIVATE);
    storeHashInsert(e, newkey);
    // Only an entry that already has a file gets its record here, under the new key just inserted.
    if (e->swap_filen > -1)
        storeDirSwapLog(e, SWAP_LOG_ADD);
}

/* ---- creation, locking, release ---- */

StoreEntry *
storeCreateEntry(const char *url, const char *log_url, RequestFlags flags, RequestMethod method)
{
    debug(20, 3) ("storeCreateEntry: '%s'\n", url);
    StoreEntry *e = new_StoreEntry(1, url, log_url);
    // The entry is returned with one lock, which belongs to the caller and must be given back with
    // storeUnlockObject.
    e->lock_count = 1;
    MemObject *mem = e->mem_obj;
    mem->method = method;
    // A public key given now lets other requests join while the object is still being fetched.
    // With a private key the entry is found by URL only after a later storeSetPublicKey.
    if (neighbors_do_private_keys || !flags.hierarchical)
        storeSetPrivateKey(e);
    else
        storeSetPublicKey(e);
    if (flags.cachable) {
        EBIT_SET(e->flags, ENTRY_CACHABLE);
        EBIT_CLR(e->flags, RELEASE_REQUEST);
    } else {
        EBIT_CLR(e->flags, ENTRY_CACHABLE);
        // An uncachable object still passes through the store to reach its client, but it is
        // marked now so that the last unlock releases it.
        storeReleaseRequest(e);
    }
    e->store_status = STORE_PENDING;
    storeSetMemStatus(e, NOT_IN_MEMORY);
    e->swap_status = SWAPOUT_NONE;
    e->swap_filen = -1;
    e->swap_dirn = -1;
    e->refcount = 0;
    e->lastref = tenvo_curtime;
    e->timestamp = -1;
    e->ping_status = PING_NONE;
    EBIT_SET(e->flags, ENTRY_VALIDATED);
    return e;
}

void
storeEntryReferenced(StoreEntry *e)
{
    // Two policies may track an entry, that of its cache directory and that of memory, and each is
    // told separately so that both orders reflect the use.
    if (e->swap_filen > -1) {
        SwapDir *sd = storeEntrySwapDir(e);
        if (sd && sd->refobj)
            sd->refobj(sd, e);
    }
    /* a memory object that is not in the policy (no node: a disk hit's) has no place to move */
    if (e->mem_obj && e->mem_obj->repl.data && mem_policy && mem_policy->Referenced)
        mem_policy->Referenced(mem_policy, e, &e->mem_obj->repl);
}

void
storeEntryDereferenced(StoreEntry *e)
{
    if (e->swap_filen > -1) {
        SwapDir *sd = storeEntrySwapDir(e);
        if (sd && sd->unrefobj)
            sd->unrefobj(sd, e);
    }
    if (e->mem_obj && e->mem_obj->repl.data && mem_policy && mem_policy->Dereferenced)
        mem_policy->Dereferenced(mem_policy, e, &e->mem_obj->repl);
}

// A lock also counts as a use: it renews lastref and moves the entry in its policies. Each call
// needs one matching storeUnlockObject.
void
storeLockObject(StoreEntry *e)
{
    e->lock_count++;
    debug(20, 3) ("storeLockObject: key '%s' count=%d\n",
                  storeEntryKeyText(e), (int)e->lock_count);
    e->lastref = tenvo_curtime;
    storeEntryReferenced(e);
}

// Marks the entry so that it goes once the last lock is given back, and hides it from new requests
// at once. The bit is set before the key changes, and a second call returns at the first test.
void
storeReleaseRequest(StoreEntry *e)
{
    if (EBIT_TEST(e->flags, RELEASE_REQUEST))
        return;
    debug(20, 3) ("storeReleaseRequest: '%s'\n",
                  storeEntryKeyText(e));
    EBIT_SET(e->flags, RELEASE_REQUEST);
    EBIT_CLR(e->flags, ENTRY_CACHABLE);
    storeSetPrivateKey(e);
}

// Returns the number of locks left. After a return of 0 the entry may have been freed, so the
// caller must not touch it again.
int
storeUnlockObject(StoreEntry *e)
{
    tassert_or_return_val(e->lock_count > 0, 0);
    e->lock_count--;
    debug(20, 3) ("storeUnlockObject: key '%s' count=%d\n",
                  storeEntryKeyText(e), (int)e->lock_count);
    if (e->lock_count)
        return (int)e->lock_count;
    // The last holder has left an object that is not complete, so it must not be kept as a hit and
    // takes the release branch.
    if (e->store_status == STORE_PENDING)
        EBIT_SET(e->flags, RELEASE_REQUEST);
    tassert(e->mem_obj == nullptr || e->mem_obj->nclients == 0);
    if (EBIT_TEST(e->flags, RELEASE_REQUEST)) {
        // The last unlock has three outcomes: a marked entry is released, one whose bytes are in
        // memory from offset 0 stays there for hits, and any other loses its memory object and
        // survives only with a finished disk copy.
        storeRelease(e);
    } else if (storeKeepInMemory(e)) {
        storeEntryDereferenced(e);
        storeSetMemStatus(e, IN_MEMORY);
        // The request served the fetch only; an idle object keeping it would hold its memory for
        // as long as the object stays cached.
        if (e->mem_obj->request)
            requestUnlink(e->mem_obj->request);
        e->mem_obj->request = nullptr;
    } else {
        storeEntryDereferenced(e);
        if (EBIT_TEST(e->flags, KEY_PRIVATE))
            debug(20, 1) ("WARNING: %s:%d: found KEY_PRIVATE\n", __FILE__, __LINE__);
        storePurgeMem(e);
    }
    return 0;
}

// Counts more than locks: an entry being written to disk, one still being fetched and a special
// one with a public key must stay as well, even when lock_count is 0.
int
storeEntryLocked(const StoreEntry *e)
{
    if (e->lock_count)
        return 1;
    if (e->swap_status == SWAPOUT_WRITING)
        return 1;
    if (e->store_status == STORE_PENDING)
        return 1;
    if (EBIT_TEST(e->flags, ENTRY_SPECIAL) && !EBIT_TEST(e->flags, KEY_PRIVATE))
        return 1;
    return 0;
}

void
storeExpireNow(StoreEntry *e)
{
    debug(20, 3) ("storeExpireNow: '%s'\n",
                  storeEntryKeyText(e));
    e->expires = tenvo_curtime;
}

void
storeRelease(StoreEntry *e)
{
    debug(20, 3) ("storeRelease: Releasing: '%s'\n",
                  storeEntryKeyText(e));
    if (storeEntryLocked(e)) {
        // The entry is in use, so it only expires and loses its public key here. storeUnlockObject
        // calls this function again when the last lock goes.
        storeExpireNow(e);
        debug(20, 3) ("storeRelease: Only setting RELEASE_REQUEST bit\n");
        storeReleaseRequest(e);
        return;
    }
    if (store_dirs_rebuilding > 0 && e->swap_filen > -1) {
        /* the file and journal stay untouched until the rebuild is over */
        storeSetPrivateKey(e);
        // The status is changed before the object is destroyed because the memory policy's node
        // lies inside it; the other order would leave the policy pointing at freed memory.
        if (e->mem_obj) {
            storeSetMemStatus(e, NOT_IN_MEMORY);
            destroy_MemObject(e);
        }
        // The lock keeps the entry alive while it waits on the stack. storeLateRelease gives it
        // back, and the RELEASE_REQUEST bit then leads the unlock into this function again, with
        // the rebuild over.
        storeLockObject(e);
        EBIT_SET(e->flags, RELEASE_REQUEST);
        stackPush(&LateReleaseStack, e);
        return;
    }
    storeLog(STORE_LOG_RELEASE, e);
    if (e->swap_filen > -1) {
        storeUnlink(e);
        // Only a finished and validated file has its size taken off the directory's total.
        // Subtracting for the others would make the cache look emptier than it is.
        if (e->swap_status == SWAPOUT_DONE && EBIT_TEST(e->flags, ENTRY_VALIDATED)) {
            SwapDir *sd = storeEntrySwapDir(e);
            if (sd)
                storeDirUpdateSwapSize(sd, (int64_t)e->swap_file_sz, -1);
        }
        // A private entry that once was public had its delete record written when
        // storeSetPrivateKey took the public key away.
        if (!EBIT_TEST(e->flags, KEY_PRIVATE))
            storeDirSwapLog(e, SWAP_LOG_DEL);
    }
    storeSetMemStatus(e, NOT_IN_MEMORY);
    destroy_StoreEntry(e);
}

void
storeLateRelease(void *)
{
    // While a directory is still rebuilding, the stack is left alone and looked at again a second
    // later.
    if (store_dirs_rebuilding > 0) {
        eventAdd("storeLateRelease", storeLateRelease, nullptr, 1.0, 1);
        return;
    }
    // Ten entries are released per run, and the event is then queued again with no delay so that
    // other work gets its turn. With 25 waiting, two runs release ten each; the third releases
    // five, finds the stack empty and does not queue another.
    for (int i = 0; i < 10; i++) {
        StoreEntry *e = (StoreEntry *)stackPop(&LateReleaseStack);
        if (e == nullptr) {
            debug(20, 1) ("storeLateRelease: released %d objects\n", late_released);
            return;
        }
        storeUnlockObject(e);
        late_released++;
    }
    eventAdd("storeLateRelease", storeLateRelease, nullptr, 0.0, 1);
}

/* ---- appending ---- */

void
storeAppend(StoreEntry *e, const char *buf, int len)
{
    MemObject *mem = e->mem_obj;
    tassert_or_return(mem != nullptr);
    tassert_or_return(len >= 0);
    tassert_or_return(e->store_status == STORE_PENDING);
    // Renewed even when len is 0. storeEntryValidToSend uses this time to tell a fetch that moves
    // from one that has stalled.
    mem->progress_time = tenvo_curtime;
    if (len) {
        debug(20, 5) ("storeAppend: appending %d bytes for '%s'\n", len,
                      storeEntryKeyText(e));
        // Room is made before the pages are added, so the pages of idle objects can go first.
        storeGetMemSpace(len);
        stmemAppend(&mem->data, buf, len);
        mem->inmem_hi += len;
    }
    // While the entry is buffered the bytes are stored but nobody is told; storeBufferFlush later
    // wakes the readers and runs the swap-out once for all of them.
    if (EBIT_TEST(e->flags, DELAY_SENDING))
        return;
    InvokeHandlers(e);
    storeSwapOut(e);
}

void
storeAppendVPrintf(StoreEntry *e, const char *fmt, va_list vargs)
{
    /*
     * Report lines carry URLs and names of any length: a line that does
     * not fit the usual buffer is formatted again at its full size rather
     * than cut.
     */
    static char buf[4096];
    va_list ap;
    // The first formatting uses up its argument list, so it gets a copy and vargs stays whole for
    // a second pass.
    va_copy(ap, vargs);
    const int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    // vsnprintf returns the full length without the closing null. A line of 4095 bytes fits the
    // buffer of 4096, while one of 4096 is formatted again into 4097 bytes; only the n text bytes
    // are appended, never the null.
    if ((size_t)n < sizeof(buf)) {
        storeAppend(e, buf, n);
        return;
    }
    std::vector<char> big((size_t)n + 1);
    vsnprintf(big.data(), big.size(), fmt, vargs);
    storeAppend(e, big.data(), n);
}

void
storeAppendPrintf(StoreEntry *e, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    storeAppendVPrintf(e, fmt, args);
    va_end(args);
}

// Holds back readers and swap-out during a run of small appends. Every use needs a
// storeBufferFlush, or the readers are not woken for those bytes by storeAppend.
void
storeBuffer(StoreEntry *e)
{
    EBIT_SET(e->flags, DELAY_SENDING);
}

void
storeBufferFlush(StoreEntry *e)
{
    if (!EBIT_TEST(e->flags, DELAY_SENDING))
        return;
    EBIT_CLR(e->flags, DELAY_SENDING);
    InvokeHandlers(e);
    storeSwapOut(e);
}

/* ---- completion and abort ---- */

void
storeComplete(StoreEntry *e)
{
    debug(20, 3) ("storeComplete: '%s'\n",
                  storeEntryKeyText(e));
    // An aborted entry is already STORE_OK, so a server side that finishes after the abort ends up
    // here and changes nothing.
    if (e->store_status != STORE_PENDING) {
        tassert(EBIT_TEST(e->flags, ENTRY_ABORTED));
        tassert(e->mem_obj == nullptr || e->mem_obj->nclients == 0);
        return;
    }
    tassert_or_return(e->mem_obj);
    // With the last byte in, the bytes received become the final size; storeEntryValidLength below
    // reads it, so it must be set first.
    e->mem_obj->object_sz = e->mem_obj->inmem_hi;
    e->store_status = STORE_OK;
    tassert(e->mem_status == NOT_IN_MEMORY);
    // A body shorter or longer than announced still goes to the clients that are waiting, but the
    // entry is marked so that it is not reused for later requests.
    if (!storeEntryValidLength(e)) {
        EBIT_SET(e->flags, ENTRY_BAD_LENGTH);
        storeReleaseRequest(e);
    }
    storeSwapOut(e);
    InvokeHandlers(e);
}

void
storeAbort(StoreEntry *e)
{
    MemObject *mem = e->mem_obj;
    tassert_or_return(e->store_status == STORE_PENDING);
    tassert_or_return(mem != nullptr);
    debug(20, 6) ("storeAbort: %s\n",
                  storeEntryKeyText(e));
    // This lock keeps the entry alive through the handlers and the closing of the file, during
    // which clients may give up theirs. The unlock at the end may free it.
    storeLockObject(e);
    storeNegativeCache(e);
    storeReleaseRequest(e);
    EBIT_SET(e->flags, ENTRY_ABORTED);
    storeSetMemStatus(e, NOT_IN_MEMORY);
    // An aborted object also ends as STORE_OK, so that status alone does not mean a whole object;
    // ENTRY_ABORTED tells the two apart.
    e->store_status = STORE_OK;
    mem->object_sz = mem->inmem_hi;
    if (mem->abort.callback) {
        /* deferred: the callback may re-enter the store */
        eventAdd("mem->abort.callback", (EVH *)mem->abort.callback, mem->abort.data, 0.0, 0);
        // Cleared once queued, so the fetching side is told at most once.
        mem->abort.callback = nullptr;
        mem->abort.data = nullptr;
    }
    // The status and flags are all in place by now, so the readers woken here see that no more
    // bytes will come.
    InvokeHandlers(e);
    storeSwapOutFileClose(e);
    storeUnlockObject(e);
}

// An entry has room for one abort callback. The fetching side must unregister it before its data
// goes away, as storeAbort passes that data on unchecked.
void
storeRegisterAbort(StoreEntry *e, StoreAbortCallback *cb, void *data)
{
    MemObject *mem = e->mem_obj;
    tassert_or_return(mem);
    tassert(mem->abort.callback == nullptr);
    mem->abort.callback = cb;
    mem->abort.data = data;
}

void
storeClientUnregisterAbort(StoreEntry *e)
{
    MemObject *mem = e->mem_obj;
    tassert_or_return(mem);
    mem->abort.callback = nullptr;
}

/* ---- timestamps and accessors ---- */

void
storeTimestampsSet(StoreEntry *e)
{
    const HttpReply *reply = e->mem_obj->reply;
    time_t served_date = reply->date;
    int age = httpHeaderGetInt(&reply->header, HDR_AGE);
    // A missing date or one in the future is replaced by the present, so the age test that follows
    // works with a difference of 0 or more and a negative age never changes anything.
    if (served_date < 0 || served_date > tenvo_curtime)
        served_date = tenvo_curtime;
    // The Age header wins when it makes the reply older than its date does. At time 1000000 with
    // date 999990 and an age of 60, the date says 10 seconds, so the served time becomes 999940.
    // The inner test keeps the result above zero.
    if (age > tenvo_curtime - served_date)
        if (tenvo_curtime > age)
            served_date = tenvo_curtime - age;
    e->expires = reply->expires;
    e->lastmod = reply->last_modified;
    e->timestamp = served_date;
}

// Empties the object for a new reply while the entry keeps its key, its flags, its locks and its
// clients. No swap-out file may be open, since its position would refer to bytes that are gone.
void
storeEntryReset(StoreEntry *e)
{
    MemObject *mem = e->mem_obj;
    debug(20, 3) ("storeEntryReset: %s\n", storeUrl(e));
    tassert(mem->swapout.sio == nullptr);
    stmemFree(&mem->data);
    mem->inmem_hi = mem->inmem_lo = 0;
    /* a swap-out that failed before the reset left its progress behind */
    mem->swapout.queue_offset = 0;
    mem->swapout.memnode = nullptr;
    httpReplyDestroy(mem->reply);
    mem->reply = httpReplyCreate();
    e->expires = e->lastmod = e->timestamp = -1;
}

// Never returns null for a missing entry or memory object but a bracketed text, so the result can
// go straight into a log line.
const char *
storeUrl(const StoreEntry *e)
{
    if (e == nullptr)
        return "[null_entry]";
    if (e->mem_obj == nullptr)
        return "[null_mem_obj]";
    return e->mem_obj->url;
}

const store_key *
storeEntryKey(const StoreEntry *e)
{
    return static_cast<const store_key *>(e->hash.key);
}

const char *
storeEntryKeyText(const StoreEntry *e, const char *none)
{
    return e->hash.key ? storeKeyText(storeEntryKey(e)) : none;
}

int64_t
objectLen(const StoreEntry *e)
{
    tassert_or_return_val(e->mem_obj != nullptr, 0);
    return e->mem_obj->object_sz;
}

// The body size, taken as the whole object less the reply's header bytes. While object_sz is still
// -1 the result is negative, which callers have to read as unknown.
int64_t
contentLen(const StoreEntry *e)
{
    tassert_or_return_val(e->mem_obj != nullptr && e->mem_obj->reply != nullptr, 0);
    return e->mem_obj->object_sz - e->mem_obj->reply->hdr_sz;
}

HttpReply *
storeEntryReply(StoreEntry *e)
{
    if (e == nullptr || e->mem_obj == nullptr)
        return nullptr;
    return e->mem_obj->reply;
}

// The second argument is the debug level the lines are written at.
void
storeEntryDump(const StoreEntry *e, int l)
{
    debug(20, l) ("StoreEntry->key: %s\n", storeEntryKeyText(e));
    debug(20, l) ("StoreEntry->next: %p\n", (void *)e->hash.next);
    debug(20, l) ("StoreEntry->mem_obj: %p\n", (void *)e->mem_obj);
    debug(20, l) ("StoreEntry->timestamp: %ld\n", (long)e->timestamp);
    debug(20, l) ("StoreEntry->lastref: %ld\n", (long)e->lastref);
    debug(20, l) ("StoreEntry->expires: %ld\n", (long)e->expires);
    debug(20, l) ("StoreEntry->lastmod: %ld\n", (long)e->lastmod);
    debug(20, l) ("StoreEntry->swap_file_sz: %lu\n", (unsigned long)e->swap_file_sz);
    debug(20, l) ("StoreEntry->refcount: %d\n", (int)e->refcount);
    debug(20, l) ("StoreEntry->flags: %s\n", storeEntryFlags(e));
    debug(20, l) ("StoreEntry->swap_dirn: %d\n", (int)e->swap_dirn);
    debug(20, l) ("StoreEntry->swap_filen: %d\n", (int)e->swap_filen);
    debug(20, l) ("StoreEntry->lock_count: %d\n", (int)e->lock_count);
    debug(20, l) ("StoreEntry->mem_status: %d\n", (int)e->mem_status);
    debug(20, l) ("StoreEntry->ping_status: %d\n", (int)e->ping_status);
    debug(20, l) ("StoreEntry->store_status: %d\n", (int)e->store_status);
    debug(20, l) ("StoreEntry->swap_status: %d\n", (int)e->swap_status);
}

void
storeMemObjectDump(MemObject *mem)
{
    debug(20, 1) ("MemObject->data.head: %p\n", (void *)mem->data.head);
    debug(20, 1) ("MemObject->data.tail: %p\n", (void *)mem->data.tail);
    debug(20, 1) ("MemObject->data.origin_offset: %ld\n", (long)mem->data.origin_offset);
    debug(20, 1) ("MemObject->start_ping: %ld.%06ld\n", (long)mem->start_ping.tv_sec, (long)mem->start_ping.tv_usec);
    debug(20, 1) ("MemObject->inmem_hi: %ld\n", (long)mem->inmem_hi);
    debug(20, 1) ("MemObject->inmem_lo: %ld\n", (long)mem->inmem_lo);
    debug(20, 1) ("MemObject->nclients: %d\n", mem->nclients);
    debug(20, 1) ("MemObject->reply: %p\n", (void *)mem->reply);
    debug(20, 1) ("MemObject->request: %p\n", (void *)mem->request);
    debug(20, 1) ("MemObject->log_url: %p %s\n", (void *)mem->log_url, mem->log_url ? mem->log_url : "(null)");
}

/* ---- start-up ---- */

void
storeInitHashValues(void)
{
    int64_t maxSize = storeTotalCacheSizeKB();
    // The two fallbacks to 1 keep a zero or negative setting from causing a division by zero
    // below.
    int64_t avg = Config.store_avg_object_size > 0 ? Config.store_avg_object_size : 1;
    int per_bucket = Config.store_objects_per_bucket > 0 ? Config.store_objects_per_bucket : 1;
    // A cache of 1000000 KB with an average object of 10 KB gives 100000 objects, and at 20
    // objects per bucket a target of 5000 buckets. storeKeyHashBuckets picks the number really
    // used.
    long estimated = (long)(maxSize / avg);
    long buckets = estimated / per_bucket;
    // The target is capped at 1 << 30 before the cast, because a larger long would not be sure to
    // fit an int.
    store_hash_buckets = storeKeyHashBuckets(buckets > (1 << 30) ? (1 << 30) : (int)buckets);
    debug(20, 1) ("Swap maxSize %lu KB, estimated %ld objects\n", (unsigned long)maxSize, estimated);
    debug(20, 1) ("Target number of buckets: %ld\n", buckets);
    debug(20, 1) ("Using %d Store buckets\n", store_hash_buckets);
    debug(20, 1) ("Max Mem  size: %lu KB\n", (unsigned long)(Config.cache_mem / 1024));
    debug(20, 1) ("Max Swap size: %lu KB\n", (unsigned long)maxSize);
}

void
storeDigestInit(void)
{
    store_digest = nullptr;
    debug(71, 3) ("Local cache digest is 'off'\n");
}

void
storeDigestNoteStoreReady(void)
{
}

void
storeDigestDel(const StoreEntry *)
{
}

void
storeDigestReport(StoreEntry *)
{
}

// The order matters: the bucket count must be known before the table is created, and the table,
// the memory policy and the late release stack must exist before the directories open and the
// rebuild begins to add and release entries.
void
storeInit(void)
{
    storeKeyInit();
    storeInitHashValues();
    store_table = hash_create(storeKeyHashCmp, store_hash_buckets, storeKeyHashHash);
    mem_policy = createRemovalPolicy(Config.memory_replacement_policy);
    storeDigestInit();
    storeLogOpen();
    stackInit(&LateReleaseStack);
    eventAdd("storeLateRelease", storeLateRelease, nullptr, 1.0, 1);
    storeDirInit();
    storeRebuildStart();
    cachemgrRegister("storedir", "Store Directory Stats", storeDirStats, 0, 1);
    cachemgrRegister("store_check_cachable_stats", "storeCheckCachable() Stats",
                     storeCheckCachableStats, 0, 1);
    cachemgrRegister("store_io", "Store IO Interface Stats", storeIOStats, 0, 1);
}

void
storeConfigure(void)
{
    int64_t total = storeTotalCacheSizeKB();
    // The marks are percentages of the total in KB: with 100000 KB and a high mark of 95,
    // store_swap_high is 95000.
    store_swap_high = (int64_t)((float)total * (float)Config.cache_swap_high / (float)100);
    store_swap_low = (int64_t)((float)total * (float)Config.cache_swap_low / (float)100);
    store_pages_max = (int)(Config.cache_mem / SM_PAGE_SIZE);
}

// Frees the entries directly rather than through storeRelease, so the files and the journal stay
// on disk for the next start.
void
storeFreeMemory(void)
{
    if (store_table) {
        hashFreeItems(store_table, destroy_StoreEntry);
        hashFreeMemory(store_table);
    }
    store_table = nullptr;
    store_digest = nullptr;
}

/* ---- memory replacement ---- */

void
storeGetMemSpace(int size)
{
    static time_t last_check = 0;
    int released = 0;
    // Always rounds up to at least one page: 100 bytes need 1, and exactly 4096 bytes count as 2,
    // which errs towards freeing more.
    int pages_needed = size / SM_PAGE_SIZE + 1;
    // The check runs at most once for each value of the clock, in seconds, as storeAppend calls it
    // for every piece of data. Within that second memory use can pass the limit.
    if (tenvo_curtime == last_check)
        return;
    last_check = tenvo_curtime;
    if (memInUse(MEM_MEM_NODE) + pages_needed < store_pages_max)
        return;
    debug(20, 2) ("storeGetMemSpace: Starting, need %d pages\n", pages_needed);
    if (mem_policy) {
        RemovalPurgeWalker *walker = mem_policy->PurgeInit(mem_policy, 100000);
        StoreEntry *e;
        // The policy offers entries in its own order, and the loop stops as soon as the needed
        // pages fit under the limit. Entries it does not hold, such as special ones or those still
        // being fetched, are never offered.
        while ((e = walker->Next(walker)) != nullptr) {
            storePurgeMem(e);
            released++;
            if (memInUse(MEM_MEM_NODE) + pages_needed < store_pages_max)
                break;
        }
        // Needed after an early break too, since the walker belongs to the policy and is given
        // back here.
        walker->Done(walker);
    }
    debug(20, 3) ("storeGetMemSpace stats:\n");
    debug(20, 3) ("  %6d HOT objects\n", hot_obj_count);
    debug(20, 3) ("  %6d were released\n", released);
}

void
storePurgeMem(StoreEntry *e)
{
    if (e->mem_obj == nullptr)
        return;
    debug(20, 3) ("storePurgeMem: Freeing memory-copy of %s\n",
                  storeEntryKeyText(e));
    // Must come before the memory object is destroyed: the policy's node lies inside it.
    storeSetMemStatus(e, NOT_IN_MEMORY);
    destroy_MemObject(e);
    // Without a finished disk copy there is nothing left to serve, so the whole entry goes too.
    // The caller must not use it after this call.
    if (e->swap_status != SWAPOUT_DONE)
        storeRelease(e);
}

void
storeSetMemStatus(StoreEntry *e, mem_status_t new_status)
{
    MemObject *mem = e->mem_obj;
    // Returning when nothing changes keeps the policy's additions and removals paired and
    // hot_obj_count exact, so callers may set the same status twice.
    if (new_status == e->mem_status)
        return;
    tassert_or_return(mem != nullptr);
    if (new_status == IN_MEMORY) {
        // Only an object whose first byte is still in memory may be offered as a memory hit.
        tassert(mem->inmem_lo == 0);
        // A special entry stays out of the policy, so storeGetMemSpace never picks it.
        // ENTRY_SPECIAL must therefore not change while the entry is IN_MEMORY, or the removal
        // would not match.
        if (EBIT_TEST(e->flags, ENTRY_SPECIAL))
            debug(20, 4) ("storeSetMemStatus: not inserting special %s into policy\n", mem->url);
        else if (mem_policy)
            mem_policy->Add(mem_policy, e, &mem->repl);
        hot_obj_count++;
    } else {
        if (!EBIT_TEST(e->flags, ENTRY_SPECIAL) && mem_policy)
            mem_policy->Remove(mem_policy, e, &mem->repl);
        hot_obj_count--;
    }
    e->mem_status = new_status;
}

// True only when pages exist and nothing has been freed from the front. An object whose first
// pages were trimmed cannot serve a new client from memory.
int
storeKeepInMemory(const StoreEntry *e)
{
    MemObject *mem = e->mem_obj;
    if (mem == nullptr)
        return 0;
    if (mem->data.head == nullptr)
        return 0;
    return mem->inmem_lo == 0;
}

/* storeLowestMemReaderOffset, in line where pages are trimmed: every copy and every read of a miss trims */
static inline int64_t
storeLowestReaderOffset(const StoreEntry *e)
{
    const MemObject *mem = e->mem_obj;
    // One past the end stands for no reader holding any page, so with no clients at all every byte
    // may go as far as readers are concerned.
    int64_t lowest = mem->inmem_hi + 1;
    int64_t highest = -1;
    for (const dlink_node *node = mem->clients.head; node; node = node->next) {
        const store_client *sc = (const store_client *)node->data;
        if (sc->copy_offset > highest)
            highest = sc->copy_offset;
        // While a swap-out file is open, a client that is not of the memory type does not hold
        // pages here; without one every client does.
        if (mem->swapout.sio == nullptr || sc->type == STORE_MEM_CLIENT)
            if (sc->copy_offset < lowest)
                lowest = sc->copy_offset;
    }
    // Reached when clients exist but none of them holds pages. With inmem_hi 9000 and two such
    // clients at 3000 and 5000, lowest stays 9001 and highest is 5000, so 5000 is returned and the
    // bytes the leading reader still wants are kept.
    if (highest < lowest && highest >= 0)
        return highest;
    return lowest;
}

int64_t
storeLowestMemReaderOffset(const StoreEntry *e)
{
    return storeLowestReaderOffset(e);
}

static inline int
storeSwapOutAbleNow(const StoreEntry *e)
{
    const MemObject *mem = e->mem_obj;
    if (mem->inmem_hi > Config.maximum_object_size)
        return 0;
    if (!EBIT_TEST(e->flags, ENTRY_CACHABLE))
        return 0;
    // A file already being written has received the early bytes, so it can go on even after the
    // first pages were freed.
    if (mem->swapout.sio != nullptr)
        return 1;
    // Everything in memory has been queued for the file, so trimmed pages are no obstacle. An
    // offset of 0 means that nothing was queued and falls through to the last test.
    if (mem->swapout.queue_offset && mem->swapout.queue_offset == mem->inmem_hi)
        return 1;
    // A swap-out that has not begun needs the object from its first byte.
    return mem->inmem_lo == 0;
}

int
storeSwapOutAble(const StoreEntry *e)
{
    return storeSwapOutAbleNow(e);
}

// Frees the pages that neither the readers nor the swap-out need any more. Returns -1 for a
// special entry, otherwise whether the object can still be written to disk.
int
storeSwapOutMaintainMemObject(StoreEntry *e)
{
    MemObject *mem = e->mem_obj;
    if (EBIT_TEST(e->flags, ENTRY_SPECIAL))
        return -1;
    if (e->mem_status == IN_MEMORY)
        return 1;
    /*
     * No pages were ever freed and nothing was queued for a file: whatever
     * the readers' offsets, the lowest offset to keep works out to inmem_lo
     * (0) below and nothing is freed.  A disk hit's entry comes here with no
     * pages at all whenever a reader goes.
     */
    if (mem->inmem_lo == 0 && mem->swapout.sio == nullptr && mem->swapout.queue_offset == 0 &&
        mem->inmem_hi <= Config.maximum_object_size && EBIT_TEST(e->flags, ENTRY_CACHABLE))
        return 1;
    int swapout_able = storeSwapOutAbleNow(e);
    if (!swapout_able) {
        /* as those calls would find them: already marked, no file open */
        if (!EBIT_TEST(e->flags, RELEASE_REQUEST))
            storeReleaseRequest(e);
        if (mem->swapout.sio != nullptr)
            storeSwapOutFileClose(e);
    }
    /*
     * One page or none: the last page is never freed, so whatever offset
     * the readers are at nothing goes and inmem_lo stays; with no server
     * read held back there is nothing to resume either.  A small miss
     * comes here at every copy and read.
     */
    if (mem->data.head == mem->data.tail && mem->inmem_lo == mem->data.origin_offset &&
        !EBIT_TEST(e->flags, ENTRY_DEFER_READ))
        return swapout_able;
    int64_t new_mem_lo = storeLowestReaderOffset(e);
    debug(20, 7) ("storeSwapOut: lowest_offset = %ld\n", (long)new_mem_lo);
    // A small object is kept whole so that it can become a memory hit later. An unknown length of
    // -1 passes the second test, so for it the bytes received so far decide.
    if (swapout_able && mem->inmem_hi <= Config.maximum_object_size_in_memory &&
        mem->reply->content_length <= Config.maximum_object_size_in_memory)
        new_mem_lo = mem->inmem_lo;
    // Bytes not yet on disk exist only in these pages. With the readers at 20000 and 8192 bytes
    // written, the limit falls from 20000 to 8191.
    if (swapout_able && new_mem_lo) {
        int64_t on_disk = storeSwapOutObjectBytesOnDisk(mem);
        if (on_disk - 1 < new_mem_lo)
            new_mem_lo = on_disk - 1;
    }
    // The lower end never moves back. With nothing on disk the step above gives -1, which is
    // raised to inmem_lo here, so nothing is freed.
    if (new_mem_lo < mem->inmem_lo)
        new_mem_lo = mem->inmem_lo;
    if (new_mem_lo == mem->inmem_lo)
        return swapout_able;
    // Whole pages are freed, so the new lower end may lie below the offset asked for, and the
    // returned value is the one to keep.
    mem->inmem_lo = stmemFreeDataUpto(&mem->data, new_mem_lo);
    // Trimming has brought the bytes held in memory down to the read-ahead gap, so the server read
    // that was held back can go on. Without this step a deferred fetch would wait though its
    // readers had caught up.
    if (EBIT_TEST(e->flags, ENTRY_DEFER_READ) && mem->inmem_hi - mem->inmem_lo <= Config.read_ahead_gap)
        storeResumeRead(e);
    return swapout_able;
}

// Holds back the server read until storeSwapOutMaintainMemObject has trimmed enough. With a
// negative descriptor only the flag is set, and storeResumeRead then has no descriptor to wake.
void
storeDeferRead(StoreEntry *e, int fd)
{
    EBIT_SET(e->flags, ENTRY_DEFER_READ);
    if (fd >= 0) {
        e->mem_obj->deferred_fd = fd;
        commDeferFD(fd);
    }
}

void
storeResumeRead(StoreEntry *e)
{
    EBIT_CLR(e->flags, ENTRY_DEFER_READ);
    if (e->mem_obj->deferred_fd >= 0) {
        commResumeFD(e->mem_obj->deferred_fd);
        e->mem_obj->deferred_fd = -1;
    }
}

// Forgets a held-back read without resuming the descriptor, unlike storeResumeRead, and also works
// when the memory object is already gone.
void
storeResetDefer(StoreEntry *e)
{
    EBIT_CLR(e->flags, ENTRY_DEFER_READ);
    if (e->mem_obj)
        e->mem_obj->deferred_fd = -1;
}

void
storeMaintainSwapSpace(void *)
{
    static time_t last_warn_time = 0;
    for (int i = 0; i < Config.cache_dir.n_configured; i++) {
        SwapDir *sd = &Config.cache_dir.swapDirs[i];
        if (sd->maintainfs)
            sd->maintainfs(sd);
    }
    int64_t total = storeTotalCacheSizeKB();
    // The warning is repeated only after more than 10 seconds, although this event runs every
    // second.
    if (store_swap_size > total && tenvo_curtime - last_warn_time > 10) {
        debug(20, 0) ("WARNING: Disk space over limit: %ld KB > %ld KB\n", (long)store_swap_size, (long)total);
        last_warn_time = tenvo_curtime;
    }
    eventAdd("MaintainSwapSpace", storeMaintainSwapSpace, nullptr, 1.0, 1);
}

/* ---- cachability and quick abort ---- */

int
storeTooManyDiskFilesOpen(void)
{
    // A setting of 0 means no limit.
    if (Config.max_open_disk_fds == 0)
        return 0;
    return store_open_disk_fd > Config.max_open_disk_fds;
}

int
storeCheckTooSmall(StoreEntry *e)
{
    MemObject *mem = e->mem_obj;
    if (EBIT_TEST(e->flags, ENTRY_SPECIAL))
        return 0;
    // A complete object is judged by its real size, headers included. The test after it uses the
    // announced body length, so an object can be refused before it has arrived.
    if (e->store_status == STORE_OK && mem && mem->object_sz < Config.minimum_object_size)
        return 1;
    if (mem && mem->reply && mem->reply->content_length > -1 &&
        mem->reply->content_length < Config.minimum_object_size)
        return 1;
    return 0;
}

// Decides whether the object may go to disk and counts the first reason that applies, so the order
// of the tests decides which counter grows. A refusal is not just an answer: except for negatively
// cached entries it also makes the entry private and marks it for release.
int
storeCheckCachable(StoreEntry *e)
{
    MemObject *mem = e->mem_obj;
    if (e->store_status == STORE_OK && EBIT_TEST(e->flags, ENTRY_BAD_LENGTH)) {
        debug(20, 2) ("storeCheckCachable: NO: wrong content-length\n");
        store_check_cachable_hist.no.wrong_content_length++;
    } else if (EBIT_TEST(e->flags, RELEASE_REQUEST)) {
        debug(20, 2) ("storeCheckCachable: NO: release requested\n");
        store_check_cachable_hist.no.release_request++;
    } else if (!EBIT_TEST(e->flags, ENTRY_CACHABLE)) {
        debug(20, 2) ("storeCheckCachable: NO: not cachable\n");
        store_check_cachable_hist.no.not_entry_cachable++;
    } else if (EBIT_TEST(e->flags, ENTRY_NEGCACHED)) {
        debug(20, 3) ("storeCheckCachable: NO: negative cached\n");
        store_check_cachable_hist.no.negative_cached++;
        return 0;   /* stays available until it expires */
    } else if (mem && ((mem->reply && mem->reply->content_length > 0 &&
                        mem->reply->content_length > Config.maximum_object_size) ||
                       mem->inmem_hi > Config.maximum_object_size)) {
        debug(20, 2) ("storeCheckCachable: NO: too big\n");
        store_check_cachable_hist.no.too_big++;
    } else if (storeCheckTooSmall(e)) {
        debug(20, 2) ("storeCheckCachable: NO: too small\n");
        store_check_cachable_hist.no.too_small++;
    } else if (EBIT_TEST(e->flags, KEY_PRIVATE)) {
        debug(20, 3) ("storeCheckCachable: NO: private key\n");
        store_check_cachable_hist.no.private_key++;
    } else if (e->swap_status != SWAPOUT_NONE) {
        /* a running swap-out is not refused for lack of descriptors */
        return 1;
    } else if (storeTooManyDiskFilesOpen()) {
        debug(20, 2) ("storeCheckCachable: NO: too many disk files open\n");
        store_check_cachable_hist.no.too_many_open_files++;
    } else if (fdNFree() < RESERVED_FD) {
        debug(20, 2) ("storeCheckCachable: NO: too many FD's open\n");
        store_check_cachable_hist.no.too_many_open_fds++;
    } else {
        store_check_cachable_hist.yes.Default++;
        return 1;
    }
    storeReleaseRequest(e);
    EBIT_CLR(e->flags, ENTRY_CACHABLE);
    return 0;
}

void
storeCheckCachableStats(StoreEntry *sentry)
{
    storeAppendPrintf(sentry, "Category\t Count\n");
    storeAppendPrintf(sentry, "no.not_entry_cachable\t%d\n", store_check_cachable_hist.no.not_entry_cachable);
    storeAppendPrintf(sentry, "no.release_request\t%d\n", store_check_cachable_hist.no.release_request);
    storeAppendPrintf(sentry, "no.wrong_content_length\t%d\n", store_check_cachable_hist.no.wrong_content_length);
    storeAppendPrintf(sentry, "no.negative_cached\t%d\n", store_check_cachable_hist.no.negative_cached);
    storeAppendPrintf(sentry, "no.too_big\t%d\n", store_check_cachable_hist.no.too_big);
    storeAppendPrintf(sentry, "no.too_small\t%d\n", store_check_cachable_hist.no.too_small);
    storeAppendPrintf(sentry, "no.private_key\t%d\n", store_check_cachable_hist.no.private_key);
    storeAppendPrintf(sentry, "no.too_many_open_files\t%d\n", store_check_cachable_hist.no.too_many_open_files);
    storeAppendPrintf(sentry, "no.too_many_open_fds\t%d\n", store_check_cachable_hist.no.too_many_open_fds);
    storeAppendPrintf(sentry, "yes.default\t%d\n", store_check_cachable_hist.yes.Default);
}

int
storeEntryValidLength(const StoreEntry *e)
{
    const MemObject *mem = e->mem_obj;
    tassert_or_return_val(mem != nullptr, 0);
    const HttpReply *reply = mem->reply;
    int64_t clen = httpReplyBodySize(mem->method, reply);
    // Without an announced length there is nothing to compare, so the object counts as valid.
    if (clen < 0) {
        debug(20, 5) ("storeEntryValidLength: Unspecified content length: %s\n",
                      storeEntryKeyText(e));
        return 1;
    }
    /* compared as body bytes: a sum with a huge announced length would overflow */
    const int64_t body = objectLen(e) - reply->hdr_sz;
    if (body == clen)
        return 1;
    const bool big = body > clen;
    // The difference is taken in unsigned numbers, larger less smaller, so it cannot overflow. A
    // body of 900 bytes against 1000 announced gives 100 bytes too small and a result of 0.
    const uint64_t diff = big ? (uint64_t)body - (uint64_t)clen : (uint64_t)clen - (uint64_t)body;
    debug(20, 2) ("storeEntryValidLength: %ld bytes too %s; '%s'\n",
                  (long)diff, big ? "big" : "small",
                  storeEntryKeyText(e));
    return 0;
}

// Returns 1 when the entry can be used, 0 when it cannot, and -1 for one that is still being
// fetched and received data lately. A caller that only tests for non-zero treats the last case as
// usable.
int
storeEntryValidToSend(StoreEntry *e)
{
    if (EBIT_TEST(e->flags, RELEASE_REQUEST))
        return 0;
    // A cached error serves requests until its expiry, which storeNegativeCache sets from
    // negative_ttl.
    if (EBIT_TEST(e->flags, ENTRY_NEGCACHED))
        if (e->expires <= tenvo_curtime)
            return 0;
    if (EBIT_TEST(e->flags, ENTRY_ABORTED))
        return 0;
    if (e->store_status == STORE_OK)
        return 1;
    if (e->mem_obj == nullptr)
        return 0;
    // A fetch is alive if it made progress within 30 seconds: with the last data at 1000 it still
    // counts at 1030 and no longer at 1031.
    if (e->mem_obj->progress_time + 30 >= tenvo_curtime)
        return -1;
    return 0;
}

int
expiresMoreThan(time_t expires, time_t when)
{
    // An object with no known expiry counts as lasting long enough.
    if (expires < 0)
        return 1;
    return expires > tenvo_curtime + when;
}

void
storeNegativeCache(StoreEntry *e)
{
    e->expires = tenvo_curtime + Config.negative_ttl;
    EBIT_SET(e->flags, ENTRY_NEGCACHED);
}

// Decides, once no client is left, whether a fetch is worth finishing: 1 means abort and 0 means
// let it run. The order of the tests matters, as the minimum is looked at before the maximum and
// the percentage.
int
CheckQuickAbort2(StoreEntry *entry)
{
    MemObject *mem = entry->mem_obj;
    tassert_or_return_val(mem, 0);
    debug(20, 3) ("CheckQuickAbort2: entry=%p, mem=%p\n", (void *)entry, (void *)mem);
    if (mem->request && !mem->request->flags.cachable) {
        debug(20, 3) ("CheckQuickAbort2: YES !mem->request->flags.cachable\n");
        return 1;
    }
    // A private entry could not be found by a later request, so finishing it would bring no hit.
    if (EBIT_TEST(entry->flags, KEY_PRIVATE)) {
        debug(20, 3) ("CheckQuickAbort2: YES KEY_PRIVATE\n");
        return 1;
    }
    // With an unknown length of -1 and 300 header bytes this gives 299, so once the headers are
    // in, curlen is larger and the fetch is stopped as having a bad length.
    int64_t expectlen = mem->reply->content_length + mem->reply->hdr_sz;
    int64_t curlen = mem->inmem_hi;
    int64_t minlen = Config.quick_abort_min * 1024;
    // A negative quick_abort_min turns aborting off for the objects that pass the two tests above.
    if (minlen < 0) {
        debug(20, 3) ("CheckQuickAbort2: NO disabled\n");
        return 0;
    }
    if (curlen > expectlen) {
        debug(20, 3) ("CheckQuickAbort2: YES bad content length\n");
        return 1;
    }
    if ((expectlen - curlen) < minlen) {
        debug(20, 3) ("CheckQuickAbort2: NO only little more left\n");
        return 0;
    }
    if ((expectlen - curlen) > Config.quick_abort_max * 1024) {
        debug(20, 3) ("CheckQuickAbort2: YES too much left to go\n");
        return 1;
    }
    // Below 100 the division expectlen / 100 gives 0, and the percentage that follows would divide
    // by it.
    if (expectlen < 100) {
        debug(20, 3) ("CheckQuickAbort2: NO avoid FPE\n");
        return 0;
    }
    // Of 50000 expected bytes, 48000 received give 48000 / 500 = 96 percent; with a limit of 95
    // the fetch goes on.
    if ((curlen / (expectlen / 100)) > Config.quick_abort_pct) {
        debug(20, 3) ("CheckQuickAbort2: NO past point of no return\n");
        return 0;
    }
    debug(20, 3) ("CheckQuickAbort2: YES default, returning 1\n");
    return 1;
}

// Meant to be called when a client leaves. It acts only on an object that is still being fetched,
// has no clients left and is not special, and it may abort the fetch, so the caller must not count
// on the entry being pending afterwards.
void
CheckQuickAbort(StoreEntry *entry)
{
    if (entry == nullptr)
        return;
    if (entry->mem_obj == nullptr || entry->mem_obj->nclients > 0)
        return;
    if (entry->store_status != STORE_PENDING)
        return;
    if (EBIT_TEST(entry->flags, ENTRY_SPECIAL))
        return;
    if (CheckQuickAbort2(entry) == 0)
        return;
    statCounter.aborted_requests++;
    storeAbort(entry);
}
