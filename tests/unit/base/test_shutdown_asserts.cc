/*
 * Buffers, callback data and the small tools asked to work on a missing or
 * foreign record while shutting down: each reports and returns, touching
 * nothing.
 */
#include "shutdown_cases.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "MemBuf.h"
#include "access_log.h"
#include "cache_cf.h"
#include "cbdata.h"
#include "mem.h"
#include "tools.h"

namespace {

/*
 * Memory laid out like a callback-data object: the hidden header (valid,
 * locks, type, cookie), rounded up to the strictest alignment, then the user
 * part.  Set `cookie` to make it pass the cookie check.
 */
struct FakeCbdata {
    static constexpr size_t header = (16 + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
                                     alignof(std::max_align_t);
    alignas(std::max_align_t) unsigned char raw[header + 32] = {};
    void *user() { return raw + header; }
    int32_t valid() const { return field(0); }
    int32_t locks() const { return field(1); }
    void set(int32_t valid, int32_t locks, bool cookie)
    {
        int32_t v[3] = {valid, locks, 1};
        std::memcpy(raw, v, sizeof(v));
        const uint32_t y = cookie ? (uint32_t)((uintptr_t)user() ^ (uintptr_t)0xdeadbeefU) : 0;
        std::memcpy(raw + 12, &y, sizeof(y));
    }
    int32_t field(int i) const
    {
        int32_t v;
        std::memcpy(&v, raw + 4 * i, sizeof(v));
        return v;
    }
};

const ShutdownCase BaseCases[] = {
    /* a buffer's free function */
    {"MemBuf.cc", "mb", [] { return memBufFreeFunc(nullptr) == nullptr; }},
    {"MemBuf.cc", "mb->buf", [] { MemBuf mb = MemBufNull; return memBufFreeFunc(&mb) == nullptr && !mb.stolen; }},
    {"MemBuf.cc", "!mb->stolen",
     [] {
         MemBuf mb;
         memBufDefInit(&mb);
         mb.stolen = 1; /* handed over already: a second free function would free it twice */
         const bool ok = memBufFreeFunc(&mb) == nullptr && mb.stolen == 1;
         mb.stolen = 0;
         memBufClean(&mb);
         return ok;
     }},

    /* callback data */
    {"cbdata.cc", "type > 0",
     [] {
         const int types = cbdata_types;
         cbdataInitType(-(1 << 24), "Negative", 32, nullptr); /* would write far before the table */
         return cbdata_types == types;
     }},
    {"cbdata.cc", "type > 0 && type < cbdata_types", [] { return cbdataInternalAlloc(cbdata_types + 5) == nullptr; }},
    {"cbdata.cc", "pool != nullptr",
     [] {
         /* registering past the end leaves a slot without a pool */
         const int gap = cbdata_types;
         cbdataInitType(gap + 1, "AfterGap", 32, nullptr);
         return cbdataInternalAlloc(gap) == nullptr;
     }},
    {"cbdata.cc", "c->y == CBDATA_COOKIE(p)",
     [] {
         FakeCbdata f;
         f.set(1, 0, false);
         return cbdataInternalFree(f.user()) == nullptr && f.valid() == 1;
     }},
    {"cbdata.cc", "c->y == CBDATA_COOKIE(p)",
     [] {
         FakeCbdata f;
         f.set(1, 0, false);
         cbdataLock(f.user());
         return f.locks() == 0;
     }},
    {"cbdata.cc", "c->y == CBDATA_COOKIE(p)",
     [] {
         FakeCbdata f;
         f.set(1, 1, false);
         cbdataUnlock(f.user());
         return f.locks() == 1;
     }},
    {"cbdata.cc", "c->valid",
     [] {
         FakeCbdata f;
         f.set(0, 0, true); /* freed already: a second free would release it again */
         return cbdataInternalFree(f.user()) == nullptr && f.valid() == 0 && f.locks() == 0;
     }},
    {"cbdata.cc", "c->locks || c->valid",
     [] {
         FakeCbdata f;
         f.set(0, 0, true); /* released: nothing may lock it */
         cbdataLock(f.user());
         return f.locks() == 0;
     }},
    {"cbdata.cc", "c->locks > 0",
     [] {
         FakeCbdata f;
         f.set(1, 0, true);
         cbdataUnlock(f.user()); /* would take the count below zero */
         return f.locks() == 0 && f.valid() == 1;
     }},
    {"cbdata.cc", "p", [] { return cbdataLocked(nullptr) == 0; }},

    /* tools */
    {"tools.cc", "label && obj && pm", [] { debugObj(0, 0, "nothing: ", nullptr, nullptr); return true; }},
    {"access_log.cc", "hier != NULL", [] { hierarchyNote(nullptr, HIER_NONE, "host"); return true; }},
    {"cache_cf.cc", "path != nullptr", [] { requirePathnameExists("unlinkd_program", nullptr); return true; }},
};

class BaseShutdownTest : public testing::TestWithParam<ShutdownCase>
{
  protected:
    void SetUp() override
    {
        memInit();
        cbdataInit();
    }
};

TEST_P(BaseShutdownTest, ReportsAndReturnsWhileShuttingDown)
{
    expectSurvivesShutdown(GetParam());
    EXPECT_EQ(shutting_down, 0);
}

INSTANTIATE_TEST_SUITE_P(GuardedSites, BaseShutdownTest, testing::ValuesIn(BaseCases));

} // namespace
