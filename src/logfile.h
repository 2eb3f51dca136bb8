/*
 * The writer of the access logs, the store log and the measurement state:
 * a file with an optional output buffer and numbered generations, or the
 * system log, where each write becomes one message.
 */
#ifndef TENVO_LOGFILE_H
#define TENVO_LOGFILE_H

#include <cstddef>
#include <cstdint>

#define LOGFILE_PATH_SZ 260

struct Logfile {
    int fd;                     /* -1 in system-log mode, or after a failed rotation */
    char path[LOGFILE_PATH_SZ];
    char *buf;                  /* absent when unbuffered */
    size_t bufsz;
    size_t offset;              /* bytes waiting in buf */
    int fatal_on_error;
    int to_syslog;
    int priority;
    int64_t dropped;            /* writes refused while the log had no file */
};

Logfile *logfileOpen(const char *path, size_t bufsz, int fatal_flag);
void logfileClose(Logfile *lf);
void logfileRotate(Logfile *lf);
void logfileWrite(Logfile *lf, const void *buf, size_t len);
void logfilePrintf(Logfile *lf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void logfileFlush(Logfile *lf);

#endif
