/*
 * Child processes connected to the server: a program started with its
 * standard input and output on descriptors the server reads and writes.
 */
#ifndef TENVO_IPC_H
#define TENVO_IPC_H

#include <sys/types.h>

/* Kinds of connection to a child. */
#define IPC_STREAM 1  /* two pipes: the child's standard input and output */
#define IPC_DGRAM 2   /* one local datagram channel in both directions */
#define IPC_FIFO 3    /* two pipes, as IPC_STREAM */

/* How long the start of a datagram child waits for its first datagram. */
#define IPC_DGRAM_HELLO_TIMEOUT 3

/*
 * Starts program with argv (argv[0] as given) connected to the server.
 * The server's read and write descriptors go to *rfd and *wfd (-1 on
 * failure; the same descriptor for IPC_DGRAM).  Answers the child's
 * process id, or -1 when it could not be started, including when the
 * program could not be run at all.
 */
pid_t ipcCreate(int type, const char *prog, const char *const args[], const char *name, int *rfd, int *wfd);
/* Closes every given descriptor that is not negative; answers -1. */
int ipcCloseAllFD(int prfd, int pwfd, int crfd, int cwfd);

#endif
