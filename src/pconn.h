/*
 * The pool of idle server connections.
 * The process core calls these at start-up, reconfigure and shutdown;
 * they do nothing until persistent connections is built.
 */
#ifndef TENVO_PCONN_H
#define TENVO_PCONN_H

/* Kinds of the connection-use histograms. */
#define PCONN_HIST_CLIENT 0
#define PCONN_HIST_SERVER 1
/* Use counts at or above the last bin are counted in it. */
#define PCONN_HIST_SZ (1 << 16)

void pconnInit(void);
/* Counts one closed connection that served uses requests. */
void pconnHistCount(int what, int uses);

#endif
