/*
 * Exercises the cache manager's action table through registration, lookup by name, listing order
 * and the refusal of a duplicate. Two handlers that print different texts show which registration
 * is in force, and a ReportEntry collects what a handler prints. The log is sent to a temporary
 * file before the first registration, because the duplicate warning is looked for there at the
 * end.
 */
#include <cstdio>
#include <unistd.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

#include "cache_manager.h"
#include "debug.h"
#include "store.h"
#include "store_test_util.h"

static void
reportA(StoreEntry *e)
{
    storeAppendPrintf(e, "first handler\n");
}

static void
reportB(StoreEntry *e)
{
    storeAppendPrintf(e, "second handler\n");
}

TEST(CacheManager, RegistersInOrderAndRefusesDuplicates)
{
    char path[] = "/tmp/tenvo-mgr-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Only the unique name is needed from mkstemp, since _db_init is given the path and not the
    // descriptor.
    close(fd);
    _db_init(path, "ALL,1 16,3");

    cachemgrRegister("alpha", "First Report", reportA, 0, 1);
    cachemgrRegister("beta", "Second Report", reportB, 1, 0);
    // Description, handler and flags all differ from the first "alpha", so each check below would
    // notice a replaced entry.
    cachemgrRegister("alpha", "Again", reportB, 1, 0);

    action_table *a = cachemgrFindAction("alpha");
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->desc, "First Report") << "the first registration stands";
    EXPECT_EQ(a->handler, reportA);
    EXPECT_EQ(a->flags.pw_req, 0u);
    EXPECT_EQ(a->flags.atomic, 1u);
    action_table *b = cachemgrFindAction("beta");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->flags.pw_req, 1u);
    EXPECT_EQ(cachemgrFindAction("gamma"), nullptr);
    EXPECT_EQ(cachemgrFindAction("ALPHA"), nullptr) << "names compare exactly";

    /* registration order */
    int ia = -1, ib = -1, i = 0;
    // Only relative positions are compared, so other actions in the table do not disturb the
    // check.
    for (action_table *t = cachemgrActions(); t; t = t->next, i++) {
        if (t == a)
            ia = i;
        if (t == b)
            ib = i;
    }
    EXPECT_LT(ia, ib);

    /* the table keeps its own copies of the texts */
    char name[] = "delta";
    char desc[] = "Fourth";
    cachemgrRegister(name, desc, reportA, 0, 0);
    // Had the table kept the caller's pointers, the entry would now be named "Xelta" and the
    // lookup of "delta" would fail.
    name[0] = 'X';
    desc[0] = 'X';
    ASSERT_NE(cachemgrFindAction("delta"), nullptr);
    EXPECT_STREQ(cachemgrFindAction("delta")->desc, "Fourth");

    ReportEntry e;
    a->handler(e.get());
    EXPECT_EQ(e.text(), "first handler\n");

    _db_init(nullptr, "ALL,1");
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_NE(ss.str().find("| cachemgrRegister: Duplicate 'alpha'\n"), std::string::npos);
    unlink(path);
}
