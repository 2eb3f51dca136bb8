/*
 * The "heap" removal policy: entries kept in a binary min-heap ordered by
 * one of the key functions below.
 */
#ifndef TENVO_STORE_REPL_HEAP_H
#define TENVO_STORE_REPL_HEAP_H

#include "heap.h"
#include "store_dir.h"

RemovalPolicy *createRemovalPolicy_heap(wordlist *args);

/* Key functions: (entry, heap age) -> key; the smallest key goes first. */
heap_key HeapKeyGen_StoreEntry_LFUDA(void *entry, double age);
heap_key HeapKeyGen_StoreEntry_GDSF(void *entry, double age);
heap_key HeapKeyGen_StoreEntry_LRU(void *entry, double age);

#endif
