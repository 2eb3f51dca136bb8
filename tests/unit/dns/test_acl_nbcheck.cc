/*
 * Access checks that wait: dst, srcdomain and dstdomain ACLs resolved
 * through the IP and host-name caches against dnsmasq on loopback, which
 * knows only the records given here and forwards nothing.
 */
#include <csignal>
#include <cstring>
#include <sys/stat.h>
#include <sys/wait.h>

#include "HttpRequest.h"
#include "acl.h"
#include "dns_fixture.h"
#include "fqdncache.h"
#include "url.h"

namespace {

const char *const DNSMASQ = "/usr/sbin/dnsmasq";
const char *const DNSMASQ_ADDR = "127.0.0.23";

struct Answer {
    int count = 0;
    allow_t answer = ACCESS_AUTH_REQUIRED;
};
Answer answered;

void
recordAcl(allow_t answer, void *)
{
    answered.count++;
    answered.answer = answer;
}

/* Feeds one configuration line to an ACL parser. */
template <typename T>
void
parseLine(void (*parser)(T **), T **head, const char *line)
{
    snprintf(config_input_line, sizeof(config_input_line), "%s", line);
    strtok(config_input_line, w_space);
    parser(head);
}

class AclDnsmasq : public OnBothLoops<DnsTest>
{
  protected:
    pid_t pid = -1;
    unsigned short port = 0;
    acl *acls = nullptr;
    acl_access *access = nullptr;
    std::vector<request_t *> requests;

    void SetUp() override
    {
        DnsTest::SetUp();
        Config.positive_dns_ttl = 3600;
        Config.negative_dns_ttl = 60;
        /* every test starts with empty caches: an answer cached by an
         * earlier test would let the fast checks see it */
        ipcacheFreeMemory();
        fqdncacheFreeMemory();
        ipcache_init();
        fqdncache_init();
        answered = Answer();
        struct stat sb;
        ASSERT_EQ(stat(DNSMASQ, &sb), 0) << "dnsmasq is not installed (Debian package dnsmasq-base)";
        auto args = [](unsigned short p) {
            return std::vector<std::string>{"--keep-in-foreground", "--conf-file=/dev/null", "--pid-file=",
                                            "--no-resolv", "--no-hosts", "--port=" + std::to_string(p),
                                            std::string("--listen-address=") + DNSMASQ_ADDR, "--bind-interfaces",
                                            "--address=/one.acl.test/10.9.0.1",
                                            "--ptr-record=1.0.9.10.in-addr.arpa,one.acl.test",
                                            "--ptr-record=5.0.8.10.in-addr.arpa,client.acl.test",
                                            "--local=/acl.test/", "--local=/in-addr.arpa/", "--user=root",
                                            "--group=root"};
        };
        ASSERT_TRUE(startNameServer(DNSMASQ, DNSMASQ_ADDR, "one.acl.test", args, &pid, &port))
            << "dnsmasq did not answer on " << DNSMASQ_ADDR;
        wordlistAdd(&Config.dns_nameservers, DNSMASQ_ADDR);
        idnsInit();
        ASSERT_EQ(nns, 1);
        nameservers[0].S.sin_port = htons(port);
    }

    void TearDown() override
    {
        aclDestroyAccessList(&access);
        aclDestroyAcls(&acls);
        for (request_t *r : requests)
            requestUnlink(r);
        requests.clear();
        ipcacheFreeMemory();
        fqdncacheFreeMemory();
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        DnsTest::TearDown();
    }

    void config(std::initializer_list<const char *> acl_lines, std::initializer_list<const char *> access_lines)
    {
        aclDestroyAccessList(&access);
        aclDestroyAcls(&acls);
        for (const char *l : acl_lines)
            parseLine(aclParseAclLine, &acls, l);
        /* the access lines find their ACLs through the configuration */
        Config.acl = acls;
        for (const char *l : access_lines)
            parseLine(aclParseAccessLine, &access, l);
        Config.acl = nullptr;
    }

    request_t *request(const char *url_text, const char *client)
    {
        char url[256];
        snprintf(url, sizeof(url), "%s", url_text);
        request_t *r = urlParse(METHOD_GET, url);
        if (r) {
            inet_aton(client, &r->client_addr);
            requests.push_back(requestLink(r));
        }
        return r;
    }

    static void forgetAnswer() { answered = Answer(); }

    /* The fast answer first (no lookup yet), then the waiting one. */
    void expectAnswers(const char *url, const char *client, int fast, allow_t waited)
    {
        SCOPED_TRACE(std::string(url) + " from " + client);
        request_t *r = request(url, client);
        ASSERT_NE(r, nullptr);
        aclCheck_t *ch = aclChecklistCreate(access, r, nullptr);
        EXPECT_EQ(aclCheckFast(access, ch), fast);
        aclChecklistFree(ch);
        answered = Answer();
        aclNBCheck(aclChecklistCreate(access, r, nullptr), recordAcl, data("check"));
        EXPECT_TRUE(pump([] { return answered.count > 0; }));
        EXPECT_EQ(answered.count, 1);
        EXPECT_EQ(answered.answer, waited);
    }
};

TEST_P(AclDnsmasq, DstResolvesTheHostBeforeAnswering)
{
    config({"acl d dst 10.9.0.0/24", "acl all src all"}, {"http_access allow d", "http_access deny all"});
    expectAnswers("http://one.acl.test/", "10.8.0.5", 0, ACCESS_ALLOWED);
    /* cached now: the fast check sees it too */
    expectAnswers("http://one.acl.test/", "10.8.0.5", 1, ACCESS_ALLOWED);
    /* a name that does not resolve does not match */
    expectAnswers("http://nowhere.acl.test/", "10.8.0.5", 0, ACCESS_DENIED);
}

TEST_P(AclDnsmasq, NegatedDstIsResolvedFirst)
{
    config({"acl b dst 10.9.0.0/24"}, {"http_access allow !b"});
    /* the fast check takes b as not matching, so !b allows; waiting, b matches */
    expectAnswers("http://one.acl.test/", "10.8.0.5", 1, ACCESS_DENIED);
}

TEST_P(AclDnsmasq, SrcdomainNamesTheClient)
{
    config({"acl s srcdomain .acl.test", "acl n srcdomain none"}, {"http_access deny s", "http_access allow n"});
    /* fast: s asks for the lookup and fails, so n compares "none" at once */
    expectAnswers("http://h.test/", "10.8.0.5", 1, ACCESS_DENIED);
    /* no reverse name: the word "none" is matched once the lookup is over */
    expectAnswers("http://h.test/", "10.8.0.6", 1, ACCESS_ALLOWED);
}

TEST_P(AclDnsmasq, DstdomainOfANumericHostUsesItsName)
{
    config({"acl dd dstdomain one.acl.test", "acl all src all"}, {"http_access allow dd", "http_access deny all"});
    expectAnswers("http://10.9.0.1/", "10.8.0.5", 0, ACCESS_ALLOWED);
    expectAnswers("http://one.acl.test/", "10.8.0.5", 1, ACCESS_ALLOWED);
    config({"acl rx dstdom_regex ^one\\.acl\\.", "acl all src all"}, {"http_access allow rx", "http_access deny all"});
    expectAnswers("http://10.9.0.1/", "10.8.0.5", 1, ACCESS_ALLOWED);   /* the name is cached now */
    expectAnswers("http://10.9.0.2/", "10.8.0.5", 0, ACCESS_DENIED);
}

TEST_P(AclDnsmasq, ACheckWhoseLineWentAwayIsDenied)
{
    /* waiting on a deny line: without it the answer would have been allow */
    config({"acl d dst 10.9.0.0/24"}, {"http_access deny d"});
    request_t *r = request("http://one.acl.test/", "10.8.0.5");
    ASSERT_NE(r, nullptr);
    aclNBCheck(aclChecklistCreate(access, r, nullptr), recordAcl, data("check"));
    EXPECT_EQ(answered.count, 0);
    /* a reconfigure frees the lists while the lookup runs */
    aclDestroyAccessList(&access);
    aclDestroyAcls(&acls);
    EXPECT_TRUE(pump([] { return answered.count > 0; }));
    EXPECT_EQ(answered.count, 1);
    EXPECT_EQ(answered.answer, ACCESS_DENIED);
}

TEST_P(AclDnsmasq, CallerThatWentAwayHearsNothing)
{
    config({"acl d dst 10.9.0.0/24"}, {"http_access allow d"});
    request_t *r = request("http://one.acl.test/", "10.8.0.5");
    ASSERT_NE(r, nullptr);
    generic_cbdata *gone = newData("gone");
    aclNBCheck(aclChecklistCreate(access, r, nullptr), recordAcl, gone);
    cbdataFree(gone);
    pump([] { return false; }, 0.5);
    EXPECT_EQ(answered.count, 0);
}

TEST_P(AclDnsmasq, IdentWithoutAConnectionIsDenied)
{
    config({"acl i ident REQUIRED"}, {"http_access allow !i"});
    request_t *r = request("http://h.test/", "10.8.0.5");
    ASSERT_NE(r, nullptr);
    /* answered before aclNBCheck returns */
    aclNBCheck(aclChecklistCreate(access, r, nullptr), recordAcl, data("check"));
    EXPECT_EQ(answered.count, 1);
    EXPECT_EQ(answered.answer, ACCESS_DENIED);
}

RUN_ON_BOTH_LOOPS(AclDnsmasq);

} // namespace

/*
 * A checklist on the caller's stack answers in place when no lookup is
 * needed; one that waits moves to callback data first and hands it to the
 * owner, so the caller's frame (gone, or reused, by the time the lookup
 * ends) is never read again, and the owner can still drop the check.
 */
TEST_P(AclDnsmasq, AStackChecklistMovesToTheOwnerBeforeItWaits)
{
    config({"acl d dst 10.9.0.0/24", "acl c src 10.8.0.0/16", "acl all src all"},
           {"http_access allow c !d", "http_access deny all"});
    request_t *r = request("http://one.acl.test/", "10.7.0.1");
    ASSERT_NE(r, nullptr);
    const int cbdata_before = cbdataCount;
    aclCheck_t *pending = nullptr;
    {
        /* c fails first: d is never asked for, and nothing is allocated */
        aclCheck_t ch;
        aclChecklistInit(&ch, access, r, nullptr);
        aclNBCheckOnStack(&ch, &pending, recordAcl, data("check"));
        EXPECT_EQ(answered.count, 1);
        EXPECT_EQ(answered.answer, ACCESS_DENIED);
        EXPECT_EQ(pending, nullptr);
        EXPECT_EQ(cbdataCount, cbdata_before + 1) << "only the callback data";
    }

    r = request("http://one.acl.test/", "10.8.0.5");
    ASSERT_NE(r, nullptr);
    forgetAnswer();
    {
        aclCheck_t ch;
        aclChecklistInit(&ch, access, r, nullptr);
        aclNBCheckOnStack(&ch, &pending, recordAcl, data("check"));
        EXPECT_EQ(answered.count, 0);
        ASSERT_NE(pending, nullptr);
        EXPECT_NE(pending, &ch);
        /* the caller's storage is reused while the lookup runs */
        memset(static_cast<void *>(&ch), 0xa5, sizeof(ch));
    }
    EXPECT_TRUE(pump([] { return answered.count > 0; }));
    EXPECT_EQ(answered.count, 1);
    EXPECT_EQ(answered.answer, ACCESS_DENIED) << "d matched once resolved";

    /* an owner that goes away first frees the check from *pending: no answer comes */
    ipcacheFreeMemory();
    ipcache_init();
    pending = nullptr;
    forgetAnswer();
    {
        aclCheck_t ch;
        aclChecklistInit(&ch, access, r, nullptr);
        aclNBCheckOnStack(&ch, &pending, recordAcl, data("check"));
    }
    ASSERT_NE(pending, nullptr);
    aclChecklistFree(pending);
    EXPECT_TRUE(pump([] { return ipcache_gethostbyname("one.acl.test", 0) != nullptr; }));
    EXPECT_EQ(answered.count, 0);
}

/*
 * A checklist on the stack holds nothing while it answers in place; the one
 * it moves to for a lookup holds the rules and the caller, as one made as
 * callback data does: rules read again during the wait give a denial, and
 * a caller gone by then hears nothing.
 */
TEST_P(AclDnsmasq, AStackChecklistThatWaitsOutlivesItsRulesAndItsCaller)
{
    struct Case {
        const char *what;
        bool rules_go;   /* a reconfigure frees the lists during the wait */
        bool caller_goes;
        int answers;
    } cases[] = {
        {"rules read again", true, false, 1},
        {"caller gone", false, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ipcacheFreeMemory();
        ipcache_init();
        config({"acl d dst 10.9.0.0/24"}, {"http_access allow d"});
        request_t *r = request("http://one.acl.test/", "10.8.0.5");
        ASSERT_NE(r, nullptr);
        forgetAnswer();
        generic_cbdata *caller = newData("caller");
        aclCheck_t *pending = nullptr;
        {
            aclCheck_t ch;
            aclChecklistInit(&ch, access, r, nullptr);
            aclNBCheckOnStack(&ch, &pending, recordAcl, caller);
            memset(static_cast<void *>(&ch), 0xa5, sizeof(ch));
        }
        ASSERT_NE(pending, nullptr);
        EXPECT_EQ(answered.count, 0);
        if (c.rules_go) {
            aclDestroyAccessList(&access);
            aclDestroyAcls(&acls);
        }
        if (c.caller_goes)
            cbdataFree(caller);
        pump([] { return answered.count > 0; }, 2.0);
        EXPECT_EQ(answered.count, c.answers);
        if (c.answers) {
            EXPECT_EQ(answered.answer, ACCESS_DENIED) << "allowed only by a line that is gone";
        }
        if (!c.caller_goes)
            cbdataFree(caller);
    }
}
