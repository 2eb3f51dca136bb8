/*
 * Exercises a splay tree through insertion, search, ordered walk and destruction, mostly with
 * integers carried in the data pointer so that items need no storage of their own. An insert or
 * search hands back a new root, which has to replace the one the caller held. It also leaves its
 * outcome in the global splayLastResult, which has to be read before the next insert or search
 * overwrites it. Walks gather the items into a vector, so order and completeness are checked from
 * outside the tree.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "splay.h"
#include "util.h"

namespace {

/* Items are small integers carried in the pointer. */
void *
ptr(intptr_t v)
{
    return reinterpret_cast<void *>(v);
}

intptr_t
val(const void *p)
{
    return reinterpret_cast<intptr_t>(p);
}

int
compareInts(const void *a, const void *b)
{
    // The difference of two intptr_t values may not fit an int, so the order is given as -1, 0 or
    // 1 instead of by subtraction.
    intptr_t x = val(a), y = val(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

void
collect(void *data, void *state)
{
    static_cast<std::vector<intptr_t> *>(state)->push_back(val(data));
}

// The free callback receives only the item, so what it sees is gathered here; a test that checks
// the contents clears it just before destroying its tree.
std::vector<intptr_t> freed;

void
recordFree(void *data)
{
    freed.push_back(val(data));
}

void
ignoreFree(void *)
{
}

std::vector<intptr_t>
walk(splay_node *top)
{
    std::vector<intptr_t> out;
    splay_walk(top, collect, &out);
    return out;
}

int
sign(int x)
{
    // Reduces a comparison result to -1, 0 or 1, since only its sign matters: 5 gives 1 - 0 = 1.
    return (x > 0) - (x < 0);
}

} // namespace

TEST(Splay, EmptyTree)
{
    // Starting from 0 shows that the -1 below is set by the search of the empty tree and is not
    // left over.
    splayLastResult = 0;
    EXPECT_EQ(splay_splay(ptr(1), nullptr, compareInts), nullptr);
    EXPECT_EQ(splayLastResult, -1);
    EXPECT_TRUE(walk(nullptr).empty());
    splay_destroy(nullptr, recordFree);     /* nothing to do */
}

TEST(Splay, WalkVisitsInAscendingOrder)
{
    splay_node *top = nullptr;
    for (intptr_t v : {3, 1, 2})
        top = splay_insert(ptr(v), top, compareInts);
    EXPECT_EQ(walk(top), (std::vector<intptr_t>{1, 2, 3}));
    EXPECT_EQ(val(top->data), 2);           /* the last insertion is the root */
    splay_destroy(top, ignoreFree);
}

TEST(Splay, DuplicateInsertKeepsTheExistingItem)
{
    /* items compare by their first field only, so equal items are told apart */
    struct Pair {
        int key;
        int tag;
    };
    SPLAYCMP *byKey = [](const void *a, const void *b) {
        // Subtraction cannot overflow here, as the keys are only 1 to 3.
        return static_cast<const Pair *>(a)->key - static_cast<const Pair *>(b)->key;
    };
    Pair a{1, 0}, b{2, 0}, c{3, 0}, b2{2, 1};
    splay_node *top = nullptr;
    for (Pair *p : {&a, &b, &c})
        top = splay_insert(p, top, byKey);
    top = splay_insert(&b2, top, byKey);
    // 0 means an equal item was found; &b2 did not enter the tree and still belongs to the caller.
    EXPECT_EQ(splayLastResult, 0);
    EXPECT_EQ(top->data, &b);               /* the one already there, now at the root */
    std::vector<const Pair *> items;
    splay_walk(top, [](void *d, void *s) {
        static_cast<std::vector<const Pair *> *>(s)->push_back(static_cast<Pair *>(d));
    }, &items);
    EXPECT_EQ(items, (std::vector<const Pair *>{&a, &b, &c}));
    splay_destroy(top, ignoreFree);
}

TEST(Splay, FirstInsertIsNeverTakenForADuplicate)
{
    /* a caller frees its data when splayLastResult is 0 after an insert */
    splay_node *top = splay_insert(ptr(7), nullptr, compareInts);
    // Finding 7 leaves 0 in splayLastResult, the stale value that the insert into an empty tree
    // must replace; otherwise a caller would free data the new tree holds.
    top = splay_splay(ptr(7), top, compareInts);
    ASSERT_EQ(splayLastResult, 0);
    splay_node *other = splay_insert(ptr(5), nullptr, compareInts);
    EXPECT_NE(splayLastResult, 0);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(val(other->data), 5);
    splay_destroy(top, ignoreFree);
    splay_destroy(other, ignoreFree);
}

TEST(Splay, SplayBringsTheItemOrItsNeighbourToTheRoot)
{
    splay_node *top = nullptr;
    for (intptr_t v = 10; v <= 100; v += 10)
        top = splay_insert(ptr(v), top, compareInts);
    const struct {
        intptr_t search;
        std::set<intptr_t> roots;   /* acceptable roots afterwards */
        int result;                 /* sign of splayLastResult */
    } cases[] = {
        {40, {40}, 0},
        {10, {10}, 0},
        {100, {100}, 0},
        {45, {40, 50}, 2},          /* 2: not found, the sign follows the root */
        {5, {10}, -1},
        {105, {100}, 1},
    };
    // The tree is carried from one case to the next, so its shape depends on the earlier searches.
    for (const auto &c : cases) {
        top = splay_splay(ptr(c.search), top, compareInts);
        EXPECT_TRUE(c.roots.count(val(top->data))) << c.search << " gave root " << val(top->data);
        if (c.result == 2) {
            EXPECT_NE(splayLastResult, 0);
            // Searching 45 gives a positive result if 40 became the root and a negative one if 50
            // did.
            EXPECT_EQ(sign(splayLastResult), sign(compareInts(ptr(c.search), top->data)));
        } else {
            EXPECT_EQ(sign(splayLastResult), c.result) << c.search;
        }
        EXPECT_EQ(walk(top).size(), 10u);
    }
    splay_destroy(top, ignoreFree);
}

TEST(Splay, RandomInsertsAndSearchesMatchASet)
{
    std::mt19937 rng(424242);
    std::uniform_int_distribution<intptr_t> dist(1, 2000);
    std::set<intptr_t> model;
    splay_node *top = nullptr;
    for (int i = 0; i < 5000; ++i) {
        intptr_t v = dist(rng);
        // About two operations in three insert; the rest only search.
        if (rng() % 3) {
            top = splay_insert(ptr(v), top, compareInts);
            bool fresh = model.insert(v).second;
            // The set reports whether v was new, so 0 must appear exactly for duplicates.
            ASSERT_EQ(splayLastResult == 0, !fresh) << v;
            ASSERT_EQ(val(top->data), v);
        } else {
            top = splay_splay(ptr(v), top, compareInts);
            // No root is acceptable only before the first insertion, and there is no top->data to
            // compare then.
            if (top == nullptr) {
                ASSERT_TRUE(model.empty());
                continue;
            }
            ASSERT_EQ(splayLastResult == 0, model.count(v) == 1) << v;
            ASSERT_EQ(sign(splayLastResult), sign(compareInts(ptr(v), top->data)));
        }
    }
    EXPECT_EQ(walk(top), std::vector<intptr_t>(model.begin(), model.end()));
    freed.clear();
    splay_destroy(top, recordFree);
    EXPECT_EQ(std::set<intptr_t>(freed.begin(), freed.end()), model);
    // The set comparison alone would hide an item freed twice; equal counts rule that out.
    EXPECT_EQ(freed.size(), model.size());
}

TEST(Splay, DestroyIsPostOrder)
{
    /*      4
     *    2   6
     *   1 3 5 7   built by hand so that the shape is known */
    auto node = [](intptr_t v, splay_node *l, splay_node *r) {
        splay_node *n = static_cast<splay_node *>(xmalloc(sizeof(splay_node)));
        n->data = ptr(v);
        n->left = l;
        n->right = r;
        return n;
    };
    splay_node *top = node(4, node(2, node(1, nullptr, nullptr), node(3, nullptr, nullptr)),
                           node(6, node(5, nullptr, nullptr), node(7, nullptr, nullptr)));
    EXPECT_EQ(walk(top), (std::vector<intptr_t>{1, 2, 3, 4, 5, 6, 7}));
    freed.clear();
    splay_destroy(top, recordFree);
    // Children come before their parent: 1 and 3 before 2, 5 and 7 before 6, and the root 4 last.
    EXPECT_EQ(freed, (std::vector<intptr_t>{1, 3, 2, 5, 7, 6, 4}));
}

TEST(Splay, SortedListOfManyItemsWalksAndFrees)
{
    /*
     * Inserting in ascending order leaves a tree that is a single path; the
     * walk and the destruction must not need stack space for each level.
     */
    const intptr_t n = 300000;
    splay_node *top = nullptr;
    // Each new item exceeds all present ones, so the former root becomes its left child: after 3
    // the path is 3, 2, 1.
    for (intptr_t v = 1; v <= n; ++v)
        top = splay_insert(ptr(v), top, compareInts);
    std::vector<intptr_t> seen = walk(top);
    // Stops the test on a wrong count, so front() and back() are not called on an empty vector.
    ASSERT_EQ(seen.size(), static_cast<size_t>(n));
    EXPECT_EQ(seen.front(), 1);
    EXPECT_EQ(seen.back(), n);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    freed.clear();
    splay_destroy(top, recordFree);
    EXPECT_EQ(freed.size(), static_cast<size_t>(n));
}
