/*
 * Forwarding and the origin-server protocols: the entry points that the
 * process core calls.  The forwarding subsystem fills in the rest.
 */
#ifndef TENVO_FORWARD_H
#define TENVO_FORWARD_H

/* Registers the forwarding statistics report. */
void fwdInit(void);

#endif
