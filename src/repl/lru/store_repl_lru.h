/*
 * The "lru" removal policy: entries kept in a doubly linked list from the
 * least to the most recently used.
 */
#ifndef TENVO_STORE_REPL_LRU_H
#define TENVO_STORE_REPL_LRU_H

#include "store_dir.h"

RemovalPolicy *createRemovalPolicy_lru(wordlist *args);

#endif
