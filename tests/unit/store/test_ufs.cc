/*
 * The ufs cache directory on real files in a scratch directory: the tree
 * and its file names, file numbers, the journal bytes, the rebuild after a
 * clean and a dirty stop through the event queue, the directory scan, the
 * cleaner, the purge, the unlink helper, and the null directory.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cache_cf.h"
#include "cbdata.h"
#include "config/cf_test.h"
#include "core/core_fixture.h"
#include "debug.h"
#include "event.h"
#include "fs/null/store_null.h"
#include "fs/ufs/filemap.h"
#include "fs/ufs/store_dir_ufs.h"
#include "fs/ufs/store_io_ufs.h"
#include "globals.h"
#include "repl/heap/store_repl_heap.h"
#include "repl/lru/store_repl_lru.h"
#include "store.h"
#include "store_dir.h"
#include "store_key_md5.h"
#include "store_rebuild.h"
#include "store_swapmeta.h"
#include "stat.h"
#include "store_test_util.h"
#include "test_files.h"
#include "unlinkd.h"

namespace {

/* Little-endian fields, as the record layout gives them. */
void
le32(std::string &s, uint32_t v)
{
    // Takes the lowest byte first, whatever the byte order of the host. For v = 300 (0x012c) the
    // four bytes appended are 2c 01 00 00.
    for (int i = 0; i < 4; i++)
        s.push_back((char)((v >> (8 * i)) & 0xff));
}

// The two-byte form, for the reference count and the flags of a journal record; 0x0102 is appended
// as 02 01.
void
le16(std::string &s, uint16_t v)
{
    s.push_back((char)(v & 0xff));
    s.push_back((char)(v >> 8));
}

/* One journal record built from the layout table: op, 3 zero bytes, ... key. */
std::string
record(int op, int32_t filen, int32_t timestamp, int32_t lastref, int32_t expires, int32_t lastmod, uint32_t size,
    uint16_t refcount, uint16_t flags, const unsigned char *key)
{
    // The parts add up to 1 + 3 + 6 * 4 + 2 * 2 + 16 = 48 bytes, the record size that header()
    // gives by default. Tests that compute a journal's length or step through one count on it.
    std::string s;
    s.push_back((char)op);
    s.append(3, '\0');
    le32(s, (uint32_t)filen);
    le32(s, (uint32_t)timestamp);
    le32(s, (uint32_t)lastref);
    // A negative time goes through the cast to its two's complement form, so an expiry of -1 is
    // written as ff ff ff ff.
    le32(s, (uint32_t)expires);
    le32(s, (uint32_t)lastmod);
    le32(s, size);
    le16(s, refcount);
    le16(s, flags);
    // The key is raw binary and may hold zero bytes, so it is appended by length. The pointer must
    // lead to at least 16 readable bytes.
    s.append(reinterpret_cast<const char *>(key), 16);
    return s;
}

// Builds the journal's leading block: 1 + 3 + 4 + 4 + 36 = 48 bytes, as long as one record, so a
// journal of n records is (n + 1) * 48 bytes. The first byte, 3, differs from the operations 1
// (add) and 2 (delete) that start a record. Other versions and sizes are passed in to make
// journals that the rebuild must refuse.
std::string
header(int version = 1, int size = 48)
{
    std::string s;
    s.push_back('\x03');
    s.append(3, '\0');
    le32(s, (uint32_t)version);
    le32(s, (uint32_t)size);
    s.append(36, '\0');
    return s;
}

// Receives the outcome of closing a store I/O. It is allocated through cbdata because the store
// hands it back to closedCb as callback data. The call count lets a test tell a callback that ran
// once from one that did not run or ran twice.
struct Closed {
    int errflag = -99;
    int calls = 0;
};
// Declares the cbdata type; SetUp must run CBDATA_INIT_TYPE for it before a test calls
// cbdataAlloc(Closed).
CBDATA_TYPE(Closed);

// Runs inside storeClose for this store type: storeObject reads the count and the error flag on
// the lines right after the close, without turning the event loop.
void
closedCb(void *data, int errflag, storeIOState *)
{
    Closed *c = cbdataCast(Closed, data);
    c->errflag = errflag;
    c->calls++;
}

/* What a test remembers of an object it stored. */
struct Stored {
    // The 16 raw key bytes, not text, so it is built with an explicit length and compares equal to
    // the keys of onDisk().
    std::string key;
    int filen;
    // The recorded swap file size, metadata header included. For an object stored with a cut body
    // it is still the full length, not the length of the file.
    uint64_t size;
};

// Gives each test a scratch directory and an empty cache_dir list, and puts the saved globals back
// afterwards. A typical test calls addUfs, then startStore, then storeObject, and uses stopStore
// or restart to see what comes back from disk. The store table, the event queue and the
// configuration are process-wide, so whatever a test leaves there would reach the next one.
class UfsTest : public CoreTest
{
  protected:
    std::string root;
    cache_dir_list_t saved_dirs{};
    RemovalPolicySettings *saved_policy = nullptr;
    // Set when this test registered the store types or policies itself, so that TearDown frees no
    // list that another suite had set up before.
    bool my_types = false;
    bool my_policies = false;
    int saved_rebuilding = 0;
    // A writable array, because the settings take a plain char pointer and a string literal would
    // not convert to one.
    static inline char lru_word[] = "lru";
    RemovalPolicySettings lru_settings{lru_word, nullptr};

    void SetUp() override
    {
        CoreTest::SetUp();
        // The queue is set up once for the process and then shared by the tests, so events queued
        // by one test can still be due in a later one.
        static bool events = false;
        if (!events) {
            eventInit();
            events = true;
        }
        storeTestTableInit();
        // A bucket count of zero means nobody has configured the store yet; it is then taken from
        // the table that the line above made ready.
        if (store_hash_buckets == 0)
            store_hash_buckets = (int)store_table->size;
        CBDATA_INIT_TYPE(Closed);
        if (storefs_list == nullptr) {
            storeFsAdd("ufs", storeFsSetup_ufs);
            storeFsAdd("null", storeFsSetup_null);
            my_types = true;
        }
        if (storerepl_list == nullptr) {
            storeReplAdd("lru", createRemovalPolicy_lru);
            storeReplAdd("heap", createRemovalPolicy_heap);
            my_policies = true;
        }
        // The struct is copied and the live one emptied, so the parser appends to a fresh list and
        // the old directories stay untouched until TearDown puts them back.
        saved_dirs = Config.cache_dir;
        Config.cache_dir = cache_dir_list_t{};
        saved_policy = Config.cache_replacement_policy;
        Config.cache_replacement_policy = &lru_settings;
        // With no configured journal name the journal lies in the cache directory itself, which is
        // why the tests read and write c/swap.state.
        Config.cache_swap_log = nullptr;
        Config.cache_swap_low = 90;
        saved_rebuilding = store_dirs_rebuilding;
        store_dirs_rebuilding = 0;
        opt_create_swap_dirs = 0;
        opt_foreground_rebuild = 0;
        /* other suites leave objects counted; these tests count from none */
        store_swap_size = 0;
        n_disk_objects = 0;
        // mkdtemp overwrites the X's in place, so the template has to be a writable array. The
        // result is copied to root because the array ends with this function.
        char tmpl[] = "/tmp/tenvo-ufs-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
    }

    void TearDown() override
    {
        // Goes first, while Config.cache_dir still holds this test's directories: it frees that
        // list, and running it after the restore below would free the saved one instead.
        stopStore();
        eventDelete(storeUfsDirCleanEvent, nullptr);
        unlinkdClose();
        Config.cache_dir = saved_dirs;
        Config.cache_replacement_policy = saved_policy;
        store_dirs_rebuilding = saved_rebuilding;
        if (my_types) {
            storeFsDone();
            xfree(storefs_list);
            storefs_list = nullptr;
        }
        if (my_policies) {
            xfree(storerepl_list);
            storerepl_list = nullptr;
        }
        // Removes the scratch tree after stopStore has released the directories in it.
        std::string cmd = "rm -rf " + root;
        (void)system(cmd.c_str());
        CoreTest::TearDown();
    }

    /* Adds "cache_dir ufs ROOT/NAME MB L1 L2 [options]" and creates its tree. */
    SwapDir *addUfs(const std::string &name, const std::string &words = "1 4 4", bool newfs = true)
    {
        // Feeds a configuration line to the real parser. With newfs false the tree is left as it
        // is, which a restart needs and which also allows parsing tests that touch no disk.
        std::string line = "cache_dir ufs " + root + "/" + name + " " + words;
        static char buf[1024];
        snprintf(buf, sizeof(buf), "%s", line.c_str());
        // Consumes the word "cache_dir" and leaves strtok's hidden position at "ufs", where
        // parse_cachedir goes on. The buffer is static so that this position does not point into a
        // dead stack frame.
        strtok(buf, w_space);
        parse_cachedir(&Config.cache_dir);
        // A new path is appended, so the entry is the last one. Repeating the path of the sole
        // directory adds nothing, and the last entry is then that same directory.
        SwapDir *sd = &Config.cache_dir.swapDirs[Config.cache_dir.n_configured - 1];
        if (newfs)
            sd->newfs(sd);
        return sd;
    }

    // The index is the one that entries carry in swap_dirn; it is not checked against the number
    // of configured directories.
    SwapDir *dir(int i) { return &Config.cache_dir.swapDirs[i]; }

    /* Runs the event queue until the directories are rebuilt and validated. */
    void runRebuild()
    {
        // The rebuild is done when no directory is still counted and no storeCleanup event is
        // waiting, since the validation goes on after the count reaches zero. The turn limit makes
        // a stuck rebuild fail instead of hanging the run.
        for (int i = 0; i < 100000; i++) {
            if (store_dirs_rebuilding == 0 && !eventFind(storeCleanup, nullptr))
                return;
            // Events are compared with the current time, so the clock is refreshed before each
            // pass; otherwise an event set for a later moment would not come due.
            getCurrentTime();
            eventRun();
        }
        // FAIL returns from this helper only. The calling test carries on with its own checks
        // after the failure is recorded.
        FAIL() << "the rebuild did not finish";
    }

    /* Start-up of the store's directories, as the process does it. */
    void startStore()
    {
        storeDirConfigure();
        // The count starts at one, above what the directories add themselves: with a single
        // directory the null directory test sees 2 after storeDirInit. Setting it after
        // storeRebuildStart or storeDirInit would wipe out their additions.
        store_dirs_rebuilding = 1;
        storeRebuildStart();
        storeDirInit();
        runRebuild();
    }

    /* Forgets every entry and directory, as a stopped process would. */
    void stopStore()
    {
        // The entries are collected before any is destroyed, because destroying one during the
        // walk would pull the hash chain from under hash_next.
        std::vector<StoreEntry *> all;
        hash_first(store_table);
        // The cast relies on the hash link being the first part of a StoreEntry.
        while (hash_link *l = hash_next(store_table))
            all.push_back(reinterpret_cast<StoreEntry *>(l));
        for (StoreEntry *e : all) {
            // An entry without a disk copy has a negative directory index, and a directory that
            // was not fully set up may have no policy; neither has a policy node to take out. The
            // removal must come before the entry itself is destroyed.
            if (e->swap_dirn >= 0 && e->swap_dirn < Config.cache_dir.n_configured
                && Config.cache_dir.swapDirs[e->swap_dirn].repl)
                storeUfsDirReplRemove(e);
            destroy_StoreEntry(e);
        }
        reconfiguring = 0;
        free_cachedir(&Config.cache_dir);
        // The rebuild counts sizes and objects as it loads them, so leftovers from before the stop
        // would be counted twice.
        store_swap_size = 0;
        n_disk_objects = 0;
    }

    /* Restarts with the same configuration lines. */
    void restart(const std::vector<std::string> &dirs)
    {
        // Everything in memory is gone after this, so what onDisk() reports after a restart was
        // read back from disk. The lines are always built with "1 4 4"; a directory made with
        // other levels would look for its files in other places.
        stopStore();
        for (const std::string &d : dirs)
            addUfs(d, "1 4 4", false);
        startStore();
    }

    /* Stores an object through the store I/O calls, as a swap-out does. */
    Stored storeObject(const std::string &url, const std::string &reply, bool objsize_item = true,
        size_t keep = std::string::npos)
    {
        // Returns the key, file number and recorded size of the new object. A shorter keep leaves
        // the file cut as by a crash, while the size item, the entry and the journal still claim
        // the full reply. Without objsize_item a later scan must work the length out from the
        // reply's own headers.
        StoreEntry *e = new_StoreEntry(1, url.c_str(), url.c_str());
        e->mem_obj->object_sz = (int64_t)reply.size();
        storeHashInsert(e, storeKeyPublic(url.c_str(), METHOD_GET));
        // These times end up in the journal record, and JournalRecordsByteForByte expects exactly
        // them: now twice, an expiry of -1 and a modification 100 seconds back.
        e->timestamp = e->lastref = tenvo_curtime;
        e->lastmod = tenvo_curtime - 100;
        e->expires = -1;
        EBIT_SET(e->flags, ENTRY_CACHABLE);
        EBIT_SET(e->flags, ENTRY_VALIDATED);
        e->swap_status = SWAPOUT_WRITING;
        Closed *c = cbdataAlloc(Closed);
        storeIOState *sio = storeCreate(e, nullptr, closedCb, c);
        // An expectation with an explicit return, since gtest's ASSERT macros cannot be used in a
        // function that returns a value.
        EXPECT_NE(sio, nullptr);
        if (!sio) {
            cbdataFree(c);
            return {};
        }
        // The store picks the directory and file number in storeCreate. They must be copied to the
        // entry before the size update and the journal record below, which read them.
        e->swap_dirn = sio->swap_dirn;
        e->swap_filen = sio->swap_filen;
        /* the metadata header as swap-out writes it */
        char std[STORE_HDR_METASIZE] = {};
        tlv *list = nullptr;
        // Each item costs 5 bytes of type and length plus its value. For the URL the closing NUL
        // is part of the value, hence the size plus one. The tail pointer returned by each call
        // keeps the items in this order.
        tlv **tail = storeSwapTLVAdd(STORE_META_KEY_MD5, e->hash.key, STORE_KEY_LEN, &list);
        tail = storeSwapTLVAdd(STORE_META_STD, std, sizeof(std), tail);
        tail = storeSwapTLVAdd(STORE_META_URL, url.c_str(), url.size() + 1, tail);
        if (objsize_item) {
            std::string sz;
            // The full reply size goes in even when keep cuts the body, so the file contradicts
            // its own metadata.
            le32(sz, (uint32_t)reply.size());
            storeSwapTLVAdd(STORE_META_OBJSIZE, sz.data(), 4, tail);
        }
        int hdr_len = 0;
        char *hdr = storeSwapMetaPack(list, &hdr_len);
        storeSwapTLVFree(list);
        // Passing xfree hands the buffer over to the store I/O, so it must not be freed or touched
        // here afterwards.
        storeWrite(sio, hdr, (size_t)hdr_len, xfree);
        std::string body = reply.substr(0, keep);
        // The extra byte keeps the allocation from being of size zero when the body is empty; it
        // is not written to the file.
        char *b = static_cast<char *>(xmalloc(body.size() + 1));
        memcpy(b, body.data(), body.size());
        storeWrite(sio, b, body.size(), xfree);
        storeClose(sio);
        EXPECT_EQ(c->calls, 1);
        EXPECT_EQ(c->errflag, 0);
        cbdataFree(c);
        e->swap_status = SWAPOUT_DONE;
        // Counts the whole reply and not the bytes written, so a cut object is recorded with the
        // length it should have had.
        e->swap_file_sz = (uint64_t)hdr_len + reply.size();
        storeDirUpdateSwapSize(dir(e->swap_dirn), (int64_t)e->swap_file_sz, 1);
        // The record is made from the entry, so the file number, the size and the flags have to be
        // final by now.
        storeDirSwapLog(e, SWAP_LOG_ADD);
        // Drops the in-memory object but keeps the entry, which leaves it known by its disk copy
        // alone, as after a restart.
        destroy_MemObject(e);
        return {std::string(reinterpret_cast<const char *>(e->hash.key), 16), (int)e->swap_filen, e->swap_file_sz};
    }

    /* Every entry on disk: key -> (file number, size). */
    static std::map<std::string, std::pair<int, uint64_t>> onDisk()
    {
        // The map is ordered by key, so two snapshots can be compared with == whatever order the
        // hash table gives. Entries with a file number of -1 have no disk copy and are left out.
        std::map<std::string, std::pair<int, uint64_t>> m;
        hash_first(store_table);
        while (hash_link *l = hash_next(store_table)) {
            StoreEntry *e = reinterpret_cast<StoreEntry *>(l);
            if (e->swap_filen >= 0)
                m[std::string(static_cast<const char *>(l->key), 16)] = {(int)e->swap_filen, e->swap_file_sz};
        }
        return m;
    }

    std::string path(const std::string &rel) const { return root + "/" + rel; }
};

// 65 bytes of headers and a 10-byte body that agrees with Content-Length, 75 in all. Dropping the
// last 3 bytes leaves 7 of the body, and keeping 20 ends inside the Content-Type line.
const char *const REPLY = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\n0123456789";

TEST_F(UfsTest, NewfsBuildsTheTreeAndASecondRunOnlyReportsIt)
{
    // Eleven first-level directories are the smallest count whose last name, 0A, has a letter,
    // which shows that the names are in upper case. The capture starts before addUfs, because that
    // call already makes the tree.
    LogCapture log(3);
    SwapDir *sd = addUfs("c", "1 11 2");
    for (int i = 0; i < 11; i++) {
        char l1[8];
        snprintf(l1, sizeof(l1), "%02X", i);
        for (int j = 0; j < 2; j++) {
            char l2[8];
            snprintf(l2, sizeof(l2), "%02X", j);
            EXPECT_TRUE(exists(path(std::string("c/") + l1 + "/" + l2))) << l1 << "/" << l2;
        }
    }
    EXPECT_TRUE(exists(path("c/0A/01")));
    EXPECT_FALSE(exists(path("c/0a")));
    EXPECT_NE(log.text().find("Making directories in " + path("c/00") + "\n"), std::string::npos);
    std::string before = log.text();
    sd->newfs(sd);
    // Cuts off what the first run logged, so that the "created" check below concerns the second
    // run alone.
    std::string second = log.text().substr(before.size());
    EXPECT_NE(second.find(path("c") + " exists\n"), std::string::npos) << second;
    EXPECT_NE(second.find(path("c/0A/01") + " exists\n"), std::string::npos) << second;
    EXPECT_EQ(second.find("created"), std::string::npos) << second;
}

TEST_F(UfsTest, FileNumbersMapToTheLayoutsPaths)
{
    SwapDir *sd = addUfs("c", "1 16 256", false);
    /* levels of more than 256 directories name theirs with three digits */
    SwapDir *wide = addUfs("w", "1 512 300", false);
    // The levels come from dividing by the second-level count: L2 = (n / l2) % l2 and L1 = (n / l2
    // / l2) % l1. For 0x02BDC070 = 45990000 in the 512 x 300 tree, n / 300 = 153300, which gives
    // L2 = 153300 % 300 = 0 and L1 = 511 % 512 = 0x1FF.
    const struct {
        SwapDir *dir;
        const char *name;
        int filn;
        const char *rel;
    } cases[] = {
        {sd, "c", 0x00000000, "/00/00/00000000"},
        {sd, "c", 0x000001FF, "/00/01/000001FF"},
        {sd, "c", 0x00010000, "/01/00/00010000"},
        {sd, "c", 0x00100000, "/00/00/00100000"},
        {sd, "c", 0x00ABCDEF, "/0B/CD/00ABCDEF"},
        /* every digit, and each on both sides of the 9/A edge, at every place */
        {sd, "c", 0x01234567, "/03/45/01234567"},
        {sd, "c", 0x789ABCDE, "/0A/BC/789ABCDE"},
        {sd, "c", 0x3456789F, "/06/78/3456789F"},
        {sd, "c", 0x7A9A9A9A, "/0A/9A/7A9A9A9A"},
        {sd, "c", 0x19A9A9A9, "/09/A9/19A9A9A9"},
        {wide, "w", 0x02BDC070, "/1FF/00/02BDC070"},
        {wide, "w", 0x00012C00, "/00/100/00012C00"},
        {wide, "w", 0x02BF1ED9, "/1FF/12B/02BF1ED9"},
        {wide, "w", 0x00000005, "/00/00/00000005"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(storeUfsDirFullPath(c.dir, c.filn, nullptr), path(c.name) + c.rel) << c.filn;
    /* the largest number, into the caller's buffer */
    char buf[256];
    // Compares pointers: given a buffer, the function must return that buffer. The contents are
    // checked on the next line.
    EXPECT_EQ(storeUfsDirFullPath(sd, 0x7FFFFFFF, buf), buf);
    EXPECT_EQ(std::string(buf), path("c") + "/0F/FF/7FFFFFFF");
    // The arguments are the file number, the directory index and the two levels. 0x1FF / 256 = 1,
    // so in directory 0 the file belongs under 00/01 and not under 00/00.
    EXPECT_TRUE(storeUfsFilenoBelongsHere(0x1FF, 0, 0, 1));
    EXPECT_FALSE(storeUfsFilenoBelongsHere(0x1FF, 0, 0, 0));
}

TEST_F(UfsTest, ObjectsAreWrittenUnderTheLayoutsNames)
{
    addUfs("c", "1 2 2");
    startStore();
    std::vector<Stored> s;
    for (int i = 0; i < 6; i++)
        s.push_back(storeObject("http://example.test/" + std::to_string(i), REPLY));
    for (int i = 0; i < 6; i++) {
        // In a fresh directory the numbers are handed out in order from 0, which makes the
        // expected paths below computable.
        EXPECT_EQ(s[i].filen, i);
        char rel[64];
        // With two directories at each level, file 5 gives 5 / 2 = 2, so the second level is 2 % 2
        // = 0, the first is (2 / 2) % 2 = 1, and the path is 01/00/00000005.
        snprintf(rel, sizeof(rel), "c/%02X/%02X/%08X", ((i / 2) / 2) % 2, (i / 2) % 2, i);
        struct stat sb;
        ASSERT_EQ(stat(path(rel).c_str(), &sb), 0) << rel;
        EXPECT_EQ((uint64_t)sb.st_size, s[i].size);
    }
    EXPECT_EQ(n_disk_objects, 6);

    /* the directory's lines of the "storedir" report */
    ReportEntry r;
    storeDirStats(r.get());
    const std::string t = r.text();
    for (const char *line : {"Store Directory #0 (ufs): ", "First level subdirectories: 2\n",
             "Second level subdirectories: 2\n", "Maximum Size: 1024 KB\n", "Current load metric: 500 / 1000\n",
             "Filemap bits in use: 6 of 16384 (0%)\n", "Flags: SELECTED\n"})
        EXPECT_NE(t.find(line), std::string::npos) << line << "\n" << t;

    /* "-S": a file of the wrong size, or none, fails the double check */
    SwapDir *sd = dir(0);
    StoreEntry *e = storeGet(storeKeyPublic("http://example.test/1", METHOD_GET));
    ASSERT_NE(e, nullptr);
    // First shown to pass on the untouched file, so that the two failures after it come from the
    // truncation and the removal.
    EXPECT_EQ(sd->dblcheck(sd, e), 0);
    LogCapture log(0);
    ASSERT_EQ(truncate(storeUfsDirFullPath(sd, e->swap_filen, nullptr), 5), 0);
    EXPECT_EQ(sd->dblcheck(sd, e), -1);
    EXPECT_NE(log.text().find("storeUfsCleanupDoubleCheck: SIZE MISMATCH\n"), std::string::npos);
    unlink(storeUfsDirFullPath(sd, e->swap_filen, nullptr));
    EXPECT_EQ(sd->dblcheck(sd, e), -1);
    EXPECT_NE(log.text().find("storeUfsCleanupDoubleCheck: MISSING SWAP FILE\n"), std::string::npos);
}

TEST_F(UfsTest, InitRefusesATreeThatFailsVerification)
{
    // The top directory exists but has no level directories under it, so the verification has
    // something to find and then refuses it.
    ASSERT_EQ(mkdir(path("v").c_str(), 0755), 0);
    addUfs("v", "1 4 4", false);
    // The statement runs in a child process, so the redirected log and the half-started store do
    // not reach this one. The log goes to stderr because that is where the expected message is
    // looked for.
    EXPECT_DEATH(
        {
            debug_log = stderr;
            storeDirConfigure();
            storeDirInit();
        },
        "Failed to verify one of the swap directories");
}

/* A directory that a reconfigure adds waits for a restart: never chosen, never purged. */
TEST_F(UfsTest, ADirectoryAddedByAReconfigureIsNotUsedUntilARestart)
{
    addUfs("c");
    startStore();
    // Its tree is made, but storeDirInit has already run and does not see it, so it is configured
    // without being opened.
    addUfs("late");
    SwapDir *late = dir(1);
    StoreEntry *e = new_StoreEntry(1, "http://example.test/x", "http://example.test/x");
    e->mem_obj->object_sz = 10;
    // Several rounds, because a round-robin choice that counted the new directory would reach
    // index 1 on one of the turns.
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(storeDirSelectSwapDirRoundRobin(e), 0);
        EXPECT_EQ(storeDirSelectSwapDirLeastLoad(e), 0);
    }
    destroy_StoreEntry(e);
    // Called directly on the directory that was not initialised: the purge and the cleaner must
    // get through without using state that only the init sets up.
    late->maintainfs(late);
    storeUfsDirCleanEvent(nullptr);
}

TEST_F(UfsTest, FileMapAllocation)
{
    fileMap *fm = file_map_create();
    EXPECT_EQ(fm->max_n_files, 16384);
    // Allocation only proposes a number; file_map_bit_set marks it and returns it. Without the
    // marking, a later search could propose the same number again.
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(file_map_bit_set(fm, file_map_allocate(fm, i)), i);
    file_map_bit_reset(fm, 5);
    // The search starts at the suggested number, so 10 is returned although the lower number 5 is
    // free.
    EXPECT_EQ(file_map_allocate(fm, 10), 10);
    EXPECT_EQ(file_map_allocate(fm, 5), 5);
    EXPECT_EQ(file_map_allocate(fm, 99999), 5);   /* beyond the capacity: from 0 */
    for (int i = 10; i < 16384; i++)
        file_map_bit_set(fm, i);
    file_map_bit_set(fm, 5);
    // With all 16384 bits set the map doubles, and the first number of the new half is returned.
    // The count below stays at 16384, since a proposed number is not counted until its bit is set.
    EXPECT_EQ(file_map_allocate(fm, 0), 16384);
    EXPECT_EQ(fm->max_n_files, 32768);
    EXPECT_EQ(fm->n_files_in_map, 16384);
    filemapFreeMemory(fm);
}

TEST_F(UfsTest, JournalRecordsByteForByte)
{
    SwapDir *sd = addUfs("c");
    startStore();
    const std::string journal = path("c/swap.state");
    /* a fresh directory: the scan found nothing, the new journal holds the header */
    EXPECT_EQ(readFile(journal), header());
    // The expected records of both objects use this one value, so the test needs tenvo_curtime to
    // stand still from here on.
    time_t now = tenvo_curtime;
    Stored a = storeObject("http://example.test/a", REPLY);
    StoreEntry *e = storeGet(reinterpret_cast<const store_key *>(a.key.data()));
    ASSERT_NE(e, nullptr);
    // Changed after the ADD record was written. The ADD must therefore still show a count of 0 and
    // an expiry of -1, while the DEL written at the release shows 3 and now + 60.
    e->refcount = 3;
    e->expires = now + 60;
    const unsigned char *k = reinterpret_cast<const unsigned char *>(a.key.data());
    std::string add = record(1, a.filen, (int32_t)now, (int32_t)now, -1, (int32_t)(now - 100), (uint32_t)a.size, 0,
        (uint16_t)((1 << ENTRY_CACHABLE) | (1 << ENTRY_VALIDATED)), k);
    EXPECT_EQ(readFile(journal), header() + add);
    /* a removal appends its DEL record */
    storeRelease(e);
    std::string del = record(2, a.filen, (int32_t)now, (int32_t)now, (int32_t)(now + 60), (int32_t)(now - 100),
        (uint32_t)a.size, 3, (uint16_t)((1 << ENTRY_CACHABLE) | (1 << ENTRY_VALIDATED)), k);
    EXPECT_EQ(readFile(journal), header() + add + del);
    /* the clean rewrite: the header and one ADD per object, and the marker */
    Stored b = storeObject("http://example.test/b", REPLY);
    // Returns the number of objects written: 1, as the first one is gone, and its ADD and DEL pair
    // disappears from the new file. The argument 1 asks for the journal to be opened again, which
    // the last check confirms.
    EXPECT_EQ(storeDirWriteCleanLogs(1), 1);
    std::string addb = record(1, b.filen, (int32_t)now, (int32_t)now, -1, (int32_t)(now - 100), (uint32_t)b.size, 0,
        (uint16_t)((1 << ENTRY_CACHABLE) | (1 << ENTRY_VALIDATED)),
        reinterpret_cast<const unsigned char *>(b.key.data()));
    EXPECT_EQ(readFile(journal), header() + addb);
    EXPECT_TRUE(exists(journal + ".last-clean"));
    // The rewrite goes through a ".clean" file that must not be left behind under that name.
    EXPECT_FALSE(exists(journal + ".clean"));
    EXPECT_GE(static_cast<ufsinfo_t *>(sd->fsdata)->swaplog_fd, 0) << "reopened for appending";
}

/* The objects come back with the same keys, files and sizes after either kind of stop. */
TEST_F(UfsTest, RestartGivesBackTheSameObjects)
{
    for (bool clean : {true, false}) {
        SCOPED_TRACE(clean ? "clean" : "dirty");
        // Each kind of stop has its own directory name, so the second pass cannot find files or
        // journals of the first.
        addUfs(clean ? "clean" : "dirty");
        startStore();
        for (int i = 0; i < 5; i++)
            storeObject("http://example.test/" + std::to_string(i), REPLY);
        /* one removed object must stay gone */
        storeRelease(storeGet(storeKeyPublic("http://example.test/2", METHOD_GET)));
        // Taken after the release, so the four entries exclude the removed object; a restart that
        // revived it would make the maps differ.
        auto before = onDisk();
        ASSERT_EQ(before.size(), 4u);
        // Skipping this call is what makes the stop a dirty one: the journal is then left as the
        // plain sequence of appended records.
        if (clean)
            storeDirWriteCleanLogs(0);
        LogCapture log(1);
        restart({clean ? "clean" : "dirty"});
        std::string text = log.text();
        EXPECT_NE(text.find(std::string("Rebuilding storage in ") + path(clean ? "clean" : "dirty")
                      + (clean ? " (CLEAN)\n" : " (DIRTY)\n")),
            std::string::npos)
            << text;
        EXPECT_EQ(onDisk(), before);
        EXPECT_EQ(n_disk_objects, 4);
        EXPECT_GT(dir(0)->cur_size, 0);
        // Empties the configuration so that the next pass's directory is again at index 0, where
        // dir(0) and the restart expect it.
        stopStore();
    }
}

TEST_F(UfsTest, WithoutAJournalTheTreeIsScanned)
{
    addUfs("c");
    startStore();
    for (int i = 0; i < 3; i++)
        storeObject("http://example.test/" + std::to_string(i), REPLY);
    /* without the size item, the reply's own headers and Content-Length decide */
    storeObject("http://example.test/nosize", REPLY, false);
    // The snapshot comes before the journal is removed; the scan has to find the same keys, file
    // numbers and sizes from the files alone.
    auto before = onDisk();
    unlink(path("c/swap.state").c_str());
    LogCapture log(1);
    restart({"c"});
    EXPECT_NE(log.text().find("Done scanning " + path("c") + " (4 entries)\n"), std::string::npos) << log.text();
    EXPECT_EQ(onDisk(), before);
    /* and the scan wrote a journal for the next start */
    EXPECT_EQ(readFile(path("c/swap.state")).size(), 48u * 5);
}

/* A file that a crash cut short is refused by the scan and removed. */
TEST_F(UfsTest, TheScanRefusesATruncatedFile)
{
    addUfs("c");
    startStore();
    Stored whole = storeObject("http://example.test/whole", REPLY);
    // The three damaged objects are each caught by another route: the size item against the file
    // length, Content-Length against the body, and a reply that ends within its own headers.
    Stored cut = storeObject("http://example.test/cut", REPLY, true, strlen(REPLY) - 3);
    Stored cut_cl = storeObject("http://example.test/cut-cl", REPLY, false, strlen(REPLY) - 3);
    Stored cut_hdr = storeObject("http://example.test/cut-hdr", REPLY, false, 20);
    unlink(path("c/swap.state").c_str());
    LogCapture log(1);
    restart({"c"});
    auto now = onDisk();
    EXPECT_EQ(now.size(), 1u);
    // Looks for the key of the whole object, so a scan that kept one of the cut files in its place
    // would not pass.
    EXPECT_EQ(now.count(whole.key), 1u);
    EXPECT_NE(log.text().find("SIZE MISMATCH"), std::string::npos) << log.text();
    /* refused files are removed, and their numbers are free again */
    for (const Stored &s : {cut, cut_cl, cut_hdr}) {
        EXPECT_FALSE(exists(storeUfsDirFullPath(dir(0), s.filen, nullptr))) << s.filen;
        EXPECT_FALSE(storeUfsDirMapBitTest(dir(0), s.filen)) << s.filen;
    }
}

/* A metadata header longer than one read of 4096 bytes is read whole. */
TEST_F(UfsTest, TheScanReadsALongHeaderWhole)
{
    addUfs("c");
    startStore();
    // The URL is 20 + 6000 characters, so its item alone takes 5 + 6021 = 6026 bytes, more than
    // one read returns.
    std::string url = "http://example.test/" + std::string(6000, 'x');
    Stored s = storeObject(url, REPLY);
    unlink(path("c/swap.state").c_str());
    restart({"c"});
    EXPECT_EQ(onDisk().count(s.key), 1u);
    EXPECT_TRUE(exists(storeUfsDirFullPath(dir(0), s.filen, nullptr)));
}

TEST_F(UfsTest, OldAndUnsupportedJournals)
{
    // No object file is written in this test. A journal record is loaded without its file being
    // present, so the loaded count depends on the journal's bytes alone.
    unsigned char key[16];
    memcpy(key, storeKeyPublic("http://example.test/old", METHOD_GET), 16);
    // The first byte is 1, an operation and not the header's 3. On its own the record is therefore
    // read as a journal of the old kind without a header, and is still loaded.
    const std::string rec = record(1, 3, 1000, 1000, -1, 900, 500, 1, 0, key);
    const struct {
        const char *name;
        std::string journal;
        size_t loaded;
        const char *message;
    } cases[] = {
        {"no header", rec, 1, "storeUfsDirRebuildFromSwapLog: Old version detected. Upgrading\n"},
        {"version 2", header(2, 48) + rec, 0, "Unsupported swap.state version 2 size 48\n"},
        {"size 40", header(1, 40) + rec, 0, "Unsupported swap.state version 1 size 40\n"},
        {"short", std::string("\x03\0\0\0\x01", 5), 0, "Done reading"},
        {"file number upper bits", header() + record(1, 0x7F000003, 1000, 1000, -1, 900, 500, 1, 0, key), 1,
            "Done reading"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SwapDir *sd = addUfs("c");
        writeFile(path("c/swap.state"), c.journal);
        LogCapture log(1);
        startStore();
        EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
        auto m = onDisk();
        EXPECT_EQ(m.size(), c.loaded);
        if (c.loaded) {
            // For the last case the number in the record is 0x7F000003: the upper bits are dropped
            // and the entry is loaded as file 3.
            EXPECT_EQ(m.begin()->second.first, 3);
            EXPECT_TRUE(storeUfsDirMapBitTest(sd, 3));
        }
        stopStore();
    }
}

/*
 * A DEL record of an entry's own file cancels it even with equal times (an
 * object removed without being read again), so that a later ADD reusing the
 * number is loaded, not dropped as a clash.
 */
TEST_F(UfsTest, DelRecordsCancelTheirOwnFile)
{
    // The keys are copied into separate arrays, since all three are needed together further down.
    unsigned char k1[16], k2[16], k3[16];
    memcpy(k1, storeKeyPublic("http://example.test/1", METHOD_GET), 16);
    memcpy(k2, storeKeyPublic("http://example.test/2", METHOD_GET), 16);
    memcpy(k3, storeKeyPublic("http://example.test/3", METHOD_GET), 16);
    std::string j = header();
    j += record(1, 7, 1000, 1000, -1, 900, 500, 0, 0, k1);
    j += record(2, 7, 1000, 1000, -1, 900, 500, 0, 0, k1); /* same file, same times */
    j += record(1, 7, 1100, 1100, -1, 900, 600, 0, 0, k2); /* the number reused */
    j += record(1, 8, 1000, 1000, -1, 900, 500, 0, 0, k3);
    j += record(2, 9, 1000, 1000, -1, 900, 500, 0, 0, k3); /* another file, not later: kept */
    SwapDir *sd = addUfs("c");
    writeFile(path("c/swap.state"), j);
    LogCapture log(1);
    startStore();
    auto m = onDisk();
    EXPECT_EQ(m.count(std::string(reinterpret_cast<char *>(k1), 16)), 0u);
    ASSERT_EQ(m.count(std::string(reinterpret_cast<char *>(k2), 16)), 1u);
    EXPECT_EQ(m[std::string(reinterpret_cast<char *>(k2), 16)], std::make_pair(7, (uint64_t)600));
    EXPECT_EQ(m.count(std::string(reinterpret_cast<char *>(k3), 16)), 1u);
    // One cancellation out of two DEL records: the one for file 9 does not count, because k3 lives
    // in file 8 and the record is not later than the entry. No clash is reported, as file 7 was
    // already free when k2 claimed it.
    EXPECT_NE(log.text().find("        1 Objects cancelled.\n"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("        0 Swapfile clashes avoided.\n"), std::string::npos) << log.text();
    EXPECT_TRUE(storeUfsDirMapBitTest(sd, 7));
}

/*
 * The journal is read in blocks of 1024 records: every record on either
 * side of a block's edge is loaded once, a DEL cancels an ADD read in an
 * earlier block, and a short record left at the end is dropped.
 */
TEST_F(UfsTest, JournalReadAcrossBlockEdges)
{
    // The DEL record is added after these, so 1023 makes exactly one block of 1024, and with 1024
    // the DEL is the first record of the second block. A tail of 47 is one byte short of a whole
    // record.
    const struct {
        int records;
        size_t tail;    /* bytes of a cut-off record after the last whole one */
    } cases[] = {{1023, 0}, {1024, 0}, {1025, 47}, {2049, 1}, {3000, 20}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.records);
        unsigned char k0[16];
        memcpy(k0, storeKeyPublic("http://example.test/edge/0", METHOD_GET), 16);
        std::string j = header();
        for (int i = 0; i < c.records; i++) {
            const std::string url = "http://example.test/edge/" + std::to_string(i);
            // The number and the size both follow from i, so a record that was skipped, repeated
            // or read at a wrong offset shows up in the comparison below.
            j += record(1, i, 1000, 1000, -1, 900, 500 + i, 1, 0, storeKeyPublic(url.c_str(), METHOD_GET));
        }
        /* cancels the very first entry from a later block (or the same one for the smallest case) */
        j += record(2, 0, 1000, 1000, -1, 900, 500, 1, 0, k0);
        unsigned char kt[16];
        memcpy(kt, storeKeyPublic("http://example.test/edge/tail", METHOD_GET), 16);
        // With a tail of 0 this appends nothing. Otherwise it is the start of an ADD for a key of
        // its own, whose presence in the table would show that a partial record had been taken.
        j += record(1, c.records, 1000, 1000, -1, 900, 500, 1, 0, kt).substr(0, c.tail);
        SwapDir *sd = addUfs("c");
        writeFile(path("c/swap.state"), j);
        LogCapture log(1);
        startStore();
        auto m = onDisk();
        EXPECT_EQ(m.size(), (size_t)c.records - 1);
        EXPECT_EQ(m.count(std::string(reinterpret_cast<char *>(k0), 16)), 0u);
        EXPECT_EQ(m.count(std::string(reinterpret_cast<char *>(kt), 16)), 0u);
        // Both sides of the first two block edges and the last record; an index beyond the case's
        // record count is skipped.
        for (int i : {1, 1022, 1023, 1024, 1025, 2047, 2048, c.records - 1}) {
            if (i >= c.records)
                continue;
            const std::string url = "http://example.test/edge/" + std::to_string(i);
            const std::string k(reinterpret_cast<const char *>(storeKeyPublic(url.c_str(), METHOD_GET)), 16);
            // Must stop the test on a miss: m[k] on the next line would insert an empty entry for
            // an absent key.
            ASSERT_EQ(m.count(k), 1u) << i;
            EXPECT_EQ(m[k], std::make_pair(i, (uint64_t)(500 + i))) << i;
            EXPECT_TRUE(storeUfsDirMapBitTest(sd, i)) << i;
        }
        EXPECT_FALSE(storeUfsDirMapBitTest(sd, 0));
        // The number reported is the whole records with the DEL included, 1026 for the case of
        // 1025. The cut-off tail is not counted.
        const std::string done = "swaplog (" + std::to_string(c.records + 1) + " entries)\n";
        EXPECT_NE(log.text().find(done), std::string::npos) << log.text();
        EXPECT_NE(log.text().find("        1 Objects cancelled.\n"), std::string::npos) << log.text();
        stopStore();
    }
}

/* The clean rewrite's 16384-byte buffer holds 341 records: around its edges every entry is written once. */
TEST_F(UfsTest, CleanRewriteAroundTheBufferEdge)
{
    // 341 * 48 = 16368 fits in 16384 bytes and 342 * 48 = 16416 does not. The counts surround the
    // first filling of the buffer and then the second, at 682.
    for (int n : {340, 341, 342, 682, 683}) {
        SCOPED_TRACE(n);
        std::string j = header();
        for (int i = 0; i < n; i++) {
            std::string url = "http://example.test/" + std::to_string(i);
            j += record(1, i, 1000, 1000 + i, -1, 900, 500, 0, 0,
                reinterpret_cast<const unsigned char *>(storeKeyPublic(url.c_str(), METHOD_GET)));
        }
        addUfs("c");
        writeFile(path("c/swap.state"), j);
        startStore();
        ASSERT_EQ(onDisk().size(), (size_t)n);
        // The return value must agree with the length of the file, so that neither a lost last
        // block nor one written twice goes unnoticed.
        EXPECT_EQ(storeDirWriteCleanLogs(0), n);
        const std::string clean = readFile(path("c/swap.state"));
        ASSERT_EQ(clean.size(), (size_t)(n + 1) * 48);
        EXPECT_EQ(clean.substr(0, 48), header());
        /* every file number once */
        std::vector<int> seen(n, 0);
        for (int i = 1; i <= n; i++) {
            // Record 0 is the header, so the walk starts at index 1. Bytes 4 to 7 of a record hold
            // the file number, lowest byte first.
            const unsigned char *r = reinterpret_cast<const unsigned char *>(clean.data()) + 48 * i;
            EXPECT_EQ(r[0], 1);
            const int f = r[4] | (r[5] << 8) | (r[6] << 16) | (r[7] << 24);
            // Guards the index into seen, and has to stop the test before the increment.
            ASSERT_TRUE(f >= 0 && f < n) << f;
            seen[f]++;
        }
        // There are n records with numbers from 0 to n - 1, so n slots with a count of exactly one
        // mean that no entry was left out or repeated.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), n);
        stopStore();
    }
}

/* A reconfigure while the rebuild runs keeps writing the ".new" journal. */
TEST_F(UfsTest, ReconfigureDuringTheRebuildKeepsItsRecords)
{
    addUfs("c");
    startStore();
    storeObject("http://example.test/a", REPLY);
    stopStore();
    // From here to storeDirInit these are the steps of startStore without its runRebuild, which
    // keeps the rebuild pending while the journals are closed and opened.
    addUfs("c", "1 4 4", false);
    storeDirConfigure();
    store_dirs_rebuilding = 1;
    storeRebuildStart();
    storeDirInit();     /* the rebuild is scheduled, not run */
    storeDirCloseSwapLogs();
    storeDirOpenSwapLogs();
    // Stored while the rebuild is still waiting. Its record has to go to the journal that the
    // rebuild will put in place; in the old one it would be gone after the replacement.
    Stored b = storeObject("http://example.test/b", REPLY);
    runRebuild();
    // The test asks for b by its key. For the rest it asks only that a restart gives back the same
    // map that the finished rebuild left.
    auto before = onDisk();
    ASSERT_EQ(before.count(b.key), 1u);
    restart({"c"});
    EXPECT_EQ(onDisk(), before);
    EXPECT_EQ(onDisk().count(b.key), 1u);
}

TEST_F(UfsTest, CleanerEmptiesStrayFilesOnly)
{
    SwapDir *sd = addUfs("c", "1 1 1");
    startStore();
    Stored kept = storeObject("http://example.test/kept", REPLY);
    const std::string d = path("c/00/00/");
    // Two strays hold data and are counted, one of them with a lower-case name. The empty one has
    // nothing to cut, the name that is not a number is passed over, and the stored object's number
    // is in use.
    writeFile(d + "00000005", "stray");
    writeFile(d + "0000000a", "stray, lower case");
    writeFile(d + "00000006", "");
    writeFile(d + "notanumber", "left alone");
    /* the first run builds the cleaner's index; one directory of 1 x 1 is all it can visit */
    const int cleaned = statCounter.swap.files_cleaned;
    storeUfsDirCleanEvent(nullptr);
    EXPECT_EQ(statCounter.swap.files_cleaned - cleaned, 2);
    struct stat sb;
    // The stray must still exist with size 0: the cleaner truncates such files and does not remove
    // them.
    ASSERT_EQ(stat((d + "00000005").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_size, 0);
    ASSERT_EQ(stat((d + "0000000a").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_size, 0);
    EXPECT_EQ(readFile(d + "notanumber"), "left alone");
    ASSERT_EQ(stat(storeUfsDirFullPath(sd, kept.filen, nullptr), &sb), 0);
    EXPECT_EQ((uint64_t)sb.st_size, kept.size);
    /* a second level that vanished is made again */
    std::string cmd = "rm -rf " + path("c/00/00");
    ASSERT_EQ(system(cmd.c_str()), 0);
    // The result is the number of files cleaned, 0 here; the directory being made again is a side
    // effect, checked on the next line.
    EXPECT_EQ(storeUfsDirClean(0), 0);
    EXPECT_TRUE(exists(path("c/00/00")));
}

TEST_F(UfsTest, PurgeReleasesDownToTheLowWaterMark)
{
    // Set before the directory is parsed and configured, so that its low mark is worked out from
    // 50 and not from the 90 of SetUp.
    Config.cache_swap_low = 50;
    SwapDir *sd = addUfs("c", "1 2 2");
    startStore();
    std::string big = "HTTP/1.0 200 OK\r\nContent-Length: 40000\r\n\r\n" + std::string(40000, 'z');
    std::vector<Stored> s;
    // Sizes are in kilobytes, 1024 for this directory. With about 40 KB for each object the loop
    // ends soon after the limit is passed, leaving well over the low mark to purge.
    while (sd->cur_size <= sd->max_size)
        s.push_back(storeObject("http://example.test/" + std::to_string(s.size()), big));
    ASSERT_GT(sd->cur_size, sd->low_size);
    const int files = static_cast<ufsinfo_t *>(sd->fsdata)->map->n_files_in_map;
    storeUfsDirMaintain(sd);
    EXPECT_LT(sd->cur_size, sd->low_size);
    // The purge may go below the mark by the last objects it removed, but not much further. The
    // allowance is two objects of at most 44 KB.
    EXPECT_GE(sd->cur_size, sd->low_size - 2 * 44);
    // Counts the files really missing on disk, then asks the file map and the object counter for
    // the same number, so the three accounts cannot drift apart unnoticed.
    int gone = 0;
    for (const Stored &x : s)
        gone += exists(storeUfsDirFullPath(sd, x.filen, nullptr)) ? 0 : 1;
    EXPECT_EQ(static_cast<ufsinfo_t *>(sd->fsdata)->map->n_files_in_map, files - gone);
    EXPECT_EQ((size_t)n_disk_objects, s.size() - (size_t)gone);
    /* below the mark nothing more goes */
    storeUfsDirMaintain(sd);
    EXPECT_EQ((size_t)n_disk_objects, s.size() - (size_t)gone);
}

TEST_F(UfsTest, JournalPaths)
{
    SwapDir *sd = addUfs("c", "1 4 4", false);
    // The path is heap memory owned by the directory, so it is freed and replaced by another heap
    // copy. The directory was neither created nor started, so nothing is opened under the made-up
    // path.
    xfree(sd->path);
    sd->path = xstrdup("/cache1/");
    sd->index = 1;
    static char with_s[] = "/var/x/state-%s";
    static char without[] = "/var/x/state";
    static char percent[] = "/var/x/%d%n-%s";
    Config.cache_swap_log = with_s;
    EXPECT_STREQ(storeUfsDirSwapLogFile(sd, nullptr), "/var/x/state-cache1");
    Config.cache_swap_log = without;
    // Without %s in the setting, the directory index is added as two digits to keep the journals
    // of several directories apart. The suffix comes last.
    EXPECT_STREQ(storeUfsDirSwapLogFile(sd, ".new"), "/var/x/state.01.new");
    Config.cache_swap_log = percent;
    // Only %s is replaced, here by the path without its slashes. The other percent signs stay as
    // they are, which shows that the setting is not used as a printf format.
    EXPECT_STREQ(storeUfsDirSwapLogFile(sd, nullptr), "/var/x/%d%n-cache1");
    Config.cache_swap_log = nullptr;
    EXPECT_STREQ(storeUfsDirSwapLogFile(sd, ".last-clean"), "/cache1//swap.state.last-clean");
    /* a path that does not fit is refused, never cut */
    std::string long_setting = "/" + std::string(300, 'l') + "/%s";
    Config.cache_swap_log = const_cast<char *>(long_setting.c_str());
    EXPECT_EQ(storeUfsDirSwapLogFile(sd, nullptr), nullptr);
    // The setting points into a local string, so it is cleared before that string ends. The path
    // and index are put back for the teardown.
    Config.cache_swap_log = nullptr;
    xfree(sd->path);
    sd->path = xstrdup((root + "/c").c_str());
    sd->index = 0;
}

TEST_F(UfsTest, LineParseReconfigureAndDump)
{
    SwapDir *sd = addUfs("c", "3 5 7 read-only max-size=100", false);
    EXPECT_EQ(sd->max_size, 3 * 1024);
    EXPECT_TRUE(sd->flags.read_only);
    // The pointer is kept across the reconfigure below, which changes the size of this same
    // directory in place and must leave its levels alone.
    ufsinfo_t *u = static_cast<ufsinfo_t *>(sd->fsdata);
    EXPECT_EQ(u->l1, 5);
    EXPECT_EQ(u->l2, 7);
    ReportEntry e;
    dump_cachedir(e.get(), "cache_dir", Config.cache_dir);
    EXPECT_EQ(e.text(), "cache_dir ufs " + path("c") + " 3 5 7 read-only max-size=100\n");
    {
        LogCapture log(1);
        reconfiguring = 1;
        addUfs("c", "4 9 9", false);
        reconfiguring = 0;
        EXPECT_NE(log.text().find("Cache dir '" + path("c") + "' size changed to 4096 KB\n"), std::string::npos);
        // The repeated path is recognised, so the line updates the entry and does not add a second
        // one.
        EXPECT_EQ(Config.cache_dir.n_configured, 1);
        EXPECT_EQ(u->l1, 5) << "the levels of a running directory stay";
    }
    // The last case is about range: 3000000 MB would be 3072000000 KB, more than the 2147483647
    // that a signed 32-bit number can hold.
    const struct {
        const char *words;
        const char *message;
    } bad[] = {
        {"0 16 256", "storeUfsDirParse: invalid size value"},
        {"1 0 256", "storeUfsDirParse: invalid level 1 directories value"},
        {"1 16 0", "storeUfsDirParse: invalid level 2 directories value"},
        {"3000000 16 256", "storeUfsDirParse: invalid size value"},
    };
    for (const auto &b : bad) {
        SCOPED_TRACE(b.words);
        // Each bad line ends the process, so it is parsed in a child and the directory list here
        // stays as it was.
        EXPECT_DEATH(
            {
                debug_log = stderr;
                addUfs("other", b.words, false);
            },
            b.message);
    }
}

TEST_F(UfsTest, ObjectIoReadsBackAndDefersACloseUntilTheReadIsDone)
{
    SwapDir *sd = addUfs("c");
    startStore();
    Stored s = storeObject("http://example.test/r", REPLY);
    StoreEntry *e = storeGet(reinterpret_cast<const store_key *>(s.key.data()));
    ASSERT_NE(e, nullptr);
    Closed *c = cbdataAlloc(Closed);
    storeIOState *sio = storeOpen(e, nullptr, closedCb, c);
    ASSERT_NE(sio, nullptr);
    EXPECT_EQ((uint64_t)sio->st_size, s.size);
    EXPECT_EQ(static_cast<ufsinfo_t *>(sd->fsdata)->open_files, 1);
    struct Reader {
        std::string got;
        ssize_t len = -2;
        storeIOState *sio;
    };
    // The read callback is a lambda that must convert to a plain function pointer and so cannot
    // capture. It reaches the result through this static, which is reset before use.
    static Reader r;
    r = Reader{};
    r.sio = sio;
    static char buf[64];
    Closed *rd = cbdataAlloc(Closed);
    // Offsets count from the start of the file with the metadata header included, so size - 10 is
    // the start of the ten body bytes.
    storeRead(sio, buf, 10, (int64_t)(s.size - 10), [](void *, const char *b, ssize_t len) {
        r.len = len;
        if (len > 0)
            r.got.assign(b, (size_t)len);
    }, rd);
    // Checked directly after the call: for this store type the callback has run by the time
    // storeRead returns.
    EXPECT_EQ(r.len, 10);
    EXPECT_EQ(r.got, "0123456789");
    EXPECT_EQ(sio->offset, (int64_t)s.size);
    storeClose(sio);
    EXPECT_EQ(c->calls, 1);
    EXPECT_EQ(c->errflag, 0);
    EXPECT_EQ(static_cast<ufsinfo_t *>(sd->fsdata)->open_files, 0);
    cbdataFree(rd);
    cbdataFree(c);
    /* recycling forgets the file but leaves it in place */
    const int filen = e->swap_filen;
    // The entry loses its number and the number becomes free, but the file stays for a later
    // object to overwrite. A second call finds -1 and must change nothing.
    storeUfsRecycle(sd, e);
    EXPECT_EQ(e->swap_filen, -1);
    EXPECT_FALSE(storeUfsDirMapBitTest(sd, filen));
    EXPECT_TRUE(exists(storeUfsDirFullPath(sd, filen, nullptr)));
    storeUfsRecycle(sd, e);
    EXPECT_EQ(e->swap_filen, -1);
}

/* A finished file cut short or grown since it was recorded is not read:
 * read, it would give a reply of another length than its headers say.  A
 * first read that asks for more than the file has learns the length from
 * what it gets; one that ends inside the recorded length asks the file
 * system.  Either way nothing of a wrong file reaches the reader, then or
 * later. */
TEST_F(UfsTest, AFileOfAnotherLengthThanRecordedIsNotRead)
{
    SwapDir *sd = addUfs("c");
    startStore();
    Stored s = storeObject("http://example.test/len", REPLY);
    StoreEntry *e = storeGet(reinterpret_cast<const store_key *>(s.key.data()));
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->swap_status, SWAPOUT_DONE);
    // Copied into a string, because with a null buffer the function returns storage of its own
    // that a later call may overwrite.
    const std::string path = storeUfsDirFullPath(sd, e->swap_filen, nullptr);
    const struct {
        const char *what;
        off_t length;
        bool reads;
    } cases[] = {
        {"as recorded", (off_t)s.size, true},
        {"one byte short", (off_t)s.size - 1, false},
        {"empty", 0, false},
        {"one byte longer", (off_t)s.size + 1, false},
        {"much longer", (off_t)s.size + 3000, false},
    };
    static ssize_t got;
    static char buf[8192];
    // Keeps "past the end" true for the longest file as well: the full buffer must ask for more
    // than the file holds.
    ASSERT_LT(s.size + 3000, sizeof(buf));
    STRCB *note = [](void *, const char *, ssize_t len) { got = len; };
    const struct {
        const char *what;
        size_t head, size;
    } reads[] = {
        {"past the end", 0, sizeof(buf)},
        {"past the end, split", 16, sizeof(buf) - 16},
        {"inside", 0, 10},
        {"to the end exactly", 0, (size_t)s.size},
    };
    // The file keeps its original contents only until the first cut, since a later truncate to a
    // greater length fills with zeros. The case that reads data successfully therefore comes
    // first.
    for (const auto &c : cases) {
        for (const auto &r : reads) {
            SCOPED_TRACE(std::string(c.what) + ", read " + r.what);
            ASSERT_EQ(truncate(path.c_str(), c.length), 0);
            const int files = static_cast<ufsinfo_t *>(sd->fsdata)->open_files;
            const int open_fds = Number_FD;
            // The open succeeds whatever the length is; the refusal comes with the first read.
            storeIOState *sio = storeOpen(e, nullptr, nullptr, nullptr);
            ASSERT_NE(sio, nullptr);
            Closed *rd = cbdataAlloc(Closed);
            // A value that no check expects, so a callback that did not run cannot pass for a
            // result.
            got = -2;
            if (r.head)
                storeReadSplit(sio, buf, r.head, buf + r.head, r.size, 0, note, rd);
            else
                storeRead(sio, buf, r.size, 0, note, rd);
            // A split read is judged by its two parts together, and a read past the end gives the
            // recorded length. Asking for 8192 bytes of an intact file thus reports s.size.
            const ssize_t whole = (ssize_t)std::min<size_t>(r.head + r.size, s.size);
            EXPECT_EQ(got, c.reads ? whole : -1);
            /* a later read of a refused file is refused too */
            got = -2;
            storeRead(sio, buf, 10, 0, note, rd);
            EXPECT_EQ(got, c.reads ? 10 : -1);
            storeClose(sio);
            cbdataFree(rd);
            // The counts must be back at their values from before the open, for refused files as
            // well as for those that were read.
            EXPECT_EQ(static_cast<ufsinfo_t *>(sd->fsdata)->open_files, files);
            EXPECT_EQ(Number_FD, open_fds) << "a refused file's descriptor is closed";
        }
    }
}


/*
 * Object files are opened in the directory opened at start-up, so a tree
 * moved away and replaced is still the one read until a reconfigure opens
 * the directory again; the directory's descriptor goes with the directory.
 */
TEST_F(UfsTest, ObjectFilesAreOpenedInTheDirectoryOpenedAtStartUntilAReconfigure)
{
    const int fds_before = Number_FD;
    SwapDir *sd = addUfs("c");
    // The parse only records the directory; its descriptor appears with the init that startStore
    // runs.
    EXPECT_EQ(static_cast<ufsinfo_t *>(sd->fsdata)->dir_fd, -1) << "opened by the init, not the parse";
    startStore();
    const int dir_fd = static_cast<ufsinfo_t *>(sd->fsdata)->dir_fd;
    ASSERT_GE(dir_fd, 0);
    EXPECT_TRUE(fd_table[dir_fd].flags.open);
    Stored s = storeObject("http://example.test/moved", REPLY);
    StoreEntry *e = storeGet(reinterpret_cast<const store_key *>(s.key.data()));
    ASSERT_NE(e, nullptr);
    const std::string full = storeUfsDirFullPath(sd, e->swap_filen, nullptr);

    // Opens the object's file and closes it again, and tells whether the open worked. The
    // descriptor's note must be the full path although the file is opened relative to the
    // directory.
    auto opens = [&]() {
        storeIOState *sio = storeOpen(e, nullptr, nullptr, nullptr);
        if (sio == nullptr)
            return false;
        /* the descriptor's note is the file's full path, as before */
        EXPECT_STREQ(fd_table[static_cast<ufsstate_t *>(sio->fsstate)->fd].desc, full.c_str());
        storeClose(sio);
        return true;
    };
    EXPECT_TRUE(opens());
    /* the tree is moved away and an empty one made in its place */
    ASSERT_EQ(rename(path("c").c_str(), path("old").c_str()), 0);
    // Makes a new, empty tree under the old name, so the two trees can be told apart by whether
    // the object's file is found.
    sd->newfs(sd);
    EXPECT_TRUE(opens()) << "the directory opened at start is the moved one";
    addUfs("c", "1 4 4", false); /* the same line again: a reconfigure */
    EXPECT_GE(static_cast<ufsinfo_t *>(sd->fsdata)->dir_fd, 0);
    EXPECT_FALSE(opens()) << "after the reconfigure the new, empty tree is read";
    // The reconfigure opens the directory anew; a count above two would mean that the earlier
    // descriptor was left open.
    EXPECT_EQ(Number_FD, fds_before + 2) << "the directory and its journal, nothing more";
    stopStore();
    EXPECT_EQ(Number_FD, fds_before);
}
TEST_F(UfsTest, NullDirectoryStoresNothingAndRebuildsAtOnce)
{
    static char buf[256];
    snprintf(buf, sizeof(buf), "cache_dir null %s", root.c_str());
    // As in addUfs, this takes the first word so that the parser continues with the directory
    // type.
    strtok(buf, w_space);
    parse_cachedir(&Config.cache_dir);
    LogCapture log(1);
    storeDirConfigure();
    EXPECT_EQ(Config.cache_swap_max_size, 0);
    /* events that earlier tests left due run first: the one pass below is the rebuild's */
    getCurrentTime();
    // The event queue is shared by the whole process, so leftovers are run off first and cannot
    // take the place of the rebuild's event in the single pass below.
    for (int i = 0; i < 100; i++)
        eventRun();
    store_dirs_rebuilding = 1;
    storeRebuildStart();
    storeDirInit();
    // The starting 1 plus one for the null directory, whose rebuild is queued as an event and has
    // not finished yet.
    EXPECT_EQ(store_dirs_rebuilding, 2);
    getCurrentTime();
    eventRun();
    EXPECT_NE(log.text().find("Finished rebuilding storage from disk.\n"), std::string::npos) << log.text();
    // The message comes before the validation has ended, so the remaining storeCleanup events are
    // run here.
    runRebuild();
    StoreEntry *e = new_StoreEntry(1, "http://example.test/n", "http://example.test/n");
    // With no directory that accepts objects, both selection methods answer -1.
    EXPECT_EQ(storeDirSelectSwapDirLeastLoad(e), -1);
    EXPECT_EQ(storeDirSelectSwapDirRoundRobin(e), -1);
    destroy_StoreEntry(e);
}

/* The unlink helper program by itself: one answer line per path, in order. */
TEST(UnlinkHelper, RemovesEachPathAndAnswersOneLineForIt)
{
    char tmpl[] = "/tmp/tenvo-unlinkd-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string d = tmpl;
    writeFile(d + "/a", "a");
    writeFile(d + "/b", "b");
    // The missing path stands between two real ones, so the helper must also answer for a failed
    // removal and go on with the next line.
    std::string in = d + "/a\n" + d + "/missing\n" + d + "/b\n";
    writeFile(d + "/in", in);
    std::string cmd = std::string(TENVO_UNLINKD_BINARY) + " < " + d + "/in > " + d + "/out";
    // The helper has to end by itself with status 0 when its input runs out.
    ASSERT_EQ(system(cmd.c_str()), 0);
    EXPECT_FALSE(exists(d + "/a"));
    EXPECT_FALSE(exists(d + "/b"));
    std::string out = readFile(d + "/out");
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3);
    std::string rm = "rm -rf " + d;
    (void)system(rm.c_str());
}

/*
 * A file number handed to the helper stays in use until the helper says
 * the file is gone; a helper that exits gives back everything it held.
 */
class UnlinkdTest : public UfsTest
{
};

TEST_F(UnlinkdTest, NumbersComeBackWhenTheFilesAreGone)
{
    static char prog[] = TENVO_UNLINKD_BINARY;
    char *saved = Config.unlinkd_program;
    Config.unlinkd_program = prog;
    // The helper runs before the first release, so that the removal is queued to it and not done
    // in this process.
    unlinkdInit();
    SwapDir *sd = addUfs("c");
    startStore();
    Stored s = storeObject("http://example.test/u", REPLY);
    storeRelease(storeGet(reinterpret_cast<const store_key *>(s.key.data())));
    // The request is queued but its answer has not been read, so the file number must still be
    // marked as used; otherwise a new object could take it and have its file deleted.
    EXPECT_EQ(unlinkdQueueLength(), 1);
    EXPECT_TRUE(storeUfsDirMapBitTest(sd, s.filen)) << "freed before the file is gone";
    // The answer arrives through the comm loop. The limit on the turns lets a silent helper fail
    // the check below instead of blocking the test.
    for (int i = 0; i < 200 && unlinkdQueueLength() > 0; i++)
        comm_select(10);
    EXPECT_EQ(unlinkdQueueLength(), 0);
    EXPECT_FALSE(storeUfsDirMapBitTest(sd, s.filen));
    EXPECT_FALSE(exists(storeUfsDirFullPath(sd, s.filen, nullptr)));
    // Ends the working helper so that the next unlinkdInit starts the program named below.
    unlinkdClose();

    /* a helper that reads one request and exits without answering */
    std::string script = root + "/quitter";
    // Takes one request and exits without an answer, so the pending number can come back only
    // through the notice that the helper is gone.
    writeFile(script, "#!/bin/sh\nread x\nexit 0\n");
    chmod(script.c_str(), 0755);
    Config.unlinkd_program = const_cast<char *>(script.c_str());
    unlinkdInit();
    Stored t = storeObject("http://example.test/t", REPLY);
    storeRelease(storeGet(reinterpret_cast<const store_key *>(t.key.data())));
    EXPECT_TRUE(storeUfsDirMapBitTest(sd, t.filen));
    for (int i = 0; i < 200 && unlinkdQueueLength() > 0; i++)
        comm_select(10);
    EXPECT_EQ(unlinkdQueueLength(), 0);
    // Freed without an answer for the file: the exit of the helper returns what it still held.
    EXPECT_FALSE(storeUfsDirMapBitTest(sd, t.filen));
    /* with no helper, files are removed at once and their numbers freed */
    Stored u = storeObject("http://example.test/v", REPLY);
    storeRelease(storeGet(reinterpret_cast<const store_key *>(u.key.data())));
    EXPECT_FALSE(storeUfsDirMapBitTest(sd, u.filen));
    EXPECT_FALSE(exists(storeUfsDirFullPath(sd, u.filen, nullptr)));
    // The setting pointed into a local string, so the saved pointer goes back before that string
    // is destroyed.
    Config.unlinkd_program = saved;
}

} // namespace
