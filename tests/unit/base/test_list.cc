/*
 * Tests a doubly linked list whose nodes the caller supplies, a first-in first-out list and a list
 * of strings. Expected contents are written as vectors and compared with a walk over the real
 * links. Tests that use pooled nodes take the in-use count first and compare against it at the
 * end, so a lost or doubly freed node shows up whatever earlier tests left behind.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "list.h"
#include "mem.h"

namespace {

// Turns a small number into a data pointer. The lists only carry it and nothing here reads through
// it.
void *
ptr(intptr_t v)
{
    return (void *)v;
}

/* Walks forward and backward and checks both agree with the expected data. */
void
expectList(const dlink_list &l, const std::vector<intptr_t> &want)
{
    std::vector<intptr_t> fwd, back;
    for (dlink_node *n = l.head; n; n = n->next)
        fwd.push_back((intptr_t)n->data);
    // Inserting at the front undoes the backward walk, so both vectors should come out in the same
    // order. A broken prev link shows even when the next links are right.
    for (dlink_node *n = l.tail; n; n = n->prev)
        back.insert(back.begin(), (intptr_t)n->data);
    EXPECT_EQ(fwd, want);
    EXPECT_EQ(back, want);
    if (want.empty()) {
        EXPECT_EQ(l.head, nullptr);
        EXPECT_EQ(l.tail, nullptr);
    }
}

std::vector<std::string>
words(const wordlist *w)
{
    std::vector<std::string> v;
    for (; w; w = w->next)
        v.push_back(w->key);
    return v;
}

class Lists : public testing::Test
{
  protected:
    // The pools must exist before any node or word is allocated.
    void SetUp() override { memInit(); }
};

} // namespace

TEST(Dlink, AddDeleteKeepsBothEnds)
{
    dlink_list l = {nullptr, nullptr};
    // The nodes live on the stack: adding and deleting only changes links and frees nothing, so
    // one can be used again after its removal.
    dlink_node a = {}, b = {}, c = {}, d = {};
    dlinkAdd(ptr(2), &b, &l);
    expectList(l, {2});
    dlinkAdd(ptr(1), &a, &l);
    dlinkAddTail(ptr(3), &c, &l);
    dlinkAddTail(ptr(4), &d, &l);
    expectList(l, {1, 2, 3, 4});
    dlinkDelete(&c, &l); /* middle */
    EXPECT_EQ(c.prev, nullptr);
    EXPECT_EQ(c.next, nullptr);
    expectList(l, {1, 2, 4});
    dlinkDelete(&a, &l); /* head */
    expectList(l, {2, 4});
    dlinkDelete(&d, &l); /* tail */
    expectList(l, {2});
    dlinkDelete(&b, &l); /* only node */
    expectList(l, {});
    EXPECT_EQ(b.prev, nullptr);
    EXPECT_EQ(b.next, nullptr);
    /* an emptied list takes nodes again from either end */
    dlinkAddTail(ptr(7), &a, &l);
    expectList(l, {7});
    dlinkDelete(&a, &l);
    expectList(l, {});
}

TEST_F(Lists, DlinkNodesComeZeroedFromTheirPool)
{
    dlink_node *n = dlinkNodeNew();
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->data, nullptr);
    EXPECT_EQ(n->prev, nullptr);
    EXPECT_EQ(n->next, nullptr);
    /* the pool is created on first use, under its own label */
    MemPool *pool = nullptr;
    for (int i = 0; i < Pools.count; i++) {
        MemPool *p = (MemPool *)Pools.items[i];
        // Slots of Pools.items can be null, hence the test before the label is read.
        if (p && strcmp(p->label, "Dlink list nodes") == 0)
            pool = p;
    }
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->obj_size, sizeof(dlink_node));
    // Counted while n is already taken, so giving it back leads to inuse - 1.
    const int inuse = memPoolInUseCount(pool);
    dlink_list l = {nullptr, nullptr};
    dlinkAdd(ptr(5), n, &l);
    // Unlinked before it returns to the pool, or the list would still point at it.
    dlinkDelete(n, &l);
    dlinkNodeDelete(n);
    EXPECT_EQ(memPoolInUseCount(pool), inuse - 1);
    dlinkNodeDelete(nullptr); /* ignored */
    EXPECT_EQ(memPoolInUseCount(pool), inuse - 1);
}

TEST_F(Lists, LinklistIsAFifo)
{
    const int inuse = memInUse(MEM_LINK_LIST);
    link_list *l = nullptr;
    // Shifting from a null list is allowed and gives null.
    EXPECT_EQ(linklistShift(&l), nullptr);
    linklistPush(&l, ptr(1));
    linklistPush(&l, ptr(2));
    linklistPush(&l, ptr(3));
    EXPECT_EQ(memInUse(MEM_LINK_LIST), inuse + 3);
    EXPECT_EQ(linklistShift(&l), ptr(1));
    // Pushed after a shift, the 4 still comes out behind 2 and 3.
    linklistPush(&l, ptr(4));
    EXPECT_EQ(linklistShift(&l), ptr(2));
    EXPECT_EQ(linklistShift(&l), ptr(3));
    EXPECT_EQ(linklistShift(&l), ptr(4));
    EXPECT_EQ(linklistShift(&l), nullptr);
    EXPECT_EQ(l, nullptr);
    EXPECT_EQ(memInUse(MEM_LINK_LIST), inuse);
}

TEST_F(Lists, WordlistAddDupDestroy)
{
    const int inuse = memInUse(MEM_WORDLIST);
    wordlist *w = nullptr;
    char text[] = "alpha";
    const char *stored = wordlistAdd(&w, text);
    text[0] = 'X'; /* the list holds its own copy */
    EXPECT_STREQ(stored, "alpha");
    wordlistAdd(&w, "beta");
    wordlistAdd(&w, "");
    EXPECT_EQ(words(w), (std::vector<std::string>{"alpha", "beta", ""}));
    EXPECT_EQ(memInUse(MEM_WORDLIST), inuse + 3);

    wordlist *d = wordlistDup(w);
    EXPECT_EQ(words(d), words(w));
    // The copy has its own strings, so it survives the destruction of w below.
    EXPECT_NE(d->key, w->key);
    EXPECT_EQ(wordlistDup(nullptr), nullptr);

    wordlistDestroy(&w);
    EXPECT_EQ(w, nullptr);
    EXPECT_EQ(words(d), (std::vector<std::string>{"alpha", "beta", ""}));
    wordlistDestroy(&d);
    wordlistDestroy(&d); /* an empty list is fine */
    EXPECT_EQ(memInUse(MEM_WORDLIST), inuse);
}

TEST_F(Lists, WordlistAddWlAndJoin)
{
    const int inuse = memInUse(MEM_WORDLIST);
    wordlist *a = nullptr, *b = nullptr, *empty = nullptr;
    wordlistAdd(&a, "a1");
    wordlistAdd(&b, "b1");
    wordlistAdd(&b, "b2");

    wordlistAddWl(&a, b); /* copies, b unchanged */
    EXPECT_EQ(words(a), (std::vector<std::string>{"a1", "b1", "b2"}));
    EXPECT_EQ(words(b), (std::vector<std::string>{"b1", "b2"}));
    wordlistAddWl(&empty, b);
    EXPECT_EQ(words(empty), words(b));
    // The source grows while it is being read, so copying must stop at the old end: two words
    // become four, not an endless list.
    wordlistAddWl(&b, b); /* a list appended to itself */
    EXPECT_EQ(words(b), (std::vector<std::string>{"b1", "b2", "b1", "b2"}));

    wordlist *first = b;
    wordlistJoin(&a, &b); /* moves the nodes */
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(words(a), (std::vector<std::string>{"a1", "b1", "b2", "b1", "b2", "b1", "b2"}));
    // a had three nodes, so its fourth must be the very node that headed b: joining moves nodes
    // and allocates none.
    EXPECT_EQ(a->next->next->next, first);
    wordlistJoin(&a, &b); /* joining an empty list changes nothing */
    EXPECT_EQ(words(a).size(), 7u);
    wordlist *none = nullptr;
    wordlistJoin(&none, &empty);
    EXPECT_EQ(words(none), (std::vector<std::string>{"b1", "b2"}));
    EXPECT_EQ(empty, nullptr);

    // The joined nodes now belong to a and none; b and empty are null, so these two calls release
    // everything.
    wordlistDestroy(&a);
    wordlistDestroy(&none);
    EXPECT_EQ(memInUse(MEM_WORDLIST), inuse);
}
