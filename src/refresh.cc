#include "refresh.h"

void
refreshInit(void)
{
}
