/*
 * Drives commConnectStart and comm_connect_addr over loopback sockets, with name lookups answered
 * from an in-memory table. A test fills zone, opens a descriptor and starts a connect; run() then
 * turns the loop, answering queued lookups, polling descriptors and firing due events until
 * connectDone has stored a result in outcome. Checks then compare outcome, fd_table and the
 * connect counter in statCounter. The tables and counters are globals shared by the tests, so
 * SetUp resets them, and a test that connects repeatedly resets outcome itself.
 */
#include <arpa/inet.h>
#include <map>
#include <netinet/in.h>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "event.h"
#include "ipcache.h"
#include "stat.h"

namespace {

/* The resolver stand-in: names with their addresses; lookups wait until
 * the loop below answers them. */
std::map<std::string, std::vector<std::string>> zone;
struct PendingLookup {
    std::string name;
    IDNSCB *callback;
    void *data;
};
std::vector<PendingLookup> lookups;
bool answer_lookups = true;

void
fakeLookup(const char *name, IDNSCB *callback, void *data)
{
    lookups.push_back({name, callback, data});
}

void
answerLookups()
{
    std::vector<PendingLookup> now;
    // The queue is emptied before any callback runs, because a lookup queued from inside a
    // callback would otherwise grow the vector being iterated. Such a lookup waits for the next
    // call.
    now.swap(lookups);
    for (const PendingLookup &l : now) {
        auto it = zone.find(l.name);
        if (it == zone.end()) {
            l.callback(l.data, nullptr, -3, "Name Error: The domain name does not exist");
            continue;
        }
        std::vector<rfc1035_rr> rrs(it->second.size());
        // Each rdata below points into addrs, so it gets its full size up front and never
        // reallocates. Both vectors die at the end of the iteration, so the records are valid only
        // during the callback.
        std::vector<struct in_addr> addrs(it->second.size());
        for (size_t k = 0; k < rrs.size(); k++) {
            inet_aton(it->second[k].c_str(), &addrs[k]);
            rfc1035_rr &rr = rrs[k];
            memset(&rr, 0, sizeof(rr));
            xstrncpy(rr.name, l.name.c_str(), sizeof(rr.name));
            rr.type = RFC1035_TYPE_A;
            rr._class = RFC1035_CLASS_IN;
            rr.ttl = 300;
            rr.rdlength = 4;
            rr.rdata = reinterpret_cast<char *>(&addrs[k]);
        }
        l.callback(l.data, rrs.data(), (int)rrs.size(), nullptr);
    }
}

// run() stops as soon as calls is nonzero. It is a count rather than a flag so that a repeated
// callback within one turn shows.
struct Outcome {
    int calls = 0;
    int fd = -1;
    int status = 99;
    std::string error;
};
Outcome outcome;

void
connectDone(int fd, int status, void *)
{
    outcome.calls++;
    outcome.fd = fd;
    outcome.status = status;
    // The message is copied now, as the global may change later. A null pointer becomes an empty
    // string, since a std::string must not be assigned from null.
    outcome.error = status == COMM_ERR_DNS && dns_error_message ? dns_error_message : "";
}

int closes = 0;
void
countClose(int, void *)
{
    closes++;
}

// inet_ntoa reuses one static buffer, so the text is returned as a copy.
std::string
addrText(struct in_addr a)
{
    return inet_ntoa(a);
}

class ConnectTest : public OnBothLoops<CoreTest>
{
  protected:
    std::vector<int> listeners;
    std::vector<generic_cbdata *> datas;
    std::pair<int, int> idle;

    void SetUp() override
    {
        CoreTest::SetUp();
        eventInit();
        Config.ipcache_size = 1024;
        Config.ipcache_low = 90;
        Config.ipcache_high = 95;
        Config.positive_dns_ttl = 6 * 3600;
        Config.negative_dns_ttl = 60;
        Config.connect_timeout = 60;
        Config.maximum_single_addr_tries = 1;
        Config.balance_on_multiple_ip = 0;
        Config.test_reachability = 0;
        opt_dns_tests = 0;
        ipcache_init();
        // Installed after ipcache_init so that nothing done there can replace it.
        ipcacheLookupFunc = fakeLookup;
        zone.clear();
        lookups.clear();
        answer_lookups = true;
        outcome = Outcome();
        closes = 0;
        /* The loop waits on at least this while only events are due. */
        idle = socketPair("idle");
        commSetSelect(idle.first, COMM_SELECT_READ, countClose, nullptr, 0);
    }

    void TearDown() override
    {
        // Callback data is released only here, so it outlives every connect a test has started.
        for (generic_cbdata *d : datas)
            cbdataFree(d);
        CoreTest::TearDown();
        // These come from plain socket(), not comm_open, so they are closed directly.
        for (int fd : listeners)
            close(fd);
        /* Reconnect events of a test hold nothing once their state is gone. */
        for (int i = 0; i < 5; i++) {
            getCurrentTime();
            eventRun();
        }
        eventFreeMemory();
        ipcacheFreeMemory();
        lookups.clear();
    }

    /* A listener on addr; answers its port. */
    unsigned short listenOn(const char *addr, unsigned short port = 0)
    {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sa;
        memset(&sa, 0, sizeof(sa));
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        inet_aton(addr, &sa.sin_addr);
        int on = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        EXPECT_EQ(bind(s, (struct sockaddr *)&sa, sizeof(sa)), 0) << addr;
        EXPECT_EQ(listen(s, 8), 0);
        socklen_t sl = sizeof(sa);
        // With port 0 the kernel picks the port at bind, and only getsockname tells which. Passing
        // a port instead puts a second address on the same number, as the balancing test does.
        getsockname(s, (struct sockaddr *)&sa, &sl);
        listeners.push_back(s);
        return ntohs(sa.sin_port);
    }

    /* A port nobody listens on at any loopback address. */
    unsigned short unusedPort()
    {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sa;
        memset(&sa, 0, sizeof(sa));
        sa.sin_family = AF_INET;
        // Binding the wildcard address makes the kernel choose a port that is free on every local
        // address, so connects to any 127.0.0.x are refused once the socket is closed.
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        bind(s, (struct sockaddr *)&sa, sizeof(sa));
        socklen_t sl = sizeof(sa);
        getsockname(s, (struct sockaddr *)&sa, &sl);
        close(s);
        return ntohs(sa.sin_port);
    }

    int openSocket(const char *bind_to = nullptr)
    {
        struct in_addr a = no_addr;
        if (bind_to)
            inet_aton(bind_to, &a);
        int fd = comm_open(SOCK_STREAM, 0, a, 0, COMM_NONBLOCKING, "outgoing");
        EXPECT_GE(fd, 0);
        return fd;
    }

    // The data stays valid until TearDown, so in the closing tests a callback that stays away
    // cannot be put down to freed data.
    void *data()
    {
        generic_cbdata *d = newData("caller");
        datas.push_back(d);
        return d;
    }

    bool run(int msec = 5000)
    {
        // The limit is counted in turns, not measured: 5000 gives 500 turns of at most 10 ms
        // polling each. If outcome already holds a call, no turn is made.
        for (int i = 0; i < msec / 10 && outcome.calls == 0; i++) {
            if (answer_lookups)
                answerLookups();
            comm_select(10);
            // The clock is refreshed after the wait so that eventRun judges due events by the
            // present time.
            getCurrentTime();
            eventRun();
        }
        return outcome.calls > 0;
    }
};

TEST_P(ConnectTest, FailedAddressesAreSkippedOnTheSameDescriptor)
{
    // Only the last of the three addresses has a listener, so two refusals come before the
    // success, which makes three connects.
    unsigned short port = listenOn("127.0.0.13");
    zone["three.test"] = {"127.0.0.11", "127.0.0.12", "127.0.0.13"};
    int fd = openSocket("127.0.0.5");
    comm_add_close_handler(fd, countClose, data());
    int connects = statCounter.syscalls.sock.connects;
    commConnectStart(fd, "three.test", port, connectDone, data());
    ASSERT_TRUE(run());
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.status, COMM_OK);
    EXPECT_EQ(outcome.fd, fd);
    EXPECT_EQ(statCounter.syscalls.sock.connects - connects, 3);
    fd_entry *F = &fd_table[fd];
    EXPECT_STREQ(F->ipaddr, "127.0.0.13");
    EXPECT_EQ(F->remote_port, port);
    /* The renewed socket kept the record and the settings of the old one. */
    EXPECT_STREQ(F->desc, "outgoing");
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    struct sockaddr_in me;
    socklen_t sl = sizeof(me);
    ASSERT_EQ(getsockname(fd, (struct sockaddr *)&me, &sl), 0);
    EXPECT_EQ(addrText(me.sin_addr), "127.0.0.5");
    /* The two that failed carry bad marks; the cursor sits on the good one. */
    const ipcache_addrs *ia = ipcache_gethostbyname("three.test", 0);
    ASSERT_NE(ia, nullptr);
    EXPECT_EQ(ia->badcount, 2);
    EXPECT_EQ(addrText(ia->in_addrs[ia->cur]), "127.0.0.13");
    comm_close(fd);
    // The handler was added before the first attempt. A count of one shows that it survived both
    // socket renewals and did not fire during them.
    EXPECT_EQ(closes, 1);
}

TEST_P(ConnectTest, SingleAddressIsTriedAsOftenAsAllowed)
{
    unsigned short port = unusedPort();
    for (int tries : {1, 3}) {
        SCOPED_TRACE(tries);
        outcome = Outcome();
        Config.maximum_single_addr_tries = tries;
        int fd = openSocket();
        int connects = statCounter.syscalls.sock.connects;
        getCurrentTime();
        double start = current_dtime;
        // The address is not in zone, so a trip through fakeLookup would end in COMM_ERR_DNS
        // instead of the status expected below.
        commConnectStart(fd, "127.0.0.11", port, connectDone, data());
        ASSERT_TRUE(run());
        EXPECT_EQ(outcome.status, COMM_ERR_CONNECT);
        EXPECT_EQ(outcome.fd, fd);
        EXPECT_EQ(statCounter.syscalls.sock.connects - connects, tries);
        /* 0.05 seconds between attempts to a host with one address. */
        EXPECT_GE(current_dtime - start, 0.05 * (tries - 1) - 0.005);
        comm_close(fd);
    }
}

TEST_P(ConnectTest, SeveralAddressesGetAboutOneAttemptEach)
{
    unsigned short port = unusedPort();
    zone["two.test"] = {"127.0.0.11", "127.0.0.12"};
    Config.maximum_single_addr_tries = 10; /* read only for single addresses */
    int fd = openSocket();
    int connects = statCounter.syscalls.sock.connects;
    commConnectStart(fd, "two.test", port, connectDone, data());
    ASSERT_TRUE(run());
    EXPECT_EQ(outcome.status, COMM_ERR_CONNECT);
    // Two addresses give three attempts, one more than their number; the limit of ten would show
    // as a larger count.
    EXPECT_EQ(statCounter.syscalls.sock.connects - connects, 3);
}

TEST_P(ConnectTest, NamesThatDoNotResolveEndWithTheirReason)
{
    struct Case {
        const char *host;
        const char *error;
    } cases[] = {
        {"missing.test", "Name Error: The domain name does not exist"},
        {"", "Invalid hostname"},
    };
    // answerLookups supplies only the first text. The second has to come from the code under test.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host);
        outcome = Outcome();
        int fd = openSocket();
        commConnectStart(fd, c.host, 80, connectDone, data());
        ASSERT_TRUE(run());
        EXPECT_EQ(outcome.status, COMM_ERR_DNS);
        EXPECT_EQ(outcome.error, c.error);
        comm_close(fd);
    }
}

TEST_P(ConnectTest, ClosingDuringTheLookupEndsWithoutCallback)
{
    zone["late.test"] = {"127.0.0.11"};
    answer_lookups = false;
    int fd = openSocket();
    commConnectStart(fd, "late.test", 80, connectDone, data());
    // The lookup must already be queued when commConnectStart returns, or the close below would
    // not fall in the middle of it.
    ASSERT_EQ(lookups.size(), 1u);
    comm_close(fd);
    // run() leaves the queue alone while answer_lookups is false, so the late answer is delivered
    // by hand, after the close.
    answerLookups();
    run(100);
    EXPECT_EQ(outcome.calls, 0);
}

TEST_P(ConnectTest, ClosingWhileAReconnectIsDueEndsWithoutCallback)
{
    Config.maximum_single_addr_tries = 3;
    int fd = openSocket();
    int connects = statCounter.syscalls.sock.connects;
    commConnectStart(fd, "127.0.0.11", unusedPort(), connectDone, data());
    /* Until the first attempt has failed and the retry waits for its event. */
    for (int i = 0; i < 200 && fd_table[fd].write_handler != nullptr; i++)
        comm_select(5);
    ASSERT_EQ(statCounter.syscalls.sock.connects - connects, 1);
    ASSERT_EQ(fd_table[fd].write_handler, nullptr);
    comm_close(fd);
    // Up to 300 ms of turns, against a retry delay of 0.05 seconds, give a stray retry time to
    // show itself.
    run(300);
    EXPECT_EQ(outcome.calls, 0);
}

TEST_P(ConnectTest, BalancingStartsConsecutiveConnectsElsewhere)
{
    unsigned short port = listenOn("127.0.0.21");
    listenOn("127.0.0.22", port);
    zone["both.test"] = {"127.0.0.21", "127.0.0.22"};
    for (int balance : {0, 1}) {
        SCOPED_TRACE(balance);
        // Drops the entry left by the round before, so that its cursor does not influence the next
        // setting.
        ipcacheInvalidate("both.test");
        Config.balance_on_multiple_ip = balance;
        std::vector<std::string> used;
        for (int k = 0; k < 2; k++) {
            outcome = Outcome();
            int fd = openSocket();
            commConnectStart(fd, "both.test", port, connectDone, data());
            ASSERT_TRUE(run());
            ASSERT_EQ(outcome.status, COMM_OK);
            // The address is copied while the descriptor is still open, before comm_close gives up
            // its fd_table entry.
            used.push_back(fd_table[fd].ipaddr);
            comm_close(fd);
        }
        if (balance)
            EXPECT_NE(used[0], used[1]);
        else
            EXPECT_EQ(used[0], used[1]);
    }
}

TEST_P(ConnectTest, ConnectStepRefusesPortZero)
{
    int fd = openSocket();
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    inet_aton("127.0.0.1", &sa.sin_addr);
    // sin_port is still zero from the memset. The death test runs the call in a child process, so
    // the abort does not end the test program; the parentheses are escaped because the text is a
    // regular expression.
    EXPECT_DEATH(comm_connect_addr(fd, &sa), "ntohs\\(address->sin_port\\) != 0");
}

RUN_ON_BOTH_LOOPS(ConnectTest);

} // namespace
