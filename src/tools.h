/*
 * Process-level services: fatal paths and signal handlers, the PID file,
 * host name and port, the clock, byte counters (byte_counters.h), renames
 * and unlinks, word splitting and quoting, the hosts file.
 */
#ifndef TENVO_TOOLS_H
#define TENVO_TOOLS_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/types.h>

#include "byte_counters.h"

struct MemBuf;
struct Packer;

[[noreturn]] void fatal(const char *message);
/*
 * Test hook, null in the server: when set, fatal() calls it once the error
 * is reported, in place of ending the process, so that a fuzz target can
 * read one refused configuration after another in one process.  It must
 * not return (it unwinds to its caller); if it does, the process ends.
 */
extern void (*fatal_test_hook)(const char *message);
[[noreturn]] void fatalf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void fatal_dump(const char *message);
void debug_trap(const char *message);
void death(int sig);
void sigusr2_handle(int sig);
/* Acts on a debug toggle that the second user signal asked for (main loop). */
void debugToggleCheck(void);
void sig_child(int sig);
typedef void SIGHDLR(int sig);
void tenvo_signal(int sig, SIGHDLR *func, int flags);
void releaseServerSockets(void);
const char *dead_msg(void);
void mail_warranty(void);
void PrintRusage(void);
void dumpMallocStats(void);
void enableCoredumps(void);
void leave_suid(void);
void enter_suid(void);
void no_suid(void);
void keepCapabilities(void);

void writePidFile(void);
pid_t readPidFile(void);

const char *getMyHostname(void);
const char *uniqueHostname(void);
unsigned short getMyPort(void);

time_t getCurrentTime(void);
int percent(int64_t a, int64_t b);
double dpercent(double a, double b);
double doubleAverage(double cur, double newD, int N, int max);
int intAverage(int cur, int newI, int N, int max);
int isPowTen(int n);
struct in_addr inaddrFromHostent(const struct hostent *hp);

void safeunlink(const char *path, int quiet);
int xrename(const char *from, const char *to);
void setUmask(mode_t mask);
void logsFlush(void);
void setMaxFD(void);

char *strwordtok(char *buf, char **t);
void strwordquote(MemBuf *mb, const char *str);
int stringHasWhitespace(const char *s);
int stringHasCntl(const char *s);
const char *checkNullString(const char *p);
typedef void ObjPackMethod(void *obj, Packer *p);
void debugObj(int section, int level, const char *label, void *obj, ObjPackMethod pm);

void parseEtcHosts(void);
void xusleep(unsigned int usec);

/*
 * The portable forms of the few operating-system services the program needs.
 * File-system figures of the volume that holds a path:
 */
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
