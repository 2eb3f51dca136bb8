/*
 * The unlink helper: a child process to which swap files are handed for
 * removal, so that the main loop never waits for the file system.  It
 * answers one line per path, in order.
 */
#ifndef TENVO_UNLINKD_H
#define TENVO_UNLINKD_H

/* Told when the file of (dirn, filn) is gone, or when its removal is given up. */
typedef void UNLINKDCB(int dirn, int filn);

void unlinkdInit(void);
void unlinkdClose(void);
/* Removes path, through the helper when it runs. */
void unlinkdUnlink(const char *path);
/*
 * Removes path, the file of (dirn, filn), and calls done once the helper
 * answered for it, or at once when the file was removed directly.
 */
void unlinkdUnlinkFile(const char *path, UNLINKDCB *done, int dirn, int filn);
/* Requests sent to the helper and not yet answered. */
int unlinkdQueueLength(void);

#endif
