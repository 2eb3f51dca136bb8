/* Shared set-up of the process-core tests: the descriptor table, the select
 * loop and the pools, and helpers for descriptors over socket pairs. */
#ifndef TENVO_TEST_CORE_FIXTURE_H
#define TENVO_TEST_CORE_FIXTURE_H

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

#include "cbdata.h"
#include "comm.h"
#include "comm_select.h"
#include "debug.h"
#include "disk.h"
#include "fd.h"
#include "globals.h"
#include "mem.h"
#include "tools.h"

/* The loop's two readiness calls. */
enum class Loop { Epoll, Select };

class CoreTest : public testing::Test
{
  protected:
    int cbdata_count = 0;

    /* The readiness call this test needs; none: the build's own choice. */
    virtual std::optional<Loop> loop() const { return std::nullopt; }

    void SetUp() override
    {
        _db_init(nullptr, "ALL,1");
        memInit();
        cbdataInit();
        comm_init();
        std::optional<Loop> want = loop();
        comm_select_use_select(want == Loop::Select);
        comm_select_init();
        getCurrentTime();
        shutting_down = 0;
        NHttpSockets = 0;
        theInIcpConnection = theOutIcpConnection = -1;
        cbdata_count = cbdataCount;
        if (want == Loop::Epoll && strcmp(comm_select_method(), "epoll") != 0)
            GTEST_SKIP() << "this build has no epoll loop";
    }

    void TearDown() override
    {
        int was = shutting_down;
        shutting_down = 0;
        for (int fd = 3; fd <= Biggest_FD; fd++) {
            fd_entry *F = &fd_table[fd];
            /* FD_UNKNOWN: the loop's own epoll set, closed with the loop. */
            if (!F->flags.open || F->type == FD_UNKNOWN)
                continue;
            if (F->type == FD_FILE) {
                F->read_handler = nullptr;
                F->write_handler = nullptr;
                F->flags.disk_write_busy = 0;
                file_close(fd);
            } else {
                comm_close(fd);
            }
        }
        shutting_down = was;
        comm_select_shutdown();
        fdFreeMemory();
        shutting_down = 0;
        NHttpSockets = 0;
        EXPECT_EQ(cbdataCount, cbdata_count) << "a callback-data hold was not given back";
    }

    /* A connected pair of non-blocking stream sockets, both registered. */
    static std::pair<int, int> socketPair(const char *note = "pair")
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        for (int fd : sv) {
            fd_open(fd, FD_SOCKET, note);
            commSetNonBlocking(fd);
        }
        return {sv[0], sv[1]};
    }

    /* A plain client socket connected to a loopback listener's port; -1 when the connect fails. */
    static int connectTo(unsigned short port)
    {
        int client = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_addr = local_addr;
        to.sin_port = htons(port);
        if (connect(client, (struct sockaddr *)&to, sizeof(to)) != 0) {
            close(client);
            return -1;
        }
        return client;
    }

    /* Fills fd's send buffer until the kernel takes no more. */
    static void fillSendBuffer(int fd)
    {
        static char junk[65536];
        while (write(fd, junk, sizeof(junk)) > 0)
            ;
        ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
        /* Smaller pieces until not one byte fits. */
        while (write(fd, junk, 1) > 0)
            ;
    }

    /* Makes the next pass check timeouts: a clock second no check has seen. */
    static void forceTimeoutCheck()
    {
        static time_t k = 0;
        getCurrentTime();
        tenvo_curtime += ++k;
    }
};

/*
 * A fixture whose tests run once on each readiness call: derive it from
 * OnBothLoops<Base>, write its tests with TEST_P and instantiate them with
 * RUN_ON_BOTH_LOOPS(fixture).
 */
template <class Base>
class OnBothLoops : public Base, public testing::WithParamInterface<Loop>
{
  protected:
    std::optional<Loop> loop() const override { return this->GetParam(); }
};

inline std::string
loopName(const testing::TestParamInfo<Loop> &info)
{
    return info.param == Loop::Epoll ? "epoll" : "select";
}

#define RUN_ON_BOTH_LOOPS(fixture) \
    INSTANTIATE_TEST_SUITE_P(Loop, fixture, testing::Values(Loop::Epoll, Loop::Select), loopName)

/* Callback data carrying a label. */
inline generic_cbdata *
newData(const char *label = "data")
{
    generic_cbdata *g = cbdataAlloc(generic_cbdata);
    g->data = const_cast<char *>(label);
    return g;
}

#endif
