#include "net_db.h"

void
netdbInit(void)
{
}

void
netdbDeleteAddrNetwork(struct in_addr addr)
{
    (void)addr;
}
