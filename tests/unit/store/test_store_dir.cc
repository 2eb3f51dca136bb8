/*
 * The cache-directory layer against a small directory type of the tests'
 * own: selection, the store I/O calls and counters, swap-size accounting,
 * the journal rewrite and per-loop callback, the reports, and the
 * "cache_dir" lines.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "cache_cf.h"
#include "config/cf_test.h"
#include "debug.h"
#include "globals.h"
#include "mem.h"
#include "store.h"
#include "store_dir.h"
#include "tools.h"

namespace {

/* What a test directory answers, and what was asked of it. */
struct TestDir {
    // The defaults describe a directory that accepts every object at load 0, so a test changes
    // just the answers it cares about.
    int checkobj = 1;
    int load = 0;
    int checkobj_calls = 0;
    std::deque<int> callbacks;      /* results of successive callback calls */
    int callback_calls = 0;
    int log_opens = 0;
    int clean_start = 0;            /* result of log.clean.start */
    std::vector<const StoreEntry *> clean_entries;
    // The cursor of t_nextentry into clean_entries. Starting a rewrite does not rewind it, so a
    // test that runs a second rewrite has to set it back to 0 itself.
    size_t clean_pos = 0;
    std::vector<const StoreEntry *> clean_written;
    int clean_done = 0;
    int closes = 0;
    std::vector<int64_t> write_offsets;
    std::vector<int64_t> read_offsets;
    int unlinks = 0;
    int recycles = 0;
    std::vector<int> journal;       /* ops given to log.write */
    bool create_fails = false;
    // The one handle this directory gives out. A later create or open on the same directory
    // overwrites it, so a test can work with just the latest handle. It lives as long as the
    // TestDir.
    storeIOState sio{};
};

/* Every directory's callbacks, in the order they were made. */
std::vector<int> callback_order;
/* The directories of the entries a clean rewrite wrote, in order. */
std::vector<int> clean_sequence;

// Every callback below reaches its state through here, so fsdata must already point to a TestDir.
// Both addDir and testDirParse set it before the directory is used.
TestDir *td(SwapDir *sd) { return static_cast<TestDir *>(sd->fsdata); }

int t_checkobj(SwapDir *sd, const StoreEntry *) { td(sd)->checkobj_calls++; return td(sd)->checkobj; }
int t_checkload(SwapDir *sd, int) { return td(sd)->load; }
int
t_callback(SwapDir *sd)
{
    TestDir *t = td(sd);
    t->callback_calls++;
    callback_order.push_back(sd->index);
    // An empty queue answers 0, meaning no work done. storeDirCallback repeats its rounds while
    // work is reported, so this is what lets it stop.
    if (t->callbacks.empty())
        return 0;
    int n = t->callbacks.front();
    t->callbacks.pop_front();
    return n;
}
void t_logopen(SwapDir *sd) { td(sd)->log_opens++; }
int
t_cleanstart(SwapDir *sd)
{
    // A refused start returns before log.clean.write is installed. The write operation is
    // therefore set only between a successful start and t_cleandone, which clears it again.
    if (td(sd)->clean_start < 0)
        return -1;
    sd->log.clean.write = [](SwapDir *d, const StoreEntry *e) {
        td(d)->clean_written.push_back(e);
        clean_sequence.push_back(d->index);
    };
    return 0;
}
const StoreEntry *
t_nextentry(SwapDir *sd)
{
    TestDir *t = td(sd);
    // Hands out one entry per call and then null for as long as it is asked, so the caller may
    // keep asking one directory while others still have entries.
    return t->clean_pos < t->clean_entries.size() ? t->clean_entries[t->clean_pos++] : nullptr;
}
void
t_cleandone(SwapDir *sd)
{
    td(sd)->clean_done++;
    sd->log.clean.write = nullptr;
}
storeIOState *
t_create(SwapDir *sd, StoreEntry *e, STFNCB *, STIOCB *, void *)
{
    TestDir *t = td(sd);
    if (t->create_fails)
        return nullptr;
    // Starts from a blank handle so that nothing from its previous use, such as write_offset,
    // carries over. The swap_dirn set next is what leads later reads, writes and closes back to
    // this directory.
    t->sio = storeIOState{};
    t->sio.swap_dirn = sd->index;
    t->sio.e = e;
    return &t->sio;
}
void t_close(SwapDir *sd, storeIOState *) { td(sd)->closes++; }
void
t_write(SwapDir *sd, storeIOState *, char *buf, size_t, int64_t offset, FREE *free_func)
{
    td(sd)->write_offsets.push_back(offset);
    // The buffer belongs to this call once it is made, and nothing is written anywhere, so it is
    // released at once. free_func is called without a check, so tests must pass a real function.
    free_func(buf);
}

void
t_read(SwapDir *sd, storeIOState *, char *, size_t, int64_t offset, STRCB *, void *)
{
    td(sd)->read_offsets.push_back(offset);
}
void t_unlink(SwapDir *sd, StoreEntry *) { td(sd)->unlinks++; }
void
t_recycle(SwapDir *sd, StoreEntry *e)
{
    /* forgets the file, leaving it in place */
    td(sd)->recycles++;
    e->swap_filen = -1;
    e->swap_dirn = -1;
}
// The journal operation receives a const directory while td wants a mutable one. The cast is
// harmless here because only the TestDir behind fsdata changes, not the SwapDir.
void t_logwrite(const SwapDir *sd, const StoreEntry *, int op) { td(const_cast<SwapDir *>(sd))->journal.push_back(op); }

void
fillOps(SwapDir *sd)
{
    sd->checkobj = t_checkobj;
    sd->checkload = t_checkload;
    sd->callback = t_callback;
    sd->log.open = t_logopen;
    sd->log.clean.start = t_cleanstart;
    sd->log.clean.nextentry = t_nextentry;
    sd->log.clean.done = t_cleandone;
    sd->obj.create = t_create;
    // Opening shares the function for creating, so create_fails makes both kinds of call fail and
    // both reset the same handle.
    sd->obj.open = t_create;
    sd->obj.close = t_close;
    sd->obj.write = t_write;
    sd->obj.read = t_read;
    sd->obj.unlink = t_unlink;
    sd->obj.recycle = t_recycle;
    sd->log.write = t_logwrite;
}

/* The type as the "cache_dir" line sees it: "cache_dir test PATH KB [options]". */
int test_frees = 0;

void
testDirParse(SwapDir *sd, int index, char *path)
{
    // The caller has already begun splitting the line with strtok, and this function carries on
    // from there: first the size, then the options. That order is fixed, because each token can be
    // taken just once.
    sd->index = index;
    sd->path = xstrdup(path);
    int kb = 0;
    // With no size on the line, kb stays 0 and the directory is still set up.
    if (const char *t = strtok(nullptr, w_space))
        kb = atoi(t);
    sd->max_size = kb;
    sd->fsdata = new TestDir();
    // Releases only what this type allocated for itself. The count in test_frees lets the
    // reconfiguration test show that a reread destroys no directory.
    sd->free = [](SwapDir *d) {
        delete td(d);
        d->fsdata = nullptr;
        test_frees++;
    };
    // Writes just the size with a leading space, because the type name and path come before it on
    // the dumped line. For the line "cache_dir test /c/one 100" this adds " 100".
    sd->dump = [](StoreEntry *e, SwapDir *d) { storeAppendPrintf(e, " %d", d->max_size); };
    fillOps(sd);
    // Takes whatever tokens are left after the size. The last argument is 0 for a first reading
    // and 1 in testDirReconfigure, where changed options are reported in the log.
    parse_cachedir_options(sd, nullptr, 0);
}

void
testDirReconfigure(SwapDir *sd, int, char *)
{
    // Works on a live directory: index, path and fsdata are left as they are, and a line without a
    // size keeps the old one.
    if (const char *t = strtok(nullptr, w_space))
        sd->max_size = atoi(t);
    parse_cachedir_options(sd, nullptr, 1);
}

void
testSetup(storefs_entry *fs)
{
    fs->parsefunc = testDirParse;
    fs->reconfigurefunc = testDirReconfigure;
    fs->donefunc = nullptr;
}

void
registerTypes()
{
    // Both fixtures call this in the same process, and storeFsAdd asserts that a name is new, so a
    // second registration would abort the run.
    static bool done = false;
    if (done)
        return;
    storeFsInit();
    storeFsAdd("test", testSetup);
    // A second name with the same behaviour, needed to try changing an existing directory from
    // "test" to "other".
    storeFsAdd("other", testSetup);
    done = true;
}

/* Directories built by hand in Config's list, for the layer's own calls. */
class StoreDirTest : public testing::Test
{
  protected:
    cache_dir_list_t saved{};
    // Held by pointer because fsdata and mem_obj keep raw addresses of these objects. When a
    // vector grows, only the pointers move and the objects stay where they are.
    std::vector<std::unique_ptr<TestDir>> states;
    std::vector<std::unique_ptr<StoreEntry>> entries;
    std::vector<std::unique_ptr<MemObject>> mems;

    static void SetUpTestSuite()
    {
        _db_init(nullptr, "ALL,1");
        memInit();
        cbdataInit();
        registerTypes();
    }

    void SetUp() override
    {
        getCurrentTime();
        // Sets the real list aside and starts from an empty one, so the directory numbers in each
        // test begin at 0. TearDown puts it back.
        saved = Config.cache_dir;
        Config.cache_dir = cache_dir_list_t{};
        store_io_stats = store_io_stats_t{};
        store_dirs_rebuilding = 0;
        /* other suites leave objects counted; these tests count from none */
        store_swap_size = 0;
        n_disk_objects = 0;
    }

    void TearDown() override
    {
        // Only the path copies and the array are freed here. The type's free operation is not
        // called, since addDir leaves it unset and the TestDir objects belong to states.
        for (int i = 0; i < Config.cache_dir.n_configured; i++)
            xfree(Config.cache_dir.swapDirs[i].path);
        xfree(Config.cache_dir.swapDirs);
        Config.cache_dir = saved;
        store_swap_size = 0;
        n_disk_objects = 0;
        store_dirs_rebuilding = 0;
    }

    /* Adds a directory: capacity and use in KB, "max-size" in bytes (-1 none). */
    SwapDir *addDir(int max_kb = 1000, int cur_kb = 0, int64_t max_objsize = -1)
    {
        // Makes room for one more slot before the count is raised. The slot is then overwritten
        // completely, so that no old field values show through.
        allocate_new_swapdir(&Config.cache_dir);
        int i = Config.cache_dir.n_configured++;
        SwapDir *sd = &Config.cache_dir.swapDirs[i];
        *sd = SwapDir{};
        sd->type = "test";
        sd->index = i;
        sd->path = xstrdup(("/cache" + std::to_string(i)).c_str());
        sd->max_size = max_kb;
        sd->cur_size = cur_kb;
        sd->max_objsize = max_objsize;
        // With 1024-byte blocks, one block is exactly 1 KB. Tests of rounding set other sizes.
        sd->fs.blksize = 1024;
        states.push_back(std::make_unique<TestDir>());
        sd->fsdata = states.back().get();
        fillOps(sd);
        return sd;
    }

    SwapDir *dir(int i) { return &Config.cache_dir.swapDirs[i]; }

    /* An entry of the given length (-1: unknown) and swap header size. */
    StoreEntry *entry(int64_t len, size_t hdr = 0)
    {
        auto m = std::make_unique<MemObject>();
        m->object_sz = len;
        m->swap_hdr_sz = hdr;
        auto e = std::make_unique<StoreEntry>();
        // The raw pointer is taken before m is moved into mems. Moving a unique_ptr does not move
        // the object, so the address stays good. The entry starts with no file (-1, -1), and tests
        // that need one fill it in.
        e->mem_obj = m.get();
        e->swap_filen = -1;
        e->swap_dirn = -1;
        mems.push_back(std::move(m));
        entries.push_back(std::move(e));
        return entries.back().get();
    }
};

TEST_F(StoreDirTest, RoundRobinRotatesAndTriesEachDirectoryOnceMore)
{
    for (int i = 0; i < 3; i++)
        addDir();
    StoreEntry *e = entry(100);
    // The rotation position outlives a single test, so the first pick may be any of the three. The
    // later expectations are counted from it modulo 3: if first is 2, the next two are 0 and 1.
    int first = storeDirSelectSwapDirRoundRobin(e);
    ASSERT_GE(first, 0);
    EXPECT_EQ(storeDirSelectSwapDirRoundRobin(e), (first + 1) % 3);
    EXPECT_EQ(storeDirSelectSwapDirRoundRobin(e), (first + 2) % 3);
    /* read-only, over capacity and loaded directories are passed over */
    dir((first + 1) % 3)->flags.read_only = 1;
    dir((first + 2) % 3)->cur_size = 1001;
    EXPECT_EQ(storeDirSelectSwapDirRoundRobin(e), first);
    // The other two directories are already ruled out, and 1001 is just past the highest load
    // accepted, so no candidate remains and the answer is -1.
    td(dir(first))->load = 1001;
    EXPECT_EQ(storeDirSelectSwapDirRoundRobin(e), -1);
}

TEST_F(StoreDirTest, RoundRobinWithOneRefusingDirectoryAsksItTwice)
{
    SwapDir *sd = addDir();
    td(sd)->checkobj = 0;
    EXPECT_EQ(storeDirSelectSwapDirRoundRobin(entry(10)), -1);
    // With one directory the selection makes two attempts, one more than there are directories,
    // before it gives up.
    EXPECT_EQ(td(sd)->checkobj_calls, 2);
}

TEST_F(StoreDirTest, SizeLimitsOfBothAlgorithms)
{
    // The limit is exclusive: with 101, a size of 100 is accepted and 101 is refused, as the last
    // two checks of this test show.
    addDir(1000, 0, 101);
    /* Unknown length: refused where there is a "max-size" ... */
    EXPECT_EQ(storeDirSelectSwapDirRoundRobin(entry(-1)), -1);
    EXPECT_EQ(storeDirSelectSwapDirLeastLoad(entry(-1)), -1);
    /* 100 bytes fit by length alone, not with their 20-byte header. */
    EXPECT_EQ(storeDirSelectSwapDirRoundRobin(entry(100, 20)), 0);
    // Least load adds the header to the length: 100 + 20 = 120 is over the limit, while 80 + 20 =
    // 100 is under it. Round robin looked at the 100 alone and accepted it.
    EXPECT_EQ(storeDirSelectSwapDirLeastLoad(entry(100, 20)), -1);
    EXPECT_EQ(storeDirSelectSwapDirLeastLoad(entry(80, 20)), 0);
    /* ... and accepted where there is none. */
    addDir();
    // Directory 0 still refuses an unknown length because of its limit, so the new directory 1 is
    // the only candidate.
    EXPECT_EQ(storeDirSelectSwapDirLeastLoad(entry(-1)), 1);
    EXPECT_EQ(storeDirValidSwapDirSize(1, -1), 1);
    EXPECT_EQ(storeDirValidSwapDirSize(0, 100), 1);
    EXPECT_EQ(storeDirValidSwapDirSize(0, 101), 0);
}

TEST_F(StoreDirTest, LeastLoadPicksTheLowestLoad)
{
    addDir();
    addDir();
    addDir();
    td(dir(0))->load = 500;
    td(dir(1))->load = 100;
    td(dir(2))->load = 300;
    EXPECT_EQ(storeDirSelectSwapDirLeastLoad(entry(10)), 1);
    EXPECT_TRUE(dir(1)->flags.selected);
    EXPECT_FALSE(dir(0)->flags.selected);
    /* out-of-range loads refuse, and the flag of the last winner is cleared */
    td(dir(1))->load = -1;
    // Accepted loads run from 0 to 1000, so -1 and 1001 both take a directory out of the running.
    // Directory 0 wins with 500 although it had the highest load before.
    td(dir(2))->load = 1001;
    EXPECT_EQ(storeDirSelectSwapDirLeastLoad(entry(10)), 0);
    EXPECT_FALSE(dir(1)->flags.selected);
    td(dir(0))->checkobj = 0;
    EXPECT_EQ(storeDirSelectSwapDirLeastLoad(entry(10)), -1);
}

TEST_F(StoreDirTest, LeastLoadTieBreaks)
{
    /* Two directories at the same load: does the later one win? */
    struct {
        // The limits are "max-size" values in bytes with -1 for none, and the free figures are in
        // KB. Loads are left at 0 in both directories, so only these values can decide.
        int64_t limit0, limit1;
        int free0, free1;
        int winner;
    } cases[] = {
        {-1, -1, 100, 100, 1},      /* equal: the later one */
        {-1, -1, 100, 50, 0},       /* less free space loses */
        {500, -1, 100, 900, 0},     /* no limit never displaces a limit */
        {-1, 500, 100, 100, 1},     /* a limit displaces no limit */
        {500, 400, 100, 100, 1},    /* the smaller limit wins */
        {500, 400, 100, 50, 0},     /* ... unless it has less free space */
        {400, 500, 100, 900, 0},    /* a larger limit loses */
        {500, 500, 100, 100, 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.limit0 << " " << c.limit1 << " " << c.free0 << " " << c.free1);
        // Rebuilds the fixture by hand so that each case starts with an empty directory list and
        // its two directories are numbered 0 and 1 again.
        TearDown();
        SetUp();
        // Free space is capacity less use, so 50 KB free is set up as 950 KB used out of 1000.
        addDir(1000, 1000 - c.free0, c.limit0);
        addDir(1000, 1000 - c.free1, c.limit1);
        EXPECT_EQ(storeDirSelectSwapDirLeastLoad(entry(10)), c.winner);
    }
}

TEST_F(StoreDirTest, UpdateSwapSizeRoundsToBlocks)
{
    SwapDir *sd = addDir();
    sd->fs.blksize = 4096;
    // One byte takes a whole 4096-byte block, which is 4 KB. The total over all directories and
    // the object count move together with the directory's own figure.
    storeDirUpdateSwapSize(sd, 1, 1);
    EXPECT_EQ(sd->cur_size, 4);
    EXPECT_EQ(store_swap_size, 4);
    EXPECT_EQ(n_disk_objects, 1);
    sd->fs.blksize = 512;
    // 1000 bytes need two 512-byte blocks, 1024 bytes or 1 KB, so the use goes from 4 to 5.
    storeDirUpdateSwapSize(sd, 1000, 1);
    EXPECT_EQ(sd->cur_size, 5);
    storeDirUpdateSwapSize(sd, 1, -1);
    EXPECT_EQ(sd->cur_size, 5);     /* one 512-byte block is 0 KB */
    // 5000 bytes need ten 512-byte blocks, 5120 bytes or 5 KB, which brings 5 back to 0. The
    // object count has had two additions and two removals by now.
    storeDirUpdateSwapSize(sd, 5000, -1);
    EXPECT_EQ(sd->cur_size, 0);
    EXPECT_EQ(store_swap_size, 0);
    EXPECT_EQ(n_disk_objects, 0);
}

TEST_F(StoreDirTest, DiskFullShrinksTheDirectory)
{
    SwapDir *sd = addDir(1000, 600);
    // Only directory 0 exists, so 1 is already out of range. The assertion fires in a child
    // process and leaves this one running.
    EXPECT_DEATH(storeDirDiskFull(1), "0 <= dirn");
    LogCapture log(1);
    // The capacity is cut to what is in use, from 1000 to 600 KB, so the directory takes no more
    // than it was found able to hold.
    storeDirDiskFull(0);
    EXPECT_EQ(sd->max_size, 600);
    EXPECT_NE(log.text().find("WARNING: Shrinking cache_dir #0 to 600 KB\n"), std::string::npos);
    storeDirDiskFull(0);    /* already full: no second warning */
    // The search resumes one character after the first warning, so it would find a second one if
    // there were any.
    EXPECT_EQ(log.text().find("WARNING", log.text().find("WARNING") + 1), std::string::npos);
}

TEST_F(StoreDirTest, ConfigureSumsCapacityAndSetsLowWater)
{
    addDir(1000);
    addDir(333);
    int saved_low = Config.cache_swap_low;
    // Low water is this percentage of each capacity, cut down to a whole KB: 90% of 1000 is 900,
    // and 90% of 333 is 299.7, giving 299.
    Config.cache_swap_low = 90;
    storeDirConfigure();
    Config.cache_swap_low = saved_low;
    EXPECT_EQ(Config.cache_swap_max_size, 1333);
    EXPECT_EQ(dir(0)->low_size, 900);
    EXPECT_EQ(dir(1)->low_size, 299);
}

TEST_F(StoreDirTest, StoreIoCallsAndTheirCounters)
{
    addDir();
    // storeCreate goes through this function pointer. It is set here because the fixture does not
    // run storeDirInit, which normally chooses it.
    storeDirSelectSwapDir = storeDirSelectSwapDirLeastLoad;
    StoreEntry *e = entry(10);
    storeIOState *sio = storeCreate(e, nullptr, nullptr, nullptr);
    ASSERT_NE(sio, nullptr);
    // Each write is passed on with the offset before it, and the handle then advances by the
    // length: 4 bytes at 0, 2 bytes at 4, ending at 6. The strings are heap copies because t_write
    // frees them.
    storeWrite(sio, xstrdup("abcd"), 4, xfree);
    storeWrite(sio, xstrdup("ef"), 2, xfree);
    EXPECT_EQ(td(dir(0))->write_offsets, (std::vector<int64_t>{0, 4}));
    EXPECT_EQ(sio->write_offset, 6);
    storeClose(sio);
    // Closing twice is allowed: the second call must not reach the directory type, which would
    // otherwise be asked to finish the same handle again.
    storeClose(sio);
    EXPECT_EQ(td(dir(0))->closes, 1);

    td(dir(0))->create_fails = true;
    EXPECT_EQ(storeCreate(e, nullptr, nullptr, nullptr), nullptr);
    // Now no directory accepts the object, so the call fails at selection and t_create is not
    // reached. This counts as select_fail, where the previous call counted as create_fail.
    td(dir(0))->checkobj = 0;
    EXPECT_EQ(storeCreate(e, nullptr, nullptr, nullptr), nullptr);

    e->swap_dirn = 0;
    td(dir(0))->create_fails = false;
    EXPECT_NE(storeOpen(e, nullptr, nullptr, nullptr), nullptr);
    for (int load : {-1, 1001}) {
        td(dir(0))->load = load;
        EXPECT_EQ(storeOpen(e, nullptr, nullptr, nullptr), nullptr);
    }
    // 1000 is the highest load still accepted, so this call gets past the load check and fails in
    // the type's own open. It is counted as open_fail and not as loadav_fail.
    td(dir(0))->load = 1000;
    td(dir(0))->create_fails = true;
    EXPECT_EQ(storeOpen(e, nullptr, nullptr, nullptr), nullptr);

    ReportEntry r;
    // The outcomes add up to the calls: 1 + 1 + 1 = 3 creates and 1 + 2 + 1 = 4 opens. The exact
    // text holds because SetUp zeroes the counters.
    storeIOStats(r.get());
    EXPECT_EQ(r.text(),
        "Store IO Interface Stats\n"
        "create.calls 3\n"
        "create.select_fail 1\n"
        "create.create_fail 1\n"
        "create.success 1\n"
        "open.calls 4\n"
        "open.success 1\n"
        "open.loadav_fail 2\n"
        "open.open_fail 1\n");
}

TEST_F(StoreDirTest, ReadUnlinkAndOffsetGoToTheHandlesDirectory)
{
    addDir();
    addDir();
    StoreEntry *e = entry(10);
    // The entry's directory number decides where it is opened and unlinked, while the read follows
    // the number stored in the handle. Using directory 1 shows that neither falls back to 0.
    e->swap_dirn = 1;
    storeIOState *sio = storeOpen(e, nullptr, nullptr, nullptr);
    ASSERT_NE(sio, nullptr);
    char buf[16];
    storeRead(sio, buf, sizeof(buf), 4096, nullptr, nullptr);
    EXPECT_EQ(td(dir(1))->read_offsets, (std::vector<int64_t>{4096}));
    EXPECT_TRUE(td(dir(0))->read_offsets.empty());
    sio->offset = 1234;
    EXPECT_EQ(storeOffset(sio), 1234);
    storeUnlink(e);
    EXPECT_EQ(td(dir(1))->unlinks, 1);
    EXPECT_EQ(td(dir(0))->unlinks, 0);
}

TEST_F(StoreDirTest, RecycleForgetsTheFileOfAnUnlockedEntryOnly)
{
    storeTestTableInit();
    addDir();
    auto onDisk = [](const char *url) {
        // These entries come from the store's own allocator and table, not from the fixture's
        // entry(), because recycling and releasing them removes and frees them.
        StoreEntry *e = new_StoreEntry(1, url, url);
        e->mem_obj->method = METHOD_GET;
        storeHashInsert(e, storeKeyPublic(url, METHOD_GET));
        e->store_status = STORE_OK;
        e->swap_status = SWAPOUT_DONE;
        e->swap_dirn = 0;
        e->swap_filen = 5;
        return e;
    };

    /* Unlocked: expired, journalled away, recycled (not unlinked), gone. */
    onDisk("http://recycle.test/a");
    storeRecycle(storeGetPublic("http://recycle.test/a", METHOD_GET));
    EXPECT_EQ(storeGetPublic("http://recycle.test/a", METHOD_GET), nullptr);
    EXPECT_EQ(td(dir(0))->recycles, 1);
    EXPECT_EQ(td(dir(0))->unlinks, 0);
    EXPECT_EQ(td(dir(0))->journal, (std::vector<int>{SWAP_LOG_DEL}));

    /* Locked: only marked for release; its file stays until the last unlock. */
    StoreEntry *e = onDisk("http://recycle.test/b");
    storeLockObject(e);
    // Fixes the clock so that the expiry time given by storeRecycle can be checked exactly.
    tenvo_curtime = 5000;
    storeRecycle(e);
    EXPECT_EQ(td(dir(0))->recycles, 1);
    EXPECT_TRUE(EBIT_TEST(e->flags, RELEASE_REQUEST));
    EXPECT_EQ(e->expires, 5000);
    EXPECT_EQ(e->swap_filen, 5);
    // Dropping the last lock carries out the release that was only marked before. The file is now
    // unlinked, not recycled, so the recycle count stays at 1.
    storeUnlockObject(e);
    EXPECT_EQ(td(dir(0))->unlinks, 1);
    EXPECT_EQ(td(dir(0))->recycles, 1);
}

TEST_F(StoreDirTest, CleanRewriteWritesOnlyCompleteSharedEntries)
{
    addDir();
    addDir();
    // An entry that meets every condition for being written. Each of the six variants below breaks
    // exactly one of them, so a missing check would show up as an extra entry.
    auto good = [&]() {
        StoreEntry *e = entry(10);
        e->swap_filen = 1;
        e->swap_dirn = 0;
        e->swap_status = SWAPOUT_DONE;
        e->swap_file_sz = 100;
        return e;
    };
    StoreEntry *g1 = good(), *g2 = good(), *g3 = good();
    StoreEntry *nofile = good(), *writing = good(), *empty = good(), *rel = good(), *priv = good(), *spec = good();
    nofile->swap_filen = -1;
    writing->swap_status = SWAPOUT_WRITING;
    empty->swap_file_sz = 0;
    EBIT_SET(rel->flags, RELEASE_REQUEST);
    EBIT_SET(priv->flags, KEY_PRIVATE);
    EBIT_SET(spec->flags, ENTRY_SPECIAL);
    td(dir(0))->clean_entries = {g1, nofile, writing, empty, g2};
    td(dir(1))->clean_entries = {rel, priv, spec, g3};

    // While any directory is being rebuilt the rewrite is refused as a whole: it returns 0 and
    // asks no directory for an entry, since a journal written now could leave out entries not yet
    // loaded.
    store_dirs_rebuilding = 1;
    {
        LogCapture log(1);
        EXPECT_EQ(storeDirWriteCleanLogs(1), 0);
        EXPECT_NE(log.text().find("| Not currently OK to rewrite swap log.\n"), std::string::npos) << log.text();
        EXPECT_NE(log.text().find("| storeDirWriteCleanLogs: Operation aborted.\n"), std::string::npos) << log.text();
        EXPECT_EQ(log.text().find("Starting"), std::string::npos) << log.text();
    }
    EXPECT_EQ(td(dir(0))->clean_done, 0);
    EXPECT_EQ(td(dir(0))->clean_pos, 0u);
    store_dirs_rebuilding = 0;

    clean_sequence.clear();
    // The argument asks for the logs to be opened again afterwards, which log_opens shows. The
    // later call passes 0 and leaves that count at 1.
    EXPECT_EQ(storeDirWriteCleanLogs(1), 3);
    EXPECT_EQ(td(dir(0))->clean_written, (std::vector<const StoreEntry *>{g1, g2}));
    EXPECT_EQ(td(dir(1))->clean_written, (std::vector<const StoreEntry *>{g3}));
    /* one entry of each directory per round: g3, fourth of its directory, goes before g2, fifth of its own */
    EXPECT_EQ(clean_sequence, (std::vector<int>{0, 1, 0}));
    EXPECT_EQ(td(dir(0))->clean_done, 1);
    EXPECT_EQ(td(dir(1))->log_opens, 1);

    /* A directory whose rewrite cannot start is skipped. */
    td(dir(0))->clean_pos = td(dir(1))->clean_pos = 0;
    // The positions were rewound so that directory 1 has its entries to give again. Directory 0
    // contributes nothing, so only g3 is written and the total is 1.
    td(dir(0))->clean_start = -1;
    LogCapture log(1);
    EXPECT_EQ(storeDirWriteCleanLogs(0), 1);
    EXPECT_NE(log.text().find("log.clean.start() failed for dir #0\n"), std::string::npos);
    EXPECT_NE(log.text().find("  Finished.  Wrote 1 entries.\n"), std::string::npos);
    EXPECT_EQ(td(dir(1))->log_opens, 1);
}

TEST_F(StoreDirTest, CleanRewriteInterleavesDirectoriesAndReportsProgress)
{
    addDir();
    addDir();
    StoreEntry *e = entry(10);
    e->swap_filen = 1;
    e->swap_dirn = 0;
    e->swap_status = SWAPOUT_DONE;
    e->swap_file_sz = 100;
    // The same entry can stand for all of them because the rewrite does not change it. 65535 + 3 =
    // 65538 passes 65536 once, so exactly one progress line is expected.
    td(dir(0))->clean_entries.assign(65535, e);
    td(dir(1))->clean_entries.assign(3, e);
    clean_sequence.clear();
    LogCapture log(1);
    EXPECT_EQ(storeDirWriteCleanLogs(0), 65538);
    // Directory 1 runs out after its third entry, so the strict alternation ends after six writes
    // and the seventh comes from directory 0 again.
    EXPECT_EQ(std::vector<int>(clean_sequence.begin(), clean_sequence.begin() + 7),
        (std::vector<int>{0, 1, 0, 1, 0, 1, 0}));
    std::string text = log.text();
    EXPECT_NE(text.find("| storeDirWriteCleanLogs: Starting...\n"), std::string::npos) << text;
    EXPECT_NE(text.find("|     65536 entries written so far.\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("entries written so far", text.find("entries written so far") + 1), std::string::npos) << text;
    EXPECT_NE(text.find("|   Finished.  Wrote 65538 entries.\n"), std::string::npos) << text;
    EXPECT_NE(text.find("|   Took "), std::string::npos) << text;
    EXPECT_NE(text.find(" entries/sec).\n"), std::string::npos) << text;
}

TEST_F(StoreDirTest, CallbackRepeatsRoundsWhileWorkIsDone)
{
    addDir();
    addDir();
    td(dir(0))->callbacks = {2, 0, 0};
    td(dir(1))->callbacks = {1, 1, 0};
    // The rounds yield 2 + 1, then 0 + 1, then 0 + 0. The third does nothing and ends the loop,
    // and the sum returned is 4.
    EXPECT_EQ(storeDirCallback(), 4);
    /* rounds: 3 (while the last round did something) */
    EXPECT_EQ(td(dir(0))->callback_calls, 3);
    EXPECT_EQ(td(dir(1))->callback_calls, 3);
    EXPECT_EQ(storeDirCallback(), 0);
    // The second pass is a single idle round, adding one call to each directory: 4 + 4 = 8.
    EXPECT_EQ(td(dir(0))->callback_calls + td(dir(1))->callback_calls, 8);
}

TEST_F(StoreDirTest, CallbackStartsOneDirectoryLaterEachPass)
{
    for (int i = 0; i < 3; i++)
        addDir();
    callback_order.clear();
    storeDirCallback();
    /* the position is shared by every pass, so start from where it is */
    ASSERT_EQ(callback_order.size(), 3u);
    int first = callback_order[0];
    storeDirCallback();
    storeDirCallback();
    std::vector<int> expect;
    // If the first pass began at 1, the expected order is 1 2 0, then 2 0 1, then 0 1 2. With
    // empty queues every pass is one round.
    for (int pass = 0; pass < 3; pass++)
        for (int k = 0; k < 3; k++)
            expect.push_back((first + pass + k) % 3);
    EXPECT_EQ(callback_order, expect);

    /* a directory whose type has no callback is passed over */
    dir(1)->callback = nullptr;
    callback_order.clear();
    storeDirCallback();
    EXPECT_EQ(callback_order.size(), 2u);
    EXPECT_EQ(std::count(callback_order.begin(), callback_order.end(), 1), 0);
}

TEST_F(StoreDirTest, WithoutDirectoriesNothingIsSelected)
{
    StoreEntry *e = entry(10);
    EXPECT_EQ(storeDirSelectSwapDirRoundRobin(e), -1);
    EXPECT_EQ(storeDirSelectSwapDirLeastLoad(e), -1);
    // The pointer is global, so it is set back to least load after the call instead of being left
    // on round robin for later tests.
    storeDirSelectSwapDir = storeDirSelectSwapDirRoundRobin;
    EXPECT_EQ(storeCreate(e, nullptr, nullptr, nullptr), nullptr);
    storeDirSelectSwapDir = storeDirSelectSwapDirLeastLoad;
    EXPECT_EQ(store_io_stats.create.select_fail, 1);
    EXPECT_EQ(storeDirCallback(), 0);
}

/* A policy of the tests' own, so the report's policy lines are known. */
RemovalPolicy fake_policy = {"fake", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    [](RemovalPolicy *, StoreEntry *e) { storeAppendPrintf(e, "fake policy line\n"); }};

TEST_F(StoreDirTest, StoredirReport)
{
    SwapDir *a = addDir();
    a->fs.blksize = 4096;
    a->statfs = [](SwapDir *, StoreEntry *e) { storeAppendPrintf(e, "type line\n"); };
    a->repl = &fake_policy;
    addDir();
    // 250 KB out of 1000 KB gives the 25% used and 75% free below. The second directory has
    // neither a statfs operation nor a policy, so its section ends after the block size.
    Config.cache_swap_max_size = 1000;
    store_swap_size = 250;
    ReportEntry r;
    storeDirStats(r.get());
    EXPECT_EQ(r.text(),
        "Store Directory Statistics:\n"
        "Store Entries          : " + std::to_string(memInUse(MEM_STORE_ENTRY)) + "\n"
        "Maximum Swap Size      :     1000 KB\n"
        "Current Store Swap Size:      250 KB\n"
        "Current Capacity       : 25% used, 75% free\n"
        "\n"
        "Store Directory #0 (test): /cache0\n"
        "FS Block Size 4096 Bytes\n"
        "type line\n"
        "Removal policy: fake\n"
        "fake policy line\n"
        "\n"
        "Store Directory #1 (test): /cache1\n"
        "FS Block Size 1024 Bytes\n");

    /* A policy without a Stats operation is still named. */
    fake_policy.Stats = nullptr;
    // A maximum of zero must not be divided by. The report then gives 0% for both used and free,
    // which do not add up to 100.
    Config.cache_swap_max_size = 0;
    store_swap_size = 0;
    r.clear();
    storeDirStats(r.get());
    // The policy object is shared by the whole program, so its operation is put back before the
    // checks.
    fake_policy.Stats = [](RemovalPolicy *, StoreEntry *e) { storeAppendPrintf(e, "fake policy line\n"); };
    std::string text = r.text();
    EXPECT_NE(text.find("Maximum Swap Size      :        0 KB\n"
                        "Current Store Swap Size:        0 KB\n"
                        "Current Capacity       : 0% used, 0% free\n"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("type line\nRemoval policy: fake\n\nStore Directory #1"), std::string::npos) << text;
    a->repl = nullptr;
}

TEST_F(StoreDirTest, TypeRegistry)
{
    EXPECT_EQ(find_fstype("TEST"), find_fstype("test"));
    EXPECT_GE(find_fstype("test"), 0);
    // Letter case is ignored, but the whole name has to match, so a prefix finds nothing.
    EXPECT_EQ(find_fstype("tes"), -1);
    EXPECT_DEATH(storeFsAdd("test", testSetup), "strcmp\\(storefs_list\\[i\\].typestr, type\\) != 0");
}

/* "cache_dir" lines through the configuration reader. */
class CacheDirConfigTest : public ConfigTest
{
  protected:
    void SetUp() override
    {
        ConfigTest::SetUp();
        registerTypes();
        reconfiguring = 0;
    }
    void TearDown() override
    {
        // Reset here as well as at the end of the test, because a failed ASSERT leaves the test
        // early and would otherwise keep the reread mode on.
        reconfiguring = 0;
        ConfigTest::TearDown();
    }
    SwapDir *dir(int i) { return &Config.cache_dir.swapDirs[i]; }
};

TEST_F(CacheDirConfigTest, LinesOptionsAndDump)
{
    EXPECT_EQ(parse("cache_dir TEST /c/one 100\n"
                    "cache_dir test /c/two 200 read-only max-size=5000\n"
                    "cache_dir test /c/three 300 read-only=2 max-size=abc\n"
                    "cache_dir test /c/four 400 read-only=3\n"),
        0);
    ASSERT_EQ(Config.cache_dir.n_configured, 4);
    // The name kept is the registered one and not the spelling on the line, so "TEST" also comes
    // back in lower case in the dump.
    EXPECT_STREQ(dir(0)->type, "test");
    EXPECT_EQ(dir(0)->max_objsize, -1);
    EXPECT_EQ(dir(0)->fs.blksize, 1024);
    EXPECT_FALSE(dir(0)->flags.read_only);
    EXPECT_TRUE(dir(1)->flags.read_only);
    EXPECT_EQ(dir(1)->max_objsize, 5000);
    // The numbers show how the value ends up in the flag: 2 leaves it clear and 3 sets it, so an
    // even number does not mean read-only.
    EXPECT_FALSE(dir(2)->flags.read_only);
    EXPECT_EQ(dir(2)->max_objsize, 0);
    EXPECT_TRUE(dir(3)->flags.read_only);
    // The four limits are -1, 5000, 0 and -1, and the largest is kept for the whole store.
    EXPECT_EQ(store_maxobjsize, 5000);
    std::string d = dump();
    // The dump is normalised: a set flag is written without a value and a clear one is left out. A
    // limit is left out only when it is -1, so the 0 read from "abc" does appear.
    EXPECT_NE(d.find("cache_dir test /c/one 100\n"
                     "cache_dir test /c/two 200 read-only max-size=5000\n"
                     "cache_dir test /c/three 300 max-size=0\n"
                     "cache_dir test /c/four 400 read-only\n"),
        std::string::npos)
        << d;
}

TEST_F(CacheDirConfigTest, BadLinesAreRefused)
{
    // Unlike type names, option names are matched with case, so "READ-ONLY" is refused as unknown.
    // "max-size" must have a value, and a value given to "read-only" must be a number.
    const char *bad[] = {
        "cache_dir\n",
        "cache_dir test\n",
        "cache_dir nosuch /c/x\n",
        "cache_dir test /c/x 1 max-size\n",
        "cache_dir test /c/x 1 READ-ONLY\n",
        "cache_dir test /c/x 1 read-only=yes\n",
        "cache_dir test /c/x 1 read-only=\n",
        "cache_dir test /c/x 1 bogus=1\n",
    };
    for (const char *line : bad) {
        SCOPED_TRACE(line);
        // A refused line ends the process, so each one is tried in a child, where both the exit
        // code and the message can be checked.
        EXPECT_EXIT(
            {
                opt_debug_stderr = 0;
                parse(line);
            },
            testing::ExitedWithCode(1), "FATAL: Bungled tenvo.conf line 1: cache_dir");
    }
}

TEST_F(CacheDirConfigTest, AtMostSixtyThreeDirectories)
{
    std::string conf;
    for (int i = 0; i < 63; i++)
        conf += "cache_dir test /c/" + std::to_string(i) + " 1\n";
    EXPECT_EQ(parse(conf), 0);
    EXPECT_EQ(Config.cache_dir.n_configured, 63);
    EXPECT_GE(Config.cache_dir.n_allocated, 63);
    EXPECT_EQ(dir(62)->index, 62);
    EXPECT_EXIT(
        {
            opt_debug_stderr = 0;
            parse(conf + "cache_dir test /c/63 1\n");
        },
        testing::ExitedWithCode(1), "FATAL: Bungled tenvo.conf line 64: cache_dir");
}

TEST_F(CacheDirConfigTest, SamePathReconfiguresAndKeepsItsType)
{
    // The second line names a path already in the list, so it updates slot 0 and adds no new one.
    EXPECT_EQ(parse("cache_dir test /c/one 100\ncache_dir test /c/one 150 max-size=10\n"), 0);
    ASSERT_EQ(Config.cache_dir.n_configured, 1);
    EXPECT_EQ(dir(0)->max_size, 150);
    EXPECT_EQ(dir(0)->max_objsize, 10);

    /* A reread keeps the directories and updates them in place. */
    reconfiguring = 1;
    int frees = test_frees;
    {
        /* the refusal is logged at level 0; the rest of its line is not read */
        LogCapture log(0);
        EXPECT_EQ(parse("cache_dir other /c/one 999 read-only max-size=99\n"), 0);
        EXPECT_NE(log.text().find("| ERROR: Can't change type of existing cache_dir test /c/one to other. Restart required\n"),
            std::string::npos)
            << log.text();
        ASSERT_EQ(Config.cache_dir.n_configured, 1);
        EXPECT_STREQ(dir(0)->type, "test");
        EXPECT_EQ(dir(0)->max_size, 150);
        EXPECT_FALSE(dir(0)->flags.read_only);
        EXPECT_EQ(dir(0)->max_objsize, 10);
    }
    {
        LogCapture log(1);
        EXPECT_EQ(parse("cache_dir test /c/one 200 read-only max-size=20\n"
                        "cache_dir test /c/two 50\n"),
            0);
        std::string text = log.text();
        ASSERT_EQ(Config.cache_dir.n_configured, 2);
        EXPECT_EQ(dir(0)->max_size, 200);
        EXPECT_NE(text.find("| Cache dir '/c/one' max object size now 20\n"), std::string::npos) << text;
        EXPECT_NE(text.find("| Cache dir '/c/one' now Read-Only\n"), std::string::npos) << text;
        // The new second directory has no limit (-1), so 20 is still the largest.
        EXPECT_EQ(store_maxobjsize, 20);
    }
    {
        /* unchanged options log nothing; a cleared flag says so */
        LogCapture log(1);
        EXPECT_EQ(parse("cache_dir test /c/one 200 read-only=1 max-size=20\n"), 0);
        EXPECT_EQ(log.text().find("Cache dir"), std::string::npos) << log.text();
        EXPECT_EQ(parse("cache_dir test /c/one 200 read-only=0 max-size=20\n"), 0);
        EXPECT_NE(log.text().find("| Cache dir '/c/one' now Read-Write\n"), std::string::npos) << log.text();
        EXPECT_FALSE(dir(0)->flags.read_only);
    }
    /* a directory no longer named stays, and nothing was freed */
    EXPECT_EQ(Config.cache_dir.n_configured, 2);
    EXPECT_EQ(test_frees, frees);
    reconfiguring = 0;
}

/* Two paths that differ in letter case are two directories on this file system. */
TEST_F(CacheDirConfigTest, PathsCompareWithCase)
{
    EXPECT_EQ(parse("cache_dir test /c/one 100\ncache_dir test /C/ONE 150 max-size=10\n"), 0);
    ASSERT_EQ(Config.cache_dir.n_configured, 2);
    EXPECT_STREQ(dir(0)->path, "/c/one");
    EXPECT_EQ(dir(0)->max_size, 100);
    EXPECT_EQ(dir(0)->max_objsize, -1);
    EXPECT_STREQ(dir(1)->path, "/C/ONE");
    EXPECT_EQ(dir(1)->max_size, 150);
}

TEST_F(CacheDirConfigTest, LargestMaxSizeOfAllDirectories)
{
    struct {
        const char *conf;
        int64_t expect;
    } cases[] = {
        {"cache_dir test /c/a 1\ncache_dir test /c/b 1\n", -1},
        {"cache_dir test /c/a 1 max-size=1000\ncache_dir test /c/b 1\n", 1000},
        {"cache_dir test /c/a 1 max-size=10\ncache_dir test /c/b 1 max-size=7000\ncache_dir test /c/c 1 max-size=30\n", 7000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.conf);
        EXPECT_EQ(parse(c.conf), 0);
        EXPECT_EQ(store_maxobjsize, c.expect);
        // The cases reuse the same paths, so the directories of one case must be gone before the
        // next is parsed.
        configFreeMemory();
    }
}

} // namespace

namespace {

// Kept outside the test because newfs is a plain function pointer and its lambda cannot capture
// anything. The child processes get their own copy of the value.
std::string newfs_marks;
int newfs_in_child = 0;

TEST_F(StoreDirTest, CreatingDirectoriesRunsEachNewfsInTurn)
{
    char tmpl[] = "/tmp/tenvo-newfs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    newfs_marks = tmpl;
    for (int i = 0; i < 3; i++) {
        SwapDir *sd = addDir();
        // Directory 1 is left without a newfs operation and must be skipped, so no mark with a 1
        // may appear.
        if (i != 1)
            sd->newfs = [](SwapDir *d) {
                /* Each child marks its start and end around a pause: run
                 * side by side, the marks would interleave. */
                auto mark = [](const char *what, int index) {
                    FILE *f = fopen((newfs_marks + "/order").c_str(), "a");
                    if (f) {
                        fprintf(f, "%s%d", what, index);
                        // Closing after each mark puts it in the file before the pause begins.
                        // Append mode lets the separate children add to one file without
                        // overwriting each other.
                        fclose(f);
                    }
                };
                mark("<", d->index);
                usleep(100000);
                mark(">", d->index);
                newfs_in_child = 1;
            };
    }
    newfs_in_child = 0;
    storeCreateSwapDirectories();
    EXPECT_EQ(readFile(newfs_marks + "/order"), "<0>0<2>2");
    /* the work was done in children: the parent's memory is untouched */
    EXPECT_EQ(newfs_in_child, 0);
    std::string cmd = "rm -rf " + newfs_marks;
    (void)system(cmd.c_str());
}

TEST_F(StoreDirTest, FileSystemFigures)
{
    int blk = 0;
    EXPECT_EQ(storeDirGetBlkSize("/tmp", &blk), 0);
    EXPECT_GE(blk, 512);
    int64_t tk = -1, fk = -1, ti = -1, fi = -1;
    EXPECT_EQ(storeDirGetUFSStats("/tmp", &tk, &fk, &ti, &fi), 0);
    EXPECT_GT(tk, 0);
    EXPECT_LE(fk, tk);
    LogCapture log(1);
    EXPECT_EQ(storeDirGetBlkSize("/nonexistent/tenvo", &blk), 1);
    // A failed lookup still leaves a usable value, the fallback of 2048, next to the error result.
    EXPECT_EQ(blk, 2048);
    // An impossible value that shows whether a failed call touches its outputs: it must come back
    // unchanged.
    tk = -7;
    EXPECT_EQ(storeDirGetUFSStats("/nonexistent/tenvo", &tk, &fk, &ti, &fi), 1);
    EXPECT_EQ(tk, -7);
    EXPECT_NE(log.text().find("/nonexistent/tenvo: (2) No such file or directory\n"), std::string::npos);
}

std::vector<int> journal_ops;

TEST_F(StoreDirTest, SwapLogGoesToTheEntrysDirectory)
{
    addDir();
    SwapDir *sd = addDir();
    // Only directory 1 records into journal_ops. An operation sent to directory 0 by mistake would
    // go to its TestDir and be missing from the list.
    sd->log.write = [](const SwapDir *, const StoreEntry *, int op) { journal_ops.push_back(op); };
    journal_ops.clear();
    StoreEntry *e = entry(10);
    e->swap_dirn = 1;
    e->swap_filen = 7;
    storeDirSwapLog(e, SWAP_LOG_ADD);
    storeDirSwapLog(e, SWAP_LOG_DEL);
    EBIT_SET(e->flags, ENTRY_SPECIAL);
    // A special entry is not journalled, so this third call adds nothing and the list keeps two
    // operations.
    storeDirSwapLog(e, SWAP_LOG_ADD);
    EXPECT_EQ(journal_ops, (std::vector<int>{SWAP_LOG_ADD, SWAP_LOG_DEL}));
    EBIT_CLR(e->flags, ENTRY_SPECIAL);
    // The flag was cleared first so that only the operation is at fault. Both bounds are
    // exclusive, so SWAP_LOG_MAX itself is refused.
    EXPECT_DEATH(storeDirSwapLog(e, SWAP_LOG_MAX), "op > SWAP_LOG_NOP && op < SWAP_LOG_MAX");
    EBIT_SET(e->flags, KEY_PRIVATE);
    EXPECT_DEATH(storeDirSwapLog(e, SWAP_LOG_ADD), "KEY_PRIVATE");
}

} // namespace

namespace {

int inits = 0;

TEST_F(StoreDirTest, InitStartsEveryDirectoryAndChoosesTheSelection)
{
    for (int i = 0; i < 2; i++)
        addDir()->init = [](SwapDir *) { inits++; };
    char *saved_alg = Config.store_dir_select_algorithm;
    inits = 0;
    Config.store_dir_select_algorithm = const_cast<char *>("Round-Robin");
    storeDirInit();
    // Checked before the second storeDirInit, which starts both directories again and raises the
    // count further.
    EXPECT_EQ(inits, 2);
    EXPECT_EQ(storeDirSelectSwapDir, storeDirSelectSwapDirRoundRobin);
    // Any name that is not recognised falls back to least load and is not treated as an error.
    Config.store_dir_select_algorithm = const_cast<char *>("anything else");
    storeDirInit();
    EXPECT_EQ(storeDirSelectSwapDir, storeDirSelectSwapDirLeastLoad);
    Config.store_dir_select_algorithm = saved_alg;
}

} // namespace
