/*
 * The SNMP agent.
 * The process core calls these at start-up, reconfigure and shutdown;
 * they do nothing until the SNMP agent is built.
 */
#ifndef TENVO_SNMP_CORE_H
#define TENVO_SNMP_CORE_H

void snmpInit(void);
void snmpConnectionOpen(void);
void snmpConnectionShutdown(void);
void snmpConnectionClose(void);

#endif
