/*
 * The select loop: one pass waits until a registered descriptor is ready
 * or the wait ends, then calls the one-shot handlers of the ready ones.
 * Around the wait it checks descriptor timeouts once a second, gives the
 * listening sockets a turn when many other handlers ran, and serves
 * descriptors whose reading was deferred as slow ones.  Readiness comes
 * from epoll, or from select(2) where epoll cannot be had.
 */
#ifndef TENVO_COMM_SELECT_H
#define TENVO_COMM_SELECT_H

struct StoreEntry;

/* Longest wait of one pass, milliseconds. */
#define MAX_POLL_TIME 1000

/*
 * Makes the following comm_select_init ask select(2) for readiness in
 * place of epoll (yes = 1) or go back to epoll (yes = 0), so that tests
 * and benchmarks can drive both.  A build without epoll always uses select.
 */
void comm_select_use_select(int yes);
void comm_select_init(void);
void comm_select_postinit(void);
void comm_select_shutdown(void);
/* One pass: COMM_OK, COMM_TIMEOUT, COMM_ERROR or COMM_SHUTDOWN. */
int comm_select(int msec);
/* Sets or clears the descriptor's bits in the read and write interest sets. */
void commSetEvents(int fd, int need_read, int need_write);
/* No interest in fd any more, and out of the epoll set at once: called
 * before the descriptor is closed or replaced. */
void commForgetEvents(int fd);
void commDeferFD(int fd);
void commResumeFD(int fd);
/* Takes a descriptor off the slow queue; fd_close calls it. */
void commRemoveSlow(int fd);
void comm_select_status(StoreEntry *e);
/* The readiness call the loop makes: "epoll" or "select". */
const char *comm_select_method(void);

#endif
