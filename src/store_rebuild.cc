#include "store_rebuild.h"

#include <cstring>
#include <sys/time.h>

#include "debug.h"
#include "event.h"
#include "globals.h"
#include "store.h"
#include "store_dir.h"
#include "tools.h"
#include "util.h"

struct RebuildDirProgress {
    int total;
    int sofar;
};

static RebuildCounts counts;
static struct timeval rebuild_start;
static RebuildDirProgress *RebuildProgress = nullptr;
static int RebuildProgressDirs = 0;
static time_t last_report = 0;

/* where the validation pass stands */
static int bucketnum = -1;
static int validnum = 0;
static int store_errors = 0;

/* A pass handles whole buckets until at least this many entries are validated. */
static const int STORE_CLEANUP_BATCH = 500;

static SwapDir *
rebuildSwapDir(const StoreEntry *e)
{
    if (e->swap_dirn < 0 || e->swap_dirn >= Config.cache_dir.n_configured)
        return nullptr;
    return &Config.cache_dir.swapDirs[e->swap_dirn];
}

void
storeRebuildStart(void)
{
    memset(&counts, 0, sizeof(counts));
    rebuild_start = current_time;
    xfree(RebuildProgress);
    RebuildProgressDirs = Config.cache_dir.n_configured;
    RebuildProgress = (RebuildDirProgress *)xcalloc((size_t)(RebuildProgressDirs > 0 ? RebuildProgressDirs : 1),
                                                    sizeof(*RebuildProgress));
    /* each start begins a fresh validation pass and reports its first progress */
    last_report = 0;
    bucketnum = -1;
    validnum = 0;
    store_errors = 0;
    /*
     * With no cache directory nothing would ever count the phase down, and
     * releases would wait for it for good: there is nothing to rebuild or
     * validate, so it is over now.
     */
    if (Config.cache_dir.n_configured == 0 && store_dirs_rebuilding == 1)
        store_dirs_rebuilding = 0;
}

void
storeRebuildProgress(int dirn, int total, int sofar)
{
    if (RebuildProgress == nullptr)
        return;
    if (dirn < 0 || dirn >= RebuildProgressDirs)
        return;
    RebuildProgress[dirn].total = total;
    RebuildProgress[dirn].sofar = sofar;
    /* a clock set back makes the report due rather than silent for as long */
    if (tenvo_curtime >= last_report && tenvo_curtime - last_report < 15)
        return;
    double n = 0.0;
    double d = 0.0;
    for (int i = 0; i < RebuildProgressDirs; i++) {
        n += (double)RebuildProgress[i].sofar;
        d += (double)RebuildProgress[i].total;
    }
    debug(20, 1) ("Store rebuilding is %4.1f%% complete\n", 100.0 * n / d);
    last_report = tenvo_curtime;
}

void
storeRebuildComplete(const RebuildCounts *dc)
{
    counts.loaded += dc->loaded;
    counts.expired += dc->expired;
    counts.scanned += dc->scanned;
    counts.clashes += dc->clashes;
    counts.duplicates += dc->duplicates;
    counts.cancelled += dc->cancelled;
    counts.invalid += dc->invalid;
    counts.bad_flags += dc->bad_flags;
    counts.bad_ops += dc->bad_ops;
    if (store_dirs_rebuilding > 1)
        return;
    const double dt = tvSubDsec(rebuild_start, current_time);
    debug(20, 1) ("Finished rebuilding storage from disk.\n");
    debug(20, 1) ("  %7d Entries scanned\n", counts.scanned);
    debug(20, 1) ("  %7d Invalid entries.\n", counts.invalid);
    debug(20, 1) ("  %7d With invalid flags.\n", counts.bad_flags);
    debug(20, 1) ("  %7d Objects loaded.\n", counts.loaded);
    debug(20, 1) ("  %7d Objects expired.\n", counts.expired);
    debug(20, 1) ("  %7d Objects cancelled.\n", counts.cancelled);
    debug(20, 1) ("  %7d Duplicate URLs purged.\n", counts.duplicates);
    debug(20, 1) ("  %7d Swapfile clashes avoided.\n", counts.clashes);
    debug(20, 1) ("  Took %3.1f seconds (%6.1f objects/sec).\n", dt,
                  dt > 0.0 ? (double)counts.loaded / dt : (double)counts.loaded);
    debug(20, 1) ("Beginning Validation Procedure\n");
    eventAdd("storeCleanup", storeCleanup, nullptr, 0.0, 1);
    xfree(RebuildProgress);
    RebuildProgress = nullptr;
    RebuildProgressDirs = 0;
}

int
storeCleanupDoubleCheck(StoreEntry *e)
{
    SwapDir *SD = rebuildSwapDir(e);
    if (SD == nullptr || SD->dblcheck == nullptr)
        return 0;
    return SD->dblcheck(SD, e);
}

static void
storeCleanupValidate(StoreEntry *e)
{
    if (opt_store_doublecheck && storeCleanupDoubleCheck(e))
        store_errors++;
    EBIT_SET(e->flags, ENTRY_VALIDATED);
    SwapDir *SD = rebuildSwapDir(e);
    if (SD)
        storeDirUpdateSwapSize(SD, (int64_t)e->swap_file_sz, 1);
    if ((++validnum & 0x3FFFF) == 0)
        debug(20, 1) ("  %7d Entries Validated so far.\n", validnum);
}

static void
storeCleanupFinish(void)
{
    debug(20, 1) ("  Completed Validation Procedure\n");
    debug(20, 1) ("  Validated %d Entries\n", validnum);
    debug(20, 1) ("  store_swap_size = %dk\n", (int)store_swap_size);
    store_dirs_rebuilding--;
    tassert(0 == store_dirs_rebuilding);
    if (opt_store_doublecheck && store_errors)
        fatalf("storeCleanup: %d entries failed the check against their files\n", store_errors);
    if (store_digest)
        storeDigestNoteStoreReady();
}

void
storeCleanup(void *)
{
    const int validnum_start = validnum;
    while (validnum - validnum_start < STORE_CLEANUP_BATCH) {
        bucketnum++;
        /* the table's own count of buckets, store_hash_buckets when the store made it */
        if (store_table == nullptr || (unsigned)bucketnum >= store_table->size) {
            storeCleanupFinish();
            return;
        }
        hash_link *next = nullptr;
        for (hash_link *link = hash_get_bucket(store_table, (unsigned)bucketnum); link; link = next) {
            /* read before the entry is handled */
            next = link->next;
            StoreEntry *e = reinterpret_cast<StoreEntry *>(link);
            if (EBIT_TEST(e->flags, ENTRY_VALIDATED))
                continue;
            if (e->swap_filen < 0)
                continue;
            storeCleanupValidate(e);
        }
    }
    eventAdd("storeCleanup", storeCleanup, nullptr, 0.0, 1);
}
