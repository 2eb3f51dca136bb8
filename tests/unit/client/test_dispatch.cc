/*
 * Requests dispatched against entries already in the store, with the reply
 * read back from a socket pair as a client would.
 */
#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "HttpHeader.h"
#include "HttpReply.h"
#include "HttpRequest.h"
#include "client_side.h"
#include "comm.h"
#include "client/client_fixture.h"
#include "core/core_fixture.h"
#include "fd.h"
#include "globals.h"
#include "mem.h"
#include "settings.h"
#include "store.h"
#include "store_test_util.h"
#include "test_files.h"
#include "url.h"

namespace {

const char kUrl[] = "http://origin.test/obj";

class DispatchTest : public ClientFixture
{
  protected:
    TenvoConfig saved_config;

    void SetUp() override
    {
        CoreTest::SetUp();
        initClientSide();
        saved_config = Config;
        Config.client_persistent_connections = 1;
        Config.persistent_connection_after_error = 0;
        Config.persistent_request_timeout = 60;
        Config.log_mime_hdrs = 0;
        Config.visible_hostname = const_cast<char *>("cache.test");
        openConn();
        /* what the client side leaves is checked before forwarding answers */
        clientTestLookupsWait = true;
    }

    void TearDown() override
    {
        closeConn();
        Config = saved_config;
        CoreTest::TearDown();
    }

    /* A request for kUrl that passed the admission chain as cachable. */
    clientHttpRequest *admitted(RequestMethod method = METHOD_GET) { return admittedRequest(kUrl, method); }

    /* A public entry for kUrl, locked by the test, as a fetch in progress leaves it. */
    static StoreEntry *pendingPublic()
    {
        RequestFlags flags = null_request_flags;
        flags.cachable = 1;
        StoreEntry *e = storeCreateEntry(kUrl, kUrl, flags, METHOD_GET);
        storeSetPublicKey(e);
        e->mem_obj->progress_time = tenvo_curtime;
        return e;
    }

    /* Headers and a body arriving for e; complete when done. */
    static void arrive(StoreEntry *e, const char *body, bool done)
    {
        HttpReply *rep = httpReplyCreate();
        httpReplySetHeaders(rep, httpBuildVersion(1, 0), 200, nullptr, "text/plain", (int64_t)strlen(body), -1,
                            tenvo_curtime + 3600);
        storeBuffer(e);
        httpReplySwapOut(rep, e);
        storeTimestampsSet(e);
        storeAppend(e, body, (int)strlen(body));
        storeBufferFlush(e);
        if (done)
            storeComplete(e);
    }

    static void giveUp(StoreEntry *e)
    {
        if (e->store_status == STORE_PENDING)
            storeComplete(e);
        storeReleaseRequest(e);
        storeUnlockObject(e);
    }

    void runLoop(int passes = 20)
    {
        for (int i = 0; i < passes && cbdataValid(conn); i++) {
            clientTestAnswerLookups();
            comm_select(10);
        }
    }
};

TEST_F(DispatchTest, JoinedFetchIsServedOnlyWhileItStaysPublic)
{
    for (bool turns_private : {false, true}) {
        SCOPED_TRACE(turns_private ? "reply made private" : "reply stays public");
        if (!cbdataValid(conn)) {
            TearDown();
            SetUp();
        }
        StoreEntry *e = pendingPublic();
        clientHttpRequest *http = admitted();
        clientProcessRequest(http);
        ASSERT_EQ(http->entry, e) << "the request joins the fetch in progress";
        /* the server side decides on the reply's headers */
        if (turns_private)
            storeSetPrivateKey(e);
        arrive(e, "for-alice-only", false);
        runLoop();
        const std::string out = received();
        if (turns_private) {
            EXPECT_EQ(out.find("for-alice-only"), std::string::npos) << out;
            EXPECT_NE(out.find("X-Tenvo-Error: ERR_DNS_FAIL"), std::string::npos) << out;
        } else {
            EXPECT_EQ(out.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << out;
            storeComplete(e);
            runLoop();
        }
        giveUp(e);
        runLoop();
    }
}

TEST_F(DispatchTest, OfflineModeServesNoEntryThatMayNotBeSent)
{
    Config.offline_mode = 1;
    struct Case {
        const char *name;
        int flag;  /* set on the complete entry; -1: none */
        bool served;
    } cases[] = {
        {"sound entry", -1, true},
        {"aborted entry", ENTRY_ABORTED, false},
        /* marked while still under its public key, as a release that waits for its readers leaves it */
        {"entry marked for release", RELEASE_REQUEST, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (!cbdataValid(conn)) {
            TearDown();
            SetUp();
            Config.offline_mode = 1;
        }
        StoreEntry *e = pendingPublic();
        /* kept as the store keeps its own objects: no cache directory needed */
        EBIT_SET(e->flags, ENTRY_SPECIAL);
        arrive(e, "cached-body", true);
        if (c.flag >= 0)
            EBIT_SET(e->flags, c.flag);
        clientHttpRequest *http = admitted();
        clientProcessRequest(http);
        runLoop();
        const std::string out = received();
        EXPECT_EQ(out.find("cached-body") != std::string::npos, c.served) << out;
        if (!c.served) {
            EXPECT_NE(out.find("X-Tenvo-Error: ERR_DNS_FAIL"), std::string::npos) << out;
        }
        giveUp(e);
        runLoop();
    }
}

TEST_F(DispatchTest, CollapsedForwardingJoinsGetsButNeverHeads)
{
    Config.collapsed_forwarding = 1;
    for (RequestMethod m : {METHOD_GET, METHOD_HEAD}) {
        SCOPED_TRACE(RequestMethodStr[m]);
        if (!cbdataValid(conn)) {
            TearDown();
            SetUp();
            Config.collapsed_forwarding = 1;
        }
        clientHttpRequest *http = admitted(m);
        clientProcessRequest(http);
        ASSERT_NE(http->entry, nullptr);
        /* a HEAD keeps its method for every reply decision */
        EXPECT_EQ(http->request->method, m);
        EXPECT_EQ(EBIT_TEST(http->entry->flags, ENTRY_REKEY) != 0, m == METHOD_GET);
        /* only the GET is put where a later request can join it (forwarding
         * links the request into either entry) */
        EXPECT_EQ(EBIT_TEST(http->entry->flags, KEY_PRIVATE) == 0, m == METHOD_GET);
        runLoop();
        const std::string out = received();
        EXPECT_NE(out.find(" 503 "), std::string::npos) << out;
    }
}

} // namespace
