#include "carp.h"

void
carpInit(void)
{
}
