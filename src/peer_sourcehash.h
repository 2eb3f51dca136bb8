/*
 * Parent selection by client address.
 * The process core calls these at start-up, reconfigure and shutdown;
 * they do nothing until source hashing is built.
 */
#ifndef TENVO_PEER_SOURCEHASH_H
#define TENVO_PEER_SOURCEHASH_H

struct peer;
struct request_t;

void peerSourceHashInit(void);
/* The parent for the client address, or null; none until built. */
peer *peerSourceHashSelectParent(request_t *request);

#endif
