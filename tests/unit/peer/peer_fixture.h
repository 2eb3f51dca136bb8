/*
 * Fixture of the peer selection and registry tests: a configuration read
 * from text, requests and store entries released at the end, the caller's
 * callback that records the hops it was given, and a fake query fan-out.
 * The registry's liveness stand-in is switched on so that neighbours can be
 * up.
 */
#ifndef TENVO_TEST_PEER_FIXTURE_H
#define TENVO_TEST_PEER_FIXTURE_H

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <ostream>
#include <string>
#include <vector>

#include "HttpHeader.h"
#include "HttpReply.h"
#include "HttpRequest.h"
#include "config/cf_test.h"
#include "current_time.h"
#include "event.h"
#include "forward.h"
#include "neighbors.h"
#include "peer_select.h"
#include "tools.h"
#include "url.h"


/* One hop as the tests compare it: the peer's name ("DIRECT" for none) and the code. */
struct Hop {
    std::string peer;
    hier_code code;
    bool operator==(const Hop &o) const { return peer == o.peer && code == o.code; }
};

inline std::ostream &
operator<<(std::ostream &os, const Hop &h)
{
    return os << h.peer << "/" << hier_strings[h.code];
}

using Hops = std::vector<Hop>;

/* What the caller of peerSelect saw. */
struct Outcome {
    int calls = 0;
    Hops hops;
    std::vector<peer *> peers;
};

/* The caller's callback data. */
inline generic_cbdata *
newCaller(Outcome *out)
{
    generic_cbdata *c = cbdataAlloc(generic_cbdata);
    c->data = out;
    return c;
}

inline void
recordServers(FwdServer *servers, void *data)
{
    Outcome *out = static_cast<Outcome *>(cbdataCast(generic_cbdata, data)->data);
    out->calls++;
    out->hops.clear();
    out->peers.clear();
    /* The list is the caller's: each record goes back to its pool with its
     * peer unlocked. */
    while (FwdServer *fs = servers) {
        servers = fs->next;
        out->hops.push_back({fs->peer ? (fs->peer->name ? fs->peer->name : fs->peer->host) : "DIRECT", fs->code});
        out->peers.push_back(fs->peer);
        if (fs->peer)
            cbdataUnlock(fs->peer);
        peerFwdServerRelease(fs);
    }
}

/* The fake query fan-out: remembers whom to answer and expects what the test says. */
struct FakeFanOut {
    int sent = 0;
    int expected = 0;
    int timeout_ms = 1000;
    int calls = 0;
    IRCB *callback = nullptr;
    void *data = nullptr;
};
inline FakeFanOut fanout;

inline int
fakeUdpPing(request_t *, StoreEntry *, IRCB *callback, void *data, int *exprep, int *timeout)
{
    fanout.calls++;
    fanout.callback = callback;
    fanout.data = data;
    *exprep = fanout.expected;
    *timeout = fanout.timeout_ms;
    return fanout.sent;
}

class PeerSelectTest : public ConfigTest {
protected:
    std::vector<request_t *> requests;
    std::vector<StoreEntry *> entries;
    struct timeval saved_time {};
    double saved_dtime = 0;

    void SetUp() override
    {
        ConfigTest::SetUp();
        static bool once = false;
        if (!once) {
            once = true;
            httpHeaderInitModule();
            httpReplyInitModule();
            urlInitialize();
        }
        storeTestTableInit();
        if (MemPools[MEM_REQUEST_T] == nullptr)
            memDataInit(MEM_REQUEST_T, "request_t", sizeof(request_t), 0);
        eventInit();
        getCurrentTime();
        peerSelectInit();
        neighbors_liveness_standin = 1;
        neighbors_udp_ping_standin = fakeUdpPing;
        fanout = FakeFanOut();
        saved_time = current_time;
        saved_dtime = current_dtime;
    }

    void TearDown() override
    {
        for (StoreEntry *e : entries) {
            if (e->store_status == STORE_PENDING)
                storeComplete(e);
            storeUnlockObject(e);
        }
        for (request_t *r : requests)
            requestUnlink(r);
        eventFreeMemory();
        neighbors_liveness_standin = 0;
        neighbors_udp_ping_standin = nullptr;
        current_time = saved_time;
        current_dtime = saved_dtime;
        ConfigTest::TearDown();
    }

    /* A configuration whose access lines may name "all". */
    int conf(const std::string &text) { return parse("acl all src 0.0.0.0/0.0.0.0\n" + text); }

    request_t *request(const char *url, RequestMethod method = METHOD_GET, bool hierarchical = true)
    {
        char buf[1024];
        snprintf(buf, sizeof(buf), "%s", url);
        request_t *r = urlParse(method, buf);
        EXPECT_NE(r, nullptr) << url;
        if (r == nullptr)
            return nullptr;
        requestLink(r);
        r->flags.hierarchical = hierarchical ? 1 : 0;
        requests.push_back(r);
        return r;
    }

    StoreEntry *entry(const char *url)
    {
        StoreEntry *e = storeCreateEntry(url, url, null_request_flags, METHOD_GET);
        entries.push_back(e);
        return e;
    }

    /* Runs a selection to its end; the caller must be called exactly once. */
    Outcome run(request_t *r, StoreEntry *e)
    {
        Outcome out;
        generic_cbdata *caller = newCaller(&out);
        peerSelect(r, e, recordServers, caller);
        cbdataFree(caller);
        EXPECT_EQ(out.calls, 1);
        return out;
    }

    Hops select(request_t *r, StoreEntry *e) { return run(r, e).hops; }

    /* Gives every neighbour the query address it would have after DNS: 127.0.0.N. */
    static void giveAddresses()
    {
        int n = 1;
        for (peer *p = Config.cache_peer; p; p = p->next, n++) {
            p->in_addr.sin_family = AF_INET;
            p->in_addr.sin_addr.s_addr = htonl(0x7f000000u + (unsigned)n);
            p->in_addr.sin_port = htons(p->icp.port);
        }
    }

    /* Moves the clock on, for the weighted miss rule and the timeout event. */
    static void advanceMsec(int ms)
    {
        long usec = current_time.tv_usec + (long)ms * 1000;
        current_time.tv_sec += usec / 1000000;
        current_time.tv_usec = usec % 1000000;
        current_dtime = (double)current_time.tv_sec + (double)current_time.tv_usec / 1e6;
    }
};


#endif
