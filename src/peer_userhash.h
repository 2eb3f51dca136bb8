/*
 * Parent selection by user name.
 * The process core calls these at start-up, reconfigure and shutdown;
 * they do nothing until user hashing is built.
 */
#ifndef TENVO_PEER_USERHASH_H
#define TENVO_PEER_USERHASH_H

struct peer;
struct request_t;

void peerUserHashInit(void);
/* The parent for the user name, or null; none until built. */
peer *peerUserHashSelectParent(request_t *request);

#endif
