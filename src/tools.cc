/*
 * Ends the process on fatal errors and fatal signals, and supplies general services: resource
 * figures, the clock, size counters, the pid file, host name and port, word parsing and loading of
 * the hosts file. fatal, fatal_dump and death each release the listening sockets and finish in
 * abort, except that fatal exits with 1 during a shutdown; they differ in when the store journals
 * are written. The debug toggle runs in two steps: the signal handler sets a flag, and
 * debugToggleCheck acts on it later from ordinary code. Several functions return pointers to
 * static buffers or configuration text, which callers must not free.
 */
#include "tools.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "MemBuf.h"
#include "Packer.h"
#include "debug.h"
#include "fqdncache.h"
#include "globals.h"
#include "ipcache.h"
#include "list.h"
#include "stat.h"
#include "store_dir.h"
#include "util.h"

/* Reporting a fatal message, shared by fatal and fatal_dump. */
static void
fatal_common(const char *message)
{
    // The message goes in as an argument, not as the format, so a percent sign in it is printed as
    // it stands.
    syslog(LOG_ALERT, "%s", message);
    FILE *log = debug_log ? debug_log : stderr;
    fprintf(log, "FATAL: %s\n", message);
    // The second copy is skipped when log already is stderr, or the message would appear there
    // twice.
    if (opt_debug_stderr > 0 && log != stderr)
        fprintf(stderr, "FATAL: %s\n", message);
    fprintf(log, "Tenvo Cache (Version %s): Terminated abnormally.\n", version_string);
    fflush(log);
    if (!shutting_down)
        PrintRusage();
}

// Called by fatal after the message is logged and before the process ends. A hook that returns
// does not stop the exit.
void (*fatal_test_hook)(const char *message) = nullptr;

void
fatal(const char *message)
{
    // The ports are given up before the journals are written, so they are not held for as long as
    // that takes.
    releaseServerSockets();
    /* Journals written while directories still rebuild would lose entries. */
    if (!store_dirs_rebuilding)
        storeDirWriteCleanLogs(0);
    fatal_common(message);
    if (fatal_test_hook)
        fatal_test_hook(message);
    // exit runs the registered exit handlers and flushes stdio; abort raises SIGABRT, which can
    // leave a core file.
    if (shutting_down)
        exit(1);
    abort();
}

void
fatalf(const char *fmt, ...)
{
    // A message longer than 5119 bytes is cut; vsnprintf still terminates it.
    char buf[5120];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    fatal(buf);
}

void
fatal_dump(const char *message)
{
    /* An allocation failing on the way out must not come back here. */
    failure_notify = nullptr;
    releaseServerSockets();
    if (message)
        fatal_common(message);
    // debug_trap comes here with opt_catch_signals off, so on that path no journals are written.
    if (opt_catch_signals)
        storeDirWriteCleanLogs(0);
    abort();
}

void
debug_trap(const char *message)
{
    // With signals not caught, a reported problem ends the process here. Otherwise this returns
    // after the warning, so the caller still has to handle its error, as writePidFile does.
    if (!opt_catch_signals)
        fatal_dump(message);
    _db_print("WARNING: %s\n", message);
}

void
releaseServerSockets(void)
{
    // A negative number marks a socket that is not open. The numbers stay in the variables after
    // the close, which suits callers that are ending the process.
    for (int i = 0; i < NHttpSockets; i++) {
        if (HttpSockets[i] >= 0)
            close(HttpSockets[i]);
    }
    if (theInIcpConnection >= 0)
        close(theInIcpConnection);
    // One socket may serve both directions; the comparison keeps it from being closed twice.
    if (theOutIcpConnection >= 0 && theOutIcpConnection != theInIcpConnection)
        close(theOutIcpConnection);
}

static double
rusage_cputime(const struct rusage *r)
{
    // System and user time together: 2 s 250000 us of user time and 0 s 500000 us of system time
    // give 2.75.
    return (double)r->ru_stime.tv_sec + (double)r->ru_utime.tv_sec +
        (double)r->ru_stime.tv_usec / 1000000.0 + (double)r->ru_utime.tv_usec / 1000000.0;
}

/* ru_maxrss is already in kilobytes on Linux. */
static int
rusage_maxrss(const struct rusage *r)
{
    return (int)r->ru_maxrss;
}

static int
rusage_pagefaults(const struct rusage *r)
{
    // Major faults are the ones that needed disk input; minor ones are not counted.
    return (int)r->ru_majflt;
}

int
tenvo_getrusage(struct rusage *r)
{
    return getrusage(RUSAGE_SELF, r);
}

int
statfs(const char *path, tenvo_statfs_t *sfs)
{
    struct statvfs v;
    if (statvfs(path, &v) != 0)
        return -1;
    // statvfs counts f_blocks in units of f_frsize, so that is the block size handed on, with
    // f_bsize as the fallback when it is zero. A fragment size of 4096 and 1000 blocks mean
    // 4096000 bytes.
    sfs->f_bsize = v.f_frsize ? v.f_frsize : v.f_bsize;
    sfs->f_blocks = v.f_blocks;
    // The blocks open to unprivileged users, which can be fewer than the free ones.
    sfs->f_bavail = v.f_bavail;
    sfs->f_files = v.f_files;
    sfs->f_ffree = v.f_ffree;
    return 0;
}

void
setServerPriority(void)
{
    /* No class for foreground servers here; the priority stays as given. */
}

void
PrintRusage(void)
{
    struct rusage rusage;
    // Cleared first because the result of tenvo_getrusage is not checked: if it fails, the report
    // shows zeros instead of stack contents.
    memset(&rusage, 0, sizeof(rusage));
    tenvo_getrusage(&rusage);
    FILE *log = debug_log ? debug_log : stderr;
    fprintf(log, "CPU Usage: %.3f seconds = %.3f user + %.3f sys\n", rusage_cputime(&rusage),
        (double)rusage.ru_utime.tv_sec + (double)rusage.ru_utime.tv_usec / 1000000.0,
        (double)rusage.ru_stime.tv_sec + (double)rusage.ru_stime.tv_usec / 1000000.0);
    fprintf(log, "Maximum Resident Size: %d KB\n", rusage_maxrss(&rusage));
    fprintf(log, "Page faults with physical i/o: %d\n", rusage_pagefaults(&rusage));
}

time_t
getCurrentTime(void)
{
    // The three clock globals are set from one reading, so they agree with each other. Code that
    // reads them sees the time of the latest call here, not the present moment.
    gettimeofday(&current_time, nullptr);
    current_dtime = (double)current_time.tv_sec + (double)current_time.tv_usec / 1000000.0;
    return tenvo_curtime = current_time.tv_sec;
}

int
percent(int64_t a, int64_t b)
{
    // Adding 0.5 before the cut to int rounds to the nearest whole: 2 of 3 is 66.67, then 67.17,
    // then 67. A zero b gives 0.
    return b ? (int)(100.0 * a / b + 0.5) : 0;
}

double
dpercent(double a, double b)
{
    return b ? (100.0 * a / b) : 0.0;
}

void
kb_incr(kb_t *k, size_t v)
{
    /* Unsigned arithmetic; the kilobyte count continues from 0 once it
     * passes 2147483647 instead of going negative. */
    uint64_t bytes = (uint64_t)k->bytes + v;
    // Whole kilobytes carry over and bytes keeps a remainder of 0 to 1023: with 1000 held and 100
    // added, 1100 >> 10 adds 1 to kb and 1100 & 0x3FF leaves 76.
    uint64_t kb = (uint64_t)k->kb + (bytes >> 10);
    k->bytes = (int64_t)(bytes & 0x3FF);
    k->kb = (int64_t)(kb & 0x7FFFFFFFu);
}

void
gb_flush(gb_t *g)
{
    // Moves whole units of 2^30 out of bytes without changing the total: 1073741829 bytes become 1
    // more in gb and 5 left. The shift has to come before the mask, which discards what the shift
    // reads.
    g->gb += (g->bytes >> 30);
    g->bytes &= (1 << 30) - 1;
}

double
gb_to_double(const gb_t *g)
{
    return ((double)g->gb) * ((double)(1 << 30)) + ((double)g->bytes);
}

const char *
gb_to_str(const gb_t *g)
{
    /* Five buffers in turn, so one expression may hold up to five results. */
    static char bufs[5][32];
    static int i = 0;
    char *buf = bufs[i];
    i = (i + 1) % 5;
    double value = gb_to_double(g);
    // The printed units are decimal although gb counts units of 2^30, so a gb of 1 with no bytes
    // prints as "1.07 GB". Small values stay in megabytes, and zero gives "0.00 MB".
    if (value < 1e9)
        snprintf(buf, 32, "%.2f MB", value / 1e6);
    else if (value < 1e12)
        snprintf(buf, 32, "%.2f GB", value / 1e9);
    else
        snprintf(buf, 32, "%.2f TB", value / 1e12);
    return buf;
}

/* Signals */

/* The debug toggle asked for by the second user signal, acted on by debugToggleCheck. */
static volatile sig_atomic_t debug_toggle_pending = 0;
/* Whether full debugging is on through the toggle. */
static int debug_toggle_state = 0;

void
sigusr2_handle(int sig)
{
    (void)sig;
    /* Reopening the log here could meet stdio or malloc half-way; defer. */
    debug_toggle_pending = 1;
}

void
debugToggleCheck(void)
{
    if (!debug_toggle_pending)
        return;
    // Cleared before the log is reopened, so a signal that arrives during _db_init is kept for the
    // next check. Two signals before one check count as a single toggle.
    debug_toggle_pending = 0;
    debug_toggle_state = !debug_toggle_state;
    if (debug_toggle_state)
        _db_init(Config.cache_log, "ALL,10");
    else
        _db_init(Config.cache_log, Config.debug_options);
}

void
sig_child(int sig)
{
    (void)sig;
    // waitpid may change errno, and the interrupted code may be about to read it.
    int saved_errno = errno;
    int status;
    // Several children ending close together can raise just one signal, so the loop collects until
    // none is waiting. WNOHANG makes waitpid return 0 instead of blocking while other children
    // still run.
    while (waitpid(-1, &status, WNOHANG) > 0)
        ;
    errno = saved_errno;
}

void
tenvo_signal(int sig, SIGHDLR *func, int flags)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = func;
    sa.sa_flags = flags;
    // No further signals are blocked while the handler runs, beyond what the flags and the signal
    // itself imply.
    sigemptyset(&sa.sa_mask);
    // A failure is logged but not returned, so the caller goes on with the earlier handler in
    // place.
    if (sigaction(sig, &sa, nullptr) < 0) {
        debug(50, 0) ("sigaction: sig=%d func=%p: %s\n", sig, reinterpret_cast<void *>(func), xstrerror());
    }
}

/* The process ends here, so stdio and allocation are acceptable. */
void
death(int sig)
{
    FILE *log = debug_log ? debug_log : stderr;
    if (sig == SIGSEGV)
        fprintf(log, "FATAL: Received Segment Violation...dying.\n");
    else if (sig == SIGBUS)
        fprintf(log, "FATAL: Received Bus Error...dying.\n");
    else
        fprintf(log, "FATAL: Received signal %d...dying.\n", sig);
    // With the default actions back, another fault in the steps below ends the process instead of
    // entering this handler again.
    signal(SIGSEGV, SIG_DFL);
    signal(SIGBUS, SIG_DFL);
    signal(sig, SIG_DFL);
    releaseServerSockets();
    /* No clean journal here: the index in memory may be what broke, and the
     * journal on disk stays valid for the rebuild at the next start. */
    PrintRusage();
    dumpMallocStats();
    if (Config.cache_mgr)
        mail_warranty();
    else
        puts(dead_msg());
    abort();
}

const char *
dead_msg(void)
{
    // One static buffer, rewritten by each call. mail_warranty depends on its layout: one line,
    // then an empty one, then the rest.
    static char msg[1024];
    snprintf(msg, sizeof(msg),
        "%s (version %s) has stopped.\n"
        "\n"
        "%s %s met a fatal error and could not continue.\n"
        "If a core file was written (look in the cache directory too),\n"
        "please open it with a debugger, print the stack back-trace and\n"
        "send it to the maintainers of this installation.\n"
        "\n"
        "Thank you.\n",
        appname, version_string, appname, version_string);
    return msg;
}

void
mail_warranty(void)
{
    /* Both come from the administrator's configuration; nothing else enters the command. */
    if (!Config.mail_program || !Config.cache_mgr)
        return;
    // mkstemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char filename[] = "/tmp/tenvo-XXXXXX";
    int fd = mkstemp(filename);
    if (fd < 0)
        return;
    FILE *fp = fdopen(fd, "w");
    if (fp == nullptr) {
        // fp would have taken over fd; without it the descriptor must be closed by hand. On the
        // normal path fclose closes both.
        close(fd);
        unlink(filename);
        return;
    }
    if (Config.mail_from)
        fprintf(fp, "From: %s\n", Config.mail_from);
    else
        fprintf(fp, "From: %s@%s\n", appname, uniqueHostname());
    fprintf(fp, "To: %s\n", Config.cache_mgr);
    // The first line of dead_msg becomes the subject, its empty second line ends the mail headers,
    // and what follows is the body.
    fprintf(fp, "Subject: %s\n", dead_msg());
    // Closing flushes the text to disk before the shell command reads the file by name.
    fclose(fp);
    char command[1024];
    snprintf(command, sizeof(command), "%s %s < %s", Config.mail_program, Config.cache_mgr, filename);
    /* the process is dying; there is nobody left to tell about a failed mail */
    (void)system(command);
    // system has waited for the command, so the file is no longer needed as its input.
    unlink(filename);
}

/* Nothing to do on this platform. */
void
dumpMallocStats(void)
{
}

/* Core dumps need no re-enabling here: the process never changes its user. */
void
enableCoredumps(void)
{
}

/* The privilege hooks: the process never changes its user or capabilities. */
void
leave_suid(void)
{
}

void
enter_suid(void)
{
}

void
no_suid(void)
{
}

void
keepCapabilities(void)
{
}

/* PID file */

static bool
pidFileUnset(void)
{
    // A null name and the exact word "none" both mean no pid file. writePidFile then does nothing,
    // while readPidFile ends the process.
    return Config.pid_filename == nullptr || strcmp(Config.pid_filename, "none") == 0;
}

void
writePidFile(void)
{
    if (pidFileUnset())
        return;
    const char *f = Config.pid_filename;
    /* Plain system calls until the disk layer's file_open/file_close exist. */
    enter_suid();
    // The mask applies to the whole process, so it is put back straight after the open. 022 leaves
    // the 0644 below intact.
    mode_t old_umask = umask(022);
    // O_TRUNC removes an older, longer number that would otherwise leave digits behind the new
    // one.
    int fd = open(f, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Saved because umask and leave_suid run between the open and the report of its error.
    int open_errno = errno;
    umask(old_umask);
    leave_suid();
    if (fd < 0) {
        errno = open_errno;
        debug(50, 0) ("%s: %s\n", f, xstrerror());
        debug_trap("Could not write pid file");
        return;
    }
    char buf[32];
    int len = snprintf(buf, sizeof(buf), "%d\n", (int)getpid());
    // A short write counts as a failure too; the file is then left as it is.
    if (write(fd, buf, (size_t)len) != len) {
        debug(50, 0) ("%s: %s\n", f, xstrerror());
        debug_trap("Could not write pid file");
    }
    close(fd);
}

pid_t
readPidFile(void)
{
    // Returns the number in the file, 0 when the file holds none, and -1 when it does not exist;
    // other errors end the process. kill takes 0 and -1 as groups of processes, so a caller must
    // check the result before signalling.
    if (pidFileUnset()) {
        fprintf(stderr, "%s: ERROR: No pid file name defined\n", appname);
        exit(1);
    }
    const char *f = Config.pid_filename;
    char *chroot_f = nullptr;
    if (Config.chroot && geteuid() == 0) {
        // The 2 extra bytes are for the slash and the terminator: "/jail" and "run.pid" need 5 + 7
        // + 2 = 14.
        size_t len = strlen(Config.chroot) + strlen(f) + 2;
        chroot_f = static_cast<char *>(xmalloc(len));
        snprintf(chroot_f, len, "%s/%s", Config.chroot, f);
        f = chroot_f;
    }
    pid_t pid = -1;
    FILE *pid_fp = fopen(f, "r");
    if (pid_fp != nullptr) {
        int i;
        pid = 0;
        if (fscanf(pid_fp, "%d", &i) == 1)
            pid = (pid_t)i;
        fclose(pid_fp);
    } else if (errno != ENOENT) {
        fprintf(stderr, "%s: ERROR: Could not read pid file\n", appname);
        fprintf(stderr, "\t%s: %s\n", f, xstrerror());
        exit(1);
    }
    xfree(chroot_f);
    return pid;
}

/* Host name and port */

#define TENVO_HOSTNAMELEN 256

/* The address our name is looked up from: the first port's, when specific. */
static struct in_addr
myListenAddress(void)
{
    struct in_addr sa;
    sa.s_addr = INADDR_ANY;
    if (Config.http_port)
        sa = Config.http_port->s.sin_addr;
    // The https port is consulted when there is no http port or that one listens on every address.
    // INADDR_ANY as the result means that neither names an address.
    if (sa.s_addr == INADDR_ANY && Config.https_port)
        sa = Config.https_port->s.sin_addr;
    return sa;
}

const char *
getMyHostname(void)
{
    static char host[TENVO_HOSTNAMELEN];
    static int present = 0;
    // Tested before the remembered name, so a configured name takes effect even after a lookup has
    // succeeded.
    if (Config.visible_hostname != nullptr)
        return Config.visible_hostname;
    if (present)
        return host;
    host[0] = '\0';
    struct in_addr sa = myListenAddress();
    if (sa.s_addr != INADDR_ANY) {
        const struct hostent *h = gethostbyaddr(reinterpret_cast<const char *>(&sa), sizeof(sa), AF_INET);
        if (h != nullptr && h->h_name != nullptr) {
            xstrncpy(host, h->h_name, TENVO_HOSTNAMELEN);
            debug(50, 4) ("getMyHostname: resolved %s to '%s'\n", inet_ntoa(sa), host);
            present = 1;
            // A name without a dot is not taken as fully qualified, so the search goes on with the
            // system's own host name.
            if (strchr(host, '.'))
                return host;
        }
        debug(50, 1) ("WARNING: failed to resolve %s to a fully qualified hostname\n", inet_ntoa(sa));
    }
    if (gethostname(host, TENVO_HOSTNAMELEN) < 0) {
        debug(50, 1) ("WARNING: gethostname failed: %s\n", xstrerror());
    } else {
        /* a truncated name need not be terminated */
        host[TENVO_HOSTNAMELEN - 1] = '\0';
        const struct hostent *h = gethostbyname(host);
        if (h == nullptr || h->h_name == nullptr) {
            debug(50, 1) ("WARNING: gethostbyname failed for %s\n", host);
        } else {
            debug(50, 6) ("getMyHostname: '%s' resolved into '%s'\n", host, h->h_name);
            xstrncpy(host, h->h_name, TENVO_HOSTNAMELEN);
            present = 1;
            if (strchr(host, '.'))
                return host;
        }
    }
    // Reached when neither lookup gave a dotted name. With opt_send_signal at -1 that is fatal;
    // with another value this call yields "localhost".
    if (opt_send_signal == -1)
        fatal("Could not determine fully qualified hostname.  Please set 'visible_hostname'\n");
    return "localhost";
}

const char *
uniqueHostname(void)
{
    return Config.unique_hostname ? Config.unique_hostname : getMyHostname();
}

unsigned short
getMyPort(void)
{
    // Ports are stored in network byte order, hence ntohs. The http port wins over the https one,
    // and having neither is fatal.
    if (Config.http_port)
        return ntohs(Config.http_port->s.sin_port);
    if (Config.https_port)
        return ntohs(Config.https_port->s.sin_port);
    fatal("No port defined");
}

/* Numbers */

double
doubleAverage(double cur, double newD, int N, int max)
{
    // N counts the new sample as well. Capping it at max keeps the weight of a new sample from
    // falling below 1/max, so old samples fade.
    if (N > max)
        N = max;
    /* no samples yet counts as one, rather than dividing by zero */
    if (N < 1)
        N = 1;
    // With cur 10, newD 20, N 5 and max 3, N becomes 3 and the result is (10 * 2 + 20) / 3, about
    // 13.33.
    return (cur * (N - 1.0) + newD) / N;
}

int
intAverage(int cur, int newI, int n, int max)
{
    if (n > max)
        n = max;
    if (n < 1)
        n = 1;
    // Integer division drops the fraction, so a small change may not move the average: cur 10,
    // newI 11 and n 5 give 51 / 5 = 10.
    return (cur * (n - 1) + newI) / n;
}

int
isPowTen(int n)
{
    if (n < 1)
        return 0;
    // A power of ten has a whole logarithm: 1 gives 0 and counts, 50 gives about 1.7 and does not.
    // Values below 1 are turned away first, as they have no logarithm.
    double x = log10((double)n);
    return x == floor(x) ? 1 : 0;
}

struct in_addr
inaddrFromHostent(const struct hostent *hp)
{
    struct in_addr s;
    // The entry must hold at least one IPv4 address. Copying bytes avoids reading a 32-bit value
    // through a char pointer that need not be aligned.
    memcpy(&s.s_addr, hp->h_addr_list[0], sizeof(s.s_addr));
    return s;
}

/* Files */

void
safeunlink(const char *path, int quiet)
{
    // Counts attempts, failed ones included; quiet silences the message and nothing else.
    statCounter.syscalls.disk.unlinks++;
    if (unlink(path) < 0 && !quiet) {
        debug(50, 1) ("safeunlink: Couldn't delete %s: %s\n", path, xstrerror());
    }
}

int
xrename(const char *from, const char *to)
{
    return renameReplacing("xrename", from, to);
}

void
setUmask(mode_t mask)
{
    // The mask in force before the first call; -1 means not yet taken. umask can only report the
    // old mask by setting a new one, so it is captured while the first one is set.
    static int orig_umask = -1;
    if (orig_umask == -1)
        orig_umask = (int)umask(mask);
    // Adds to the starting mask and never loosens it: 027 at the start with 022 asked for stays
    // 027. Later calls combine with the starting mask, not with the previous call's.
    umask(mask | (mode_t)orig_umask);
}

void
logsFlush(void)
{
    if (debug_log)
        fflush(debug_log);
}

void
setMaxFD(void)
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) < 0) {
        debug(21, 1) ("setMaxFD: getrlimit: %s\n", xstrerror());
        return;
    }
    /* No descriptor number may reach the size of the descriptor table. */
    rlim_t want = (rl.rlim_max == RLIM_INFINITY || rl.rlim_max > (rlim_t)Tenvo_MaxFD) ? (rlim_t)Tenvo_MaxFD : rl.rlim_max;
    // Only the soft limit is changed, and it may go down as well as up: with a hard limit of 4096
    // and a table of 1024, a soft limit of 4096 becomes 1024.
    if (rl.rlim_cur == want)
        return;
    rlim_t was = rl.rlim_cur;
    rl.rlim_cur = want;
    if (setrlimit(RLIMIT_NOFILE, &rl) < 0) {
        debug(21, 1) ("setMaxFD: setrlimit: %s\n", xstrerror());
        return;
    }
    if (was == RLIM_INFINITY)
        debug(21, 2) ("setMaxFD: open files limit set to %ld (was unlimited)\n", (long)want);
    else
        debug(21, 2) ("setMaxFD: open files limit set to %ld (was %ld)\n", (long)want, (long)was);
}

/* Text */

char *
strwordtok(char *buf, char **t)
{
    char *word = nullptr;
    char *p = buf ? buf : *t;
    int quoted = 0;
    if (p == nullptr)
        goto out;
    while (*p && isspace((unsigned char)*p))
        p++;
    if (!*p)
        goto out;
    {
        // The word is rewritten over its own text. d cannot overtake p, because an escape or a
        // quote uses up more characters than it writes.
        char *d = p;
        word = p;
        while (*p) {
            char ch = *p;
            if (ch == '\\') {
                p++;
                if (*p == 'n')
                    ch = '\n';
                else if (*p == 'r')
                    ch = '\r';
                else
                    ch = *p;
                *d++ = ch;
                /* a backslash at the end copied the terminator: the word ends */
                if (!ch)
                    break;
                p++;
            } else if (ch == '"') {
                // Quotes are dropped and may open or close inside a word. An unclosed one runs to
                // the end of the text, and an empty pair gives an empty word, not null.
                quoted = !quoted;
                p++;
            } else if (!quoted && isspace((unsigned char)ch)) {
                // Steps past the separator before the word is terminated, since the terminator may
                // land on that very character and *t must point beyond it.
                p++;
                break;
            } else {
                *d++ = *p++;
            }
        }
        *d = '\0';
    }
out:
    *t = p;
    return word;
}

void
strwordquote(MemBuf *mb, const char *str)
{
    // Writes str in a form strwordtok can read back: a "b" comes out as "a \"b\"", the outer
    // quotes being there because of the space.
    int quoted = 0;
    if (strchr(str, ' ')) {
        quoted = 1;
        memBufAppend(mb, "\"", 1);
    }
    while (*str) {
        // The run of ordinary characters goes out in one append, leaving str at a character to
        // escape or at the terminator.
        size_t l = strcspn(str, "\"\\\n\r");
        memBufAppend(mb, str, (mb_size_t)l);
        str += l;
        switch (*str) {
        case '\n':
            memBufAppend(mb, "\\n", 2);
            str++;
            break;
        case '\r':
            memBufAppend(mb, "\\r", 2);
            str++;
            break;
        // str must not advance here: it is at the terminator, and the loop test has to see it.
        case '\0':
            break;
        default:
            // What remains is a quote or a backslash, which keeps its own character behind an
            // added backslash.
            memBufAppend(mb, "\\", 1);
            memBufAppend(mb, str, 1);
            str++;
            break;
        }
    }
    if (quoted)
        memBufAppend(mb, "\"", 1);
}

int
stringHasWhitespace(const char *s)
{
    return strpbrk(s, w_space) != nullptr;
}

int
stringHasCntl(const char *s)
{
    // Read as unsigned, since with a signed char the bytes from 0x80 up would be negative and pass
    // the first test below.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; p++) {
        // Tab and line ends count as well. The bytes 0x80 to 0x9f also occur inside UTF-8
        // characters, so such text can match.
        if (*p <= 0x1f || (*p >= 0x7f && *p <= 0x9f))
            return 1;
    }
    return 0;
}

const char *
checkNullString(const char *p)
{
    return p ? p : "(NULL)";
}

void
debugObj(int section, int level, const char *label, void *obj, ObjPackMethod pm)
{
    MemBuf mb;
    Packer p;
    tassert_or_return(label && obj && pm);
    // pm writes into mb through the packer, so the object reaches the log as one message. The
    // packing is done whatever the debug level, even if the message is then not shown.
    memBufDefInit(&mb);
    packerToMemInit(&p, &mb);
    (*pm)(obj, &p);
    debug(section, level) ("%s%s", label, mb.buf ? mb.buf : "");
    packerClean(&p);
    memBufClean(&mb);
}

/* Hosts file */

void
parseEtcHosts(void)
{
    if (Config.hosts_file == nullptr || strcmp(Config.hosts_file, "none") == 0)
        return;
    FILE *fp = fopen(Config.hosts_file, "r");
    if (fp == nullptr) {
        debug(1, 1) ("parseEtcHosts: %s: %s\n", Config.hosts_file, xstrerror());
        return;
    }
    char buf[1024];
    while (fgets(buf, sizeof(buf), fp)) {
        if (buf[0] == '#')
            continue;
        char *nt = strchr(buf, '#');
        if (nt)
            *nt = '\0';
        debug(1, 5) ("etc_hosts: line is '%s'\n", buf);
        // The first word is the address; a line with no white space after it is skipped.
        nt = strpbrk(buf, w_space);
        if (nt == nullptr)
            continue;
        *nt = '\0';
        char *addr = buf;
        debug(1, 5) ("etc_hosts: address is '%s'\n", addr);
        char *lt = nt + 1;
        wordlist *hosts = nullptr;
        bool rejected = false;
        while ((nt = strpbrk(lt, w_space)) != nullptr) {
            // An empty word means two separators in a row.
            if (nt == lt) {
                debug(1, 5) ("etc_hosts: multiple spaces, skipping\n");
                lt = nt + 1;
                continue;
            }
            *nt = '\0';
            debug(1, 5) ("etc_hosts: got hostname '%s'\n", lt);
            char buf2[512];
            const char *host = lt;
            if (Config.append_domain && !strchr(lt, '.')) {
                // The domain is joined as configured, with no dot added: db and .example.com give
                // db.example.com.
                snprintf(buf2, sizeof(buf2), "%s%s", lt, Config.append_domain);
                host = buf2;
            }
            // A nonzero result ends the work on this line: its remaining names are not read and
            // the address gets no fqdncache entry. Names accepted earlier on the line are not
            // taken back here.
            if (ipcacheAddEntryFromHosts(host, addr) != 0) {
                rejected = true;
                break;
            }
            // Collected so that the address is entered once, with its whole list of names, after
            // the line is read.
            wordlistAdd(&hosts, host);
            lt = nt + 1;
        }
        if (!rejected)
            fqdncacheAddEntryFromHosts(addr, hosts);
        wordlistDestroy(&hosts);
    }
    fclose(fp);
}

void
xusleep(unsigned int usec)
{
    struct timeval sl;
    // tv_usec has to stay below a million, so the time is split: 2500000 becomes 2 s and 500000
    // us.
    sl.tv_sec = usec / 1000000;
    sl.tv_usec = usec % 1000000;
    // With no descriptors to watch, select just waits for the timeout; a signal can end the wait
    // early.
    select(0, nullptr, nullptr, nullptr, &sl);
}
