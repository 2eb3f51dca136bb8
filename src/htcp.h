/*
 * HTCP sockets and queries.
 * The process core calls these at start-up, reconfigure and shutdown;
 * they do nothing until HTCP is built.
 */
#ifndef TENVO_HTCP_H
#define TENVO_HTCP_H

void htcpInit(void);
void htcpSocketShutdown(void);
void htcpSocketClose(void);

#endif
