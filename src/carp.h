/*
 * CARP parent selection.
 * The process core calls these at start-up, reconfigure and shutdown;
 * they do nothing until CARP is built.
 */
#ifndef TENVO_CARP_H
#define TENVO_CARP_H

void carpInit(void);

#endif
