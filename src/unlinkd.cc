#include "unlinkd.h"

void
unlinkdInit(void)
{
}

void
unlinkdClose(void)
{
}
