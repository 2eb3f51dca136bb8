/* Doubly linked lists, the singly linked FIFO of pointers and wordlists. */
#ifndef TENVO_LIST_H
#define TENVO_LIST_H

struct MemBuf;

struct dlink_node {
    void *data;
    dlink_node *prev;
    dlink_node *next;
};

struct dlink_list {
    dlink_node *head;
    dlink_node *tail;
};

void dlinkAdd(void *data, dlink_node *m, dlink_list *list);
void dlinkAddTail(void *data, dlink_node *m, dlink_list *list);
void dlinkDelete(dlink_node *m, dlink_list *list);
dlink_node *dlinkNodeNew(void);
void dlinkNodeDelete(dlink_node *m);

struct link_list {
    void *ptr;
    link_list *next;
};

void linklistPush(link_list **L, void *p);
void *linklistShift(link_list **L);

struct wordlist {
    char *key;
    wordlist *next;
};

const char *wordlistAdd(wordlist **list, const char *key);
void wordlistAddWl(wordlist **list, wordlist *wl);
void wordlistJoin(wordlist **list, wordlist **wl);
wordlist *wordlistDup(const wordlist *w);
void wordlistCat(const wordlist *w, MemBuf *mb);
void wordlistDestroy(wordlist **list);

/* A list of ints, built by the ACL parsers. */
struct intlist {
    int i;
    intlist *next;
};

int intlistFind(const intlist *list, int i);
void intlistDestroy(intlist **list);

/* Appends item at the end of a singly linked list threaded through next. */
template <typename T>
inline void
listAppendTail(T **head, T *item)
{
    while (*head)
        head = &(*head)->next;
    *head = item;
}

/* Hands every node of such a list to release, then empties the list. */
template <typename T, typename F>
inline void
listDestroy(T **head, F release)
{
    for (T *node = *head; node;) {
        T *next = node->next;
        release(node);
        node = next;
    }
    *head = nullptr;
}

#endif
