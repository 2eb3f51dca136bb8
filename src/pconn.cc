#include "pconn.h"

void
pconnInit(void)
{
}
