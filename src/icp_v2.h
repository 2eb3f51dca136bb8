/*
 * ICP sockets and queries.
 * The process core calls these at start-up, reconfigure and shutdown;
 * they do nothing until ICP is built.
 */
#ifndef TENVO_ICP_V2_H
#define TENVO_ICP_V2_H

void icpConnectionsOpen(void);
void icpConnectionShutdown(void);
void icpConnectionClose(void);

#endif
