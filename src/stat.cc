#include "stat.h"

StatCounters statCounter;
