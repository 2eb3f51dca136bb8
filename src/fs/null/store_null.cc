/*
 * The null cache directory: selected for nothing, reports nothing, and
 * finishes its rebuild in the first event round.
 */
#include "fs/null/store_null.h"

#include "debug.h"
#include "event.h"
#include "globals.h"
#include "store_rebuild.h"
#include "util.h"

// Set while the type is set up; storeFsSetup_null asserts on it, so a second setup needs
// storeNullDirDone first.
static int null_initialised = 0;

static void
storeNullDirStats(SwapDir *, StoreEntry *)
{
}

static void
storeNullDirFree(SwapDir *)
{
}

static int
storeNullDirCheckObj(SwapDir *, const StoreEntry *)
{
    // Zero for every object, meaning that this directory can't take it.
    return 0;
}

static int
storeNullDirCheckLoadAv(SwapDir *, int)
{
    return -1;
}

static int
storeNullDirWriteCleanStart(SwapDir *)
{
    return 0;
}

static void
storeNullDirWriteCleanDone(SwapDir *)
{
}

static void
storeNullDirRebuildComplete(void *)
{
    RebuildCounts counts = {};
    // Taken off before storeRebuildComplete runs, so this directory no longer counts as rebuilding
    // there.
    store_dirs_rebuilding--;
    storeRebuildComplete(&counts);
}

static void
storeNullDirInit(SwapDir *)
{
    // Counted as rebuilding until the queued event runs; completion thus comes from the event loop
    // and not from inside init.
    store_dirs_rebuilding++;
    eventAdd("storeNullDirRebuildComplete", storeNullDirRebuildComplete, nullptr, 0.0, 1);
}

static void
storeNullDirParse(SwapDir *sd, int index, char *path)
{
    sd->index = index;
    // The path is copied, and the hooks that the null type offers are filled in here; statfs and
    // free do nothing.
    sd->path = xstrdup(path);
    sd->statfs = storeNullDirStats;
    sd->init = storeNullDirInit;
    sd->free = storeNullDirFree;
    sd->checkobj = storeNullDirCheckObj;
    sd->checkload = storeNullDirCheckLoadAv;
    sd->log.clean.start = storeNullDirWriteCleanStart;
    sd->log.clean.done = storeNullDirWriteCleanDone;
    parse_cachedir_options(sd, nullptr, 0);
}

static void
storeNullDirReconfigure(SwapDir *, int, char *)
{
}

static void
storeNullDirDone(void)
{
    null_initialised = 0;
}

void
storeFsSetup_null(storefs_entry *fs)
{
    tassert(!null_initialised);
    fs->parsefunc = storeNullDirParse;
    fs->reconfigurefunc = storeNullDirReconfigure;
    fs->donefunc = storeNullDirDone;
    null_initialised = 1;
}
