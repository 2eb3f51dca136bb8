/*
 * Round trips through the IO loop with many idle descriptors registered:
 * what one pass costs as idle keep-alive connections pile up, for each
 * readiness call.  A round trip is one byte sent from one end of a socket
 * pair to the other and back, each leg delivered by a comm_select pass to
 * a read handler that answers and registers again.
 */
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "cbdata.h"
#include "comm.h"
#include "comm_select.h"
#include "debug.h"
#include "fd.h"
#include "globals.h"
#include "mem.h"
#include "tools.h"

namespace {

long echoes = 0;

void
idleHandler(int, void *)
{
}

/* Reads the byte and sends it back, then waits for the next one. */
void
echoHandler(int fd, void *)
{
    char c;
    if (read(fd, &c, 1) == 1 && write(fd, &c, 1) == 1)
        echoes++;
    commSetSelect(fd, COMM_SELECT_READ, echoHandler, nullptr, 0);
}

int
openPair(int sv[2], const char *note)
{
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return -1;
    for (int i = 0; i < 2; i++) {
        if (sv[i] >= Tenvo_MaxFD)
            return -1;
        fd_open(sv[i], FD_SOCKET, note);
        commSetNonBlocking(sv[i]);
    }
    return 0;
}

void
BM_RoundTrip(benchmark::State &state)
{
    const bool use_select = state.range(0) != 0;
    const int idle = (int)state.range(1);
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    rlim_t want = Tenvo_MaxFD;
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < want)
        want = rl.rlim_max;
    rl.rlim_cur = want;
    setrlimit(RLIMIT_NOFILE, &rl);

    echoes = 0;
    _db_init(nullptr, "ALL,0");
    memInit();
    cbdataInit();
    comm_init();
    comm_select_use_select(use_select ? 1 : 0);
    comm_select_init();
    getCurrentTime();
    state.SetLabel(comm_select_method());
    std::vector<int> fds;
    bool ok = true;
    for (int i = 0; i < idle / 2 && ok; i++) {
        int sv[2];
        ok = openPair(sv, "idle") == 0;
        if (ok) {
            fds.push_back(sv[0]);
            fds.push_back(sv[1]);
            commSetSelect(sv[0], COMM_SELECT_READ, idleHandler, nullptr, 0);
            commSetSelect(sv[1], COMM_SELECT_READ, idleHandler, nullptr, 0);
        }
    }
    int pair[2];
    ok = ok && openPair(pair, "active") == 0;
    if (!ok) {
        state.SkipWithError("not enough descriptors");
    } else {
        fds.push_back(pair[0]);
        fds.push_back(pair[1]);
        commSetSelect(pair[0], COMM_SELECT_READ, echoHandler, nullptr, 0);
        commSetSelect(pair[1], COMM_SELECT_READ, echoHandler, nullptr, 0);
        char c = 'x';
        if (write(pair[0], &c, 1) != 1)
            state.SkipWithError("write failed");
        /* The byte goes back and forth: two passes are one round trip. */
        for (auto _ : state) {
            comm_select(1000);
            comm_select(1000);
        }
        state.SetItemsProcessed(state.iterations());
        /* 2 when every pass delivered its leg. */
        state.counters["legs"] = state.iterations() ? (double)echoes / (double)state.iterations() : 0;
    }
    for (int fd : fds)
        comm_close(fd);
    comm_select_shutdown();
    fdFreeMemory();
}

} // namespace

/* select first, then epoll, for each number of idle descriptors. */
BENCHMARK(BM_RoundTrip)
    ->ArgNames({"select", "idle"})
    ->ArgsProduct({{1, 0}, {10, 1000, 4000, 8000}})
    ->Unit(benchmark::kMicrosecond);
