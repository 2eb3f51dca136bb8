/*
 * Parent selection by user name.
 * The process core calls these at start-up, reconfigure and shutdown;
 * they do nothing until user hashing is built.
 */
#ifndef TENVO_PEER_USERHASH_H
#define TENVO_PEER_USERHASH_H

void peerUserHashInit(void);

#endif
