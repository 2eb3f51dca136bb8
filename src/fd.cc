/*
 * The descriptor table, the descriptor counts and the reserve of
 * descriptors kept free for emergencies.
 */
#include "fd.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "comm_select.h"
#include "debug.h"

fd_entry *fd_table = nullptr;
const char *const fdTypeStr[] = {
    "None",
    "Log",
    "File",
    "Socket",
    "Pipe",
    "Unknown",
};
int Biggest_FD = -1;
int Number_FD = 0;
int Opening_FD = 0;
int RESERVED_FD = 0;

static int
default_read_method(int fd, char *buf, int len)
{
    return (int)read(fd, buf, (size_t)len);
}

static int
default_write_method(int fd, const char *buf, int len)
{
    return (int)write(fd, buf, (size_t)len);
}

void
fd_init(void)
{
    xfree(fd_table);
    fd_table = static_cast<fd_entry *>(xcalloc(Tenvo_MaxFD, sizeof(fd_entry)));
    Biggest_FD = -1;
    Number_FD = 0;
}

void
fdFreeMemory(void)
{
    xfree(fd_table);
    fd_table = nullptr;
}

/* Keeps Biggest_FD at the highest open descriptor. */
static void
fdUpdateBiggest(int fd, int opening)
{
    if (fd < Biggest_FD)
        return;
    tassert_or_return(fd < Tenvo_MaxFD);
    if (fd > Biggest_FD) {
        /* A closing descriptor above the highest open one was never opened. */
        tassert(opening);
        Biggest_FD = fd;
        return;
    }
    tassert(!opening);
    while (Biggest_FD > 0 && !fd_table[Biggest_FD].flags.open)
        Biggest_FD--;
}

void
fd_close(int fd)
{
    tassert_or_return(fd >= 0 && fd < Tenvo_MaxFD);
    fd_entry *F = &fd_table[fd];
    if (F->type == FD_FILE) {
        tassert(F->read_handler == NULL);
        tassert(F->write_handler == NULL);
    }
    debug(51, 3) ("fd_close FD %d %s\n", fd, fdDescription(F));
    /* A second close would count the descriptor out twice. */
    tassert_or_return(F->flags.open);
    commForgetEvents(fd);
    F->flags.open = 0;
    if (F->slow_slot)
        commRemoveSlow(fd);
    fdUpdateBiggest(fd, 0);
    Number_FD--;
    memset(F, 0, sizeof(*F));
}

void
fd_open(int fd, unsigned int type, const char *note)
{
    tassert_or_return(fd >= 0);
    tassert_or_return(fd < Tenvo_MaxFD);
    fd_entry *F = &fd_table[fd];
    if (F->flags.open) {
        /* The system reused a number we never saw closed. */
        debug(51, 1) ("WARNING: Closing open FD %4d\n", fd);
        fd_close(fd);
    }
    tassert(!F->flags.open);
    debug(51, 3) ("fd_open FD %d %s\n", fd, note ? note : "");
    F->type = type;
    F->flags.open = 1;
    F->read_method = default_read_method;
    F->write_method = default_write_method;
    fdUpdateBiggest(fd, 1);
    if (note)
        fd_note(fd, note);
    Number_FD++;
}

void
fd_note(int fd, const char *note)
{
    fd_entry *F = &fd_table[fd];
    F->desc_fixed = nullptr;
    /* xstrncpy's cut, copied here: a request notes its descriptors three
     * or four times */
    const size_t n = note != nullptr ? strnlen(note, FD_DESC_SZ - 1) : 0;
    if (n)
        memmove(F->desc, note, n); /* a note may be read from the table itself */
    F->desc[n] = '\0';
}

void
fd_bytes(int fd, ssize_t len, unsigned int type)
{
    fd_entry *F = &fd_table[fd];
    if (len < 0)
        return;
    tassert(type == FD_READ || type == FD_WRITE);
    if (type == FD_READ)
        F->bytes_read += len;
    else
        F->bytes_written += len;
}

int
fdNFree(void)
{
    return Tenvo_MaxFD - Number_FD - Opening_FD;
}

int
fdUsageHigh(void)
{
    int nrfree = fdNFree();
    if (nrfree < (RESERVED_FD << 1))
        return 1;
    if (nrfree < (Number_FD >> 2))
        return 1;
    return 0;
}

void
fdAdjustReserved(void)
{
    static time_t last = 0;
    static int adjusted_once = 0;
    /* Several failures in a burst are one shortage: adjust once for them. */
    if (adjusted_once && tenvo_curtime >= last && tenvo_curtime - last < 5)
        return;
    adjusted_once = 1;
    last = tenvo_curtime;
    int newReserve = (Tenvo_MaxFD - Number_FD) + std::min(25, Tenvo_MaxFD / 16);
    if (newReserve <= RESERVED_FD)
        return;
    int x = Tenvo_MaxFD - 20 - std::min(25, Tenvo_MaxFD / 16);
    if (newReserve > x) {
        debug(51, 0) ("WARNING: This machine has a serious shortage of filedescriptors.\n");
        newReserve = x;
    }
    debug(51, 0) ("Reserved FD adjusted from %d to %d due to failures\n", RESERVED_FD, newReserve);
    RESERVED_FD = newReserve;
}

void
fdDumpOpen(void)
{
    if (!fd_table)
        return;
    int logfd = debug_log ? fileno(debug_log) : -1;
    for (int i = 0; i <= Biggest_FD && i < Tenvo_MaxFD; i++) {
        fd_entry *F = &fd_table[i];
        if (!F->flags.open)
            continue;
        if (i == logfd)
            continue;
        const char *how;
        if (F->bytes_read && F->bytes_written)
            how = "READ/WRITE";
        else if (F->bytes_read)
            how = "READING";
        else if (F->bytes_written)
            how = "WRITING";
        else
            how = null_string;
        debug(51, 1) ("Open FD %-10s %4d %s\n", how, i, fdDescription(F));
    }
}

int
fdBeyondTable(int fd, const char *caller)
{
    if (fd < Tenvo_MaxFD)
        return 0;
    /* Indexing the table with it would write past its end. */
    debug(51, 0) ("%s: FD %d is beyond the descriptor table (%d entries); closing it\n", caller, fd, Tenvo_MaxFD);
    close(fd);
    errno = EMFILE;
    return 1;
}
