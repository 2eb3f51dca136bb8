/*
 * Empty bodies behind the SNMP hooks, so calling them has no effect.
 */
#include "snmp_core.h"

void
snmpInit(void)
{
}

void
snmpConnectionOpen(void)
{
}

void
snmpConnectionShutdown(void)
{
}

void
snmpConnectionClose(void)
{
}
