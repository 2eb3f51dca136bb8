/*
 * Checks that a Packer passes writes on unchanged to either sink, a MemBuf or a store entry. One
 * fixed sequence of appends and printfs is replayed through callbacks, and the collected bytes are
 * compared with direct MemBuf calls or with a string built by snprintf. A packer has to be bound
 * to its sink before the first write; the remaining tests cover its cleared and unbound states.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "MemBuf.h"
#include "Packer.h"
#include "mem.h"
#include "store.h"
#include "store_test_util.h"

extern int opt_debug_stderr;

namespace {

class PackerTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        memInit();
        opt_debug_stderr = 0;
    }
    void TearDown() override { opt_debug_stderr = -1; }
};

/* The same sequence of writes, direct and through a packer. */
template <class APPEND, class PRINTF>
void
writeSequence(APPEND append, PRINTF print)
{
    const std::string big(5000, 'B');
    append("GET ", 4);
    print("%s %d.%d\r\n", "/index.html", 1, 0);
    // The explicit count of 3 carries the embedded NUL and the 'b' after it; code that relied on
    // strlen would send only "a".
    append("a\0b", 3);
    print("X-Big: %s\r\n", big.c_str());
    // The integer needs more than 32 bits, so an argument read at the wrong width would change the
    // text. The whole sequence is 21 + 3 + 5009 + 16 = 5049 bytes.
    print("%ld;%.3f", 9876543210L, 0.125);
}

TEST_F(PackerTest, MemBufSinkGivesTheSameBytesAsDirectCalls)
{
    MemBuf direct = MemBufNull;
    MemBuf packed = MemBufNull;
    memBufDefInit(&direct);
    memBufDefInit(&packed);
    writeSequence([&](const char *b, int n) { memBufAppend(&direct, b, n); },
        [&](const char *fmt, auto... a) { memBufPrintf(&direct, fmt, a...); });
    Packer p;
    packerToMemInit(&p, &packed);
    EXPECT_EQ(p.real_handle, &packed);
    writeSequence([&](const char *b, int n) { packerAppend(&p, b, n); },
        [&](const char *fmt, auto... a) { packerPrintf(&p, fmt, a...); });
    // Cleaning only unbinds the packer: the buffer stays with the test, which still reads it below
    // and frees it itself.
    packerClean(&p);
    EXPECT_EQ(packed.size, direct.size);
    // Equal capacity means the buffer also grew the same way, not just to the same content.
    EXPECT_EQ(packed.capacity, direct.capacity);
    EXPECT_EQ(std::string(packed.buf, (size_t)packed.size), std::string(direct.buf, (size_t)direct.size));
    EXPECT_EQ(packed.buf[packed.size], '\0');
    memBufClean(&direct);
    memBufClean(&packed);
}

TEST_F(PackerTest, StoreSinkCollectsTheSameBytes)
{
    MemBuf mb = MemBufNull;
    memBufDefInit(&mb);
    Packer pm;
    packerToMemInit(&pm, &mb);
    ReportEntry e;
    Packer ps;
    packerToStoreInit(&ps, e.get());
    EXPECT_EQ(ps.real_handle, e.get());
    /* a printf longer than the store's line buffer arrives whole, as in memory */
    std::string expect;
    writeSequence(
        [&](const char *b, int n) {
            packerAppend(&pm, b, n);
            packerAppend(&ps, b, n);
            expect.append(b, (size_t)n);
        },
        [&](const char *fmt, auto... a) {
            packerPrintf(&pm, fmt, a...);
            packerPrintf(&ps, fmt, a...);
            // Room for the longest single printf, 5009 bytes, so n is never more than what was
            // written.
            std::string one(8192, '\0');
            int n = snprintf(one.data(), one.size(), fmt, a...);
            expect.append(one.data(), (size_t)n);
        });
    EXPECT_EQ(e.text(), expect);
    EXPECT_EQ(expect.size(), (size_t)mb.size);
    EXPECT_EQ(e.text(), std::string(mb.buf, (size_t)mb.size));
    memBufClean(&mb);
}

TEST_F(PackerTest, CleanClearsEveryField)
{
    MemBuf mb = MemBufNull;
    memBufDefInit(&mb);
    Packer p;
    packerToMemInit(&p, &mb);
    packerClean(&p);
    EXPECT_EQ(p.append, nullptr);
    EXPECT_EQ(p.packer_vprintf, nullptr);
    EXPECT_EQ(p.real_handle, nullptr);
    memBufClean(&mb);
}

using PackerDeathTest = PackerTest;

TEST_F(PackerDeathTest, UnboundOrMissingArguments)
{
    // Value-initialised, so its pointers are null and the assertions fire.
    Packer p{};
    EXPECT_DEATH(packerAppend(&p, "x", 1), "p->real_handle && p->append");
    EXPECT_DEATH(packerPrintf(&p, "x"), "p->real_handle && p->packer_vprintf");
    EXPECT_DEATH(packerToMemInit(&p, nullptr), "p && mb");
    EXPECT_DEATH(packerToStoreInit(&p, nullptr), "p && e");
}

} // namespace
