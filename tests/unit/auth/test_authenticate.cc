/*
 * The framework's own rules: scheme words, reference counts, connection
 * states and schemes that stopped, seen through its public calls.
 */
#include "auth_fixture.h"
#include "client_side.h"

namespace {

class Framework : public AuthTest
{
  protected:
    struct in_addr loopback() const
    {
        struct in_addr a;
        inet_aton("127.0.0.1", &a);
        return a;
    }
};

TEST_F(Framework, SchemeWordsArePrefixesIgnoringCase)
{
    struct Case {
        const char *word;
        int id;
    };
    const Case cases[] = {{"basic", 0}, {"BASIC realm", 0}, {"Basicfoo", 0}, {"bas", -1}, {"digest", -1}, {"", -1}};
    for (const Case &c : cases)
        EXPECT_EQ(authenticateAuthSchemeId(c.word), c.id) << c.word;
}

/* A state unlocked once too often is reported; freeing it again would
 * hand its memory to the pool twice. */
TEST_F(Framework, UnlockingBelowZeroIsReportedAndFreesNothing)
{
    LogCapture log(1);
    auth_user_request_t *r = authenticateAuthUserRequestNew();
    authenticateAuthUserRequestUnlock(r);
    char expected[128];
    snprintf(expected, sizeof(expected), "Attempt to lower Auth User request %p refcount below 0!", static_cast<void *>(r));
    EXPECT_NE(log.text().find(expected), std::string::npos) << log.text();
    /* still a live record: its own lock and unlock free it once */
    authenticateAuthUserRequestLock(r);
    EXPECT_EQ(r->references, 1);
    authenticateAuthUserRequestUnlock(r);
}

TEST_F(Framework, ConnectionStates)
{
    startBasic("alice:wonder\n");
    const std::string h = basicHeader("alice:wonder");

    /* A connection whose authentication was abandoned asks again. */
    ConnStateData broken{};
    broken.auth_type = AUTH_BROKEN;
    request_t *r1 = request(h.c_str());
    auth_user_request_t *slot = nullptr;
    EXPECT_EQ(authenticateAuthenticate(&slot, HDR_PROXY_AUTHORIZATION, r1, &broken, loopback()), AUTH_ACL_CHALLENGE);
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(broken.auth_type, AUTH_UNKNOWN);

    /* A connection state of no scheme gives way to the header's. */
    LogCapture log(1);
    ConnStateData other{};
    other.auth_type = AUTH_BASIC;
    other.auth_user_request = authenticateAuthUserRequestNew();
    authenticateAuthUserRequestLock(other.auth_user_request);
    request_t *r2 = request(h.c_str());
    EXPECT_EQ(authenticateAuthenticate(&slot, HDR_PROXY_AUTHORIZATION, r2, &other, loopback()), AUTH_ACL_HELPER);
    EXPECT_EQ(other.auth_user_request, nullptr);
    EXPECT_EQ(other.auth_type, AUTH_UNKNOWN);
    ASSERT_NE(slot, nullptr);
    EXPECT_STREQ(authenticateUserRequestUsername(slot), "alice");
    const std::string text = log.text();
    EXPECT_NE(text.find("Unexpected change of authentication scheme from '' to 'Basic' (client 127.0.0.1)"), std::string::npos)
        << text;
    EXPECT_EQ(text.find(h.substr(6)), std::string::npos);
    authenticateAuthUserRequestUnlock(slot);
}

/* Once the scheme stopped (a reconfigure under way), its headers are
 * treated as invalid: a challenge, no user attached. */
TEST_F(Framework, AStoppedSchemeTakesNoCredentials)
{
    startBasic("alice:wonder\n");
    authenticateShutdown();
    request_t *r = request(basicHeader("alice:wonder").c_str());
    auth_user_request_t *slot = nullptr;
    EXPECT_EQ(authenticateTryToAuthenticateAndSetAuthUser(&slot, HDR_PROXY_AUTHORIZATION, r, nullptr, loopback()),
              AUTH_ACL_CHALLENGE);
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(r->auth_user_request, nullptr);
    EXPECT_EQ(proxy_auth_username_cache->count, 0);
}

} // namespace
