/*
 * A client connection made by hand over a socket pair, as an accept leaves
 * it: the test holds a lock on the record and the client's end of the
 * pair.  Shared by the client-side tests that drive requests through the
 * loop.
 */
#ifndef TENVO_TEST_CLIENT_FIXTURE_H
#define TENVO_TEST_CLIENT_FIXTURE_H

#include <arpa/inet.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "HttpHeader.h"
#include "HttpReply.h"
#include "HttpRequest.h"
#include "cbdata.h"
#include "client_side.h"
#include "comm.h"
#include "comm_select.h"
#include "core/core_fixture.h"
#include "event.h"
#include "fd.h"
#include "ipcache.h"
#include "mem.h"
#include "pconn.h"
#include "settings.h"
#include "store_test_util.h"
#include "url.h"

/*
 * The resolver these tests see: it knows no name, so a miss that reaches
 * forwarding ends with a DNS failure and nothing leaves the process.  It
 * answers at once, or, with clientTestLookupsWait set, only when the test
 * calls clientTestAnswerLookups (as a real resolver answers from the loop).
 */
struct ClientTestLookup {
    IDNSCB *callback;
    void *data;
};
inline std::vector<ClientTestLookup> clientTestLookups;
inline bool clientTestLookupsWait = false;

inline void
clientTestNoSuchName(const char *, IDNSCB *callback, void *data)
{
    if (clientTestLookupsWait) {
        clientTestLookups.push_back({callback, data});
        return;
    }
    callback(data, nullptr, -3, "Name Error: The domain name does not exist");
}

inline void
clientTestAnswerLookups()
{
    std::vector<ClientTestLookup> now;
    now.swap(clientTestLookups);
    for (const ClientTestLookup &l : now)
        l.callback(l.data, nullptr, -3, "Name Error: The domain name does not exist");
}

class ClientFixture : public CoreTest
{
  protected:
    ConnStateData *conn = nullptr;
    int client = -1; /* the client's end of the pair */

    /* The message tables once per process, the store's tables per test. */
    static void initClientSide()
    {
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
        /* misses are forwarded: the pool, the events and a resolver that
         * answers at once */
        static bool forwarding = false;
        if (!forwarding) {
            forwarding = true;
            pconnInit();
        }
        if (MemPools[MEM_EVENT] == nullptr)
            eventInit();
        ipcacheFreeMemory();
        Config.ipcache_size = 64;
        Config.ipcache_low = 90;
        Config.ipcache_high = 95;
        Config.negative_dns_ttl = 60;
        Config.positive_dns_ttl = 60;
        ipcache_init();
        ipcacheLookupFunc = clientTestNoSuchName;
        clientTestLookups.clear();
        clientTestLookupsWait = false;
    }

    /* With armed, the request reader waits on the connection as after an
     * accept; without, the test runs its read handler itself. */
    void openConn(bool armed = true)
    {
        auto [server, peer] = socketPair("client");
        client = peer;
        conn = cbdataAlloc(ConnStateData);
        conn->fd = server;
        conn->pinning.fd = -1;
        conn->peer.sin_addr.s_addr = htonl(0x7f000001);
        conn->log_addr = conn->peer.sin_addr;
        conn->in.buf = static_cast<char *>(memAllocBuf(CLIENT_SOCK_SZ, &conn->in.size));
        conn->in.buf[0] = '\0';
        comm_add_close_handler(server, connStateFree, conn);
        if (armed)
            commSetSelect(server, COMM_SELECT_READ, clientReadRequest, conn, 0);
        cbdataLock(conn);
    }

    void closeConn()
    {
        if (cbdataValid(conn))
            comm_close(conn->fd);
        cbdataUnlock(conn);
        conn = nullptr;
        if (client >= 0 && fd_table[client].flags.open)
            comm_close(client);
        client = -1;
    }

    /* A request for url on the connection that passed the admission chain as cachable. */
    clientHttpRequest *admittedRequest(const char *target, RequestMethod method = METHOD_GET)
    {
        clientHttpRequest *http = cbdataAlloc(clientHttpRequest);
        http->conn = conn;
        http->uri = xstrdup(target);
        http->log_uri = xstrdup(target);
        http->http_ver = httpBuildVersion(1, 1);
        http->start = current_time;
        std::string url = target;
        http->request = requestLink(urlParse(method, url.data()));
        http->orig_request = requestLink(http->request);
        http->request->http_ver = http->http_ver;
        http->request->flags.cachable = 1;
        http->redirect_state = REDIRECT_DONE;
        dlinkAddTail(http, &http->node, &conn->reqs);
        dlinkAdd(http, &http->active, &ClientActiveRequests);
        return http;
    }

    /* What the client received until now. */
    std::string received()
    {
        std::string out;
        char buf[8192];
        ssize_t n;
        while ((n = read(client, buf, sizeof(buf))) > 0)
            out.append(buf, (size_t)n);
        return out;
    }
};

#endif
