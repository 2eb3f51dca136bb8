/*
 * Stores an object's bytes as a chain of fixed-size pages that grows at the tail and is trimmed
 * from the head. Object offsets are found by walking from origin_offset and adding up page
 * lengths. Readers either copy bytes out or hold the pages themselves, and a held page outlives
 * its removal from the list until the last holder lets go.
 */
#include "stmem.h"

#include <algorithm>
#include <cstring>

#include "debug.h"
#include "mem.h"

// Counts whole pages, however few bytes they carry. A page leaves the count when its list drops
// it, even if a holder still keeps it allocated.
int64_t store_mem_size = 0;

void
stmemAppend(mem_node_list *list, const char *buf, int len)
{
    debug(19, 6) ("memAppend: len %d\n", len);
    if (len <= 0)
        return;
    // Topping up the tail first keeps every page before it full. With 4000 bytes in the tail,
    // appending 200 puts 96 there and 104 in a new page. Bytes already stored never move, so
    // iovecs on a held tail stay valid.
    if (list->tail && list->tail->len < SM_PAGE_SIZE) {
        int room = SM_PAGE_SIZE - list->tail->len;
        int n = std::min(room, len);
        memcpy(list->tail->data + list->tail->len, buf, (size_t)n);
        list->tail->len += n;
        buf += n;
        len -= n;
    }
    while (len > 0) {
        int n = std::min(len, SM_PAGE_SIZE);
        mem_node *p = memAllocate<mem_node>(MEM_MEM_NODE);
        p->next = nullptr;
        p->uses = 0;
        p->len = n;
        memcpy(p->data, buf, (size_t)n);
        store_mem_size += SM_PAGE_SIZE;
        if (list->tail)
            list->tail->next = p;
        else
            list->head = p;
        list->tail = p;
        buf += n;
        len -= n;
    }
}

ssize_t
stmemCopy(const mem_node_list *list, int64_t offset, char *buf, size_t size)
{
    tassert(size > 0);
    mem_node *p = list->head;
    int64_t t_off = list->origin_offset;
    if (!p)
        return 0;
    /* skip pages that end before offset; one that ends exactly at it is taken */
    while (t_off + p->len < offset) {
        t_off += p->len;
        if (!p->next) {
            debug(19, 1) ("memCopy: p->next == NULL\n");
            return 0;
        }
        p = p->next;
    }
    if (offset < t_off)
        return 0;   /* below what the list holds */
    size_t copied = 0;
    size_t skip = (size_t)(offset - t_off);
    while (p && copied < size) {
        // Zero when offset is exactly this page's end; the loop then copies nothing here and goes
        // on to the next page, if there is one.
        size_t avail = (size_t)p->len - skip;
        size_t n = std::min(avail, size - copied);
        memcpy(buf + copied, p->data + skip, n);
        copied += n;
        skip = 0;
        p = p->next;
    }
    return (ssize_t)copied;
}

int
stmemHoldPages(const mem_node_list *list, int64_t offset, int64_t size, mem_node **nodes, struct iovec *iov, int max)
{
    mem_node *p = list->head;
    int64_t t_off = list->origin_offset;
    if (offset < t_off || size <= 0)
        return 0;
    // Unlike stmemCopy, this also passes a page ending exactly at offset, so no slot is spent on
    // an empty iovec.
    while (p && t_off + p->len <= offset) {
        t_off += p->len;
        p = p->next;
    }
    int n = 0;
    int64_t skip = offset - t_off;
    while (p && n < max && size > 0) {
        const int64_t len = std::min<int64_t>(p->len - skip, size);
        nodes[n] = stmemNodeGet(p);
        iov[n].iov_base = p->data + skip;
        iov[n].iov_len = (size_t)len;
        n++;
        size -= len;
        skip = 0;
        p = p->next;
    }
    return n;
}

int64_t
stmemFreeDataUpto(mem_node_list *list, int64_t target)
{
    mem_node *p = list->head;
    // The tail stays even when target covers it, and pages go only whole. With three full pages
    // from origin 0, target 9000 frees two and returns 8192.
    while (p && p != list->tail && list->origin_offset + p->len <= target) {
        mem_node *next = p->next;
        list->origin_offset += p->len;
        store_mem_size -= SM_PAGE_SIZE;
        stmemNodeFree(p);
        p = next;
    }
    list->head = p;
    if (!p)
        list->tail = nullptr;
    return list->origin_offset;
}

void
stmemFree(mem_node_list *list)
{
    mem_node *p = list->head;
    while (p) {
        mem_node *next = p->next;
        store_mem_size -= SM_PAGE_SIZE;
        stmemNodeFree(p);
        p = next;
    }
    list->head = list->tail = nullptr;
    list->origin_offset = 0;
}

mem_node *
stmemNodeGet(mem_node *node)
{
    node->uses++;
    return node;
}

void
stmemNodeFree(void *buf)
{
    mem_node *node = (mem_node *)buf;
    // Zero uses means the caller is the last owner, whether list or holder, so either may let go
    // first.
    if (node->uses == 0) {
        memFree(node, MEM_MEM_NODE);
        return;
    }
    node->uses--;
}
