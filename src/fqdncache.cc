#include "fqdncache.h"
#include "mem.h"

/*
 * Nothing to install into until the reverse-lookup cache itself arrives;
 * it keeps this entry point and copies the names it is handed.
 */
void
fqdncacheAddEntryFromHosts(const char *addr, wordlist *hosts)
{
    (void)addr;
    (void)hosts;
}

void
fqdncache_init(void)
{
    /* The pool's record size becomes sizeof(fqdncache_entry) with the cache. */
    memDataInit(MEM_FQDNCACHE_ENTRY, "fqdncache_entry", 128, 0);
}

void
fqdncache_restart(void)
{
}

void
fqdncache_purgelru(void *)
{
}
