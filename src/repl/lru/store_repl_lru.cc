#include "repl/lru/store_repl_lru.h"

#include <cstring>

#include "MemPool.h"
#include "cbdata.h"
#include "debug.h"
#include "globals.h"
#include "list.h"
#include "store.h"
#include "tools.h"
#include "util.h"

/* Which of an entry's two nodes the policy was given (learned on the first Add). */
static heap_entry_type
repl_guessType(StoreEntry *entry, RemovalPolicyNode *node)
{
    return storeReplGuessType(entry, node);
}

struct LruPolicyData {
    RemovalPolicy *policy;
    dlink_list list;
    int count;
    // Walkers of both kinds begun and not yet done, so each Init needs its Done.
    int nwalkers;
    // A purge has only the entry and needs this to find which of its nodes to clear, so all
    // entries must be added through the same one.
    heap_entry_type type;
};

/* The list node an entry's policy node points to. */
struct LruNode {
    // Must stay the first member: the walks cast the list's dlink_node pointers straight to
    // LruNode.
    dlink_node node;
};

static MemPool *lru_node_pool = nullptr;

static void
lru_add(RemovalPolicy *policy, StoreEntry *entry, RemovalPolicyNode *node)
{
    LruPolicyData *lru = static_cast<LruPolicyData *>(policy->_data);
    // An entry that still has a list node would be linked twice and its old node lost.
    tassert(!node->data);
    LruNode *lru_node = static_cast<LruNode *>(memPoolAlloc(lru_node_pool));
    node->data = lru_node;
    dlinkAddTail(entry, &lru_node->node, &lru->list);
    lru->count += 1;
    if (!lru->type)
        lru->type = repl_guessType(entry, node);
}

static void
lru_remove(RemovalPolicy *policy, StoreEntry *entry, RemovalPolicyNode *node)
{
    LruPolicyData *lru = static_cast<LruPolicyData *>(policy->_data);
    LruNode *lru_node = static_cast<LruNode *>(node->data);
    // A purge has already unlinked its victim and cleared this pointer, so a later Remove for that
    // entry does nothing.
    if (!lru_node)
        return;
    tassert(lru_node->node.data == entry);
    node->data = nullptr;
    dlinkDelete(&lru_node->node, &lru->list);
    memPoolFree(lru_node_pool, lru_node);
    lru->count -= 1;
}

static void
lru_referenced(RemovalPolicy *policy, const StoreEntry *entry, RemovalPolicyNode *node)
{
    (void)entry;
    LruPolicyData *lru = static_cast<LruPolicyData *>(policy->_data);
    LruNode *lru_node = static_cast<LruNode *>(node->data);
    /* A hit references its entry several times in a row (lock, read,
     * unlock): after the first the node is already the newest. */
    if (!lru_node || lru->list.tail == &lru_node->node)
        return;
    dlinkDelete(&lru_node->node, &lru->list);
    dlinkAddTail(lru_node->node.data, &lru_node->node, &lru->list);
}

/* Walk in list order, for rewriting journals. */
struct LruWalkData {
    LruNode *current;
};

static const StoreEntry *
lru_walkNext(RemovalPolicyWalker *walker)
{
    LruWalkData *lru_walk = static_cast<LruWalkData *>(walker->_data);
    LruNode *lru_node = lru_walk->current;
    if (!lru_node)
        return nullptr;
    // Step on before handing the entry out, so that removing it does not lose the walk's place.
    lru_walk->current = reinterpret_cast<LruNode *>(lru_node->node.next);
    return static_cast<const StoreEntry *>(lru_node->node.data);
}

static void
lru_walkDone(RemovalPolicyWalker *walker)
{
    RemovalPolicy *policy = walker->_policy;
    LruPolicyData *lru = static_cast<LruPolicyData *>(policy->_data);
    tassert_or_return(strcmp(policy->_type, "lru") == 0);
    tassert(lru->nwalkers > 0);
    lru->nwalkers -= 1;
    xfree(walker->_data);
    cbdataFree(walker);
}

static RemovalPolicyWalker *
lru_walkInit(RemovalPolicy *policy)
{
    LruPolicyData *lru = static_cast<LruPolicyData *>(policy->_data);
    lru->nwalkers += 1;
    RemovalPolicyWalker *walker = cbdataAlloc(RemovalPolicyWalker);
    LruWalkData *lru_walk = static_cast<LruWalkData *>(xcalloc(1, sizeof(*lru_walk)));
    walker->_policy = policy;
    walker->_data = lru_walk;
    walker->Next = lru_walkNext;
    walker->Done = lru_walkDone;
    lru_walk->current = reinterpret_cast<LruNode *>(lru->list.head);
    return walker;
}

/* Purge walk: victims from the least recently used end. */
struct LruPurgeData {
    LruNode *current;
    LruNode *start;     /* the first locked node moved to the tail, or null */
};

// Hands out the next victim, already unlinked and its node freed, or null when the list or the
// scan allowance is used up. Locked entries use up the allowance too: with max_scan 3 and two
// locked entries at the head, only the third can be returned.
static StoreEntry *
lru_purgeNext(RemovalPurgeWalker *walker)
{
    LruPurgeData *lru_walker = static_cast<LruPurgeData *>(walker->_data);
    RemovalPolicy *policy = walker->_policy;
    LruPolicyData *lru = static_cast<LruPolicyData *>(policy->_data);
    for (;;) {
        LruNode *lru_node = lru_walker->current;
        if (!lru_node || walker->scanned >= walker->max_scan)
            return nullptr;
        walker->scanned += 1;
        // Read the successor now: below, this node is either freed or moved to the tail.
        lru_walker->current = reinterpret_cast<LruNode *>(lru_node->node.next);
        // With A locked and B, C free, A moves to the tail and becomes start; taking C then finds
        // A next and ends the walk.
        if (lru_walker->current && lru_walker->current == lru_walker->start) {
            /* Gone once round the list. */
            lru_walker->current = nullptr;
        }
        StoreEntry *entry = static_cast<StoreEntry *>(lru_node->node.data);
        dlinkDelete(&lru_node->node, &lru->list);
        if (storeEntryLocked(entry)) {
            /* Move it out of the way so that the next purge meets others first. */
            walker->locked += 1;
            dlinkAddTail(entry, &lru_node->node, &lru->list);
            /*
             * Reaching the first node moved to the tail means the walk has
             * gone once round.  The head the walk started at cannot mark
             * that when it was taken as a victim: it is back in the pool.
             */
            if (!lru_walker->start)
                lru_walker->start = lru_node;
            continue;
        }
        memPoolFree(lru_node_pool, lru_node);
        lru->count -= 1;
        // Clearing the entry's pointer keeps lru_remove and lru_referenced from reaching the freed
        // node.
        RemovalPolicyNode *node = storeReplEntryNode(lru->type, entry);
        if (node)
            node->data = nullptr;
        return entry;
    }
}

static void
lru_purgeDone(RemovalPurgeWalker *walker)
{
    RemovalPolicy *policy = walker->_policy;
    LruPolicyData *lru = static_cast<LruPolicyData *>(policy->_data);
    tassert_or_return(strcmp(policy->_type, "lru") == 0);
    tassert(lru->nwalkers > 0);
    lru->nwalkers -= 1;
    xfree(walker->_data);
    cbdataFree(walker);
}

static RemovalPurgeWalker *
lru_purgeInit(RemovalPolicy *policy, int max_scan)
{
    LruPolicyData *lru = static_cast<LruPolicyData *>(policy->_data);
    lru->nwalkers += 1;
    RemovalPurgeWalker *walker = cbdataAlloc(RemovalPurgeWalker);
    LruPurgeData *lru_walk = static_cast<LruPurgeData *>(xcalloc(1, sizeof(*lru_walk)));
    walker->_policy = policy;
    walker->_data = lru_walk;
    walker->max_scan = max_scan;
    walker->Next = lru_purgeNext;
    walker->Done = lru_purgeDone;
    lru_walk->start = nullptr;
    lru_walk->current = reinterpret_cast<LruNode *>(lru->list.head);
    return walker;
}

// Reports how long ago the first unlocked entry from the head was last used: 129600 seconds prints
// as 1.50 days. Nothing is printed when the list is empty or wholly locked.
static void
lru_stats(RemovalPolicy *policy, StoreEntry *sentry)
{
    LruPolicyData *lru = static_cast<LruPolicyData *>(policy->_data);
    for (dlink_node *n = lru->list.head; n; n = n->next) {
        const StoreEntry *entry = static_cast<const StoreEntry *>(n->data);
        if (storeEntryLocked(entry))
            continue;
        storeAppendPrintf(sentry, "LRU reference age: %.2f days\n",
            (double)(tenvo_curtime - entry->lastref) / 86400.0);
        return;
    }
}

static void
lru_free(RemovalPolicy *policy)
{
    LruPolicyData *lru = static_cast<LruPolicyData *>(policy->_data);
    tassert_or_return(strcmp(policy->_type, "lru") == 0);
    // A walker's Done call still reaches this data through the policy, so the data must outlive
    // it.
    tassert_or_return(lru->nwalkers == 0);
    tassert_or_return(lru->count == 0);
    xfree(lru);
    memset(policy, 0, sizeof(*policy));
    cbdataFree(policy);
}

RemovalPolicy *
createRemovalPolicy_lru(wordlist *args)
{
    /* "lru" has no parameters; extra words are a configuration mistake. */
    if (args)
        fatalf("createRemovalPolicy_lru: unexpected argument \"%s\"\n", args->key);
    if (!lru_node_pool) {
        lru_node_pool = memPoolCreate("LRU policy node", sizeof(LruNode));
        /* one node per entry on disk: no allocator header on each */
        memPoolSetChunked(lru_node_pool);
    }
    // Zeroed memory is an empty list with no walkers and the type still to be learned.
    LruPolicyData *lru = static_cast<LruPolicyData *>(xcalloc(1, sizeof(*lru)));
    RemovalPolicy *policy = cbdataAlloc(RemovalPolicy);
    lru->policy = policy;
    policy->_type = "lru";
    policy->_data = lru;
    policy->Free = lru_free;
    policy->Add = lru_add;
    policy->Remove = lru_remove;
    policy->Referenced = lru_referenced;
    policy->Dereferenced = lru_referenced;
    policy->WalkInit = lru_walkInit;
    policy->PurgeInit = lru_purgeInit;
    policy->Stats = lru_stats;
    return policy;
}
