/*
 * WCCP version 2 with routers.
 * The process core calls these at start-up, reconfigure and shutdown;
 * they do nothing until WCCPv2 is built.
 */
#ifndef TENVO_WCCP2_H
#define TENVO_WCCP2_H

void wccp2Init(void);
void wccp2ConnectionOpen(void);
void wccp2ConnectionClose(void);

#endif
