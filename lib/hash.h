/* Chained hash table whose records begin with a hash_link; one cursor per table. */
#ifndef TENVO_LIB_HASH_H
#define TENVO_LIB_HASH_H

typedef void HASHFREE(void *);
typedef int HASHCMP(const void *, const void *);
/* The second argument is the number of buckets; the result must be below it, which the table
   asserts. */
typedef unsigned int HASHHASH(const void *, unsigned int);

/* The link is part of the caller's record, so a record can be in only one table at a time through
   it. */
struct hash_link {
    void *key;
    hash_link *next;
};

struct hash_table {
    hash_link **buckets;
    HASHCMP *cmp;
    HASHHASH *hash;
    unsigned int size;
    unsigned int current_slot;
    /* The link that hash_next will return next, not the one it returned last; null when no walk is
       under way. */
    hash_link *next;
    int count;
};

hash_table *hash_create(HASHCMP *cmp, int size, HASHHASH *hash);
void hash_join(hash_table *hid, hash_link *lnk);
void hash_remove_link(hash_table *hid, hash_link *hl);
hash_link *hash_lookup(hash_table *hid, const void *k);
void hash_first(hash_table *hid);
hash_link *hash_next(hash_table *hid);
void hash_last(hash_table *hid);
hash_link *hash_get_bucket(hash_table *hid, unsigned int bucket);
void hashFreeItems(hash_table *hid, HASHFREE *free_func);
void hashFreeMemory(hash_table *hid);
HASHHASH hash_string;
HASHHASH hash4;
int hashPrime(int n);
const char *hashKeyStr(hash_link *hl);

#endif
