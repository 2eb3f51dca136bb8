/* No ACL can name an AS number yet, so there are no tables to build or free. */
#include "asn.h"

void
asnInit(void)
{
}

void
asnFreeMemory(void)
{
}
