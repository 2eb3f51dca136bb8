/*
 * Descriptor operations asked for a number outside the descriptor table
 * while shutting down: each reports and returns without indexing the table.
 */
#include "shutdown_cases.h"

#include "core_fixture.h"

namespace {

// Each entry holds a source file, the text of a condition in it, and a call that breaks this
// condition. The call returns true when the state afterwards is as it should be.
const ShutdownCase CoreCases[] = {
    {"comm.cc", "fd >= 0 && fd < Tenvo_MaxFD",
     [] {
         // Both edges are tried: -1 lies just below the table, and Tenvo_MaxFD is the first number
         // past its end.
         commSetSelect(-1, COMM_SELECT_READ, nullptr, nullptr, 0);
         commSetSelect(Tenvo_MaxFD, COMM_SELECT_WRITE, nullptr, nullptr, 0);
         return true;
     }},
    {"comm.cc", "fd >= 0", [] { return commSetTimeout(-1, 30, nullptr, nullptr) == 0; }},
    {"comm.cc", "fd < Tenvo_MaxFD", [] { return commSetTimeout(Tenvo_MaxFD, 30, nullptr, nullptr) == 0; }},
    {"comm_select.cc", "fd >= 0 && fd < Tenvo_MaxFD",
     [] {
         commSetEvents(-1, 1, 1);
         commSetEvents(Tenvo_MaxFD + 64, 1, 1);
         return true;
     }},
    {"comm_select.cc", "fd >= 0", [] { commDeferFD(-(1 << 24)); return true; }},
    {"comm_select.cc", "fd >= 0", [] { commResumeFD(-(1 << 24)); return true; }},
    {"disk.cc", "fd >= 0", [] { file_close(-1); return true; }},
    {"disk.cc", "fd >= 0", [] { file_write(-1, 0, "x", 1, nullptr, nullptr, nullptr); return true; }},
    {"fd.cc", "fd >= 0 && fd < Tenvo_MaxFD", [] { fd_close(-1); fd_close(Tenvo_MaxFD); return true; }},
    {"fd.cc", "fd >= 0", [] { fd_open(-1, FD_SOCKET, "nowhere"); return Biggest_FD < Tenvo_MaxFD; }},
    {"fd.cc", "fd < Tenvo_MaxFD",
     [] {
         // Biggest_FD must stay below the table size, since code that walks the descriptors up to
         // it would otherwise leave the table.
         fd_open(Tenvo_MaxFD, FD_SOCKET, "past the table");
         return Biggest_FD < Tenvo_MaxFD;
     }},
};

class CoreShutdownTest : public CoreTest, public testing::WithParamInterface<ShutdownCase>
{
};

TEST_P(CoreShutdownTest, ReportsAndReturnsWhileShuttingDown)
{
    expectSurvivesShutdown(GetParam());
    // The flag must be back at 0, or later tests in this process would run as if shutting down.
    EXPECT_EQ(shutting_down, 0);
}

INSTANTIATE_TEST_SUITE_P(GuardedSites, CoreShutdownTest, testing::ValuesIn(CoreCases));

} // namespace
