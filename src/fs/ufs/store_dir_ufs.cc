/*
 * The ufs cache directory: configuration, tree layout and file numbers,
 * creation and verification of the tree, the stray-file cleaner, the purge
 * toward the low-water mark, the report lines, the journal "swap.state"
 * with its clean rewrite, and the rebuild of the index at start-up.
 */
#include "fs/ufs/store_dir_ufs.h"

#include <cinttypes>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "HttpHeaderTools.h"
#include "HttpReply.h"
#include "MemPool.h"
#include "cache_cf.h"
#include "cbdata.h"
#include "debug.h"
#include "disk.h"
#include "event.h"
#include "fs/ufs/store_io_ufs.h"
#include "globals.h"
#include "mem.h"
#include "stat.h"
#include "store_key_md5.h"
#include "store_rebuild.h"
#include "store_swapmeta.h"
#include "tools.h"
#include "unlinkd.h"
#include "util.h"

/* The longest journal extension, ".last-clean", with room to spare. */
#define UFS_EXT_MAX 16
/* The scan never reads a metadata header longer than this into memory. */
#define UFS_SCAN_HDR_MAX (1 << 20)
/* Nor more than this of the stored reply's headers. */
#define UFS_SCAN_REPLY_HDR_MAX 65536

// Counts the ufs directories whose journal has been opened through storeUfsDirOpenSwapLog and not
// yet closed by storeUfsDirCloseSwapLog. The rebuild swaps journal descriptors directly with
// file_close and file_open, which leaves the count alone because the directory still has a
// journal.
int n_ufs_dirs = 0;
// Maps 0..n_ufs_dirs-1 to positions in Config.cache_dir.swapDirs, so that the cleaner can rotate
// over ufs directories even when other directory types sit between them. It is built on the first
// cleaner run that needs it and freed when the last journal closes.
static int *ufs_dir_index = nullptr;
// The cleaner's position: one number from which storeUfsDirClean works out the cache directory and
// both subdirectory levels. It moves on by one per cleaning run, and it stands still while a
// rebuild is in progress.
static int swap_index = 0;
static int cleaner_started = 0;
// Set between storeFsSetup_ufs and storeUfsDirDone; a second setup without the release in between
// would trip the assertion there, as it would replace the live state pool.
static int ufs_initialised = 0;

MemPool *ufs_state_pool = nullptr;

// The progress of one directory's index rebuild, carried from one "storeRebuild" event to the
// next. Either the journal fields or the directory-scan fields are in use, depending on what
// storeUfsDirRebuild found. ufsinfo->rebuild points here for as long as the rebuild runs, which
// makes storeUfsDirSwapLog buffer its records in logbuf.
struct RebuildState {
    SwapDir *sd;
    int records_read;
    // The old journal being read, owned here and closed by storeUfsDirRebuildComplete. Null means
    // that the directory tree is scanned instead, and the completion message is chosen by that.
    FILE *journal;
    int64_t journal_len;
    // The upper limit of steps in one event run: 50 files for a scan, UFS_JOURNAL_BATCH records
    // for a journal, or 1 << 30 for a foreground rebuild, which in practice means everything in
    // one run.
    int batch;
    // The first- and second-level subdirectory that the scan is in; level2 runs fastest, and
    // level1 moves on when level2 has gone through its range.
    int level1;
    int level2;
    struct {
        unsigned int clean:1;
        unsigned int started:1;
    } flags;
    // Set when the scan has left its last subdirectory. The call that sets it still returns -1;
    // the next one returns -2, and that ends the rebuild.
    int done;
    // Zero tells storeUfsDirGetNextFile to open the subdirectory at level1/level2. It becomes 1
    // right after opendir, even a failed one, so that the same subdirectory is not opened again.
    int entries_read;
    int file_number;
    DIR *dir_stream;
    char dir_path[UFS_PATH_LEN];
    char file_path[UFS_PATH_LEN * 2];
    RebuildCounts counts;
    /*
     * Records for the ".new" journal, written a buffer at a time: a rebuild
     * journals every entry it loads, and one write per record would cost a
     * system call each.  Nothing is lost by the wait: a start after a crash
     * reads the old journal again and truncates ".new".
     */
    char *logbuf;
    // Bytes waiting in logbuf. It stays a multiple of SWAP_LOG_RECORD_SIZE, and storeUfsDirSwapLog
    // flushes as soon as another record would not fit, so an append needs no room check
    // beforehand.
    size_t logbuffered;
    /*
     * The journal, read a block of records at a time: a read call per
     * record costs more than the record's own work.  A short record left at
     * the end of a block waits at the front for the rest of it.
     */
    unsigned char readbuf[SWAP_LOG_RECORD_SIZE * 1024];
    // The unread bytes of readbuf are those from readpos up to readlen. readpos moves in whole
    // records, which the read-ahead in readRecord relies on when it turns it into a record number.
    size_t readpos;
    size_t readlen;
};
CBDATA_TYPE(RebuildState);

/*
 * A journal event run handles at most this many records and stops early
 * once it has run for UFS_JOURNAL_RUN_USEC, so that the loop still serves
 * its descriptors every few milliseconds however slow the machine (or the
 * build) is; a record takes about a microsecond, so a run is seldom cut.
 * Each run costs a loop pass, which a small batch would pay a great many
 * times over a large journal.
 */
static const int UFS_JOURNAL_BATCH = 8192;
static const int64_t UFS_JOURNAL_RUN_USEC = 10000;
/* how many records go by between two looks at the clock */
static const int UFS_JOURNAL_CLOCK_EVERY = 256;
/* how many records' keys are looked up ahead together, and where a record holds its key */
static const int UFS_JOURNAL_PREFETCH = 16;
static_assert(UFS_JOURNAL_PREFETCH <= STORE_PREFETCH_MAX, "the store reads ahead at most this many keys");
static const size_t SWAP_LOG_KEY_OFFSET = 32;

// The state of one clean rewrite of the journal, hung on sd->log.clean.state from
// storeUfsDirWriteCleanStart until storeUfsDirWriteCleanDone or the first failed write. The three
// paths are own copies, because journalPath returns a static buffer that its next call overwrites.
struct ufsCleanLogState {
    char *journal_path;
    char *new_path;
    char *marker_path;
    char *buffer;
    size_t buffered;
    // The ".clean" file being written, or -1 once storeUfsCleanFlush has failed and removed it;
    // storeUfsDirWriteCleanDone renames the file over the journal only while this is still open.
    int fd;
    RemovalPolicyWalker *walker;
};

// Buffer size shared by the clean rewrite and by the ".new" journal of a rebuild. Both flush when
// less than one record of room is left, so it must be at least SWAP_LOG_RECORD_SIZE.
static const size_t CLEAN_BUF_SZ = 16384;

static void storeUfsDirRebuild(SwapDir *sd);
static const StoreEntry *storeUfsDirCleanLogNextEntry(SwapDir *sd);
static void storeUfsDirWriteCleanEntry(SwapDir *sd, const StoreEntry *e);

// The ufs part of a directory. It exists from storeUfsDirParse to storeUfsDirFree and is null
// after that, so code that can be reached later has to test sd->fsdata first, as
// storeUfsDirUnlinkDone does.
static ufsinfo_t *
ufsInfo(const SwapDir *sd)
{
    return static_cast<ufsinfo_t *>(sd->fsdata);
}

/* ---- journal records ---- */

static void
put32(unsigned char *p, uint32_t v)
{
    // Lowest byte first, whatever the byte order of the host, so that the record layout does not
    // depend on the machine: 0x01020304 is stored as 04 03 02 01.
    p[0] = (unsigned char)(v & 0xff);
    p[1] = (unsigned char)((v >> 8) & 0xff);
    p[2] = (unsigned char)((v >> 16) & 0xff);
    p[3] = (unsigned char)((v >> 24) & 0xff);
}

static uint32_t
get32(const unsigned char *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static void
put16(unsigned char *p, uint16_t v)
{
    p[0] = (unsigned char)(v & 0xff);
    p[1] = (unsigned char)((v >> 8) & 0xff);
}

static uint16_t
get16(const unsigned char *p)
{
    return (uint16_t)(p[0] | (p[1] << 8));
}

// Writes the fields at fixed offsets instead of copying the struct, so compiler padding cannot
// reach the disk. The memset gives the unused bytes, such as 1 to 3 after the operation, a
// definite value. Negative numbers survive the cast to unsigned: -1 is stored as FF FF FF FF, and
// storeSwapLogDataUnpack turns it back into -1 through int32_t.
void
storeSwapLogDataPack(const storeSwapLogData *s, unsigned char out[SWAP_LOG_RECORD_SIZE])
{
    memset(out, 0, SWAP_LOG_RECORD_SIZE);
    out[0] = (unsigned char)s->op;
    put32(out + 4, (uint32_t)s->swap_filen);
    put32(out + 8, (uint32_t)s->timestamp);
    put32(out + 12, (uint32_t)s->lastref);
    put32(out + 16, (uint32_t)s->expires);
    put32(out + 20, (uint32_t)s->lastmod);
    put32(out + 24, s->swap_file_sz);
    put16(out + 28, s->refcount);
    put16(out + 30, s->flags);
    memcpy(out + 32, s->key, 16);
}

// The exact inverse of storeSwapLogDataPack; a change to an offset has to be made in both, and in
// SWAP_LOG_KEY_OFFSET, which readRecord uses to find a key without unpacking the record.
void
storeSwapLogDataUnpack(const unsigned char in[SWAP_LOG_RECORD_SIZE], storeSwapLogData *s)
{
    s->op = (char)in[0];
    s->swap_filen = (int32_t)get32(in + 4);
    s->timestamp = (int32_t)get32(in + 8);
    s->lastref = (int32_t)get32(in + 12);
    s->expires = (int32_t)get32(in + 16);
    s->lastmod = (int32_t)get32(in + 20);
    s->swap_file_sz = get32(in + 24);
    s->refcount = get16(in + 28);
    s->flags = get16(in + 30);
    memcpy(s->key, in + SWAP_LOG_KEY_OFFSET, 16);
}

// Takes a snapshot of the entry, so the record still holds the values of this moment when the disk
// layer writes it later. The clean rewrite, the rebuild journal and the ordinary journal all build
// their records here.
static void
storeSwapLogDataFromEntry(const StoreEntry *e, int op, storeSwapLogData *s)
{
    memset(s, 0, sizeof(*s));
    s->op = (char)op;
    s->swap_filen = e->swap_filen;
    s->timestamp = (int32_t)e->timestamp;
    s->lastref = (int32_t)e->lastref;
    s->expires = (int32_t)e->expires;
    s->lastmod = (int32_t)e->lastmod;
    s->swap_file_sz = (uint32_t)e->swap_file_sz;
    s->refcount = e->refcount;
    s->flags = e->flags;
    if (e->hash.key)
        memcpy(s->key, e->hash.key, 16);
}

// The first record of a journal, padded to the full record size so that the data records after it
// start on a record boundary. storeUfsDirRebuildFromSwapLogCheckVersion reads back the first 12
// bytes: the marker at 0, the version at 4 and the record size at 8.
static void
storeUfsHeaderRecord(unsigned char out[SWAP_LOG_RECORD_SIZE])
{
    memset(out, 0, SWAP_LOG_RECORD_SIZE);
    out[0] = SWAP_LOG_VERSION;
    put32(out + 4, SWAP_LOG_VERSION_NUMBER);
    put32(out + 8, SWAP_LOG_RECORD_SIZE);
}

void
storeSwapLogDataFree(void *s)
{
    memFree(s, MEM_STORE_SWAP_LOG_DATA);
}

// Pairs with storeSwapLogDataFree, which is handed to file_write together with the record: the
// buffer belongs to the queued write from then on and must not be touched or freed by the caller.
static unsigned char *
storeSwapLogRecordAlloc(void)
{
    return static_cast<unsigned char *>(memAllocateRecord(MEM_STORE_SWAP_LOG_DATA, SWAP_LOG_RECORD_SIZE));
}

/*
 * The journal only tells the next start what the directory holds.  A
 * write without a completion callback ends the process when it fails, so
 * a cache disk that fills up would take the whole proxy down with it.
 * Here a failed record is logged (once a minute at most) and lost: the
 * next start trusts a journal that lacks it, and a swap-in checks the
 * file's length and key, so a stale record gives a miss, never a wrong
 * body.
 */
static void
storeUfsDirSwapLogWriteDone(int fd, int errflag, size_t len, void *data)
{
    (void)len;
    (void)data;
    // Static, so the limit of one message a minute is shared by the journals of all directories.
    // Zero means that no warning was given yet, which lets the first failure through whatever the
    // clock says.
    static time_t last_warn = 0;
    if (errflag == DISK_OK)
        return;
    if (last_warn == 0 || tenvo_curtime - last_warn >= 60) {
        debug(47, 1) ("WARNING: journal write on FD %d failed (%s): records are lost until the disk has room\n",
                      fd, errflag == DISK_NO_SPACE_LEFT ? "no space left on device" : "disk error");
        last_warn = tenvo_curtime;
    }
}

static void
storeUfsWriteSwapLogheader(int fd)
{
    unsigned char *hdr = storeSwapLogRecordAlloc();
    storeUfsHeaderRecord(hdr);
    file_write(fd, -1, hdr, SWAP_LOG_RECORD_SIZE, storeUfsDirSwapLogWriteDone, nullptr, storeSwapLogDataFree);
}

/* ---- layout ---- */

int
storeUfsDirIs(const SwapDir *sd)
{
    return sd->type && strncmp(sd->type, "ufs", 3) == 0;
}

// Returns a static buffer that the next call overwrites. Subdirectory 10 of "/cache" gives
// "/cache/0A".
char *
storeUfsDirSwapSubDir(SwapDir *sd, int subdirn)
{
    static char fullfilename[UFS_PATH_LEN];
    ufsinfo_t *ufsinfo = ufsInfo(sd);
    tassert(0 <= subdirn && subdirn < ufsinfo->l1);
    snprintf(fullfilename, UFS_PATH_LEN, "%s/%02X", sd->path, subdirn);
    return fullfilename;
}

/* Appends "/" and v in upper-case hexadecimal of at least width digits to
 * the UFS_PATH_LEN buffer buf, which holds *n bytes; what does not fit is cut. */
static void
ufsAppendHex(char *buf, size_t *n, unsigned int v, int width)
{
    // Eight digits for a 32-bit int. The loop below tests nd against this before it shifts, since
    // a shift by the full width of the type would be undefined.
    const int max_digits = 2 * (int)sizeof(unsigned int);
    /* the digits v needs beyond width, written from the highest one down */
    int nd = width < max_digits ? width : max_digits;
    // Widens the number until no set bit is left above it, as "%02X" would. With v = 0x1A3 and
    // width 2, v >> 8 is 1, so nd becomes 3; v >> 12 is 0, so it stops there and "/1A3" is
    // written.
    while (nd < max_digits && (v >> (4 * nd)) != 0)
        nd++;
    // The test with + 1 keeps one byte free for the terminator, which ufsFullPathCut writes at
    // position n after the last part.
    if (*n + 1 < UFS_PATH_LEN)
        buf[(*n)++] = '/';
    for (int i = nd - 1; i >= 0 && *n + 1 < UFS_PATH_LEN; i--)
        buf[(*n)++] = "0123456789ABCDEF"[(v >> (4 * i)) & 15];
}

/*
 * The eight upper-case hexadecimal digits of v, highest first, at out (not
 * terminated).  Worked out in one 64-bit word, a digit per byte, rather than
 * a table look-up per digit: every disk hit and every swap-out names a file.
 */
static void
ufsHex8(char *out, uint32_t v)
{
    // For v = 0x000001AF the steps below spread the nibbles so that the lowest byte holds 0x0F,
    // the next one 0x0A and the third 0x01, with zero in the others.
    uint64_t x = v;
    /* one nibble per byte, the lowest nibble in the lowest byte */
    x = (x | (x << 16)) & 0x0000FFFF0000FFFFULL;
    // Each step halves the size of the groups: 16-bit halves were moved apart before, this line
    // separates bytes, and the next one separates nibbles. The masks remove the copies that the
    // shift leaves behind, so the order of the three steps matters.
    x = (x | (x << 8)) & 0x00FF00FF00FF00FFULL;
    x = (x | (x << 4)) & 0x0F0F0F0F0F0F0F0FULL;
    /* 10..15 carry into bit 4 of their byte once 6 is added: those become 'A'..'F' */
    const uint64_t letters = ((x + 0x0606060606060606ULL) >> 4) & 0x0101010101010101ULL;
    // Adds '0' to each digit and 7 more to a letter, the gap between '9' and 'A': 0x0F becomes
    // 0x30 + 0x0F + 7 = 0x46, which is 'F', and 0x01 becomes 0x31, which is '1'. No byte exceeds
    // 0x46, so nothing carries into its neighbour.
    x += 0x3030303030303030ULL + letters * 7;
    /* the highest digit comes first in the text */
    x = __builtin_bswap64(x);
    // memcpy because out may have any alignment: it is the eighth byte after a directory path of
    // arbitrary length. On a little-endian host the swapped word lands with the highest digit at
    // out[0].
    memcpy(out, &x, sizeof(x));
}

/* The length of the directory's path as a file name takes it (never more than fits). */
static size_t
ufsPathLen(SwapDir *SD)
{
    ufsinfo_t *ufsinfo = ufsInfo(SD);
    // Compares the pointer and not the text: the length is measured once per path string and taken
    // from ufsinfo afterwards. The strnlen bound keeps the copy in storeUfsDirFullPath inside its
    // buffer.
    if (ufsinfo->path_of != SD->path) {
        ufsinfo->path_len = strnlen(SD->path, UFS_PATH_LEN - 1);
        ufsinfo->path_of = SD->path;
    }
    return ufsinfo->path_len;
}

/* The rest of a file name whose levels take more than two digits, or that does not fit: cut where it must be. */
[[gnu::noinline]] static char *
ufsFullPathCut(char *fullpath, size_t n, unsigned int d1, unsigned int d2, unsigned int f)
{
    ufsAppendHex(fullpath, &n, d1, 2);
    ufsAppendHex(fullpath, &n, d2, 2);
    ufsAppendHex(fullpath, &n, f, 8);
    fullpath[n] = '\0';
    return fullpath;
}

// Builds the path of file number filn in fullpath, which must hold UFS_PATH_LEN bytes, or in a
// static buffer when fullpath is null; that one is overwritten by the next such call. The path
// follows from the number and the two level counts alone, so changing either count would make
// existing files unreachable under their numbers.
char *
storeUfsDirFullPath(SwapDir *SD, int filn, char *fullpath)
{
    static char fullfilename[UFS_PATH_LEN];
    ufsinfo_t *ufsinfo = ufsInfo(SD);
    int L1 = ufsinfo->l1;
    int L2 = ufsinfo->l2;
    if (!fullpath)
        fullpath = fullfilename;
    /* "%s/%02X/%02X/%08X", cut as the format would cut it: built by hand,
     * as every disk hit opens a file by this name */
    const size_t n = ufsPathLen(SD);
    memcpy(fullpath, SD->path, n);
    // Consecutive numbers fill one second-level directory with L2 files before moving to the next.
    // With L1 = 16 and L2 = 256, file 0x00012345 gives 0x123 after the first division and 1 after
    // the second, so d1 is 1, d2 is 0x123 % 256 = 0x23 and the path ends in "/01/23/00012345".
    const unsigned int d1 = (unsigned int)(((filn / L2) / L2) % L1);
    const unsigned int d2 = (unsigned int)((filn / L2) % L2);
    const unsigned int f = (unsigned int)filn;
    static const char hex[] = "0123456789ABCDEF";
    // The fixed layout below needs exactly two digits per level and 15 more bytes plus the
    // terminator. A level count above 256 can give three digits, and a long directory path may
    // leave no room; both go to the slower function.
    if (d1 >= 256 || d2 >= 256 || n + 15 >= UFS_PATH_LEN) [[unlikely]]
        return ufsFullPathCut(fullpath, n, d1, d2, f);
    /* the usual case, two digits per level and eight for the file, room for all */
    char *p = fullpath + n;
    p[0] = '/';
    p[1] = hex[d1 >> 4];
    p[2] = hex[d1 & 15];
    p[3] = '/';
    p[4] = hex[d2 >> 4];
    p[5] = hex[d2 & 15];
    p[6] = '/';
    ufsHex8(p + 7, f);
    p[15] = '\0';
    return fullpath;
}

// Opens an object file relative to the directory's own descriptor: for "/cache/01/23/00012345"
// under "/cache" the name passed along is "01/23/00012345". The full path is left in path for the
// caller, which must supply UFS_PATH_LEN bytes.
int
storeUfsDirOpenFile(SwapDir *SD, int filn, int mode, char *path)
{
    storeUfsDirFullPath(SD, filn, path);
    /* the path without the directory's own name and the slash after it */
    return file_open_in(ufsInfo(SD)->dir_fd, path, path + ufsPathLen(SD) + 1, mode);
}

/*
 * The directory is opened once, so that opening an object file walks only
 * its two levels and its name, not every component of the directory's path
 * on every hit.  A reconfigure opens it again: a tree the administrator has
 * replaced is the one used from then on.
 */
static void
storeUfsDirOpenDirectory(SwapDir *sd)
{
    ufsinfo_t *ufsinfo = ufsInfo(sd);
    // The old descriptor goes first, so a failure below leaves dir_fd at -1 rather than pointing
    // to the previous tree. Failure is not fatal, as the directory descriptor only shortens path
    // look-ups.
    if (ufsinfo->dir_fd >= 0) {
        file_close(ufsinfo->dir_fd);
        ufsinfo->dir_fd = -1;
    }
    const int fd = file_open(sd->path, O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        /* object files are then opened by their full paths */
        debug(47, 1) ("storeUfsDirOpenDirectory: %s: %s\n", sd->path, xstrerror());
        return;
    }
    ufsinfo->dir_fd = fd;
}

static void
storeUfsDirCloseDirectory(SwapDir *sd)
{
    ufsinfo_t *ufsinfo = ufsInfo(sd);
    if (ufsinfo->dir_fd < 0)
        return;
    file_close(ufsinfo->dir_fd);
    ufsinfo->dir_fd = -1;
}

// Repeats the arithmetic of storeUfsDirFullPath backwards: answers 1 when number fn would be
// looked for in subdirectories F1 and F2. Both have to change together. The scan and the cleaner
// use it to recognise a file that sits in the wrong subdirectory, where no look-up by number would
// find it.
int
storeUfsFilenoBelongsHere(int fn, int F0, int F1, int F2)
{
    tassert(F0 < Config.cache_dir.n_configured);
    SwapDir *SD = &Config.cache_dir.swapDirs[F0];
    ufsinfo_t *ufsinfo = ufsInfo(SD);
    int L1 = ufsinfo->l1;
    int L2 = ufsinfo->l2;
    int D1 = ((fn / L2) / L2) % L1;
    if (F1 != D1)
        return 0;
    int D2 = (fn / L2) % L2;
    if (F2 != D2)
        return 0;
    return 1;
}

/*
 * The journal path.  A "cache_swap_log" setting is a pattern: its "%s" is
 * replaced, as text, by the directory path with "/" turned into "."; a
 * pattern without "%s" gets the directory number.  A path that does not
 * fit its buffer is refused (null), never cut: cut paths of two
 * directories could name the same journal.
 */
char *
storeUfsDirSwapLogFile(SwapDir *sd, const char *ext)
{
    // One static buffer for every directory and extension: a caller that needs two journal paths
    // at once must copy the first before asking for the second, as the rebuild does with
    // std::string and the clean rewrite with xstrdup.
    static char path[UFS_PATH_LEN];
    std::string p;
    if (Config.cache_swap_log) {
        // With the pattern "/var/log/%s.state" and the directory "/cache/one/", the text becomes
        // ".cache.one.", loses the dots at both ends and gives "/var/log/cache.one.state".
        // Stripping the leading dots keeps the file from becoming a hidden one, and the trailing
        // ones would double up before an extension.
        std::string dir = sd->path;
        std::replace(dir.begin(), dir.end(), '/', '.');
        while (!dir.empty() && dir.back() == '.')
            dir.pop_back();
        size_t lead = dir.find_first_not_of('.');
        dir = lead == std::string::npos ? std::string() : dir.substr(lead);
        p = Config.cache_swap_log;
        size_t at = p.find("%s");
        if (at != std::string::npos) {
            p.replace(at, 2, dir);
        } else {
            // Without "%s" the directory number keeps the journals of several directories apart:
            // index 2 appends ".02".
            char num[16];
            snprintf(num, sizeof(num), ".%02d", sd->index);
            p += num;
        }
    } else {
        p = sd->path;
        p += "/swap.state";
    }
    if (ext)
        p += ext;
    // The size test counts the terminator: a path of UFS_PATH_LEN - 1 characters is the longest
    // one that is accepted, since the copy below takes one byte more than the text.
    if (p.size() >= UFS_PATH_LEN)
        return nullptr;
    memcpy(path, p.c_str(), p.size() + 1);
    return path;
}

/* The journal path, which the configuration check has made sure fits. */
static char *
journalPath(SwapDir *sd, const char *ext)
{
    char *p = storeUfsDirSwapLogFile(sd, ext);
    if (!p)
        fatalf("cache_dir %s: its swap log path is too long", sd->path);
    return p;
}

/* ---- file numbers ---- */

static void
storeUfsDirInitBitmap(SwapDir *sd)
{
    ufsinfo_t *ufsinfo = ufsInfo(sd);
    // A map that exists is kept. Its presence also marks a directory as started:
    // storeUfsDirCheckObj refuses objects and storeUfsDirMaintain does nothing while it is null.
    if (ufsinfo->map == nullptr)
        ufsinfo->map = file_map_create();
}

int
storeUfsDirMapBitTest(SwapDir *SD, int fn)
{
    return file_map_bit_test(ufsInfo(SD)->map, fn);
}

void
storeUfsDirMapBitSet(SwapDir *SD, int fn)
{
    file_map_bit_set(ufsInfo(SD)->map, fn);
}

void
storeUfsDirMapBitReset(SwapDir *SD, int fn)
{
    ufsinfo_t *ufsinfo = ufsInfo(SD);
    // Clears only a bit that is set, so a repeated release of the same number changes nothing,
    // including the count of bits in use.
    if (ufsinfo->map && file_map_bit_test(ufsinfo->map, fn))
        file_map_bit_reset(ufsinfo->map, fn);
}

// Reserves a free file number: the bit is set at once, so that a second create before the first
// file exists gets another number. The search resumes after the last number given out (7 was
// given, so 8 is suggested next), which avoids walking the used part of the map again. Returns -1
// when there is no free number and the map cannot grow.
int
storeUfsDirMapBitAllocate(SwapDir *SD)
{
    ufsinfo_t *ufsinfo = ufsInfo(SD);
    int fn = file_map_allocate(ufsinfo->map, ufsinfo->suggest);
    if (fn < 0)
        return -1;
    file_map_bit_set(ufsinfo->map, fn);
    ufsinfo->suggest = fn + 1;
    return fn;
}

// With flag 0 just a negative number is refused. A non-zero flag compares the number with the
// map's present capacity too, and that needs a directory whose map exists.
int
storeUfsDirValidFileno(SwapDir *SD, int filn, int flag)
{
    ufsinfo_t *ufsinfo = ufsInfo(SD);
    if (filn < 0)
        return 0;
    if (flag && filn > ufsinfo->map->max_n_files)
        return 0;
    return 1;
}

/* ---- policy glue and removal ---- */

void
storeUfsDirReplAdd(SwapDir *SD, StoreEntry *e)
{
    debug(47, 4) ("storeUfsDirReplAdd: added node %p to dir %d\n", (void *)e, SD->index);
    SD->repl->Add(SD->repl, e, &e->repl);
}

// Finds the policy through e->swap_dirn, so it has to run before that field is reset. An entry
// that belongs to no configured directory is ignored.
void
storeUfsDirReplRemove(StoreEntry *e)
{
    if (e->swap_dirn < 0 || e->swap_dirn >= Config.cache_dir.n_configured)
        return;
    SwapDir *SD = &Config.cache_dir.swapDirs[e->swap_dirn];
    debug(47, 4) ("storeUfsDirReplRemove: remove node %p from dir %d\n", (void *)e, SD->index);
    SD->repl->Remove(SD->repl, e, &e->repl);
}

static void
storeUfsDirRefObj(SwapDir *SD, StoreEntry *e)
{
    // The hook is optional in a removal policy; one that keeps no order by use leaves it null. The
    // same goes for Dereferenced below.
    if (SD->repl->Referenced)
        SD->repl->Referenced(SD->repl, e, &e->repl);
}

static void
storeUfsDirUnrefObj(SwapDir *SD, StoreEntry *e)
{
    if (SD->repl->Dereferenced)
        SD->repl->Dereferenced(SD->repl, e, &e->repl);
}

/* The unlink helper is done with file n of directory dirn: free its number. */
static void
storeUfsDirUnlinkDone(int dirn, int filn)
{
    // The answer arrives after the unlink was queued, and the configuration may have changed in
    // between. The directory number, its type, its ufs state and its map are therefore tested
    // again before the bit is cleared.
    if (dirn < 0 || dirn >= Config.cache_dir.n_configured)
        return;
    SwapDir *SD = &Config.cache_dir.swapDirs[dirn];
    if (!storeUfsDirIs(SD) || SD->fsdata == nullptr || ufsInfo(SD)->map == nullptr)
        return;
    storeUfsDirMapBitReset(SD, filn);
}

// Removes a file through the unlink helper and holds on to its number until storeUfsDirUnlinkDone
// is called. If the number were freed here, a new object could be created under the same name and
// then be deleted by the request still waiting.
void
storeUfsDirUnlinkFile(SwapDir *SD, int f)
{
    debug(79, 3) ("storeUfsDirUnlinkFile: unlinking fileno %08X\n", (unsigned int)f);
    ufsinfo_t *ufsinfo = ufsInfo(SD);
    // The number may be unmarked: the rebuild scan unlinks files that it refused and so never
    // entered in the map. Marking it now gives it the same protection as a file that had an entry.
    if (ufsinfo->map && !file_map_bit_test(ufsinfo->map, f))
        file_map_bit_set(ufsinfo->map, f);
    unlinkdUnlinkFile(storeUfsDirFullPath(SD, f, nullptr), storeUfsDirUnlinkDone, SD->index, f);
}

/* ---- load, object check, double check ---- */

static int
storeUfsDirCheckObj(SwapDir *SD, const StoreEntry *)
{
    /* a directory that a reconfigure added is not started (no map, no journal) until a restart */
    return ufsInfo(SD)->map ? 1 : 0;
}

// A load figure that grows with the open files: none gives 500, and 100 give 550. The report shows
// it against 1000.
static int
storeUfsDirCheckLoadAv(SwapDir *SD, int)
{
    ufsinfo_t *ufsinfo = ufsInfo(SD);
    return ufsinfo->open_files / 2 + 500;
}

// Compares an entry with its file and answers 0 when they agree, -1 when the file is missing or
// its length differs. swap_file_sz stands for the whole file, metadata header included, so it is
// compared with st_size as it is.
static int
storeUfsCleanupDoubleCheck(SwapDir *sd, StoreEntry *e)
{
    struct stat sb;
    if (stat(storeUfsDirFullPath(sd, e->swap_filen, nullptr), &sb) < 0) {
        debug(47, 0) ("storeUfsCleanupDoubleCheck: MISSING SWAP FILE\n");
        debug(47, 0) ("storeUfsCleanupDoubleCheck: FILENO %08X\n", (unsigned int)e->swap_filen);
        debug(47, 0) ("storeUfsCleanupDoubleCheck: PATH %s\n", storeUfsDirFullPath(sd, e->swap_filen, nullptr));
        storeEntryDump(e, 0);
        return -1;
    }
    if ((off_t)e->swap_file_sz != sb.st_size) {
        debug(47, 0) ("storeUfsCleanupDoubleCheck: SIZE MISMATCH\n");
        debug(47, 0) ("storeUfsCleanupDoubleCheck: FILENO %08X\n", (unsigned int)e->swap_filen);
        debug(47, 0) ("storeUfsCleanupDoubleCheck: PATH %s\n", storeUfsDirFullPath(sd, e->swap_filen, nullptr));
        debug(47, 0) ("storeUfsCleanupDoubleCheck: ENTRY SIZE: %ld, FILE SIZE: %ld\n", (long)e->swap_file_sz,
            (long)sb.st_size);
        storeEntryDump(e, 0);
        return -1;
    }
    return 0;
}

/* ---- report ---- */

static void
storeUfsDirStats(SwapDir *SD, StoreEntry *sentry)
{
    ufsinfo_t *ufsinfo = ufsInfo(SD);
    storeAppendPrintf(sentry, "First level subdirectories: %d\n", ufsinfo->l1);
    storeAppendPrintf(sentry, "Second level subdirectories: %d\n", ufsinfo->l2);
    storeAppendPrintf(sentry, "Maximum Size: %d KB\n", SD->max_size);
    storeAppendPrintf(sentry, "Current Size: %d KB\n", SD->cur_size);
    storeAppendPrintf(sentry, "Percent Used: %0.2f%%\n", 100.0 * SD->cur_size / SD->max_size);
    storeAppendPrintf(sentry, "Current load metric: %d / %d\n", storeUfsDirCheckLoadAv(SD, 2), 1000);
    if (ufsinfo->map)
        storeAppendPrintf(sentry, "Filemap bits in use: %d of %d (%d%%)\n", ufsinfo->map->n_files_in_map,
            ufsinfo->map->max_n_files, percent(ufsinfo->map->n_files_in_map, ufsinfo->map->max_n_files));
    int64_t totl_kb = 0, free_kb = 0, totl_in = 0, free_in = 0;
    // The file-system lines are left out when the figures cannot be had; the rest of the report
    // does not depend on them.
    if (storeDirGetUFSStats(SD->path, &totl_kb, &free_kb, &totl_in, &free_in) == 0) {
        /* file systems of several terabytes hold more kilobytes than an int */
        storeAppendPrintf(sentry, "Filesystem Space in use: %" PRId64 "/%" PRId64 " KB (%d%%)\n", totl_kb - free_kb,
            totl_kb, percent(totl_kb - free_kb, totl_kb));
        storeAppendPrintf(sentry, "Filesystem Inodes in use: %" PRId64 "/%" PRId64 " (%d%%)\n", totl_in - free_in,
            totl_in, percent(totl_in - free_in, totl_in));
    }
    storeAppendPrintf(sentry, "Flags:");
    if (SD->flags.selected)
        storeAppendPrintf(sentry, " SELECTED");
    if (SD->flags.read_only)
        storeAppendPrintf(sentry, " READ-ONLY");
    storeAppendPrintf(sentry, "\n");
}

/* ---- purge toward the low-water mark ---- */

void
storeUfsDirMaintain(SwapDir *SD)
{
    // Releases entries until the directory is below its low-water mark and has file numbers to
    // spare, or until the limits of this call are used up. Nothing is purged during a rebuild,
    // when cur_size and the policy cover just the entries loaded so far.
    ufsinfo_t *ufsinfo = ufsInfo(SD);
    if (store_dirs_rebuilding || ufsinfo->map == nullptr)
        return;
    // f is how far the size has gone from the low mark (0) to the maximum (1). With low 90,
    // maximum 100 and current size 95 it is 0.5, which gives max_scan = 300 and max_remove = 45.
    // Below the low mark the limits are 100 and 10, at the maximum or above 500 and 80.
    double f = (double)(SD->cur_size - SD->low_size) / (double)(SD->max_size - SD->low_size);
    // Written as a negation because equal maximum and low sizes can give 0/0: a NaN fails every
    // comparison, so this form turns it into 0, while "f < 0.0" would let it through to the
    // integer conversions.
    if (!(f > 0.0))
        f = 0.0;
    if (f > 1.0)
        f = 1.0;
    int max_scan = (int)(f * 400.0 + 100.0);
    int max_remove = (int)(f * 70.0 + 10.0);
    debug(47, 3) ("storeMaintainSwapSpace: f=%f, max_scan=%d, max_remove=%d\n", f, max_scan, max_remove);
    RemovalPurgeWalker *walker = SD->repl->PurgeInit(SD->repl, max_scan);
    int removed = 0;
    for (;;) {
        // Small size alone does not end the purge: many tiny objects can use up the file numbers
        // first. 0xFEFFFF + 1 is 16711680, which leaves 65536 numbers below FILEMAP_MAX_SIZE.
        if (SD->cur_size < SD->low_size && ufsinfo->map->n_files_in_map < 0xFEFFFF + 1)
            break;
        if (removed >= max_remove)
            break;
        StoreEntry *e = walker->Next(walker);
        if (!e)
            break;
        removed++;
        storeRelease(e);
    }
    // Runs on each way out of the loop, as the walker taken from PurgeInit has to be given back to
    // the policy.
    walker->Done(walker);
    debug(47, removed ? 2 : 3) ("storeUfsDirMaintain: %s removed %d/%d f=%.03f max_scan=%d\n", SD->path, removed,
        max_remove, f, max_scan);
}

/* ---- stray-file cleaner ---- */

/* A name made of hexadecimal digits only, as a number; -1 otherwise. */
static int
hexFileNumber(const char *name)
{
    // More than eight digits cannot be a file number, and the limit also keeps the shifts below
    // from overflowing a 32-bit unsigned long. The entries "." and ".." are refused by the digit
    // test, as a dot is no digit.
    if (!*name || strlen(name) > 8)
        return -1;
    unsigned long v = 0;
    for (const char *p = name; *p; p++) {
        int c = (unsigned char)*p;
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return -1;
        v = (v << 4) | (unsigned long)d;
    }
    // Eight digits can still exceed an int: "80000000" gives -1, while "7FFFFFFF" is accepted.
    return v > INT_MAX ? -1 : (int)v;
}

// Visits one second-level directory and truncates stray files in it: those whose number is not in
// use or which belong to another subdirectory. Returns how many files it handled, which
// storeUfsDirCleanEvent turns into the delay before the next visit. It must not run during a
// rebuild, when files with entries still to be loaded would look like strays.
int
storeUfsDirClean(int swap_index_arg)
{
    tassert_or_return_val(n_ufs_dirs > 0 && ufs_dir_index, 0);
    // The index is taken apart from the fastest part to the slowest: cache directory, first level,
    // second level. With two directories of 16 x 256 subdirectories, index 35 gives the second
    // directory, then 35 / 2 = 17, so D1 = 1 and D2 = 1. Successive visits thus spread over the
    // directories instead of finishing one first.
    const int dirn = ufs_dir_index[swap_index_arg % n_ufs_dirs];
    SwapDir *SD = &Config.cache_dir.swapDirs[dirn];
    ufsinfo_t *ufsinfo = ufsInfo(SD);
    const int N0 = n_ufs_dirs;
    const int D0 = dirn;
    const int N1 = ufsinfo->l1;
    const int D1 = (swap_index_arg / N0) % N1;
    const int N2 = ufsinfo->l2;
    const int D2 = ((swap_index_arg / N0) / N1) % N2;
    char p1[UFS_PATH_LEN];
    snprintf(p1, UFS_PATH_LEN, "%s/%02X/%02X", SD->path, D1, D2);
    debug(36, 3) ("storeDirClean: Cleaning directory %s\n", p1);
    DIR *dp = opendir(p1);
    if (dp == nullptr) {
        // storeUfsDirVerifyCacheDirs checks the first level only, so a missing second-level
        // directory is found and made here.
        if (errno == ENOENT) {
            debug(36, 0) ("storeDirClean: WARNING: Creating %s\n", p1);
            if (mkdir(p1, 0777) == 0)
                return 0;
        }
        debug(50, 0) ("storeDirClean: %s: %s\n", p1, xstrerror());
        safeunlink(p1, 1);
        return 0;
    }
    /* the number and the name as found: a lower-case name is cleaned under its own name */
    struct Candidate {
        int fn;
        char name[16];
    };
    // At most 20 strays are gathered per visit and at most 10 of them are handled, which bounds
    // the time a crowded directory can hold up the main loop; the rest waits for a later pass.
    Candidate files[20];
    int k = 0;
    struct dirent *de;
    while ((de = readdir(dp)) != nullptr && k < 20) {
        int fn = hexFileNumber(de->d_name);
        if (fn < 0)
            continue;
        // A file stays when its number fits the map, is marked in use and maps to this very
        // subdirectory. The third test matters because the number may be in use by the proper file
        // elsewhere while this one is a misplaced copy.
        if (storeUfsDirValidFileno(SD, fn, 1) && storeUfsDirMapBitTest(SD, fn)
            && storeUfsFilenoBelongsHere(fn, D0, D1, D2))
            continue;
        char p2[UFS_PATH_LEN + 32];
        snprintf(p2, sizeof(p2), "%s/%.16s", p1, de->d_name);
        struct stat sb;
        // An empty file has been dealt with already. Counting it again would keep the result high
        // and the cleaner running at its fastest pace with nothing left to gain.
        if (stat(p2, &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_size == 0)
            continue;
        if (stat(p2, &sb) == 0 && !S_ISREG(sb.st_mode))
            continue;   /* never truncate what is not a plain file */
        files[k].fn = fn;
        const size_t nl = strnlen(de->d_name, sizeof(files[k].name) - 1);
        memcpy(files[k].name, de->d_name, nl);
        files[k].name[nl] = '\0';
        k++;
    }
    closedir(dp);
    if (k == 0)
        return 0;
    // Highest numbers first, so that the cut to ten leaves the low ones, which the map may come to
    // reuse for new objects.
    std::sort(files, files + k, [](const Candidate &a, const Candidate &b) { return a.fn > b.fn; });
    if (k > 10)
        k = 10;
    for (int n = 0; n < k; n++) {
        debug(36, 3) ("storeDirClean: Cleaning file %08X\n", (unsigned int)files[n].fn);
        char p2[UFS_PATH_LEN + 32];
        snprintf(p2, sizeof(p2), "%s/%s", p1, files[n].name);
        // The file is emptied and not unlinked: its space is freed while the name stays. The
        // rebuild scan skips empty files, so the remains do no harm there. A failed truncate is
        // logged and still counted.
        if (truncate(p2, 0) < 0)
            debug(36, 3) ("storeDirClean: %s: %s\n", p2, xstrerror());
        statCounter.swap.files_cleaned++;
    }
    debug(36, 3) ("Cleaned %d unused files from %s\n", k, p1);
    return k;
}

static void
storeUfsDirCleanIndexBuild(void)
{
    // Sized by n_ufs_dirs, so the loop below must select directories by the same rule as that
    // counter; the bound on n protects the array and the assertion afterwards reports a
    // difference.
    ufs_dir_index = static_cast<int *>(xcalloc((size_t)n_ufs_dirs, sizeof(int)));
    int n = 0;
    int64_t j = 0;
    for (int i = 0; i < Config.cache_dir.n_configured; i++) {
        SwapDir *sd = &Config.cache_dir.swapDirs[i];
        /* only the directories whose journal is open, as n_ufs_dirs counts them */
        if (!storeUfsDirIs(sd) || ufsInfo(sd)->swaplog_fd < 0)
            continue;
        if (n < n_ufs_dirs)
            ufs_dir_index[n] = i;
        n++;
        // Adds up the second-level directories of all the selected cache directories, in 64 bits
        // because the product of two configured levels may exceed an int.
        j += (int64_t)ufsInfo(sd)->l1 * ufsInfo(sd)->l2;
    }
    tassert(n == n_ufs_dirs);
    /* a number that the index grows from without wrapping for years */
    swap_index = j > 0 ? (int)(random() % j) : 0;
}

void
storeUfsDirCleanEvent(void *)
{
    int n = 0;
    /* with every journal closed (a clean rewrite without reopening) there is no index to walk */
    if (n_ufs_dirs > 0) {
        if (ufs_dir_index == nullptr)
            storeUfsDirCleanIndexBuild();
        // Until a rebuild is over, the map lacks the files not yet loaded, and the cleaner would
        // empty them as strays. The event still goes on running, so cleaning begins by itself
        // afterwards.
        if (0 == store_dirs_rebuilding) {
            n = storeUfsDirClean(swap_index);
            swap_index++;
            if (swap_index < 0)
                swap_index = 0;
        }
    }
    // The event re-arms itself, sooner when there was more to clean: after no file it waits 15
    // seconds, after four about 5.5, and after the maximum of ten 15 * exp(-2.5), about 1.2
    // seconds.
    eventAdd("storeDirClean", storeUfsDirCleanEvent, nullptr, 15.0 * exp(-0.25 * n), 1);
}

/* ---- creation and verification ---- */

int
storeUfsDirCreateDirectory(const char *path, int should_exist)
{
    int created = 0;
    struct stat st;
    getCurrentTime();
    if (0 == stat(path, &st)) {
        if (S_ISDIR(st.st_mode)) {
            debug(47, should_exist ? 3 : 1) ("%s exists\n", path);
        } else {
            fatalf("Swap directory %s is not a directory.", path);
        }
    } else if (0 == mkdir(path, 0755)) {
        debug(47, should_exist ? 1 : 3) ("%s created\n", path);
        created = 1;
    } else {
        fatalf("Failed to make swap directory %s: %s", path, xstrerror());
    }
    return created;
}

static int
storeUfsDirVerifyDirectory(const char *path)
{
    struct stat sb;
    if (stat(path, &sb) < 0) {
        debug(47, 0) ("%s: %s\n", path, xstrerror());
        return -1;
    }
    if (S_ISDIR(sb.st_mode) == 0) {
        debug(47, 0) ("%s is not a directory\n", path);
        return -1;
    }
    return 0;
}

// Checks the top directory and the first level, but not the l1 * l2 directories below, which would
// cost a stat call apiece at each start.
int
storeUfsDirVerifyCacheDirs(SwapDir *sd)
{
    ufsinfo_t *ufsinfo = ufsInfo(sd);
    if (storeUfsDirVerifyDirectory(sd->path) < 0)
        return -1;
    for (int j = 0; j < ufsinfo->l1; j++) {
        const char *path = storeUfsDirSwapSubDir(sd, j);
        if (storeUfsDirVerifyDirectory(path) < 0)
            return -1;
    }
    return 0;
}

static void
storeUfsDirCreateSwapSubDirs(SwapDir *sd)
{
    ufsinfo_t *ufsinfo = ufsInfo(sd);
    char name[UFS_PATH_LEN];
    for (int i = 0; i < ufsinfo->l1; i++) {
        snprintf(name, UFS_PATH_LEN, "%s/%02X", sd->path, i);
        // A first-level directory that was just made cannot have children yet, so their creation
        // is expected; under one that already existed, a child that has to be made is worth a
        // message.
        int should_exist = storeUfsDirCreateDirectory(name, 0) ? 0 : 1;
        debug(47, 1) ("Making directories in %s\n", name);
        for (int k = 0; k < ufsinfo->l2; k++) {
            snprintf(name, UFS_PATH_LEN, "%s/%02X/%02X", sd->path, i, k);
            storeUfsDirCreateDirectory(name, should_exist);
        }
    }
}

static void
storeUfsDirNewfs(SwapDir *sd)
{
    debug(47, 3) ("Creating swap space in %s\n", sd->path);
    storeUfsDirCreateDirectory(sd->path, 0);
    storeUfsDirCreateSwapSubDirs(sd);
}

// Starts a configured directory, and the order counts: the map must exist before the rebuild marks
// numbers in it, the tree is verified before anything is opened in it, and storeUfsDirOpenSwapLog
// counts the directory in n_ufs_dirs before storeUfsDirRebuild exchanges the descriptor for the
// ".new" journal.
static void
storeUfsDirInit(SwapDir *sd)
{
    static const char *errmsg =
        "\tFailed to verify one of the swap directories, Check cache.log\n"
        "\tfor details.  Run 'tenvo -z' to create swap directories\n"
        "\tif needed, or if running Tenvo for the first time.";
    storeUfsDirInitBitmap(sd);
    if (storeUfsDirVerifyCacheDirs(sd) < 0)
        fatal(errmsg);
    storeUfsDirOpenDirectory(sd);
    storeUfsDirOpenSwapLog(sd);
    storeUfsDirRebuild(sd);
    // One cleaner event serves all ufs directories, so just the first directory to start adds it.
    if (!cleaner_started) {
        eventAdd("storeDirClean", storeUfsDirCleanEvent, nullptr, 15.0, 1);
        cleaner_started = 1;
    }
    (void)storeDirGetBlkSize(sd->path, &sd->fs.blksize);
}

/* ---- journal ---- */

void
storeUfsDirOpenSwapLog(SwapDir *sd)
{
    ufsinfo_t *ufsinfo = ufsInfo(sd);
    if (ufsinfo->swaplog_fd >= 0) {
        debug(50, 1) ("storeUfsDirOpenSwapLog: %s already open\n", journalPath(sd, nullptr));
        return;
    }
    /* a rebuild keeps writing its ".new" journal until it swaps it in */
    const char *path = journalPath(sd, ufsinfo->rebuild ? ".new" : nullptr);
    int fd = file_open(path, O_WRONLY | O_CREAT);
    if (fd < 0) {
        debug(50, 1) ("%s: %s\n", path, xstrerror());
        fatal("storeUfsDirOpenSwapLog: Failed to open swap log.");
    }
    debug(50, 3) ("Cache Dir #%d log opened on FD %d\n", sd->index, fd);
    ufsinfo->swaplog_fd = fd;
    if (0 == n_ufs_dirs)
        tassert(NULL == ufs_dir_index);
    n_ufs_dirs++;
    tassert(n_ufs_dirs <= Config.cache_dir.n_configured);
}

void
storeUfsDirCloseSwapLog(SwapDir *sd)
{
    ufsinfo_t *ufsinfo = ufsInfo(sd);
    if (ufsinfo->swaplog_fd < 0)
        return;
    if (ufsinfo->rebuild) {
        /*
         * A reconfigure while rebuilding: the ".new" journal stays open, so
         * that no record written meanwhile is lost when the rebuild renames
         * it over the journal.
         */
        debug(50, 3) ("Cache Dir #%d keeps its rebuild log open on FD %d\n", sd->index, ufsinfo->swaplog_fd);
        return;
    }
    file_close(ufsinfo->swaplog_fd);
    debug(47, 3) ("Cache Dir #%d log closed on FD %d\n", sd->index, ufsinfo->swaplog_fd);
    ufsinfo->swaplog_fd = -1;
    n_ufs_dirs--;
    tassert(n_ufs_dirs >= 0);
    // The index describes the set of open journals that has just gone; freeing it makes the
    // cleaner build a new one if journals are opened again.
    if (0 == n_ufs_dirs) {
        xfree(ufs_dir_index);
        ufs_dir_index = nullptr;
    }
}

/* Hands the buffered ".new" records to the disk layer. */
static void
storeUfsDirRebuildLogFlush(ufsinfo_t *ufsinfo)
{
    RebuildState *rb = ufsinfo->rebuild;
    if (rb == nullptr || rb->logbuffered == 0)
        return;
    if (ufsinfo->swaplog_fd >= 0) {
        // The write takes over the buffer and frees it with xfree, so logbuf is cleared and the
        // next record allocates another. With the journal closed the records are dropped, and the
        // buffer stays for reuse.
        file_write(ufsinfo->swaplog_fd, -1, rb->logbuf, rb->logbuffered, storeUfsDirSwapLogWriteDone, nullptr, xfree);
        rb->logbuf = nullptr;
    }
    rb->logbuffered = 0;
}

// Appends one record to the directory's journal. While a rebuild runs, records go into its buffer
// in the order they are made, both those of loaded entries and those of live traffic; otherwise
// each one is a write of its own.
void
storeUfsDirSwapLog(const SwapDir *sd, const StoreEntry *e, int op)
{
    ufsinfo_t *ufsinfo = ufsInfo(sd);
    if (ufsinfo->swaplog_fd < 0)
        return;     /* closed for a clean rewrite that was not reopened */
    storeSwapLogData s;
    storeSwapLogDataFromEntry(e, op, &s);
    if (RebuildState *rb = ufsinfo->rebuild) {
        if (rb->logbuf == nullptr)
            rb->logbuf = static_cast<char *>(xmalloc(CLEAN_BUF_SZ));
        storeSwapLogDataPack(&s, reinterpret_cast<unsigned char *>(rb->logbuf + rb->logbuffered));
        rb->logbuffered += SWAP_LOG_RECORD_SIZE;
        if (rb->logbuffered + SWAP_LOG_RECORD_SIZE > CLEAN_BUF_SZ)
            storeUfsDirRebuildLogFlush(ufsinfo);
        return;
    }
    unsigned char *rec = storeSwapLogRecordAlloc();
    storeSwapLogDataPack(&s, rec);
    file_write(ufsinfo->swaplog_fd, -1, rec, SWAP_LOG_RECORD_SIZE, storeUfsDirSwapLogWriteDone, nullptr,
               storeSwapLogDataFree);
}

/* ---- clean rewrite ---- */

static void
storeUfsCleanStateFree(SwapDir *sd, ufsCleanLogState *state)
{
    // Clears both hooks on the directory as well as the memory, so that
    // storeUfsDirCleanLogNextEntry and storeUfsDirWriteCleanDone see a null state and do nothing
    // after a failure. The descriptor and the walker are not released here; the caller has to deal
    // with them first.
    xfree(state->journal_path);
    xfree(state->new_path);
    xfree(state->marker_path);
    xfree(state->buffer);
    xfree(state);
    sd->log.clean.state = nullptr;
    sd->log.clean.write = nullptr;
}

// Begins a clean rewrite: the live entries are written to a ".clean" file, which
// storeUfsDirWriteCleanDone renames over the journal. In between the caller alternates
// storeUfsDirCleanLogNextEntry and log.clean.write. Returns -1 with both hooks null when the file
// cannot be opened; the current journal is then left as it is.
static int
storeUfsDirWriteCleanStart(SwapDir *sd)
{
    sd->log.clean.write = nullptr;
    sd->log.clean.state = nullptr;
    ufsCleanLogState *state = static_cast<ufsCleanLogState *>(xcalloc(1, sizeof(*state)));
    state->journal_path = xstrdup(journalPath(sd, nullptr));
    state->new_path = xstrdup(journalPath(sd, ".clean"));
    state->marker_path = xstrdup(journalPath(sd, ".last-clean"));
    state->fd = file_open(state->new_path, O_WRONLY | O_CREAT | O_TRUNC);
    if (state->fd < 0) {
        debug(50, 0) ("storeDirWriteCleanStart: %s: open: %s\n", state->new_path, xstrerror());
        debug(50, 0) ("storeDirWriteCleanStart: Current swap logfile not replaced.\n");
        storeUfsCleanStateFree(sd, state);
        return -1;
    }
    unsigned char hdr[SWAP_LOG_RECORD_SIZE];
    storeUfsHeaderRecord(hdr);
    state->buffer = static_cast<char *>(xmalloc(CLEAN_BUF_SZ));
    memcpy(state->buffer, hdr, SWAP_LOG_RECORD_SIZE);
    state->buffered = SWAP_LOG_RECORD_SIZE;
    state->walker = sd->repl->WalkInit(sd->repl);
    // The marker is removed before the rewrite and made again only after a successful rename, so a
    // crash in between leaves none and the next start reports the directory as DIRTY.
    safeunlink(state->marker_path, 1);
    debug(20, 3) ("storeDirWriteCleanLogs: opened %s, FD %d\n", state->new_path, state->fd);
    sd->log.clean.write = storeUfsDirWriteCleanEntry;
    sd->log.clean.state = state;
    return 0;
}

// Null both at the end of the walk and after a failed write has discarded the state, so the
// caller's loop ends in either case.
static const StoreEntry *
storeUfsDirCleanLogNextEntry(SwapDir *sd)
{
    ufsCleanLogState *state = static_cast<ufsCleanLogState *>(sd->log.clean.state);
    if (state == nullptr || state->walker == nullptr)
        return nullptr;
    return state->walker->Next(state->walker);
}

/* Writes the buffer; on failure reports it, closes and removes the file. */
static int
storeUfsCleanFlush(ufsCleanLogState *state)
{
    size_t off = 0;
    while (off < state->buffered) {
        // A plain write, which may take just part of the buffer or be interrupted by a signal; off
        // remembers what has gone out, and the loop continues from there.
        ssize_t n = write(state->fd, state->buffer + off, state->buffered - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            debug(50, 0) ("storeDirWriteCleanLogs: %s: write: %s\n", state->new_path, xstrerror());
            debug(50, 0) ("storeDirWriteCleanLogs: Current swap logfile not replaced.\n");
            file_close(state->fd);
            state->fd = -1;
            unlink(state->new_path);
            return -1;
        }
        off += (size_t)n;
    }
    state->buffered = 0;
    return 0;
}

static void
storeUfsDirWriteCleanEntry(SwapDir *sd, const StoreEntry *e)
{
    ufsCleanLogState *state = static_cast<ufsCleanLogState *>(sd->log.clean.state);
    storeSwapLogData s;
    storeSwapLogDataFromEntry(e, SWAP_LOG_ADD, &s);
    storeSwapLogDataPack(&s, reinterpret_cast<unsigned char *>(state->buffer + state->buffered));
    state->buffered += SWAP_LOG_RECORD_SIZE;
    if (state->buffered + SWAP_LOG_RECORD_SIZE > CLEAN_BUF_SZ) {
        // On failure the file is already closed and unlinked by the flush. Giving back the walker
        // and dropping the state here ends the rewrite, and log.clean.write becomes null, so the
        // caller must look at it again before each entry.
        if (storeUfsCleanFlush(state) < 0) {
            if (state->walker)
                state->walker->Done(state->walker);
            storeUfsCleanStateFree(sd, state);
        }
    }
}

static void
storeUfsDirWriteCleanDone(SwapDir *sd)
{
    ufsCleanLogState *state = static_cast<ufsCleanLogState *>(sd->log.clean.state);
    // No state means that the start or a write failed. Returning here leaves the journal open and
    // untouched.
    if (state == nullptr)
        return;
    if (state->fd < 0) {
        storeUfsCleanStateFree(sd, state);
        return;
    }
    if (state->walker)
        state->walker->Done(state->walker);
    state->walker = nullptr;
    if (state->buffered)
        storeUfsCleanFlush(state);
    xfree(state->buffer);
    state->buffer = nullptr;
    /* the journal is closed before the rename puts the new one in its place */
    storeUfsDirCloseSwapLog(sd);
    if (state->fd >= 0) {
        file_close(state->fd);
        state->fd = -1;
        // The marker tells the next start that the journal is complete. It is withheld while any
        // directory is rebuilding, as the index that was just written may then lack entries.
        if (xrename(state->new_path, state->journal_path) == 0 && store_dirs_rebuilding == 0) {
            int fd = file_open(state->marker_path, O_WRONLY | O_CREAT | O_TRUNC);
            if (fd >= 0)
                file_close(fd);
        }
    }
    storeUfsCleanStateFree(sd, state);
}

/* ---- rebuild ---- */

static StoreEntry *
storeUfsDirAddDiskRestore(SwapDir *SD, const unsigned char *key, int file_number, uint64_t swap_file_sz,
    time_t expires, time_t timestamp, time_t lastref, time_t lastmod, uint32_t refcount, uint16_t flags, int clean)
{
    (void)clean;
    // Makes the index entry of a file that is already on disk and puts it in three places: the
    // file map, the hash table and the removal policy. The callers make sure beforehand that no
    // other entry holds this key and, for the journal, that the file number is free.
    debug(47, 5) ("storeUfsAddDiskRestore: %s, fileno=%08X\n", storeKeyText(key), (unsigned int)file_number);
    StoreEntry *e = new_StoreEntry(0, nullptr, nullptr);
    e->store_status = STORE_OK;
    storeSetMemStatus(e, NOT_IN_MEMORY);
    e->swap_status = SWAPOUT_DONE;
    e->swap_filen = file_number;
    e->swap_dirn = SD->index;
    e->swap_file_sz = swap_file_sz;
    e->lock_count = 0;
    e->lastref = lastref;
    e->timestamp = timestamp;
    e->expires = expires;
    e->lastmod = lastmod;
    e->refcount = (uint16_t)refcount;
    e->flags = flags;
    // The flags come from disk and describe the entry as it was when it was stored. The bits that
    // concern its state in memory are set afresh, since a leftover RELEASE_REQUEST or KEY_PRIVATE
    // would not fit a public entry that has just been loaded.
    EBIT_SET(e->flags, ENTRY_CACHABLE);
    EBIT_CLR(e->flags, RELEASE_REQUEST);
    EBIT_CLR(e->flags, KEY_PRIVATE);
    e->ping_status = PING_NONE;
    EBIT_CLR(e->flags, ENTRY_VALIDATED);
    storeUfsDirMapBitSet(SD, e->swap_filen);
    storeHashInsert(e, key);
    storeUfsDirReplAdd(SD, e);
    return e;
}

// Puts the ".new" journal in place of the old one at the end of a rebuild and opens it under its
// final name for further records. A failure is fatal, as the directory would go on without a
// usable journal. n_ufs_dirs does not change, since the directory had a journal open before and
// has one after.
static void
storeUfsDirCloseTmpSwapLog(SwapDir *sd)
{
    ufsinfo_t *ufsinfo = ufsInfo(sd);
    std::string swaplog_path = journalPath(sd, nullptr);
    std::string new_path = journalPath(sd, ".new");
    if (ufsinfo->swaplog_fd >= 0)
        file_close(ufsinfo->swaplog_fd);
    ufsinfo->swaplog_fd = -1;
    if (xrename(new_path.c_str(), swaplog_path.c_str()) < 0)
        fatal("storeUfsDirCloseTmpSwapLog: rename failed");
    int fd = file_open(swaplog_path.c_str(), O_WRONLY | O_CREAT);
    if (fd < 0) {
        debug(50, 1) ("%s: %s\n", swaplog_path.c_str(), xstrerror());
        fatal("storeUfsDirCloseTmpSwapLog: Failed to open swap log.");
    }
    ufsinfo->swaplog_fd = fd;
    debug(47, 3) ("Cache Dir #%d log opened on FD %d\n", sd->index, fd);
}

static void
storeUfsDirRebuildComplete(RebuildState *rb)
{
    SwapDir *sd = rb->sd;
    if (rb->journal) {
        debug(47, 1) ("Done reading %s swaplog (%d entries)\n", sd->path, rb->records_read);
        fclose(rb->journal);
        rb->journal = nullptr;
    } else {
        debug(47, 1) ("Done scanning %s (%d entries)\n", sd->path, rb->counts.scanned);
    }
    if (rb->dir_stream) {
        closedir(rb->dir_stream);
        rb->dir_stream = nullptr;
    }
    // Balances the increment in storeUfsDirRebuild. At zero, purging and cleaning may begin.
    store_dirs_rebuilding--;
    // This must come before ufsinfo->rebuild is cleared, because the flush finds the buffer
    // through it, and before the journal is renamed, so that the last records go to the descriptor
    // they belong to.
    storeUfsDirRebuildLogFlush(ufsInfo(sd));
    xfree(rb->logbuf);
    rb->logbuf = nullptr;
    // From here on storeUfsDirSwapLog writes records singly, and storeUfsDirCloseSwapLog closes
    // the journal again when asked.
    ufsInfo(sd)->rebuild = nullptr;
    storeUfsDirCloseTmpSwapLog(sd);
    storeRebuildComplete(&rb->counts);
    // Last, as the counts inside were still needed above. The callers return straight after the
    // completion without queueing another event for this state.
    cbdataFree(rb);
}

/* Reads one record; 0 at the end of the journal or on a short record. */
static int
readRecord(RebuildState *rb, storeSwapLogData *s)
{
    // Refills when less than a whole record is left. The remainder moves to the front and fread
    // continues behind it, so a record split between two blocks is put together. If there is still
    // less than one record, the journal has ended, and an incomplete last record is ignored.
    if (rb->readlen - rb->readpos < SWAP_LOG_RECORD_SIZE) {
        const size_t left = rb->readlen - rb->readpos;
        memmove(rb->readbuf, rb->readbuf + rb->readpos, left);
        rb->readpos = 0;
        rb->readlen = left + fread(rb->readbuf + left, 1, sizeof(rb->readbuf) - left, rb->journal);
        if (rb->readlen < SWAP_LOG_RECORD_SIZE)
            return 0;
    }
    /* every record looks its key up: the table chains of the next few are read ahead together */
    if ((rb->readpos / SWAP_LOG_RECORD_SIZE) % UFS_JOURNAL_PREFETCH == 0) {
        const store_key *keys[UFS_JOURNAL_PREFETCH];
        int n = 0;
        for (size_t off = rb->readpos; n < UFS_JOURNAL_PREFETCH && rb->readlen - off >= SWAP_LOG_RECORD_SIZE;
             off += SWAP_LOG_RECORD_SIZE)
            keys[n++] = rb->readbuf + off + SWAP_LOG_KEY_OFFSET;
        storeGetPrefetch(keys, n);
    }
    storeSwapLogDataUnpack(rb->readbuf + rb->readpos, s);
    rb->readpos += SWAP_LOG_RECORD_SIZE;
    return 1;
}

// The monotonic clock, so that setting the system time during a run neither stretches nor cuts it.
static int64_t
monotonicUsec(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// Replays the old journal in order, one batch per event, so that the index ends up as the last
// records left it. Additions create, refresh or replace entries, deletions remove them, and
// whatever is loaded is written to the ".new" journal at once. At the end of the file the rebuild
// is completed and no event follows.
static void
storeUfsDirRebuildFromSwapLog(void *data)
{
    RebuildState *rb = cbdataCast(RebuildState, data);
    SwapDir *SD = rb->sd;
    tassert(rb->journal != nullptr);
    /* a foreground rebuild reads the whole journal in this one run */
    const bool timed = !opt_foreground_rebuild;
    const int64_t run_start = timed ? monotonicUsec() : 0;
    for (int count = 0; count < rb->batch; count++) {
        // The clock is read every 256 records, so a full batch of 8192 looks at it at most 31
        // times; a run that has used its 10 milliseconds stops there and goes on in the next
        // event.
        if (timed && count > 0 && count % UFS_JOURNAL_CLOCK_EVERY == 0
            && monotonicUsec() - run_start >= UFS_JOURNAL_RUN_USEC)
            break;
        storeSwapLogData s;
        if (!readRecord(rb, &s)) {
            storeUfsDirRebuildComplete(rb);
            return;
        }
        rb->records_read++;
        // Keeps the low 24 bits, which is the range of FILEMAP_MAX_SIZE: 0x01000005 becomes
        // 0x000005. The result cannot be negative or point beyond the largest map.
        s.swap_filen &= 0x00FFFFFF;
        const store_key *key = reinterpret_cast<const store_key *>(s.key);
        debug(47, 3) ("storeUfsDirRebuildFromSwapLog: %s %s %08X\n",
            (s.op >= 0 && s.op < SWAP_LOG_MAX) ? swap_log_op_str[(int)s.op] : "UNKNOWN", storeKeyText(key),
            (unsigned int)s.swap_filen);
        if (s.op == SWAP_LOG_DEL) {
            StoreEntry *e = storeGet(key);
            /*
             * The record of this very file removes its entry whatever the
             * times say: an object removed without being read again has the
             * same times in both records.  An entry in another file goes
             * only for a later record.
             */
            const bool same_file = e && e->swap_dirn == SD->index && e->swap_filen == s.swap_filen;
            if (e && (same_file || s.lastref > e->lastref)) {
                storeRecycle(e);
                rb->counts.cancelled++;
            }
            continue;
        }
        if (s.op != SWAP_LOG_ADD) {
            rb->counts.bad_ops++;
            // A damaged journal may hold a great many such records, so the warning appears at
            // powers of ten only.
            if (isPowTen(rb->counts.bad_ops))
                debug(47, 1) ("WARNING: %d invalid swap log entries found\n", rb->counts.bad_ops);
            rb->counts.invalid++;
            continue;
        }
        rb->counts.scanned++;
        // Reports progress after each 4096 additions; the total is estimated from the journal's
        // length, which counts the header and the deletions too.
        if ((rb->counts.scanned & 0xFFF) == 0)
            storeRebuildProgress(SD->index, (int)(rb->journal_len / SWAP_LOG_RECORD_SIZE), rb->records_read);
        if (!storeUfsDirValidFileno(SD, s.swap_filen, 0)) {
            rb->counts.invalid++;
            continue;
        }
        // A private key is not one that another request can look up, so such an entry would take
        // up space without ever being found.
        if (EBIT_TEST(s.flags, KEY_PRIVATE)) {
            rb->counts.bad_flags++;
            continue;
        }
        StoreEntry *e = storeGet(key);
        // Two questions decide the case: is the file number taken, and is the record newer than
        // the entry with the same key. Equal times do not count as newer: an entry and a record
        // both at lastref 100 keep the entry. A taken number with no such entry belongs to another
        // key, and there newer is 0 as well.
        const int used = storeUfsDirMapBitTest(SD, s.swap_filen);
        const int newer = e ? (s.lastref > e->lastref ? 1 : 0) : 0;
        if (used && !newer) {
            rb->counts.clashes++;
            continue;
        } else if (used && e && e->swap_filen == s.swap_filen && e->swap_dirn == SD->index) {
            if (e->store_status == STORE_OK) {
                e->lastref = s.timestamp;
                e->timestamp = s.timestamp;
                e->expires = s.expires;
                e->lastmod = s.lastmod;
                e->flags = s.flags;
                // The same object in the same file, recorded again later: the entry stays and
                // takes over the new data, and the uses add up, 3 in the entry and 2 in the record
                // giving 5. No new ".new" record is written on this path.
                e->refcount = (uint16_t)(e->refcount + s.refcount);
                storeUfsDirUnrefObj(SD, e);
            } else {
                debug_trap("storeUfsDirRebuildFromSwapLog: bad condition");
                debug(47, 1) ("\tSee %s:%d\n", __FILE__, __LINE__);
            }
            continue;
        } else if (used) {
            debug(47, 1) ("WARNING: newer swaplog entry for dirno %d, fileno %08X\n", SD->index,
                (unsigned int)s.swap_filen);
            rb->counts.clashes++;
            continue;
        } else if (e && !newer) {
            rb->counts.duplicates++;
            continue;
        } else if (e) {
            // The key is known from an older record but this one names a free file number: the
            // older entry goes first, so that the key is not in the hash table twice.
            storeRecycle(e);
            rb->counts.duplicates++;
        }
        rb->counts.loaded++;
        e = storeUfsDirAddDiskRestore(SD, s.key, s.swap_filen, s.swap_file_sz, s.expires, s.timestamp, s.lastref,
            s.lastmod, s.refcount, s.flags, (int)rb->flags.clean);
        storeDirSwapLog(e, SWAP_LOG_ADD);
    }
    // A delay of zero queues the next batch for the main loop, which can serve its descriptors in
    // between.
    eventAdd("storeRebuild", storeUfsDirRebuildFromSwapLog, rb, 0.0, 1);
}

// Runs once, before the first batch, and decides how the journal is to be read. A header of the
// current version leads to the records after it; a journal without a header is read from its first
// byte; anything else ends the rebuild with no entry loaded, and the ".new" journal then replaces
// the old one.
static void
storeUfsDirRebuildFromSwapLogCheckVersion(void *data)
{
    RebuildState *rb = cbdataCast(RebuildState, data);
    unsigned char hdr[12];
    // Fewer than 12 bytes cannot hold a header, and there is no whole record either.
    if (fread(hdr, sizeof(hdr), 1, rb->journal) != 1) {
        storeUfsDirRebuildComplete(rb);
        return;
    }
    if (hdr[0] != SWAP_LOG_VERSION) {
        // Without a header these 12 bytes are the start of the first data record, so the position
        // goes back to keep it.
        rewind(rb->journal);
        debug(47, 1) ("storeUfsDirRebuildFromSwapLog: Old version detected. Upgrading\n");
        storeUfsDirRebuildFromSwapLog(rb);
        return;
    }
    const int version = (int)get32(hdr + 4);
    const int record_size = (int)get32(hdr + 8);
    // The seek skips the padding of the header, which has the length of a whole record. A size
    // below 12, negative ones included, would place the position inside the bytes just read or
    // before the file.
    if (record_size < 12 || fseek(rb->journal, record_size, SEEK_SET) != 0) {
        storeUfsDirRebuildComplete(rb);
        return;
    }
    if (version == SWAP_LOG_VERSION_NUMBER && record_size == SWAP_LOG_RECORD_SIZE) {
        storeUfsDirRebuildFromSwapLog(rb);
        return;
    }
    debug(47, 1) ("storeUfsDirRebuildFromSwapLog: Unsupported swap.state version %d size %d\n", version,
        record_size);
    storeUfsDirRebuildComplete(rb);
}

/*
 * The scan's check of one file.  Besides the header's own checks, a file is
 * accepted only as long as the object it claims to hold: the object-size
 * item, or else the stored reply's headers and Content-Length, give the
 * length a complete file has, so that a file a crash cut short is refused.
 * Returns 1 to accept, 0 to refuse, -1 when it needs the first *need bytes.
 */
static int
scanCheck(const char *buf, size_t len, int64_t file_len, ufsScanResult *out, const char **why, size_t *need)
{
    int swap_hdr_len = 0;
    *need = 0;
    tlv *tlv_list = storeSwapMetaUnpack(buf, len, &swap_hdr_len);
    // storeSwapMetaUnpack may fail just because the buffer ends too early. When it has learnt the
    // header's length, that length is within UFS_SCAN_HDR_MAX and the file has more bytes, the
    // caller is asked to read on; otherwise the file is refused.
    if (tlv_list == nullptr) {
        if (swap_hdr_len > 0 && (size_t)swap_hdr_len > len && (int64_t)len < file_len
            && swap_hdr_len <= UFS_SCAN_HDR_MAX) {
            *need = (size_t)swap_hdr_len;
            return -1;
        }
        *why = "failed to get meta data";
        return 0;
    }
    bool have_key = false, have_std = false, bad_item = false;
    int64_t objsize = -1;
    memset(out, 0, sizeof(*out));
    for (tlv *t = tlv_list; t; t = t->next) {
        const unsigned char *v = static_cast<const unsigned char *>(t->value);
        switch (t->type) {
        case STORE_META_KEY_MD5:
            // An item of the wrong length is not copied, because a fixed number of bytes is taken
            // from it. The loop goes on, and the file is refused after the list has been freed.
            if (t->length != 16) {
                bad_item = true;
                break;
            }
            memcpy(out->key, v, 16);
            have_key = true;
            break;
        case STORE_META_STD:
            if (t->length != STORE_HDR_METASIZE) {
                bad_item = true;
                break;
            }
            out->timestamp = (time_t)(int32_t)get32(v);
            out->lastref = (time_t)(int32_t)get32(v + 4);
            out->expires = (time_t)(int32_t)get32(v + 8);
            out->lastmod = (time_t)(int32_t)get32(v + 12);
            out->swap_file_sz = get32(v + 16);
            out->refcount = get16(v + 20);
            out->flags = get16(v + 22);
            have_std = true;
            break;
        case STORE_META_OBJSIZE:
            if (t->length == 4)
                objsize = (int32_t)get32(v);
            break;
        default:
            break;
        }
    }
    storeSwapTLVFree(tlv_list);
    if (bad_item || !have_std) {
        *why = "failed to get meta data";
        return 0;
    }
    static const unsigned char zero_key[16] = {0};
    if (!have_key || memcmp(out->key, zero_key, 16) == 0) {
        *why = "NULL key";
        return 0;
    }
    int64_t expected = -1;
    if (objsize >= 0) {
        // The file must hold the metadata header and then the object: a header of 100 bytes and an
        // object of 900 ask for a file of exactly 1000.
        expected = swap_hdr_len + objsize;
    } else {
        /* the stored reply's headers, when they are all in the file */
        const char *reply = buf + swap_hdr_len;
        const size_t have = len - (size_t)swap_hdr_len;
        size_t end = headersEnd(reply, have);
        if (end == 0) {
            // The end of the reply's headers is not in the buffer. Reading on is worthwhile up to
            // the file's end or UFS_SCAN_REPLY_HDR_MAX bytes past the metadata. Headers longer
            // than that leave expected at -1, and the recorded size decides below.
            const int64_t want = std::min<int64_t>(file_len, (int64_t)swap_hdr_len + UFS_SCAN_REPLY_HDR_MAX);
            if ((int64_t)len < want) {
                *need = (size_t)want;
                return -1;
            }
            if ((int64_t)len >= file_len) {
                /* the file ends inside the reply's headers */
                *why = "truncated reply headers";
                return 0;
            }
        } else {
            HttpReply *rep = httpReplyCreate();
            if (httpReplyParse(rep, reply, (ssize_t)end)) {
                const int64_t body = httpReplyBodySize(METHOD_GET, rep);
                // A reply that does not state its length gives a negative size here, which leaves
                // the decision to the recorded swap_file_sz.
                if (body >= 0)
                    expected = swap_hdr_len + rep->hdr_sz + body;
            }
            httpReplyDestroy(rep);
        }
    }
    if (expected >= 0) {
        if (expected != file_len) {
            *why = "SIZE MISMATCH";
            out->swap_file_sz = (uint64_t)expected;
            return 0;
        }
        out->swap_file_sz = (uint64_t)file_len;
    } else if (out->swap_file_sz == 0) {
        out->swap_file_sz = (uint64_t)file_len;
    } else if ((int64_t)out->swap_file_sz == file_len - swap_hdr_len) {
        out->swap_file_sz = (uint64_t)file_len;
    } else if ((int64_t)out->swap_file_sz != file_len) {
        *why = "SIZE MISMATCH";
        return 0;
    }
    return 1;
}

// The same check for a caller that has one buffer and cannot read more: the request for further
// bytes counts as a refusal.
int
storeUfsDirScanCheck(const char *buf, size_t len, int64_t file_len, ufsScanResult *out, const char **why)
{
    size_t need = 0;
    int r = scanCheck(buf, len, file_len, out, why, &need);
    if (r < 0) {
        *why = "failed to get meta data";
        return 0;
    }
    return r;
}

// Finds the next file worth checking and returns it open, with its number in *sfileno. Returns -1
// when this call found none but the scan is not over, and -2 when it is. The position is kept in
// rb, so the next call continues in the same subdirectory.
static int
storeUfsDirGetNextFile(RebuildState *rb, int *sfileno, int *size)
{
    SwapDir *SD = rb->sd;
    ufsinfo_t *ufsinfo = ufsInfo(SD);
    int fd = -1;
    int dirs_opened = 0;
    debug(47, 3) ("storeUfsDirGetNextFile: flag=%d, %d: /%02X/%02X\n", rb->flags.started, SD->index, rb->level1,
        rb->level2);
    if (rb->done)
        return -2;
    while (fd < 0 && rb->done == 0) {
        fd = -1;
        if (0 == rb->flags.started) {
            rb->flags.started = 1;
            rb->level1 = 0;
            rb->level2 = 0;
        }
        if (0 == rb->entries_read) {
            snprintf(rb->dir_path, UFS_PATH_LEN, "%s/%02X/%02X", SD->path, rb->level1, rb->level2);
            // A call opens one subdirectory at most. After an empty one it returns -1 with
            // entries_read still zero, and the next call opens the directory named here; this
            // bounds the work of a single step in a mostly empty tree.
            if (dirs_opened)
                return -1;
            rb->dir_stream = opendir(rb->dir_path);
            if (rb->dir_stream == nullptr)
                debug(47, 1) ("storeUfsDirGetNextFile: opendir: %s: %s\n", rb->dir_path, xstrerror());
            else
                debug(47, 3) ("storeUfsDirGetNextFile: Directory %s\n", rb->dir_path);
            rb->entries_read = 1;
            dirs_opened++;
        }
        struct dirent *entry = nullptr;
        if (rb->dir_stream != nullptr) {
            while ((entry = readdir(rb->dir_stream)) != nullptr) {
                if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
                    break;
            }
        }
        if (rb->dir_stream != nullptr && entry != nullptr) {
            rb->entries_read++;
            int fn = hexFileNumber(entry->d_name);
            if (fn < 0) {
                debug(47, 3) ("storeUfsDirGetNextFile: invalid %s\n", entry->d_name);
                continue;
            }
            rb->file_number = fn;
            if (!storeUfsFilenoBelongsHere(fn, SD->index, rb->level1, rb->level2)) {
                debug(47, 3) ("storeUfsDirGetNextFile: %08X does not belong in %d/%d/%d\n", (unsigned int)fn,
                    SD->index, rb->level1, rb->level2);
                continue;
            }
            // A number already in the map has an entry, for example an object stored since the
            // scan began. Reading that file as a leftover could replace or delete a live object.
            if (storeUfsDirMapBitTest(SD, fn)) {
                debug(47, 3) ("storeUfsDirGetNextFile: Locked, continuing with next.\n");
                continue;
            }
            snprintf(rb->file_path, sizeof(rb->file_path), "%s/%s", rb->dir_path, entry->d_name);
            debug(47, 3) ("storeUfsDirGetNextFile: Opening %s\n", rb->file_path);
            fd = file_open(rb->file_path, O_RDONLY);
            if (fd < 0)
                debug(47, 1) ("storeUfsDirGetNextFile: %s: %s\n", rb->file_path, xstrerror());
            else
                store_open_disk_fd++;
            continue;
        }
        // The end of a subdirectory, or one that could not be opened: both move on to the next
        // one, so a missing directory does not stop the scan.
        if (rb->dir_stream != nullptr)
            closedir(rb->dir_stream);
        rb->dir_stream = nullptr;
        rb->entries_read = 0;
        if (++rb->level2 < ufsinfo->l2)
            continue;
        rb->level2 = 0;
        if (++rb->level1 < ufsinfo->l1)
            continue;
        rb->level1 = 0;
        rb->done = 1;
    }
    *sfileno = rb->file_number;
    *size = 0;
    return fd;
}

// Keeps store_open_disk_fd in step with the increment in storeUfsDirGetNextFile; a file opened by
// the scan must be closed through here.
static void
scanCloseFile(int fd)
{
    file_close(fd);
    store_open_disk_fd--;
}

// Rebuilds the index from the object files themselves, when there is no journal or an empty one.
// Each step opens a file, reads as much of its start as scanCheck needs, and then loads it, drops
// it or has it unlinked. Of two files with the same key the one with the later lastref wins.
static void
storeUfsDirRebuildFromDirectory(void *data)
{
    RebuildState *rb = cbdataCast(RebuildState, data);
    SwapDir *SD = rb->sd;
    debug(47, 3) ("storeUfsDirRebuildFromDirectory: DIR #%d\n", rb->sd->index);
    for (int count = 0; count < rb->batch; count++) {
        int filn = 0, size = 0;
        int fd = storeUfsDirGetNextFile(rb, &filn, &size);
        if (fd == -2) {
            storeUfsDirRebuildComplete(rb);
            return;
        }
        if (fd < 0)
            continue;
        struct stat sb;
        if (fstat(fd, &sb) < 0) {
            debug(47, 1) ("storeUfsDirRebuildFromDirectory: fstat(FD %d): %s\n", fd, xstrerror());
            scanCloseFile(fd);
            continue;
        }
        if ((++rb->counts.scanned & 0xFFFF) == 0)
            debug(47, 3) ("  %s %7d files opened so far.\n", rb->sd->path, rb->counts.scanned);
        /* the whole metadata header, and the reply's headers where they decide the size */
        const int64_t file_len = sb.st_size;
        std::string buf;
        // 4096 bytes are enough for most headers. When scanCheck asks for more, the loop reads
        // just the missing part behind what is already in buf and checks again from the start.
        size_t want = 4096;
        ufsScanResult res;
        const char *why = nullptr;
        int r;
        bool read_failed = false;
        for (;;) {
            const size_t target = (size_t)std::min<int64_t>((int64_t)want, file_len);
            while (buf.size() < target) {
                const size_t had = buf.size();
                // Room is made first, as pread writes straight into the string; each outcome below
                // then cuts it back to the bytes that really arrived, so that buf.size() stays the
                // number of valid bytes.
                buf.resize(target);
                ssize_t n = pread(fd, &buf[had], target - had, (off_t)had);
                statCounter.syscalls.disk.reads++;
                if (n < 0 && errno == EINTR) {
                    buf.resize(had);
                    continue;
                }
                if (n <= 0) {
                    buf.resize(had);
                    if (n < 0) {
                        debug(47, 1) ("storeUfsDirRebuildFromDirectory: read(FD %d): %s\n", fd, xstrerror());
                        read_failed = true;
                    }
                    break;
                }
                buf.resize(had + (size_t)n);
            }
            if (read_failed)
                break;
            size_t need = 0;
            r = buf.empty() ? 0 : scanCheck(buf.data(), buf.size(), file_len, &res, &why, &need);
            if (r >= 0 || need <= buf.size() || (int64_t)buf.size() >= file_len)
                break;
            want = need;
        }
        // The descriptor is closed before any verdict, so that none of the ways out below can leak
        // it. A file that could not be read is passed over and stays on disk, as an I/O error says
        // nothing about its contents.
        scanCloseFile(fd);
        if (read_failed)
            continue;
        if (file_len == 0 || buf.empty())
            continue;   /* an emptied file */
        if (r < 0) {
            r = 0;
            why = "failed to get meta data";
        }
        if (r == 0) {
            if (why && strcmp(why, "SIZE MISMATCH") == 0)
                debug(47, 1) ("storeUfsDirRebuildFromDirectory: SIZE MISMATCH %ld!=%ld\n", (long)res.swap_file_sz,
                    (long)file_len);
            else
                debug(47, 1) ("storeUfsDirRebuildFromDirectory: %s\n", why ? why : "failed to get meta data");
            storeUfsDirUnlinkFile(SD, filn);
            continue;
        }
        if (EBIT_TEST(res.flags, KEY_PRIVATE)) {
            storeUfsDirUnlinkFile(SD, filn);
            rb->counts.bad_flags++;
            continue;
        }
        const store_key *key = reinterpret_cast<const store_key *>(res.key);
        StoreEntry *e = storeGet(key);
        // At equal times the entry found first stays. The losing file is not unlinked here; its
        // number is not in the map, so the stray-file cleaner empties it later.
        if (e && e->lastref >= res.lastref) {
            rb->counts.duplicates++;
            continue;
        } else if (e) {
            storeRelease(e);
            rb->counts.duplicates++;
        }
        rb->counts.loaded++;
        e = storeUfsDirAddDiskRestore(SD, res.key, filn, res.swap_file_sz, res.expires, res.timestamp, res.lastref,
            res.lastmod, res.refcount, res.flags, (int)rb->flags.clean);
        storeDirSwapLog(e, SWAP_LOG_ADD);
    }
    eventAdd("storeRebuild", storeUfsDirRebuildFromDirectory, rb, 0.0, 1);
}

// Opens the old journal for reading and directs new records to a fresh ".new" file. Returns null,
// with nothing opened or closed, when there is no journal. *zero_flag tells the caller about an
// empty one, from which nothing could be rebuilt.
static FILE *
storeUfsDirOpenTmpSwapLog(SwapDir *sd, int *clean_flag, int *zero_flag, int64_t *length)
{
    ufsinfo_t *ufsinfo = ufsInfo(sd);
    std::string swaplog_path = journalPath(sd, nullptr);
    std::string clean_path = journalPath(sd, ".last-clean");
    std::string new_path = journalPath(sd, ".new");
    struct stat log_sb;
    if (stat(swaplog_path.c_str(), &log_sb) < 0) {
        debug(47, 1) ("Cache Dir #%d: No log file\n", sd->index);
        return nullptr;
    }
    *zero_flag = log_sb.st_size == 0 ? 1 : 0;
    *length = log_sb.st_size;
    if (ufsinfo->swaplog_fd >= 0)
        file_close(ufsinfo->swaplog_fd);
    int fd = file_open(new_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) {
        debug(50, 1) ("%s: %s\n", new_path.c_str(), xstrerror());
        fatal("storeDirOpenTmpSwapLog: Failed to open swap log.");
    }
    ufsinfo->swaplog_fd = fd;
    storeUfsWriteSwapLogheader(fd);
    FILE *fp = fopen(swaplog_path.c_str(), "rb");
    if (fp == nullptr) {
        debug(50, 0) ("%s: %s\n", swaplog_path.c_str(), xstrerror());
        fatal("Failed to open swap log for reading");
    }
    struct stat clean_sb;
    // The directory counts as clean when the marker is at least as new as the journal; a journal
    // written to after the marker was made no longer matches it. The marker is removed below in
    // any case, so it vouches for one start only.
    if (stat(clean_path.c_str(), &clean_sb) < 0)
        *clean_flag = 0;
    else if (clean_sb.st_mtime < log_sb.st_mtime)
        *clean_flag = 0;
    else
        *clean_flag = 1;
    safeunlink(clean_path.c_str(), 1);
    return fp;
}

// Chooses the source of the rebuild and queues its first event. A journal with contents is
// replayed; without one, or with an empty one, the tree is scanned. storeUfsDirOpenSwapLog has
// created the journal by then if need be, so a new directory usually arrives here with an empty
// file.
static void
storeUfsDirRebuild(SwapDir *sd)
{
    ufsinfo_t *ufsinfo = ufsInfo(sd);
    int clean = 0;
    int zero = 0;
    int64_t length = 0;
    CBDATA_INIT_TYPE(RebuildState);
    RebuildState *rb = cbdataAlloc(RebuildState);
    memset((void *)rb, 0, sizeof(*rb));
    rb->sd = sd;
    // A scanned file costs an open, a stat and a read, so a run takes 50 of them; the journal's
    // records are far cheaper and get a larger batch below.
    rb->batch = opt_foreground_rebuild ? (1 << 30) : 50;
    EVH *func;
    /* the ".new" journal is the one this directory writes until the rebuild ends */
    ufsinfo->rebuild = rb;
    FILE *fp = storeUfsDirOpenTmpSwapLog(sd, &clean, &zero, &length);
    if (fp == nullptr) {
        /* no journal: the ".new" file still takes the records of the scan */
        if (ufsinfo->swaplog_fd >= 0)
            file_close(ufsinfo->swaplog_fd);
        int fd = file_open(journalPath(sd, ".new"), O_WRONLY | O_CREAT | O_TRUNC);
        if (fd < 0) {
            debug(50, 1) ("%s: %s\n", journalPath(sd, ".new"), xstrerror());
            fatal("storeDirOpenTmpSwapLog: Failed to open swap log.");
        }
        ufsinfo->swaplog_fd = fd;
        storeUfsWriteSwapLogheader(fd);
        func = storeUfsDirRebuildFromDirectory;
    } else if (zero) {
        fclose(fp);
        func = storeUfsDirRebuildFromDirectory;
    } else {
        rb->journal = fp;
        rb->journal_len = length;
        if (!opt_foreground_rebuild)
            rb->batch = UFS_JOURNAL_BATCH;
        rb->flags.clean = clean ? 1 : 0;
        func = storeUfsDirRebuildFromSwapLogCheckVersion;
    }
    debug(47, 1) ("Rebuilding storage in %s (%s)\n", sd->path, clean ? "CLEAN" : "DIRTY");
    // Counted before the event runs, so that purging and cleaning hold off from this moment;
    // storeUfsDirRebuildComplete counts it down.
    store_dirs_rebuilding++;
    eventAdd("storeRebuild", func, rb, 0.0, 1);
}

/* ---- configuration ---- */

static void
storeUfsDirDump(StoreEntry *entry, SwapDir *s)
{
    ufsinfo_t *ufsinfo = ufsInfo(s);
    // The size is kept in kilobytes but configured in megabytes: 102400 is written as 100, which
    // storeUfsDirReadLine turns back into 102400.
    storeAppendPrintf(entry, " %d %d %d", s->max_size >> 10, ufsinfo->l1, ufsinfo->l2);
}

static void
storeUfsCheckConfig(SwapDir *sd)
{
    /* a journal path that does not fit is refused now, not cut later */
    if (storeUfsDirSwapLogFile(sd, ".last-clean") == nullptr)
        fatalf("cache_dir %s: its swap log path is too long", sd->path);
    if (!opt_create_swap_dirs)
        requirePathnameExists("cache_dir", sd->path);
}

// Releases what storeUfsDirParse and storeUfsDirInit set up, and does nothing when that has been
// done before. The journal and the directory descriptor are closed first because their numbers are
// kept in ufsinfo, which is freed after them.
static void
storeUfsDirFree(SwapDir *s)
{
    ufsinfo_t *ufsinfo = ufsInfo(s);
    if (ufsinfo == nullptr)
        return;
    if (ufsinfo->swaplog_fd > -1) {
        /* whatever a rebuild still writes: the directory goes */
        if (ufsinfo->rebuild) {
            xfree(ufsinfo->rebuild->logbuf);
            ufsinfo->rebuild->logbuf = nullptr;
            ufsinfo->rebuild->logbuffered = 0;
        }
        // With a rebuild still set, storeUfsDirCloseSwapLog would leave the journal open; clearing
        // it makes the call below really close it and count the directory out.
        ufsinfo->rebuild = nullptr;
        storeUfsDirCloseSwapLog(s);
    }
    storeUfsDirCloseDirectory(s);
    filemapFreeMemory(ufsinfo->map);
    xfree(ufsinfo);
    s->fsdata = nullptr;
    if (s->repl) {
        s->repl->Free(s->repl);
        s->repl = nullptr;
    }
}

/* The size in KB and the two levels, checked alike by parse and reconfigure. */
static void
storeUfsDirReadLine(const char *who, int *size, int *l1, int *l2)
{
    // 64 bits, so that the product is tested before it is narrowed: 2097151 MB gives 2147482624 KB
    // and passes, 2097152 MB would be one more than INT_MAX and is refused. The three values must
    // be read in this order, as each call takes the next number of the configuration line.
    int64_t i = GetInteger();
    int64_t kb = i * 1024;
    if (kb <= 0 || kb > INT_MAX)
        fatalf("%s: invalid size value", who);
    *size = (int)kb;
    *l1 = GetInteger();
    if (*l1 <= 0)
        fatalf("%s: invalid level 1 directories value", who);
    *l2 = GetInteger();
    if (*l2 <= 0)
        fatalf("%s: invalid level 2 directories value", who);
}

static void
storeUfsDirReconfigure(SwapDir *sd, int index, char *path)
{
    (void)index;
    (void)path;
    // The level counts are read and checked, as they stand on the line, but are not applied: the
    // paths of the files already stored depend on the old ones.
    int size, l1, l2;
    storeUfsDirReadLine("storeUfsDirReconfigure", &size, &l1, &l2);
    if (size == sd->max_size)
        debug(3, 1) ("Cache dir '%s' size remains unchanged at %d KB\n", path, size);
    else
        debug(3, 1) ("Cache dir '%s' size changed to %d KB\n", path, size);
    sd->max_size = size;
    parse_cachedir_options(sd, nullptr, 1);
    /* only a directory in use has one open: one added by a reconfigure waits for a restart */
    if (ufsInfo(sd)->dir_fd >= 0)
        storeUfsDirOpenDirectory(sd);
}

// Reads a "cache_dir" line into a new directory: sizes, ufs state and the functions by which the
// store drives it. Nothing is opened here; the descriptors start at -1, since the zero left by
// xcalloc would be a valid one, and the null map marks the directory as not started until
// storeUfsDirInit.
static void
storeUfsDirParse(SwapDir *sd, int index, char *path)
{
    int size, l1, l2;
    storeUfsDirReadLine("storeUfsDirParse", &size, &l1, &l2);
    /* every file path ("PATH/XX/XX/XXXXXXXX") must fit its buffer */
    if (strlen(path) + 16 >= UFS_PATH_LEN)
        fatalf("cache_dir %s: path too long", path);
    ufsinfo_t *ufsinfo = static_cast<ufsinfo_t *>(xcalloc(1, sizeof(ufsinfo_t)));
    sd->index = index;
    sd->path = xstrdup(path);
    sd->max_size = size;
    sd->fsdata = ufsinfo;
    ufsinfo->l1 = l1;
    ufsinfo->l2 = l2;
    ufsinfo->swaplog_fd = -1;
    ufsinfo->map = nullptr;
    ufsinfo->suggest = 0;
    ufsinfo->open_files = 0;
    ufsinfo->rebuild = nullptr;
    ufsinfo->dir_fd = -1;
    // Null makes the first call of ufsPathLen measure the path.
    ufsinfo->path_of = nullptr;
    ufsinfo->path_len = 0;
    sd->init = storeUfsDirInit;
    sd->checkconfig = storeUfsCheckConfig;
    sd->newfs = storeUfsDirNewfs;
    sd->dump = storeUfsDirDump;
    sd->free = storeUfsDirFree;
    sd->dblcheck = storeUfsCleanupDoubleCheck;
    sd->statfs = storeUfsDirStats;
    sd->maintainfs = storeUfsDirMaintain;
    sd->checkobj = storeUfsDirCheckObj;
    sd->checkload = storeUfsDirCheckLoadAv;
    sd->refobj = storeUfsDirRefObj;
    sd->unrefobj = storeUfsDirUnrefObj;
    sd->callback = nullptr;
    sd->sync = nullptr;
    sd->obj.create = storeUfsCreate;
    sd->obj.open = storeUfsOpen;
    sd->obj.close = storeUfsClose;
    sd->obj.read = storeUfsRead;
    sd->obj.readsplit = storeUfsReadSplit;
    sd->obj.write = storeUfsWrite;
    sd->obj.unlink = storeUfsUnlink;
    sd->obj.recycle = storeUfsRecycle;
    sd->log.open = storeUfsDirOpenSwapLog;
    sd->log.close = storeUfsDirCloseSwapLog;
    sd->log.write = storeUfsDirSwapLog;
    sd->log.clean.start = storeUfsDirWriteCleanStart;
    sd->log.clean.nextentry = storeUfsDirCleanLogNextEntry;
    sd->log.clean.done = storeUfsDirWriteCleanDone;
    parse_cachedir_options(sd, nullptr, 0);
    sd->repl = createRemovalPolicy(Config.cache_replacement_policy);
}

// Undoes storeFsSetup_ufs and resets the flags, so that a later setup passes its assertion and the
// first directory started after it queues the cleaner event anew.
static void
storeUfsDirDone(void)
{
    if (ufs_state_pool)
        memPoolDestroy(ufs_state_pool);
    ufs_state_pool = nullptr;
    ufs_initialised = 0;
    cleaner_started = 0;
}

// Registers the ufs type: hands out the parse, reconfigure and release functions and creates the
// pools for I/O states and journal records. It must run before any directory is parsed or any
// journal record is allocated.
void
storeFsSetup_ufs(storefs_entry *fs)
{
    tassert(!ufs_initialised);
    fs->parsefunc = storeUfsDirParse;
    fs->reconfigurefunc = storeUfsDirReconfigure;
    fs->donefunc = storeUfsDirDone;
    ufs_state_pool = memPoolCreate("UFS IO State data", sizeof(ufsstate_t));
    memDataInit(MEM_STORE_SWAP_LOG_DATA, "storeSwapLogData", SWAP_LOG_RECORD_SIZE, 0);
    ufs_initialised = 1;
}
