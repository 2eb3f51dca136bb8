/*
 * Keeps nodes in an array-backed tree where no key is below its parent's, so the smallest key sits
 * in slot 0. Insertion appends a node and lets it rise; deletion moves the last node into the gap
 * and lets it rise or sink, and an update does the same with a recomputed key. Every such move
 * goes through one swap that keeps a node's id equal to its slot, which is how a node pointer held
 * by the owner finds its place again. A key uses the age at the time it is computed, so raising
 * the age leaves stored keys as they are.
 */
#include "heap.h"
#include "util.h"

#include <cassert>
#include <cstdint>
#include <cstdio>

/*
 * The nodes form the usual implicit binary tree in the array: the children
 * of slot i are 2i + 1 and 2i + 2.  Slot arithmetic is done in 64 bits so
 * that a child index can never wrap.
 */
namespace {

inline int64_t
Left(int64_t i)
{
    return 2 * i + 1;
}

inline int64_t
Right(int64_t i)
{
    return 2 * i + 2;
}

// Division truncates toward zero, so the root would be its own parent: (0 - 1) / 2 is 0. Callers
// therefore test for slot 0 first.
inline int64_t
Parent(int64_t i)
{
    return (i - 1) / 2;
}

bool
_heap_node_exist(heap *hp, int64_t i)
{
    return i >= 0 && i < static_cast<int64_t>(hp->last) && hp->nodes[i] != nullptr;
}

// The ids are exchanged first and then serve as the new slots. This also holds when both nodes are
// the same one, as when heap_delete is given the last node.
void
_heap_swap_element(heap *hp, heap_node *a, heap_node *b)
{
    int32_t id = a->id;
    a->id = b->id;
    b->id = id;
    hp->nodes[a->id] = a;
    hp->nodes[b->id] = b;
}

void
_heap_ify_up(heap *hp, heap_node *elm)
{
    while (elm->id > 0) {
        heap_node *parent = hp->nodes[Parent(elm->id)];
        if (!(elm->key < parent->key))
            break;
        _heap_swap_element(hp, parent, elm);
    }
}

void
_heap_ify_down(heap *hp, heap_node *elm)
{
    for (;;) {
        int64_t left = Left(elm->id);
        int64_t right = Right(elm->id);
        heap_node *kid;
        if (!_heap_node_exist(hp, left)) {
            /* at the bottom; a right child alone would be a hole in the tree */
            assert(!_heap_node_exist(hp, right));
            break;
        }
        kid = hp->nodes[left];
        /* equal keys keep to the left */
        if (_heap_node_exist(hp, right) && hp->nodes[left]->key > hp->nodes[right]->key)
            kid = hp->nodes[right];
        if (!(kid->key < elm->key))
            break;
        _heap_swap_element(hp, kid, elm);
    }
}

bool
_heap_should_grow(heap *hp)
{
    return hp->last >= hp->size;
}

// Doubles while small, then adds half: 32 slots become 64, and 10002 become 15003.
void
_heap_grow(heap *hp)
{
    uint64_t new_size;
    if (hp->size > 10000)
        new_size = static_cast<uint64_t>(hp->size * 1.5);
    else
        new_size = static_cast<uint64_t>(hp->size) * 2;
    /* a slot number must stay representable in heap_node::id */
    assert(new_size <= INT32_MAX);
    hp->nodes = static_cast<heap_node **>(xrealloc(hp->nodes, new_size * sizeof(heap_node *)));
    for (uint64_t i = hp->size; i < new_size; ++i)
        hp->nodes[i] = nullptr;
    hp->size = static_cast<uint32_t>(new_size);
}

heap_node *
_heap_node_new(void)
{
    return static_cast<heap_node *>(xmalloc(sizeof(heap_node)));
}

void
_heap_node_free(heap_node *node)
{
    xfree(node);
}

} // namespace

heap *
new_heap(int init_size, heap_key_func *gen_key)
{
    heap *hp = static_cast<heap *>(xmalloc(sizeof(heap)));
    assert(hp != NULL);
    if (init_size <= 0)
        init_size = 32;
    hp->nodes = static_cast<heap_node **>(xcalloc(init_size, sizeof(heap_node *)));
    assert(hp->nodes != NULL);
    hp->size = init_size;
    hp->last = 0;
    hp->gen_key = gen_key;
    hp->age = 0.0;
    hp->node_alloc = _heap_node_new;
    hp->node_free = _heap_node_free;
    return hp;
}

// Frees the nodes but not the items they point to.
void
delete_heap(heap *hp)
{
    for (uint32_t i = 0; i < hp->last; ++i)
        hp->node_free(hp->nodes[i]);
    xfree(hp->nodes);
    xfree(hp);
}

heap_node *
heap_insert(heap *hp, heap_t data)
{
    heap_node *elm = hp->node_alloc();
    elm->key = hp->gen_key(data, hp->age);
    elm->data = data;
    if (_heap_should_grow(hp))
        _heap_grow(hp);
    elm->id = static_cast<int32_t>(hp->last);
    hp->nodes[hp->last] = elm;
    hp->last += 1;
    _heap_ify_up(hp, elm);
    return elm;
}

heap_t
heap_delete(heap *hp, heap_node *elm)
{
    heap_t data = elm->data;
    // On an empty heap last - 1 wraps to 4294967295, which is not below last, so this assert
    // catches that case too.
    assert(_heap_node_exist(hp, hp->last - 1));
    /* a node of another heap, or one already deleted, would corrupt this one */
    assert(_heap_node_exist(hp, elm->id) && hp->nodes[elm->id] == elm);
    heap_node *last_node = hp->nodes[hp->last - 1];
    _heap_swap_element(hp, last_node, elm);
    hp->nodes[hp->last - 1] = nullptr;
    hp->last -= 1;
    hp->node_free(elm);
    // The moved node may come from another branch and be too small for its new place. With keys 1,
    // 10, 2, 11, 12, 3 in slot order, deleting 11 puts 3 below 10, and it has to rise to slot 1.
    if (last_node != elm && hp->last > 0) {
        if (last_node->id > 0 && hp->nodes[Parent(last_node->id)]->key > last_node->key)
            _heap_ify_up(hp, last_node);
        _heap_ify_down(hp, last_node);
    }
    return data;
}

// Null means an empty heap, or an item that was itself stored as null.
heap_t
heap_extractmin(heap *hp)
{
    if (hp->last == 0)
        return nullptr;
    return heap_delete(hp, hp->nodes[0]);
}

// Takes the node in the highest slot, a leaf but not necessarily the largest key. No other node
// has to move.
heap_t
heap_extractlast(heap *hp)
{
    assert(_heap_node_exist(hp, hp->last - 1));
    return heap_delete(hp, hp->nodes[hp->last - 1]);
}

heap_t
heap_update(heap *hp, heap_node *elm, heap_t data)
{
    heap_t old = elm->data;
    elm->key = hp->gen_key(data, hp->age);
    elm->data = data;
    if (elm->id > 0 && hp->nodes[Parent(elm->id)]->key > elm->key)
        _heap_ify_up(hp, elm);
    _heap_ify_down(hp, elm);
    return old;
}

heap_t
heap_peepmin(heap *hp)
{
    assert(_heap_node_exist(hp, 0));
    return hp->nodes[0]->data;
}

heap_key
heap_peepminkey(heap *hp)
{
    assert(_heap_node_exist(hp, 0));
    return hp->nodes[0]->key;
}

// Here n is a slot, not a rank: beyond slot 0, slot order is not key order.
heap_t
heap_peep(heap *hp, int n)
{
    assert(_heap_node_exist(hp, n));
    return hp->nodes[n]->data;
}

heap_key
heap_peepkey(heap *hp, int n)
{
    assert(_heap_node_exist(hp, n));
    return hp->nodes[n]->key;
}

void
heap_print_inorder(heap *hp, int id)
{
    for (int64_t i = id < 0 ? 0 : id; i < static_cast<int64_t>(hp->last); ++i)
        printf("%d\tKey = %.04f\n", static_cast<int>(i), hp->nodes[i]->key);
}

// Comparing each node with its own children covers the whole tree; equal keys pass. The first
// violation prints the heap and gives 0.
int
verify_heap_property(heap *hp)
{
    for (int64_t i = 0; i < static_cast<int64_t>(hp->last); ++i) {
        int64_t kids[2] = {Left(i), Right(i)};
        for (int64_t kid : kids) {
            if (_heap_node_exist(hp, kid) && hp->nodes[i]->key > hp->nodes[kid]->key) {
                printf("verifyHeap: violated at %d", static_cast<int>(i));
                heap_print_inorder(hp, 0);
                return 0;
            }
        }
    }
    return 1;
}
