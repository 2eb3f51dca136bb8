/*
 * Stands between the store and its cache directories, sending each operation on an entry through
 * the function pointers of the directory that holds it or is picked for it. Storage types and
 * removal policies sit in two registries, and storeFsInit has to fill them before parse_cachedir
 * runs, because that looks the type of each cache_dir line up there. Parsing builds the directory
 * array in Config.cache_dir, storeDirConfigure derives the size totals from it, and storeDirInit
 * starts the directories and chooses how new objects are spread over them. Directory numbers are
 * indexes into that array, and sizes of directories are counted in kilobytes while object sizes
 * are in bytes.
 */
#include "store_dir.h"

#include <cinttypes>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cache_cf.h"
#include "cache_manager.h"
#include "debug.h"
#include "fs/null/store_null.h"
#include "fs/ufs/store_dir_ufs.h"
#include "globals.h"
#include "list.h"
#include "mem.h"
#include "repl/heap/store_repl_heap.h"
#include "repl/lru/store_repl_lru.h"
#include "tools.h"
#include "util.h"

/* The most cache directories one configuration may hold. */
#define MAX_CACHE_DIRS 63

// Indexed by the operation code that storeDirSwapLog is given, so the order of the names has to
// follow the codes.
const char *swap_log_op_str[] = {
    "SWAP_LOG_NOP",
    "SWAP_LOG_ADD",
    "SWAP_LOG_DEL",
    "SWAP_LOG_VERSION",
    "SWAP_LOG_MAX"
};

// Null until the first type is added, then an array that ends with an entry whose typestr is null;
// the loops over it stop there.
storefs_entry *storefs_list = nullptr;
storerepl_entry *storerepl_list = nullptr;
store_io_stats_t store_io_stats;
int n_disk_objects = 0;
int64_t store_maxobjsize = -1;
STDIRSELECT *storeDirSelectSwapDir = storeDirSelectSwapDirLeastLoad;

// Holds the directory tried last, not the next one: it is advanced before use. With three
// directories a fresh start tries 1, then 2, then 0.
static int dirn_rr = 0;          /* round-robin position */
// Kept between calls and allowed to run past the last directory; it is folded back into range just
// before it indexes the array.
static int callback_dirn = 0;    /* storeDirCallback position */

static SwapDir *
swapDirs(void)
{
    return Config.cache_dir.swapDirs;
}

static int
nDirs(void)
{
    return Config.cache_dir.n_configured;
}

/* Registries */

void
storeFsAdd(const char *type, STSETUP *setup)
{
    // The type string is kept by pointer, so it must outlive the registry. The loop leaves i at
    // the number of entries, and room is made for two more than that: with one type registered, i
    // is 1 and three slots are asked for, the old entry, the new one and the end marker.
    int i = 0;
    if (storefs_list) {
        for (; storefs_list[i].typestr != nullptr; i++)
            tassert(strcmp(storefs_list[i].typestr, type) != 0);
    }
    storefs_list = static_cast<storefs_entry *>(xrealloc(storefs_list, (size_t)(i + 2) * sizeof(storefs_entry)));
    // Reallocated memory is not cleared, so the end marker has to be written before anything walks
    // the list again.
    memset(&storefs_list[i + 1], 0, sizeof(storefs_entry));
    // Cleared before setup runs, so that a function the type does not supply stays null;
    // storeFsDone relies on that for donefunc.
    memset(&storefs_list[i], 0, sizeof(storefs_entry));
    storefs_list[i].typestr = type;
    setup(&storefs_list[i]);
}

// Grows its list as storeFsAdd does, but an entry is complete with its name and create function,
// so there is no setup call. A name may be registered once only.
void
storeReplAdd(const char *type, REMOVALPOLICYCREATE *create)
{
    int i = 0;
    if (storerepl_list) {
        for (; storerepl_list[i].typestr != nullptr; i++)
            tassert(strcmp(storerepl_list[i].typestr, type) != 0);
    }
    storerepl_list = static_cast<storerepl_entry *>(xrealloc(storerepl_list, (size_t)(i + 2) * sizeof(storerepl_entry)));
    memset(&storerepl_list[i + 1], 0, sizeof(storerepl_entry));
    storerepl_list[i].typestr = type;
    storerepl_list[i].create = create;
}

// Policy names must match in case, unlike storage types in find_fstype. An unknown name ends the
// process in fatalf, so callers get no null for it.
RemovalPolicy *
createRemovalPolicy(RemovalPolicySettings *settings)
{
    for (storerepl_entry *r = storerepl_list; r && r->typestr; r++) {
        if (strcmp(r->typestr, settings->type) == 0)
            return r->create(settings->args);
    }
    debug(20, 1) ("ERROR: Unknown policy %s\n", settings->type);
    debug(20, 1) ("ERROR: Be sure to have set cache_replacement_policy\n");
    debug(20, 1) ("ERROR:   and memory_replacement_policy in tenvo.conf!\n");
    fatalf("ERROR: Unknown policy %s\n", settings->type);
}

static void
storeReplSetup(void)
{
    storeReplAdd("lru", createRemovalPolicy_lru);
    storeReplAdd("heap", createRemovalPolicy_heap);
}

static void
storeFsSetup(void)
{
    storeFsAdd("ufs", storeFsSetup_ufs);
    storeFsAdd("null", storeFsSetup_null);
}

void
storeFsInit(void)
{
    storeReplSetup();
    storeFsSetup();
}

void
storeFsDone(void)
{
    for (storefs_entry *fs = storefs_list; fs && fs->typestr; fs++) {
        if (fs->donefunc)
            fs->donefunc();
    }
}

/* Store I/O calls */

storeIOState *
storeCreate(StoreEntry *e, STFNCB *file_callback, STIOCB *close_callback, void *callback_data)
{
    store_io_stats.create.calls++;
    // The size worked out here feeds the debug line only; the selection function takes the entry
    // and measures it for itself. A length of -1 means unknown and must not have the header size
    // added, or it would pass for a real length.
    int64_t objsize = objectLen(e);
    if (objsize != -1 && e->mem_obj)
        objsize += (int64_t)e->mem_obj->swap_hdr_sz;
    // A null result has two causes with separate counters: no directory would take the object, or
    // the chosen one failed to create the file.
    int dirn = storeDirSelectSwapDir(e);
    if (dirn == -1) {
        store_io_stats.create.select_fail++;
        debug(20, 2) ("storeCreate: no valid swapdirs for this object\n");
        return nullptr;
    }
    debug(20, 2) ("storeCreate: Selected dir '%d' for obj size '%ld'\n", dirn, (long)objsize);
    SwapDir *SD = &swapDirs()[dirn];
    storeIOState *sio = SD->obj.create(SD, e, file_callback, close_callback, callback_data);
    if (sio == nullptr)
        store_io_stats.create.create_fail++;
    else
        store_io_stats.create.success++;
    return sio;
}

storeIOState *
storeOpen(StoreEntry *e, STFNCB *file_callback, STIOCB *close_callback, void *callback_data)
{
    store_io_stats.open.calls++;
    tassert_or_return_val(e->swap_dirn >= 0 && e->swap_dirn < nDirs(), nullptr);
    SwapDir *SD = &swapDirs()[e->swap_dirn];
    // The cast makes a negative load a huge number, so one comparison refuses both kinds: -1
    // becomes 4294967295, which is over 1000.
    unsigned int load = (unsigned int)SD->checkload(SD, 1);
    if (load > 1000) {
        store_io_stats.open.loadav_fail++;
        return nullptr;
    }
    storeIOState *sio = SD->obj.open(SD, e, file_callback, close_callback, callback_data);
    if (sio == nullptr)
        store_io_stats.open.open_fail++;
    else
        store_io_stats.open.success++;
    return sio;
}

void
storeClose(storeIOState *sio)
{
    if (sio->flags.closing)
        return;
    // Set before the directory's close function runs, so a second storeClose on the same state,
    // even one made from within that function, returns at once.
    sio->flags.closing = 1;
    SwapDir *SD = &swapDirs()[sio->swap_dirn];
    SD->obj.close(SD, sio);
}

void
storeRead(storeIOState *sio, char *buf, size_t size, int64_t offset, STRCB *callback, void *callback_data)
{
    SwapDir *SD = &swapDirs()[sio->swap_dirn];
    SD->obj.read(SD, sio, buf, size, offset, callback, callback_data);
}

// A return of 0 means that no read was started and the callback will not come from this call, so
// the caller has to fall back on storeRead. A return of 1 means only that the request was handed
// to the directory.
int
storeReadSplit(storeIOState *sio, char *head, size_t head_len, char *buf, size_t size, int64_t offset,
               STRCB *callback, void *callback_data)
{
    SwapDir *SD = &swapDirs()[sio->swap_dirn];
    if (SD->obj.readsplit == nullptr)
        return 0;
    SD->obj.readsplit(SD, sio, head, head_len, buf, size, offset, callback, callback_data);
    return 1;
}

void
storeWrite(storeIOState *sio, char *buf, size_t size, FREE *free_func)
{
    SwapDir *SD = &swapDirs()[sio->swap_dirn];
    // Writes are appended: the place in the file is the sum of the sizes written before. Starting
    // from 0, writes of 100 and 50 bytes go to offsets 0 and 100 and leave write_offset at 150.
    int64_t offset = sio->write_offset;
    /* Advance first: the write may complete, and call back, at once. */
    sio->write_offset += (int64_t)size;
    SD->obj.write(SD, sio, buf, size, offset, free_func);
}

void
storeUnlink(StoreEntry *e)
{
    tassert_or_return(e->swap_dirn >= 0 && e->swap_dirn < nDirs());
    SwapDir *SD = &swapDirs()[e->swap_dirn];
    SD->obj.unlink(SD, e);
}

void
storeRecycle(StoreEntry *e)
{
    // Only an entry that has a directory and is not locked goes through the directory's recycle
    // function, after being expired and marked for release. Either way the entry ends in
    // storeRelease, so the caller must not count on it afterwards.
    if (e->swap_dirn >= 0 && !storeEntryLocked(e)) {
        SwapDir *SD = &swapDirs()[e->swap_dirn];
        storeExpireNow(e);
        storeReleaseRequest(e);
        SD->obj.recycle(SD, e);
    }
    storeRelease(e);
}

int64_t
storeOffset(storeIOState *sio)
{
    return sio->offset;
}

void
storeIOStats(StoreEntry *sentry)
{
    storeAppendPrintf(sentry, "Store IO Interface Stats\n");
    storeAppendPrintf(sentry, "create.calls %d\n", store_io_stats.create.calls);
    storeAppendPrintf(sentry, "create.select_fail %d\n", store_io_stats.create.select_fail);
    storeAppendPrintf(sentry, "create.create_fail %d\n", store_io_stats.create.create_fail);
    storeAppendPrintf(sentry, "create.success %d\n", store_io_stats.create.success);
    storeAppendPrintf(sentry, "open.calls %d\n", store_io_stats.open.calls);
    storeAppendPrintf(sentry, "open.success %d\n", store_io_stats.open.success);
    storeAppendPrintf(sentry, "open.loadav_fail %d\n", store_io_stats.open.loadav_fail);
    storeAppendPrintf(sentry, "open.open_fail %d\n", store_io_stats.open.open_fail);
}

/* Directory selection */

int
storeDirValidSwapDirSize(int swapdir, int64_t objsize)
{
    // Without a limit (-1) a directory takes objects of any size, also of unknown size; with a
    // limit it refuses an unknown size, as that could turn out too large. The limit itself is
    // excluded: with a max-size of 1000, 999 bytes fit and 1000 do not.
    const SwapDir *SD = &swapDirs()[swapdir];
    if (SD->max_objsize == -1)
        return 1;
    if (objsize == -1)
        return 0;
    return objsize < SD->max_objsize ? 1 : 0;
}

int
storeDirSelectSwapDirRoundRobin(const StoreEntry *e)
{
    // Takes the first directory after the last one tried that passes every test, or returns -1.
    // The position moves on past refused directories too, so the next call starts behind wherever
    // this one stopped.
    int n = nDirs();
    int64_t objsize = objectLen(e);
    /* Without directories there is nothing to rotate over (and no record
     * to look at). */
    if (n == 0)
        return -1;
    for (int i = 0; i <= n; i++) {
        if (++dirn_rr >= n)
            dirn_rr = 0;
        SwapDir *SD = &swapDirs()[dirn_rr];
        if (SD->flags.read_only)
            continue;
        // A directory filled exactly to its limit still passes; only one that is over it is left
        // out.
        if (SD->cur_size > SD->max_size)
            continue;
        if (!storeDirValidSwapDirSize(dirn_rr, objsize))
            continue;
        if (SD->checkobj(SD, e) == 0)
            continue;
        int load = SD->checkload(SD, 2);
        if (load < 0 || load > 1000)
            continue;
        return dirn_rr;
    }
    return -1;
}

int
storeDirSelectSwapDirLeastLoad(const StoreEntry *e)
{
    // The metadata header is stored in the swap file along with the object, so a known length is
    // raised by it before it is held against max-size.
    int64_t objsize = objectLen(e);
    if (objsize != -1 && e->mem_obj)
        objsize += (int64_t)e->mem_obj->swap_hdr_sz;
    // Equals the highest load accepted below, so the first usable directory is never turned down
    // by the comparison with least_load.
    int least_load = 1000;
    int64_t most_free = 0;
    int64_t least_objsize = -1;
    int dirn = -1;
    for (int i = 0; i < nDirs(); i++) {
        SwapDir *SD = &swapDirs()[i];
        // Has to come before the first continue: every directory loses its mark, including refused
        // ones, and at most the winner gets it back after the loop.
        SD->flags.selected = 0;
        if (SD->checkobj(SD, e) != 1)
            continue;
        int load = SD->checkload(SD, 2);
        if (load < 0 || load > 1000)
            continue;
        if (!storeDirValidSwapDirSize(i, objsize))
            continue;
        if (SD->flags.read_only)
            continue;
        if (SD->cur_size > SD->max_size)
            continue;
        if (load > least_load)
            continue;
        int64_t cur_free = (int64_t)SD->max_size - SD->cur_size;
        // The test of dirn keeps a first candidate with a load of exactly 1000 from being compared
        // with the starting values. Among equal loads, a chosen directory limited to 5000 bytes
        // holds its place against an unlimited one; with equal limits and equal free space the
        // later directory wins, since only less free space is refused.
        if (load == least_load && dirn != -1) {
            /* Prefer the smaller "max-size", then the emptier directory. */
            if (least_objsize != -1 && (SD->max_objsize == -1 || SD->max_objsize > least_objsize))
                continue;
            if (cur_free < most_free)
                continue;
        }
        least_load = load;
        least_objsize = SD->max_objsize;
        most_free = cur_free;
        dirn = i;
    }
    if (dirn >= 0)
        swapDirs()[dirn].flags.selected = 1;
    return dirn;
}

/* Operations over all directories */

void
storeDirInit(void)
{
    for (int i = 0; i < nDirs(); i++)
        swapDirs()[i].init(&swapDirs()[i]);
    // An unset name, or any other than round-robin, selects least load. Both branches assign the
    // pointer, so the result does not depend on an earlier choice.
    if (Config.store_dir_select_algorithm && strcasecmp(Config.store_dir_select_algorithm, "round-robin") == 0) {
        storeDirSelectSwapDir = storeDirSelectSwapDirRoundRobin;
        debug(47, 1) ("Using Round Robin store dir selection\n");
    } else {
        storeDirSelectSwapDir = storeDirSelectSwapDirLeastLoad;
        debug(47, 1) ("Using Least Load store dir selection\n");
    }
}

static void
startOneSwapDirCreation(SwapDir *SD)
{
    // Output still buffered at the fork would be copied into the child and written twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid != 0)
        return;         /* the parent, also when no child could be made */
    if (SD->newfs)
        SD->newfs(SD);
    // _exit does not flush stdio buffers or run exit handlers, so whatever newfs printed has to be
    // flushed by hand.
    fflush(nullptr);
    _exit(0);
}

void
storeCreateSwapDirectories(void)
{
    for (int i = 0; i < nDirs(); i++) {
        startOneSwapDirCreation(&swapDirs()[i]);
        // Reaps children until wait fails for some reason other than a signal, so one directory is
        // finished before the next is begun. When the fork failed and there is no child, wait
        // fails at once and the loop moves on.
        for (;;) {
            int status;
            pid_t pid = wait(&status);
            if (pid > 0)
                continue;
            if (pid < 0 && errno == EINTR)
                continue;
            break;      /* no child left */
        }
    }
}

char *
storeSwapDir(int dirn)
{
    tassert_or_return_val(0 <= dirn && dirn < Config.cache_dir.n_configured, nullptr);
    return swapDirs()[dirn].path;
}

void
storeDirSwapLog(const StoreEntry *e, int op)
{
    // The entry must have a public key and a swap file number by now. Special entries are left out
    // of the log without complaint, and the codes at both ends, SWAP_LOG_NOP and SWAP_LOG_MAX, are
    // not operations that can be logged.
    tassert(!EBIT_TEST(e->flags, KEY_PRIVATE));
    tassert(e->swap_filen >= 0);
    if (EBIT_TEST(e->flags, ENTRY_SPECIAL))
        return;
    tassert_or_return(op > SWAP_LOG_NOP && op < SWAP_LOG_MAX);
    debug(20, 3) ("storeDirSwapLog: %s %s %d %08X\n", swap_log_op_str[op],
        storeEntryKeyText(e, "[null_store_key]"),
        (int)e->swap_dirn, (unsigned int)e->swap_filen);
    tassert_or_return(e->swap_dirn >= 0 && e->swap_dirn < nDirs());
    SwapDir *SD = &swapDirs()[e->swap_dirn];
    SD->log.write(SD, e, op);
}

void
storeDirUpdateSwapSize(SwapDir *SD, int64_t size, int sign)
{
    // Space is charged in whole blocks: 5000 bytes with 4096-byte blocks take 2 blocks, or 8 KB.
    // The sign is applied after the shift to kilobytes, so removing a file takes off exactly what
    // adding it put on, provided the same size is passed both times. The block size must not be 0.
    int64_t blks = (size + SD->fs.blksize - 1) / SD->fs.blksize;
    int64_t k = ((blks * SD->fs.blksize) >> 10) * sign;
    SD->cur_size += (int)k;
    store_swap_size += k;
    if (sign > 0)
        n_disk_objects++;
    else if (sign < 0)
        n_disk_objects--;
}

void
storeDirStats(StoreEntry *sentry)
{
    int64_t total = Config.cache_swap_max_size;
    storeAppendPrintf(sentry, "Store Directory Statistics:\n");
    storeAppendPrintf(sentry, "Store Entries          : %d\n", memInUse(MEM_STORE_ENTRY));
    storeAppendPrintf(sentry, "Maximum Swap Size      : %8ld KB\n", (long)total);
    storeAppendPrintf(sentry, "Current Store Swap Size: %8" PRId64 " KB\n", store_swap_size);
    storeAppendPrintf(sentry, "Current Capacity       : %d%% used, %d%% free\n",
        percent(store_swap_size, total),
        percent(total - store_swap_size, total));
    for (int i = 0; i < nDirs(); i++) {
        SwapDir *SD = &swapDirs()[i];
        storeAppendPrintf(sentry, "\n");
        storeAppendPrintf(sentry, "Store Directory #%d (%s): %s\n", i, SD->type, storeSwapDir(i));
        storeAppendPrintf(sentry, "FS Block Size %d Bytes\n", SD->fs.blksize);
        // The directory's statfs function, its removal policy and the policy's Stats function are
        // all optional, so each is tested before use.
        if (SD->statfs)
            SD->statfs(SD, sentry);
        if (SD->repl) {
            storeAppendPrintf(sentry, "Removal policy: %s\n", SD->repl->_type);
            if (SD->repl->Stats)
                SD->repl->Stats(SD->repl, sentry);
        }
    }
}

void
storeDirConfigure(void)
{
    // Summed afresh from zero, so calling this again after the directories change does not count
    // them twice.
    Config.cache_swap_max_size = 0;
    for (int i = 0; i < nDirs(); i++) {
        SwapDir *SD = &swapDirs()[i];
        Config.cache_swap_max_size += SD->max_size;
        // The low mark is a percentage of the directory's limit: 90 with 1000000 KB gives 900000
        // KB. The product is formed as a double because it can exceed an int.
        SD->low_size = (int)(((double)Config.cache_swap_low * SD->max_size) / 100.0);
        if (SD->checkconfig)
            SD->checkconfig(SD);
    }
}

void
storeDirDiskFull(int dirn)
{
    tassert_or_return(0 <= dirn && dirn < Config.cache_dir.n_configured);
    SwapDir *SD = &swapDirs()[dirn];
    // Only ever lowers the limit, to what the directory holds now. Neither low_size nor the
    // configured total is touched here; storeDirConfigure computes both.
    if (SD->cur_size >= SD->max_size)
        return;
    SD->max_size = SD->cur_size;
    debug(20, 1) ("WARNING: Shrinking cache_dir #%d to %d KB\n", dirn, SD->cur_size);
}

void
storeDirOpenSwapLogs(void)
{
    for (int i = 0; i < nDirs(); i++) {
        SwapDir *SD = &swapDirs()[i];
        if (SD->log.open)
            SD->log.open(SD);
    }
}

void
storeDirCloseSwapLogs(void)
{
    for (int i = 0; i < nDirs(); i++) {
        SwapDir *SD = &swapDirs()[i];
        if (SD->log.close)
            SD->log.close(SD);
    }
}

int
storeDirWriteCleanLogs(int reopen)
{
    // While directories are being rebuilt nothing is written and 0 is returned. Otherwise the work
    // goes in fixed phases over all directories: start, entries, done, and last the reopening of
    // the ordinary logs if asked for. The result is the number of entries written.
    if (store_dirs_rebuilding > 0) {
        debug(20, 1) ("Not currently OK to rewrite swap log.\n");
        debug(20, 1) ("storeDirWriteCleanLogs: Operation aborted.\n");
        return 0;
    }
    debug(20, 1) ("storeDirWriteCleanLogs: Starting...\n");
    getCurrentTime();
    double start = current_dtime;
    int n = 0;
    for (int dirn = 0; dirn < nDirs(); dirn++) {
        SwapDir *sd = &swapDirs()[dirn];
        if (sd->log.clean.start && sd->log.clean.start(sd) < 0)
            debug(20, 1) ("log.clean.start() failed for dir #%d\n", sd->index);
    }
    int notdone = 1;
    // Each pass takes one entry from each directory in turn, and the loop ends after a pass in
    // which no directory had one left.
    while (notdone) {
        notdone = 0;
        for (int dirn = 0; dirn < nDirs(); dirn++) {
            SwapDir *sd = &swapDirs()[dirn];
            if (sd->log.clean.write == nullptr)
                continue;
            const StoreEntry *e = sd->log.clean.nextentry(sd);
            if (e == nullptr)
                continue;
            // Set before the entry is judged, so that a pass made up of skipped entries does not
            // end the loop early.
            notdone = 1;
            // What remains after these tests is an entry with a file number, a finished swap file
            // of known size, a public key and no pending release. storeDirSwapLog likewise keeps
            // private and special entries out of the running log.
            if (e->swap_filen < 0)
                continue;
            if (e->swap_status != SWAPOUT_DONE)
                continue;
            if (e->swap_file_sz == 0)
                continue;
            if (EBIT_TEST(e->flags, RELEASE_REQUEST))
                continue;
            if (EBIT_TEST(e->flags, KEY_PRIVATE))
                continue;
            if (EBIT_TEST(e->flags, ENTRY_SPECIAL))
                continue;
            sd->log.clean.write(sd, e);
            // Reports progress and refreshes the clock once every 65536 entries.
            if ((++n & 0xFFFF) == 0) {
                getCurrentTime();
                debug(20, 1) ("  %7d entries written so far.\n", n);
            }
        }
    }
    for (int dirn = 0; dirn < nDirs(); dirn++) {
        SwapDir *sd = &swapDirs()[dirn];
        if (sd->log.clean.done)
            sd->log.clean.done(sd);
    }
    if (reopen)
        storeDirOpenSwapLogs();
    getCurrentTime();
    double dt = current_dtime - start;
    debug(20, 1) ("  Finished.  Wrote %d entries.\n", n);
    debug(20, 1) ("  Took %3.1f seconds (%6.1f entries/sec).\n", dt, dt > 0.0 ? (double)n / dt : (double)n);
    return n;
}

void
storeDirSync(void)
{
    for (int i = 0; i < nDirs(); i++) {
        SwapDir *SD = &swapDirs()[i];
        if (SD->sync)
            SD->sync(SD);
    }
}

int
storeDirCallback(void)
{
    int n = nDirs();
    int total = 0;
    int j;
    if (n == 0)
        return 0;
    // Goes round all directories again as long as a round yielded anything, since one completion
    // may lead to more; it stops after a full round without work.
    do {
        j = 0;
        for (int i = 0; i < n; i++) {
            // With three directories and a start at 0, a round leaves the position at 3, which
            // folds back to 0 for the next round. The extra step after the last round makes it 4,
            // so the next call begins with directory 1.
            if (callback_dirn >= n)
                callback_dirn = callback_dirn % n;
            SwapDir *SD = &swapDirs()[callback_dirn];
            ++callback_dirn;
            if (SD->callback)
                j += SD->callback(SD);
        }
        total += j;
    } while (j > 0);
    /* Start one directory later next time, so none is always served first. */
    callback_dirn++;
    return total;
}

static int
storeDirStatfsError(const char *path)
{
    debug(50, 1) ("%s: %s\n", path, xstrerror());
    return 1;
}

int
storeDirGetBlkSize(const char *path, int *blksize)
{
    // A block size is stored even on failure, so a caller that ignores the result still has a
    // usable one. Values under 512 or too large for an int are also replaced by 2048, which keeps
    // 0 away from the division in storeDirUpdateSwapSize.
    tenvo_statfs_t v;
    if (statfs(path, &v) != 0) {
        storeDirStatfsError(path);
        *blksize = 2048;
        return 1;
    }
    *blksize = v.f_bsize < 512 || v.f_bsize > INT32_MAX ? 2048 : (int)v.f_bsize;
    return 0;
}

static int64_t
kb_from_blocks(int64_t b, int64_t blocks)
{
    // Small blocks are divided into kilobytes and large ones multiplied: 1000 blocks of 512 bytes
    // give 1000 / 2 = 500 KB, and 1000 of 4096 bytes give 4 * 1000 = 4000 KB. A block size of 0
    // takes the second path and yields 0 instead of dividing by zero.
    if (b > 0 && b < 1024)
        return blocks / (1024 / b);
    return (b / 1024) * blocks;
}

// Returns 0 on success and 1 on failure, when the four results are left untouched. Free space is
// taken from f_bavail, which leaves out the blocks reserved for the superuser.
int
storeDirGetUFSStats(const char *path, int64_t *totl_kb, int64_t *free_kb, int64_t *totl_in, int64_t *free_in)
{
    tenvo_statfs_t v;
    if (statfs(path, &v) != 0)
        return storeDirStatfsError(path);
    const int64_t b = (int64_t)v.f_bsize;
    /* 64-bit: a volume of more than 2 TB has more kilobytes than an int holds. */
    *totl_kb = kb_from_blocks(b, (int64_t)v.f_blocks);
    *free_kb = kb_from_blocks(b, (int64_t)v.f_bavail);
    *totl_in = (int64_t)v.f_files;
    *free_in = (int64_t)v.f_ffree;
    return 0;
}

/* "cache_dir" values */

static void
parse_cachedir_option_readonly(SwapDir *sd, const char *option, const char *value, int reconfiguring_)
{
    (void)option;
    (void)reconfiguring_;
    // The bare option turns read-only on. With a value only the lowest bit counts, so 0 turns it
    // off and 1 turns it on.
    int read_only = 1;
    if (value)
        read_only = xatoi(value) & 1;
    sd->flags.read_only = read_only ? 1 : 0;
}

static void
dump_cachedir_option_readonly(StoreEntry *e, const char *option, SwapDir *sd)
{
    // Written without a value, which the parser reads back as on; a writable directory gets no
    // option at all.
    if (sd->flags.read_only)
        storeAppendPrintf(e, " %s", option);
}

static void
parse_cachedir_option_maxsize(SwapDir *sd, const char *option, const char *value, int reconfiguring_)
{
    (void)option;
    if (!value)
        self_destruct();
    int64_t size = strtoll(value, nullptr, 10);
    if (reconfiguring_ && sd->max_objsize != size)
        debug(3, 1) ("Cache dir '%s' max object size now %ld\n", sd->path, (long)size);
    sd->max_objsize = size;
}

static void
dump_cachedir_option_maxsize(StoreEntry *e, const char *option, SwapDir *sd)
{
    // The default of -1 is left out, so the dumped line carries a limit only where one was set.
    if (sd->max_objsize != -1)
        storeAppendPrintf(e, " %s=%ld", option, (long)sd->max_objsize);
}

// Options that every storage type accepts. The entry with a null name ends the table for both the
// lookup and the dump.
static const cachedir_option_t common_cachedir_options[] = {
    {"read-only", parse_cachedir_option_readonly, dump_cachedir_option_readonly},
    {"max-size", parse_cachedir_option_maxsize, dump_cachedir_option_maxsize},
    {nullptr, nullptr, nullptr}
};

void
update_maxobjsize(void)
{
    // Must be run again whenever a directory is added or reconfigured, as parse_cachedir does. The
    // result stays -1 if there are no directories or none has a limit.
    int64_t ms = -1;
    for (int i = 0; i < nDirs(); i++) {
        if (swapDirs()[i].max_objsize > ms)
            ms = swapDirs()[i].max_objsize;
    }
    store_maxobjsize = ms;
}

// Returns an index into storefs_list, or -1 for an unknown type or an empty registry. Case is
// ignored, so callers should go on with the registered name rather than the word they passed in.
int
find_fstype(const char *type)
{
    for (int i = 0; storefs_list && storefs_list[i].typestr != nullptr; i++) {
        if (strcasecmp(type, storefs_list[i].typestr) == 0)
            return i;
    }
    return -1;
}

void
allocate_new_swapdir(cache_dir_list_t *swap)
{
    // Makes sure that slot n_configured exists: four slots at first, then 8, 16 and so on. New
    // slots are zeroed, so functions not set by a storage type read as null. Growing moves the
    // array, which makes any SwapDir pointer taken earlier stale; the paths and other things the
    // records point to simply pass to the new copy.
    if (swap->swapDirs == nullptr) {
        swap->n_allocated = 4;
        swap->swapDirs = static_cast<SwapDir *>(xcalloc((size_t)swap->n_allocated, sizeof(SwapDir)));
    }
    if (swap->n_allocated == swap->n_configured) {
        swap->n_allocated <<= 1;
        SwapDir *tmp = static_cast<SwapDir *>(xcalloc((size_t)swap->n_allocated, sizeof(SwapDir)));
        memcpy(tmp, swap->swapDirs, (size_t)swap->n_configured * sizeof(SwapDir));
        xfree(swap->swapDirs);
        swap->swapDirs = tmp;
    }
}

int
check_null_cachedir(const cache_dir_list_t &swap)
{
    return swap.swapDirs == nullptr;
}

void
parse_cachedir(cache_dir_list_t *swap)
{
    // Continues the strtok scan already begun on the configuration line. The words after the path
    // are left for the storage type's function, which can read them through
    // parse_cachedir_options, so no other strtok scan may start in between.
    char *type_str = strtok(nullptr, w_space);
    if (type_str == nullptr)
        self_destruct();
    char *path_str = strtok(nullptr, w_space);
    if (path_str == nullptr)
        self_destruct();
    int fs = find_fstype(type_str);
    if (fs < 0)
        self_destruct();
    /*
     * A directory named again is reconfigured in place.  Paths compare
     * exactly: two names that differ in case are two directories here.
     */
    for (int i = 0; i < swap->n_configured; i++) {
        SwapDir *sd = &swap->swapDirs[i];
        if (strcmp(path_str, sd->path) != 0)
            continue;
        if (strcmp(sd->type, storefs_list[fs].typestr) != 0) {
            debug(3, 0) ("ERROR: Can't change type of existing cache_dir %s %s to %s. Restart required\n",
                sd->type, sd->path, type_str);
            // The existing directory stays as it is, and the rest of the line is ignored.
            return;
        }
        storefs_list[fs].reconfigurefunc(sd, i, path_str);
        update_maxobjsize();
        return;
    }
    /* Directory numbers must fit the entries' 7-bit directory field. */
    if (swap->n_configured >= MAX_CACHE_DIRS) {
        debug(3, 0) ("ERROR: At most %d cache_dir lines are supported\n", MAX_CACHE_DIRS);
        self_destruct();
    }
    allocate_new_swapdir(swap);
    // Taken only after allocate_new_swapdir, which may have moved the array.
    SwapDir *sd = &swap->swapDirs[swap->n_configured];
    sd->type = storefs_list[fs].typestr;
    // The defaults go in before parsefunc so that options on the line can replace them. The zero
    // left by allocation would not do for either: 0 is a real object limit, and a block size of 0
    // cannot be divided by.
    sd->max_objsize = -1;
    sd->fs.blksize = 1024;
    storefs_list[fs].parsefunc(sd, swap->n_configured, path_str);
    // Counted only once parsefunc has filled the slot, so loops over the configured directories do
    // not meet a half-made one.
    swap->n_configured++;
    update_maxobjsize();
}

static const cachedir_option_t *
find_cachedir_option(const cachedir_option_t *options, const char *name)
{
    for (const cachedir_option_t *op = options; op && op->name; op++) {
        if (strcmp(op->name, name) == 0)
            return op;
    }
    return nullptr;
}

void
parse_cachedir_options(SwapDir *sd, const cachedir_option_t *options, int reconfiguring_)
{
    int old_read_only = sd->flags.read_only;
    char *name;
    while ((name = strtok(nullptr, w_space)) != nullptr) {
        // Splits the word in place: max-size=1000 becomes the name max-size and the value 1000.
        // Without an equals sign the value stays null, which read-only accepts and max-size does
        // not.
        char *value = strchr(name, '=');
        if (value)
            *value++ = '\0';
        // The storage type's own table is searched first, so it may override a common option of
        // the same name.
        const cachedir_option_t *op = find_cachedir_option(options, name);
        if (!op)
            op = find_cachedir_option(common_cachedir_options, name);
        if (!op || !op->parse)
            self_destruct();
        op->parse(sd, name, value, reconfiguring_);
    }
    if (reconfiguring_ && old_read_only != sd->flags.read_only)
        debug(3, 1) ("Cache dir '%s' now %s\n", sd->path, sd->flags.read_only ? "Read-Only" : "Read-Write");
}

void
dump_cachedir_options(StoreEntry *e, const cachedir_option_t *options, SwapDir *sd)
{
    for (const cachedir_option_t *op = options; op && op->name; op++) {
        if (op->dump)
            op->dump(e, op->name, sd);
    }
}

void
dump_cachedir(StoreEntry *entry, const char *name, const cache_dir_list_t &swap)
{
    // Writes one line per directory in the form parse_cachedir reads: type, path, the type's own
    // settings, then the common options.
    for (int i = 0; i < swap.n_configured; i++) {
        SwapDir *sd = &swap.swapDirs[i];
        storeAppendPrintf(entry, "%s %s %s", name, sd->type, sd->path);
        if (sd->dump)
            sd->dump(entry, sd);
        dump_cachedir_options(entry, common_cachedir_options, sd);
        storeAppendPrintf(entry, "\n");
    }
}

void
free_cachedir(cache_dir_list_t *swap)
{
    /* Directories live on through a reconfigure. */
    if (reconfiguring)
        return;
    for (int i = 0; i < swap->n_configured; i++) {
        SwapDir *sd = &swap->swapDirs[i];
        // The type's cleanup runs while the path is still there. sd->type is not freed, because it
        // points to the string held in storefs_list.
        if (sd->free)
            sd->free(sd);
        xfree(sd->path);
        sd->path = nullptr;
    }
    xfree(swap->swapDirs);
    // The null pointer and zero counts let allocate_new_swapdir start over, and make
    // check_null_cachedir report an empty configuration.
    swap->swapDirs = nullptr;
    swap->n_allocated = 0;
    swap->n_configured = 0;
}

heap_entry_type
storeReplGuessType(StoreEntry *entry, RemovalPolicyNode *node)
{
    // An entry can sit in two removal policies, one through its own node and one through its
    // memory object's; comparing addresses tells which of them this node belongs to. A node that
    // is neither is fatal.
    if (node == &entry->repl)
        return TYPE_STORE_ENTRY;
    if (entry->mem_obj && node == &entry->mem_obj->repl)
        return TYPE_STORE_MEM;
    fatal("Heap Replacement: Unknown StoreEntry node type");
    return TYPE_UNKNOWN;
}

RemovalPolicyNode *
storeReplEntryNode(heap_entry_type type, StoreEntry *entry)
{
    // The reverse of storeReplGuessType. The answer is null for an entry without a memory object
    // when the memory node is asked for, and for any other type, so callers have to check it.
    switch (type) {
    case TYPE_STORE_ENTRY:
        return &entry->repl;
    case TYPE_STORE_MEM:
        return entry->mem_obj ? &entry->mem_obj->repl : nullptr;
    default:
        return nullptr;
    }
}
