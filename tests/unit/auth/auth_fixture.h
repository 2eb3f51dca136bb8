/*
 * Shared set-up of the authentication tests: the Basic scheme configured
 * with the test helper (tests/helpers/basic_auth_users.py) over a user
 * file, proxy_auth ACLs, requests carrying credentials, and access checks
 * run through the loop until they answer.
 */
#ifndef TENVO_TEST_AUTH_FIXTURE_H
#define TENVO_TEST_AUTH_FIXTURE_H

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "HttpHeader.h"
#include "HttpReply.h"
#include "HttpRequest.h"
#include "acl.h"
#include "auth/basic/auth_basic.h"
#include "authenticate.h"
#include "base64.h"
#include "cache_cf.h"
#include "cf_parser.h"
#include "core/core_fixture.h"
#include "current_time.h"
#include "debug.h"
#include "log_capture.h"
#include "event.h"
#include "helper.h"
#include "settings.h"
#include "test_files.h"


/* What one non-blocking check answered. */
struct CheckResult {
    /* A count and not a flag, so that a test can tell a check that answered twice from one that
       answered once. */
    int calls = 0;
    /* Means something only once calls is above zero, since a check that has not answered also
       reads as denied. */
    allow_t answer = ACCESS_DENIED;
};

/* The data is the generic_cbdata wrapper made by startCheck, and its inner pointer leads to the
   CheckResult that the fixture owns. */
inline void
recordCheck(allow_t answer, void *data)
{
    auto *r = static_cast<CheckResult *>(static_cast<generic_cbdata *>(data)->data);
    r->calls++;
    r->answer = answer;
}

/* "Basic " and the base64 of name:password. */
inline std::string
basicHeader(const std::string &credentials)
{
    /* Goes through a C string, so credentials are cut at a NUL. A test that needs NUL bytes must
       encode with an explicit length. */
    return std::string("Basic ") + base64_encode(credentials.c_str());
}

/* A test calls startBasic, then aclLine, then accessLine, and then check or startCheck. The
   fixture owns the lists, requests, wrappers and results made on the way; stopAuth drops the lists
   and requests, and TearDown frees the wrappers. */
class AuthTest : public CoreTest
{
  protected:
    std::string dir, users, helper_log;
    acl *acls = nullptr;
    acl_access *access = nullptr;
    std::vector<request_t *> requests;
    std::vector<generic_cbdata *> datas;
    /* Held by pointer so that a result keeps its address when the vector grows while a pending
       check still points to it. */
    std::vector<std::unique_ptr<CheckResult>> results;

    void SetUp() override
    {
        CoreTest::SetUp();
        tenvo_signal(SIGCHLD, sig_child, SA_NODEFER | SA_RESTART);
        /* Static, so the event queue is set up once for the whole process and not once per test. */
        static bool events = false;
        if (!events) {
            eventInit();
            events = true;
        }
        if (authenticateSchemeCount() == 0)
            authenticateSchemeInit();
        char tmpl[] = "/tmp/tenvo-auth-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        users = dir + "/users";
        helper_log = dir + "/helper.log";
        Config.authenticate_ttl = 3600;
        Config.authenticate_ip_ttl = 0;
        /* One second, so that a test can sleep briefly, run the events and see expired users
           collected. */
        Config.authenticate_cache_garbage_interval = 1;
    }

    void TearDown() override
    {
        /* The helper goes before its directory is removed, since it logs there. SIGCHLD returns to
           its default last, after the helper has been shut down. */
        stopAuth();
        for (generic_cbdata *d : datas)
            cbdataFree(d);
        datas.clear();
        std::string cmd = "rm -rf " + dir;
        (void)system(cmd.c_str());
        CoreTest::TearDown();
        tenvo_signal(SIGCHLD, SIG_DFL, 0);
    }

    /* Between rounds of one test: everything of the scheme starts afresh. */
    void resetAuth()
    {
        /* stopAuth must come first. Removing the log makes helperAsked return an empty string
           again, so the next round counts its questions from zero. */
        stopAuth();
        unlink(helper_log.c_str());
        authenticateSchemeInit();
        Config.authenticate_ttl = 3600;
        Config.authenticate_ip_ttl = 0;
    }

    /* The order matters: the access list refers to the ACLs, and the requests hold references to
       users, which flushUsers expects to be gone. */
    void stopAuth()
    {
        aclDestroyAccessList(&access);
        aclDestroyAcls(&acls);
        for (request_t *r : requests)
            requestUnlink(r);
        requests.clear();
        flushUsers();
        /* Null when no helper was started, as with "children 0". */
        if (basicauthenticators) {
            helperShutdown(basicauthenticators);
            /* Read sides first: a child's close handler closes its write side. */
            while (basicauthenticators->children.head)
                comm_close(static_cast<helper_server *>(basicauthenticators->children.head->data)->rfd);
        }
        /* With shutting_down set, authenticateShutdown does the final shutdown and not the one of
           a reconfigure, after which the scheme stays configured. The old value is put back for
           the next round. */
        const int was = shutting_down;
        shutting_down = 1;
        authenticateShutdown();
        shutting_down = was;
        free_authparam(&Config.auth_param);
    }

    /* Users held by the cache alone leave it (as expired users do). */
    static void flushUsers()
    {
        if (proxy_auth_username_cache == nullptr)
            return;
        /* Unlocking the last reference can take the user out of the table during the walk, so this
           relies on hash_next having already moved past the returned entry. */
        hash_first(proxy_auth_username_cache);
        while (hash_link *h = hash_next(proxy_auth_username_cache)) {
            auth_user_t *u = reinterpret_cast<auth_user_hash_pointer *>(h)->auth_user;
            EXPECT_EQ(u->references, 1) << "a user outlived its requests";
            if (u->references == 1)
                authenticateAuthUserUnlock(u);
        }
    }

    /* The Basic scheme over these "name:password" lines, started. */
    void startBasic(const std::string &user_lines, std::initializer_list<std::string> params = {},
                    const char *delay = "0")
    {
        /* The user file is written before the helper starts. The params come after "children 1",
           so a test can override it, as "children 0" does. The delay is passed on as the helper's
           last argument. */
        writeFile(users, user_lines);
        std::string helper = std::string(TENVO_TEST_SRCDIR) + "/../../helpers/basic_auth_users.py";
        configLine("auth_param basic program /usr/bin/python3 " + helper + " " + users + " " + helper_log + " " + delay);
        configLine("auth_param basic children 1");
        for (const std::string &p : params)
            configLine("auth_param basic " + p);
        authenticateConfigure(&Config.auth_param);
        authenticateInit(&Config.auth_param);
    }

    static void configLine(const std::string &line)
    {
        /* A failed ASSERT returns from this function alone, so the caller goes on with its next
           line although the test is marked as failed. */
        ASSERT_EQ(default_line(line.c_str()), 1) << line;
    }

    void aclLine(const std::string &line)
    {
        /* The parser reads on from strtok's position, so the line is copied into the global buffer
           and its first word is consumed here. */
        snprintf(config_input_line, sizeof(config_input_line), "%s", line.c_str());
        strtok(config_input_line, w_space);
        aclParseAclLine(&acls);
    }

    void accessLine(const std::string &line)
    {
        /* The names on the line are looked up in Config.acl, so their aclLine calls must come
           first. The pointer is only lent, as the fixture frees the list itself. */
        Config.acl = acls;
        snprintf(config_input_line, sizeof(config_input_line), "%s", line.c_str());
        strtok(config_input_line, w_space);
        aclParseAccessLine(&access);
        Config.acl = nullptr;
    }

    /* A request from this client with this Proxy-Authorization (none: null). */
    request_t *request(const char *proxy_authorization, const char *client = "127.0.0.1")
    {
        /* The vector keeps this reference and stopAuth drops it. A test that unlinks a request
           early must also take it out of the vector. */
        request_t *r = requestLink(requestCreate(METHOD_GET, PROTO_HTTP, "/"));
        inet_aton(client, &r->client_addr);
        if (proxy_authorization)
            httpHeaderPutStr(&r->header, HDR_PROXY_AUTHORIZATION, proxy_authorization);
        requests.push_back(r);
        return r;
    }

    /* Starts a non-blocking check of the access list; its result fills in. */
    CheckResult *startCheck(request_t *r)
    {
        results.push_back(std::make_unique<CheckResult>());
        /* The callback data has to be a cbdata object, so a generic_cbdata carries the plain
           pointer. Both are in place before the check starts, in case it answers at once. */
        generic_cbdata *d = cbdataAlloc(generic_cbdata);
        d->data = results.back().get();
        datas.push_back(d);
        aclNBCheck(aclChecklistCreate(access, r, nullptr), recordCheck, d);
        return results.back().get();
    }

    template <typename Done>
    static bool runUntil(Done done, int msec = 8000)
    {
        /* The limit counts rounds, not time: 8000 / 20 gives 400 rounds, and a round that returns
           early on activity counts too. The last done() call catches a condition met in the final
           round. */
        for (int i = 0; i < msec / 20 && !done(); i++)
            comm_select(20);
        return done();
    }

    /* The answer of a check run to its end. */
    allow_t check(request_t *r)
    {
        /* After a timeout the test has failed and the returned value is just the initial
           ACCESS_DENIED. */
        CheckResult *res = startCheck(r);
        EXPECT_TRUE(runUntil([res] { return res->calls > 0; })) << "the check never answered";
        EXPECT_EQ(res->calls, 1);
        return res->answer;
    }

    /* The user names the helper was asked about, one a line. */
    std::string helperAsked() const { return exists(helper_log) ? readFile(helper_log) : ""; }

    /* Null both when there is no cache and when the name is not in it. The pointer is borrowed and
       lasts as long as the cached user. */
    static basic_data *basicUser(const char *name)
    {
        if (proxy_auth_username_cache == nullptr)
            return nullptr;
        hash_link *h = hash_lookup(proxy_auth_username_cache, name);
        return h ? static_cast<basic_data *>(reinterpret_cast<auth_user_hash_pointer *>(h)->auth_user->scheme_data)
                 : nullptr;
    }
};

#endif
