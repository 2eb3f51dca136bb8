/*
 * Prints debug lines to the log, with copies to standard error and syslog, and keeps the nesting
 * context that explains them. The debug macro compares a level with debugLevels, stores it in
 * _db_level and calls _db_print, which reads that variable to choose the copies. _db_init must set
 * the levels and open the log first. Before a line goes out, ctx_print reports the contexts
 * entered or left since the previous one. Rotation shifts the numbered files and reopens the log,
 * while debug_log_flush writes out buffered lines.
 */
#include "debug.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "globals.h"
#include "util.h"

int debugLevels[MAX_DEBUG_SECTIONS];
int _db_level = 0;
FILE *debug_log = nullptr;
char *debug_log_file = nullptr;
int opt_debug_stderr = -1;
int opt_syslog_enable = 0;

// Lines buffered since the last timed flush, and the second in which that flush happened.
static int debug_log_dirty = 0;
static time_t debug_log_flushed = 0;

/* Context stack: nested activities printed in front of the lines they cause. */
#define CTX_MAX_LEVEL 255
static const char *Ctx_Descrs[CTX_MAX_LEVEL + 1];
// Current is the depth now, Reported the deepest level already announced in the log, and Valid the
// deepest announced level not left since. All are -1 when empty, and Valid never exceeds Reported.
static int Ctx_Current_Level = -1;
static int Ctx_Valid_Level = -1;
static int Ctx_Reported_Level = -1;
static int Ctx_Warn_Level = 32;
static int Ctx_Lock = 0;

static void ctx_print(void);

static void
_db_print_stderr(const char *format, va_list args)
{
    if (opt_debug_stderr < _db_level)
        return;
    if (debug_log == stderr)
        return;
    vfprintf(stderr, format, args);
}

static void
_db_print_syslog(const char *format, va_list args)
{
    static char tmpbuf[5120];
    if (!opt_syslog_enable)
        return;
    if (_db_level > 1)
        return;
    tmpbuf[0] = '\0';
    vsnprintf(tmpbuf, sizeof(tmpbuf), format, args);
    syslog(_db_level == 0 ? LOG_WARNING : LOG_NOTICE, "%s", tmpbuf);
}

void
_db_print(const char *format, ...)
{
    static char f[5120];
    va_list args1, args2, args3;

    // Must run before f is filled: ctx_print calls _db_print again, which writes the same static
    // buffer. The lock stops that inner call from recursing further.
    if (!Ctx_Lock)
        ctx_print();

    va_start(args1, format);
    // Each vprintf-style call uses up its va_list, so the three outputs need one each.
    va_copy(args2, args1);
    va_copy(args3, args1);
    /* The caller's format is placed behind the time; a longer format is cut. */
    snprintf(f, sizeof(f), "%s| %s", debugLogTime(tenvo_curtime), format);
    if (debug_log) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        vfprintf(debug_log, f, args1);
        if (!Config.buffered_logs)
            fflush(debug_log);
        else
            debug_log_dirty++;
    }
    _db_print_stderr(f, args2);
#pragma GCC diagnostic pop
    // Passes the caller's format without the time prefix, as syslog stamps its own entries.
    _db_print_syslog(format, args3);
    va_end(args1);
    va_end(args2);
    va_end(args3);
}

// Applies one "section,level" token, with the level held to 0..10: "21,15" sets section 21 to 10,
// and "ALL,1" sets every section to 1. Section -1 acts like ALL; other negative numbers change
// nothing.
static void
debugArg(const char *arg)
{
    int s = 0;
    int l = 0;
    if (!strncasecmp(arg, "ALL", 3)) {
        s = -1;
        arg += 3;
    } else {
        s = atoi(arg);
    }
    /* The level follows the first ","; a token without one means level 0. */
    const char *comma = strchr(arg, ',');
    l = comma ? atoi(comma + 1) : 0;
    if (l < 0)
        l = 0;
    if (l > 10)
        l = 10;
    if (s >= 0) {
        /* sections outside the table are ignored */
        if (s < MAX_DEBUG_SECTIONS)
            debugLevels[s] = l;
        return;
    }
    if (s == -1)
        for (int i = 0; i < MAX_DEBUG_SECTIONS; i++)
            debugLevels[i] = l;
}

void
debugOpenLog(const char *logfile)
{
    if (logfile == nullptr) {
        debug_log = stderr;
        return;
    }
    // Copied before the old name is freed, so logfile may be debug_log_file itself.
    char *path = xstrdup(logfile);
    xfree(debug_log_file);
    debug_log_file = path;
    if (debug_log && debug_log != stderr)
        fclose(debug_log);
    debug_log = fopen(logfile, "a+");
    if (!debug_log) {
        fprintf(stderr, "WARNING: Cannot write log file: %s\n", logfile);
        perror(logfile);
        fprintf(stderr, "         messages will be sent to 'stderr'.\n");
        fflush(stderr);
        debug_log = stderr;
    }
}

void
_db_init(const char *logfile, const char *options)
{
    // At -1 even level 0 messages are suppressed, so without options every section stays silent.
    for (int i = 0; i < MAX_DEBUG_SECTIONS; i++)
        debugLevels[i] = -1;
    if (options) {
        char *p = xstrdup(options);
        char *save = nullptr;
        // Tokens apply from left to right, so a later one overrides an earlier: "ALL,1 21,3"
        // leaves section 21 at 3.
        for (char *s = strtok_r(p, w_space, &save); s; s = strtok_r(nullptr, w_space, &save))
            debugArg(s);
        xfree(p);
    }
    debugOpenLog(logfile);
}

void
_db_set_syslog(const char *facility)
{
    opt_syslog_enable = 1;
    if (facility && *facility)
        fprintf(stderr, "syslog facility type not supported on your system\n");
}

void
_db_rotate_log(void)
{
    int i;
    char from[260];
    char to[260];
    struct stat sb;

    if (debug_log_file == nullptr)
        return;
    /* A device or a pipe is never rotated. */
    if (stat(debug_log_file, &sb) == 0 && !S_ISREG(sb.st_mode))
        return;
    // Goes from the oldest file down, so each target has already been moved on. With
    // logfile_rotate 3, .1 becomes .2 (replacing it), then .0 becomes .1, which frees .0 for the
    // current log.
    for (i = Config.logfile_rotate; i > 1;) {
        i--;
        snprintf(from, sizeof(from), "%s.%d", debug_log_file, i - 1);
        snprintf(to, sizeof(to), "%s.%d", debug_log_file, i);
        rename(from, to);
    }
    bool was_stderr = (debug_log == stderr);
    if (debug_log && !was_stderr) {
        fclose(debug_log);
        /* closed once: the reopen below must not close it again */
        debug_log = nullptr;
    }
    if (Config.logfile_rotate > 0) {
        snprintf(to, sizeof(to), "%s.%d", debug_log_file, 0);
        xyrename(debug_log_file, to);
    }
    if (!was_stderr)
        debugOpenLog(Config.cache_log);
}

// Flushes at most once per clock second. Returns 0 if nothing is pending or the flush was just
// done, otherwise the number of lines still waiting.
int
debug_log_flush(void)
{
    if (debug_log_dirty == 0)
        return 0;
    if (tenvo_curtime != debug_log_flushed) {
        if (debug_log)
            fflush(debug_log);
        debug_log_flushed = tenvo_curtime;
        debug_log_dirty = 0;
        return 0;
    }
    return debug_log_dirty;
}

const char *
debugLogTime(time_t t)
{
    struct tm *tm;
    static char buf[128];
    static time_t last_t = 0;
    // Formats only when the second changes. The result is a shared static buffer that the next
    // call may overwrite.
    if (t != last_t) {
        tm = localtime(&t);
        if (tm)
            strftime(buf, 127, "%Y/%m/%d %H:%M:%S", tm);
        last_t = t;
    }
    return buf;
}

/*
 * Rename that replaces the target.  rename(2) replaces it atomically, so the
 * target is never removed first: a missing or unreadable source leaves the
 * old file in place instead of losing both.
 */
int
renameReplacing(const char *caller, const char *from, const char *to)
{
    debug(21, 2) ("%s: renaming %s to %s\n", caller, from, to);
    if (rename(from, to) == 0)
        return 0;
    int err = errno;
    // A missing source is logged at the quieter level 2, other failures at level 1.
    debug(21, err == ENOENT ? 2 : 1) ("%s: Cannot rename %s to %s: %s\n", caller, from, to, xstrerror());
    return -1;
}

int
xyrename(const char *from, const char *to)
{
    return renameReplacing("xyrename", from, to);
}

void
xassert(const char *msg, const char *file, int line)
{
    debug(0, 0) ("assertion failed: %s:%d: \"%s\"\n", file, line, msg);
    if (!shutting_down)
        abort();
}

/* Context stack */

int
ctx_enter(const char *descr)
{
    // Depth keeps counting past the table, but those descriptions are not stored and print as
    // "<lost>". Only the pointer is kept, so descr must outlive its context.
    Ctx_Current_Level++;
    if (Ctx_Current_Level <= CTX_MAX_LEVEL)
        Ctx_Descrs[Ctx_Current_Level] = descr;
    if (Ctx_Current_Level == Ctx_Warn_Level) {
        debug(0, 0) ("# ctx: suspiciously deep (%d) nesting:\n", Ctx_Warn_Level);
        // Doubling makes the next warnings come at depths 64 and 128 rather than on each return to
        // 32.
        Ctx_Warn_Level *= 2;
    }
    return Ctx_Current_Level;
}

// Takes the value ctx_enter returned and also drops any deeper level still open: ctx_exit(1) at
// depth 2 leaves depth 0.
void
ctx_exit(int ctx)
{
    tassert(ctx >= 0);
    Ctx_Current_Level = (ctx >= 0) ? ctx - 1 : -1;
    if (Ctx_Valid_Level > Ctx_Current_Level)
        Ctx_Valid_Level = Ctx_Current_Level;
}

void
ctxResetForTest(void)
{
    Ctx_Current_Level = Ctx_Valid_Level = Ctx_Reported_Level = -1;
    Ctx_Warn_Level = 32;
    Ctx_Lock = 0;
}

static const char *
ctx_get_descr(int ctx)
{
    if (ctx < 0 || ctx > CTX_MAX_LEVEL)
        return "<lost>";
    return Ctx_Descrs[ctx] ? Ctx_Descrs[ctx] : "<null>";
}

static void
ctx_print(void)
{
    Ctx_Lock++;
    // Suppose levels 0 to 2 were reported, then ctx_exit(1) and a new ctx_enter: Reported is 2,
    // Valid 0, Current 1. This prints the exit from 2 down to 1, and the loop below announces the
    // new level 1. A context entered and left with nothing printed between never appears.
    if (Ctx_Reported_Level > Ctx_Valid_Level) {
        if (Ctx_Valid_Level + 1 == Ctx_Reported_Level)
            _db_print("ctx: exit level %2d\n", Ctx_Reported_Level);
        else
            _db_print("ctx: exit levels from %2d down to %2d\n", Ctx_Reported_Level, Ctx_Valid_Level + 1);
        Ctx_Reported_Level = Ctx_Valid_Level;
    }
    while (Ctx_Reported_Level < Ctx_Current_Level) {
        Ctx_Reported_Level++;
        Ctx_Valid_Level++;
        _db_print("ctx: enter level %2d: '%s'\n", Ctx_Reported_Level, ctx_get_descr(Ctx_Reported_Level));
    }
    Ctx_Lock--;
}
