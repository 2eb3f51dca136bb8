/*
 * The unlink helper that removes swap files off the main loop.
 * The process core calls these at start-up, reconfigure and shutdown;
 * they do nothing until the unlink helper is built.
 */
#ifndef TENVO_UNLINKD_H
#define TENVO_UNLINKD_H

void unlinkdInit(void);
void unlinkdClose(void);

#endif
