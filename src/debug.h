/*
 * The cache log: numbered debug sections with levels, copies to standard
 * error and the system logger, rotation, the context stack and the
 * assertion report of the server's modules.
 */
#ifndef TENVO_DEBUG_H
#define TENVO_DEBUG_H

#include <cstdio>
#include <ctime>

#define MAX_DEBUG_SECTIONS 100

extern int debugLevels[MAX_DEBUG_SECTIONS];
extern int _db_level;
extern FILE *debug_log;
extern char *debug_log_file;
extern int opt_debug_stderr;
extern int opt_syslog_enable;

/*
 * debug(section, level) ("format", args...): the level test comes first, so a
 * suppressed call costs one comparison and formats nothing.  Only a call that
 * prints sets _db_level: a store to that int on every suppressed call would
 * also make the compiler reload any int it holds across the call (a header's
 * entry count in a loop, say).
 */
#define debug(SECTION, LEVEL) \
    ((LEVEL) > debugLevels[SECTION]) ? (void)0 : (_db_level = (LEVEL), _db_print)

/* Whether a debug call of this section and level would print. */
#define do_debug(SECTION, LEVEL) ((LEVEL) <= debugLevels[SECTION])

void _db_print(const char *format, ...) __attribute__((format(printf, 1, 2)));
void _db_init(const char *logfile, const char *options);
void debugOpenLog(const char *logfile);
void _db_set_syslog(const char *facility);
void _db_rotate_log(void);
int debug_log_flush(void);
const char *debugLogTime(time_t t);
int xyrename(const char *from, const char *to);
/* The rename behind xyrename and xrename; caller names the function in the log. */
int renameReplacing(const char *caller, const char *from, const char *to);

/*
 * The assertions of the server's modules. A false EX is reported through
 * xassert, which ends the process, except while shutting down (shutting_down
 * set): then xassert only reports and returns.
 *
 * tassert(EX): after the report the code goes on as if EX held. Use it where
 * that is harmless when EX is false (a counter, a state that is only checked).
 *
 * tassert_or_return(EX), tassert_or_return_val(EX, V): after the report the
 * function returns (V) instead. Use these wherever the code after the
 * assertion relies on EX (dereferences the pointer, indexes with the number,
 * calls the handler), so that a broken invariant met while shutting down
 * cannot crash the process before it has written its clean state.
 */
void xassert(const char *expression, const char *file, int line);
#define tassert(EX) ((EX) ? (void)0 : xassert(#EX, __FILE__, __LINE__))
#define tassert_or_return(EX) \
    do { \
        if (!(EX)) { \
            xassert(#EX, __FILE__, __LINE__); \
            return; \
        } \
    } while (0)
#define tassert_or_return_val(EX, V) \
    do { \
        if (!(EX)) { \
            xassert(#EX, __FILE__, __LINE__); \
            return (V); \
        } \
    } while (0)

int ctx_enter(const char *descr);
void ctx_exit(int ctx);
/* Test reset: an empty context stack and the first depth warning again. */
void ctxResetForTest(void);

#endif
