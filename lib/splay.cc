#include "splay.h"
#include "util.h"

#include <cstddef>

int splayLastResult = 0;

namespace {

/*
 * A growable stack of nodes for the traversals.  They are iterative because
 * a list read in sorted order builds a tree that is one long path, and a
 * recursion as deep as a long address list would overrun the C stack.
 */
struct NodeStack {
    splay_node **items = nullptr;
    size_t count = 0;
    size_t capacity = 0;

    NodeStack() = default;
    NodeStack(const NodeStack &) = delete;
    NodeStack &operator=(const NodeStack &) = delete;
    ~NodeStack() { xfree(items); }

    void push(splay_node *n) {
        if (count == capacity) {
            capacity = capacity ? capacity * 2 : 64;
            items = static_cast<splay_node **>(xrealloc(items, capacity * sizeof(*items)));
        }
        items[count++] = n;
    }
    splay_node *pop() { return items[--count]; }
    splay_node *top() const { return items[count - 1]; }
    bool empty() const { return count == 0; }
};

} // namespace

splay_node *
splay_insert(void *data, splay_node *top, SPLAYCMP *compare)
{
    /* splaying an empty tree leaves -1, so a caller testing for 0 never
     * mistakes the first item for a duplicate */
    top = splay_splay(data, top, compare);
    if (top != nullptr && splayLastResult == 0)
        return top;     /* an equal item is present; the caller keeps its data */
    splay_node *n = static_cast<splay_node *>(xmalloc(sizeof(splay_node)));
    n->data = data;
    if (top == nullptr) {
        n->left = n->right = nullptr;
    } else if (splayLastResult < 0) {
        n->left = top->left;
        n->right = top;
        top->left = nullptr;
    } else {
        n->right = top->right;
        n->left = top;
        top->right = nullptr;
    }
    return n;
}

splay_node *
splay_splay(const void *data, splay_node *top, SPLAYCMP *compare)
{
    if (top == nullptr) {
        splayLastResult = -1;
        return nullptr;
    }
    /* N collects the left assembly tree in N.right and the right one in N.left */
    splay_node N;
    N.left = N.right = nullptr;
    splay_node *l = &N;
    splay_node *r = &N;
    for (;;) {
        splayLastResult = compare(data, top->data);
        if (splayLastResult < 0) {
            if (top->left == nullptr)
                break;
            if ((splayLastResult = compare(data, top->left->data)) < 0) {
                splay_node *y = top->left;      /* rotate right */
                top->left = y->right;
                y->right = top;
                top = y;
                if (top->left == nullptr)
                    break;
            }
            r->left = top;                      /* link right */
            r = top;
            top = top->left;
        } else if (splayLastResult > 0) {
            if (top->right == nullptr)
                break;
            if ((splayLastResult = compare(data, top->right->data)) > 0) {
                splay_node *y = top->right;     /* rotate left */
                top->right = y->left;
                y->left = top;
                top = y;
                if (top->right == nullptr)
                    break;
            }
            l->right = top;                     /* link left */
            l = top;
            top = top->right;
        } else {
            break;
        }
    }
    l->right = top->left;                       /* assemble */
    r->left = top->right;
    top->left = N.right;
    top->right = N.left;
    return top;
}

void
splay_destroy(splay_node *top, SPLAYFREE *free_func)
{
    /* post-order: left subtree, right subtree, then the node */
    NodeStack stack;
    splay_node *n = top;
    splay_node *last_done = nullptr;
    while (n != nullptr || !stack.empty()) {
        if (n != nullptr) {
            stack.push(n);
            n = n->left;
            continue;
        }
        splay_node *peek = stack.top();
        if (peek->right != nullptr && peek->right != last_done) {
            n = peek->right;
        } else {
            stack.pop();
            free_func(peek->data);
            last_done = peek;
            xfree(peek);
        }
    }
}

void
splay_walk(splay_node *top, SPLAYWALKEE *walkee, void *state)
{
    NodeStack stack;
    splay_node *n = top;
    while (n != nullptr || !stack.empty()) {
        while (n != nullptr) {
            stack.push(n);
            n = n->left;
        }
        n = stack.pop();
        walkee(n->data, state);
        n = n->right;
    }
}
