/*
 * The descriptor table: one record per descriptor number holding what the
 * I/O layer needs to drive the descriptor from the select loop, what the
 * reports show about it, and the read and write methods all data passes
 * through.
 */
#ifndef TENVO_FD_H
#define TENVO_FD_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <netinet/in.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "globals.h"
#include "util.h"

typedef struct ssl_st SSL;

enum fd_type {
    FD_NONE,
    FD_LOG,
    FD_FILE,
    FD_SOCKET,
    FD_PIPE,
    FD_UNKNOWN
};

/* Directions of fd_bytes. */
enum {
    FD_READ,
    FD_WRITE
};

/* The readiness a registered handler waits for. */
enum comm_pending {
    COMM_PENDING_NORMAL,
    COMM_PENDING_WANTS_READ,
    COMM_PENDING_WANTS_WRITE,
    COMM_PENDING_NOW
};

/* Bytes transferred, or -1 with errno set. */
typedef int ReadMethod(int fd, char *buf, int len);
typedef int WriteMethod(int fd, const char *buf, int len);

/* Read, write, timeout and close handlers. */
typedef void CommIoHandler(int fd, void *data);
/* Completion of comm_write: buf is null when the write had a free function. */
typedef void CommWriteCallback(int fd, char *buf, size_t size, int status, void *data);
/* Read deferral: 0 read now, 1 deferred (the test backs the descriptor off), -1 slow. */
typedef int CommDeferCheck(int fd, void *data);
/* Completion of queued disk writes: status and bytes written by the last write. */
typedef void DiskWriteCallback(int fd, int status, size_t len, void *data);
/* Completion of a positioned disk read. */
typedef void DiskReadCallback(int fd, const char *buf, int len, int status, void *data);

struct close_handler {
    CommIoHandler *handler;
    void *data;
    close_handler *next;
};

/* One queued disk write. */
struct dwrite_q {
    int64_t file_offset;  /* -1: at the current position */
    char *buf;
    size_t len;
    size_t buf_offset;    /* bytes of buf already written */
    dwrite_q *next;
    FREE *free_func;
};

/* The single pending comm_write of a descriptor. */
struct CommWriteStateData {
    int valid;
    char *buf;
    size_t size;
    size_t offset;        /* bytes written so far */
    CommWriteCallback *handler;
    void *handler_data;   /* locked while the write is pending */
    FREE *free_func;
    /* A gathered write (comm_writev): its pieces, which buf's owner keeps
     * alive until free_func releases buf; null for a plain buffer. */
    const struct iovec *iov;
    int iovcnt;
};

#define FD_DESC_SZ 64
/* Close-handler records kept in the descriptor's own record: a server
 * connection carries up to three at once on every request, and taking
 * them from a pool and giving them back cost more than the rest of the
 * bookkeeping. */
#define FD_CLOSE_SLOTS 3

struct fd_entry {
    unsigned int type;
    unsigned short local_port;
    unsigned short remote_port;
    struct in_addr bind_addr;
    unsigned char tos;
    char ipaddr[16];
    char desc[FD_DESC_SZ];      /* read through fdDescription */
    const char *desc_fixed;     /* a note given by fdNoteFixed, or null */
    struct {
        unsigned int open : 1;
        unsigned int close_request : 1;
        unsigned int disk_write_busy : 1;
        unsigned int closing : 1;
        unsigned int socket_eof : 1;
        unsigned int nolinger : 1;
        unsigned int nonblocking : 1;
        unsigned int ipc : 1;
        unsigned int connect_started : 1;
        unsigned int nodelay : 1;
        unsigned int close_on_exec : 1;
        unsigned int backoff : 1;
        /* comm_write set the write handler and left the interest sets
         * alone: the unasked try before the loop waits comes first */
        unsigned int write_unsynced : 1;
    } flags;
    comm_pending read_pending;
    comm_pending write_pending;
    int64_t bytes_read;
    int64_t bytes_written;
    int uses;
    struct {
        DiskWriteCallback *write_done;
        void *write_done_data;
        dwrite_q *write_queue;
        dwrite_q *write_queue_tail;
        int64_t offset;   /* file position the last read left */
    } disk;
    CommIoHandler *read_handler;
    void *read_data;
    CommIoHandler *write_handler;
    void *write_data;
    CommIoHandler *timeout_handler;
    time_t timeout;       /* absolute deadline; 0 = none */
    void *timeout_data;
    close_handler *close_handlers;   /* newest first */
    close_handler close_slots[FD_CLOSE_SLOTS]; /* records of close_handlers before the pool's */
    unsigned char close_slots_used;  /* bit i: close_slots[i] is taken */
    CommDeferCheck *defer_check;
    void *defer_data;
    CommWriteStateData rwstate;
    ReadMethod *read_method;
    WriteMethod *write_method;
    SSL *ssl;
    int slow_slot;        /* index in the select loop's slow queue; 0 = not queued */
    /* What the loop's interest sets hold for the descriptor (1 read, 2
     * write), kept by commSetEvents: a handler set again for what is asked
     * already is then told apart without them. */
    unsigned char interest;
};

extern fd_entry *fd_table;
extern const char *const fdTypeStr[];
extern int Biggest_FD;
extern int Number_FD;
extern int Opening_FD;
extern int RESERVED_FD;

void fd_init(void);
void fdFreeMemory(void);
void fd_open(int fd, unsigned int type, const char *note);
void fd_close(int fd);
void fd_note(int fd, const char *note);
/*
 * fd_note for a literal: it is kept as a pointer, not copied.  A
 * connection notes what it does several times per request, and the notes
 * are read only by reports.  The literal must fit a note uncut.
 */
template <size_t N>
inline void
fdNoteFixed(int fd, const char (&text)[N])
{
    static_assert(N <= FD_DESC_SZ, "a fixed note must fit a note uncut");
    fd_table[fd].desc_fixed = text;
}
/* What the descriptor was last noted as doing. */
inline const char *
fdDescription(const fd_entry *F)
{
    return F->desc_fixed ? F->desc_fixed : F->desc;
}
void fd_bytes(int fd, ssize_t len, unsigned int type);
int fdNFree(void);
int fdUsageHigh(void);
void fdAdjustReserved(void);
void fdDumpOpen(void);
/*
 * For a descriptor the system just handed out: when its number does not fit
 * the table, closes it, logs it, sets errno to EMFILE and answers 1.
 */
int fdBeyondTable(int fd, const char *caller);

#endif
