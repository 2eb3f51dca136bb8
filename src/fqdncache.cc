#include "fqdncache.h"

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
