#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "hash.h"

namespace {

struct Item {
    hash_link hash; /* must come first */
    int value;
};

int
keyCmp(const void *a, const void *b)
{
    return strcmp((const char *)a, (const char *)b);
}

/* Every key lands in bucket 0, so chains are long and order is known. */
unsigned int
oneBucket(const void *, unsigned int)
{
    return 0;
}

/* Key "b<n>..." goes to bucket n. */
unsigned int
digitBucket(const void *k, unsigned int size)
{
    return (unsigned int)(((const char *)k)[1] - '0') % size;
}

Item *
newItem(const char *key, int value)
{
    Item *it = new Item;
    it->hash.key = (void *)key;
    it->hash.next = nullptr;
    it->value = value;
    return it;
}

std::vector<std::string>
walk(hash_table *t)
{
    std::vector<std::string> keys;
    hash_first(t);
    while (hash_link *l = hash_next(t))
        keys.push_back(hashKeyStr(l));
    return keys;
}

int freed = 0;

void
freeItem(void *p)
{
    freed++;
    delete (Item *)p;
}

} // namespace

TEST(Hash, StringHashes)
{
    EXPECT_EQ(hash_string("", 1000), 0u);
    EXPECT_EQ(hash_string("a", 1000), 528u); /* (97*271 ^ 271) % 1000 */
    EXPECT_EQ(hash_string("ab", 1u << 31), (unsigned)((97 * 271) ^ (98 * 271) ^ (2 * 271)));
    /* bytes above 127 count as negative */
    EXPECT_EQ(hash_string("\xff", 0xffffffffu), ((unsigned)(-271) ^ 271u) % 0xffffffffu);
    EXPECT_EQ(hash4("", 7951), 0u);
    EXPECT_EQ(hash4("ab", 100000), (unsigned)(97 * 33 + 98));
    EXPECT_EQ(hash4("\x80", 0xffffffffu), (unsigned)-128 % 0xffffffffu);
    /* results stay below the size */
    for (const char *k : {"x", "hello", "http://example.com/"}) {
        EXPECT_LT(hash_string(k, 103), 103u);
        EXPECT_LT(hash4(k, 103), 103u);
    }
}

TEST(Hash, PrimeNearest)
{
    const struct {
        int n;
        int prime;
    } cases[] = {
        {-5, 103}, {0, 103}, {1, 103}, {103, 103}, {150, 103}, {160, 229}, {4500, 4019},
        {5000, 6037}, {7951, 7951}, {65357, 65357}, {1000000, 65357},
    };
    for (const auto &c : cases)
        EXPECT_EQ(hashPrime(c.n), c.prime) << c.n;
}

TEST(Hash, CreateJoinLookupRemove)
{
    hash_table *t = hash_create(keyCmp, 0, hash_string);
    EXPECT_EQ(t->size, 7951u);
    EXPECT_EQ(t->count, 0);
    EXPECT_EQ(t->next, nullptr);
    Item *a = newItem("alpha", 1), *b = newItem("beta", 2);
    hash_join(t, &a->hash);
    hash_join(t, &b->hash);
    EXPECT_EQ(t->count, 2);
    EXPECT_EQ((Item *)hash_lookup(t, "alpha"), a);
    EXPECT_EQ((Item *)hash_lookup(t, "beta"), b);
    EXPECT_EQ(hash_lookup(t, "gamma"), nullptr);
    /* no uniqueness check: a second link with an equal key goes in front */
    Item *a2 = newItem("alpha", 3);
    hash_join(t, &a2->hash);
    EXPECT_EQ((Item *)hash_lookup(t, "alpha"), a2);
    hash_remove_link(t, &a2->hash);
    EXPECT_EQ((Item *)hash_lookup(t, "alpha"), a);
    EXPECT_EQ(t->count, 2);
    delete a2;
    EXPECT_EQ(hash_get_bucket(t, 7951), nullptr);
    EXPECT_EQ(hash_get_bucket(t, hash_string("beta", 7951)), &b->hash);
    freed = 0;
    hashFreeItems(t, freeItem);
    EXPECT_EQ(freed, 2);
    hashFreeMemory(t);
}

TEST(Hash, LookupStopsAtLinkWithoutKey)
{
    hash_table *t = hash_create(keyCmp, 7, oneBucket);
    Item *a = newItem("a", 1), *hole = newItem("b", 2);
    hash_join(t, &a->hash);
    hash_join(t, &hole->hash);
    hole->hash.key = nullptr; /* chain now: keyless, "a" */
    EXPECT_EQ(hash_lookup(t, "a"), nullptr);
    hashFreeItems(t, freeItem);
    hashFreeMemory(t);
}

TEST(Hash, IterationVisitsEveryLinkOnce)
{
    hash_table *t = hash_create(keyCmp, 10, digitBucket);
    const char *keys[] = {"b1x", "b1y", "b4x", "b9x", "b9y", "b9z"};
    for (const char *k : keys)
        hash_join(t, &newItem(k, 0)->hash);
    std::vector<std::string> seen = walk(t);
    /* buckets in order, each chain from its head (last joined first) */
    const std::vector<std::string> want = {"b1y", "b1x", "b4x", "b9z", "b9y", "b9x"};
    EXPECT_EQ(seen, want);
    EXPECT_EQ(hash_next(t), nullptr);
    /* the finished walk leaves the cursor idle: a new one may start */
    EXPECT_EQ(walk(t), want);
    hashFreeItems(t, freeItem);
    hashFreeMemory(t);
}

TEST(Hash, RemovingTheCurrentLinkKeepsTheWalk)
{
    hash_table *t = hash_create(keyCmp, 10, digitBucket);
    for (const char *k : {"b1x", "b1y", "b4x", "b9x"})
        hash_join(t, &newItem(k, 0)->hash);
    /* remove every link as soon as it is returned */
    std::vector<std::string> seen;
    hash_first(t);
    while (hash_link *l = hash_next(t)) {
        seen.push_back(hashKeyStr(l));
        hash_remove_link(t, l);
        delete (Item *)l;
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"b1y", "b1x", "b4x", "b9x"}));
    EXPECT_EQ(t->count, 0);

    /* remove the link the cursor is about to return: the walk moves on */
    Item *x = newItem("b1x", 0), *y = newItem("b1y", 0), *z = newItem("b4x", 0), *w = newItem("b9x", 0);
    for (Item *i : {x, y, z, w})
        hash_join(t, &i->hash);
    hash_first(t);
    EXPECT_EQ(hash_next(t), &y->hash);
    hash_remove_link(t, &x->hash); /* last of its chain: cursor to next bucket */
    EXPECT_EQ(hash_next(t), &z->hash);
    hash_remove_link(t, &w->hash); /* last link of the table */
    EXPECT_EQ(hash_next(t), nullptr);
    delete x;
    delete w;
    hashFreeItems(t, freeItem);
    hashFreeMemory(t);
}

TEST(Hash, LastEndsAnIterationEarly)
{
    hash_table *t = hash_create(keyCmp, 10, digitBucket);
    for (const char *k : {"b1x", "b2x"})
        hash_join(t, &newItem(k, 0)->hash);
    hash_first(t);
    ASSERT_NE(hash_next(t), nullptr);
    hash_last(t);
    EXPECT_EQ(t->current_slot, 0u);
    EXPECT_EQ(walk(t).size(), 2u);
    hashFreeItems(t, freeItem);
    hashFreeMemory(t);
}

TEST(HashDeathTest, BrokenInvariantsAbort)
{
    hash_table *t = hash_create(keyCmp, 10, digitBucket);
    Item *a = newItem("b1x", 0), *b = newItem("b2x", 0), *outside = newItem("b1z", 0);
    hash_join(t, &a->hash);
    hash_join(t, &b->hash);
    EXPECT_DEATH((void)hash_lookup(t, nullptr), "Assertion .k != NULL. failed");
    EXPECT_DEATH(hash_remove_link(t, nullptr), "Assertion .hl != NULL. failed");
    EXPECT_DEATH(hash_remove_link(t, &outside->hash), "Assertion .0. failed");
    /* a second walk while one is running */
    hash_first(t);
    (void)hash_next(t);
    EXPECT_DEATH(hash_first(t), "Assertion .NULL == hid->next. failed");
    hash_last(t);
    /* a link that points to itself */
    EXPECT_DEATH(
        {
            a->hash.next = &a->hash;
            (void)hash_lookup(t, "b1y");
        },
        "Assertion .walker != walker->next. failed");
    delete outside;
    hashFreeItems(t, freeItem);
    hashFreeMemory(t);
}
