/*
 * CARP parent selection.
 * The process core calls these at start-up, reconfigure and shutdown;
 * they do nothing until CARP is built.
 */
#ifndef TENVO_CARP_H
#define TENVO_CARP_H

struct peer;
struct request_t;

void carpInit(void);
/* The CARP parent for the request, or null; none until CARP is built. */
peer *carpSelectParent(request_t *request);

#endif
