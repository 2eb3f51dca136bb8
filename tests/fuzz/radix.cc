/* Radix-tree routes come from whois answers for AS numbers: outside input. */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <algorithm>
#include "radix.h"
#include "util.h"

// Runs adds, deletes, matches, lookups and counts chosen by the input bytes against one radix tree
// and a plain vector of the routes it should hold, and aborts when the two disagree. An R holds
// the key, mask and nodes given to the tree, so it must stay allocated while its route is there.
// The low bit of the first byte selects strict mode, whose four-byte addresses let a linear scan
// work out the longest match. At the end the remaining routes are deleted and the tree must be
// empty.
typedef unsigned char uchar;
// The address of nodes is how a node returned by the tree is traced back to its R. len ranks
// strict matches; it stays 32 for a mask of arbitrary bytes, where contig is false.
struct R { radix_node nodes[2]; uchar key[64]; uchar mask[64]; bool hasmask; bool contig; int len; };

#define CHECK(c) do { if (!(c)) { fprintf(stderr, "CHECK failed line %d: %s\n", __LINE__, #c); abort(); } } while (0)

// Past the end next() gives 0 instead of failing, so an operation cut short still completes on
// zero bytes.
struct In { const uint8_t *d; size_t n, p; uint8_t next() { return p < n ? d[p++] : 0; } bool more() { return p < n; } };

static int cnt(radix_node *, void *w) { ++*(int *)w; return 0; }
static int leaves(radix_node_head *h) { int n = 0; tenvo_rn_walktree(h, cnt, &n); return n; }

// Byte 0 is not compared because strict keys hold 5 there. Without a mask all 32 address bits must
// agree.
static bool covers(R *r, const uchar *q) {
    for (int i = 1; i <= 4; ++i) {
        uchar m = r->hasmask ? r->mask[i] : 0xff;
        if ((q[i] ^ r->key[i]) & m) return false;
    }
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool init = false;
    if (!init) { tenvo_max_keylen = 40; tenvo_rn_init(); init = true; }
    radix_node_head *head = nullptr;
    CHECK(tenvo_rn_inithead(&head, 8) == 1);
    In in{data, size, 0};
    bool strict = !(in.next() & 1);
    std::vector<R *> live;
    int noncontig = 0;
    auto find = [&](radix_node *rn) { return std::find_if(live.begin(), live.end(), [&](R *r) { return r->nodes == rn; }); };
    auto fill = [&](uchar *k, bool isMask, bool &contig, int &len) {
        memset(k, 0, 64);
        contig = true; len = 32;
        if (strict) {
            k[0] = 5;
            // Three of the four values of the low two bits give a prefix mask; the fourth takes
            // arbitrary bytes, marked non-contiguous even if they happen to form a prefix.
            if (isMask && (in.next() & 3) != 3) {
                len = in.next() % 33;
                // Length 0 is handled apart because shifting a 32-bit value by 32 is undefined.
                // For len 20 the shift is 12, m is 0xfffff000 and the mask bytes are 255, 255,
                // 240, 0.
                uint32_t m = len ? 0xffffffffu << (32 - len) : 0;
                k[1] = m >> 24; k[2] = m >> 16; k[3] = m >> 8; k[4] = m;
            } else {
                for (int i = 1; i <= 4; ++i) k[i] = in.next();
                if (isMask) contig = false;
            }
        } else {
            k[0] = in.next();
            int n = in.next() % 64;
            for (int i = 1; i < n; ++i) k[i] = in.next();
        }
    };
    while (in.more()) {
        int op = in.next() % 6;
        static bool verbose = getenv("V") != nullptr;
        if (verbose) fprintf(stderr, "op %d at %zu\n", op, in.p);
        if (op == 0) {
            R *r = new R();
            bool c; int l;
            fill(r->key, false, c, l);
            r->hasmask = in.next() & 1;
            r->contig = true; r->len = 32;
            if (r->hasmask) fill(r->mask, true, r->contig, r->len);
            uchar *m = r->hasmask ? r->mask : nullptr;
            radix_node *before = tenvo_rn_lookup(r->key, m, head);
            if (getenv("V")) { fprintf(stderr, " add key"); for (int i=0;i<5;i++) fprintf(stderr," %d", r->key[i]); if (m) { fprintf(stderr, " mask"); for (int i=0;i<5;i++) fprintf(stderr," %d", m[i]);} fprintf(stderr, " before=%p\n", (void*)before); }
            if (before) CHECK(find(before) != live.end());
            radix_node *got = tenvo_rn_addroute(r->key, m, head, r->nodes);
            // A route found beforehand must be refused, not replaced.
            if (before) CHECK(got == nullptr);
            if (got) {
                CHECK(got == r->nodes);
                CHECK(tenvo_rn_lookup(r->key, m, head) == r->nodes);
                live.push_back(r);
                if (!r->contig) noncontig++;
            } else {
                // In strict mode a refusal with no earlier route found is accepted just for a key
                // without a mask.
                if (strict && !before) CHECK(!r->hasmask);
                delete r;
            }
        } else if (op == 1 && !live.empty()) {
            size_t i = in.next() % live.size();
            R *r = live[i];
            if (getenv("V")) { fprintf(stderr, " del key"); for (int j=0;j<5;j++) fprintf(stderr," %d", r->key[j]); if (r->hasmask) { fprintf(stderr, " mask"); for (int j=0;j<5;j++) fprintf(stderr," %d", r->mask[j]);} fprintf(stderr, "\n"); }
            radix_node *got = tenvo_rn_delete(r->key, r->hasmask ? r->mask : nullptr, head);
            CHECK(got == r->nodes);
            if (!r->contig) noncontig--;
            live.erase(live.begin() + i);
            memset(r, 0x5a, sizeof(*r));
            delete r;
        } else if (op == 2) {
            uchar k[64], mk[64]; bool c; int l;
            fill(k, false, c, l);
            bool hm = in.next() & 1;
            if (hm) fill(mk, true, c, l);
            radix_node *got = tenvo_rn_delete(k, hm ? mk : nullptr, head);
            if (got) {
                auto it = find(got);
                CHECK(it != live.end());
                // The count is adjusted while the R can still be read, before it is freed.
                if (!(*it)->contig) noncontig--;
                delete *it;
                live.erase(it);
            }
        } else if (op == 3) {
            uchar q[64]; bool c; int l;
            fill(q, false, c, l);
            radix_node *got = tenvo_rn_match(q, head);
            if (got) {
                auto it = find(got);
                CHECK(it != live.end());
                if (strict) CHECK(covers(*it, q));
            }
            if (strict && noncontig == 0) {
                int best = -1;
                for (R *r : live) if (covers(r, q)) best = std::max(best, r->len);
                if (best < 0) CHECK(got == nullptr);
                else { CHECK(got != nullptr); CHECK((*find(got))->len == best); }
            }
        } else if (op == 4) {
            uchar k[64], mk[64]; bool c; int l;
            fill(k, false, c, l);
            bool hm = in.next() & 1;
            if (hm) fill(mk, true, c, l);
            radix_node *got = tenvo_rn_lookup(k, hm ? mk : nullptr, head);
            if (got) CHECK(find(got) != live.end());
        } else if (op == 5) {
            CHECK(leaves(head) == (int)live.size());
        }
    }
    CHECK(leaves(head) == (int)live.size());
    for (R *r : live) {
        CHECK(tenvo_rn_delete(r->key, r->hasmask ? r->mask : nullptr, head) == r->nodes);
        memset(r, 0x5a, sizeof(*r));
        delete r;
    }
    CHECK(leaves(head) == 0);
    xfree(head);
    return 0;
}
