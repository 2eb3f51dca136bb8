#include "net_db.h"

void
netdbInit(void)
{
}
