/*
 * A ufs directory's journal "swap.state" is read back at every start, and
 * may be cut by a crash, damaged, or written by another version.  Whatever
 * its bytes, the rebuild runs to its end through the event queue, and every
 * entry it restores lies in this directory under a file number marked in
 * use.
 *
 * Input: the journal.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "cache_cf.h"
#include "cbdata.h"
#include "comm.h"
#include "comm_select.h"
#include "debug.h"
#include "event.h"
#include "fd.h"
#include "fs/ufs/store_dir_ufs.h"
#include "globals.h"
#include "hash.h"
#include "mem.h"
#include "store.h"
#include "store_dir.h"
#include "store_key_md5.h"
#include "store_rebuild.h"
#include "tools.h"

namespace {

char lru_word[] = "lru";
RemovalPolicySettings lru_settings = {lru_word, nullptr};
std::string root;

// The static buffer keeps strtok's saved position valid after this returns. The first strtok call
// eats the word "cache_dir", so parse_cachedir, which is given no line, goes on from "ufs".
void
addDir(void)
{
    static char buf[512];
    snprintf(buf, sizeof(buf), "cache_dir ufs %s 1 2 2", root.c_str());
    strtok(buf, w_space);
    parse_cachedir(&Config.cache_dir);
}

// Undoes addDir and the rebuild, so that the next input starts from an empty store. The entries
// are collected first because destroying them while hash_next walks the same table would disturb
// the walk.
void
forgetAll(void)
{
    std::vector<StoreEntry *> all;
    hash_first(store_table);
    while (hash_link *l = hash_next(store_table))
        all.push_back(reinterpret_cast<StoreEntry *>(l));
    for (StoreEntry *e : all) {
        if (e->swap_filen >= 0)
            storeUfsDirReplRemove(e);
        destroy_StoreEntry(e);
    }
    reconfiguring = 0;
    free_cachedir(&Config.cache_dir);
    store_swap_size = 0;
    n_disk_objects = 0;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    // The fuzzer calls this function many times in one process, so the modules and the directory
    // tree are set up on the first call alone.
    if (!ready) {
        memInit();
        cbdataInit();
        eventInit();
        comm_init();
        comm_select_init();
        _db_init("/dev/null", "ALL,1");
        opt_debug_stderr = -1;
        getCurrentTime();
        storeKeyInit();
        store_table = hash_create(storeKeyHashCmp, storeKeyHashBuckets(0), storeKeyHashHash);
        store_hash_buckets = (int)store_table->size;
        storeFsInit();
        Config.cache_replacement_policy = &lru_settings;
        char tmpl[] = "/tmp/tenvo-fuzz-ufs-XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            abort();
        root = tmpl;
        // The string root was constructed before this handler is registered, so at exit the
        // handler runs before root is destroyed.
        atexit([] {
            std::string cmd = "rm -rf " + root;
            if (system(cmd.c_str()) != 0) {
            }
        });
        // newfs prepares the tree on disk once. The configuration is then forgotten, and later
        // calls add the same directory again.
        addDir();
        Config.cache_dir.swapDirs[0].newfs(&Config.cache_dir.swapDirs[0]);
        forgetAll();
        ready = true;
    }
    // Mode "wb" cuts the file to nothing first, so no bytes of the last journal remain and an
    // empty input gives an empty journal.
    FILE *fp = fopen((root + "/swap.state").c_str(), "wb");
    if (!fp)
        abort();
    if (size)
        fwrite(data, 1, size, fp);
    fclose(fp);
    addDir();
    storeDirConfigure();
    // The previous input's loop ended with this counter at zero or below, so it has to be raised
    // again before a new rebuild.
    store_dirs_rebuilding = 1;
    storeRebuildStart();
    storeDirInit();
    // Waits for both the rebuild and the queued storeCleanup event. The round limit turns work
    // that does not end into an abort.
    for (int i = 0; store_dirs_rebuilding > 0 || eventFind(storeCleanup, nullptr); i++) {
        if (i > 10000000)
            abort();
        eventRun();
    }
    SwapDir *sd = &Config.cache_dir.swapDirs[0];
    hash_first(store_table);
    while (hash_link *l = hash_next(store_table)) {
        StoreEntry *e = reinterpret_cast<StoreEntry *>(l);
        // One directory is configured, so its index must be 0. The sign is tested first, so that
        // the map is not asked about a negative number.
        if (e->swap_dirn != 0 || e->swap_filen < 0 || !storeUfsDirMapBitTest(sd, e->swap_filen))
            abort();
    }
    // Taken out of the queue before forgetAll frees the directory, so that it cannot run during a
    // later input.
    eventDelete(storeUfsDirCleanEvent, nullptr);
    forgetAll();
    return 0;
}
