/*
 * Peer selection.
 * The process core calls these at start-up, reconfigure and shutdown;
 * they do nothing until peer selection is built.
 */
#ifndef TENVO_PEER_SELECT_H
#define TENVO_PEER_SELECT_H

void peerSelectInit(void);

#endif
