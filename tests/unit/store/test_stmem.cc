/* Memory pages: appending, copying across page boundaries, freeing. */
#include <gtest/gtest.h>

#include <string>

#include "debug.h"
#include "mem.h"
#include "stmem.h"

namespace {

// Each test appends a known letter pattern to the fixture's page list, then compares page lengths,
// copied bytes and the pool's in-use count with values worked out from 4096-byte pages. The list
// is fresh for each test, but store_mem_size and the pool counts belong to the whole process, so
// tests take a reading first and check the difference.
class Stmem : public testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        _db_init(nullptr, "ALL,1");
        memInit();
    }
    // Also runs after a test that has freed the list itself, so stmemFree must accept a list it
    // has already emptied.
    void TearDown() override { stmemFree(&list); }

    std::vector<int> lens() const
    {
        std::vector<int> v;
        for (mem_node *p = list.head; p; p = p->next)
            v.push_back(p->len);
        return v;
    }

    // Passing the length of an earlier piece as from carries the alphabet on across two appends.
    // As 4096 is not a multiple of 26, the second page starts with 'o' rather than 'a', so bytes
    // taken from the wrong page show up.
    std::string pattern(int n, int from = 0)
    {
        std::string s((size_t)n, '\0');
        for (int i = 0; i < n; i++)
            s[(size_t)i] = (char)('a' + (from + i) % 26);
        return s;
    }

    mem_node_list list{};
};

TEST_F(Stmem, AppendFillsTheTailThenAddsPages)
{
    const int64_t size0 = store_mem_size;
    std::string a = pattern(10000);
    stmemAppend(&list, a.data(), 10000);
    EXPECT_EQ(lens(), (std::vector<int>{4096, 4096, 1808}));
    // Memory is counted in whole pages: 10000 bytes cost 12288.
    EXPECT_EQ(store_mem_size - size0, 3 * 4096);
    std::string b = pattern(3000, 10000);
    stmemAppend(&list, b.data(), 3000);
    // The tail had 4096 - 1808 = 2288 bytes free, so 712 of the 3000 spill into a new page.
    EXPECT_EQ(lens(), (std::vector<int>{4096, 4096, 4096, 712}));
    char buf[13000];
    ASSERT_EQ(stmemCopy(&list, 0, buf, sizeof(buf)), 13000);
    EXPECT_EQ(std::string(buf, 13000), a + b);
}

TEST_F(Stmem, CopyAtAndAcrossPageBoundaries)
{
    std::string a = pattern(10000);
    stmemAppend(&list, a.data(), 10000);
    char buf[100];
    ASSERT_EQ(stmemCopy(&list, 4096, buf, 10), 10);
    EXPECT_EQ(std::string(buf, 10), a.substr(4096, 10));
    // Six bytes come from the first page and fourteen from the second.
    ASSERT_EQ(stmemCopy(&list, 4090, buf, 20), 20);
    EXPECT_EQ(std::string(buf, 20), a.substr(4090, 20));
    // Only 10 bytes lie past 9990, so the copy is short.
    EXPECT_EQ(stmemCopy(&list, 9990, buf, 100), 10);
    EXPECT_EQ(stmemCopy(&list, 10000, buf, 100), 0);
    EXPECT_EQ(stmemCopy(&list, 20000, buf, 100), 0);
    mem_node_list empty{};
    EXPECT_EQ(stmemCopy(&empty, 0, buf, 10), 0);
}

TEST_F(Stmem, FreeUptoFreesWholePagesButNeverTheTail)
{
    std::string a = pattern(10000);
    stmemAppend(&list, a.data(), 10000);
    // Offset 5000 lies inside the second page, so only the first can go.
    EXPECT_EQ(stmemFreeDataUpto(&list, 5000), 4096);
    EXPECT_EQ(lens(), (std::vector<int>{4096, 1808}));
    char buf[10];
    // Offsets still count from the start of the object, not from the first page left.
    ASSERT_EQ(stmemCopy(&list, 5000, buf, 10), 10);
    EXPECT_EQ(std::string(buf, 10), a.substr(5000, 10));
    // The result is the offset where the list now starts, not the bytes freed: this call drops one
    // page yet returns 8192.
    EXPECT_EQ(stmemFreeDataUpto(&list, 50000), 8192);
    EXPECT_EQ(lens(), (std::vector<int>{1808}));
}

TEST_F(Stmem, AnExtraHolderKeepsAPageAliveAfterTheList)
{
    std::string a = pattern(5000);
    stmemAppend(&list, a.data(), 5000);
    mem_node *first = stmemNodeGet(list.head);
    const int inuse = memInUse(MEM_MEM_NODE);
    stmemFreeDataUpto(&list, 4096);
    EXPECT_EQ(memInUse(MEM_MEM_NODE), inuse);  /* still held by the write */
    EXPECT_EQ(std::string(first->data, 10), a.substr(0, 10));
    stmemNodeFree(first);
    EXPECT_EQ(memInUse(MEM_MEM_NODE), inuse - 1);
}

TEST_F(Stmem, HeldPagesPointAtTheBytesFromAnOffset)
{
    std::string a = pattern(10000);
    stmemAppend(&list, a.data(), 10000);
    stmemFreeDataUpto(&list, 4096);   /* the list now starts at 4096 */
    struct Case {
        int64_t offset, size;
        int max;
        int pages;          /* pages held */
        int64_t from, len;  /* the bytes they point at */
    } cases[] = {
        {4096, 5904, 8, 2, 4096, 5904},   /* from the list's first byte to its end */
        {5000, 100, 8, 1, 5000, 100},     /* inside one page */
        {8191, 2, 8, 2, 8191, 2},         /* across a page boundary */
        {8192, 5000, 8, 1, 8192, 1808},   /* asked past the end: what there is */
        {4100, 9000, 1, 1, 4100, 4092},   /* at most max pages */
        {4095, 10, 8, 0, 0, 0},           /* below what the list holds */
        {10000, 10, 8, 0, 0, 0},          /* at its end */
        {5000, 0, 8, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " size " << c.size << " max " << c.max);
        const int inuse = memInUse(MEM_MEM_NODE);
        mem_node *nodes[8];
        struct iovec iov[8];
        const int n = stmemHoldPages(&list, c.offset, c.size, nodes, iov, c.max);
        // Stops here on a mismatch, since the loops below read only entries that were filled in.
        ASSERT_EQ(n, c.pages);
        std::string got;
        for (int i = 0; i < n; i++)
            got.append(static_cast<const char *>(iov[i].iov_base), iov[i].iov_len);
        EXPECT_EQ(got, a.substr((size_t)c.from, (size_t)c.len));
        for (int i = 0; i < n; i++)
            stmemNodeFree(nodes[i]);
        EXPECT_EQ(memInUse(MEM_MEM_NODE), inuse) << "the list still holds its pages";
    }
    /* held pages outlive the list and go with their last holder */
    const int inuse = memInUse(MEM_MEM_NODE);
    mem_node *nodes[8];
    struct iovec iov[8];
    ASSERT_EQ(stmemHoldPages(&list, 4096, 5904, nodes, iov, 8), 2);
    stmemFree(&list);
    // The list's own holds are gone, but one hold per page remains, so the count has not moved.
    EXPECT_EQ(memInUse(MEM_MEM_NODE), inuse);
    EXPECT_EQ(std::string(static_cast<const char *>(iov[1].iov_base), 10), a.substr(8192, 10));
    stmemNodeFree(nodes[0]);
    stmemNodeFree(nodes[1]);
    EXPECT_EQ(memInUse(MEM_MEM_NODE), inuse - 2);
}

} // namespace
