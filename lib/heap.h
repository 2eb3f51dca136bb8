/*
 * Binary min-heap of items ordered by a key that a key function computes
 * from the item and the heap's age.  The removal policies keep one heap of
 * store entries and repeatedly take the one with the smallest key; the
 * owner keeps the heap_node an insertion returns so that it can update or
 * delete that item later.
 */
#ifndef TENVO_LIB_HEAP_H
#define TENVO_LIB_HEAP_H

#include <cstdint>

typedef double heap_key;
typedef void *heap_t;

/* Computes an item's key from the item and the heap's current age. */
typedef heap_key heap_key_func(heap_t data, heap_key age);

struct heap_node {
    heap_key key;
    int32_t id;         /* this node's slot in heap::nodes */
    heap_t data;
};

/* Where a heap's nodes come from and go back to. */
typedef heap_node *heap_node_alloc_func(void);
typedef void heap_node_free_func(heap_node *node);

struct heap {
    uint32_t size;      /* slots allocated in nodes */
    uint32_t last;      /* nodes in use: slots 0 .. last - 1 */
    heap_key_func *gen_key;
    heap_key age;       /* raised by the owner to age new keys */
    heap_node **nodes;
    /*
     * The system allocator unless the owner, before the first insertion,
     * gives a pair of its own (a pool without a header on each node).
     */
    heap_node_alloc_func *node_alloc;
    heap_node_free_func *node_free;
};

heap *new_heap(int init_size, heap_key_func *gen_key);
void delete_heap(heap *hp);
heap_node *heap_insert(heap *hp, heap_t data);
heap_t heap_delete(heap *hp, heap_node *elm);
heap_t heap_extractmin(heap *hp);
heap_t heap_extractlast(heap *hp);
heap_t heap_update(heap *hp, heap_node *elm, heap_t data);
heap_t heap_peepmin(heap *hp);
heap_key heap_peepminkey(heap *hp);
heap_t heap_peep(heap *hp, int n);
heap_key heap_peepkey(heap *hp, int n);

/* Diagnostics on standard output. */
void heap_print_inorder(heap *hp, int id);
int verify_heap_property(heap *hp);

#endif
