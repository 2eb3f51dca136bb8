/*
 * Top-down splay tree with a caller-supplied comparison.  Address and
 * domain lists of the access controls live in these trees, so that the
 * items matched most recently sit near the root.  A tree is a pointer to
 * its root, null when empty; every call that splays returns the new root,
 * which the caller stores back.
 */
#ifndef TENVO_LIB_SPLAY_H
#define TENVO_LIB_SPLAY_H

struct splay_node {
    void *data;
    splay_node *left;
    splay_node *right;
};

/* compare(searched data, item in the tree): negative, zero or positive. */
typedef int SPLAYCMP(const void *a, const void *b);
typedef void SPLAYWALKEE(void *nodedata, void *state);
typedef void SPLAYFREE(void *);

/*
 * Result of the last comparison of the last splay: 0 when the item searched
 * for is now at the root; -1 after splaying an empty tree.
 */
extern int splayLastResult;

splay_node *splay_insert(void *data, splay_node *top, SPLAYCMP *compare);
splay_node *splay_splay(const void *data, splay_node *top, SPLAYCMP *compare);
void splay_destroy(splay_node *top, SPLAYFREE *free_func);
void splay_walk(splay_node *top, SPLAYWALKEE *walkee, void *state);

#endif
