/*
 * A growable array of pointers.  Growth adds capacity in steps of 16 slots
 * rounded up from the wanted size, so repeated appends grow rarely.
 */
#include "Array.h"

#include <cassert>
#include <climits>
#include <cstring>

#include "util.h"

static void arrayGrow(Array *a, int min_capacity);

/*
 * Most arrays (a message's header fields) never outgrow their first 16
 * slots and live for one request.  Their blocks are kept here when they are
 * cleaned and handed to the next array's first growth, instead of going
 * through the allocator each time.  Only a block of exactly the first
 * capacity comes and goes here: every array reaches that capacity, and only
 * it, through its first growth, so the blocks are all alike.  The list is
 * bounded; blocks beyond it are freed.
 */
#define ARRAY_FIRST_CAPACITY 16
#define ARRAY_KEPT_BLOCKS 64
static void **kept_blocks[ARRAY_KEPT_BLOCKS];
static int kept_count = 0;

Array *
arrayCreate(void)
{
    Array *a = (Array *)xmalloc(sizeof(Array));
    arrayInit(a);
    return a;
}

void
arrayInit(Array *a)
{
    assert(a);
    memset(a, 0, sizeof(*a));
}

void
arrayClean(Array *a)
{
    assert(a);
    /* the items themselves belong to the caller */
    if (a->capacity == ARRAY_FIRST_CAPACITY && kept_count < ARRAY_KEPT_BLOCKS)
        kept_blocks[kept_count++] = a->items;
    else
        xfree(a->items);
    /* left empty, so a record used again without arrayInit is still sound */
    arrayInit(a);
}

void
arrayDestroy(Array *a)
{
    assert(a);
    arrayClean(a);
    xfree(a);
}

void
arrayInsert(Array *a, void *obj, int position)
{
    assert(a);
    assert(position >= 0);
    if (a->count >= a->capacity)
        arrayGrow(a, a->count + 1);
    if (position > a->count)
        position = a->count;
    if (position < a->count)
        memmove(a->items + position + 1, a->items + position, (size_t)(a->count - position) * sizeof(void *));
    a->items[position] = obj;
    a->count++;
}

void
arrayPreAppend(Array *a, int app_count)
{
    assert(a);
    assert(app_count >= 0);
    /* The first append of nearly every array (each header set, twice a
     * request) takes a kept block: the same result as arrayGrow's, with the
     * zeroing of a size the compiler knows, and without its checks. */
    if (a->capacity == 0 && app_count > 0 && app_count <= ARRAY_FIRST_CAPACITY && kept_count > 0) {
        void **items = kept_blocks[--kept_count];
        memset(items, 0, ARRAY_FIRST_CAPACITY * sizeof(void *));
        a->items = items;
        a->capacity = ARRAY_FIRST_CAPACITY;
        return;
    }
    if (a->count + app_count > a->capacity)
        arrayGrow(a, a->count + app_count);
}

/* The increment is the wanted capacity rounded up to a multiple of 16. */
static void
arrayGrow(Array *a, int min_capacity)
{
    const int min_delta = 16;
    assert(a->capacity < min_capacity);
    int delta = min_capacity;
    delta += min_delta - 1;
    delta /= min_delta;
    delta *= min_delta;
    assert(delta > 0);
    assert(a->capacity <= INT_MAX - delta);
    const int old_capacity = a->capacity;
    a->capacity += delta;
    if (old_capacity == 0 && a->capacity == ARRAY_FIRST_CAPACITY && kept_count > 0)
        a->items = kept_blocks[--kept_count];
    else
        a->items = (void **)xrealloc(a->items, (size_t)a->capacity * sizeof(void *));
    memset(a->items + old_capacity, 0, (size_t)(a->capacity - old_capacity) * sizeof(void *));
}
