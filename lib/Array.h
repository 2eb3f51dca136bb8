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
void arrayAppend(Array *s, void *obj);
void arrayInsert(Array *s, void *obj, int position);
void arrayPreAppend(Array *s, int app_count);

#endif
