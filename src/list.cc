/*
 * Doubly linked lists, the FIFO of pointers and wordlists.  None of them
 * owns the data it points at, except that a wordlist owns its words.
 */
#include "list.h"

#include "debug.h"
#include "mem.h"
#include "util.h"

// Links nodes into doubly linked lists, queues plain pointers and keeps singly linked lists of
// words and ints. Doubly linked nodes come from the caller, so adding and deleting only rewire
// pointers; dlinkNodeNew supplies nodes from a pool created on first use. Functions that change a
// singly linked list take the address of its head, and the appending ones move it along the next
// fields to the empty slot, so an empty list needs no special case.
static MemPool *dlink_node_pool = nullptr;

void
dlinkAdd(void *data, dlink_node *m, dlink_list *list)
{
    m->data = data;
    m->prev = nullptr;
    m->next = list->head;
    if (list->head)
        list->head->prev = m;
    list->head = m;
    if (list->tail == nullptr)
        list->tail = m;
}

void
dlinkAddTail(void *data, dlink_node *m, dlink_list *list)
{
    m->data = data;
    m->next = nullptr;
    m->prev = list->tail;
    if (list->tail)
        list->tail->next = m;
    list->tail = m;
    if (list->head == nullptr)
        list->head = m;
}

// The node must be on this list or already deleted from it. Its cleared links give a second call
// nothing to change, and the node itself is not freed.
void
dlinkDelete(dlink_node *m, dlink_list *list)
{
    if (m->next)
        m->next->prev = m->prev;
    if (m->prev)
        m->prev->next = m->next;
    if (m == list->head)
        list->head = m->next;
    if (m == list->tail)
        list->tail = m->prev;
    m->next = m->prev = nullptr;
}

dlink_node *
dlinkNodeNew(void)
{
    if (dlink_node_pool == nullptr)
        dlink_node_pool = memPoolCreate("Dlink list nodes", sizeof(dlink_node));
    /* pool objects come zero-filled */
    return (dlink_node *)memPoolAlloc(dlink_node_pool);
}

void
dlinkNodeDelete(dlink_node *m)
{
    if (m == nullptr)
        return;
    memPoolFree(dlink_node_pool, m);
}

void
linklistPush(link_list **L, void *p)
{
    link_list *l = memAllocate<link_list>(MEM_LINK_LIST);
    l->next = nullptr;
    l->ptr = p;
    while (*L)
        L = &(*L)->next;
    *L = l;
}

// Frees the link but not the pointer it carried. Null means an empty list, or that a null pointer
// was pushed.
void *
linklistShift(link_list **L)
{
    link_list *l = *L;
    if (l == nullptr)
        return nullptr;
    void *p = l->ptr;
    *L = l->next;
    memFree(l, MEM_LINK_LIST);
    return p;
}

const char *
wordlistAdd(wordlist **list, const char *key)
{
    while (*list)
        list = &(*list)->next;
    *list = memAllocate<wordlist>(MEM_WORDLIST);
    (*list)->key = xstrdup(key);
    (*list)->next = nullptr;
    return (*list)->key;
}

/* Copies first, so a list may be appended to itself. */
void
wordlistAddWl(wordlist **list, wordlist *wl)
{
    // Joining wl itself to its own list would point the last node back at the first and form a
    // cycle.
    wordlist *copy = wordlistDup(wl);
    wordlistJoin(list, &copy);
}

// The nodes and words move to the end of list without copying, and the source is left empty.
void
wordlistJoin(wordlist **list, wordlist **wl)
{
    while (*list)
        list = &(*list)->next;
    *list = *wl;
    *wl = nullptr;
}

wordlist *
wordlistDup(const wordlist *w)
{
    wordlist *D = nullptr;
    // tail is the empty slot after the last copy, so wordlistAdd has no nodes to walk.
    wordlist **tail = &D;
    for (; w; w = w->next) {
        wordlistAdd(tail, w->key);
        tail = &(*tail)->next;
    }
    return D;
}

void
wordlistDestroy(wordlist **list)
{
    wordlist *w;
    while ((w = *list) != nullptr) {
        *list = w->next;
        xfree(w->key);
        memFree(w, MEM_WORDLIST);
    }
    *list = nullptr;
}

#include "MemBuf.h"

/* Every word on a line of its own. */
void
wordlistCat(const wordlist *w, MemBuf *mb)
{
    for (; w; w = w->next)
        memBufPrintf(mb, "%s\n", w->key);
}

int
intlistFind(const intlist *list, int i)
{
    for (const intlist *w = list; w; w = w->next)
        if (w->i == i)
            return 1;
    return 0;
}

void
intlistDestroy(intlist **list)
{
    intlist *w;
    while ((w = *list) != nullptr) {
        *list = w->next;
        memFree(w, MEM_INTLIST);
    }
}
