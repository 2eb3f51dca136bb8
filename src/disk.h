/*
 * Local files recorded in the descriptor table: per-descriptor write queues
 * with one completion callback, and positioned reads with a callback.
 */
#ifndef TENVO_DISK_H
#define TENVO_DISK_H

#include <cstddef>
#include <cstdint>

#include "fd.h"

#define DISK_OK (0)
#define DISK_ERROR (-1)
#define DISK_EOF (-2)
#define DISK_NO_SPACE_LEFT (-6)

/* One read in progress. */
struct dread_ctrl {
    int fd;
    int64_t offset;
    int size;
    char *buf;
    char *head;           /* with head_len > 0: the first head_len bytes go here, the rest to buf */
    int head_len;
    DiskReadCallback *handler;
    void *data;           /* locked while the read is in progress */
};

void disk_init(void);
/* Opens with permissions 0644 for new files; write-only opens append. */
int file_open(const char *path, int mode);
/*
 * The same for a file named by NAME relative to the open directory DIR_FD,
 * or by PATH when DIR_FD is -1; PATH (the same file's full name) is its
 * descriptor's note either way.  The kernel then walks only NAME.
 */
int file_open_in(int dir_fd, const char *path, const char *name, int mode);
void file_close(int fd);
/* Queues one block; file_offset -1 writes at the current position. */
void file_write(int fd, int64_t file_offset, const void *buf, size_t len,
    DiskWriteCallback *handle, void *handle_data, FREE *free_func);
/* The callback may run before file_read returns. */
void file_read(int fd, char *buf, int req_len, int64_t offset, DiskReadCallback *handler, void *client_data);
/*
 * One read of head_len + req_len bytes at offset, the first head_len into
 * head and the rest into buf; the callback gets buf and the whole count.
 */
void file_read_split(int fd, char *head, int head_len, char *buf, int req_len, int64_t offset,
    DiskReadCallback *handler, void *client_data);
int diskWriteIsComplete(int fd);

#endif
