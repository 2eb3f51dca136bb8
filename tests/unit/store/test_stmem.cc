/* Memory pages: appending, copying across page boundaries, freeing. */
#include <gtest/gtest.h>

#include <string>

#include "debug.h"
#include "mem.h"
#include "stmem.h"

namespace {

class Stmem : public testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        _db_init(nullptr, "ALL,1");
        memInit();
    }
    void TearDown() override { stmemFree(&list); }

    std::vector<int> lens() const
    {
        std::vector<int> v;
        for (mem_node *p = list.head; p; p = p->next)
            v.push_back(p->len);
        return v;
    }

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
    EXPECT_EQ(store_mem_size - size0, 3 * 4096);
    std::string b = pattern(3000, 10000);
    stmemAppend(&list, b.data(), 3000);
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
    ASSERT_EQ(stmemCopy(&list, 4090, buf, 20), 20);
    EXPECT_EQ(std::string(buf, 20), a.substr(4090, 20));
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
    EXPECT_EQ(stmemFreeDataUpto(&list, 5000), 4096);
    EXPECT_EQ(lens(), (std::vector<int>{4096, 1808}));
    char buf[10];
    ASSERT_EQ(stmemCopy(&list, 5000, buf, 10), 10);
    EXPECT_EQ(std::string(buf, 10), a.substr(5000, 10));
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

} // namespace
