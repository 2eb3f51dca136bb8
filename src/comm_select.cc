/*
 * The select loop.  The interest sets are our own bitmaps sized from the
 * descriptor table, since fd_set stops at 1024 descriptors; they are kept
 * up to date one bit per change.
 *
 * Readiness comes from a level-triggered epoll set that follows the
 * bitmaps, so a pass costs the same however many idle descriptors are
 * registered.  The set catches up with the bitmaps just before each wait:
 * a handler that drops its interest and sets it again (a read handler
 * that starts the next read, a pooled connection taken up) costs no
 * system call, and one that changes it twice costs one.  select(2) over copies of the bitmaps stays
 * as the fallback, used when epoll cannot be created or is not built.
 */
#include "comm_select.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/select.h>
#include <unistd.h>
#ifndef TENVO_SELECT_LOOP
#include <sys/epoll.h>
#endif

#include "comm.h"
#include "debug.h"
#include "delay_pools.h"
#include "fd.h"
#include "stat.h"
#include "store_dir.h"
#include "store_report.h"
#include "tools.h"

#define FD_MASK_BITS 32
#define FD_MASK_WORDS ((Tenvo_MaxFD + FD_MASK_BITS - 1) / FD_MASK_BITS)
/*
 * The kernel reads the sets in whole longs, so every copy covers an even
 * number of 32-bit words; the table size is a multiple of 64.
 */
static_assert(Tenvo_MaxFD % 64 == 0, "descriptor table size must be a multiple of 64");

static uint32_t *global_readfds = nullptr;
static uint32_t *global_writefds = nullptr;
static uint32_t *current_readfds = nullptr;
static uint32_t *current_writefds = nullptr;
static int nreadfds = 0;
static int nwritefds = 0;

/* Slow descriptors, from index 1; each knows its index in slow_slot. */
static int *slow_fds = nullptr;
static int n_slow_fds = 0;

/* Handler calls since the listening sockets last had their turn. */
static int comm_select_handled = 0;
static time_t last_timeout = 0;

/* Readiness of the listening-socket turn: counts as both readable and writable. */
#define COMM_EVENT_UNKNOWN (-1)

/* The readiness call of the next comm_select_init and of the running loop. */
static int select_wanted = 0;
static int use_epoll = 0;

#ifndef TENVO_SELECT_LOOP
static int epoll_fd = -1;
/* Why the last comm_select_init fell back to select; 0 when it did not. */
static int epoll_errno = 0;

/* Where a descriptor with interest is watched. */
enum {
    EPOLL_OUT,     /* no interest: not in the set */
    EPOLL_IN_SET,
    EPOLL_ALWAYS   /* not pollable (regular files): ready at once, every pass */
};

struct epoll_fd_state {
    /* Bumped whenever the descriptor joins the always-ready list, and
     * carried in its events. */
    uint32_t gen;
    unsigned char where;
    unsigned char dirty;     /* listed in epoll_dirty: want differs from the set */
    uint32_t want;           /* the events of interest now */
    uint32_t kmask;          /* the events the epoll set holds; 0 = not in it */
    /* The pass in which the interest last dropped to none: events that
     * pass collected belong to what the descriptor was before (it may be
     * closing, its number be reused), as select's copies are cleared. */
    uint64_t dropped_pass;
    int always_slot;   /* index in always_fds, from 1; 0 = not listed */
};

static epoll_fd_state *epoll_state = nullptr;
/* What epoll_wait returned, followed by the always-ready descriptors of
 * the pass: the two never exceed the table size each. */
static struct epoll_event *epoll_events = nullptr;
static int *always_fds = nullptr;
static int n_always = 0;
/* Descriptors whose interest changed since the set last caught up. */
static int *epoll_dirty = nullptr;
static int n_dirty = 0;
/* Passes of the epoll step, from 1. */
static uint64_t epoll_pass = 0;
#endif

static void
fdBitSet(uint32_t *set, int fd)
{
    set[fd / FD_MASK_BITS] |= (uint32_t)1 << (fd % FD_MASK_BITS);
}

static void
fdBitClear(uint32_t *set, int fd)
{
    set[fd / FD_MASK_BITS] &= ~((uint32_t)1 << (fd % FD_MASK_BITS));
}

static int
fdBitIsSet(const uint32_t *set, int fd)
{
    return (set[fd / FD_MASK_BITS] >> (fd % FD_MASK_BITS)) & 1;
}

void
comm_select_use_select(int yes)
{
    select_wanted = yes ? 1 : 0;
}

const char *
comm_select_method(void)
{
    return use_epoll ? "epoll" : "select";
}

#ifndef TENVO_SELECT_LOOP
static void
commEpollOpen(void)
{
    epoll_errno = 0;
    if (select_wanted)
        return;
    /* Not inherited by helper children: they have no use for it. */
    int fd = epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) {
        epoll_errno = errno;
        return;
    }
    if (fdBeyondTable(fd, "comm_select_init")) {
        epoll_errno = EMFILE;
        return;
    }
    epoll_fd = fd;
    use_epoll = 1;
    if (fd_table) {
        fd_open(fd, FD_UNKNOWN, "epoll set");
        fd_table[fd].flags.close_on_exec = 1;
    }
    epoll_state = static_cast<epoll_fd_state *>(xcalloc(Tenvo_MaxFD, sizeof(epoll_fd_state)));
    epoll_events = static_cast<struct epoll_event *>(xcalloc(2 * Tenvo_MaxFD, sizeof(struct epoll_event)));
    always_fds = static_cast<int *>(xcalloc(Tenvo_MaxFD + 1, sizeof(int)));
    n_always = 0;
    epoll_dirty = static_cast<int *>(xcalloc(Tenvo_MaxFD, sizeof(int)));
    n_dirty = 0;
    epoll_pass = 1;
}

static void
commEpollClose(void)
{
    if (epoll_fd >= 0) {
        /* A table made afresh since the set was opened does not hold it. */
        if (fd_table && fd_table[epoll_fd].flags.open && fd_table[epoll_fd].type == FD_UNKNOWN)
            fd_close(epoll_fd);
        close(epoll_fd);
        epoll_fd = -1;
    }
    xfree(epoll_state);
    xfree(epoll_events);
    xfree(always_fds);
    xfree(epoll_dirty);
    epoll_state = nullptr;
    epoll_events = nullptr;
    always_fds = nullptr;
    epoll_dirty = nullptr;
    n_always = 0;
    n_dirty = 0;
    use_epoll = 0;
}
#endif

void
comm_select_init(void)
{
    comm_select_shutdown();
    global_readfds = static_cast<uint32_t *>(xcalloc(FD_MASK_WORDS, sizeof(uint32_t)));
    global_writefds = static_cast<uint32_t *>(xcalloc(FD_MASK_WORDS, sizeof(uint32_t)));
    current_readfds = static_cast<uint32_t *>(xcalloc(FD_MASK_WORDS, sizeof(uint32_t)));
    current_writefds = static_cast<uint32_t *>(xcalloc(FD_MASK_WORDS, sizeof(uint32_t)));
    slow_fds = static_cast<int *>(xcalloc(Tenvo_MaxFD, sizeof(int)));
    nreadfds = nwritefds = 0;
    n_slow_fds = 0;
    comm_select_handled = 0;
#ifndef TENVO_SELECT_LOOP
    commEpollOpen();
#endif
}

void
comm_select_postinit(void)
{
    if (use_epoll) {
        debug(5, 1) ("Using epoll for the IO loop\n");
        return;
    }
#ifndef TENVO_SELECT_LOOP
    if (epoll_errno) {
        errno = epoll_errno;
        debug(5, 1) ("comm_select_init: epoll_create1: %s\n", xstrerror());
    }
#endif
    debug(5, 1) ("Using select for the IO loop\n");
}

void
comm_select_shutdown(void)
{
#ifndef TENVO_SELECT_LOOP
    commEpollClose();
#endif
    /* the sets go: no descriptor is in them any longer */
    if (fd_table && global_readfds)
        for (int fd = 0; fd < Tenvo_MaxFD; fd++)
            fd_table[fd].interest = 0;
    xfree(global_readfds);
    xfree(global_writefds);
    xfree(current_readfds);
    xfree(current_writefds);
    xfree(slow_fds);
    global_readfds = global_writefds = current_readfds = current_writefds = nullptr;
    slow_fds = nullptr;
    nreadfds = nwritefds = 0;
    n_slow_fds = 0;
}

#ifndef TENVO_SELECT_LOOP
static void
commAlwaysAdd(int fd)
{
    epoll_fd_state *S = &epoll_state[fd];
    S->where = EPOLL_ALWAYS;
    S->gen++;
    S->always_slot = ++n_always;
    always_fds[n_always] = fd;
}

static void
commAlwaysRemove(int fd)
{
    epoll_fd_state *S = &epoll_state[fd];
    int last = always_fds[n_always];
    always_fds[S->always_slot] = last;
    epoll_state[last].always_slot = S->always_slot;
    S->always_slot = 0;
    S->where = EPOLL_OUT;
    n_always--;
}

/* Brings the set's entry for fd in line with its interest. */
static void
commEpollSync(int fd)
{
    epoll_fd_state *S = &epoll_state[fd];
    if (S->where == EPOLL_ALWAYS || S->want == S->kmask)
        return;
    if (!S->want) {
        /* Out of the set, not modified to no events: epoll reports
         * hang-ups and errors whatever it was asked for, and nothing
         * would clear them. */
        if (epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr) < 0)
            debug(5, 2) ("commSetEvents: FD %d: epoll_ctl DEL: %s\n", fd, xstrerror());
        S->kmask = 0;
        S->where = EPOLL_OUT;
        return;
    }
    struct epoll_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.events = S->want;
    ev.data.u64 = (uint32_t)fd;
    int op = S->kmask ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    int rc = epoll_ctl(epoll_fd, op, fd, &ev);
    if (rc < 0 && errno == EEXIST)
        rc = epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &ev);
    else if (rc < 0 && errno == ENOENT)
        rc = epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev);
    if (rc == 0) {
        S->kmask = S->want;
        S->where = EPOLL_IN_SET;
        return;
    }
    /* Regular files cannot be polled (EPERM); select reports them ready
     * at once, so they are served every pass.  A descriptor epoll refuses
     * for another reason is served the same way: its handlers meet the
     * error themselves. */
    if (errno != EPERM)
        debug(5, 1) ("commSetEvents: FD %d: epoll_ctl: %s\n", fd, xstrerror());
    S->kmask = 0;
    commAlwaysAdd(fd);
}

/* Before a wait: the set catches up with every change since the last. */
static void
commEpollFlush(void)
{
    for (int i = 0; i < n_dirty; i++) {
        int fd = epoll_dirty[i];
        epoll_state[fd].dirty = 0;
        commEpollSync(fd);
    }
    n_dirty = 0;
}

/* Makes the epoll set follow a change of the descriptor's interest. */
static void
commEpollUpdate(int fd, int need_read, int need_write)
{
    epoll_fd_state *S = &epoll_state[fd];
    uint32_t mask = (need_read ? (uint32_t)EPOLLIN : 0u) | (need_write ? (uint32_t)EPOLLOUT : 0u);
    S->want = mask;
    if (!mask)
        S->dropped_pass = epoll_pass;
    if (S->where == EPOLL_ALWAYS) {
        /* Its readiness is read from the interest sets as they are. */
        if (!mask)
            commAlwaysRemove(fd);
        return;
    }
    if (S->want != S->kmask && !S->dirty) {
        S->dirty = 1;
        epoll_dirty[n_dirty++] = fd;
    }
}
#endif

void
commForgetEvents(int fd)
{
    commSetEvents(fd, 0, 0);
#ifndef TENVO_SELECT_LOOP
    /* Out of the set now, not at the next wait: the descriptor is about to
     * be closed or replaced, and a copy held elsewhere (a child, a dup)
     * would keep the old entry reporting. */
    if (use_epoll && fd >= 0 && fd < Tenvo_MaxFD)
        commEpollSync(fd);
#endif
}

void
commSetEvents(int fd, int need_read, int need_write)
{
    /* Before the loop exists no descriptor can have interest. */
    if (!global_readfds)
        return;
    tassert_or_return(fd >= 0 && fd < Tenvo_MaxFD);
    int had_read = fdBitIsSet(global_readfds, fd);
    int had_write = fdBitIsSet(global_writefds, fd);
    need_read = need_read ? 1 : 0;
    need_write = need_write ? 1 : 0;
    fd_table[fd].interest = (unsigned char)(need_read | (need_write << 1));
    if (need_read == had_read && need_write == had_write)
        return;
    if (need_read && !had_read) {
        fdBitSet(global_readfds, fd);
        nreadfds++;
    } else if (!need_read && had_read) {
        fdBitClear(global_readfds, fd);
        nreadfds--;
    }
    if (need_write && !had_write) {
        fdBitSet(global_writefds, fd);
        nwritefds++;
    } else if (!need_write && had_write) {
        fdBitClear(global_writefds, fd);
        nwritefds--;
    }
    if (!need_read && !need_write) {
        /* Whatever a pass under way saw of this descriptor belongs to what
         * it was until now (it may be closing, and its number be reused
         * before the pass reaches it). */
        fdBitClear(current_readfds, fd);
        fdBitClear(current_writefds, fd);
    }
#ifndef TENVO_SELECT_LOOP
    if (use_epoll)
        commEpollUpdate(fd, need_read, need_write);
#endif
}

/* Slow queue */

static void
commAddSlow(int fd)
{
    fd_entry *F = &fd_table[fd];
    if (F->slow_slot)
        return;
    tassert_or_return(n_slow_fds < Tenvo_MaxFD);
    if (n_slow_fds + 1 >= Tenvo_MaxFD)
        return;
    n_slow_fds++;
    slow_fds[n_slow_fds] = fd;
    F->slow_slot = n_slow_fds;
}

void
commRemoveSlow(int fd)
{
    fd_entry *F = &fd_table[fd];
    int slot = F->slow_slot;
    if (!slot)
        return;
    if (!slow_fds) {
        /* The loop is gone already (final shutdown): nothing to keep. */
        F->slow_slot = 0;
        return;
    }
    int lastfd = slow_fds[n_slow_fds];
    slow_fds[slot] = lastfd;
    fd_table[lastfd].slow_slot = slot;
    F->slow_slot = 0;
    n_slow_fds--;
}

static int
commGetSlowFd(void)
{
    if (!n_slow_fds)
        return -1;
    int i = (int)(random() % n_slow_fds) + 1;
    int fd = slow_fds[i];
    commRemoveSlow(fd);
    return fd;
}

/* Back-off */

static int
commDeferRead(int fd)
{
    fd_entry *F = &fd_table[fd];
    if (F->defer_check == nullptr)
        return 0;
    return F->defer_check(fd, F->defer_data);
}

void
commDeferFD(int fd)
{
    tassert_or_return(fd >= 0);
    fd_entry *F = &fd_table[fd];
    tassert(F->flags.open);
    if (F->flags.backoff)
        return;
    F->flags.backoff = 1;
    commUpdateEvents(fd);
}

void
commResumeFD(int fd)
{
    tassert_or_return(fd >= 0);
    fd_entry *F = &fd_table[fd];
    if (!F->flags.open) {
        debug(5, 1) ("commResumeFD: fd %d is closed. Ignoring\n", fd);
        F->flags.backoff = 0;
        return;
    }
    if (!F->flags.backoff)
        return;
    F->flags.backoff = 0;
    commUpdateEvents(fd);
}

/* Handler calls */

static void comm_select_incoming(void);

/* Counts a handler call made on select results or for a slow descriptor. */
static void
commCountHandled(void)
{
    if (++comm_select_handled > 30 && comm_select_handled > 4 * NHttpSockets) {
        comm_select_handled = 0;
        comm_select_incoming();
    }
}

static void
commCallReadHandler(int fd)
{
    fd_entry *F = &fd_table[fd];
    CommIoHandler *hdl = F->read_handler;
    void *hdl_data = F->read_data;
    debug(5, 8) ("comm_call_handlers(): Calling read handler on fd=%d\n", fd);
    F->read_handler = nullptr;
    F->read_data = nullptr;
    F->read_pending = COMM_PENDING_NORMAL;
    hdl(fd, hdl_data);
}

static void
comm_call_handlers(int fd, int read_event, int write_event, int counted)
{
    fd_entry *F = &fd_table[fd];
    debug(5, 8) ("comm_call_handlers(): got fd=%d read_event=%x write_event=%x F->read_handler=%p F->write_handler=%p\n",
        fd, (unsigned)read_event, (unsigned)write_event,
        reinterpret_cast<void *>(F->read_handler), reinterpret_cast<void *>(F->write_handler));
    /* Every caller reports some readiness, so a COMM_PENDING_NOW handler,
     * due on either, is due whatever the descriptor is ready for. */
    unsigned int ready = (read_event ? COMM_SELECT_READ : 0) | (write_event ? COMM_SELECT_WRITE : 0);
    /* A closing descriptor only finishes its close: whoever read from it
     * has been told it is gone, and a read handler set since is dropped
     * (kept, it would hold the read interest and wake every pass). */
    if (F->read_handler && F->flags.closing) {
        debug(5, 2) ("comm_call_handlers(): FD %d is closing: dropping its read handler\n", fd);
        F->read_handler = nullptr;
        F->read_data = nullptr;
        F->read_pending = COMM_PENDING_NORMAL;
        commUpdateEvents(fd);
    }
    if (F->read_handler) {
        int do_read = (commPendingEvents(F->read_pending, COMM_SELECT_READ) & ready) != 0;
        if (do_read) {
            switch (commDeferRead(fd)) {
            case 0:
                commCallReadHandler(fd);
                if (F->flags.open && !F->read_handler)
                    commUpdateEvents(fd);
                statCounter.select_fds++;
                if (counted)
                    commCountHandled();
                break;
            case 1:
                if (!F->flags.backoff) {
                    debug(5, 1) ("comm_call_handlers(): WARNING defer handler for fd=%d (desc=%s) does not call commDeferFD() - backing off manually\n",
                        fd, fdDescription(F));
                    commDeferFD(fd);
                }
                break;
            case -1:
                commAddSlow(fd);
                break;
            }
        }
    }
    if (F->write_handler) {
        int do_write = (commPendingEvents(F->write_pending, COMM_SELECT_WRITE) & ready) != 0;
        if (do_write) {
            CommIoHandler *hdl = F->write_handler;
            void *hdl_data = F->write_data;
            F->write_handler = nullptr;
            F->write_data = nullptr;
            F->write_pending = COMM_PENDING_NORMAL;
            hdl(fd, hdl_data);
            if (F->flags.open)
                commUpdateEvents(fd);
            statCounter.select_fds++;
            if (counted)
                commCountHandled();
        }
    }
}

/* The listening sockets' turn: their handlers run whatever their readiness. */
static void
comm_select_incoming(void)
{
    for (int i = 0; i < NHttpSockets; i++) {
        int fd = HttpSockets[i];
        if (fd < 0 || fd >= Tenvo_MaxFD)
            continue;
        if (!fd_table[fd].flags.open || fd_table[fd].flags.backoff)
            continue;
        comm_call_handlers(fd, COMM_EVENT_UNKNOWN, COMM_EVENT_UNKNOWN, 0);
    }
    int icp[2] = {theInIcpConnection, theOutIcpConnection};
    for (int i = 0; i < 2; i++) {
        int fd = icp[i];
        if (i == 1 && fd == theInIcpConnection)
            continue;
        if (fd < 0 || fd >= Tenvo_MaxFD)
            continue;
        if (!fd_table[fd].flags.open || fd_table[fd].flags.backoff)
            continue;
        comm_call_handlers(fd, COMM_EVENT_UNKNOWN, COMM_EVENT_UNKNOWN, 0);
    }
}

/* Timeouts */

static void
checkTimeouts(void)
{
    /* The delay pools refill once a second, before deferred reads are
     * reconsidered below. */
    delayPoolsUpdate(nullptr);
    for (int fd = 0; fd <= Biggest_FD; fd++) {
        fd_entry *F = &fd_table[fd];
        if (!F->flags.open)
            continue;
        /* a closing descriptor has no reader left to ask */
        if (F->flags.backoff && !F->flags.closing) {
            switch (commDeferRead(fd)) {
            case 0:
                commResumeFD(fd);
                break;
            case -1:
                commAddSlow(fd);
                break;
            default:
                break;
            }
        }
        if (!F->flags.open)
            continue;
        if (F->timeout == 0)
            continue;
        if (F->timeout > tenvo_curtime)
            continue;
        debug(5, 5) ("checkTimeouts: FD %d Expired\n", fd);
        if (F->flags.backoff && !F->flags.closing)
            commResumeFD(fd);
        if (F->timeout_handler) {
            CommIoHandler *callback = F->timeout_handler;
            debug(5, 5) ("checkTimeouts: FD %d: Call timeout handler\n", fd);
            F->timeout_handler = nullptr;
            callback(fd, F->timeout_data);
        } else {
            debug(5, 5) ("checkTimeouts: FD %d: Forcing comm_close()\n", fd);
            comm_close(fd);
        }
    }
}

/* The pass */

/* The statistics module creates the histogram; count once it exists. */
static void
commCountReady(int num)
{
    if (statCounter.select_fds_hist.bins)
        statHistCount(&statCounter.select_fds_hist, num);
}

/* A failed readiness call: a transient error is a normal pass. */
static int
commSelectFailed(void)
{
    int xerrno = errno;
    getCurrentTime();
    errno = xerrno;
    if (ignoreErrno(xerrno))
        return COMM_OK;
    debug(5, 1) ("comm_select: select failure: %s\n", xstrerror());
    return COMM_ERROR;
}

static int
comm_select_step_select(int msec)
{
    int maxfd = Biggest_FD + 1;
    /* Whole 64-bit units, as the kernel reads them. */
    size_t nwords = (size_t)((maxfd + 63) / 64) * 2;
    memcpy(current_readfds, global_readfds, nwords * sizeof(uint32_t));
    memcpy(current_writefds, global_writefds, nwords * sizeof(uint32_t));
    struct timeval poll_time;
    poll_time.tv_sec = msec / 1000;
    poll_time.tv_usec = (msec % 1000) * 1000;
    statCounter.syscalls.selects++;
    /*
     * No exception set: on Linux it reports TCP urgent data, and a peer's
     * single urgent byte would make every pass return at once.
     */
    int num = select(maxfd, reinterpret_cast<fd_set *>(current_readfds),
        reinterpret_cast<fd_set *>(current_writefds), nullptr, &poll_time);
    if (num < 0)
        return commSelectFailed();
    commCountReady(num);
    if (num == 0)
        return COMM_TIMEOUT;
    int nw = (maxfd + FD_MASK_BITS - 1) / FD_MASK_BITS;
    for (int j = 0; j < nw; j++) {
        uint32_t bits = current_readfds[j] | current_writefds[j];
        while (bits) {
            int k = __builtin_ctz(bits);
            bits &= bits - 1;
            int fd = j * FD_MASK_BITS + k;
            if (fd >= maxfd)
                break;
            /* A handler called before may have taken this one's bits away. */
            int r = fdBitIsSet(current_readfds, fd);
            int w = fdBitIsSet(current_writefds, fd);
            if (r || w) {
                comm_call_handlers(fd, r, w, 1);
                commHandlerReturned();
            }
        }
    }
    return COMM_OK;
}

#ifndef TENVO_SELECT_LOOP
static int
comm_select_step_epoll(int msec)
{
    commEpollFlush();
    /* The always-ready descriptors are ready now: no wait for them. */
    if (n_always)
        msec = 0;
    /* Events of this pass are stale for a descriptor whose interest drops
     * to none from here on. */
    epoll_pass++;
    statCounter.syscalls.selects++;
    int num = epoll_wait(epoll_fd, epoll_events, Tenvo_MaxFD, msec);
    if (num < 0)
        return commSelectFailed();
    /* Handlers may change the list: serve the descriptors on it now. */
    int total = num;
    for (int i = 1; i <= n_always; i++) {
        int fd = always_fds[i];
        struct epoll_event *ev = &epoll_events[total++];
        ev->events = EPOLLIN | EPOLLOUT;
        ev->data.u64 = ((uint64_t)epoll_state[fd].gen << 32) | (uint32_t)fd;
    }
    commCountReady(total);
    if (total == 0)
        return COMM_TIMEOUT;
    for (int i = 0; i < total; i++) {
        const struct epoll_event *ev = &epoll_events[i];
        int fd = (int)(ev->data.u64 & 0xffffffffu);
        uint32_t gen = (uint32_t)(ev->data.u64 >> 32);
        const epoll_fd_state *S = &epoll_state[fd];
        /* Its registration ended since: closed, or no longer of interest. */
        if (S->dropped_pass == epoll_pass || !S->want)
            continue;
        if (i >= num && S->gen != gen)
            continue;
        /* Hang-ups and errors count as both, as select reports them, and
         * only for the sides of interest, as select's results are. */
        uint32_t e = ev->events;
        int r = (e & (EPOLLIN | EPOLLERR | EPOLLHUP)) && fdBitIsSet(global_readfds, fd);
        int w = (e & (EPOLLOUT | EPOLLERR | EPOLLHUP)) && fdBitIsSet(global_writefds, fd);
        if (r || w) {
            comm_call_handlers(fd, r, w, 1);
            /*
             * A reply begun by this handler goes out now, not after every
             * other ready descriptor's handler: answers held to the end of
             * a busy pass would leave together, and clients answered
             * together come back together, keeping the passes busy.  A
             * handler may leave its writes to the end of the pass instead
             * (commLeaveWritesToPassEnd).
             */
            commHandlerReturned();
        }
    }
    return COMM_OK;
}
#endif

/* Whether some descriptor waits, backed off, with a read handler: it has
 * left the interest sets but the once-a-second check resumes it. */
static int
commAnyBackedOff(void)
{
    for (int fd = 0; fd <= Biggest_FD && fd < Tenvo_MaxFD; fd++) {
        const fd_entry *F = &fd_table[fd];
        if (F->flags.open && F->flags.backoff && F->read_handler)
            return 1;
    }
    return 0;
}

static int
comm_select_step(int msec)
{
    /* interest left to a connection's next owner that set no handler */
    commSyncHandedOver();
    if (nreadfds + nwritefds == 0) {
        /* Every listening socket deferred for want of descriptors and no
         * client left: nothing to wait for but the clock, and that is no
         * reason to shut down. */
        if (!shutting_down && commAnyBackedOff()) {
            if (msec > 0)
                poll(nullptr, 0, msec);
            return COMM_TIMEOUT;
        }
        tassert(shutting_down);
        return COMM_SHUTDOWN;
    }
#ifndef TENVO_SELECT_LOOP
    if (use_epoll)
        return comm_select_step_epoll(msec);
#endif
    return comm_select_step_select(msec);
}

static void
comm_select_slow(void)
{
    int fd;
    while ((fd = commGetSlowFd()) != -1) {
        fd_entry *F = &fd_table[fd];
        if (!F->read_handler || F->flags.closing)
            continue;
        commCallReadHandler(fd);
        comm_writes_to_pass_end = 0;
        if (F->flags.open && (!F->read_handler || F->flags.backoff)) {
            if (F->flags.backoff && commDeferRead(fd) != 1)
                F->flags.backoff = 0;
            commUpdateEvents(fd);
        }
        statCounter.select_fds++;
        commCountHandled();
    }
}

int
comm_select(int msec)
{
    double start = current_dtime;
    debug(5, 3) ("comm_select: timeout %d\n", msec);
    if (msec > MAX_POLL_TIME)
        msec = MAX_POLL_TIME;
    if (msec < 0)
        msec = 0;
    statCounter.select_loops++;
    storeDirCallback();
    if (last_timeout != tenvo_curtime) {
        last_timeout = tenvo_curtime;
        checkTimeouts();
    }
    /* Writes begun outside the loop are tried before it waits. */
    const int tried = commRunAllPendingWrites();
    /* Slow descriptors are served after the select step: do not wait for
     * them, including those the timeout check just queued; nor for a
     * write still to be tried. */
    if (n_slow_fds || commWritesPending())
        msec = 0;
    comm_select_handled = 0;
    /* The writes may have been all there was to wait for. */
    int rc = tried && nreadfds + nwritefds == 0 ? COMM_OK : comm_select_step(msec);
    comm_select_slow();
    /* Writes the handlers began, before the epoll set hears of them. */
    commRunAllPendingWrites();
    getCurrentTime();
    statCounter.select_time += (current_dtime - start);
    if (rc == COMM_TIMEOUT) {
        debug(5, 8) ("comm_select: time out\n");
    }
    return rc;
}

void
comm_select_status(StoreEntry *sentry)
{
    storeAppendPrintf(sentry, "\tIO loop method:                     %s\n", comm_select_method());
}
