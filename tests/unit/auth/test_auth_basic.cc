/*
 * The Basic scheme end to end below the client side: proxy_auth ACLs
 * checked through the loop, with the test helper answering from a user
 * file and logging every user it was asked about.
 */
#include <cstdio>
#include <cstring>

#include "auth_fixture.h"
#include "debug.h"
#include "event.h"
#include "cache_manager.h"
#include "store_test_util.h"

namespace {

/* The values of every field of this id, in order. */
std::vector<std::string>
fields(const HttpHeader *hdr, HttpHeaderId id)
{
    // Collecting the values in a vector lets one comparison catch a missing, a repeated and an
    // unexpected field.
    std::vector<std::string> out;
    HttpHeaderPos pos = HttpHeaderInitPos;
    while (const HttpHeaderEntry *e = httpHeaderGetEntry(hdr, &pos))
        if (e->id == id)
            out.emplace_back(strBuf(e->value));
    return out;
}

// The helper logs one line for a question, so on its log this is the number of questions asked.
size_t
lines(const std::string &s)
{
    size_t n = 0;
    for (char c : s)
        n += c == '\n';
    return n;
}

class BasicAuth : public AuthTest
{
  protected:
    void SetUp() override
    {
        AuthTest::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
    }

    /* proxy_auth REQUIRED allows, everything else is denied. */
    void requireUser(const std::string &user_lines, std::initializer_list<std::string> params = {},
                     const char *delay = "0")
    {
        // The scheme has to be running before the ACL line that uses it, and the ACL has to exist
        // before the access line that names it.
        startBasic(user_lines, params, delay);
        aclLine("acl u proxy_auth REQUIRED");
        accessLine("http_access allow u");
    }
};

// Seven headers are tried in turn against one running helper, so the expected log at the end
// covers the whole table. Four of them carry a name and a password, which gives four lines. bob
// appears twice because his refused password does not answer for the good one that follows.
TEST_F(BasicAuth, GoodUsersAreAdmittedOthersChallenged)
{
    requireUser("alice:wonder\nbob:builder\n");
    struct Case {
        const char *header;     /* null: no credentials */
        allow_t answer;
        const char *user;       /* the name the request keeps, or null */
    };
    const Case cases[] = {
        {nullptr, ACCESS_AUTH_REQUIRED, nullptr},
        {"Basic", ACCESS_AUTH_REQUIRED, ""},   /* kept for the log, nameless */
        {"Digest abc", ACCESS_AUTH_REQUIRED, nullptr},
        {"basic YWxpY2U6d29uZGVy", ACCESS_ALLOWED, "alice"},  /* the scheme word in any case */
        {"Basic Ym9iOndyb25n", ACCESS_AUTH_REQUIRED, "bob"},     /* bob:wrong */
        {"Basic Ym9iOmJ1aWxkZXI=", ACCESS_ALLOWED, "bob"},
        {"Basic bWFsbG9yeTp4", ACCESS_AUTH_REQUIRED, "mallory"}, /* unknown user */
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.header ? c.header : "(none)");
        request_t *r = request(c.header);
        EXPECT_EQ(check(r), c.answer);
        // EXPECT_STREQ takes two null pointers as equal but tells null from an empty string. That
        // separates a request with no user state from one whose state has an empty name.
        const char *user = r->auth_user_request ? authenticateUserRequestUsername(r->auth_user_request) : nullptr;
        EXPECT_STREQ(user, c.user);
    }
    /* Requests without usable credentials never reach the helper. */
    EXPECT_EQ(helperAsked(), "alice\nbob\nbob\nmallory\n");
}

TEST_F(BasicAuth, CredentialsAreCachedUntilTheirTtl)
{
    // One hour is 3600 seconds. Moving the check time back by 3601 puts the cached answer one
    // second past its limit, so the test needs no waiting.
    requireUser("alice:wonder\n", {"credentialsttl 1 hour"});
    const std::string h = basicHeader("alice:wonder");
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(check(request(h.c_str())), ACCESS_ALLOWED);
    // Three requests gave one line: the first asked the helper and the other two were answered
    // from the cache.
    EXPECT_EQ(helperAsked(), "alice\n");
    /* The helper's OK ages past the ttl: the next request asks again. */
    basicUser("alice")->credentials_checkedtime -= 3601;
    EXPECT_EQ(check(request(h.c_str())), ACCESS_ALLOWED);
    EXPECT_EQ(helperAsked(), "alice\nalice\n");
    /* A refused password is asked again on the next request, not cached. */
    const std::string bad = basicHeader("alice:nope");
    EXPECT_EQ(check(request(bad.c_str())), ACCESS_AUTH_REQUIRED);
    EXPECT_EQ(check(request(bad.c_str())), ACCESS_AUTH_REQUIRED);
    // Two lines for the good password, one before and one after it aged, plus one for each of the
    // two refusals.
    EXPECT_EQ(lines(helperAsked()), 4u);
}

TEST_F(BasicAuth, UsersAndCredentialsSurviveAReconfigure)
{
    requireUser("alice:wonder\nbob:builder\n");
    EXPECT_EQ(check(request(basicHeader("alice:wonder").c_str())), ACCESS_ALLOWED);
    /* what a reconfigure does: the scheme stops, the settings are kept
     * through the reread, the scheme starts again */
    authenticateShutdown();
    // shutting_down is not set here, unlike in stopAuth, so the shutdown leaves the scheme
    // configured.
    EXPECT_EQ(authenticateActiveSchemeCount(), 1);
    // The flag makes free_authparam keep the scheme's settings. Without it authenticateInit would
    // have nothing to start from.
    reconfiguring = 1;
    free_authparam(&Config.auth_param);
    reconfiguring = 0;
    authenticateInit(&Config.auth_param);
    authenticateUserCacheRestart();
    EXPECT_EQ(check(request(basicHeader("alice:wonder").c_str())), ACCESS_ALLOWED);
    // Still one line: alice was admitted from the credentials cached before the restart, without a
    // question to the new helper.
    EXPECT_EQ(helperAsked(), "alice\n");
    /* and the restarted helpers answer */
    EXPECT_EQ(check(request(basicHeader("bob:builder").c_str())), ACCESS_ALLOWED);
    EXPECT_EQ(helperAsked(), "alice\nbob\n");
}

TEST_F(BasicAuth, ConcurrentRequestsOfOneUserShareOneCheck)
{
    // The delay holds the helper's answer back. The loop does not run between the three startCheck
    // calls either, so the second and third join a check that is still open.
    requireUser("alice:wonder\n", {}, "0.3");
    const std::string h = basicHeader("alice:wonder");
    CheckResult *a = startCheck(request(h.c_str()));
    CheckResult *b = startCheck(request(h.c_str()));
    CheckResult *c = startCheck(request(h.c_str()));
    EXPECT_TRUE(runUntil([&] { return a->calls && b->calls && c->calls; }));
    for (CheckResult *res : {a, b, c}) {
        // Sharing the question must not merge the answers: three callbacks are expected, one for
        // each request, although the helper was asked once.
        EXPECT_EQ(res->calls, 1);
        EXPECT_EQ(res->answer, ACCESS_ALLOWED);
    }
    EXPECT_EQ(helperAsked(), "alice\n");
}

/*
 * Two requests of one user with different passwords while the helper
 * checks the first: the user record keeps the last password presented.
 * Whatever the order, the wrong password is never admitted by the check
 * of the good one.
 */
TEST_F(BasicAuth, AnAnswerAppliesOnlyToThePasswordItChecked)
{
    struct Case {
        const char *first, *second;
        allow_t first_answer, second_answer;
    };
    const Case cases[] = {
        /* the good one's OK comes back for a password replaced since */
        {"alice:wonder", "alice:guess", ACCESS_AUTH_REQUIRED, ACCESS_AUTH_REQUIRED},
        /* the wrong one waits through the good one's check: not admitted */
        {"alice:guess", "alice:wonder", ACCESS_AUTH_REQUIRED, ACCESS_ALLOWED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.first);
        // The scheme is started anew for each case and resetAuth ends it, so a password cached in
        // the first order cannot decide the second.
        requireUser("alice:wonder\n", {}, "0.3");
        CheckResult *first = startCheck(request(basicHeader(c.first).c_str()));
        CheckResult *second = startCheck(request(basicHeader(c.second).c_str()));
        EXPECT_TRUE(runUntil([&] { return first->calls && second->calls; }));
        EXPECT_EQ(first->calls, 1);
        EXPECT_EQ(second->calls, 1);
        // In the first case "guess" replaces "wonder" in the user record while "wonder" is being
        // checked. The OK then belongs to a password the record no longer holds, so the first
        // request is challenged too. In the second case "wonder" is the later password and passes
        // its own check.
        EXPECT_EQ(first->answer, c.first_answer);
        EXPECT_EQ(second->answer, c.second_answer);
        /* both passwords went to the helper, each in its own line */
        EXPECT_EQ(helperAsked(), "alice\nalice\n");
        /* asked again on its own, the good password is admitted */
        EXPECT_EQ(check(request(basicHeader("alice:wonder").c_str())), ACCESS_ALLOWED);
        resetAuth();
    }
}

TEST_F(BasicAuth, ReplyWordsAndMessages)
{
    // The third field is the reply the helper gives for that user. The table shows how it is read:
    // a reply that begins with "OK" in either case admits, so "OKAY" counts. A leading space makes
    // the first word empty, and the rest is then the message of a refusal.
    requireUser("a:p:OKAY fine\n"
                "b:p:ok\n"
                "c:p: OK but the first word is empty\n"
                "d:p:ERR account locked until noon\n"
                "e:p:ERR\n"
                "f:p:NO\n");
    struct Case {
        const char *user;
        allow_t answer;
        const char *message;
    };
    const Case cases[] = {
        {"a", ACCESS_ALLOWED, nullptr},
        {"b", ACCESS_ALLOWED, nullptr},
        {"c", ACCESS_AUTH_REQUIRED, "OK but the first word is empty"},
        {"d", ACCESS_AUTH_REQUIRED, "account locked until noon"},
        {"e", ACCESS_AUTH_REQUIRED, nullptr},
        {"f", ACCESS_AUTH_REQUIRED, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.user);
        request_t *r = request(basicHeader(std::string(c.user) + ":p").c_str());
        EXPECT_EQ(check(r), c.answer);
        ASSERT_NE(r->auth_user_request, nullptr);
        // The message comes from the text after a refusal's first word. It is null when there is
        // no such text, and also for a successful reply, so the "fine" of user a is not kept.
        EXPECT_STREQ(authenticateAuthUserRequestMessage(r->auth_user_request), c.message);
    }
}

TEST_F(BasicAuth, CredentialsTheHelperNeverSees)
{
    // Longer than 63 characters, so that the checks at the end can tell a whole comparison from
    // one cut at that length.
    const std::string long_password(100, 'x');
    requireUser("alice:wonder\nlong:" + long_password + "\n");
    struct Case {
        std::string credentials;
        const char *user;       /* the name kept for the log, or null */
        const char *message;
    };
    // There are two kinds of refusal. A missing or empty password keeps the name and a message for
    // the user. Credentials that cannot be passed on whole, because of a line break, a NUL or
    // their length, leave no user state on the request at all.
    const Case cases[] = {
        {"alice", "alice", "no password was present in the HTTP [proxy-]authorization header. This is most likely a browser bug"},
        {"alice:", "alice", "Request denied because you provided an empty password. Users MUST have a password."},
        {"alice:won\nder", nullptr, nullptr},
        {"alice:" + std::string(1024, 'p'), nullptr, nullptr},   /* too long for a helper line */
        {"alice:" + std::string(400, ' '), nullptr, nullptr},    /* escapes to 1200 characters */
        {std::string(1100, 'n') + ":p", nullptr, nullptr},
        /* a NUL would cut the password to the good one before it */
        {std::string("alice:wonder\0land", 17), nullptr, nullptr},
        {std::string("alice\0:wonder", 13), nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.credentials.substr(0, 20));
        // Encoded with an explicit size because basicHeader would stop at a NUL. The sizes in the
        // table count it: "alice:wonder" is 12 characters, the NUL is one and "land" is four, 17
        // together.
        request_t *r = request(("Basic " + std::string(base64_encode_bin(c.credentials.data(), c.credentials.size()))).c_str());
        EXPECT_EQ(check(r), ACCESS_AUTH_REQUIRED);
        if (c.user == nullptr) {
            EXPECT_EQ(r->auth_user_request, nullptr);
            continue;
        }
        ASSERT_NE(r->auth_user_request, nullptr);
        EXPECT_STREQ(authenticateUserRequestUsername(r->auth_user_request), c.user);
        EXPECT_STREQ(authenticateAuthUserRequestMessage(r->auth_user_request), c.message);
    }
    // Checked before the long passwords below, which do reach the helper.
    EXPECT_EQ(helperAsked(), "");
    /* A password longer than 63 characters is checked whole ... */
    EXPECT_EQ(check(request(basicHeader("long:" + long_password).c_str())), ACCESS_ALLOWED);
    /* ... so one that shares only its first 63 is another password. */
    EXPECT_EQ(check(request(basicHeader("long:" + long_password.substr(0, 63)).c_str())), ACCESS_AUTH_REQUIRED);
    // Here the 64th character differs. The good password was admitted first and is cached, so a
    // comparison that stopped at 63 characters would let this one in without a question.
    EXPECT_EQ(check(request(basicHeader("long:" + long_password.substr(0, 63) + "y").c_str())), ACCESS_AUTH_REQUIRED);
}

TEST_F(BasicAuth, BlankPasswordsWhenAllowed)
{
    // With the option on, the empty password goes to the helper like any other. Without it the
    // same form is refused before the helper is asked, as the test above shows with "alice:".
    requireUser("guest:\n", {"blankpassword on"});
    EXPECT_EQ(check(request(basicHeader("guest:").c_str())), ACCESS_ALLOWED);
    EXPECT_EQ(helperAsked(), "guest\n");
}

TEST_F(BasicAuth, UserNameCase)
{
    struct Case {
        const char *casesensitive;
        allow_t mixed_case;     /* "Alice:wonder" against the file's "alice" */
        const char *asked;
    };
    // With "off" the name is folded to lower case before the helper sees it and so matches the
    // file. With "on" it goes out as "Alice", which the file does not list.
    for (const Case &c : {Case{"off", ACCESS_ALLOWED, "alice\n"}, Case{"on", ACCESS_AUTH_REQUIRED, "Alice\n"}}) {
        SCOPED_TRACE(c.casesensitive);
        requireUser("alice:wonder\n", {std::string("casesensitive ") + c.casesensitive});
        EXPECT_EQ(check(request(basicHeader("Alice:wonder").c_str())), c.mixed_case);
        EXPECT_EQ(helperAsked(), c.asked);
        if (c.mixed_case == ACCESS_ALLOWED) {
            /* the same cached user under either spelling: no second line */
            EXPECT_EQ(check(request(basicHeader("aLiCe:wonder").c_str())), ACCESS_ALLOWED);
            EXPECT_EQ(helperAsked(), c.asked);
        }
        resetAuth();
    }
}

TEST_F(BasicAuth, TheHeaderDependsOnThePort)
{
    requireUser("alice:wonder\n");
    const std::string h = basicHeader("alice:wonder");
    struct Case {
        const char *what;
        bool accelerated, transparent;
        HttpHeaderId header;
        allow_t answer;
    };
    const Case cases[] = {
        {"accelerator, Authorization", true, false, HDR_AUTHORIZATION, ACCESS_ALLOWED},
        {"accelerator, Proxy-Authorization", true, false, HDR_PROXY_AUTHORIZATION, ACCESS_AUTH_REQUIRED},
        {"proxy, Authorization", false, false, HDR_AUTHORIZATION, ACCESS_AUTH_REQUIRED},
        /* intercepted: never matches, never asks */
        {"intercepted", false, true, HDR_PROXY_AUTHORIZATION, ACCESS_DENIED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Made without credentials, so that the header of this row is the only one the request
        // carries.
        request_t *r = request(nullptr);
        r->flags.accelerated = c.accelerated;
        r->flags.transparent = c.transparent;
        httpHeaderPutStr(&r->header, c.header, h.c_str());
        EXPECT_EQ(check(r), c.answer);
    }
    // One line for four rows: only the accelerated request with Authorization had its credentials
    // read. The others were challenged or denied without a question.
    EXPECT_EQ(helperAsked(), "alice\n");
}

TEST_F(BasicAuth, UserListsAndPatterns)
{
    startBasic("alice:wonder\nbob:builder\ncarol:singer\n");
    aclLine("acl names proxy_auth alice bob");
    aclLine("acl pat proxy_auth_regex ^c");
    // alice is in names and does not match ^c, so the deny line takes her. carol is not in names,
    // falls through to the second line and matches ^c there.
    accessLine("http_access deny names !pat");
    accessLine("http_access allow pat");
    EXPECT_EQ(check(request(basicHeader("alice:wonder").c_str())), ACCESS_DENIED);
    EXPECT_EQ(check(request(basicHeader("carol:singer").c_str())), ACCESS_ALLOWED);
    /* Matches are remembered per user and flushed on a reconfigure. */
    hash_link *h = hash_lookup(proxy_auth_username_cache, "alice");
    ASSERT_NE(h, nullptr);
    auth_user_t *alice = reinterpret_cast<auth_user_hash_pointer *>(h)->auth_user;
    EXPECT_NE(alice->proxy_match_cache.head, nullptr);
    // Drops the remembered matches but not the user, so the pointer taken above can still be read.
    authenticateUserCacheRestart();
    EXPECT_EQ(alice->proxy_match_cache.head, nullptr);
    // The match is worked out afresh after the flush and must come to the same answer.
    EXPECT_EQ(check(request(basicHeader("alice:wonder").c_str())), ACCESS_DENIED);
}

TEST_F(BasicAuth, MaxUserIp)
{
    struct Case {
        const char *acl_line;
        int count_after;        /* the user's addresses after the refused request */
    };
    for (const Case &c : {Case{"acl m max_user_ip 1", 0}, Case{"acl m max_user_ip -s 1", 1}}) {
        SCOPED_TRACE(c.acl_line);
        // The fixture sets this to 0. With an hour the first address is still remembered when the
        // second one arrives. resetAuth puts the 0 back for the next round.
        Config.authenticate_ip_ttl = 3600;
        startBasic("alice:wonder\n");
        aclLine("acl u proxy_auth REQUIRED");
        aclLine(c.acl_line);
        // The deny line stands before the allow line, as a good user over the limit would
        // otherwise be admitted before the limit is looked at.
        accessLine("http_access deny m");
        accessLine("http_access allow u");
        const std::string h = basicHeader("alice:wonder");
        request_t *first = request(h.c_str(), "127.0.0.1");
        EXPECT_EQ(check(first), ACCESS_ALLOWED);
        EXPECT_EQ(check(request(h.c_str(), "127.0.0.1")), ACCESS_ALLOWED);
        EXPECT_EQ(authenticateAuthUserRequestIPCount(first->auth_user_request), 1);
        request_t *second = request(h.c_str(), "127.0.0.2");
        EXPECT_EQ(check(second), ACCESS_DENIED);
        EXPECT_EQ(authenticateAuthUserRequestIPCount(second->auth_user_request), c.count_after);
        resetAuth();
    }
}

TEST_F(BasicAuth, NoSecretReachesTheLog)
{
    /* every section at its most verbose, the header module's traces included */
    LogCapture log(9);
    requireUser("alice:Sup3rSecret\n", {}, "0.1");
    const std::string good = basicHeader("alice:Sup3rSecret");
    const std::string bad = basicHeader("alice:Wr0ngSecret");
    // Drops the six characters of "Basic ", so the encoded credentials are searched for by
    // themselves.
    const std::string b64good = good.substr(6), b64bad = bad.substr(6);
    // Two equal requests, so that both the path that asks the helper and the one that waits for a
    // check in progress write to the log.
    CheckResult *a = startCheck(request(good.c_str()));
    CheckResult *b = startCheck(request(good.c_str()));
    EXPECT_TRUE(runUntil([&] { return a->calls && b->calls; }));
    // The refusals take other paths: a wrong password, an empty one, and one broken by a line end.
    EXPECT_EQ(check(request(bad.c_str())), ACCESS_AUTH_REQUIRED);
    EXPECT_EQ(check(request(basicHeader("alice:").c_str())), ACCESS_AUTH_REQUIRED);
    EXPECT_EQ(check(request(basicHeader("alice:Sup3r\r\nSecret").c_str())), ACCESS_AUTH_REQUIRED);
    const std::string text = log.text();
    // Shows that the capture works. With an empty log the searches below would pass without
    // proving anything.
    EXPECT_NE(text.find("authenticateBasicHandleReply"), std::string::npos) << "nothing was logged at level 9";
    // "Sup3r" is listed by itself because the password with the line end in it would not be found
    // by its full form.
    for (const std::string &secret : {std::string("Sup3rSecret"), std::string("Wr0ngSecret"), std::string("Sup3r"), b64good, b64bad})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
}

TEST_F(BasicAuth, TheReportShowsNoPendingCredentials)
{
    requireUser("alice:Sup3rSecret\n", {}, "0.5");
    action_table *a = cachemgrFindAction("basicauthenticator");
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->desc, "Basic User Authenticator Stats");
    EXPECT_EQ(a->flags.pw_req, 0u);
    EXPECT_EQ(a->flags.atomic, 1u);
    CheckResult *res = startCheck(request(basicHeader("alice:Sup3rSecret").c_str()));
    // Waits until the question has been sent. With the delay of 0.5 the answer is still due, so
    // the report is made while the credentials are pending.
    EXPECT_TRUE(runUntil([] { return basicauthenticators->stats.sent == 1; }));
    {
        ReportEntry e;
        a->handler(e.get());
        const std::string text = e.text();
        // rfind with position 0 can match only at the start, so this tests how the report begins.
        EXPECT_EQ(text.rfind("Basic Authenticator Statistics:\nprogram: /usr/bin/python3\n", 0), 0u) << text;
        EXPECT_NE(text.find("requests sent: 1\n"), std::string::npos) << text;
        EXPECT_NE(text.find("(hidden)"), std::string::npos) << text;
        EXPECT_EQ(text.find("Sup3rSecret"), std::string::npos) << text;
    }
    // Lets the pending check finish, so that teardown does not stop the helper with a request
    // still waiting on it.
    EXPECT_TRUE(runUntil([res] { return res->calls > 0; }));
    EXPECT_EQ(res->answer, ACCESS_ALLOWED);
}

TEST_F(BasicAuth, ChallengesNameTheRealm)
{
    requireUser("alice:wonder\n", {"realm Test Realm"});
    const std::vector<std::string> challenge = {"Basic realm=\"Test Realm\""};
    struct Case {
        int status;
        int internal;
        std::vector<std::string> proxy, www;
    };
    // The status picks the field: 407 fills Proxy-Authenticate and 401 WWW-Authenticate. Both need
    // a reply made by the proxy itself.
    const Case cases[] = {
        {407, 1, challenge, {}},
        {401, 1, {}, challenge},
        {407, 0, {}, {}},    /* a server's own 407 passes as it is */
        {403, 1, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        HttpReply *rep = httpReplyCreate();
        rep->sline.status = c.status;
        // With no user state and no request given, the challenge can come only from the configured
        // scheme and its realm.
        authenticateFixHeader(rep, nullptr, nullptr, 0, c.internal);
        EXPECT_EQ(fields(&rep->header, HDR_PROXY_AUTHENTICATE), c.proxy);
        EXPECT_EQ(fields(&rep->header, HDR_WWW_AUTHENTICATE), c.www);
        httpReplyDestroy(rep);
    }
}

TEST_F(BasicAuth, AStateKeepsItsFinalAnswerUntilAReplyResetsIt)
{
    requireUser("alice:wonder\n");
    request_t *r = request(basicHeader("alice:nope").c_str());
    EXPECT_EQ(check(r), ACCESS_AUTH_REQUIRED);
    auth_user_request_t *state = r->auth_user_request;
    ASSERT_NE(state, nullptr);
    // The test's own reference keeps the state readable after authenticateFixHeader, whatever
    // happens to the one held by the request.
    authenticateAuthUserRequestLock(state);
    EXPECT_EQ(state->lastReply, AUTH_ACL_CHALLENGE);
    /* Asked again, the state answers from its last reply: no helper line. */
    EXPECT_EQ(check(r), ACCESS_AUTH_REQUIRED);
    // The same request was checked twice, but its state still held the challenge, so the helper
    // was asked once.
    EXPECT_EQ(lines(helperAsked()), 1u);
    HttpReply *rep = httpReplyCreate();
    rep->sline.status = 407;
    authenticateFixHeader(rep, state, r, 0, 1);
    EXPECT_EQ(fields(&rep->header, HDR_PROXY_AUTHENTICATE),
              std::vector<std::string>{"Basic realm=\"Tenvo proxy-caching web server\""});
    httpReplyDestroy(rep);
    // Writing the challenge into the reply clears the kept answer, so the state no longer answers
    // from it.
    EXPECT_EQ(state->lastReply, 0);
    // Gives back the reference taken above. Left in place, it would keep the user in use when
    // stopAuth flushes the cache.
    authenticateAuthUserRequestUnlock(state);
}

TEST_F(BasicAuth, ExpiredUsersLeaveTheCacheWhenNothingHoldsThem)
{
    requireUser("alice:wonder\nbob:builder\n");
    request_t *held = request(basicHeader("alice:wonder").c_str());
    EXPECT_EQ(check(held), ACCESS_ALLOWED);
    EXPECT_EQ(check(request(basicHeader("bob:builder").c_str())), ACCESS_ALLOWED);
    /* bob's request is done; alice's is still held */
    requestUnlink(requests.back());
    // Taken out of the vector because stopAuth unlinks what is in it, and a second unlink would
    // drop a reference that is already gone.
    requests.pop_back();
    // With a limit of 0 both users count as expired. The sleep lets the one-second collection
    // interval pass, getCurrentTime moves the cached clock on, and eventRun then runs the
    // collection that is due.
    Config.authenticate_ttl = 0;
    sleep(1);
    getCurrentTime();
    eventRun();
    // alice is as old as bob, but her request still refers to her, so she has to stay.
    EXPECT_NE(basicUser("alice"), nullptr);
    EXPECT_EQ(basicUser("bob"), nullptr);
}

TEST_F(BasicAuth, ChildrenZeroLeavesTheSchemeUnconfigured)
{
    // startBasic writes "children 1" first, and the later line replaces it.
    startBasic("alice:wonder\n", {"children 0"});
    EXPECT_EQ(authenticateActiveSchemeCount(), 0);
    EXPECT_EQ(basicauthenticators, nullptr);
    HttpReply *rep = httpReplyCreate();
    rep->sline.status = 407;
    authenticateFixHeader(rep, nullptr, nullptr, 0, 1);
    // An internal 407 would normally carry a challenge. With no scheme configured there is none to
    // offer, so the field is absent.
    EXPECT_TRUE(fields(&rep->header, HDR_PROXY_AUTHENTICATE).empty());
    httpReplyDestroy(rep);
}

} // namespace
