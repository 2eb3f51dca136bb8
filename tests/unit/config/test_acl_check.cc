/*
 * Access checks that answer at once: each type's matcher through
 * aclCheckFast, the answer when no line matches, and the reordering of
 * pattern lists by matches.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "HttpHeader.h"
#include "HttpRequest.h"
#include "acl.h"
#include "cf_test.h"
#include "current_time.h"
#include "url.h"

namespace {

// One request and the answer it should get. The ident is handed to the checklist, while the other
// inputs go into the request, so makeRequest never looks at it.
struct Probe {
    const char *url;
    const char *client;         /* client address */
    unsigned short my_port;
    const char *ident;          /* or null */
    const char *user_agent;     /* or null */
    bool allowed;
};

// The lines must define an ACL called x, because the test appends an access line that names it.
// Without one the reader would exit with "not defined" instead of failing a single probe.
struct MatchCase {
    const char *acls;           /* acl lines; "http_access allow x" is added */
    std::vector<Probe> probes;
};

const MatchCase match_cases[] = {
    {"acl x src 10.0.0.0/8 192.168.1.10-192.168.1.20\n",
     {{"http://h.test/", "10.1.2.3", 80, nullptr, nullptr, true},
      {"http://h.test/", "11.0.0.1", 80, nullptr, nullptr, false},
      {"http://h.test/", "192.168.1.20", 80, nullptr, nullptr, true},
      {"http://h.test/", "192.168.1.21", 80, nullptr, nullptr, false},
      {"http://h.test/", "192.168.1.9", 80, nullptr, nullptr, false}}},
    {"acl x src all\n",
     {{"http://h.test/", "203.0.113.9", 80, nullptr, nullptr, true},
      {"http://h.test/", "0.0.0.0", 80, nullptr, nullptr, true},
      {"http://h.test/", "255.255.255.255", 80, nullptr, nullptr, true}}},
    /* one network alone in its list is searched, not taken for "all" */
    {"acl x src 10.0.0.0/8\n",
     {{"http://h.test/", "10.255.0.1", 80, nullptr, nullptr, true},
      {"http://h.test/", "0.0.0.0", 80, nullptr, nullptr, false},
      {"http://h.test/", "11.0.0.1", 80, nullptr, nullptr, false}}},
    {"acl x src 0.0.0.0-0.0.0.9\n",
     {{"http://h.test/", "0.0.0.9", 80, nullptr, nullptr, true},
      {"http://h.test/", "0.0.0.10", 80, nullptr, nullptr, false}}},
    {"acl x dstdomain .dom.test other.test\n",
     {{"http://dom.test/", "10.0.0.1", 80, nullptr, nullptr, true},
      {"http://a.b.DOM.test/", "10.0.0.1", 80, nullptr, nullptr, true},
      {"http://xdom.test/", "10.0.0.1", 80, nullptr, nullptr, false},
      {"http://other.test/", "10.0.0.1", 80, nullptr, nullptr, true},
      {"http://www.other.test/", "10.0.0.1", 80, nullptr, nullptr, false}}},
    {"acl x url_regex ^http://h\\.test/a\n",
     {{"http://h.test/a", "10.0.0.1", 80, nullptr, nullptr, true},
      {"http://H.TEST/a", "10.0.0.1", 80, nullptr, nullptr, true},  /* the host is lower-cased */
      {"http://h.test/A", "10.0.0.1", 80, nullptr, nullptr, false}}},
    {"acl x urlpath_regex -i \\.GIF$\n",
     {{"http://h.test/p.gif", "10.0.0.1", 80, nullptr, nullptr, true},
      {"http://h.test/p%2Egif", "10.0.0.1", 80, nullptr, nullptr, true},
      {"http://h.test/p.png", "10.0.0.1", 80, nullptr, nullptr, false}}},
    {"acl x port 80 8000-8080\n",
     {{"http://h.test/", "10.0.0.1", 80, nullptr, nullptr, true},
      {"http://h.test:8080/", "10.0.0.1", 80, nullptr, nullptr, true},
      {"http://h.test:8081/", "10.0.0.1", 80, nullptr, nullptr, false},
      {"http://h.test:443/", "10.0.0.1", 80, nullptr, nullptr, false}}},
    {"acl x myport 3128\n",
     {{"http://h.test/", "10.0.0.1", 3128, nullptr, nullptr, true},
      {"http://h.test/", "10.0.0.1", 3129, nullptr, nullptr, false}}},
    {"acl x proto ftp\n",
     {{"ftp://h.test/", "10.0.0.1", 80, nullptr, nullptr, true},
      {"http://h.test/", "10.0.0.1", 80, nullptr, nullptr, false}}},
    {"acl x ident -i Alice\n",
     {{"http://h.test/", "10.0.0.1", 80, "ALICE", nullptr, true},
      {"http://h.test/", "10.0.0.1", 80, "bob", nullptr, false},
      {"http://h.test/", "10.0.0.1", 80, "-", nullptr, false}}},
    /* names read before the "-i" line match folded too */
    {"acl x ident Bob Zed\nacl x ident -i alice\n",
     {{"http://h.test/", "10.0.0.1", 80, "BOB", nullptr, true},
      {"http://h.test/", "10.0.0.1", 80, "zed", nullptr, true},
      {"http://h.test/", "10.0.0.1", 80, "Alice", nullptr, true},
      {"http://h.test/", "10.0.0.1", 80, "carol", nullptr, false}}},
    {"acl x ident REQUIRED\n",
     {{"http://h.test/", "10.0.0.1", 80, "anyone", nullptr, true},
      {"http://h.test/", "10.0.0.1", 80, "-", nullptr, false},
      /* unknown ident: a fast check cannot look it up */
      {"http://h.test/", "10.0.0.1", 80, nullptr, nullptr, false}}},
    {"acl x browser -i ^mozilla\n",
     {{"http://h.test/", "10.0.0.1", 80, nullptr, "Mozilla/5.0", true},
      {"http://h.test/", "10.0.0.1", 80, nullptr, "curl/8", false},
      {"http://h.test/", "10.0.0.1", 80, nullptr, nullptr, false}}},
    {"acl x req_header User-Agent ^curl\n",
     {{"http://h.test/", "10.0.0.1", 80, nullptr, "curl/8", true},
      {"http://h.test/", "10.0.0.1", 80, nullptr, "wget", false},
      {"http://h.test/", "10.0.0.1", 80, nullptr, nullptr, false}}},
    {"acl x time SMTWHFA 00:00-24:00\n", {{"http://h.test/", "10.0.0.1", 80, nullptr, nullptr, true}}},
    /* negation: "!" turns a match around */
    {"acl y src 10.0.0.0/8\nacl x src all\nhttp_access deny !y\n",
     {{"http://h.test/", "10.0.0.1", 80, nullptr, nullptr, true},
      {"http://h.test/", "11.0.0.1", 80, nullptr, nullptr, false}}},
    /* empty ACLs match nothing */
    {"acl x dstdomain\n", {{"http://h.test/", "10.0.0.1", 80, nullptr, nullptr, false}}},
    /* modules not built yet: no match */
    {"acl x maxconn 0\n", {{"http://h.test/", "10.0.0.1", 80, nullptr, nullptr, false}}},
    {"acl x src_as 64512\n", {{"http://h.test/", "10.0.0.1", 80, nullptr, nullptr, false}}},
    {"acl x user_cert CN a\n", {{"http://h.test/", "10.0.0.1", 80, nullptr, nullptr, false}}},
    {"acl x ext_user REQUIRED\n", {{"http://h.test/", "10.0.0.1", 80, nullptr, nullptr, false}}},
};

// Returns a linked request that the caller must give back with requestUnlink, or null when the URL
// does not parse. Header and address are filled in by hand because no connection stands behind the
// request.
request_t *
makeRequest(const Probe &p, RequestMethod method = METHOD_GET)
{
    // The parser works on a copy in a local array. A probe URL over 255 characters would be cut
    // off without notice, so keep them short.
    char url[256];
    snprintf(url, sizeof(url), "%s", p.url);
    request_t *r = urlParse(method, url);
    if (r == nullptr)
        return nullptr;
    // The text must be a valid dotted address: the result of the conversion is not looked at, and
    // a misspelt one would show up only as a wrong answer.
    inet_aton(p.client, &r->client_addr);
    r->my_port = p.my_port;
    // A null user_agent leaves the header out altogether, which is not the same as an empty value.
    // The browser and req_header rows rely on this for their probe without a header.
    if (p.user_agent)
        httpHeaderPutStr(&r->header, HDR_USER_AGENT, p.user_agent);
    return requestLink(r);
}

// Runs one check with a checklist of its own, so that nothing kept in it can carry over from one
// probe to the next. The answer is copied out before the checklist is freed; 1 stands for allow
// and 0 for deny. The list may be null.
int
fastCheck(const acl_access *list, request_t *r, const char *ident)
{
    aclCheck_t *ch = aclChecklistCreate(list, r, ident);
    int answer = aclCheckFast(list, ch);
    aclChecklistFree(ch);
    return answer;
}

} // namespace

TEST_F(ConfigTest, EachTypeMatchesItsValues)
{
    // The clock is set once before the loop. The row with a time ACL covers all seven days from
    // 00:00 to 24:00, so its answer does not depend on when the test runs.
    tenvo_curtime = time(nullptr);
    for (const MatchCase &c : match_cases) {
        SCOPED_TRACE(c.acls);
        std::string config = c.acls;
        config += "http_access allow x\n";
        // Zero means that no line was unrecognised. The probes would mean nothing after a failed
        // reading, hence ASSERT and not EXPECT.
        ASSERT_EQ(parse(config), 0);
        /* the deny !y line is first where the case has one: a last line
         * deny all keeps the answer from defaulting to allow */
        for (const Probe &p : c.probes) {
            SCOPED_TRACE(std::string(p.url) + " from " + p.client);
            request_t *r = makeRequest(p);
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(fastCheck(Config.http_access, r, p.ident), p.allowed ? 1 : 0);
            requestUnlink(r);
        }
        // Nearly every row defines x again, often with another type, and the reader refuses a name
        // that exists with a different type. The fixture cleans up only after the whole test, so
        // each row has to do it here.
        configFreeMemory();
    }
}

TEST_F(ConfigTest, MethodsAndRequestKinds)
{
    // The two ACLs sit in different access lists, so one reading lets the test ask about methods
    // through http_access and about request kinds through icp_access without one hiding the other.
    ASSERT_EQ(parse("acl m method POST PURGE\nacl k type transparent internal\nhttp_access allow m\nicp_access allow k\n"), 0);
    Probe p{"http://h.test/", "10.0.0.1", 80, nullptr, nullptr, false};
    request_t *post = makeRequest(p, METHOD_POST);
    request_t *get = makeRequest(p, METHOD_GET);
    EXPECT_EQ(fastCheck(Config.http_access, post, nullptr), 1);
    // GET is not among the methods of m, so no line matches and the closing allow line turns into
    // 0.
    EXPECT_EQ(fastCheck(Config.http_access, get, nullptr), 0);
    EXPECT_EQ(fastCheck(Config.icp_access, get, nullptr), 0);
    // The same request is asked again with one flag set at a time; each flag is cleared before the
    // next, so that a match can come from that flag only.
    get->flags.transparent = 1;
    EXPECT_EQ(fastCheck(Config.icp_access, get, nullptr), 1);
    get->flags.transparent = 0;
    get->flags.internal = 1;
    EXPECT_EQ(fastCheck(Config.icp_access, get, nullptr), 1);
    get->flags.internal = 0;
    // The ACL k lists transparent and internal but not accelerated, so this flag must not count as
    // a match.
    get->flags.accelerated = 1;
    EXPECT_EQ(fastCheck(Config.icp_access, get, nullptr), 0);
    requestUnlink(post);
    requestUnlink(get);
}

TEST_F(ConfigTest, NoMatchAnswersTheOppositeOfTheLastLine)
{
    ASSERT_EQ(parse("acl a src 10.0.0.0/8\nacl b src 11.0.0.0/8\n"
                    "http_access allow a\nicp_access deny a\nmiss_access allow b\nmiss_access deny a\n"),
              0);
    Probe p{"http://h.test/", "12.0.0.1", 80, nullptr, nullptr, false};
    request_t *r = makeRequest(p);
    EXPECT_EQ(fastCheck(Config.http_access, r, nullptr), 0);
    EXPECT_EQ(fastCheck(Config.icp_access, r, nullptr), 1);
    EXPECT_EQ(fastCheck(Config.miss_access, r, nullptr), 1);
    // Without a list there is nothing to refuse the request, and the check allows it.
    EXPECT_EQ(fastCheck(nullptr, r, nullptr), 1);
    // Now the client is inside a. In miss_access the line for b is passed over and "deny a"
    // matches, so the 0 comes from a real match and the name of that ACL is left behind.
    inet_aton("10.0.0.1", &r->client_addr);
    EXPECT_EQ(fastCheck(Config.miss_access, r, nullptr), 0);
    EXPECT_STREQ(AclMatchedName, "a");
    requestUnlink(r);
}

TEST_F(ConfigTest, MatchedNameGoesWithItsAcl)
{
    ASSERT_EQ(parse("acl a src 10.0.0.0/8\nhttp_access deny a\n"), 0);
    Probe p{"http://h.test/", "10.0.0.1", 80, nullptr, nullptr, false};
    request_t *r = makeRequest(p);
    EXPECT_EQ(fastCheck(Config.http_access, r, nullptr), 0);
    // fastCheck has already freed its checklist by now, so the name is kept outside of it and
    // stays readable after the check.
    EXPECT_STREQ(AclMatchedName, "a");
    requestUnlink(r);
    /* a reconfiguration frees the ACLs; a later check that matches nothing reads the name */
    configFreeMemory();
    // The pointer has to be cleared along with the ACLs; the expected value is null, not the old
    // "a".
    EXPECT_EQ(AclMatchedName, nullptr);
}

TEST_F(ConfigTest, TypesNeedingARequestDoNotMatchWithout)
{
    // The order matters: if d matched without a request, its allow line would answer 1. As it does
    // not, the check goes on to s, which matches, and the deny gives 0.
    ASSERT_EQ(parse("acl d dstdomain .test\nacl s src all\nhttp_access allow d\nhttp_access deny s\n"), 0);
    // Created after the reading, so the captured text holds what the check logs and not the
    // messages of the parser.
    LogCapture capture(1);
    aclCheck_t *ch = aclChecklistCreate(Config.http_access, nullptr, nullptr);
    EXPECT_EQ(aclCheckFast(Config.http_access, ch), 0);
    aclChecklistFree(ch);
    EXPECT_NE(capture.text().find("WARNING: 'd' ACL is used but there is no HTTP request -- access denied.\n"),
              std::string::npos);
}

TEST_F(ConfigTest, SnmpCommunityIsExact)
{
    ASSERT_EQ(parse("acl c snmp_community public\nsnmp_access allow c\n"), 0);
    // One exact value, then a change of case, a prefix and an empty text. Only the first may
    // match.
    for (const char *community : {"public", "Public", "publ", ""}) {
        SCOPED_TRACE(community);
        aclCheck_t *ch = aclChecklistCreate(Config.snmp_access, nullptr, nullptr);
        // The community is a field of the checklist and not of a request, which is why this test
        // builds its own checklist instead of using fastCheck.
        ch->snmp_community = community;
        EXPECT_EQ(aclCheckFast(Config.snmp_access, ch), strcmp(community, "public") == 0 ? 1 : 0);
        aclChecklistFree(ch);
    }
}

TEST_F(ConfigTest, PatternThatMatchesMovesBehindTheFirst)
{
    // The dump prints one line for each pattern, in list order, so it can show the reordering.
    ASSERT_EQ(parse("acl r url_regex a b c\nhttp_access allow r\n"), 0);
    Probe p{"http://h.test/c", "10.0.0.1", 80, nullptr, nullptr, false};
    /* "h.test" holds none of a, b; "c" matches */
    request_t *r = makeRequest(p);
    EXPECT_EQ(fastCheck(Config.http_access, r, nullptr), 1);
    requestUnlink(r);
    std::string d = dump();
    // The list began as a, b, c. The match on c takes it out of third place and puts it right
    // behind a, leaving a, c, b. The first pattern keeps its place, and the dump has to come after
    // the check to see the move.
    EXPECT_NE(d.find( "acl r url_regex a\nacl r url_regex c\nacl r url_regex b\n"), std::string::npos) << d;
}

/* A list may be answered without its check only where the check would allow every client. */
TEST_F(ConfigTest, ListsThatAllowEveryClientAreKnownWithoutACheck)
{
    const struct {
        const char *config;
        const char *matched;    /* the name a check leaves; null: the list must be checked */
    } cases[] = {
        {"", "all"}, /* the default line, "allow all" */
        {"acl a src all\nhttp_reply_access allow a\n", "a"},
        {"acl a src all\nacl b src 0.0.0.0/0.0.0.0\nhttp_reply_access allow a b\n", "b"},
        {"acl all src all\nhttp_reply_access deny all\n", nullptr},
        {"acl all src all\nhttp_reply_access allow !all\n", nullptr},
        {"acl n src 10.0.0.0/8\nhttp_reply_access allow n\n", nullptr},
        {"acl a src all\nacl n src 10.0.0.0/8\nhttp_reply_access allow a n\n", nullptr},
        /* a network inside "all" is dropped from the list as it is read */
        {"acl w src all 10.0.0.0/8\nhttp_reply_access allow w\n", "w"},
        /* other entries, an address range, another type of address */
        {"acl w src 10.0.0.0/8 192.168.0.0/16\nhttp_reply_access allow w\n", nullptr},
        {"acl r src 0.0.0.0-0.0.0.9\nhttp_reply_access allow r\n", nullptr},
        {"acl d dst all\nhttp_reply_access allow d\n", nullptr},
        {"acl m myip all\nhttp_reply_access allow m\n", nullptr},
        /* only the first line counts */
        {"acl all src all\nacl n src 10.0.0.0/8\nhttp_reply_access deny n\nhttp_reply_access allow all\n", nullptr},
    };
    // Rows without an "all" of their own get one from the fixture, which the empty row needs for
    // its default access line.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.config);
        ASSERT_EQ(parse(c.config), 0);
        // Reset for every row, so a name from the row before cannot pass for this one's.
        const char *matched = nullptr;
        const int all = aclAccessAllowsAll(Config.http_reply_access, &matched);
        EXPECT_EQ(all, c.matched ? 1 : 0);
        if (c.matched) {
            // With "allow a b" both ACLs match and the expected name is b, the last on the line,
            // just as a real check would leave it.
            EXPECT_STREQ(matched, c.matched);
            /* what the check itself answers, and the name it leaves */
            for (const char *client : {"10.0.0.1", "203.0.113.9", "0.0.0.0", "255.255.255.255"}) {
                // The lowest and highest addresses are included, so a list that is only nearly
                // complete would be caught here.
                Probe p{"http://h.test/", client, 80, nullptr, nullptr, true};
                request_t *r = makeRequest(p);
                ASSERT_NE(r, nullptr);
                EXPECT_EQ(fastCheck(Config.http_reply_access, r, nullptr), 1) << client;
                EXPECT_STREQ(AclMatchedName, c.matched);
                requestUnlink(r);
            }
        }
        configFreeMemory();
    }
    // A missing list is not reported as allowing everyone, although a check on a null list answers
    // 1. The place for the name may be null too.
    EXPECT_EQ(aclAccessAllowsAll(nullptr, nullptr), 0);
}
