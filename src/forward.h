/*
 * Forwarding and the origin-server protocols: the entry points that the
 * process core calls.  The forwarding subsystem fills in the rest.
 */
#ifndef TENVO_FORWARD_H
#define TENVO_FORWARD_H

/* Kinds of the connection-use histograms. */
#define PCONN_HIST_CLIENT 0
#define PCONN_HIST_SERVER 1
/* Use counts at or above the last bin are counted in it. */
#define PCONN_HIST_SZ (1 << 16)

/* Counts one closed connection that served uses requests. */
void pconnHistCount(int what, int uses);

/* Registers the forwarding statistics report. */
void fwdInit(void);

#endif
