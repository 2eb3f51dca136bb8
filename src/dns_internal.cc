#include "dns_internal.h"
#include "mem.h"

void
idnsInit(void)
{
    /* The pool's record size becomes sizeof(idns_query) with the resolver. */
    memDataInit(MEM_IDNS_QUERY, "idns_query", 1024, 0);
}

void
idnsShutdown(void)
{
}
