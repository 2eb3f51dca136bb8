/*
 * The select loop: one pass waits until a registered descriptor is ready
 * or the wait ends, then calls the one-shot handlers of the ready ones.
 * Around the wait it checks descriptor timeouts once a second, gives the
 * listening sockets a turn when many other handlers ran, and serves
 * descriptors whose reading was deferred as slow ones.
 */
#ifndef TENVO_COMM_SELECT_H
#define TENVO_COMM_SELECT_H

struct StoreEntry;

/* Longest wait of one pass, milliseconds. */
#define MAX_POLL_TIME 1000

void comm_select_init(void);
void comm_select_postinit(void);
void comm_select_shutdown(void);
/* One pass: COMM_OK, COMM_TIMEOUT, COMM_ERROR or COMM_SHUTDOWN. */
int comm_select(int msec);
/* Sets or clears the descriptor's bits in the read and write interest sets. */
void commSetEvents(int fd, int need_read, int need_write);
void commDeferFD(int fd);
void commResumeFD(int fd);
/* Takes a descriptor off the slow queue; fd_close calls it. */
void commRemoveSlow(int fd);
void comm_select_status(StoreEntry *e);

#endif
