/*
 * Shared set-up of the forwarding tests: the loop, the store, requests,
 * error pages, the event queue, an IP cache whose resolver knows no name,
 * and the connection pool; helpers for loopback listeners and ACL lines.
 */
#ifndef TENVO_TEST_FWD_FIXTURE_H
#define TENVO_TEST_FWD_FIXTURE_H

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "HttpHeader.h"
#include "HttpReply.h"
#include "HttpRequest.h"
#include "acl.h"
#include "cache_manager.h"
#include "core/core_fixture.h"
#include "current_time.h"
#include "event.h"
#include "forward.h"
#include "globals.h"
#include "ipcache.h"
#include "mem.h"
#include "pconn.h"
#include "settings.h"
#include "ssl_support.h"
#include "stat.h"
#include "stmem.h"
#include "store.h"
#include "store_test_util.h"
#include "test_ports.h"
#include "url.h"

inline void
fwdTestNoSuchName(const char *, IDNSCB *callback, void *data)
{
    callback(data, nullptr, -3, "Name Error: The domain name does not exist");
}

class FwdTest : public CoreTest
{
  protected:
    TenvoConfig saved_config;
    std::vector<int> listeners;
    std::pair<int, int> idle;

    void SetUp() override
    {
        CoreTest::SetUp();
        static bool once = false;
        if (!once) {
            once = true;
            httpHeaderInitModule();
            httpReplyInitModule();
            urlInitialize();
            pconnInit();
            fwdInit();
        }
        storeTestTableInit();
        if (MemPools[MEM_REQUEST_T] == nullptr)
            memDataInit(MEM_REQUEST_T, "request_t", sizeof(request_t), 0);
        if (MemPools[MEM_EVENT] == nullptr)
            eventInit();
        saved_config = Config;
        Config.ipcache_size = 64;
        Config.ipcache_low = 90;
        Config.ipcache_high = 95;
        Config.positive_dns_ttl = 60;
        Config.negative_dns_ttl = 60;
        Config.connect_timeout = 60;
        Config.peer_connect_timeout = 30;
        Config.forward_timeout = 240;
        Config.pconn_timeout = 120;
        Config.maximum_single_addr_tries = 1;
        Config.retry_on_error = 0;
        Config.log_ip_on_direct = 1;
        Config.visible_hostname = const_cast<char *>("cache.test");
        opt_dns_tests = 0;
        ipcache_init();
        ipcacheLookupFunc = fwdTestNoSuchName;
        ssl_skip_default_ca_locations = true;
        /* as the server does: a peer that went away is an error return, not a signal */
        signal(SIGPIPE, SIG_IGN);
        static const std::string shipped = std::string(TENVO_TEST_SRCDIR) + "/../../../share/errors";
        Config.error_directory = const_cast<char *>(shipped.c_str());
        errorInitialize();
        /* the loop waits on at least this while only events are due */
        idle = socketPair("idle");
        commSetSelect(idle.first, COMM_SELECT_READ, ignoreRead, nullptr, 0);
    }

    void TearDown() override
    {
        /* events of freed states hold nothing once they are dropped */
        getCurrentTime();
        eventRun();
        eventCleanup();
        if (Config.miss_access != saved_config.miss_access)
            aclDestroyAccessList(&Config.miss_access);
        if (Config.deny_info != saved_config.deny_info)
            aclDestroyDenyInfoList(&Config.deny_info);
        if (Config.acl != saved_config.acl)
            aclDestroyAcls(&Config.acl);
        CoreTest::TearDown();
        for (int fd : listeners)
            close(fd);
        ipcacheFreeMemory();
        errorClean();
        if (Config.ssl_client_sslContext && Config.ssl_client_sslContext != saved_config.ssl_client_sslContext)
            SSL_CTX_free(Config.ssl_client_sslContext);
        Config = saved_config;
        shutting_down = 0;
    }

    static void ignoreRead(int, void *) {}

    /* A loopback listener (backlog as given); its port. */
    unsigned short listenOn(int backlog = 16, int *fd_out = nullptr)
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        struct sockaddr_in sa;
        memset(&sa, 0, sizeof(sa));
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
        EXPECT_EQ(listen(fd, backlog), 0);
        socklen_t len = sizeof(sa);
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
        listeners.push_back(fd);
        if (fd_out)
            *fd_out = fd;
        return ntohs(sa.sin_port);
    }

    /* A loopback port nobody listens on, held until the test ends. */
    unsigned short closedPort()
    {
        int fd = -1;
        const unsigned short port = refusedLoopbackPort(&fd);
        EXPECT_NE(port, 0);
        if (fd >= 0)
            listeners.push_back(fd);
        return port;
    }

    /* A request as the client side hands it over, from 127.0.0.1. */
    static request_t *makeRequest(const std::string &url, RequestMethod method = METHOD_GET)
    {
        std::string u = url;
        request_t *r = urlParse(method, u.data());
        EXPECT_NE(r, nullptr) << url;
        if (r) {
            r->client_addr.s_addr = htonl(INADDR_LOOPBACK);
            r->my_addr.s_addr = htonl(INADDR_LOOPBACK);
            r->my_port = 3128;
        }
        return r;
    }

    /* A new pending entry for url, locked by the test. */
    static StoreEntry *newEntry(const std::string &url, RequestMethod method = METHOD_GET)
    {
        return storeCreateEntry(url.c_str(), url.c_str(), null_request_flags, method);
    }

    static void dropEntry(StoreEntry *e)
    {
        if (e->store_status == STORE_PENDING)
            storeComplete(e);
        storeReleaseRequest(e);
        storeUnlockObject(e);
    }

    /* The forwarding state that registered itself as the entry's abort callback. */
    static FwdState *stateOf(StoreEntry *e)
    {
        if (e->mem_obj == nullptr || e->mem_obj->abort.callback == nullptr)
            return nullptr;
        return static_cast<FwdState *>(e->mem_obj->abort.data);
    }

    /* Everything stored into the entry so far. */
    static std::string stored(const StoreEntry *e)
    {
        const MemObject *mem = e->mem_obj;
        if (mem == nullptr || mem->inmem_hi <= 0)
            return "";
        std::string out((size_t)mem->inmem_hi, '\0');
        ssize_t n = stmemCopy(&mem->data, 0, out.data(), out.size());
        out.resize(n > 0 ? (size_t)n : 0);
        return out;
    }

    static int storedStatus(const StoreEntry *e)
    {
        return e->mem_obj && e->mem_obj->reply ? (int)e->mem_obj->reply->sline.status : -1;
    }

    /* The error name the stored page carries, "" when none. */
    static std::string storedError(const StoreEntry *e)
    {
        const std::string s = stored(e);
        const std::string tag = "X-Tenvo-Error: ";
        size_t at = s.find(tag);
        if (at == std::string::npos)
            return "";
        at += tag.size();
        return s.substr(at, s.find_first_of(" \r", at) - at);
    }

    /* Aborts the entry as a client that went away does; runs the deferred abort. */
    static void abortEntry(StoreEntry *e)
    {
        storeAbort(e);
        getCurrentTime();
        eventRun();
    }

    /* Runs the loop and the events until done() or about seconds pass. */
    void runUntil(const std::function<bool()> &done, double seconds = 5)
    {
        getCurrentTime();
        const double until = current_dtime + seconds;
        while (!done() && current_dtime < until) {
            comm_select(5);
            /* an event due meanwhile waits: the test sees the state it asked for */
            if (done())
                break;
            getCurrentTime();
            eventRun();
        }
    }

    /* Parses a configuration line (an "acl" or an access list's tail). */
    static void aclLine(const char *line)
    {
        std::string buf = line;
        strtok(buf.data(), w_space);
        aclParseAclLine(&Config.acl);
    }
    static void accessLine(acl_access **head, const char *line)
    {
        std::string buf = line;
        strtok(buf.data(), w_space);
        aclParseAccessLine(head);
    }
    static void aclListOf(acl_list **head, const char *line)
    {
        std::string buf = line;
        strtok(buf.data(), w_space);
        aclParseAclList(head);
    }
};

#endif
