/*
 * Set-up of the server-side HTTP tests: the message tables, a store, the
 * settings the transaction reads, requests made from a URL and header
 * text, and one transaction started by hand over a socket pair whose other
 * end the test reads and writes as the next hop would.
 */
#ifndef TENVO_TEST_HTTP_SERVER_FIXTURE_H
#define TENVO_TEST_HTTP_SERVER_FIXTURE_H

#include <arpa/inet.h>
#include <cstring>
#include <regex.h>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "HttpHeader.h"
#include "HttpReply.h"
#include "HttpRequest.h"
#include "acl.h"
#include "cache_cf.h"
#include "cbdata.h"
#include "client/client_fixture.h"
#include "comm.h"
#include "comm_select.h"
#include "event.h"
#include "fd.h"
#include "errorpage.h"
#include "forward.h"
#include "globals.h"
#include "http.h"
#include "mem.h"
#include "neighbors.h"
#include "peer_select.h"
#include "settings.h"
#include "stmem.h"
#include "store.h"
#include "store_dir.h"
#include "store_report.h"
#include "url.h"

class HttpServerTest : public ClientFixture
{
  protected:
    TenvoConfig saved_config;
    int saved_forwarded_for = 0;
    char saved_this_cache[sizeof(ThisCache)];
    refreshpattern rule{};          /* one rule matching every URL, when installed */
    acl_access *allow_all = nullptr;

    void SetUp() override
    {
        CoreTest::SetUp();
        initClientSide();
        if (MemPools[MEM_EVENT] == nullptr)
            eventInit();
        saved_config = Config;
        saved_forwarded_for = opt_forwarded_for;
        memcpy(saved_this_cache, ThisCache, sizeof(ThisCache));
        snprintf(ThisCache, sizeof(ThisCache), "%s", "cache.test:3128 (tenvo/0.1)");
        Config.reply_header_max_size = 20 * 1024;
        Config.read_timeout = 900;
        /* a kept connection waits in the pool for the test, not one clock tick */
        Config.pconn_timeout = 120;
        Config.client_lifetime = 86400;
        Config.server_persistent_connections = 1;
        Config.via = 1;
        Config.negative_ttl = 300;
        Config.cache_vary = 1;
        Config.relaxed_header_parser = 1;
        Config.detect_broken_pconn = 0;
        Config.collapsed_forwarding = 0;
        Config.range_offset_limit = 0;
        Config.minimum_expiry_time = 60;
        Config.url_rewrite_host_header = 1;
        Config.refresh_pattern = nullptr;
        Config.broken_posts = nullptr;
        Config.broken_vary_encoding = nullptr;
        Config.acl = nullptr;
        opt_forwarded_for = 1;
    }

    void TearDown() override
    {
        if (rule.pattern) {
            regfree(&rule.compiled_pattern);
            rule.pattern = nullptr;
        }
        aclDestroyAccessList(&allow_all);
        aclDestroyAcls(&Config.acl);
        Config = saved_config;
        opt_forwarded_for = saved_forwarded_for;
        memcpy(ThisCache, saved_this_cache, sizeof(ThisCache));
        CoreTest::TearDown();
    }

    /* A "refresh_pattern . 0 20% 4320" rule, options to be set by the test. */
    refreshpattern *installRule()
    {
        rule.pattern = const_cast<char *>(".");
        EXPECT_EQ(regcomp(&rule.compiled_pattern, ".", REG_EXTENDED | REG_NOSUB), 0);
        rule.min = 0;
        rule.pct = 0.2;
        rule.max = 4320 * 60;
        Config.refresh_pattern = &rule;
        return &rule;
    }

    /* An access list allowing everything ("acl all src all"). */
    acl_access *allowAll()
    {
        if (!allow_all) {
            parseWords(aclParseAclLine, &Config.acl, "acl all src all");
            parseWords(aclParseAccessLine, &allow_all, "x allow all");
        }
        return allow_all;
    }

    template <typename T>
    static void parseWords(void (*parser)(T **), T **head, const char *line)
    {
        snprintf(config_input_line, sizeof(config_input_line), "%s", line);
        strtok(config_input_line, w_space);
        parser(head);
    }

    /* A client's request for url with the given header lines (each ending in CR LF). */
    static request_t *makeRequest(RequestMethod method, const char *url, const char *headers = "")
    {
        std::string u = url;
        request_t *r = urlParse(method, u.data());
        EXPECT_NE(r, nullptr) << url;
        if (!r)
            return nullptr;
        requestLink(r);
        r->http_ver = httpBuildVersion(1, 1);
        r->client_addr.s_addr = htonl(0x7f000009);
        if (*headers) {
            EXPECT_TRUE(httpHeaderParse(&r->header, headers, headers + strlen(headers))) << headers;
            r->range = httpHeaderGetRange(&r->header);
        }
        return r;
    }

    /* A private pending entry for request, as the client side makes for a miss. */
    static StoreEntry *makeEntry(request_t *request)
    {
        const char *url = urlCanonical(request);
        StoreEntry *e = storeCreateEntry(url, url, request->flags, request->method);
        e->mem_obj->request = requestLink(request);
        return e;
    }

    /* Gives up the creation lock of an entry from makeEntry. */
    static void releaseEntry(StoreEntry *e)
    {
        if (!e)
            return;
        /* a pending entry counts as locked: finish it so it can go */
        if (e->store_status == STORE_PENDING)
            storeComplete(e);
        storeReleaseRequest(e);
        storeUnlockObject(e);
    }

    /* Everything stored in e so far. */
    static std::string stored(const StoreEntry *e)
    {
        const MemObject *mem = e->mem_obj;
        std::string out((size_t)mem->inmem_hi, '\0');
        if (mem->inmem_hi > 0) {
            ssize_t n = stmemCopy(&mem->data, 0, out.data(), out.size());
            out.resize(n > 0 ? (size_t)n : 0);
        }
        return out;
    }

    /* Parses reply text into e's reply and sets its times, as the reader does. */
    static void setReply(StoreEntry *e, const std::string &text)
    {
        ASSERT_TRUE(httpReplyParse(e->mem_obj->reply, text.data(), (ssize_t)text.size())) << text;
        storeTimestampsSet(e);
    }
};

/* A neighbour record for tests, as callback data; no registry behind it. */
struct TestPeer {
    peer *p;
    explicit TestPeer(peer_t type = PEER_PARENT)
    {
        p = cbdataAlloc(peer);
        p->name = xstrdup("parent.test");
        p->host = xstrdup("parent.test");
        p->type = type;
        p->http_port = 3130;
        p->front_end_https = 0;
        p->connection_auth = -1;
    }
    ~TestPeer() { cbdataFree(p); }
    TestPeer(const TestPeer &) = delete;
    TestPeer &operator=(const TestPeer &) = delete;
};

/*
 * One transaction driven over a socket pair: the test holds the forwarding
 * state and plays the next hop on the other end.
 */
class TransactionTest : public HttpServerTest
{
  protected:
    FwdState *fwd = nullptr;
    request_t *request = nullptr;
    StoreEntry *entry = nullptr;
    int server_fd = -1;   /* the proxy's end */
    int origin = -1;      /* the next hop's end */
    bool cachable = false; /* the client's request may be stored */
    int64_t saved_maxobjsize = 0;

    void SetUp() override
    {
        HttpServerTest::SetUp();
        /*
         * As with a cache directory that limits object sizes: a growing
         * object is not judged for the disk yet, so what the reply decided
         * stays visible while it is pending.
         */
        saved_maxobjsize = store_maxobjsize;
        store_maxobjsize = 1 << 20;
    }

    void TearDown() override
    {
        finish();
        store_maxobjsize = saved_maxobjsize;
        HttpServerTest::TearDown();
    }

    /* Sets up the state for url; p is the hop's neighbour, null for direct. */
    void prepare(const char *url, const char *headers = "", peer *p = nullptr, RequestMethod method = METHOD_GET)
    {
        request = makeRequest(method, url, headers);
        ASSERT_NE(request, nullptr);
        request->flags.cachable = cachable;
        entry = makeEntry(request);
        EBIT_SET(entry->flags, ENTRY_FWD_HDR_WAIT);
        auto [a, b] = socketPair("server");
        server_fd = a;
        origin = b;
        fwd = cbdataAlloc(FwdState);
        /* forwarding may free its state when the reply completes */
        cbdataLock(fwd);
        fwd->client_fd = -1;
        fwd->entry = entry;
        storeLockObject(entry);
        fwd->request = requestLink(request);
        fwd->server_fd = server_fd;
        fwd->n_tries = 1; /* the connection in use is the first try, as forwarding counts it */
        fwd->servers = nullptr;
        if (p) {
            peerAddFwdServer(&fwd->servers, p, HIER_FIRST_PARENT_MISS);
            request->peer_login = p->login;
            request->peer_domain = p->domain;
        }
    }

    void start(const char *url, const char *headers = "", peer *p = nullptr, RequestMethod method = METHOD_GET)
    {
        prepare(url, headers, p, method);
        httpStart(fwd);
    }

    /* Whether any descriptor waits for the loop. */
    static bool loopHasWork()
    {
        for (int fd = 0; fd <= Biggest_FD; fd++)
            if (fd_table[fd].flags.open && (fd_table[fd].read_handler || fd_table[fd].write_handler))
                return true;
        return false;
    }

    void runLoop(int passes = 20)
    {
        for (int i = 0; i < passes && loopHasWork(); i++)
            comm_select(10);
    }

    /* What the next hop has received so far. */
    std::string received()
    {
        runLoop(5);
        std::string out;
        char buf[65536];
        ssize_t n;
        while ((n = read(origin, buf, sizeof(buf))) > 0)
            out.append(buf, (size_t)n);
        return out;
    }

    /* The request's head as the next hop received it (up to the empty line). */
    std::string receivedHead()
    {
        std::string all = received();
        size_t end = all.find("\r\n\r\n");
        return end == std::string::npos ? all : all.substr(0, end + 4);
    }

    void send(const std::string &bytes)
    {
        ASSERT_EQ(write(origin, bytes.data(), bytes.size()), (ssize_t)bytes.size());
        runLoop();
    }

    void closeOrigin()
    {
        if (origin >= 0)
            comm_close(origin);
        origin = -1;
        runLoop();
    }

    bool serverOpen() const { return server_fd >= 0 && fd_table[server_fd].flags.open; }

    void finish()
    {
        if (!fwd && !entry)
            return;
        if (serverOpen())
            comm_close(server_fd);
        if (origin >= 0 && fd_table[origin].flags.open)
            comm_close(origin);
        origin = -1;
        runLoop(2);
        /* a state that forwarding made itself is forwarding's to free */
        if (fwd) {
            FwdState *held = fwd;
            if (cbdataValid(fwd)) {
                fwdServersFree(&fwd->servers);
                if (fwd->err)
                    errorStateFree(fwd->err);
                fwd->err = nullptr;
                requestUnlink(fwd->request);
                storeUnlockObject(fwd->entry);
                cbdataFree(fwd);
            }
            cbdataUnlock(held);
            fwd = nullptr;
        }
        releaseEntry(entry);
        entry = nullptr;
        requestUnlink(request);
        request = nullptr;
    }
};

#endif
