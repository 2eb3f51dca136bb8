/* The stack view on an Array: push is arrayAppend. */
#ifndef TENVO_LIB_STACK_H
#define TENVO_LIB_STACK_H

#include "Array.h"

/* The top of the stack is the item at count - 1. */
typedef Array Stack;

#define stackCreate arrayCreate
#define stackInit arrayInit
#define stackClean arrayClean
#define stackDestroy arrayDestroy
#define stackPush arrayAppend
#define stackPrePush arrayPreAppend

static inline void *
stackPop(Stack *s)
{
    /* Null means an empty stack or a stored null pointer. The vacated slot keeps its old value
       until a push overwrites it. */
    return s->count ? s->items[--s->count] : nullptr;
}

static inline void *
stackTop(Stack *s)
{
    return s->count ? s->items[s->count - 1] : nullptr;
}

#endif
