#include "radix.h"
#include "util.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

typedef unsigned char uchar;

int tenvo_max_keylen = 0;
radix_mask *tenvo_rn_mkfreelist = nullptr;

static radix_node_head *mask_rnhead = nullptr;
static uchar *addmask_key = nullptr;    /* scratch: the mask being looked up */
static uchar *masked_key = nullptr;     /* scratch: a key under its mask */
static uchar *rn_zeros = nullptr;
static uchar *rn_ones = nullptr;
/* the length the key buffers were made with; keys longer are refused */
static int rn_keylen = 0;
static const uchar normal_chars[] = {0, 0x80, 0xc0, 0xe0, 0xf0, 0xf8, 0xfc, 0xfe, 0xff};

#define rn_masktop (mask_rnhead->rnh_treetop)

/*
 * Byte i of a key or mask.  Bytes past the length in the first byte read as
 * zero, so keys of different lengths never make a search read past the
 * shorter one.  The all-ones key claims a length of 255, but no index here
 * reaches rn_keylen: every key given in has been checked against it, and
 * comparisons stop there (rn_cmplen).
 */
static inline uchar
KB(const uchar *k, int i)
{
    return i < k[0] ? k[i] : 0;
}

/*
 * Byte i of a leaf's key under the leaf's own mask.  Routes are placed and
 * compared by their masked keys, so a key given with bits set past its
 * prefix length (as address lists read from outside may give) is the same
 * network as the masked one; the caller's key bytes are kept as they are.
 * Byte 0 is the length, never masked.
 */
static inline uchar
LB(const radix_node *leaf, int i)
{
    uchar b = KB(leaf->rn_key, i);
    return (leaf->rn_mask && i > 0) ? b & KB(leaf->rn_mask, i) : b;
}

/* The key under a mask from the mask tree, in the scratch buffer. */
static const uchar *
rn_masked(const uchar *v, const uchar *netmask)
{
    if (netmask == nullptr)
        return v;
    masked_key[0] = v[0];
    for (int i = 1; i < v[0]; ++i)
        masked_key[i] = v[i] & KB(netmask, i);
    return masked_key;
}

static inline int
imin(int a, int b)
{
    return a < b ? a : b;
}

/*
 * How far two keys are compared: the longer of the two, as the shorter one
 * reads as zeros past its end, so that equality does not depend on which
 * of them is given and which is stored.
 */
static inline int
rn_cmplen(const uchar *a, const uchar *b)
{
    int n = a[0] > b[0] ? a[0] : b[0];
    return imin(n, rn_keylen);
}

/* A key is usable when it fits the buffers and has a byte past the offset. */
static bool
rn_key_ok(const void *v, const radix_node_head *head)
{
    if (v == nullptr || rn_zeros == nullptr)
        return false;
    int vlen = *static_cast<const uchar *>(v);
    return vlen <= rn_keylen && vlen > head->rnh_treetop->rn_off;
}

static radix_node *
tenvo_rn_search(const uchar *v, radix_node *head)
{
    radix_node *x = head;
    while (x->rn_b >= 0)
        x = (x->rn_bmask & KB(v, x->rn_off)) ? x->rn_r : x->rn_l;
    return x;
}

static radix_node *
tenvo_rn_search_m(const uchar *v, radix_node *head, const uchar *m)
{
    radix_node *x = head;
    while (x->rn_b >= 0) {
        if ((x->rn_bmask & KB(m, x->rn_off)) && (x->rn_bmask & KB(v, x->rn_off)))
            x = x->rn_r;
        else
            x = x->rn_l;
    }
    return x;
}

/* True when mask m is strictly more specific than mask n. */
static int
tenvo_rn_refines(const uchar *m, const uchar *n)
{
    int nlen = n[0];
    int longer = nlen - static_cast<int>(m[0]);
    int lim = nlen;
    int masks_are_equal = 1;
    int i = 1;

    if (longer > 0)
        lim -= longer;
    for (; i < lim; ++i) {
        if (KB(n, i) & ~KB(m, i))
            return 0;
        if (KB(n, i) != KB(m, i))
            masks_are_equal = 0;
    }
    for (; i < nlen; ++i)
        if (KB(n, i))
            return 0;
    if (masks_are_equal && longer < 0)
        for (int j = i, end = i - longer; j < end; ++j)
            if (KB(m, j))
                return 1;
    return !masks_are_equal;
}

static int
rn_satsifies_leaf(const uchar *trial, radix_node *leaf, int skip)
{
    const uchar *key = leaf->rn_key;
    const uchar *mask = leaf->rn_mask;
    int length = rn_cmplen(trial, key);

    if (mask == nullptr)
        mask = rn_ones;
    else
        length = imin(length, mask[0]);
    for (int i = skip; i < length; ++i)
        if ((KB(trial, i) ^ KB(key, i)) & KB(mask, i))
            return 0;
    return 1;
}

static radix_node *
tenvo_rn_newpair(uchar *v, int b, radix_node nodes[2])
{
    radix_node *tt = nodes;
    radix_node *t = tt + 1;
    t->rn_b = b;
    t->rn_bmask = static_cast<uchar>(0x80 >> (b & 7));
    t->rn_l = tt;
    t->rn_off = b >> 3;
    tt->rn_b = -1;
    tt->rn_key = v;
    tt->rn_p = t;
    tt->rn_flags = t->rn_flags = RNF_ACTIVE;
    return t;
}

/* Places the key v; vc is what it is compared as (v under its mask). */
static radix_node *
tenvo_rn_insert(uchar *v, const uchar *vc, radix_node_head *head, int *dupentry, radix_node nodes[2])
{
    radix_node *top = head->rnh_treetop;
    int head_off = top->rn_off;
    radix_node *t = tenvo_rn_search(vc, top);
    int vlen = rn_cmplen(vc, t->rn_key);
    int i = head_off;
    int b;

    /* the first bit at which v and the key found differ */
    for (; i < vlen; ++i)
        if (LB(t, i) != KB(vc, i))
            break;
    if (i >= vlen) {
        *dupentry = 1;
        return t;
    }
    *dupentry = 0;
    int cmp_res = KB(vc, i) ^ LB(t, i);
    for (b = (i + 1) << 3; cmp_res; b--)
        cmp_res >>= 1;

    radix_node *p;
    radix_node *x = top;
    do {
        p = x;
        x = (KB(vc, x->rn_off) & x->rn_bmask) ? x->rn_r : x->rn_l;
    } while (x->rn_b >= 0 && b > x->rn_b);

    /* records left over from elsewhere must not look linked in */
    memset(nodes, 0, 2 * sizeof(radix_node));
    t = tenvo_rn_newpair(v, b, nodes);
    radix_node *tt = t->rn_l;
    if ((KB(vc, p->rn_off) & p->rn_bmask) == 0)
        p->rn_l = t;
    else
        p->rn_r = t;
    x->rn_p = t;
    t->rn_p = p;
    if ((KB(vc, t->rn_off) & t->rn_bmask) == 0) {
        t->rn_r = x;
    } else {
        t->rn_r = tt;
        t->rn_l = x;
    }
    return tt;
}

/*
 * Finds (search) or enters the mask in the tree of unique masks, so that
 * routes with equal masks share one mask record that is compared by its
 * address.  A mask with no bit past the offset is the all-zero mask.
 */
static radix_node *
tenvo_rn_addmask(void *n_arg, int search, int skip)
{
    uchar *netmask = static_cast<uchar *>(n_arg);
    static int last_zeroed = 0;
    int mlen = netmask[0];
    int m0;

    if (mlen > rn_keylen)
        mlen = rn_keylen;
    if (skip == 0)
        skip = 1;
    if (mlen <= skip)
        return mask_rnhead->rnh_nodes;
    if (skip > 1)
        memcpy(addmask_key + 1, rn_ones + 1, skip - 1);
    m0 = mlen;
    memcpy(addmask_key + skip, netmask + skip, mlen - skip);
    /* trim trailing zeroes */
    int cp = mlen;
    while (cp > 0 && addmask_key[cp - 1] == 0)
        cp--;
    mlen = cp;
    if (mlen <= skip) {
        if (m0 >= last_zeroed)
            last_zeroed = mlen;
        return mask_rnhead->rnh_nodes;
    }
    if (m0 < last_zeroed)
        memset(addmask_key + m0, 0, last_zeroed - m0);
    *addmask_key = static_cast<uchar>(mlen);
    last_zeroed = mlen;
    radix_node *x = tenvo_rn_search(addmask_key, rn_masktop);
    if (memcmp(addmask_key, x->rn_key, mlen) != 0)
        x = nullptr;
    if (x || search)
        return x;

    /* two node records followed by the mask's own copy */
    x = static_cast<radix_node *>(xcalloc(1, rn_keylen + 2 * sizeof(*x)));
    radix_node *saved_x = x;
    netmask = reinterpret_cast<uchar *>(x + 2);
    memcpy(netmask, addmask_key, mlen);
    int maskduplicated;
    x = tenvo_rn_insert(netmask, netmask, mask_rnhead, &maskduplicated, x);
    if (maskduplicated) {
        fputs("tenvo_rn_addmask: mask impossibly already in tree", stderr);
        xfree(saved_x);
        return x;
    }
    /* index of the mask: its first zero bit; contiguous masks are normal */
    int b = 0;
    int isnormal = 1;
    int i = skip;
    while (i < mlen && netmask[i] == 0xff)
        i++;
    if (i != mlen) {
        for (int j = 0x80; (j & netmask[i]) != 0; j >>= 1)
            b++;
        if (netmask[i] != normal_chars[b] || i != mlen - 1)
            isnormal = 0;
    }
    b += i << 3;
    x->rn_b = -1 - b;
    if (isnormal)
        x->rn_flags |= RNF_NORMAL;
    return x;
}

/*
 * Order of masks with the same index that neither refines the other (only
 * masks that are not contiguous): the longer one first, then by the first
 * byte that differs.  It must be a strict order, or equal routes could be
 * sorted differently in a chain and in an annotation list.
 */
static int
rn_lexobetter(const uchar *mp, const uchar *np)
{
    if (mp[0] != np[0])
        return mp[0] > np[0];
    for (int i = 1, lim = mp[0]; i < lim; ++i)
        if (KB(mp, i) != KB(np, i))
            return KB(mp, i) > KB(np, i);
    return 0;
}

static radix_mask *
rn_new_radix_mask(radix_node *tt, radix_mask *next)
{
    radix_mask *m;
    if (tenvo_rn_mkfreelist) {
        m = tenvo_rn_mkfreelist;
        tenvo_rn_mkfreelist = m->rm_mklist;
    } else {
        m = static_cast<radix_mask *>(xmalloc(sizeof(*m)));
    }
    if (m == nullptr) {
        fputs("Mask for route not entered\n", stderr);
        return nullptr;
    }
    memset(m, 0, sizeof(*m));
    m->rm_b = tt->rn_b;
    m->rm_flags = tt->rn_flags;
    if (tt->rn_flags & RNF_NORMAL)
        m->rm_leaf = tt;
    else
        m->rm_mask = tt->rn_mask;
    m->rm_mklist = next;
    tt->rn_mklist = m;
    return m;
}

static void
rn_free_radix_mask(radix_mask *m)
{
    m->rm_mklist = tenvo_rn_mkfreelist;
    tenvo_rn_mkfreelist = m;
}

radix_node *
tenvo_rn_match(void *v_arg, radix_node_head *head)
{
    if (!rn_key_ok(v_arg, head))
        return nullptr;
    const uchar *v = static_cast<const uchar *>(v_arg);
    radix_node *t = head->rnh_treetop;
    radix_node *top = t;
    radix_node *x;
    radix_node *saved_t;
    int off = t->rn_off;
    int vlen;
    int matched_off;
    int b;
    int rn_b;
    int i;

    while (t->rn_b >= 0)
        t = (t->rn_bmask & KB(v, t->rn_off)) ? t->rn_r : t->rn_l;
    /*
     * An exact match as far as the leaf's mask reaches is the most specific
     * route there is; comparing no further than the mask is enough.
     */
    vlen = t->rn_mask ? t->rn_mask[0] : rn_cmplen(v, t->rn_key);
    for (i = off; i < vlen; ++i)
        if (KB(v, i) != LB(t, i))
            break;
    if (i >= vlen) {
        if (!(t->rn_flags & RNF_ROOT))
            return t;
        if (t->rn_dupedkey)
            return t->rn_dupedkey;
        /*
         * The key is an end marker's own key.  The marker is no route, but a
         * route further up may still cover the key: treat every bit of the
         * key as matched and look at the annotations.
         */
        matched_off = v[0];
        b = matched_off << 3;
    } else {
        int test = KB(v, i) ^ LB(t, i);   /* first bit that differs */
        for (b = 7; (test >>= 1) > 0;)
            b--;
        matched_off = i;
        b += matched_off << 3;
    }
    rn_b = -1 - b;
    /* a host route in a chain of equal keys comes first */
    saved_t = t;
    if (t->rn_mask == nullptr)
        t = t->rn_dupedkey;
    for (; t; t = t->rn_dupedkey) {
        /* not the same key, but the leaf may be a network covering it */
        if (t->rn_flags & RNF_NORMAL) {
            if (rn_b <= t->rn_b)
                return t;
        } else if (rn_satsifies_leaf(v, t, matched_off)) {
            return t;
        }
    }
    /* climb, trying the masks that annotate each node on the way up */
    t = saved_t;
    do {
        t = t->rn_p;
        for (radix_mask *m = t->rn_mklist; m; m = m->rm_mklist) {
            if (m->rm_flags & RNF_NORMAL) {
                if (rn_b <= m->rm_b)
                    return m->rm_leaf;
            } else {
                off = imin(t->rn_off, matched_off);
                x = tenvo_rn_search_m(v, t, m->rm_mask);
                while (x && x->rn_mask != m->rm_mask)
                    x = x->rn_dupedkey;
                if (x && rn_satsifies_leaf(v, x, off))
                    return x;
            }
        }
    } while (t != top);
    return nullptr;
}

radix_node *
tenvo_rn_lookup(void *v_arg, void *m_arg, radix_node_head *head)
{
    if (!rn_key_ok(v_arg, head))
        return nullptr;
    const uchar *v = static_cast<const uchar *>(v_arg);
    radix_node *top = head->rnh_treetop;
    uchar *netmask = nullptr;
    radix_node *x;

    if (m_arg) {
        if ((x = tenvo_rn_addmask(m_arg, 1, top->rn_off)) == nullptr)
            return nullptr;
        netmask = x->rn_key;
    }
    /*
     * Exactly this key: the search ends at its leaf when it is present.  (A
     * longest match could end at a more specific route of another key.)
     */
    const uchar *vc = rn_masked(v, netmask);
    x = tenvo_rn_search(vc, top);
    for (int i = top->rn_off, n = rn_cmplen(vc, x->rn_key); i < n; ++i)
        if (KB(vc, i) != LB(x, i))
            return nullptr;
    for (; x; x = x->rn_dupedkey)
        if (x->rn_mask == netmask && !(x->rn_flags & RNF_ROOT))
            return x;
    return nullptr;
}

radix_node *
tenvo_rn_addroute(void *v_arg, void *n_arg, radix_node_head *head, radix_node treenodes[2])
{
    if (!rn_key_ok(v_arg, head))
        return nullptr;
    uchar *v = static_cast<uchar *>(v_arg);
    uchar *netmask = static_cast<uchar *>(n_arg);
    radix_node *t;
    radix_node *x = nullptr;
    radix_node *tt;
    radix_node *saved_tt;
    radix_node *top = head->rnh_treetop;
    int b = 0;
    int b_leaf = 0;
    int keyduplicated;
    uchar *mmask;
    radix_mask *m;
    radix_mask **mp;

    /*
     * Routes with equal masks share the mask's unique record, so that masks
     * are compared by address from here on.
     */
    if (netmask) {
        if ((x = tenvo_rn_addmask(netmask, 0, top->rn_off)) == nullptr) {
            fputs("Mask for route not entered\n", stderr);
            return nullptr;
        }
        b_leaf = x->rn_b;
        b = -1 - x->rn_b;
        netmask = x->rn_key;
    }
    /* a duplicated key joins the chain of its first instance */
    saved_tt = tt = tenvo_rn_insert(v, rn_masked(v, netmask), head, &keyduplicated, treenodes);
    if (keyduplicated) {
        /* the same mask anywhere in the chain is the same route */
        for (t = tt; t; t = t->rn_dupedkey)
            if (t->rn_mask == netmask)
                return nullptr;
        /*
         * By the index of the mask first, then as the annotation lists are
         * ordered: the two orders must agree, because deleting a node
         * demotes a chain's annotations by walking both in step.
         */
        for (t = tt; tt; t = tt, tt = tt->rn_dupedkey) {
            if (netmask == nullptr)
                break;
            if (tt->rn_mask == nullptr)
                continue;
            if (b_leaf < tt->rn_b)      /* index(netmask) > node */
                break;
            if (b_leaf == tt->rn_b &&
                (tenvo_rn_refines(netmask, tt->rn_mask) || rn_lexobetter(netmask, tt->rn_mask)))
                break;
        }
        /*
         * The chain is ordered from the most specific mask to the least; a
         * new first route takes over the place of the old one in the tree.
         * Only the first record is used; the second must not look linked in.
         */
        memset(treenodes, 0, 2 * sizeof(radix_node));
        if (tt == saved_tt) {
            radix_node *xx = x;
            (tt = treenodes)->rn_dupedkey = t;
            tt->rn_flags = t->rn_flags;
            tt->rn_p = x = t->rn_p;
            if (x->rn_l == t)
                x->rn_l = tt;
            else
                x->rn_r = tt;
            saved_tt = tt;
            x = xx;
        } else {
            (tt = treenodes)->rn_dupedkey = t->rn_dupedkey;
            t->rn_dupedkey = tt;
        }
        tt->rn_key = v;
        tt->rn_b = -1;
        tt->rn_flags = RNF_ACTIVE;
    }
    /* put the mask in the leaf */
    if (netmask) {
        tt->rn_mask = netmask;
        tt->rn_b = x->rn_b;
        tt->rn_flags |= x->rn_flags & RNF_NORMAL;
    }
    t = saved_tt->rn_p;
    if (!keyduplicated) {
        b_leaf = -1 - t->rn_b;
        x = (t->rn_r == saved_tt) ? t->rn_l : t->rn_r;
        /* promote general routes from below */
        if (x->rn_b < 0) {
            for (mp = &t->rn_mklist; x; x = x->rn_dupedkey) {
                if (x->rn_mask && (x->rn_b >= b_leaf) && x->rn_mklist == nullptr) {
                    if ((*mp = m = rn_new_radix_mask(x, nullptr)))
                        mp = &m->rm_mklist;
                }
            }
        } else if (x->rn_mklist) {
            /* skip over masks whose index is above that of the new node */
            for (mp = &x->rn_mklist; (m = *mp); mp = &m->rm_mklist)
                if (m->rm_b >= b_leaf)
                    break;
            t->rn_mklist = m;
            *mp = nullptr;
        }
    }
    /* add the new route to the list of its highest possible ancestor */
    if (netmask == nullptr || b > t->rn_b)
        return tt;      /* cannot lift at all */
    b_leaf = tt->rn_b;
    do {
        x = t;
        t = t->rn_p;
    } while (b <= t->rn_b && x != top);
    /*
     * Same order as the chains of equal keys, so that a deletion never has
     * to search both ways.
     */
    for (mp = &x->rn_mklist; (m = *mp); mp = &m->rm_mklist) {
        if (m->rm_b < b_leaf)
            continue;
        if (m->rm_b > b_leaf)
            break;
        if (m->rm_flags & RNF_NORMAL) {
            mmask = m->rm_leaf->rn_mask;
            if (tt->rn_flags & RNF_NORMAL) {
                fputs("Non-unique normal route, mask not entered", stderr);
                return tt;
            }
        } else {
            mmask = m->rm_mask;
        }
        if (mmask == netmask) {
            m->rm_refs++;
            tt->rn_mklist = m;
            return tt;
        }
        if (tenvo_rn_refines(netmask, mmask) || rn_lexobetter(netmask, mmask))
            break;
    }
    if ((m = rn_new_radix_mask(tt, *mp)))
        *mp = m;
    return tt;
}

radix_node *
tenvo_rn_delete(void *v_arg, void *netmask_arg, radix_node_head *head)
{
    if (!rn_key_ok(v_arg, head))
        return nullptr;
    uchar *v = static_cast<uchar *>(v_arg);
    uchar *netmask = static_cast<uchar *>(netmask_arg);
    radix_node *t;
    radix_node *p;
    radix_node *top = head->rnh_treetop;
    radix_node *x;
    radix_node *tt;
    radix_node *dupedkey;
    radix_node *saved_tt;
    radix_mask *m;
    radix_mask *saved_m;
    radix_mask **mp;
    int head_off = top->rn_off;
    int b;
    const uchar *vc;

    if (netmask) {
        if ((x = tenvo_rn_addmask(netmask, 1, head_off)) == nullptr)
            return nullptr;
        netmask = x->rn_key;
    }
    vc = rn_masked(v, netmask);
    saved_tt = tt = tenvo_rn_search(vc, top);
    for (int i = head_off, n = rn_cmplen(vc, tt->rn_key); i < n; ++i)
        if (KB(vc, i) != LB(tt, i))
            return nullptr;
    /* find the route of this mask; a null mask means the host route */
    while (tt->rn_mask != netmask)
        if ((tt = tt->rn_dupedkey) == nullptr)
            return nullptr;
    /* take our route off the annotation lists */
    if (tt->rn_mask == nullptr || (saved_m = m = tt->rn_mklist) == nullptr)
        goto on1;
    if (tt->rn_flags & RNF_NORMAL) {
        if (m->rm_leaf != tt || m->rm_refs > 0) {
            fputs("tenvo_rn_delete: inconsistent annotation\n", stderr);
            return nullptr;     /* a dangling reference could cause disaster */
        }
    } else {
        if (m->rm_mask != tt->rn_mask) {
            fputs("tenvo_rn_delete: inconsistent annotation\n", stderr);
            goto on1;
        }
        if (--m->rm_refs >= 0)
            goto on1;
    }
    b = -1 - tt->rn_b;
    t = saved_tt->rn_p;
    if (b > t->rn_b)
        goto on1;       /* it was not lifted at all */
    do {
        x = t;
        t = t->rn_p;
    } while (b <= t->rn_b && x != top);
    for (mp = &x->rn_mklist; (m = *mp); mp = &m->rm_mklist) {
        if (m == saved_m) {
            *mp = m->rm_mklist;
            rn_free_radix_mask(m);
            break;
        }
    }
    if (m == nullptr) {
        fputs("tenvo_rn_delete: couldn't find our annotation\n", stderr);
        if (tt->rn_flags & RNF_NORMAL)
            return nullptr;     /* a dangling reference to us */
    }
on1:
    /* take us out of the tree */
    if (tt->rn_flags & RNF_ROOT)
        return nullptr;
    t = tt->rn_p;
    if ((dupedkey = saved_tt->rn_dupedkey)) {
        if (tt == saved_tt) {
            x = dupedkey;
            x->rn_p = t;
            if (t->rn_l == tt)
                t->rn_l = x;
            else
                t->rn_r = x;
        } else {
            for (x = p = saved_tt; p && p->rn_dupedkey != tt;)
                p = p->rn_dupedkey;
            if (p)
                p->rn_dupedkey = tt->rn_dupedkey;
            else
                fputs("tenvo_rn_delete: couldn't find us\n", stderr);
        }
        /* our internal node, if still in the tree, moves to the record beside x */
        t = tt + 1;
        if (t->rn_flags & RNF_ACTIVE) {
            *++x = *t;
            p = t->rn_p;
            if (p->rn_l == t)
                p->rn_l = x;
            else
                p->rn_r = x;
            x->rn_l->rn_p = x;
            x->rn_r->rn_p = x;
        }
        goto out;
    }
    x = (t->rn_l == tt) ? t->rn_r : t->rn_l;
    p = t->rn_p;
    if (p->rn_r == t)
        p->rn_r = x;
    else
        p->rn_l = x;
    x->rn_p = p;
    /* demote the routes attached to our parent */
    if (t->rn_mklist) {
        if (x->rn_b >= 0) {
            for (mp = &x->rn_mklist; (m = *mp);)
                mp = &m->rm_mklist;
            *mp = t->rn_mklist;
        } else {
            /*
             * The masks of a sibling chain of equal keys appear on our
             * list in the same order.
             */
            for (m = t->rn_mklist; m && x; x = x->rn_dupedkey) {
                if (m == x->rn_mklist) {
                    radix_mask *mm = m->rm_mklist;
                    x->rn_mklist = nullptr;
                    if (--(m->rm_refs) < 0)
                        rn_free_radix_mask(m);
                    m = mm;
                }
            }
            assert(m == NULL);
        }
    }
    /* we may hold an internal node that is still in the tree: move it into t */
    x = tt + 1;
    if (t != x) {
        *t = *x;
        t->rn_l->rn_p = t;
        t->rn_r->rn_p = t;
        p = x->rn_p;
        if (p->rn_l == x)
            p->rn_l = t;
        else
            p->rn_r = t;
    }
out:
    tt->rn_flags &= ~RNF_ACTIVE;
    tt[1].rn_flags &= ~RNF_ACTIVE;
    return tt;
}

int
tenvo_rn_walktree(radix_node_head *h, RNWALKFN *f, void *w)
{
    radix_node *base;
    radix_node *next;
    radix_node *rn = h->rnh_treetop;
    radix_node *right_end = &h->rnh_nodes[2];
    int error;

    /*
     * The function may delete the leaf it is given, so the successor is
     * found before it is called.
     */
    while (rn->rn_b >= 0)
        rn = rn->rn_l;
    for (;;) {
        base = rn;
        if (base == right_end) {
            /* the last leaf; its chain holds the routes of the all-ones key */
            next = nullptr;
        } else {
            /* up while at a right child, then right, then down to a leaf */
            while (rn->rn_p->rn_r == rn && (rn->rn_flags & RNF_ROOT) == 0)
                rn = rn->rn_p;
            for (rn = rn->rn_p->rn_r; rn->rn_b >= 0;)
                rn = rn->rn_l;
            next = rn;
        }
        while ((rn = base)) {
            base = rn->rn_dupedkey;
            if (!(rn->rn_flags & RNF_ROOT) && (error = f(rn, w)))
                return error;
        }
        if (next == nullptr)
            return 0;
        rn = next;
    }
}

int
tenvo_rn_inithead(radix_node_head **head, int off)
{
    radix_node_head *rnh;
    radix_node *t;
    radix_node *tt;
    radix_node *ttt;

    if (*head)
        return 1;
    if (rn_zeros == nullptr)
        return 0;       /* tenvo_rn_init has not set the module up */
    assert(off >= 0 && (off >> 3) < rn_keylen);
    rnh = static_cast<radix_node_head *>(xcalloc(1, sizeof(*rnh)));
    if (rnh == nullptr)
        return 0;
    t = tenvo_rn_newpair(rn_zeros, off, rnh->rnh_nodes);
    ttt = rnh->rnh_nodes + 2;
    t->rn_r = ttt;
    t->rn_p = t;
    tt = t->rn_l;
    tt->rn_flags = t->rn_flags = RNF_ROOT | RNF_ACTIVE;
    tt->rn_b = -1 - off;
    *ttt = *tt;
    ttt->rn_key = rn_ones;
    rnh->rnh_addaddr = tenvo_rn_addroute;
    rnh->rnh_deladdr = tenvo_rn_delete;
    rnh->rnh_matchaddr = tenvo_rn_match;
    rnh->rnh_lookup = tenvo_rn_lookup;
    rnh->rnh_walktree = tenvo_rn_walktree;
    rnh->rnh_treetop = t;
    *head = rnh;
    return 1;
}

void
tenvo_rn_init(void)
{
    if (tenvo_max_keylen <= 0) {
        fputs("tenvo_rn_init: radix functions require tenvo_max_keylen be set\n", stderr);
        return;
    }
    if (rn_zeros != nullptr)
        return;         /* already set up: the mask tree is shared by every head */
    rn_zeros = static_cast<uchar *>(xcalloc(4, tenvo_max_keylen));
    if (rn_zeros == nullptr) {
        fputs("tenvo_rn_init failed.\n", stderr);
        exit(1);
    }
    rn_keylen = tenvo_max_keylen;
    rn_ones = rn_zeros + rn_keylen;
    addmask_key = rn_ones + rn_keylen;
    masked_key = addmask_key + rn_keylen;
    memset(rn_ones, 0xff, rn_keylen);
    if (tenvo_rn_inithead(&mask_rnhead, 0) == 0) {
        fputs("rn_init2 failed.\n", stderr);
        exit(1);
    }
}
