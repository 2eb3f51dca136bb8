/*
 * Exercises the growing pointer array and the stack through their public calls, reading count,
 * capacity and items directly. Small integers stored as pointers show which call filled a slot,
 * and none is dereferenced. Arrays from arrayCreate end with arrayDestroy, while records set up by
 * arrayInit end with arrayClean. The last test relies on a cleaned array's storage passing to the
 * next array.
 */
#include <gtest/gtest.h>

#include "Array.h"
#include "Stack.h"

namespace {

intptr_t
val(void *p)
{
    return (intptr_t)p;
}

// Callers pass nonzero values, since ptr(0) would look like an unused slot or the answer of an
// empty stack.
void *
ptr(intptr_t v)
{
    return (void *)v;
}

} // namespace

TEST(Array, GrowsInSteps)
{
    Array *a = arrayCreate();
    EXPECT_EQ(a->count, 0);
    EXPECT_EQ(a->capacity, 0);
    EXPECT_EQ(a->items, nullptr);
    /* capacity after the n-th append, at each point where it changes */
    const struct {
        int n;
        // The capacities fit one rule: the count needed, rounded up to a multiple of 16, is added
        // to the old capacity. The 17th append gives 16 + 32 = 48, the 49th 48 + 64 = 112.
        int capacity;
    } steps[] = {{1, 16}, {16, 16}, {17, 48}, {48, 48}, {49, 112}, {113, 240}, {241, 496}};
    int n = 0;
    for (const auto &s : steps) {
        while (n < s.n)
            arrayAppend(a, ptr(++n));
        EXPECT_EQ(a->capacity, s.capacity) << "after " << n << " appends";
        EXPECT_EQ(a->count, n);
    }
    for (int i = 0; i < a->count; i++)
        ASSERT_EQ(val(a->items[i]), i + 1);
    /* slots beyond the count are null */
    for (int i = a->count; i < a->capacity; i++)
        ASSERT_EQ(a->items[i], nullptr);
    arrayDestroy(a);
}

TEST(Array, InsertShiftsAndClampsPosition)
{
    Array a;
    arrayInit(&a);
    for (int i = 1; i <= 3; i++)
        arrayAppend(&a, ptr(i));
    arrayInsert(&a, ptr(100), 100); /* beyond the count: stored at the end */
    ASSERT_EQ(a.count, 4);
    EXPECT_EQ(val(a.items[3]), 100);
    // From 1, 2, 3, 100 this makes 50, 1, 2, 3, 100, so position 2 in the next insert is the slot
    // holding 2.
    arrayInsert(&a, ptr(50), 0);
    arrayInsert(&a, ptr(60), 2);
    const intptr_t want[] = {50, 1, 60, 2, 3, 100};
    ASSERT_EQ(a.count, 6);
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(val(a.items[i]), want[i]) << i;
    arrayClean(&a);
}

TEST(Array, InsertGrowsAFullArray)
{
    Array a;
    arrayInit(&a);
    for (int i = 0; i < 16; i++)
        arrayAppend(&a, ptr(i + 1));
    ASSERT_EQ(a.capacity, 16);
    arrayInsert(&a, ptr(99), 5);
    EXPECT_EQ(a.capacity, 48);
    EXPECT_EQ(a.count, 17);
    EXPECT_EQ(val(a.items[5]), 99);
    // The old slot 5 moved up by one, as did the last value, from slot 15 to 16.
    EXPECT_EQ(val(a.items[6]), 6);
    EXPECT_EQ(val(a.items[16]), 16);
    EXPECT_EQ(a.items[17], nullptr);
    arrayClean(&a);
}

TEST(Array, PreAppendMakesRoomWithoutAdding)
{
    Array a;
    arrayInit(&a);
    arrayPreAppend(&a, 20);
    EXPECT_EQ(a.count, 0);
    EXPECT_EQ(a.capacity, 32);
    arrayPreAppend(&a, 32); /* already fits */
    EXPECT_EQ(a.capacity, 32);
    arrayAppend(&a, ptr(1));
    arrayPreAppend(&a, 32); /* 33 needed: grows by 48 */
    EXPECT_EQ(a.capacity, 80);
    EXPECT_EQ(a.count, 1);
    arrayClean(&a);
    /* a cleaned record holds nothing and no storage */
    EXPECT_EQ(a.items, nullptr);
    EXPECT_EQ(a.count, 0);
    EXPECT_EQ(a.capacity, 0);
    // A cleaned record takes appends again without another arrayInit.
    arrayAppend(&a, ptr(2));
    EXPECT_EQ(a.capacity, 16);
    arrayClean(&a);
}

TEST(Stack, PopAndTop)
{
    Stack *s = stackCreate();
    EXPECT_EQ(stackPop(s), nullptr);
    EXPECT_EQ(stackTop(s), nullptr);
    stackPush(s, ptr(1));
    stackPush(s, ptr(2));
    EXPECT_EQ(val(stackTop(s)), 2);
    EXPECT_EQ(s->count, 2);
    EXPECT_EQ(val(stackPop(s)), 2);
    EXPECT_EQ(val(stackPop(s)), 1);
    EXPECT_EQ(stackPop(s), nullptr);
    EXPECT_EQ(stackTop(s), nullptr);
    EXPECT_EQ(s->count, 0);
    stackDestroy(s);
}

TEST(Array, AFirstBlockUsedAgainStartsEmpty)
{
    /* cleaned arrays of each size, their slots all filled */
    Array small, large;
    arrayInit(&small);
    arrayInit(&large);
    for (int i = 1; i <= 48; i++) {
        if (i <= 16)
            arrayAppend(&small, ptr(i));
        arrayAppend(&large, ptr(i));
    }
    // Both arrays must be exactly full, so that a value left behind in a reused block would show
    // as a non-null slot.
    ASSERT_EQ(small.capacity, 16);
    ASSERT_EQ(large.capacity, 48);
    // Saved before arrayClean sets items to null; afterwards only the address is compared.
    void **small_block = small.items;
    arrayClean(&small);
    arrayClean(&large);
    Array a;
    arrayInit(&a);
    arrayAppend(&a, ptr(7));
    EXPECT_EQ(a.capacity, 16);
    EXPECT_EQ(a.items, small_block) << "the first block is handed on";
    EXPECT_EQ(val(a.items[0]), 7);
    for (int i = 1; i < a.capacity; i++)
        ASSERT_EQ(a.items[i], nullptr) << "slot " << i << " of a block used again";
    /* and it grows from there as any other */
    for (int i = 2; i <= 17; i++)
        arrayAppend(&a, ptr(i));
    EXPECT_EQ(a.capacity, 48);
    EXPECT_EQ(val(a.items[0]), 7);
    EXPECT_EQ(val(a.items[16]), 17);
    arrayClean(&a);
}
