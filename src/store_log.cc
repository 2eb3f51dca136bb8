#include "store_log.h"

void
storeLogOpen(void)
{
}

void
storeLogClose(void)
{
}

void
storeLogRotate(void)
{
}
