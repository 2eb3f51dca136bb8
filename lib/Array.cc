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
arrayAppend(Array *a, void *obj)
{
    assert(a);
    if (a->count >= a->capacity)
        arrayGrow(a, a->count + 1);
    a->items[a->count++] = obj;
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
    a->items = (void **)xrealloc(a->items, (size_t)a->capacity * sizeof(void *));
    memset(a->items + old_capacity, 0, (size_t)(a->capacity - old_capacity) * sizeof(void *));
}
