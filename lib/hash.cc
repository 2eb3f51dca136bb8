/*
 * Chained hash table.  Each table carries one iteration cursor (current_slot
 * and next), so only one walk may run on a table at a time; removing the
 * link under the cursor keeps the walk valid.
 */
#include "hash.h"

#include <cassert>
#include <cmath>
#include <cstdlib>

#include "util.h"

static const int hash_primes[] = {
    103, 229, 467, 977, 1979, 4019, 6037, 7951, 12149, 16231, 33493, 65357};

#define DEFAULT_HASH_SIZE 7951

static void hash_next_bucket(hash_table *hid);

// XORs together 271 times each signed byte, then folds in the length. XOR ignores order, so "ab"
// and "ba" share a bucket. For "a" and size 7951: 271 * 97 = 26287, 26287 ^ 271 = 26528, and 26528
// % 7951 = 2675.
unsigned int
hash_string(const void *data, unsigned int size)
{
    const signed char *s = (const signed char *)data;
    unsigned int n = 0;
    unsigned int j = 0;
    unsigned int i = 0;
    while (*s) {
        j++;
        n ^= 271u * (unsigned int)(int)*s++;
    }
    i = n ^ (j * 271u);
    return i % size;
}

// Multiplies by 33 before adding each byte, so order counts: "ab" gives 97 * 33 + 98 = 3299, which
// is bucket 3 of 103.
unsigned int
hash4(const void *data, unsigned int size)
{
    const signed char *key = (const signed char *)data;
    unsigned int h = 0;
    for (; *key; key++)
        h = h * 33u + (unsigned int)(int)*key;
    return h % size;
}

hash_table *
hash_create(HASHCMP *cmp_func, int hash_sz, HASHHASH *hash_func)
{
    assert(hash_sz >= 0);
    hash_table *hid = (hash_table *)xcalloc(1, sizeof(hash_table));
    if (!hash_sz)
        hid->size = (unsigned int)DEFAULT_HASH_SIZE;
    else
        hid->size = (unsigned int)hash_sz;
    /* allocate and null the buckets */
    hid->buckets = (hash_link **)xcalloc(hid->size, sizeof(hash_link *));
    hid->cmp = cmp_func;
    hid->hash = hash_func;
    hid->current_slot = 0;
    hid->next = nullptr;
    hid->count = 0;
    return hid;
}

// Links in at the head of the chain without looking for an equal key, so a later duplicate hides
// the earlier one from hash_lookup. The table holds the caller's record itself, whose key must not
// change while it is joined.
void
hash_join(hash_table *hid, hash_link *lnk)
{
    unsigned int i = hid->hash(lnk->key, hid->size);
    assert(i < hid->size);
    lnk->next = hid->buckets[i];
    hid->buckets[i] = lnk;
    hid->count++;
}

hash_link *
hash_lookup(hash_table *hid, const void *k)
{
    assert(k != NULL);
    unsigned int b = hid->hash(k, hid->size);
    assert(b < hid->size);
    for (hash_link *walker = hid->buckets[b]; walker != nullptr; walker = walker->next) {
        /* a link without a key ends the chain */
        if (nullptr == walker->key)
            return nullptr;
        if ((hid->cmp)(k, walker->key) == 0)
            return walker;
        // A link joined twice in a row points at itself and would make this loop endless.
        assert(walker != walker->next);
    }
    return nullptr;
}

/* Moves the cursor to the head of the next non-empty bucket, if any. */
static void
hash_next_bucket(hash_table *hid)
{
    while (hid->next == nullptr && ++hid->current_slot < hid->size)
        hid->next = hid->buckets[hid->current_slot];
}

void
hash_first(hash_table *hid)
{
    // A walk left early keeps next set, so hash_last must be called before another one starts.
    assert(NULL == hid->next);
    hid->current_slot = 0;
    hid->next = hid->buckets[hid->current_slot];
    if (nullptr == hid->next)
        hash_next_bucket(hid);
}

hash_link *
hash_next(hash_table *hid)
{
    hash_link *current = hid->next;
    if (nullptr == current)
        return nullptr;
    // The cursor moves on before the link is handed out, so the caller may remove the link it was
    // given and go on walking.
    hid->next = current->next;
    if (nullptr == hid->next)
        hash_next_bucket(hid);
    return current;
}

void
hash_last(hash_table *hid)
{
    assert(hid != NULL);
    hid->next = nullptr;
    hid->current_slot = 0;
}

// Finds the link by its address, not with cmp, so a duplicate key cannot be removed by mistake. A
// link that is not in its key's bucket trips the final assert.
void
hash_remove_link(hash_table *hid, hash_link *hl)
{
    assert(hl != NULL);
    unsigned int i = hid->hash(hl->key, hid->size);
    assert(i < hid->size);
    for (hash_link **P = &hid->buckets[i]; *P; P = &(*P)->next) {
        if (*P != hl)
            continue;
        *P = hl->next;
        if (hid->next == hl) {
            hid->next = hl->next;
            if (nullptr == hid->next)
                hash_next_bucket(hid);
        }
        hid->count--;
        return;
    }
    assert(0);
}

hash_link *
hash_get_bucket(hash_table *hid, unsigned int bucket)
{
    if (bucket >= hid->size)
        return nullptr;
    return hid->buckets[bucket];
}

// Lists the links before the first free_func call, so that nothing it does to them can disturb the
// walk. The buckets and the count are not reset here.
void
hashFreeItems(hash_table *hid, HASHFREE *free_func)
{
    int i = 0;
    hash_link **list = (hash_link **)xcalloc((size_t)hid->count + 1, sizeof(hash_link *));
    hash_first(hid);
    hash_link *l;
    while ((l = hash_next(hid)) && i < hid->count)
        list[i++] = l;
    hash_last(hid);
    for (int j = 0; j < i; j++)
        free_func(list[j]);
    xfree(list);
}

// Links still joined are not freed; hashFreeItems has to run first if they should be.
void
hashFreeMemory(hash_table *hid)
{
    assert(hid != NULL);
    xfree(hid->buckets);
    xfree(hid);
}

// Picks the prime nearest by ratio, not by difference: 160 gives 229 (a factor of 1.43) rather
// than 103 (a factor of 1.55), although 103 is closer by subtraction.
int
hashPrime(int n)
{
    const int I = (int)(sizeof(hash_primes) / sizeof(hash_primes[0]));
    /* the logarithm needs a positive argument; anything below 103 gets 103 */
    if (n < 1)
        n = 1;
    int best_prime = hash_primes[0];
    double min = fabs(log((double)n) - log((double)hash_primes[0]));
    for (int i = 0; i < I; i++) {
        const double d = fabs(log((double)n) - log((double)hash_primes[i]));
        if (d > min)
            continue;
        min = d;
        best_prime = hash_primes[i];
    }
    return best_prime;
}

const char *
hashKeyStr(hash_link *hl)
{
    return (const char *)hl->key;
}
