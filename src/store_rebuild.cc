/*
 * Rebuild bookkeeping: the summed counters of the directories' rebuilds,
 * progress and final messages, and the validation pass that adds the
 * restored entries to the disk accounting.
 */
#include "store_rebuild.h"

#include <cstring>
#include <sys/time.h>

#include "debug.h"
#include "event.h"
#include "globals.h"
#include "hash.h"
#include "store.h"
#include "store_dir.h"
#include "tools.h"
#include "util.h"

namespace {

struct RebuildProgressPair {
    int total;
    int sofar;
};

// Summed over the directories by storeRebuildComplete and cleared by storeRebuildStart.
RebuildCounts counts;
struct timeval rebuild_start;
RebuildProgressPair *RebuildProgress = nullptr;
int RebuildProgressDirs = 0;
time_t last_report = 0;
// Kept between runs of the storeCleanup event so that the pass can resume. It holds the last
// bucket visited, and starts at -1 because the loop increments before use.
int bucketnum = -1;
int validnum = 0;
int store_errors = 0;

} // namespace

// Asks the entry's directory to check it; storeCleanup counts a nonzero result as an error. An
// entry outside the configured directories, or in one without a dblcheck hook, yields 0.
int
storeCleanupDoubleCheck(StoreEntry *e)
{
    if (e->swap_dirn < 0 || e->swap_dirn >= Config.cache_dir.n_configured)
        return 0;
    SwapDir *SD = &Config.cache_dir.swapDirs[e->swap_dirn];
    if (SD->dblcheck)
        return SD->dblcheck(SD, e);
    return 0;
}

// Validates in slices so that other events can run between them. Buckets are finished whole, so no
// chain pointer has to survive until the next run. The limit is tested after each bucket: 499
// entries so far and 7 in the next bucket make 506 before it yields.
void
storeCleanup(void *)
{
    const int seen = validnum;
    while (++bucketnum < store_hash_buckets) {
        hash_link *link_ptr = hash_get_bucket(store_table, (unsigned int)bucketnum);
        for (hash_link *link_next; link_ptr; link_ptr = link_next) {
            link_next = link_ptr->next;
            StoreEntry *e = reinterpret_cast<StoreEntry *>(link_ptr);
            // Skipping marked entries keeps their size from being added to the directory again.
            if (EBIT_TEST(e->flags, ENTRY_VALIDATED))
                continue;
            if (e->swap_filen < 0)
                continue;
            if (opt_store_doublecheck && storeCleanupDoubleCheck(e))
                store_errors++;
            // storeSwapInStart opens no swap file for an entry until this flag is set.
            EBIT_SET(e->flags, ENTRY_VALIDATED);
            if (e->swap_dirn >= 0 && e->swap_dirn < Config.cache_dir.n_configured)
                storeDirUpdateSwapSize(&Config.cache_dir.swapDirs[e->swap_dirn], (int64_t)e->swap_file_sz, 1);
            // True when the low 18 bits are zero, once every 262144 entries.
            if ((++validnum & 0x3FFFF) == 0)
                debug(20, 1) ("  %7d Entries Validated so far.\n", validnum);
        }
        if (validnum - seen >= 500) {
            eventAdd("storeCleanup", storeCleanup, nullptr, 0.0, 1);
            return;
        }
    }
    debug(20, 1) ("  Completed Validation Procedure\n");
    debug(20, 1) ("  Validated %d Entries\n", validnum);
    debug(20, 1) ("  store_swap_size = %dk\n", (int)store_swap_size);
    /* the count starts at 1 for this pass where start-up sets it so */
    if (store_dirs_rebuilding > 0)
        store_dirs_rebuilding--;
    // Tested only after the last bucket, so the message carries the total of all slices.
    if (opt_store_doublecheck && store_errors)
        fatalf("storeCleanup: %d swap files failed the double check", store_errors);
    if (store_digest)
        storeDigestNoteStoreReady();
}

// Has to run before directories report progress, since it sizes the table that
// storeRebuildProgress checks its index against. It also rewinds the validation pass.
void
storeRebuildStart(void)
{
    memset(&counts, 0, sizeof(counts));
    rebuild_start = current_time;
    xfree(RebuildProgress);
    RebuildProgressDirs = Config.cache_dir.n_configured;
    RebuildProgress = static_cast<RebuildProgressPair *>(
        xcalloc((size_t)(RebuildProgressDirs > 0 ? RebuildProgressDirs : 1), sizeof(RebuildProgressPair)));
    bucketnum = -1;
    validnum = 0;
    store_errors = 0;
}

// Records every report but prints at most once in 15 seconds. The percentage weighs directories by
// their totals: 50 of 100 and 0 of 300 give 12.5%, not 25%.
void
storeRebuildProgress(int sd_index, int total, int sofar)
{
    if (sd_index < 0 || sd_index >= RebuildProgressDirs || RebuildProgress == nullptr)
        return;
    RebuildProgress[sd_index].total = total;
    RebuildProgress[sd_index].sofar = sofar;
    if (tenvo_curtime - last_report < 15)
        return;
    double n = 0.0, d = 0.0;
    for (int i = 0; i < RebuildProgressDirs; i++) {
        n += (double)RebuildProgress[i].sofar;
        d += (double)RebuildProgress[i].total;
    }
    debug(20, 1) ("Store rebuilding is %4.1f%% complete\n", 100.0 * n / d);
    last_report = tenvo_curtime;
}

// Each call adds its counters; the last directory's call also prints the summary and queues
// validation. The threshold is 1 because the validation pass holds a count of its own: with two
// directories and a start of 3, the first call sees 2 and returns, the second sees 1 and goes on.
void
storeRebuildComplete(RebuildCounts *dc)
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
    getCurrentTime();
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
    // With no measurable time elapsed, the loaded count stands in for the rate, avoiding a
    // division by zero.
    debug(20, 1) ("  Took %3.1f seconds (%6.1f objects/sec).\n", dt,
        dt > 0.0 ? (double)counts.loaded / dt : (double)counts.loaded);
    debug(20, 1) ("Beginning Validation Procedure\n");
    eventAdd("storeCleanup", storeCleanup, nullptr, 0.0, 1);
    xfree(RebuildProgress);
    RebuildProgress = nullptr;
    // With no slots left, a later progress report fails the index check and returns.
    RebuildProgressDirs = 0;
}
