#include "stat.h"

StatCounters statCounter;

void
statInit(void)
{
    statCounter = StatCounters{};
}
