/*
 * Runs the URL rewriter client against real child processes of a Python helper script and checks
 * both what goes out and what comes back. A test starts the pool, hands requests to redirectStart
 * and turns the event loop; the callback adds each answer to one shared list, while the script's
 * record of the lines it read shows what was sent. Expected answers and lines are compared in
 * order, so a lost, doubled or swapped one shows. Settings, the pool and the answer list are
 * process-wide, so set-up and tear-down put them back around each test. Where a test checks for an
 * answer before turning the loop, that answer must come from inside the call itself.
 */
#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "HttpHeader.h"
#include "HttpRequest.h"
#include "cache_cf.h"
#include "cache_manager.h"
#include "client_side.h"
#include "core/core_fixture.h"
#include "fqdncache.h"
#include "helper.h"
#include "list.h"
#include "redirect.h"
#include "settings.h"
#include "store_test_util.h"
#include "test_files.h"
#include "url.h"

namespace {

const std::string rewriter = std::string(TENVO_TEST_SRCDIR) + "/../../helpers/url_rewriter.py";

/* Answers in the order they came: label and answer ("(null)" for none). */
using Answers = std::vector<std::pair<std::string, std::string>>;
// At namespace scope because the callback is a plain function with no fixture to reach; SetUp
// empties it, as it outlives a test.
Answers answers;

// The callback data carries the label, which ties an answer to its question. A null result is
// turned into text first, since a std::string cannot be built from a null pointer.
void
recordAnswer(void *data, char *result)
{
    const char *label = static_cast<const char *>(static_cast<generic_cbdata *>(data)->data);
    answers.emplace_back(label, result ? result : "(null)");
}

struct in_addr
inaddr(const char *dotted)
{
    struct in_addr a;
    inet_aton(dotted, &a);
    return a;
}

class RedirectTest : public CoreTest
{
  protected:
    std::string dir;
    std::string lines_path;
    ConnStateData conn{};
    // Filled in SetUp and freed in TearDown, or earlier by a test that drops the ports while the
    // connection still holds one.
    http_port_list *ports = nullptr;   /* "http_port 3128", then one with a URL group */
    std::vector<clientHttpRequest *> https;
    // Callback data that TearDown frees. A test that frees one itself must take it out of here
    // first.
    std::vector<generic_cbdata *> datas;

    void SetUp() override
    {
        CoreTest::SetUp();
        // SetUp runs once for each test, but these modules are set up once for the process.
        static bool modules = false;
        if (!modules) {
            httpHeaderInitModule();
            urlInitialize();
            modules = true;
        }
        answers.clear();
        tenvo_signal(SIGCHLD, sig_child, SA_NODEFER | SA_RESTART);
        fqdncache_init();
        // A writable array, not a pointer to a literal, because mkdtemp writes the final name over
        // the X's.
        char tmpl[] = "/tmp/tenvo-redirect-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        lines_path = dir + "/lines";
        conn.fd = -1;
        conn.log_addr = inaddr("127.0.0.1");
        // The strtok call eats the directive's name, so the parser goes on from the next word.
        // From "http_port 3129 urlgroup=grp" it starts at "3129". The line is copied into
        // config_input_line because strtok writes into its text.
        for (const char *line : {"http_port 3128", "http_port 3129 urlgroup=grp"}) {
            snprintf(config_input_line, sizeof(config_input_line), "%s", line);
            strtok(config_input_line, w_space);
            parse_http_port_list(&ports);
        }
        // Tests begin on the first port, which has no URL group, so the last field of their lines
        // is "-".
        usePort(ports);
        Config.url_rewrite_children = 1;
        Config.url_rewrite_concurrency = 0;
        Config.redirector_bypass = 0;
    }

    void TearDown() override
    {
        /* The final shutdown gives back every child record: the callback
         * data count of the fixture sees any that is left. */
        shutting_down = 1;
        redirectShutdown();
        shutting_down = 0;
        EXPECT_EQ(redirectors, nullptr);
        wordlistDestroy(&Config.url_rewrite_program);
        Config.redirector_bypass = 0;
        // Mirrors request(): the link it took is dropped, the xstrdup copy goes to xfree and the
        // object from new goes to delete.
        for (clientHttpRequest *h : https) {
            requestUnlink(h->request);
            xfree(h->uri);
            delete h;
        }
        // Comes after the shutdown above, which may still call back for requests without an answer
        // and would then need this data.
        for (generic_cbdata *d : datas)
            cbdataFree(d);
        // The connection's hold is given back before the list goes. After a test that freed the
        // list early, this is the last use of that port.
        usePort(nullptr);
        free_http_port_list(&ports);
        fqdncacheFreeMemory();
        unlink(lines_path.c_str());
        rmdir(dir.c_str());
        CoreTest::TearDown();
        tenvo_signal(SIGCHLD, SIG_DFL, 0);
    }

    /* The connection's port, held locked as the client side holds it. */
    void usePort(http_port_list *p)
    {
        // The new port is locked before the old one is let go, so passing the port already in use
        // cannot drop its last hold in between.
        if (p)
            cbdataLock(p);
        if (conn.port)
            cbdataUnlock(conn.port);
        conn.port = p;
    }

    /* Starts the rewriter pool the way the process does at start-up. */
    void start(int children = 1, int concurrency = 0)
    {
        // Builds the child's command line: interpreter, script, file for the lines it reads, and
        // "--channels" when concurrency is not zero. Words are appended, so a second start in one
        // test must destroy the list first.
        wordlistAdd(&Config.url_rewrite_program, "/usr/bin/python3");
        wordlistAdd(&Config.url_rewrite_program, rewriter.c_str());
        wordlistAdd(&Config.url_rewrite_program, lines_path.c_str());
        if (concurrency)
            wordlistAdd(&Config.url_rewrite_program, "--channels");
        Config.url_rewrite_children = children;
        Config.url_rewrite_concurrency = concurrency;
        // Comes after the settings, which it reads to make the pool. The checks below expect the
        // children to be running when it returns, without a turn of the loop.
        redirectInit();
        ASSERT_NE(redirectors, nullptr);
        ASSERT_EQ(redirectors->n_running, children);
    }

    // Makes just as much of a client request as the rewriter needs. The fixture owns the result,
    // so a test can change its fields but must not free it.
    clientHttpRequest *request(const std::string &uri, RequestMethod method = METHOD_GET)
    {
        clientHttpRequest *h = new clientHttpRequest{};
        h->conn = &conn;
        h->request = requestLink(requestCreate(method, PROTO_HTTP, "/"));
        h->uri = xstrdup(uri.c_str());
        https.push_back(h);
        return h;
    }

    // Returns the callback data so that a test can free it while the answer is still due. The
    // callback may already have run when this returns, for instance for a bypassed request.
    generic_cbdata *ask(const char *label, clientHttpRequest *h)
    {
        generic_cbdata *d = newData(label);
        datas.push_back(d);
        redirectStart(h, recordAnswer, d);
        return d;
    }

    generic_cbdata *ask(const char *label, const std::string &uri)
    {
        return ask(label, request(uri));
    }

    // Turns the event loop in waits of 20 ms until the condition holds. The default 8000 ms allow
    // 400 turns; the condition is looked at before each one and once more at the end, so a change
    // made by the last turn counts.
    static bool runUntil(const std::function<bool()> &done, int msec = 8000)
    {
        for (int i = 0; i < msec / 20 && !done(); i++)
            comm_select(20);
        return done();
    }

    // Waits for at least n answers. Tests then compare the whole list, so a surplus answer fails
    // there and not here.
    bool answered(size_t n)
    {
        return runUntil([&] { return answers.size() >= n; });
    }

    /* The lines the children read, in order. */
    std::vector<std::string> sentLines()
    {
        std::vector<std::string> out;
        std::string text = readFile(lines_path);
        size_t at = 0;
        // Text after the last newline is left out: "a\nb" gives only "a". A line the child is
        // still writing is therefore not counted yet.
        for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
            out.push_back(text.substr(at, nl - at));
        return out;
    }

    // Calls the cache manager page's handler directly and returns its text. The page is looked up
    // by name, so its registration is tested along the way.
    static std::string report()
    {
        action_table *a = cachemgrFindAction("url_rewriter");
        if (a == nullptr)
            return "(no page)";
        EXPECT_STREQ(a->desc, "URL Rewriter Stats");
        EXPECT_FALSE(a->flags.pw_req);
        EXPECT_TRUE(a->flags.atomic);
        ReportEntry e;
        a->handler(e);
        return e.text();
    }
};

TEST_F(RedirectTest, RequestLinesAndTheFirstWordOfEachAnswer)
{
    start();
    wordlist *names = nullptr;
    wordlistAdd(&names, "client.test");
    fqdncacheAddEntryFromHosts("127.0.0.2", names);
    wordlistDestroy(&names);

    struct Case {
        const char *label;
        const char *uri;
        // Changes the request or the connection just before the question is put; null when the
        // defaults will do.
        std::function<void(clientHttpRequest *)> setup;
        const char *line;
        const char *answer;
    } cases[] = {
        {"redirect", "http://a.test/redirect", nullptr,
         "http://a.test/redirect 127.0.0.1/- - GET -", "302:http://moved.test/"},
        /* the words after the URL are not part of it */
        {"rewrite", "http://a.test/rewrite", nullptr,
         "http://a.test/rewrite 127.0.0.1/- - GET -", "http://rewritten.test/new"},
        /* an empty answer is no answer */
        {"empty", "http://a.test/plain", nullptr,
         "http://a.test/plain 127.0.0.1/- - GET -", "(null)"},
        {"ident", "http://a.test/i", [this](clientHttpRequest *) { snprintf(conn.rfc931, sizeof(conn.rfc931), "us er"); },
         "http://a.test/i 127.0.0.1/- us%20er GET -", "(null)"},
        /* an external ACL's user comes before the ident name */
        {"extacl", "http://a.test/e", [](clientHttpRequest *h) { h->request->extacl_user = xstrdup("ext"); },
         "http://a.test/e 127.0.0.1/- ext GET -", "(null)"},
        {"named client", "http://a.test/n",
         [this](clientHttpRequest *) { conn.rfc931[0] = '\0'; conn.log_addr = inaddr("127.0.0.2"); },
         "http://a.test/n 127.0.0.2/client.test - GET -", "(null)"},
        {"method and group", "http://a.test/m",
         [this](clientHttpRequest *h) { h->request->method = METHOD_POST; usePort(ports->next); },
         "http://a.test/m 127.0.0.2/client.test - POST grp", "(null)"},
        /* a reconfigure dropped the connection's port: its group is gone too */
        {"port gone", "http://a.test/g", [this](clientHttpRequest *) { free_http_port_list(&ports); },
         "http://a.test/g 127.0.0.2/client.test - GET -", "(null)"},
    };
    // Both lists grow with the cases and are compared whole at the end, which also catches an
    // extra line or answer.
    Answers want;
    std::vector<std::string> lines;
    for (const Case &c : cases) {
        clientHttpRequest *h = request(c.uri);
        if (c.setup)
            c.setup(h);
        ask(c.label, h);
        want.emplace_back(c.label, c.answer);
        lines.emplace_back(c.line);
        /* one at a time, so the setup of the next case cannot reach this line */
        ASSERT_TRUE(answered(want.size())) << c.label;
    }
    EXPECT_EQ(answers, want);
    EXPECT_EQ(sentLines(), lines);
}

// One child may hold two requests at once. The first gets channel 0 and the second channel 1; the
// answer for 1 arrives first, so only the number can tell whose it is.
TEST_F(RedirectTest, ChannelsMatchAnswersThatComeOutOfOrder)
{
    start(1, 2);
    ask("slow", "http://a.test/slow");
    ask("redirect", "http://a.test/redirect");
    ASSERT_TRUE(answered(2));
    EXPECT_EQ(answers, (Answers {{"redirect", "302:http://moved.test/"}, {"slow", "http://slow.test/"}}));
    EXPECT_EQ(sentLines(), (std::vector<std::string> {
        "0 http://a.test/slow 127.0.0.1/- - GET -",
        "1 http://a.test/redirect 127.0.0.1/- - GET -"}));
}

TEST_F(RedirectTest, BypassAnswersAtOnceOnlyWhileRequestsWait)
{
    start();
    /* The count is the process's: it goes on from what earlier tests left. */
    const std::string bypass_line = "\nNumber of requests bypassed because all redirectors were busy: ";
    // Switched on just for this report, because the page leaves the bypass count out when bypass
    // is off, as checked further down.
    Config.redirector_bypass = 1;
    std::string before = report();
    Config.redirector_bypass = 0;
    size_t at = before.find(bypass_line);
    ASSERT_NE(at, std::string::npos) << before;
    // Reads from right behind the label; atoi stops at the newline after the number.
    const int bypassed_before = atoi(before.c_str() + at + bypass_line.size());
    /* The loop does not run until the end, so the slow answer cannot
     * come before it. */
    ask("busy", "http://a.test/slow");
    ask("queued", "http://a.test/plain");
    // The single child is busy with the first request, so the second waits. Bypass depends on such
    // a waiting request, hence the hard stop if there is none.
    ASSERT_EQ(redirectors->stats.queued, 1);
    testing::internal::CaptureStderr();
    /* Without bypass a request waits its turn. */
    ask("waits", "http://a.test/rewrite");
    EXPECT_EQ(redirectors->stats.queued, 2);
    EXPECT_TRUE(answers.empty());
    EXPECT_EQ(report().find("bypassed"), std::string::npos);

    Config.redirector_bypass = 1;
    ask("bypassed", "http://a.test/redirect");
    testing::internal::GetCapturedStderr();
    // The loop has not run since the start, so this answer can only come from inside
    // redirectStart.
    EXPECT_EQ(answers, (Answers {{"bypassed", "(null)"}})) << "answered before redirectStart returned";
    EXPECT_EQ(redirectors->stats.queued, 2);
    std::string r = report();
    EXPECT_EQ(r.rfind("Redirector Statistics:\nprogram: /usr/bin/python3\n", 0), 0u) << r;
    EXPECT_NE(r.find("queue length: 2\n"), std::string::npos) << r;
    // Compared with the count taken at the start plus one: if earlier tests left 3, the page must
    // now say 4.
    EXPECT_NE(r.find(bypass_line + std::to_string(bypassed_before + 1) + "\n"), std::string::npos) << r;

    ASSERT_TRUE(answered(4));
    EXPECT_EQ(answers, (Answers {{"bypassed", "(null)"}, {"busy", "http://slow.test/"}, {"queued", "(null)"},
                                 {"waits", "http://rewritten.test/new"}}));
    /* The bypassed request never reached the child. */
    EXPECT_EQ(sentLines(), (std::vector<std::string> {"http://a.test/slow 127.0.0.1/- - GET -",
                                                      "http://a.test/plain 127.0.0.1/- - GET -",
                                                      "http://a.test/rewrite 127.0.0.1/- - GET -"}));
}

// Tries a line of exactly the largest size and one a single byte longer. The long one is answered
// without the child, and the requests after it still work.
TEST_F(RedirectTest, LineThatDoesNotFitIsNotSent)
{
    start();
    /* " 127.0.0.1/- - GET -\n" follows the URL: 21 bytes. */
    const std::string head = "http://a.test/";
    // The script answers this ending with a redirect, so the answer shows that the far end of the
    // long URL arrived.
    const std::string tail = "/redirect";
    auto uriOfLine = [&](size_t line_len) {
        return head + std::string(line_len - 21 - head.size() - tail.size(), 'x') + tail;
    };
    // The head has 14 bytes and the tail 9, so 8191 - 21 - 14 - 9 = 8147 filler bytes make a URL
    // of 8170.
    const std::string fits = uriOfLine(8191);
    const std::string too_long = uriOfLine(8192);
    testing::internal::CaptureStderr();
    ask("too long", too_long);
    EXPECT_EQ(answers, (Answers {{"too long", "(null)"}})) << "answered at once as not rewritten";
    ask("fits", fits);
    ask("next", "http://a.test/rewrite");
    // The result is kept and asserted later, so that a failure cannot leave the test with stderr
    // still captured.
    bool ok = answered(3);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok);
    EXPECT_EQ(answers, (Answers {{"too long", "(null)"}, {"fits", "302:http://moved.test/"},
                                 {"next", "http://rewritten.test/new"}}));
    EXPECT_EQ(sentLines(), (std::vector<std::string> {fits + " 127.0.0.1/- - GET -",
                                                      "http://a.test/rewrite 127.0.0.1/- - GET -"}));
    // The warning quotes only the first 200 bytes of the URL.
    EXPECT_NE(err.find("WARNING: url_rewriter request for '" + too_long.substr(0, 200) +
                       "' is 8192 bytes, more than 8191: not sent, the URL is kept\n"), std::string::npos) << err;
}

TEST_F(RedirectTest, LineBreakInsideAFieldIsNotSent)
{
    start();
    /* A host name from a reverse lookup is outside text too. */
    wordlist *names = nullptr;
    wordlistAdd(&names, "evil\nhttp://injected.test/redirect");
    fqdncacheAddEntryFromHosts("127.0.0.3", names);
    wordlistDestroy(&names);
    conn.log_addr = inaddr("127.0.0.3");
    testing::internal::CaptureStderr();
    ask("broken", "http://a.test/plain");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(answers, (Answers {{"broken", "(null)"}}));
    EXPECT_NE(err.find("WARNING: url_rewriter request for 'http://a.test/plain' holds a line break: not sent, the URL is kept\n"),
              std::string::npos) << err;
    // Back to an address without that name, so the next line can be sent.
    conn.log_addr = inaddr("127.0.0.1");
    ask("next", "http://a.test/rewrite");
    ASSERT_TRUE(answered(2));
    EXPECT_EQ(sentLines(), (std::vector<std::string> {"http://a.test/rewrite 127.0.0.1/- - GET -"}));
}

TEST_F(RedirectTest, AnswerForARequesterThatWentAwayIsDropped)
{
    start();
    generic_cbdata *gone = ask("gone", "http://a.test/slow");
    // Taken out before it is freed, or TearDown would free it a second time.
    std::erase(datas, gone);
    cbdataFree(gone);
    ask("stays", "http://a.test/redirect");
    ASSERT_TRUE(answered(1));
    /* The slow answer came first on the only child, and went nowhere. */
    EXPECT_EQ(answers, (Answers {{"stays", "302:http://moved.test/"}}));
    // The dropped answer counts as well: the child did answer both requests.
    EXPECT_EQ(redirectors->stats.answered, 2);
    /* Both states and the hold on the freed data are given back: the
     * fixture counts callback data at the end. */
}

TEST_F(RedirectTest, ReconfigureKeepsThePoolAndRestartsItsChildren)
{
    start(2);
    helper *pool = redirectors;
    /* As on reconfigure: the children are told to exit, the settings are
     * read again, and the pool starts again with the new ones. */
    redirectShutdown();
    // Without shutting_down set, the shutdown ends the children but keeps the pool object.
    ASSERT_EQ(redirectors, pool);
    // The old children must be gone before the restart, since start() expects n_running to equal
    // the new number. Their exit is only noticed while the loop runs.
    ASSERT_TRUE(runUntil([&] { return pool->n_running == 0; }));
    // start() appends its words, so the old command line has to go first.
    wordlistDestroy(&Config.url_rewrite_program);
    start(1);
    EXPECT_EQ(redirectors, pool);
    EXPECT_EQ(pool->n_wanted, 1);
    ask("after", "http://a.test/redirect");
    ASSERT_TRUE(answered(1));
    EXPECT_EQ(answers, (Answers {{"after", "302:http://moved.test/"}}));
    /* The pool's command line is its own, not the settings' list. */
    wordlistDestroy(&Config.url_rewrite_program);
    EXPECT_NE(report().find("program: /usr/bin/python3\n"), std::string::npos);
}

TEST_F(RedirectTest, FinalShutdownAnswersWhatTheChildrenStillOwe)
{
    start(2);
    ask("held", "http://a.test/hold");
    // Waits until a child has read the line, so the request is out with a child and not merely
    // queued when the shutdown comes.
    ASSERT_TRUE(runUntil([&] { return sentLines().size() == 1; }));
    shutting_down = 1;
    redirectShutdown();
    // Put back at once; TearDown then shuts down again with no pool left, which must do no harm.
    shutting_down = 0;
    EXPECT_EQ(redirectors, nullptr);
    // The loop has not run since the shutdown, so redirectShutdown itself gave this answer.
    EXPECT_EQ(answers, (Answers {{"held", "(null)"}}));
}

// Does not call start(), so the program list is empty. redirectStart must then answer by itself,
// before it returns.
TEST_F(RedirectTest, WithoutAProgramThereIsNoPoolAndEveryAnswerIsNone)
{
    redirectInit();
    EXPECT_EQ(redirectors, nullptr);
    ask("none", "http://a.test/redirect");
    EXPECT_EQ(answers, (Answers {{"none", "(null)"}}));
}

} // namespace
