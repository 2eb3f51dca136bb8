/*
 * Tests a binary min-heap kept in an array, where each node stores its slot as id and a key
 * computed from its item and the heap's age. The tests own the items and hand the heap their
 * addresses, so results can be compared by pointer. expectConsistent walks the whole array after
 * steps that reorder it. One test swaps in its own node allocator, whose two functions share
 * owned_nodes and owned_frees. The last tests break the order by hand or make calls that must
 * abort.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "heap.h"

namespace {

/* An item is its own key; the age is added so that aging can be seen. */
struct Item {
    double key;
    // Takes no part in the key, so items with equal keys are told apart by address.
    int tag;
};

// Passed to new_heap as the key function. The heap supplies its age at the moment it computes a
// key: an item of 1 gets 101 at age 100.
heap_key
itemKey(heap_t data, heap_key age)
{
    return static_cast<Item *>(data)->key + age;
}

Item *
item(heap_t d)
{
    return static_cast<Item *>(d);
}

/* Every slot's node records that slot, and every parent is at most its children. */
void
expectConsistent(heap *hp)
{
    // Used slots are 0 to last - 1, and the parent of slot i is (i - 1) / 2, so slots 3 and 4 both
    // hang under slot 1. A failed ASSERT leaves only this helper; the calling test goes on.
    for (uint32_t i = 0; i < hp->last; ++i) {
        ASSERT_NE(hp->nodes[i], nullptr) << "slot " << i;
        ASSERT_EQ(hp->nodes[i]->id, static_cast<int32_t>(i));
        if (i > 0) {
            ASSERT_LE(hp->nodes[(i - 1) / 2]->key, hp->nodes[i]->key) << "slot " << i;
        }
    }
    // verify_heap_property prints what it finds, so its output is captured: a sound heap must
    // print nothing. No assertion stands between capture and fetch, because an early return there
    // would leave stdout redirected.
    testing::internal::CaptureStdout();
    int ok = verify_heap_property(hp);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(ok, 1) << out;
    ASSERT_EQ(out, "");
}

} // namespace

TEST(Heap, ExtractMinGivesKeysInOrder)
{
    heap *hp = new_heap(0, itemKey);
    // Extracting from an empty heap gives null, unlike peeping, which aborts.
    EXPECT_EQ(heap_extractmin(hp), nullptr);

    Item items[] = {{5, 0}, {3, 1}, {8, 2}};
    // The loop variable must be a reference: the heap keeps the address, and the checks below
    // compare it with &items[n].
    for (Item &it : items)
        heap_insert(hp, &it);
    EXPECT_EQ(heap_peepmin(hp), &items[1]);
    EXPECT_EQ(heap_peepminkey(hp), 3.0);
    EXPECT_EQ(heap_extractmin(hp), &items[1]);
    EXPECT_EQ(heap_extractmin(hp), &items[0]);
    EXPECT_EQ(heap_extractmin(hp), &items[2]);
    EXPECT_EQ(heap_extractmin(hp), nullptr);
    EXPECT_EQ(hp->last, 0u);
    delete_heap(hp);
}

TEST(Heap, KeysUseTheAgeAtInsertionAndUpdate)
{
    heap *hp = new_heap(4, itemKey);
    EXPECT_EQ(hp->age, 0.0);
    Item a{10, 0}, b{1, 1};
    heap_node *na = heap_insert(hp, &a);
    // Changing the age does not touch keys already stored: a keeps 10 while b, inserted next, gets
    // 1 + 100 = 101. So a stays on top although b's own key is smaller.
    hp->age = 100.0;
    heap_node *nb = heap_insert(hp, &b);
    EXPECT_EQ(na->key, 10.0);
    EXPECT_EQ(nb->key, 101.0);
    EXPECT_EQ(heap_peepmin(hp), &a);
    /* an update recomputes with the current age */
    EXPECT_EQ(heap_update(hp, na, &a), &a);
    // The new key is 10 + 100 = 110, which is above 101, so the node sinks and b takes the top.
    EXPECT_EQ(na->key, 110.0);
    EXPECT_EQ(heap_peepmin(hp), &b);
    delete_heap(hp);
}

TEST(Heap, GrowsByDoublingThenByHalf)
{
    const struct {
        int init;
        uint32_t before;
        uint32_t after;
    } cases[] = {
        {0, 32, 64},            /* default size; the 33rd insertion doubles */
        {-5, 32, 64},
        {1, 1, 2},
        {10000, 10000, 20000},  /* up to 10000 slots it still doubles */
        {10001, 10001, 15001},  /* beyond, half the size is added */
        {20000, 20000, 30000},
    };
    for (const auto &c : cases) {
        heap *hp = new_heap(c.init, itemKey);
        EXPECT_EQ(hp->size, c.before) << "init " << c.init;
        // Sized once before the first insertion, because a growing vector would move the items
        // whose addresses the heap holds.
        std::vector<Item> items(c.before + 1);
        for (uint32_t i = 0; i < c.before; ++i) {
            // Keys fall from c.before to 1, so each new item is smaller than all before it and
            // rises to the root.
            items[i] = {static_cast<double>(c.before - i), static_cast<int>(i)};
            heap_insert(hp, &items[i]);
        }
        // The heap is full here but has not grown: growth waits for the insertion that finds no
        // room.
        EXPECT_EQ(hp->size, c.before);
        items[c.before] = {0.5, -1};
        heap_insert(hp, &items[c.before]);
        // Half is an integer division: 10001 + 10001 / 2 = 15001. The 0.5 inserted last is the
        // smallest key, so it must climb from the first slot of the new space to the root.
        EXPECT_EQ(hp->size, c.after) << "init " << c.init;
        EXPECT_EQ(hp->last, c.before + 1);
        EXPECT_EQ(heap_peepmin(hp), &items[c.before]);
        expectConsistent(hp);
        delete_heap(hp);
    }
}

TEST(Heap, EqualKeysStayPutAndMovingDownPrefersTheLeftChild)
{
    heap *hp = new_heap(0, itemKey);
    Item first{1, 0}, second{1, 1};
    heap_insert(hp, &first);
    heap_insert(hp, &second);
    EXPECT_EQ(heap_peep(hp, 0), &first);    /* an equal key does not rise */
    EXPECT_EQ(heap_peep(hp, 1), &second);
    delete_heap(hp);

    /* slots: 1, 5 (left), 5 (right), 9; removing the 1 moves the 9 to the top */
    hp = new_heap(0, itemKey);
    Item top{1, 0}, left{5, 1}, right{5, 2}, bottom{9, 3};
    for (Item *it : {&top, &left, &right, &bottom})
        heap_insert(hp, it);
    ASSERT_EQ(heap_peep(hp, 1), &left);
    ASSERT_EQ(heap_peep(hp, 2), &right);
    EXPECT_EQ(heap_extractmin(hp), &top);
    // The 9 meets two children of 5 and changes places with the left one. In slot 1 it has no
    // child left, as only three nodes remain, so it stops there.
    EXPECT_EQ(heap_peep(hp, 0), &left);
    EXPECT_EQ(heap_peep(hp, 1), &bottom);
    EXPECT_EQ(heap_peep(hp, 2), &right);
    delete_heap(hp);
}

TEST(Heap, UpdateMovesTheNodeBothWays)
{
    heap *hp = new_heap(0, itemKey);
    std::vector<Item> items(15);
    std::vector<heap_node *> nodes;
    // Ascending keys never rise, so node i sits in slot i. Fifteen nodes fill four levels, with
    // the leaves in slots 7 to 14.
    for (int i = 0; i < 15; ++i) {
        items[i] = {static_cast<double>(10 * (i + 1)), i};
        nodes.push_back(heap_insert(hp, &items[i]));
    }
    /* the last leaf gets the smallest key: it rises to the root */
    Item small{1, 100};
    // The node climbs 14, 6, 2, 0. heap_update returns the item the node held before, not the new
    // one.
    EXPECT_EQ(heap_update(hp, nodes[14], &small), &items[14]);
    EXPECT_EQ(nodes[14]->id, 0);
    EXPECT_EQ(heap_peepmin(hp), &small);
    expectConsistent(hp);
    /* the root gets the largest key: it sinks to a leaf */
    Item big{1000, 101};
    EXPECT_EQ(heap_update(hp, nodes[14], &big), &small);
    // Any slot from 7 up is a leaf, since the last parent is (14 - 1) / 2 = 6.
    EXPECT_GE(nodes[14]->id, 7);
    EXPECT_EQ(heap_peepmin(hp), &items[0]);
    expectConsistent(hp);
    delete_heap(hp);
}

TEST(Heap, DeleteAndExtractLast)
{
    heap *hp = new_heap(0, itemKey);
    // Inserted in this order, the keys settle as 1, 2, 6, 4, 3: the 1 rises from slot 3 to the
    // root and the 3 stays in slot 4.
    Item items[] = {{4, 0}, {2, 1}, {6, 2}, {1, 3}, {3, 4}};
    for (Item &it : items)
        heap_insert(hp, &it);
    /* deleting the node in the last slot needs no reordering */
    heap_t last_item = heap_peep(hp, 4);
    EXPECT_EQ(heap_extractlast(hp), last_item);
    EXPECT_EQ(hp->last, 4u);
    // The vacated slot is cleared as well as left out of the count.
    EXPECT_EQ(hp->nodes[4], nullptr);
    expectConsistent(hp);
    /* deleting the root by its node */
    heap_node *root = hp->nodes[0];
    EXPECT_EQ(heap_delete(hp, root), &items[3]);
    expectConsistent(hp);
    while (hp->last > 0)
        heap_extractlast(hp);
    EXPECT_EQ(heap_extractmin(hp), nullptr);
    delete_heap(hp);
}

TEST(Heap, RandomOperationsKeepTheOrder)
{
    // A fixed seed repeats the same run, so a failure can be reproduced.
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> keyDist(0, 50);     /* many equal keys */
    heap *hp = new_heap(0, itemKey);
    std::vector<Item *> live;                               /* items in the heap */
    std::map<Item *, heap_node *> nodeOf;
    int tag = 0;

    for (int step = 0; step < 20000; ++step) {
        // An empty heap forces an insertion. Otherwise 0 and 1 insert, 2 deletes, 3 updates and 4
        // extracts, so additions and removals are equally likely.
        int op = live.empty() ? 0 : static_cast<int>(rng() % 5);
        if (op <= 1) {
            Item *it = new Item{static_cast<double>(keyDist(rng)), tag++};
            nodeOf[it] = heap_insert(hp, it);
            live.push_back(it);
        } else if (op == 2) {
            size_t i = rng() % live.size();
            Item *it = live[i];
            ASSERT_EQ(heap_delete(hp, nodeOf[it]), it);
            nodeOf.erase(it);
            live.erase(live.begin() + i);
            delete it;
        } else if (op == 3) {
            Item *it = live[rng() % live.size()];
            Item *fresh = new Item{static_cast<double>(keyDist(rng)), tag++};
            // An update changes the item but keeps the node, so the same node pointer is filed
            // under the new item.
            heap_node *n = nodeOf[it];
            ASSERT_EQ(heap_update(hp, n, fresh), it);
            nodeOf.erase(it);
            nodeOf[fresh] = n;
            std::replace(live.begin(), live.end(), it, fresh);
            delete it;
        } else {
            // Several items may share the lowest key and the heap may return any of them. The key
            // is therefore compared first, and the returned pointer then tells which item to drop.
            double lowest = (*std::min_element(live.begin(), live.end(),
                [](Item *a, Item *b) { return a->key < b->key; }))->key;
            ASSERT_EQ(heap_peepminkey(hp), lowest);
            Item *it = item(heap_extractmin(hp));
            ASSERT_EQ(it->key, lowest);
            nodeOf.erase(it);
            live.erase(std::find(live.begin(), live.end(), it));
            delete it;
        }
        ASSERT_EQ(hp->last, live.size());
        // The full walk costs time in proportion to the heap, so it runs at steps 0, 97, 194 and
        // so on, while the size is checked at every step.
        if (step % 97 == 0)
            expectConsistent(hp);
    }
    expectConsistent(hp);
    // Below the smallest possible key, 0. Equal neighbours are allowed, and the null from the
    // emptied heap ends the loop.
    double previous = -1;
    while (Item *it = item(heap_extractmin(hp))) {
        EXPECT_LE(previous, it->key);
        previous = it->key;
        delete it;
    }
    delete_heap(hp);
}

/* The owner's node pair: every node comes from it and goes back to it, whichever call ends it. */
namespace {
// Nodes handed out and not yet given back: ownedAlloc adds to it and ownedFree removes.
std::set<heap_node *> owned_nodes;
int owned_frees = 0;

heap_node *
ownedAlloc()
{
    heap_node *n = new heap_node{};
    owned_nodes.insert(n);
    return n;
}

void
ownedFree(heap_node *n)
{
    // erase returns 0 for a stranger or for a node freed twice, and the assertion then returns
    // before the delete.
    ASSERT_EQ(owned_nodes.erase(n), 1u) << "a node the owner did not give";
    owned_frees++;
    delete n;
}
} // namespace

TEST(Heap, NodesComeFromTheOwnersAllocator)
{
    /* the counts start afresh when the test is run again in one process */
    owned_nodes.clear();
    owned_frees = 0;
    heap *hp = new_heap(2, itemKey);
    // Both functions are set before the first insertion; a node made earlier would not be in
    // owned_nodes when it came back.
    hp->node_alloc = ownedAlloc;
    hp->node_free = ownedFree;
    std::vector<Item> items;
    // 7 and 40 share no factor, so the keys are 0 to 39, each once, in mixed order. The vector is
    // complete before any address is taken.
    for (int i = 0; i < 40; i++)
        items.push_back({(double)((i * 7) % 40), i});
    std::vector<heap_node *> nodes;
    for (Item &it : items) {
        heap_node *n = heap_insert(hp, &it);
        EXPECT_EQ(owned_nodes.count(n), 1u);
        nodes.push_back(n);
    }
    EXPECT_EQ(owned_nodes.size(), 40u);
    // Node 5 has key 35, so the extraction that follows takes another node, the one with key 0.
    // Three calls end three nodes by three different routes.
    heap_delete(hp, nodes[5]);
    heap_extractmin(hp);
    heap_extractlast(hp);
    EXPECT_EQ(owned_frees, 3);
    expectConsistent(hp);
    delete_heap(hp);
    // delete_heap gives back the 37 nodes still inside: 3 + 37 = 40.
    EXPECT_EQ(owned_frees, 40);
    EXPECT_TRUE(owned_nodes.empty());
}

TEST(Heap, VerifyReportsTheFirstViolation)
{
    heap *hp = new_heap(0, itemKey);
    Item items[] = {{1, 0}, {2, 1}, {3, 2}};
    for (Item &it : items)
        heap_insert(hp, &it);
    testing::internal::CaptureStdout();
    // Printing starts at the given slot, so the root is left out.
    heap_print_inorder(hp, 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "1\tKey = 2.0000\n2\tKey = 3.0000\n");

    // The stored key is changed directly, so nothing moves the node. Slot 2 now holds 0.25 under a
    // parent of 1, and the report names the parent's slot, 0, before listing the heap.
    hp->nodes[2]->key = 0.25;   /* break the order under the root */
    testing::internal::CaptureStdout();
    EXPECT_EQ(verify_heap_property(hp), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "verifyHeap: violated at 0"
              "0\tKey = 1.0000\n1\tKey = 2.0000\n2\tKey = 0.2500\n");
    delete_heap(hp);
}

TEST(HeapDeathTest, PeepingAnEmptyHeapAborts)
{
    heap *hp = new_heap(0, itemKey);
    // The call runs in a child process, so hp stays usable here. The pattern is a regular
    // expression, hence the escaped parentheses.
    EXPECT_DEATH(heap_peepmin(hp), "_heap_node_exist\\(hp, 0\\)");
    EXPECT_DEATH(heap_peepkey(hp, 0), "_heap_node_exist\\(hp, n\\)");
    EXPECT_DEATH(heap_extractlast(hp), "_heap_node_exist\\(hp, hp->last - 1\\)");
    Item it{1, 0};
    heap_insert(hp, &it);
    EXPECT_DEATH(heap_peep(hp, 1), "_heap_node_exist\\(hp, n\\)");
    EXPECT_DEATH(heap_peep(hp, -1), "_heap_node_exist\\(hp, n\\)");
    /* a node of another heap is refused before it can corrupt this one */
    heap *other = new_heap(0, itemKey);
    Item a{1, 1}, b{2, 2};
    heap_insert(other, &a);
    heap_node *stranger = heap_insert(other, &b);
    // The stranger has id 1 in its own heap, while hp holds one node, in slot 0, so slot 1 of hp
    // cannot point to it.
    EXPECT_DEATH(heap_delete(hp, stranger), "hp->nodes\\[elm->id\\] == elm");
    delete_heap(other);
    delete_heap(hp);
}
