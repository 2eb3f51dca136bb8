/*
 * The pool of idle server connections.
 * The process core calls these at start-up, reconfigure and shutdown;
 * they do nothing until persistent connections is built.
 */
#ifndef TENVO_PCONN_H
#define TENVO_PCONN_H

void pconnInit(void);

#endif
