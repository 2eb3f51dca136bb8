/*
 * Server side of the unlink helper.  Every request sent is remembered in
 * order with the file it names; each answer line completes the oldest, so
 * a file number is only given back once its file is really gone.  Answers
 * are read whenever they arrive, by a read handler on the answer pipe.
 */
#include "unlinkd.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <sys/stat.h>
#include <unistd.h>

#include "comm.h"
#include "debug.h"
#include "fd.h"
#include "globals.h"
#include "ipc.h"
#include "stat.h"
#include "tools.h"

namespace {

struct UnlinkRequest {
    UNLINKDCB *done;
    int dirn;
    int filn;
};

int unlinkd_wfd = -1;
int unlinkd_rfd = -1;
int queuelen = 0;
std::deque<UnlinkRequest> pending;
/* The read handler waits for answers only while some are due, so that an
 * idle helper does not keep a shutting-down loop alive. */
bool answers_armed = false;

void unlinkdReadAnswers(int fd, void *data);

void
completeOne(void)
{
    queuelen--;
    tassert(queuelen >= 0);
    if (pending.empty())
        return;
    UnlinkRequest r = pending.front();
    pending.pop_front();
    if (r.done)
        r.done(r.dirn, r.filn);
}

/* Gives back every number still waiting: nobody will answer for them. */
void
releaseAll(void)
{
    while (!pending.empty()) {
        UnlinkRequest r = pending.front();
        pending.pop_front();
        if (r.done)
            r.done(r.dirn, r.filn);
    }
    queuelen = 0;
}

void
closePipes(void)
{
    if (unlinkd_wfd > -1) {
        debug(2, 1) ("Closing unlinkd pipe on FD %d\n", unlinkd_wfd);
        comm_close(unlinkd_wfd);
        if (unlinkd_wfd != unlinkd_rfd && unlinkd_rfd > -1)
            comm_close(unlinkd_rfd);
    }
    unlinkd_wfd = -1;
    unlinkd_rfd = -1;
    answers_armed = false;
}

/* Reads what the helper has answered; 0 when it has gone away. */
int
readAnswers(void)
{
    char rbuf[512];
    ssize_t n = read(unlinkd_rfd, rbuf, sizeof(rbuf) - 1);
    if (n > 0) {
        for (ssize_t i = 0; i < n; i++) {
            if (rbuf[i] == '\n')
                completeOne();
        }
        return 1;
    }
    if (n < 0 && ignoreErrno(errno))
        return 1;
    return 0;
}

void
helperGone(void)
{
    debug(2, 1) ("unlinkd exited; removing files directly\n");
    closePipes();
    releaseAll();
}

void
armAnswers(void)
{
    if (answers_armed || unlinkd_rfd < 0 || queuelen <= 0)
        return;
    answers_armed = true;
    commSetSelect(unlinkd_rfd, COMM_SELECT_READ, unlinkdReadAnswers, nullptr, 0);
}

void
unlinkdReadAnswers(int fd, void *)
{
    answers_armed = false;
    if (fd != unlinkd_rfd)
        return;
    if (!readAnswers()) {
        helperGone();
        return;
    }
    armAnswers();
}

void
removeDirectly(const char *path, UNLINKDCB *done, int dirn, int filn)
{
    safeunlink(path, 0);
    if (done)
        done(dirn, filn);
}

} // namespace

int
unlinkdQueueLength(void)
{
    return queuelen;
}

void
unlinkdUnlinkFile(const char *path, UNLINKDCB *done, int dirn, int filn)
{
    if (unlinkd_wfd < 0) {
        debug_trap("unlinkdUnlink: unlinkd_wfd < 0");
        removeDirectly(path, done, dirn, filn);
        return;
    }
    if (queuelen >= 20)
        xusleep(10000);
    if (queuelen > 0 && !readAnswers()) {
        helperGone();
        removeDirectly(path, done, dirn, filn);
        return;
    }
    char buf[1024];
    size_t l = strlen(path);
    if (l >= sizeof(buf) - 1) {
        /* longer than any swap file path: not a line the helper could take */
        removeDirectly(path, done, dirn, filn);
        return;
    }
    memcpy(buf, path, l);
    buf[l++] = '\n';
    ssize_t x = write(unlinkd_wfd, buf, l);
    if (x < 0) {
        debug(2, 1) ("unlinkdUnlink: write FD %d failed: %s\n", unlinkd_wfd, xstrerror());
        removeDirectly(path, done, dirn, filn);
        return;
    } else if ((size_t)x != l) {
        debug(2, 1) ("unlinkdUnlink: FD %d only wrote %d of %d bytes\n", unlinkd_wfd, (int)x, (int)l);
        removeDirectly(path, done, dirn, filn);
        return;
    }
    statCounter.unlink.requests++;
    statCounter.syscalls.disk.unlinks++;
    queuelen++;
    pending.push_back(UnlinkRequest{done, dirn, filn});
    armAnswers();
}

void
unlinkdUnlink(const char *path)
{
    unlinkdUnlinkFile(path, nullptr, -1, -1);
}

void
unlinkdClose(void)
{
    if (unlinkd_wfd < 0)
        return;
    closePipes();
    releaseAll();
}

void
unlinkdInit(void)
{
    const char *args[2];
    args[0] = "(unlinkd)";
    args[1] = nullptr;
    pid_t pid = ipcCreate(IPC_FIFO, Config.unlinkd_program, args, "unlinkd", &unlinkd_rfd, &unlinkd_wfd);
    if (pid < 0)
        fatal("Failed to create unlinkd subprocess");
    xusleep(250000);
    fd_note(unlinkd_wfd, "tenvo -> unlinkd");
    fd_note(unlinkd_rfd, "unlinkd -> tenvo");
    commSetTimeout(unlinkd_rfd, -1, nullptr, nullptr);
    commSetTimeout(unlinkd_wfd, -1, nullptr, nullptr);
    tassert(fd_table[unlinkd_rfd].flags.nonblocking);
    /* a full pipe then waits instead of losing a request */
    struct stat sb;
    if (fstat(unlinkd_wfd, &sb) == 0 && S_ISFIFO(sb.st_mode))
        commUnsetNonBlocking(unlinkd_wfd);
    debug(2, 1) ("Unlinkd pipe opened on FD %d\n", unlinkd_wfd);
}
