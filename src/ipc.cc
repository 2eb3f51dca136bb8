/*
 * Starting child processes.  A child's standard input and output are
 * connected to descriptors the server drives through the select loop like
 * any other; the server never waits on a child, except for the short check
 * that the program could be run at all and the first datagram of a
 * datagram child.
 */
#include "ipc.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "comm.h"
#include "debug.h"
#include "fd.h"
#include "globals.h"
#include "tools.h"

int
ipcCloseAllFD(int prfd, int pwfd, int crfd, int cwfd)
{
    if (prfd >= 0)
        comm_close(prfd);
    if (prfd != pwfd && pwfd >= 0)
        comm_close(pwfd);
    if (crfd >= 0)
        comm_close(crfd);
    if (crfd != cwfd && cwfd >= 0)
        comm_close(cwfd);
    return -1;
}

/* Enters a descriptor the system just gave us in the table; -1 when its
 * number does not fit (it is closed then). */
static int
ipcRegister(int fd, unsigned int type, const char *note)
{
    if (fd < 0 || fdBeyondTable(fd, "ipcCreate"))
        return -1;
    fd_open(fd, type, note);
    return fd;
}

static void
ipcSetCloseOnExec(int fd)
{
    int flags = fcntl(fd, F_GETFD, 0);
    if (flags >= 0)
        fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

/* Reads the exec status the child sends when it could not run the
 * program: 0 when the program runs (the pipe closed on exec), else the
 * child's errno. */
static int
ipcExecStatus(int status_fd)
{
    int child_errno = 0;
    size_t got = 0;
    while (got < sizeof(child_errno)) {
        ssize_t n = read(status_fd, reinterpret_cast<char *>(&child_errno) + got, sizeof(child_errno) - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    return got == sizeof(child_errno) ? (child_errno ? child_errno : ENOEXEC) : 0;
}

/* Waits for the first datagram of a datagram child, at most the hello
 * timeout: 1 when it came (or the channel failed), 0 when it did not. */
static int
ipcAwaitHello(int fd)
{
    struct timeval start;
    gettimeofday(&start, nullptr);
    for (;;) {
        struct timeval now;
        gettimeofday(&now, nullptr);
        long spent = (now.tv_sec - start.tv_sec) * 1000L + (now.tv_usec - start.tv_usec) / 1000L;
        long left = IPC_DGRAM_HELLO_TIMEOUT * 1000L - spent;
        if (left <= 0)
            return 0;
        struct pollfd pfd;
        pfd.fd = fd;
        pfd.events = POLLIN;
        pfd.revents = 0;
        int n = poll(&pfd, 1, (int)left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            return 0;
        char hello[9];
        if (n < 0 || recv(fd, hello, sizeof(hello), 0) < 0)
            debug(50, 1) ("ipcCreate: recv() failed\n");
        return 1;
    }
}

pid_t
ipcCreate(int type, const char *prog, const char *const args[], const char *name, int *rfd, int *wfd)
{
    int prfd = -1;
    int pwfd = -1;
    int crfd = -1;
    int cwfd = -1;
    if (rfd)
        *rfd = -1;
    if (wfd)
        *wfd = -1;
    if (type == IPC_STREAM || type == IPC_FIFO) {
        int p2c[2];
        int c2p[2];
        if (pipe(p2c) < 0) {
            debug(50, 0) ("ipcCreate: pipe: %s\n", xstrerror());
            return -1;
        }
        if (pipe(c2p) < 0) {
            debug(50, 0) ("ipcCreate: pipe: %s\n", xstrerror());
            close(p2c[0]);
            close(p2c[1]);
            return -1;
        }
        prfd = ipcRegister(c2p[0], FD_PIPE, "IPC FIFO Parent Read");
        cwfd = ipcRegister(c2p[1], FD_PIPE, "IPC FIFO Child Write");
        crfd = ipcRegister(p2c[0], FD_PIPE, "IPC FIFO Child Read");
        pwfd = ipcRegister(p2c[1], FD_PIPE, "IPC FIFO Parent Write");
    } else if (type == IPC_DGRAM) {
        /* A connected pair: what one end sends, only the other receives. */
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) < 0) {
            debug(50, 0) ("ipcCreate: socketpair: %s\n", xstrerror());
            return -1;
        }
        prfd = pwfd = ipcRegister(sv[0], FD_SOCKET, name);
        crfd = cwfd = ipcRegister(sv[1], FD_SOCKET, name);
    } else {
        debug(54, 0) ("ipcCreate: unknown IPC type %d\n", type);
        return -1;
    }
    if (crfd < 0 || cwfd < 0) {
        debug(54, 0) ("ipcCreate: Failed to create child FD.\n");
        return ipcCloseAllFD(prfd, pwfd, crfd, cwfd);
    }
    if (prfd < 0 || pwfd < 0) {
        debug(54, 0) ("ipcCreate: Failed to create server FD.\n");
        return ipcCloseAllFD(prfd, pwfd, crfd, cwfd);
    }
    debug(54, 3) ("ipcCreate: prfd FD %d\n", prfd);
    debug(54, 3) ("ipcCreate: pwfd FD %d\n", pwfd);
    debug(54, 3) ("ipcCreate: crfd FD %d\n", crfd);
    debug(54, 3) ("ipcCreate: cwfd FD %d\n", cwfd);
    /* The child must not hold the log nor the server's ends: a child
     * holding the server's write end would never see its input end. */
    if (debug_log && fileno(debug_log) > STDERR_FILENO)
        ipcSetCloseOnExec(fileno(debug_log));
    commSetCloseOnExec(prfd);
    if (pwfd != prfd)
        commSetCloseOnExec(pwfd);
    /* The child reports here why it could not run the program; a run
     * program closes the pipe by exec. */
    int status_pipe[2];
    if (pipe2(status_pipe, O_CLOEXEC) < 0) {
        debug(50, 0) ("ipcCreate: pipe: %s\n", xstrerror());
        return ipcCloseAllFD(prfd, pwfd, crfd, cwfd);
    }
    if (type == IPC_DGRAM && Config.debug_options)
        setenv("TENVO_DEBUG", Config.debug_options, 1);
    int log_fd = (type == IPC_DGRAM && debug_log) ? fileno(debug_log) : -1;
    fflush(nullptr);
    pid_t pid = fork();
    int fork_errno = errno;
    if (pid == 0) {
        /* The child: only calls that are safe between fork and exec. */
        signal(SIGINT, SIG_IGN);
        signal(SIGTERM, SIG_IGN);
        /* Copies above the standard numbers first, so that no end is
         * overwritten by another one's dup2. */
        int in = fcntl(crfd, F_DUPFD, STDERR_FILENO + 1);
        int out = fcntl(cwfd, F_DUPFD, STDERR_FILENO + 1);
        int err = log_fd >= 0 ? fcntl(log_fd, F_DUPFD, STDERR_FILENO + 1) : -1;
        if (in < 0 || out < 0 || dup2(in, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0) {
            int e = errno;
            ssize_t w = write(status_pipe[1], &e, sizeof(e));
            (void)w;
            _exit(1);
        }
        if (err >= 0)
            dup2(err, STDERR_FILENO);
        close(in);
        close(out);
        if (err >= 0)
            close(err);
        if (crfd > STDERR_FILENO)
            close(crfd);
        if (cwfd > STDERR_FILENO && cwfd != crfd)
            close(cwfd);
        execvp(prog, const_cast<char *const *>(args));
        int e = errno;
        ssize_t w = write(status_pipe[1], &e, sizeof(e));
        (void)w;
        _exit(1);
    }
    close(status_pipe[1]);
    int spawn_errno = pid < 0 ? fork_errno : ipcExecStatus(status_pipe[0]);
    close(status_pipe[0]);
    if (spawn_errno) {
        if (pid > 0)
            waitpid(pid, nullptr, 0);
        errno = spawn_errno;
        debug(50, 1) ("ipcCreate: spawnvp: failed to create child %s\n", prog);
        debug(50, 1) ("error: %s\n", xstrerror());
        return ipcCloseAllFD(prfd, pwfd, crfd, cwfd);
    }
    /* The child has its own copies of its ends. */
    comm_close(crfd);
    if (cwfd != crfd)
        comm_close(cwfd);
    crfd = cwfd = -1;
    if (type == IPC_DGRAM && !ipcAwaitHello(prfd)) {
        /* A pinger that cannot start must not hold up the server. */
        debug(50, 1) ("ipcCreate: %s sent nothing within %d seconds; going on without it\n", name, IPC_DGRAM_HELLO_TIMEOUT);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return ipcCloseAllFD(prfd, pwfd, -1, -1);
    }
    commSetTimeout(prfd, -1, nullptr, nullptr);
    commSetNonBlocking(prfd);
    if (pwfd != prfd)
        commSetNonBlocking(pwfd);
    if (rfd)
        *rfd = prfd;
    if (wfd)
        *wfd = pwfd;
    fd_table[prfd].flags.ipc = 1;
    fd_table[pwfd].flags.ipc = 1;
    if (Config.sleep_after_fork > 0)
        xusleep((unsigned int)Config.sleep_after_fork);
    return pid;
}
