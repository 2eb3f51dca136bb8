#include "forward.h"

void
fwdInit(void)
{
}
