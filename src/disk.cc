/*
 * Disk files.  A block is written at once when its descriptor is idle;
 * blocks that arrive while a write is unfinished wait in the descriptor's
 * queue and are written later from the select loop, merged into one.
 */
#include "disk.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include "cbdata.h"
#include "comm.h"
#include "debug.h"
#include "mem.h"
#include "stat.h"
#include "tools.h"

static void diskHandleWrite(int fd, void *data);
static size_t diskQueuedBytes(const fd_entry *F);
static void diskDropQueue(fd_entry *F);
static void diskHandleRead(int fd, void *data);

/* Steps in a row that write nothing before a close gives up on its queue. */
static const int DISK_CLOSE_MAX_STALLS = 16;

void
disk_init(void)
{
}

int
file_open(const char *path, int mode)
{
    return file_open_in(-1, path, path, mode);
}

int
file_open_in(int dir_fd, const char *path, const char *name, int mode)
{
    if ((mode & O_ACCMODE) == O_WRONLY)
        mode |= O_APPEND;
    errno = 0;
    /* close-on-exec from the start: no fcntl pair per object file opened */
    int fd = dir_fd >= 0 ? openat(dir_fd, name, mode | O_CLOEXEC, 0644) : open(path, mode | O_CLOEXEC, 0644);
    statCounter.syscalls.disk.opens++;
    if (fd >= 0 && fdBeyondTable(fd, "file_open"))
        fd = -1;
    if (fd < 0) {
        int xerrno = errno;
        debug(50, 3) ("file_open: error opening file %s: %s\n", path, xstrerror());
        /* Callers tell a missing directory from a refusal by errno. */
        errno = xerrno;
        return -1;
    }
    debug(6, 5) ("file_open: FD %d\n", fd);
    fd_open(fd, FD_FILE, path);
    fd_table[fd].flags.close_on_exec = 1;
    return fd;
}

void
file_close(int fd)
{
    tassert_or_return(fd >= 0);
    fd_entry *F = &fd_table[fd];
    tassert(F->flags.open);
    /* Queued blocks reach the file before it closes. */
    int stalled = 0;
    while (F->flags.disk_write_busy && F->disk.write_queue) {
        const size_t before = diskQueuedBytes(F);
        commSetSelect(fd, COMM_SELECT_WRITE, nullptr, nullptr, 0);
        diskHandleWrite(fd, nullptr);
        /* The completion callback may have closed the file itself. */
        if (!F->flags.open || F->flags.closing)
            return;
        if (!F->flags.disk_write_busy || F->disk.write_queue == nullptr)
            break;
        stalled = diskQueuedBytes(F) < before ? 0 : stalled + 1;
        /* A descriptor that takes nothing (one that keeps answering EAGAIN) would hold the close for good. */
        if (stalled >= DISK_CLOSE_MAX_STALLS) {
            debug(50, 1) ("file_close: FD %d: %ld queued bytes could not be written\n", fd,
                          (long)diskQueuedBytes(F));
            diskDropQueue(F);
            commSetSelect(fd, COMM_SELECT_WRITE, nullptr, nullptr, 0);
            F->flags.disk_write_busy = 0;
            /* the hold taken for the step that will not come */
            cbdataUnlock(F->disk.write_done_data);
            break;
        }
    }
    tassert(F->write_handler == NULL);
    F->flags.closing = 1;
    debug(6, F->flags.close_request ? 2 : 5) ("file_close: FD %d, really closing\n", fd);
    fd_close(fd);
    close(fd);
    statCounter.syscalls.disk.closes++;
}

static void
diskFreeBlock(dwrite_q *q)
{
    if (q->free_func)
        q->free_func(q->buf);
    memFree(q, MEM_DWRITE_Q);
}

static size_t
diskQueuedBytes(const fd_entry *F)
{
    size_t n = 0;
    for (const dwrite_q *q = F->disk.write_queue; q; q = q->next)
        n += q->len > q->buf_offset ? q->len - q->buf_offset : 0;
    return n;
}

/* Drops every queued block, releasing the callers' buffers. */
static void
diskDropQueue(fd_entry *F)
{
    while (dwrite_q *q = F->disk.write_queue) {
        F->disk.write_queue = q->next;
        diskFreeBlock(q);
    }
    F->disk.write_queue_tail = nullptr;
}

/* Replaces the queue by one block of all its unwritten bytes, in order. */
static void
diskCombineWrites(fd_entry *F)
{
    size_t len = 0;
    for (dwrite_q *q = F->disk.write_queue; q; q = q->next)
        len += q->len - q->buf_offset;
    char *buf = static_cast<char *>(xmalloc(len));
    size_t off = 0;
    dwrite_q *q = F->disk.write_queue;
    while (q) {
        size_t n = q->len - q->buf_offset;
        memcpy(buf + off, q->buf + q->buf_offset, n);
        off += n;
        dwrite_q *next = q->next;
        diskFreeBlock(q);
        q = next;
    }
    dwrite_q *wq = memAllocate<dwrite_q>(MEM_DWRITE_Q);
    wq->file_offset = -1;
    wq->buf = buf;
    wq->len = len;
    wq->buf_offset = 0;
    wq->next = nullptr;
    wq->free_func = xfree;
    F->disk.write_queue = F->disk.write_queue_tail = wq;
}

static void
diskHandleWrite(int fd, void *data)
{
    (void)data;
    fd_entry *F = &fd_table[fd];
    int status = DISK_OK;
    dwrite_q *q = F->disk.write_queue;
    if (!q)
        return;
    debug(6, 3) ("diskHandleWrite: FD %d\n", fd);
    F->flags.disk_write_busy = 0;
    const bool has_bytes = q->len > q->buf_offset;
    if (!has_bytes) {
        /* while shutting down the empty block is simply dropped below */
        xassert("fdd->write_q->len > fdd->write_q->buf_offset", __FILE__, __LINE__);
    }
    const int chunk = has_bytes ? (int)std::min<size_t>(q->len - q->buf_offset, INT_MAX) : 0;
    debug(6, 3) ("diskHandleWrite: FD %d writing %d bytes\n", fd, chunk);
    errno = 0;
    int len = 0;
    if (q->file_offset != -1 && lseek(fd, (off_t)q->file_offset, SEEK_SET) < 0) {
        /* Writing at the wrong place would corrupt the file: a failed write, though none was made. */
        len = -1;
    } else if (has_bytes) {
        len = F->write_method(fd, q->buf + q->buf_offset, chunk);
        debug(6, 3) ("diskHandleWrite: FD %d len = %d\n", fd, len);
        statCounter.syscalls.disk.writes++;
        fd_bytes(fd, len, FD_WRITE);
    }
    if (len < 0) {
        if (!ignoreErrno(errno)) {
            status = errno == ENOSPC ? DISK_NO_SPACE_LEFT : DISK_ERROR;
            debug(50, 1) ("diskHandleWrite: FD %d: disk write error: %s\n", fd, xstrerror());
            if (F->disk.write_done == nullptr)
                fatal("Write failure -- check your disk space and cache.log");
            diskDropQueue(F);
            q = nullptr;
        }
        len = 0;
    }
    if (q != nullptr) {
        q->buf_offset += (size_t)len;
        if (q->buf_offset > q->len) {
            debug(50, 1) ("diskHandleWriteComplete: q->buf_offset > q->len (%p,%ld, %ld, %d FD %d)\n",
                static_cast<void *>(q), (long)q->buf_offset, (long)q->len, len, fd);
            tassert(q->buf_offset <= q->len);
        }
        if (q->buf_offset >= q->len) {
            F->disk.write_queue = q->next;
            diskFreeBlock(q);
        }
    }
    if (F->disk.write_queue == nullptr) {
        F->disk.write_queue_tail = nullptr;
    } else {
        diskCombineWrites(F);
        cbdataLock(F->disk.write_done_data);
        commSetSelect(fd, COMM_SELECT_WRITE, diskHandleWrite, nullptr, 0);
        F->flags.disk_write_busy = 1;
    }
    /* The hold taken for this step is given back whether or not it calls. */
    DiskWriteCallback *callback = F->disk.write_done;
    void *cbdata = F->disk.write_done_data;
    int valid = cbdataValid(cbdata);
    cbdataUnlock(cbdata);
    if (callback) {
        if (valid) {
            /* The callback may close the file: nothing touches it afterwards. */
            callback(fd, status, (size_t)len, cbdata);
            return;
        }
    }
    if (F->flags.close_request)
        file_close(fd);
}

void
file_write(int fd, int64_t file_offset, const void *ptr_to_buf, size_t len,
    DiskWriteCallback *handle, void *handle_data, FREE *free_func)
{
    tassert_or_return(fd >= 0);
    fd_entry *F = &fd_table[fd];
    tassert(F->flags.open);
    dwrite_q *wq = memAllocate<dwrite_q>(MEM_DWRITE_Q);
    wq->file_offset = file_offset;
    wq->buf = static_cast<char *>(const_cast<void *>(ptr_to_buf));
    wq->len = len;
    wq->buf_offset = 0;
    wq->next = nullptr;
    wq->free_func = free_func;
    if (F->flags.disk_write_busy && F->disk.write_done_data != handle_data) {
        /* The pending step holds the stored data: move the hold over to the
         * data that replaces it, so that the step releases what it holds. */
        cbdataLock(handle_data);
        cbdataUnlock(F->disk.write_done_data);
    }
    F->disk.write_done = handle;
    F->disk.write_done_data = handle_data;
    if (!F->disk.write_queue) {
        F->disk.write_queue = F->disk.write_queue_tail = wq;
    } else {
        F->disk.write_queue_tail->next = wq;
        F->disk.write_queue_tail = wq;
    }
    if (!F->flags.disk_write_busy) {
        cbdataLock(F->disk.write_done_data);
        diskHandleWrite(fd, nullptr);
    }
}

int
diskWriteIsComplete(int fd)
{
    return fd_table[fd].disk.write_queue ? 0 : 1;
}

static void
diskHandleRead(int fd, void *data)
{
    dread_ctrl *ctrl_dat = static_cast<dread_ctrl *>(data);
    fd_entry *F = &fd_table[fd];
    int len;
    int rc = DISK_OK;
    int seek_failed = 0;
    if (F->disk.offset != ctrl_dat->offset) {
        debug(6, 3) ("diskHandleRead: FD %d seeking to offset %d\n", fd, (int)ctrl_dat->offset);
        statCounter.syscalls.disk.seeks++;
        if (lseek(fd, (off_t)ctrl_dat->offset, SEEK_SET) < 0)
            seek_failed = 1;    /* a read from elsewhere would answer wrong bytes */
        else
            F->disk.offset = ctrl_dat->offset;
    }
    if (seek_failed) {
        len = -1;
    } else {
        errno = 0;
        if (ctrl_dat->head_len > 0) {
            struct iovec iov[2] = {{ctrl_dat->head, (size_t)ctrl_dat->head_len},
                                   {ctrl_dat->buf, (size_t)ctrl_dat->size}};
            len = (int)readv(fd, iov, 2);
        } else {
            len = F->read_method(fd, ctrl_dat->buf, ctrl_dat->size);
        }
        if (len > 0)
            F->disk.offset += len;
        statCounter.syscalls.disk.reads++;
        fd_bytes(fd, len, FD_READ);
    }
    if (len < 0) {
        if (!seek_failed && ignoreErrno(errno)) {
            commSetSelect(fd, COMM_SELECT_READ, diskHandleRead, ctrl_dat, 0);
            return;
        }
        debug(50, 1) ("diskHandleRead: FD %d: %s\n", fd, xstrerror());
        len = 0;
        rc = DISK_ERROR;
    } else if (len == 0) {
        rc = DISK_EOF;
    }
    if (cbdataValid(ctrl_dat->data))
        ctrl_dat->handler(fd, ctrl_dat->buf, len, rc, ctrl_dat->data);
    cbdataUnlock(ctrl_dat->data);
    memFree(ctrl_dat, MEM_DREAD_CTRL);
}

void
file_read(int fd, char *buf, int req_len, int64_t offset, DiskReadCallback *handler, void *client_data)
{
    file_read_split(fd, nullptr, 0, buf, req_len, offset, handler, client_data);
}

void
file_read_split(int fd, char *head, int head_len, char *buf, int req_len, int64_t offset,
    DiskReadCallback *handler, void *client_data)
{
    tassert(fd >= 0);
    tassert(head_len >= 0 && req_len >= 0);
    dread_ctrl *ctrl_dat = memAllocate<dread_ctrl>(MEM_DREAD_CTRL);
    ctrl_dat->fd = fd;
    ctrl_dat->offset = offset;
    ctrl_dat->size = req_len;
    ctrl_dat->buf = buf;
    ctrl_dat->head = head;
    ctrl_dat->head_len = head_len;
    ctrl_dat->handler = handler;
    ctrl_dat->data = client_data;
    cbdataLock(client_data);
    diskHandleRead(fd, ctrl_dat);
}
