/*
 * Byte counters that do not overflow: kilobytes plus a remainder, and
 * gigabytes plus bytes not yet folded.  Declarations only: the functions
 * are in tools.cc, and the memory pools' meters use the types without
 * depending on the process-level services.
 */
#ifndef TENVO_BYTE_COUNTERS_H
#define TENVO_BYTE_COUNTERS_H

#include <cstddef>
#include <cstdint>

/* Kilobytes plus a remainder below 1024 bytes. */
struct kb_t {
    int64_t bytes;
    int64_t kb;
};

/* Gigabytes plus bytes not yet folded, with the number of increments. */
struct gb_t {
    size_t count;
    size_t bytes;
    size_t gb;
};

#define gb_flush_limit (0x3FFFFFFF)
#define gb_inc(gb, delta) \
    { \
        if ((gb)->bytes > gb_flush_limit || (size_t)(delta) > gb_flush_limit) \
            gb_flush(gb); \
        (gb)->bytes += (delta); \
        (gb)->count++; \
    }
#define gb_incb(gb, delta) gb_inc(gb, delta)

void kb_incr(kb_t *k, size_t v);
void gb_flush(gb_t *g);
double gb_to_double(const gb_t *g);
const char *gb_to_str(const gb_t *g);

#endif
