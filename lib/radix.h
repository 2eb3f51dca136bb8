/*
 * Radix (PATRICIA) tree of keys with masks, answering longest-prefix
 * matches, after the routing table of 4.4BSD: mask annotations on internal
 * nodes, a separate tree of unique masks, and chains of routes with the
 * same key ordered from the most specific mask to the least.
 *
 * Keys and masks are byte strings whose first byte holds their length in
 * bytes, at most tenvo_max_keylen; bytes past a string's length count as
 * zero.  Comparisons start at the bit offset given to tenvo_rn_inithead
 * (8 skips the length byte).  A key longer than tenvo_max_keylen, or with
 * no byte past the offset, is refused: the calls return null.  A route is
 * placed by its key under its own mask, so 10.1.2.3 with a /8 mask is the
 * network 10.0.0.0/8; the key bytes given are kept as they are.
 *
 * Every route uses two radix_node records that the caller supplies to
 * tenvo_rn_addroute and frees after tenvo_rn_delete has handed them back.
 */
#ifndef TENVO_LIB_RADIX_H
#define TENVO_LIB_RADIX_H

struct radix_mask;

struct radix_node {
    radix_mask *rn_mklist;      /* leaf: its annotation; node: masks of the subtree */
    radix_node *rn_p;           /* parent */
    int rn_b;                   /* node: bit to test; leaf: -1 - index of the mask */
    unsigned char rn_bmask;     /* node: mask of that bit within its byte */
    unsigned char rn_flags;     /* RNF_* */
    /* leaf only */
    unsigned char *rn_key;      /* the key searched for */
    unsigned char *rn_mask;     /* its mask; null for a host route */
    radix_node *rn_dupedkey;    /* next route with the same key, less specific */
    /* internal node only */
    int rn_off;                 /* byte holding the bit to test */
    radix_node *rn_l;
    radix_node *rn_r;
};

#define RNF_NORMAL 1            /* leaf: its mask is contiguous */
#define RNF_ROOT 2              /* one of the tree's three fixed nodes */
#define RNF_ACTIVE 4            /* the record is linked into a tree */

struct radix_mask {
    int rm_b;                   /* -1 - index of the mask */
    unsigned char rm_flags;     /* the flags of the leaf it was made for */
    radix_mask *rm_mklist;      /* next annotation of the same node */
    unsigned char *rm_mask;     /* the mask (leaves whose mask is not contiguous) */
    radix_node *rm_leaf;        /* the route (contiguous masks) */
    int rm_refs;                /* further routes that share this annotation */
};

typedef int RNWALKFN(radix_node *rn, void *w);

struct radix_node_head {
    radix_node *rnh_treetop;
    radix_node *(*rnh_addaddr)(void *v, void *mask, radix_node_head *head, radix_node nodes[2]);
    radix_node *(*rnh_addpkt)(void *v, void *mask, radix_node_head *head, radix_node nodes[2]);
    radix_node *(*rnh_deladdr)(void *v, void *mask, radix_node_head *head);
    radix_node *(*rnh_delpkt)(void *v, void *mask, radix_node_head *head);
    radix_node *(*rnh_matchaddr)(void *v, radix_node_head *head);
    radix_node *(*rnh_lookup)(void *v, void *mask, radix_node_head *head);
    radix_node *(*rnh_matchpkt)(void *v, radix_node_head *head);
    int (*rnh_walktree)(radix_node_head *head, RNWALKFN *f, void *w);
    radix_node rnh_nodes[3];    /* left end marker, top node, right end marker */
};

/* Longest key in bytes; must be set before tenvo_rn_init. */
extern int tenvo_max_keylen;
/* Released annotations, kept for reuse. */
extern radix_mask *tenvo_rn_mkfreelist;

void tenvo_rn_init(void);
int tenvo_rn_inithead(radix_node_head **head, int off);
radix_node *tenvo_rn_addroute(void *v, void *mask, radix_node_head *head, radix_node nodes[2]);
radix_node *tenvo_rn_delete(void *v, void *mask, radix_node_head *head);
radix_node *tenvo_rn_match(void *v, radix_node_head *head);
radix_node *tenvo_rn_lookup(void *v, void *mask, radix_node_head *head);
int tenvo_rn_walktree(radix_node_head *h, RNWALKFN *f, void *w);

#endif
