/*
 * Tests the registry of memory pools: typed pools reached through MemPools, string pools, and
 * buffers by size class that fall back to plain allocation, together with the report memStats
 * writes about them. Pools and meters are global and outlive a test, so most checks record a count
 * before a step and compare the change. The Registry fixture switches pools off and restores
 * settings and clock afterwards. Report tests get their text through memReportText and pick lines
 * by prefix. Death tests make their refused calls in child processes, so the pools here are not
 * disturbed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "MemPool.h"
#include "cache_manager.h"
#include "debug.h"
#include "globals.h"
#include "list.h"
#include "mem.h"
#include "store.h"
#include "store_test_util.h"

namespace {

// Finds pools that have no mem_type, such as the string pools. Empty slots of Pools.items are
// skipped, and an unknown label gives null.
MemPool *
poolByLabel(const char *label)
{
    for (int i = 0; i < Pools.count; i++) {
        MemPool *p = (MemPool *)Pools.items[i];
        if (p && strcmp(p->label, label) == 0)
            return p;
    }
    return nullptr;
}

std::vector<std::string>
lines(const std::string &text)
{
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        v.push_back(l);
    return v;
}

// Gives the first line with the prefix, or an empty string, so a missing line fails the comparison
// instead of crashing. Pool prefixes end in a space, which the padding after the name supplies.
std::string
lineStarting(const std::string &text, const std::string &prefix)
{
    for (const std::string &l : lines(text))
        if (l.compare(0, prefix.size(), prefix) == 0)
            return l;
    return "";
}

/* The pool call counters as they were when the last report was written. */
decltype(mem_pool_alloc_calls) report_alloc_calls;
decltype(mem_pool_free_calls) report_free_calls;

std::string
memReportText()
{
    ReportEntry e;
    // Writes the whole report into a temporary store entry, which is released when this function
    // returns. The text is therefore copied out at the end.
    memStats(e.get());
    /* releasing the report entry frees pool objects after the report was written */
    report_alloc_calls = mem_pool_alloc_calls;
    report_free_calls = mem_pool_free_calls;
    // A finished report must not leave the entry with its sending held back.
    EXPECT_FALSE(EBIT_TEST(e->flags, DELAY_SENDING));
    return e.text();
}

/* Pools are off and the clock stands still unless a test moves it. */
class Registry : public testing::Test
{
  protected:
    time_t saved_time = 0;
    int saved_on = 0;
    int64_t saved_limit = 0;
    void SetUp() override
    {
        memInit();
        // The clock and both settings are saved before setLimit overwrites them.
        saved_time = tenvo_curtime;
        saved_on = Config.memory_pools;
        saved_limit = Config.memory_pools_limit;
        setLimit(0, 0);
    }
    void TearDown() override
    {
        setLimit(0, 0);
        Config.memory_pools = saved_on;
        Config.memory_pools_limit = saved_limit;
        tenvo_curtime = saved_time;
    }
    // Both fields are written before memConfigure, the call that makes the pools take them up.
    static void setLimit(int on, int64_t limit)
    {
        Config.memory_pools = on;
        Config.memory_pools_limit = limit;
        memConfigure();
    }
};

} // namespace

TEST_F(Registry, TypedPoolsCarryTheirLabels)
{
    const struct {
        mem_type t;
        const char *label;
    } table[] = {
        {MEM_2K_BUFFER, "2K Buffer"}, {MEM_4K_BUFFER, "4K Buffer"}, {MEM_8K_BUFFER, "8K Buffer"},
        {MEM_16K_BUFFER, "16K Buffer"}, {MEM_32K_BUFFER, "32K Buffer"}, {MEM_64K_BUFFER, "64K Buffer"},
        {MEM_ACL, "acl"}, {MEM_ACL_DENY_INFO_LIST, "acl_deny_info_list"}, {MEM_ACL_IP_DATA, "acl_ip_data"},
        {MEM_ACL_LIST, "acl_list"}, {MEM_ACL_NAME_LIST, "acl_name_list"},
        {MEM_ACL_REQUEST_TYPE, "acl_request_type"}, {MEM_AUTH_USER_T, "auth_user_t"},
        {MEM_AUTH_USER_HASH_POINTER, "auth_user_hash_pointer"},
        {MEM_ACL_PROXY_AUTH_MATCH_CACHE, "acl_proxy_auth_match_cache"},
        {MEM_ACL_USER_DATA, "acl_user_data"}, {MEM_ACL_TIME_DATA, "acl_time_data"},
        {MEM_CLIENT_INFO, "ClientInfo"}, {MEM_CLIENT_SOCKET_BUFFER, "Client Socket Buffer"},
        {MEM_LINK_LIST, "link_list"}, {MEM_DLINK_NODE, "dlink_node"}, {MEM_DREAD_CTRL, "dread_ctrl"},
        {MEM_DWRITE_Q, "dwrite_q"}, {MEM_FWD_SERVER, "FwdServer"}, {MEM_HELPER_REQUEST, "helper_request"},
        {MEM_HELPER_STATEFUL_REQUEST, "helper_stateful_request"}, {MEM_HTTP_HDR_CC, "HttpHdrCc"},
        {MEM_HTTP_HDR_CONT_RANGE, "HttpHdrContRange"}, {MEM_HTTP_HEADER_ENTRY, "HttpHeaderEntry"},
        {MEM_HTTP_HDR_RANGE, "HttpHdrRange"}, {MEM_HTTP_HDR_RANGE_SPEC, "HttpHdrRangeSpec"},
        {MEM_HTTP_REPLY, "HttpReply"}, {MEM_INTLIST, "intlist"}, {MEM_MD5_DIGEST, "MD5 digest"},
        {MEM_MEM_OBJECT, "MemObject"}, {MEM_MEM_NODE, "mem_node"}, {MEM_NETDB_ENTRY, "netdbEntry"},
        {MEM_NET_DB_NAME, "net_db_name"}, {MEM_RELIST, "relist"}, {MEM_REQUEST_T, "request_t"},
        {MEM_STORE_ENTRY, "StoreEntry"}, {MEM_WORDLIST, "wordlist"}, {MEM_STORE_SWAP_TLV, "storeSwapTLV"},
        {MEM_STORE_SWAP_LOG_DATA, "storeSwapLogData"}, {MEM_ACL_CERT_DATA, "acl_cert_data"},
    };
    // Pins the numbering: a type added or removed would shift the values behind it. The first type
    // and the unused one have no pool, so their slots must stay null.
    EXPECT_EQ(MEM_MAX, 51);
    EXPECT_EQ(MEM_UNUSED_22, 22);
    EXPECT_EQ(MemPools[MEM_NONE], nullptr);
    EXPECT_EQ(MemPools[MEM_UNUSED_22], nullptr);
    for (const auto &r : table) {
        ASSERT_NE(MemPools[r.t], nullptr) << r.label;
        EXPECT_STREQ(MemPools[r.t]->label, r.label);
    }
    const struct {
        mem_type t;
        size_t size;
    } sizes[] = {
        {MEM_2K_BUFFER, 2048}, {MEM_4K_BUFFER, 4096}, {MEM_8K_BUFFER, 8192}, {MEM_16K_BUFFER, 16384},
        {MEM_32K_BUFFER, 32768}, {MEM_64K_BUFFER, 65536}, {MEM_CLIENT_SOCKET_BUFFER, 4096},
        {MEM_MD5_DIGEST, 16}, {MEM_WORDLIST, sizeof(wordlist)}, {MEM_LINK_LIST, sizeof(link_list)},
        {MEM_DLINK_NODE, sizeof(dlink_node)},
    };
    // Only types with a known object size are listed. The client socket buffer has the size of a
    // 4K buffer but a pool of its own.
    for (const auto &s : sizes)
        EXPECT_EQ(MemPools[s.t]->obj_size, s.size) << MemPools[s.t]->label;
    /* the three string pools follow the typed ones */
    for (const char *label : {"Short Strings", "Medium Strings", "Long Strings"})
        EXPECT_NE(poolByLabel(label), nullptr) << label;
}

TEST_F(Registry, AllocateFreeAndInUse)
{
    // Taken as a starting point, since other code in the process may hold digests.
    const int inuse = memInUse(MEM_MD5_DIGEST);
    unsigned char *d = (unsigned char *)memAllocate(MEM_MD5_DIGEST);
    // Memory from a typed pool comes zeroed.
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(d[i], 0);
    EXPECT_EQ(memInUse(MEM_MD5_DIGEST), inuse + 1);
    memFree(d, MEM_MD5_DIGEST);
    EXPECT_EQ(memInUse(MEM_MD5_DIGEST), inuse);
}

TEST_F(Registry, DataInitAgainKeepsAPoolOfTheSameSize)
{
    // Whether this pool exists depends on what ran earlier, so it is created if absent. Its actual
    // size is then used for the second call, which must neither replace the pool nor add one.
    if (!MemPools[MEM_EVENT])
        memDataInit(MEM_EVENT, "event", 40, 0);
    MemPool *first = MemPools[MEM_EVENT];
    const int count = Pools.count;
    memDataInit(MEM_EVENT, "event", first->obj_size, 0);
    EXPECT_EQ(MemPools[MEM_EVENT], first);
    EXPECT_EQ(Pools.count, count);
}

TEST_F(Registry, StringsTakeTheFirstPoolLargeEnough)
{
    const struct {
        size_t net;
        size_t gross;
        const char *pool; /* null: a plain allocation */
    } cases[] = {
        {0, 36, "Short Strings"}, {1, 36, "Short Strings"}, {36, 36, "Short Strings"},
        {37, 128, "Medium Strings"}, {128, 128, "Medium Strings"}, {129, 512, "Long Strings"},
        {512, 512, "Long Strings"}, {513, 513, nullptr}, {600, 600, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.net);
        // Sizes above 512 fit no string pool, so for them only the meters can be checked.
        MemPool *pool = c.pool ? poolByLabel(c.pool) : nullptr;
        const int inuse = pool ? memPoolInUseCount(pool) : 0;
        // Copies of the meters, not references, so they keep the values from before the
        // allocation.
        const mem_meter count = StrCountMeter, volume = StrVolumeMeter;
        size_t gross = 0;
        char *s = (char *)memAllocString(c.net, &gross);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(gross, c.gross);
        memset(s, 'x', gross); /* the whole gross size is usable */
        if (pool) {
            EXPECT_EQ(memPoolInUseCount(pool), inuse + 1);
        }
        EXPECT_EQ(StrCountMeter.level, count.level + 1);
        // Volume counts the gross size: a request for 37 bytes adds 128.
        EXPECT_EQ(StrVolumeMeter.level, volume.level + (int64_t)c.gross);
        EXPECT_GE(StrVolumeMeter.hwater_level, StrVolumeMeter.level);
        // The gross size goes back, not the net one: it decides which pool the string belongs to,
        // and it is what the volume was raised by.
        memFreeString(gross, s);
        if (pool) {
            EXPECT_EQ(memPoolInUseCount(pool), inuse);
        }
        EXPECT_EQ(StrCountMeter.level, count.level);
        EXPECT_EQ(StrVolumeMeter.level, volume.level);
    }
}

TEST_F(Registry, BuffersTakeTheirSizeClass)
{
    const struct {
        size_t net;
        size_t gross;
        mem_type type;
    } cases[] = {
        {0, 2048, MEM_2K_BUFFER}, {2048, 2048, MEM_2K_BUFFER}, {2049, 4096, MEM_4K_BUFFER},
        {4096, 4096, MEM_4K_BUFFER}, {5000, 8192, MEM_8K_BUFFER}, {16384, 16384, MEM_16K_BUFFER},
        {16385, 32768, MEM_32K_BUFFER}, {65536, 65536, MEM_64K_BUFFER}, {65537, 65537, MEM_NONE},
        {100000, 100000, MEM_NONE},
    };
    // Each limit is tried from both sides: 2048 stays in the 2K class and 2049 moves to 4K. Above
    // 65536 there is no class, so the type is MEM_NONE and the gross size equals the net.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.net);
        size_t gross = 0;
        EXPECT_EQ(memFindBufSizeType(c.net, &gross), c.type);
        EXPECT_EQ(gross, c.gross);
        // The caller may leave out the gross size when only the type matters.
        EXPECT_EQ(memFindBufSizeType(c.net, nullptr), c.type);
        const int inuse = c.type != MEM_NONE ? memInUse(c.type) : 0;
        const mem_meter count = HugeBufCountMeter, volume = HugeBufVolumeMeter;
        gross = 0;
        char *b = (char *)memAllocBuf(c.net, &gross);
        EXPECT_EQ(gross, c.gross);
        // The whole gross size must be zero, not only the part asked for.
        for (size_t i = 0; i < gross; i++)
            ASSERT_EQ(b[i], 0) << i;
        if (c.type != MEM_NONE) {
            EXPECT_EQ(memInUse(c.type), inuse + 1);
            // Buffers from a pool leave the large-buffer meters alone; only those without a class
            // are counted there.
            EXPECT_EQ(HugeBufCountMeter.level, count.level);
        } else {
            EXPECT_EQ(HugeBufCountMeter.level, count.level + 1);
            EXPECT_EQ(HugeBufVolumeMeter.level, volume.level + (int64_t)c.net);
        }
        memFreeBuf(gross, b);
        if (c.type != MEM_NONE) {
            EXPECT_EQ(memInUse(c.type), inuse);
        }
        EXPECT_EQ(HugeBufCountMeter.level, count.level);
        EXPECT_EQ(HugeBufVolumeMeter.level, volume.level);
    }
}

TEST_F(Registry, LargeBuffersAreCountedInWholeKilobytes)
{
    const mem_meter count = HugeBufCountMeter, volume = HugeBufVolumeMeter;
    size_t gross = 0;
    // Just over the largest class, so it goes to the large-buffer meters. Alone it shows as 66000
    // / 1024 = 64 KB, the fraction dropped.
    void *b = memAllocBuf(66000, &gross);
    EXPECT_EQ(gross, 66000u);
    const std::string want = "Large buffers: " + std::to_string(count.level + 1) + " (" +
                             std::to_string((volume.level + 66000) / 1024) + " KB)";
    EXPECT_EQ(lineStarting(memReportText(), "Large buffers: "), want);
    // The literal text can be expected only if no other large buffer is held.
    if (count.level == 0) {
        EXPECT_EQ(want, "Large buffers: 1 (64 KB)");
    }
    memFreeBuf(gross, b);
}

TEST_F(Registry, FreeBufFuncMatchesTheGrossSize)
{
    const struct {
        size_t size;
        FREE *func;
    } cases[] = {
        {2048, memFree2K}, {4096, memFree4K}, {8192, memFree8K},
        {16384, memFree16K}, {32768, memFree32K}, {65536, memFree64K},
    };
    for (const auto &c : cases) {
        const mem_meter count = HugeBufCountMeter;
        size_t gross;
        void *b = memAllocBuf(c.size, &gross);
        mem_type t = memFindBufSizeType(c.size, nullptr);
        const int inuse = memInUse(t);
        // Gives a function that needs only the pointer, for code that frees without knowing the
        // size. For a pooled size the lookup changes no meter; the count in the pool falls when
        // the function is called.
        FREE *f = memFreeBufFunc(gross);
        EXPECT_EQ(f, c.func) << c.size;
        EXPECT_EQ(HugeBufCountMeter.level, count.level);
        f(b);
        EXPECT_EQ(memInUse(t), inuse - 1);
    }
    /* any other size is a plain buffer: it leaves the large-buffer meters at once */
    const mem_meter count = HugeBufCountMeter, volume = HugeBufVolumeMeter;
    size_t gross;
    void *big = memAllocBuf(70000, &gross);
    FREE *f = memFreeBufFunc(gross);
    EXPECT_EQ(f, (FREE *)xfree);
    // The level is back before the buffer is freed, because the lookup itself does the accounting.
    // It must therefore be made once for each large buffer, and the returned function must then be
    // used.
    EXPECT_EQ(HugeBufCountMeter.level, count.level);
    EXPECT_EQ(HugeBufVolumeMeter.level, volume.level);
    f(big);
    // This block came from xmalloc and was never counted, so the lookup takes the meters one
    // buffer and 3000 bytes below their starting level. That shows that any size without a class
    // is treated as a large buffer, even a small one.
    void *odd = xmalloc(3000);
    EXPECT_EQ(memFreeBufFunc(3000), (FREE *)xfree);
    EXPECT_EQ(HugeBufCountMeter.level, count.level - 1);
    EXPECT_EQ(HugeBufVolumeMeter.level, volume.level - 3000);
    xfree(odd);
    HugeBufCountMeter.level += 1; /* put the meters back for later tests */
    HugeBufVolumeMeter.level += 3000;
}

TEST_F(Registry, ReallocCopiesWhatFits)
{
    size_t gross = 0;
    unsigned char *b = (unsigned char *)memAllocBuf(2048, &gross);
    ASSERT_EQ(gross, 2048u);
    // The pattern runs from 1 to 251 and never gives 0, so copied bytes cannot be mistaken for the
    // zero fill. 251 does not divide the buffer size, so a shifted copy shows too.
    for (size_t i = 0; i < gross; i++)
        b[i] = (unsigned char)(i % 251 + 1);
    // Counted with b already held, so moving it to the 8K class gives one less here and one more
    // there.
    const int in2k = memInUse(MEM_2K_BUFFER), in8k = memInUse(MEM_8K_BUFFER);
    // gross goes in with the size of the old buffer and comes out with that of the new one: 5000
    // bytes take the 8K class.
    unsigned char *n = (unsigned char *)memReallocBuf(b, 5000, &gross);
    EXPECT_EQ(gross, 8192u);
    for (size_t i = 0; i < 2048; i++)
        ASSERT_EQ(n[i], (unsigned char)(i % 251 + 1)) << i;
    for (size_t i = 2048; i < 8192; i++)
        ASSERT_EQ(n[i], 0) << i;
    EXPECT_EQ(memInUse(MEM_2K_BUFFER), in2k - 1);
    EXPECT_EQ(memInUse(MEM_8K_BUFFER), in8k + 1);

    /* shrinking copies only the new net size */
    n[100] = 0xee;
    // The new buffer has room for 2048 bytes, yet only the 100 asked for are copied. The 0xee set
    // at index 100 is the first byte that must not arrive.
    unsigned char *s = (unsigned char *)memReallocBuf(n, 100, &gross);
    EXPECT_EQ(gross, 2048u);
    for (size_t i = 0; i < 100; i++)
        ASSERT_EQ(s[i], (unsigned char)(i % 251 + 1)) << i;
    EXPECT_EQ(s[100], 0);
    EXPECT_EQ(memInUse(MEM_8K_BUFFER), in8k);

    /* from nothing it only allocates; up into a large buffer */
    size_t g2 = 12345;
    void *fresh = memReallocBuf(nullptr, 10, &g2);
    // The 12345 that went in has no effect, as there is no old buffer to describe.
    EXPECT_EQ(g2, 2048u);
    memFreeBuf(g2, fresh);
    const mem_meter count = HugeBufCountMeter;
    unsigned char *h = (unsigned char *)memReallocBuf(s, 70000, &gross);
    EXPECT_EQ(gross, 70000u);
    EXPECT_EQ(HugeBufCountMeter.level, count.level + 1);
    // Byte 99 has carried its value, 100, through all three moves.
    EXPECT_EQ(h[99], (unsigned char)(99 % 251 + 1));
    memFreeBuf(gross, h);
    // in2k included the first buffer, and every 2K buffer taken since has gone back.
    EXPECT_EQ(memInUse(MEM_2K_BUFFER), in2k - 1);
}

TEST_F(Registry, MemReportTable)
{
    // Set before the pools are created, so the time of the high mark is known. The 7200 seconds
    // added later then show as 2.00 hours.
    tenvo_curtime = 1000000;
    MemPool *used = memPoolCreate("test used", 48);
    MemPool *unused = memPoolCreate("test never used", 48);
    void *a = memPoolAlloc(used), *b = memPoolAlloc(used);
    // Pools are off in this fixture, so the freed object is not kept idle: one object stays
    // allocated, with a high mark of two.
    memPoolFree(used, b);
    tenvo_curtime += 7200;

    const std::string text = memReportText();
    const std::vector<std::string> l = lines(text);
    ASSERT_GE(l.size(), 3u);
    EXPECT_EQ(l[0], "Current memory usage:");
    // lines() drops the line end, so it is put back to compare the heading exactly.
    EXPECT_EQ(l[1] + "\n", "Pool\t Obj Size\tAllocated\t\t\t\t\t In Use\t\t\t\t Idle\t\t\t Allocations Saved\t\t\t Hit Rate\t\n");
    EXPECT_EQ(l[2] + "\n", " \t (bytes)\t(#)\t (KB)\t high (KB)\t high (hrs)\t impact (%total)\t(#)\t (KB)\t high (KB)\t "
                           "portion (%alloc)\t(#)\t (KB)\t high (KB)\t(number)\t (%num)\t (%vol)\t(%num)\t(number)\n");

    /* alloc 1 (high 2), 2 hours since the mark, in use 1 of 1, nothing idle or saved, 2 allocations */
    const std::string line = lineStarting(text, "test used ");
    // The 48 bytes in use show as 1 KB, so small amounts are rounded up. The share of the total is
    // matched as any number, since it depends on the other pools.
    EXPECT_TRUE(std::regex_match(line, std::regex("test used           \t   48\t 1\t 1\t 1\t 2\\.00\t [0-9]+\t 1\t 1\t 1\t "
                                                  "100\t 0\t 0\t 0\t 0\t 0\\.00\t 0\\.00\t 0\\.00\t 2")))
        << line;
    // A pool without any allocation gets no line.
    EXPECT_EQ(text.find("test never used"), std::string::npos);
    const std::string total = lineStarting(text, "Total");
    EXPECT_EQ(total.rfind("Total               \t -   \t ", 0), 0u) << total;
    // As many tabs as in a pool's line, so the totals stand under the same columns.
    EXPECT_EQ(std::count(total.begin(), total.end(), '\t'), 18) << total;

    // The prefix alone is 29 characters, so a longer line means that a value follows it.
    EXPECT_EQ(lineStarting(text, "Cumulative allocated volume: ").size() > 29, true);
    EXPECT_TRUE(std::regex_match(lineStarting(text, "Current overhead: "),
                                 std::regex("Current overhead: [0-9]+ bytes \\([0-9]+\\.[0-9]{3}%\\)")));
    EXPECT_EQ(lineStarting(text, "Idle pool limit: "), "Idle pool limit: 0.00 MB");
    // Compared with the counters saved in memReportText; the live ones have moved on since, as the
    // report entry was released.
    EXPECT_EQ(lineStarting(text, "memPoolAlloc calls: "), "memPoolAlloc calls: " + std::to_string(report_alloc_calls));
    EXPECT_EQ(lineStarting(text, "memPoolFree calls: "), "memPoolFree calls: " + std::to_string(report_free_calls));
    /* the sections follow in order */
    const size_t pools_end = text.find("memPoolFree calls: ");
    const size_t strings = text.find("String Pool\t Impact\t\t\n \t (%strings)\t (%volume)\n");
    const size_t large = text.find("Large buffers: ");
    // npos is the largest value, so a missing earlier section fails these comparisons by itself.
    // Only the last one needs its own check.
    EXPECT_LT(pools_end, strings);
    EXPECT_LT(strings, large);
    EXPECT_NE(large, std::string::npos);

    // 3 << 20 is 3145728 bytes, printed as 3.00 MB.
    setLimit(1, 3 << 20);
    EXPECT_EQ(lineStarting(memReportText(), "Idle pool limit: "), "Idle pool limit: 3.00 MB");
    // The object still in use goes back before its pool is destroyed.
    memPoolFree(used, a);
    memPoolDestroy(used);
    memPoolDestroy(unused);
}

TEST_F(Registry, SavedAllocationsInTheReport)
{
#ifdef TENVO_POOLS_DIRECT
    GTEST_SKIP() << "pools keep nothing idle in this build";
#endif
    setLimit(1, 0);
    MemPool *p = memPoolCreate("test saved", 1024);
    // Leaves one idle object, even with a limit of 0. The next allocation takes it again, which is
    // the saving: one of two allocations, or 50.00 percent. Idle is then back to 0 with a high
    // mark of 1.
    memPoolFree(p, memPoolAlloc(p));
    void *a = memPoolAlloc(p);
    const std::string line = lineStarting(memReportText(), "test saved ");
    /* idle high 1 KB, one saved of two allocations */
    EXPECT_TRUE(std::regex_match(line, std::regex("test saved          \t 1024\t 1\t 1\t 1\t 0\\.00\t [0-9]+\t 1\t 1\t 1\t "
                                                  "100\t 0\t 0\t 1\t 1\t [0-9.]+\t [0-9.]+\t 50\\.00\t 2")))
        << line;
    memPoolFree(p, a);
    memPoolDestroy(p);
}

TEST_F(Registry, OverheadCountsPoolsNeverUsed)
{
    // Makes a full report and reads the number from its line; -1 remains if the line is missing or
    // has another form.
    auto overhead = []() {
        long v = -1;
        sscanf(lineStarting(memReportText(), "Current overhead: ").c_str(), "Current overhead: %ld", &v);
        return v;
    };
    const long before = overhead();
    // Read after the first report, so any growth caused by making that report is left out.
    const int capacity = Pools.capacity;
    MemPool *p = memPoolCreate("test overhead pool", 8); /* 18 characters */
    // Creating a pool may enlarge the array of pools, and the added slots count as overhead;
    // without growth this is 0.
    const long grown = (long)(Pools.capacity - capacity) * (long)sizeof(void *);
    // The new pool costs its own record, one pointer and its label, 18 characters plus the closing
    // zero = 19, although nothing was allocated from it.
    EXPECT_EQ(overhead() - before, (long)(sizeof(MemPool) + sizeof(MemPool *) + 19) + grown);
    memPoolDestroy(p);
}

TEST_F(Registry, StringImpactLines)
{
    if (StrCountMeter.level != 0)
        GTEST_SKIP() << "strings held by earlier tests";
    /*
     * A report is written into a store entry, whose reply brings the header
     * module and its (short) header names; those are all the strings held.
     */
    { ReportEntry warm; }
    // The entry made and released above has already brought in the header names, so this report
    // and the next start from the same strings.
    std::string text = memReportText();
    size_t at = text.find("String Pool\t");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(text.substr(at), "String Pool\t Impact\t\t\n \t (%strings)\t (%volume)\n"
                               "Short Strings       \t 100\t 100\n"
                               "Medium Strings      \t 0\t 0\n"
                               "Long Strings        \t 0\t 0\n"
                               "Other Strings       \t 0\t 0\n"
                               "\n" +
                                   lineStarting(text, "Large buffers: ") + "\n");
    /* Everything held so far is short; one more short and one 600-byte string. */
    const double n = (double)StrCountMeter.level, v = (double)StrVolumeMeter.level;
    size_t g1, g2;
    // The two allocations add 36 bytes, the gross size of the short pool, and 600 bytes outside
    // any pool. The totals become n + 2 strings and v + 636 bytes.
    void *s = memAllocString(10, &g1);
    void *o = memAllocString(600, &g2);
    ASSERT_EQ(g1, 36u);
    text = memReportText();
    at = text.find("String Pool\t");
    // Rebuilds a report row, with the name padded to 20 columns, so the expected shares can be
    // computed from what is held now.
    auto line = [](const char *name, int count, int volume) {
        char buf[128];
        snprintf(buf, sizeof(buf), "%-20s\t %d\t %d\n", name, count, volume);
        return std::string(buf);
    };
    // Cuts from the heading to the first blank line; the + 1 keeps the line end of the last row.
    EXPECT_EQ(text.substr(at, text.find("\n\n", at) - at + 1),
              "String Pool\t Impact\t\t\n \t (%strings)\t (%volume)\n" +
                  line("Short Strings", xpercentInt(n + 1, n + 2), xpercentInt(v + 36, v + 636)) +
                  line("Medium Strings", 0, 0) + line("Long Strings", 0, 0) +
                  line("Other Strings", xpercentInt(1, n + 2), xpercentInt(600, v + 636)));
    memFreeString(g1, s);
    memFreeString(g2, o);
}

TEST_F(Registry, MemActionIsRegistered)
{
    action_table *a = cachemgrFindAction("mem");
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->desc, "Memory Utilization");
    // The handler is the same memStats that the report tests call directly, so they cover this
    // action's output too.
    EXPECT_EQ(a->handler, memStats);
    EXPECT_EQ(a->flags.pw_req, 0u);
    EXPECT_EQ(a->flags.atomic, 1u);
}

TEST(RegistryDeathTest, BrokenCallsAreAssertions)
{
    memInit();
    // A death test matches what the dying child writes to stderr, so the debug module is set up
    // before the first broken call.
    _db_init(nullptr, "ALL,1");
    size_t gross;
    void *s = memAllocString(37, &gross);
    ASSERT_EQ(gross, 128u);
    // 100 leads to the 128-byte pool, the first large enough, but is not its exact size. This
    // catches a caller who passes the net size back.
    EXPECT_DEATH(memFreeString(100, s), "\"size == StrPoolsAttrs\\[i\\].obj_size\"");
    EXPECT_DEATH(memFreeString(0, s), "\"size && buf\"");
    EXPECT_DEATH(memFreeString(128, nullptr), "\"size && buf\"");
    EXPECT_DEATH((void)memAllocString(10, nullptr), "\"gross_size\"");
    EXPECT_DEATH(memDataInit(MEM_EVENT, nullptr, 8, 0), "\"name && size\"");
    EXPECT_DEATH((void)memAllocate(MEM_NONE), "assertion failed");
    // The refused calls ran in child processes, so the string is still held here and is freed with
    // its right size.
    memFreeString(gross, s);
}

TEST(RegistryDeathTest, AllocationFitsTheRecord)
{
    memInit();
    _db_init(nullptr, "ALL,1");
    // The typed form also compares the size of the record with that of the pool's objects; here
    // they agree.
    wordlist *w = memAllocate<wordlist>(MEM_WORDLIST);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->key, nullptr);
    memFree(w, MEM_WORDLIST);

    /* A pool made for a record of another size. */
    struct Wide {
        // Eight bytes more than the pool's record, so the sizes can never match by chance.
        char bytes[sizeof(wordlist) + 8];
    };
    EXPECT_DEATH((void)memAllocate<Wide>(MEM_WORDLIST),
                 "FATAL: memAllocate: wordlist holds " + std::to_string(sizeof(wordlist)) + "-byte objects, not " +
                     std::to_string(sizeof(Wide)));

    /* Records of modules not written yet, asked for by type or not. */
    const struct {
        mem_type t;
        const char *label;
    } unsized[] = {
        {MEM_ACL, "acl"}, {MEM_ACL_LIST, "acl_list"}, {MEM_CLIENT_INFO, "ClientInfo"},
        {MEM_FWD_SERVER, "FwdServer"}, {MEM_STORE_SWAP_LOG_DATA, "storeSwapLogData"},
    };
    // These pools exist and have labels but no object size. The typed request must give the same
    // message as the untyped one, so the missing size is reported ahead of any mismatch with Wide.
    for (const auto &u : unsized) {
        const std::string refused = std::string("FATAL: memAllocate: ") + u.label + ": its record has no size yet";
        EXPECT_DEATH((void)memAllocate(u.t), refused);
        EXPECT_DEATH((void)memAllocate<Wide>(u.t), refused);
    }
    /* An assertion returns while shutting down; the refusal must not. */
    EXPECT_EXIT(
        {
            shutting_down = 1;
            (void)memAllocate(MEM_ACL);
        },
        testing::ExitedWithCode(1), "memAllocate: acl: its record has no size yet");
    /* The module that brings the record gives its size, and then it fits. */
    EXPECT_EXIT(
        {
            memDataInit(MEM_ACL, "acl", sizeof(Wide), 0);
            Wide *x = memAllocate<Wide>(MEM_ACL);
            exit(x != nullptr && memInUse(MEM_ACL) == 1 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}
