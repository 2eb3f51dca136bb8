/*
 * Log files: plain synchronous writes through an optional buffer, rotation
 * into numbered generations, or the system log.
 */
#include "logfile.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <syslog.h>

#include "debug.h"
#include "disk.h"
#include "fd.h"
#include "globals.h"
#include "tools.h"

// Writes log data to a file or to the system log, chosen by the path when the log is opened.
// logfileWrite is the common route: logfilePrintf formats into a stack buffer and hands the bytes
// to it, and it either sends them on at once or collects them in buf. Collected bytes reach the
// file through logfileFlush, which closing and rotating also call before they give up the
// descriptor. While a file log has no descriptor, writes are counted in dropped instead.
#define LOGFILE_PRINTF_SZ 8192

static const struct {
    const char *name;
    int value;
} syslog_levels[] = {
    {"LOG_ERR", LOG_ERR},
    {"LOG_WARNING", LOG_WARNING},
    {"LOG_NOTICE", LOG_NOTICE},
    {"LOG_INFO", LOG_INFO},
    {"LOG_DEBUG", LOG_DEBUG},
};

/* A priority name, with or without its "LOG_" prefix; unknown names are 0. */
static int
syslog_ntoa(const char *s)
{
    for (const auto &l : syslog_levels) {
        if (strcmp(s, l.name) == 0)
            return l.value;
        if (strcmp(s, l.name + 4) == 0)
            return l.value;
    }
    return 0;
}

// The result belongs to the caller until logfileClose frees it. A bufsz of 0 makes each write go
// straight to the file.
Logfile *
logfileOpen(const char *path, size_t bufsz, int fatal_flag)
{
    Logfile *lf = static_cast<Logfile *>(xcalloc(1, sizeof(*lf)));
    xstrncpy(lf->path, path, LOGFILE_PATH_SZ);
    if (strcmp(path, "syslog") == 0 || strncmp(path, "syslog:", 7) == 0) {
        lf->fd = -1;
        lf->to_syslog = 1;
        // Index 6 is the terminator of a bare "syslog" and the colon of "syslog:", so only the
        // second form has priority names to read.
        if (path[6] != '\0') {
            /* At most two names: everything after the first "|" is the second. */
            const char *first = path + 7;
            const char *bar = strchr(first, '|');
            if (bar) {
                std::string one(first, (size_t)(bar - first));
                lf->priority |= syslog_ntoa(one.c_str());
                lf->priority |= syslog_ntoa(bar + 1);
            } else {
                lf->priority |= syslog_ntoa(first);
            }
        }
        // The low three bits of a priority are its severity. An unknown name leaves them 0 and
        // gets LOG_INFO, while LOG_ERR, which is 3, stays as it is.
        if ((lf->priority & 7) == 0)
            lf->priority |= LOG_INFO;
    } else {
        int fd = file_open(path, O_WRONLY | O_CREAT);
        if (fd < 0) {
            if (errno == ENOENT && fatal_flag) {
                fatalf("Cannot open '%s' because\n"
                       "\tthe parent directory does not exist.\n"
                       "\tPlease create the directory.\n",
                    path);
            } else if (errno == EACCES && fatal_flag) {
                fatalf("Cannot open '%s' for writing.\n"
                       "\tThe parent directory must be writeable by the\n"
                       "\tuser '%s', which is the cache_effective_user\n"
                       "\tset in tenvo.conf.",
                    path, checkNullString(Config.cache_effective_user));
            } else {
                // Errors other than a missing directory or refused access end here even with
                // fatal_flag set, so callers must expect null.
                debug(50, 1) ("logfileOpen: %s: %s\n", path, xstrerror());
                xfree(lf);
                return nullptr;
            }
        }
        lf->fd = fd;
    }
    if (bufsz > 0) {
        lf->buf = static_cast<char *>(xmalloc(bufsz));
        lf->bufsz = bufsz;
    }
    lf->fatal_on_error = fatal_flag;
    return lf;
}

void
logfileClose(Logfile *lf)
{
    logfileFlush(lf);
    if (lf->fd >= 0)
        file_close(lf->fd);
    xfree(lf->buf);
    xfree(lf);
}

void
logfileRotate(Logfile *lf)
{
    if (lf->to_syslog)
        return;
    struct stat sb;
    /* A device or a pipe has no generations. */
    if (stat(lf->path, &sb) == 0 && !S_ISREG(sb.st_mode))
        return;
    debug(0, 1) ("logfileRotate: %s\n", lf->path);
    char from[LOGFILE_PATH_SZ + 16];
    char to[LOGFILE_PATH_SZ + 16];
    // Works from the oldest generation down so that no rename overwrites a file still to be moved.
    // With logfile_rotate at 3, .1 becomes .2, then .0 becomes .1, and the live file becomes .0
    // below.
    for (int i = Config.logfile_rotate; i > 1;) {
        i--;
        snprintf(from, sizeof(from), "%s.%d", lf->path, i - 1);
        snprintf(to, sizeof(to), "%s.%d", lf->path, i);
        xrename(from, to);
    }
    // The buffered lines belong to the old generation, so they go out before its descriptor is
    // closed.
    logfileFlush(lf);
    if (lf->fd >= 0)
        file_close(lf->fd);
    lf->fd = -1;
    // With logfile_rotate at 0 nothing is renamed, and the log is just closed and opened again
    // under the same path.
    if (Config.logfile_rotate > 0) {
        snprintf(to, sizeof(to), "%s.%d", lf->path, 0);
        xrename(lf->path, to);
    }
    lf->fd = file_open(lf->path, O_WRONLY | O_CREAT);
    if (lf->fd < 0) {
        if (lf->fatal_on_error) {
            debug(50, 1) ("logfileRotate: %s: %s\n", lf->path, xstrerror());
            fatalf("Cannot open %s: %s", lf->path, xstrerror());
        }
        /* Writes are refused until a later rotation opens the file again. */
    }
}

/* One synchronous write of all the bytes. */
static void
logfileWriteWrapper(Logfile *lf, const void *buf, size_t len)
{
    int chunk = (int)std::min<size_t>(len, INT_MAX);
    int s = fd_table[lf->fd].write_method(lf->fd, static_cast<const char *>(buf), chunk);
    fd_bytes(lf->fd, s, FD_WRITE);
    // A short count is treated like an error: the remainder is not retried, and the process ends
    // if the log is marked fatal.
    if (s >= 0 && (size_t)s == len)
        return;
    if (!lf->fatal_on_error)
        return;
    fatalf("logfileWrite: %s: %s\n", lf->path, xstrerror());
}

void
logfileWrite(Logfile *lf, const void *buf, size_t len)
{
    if (lf->to_syslog) {
        /* The text is data, never the format: access-log lines carry URLs. */
        syslog(lf->priority, "%.*s", (int)std::min<size_t>(len, INT_MAX), static_cast<const char *>(buf));
        return;
    }
    if (lf->fd < 0) {
        /* A rotation could not reopen the file: the line is lost, not
         * written to some other descriptor. */
        lf->dropped++;
        debug(50, 3) ("logfileWrite: %s: no open file, line dropped\n", lf->path);
        return;
    }
    if (lf->bufsz == 0) {
        logfileWriteWrapper(lf, buf, len);
        return;
    }
    // Flushing first keeps the order of the lines. With a 4096-byte buffer holding 4000 bytes, a
    // 200-byte line empties it and is then stored at offset 0.
    if (lf->offset > 0 && lf->offset + len > lf->bufsz)
        logfileFlush(lf);
    // Data larger than the whole buffer is written directly; whatever was waiting has just been
    // flushed, so it still comes out in order.
    if (len > lf->bufsz) {
        logfileWriteWrapper(lf, buf, len);
        return;
    }
    memcpy(lf->buf + lf->offset, buf, len);
    lf->offset += len;
    tassert(lf->offset <= lf->bufsz);
}

void
logfilePrintf(Logfile *lf, const char *fmt, ...)
{
    char buf[LOGFILE_PRINTF_SZ];
    va_list args;
    va_start(args, fmt);
    int s = vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    // vsnprintf returns the length it wanted, so 8192 or more means the text was cut to 8191
    // characters. If the format ends in a newline, one replaces the terminator and all 8192 bytes
    // are written; no terminator is needed because the length is passed along.
    if (s >= LOGFILE_PRINTF_SZ) {
        s = LOGFILE_PRINTF_SZ - 1;
        size_t fl = strlen(fmt);
        if (fl > 0 && fmt[fl - 1] == '\n') {
            buf[LOGFILE_PRINTF_SZ - 1] = '\n';
            s = LOGFILE_PRINTF_SZ;
        }
    }
    if (s > 0)
        logfileWrite(lf, buf, (size_t)s);
    else {
        debug(50, 1) ("Failed to format log data for %s\n", lf->path);
    }
}

void
logfileFlush(Logfile *lf)
{
    if (lf->offset == 0)
        return;
    // The whole buffer counts as one dropped write, however many lines it held.
    if (lf->fd < 0) {
        lf->dropped++;
        lf->offset = 0;
        return;
    }
    logfileWriteWrapper(lf, lf->buf, lf->offset);
    lf->offset = 0;
}
