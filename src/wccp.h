/*
 * WCCP version 1 with routers.
 * The process core calls these at start-up, reconfigure and shutdown;
 * they do nothing until WCCP is built.
 */
#ifndef TENVO_WCCP_H
#define TENVO_WCCP_H

void wccpInit(void);
void wccpConnectionOpen(void);
void wccpConnectionClose(void);

#endif
