/*
 * Implements a removal policy that keeps store entries in a heap and gives up the one with the
 * smallest key first. createRemovalPolicy_heap chooses the key function and fills in the policy's
 * callbacks; Add records the heap node in the entry's policy node, and Remove and Dereferenced
 * find it there. A purge walk extracts entries one by one, and its Done step raises the heap's age
 * and returns the locked ones. HeapPolicyData carries the state shared by all of these, and its
 * entry and walker counts must be back at zero before the policy can be freed.
 */
#include "repl/heap/store_repl_heap.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "MemPool.h"
#include "cbdata.h"
#include "debug.h"
#include "globals.h"
#include "store.h"
#include "store_key_md5.h"
#include "tools.h"
#include "util.h"

/* Which of an entry's two nodes the policy was given (learned on the first Add). */
static heap_entry_type
heap_guessType(StoreEntry *entry, RemovalPolicyNode *node)
{
    return storeReplGuessType(entry, node);
}

/* One node per entry on disk: from a chunked pool, without a header on each. */
static MemPool *heap_node_pool = nullptr;

// Needs heap_node_pool, which createRemovalPolicy_heap makes before it hands this function to a
// heap.
static heap_node *
heap_nodeFromPool(void)
{
    return static_cast<heap_node *>(memPoolAlloc(heap_node_pool));
}

static void
heap_nodeToPool(heap_node *node)
{
    memPoolFree(heap_node_pool, node);
}

struct HeapPolicyData {
    RemovalPolicy *policy;
    heap *theHeap;
    heap_key_func *keyfunc;
    // Entries under the policy, including those parked by a purge walk, so it can exceed what the
    // heap holds at that moment.
    int count;
    // Open walks of both kinds; heap_free refuses to proceed while one remains.
    int nwalkers;
    // Zero until the first Add; the purge walk needs it to find the right node of an entry.
    heap_entry_type type;
};

// The key is age plus reference count, less a tie-breaker between 0 and 1 that grows with idle
// time, so idleness outweighs at most one reference. With age 1 and 3 references, an entry used
// just now gets 4.0 and one idle for a day about 3.37. An unset or future lastref counts as just
// used.
heap_key
HeapKeyGen_StoreEntry_LFUDA(void *entry, double age)
{
    const StoreEntry *e = static_cast<const StoreEntry *>(entry);
    double tie;
    if (e->lastref <= 0)
        tie = 0.0;
    else if (tenvo_curtime <= e->lastref)
        tie = 0.0;
    else
        tie = 1.0 - exp((double)(e->lastref - tenvo_curtime) / 86400.0);
    heap_key key = age + (double)e->refcount - tie;
    debug(81, 3) ("HeapKeyGen_StoreEntry_LFUDA: %s refcnt=%d lastref=%ld age=%f tie=%f -> %f\n",
        storeEntryKeyText(e, "[null_store_key]"), (int)e->refcount, (long)e->lastref, age, tie, key);
    if (e->mem_obj && e->mem_obj->url)
        debug(81, 3) ("HeapKeyGen_StoreEntry_LFUDA: url=%s\n", e->mem_obj->url);
    return key;
}

// Dividing references by size makes large entries leave earlier: 4 references add 0.004 at 1000
// bytes but 0.001 at 4000. The tie-breaker shrinks as lastref grows, favouring recent use.
heap_key
HeapKeyGen_StoreEntry_GDSF(void *entry, double age)
{
    const StoreEntry *e = static_cast<const StoreEntry *>(entry);
    // A size of 0 is taken as 1 to avoid dividing by zero.
    double size = e->swap_file_sz ? (double)e->swap_file_sz : 1.0;
    double tie = (e->lastref > 1) ? (1.0 / (double)e->lastref) : 1.0;
    heap_key key = age + ((double)e->refcount / size) - tie;
    debug(81, 3) ("HeapKeyGen_StoreEntry_GDSF: %s size=%f refcnt=%d lastref=%ld age=%f tie=%f -> %f\n",
        storeEntryKeyText(e, "[null_store_key]"), size, (int)e->refcount, (long)e->lastref, age, tie, key);
    if (e->mem_obj && e->mem_obj->url)
        debug(81, 3) ("HeapKeyGen_StoreEntry_GDSF: url=%s\n", e->mem_obj->url);
    return key;
}

// The key is the last reference time itself, so the longest unused entry has the smallest. The
// heap's age plays no part.
heap_key
HeapKeyGen_StoreEntry_LRU(void *entry, double age)
{
    const StoreEntry *e = static_cast<const StoreEntry *>(entry);
    debug(81, 3) ("HeapKeyGen_StoreEntry_LRU: %s age=%f lastref=%f\n",
        storeEntryKeyText(e, "[null_store_key]"), age, (double)e->lastref);
    if (e->mem_obj && e->mem_obj->url)
        debug(81, 3) ("HeapKeyGen_StoreEntry_LRU: url=%s\n", e->mem_obj->url);
    return (heap_key)e->lastref;
}

static void
heap_add(RemovalPolicy *policy, StoreEntry *entry, RemovalPolicyNode *node)
{
    HeapPolicyData *h = static_cast<HeapPolicyData *>(policy->_data);
    // An entry may be added once only; heap_remove and the purge walk clear this pointer so that
    // it can be added again.
    tassert(!node->data);
    // The node stays null for these, which makes later Remove and Dereferenced calls on them do
    // nothing.
    if (EBIT_TEST(entry->flags, ENTRY_SPECIAL))
        return;                 /* icons and the like are never purged */
    node->data = heap_insert(h->theHeap, entry);
    h->count += 1;
    if (!h->type)
        h->type = heap_guessType(entry, node);
    /* Age the heap a little with every insertion. */
    h->theHeap->age += h->theHeap->age / 100000000;
}

static void
heap_remove(RemovalPolicy *policy, StoreEntry *entry, RemovalPolicyNode *node)
{
    (void)entry;
    HeapPolicyData *h = static_cast<HeapPolicyData *>(policy->_data);
    heap_node *hnode = static_cast<heap_node *>(node->data);
    if (!hnode)
        return;
    heap_delete(h->theHeap, hnode);
    // Cleared so that a repeated Remove returns early instead of deleting a freed node and
    // lowering the count twice.
    node->data = nullptr;
    h->count -= 1;
}

// Recomputes the entry's place after its reference data changed. It is installed as the
// Dereferenced callback, so the key is refreshed at that point and not on Referenced.
static void
heap_referenced(RemovalPolicy *policy, const StoreEntry *entry, RemovalPolicyNode *node)
{
    HeapPolicyData *h = static_cast<HeapPolicyData *>(policy->_data);
    heap_node *hnode = static_cast<heap_node *>(node->data);
    if (!hnode)
        return;
    heap_update(h->theHeap, hnode, const_cast<StoreEntry *>(entry));
}

/* Walk in the heap's array order, for rewriting journals. */
struct HeapWalkData {
    int current;
};

// Array order is not key order. Adding or removing entries during the walk can shift others in the
// array, so some may be missed or seen twice.
static const StoreEntry *
heap_walkNext(RemovalPolicyWalker *walker)
{
    HeapWalkData *heap_walk = static_cast<HeapWalkData *>(walker->_data);
    HeapPolicyData *h = static_cast<HeapPolicyData *>(walker->_policy->_data);
    if (heap_walk->current >= (int)h->theHeap->last)
        return nullptr;
    return static_cast<const StoreEntry *>(heap_peep(h->theHeap, heap_walk->current++));
}

static void
heap_walkDone(RemovalPolicyWalker *walker)
{
    RemovalPolicy *policy = walker->_policy;
    HeapPolicyData *h = static_cast<HeapPolicyData *>(policy->_data);
    tassert_or_return(strcmp(policy->_type, "heap") == 0);
    tassert(h->nwalkers > 0);
    h->nwalkers -= 1;
    xfree(walker->_data);
    cbdataFree(walker);
}

static RemovalPolicyWalker *
heap_walkInit(RemovalPolicy *policy)
{
    HeapPolicyData *h = static_cast<HeapPolicyData *>(policy->_data);
    h->nwalkers += 1;
    RemovalPolicyWalker *walker = cbdataAlloc(RemovalPolicyWalker);
    HeapWalkData *heap_walk = static_cast<HeapWalkData *>(xcalloc(1, sizeof(*heap_walk)));
    heap_walk->current = 0;
    walker->_policy = policy;
    walker->_data = heap_walk;
    walker->Next = heap_walkNext;
    walker->Done = heap_walkDone;
    return walker;
}

/* Purge walk: victims in key order; locked entries are parked meanwhile. */
struct HeapPurgeData {
    // Each one carries an extra lock taken by heap_purgeNext and dropped in heap_purgeDone.
    std::vector<StoreEntry *> locked_entries;
    // Key of the last victim handed out; 0 while there has been none.
    heap_key min_age;
};

// The returned entry has already left the heap, its node is cleared and the count lowered, so a
// later heap_remove on it does nothing. Locked entries are passed over; if all that remain are
// locked, they are all parked and the result is null.
static StoreEntry *
heap_purgeNext(RemovalPurgeWalker *walker)
{
    HeapPurgeData *heap_walker = static_cast<HeapPurgeData *>(walker->_data);
    RemovalPolicy *policy = walker->_policy;
    HeapPolicyData *h = static_cast<HeapPolicyData *>(policy->_data);
    for (;;) {
        if (h->theHeap->last == 0)
            return nullptr;
        // Read before the extraction, which takes the minimum and its key out of the heap.
        heap_key age = heap_peepminkey(h->theHeap);
        StoreEntry *entry = static_cast<StoreEntry *>(heap_extractmin(h->theHeap));
        RemovalPolicyNode *node = storeReplEntryNode(h->type, entry);
        /* The heap node is gone: never leave the entry pointing at it. */
        if (node)
            node->data = nullptr;
        if (storeEntryLocked(entry)) {
            /* Hold it so that it cannot go away while parked. */
            storeLockObject(entry);
            // The count is left alone because the entry comes back in heap_purgeDone.
            heap_walker->locked_entries.push_back(entry);
            continue;
        }
        heap_walker->min_age = age;
        h->count -= 1;
        return entry;
    }
}

// Must follow every purge walk: until it runs, parked entries are outside the heap and keep their
// extra lock.
static void
heap_purgeDone(RemovalPurgeWalker *walker)
{
    HeapPurgeData *heap_walker = static_cast<HeapPurgeData *>(walker->_data);
    RemovalPolicy *policy = walker->_policy;
    HeapPolicyData *h = static_cast<HeapPolicyData *>(policy->_data);
    tassert_or_return(strcmp(policy->_type, "heap") == 0);
    tassert(h->nwalkers > 0);
    h->nwalkers -= 1;
    // Raising the age to the last victim's key lets newcomers compete with old favourites. Under
    // LFUDA, after a victim at 5, a fresh entry with one reference gets 6 and outlives an old one
    // left at 5.5. With no victim the age stays as it was.
    if (heap_walker->min_age > 0) {
        h->theHeap->age = heap_walker->min_age;
        debug(81, 3) ("heap_purgeDone: Heap age set to %f\n", h->theHeap->age);
    }
    /* Put the parked entries back, keyed with the new age. */
    for (StoreEntry *entry : heap_walker->locked_entries) {
        RemovalPolicyNode *node = storeReplEntryNode(h->type, entry);
        heap_node *hnode = heap_insert(h->theHeap, entry);
        if (node)
            node->data = hnode;
        // Unlocked last, since the entry may go away from here on and its heap node has to be on
        // record by then.
        storeUnlockObject(entry);
    }
    // Made with new because it holds a vector, whose destructor xfree would not run.
    delete heap_walker;
    cbdataFree(walker);
}

static RemovalPurgeWalker *
heap_purgeInit(RemovalPolicy *policy, int max_scan)
{
    HeapPolicyData *h = static_cast<HeapPolicyData *>(policy->_data);
    h->nwalkers += 1;
    RemovalPurgeWalker *walker = cbdataAlloc(RemovalPurgeWalker);
    HeapPurgeData *heap_walk = new HeapPurgeData();
    heap_walk->min_age = 0.0;
    walker->_policy = policy;
    walker->_data = heap_walk;
    walker->max_scan = max_scan;
    walker->Next = heap_purgeNext;
    walker->Done = heap_purgeDone;
    return walker;
}

// The checks come before anything is released, so a policy with open walks or remaining entries is
// left whole. The struct is wiped before cbdataFree, leaving no callbacks or data pointer behind.
static void
heap_free(RemovalPolicy *policy)
{
    HeapPolicyData *h = static_cast<HeapPolicyData *>(policy->_data);
    tassert_or_return(strcmp(policy->_type, "heap") == 0);
    tassert_or_return(h->nwalkers == 0);
    tassert_or_return(h->count == 0);
    delete_heap(h->theHeap);
    xfree(h);
    memset(policy, 0, sizeof(*policy));
    cbdataFree(policy);
}

// The first word of args picks the key function, compared case-sensitively: "gdsf" is unknown and
// ends up as LRU with a log line. A second word is fatal.
RemovalPolicy *
createRemovalPolicy_heap(wordlist *args)
{
    const char *keytype = args ? args->key : nullptr;
    heap_key_func *keyfunc;
    if (!keytype) {
        debug(81, 1) ("createRemovalPolicy_heap: No key type specified. Using LRU\n");
        keyfunc = HeapKeyGen_StoreEntry_LRU;
    } else if (strcmp(keytype, "GDSF") == 0) {
        keyfunc = HeapKeyGen_StoreEntry_GDSF;
    } else if (strcmp(keytype, "LFUDA") == 0) {
        keyfunc = HeapKeyGen_StoreEntry_LFUDA;
    } else if (strcmp(keytype, "LRU") == 0) {
        keyfunc = HeapKeyGen_StoreEntry_LRU;
    } else {
        debug(81, 0) ("createRemovalPolicy_heap: Unknown key type \"%s\". Using LRU\n", keytype);
        keyfunc = HeapKeyGen_StoreEntry_LRU;
    }
    /* "heap" takes one key word; more are a configuration mistake. */
    if (args && args->next)
        fatalf("createRemovalPolicy_heap: unexpected argument \"%s\"\n", args->next->key);
    // Zeroed memory gives the counts their start value and marks the node type as not yet learned.
    HeapPolicyData *h = static_cast<HeapPolicyData *>(xcalloc(1, sizeof(*h)));
    RemovalPolicy *policy = cbdataAlloc(RemovalPolicy);
    h->policy = policy;
    h->keyfunc = keyfunc;
    h->theHeap = new_heap(1000, keyfunc);
    // heap_add grows the age in proportion to itself, so from zero it would not grow at all.
    h->theHeap->age = 1.0;
    // Made once and shared by every heap policy.
    if (!heap_node_pool) {
        heap_node_pool = memPoolCreate("Heap policy node", sizeof(heap_node));
        memPoolSetChunked(heap_node_pool);
    }
    // Set before the first insertion, so that nodes are taken from and returned to the same pool.
    h->theHeap->node_alloc = heap_nodeFromPool;
    h->theHeap->node_free = heap_nodeToPool;
    policy->_type = "heap";
    policy->_data = h;
    policy->Free = heap_free;
    policy->Add = heap_add;
    policy->Remove = heap_remove;
    policy->Referenced = nullptr;
    policy->Dereferenced = heap_referenced;
    policy->WalkInit = heap_walkInit;
    policy->PurgeInit = heap_purgeInit;
    policy->Stats = nullptr;
    return policy;
}
