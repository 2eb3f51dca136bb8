/*
 * The process lifecycle: what other modules call of it, and the portable
 * forms of the few operating-system services the program needs.
 */
#ifndef TENVO_MAIN_H
#define TENVO_MAIN_H

#include <cstdint>
#include <sys/resource.h>

/* Terminate and interrupt signals; the cache manager's "shutdown" too (0). */
void shut_down(int sig);
[[noreturn]] void TenvoShutdown(void *data);
void serverConnectionsOpen(void);
void serverConnectionsClose(void);

/* File-system figures of the volume that holds a path. */
struct tenvo_statfs_t {
    uint64_t f_bsize;   /* bytes per block */
    uint64_t f_blocks;
    uint64_t f_bavail;
    uint64_t f_files;
    uint64_t f_ffree;
};

int tenvo_getrusage(struct rusage *r);
int statfs(const char *path, tenvo_statfs_t *sfs);
void setServerPriority(void);

#endif
