#include "redirect.h"

void
redirectInit(void)
{
}

void
redirectShutdown(void)
{
}

void
locationRewriteInit(void)
{
}

void
locationRewriteShutdown(void)
{
}
