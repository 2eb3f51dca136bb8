/* A growable array of pointers; Stack.h is the stack view on it. */
#ifndef TENVO_LIB_ARRAY_H
#define TENVO_LIB_ARRAY_H

struct Array {
    int capacity;
    int count;
    void **items;
};

Array *arrayCreate(void);
void arrayInit(Array *s);
void arrayClean(Array *s);
void arrayDestroy(Array *s);
void arrayInsert(Array *s, void *obj, int position);
void arrayPreAppend(Array *s, int app_count);

/* In line: a parsed header appends every field, and the call would cost
 * more than the store of the pointer. */
static inline void
arrayAppend(Array *s, void *obj)
{
    if (s->count >= s->capacity)
        arrayPreAppend(s, 1);
    s->items[s->count++] = obj;
}

#endif
