/*
 * Monitoring of neighbours.
 * The process core calls these at start-up, reconfigure and shutdown;
 * they do nothing until peer monitoring is built.
 */
#ifndef TENVO_PEER_MONITOR_H
#define TENVO_PEER_MONITOR_H

void peerMonitorInit(void);

#endif
