/*
 * Memory pages of an object: a list of fixed 4096-byte pages holding the
 * object bytes [origin_offset, origin_offset + sum of len).
 */
#ifndef TENVO_STMEM_H
#define TENVO_STMEM_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <sys/uio.h>

#define SM_PAGE_SIZE 4096

struct mem_node {
    char data[SM_PAGE_SIZE];
    int len;          /* bytes used, 1..SM_PAGE_SIZE */
    int uses;         /* extra holders besides the list */
    mem_node *next;
};

struct mem_node_list {
    mem_node *head;
    mem_node *tail;
    int64_t origin_offset;   /* object offset of the first byte of head */
};

/* Bytes held in pages (4096 per page the lists hold). */
extern int64_t store_mem_size;

void stmemAppend(mem_node_list *list, const char *buf, int len);
ssize_t stmemCopy(const mem_node_list *list, int64_t offset, char *buf, size_t size);
int64_t stmemFreeDataUpto(mem_node_list *list, int64_t target);
void stmemFree(mem_node_list *list);
mem_node *stmemNodeGet(mem_node *node);
void stmemNodeFree(void *node);
/*
 * Holds, for a write straight from the pages, at most max pages carrying the
 * bytes [offset, offset + size) from offset on, and points iov[i] at the
 * bytes of nodes[i].  Returns the number of pages held (0 when the list does
 * not hold offset); each is let go with stmemNodeFree.
 */
int stmemHoldPages(const mem_node_list *list, int64_t offset, int64_t size, mem_node **nodes, struct iovec *iov,
                   int max);

#endif
