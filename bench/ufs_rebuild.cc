/*
 * Rebuilding a ufs directory's index at start-up: from a journal of one
 * million entries, and from a scan of a tree of 100000 swap files.  Reports
 * entries per second and the process's peak resident size after the run.
 */
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "HttpHeader.h"
#include "HttpReply.h"
#include "cache_cf.h"
#include "cbdata.h"
#include "comm.h"
#include "comm_select.h"
#include "debug.h"
#include "event.h"
#include "fs/ufs/store_dir_ufs.h"
#include "globals.h"
#include "hash.h"
#include "mem.h"
#include "store.h"
#include "store_dir.h"
#include "store_key_md5.h"
#include "store_rebuild.h"
#include "store_swapmeta.h"
#include "tools.h"

namespace {

char lru_word[] = "lru";
RemovalPolicySettings lru_settings = {lru_word, nullptr};
std::string root;

// Runs its body once per process. The store table made here is shared by both benchmarks, and
// forgetAll clears its entries between rebuilds.
void
setUp()
{
    static bool ready = false;
    if (ready)
        return;
    memInit();
    cbdataInit();
    eventInit();
    comm_init();
    comm_select_init();
    httpHeaderInitModule();
    httpReplyInitModule();
    _db_init("/dev/null", "ALL,0");
    opt_debug_stderr = -1;
    getCurrentTime();
    storeKeyInit();
    store_hash_buckets = storeKeyHashBuckets(1 << 20);
    store_table = hash_create(storeKeyHashCmp, store_hash_buckets, storeKeyHashHash);
    storeFsInit();
    Config.cache_replacement_policy = &lru_settings;
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array.
    char tmpl[] = "/tmp/tenvo-bench-ufs-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        abort();
    root = tmpl;
    // Registered after root was constructed, so it runs before root is destroyed and can still
    // read the path.
    atexit([] {
        std::string cmd = "rm -rf " + root;
        if (system(cmd.c_str()) != 0) {
        }
    });
    ready = true;
}

// Parses a cache_dir line as the configuration reader would, with strtok dropping the first word,
// and returns the directory just added. The pointer leads into the swapDirs array, so do not use
// it after forgetAll.
SwapDir *
addDir(const std::string &name)
{
    static char buf[512];
    snprintf(buf, sizeof(buf), "cache_dir ufs %s/%s 100000 16 256", root.c_str(), name.c_str());
    strtok(buf, w_space);
    parse_cachedir(&Config.cache_dir);
    return &Config.cache_dir.swapDirs[Config.cache_dir.n_configured - 1];
}

// Brings the process back to having no directories and no entries, while the files on disk stay.
// Entries are gathered first because destroying them during the walk would upset the hash
// iteration.
void
forgetAll()
{
    std::vector<StoreEntry *> all;
    hash_first(store_table);
    while (hash_link *l = hash_next(store_table))
        all.push_back(reinterpret_cast<StoreEntry *>(l));
    for (StoreEntry *e : all) {
        // Only entries with a swap file number are in a directory's removal policy. They leave it
        // before they are destroyed, and while the directory still exists.
        if (e->swap_filen >= 0)
            storeUfsDirReplRemove(e);
        destroy_StoreEntry(e);
    }
    free_cachedir(&Config.cache_dir);
    store_swap_size = 0;
    n_disk_objects = 0;
}

/* Runs the rebuild and validation; the number of entries restored. */
size_t
rebuild()
{
    storeDirConfigure();
    store_dirs_rebuilding = 1;
    storeRebuildStart();
    storeDirInit();
    // Rebuilding and validation both run as events, so the loop goes on until no directory is
    // rebuilding and no storeCleanup event is queued.
    while (store_dirs_rebuilding > 0 || eventFind(storeCleanup, nullptr))
        eventRun();
    // Otherwise this event could stay queued after forgetAll has freed the directories.
    eventDelete(storeUfsDirCleanEvent, nullptr);
    return (size_t)store_table->count;
}

// Appends the lowest byte first, whatever the host's byte order: 4096 becomes 00 10 00 00.
void
put32(std::string &s, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        s.push_back((char)((v >> (8 * i)) & 0xff));
}

// Linux gives ru_maxrss in kilobytes. It is the peak of the whole process so far, so the test data
// and earlier benchmarks count too.
double
peakMB()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (double)ru.ru_maxrss / 1024.0;
}

void
BM_RebuildFromJournal(benchmark::State &state)
{
    setUp();
    const int n = (int)state.range(0);
    // This first addDir and newfs only create the directory tree on disk; forgetAll then drops the
    // configuration, and each round adds it again.
    SwapDir *sd = addDir("journal");
    sd->newfs(sd);
    std::string j;
    j.reserve((size_t)(n + 1) * 48);
    // The head record is filled up to the size of an entry: 1 + 3 + 4 + 4 + 36 = 48 bytes.
    j.push_back('\x03');
    j.append(3, '\0');
    put32(j, 1);
    put32(j, 48);
    j.append(36, '\0');
    for (int i = 0; i < n; i++) {
        std::string url = "http://bench.test/" + std::to_string(i);
        // Each entry must come to 48 bytes as well: 1 + 3, six 32-bit values (24), 4 more bytes
        // and the 16-byte key.
        j.push_back('\x01');
        j.append(3, '\0');
        put32(j, (uint32_t)i);
        put32(j, 1000);
        put32(j, 1000 + (uint32_t)i);
        put32(j, (uint32_t)-1);
        put32(j, 900);
        put32(j, 4096);
        // The explicit length is needed because the bytes include zeros; without it the append
        // would stop after the first byte.
        j.append("\x01\x00\x20\x00", 4);
        j.append(reinterpret_cast<const char *>(storeKeyPublic(url.c_str(), METHOD_GET)), 16);
    }
    const std::string path = root + "/journal/swap.state";
    forgetAll();
    size_t restored = 0;
    for (auto _ : state) {
        // The journal is written afresh outside the timing, so each round starts from the same
        // file.
        state.PauseTiming();
        FILE *fp = fopen(path.c_str(), "wb");
        fwrite(j.data(), 1, j.size(), fp);
        fclose(fp);
        addDir("journal");
        state.ResumeTiming();
        restored = rebuild();
        state.PauseTiming();
        forgetAll();
        state.ResumeTiming();
    }
    state.counters["entries"] = (double)restored;
    // The rate is the count of one rebuild over the elapsed time, so it holds only while the
    // benchmark is fixed at one iteration.
    state.counters["entries/s"] = benchmark::Counter((double)restored, benchmark::Counter::kIsRate);
    state.counters["peak_MB"] = peakMB();
}
BENCHMARK(BM_RebuildFromJournal)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void
BM_RebuildFromDirectoryScan(benchmark::State &state)
{
    setUp();
    const int n = (int)state.range(0);
    SwapDir *sd = addDir("scan");
    sd->newfs(sd);
    // 40 bytes of header and 100 of body, so the object size stored in the metadata is 140.
    const std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x');
    for (int i = 0; i < n; i++) {
        std::string url = "http://bench.test/" + std::to_string(i);
        char std_fields[STORE_HDR_METASIZE] = {};
        tlv *list = nullptr;
        // Each call returns the place for the next item, which keeps the list in the order of the
        // calls.
        tlv **tail = storeSwapTLVAdd(STORE_META_KEY_MD5, storeKeyPublic(url.c_str(), METHOD_GET), 16, &list);
        tail = storeSwapTLVAdd(STORE_META_STD, std_fields, sizeof(std_fields), tail);
        // The extra byte stores the URL's terminating null.
        tail = storeSwapTLVAdd(STORE_META_URL, url.c_str(), url.size() + 1, tail);
        std::string sz;
        put32(sz, (uint32_t)reply.size());
        storeSwapTLVAdd(STORE_META_OBJSIZE, sz.data(), 4, tail);
        int len = 0;
        char *hdr = storeSwapMetaPack(list, &len);
        // The packed header is a buffer of its own, so the list can go now; the header is freed
        // once the file is written.
        storeSwapTLVFree(list);
        int fd = open(storeUfsDirFullPath(sd, i, nullptr), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || write(fd, hdr, (size_t)len) != len
            || write(fd, reply.data(), reply.size()) != (ssize_t)reply.size())
            abort();
        close(fd);
        xfree(hdr);
    }
    forgetAll();
    size_t restored = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // With no journal in place the rebuild has to scan the swap files, so any left by an
        // earlier step is removed before the directory is added.
        unlink((root + "/scan/swap.state").c_str());
        addDir("scan");
        state.ResumeTiming();
        restored = rebuild();
        state.PauseTiming();
        forgetAll();
        state.ResumeTiming();
    }
    state.counters["entries"] = (double)restored;
    state.counters["entries/s"] = benchmark::Counter((double)restored, benchmark::Counter::kIsRate);
    state.counters["peak_MB"] = peakMB();
}
BENCHMARK(BM_RebuildFromDirectoryScan)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
