/*
 * Access-log lines as they reach the file: records built here are written
 * through accessLogLog to logs opened by accessLogInit, in the native,
 * common and custom formats; the compiler of custom definitions, its dump
 * and its refusals; the walk over several logs and their ACL lists; and
 * rotation.
 */
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "HttpHeader.h"
#include "HttpReply.h"
#include "HttpRequest.h"
#include "access_log.h"
#include "acl.h"
#include "cache_cf.h"
#include "cf_parser.h"
#include "core/core_fixture.h"
#include "current_time.h"
#include "fqdncache.h"
#include "icp_v2.h"
#include "list.h"
#include "logfile.h"
#include "store_test_util.h"
#include "test_files.h"

namespace {

/* 2023-11-14 22:13:20 UTC and 123456 microseconds. */
const time_t NOW = 1700000000;
const long NOW_USEC = 123456;

// Fixture for the tests below. A test feeds configuration lines through line(), builds a record
// and passes it to logOne or custom, which open the logs, write, close and return the file's text.
// The configuration is global, so SetUp and TearDown both put the switches back. The members that
// case lambdas reach through an AccessLogTest reference are public, since protected ones cannot be
// used that way from a derived test.
class AccessLogTest : public CoreTest
{
  public:
    std::string dir;
    // The reply and request made last. The fixture holds one of each and TearDown releases them,
    // so a test that makes several must release and null the pointer before making the next.
    HttpReply *reply = nullptr;
    request_t *request = nullptr;

    void SetUp() override
    {
        CoreTest::SetUp();
        /* the definitions' own log lines stay out of the test output */
        _db_init(nullptr, "ALL,1 3,0 46,0");
        httpHeaderInitModule();
        // A writable array, because mkdtemp puts the final name into it in place.
        char tmpl[] = "/tmp/tenvo_alog_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // Codes such as %tl print local time and the expected texts end in +0000, so the zone is
        // fixed here; tzset makes the C library take up the new value.
        setenv("TZ", "UTC", 1);
        tzset();
        setClock();
        // Reading a definition can switch these on (%>A sets log_fqdn, a bare %>h or %<h sets
        // log_mime_hdrs), so no test may start with what an earlier one left.
        Config.log_fqdn = 0;
        Config.log_mime_hdrs = 0;
        Config.emulate_httpd_log = 0;
    }

    void TearDown() override
    {
        // Order matters from here: the logs are closed before their configuration entries go, the
        // entries go before the formats they point to, and the access lists go before the ACLs
        // they name.
        accessLogClose();
        free_access_log(&Config.access_log);
        free_logformat(&Config.logformat);
        free_acl_access(&Config.http_access);
        free_acl(&Config.acl);
        // Tests that loop over cases release the request themselves and null the pointer; this
        // takes whatever is left, and the same holds for the reply.
        if (request)
            requestUnlink(request);
        if (reply)
            httpReplyDestroy(reply);
        Config.log_fqdn = 0;
        Config.log_mime_hdrs = 0;
        Config.emulate_httpd_log = 0;
        CoreTest::TearDown();
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

  protected:
    // Log lines take their time from these cached values, since the record itself carries no
    // timestamp. Both clocks must name the same second.
    static void setClock()
    {
        current_time.tv_sec = NOW;
        current_time.tv_usec = NOW_USEC;
        tenvo_curtime = NOW;
    }

    std::string path(const std::string &name) const { return dir + "/" + name; }

    /* One configuration line, as the reader hands it to its directive. */
    static void line(const std::string &text) { ASSERT_EQ(default_line(text.c_str()), 1) << text; }

  public:
    /* A request with these header lines ("Name: value\r\n" each). */
    request_t *makeRequest(const char *headers)
    {
        // The link taken here is the one that requestUnlink gives back, in TearDown or at the end
        // of a case.
        request = requestLink(requestCreate(METHOD_GET, PROTO_HTTP, "/a"));
        // The port and the local address are what %>p, %la and %lp print; they come from the
        // request, so without one these codes print a dash.
        request->client_port = 5555;
        inet_aton("127.0.0.1", &request->my_addr);
        request->my_port = 3128;
        if (headers) {
            // EXPECT rather than ASSERT, because an ASSERT macro returns without a value and
            // cannot be used in a function that returns one.
            EXPECT_TRUE(httpHeaderParse(&request->header, headers, headers + strlen(headers)));
        }
        return request;
    }

    // Unlike makeRequest, this needs a header text: a null pointer would reach strlen.
    HttpReply *makeReply(const char *headers)
    {
        reply = httpReplyCreate();
        EXPECT_TRUE(httpHeaderParse(&reply->header, headers, headers + strlen(headers)));
        return reply;
    }

  protected:
    /* The text each log receives from one record after the logs open. */
    std::string logOne(AccessLogRecord al, aclCheck_t *checklist = nullptr, const std::string &file = "a.log")
    {
        // The logs open from whatever line() has configured so far, so the configuration must be
        // complete before this call. Closing before the read ensures that the written text is in
        // the file. The record is taken by value, which keeps the caller's copy unchanged. The
        // result is the whole file, so a caller that logs repeatedly to one name unlinks it in
        // between.
        accessLogInit();
        accessLogLog(&al, checklist);
        accessLogClose();
        return readFile(path(file));
    }

    /* One custom definition written for one record. */
    std::string custom(const std::string &definition, const AccessLogRecord &al)
    {
        // Drops the previous case's setup, log entries first because each custom entry points to
        // its format. Formats and logs that the test configured itself are lost here too.
        free_access_log(&Config.access_log);
        free_logformat(&Config.logformat);
        ::unlink(path("a.log").c_str());
        // The format has to be read before the log line that names it; an undefined name is
        // refused.
        line("logformat t " + definition);
        line("access_log " + path("a.log") + " t");
        return logOne(al);
    }
};

// The record that the cases start from. Value initialisation leaves the users, header texts,
// request and reply unset, so a case adds just what it tests. The blank in the URL shows whether a
// format escapes it: native and common lines write it as it is.
AccessLogRecord
baseRecord()
{
    AccessLogRecord al{};
    al.url = "http://example.test/a b";
    al.http.method = METHOD_GET;
    al.http.code = 200;
    al.http.content_type = "text/html";
    al.http.version = {1, 1};
    inet_aton("192.0.2.7", &al.cache.caddr);
    al.cache.size = 1234;
    al.cache.code = LOG_TCP_MISS;
    al.cache.msec = 42;
    hierarchyNote(&al.hier, HIER_DIRECT, "origin.test");
    return al;
}

// One expected line: edit changes a fresh base record, and expected is the complete file text,
// newline included.
struct LineCase {
    const char *what;
    std::function<void(AccessLogRecord &)> edit;
    const char *expected;
};

} // namespace

TEST_F(AccessLogTest, NativeLines)
{
    // The elapsed time is padded to six columns: 42 becomes four blanks and two digits, which with
    // the separating blank makes the five blanks seen before it.
    const LineCase cases[] = {
        {"a plain miss", [](AccessLogRecord &) {},
         "1700000000.123     42 192.0.2.7 TCP_MISS/200 1234 GET http://example.test/a b - DIRECT/origin.test text/html\n"},
        {"the authenticated user, a blank hex-escaped",
         [](AccessLogRecord &al) {
             // The line has a single user column. The authenticated name wins over the ident name
             // when both are set.
             al.cache.authuser = "J Doe";
             al.cache.rfc931 = "ident";
         },
         "1700000000.123     42 192.0.2.7 TCP_MISS/200 1234 GET http://example.test/a b J%20Doe DIRECT/origin.test text/html\n"},
        {"ident when no user authenticated",
         [](AccessLogRecord &al) {
             // An empty name counts as not set, so the choice moves on to the ident name, which in
             // turn goes ahead of the certificate's.
             al.cache.authuser = "";
             al.cache.rfc931 = "id";
             al.cache.ssluser = "cert@x";
         },
         "1700000000.123     42 192.0.2.7 TCP_MISS/200 1234 GET http://example.test/a b id DIRECT/origin.test text/html\n"},
        {"the certificate's address last",
         [](AccessLogRecord &al) { al.cache.ssluser = "cert@x"; },
         "1700000000.123     42 192.0.2.7 TCP_MISS/200 1234 GET http://example.test/a b cert@x DIRECT/origin.test text/html\n"},
        {"nothing known: dashes, and a timed-out neighbour query",
         [](AccessLogRecord &al) {
             // Missing texts, whether null or empty, print as a dash. The timeout mark is a prefix
             // to the hierarchy name, so an empty record gives TIMEOUT_NONE.
             al.url = nullptr;
             al.http.content_type = "";
             al.hier = HierarchyRecord{};
             al.hier.ping.timedout = 1;
             al.cache.code = LOG_TCP_DENIED;
             al.http.code = 403;
         },
         "1700000000.123     42 192.0.2.7 TCP_DENIED/403 1234 GET - - TIMEOUT_NONE/- -\n"},
        {"an ICP record names its opcode",
         [](AccessLogRecord &al) {
             // The method in the record is still GET: a set opcode takes its place in the line.
             // The status has three digits, so 0 prints as 000.
             al.icp.opcode = ICP_QUERY;
             al.cache.code = LOG_UDP_HIT;
             al.http.code = 0;
         },
         "1700000000.123     42 192.0.2.7 UDP_HIT/000 1234 ICP_QUERY http://example.test/a b - DIRECT/origin.test text/html\n"},
        /* within what the enums can hold, past their names */
        {"out-of-range tags print the tables' last names",
         [](AccessLogRecord &al) {
             al.cache.code = (log_type)30;
             al.hier.code = (hier_code)30;
         },
         "1700000000.123     42 192.0.2.7 LOG_TYPE_MAX/200 1234 GET http://example.test/a b - INVALID CODE/origin.test text/html\n"},
    };
    // Read once for all cases; logOne reopens the same log each time, after its file was unlinked.
    line("access_log " + path("a.log") + " tenvo");
    for (const LineCase &c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(path("a.log").c_str());
        AccessLogRecord al = baseRecord();
        c.edit(al);
        EXPECT_EQ(logOne(al), c.expected);
    }
}

TEST_F(AccessLogTest, CommonLines)
{
    const LineCase cases[] = {
        {"a plain miss", [](AccessLogRecord &) {},
         "192.0.2.7 - - [14/Nov/2023:22:13:20 +0000] \"GET http://example.test/a b HTTP/1.1\" 200 1234 TCP_MISS:DIRECT\n"},
        {"ident and user, blanks hex-escaped",
         [](AccessLogRecord &al) {
             // This format has separate columns for the ident and the authenticated user, so both
             // appear, where a native line would choose one.
             al.cache.rfc931 = "id x";
             al.cache.authuser = "au";
             al.http.version = {1, 0};
         },
         "192.0.2.7 id%20x au [14/Nov/2023:22:13:20 +0000] \"GET http://example.test/a b HTTP/1.0\" 200 1234 TCP_MISS:DIRECT\n"},
    };
    /* "auto" is the common format while emulate_httpd_log is on */
    Config.emulate_httpd_log = 1;
    // With no format named, the entry is of the auto kind.
    line("access_log " + path("a.log"));
    for (const LineCase &c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(path("a.log").c_str());
        AccessLogRecord al = baseRecord();
        c.edit(al);
        EXPECT_EQ(logOne(al), c.expected);
    }
}

TEST_F(AccessLogTest, HeaderTextsFollowNativeAndCommonLinesWhenKept)
{
    Config.log_mime_hdrs = 1;
    AccessLogRecord al = baseRecord();
    // Holds each character that the bracketed header text treats specially: the brackets and the
    // percent sign become %5b, %5d and %25, the backslash is doubled, and CR and LF become \r and
    // \n. The single backslash before the line end therefore shows as two, followed by \r\n.
    char req[] = "Host: a\r\nX-Odd: [50%]\\\r\n";
    char rep[] = "HTTP/1.0 200 OK\r\n";
    al.headers.request = req;
    al.headers.reply = rep;
    line("access_log " + path("a.log") + " tenvo");
    line("access_log " + path("b.log") + " common");
    /* a checklist makes every log take the record */
    aclCheck_t *ch = aclChecklistCreate(nullptr, nullptr, nullptr);
    // One call serves both logs: logOne returns a.log and has closed b.log as well, so that one
    // can be read next.
    EXPECT_EQ(logOne(al, ch),
              "1700000000.123     42 192.0.2.7 TCP_MISS/200 1234 GET http://example.test/a b - DIRECT/origin.test text/html "
              "[Host: a\\r\\nX-Odd: %5b50%25%5d\\\\\\r\\n] [HTTP/1.0 200 OK\\r\\n]\n");
    EXPECT_EQ(readFile(path("b.log")),
              "192.0.2.7 - - [14/Nov/2023:22:13:20 +0000] \"GET http://example.test/a b HTTP/1.1\" 200 1234 TCP_MISS:DIRECT "
              "[Host: a\\r\\nX-Odd: %5b50%25%5d\\\\\\r\\n] [HTTP/1.0 200 OK\\r\\n]\n");
    aclChecklistFree(ch);
}

TEST_F(AccessLogTest, CustomCodes)
{
    struct CustomCase {
        const char *definition;
        // Gets the fixture too, so that it can create a request or reply the fixture will own. A
        // null entry makes an empty function, which must not be called.
        std::function<void(AccessLogTest &, AccessLogRecord &)> edit;
        const char *expected;
    };
    // Makes an edit that attaches a request with the given headers; null gives a request with no
    // header lines. Just the pointer is captured, which is enough for string literals.
    const auto withRequest = [](const char *headers) {
        return [headers](AccessLogTest &t, AccessLogRecord &al) { al.request = t.makeRequest(headers); };
    };
    // A %tu value is the microseconds divided by a number that depends on the precision: 123456 /
    // 1000 is 123, %.1tu divides by 1000000 and prints 0, and %.3tu divides by 10000 and prints
    // 12.
    const CustomCase cases[] = {
        {"%>a %>p %la %lp", withRequest(nullptr), "192.0.2.7 5555 127.0.0.1 3128"},
        {"%>a %>p %la %lp", nullptr, "192.0.2.7 - - -"},
        {"%ts.%03tu %tu %.1tu %.3tu %.6tu %.7tu", nullptr, "1700000000.123 123 0 12 12345 123456"},
        {"%tl|%tg|%{%Y-%m}tg|%{%H}tl", nullptr, "14/Nov/2023:22:13:20 +0000|14/Nov/2023:22:13:20 +0000|2023-11|22"},
        {"%tr %Hs %Ss %Sh %<A %mt %rm %ru %>v %rv %<st %%", nullptr,
         "42 200 TCP_MISS DIRECT origin.test text/html GET http://example.test/a b 1.1 1.1 1234 %"},
        {"%Sh/%<A", [](AccessLogTest &, AccessLogRecord &al) { al.hier = HierarchyRecord{}; }, "NONE/-"},
        {"%un|%ul|%ui|%us",
         [](AccessLogTest &, AccessLogRecord &al) {
             // %un picks the first user name available, here the ident name because nobody
             // authenticated. %ul, %ui and %us each ask for one particular source, so %ul prints a
             // dash.
             al.cache.rfc931 = "i d";
             al.cache.ssluser = "cert@x";
         },
         "i%20d|-|i%20d|cert@x"},
        {"%un", [](AccessLogTest &, AccessLogRecord &al) { al.cache.ssluser = "cert@x"; }, "cert@x"},
        {"%ue %ea",
         [](AccessLogTest &t, AccessLogRecord &al) {
             al.request = t.makeRequest(nullptr);
             // Both codes print this one string, its blank as %20 and its double quotes as %22.
             stringReset(&al.request->extacl_log, "note \"1\"");
         },
         "note%20%221%22 note%20%221%22"},
        {"%{User-Agent}>h|%{X-Info:;b}>h|%{Cache-Control:max-age}>h|%{X-Miss}>h",
         withRequest("User-Agent: Mozilla/5.0 (X11)\r\nX-Info: a=1; b=2\r\nCache-Control: no-cache, max-age=5\r\n"),
         "Mozilla/5.0%20(X11)|2|5|-"},
        {"%{X-Dup}>h", withRequest("X-Dup: one\r\nX-Dup: two\r\n"), "one,%20two"},
        {"%{Server}<h|%{Cache-Control:max-age}<h",
         [](AccessLogTest &t, AccessLogRecord &al) {
             // The part after the colon picks one member of a list header: max-age out of "public,
             // max-age=60" gives 60. Members are separated by commas unless another separator
             // follows the colon, as the semicolon does in the X-Info case.
             al.reply = t.makeReply("Server: origin/1\r\nCache-Control: public, max-age=60\r\n");
         },
         "origin/1|60"},
        {"%>h|%<h",
         [](AccessLogTest &, AccessLogRecord &al) {
             // Static because the record keeps pointers to these texts and is written after the
             // lambda has returned.
             static char req[] = "Host: a\r\n";
             static char rep[] = "HTTP/1.0 200 OK\r\n";
             al.headers.request = req;
             al.headers.reply = rep;
         },
         "Host:%20a%0d%0a|HTTP/1.0%20200%20OK%0d%0a"},
        /* header and user codes without a request or reply print nothing */
        {"%{User-Agent}>h %{Server}<h %ue %un", nullptr, "- - - -"},
    };
    for (const CustomCase &c : cases) {
        SCOPED_TRACE(c.definition);
        AccessLogRecord al = baseRecord();
        if (c.edit)
            c.edit(*this, al);
        EXPECT_EQ(custom(c.definition, al), std::string(c.expected) + "\n");
        // Released after the line is written, since the record points to it, and nulled so that
        // neither the next case nor TearDown releases it again.
        if (request) {
            requestUnlink(request);
            request = nullptr;
        }
        if (reply) {
            httpReplyDestroy(reply);
            reply = nullptr;
        }
        // A case with a bare %>h or %<h has switched this on while its definition was read.
        Config.log_mime_hdrs = 0;
    }
}

TEST_F(AccessLogTest, CustomQuotingContexts)
{
    // A null user_agent runs the case without a request.
    struct QuoteCase {
        const char *definition;
        const char *user_agent;
        const char *expected;
    };
    // A code is quoted by an explicit mode character after its percent sign or, failing that, by
    // the literal text it stands in. The explicit form prints no delimiters of its own:
    // %[{User-Agent}>h quotes as inside brackets but the brackets do not appear.
    const QuoteCase cases[] = {
        /* no mode: unsafe characters escaped, "%" left alone */
        {"%{User-Agent}>h", "a \"b\" 50%", "a%20%22b%22%2050%"},
        /* inside a literal double quote the value is a quoted string */
        {"\"%{User-Agent}>h\"", "a \"b\" \\c\td", "\"a \\\"b\\\" \\\\c\\td\""},
        {"%\"{User-Agent}>h", "a \"b\"", "a \\\"b\\\""},
        /* inside brackets: log_quote */
        {"[%{User-Agent}>h]", "x [y] 50%", "[x %5by%5d 50%25]"},
        {"%[{User-Agent}>h", "x [y]", "x %5by%5d"},
        /* full URL escaping, "%" included */
        {"%#{User-Agent}>h", "a b%", "a%20b%25"},
        /* raw */
        {"%'{User-Agent}>h", "a \"b\" [c]", "a \"b\" [c]"},
        /* a context closes: the code after it takes no mode */
        {"\"%{User-Agent}>h\" %{User-Agent}>h", "a b", "\"a b\" a%20b"},
        {"[%{User-Agent}>h] %{User-Agent}>h", "a b", "[a b] a%20b"},
        /* inside brackets a double quote is text, not a context */
        {"[\"%{User-Agent}>h\"]", "a\"b", "[\"a\"b\"]"},
        /* codes that need no quoting still take an explicit or surrounding mode */
        {"%ru [%ru] %#ru", nullptr, "http://example.test/a b [http://example.test/a b] http://example.test/a%20b"},
    };
    for (const QuoteCase &c : cases) {
        SCOPED_TRACE(c.definition);
        AccessLogRecord al = baseRecord();
        if (c.user_agent) {
            std::string h = std::string("User-Agent: ") + c.user_agent + "\r\n";
            al.request = makeRequest(h.c_str());
        }
        EXPECT_EQ(custom(c.definition, al), std::string(c.expected) + "\n");
        if (request) {
            requestUnlink(request);
            request = nullptr;
        }
    }
}

TEST_F(AccessLogTest, CustomWidthsAndFlags)
{
    // A width pads and does not cut: 200 fills %10Hs with seven blanks ahead, or behind with a
    // minus sign, while %2Hs still prints all three digits. A leading zero pads with zeros
    // instead.
    const struct {
        const char *definition;
        const char *expected;
    } cases[] = {
        {"%10Hs|%-10Hs|%010Hs|%2Hs", "       200|200       |0000000200|200"},
        {"%-12Ss|%12mt|", "TCP_MISS    |   text/html|"},
        /* an empty value is one dash: no width, then its blank */
        {"%10ul|%-5ul %ul|", "-|- -|"},
        {"%>a  x", "192.0.2.7  x"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.definition);
        EXPECT_EQ(custom(c.definition, baseRecord()), std::string(c.expected) + "\n");
    }
    AccessLogRecord al = baseRecord();
    // The padding counts the name alone: DIRECT is padded to 12 columns and the eight characters
    // of TIMEOUT_ come on top, so the first field is 20 wide.
    al.hier.ping.timedout = 1;
    EXPECT_EQ(custom("%12Sh|%-8Sh|", al), "TIMEOUT_      DIRECT|TIMEOUT_DIRECT  |\n")
        << "the timeout mark goes ahead of the padded name";
}

TEST_F(AccessLogTest, CustomLinesAreCutAtTheLineLimit)
{
    AccessLogRecord al = baseRecord();
    // A URL of 20020 bytes, so the first code alone overruns the line. The second code and the
    // time stamp check that nothing is added past the cut.
    std::string url = "http://example.test/" + std::string(20000, 'u');
    al.url = url.c_str();
    std::string text = custom("%ru %ru %ts", al);
    // The limit includes the newline: a cut line still ends in one, and it is the single newline
    // in the file.
    ASSERT_EQ(text.size(), (size_t)ACCESS_LOG_LINE_MAX);
    EXPECT_EQ(text.compare(0, 20, "http://example.test/"), 0);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\n'), text.size() - 1);

    /* every byte quoted grows threefold: the cut holds there too */
    std::string ua = "User-Agent: x";
    // The value ends up 6001 bytes long. Without brackets each blank becomes %20, so the first
    // code alone asks for 12001 bytes, and the bracketed copy adds another 6001.
    for (int i = 0; i < 3000; i++)
        ua += " x";
    ua += "\r\n";
    al = baseRecord();
    al.request = makeRequest(ua.c_str());
    text = custom("%{User-Agent}>h [%{User-Agent}>h]", al);
    EXPECT_EQ(text.size(), (size_t)ACCESS_LOG_LINE_MAX);
}

/* Reverse lookups the log starts, kept unanswered until the test answers them. */
struct PendingLookup {
    IDNSCB *callback;
    void *data;
};
std::vector<PendingLookup> pending_lookups;

// Stands in for the resolver. It returns without answering, so the line being logged has to do
// without the name.
void
recordLookup(struct in_addr, IDNSCB *callback, void *data)
{
    pending_lookups.push_back({callback, data});
}

TEST_F(AccessLogTest, ClientNamesWithLogFqdn)
{
    // The lookup function is a process-wide pointer; it is put back at the end for the tests that
    // follow.
    FqdncacheLookupFunc *saved_lookup = fqdncacheLookupFunc;
    fqdncacheLookupFunc = recordLookup;
    pending_lookups.clear();
    fqdncache_init();
    wordlist *names = nullptr;
    wordlistAdd(&names, "client.example");
    // Makes one address known in advance, so that its name can be printed without any lookup.
    fqdncacheAddEntryFromHosts("192.0.2.7", names);
    wordlistDestroy(&names);
    EXPECT_EQ(Config.log_fqdn, 0);
    /* the code turns log_fqdn on for every format */
    AccessLogRecord al = baseRecord();
    EXPECT_EQ(custom("%>A %>a", al), "client.example 192.0.2.7\n");
    EXPECT_EQ(Config.log_fqdn, 1);
    // An address the cache does not hold. The line does not wait for the resolver, and the name
    // could serve a later line at the earliest.
    inet_aton("192.0.2.8", &al.cache.caddr);
    EXPECT_EQ(custom("%>A", al), "192.0.2.8\n") << "a name not known: the address";
    ASSERT_EQ(pending_lookups.size(), 1u) << "and a lookup starts for the next line";
    // Completes the waiting lookup with no result, so that none is outstanding when the cache is
    // freed below.
    pending_lookups[0].callback(pending_lookups[0].data, nullptr, 0, "no answer in this test");
    pending_lookups.clear();

    free_access_log(&Config.access_log);
    ::unlink(path("a.log").c_str());
    // log_fqdn is still on from the %>A definition above, which is why the built-in formats now
    // print the name as well.
    line("access_log " + path("a.log") + " tenvo");
    line("access_log " + path("b.log") + " common");
    al = baseRecord();
    aclCheck_t *ch = aclChecklistCreate(nullptr, nullptr, nullptr);
    // Just the start of each line is compared, up to and a little past the client field: 40
    // characters here, and 17 in the common format.
    EXPECT_EQ(logOne(al, ch).substr(0, 40), "1700000000.123     42 client.example TCP");
    EXPECT_EQ(readFile(path("b.log")).substr(0, 17), "client.example - ");
    aclChecklistFree(ch);
    // The known address was answered from the cache, so logging it started no lookup.
    EXPECT_TRUE(pending_lookups.empty());
    fqdncacheFreeMemory();
    fqdncacheLookupFunc = saved_lookup;
}

TEST_F(AccessLogTest, DefinitionsDumpAsTheyRead)
{
    // The dump writes a mode taken from the surrounding text into the code itself: [%tl] comes out
    // as [%[tl], and %rm within double quotes as %"rm. Read again, the explicit mode means the
    // same, so a second dump equals the first.
    const struct {
        const char *definition;
        const char *dumped;     /* null: the definition itself */
    } cases[] = {
        {"plain text only", nullptr},
        {"%>a %ui %un [%tl] \"%rm %ru HTTP/%rv\" %Hs %<st %Ss:%Sh", "%>a %ui %un [%[tl] \"%\"rm %\"ru HTTP/%\"rv\" %Hs %<st %Ss:%Sh"},
        {"%ts.%03tu %6tr %>a %Ss/%03Hs %<st %rm %ru %un %Sh/%<A %mt", nullptr},
        {"%-10.3tu %#ru %'ru %\"ru %[ru", nullptr},
        {"%{User-Agent}>h %{Accept:q}>h %{Accept:;q}>h %{Accept::q}>h %{Accept:,;q}>h", "%{User-Agent}>h %{Accept:q}>h %{Accept:;q}>h %{Accept::q}>h %{Accept:,;q}>h"},
        {"%{%H:%M}tg %{Server}<h %{X:a}<h %la:%lp %>p %ue %ea %ul %us %>v %%", nullptr},
        {"%tr  two blanks", nullptr},
        {"%>h %<h", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.definition);
        free_logformat(&Config.logformat);
        line(std::string("logformat n ") + c.definition);
        ReportEntry e;
        accessLogDumpLogFormat(e.get(), "logformat", Config.logformat);
        const std::string dumped = std::string("logformat n ") + (c.dumped ? c.dumped : c.definition) + "\n";
        EXPECT_EQ(e.text(), dumped);
        /* the dump read again dumps the same */
        free_logformat(&Config.logformat);
        // Without the trailing newline, because line() takes the bare text of one directive.
        std::string again = dumped.substr(0, dumped.size() - 1);
        line(again);
        ReportEntry e2;
        accessLogDumpLogFormat(e2.get(), "logformat", Config.logformat);
        EXPECT_EQ(e2.text(), dumped);
    }
    /* Several definitions dump oldest first: read back, the later one of a name still wins. */
    free_logformat(&Config.logformat);
    // The name a is defined twice on purpose: both definitions must survive in the dump, in the
    // order they were read.
    line("logformat a %ru");
    line("logformat b %rm");
    line("logformat a %Hs");
    ReportEntry e;
    accessLogDumpLogFormat(e.get(), "logformat", Config.logformat);
    EXPECT_EQ(e.text(), "logformat a %ru\nlogformat b %rm\nlogformat a %Hs\n");
    line("access_log " + path("a.log") + " a");
    EXPECT_EQ(custom("%Hs", baseRecord()), "200\n");
}

TEST_F(AccessLogTest, SubsecondDivisors)
{
    // For precisions 1 to 7 the divisor is ten to the power of 7 minus the precision: 1 gives
    // 1000000, 3 gives 10000 and 7 gives 1. No precision, or 0, gives 1000, which is milliseconds.
    const struct {
        const char *definition;
        int divisor;
    } cases[] = {
        {"%tu", 1000}, {"%.0tu", 1000}, {"%.1tu", 1000000}, {"%.2tu", 100000}, {"%.3tu", 10000}, {"%.7tu", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.definition);
        logformat_token *fmt = nullptr;
        // A copy of the definition, because the parser is given a writable buffer and a literal is
        // not one.
        std::string def = c.definition;
        ASSERT_EQ(accessLogParseLogFormat(&fmt, def.data()), 1);
        ASSERT_NE(fmt, nullptr);
        EXPECT_EQ(fmt->type, LFT_TIME_SUBSECOND);
        EXPECT_EQ(fmt->divisor, c.divisor);
        // Frees the whole token list and nulls the caller's pointer, which the next check relies
        // on.
        accessLogFreeLogFormat(&fmt);
        EXPECT_EQ(fmt, nullptr);
    }
}

TEST_F(AccessLogTest, HeaderCodesWithoutArgumentKeepHeaderTexts)
{
    EXPECT_EQ(Config.log_mime_hdrs, 0);
    // Reading the definition is enough to set the switch: no log uses the format in this test.
    line("logformat h %<h");
    EXPECT_EQ(Config.log_mime_hdrs, 1);
    // Cleared so that the next definition is judged by its own effect.
    Config.log_mime_hdrs = 0;
    line("logformat i %{Server}<h %{A:b}>h");
    EXPECT_EQ(Config.log_mime_hdrs, 0) << "a named header keeps no texts";
}

TEST_F(AccessLogTest, RefusedDefinitionsAndLogLines)
{
    const struct {
        const char *line;
        // A regular expression searched for in what the dying process writes to stderr. Where two
        // messages are expected, (.|\n)* spans the lines between them, and the brace in the
        // unclosed argument is escaped to be taken literally.
        const char *message;
    } cases[] = {
        {"logformat x %zz", "Can't parse configuration token: '%zz'"},
        {"logformat x a %", "Can't parse configuration token: '%'"},
        {"logformat x %{User-Agent>h", "Can't parse configuration token: '%\\{User-Agent>h'"},
        {"logformat x %.8tu", "sub-second precision is 1 to 7 digits(.|\n)*Bungled .* logformat x %.8tu"},
        {"logformat x %.12tu", "Bungled .* logformat x %.12tu"},
        {"logformat x %256ru", "field width is at most 255(.|\n)*Bungled"},
        {"logformat x %.999ru", "precision is at most 255(.|\n)*Bungled"},
        {"logformat x", "Bungled .* logformat x"},
        {"logformat", "Bungled .* logformat"},
        {"access_log", "Bungled .* access_log"},
        {"access_log /tmp/x.log xyz", "Log format 'xyz' is not defined(.|\n)*Bungled .* access_log /tmp/x.log xyz"},
        {"access_log /tmp/x.log common nosuchacl", "Bungled .* access_log /tmp/x.log common nosuchacl"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // The statement runs in a child process, so the debug settings it changes there leave this
        // process as SetUp made it. They are raised because SetUp silences the very messages being
        // matched.
        EXPECT_DEATH(
            {
                _db_init(nullptr, "ALL,1");
                opt_debug_stderr = 0;
                default_line(c.line);
            },
            c.message);
    }
}

TEST_F(AccessLogTest, AccessLogLinesAndTheirDump)
{
    line("acl lan src 10.0.0.0/8");
    line("logformat mine %rm");
    // Read while no definition is called auto, so this entry stays the built-in kind; the next log
    // line, after such a definition, becomes a custom one.
    line("access_log " + path("1.log"));
    /* a definition named auto replaces the built-in for the lines after it */
    line("logformat auto %ru");
    line("access_log " + path("2.log") + " auto");
    // Contradictory on purpose: the list is never evaluated here, and it shows that a negated ACL
    // name is dumped with its mark.
    line("access_log " + path("3.log") + " mine lan !lan");
    line("access_log " + path("4.log") + " tenvo");
    // Another name for the same directive: it adds to the same list, and the dump writes it as
    // access_log.
    line("cache_access_log " + path("5.log") + " common lan");
    line("access_log none lan");
    // The list keeps the order of the lines, which also decides the order in which logs are tried
    // for a record.
    const access_log *log = Config.access_log;
    const customlog_type kinds[] = {CLF_AUTO, CLF_CUSTOM, CLF_CUSTOM, CLF_NATIVE, CLF_COMMON, CLF_NONE};
    for (customlog_type kind : kinds) {
        ASSERT_NE(log, nullptr);
        EXPECT_EQ(log->type, kind);
        log = log->next;
    }
    EXPECT_EQ(log, nullptr);
    // New definitions go to the head of the format list, so the head is auto, the one read last,
    // and not mine.
    EXPECT_EQ(Config.access_log->next->logFormat, Config.logformat);
    // The sixth entry, the one of kind none, has no file.
    EXPECT_EQ(Config.access_log->next->next->next->next->next->filename, nullptr);

    ReportEntry e;
    dump_access_log(e.get(), "access_log", Config.access_log);
    EXPECT_EQ(e.text(), "access_log " + path("1.log") + "\n"
                        "access_log " + path("2.log") + " auto\n"
                        "access_log " + path("3.log") + " mine lan !lan\n"
                        "access_log " + path("4.log") + " tenvo\n"
                        "access_log " + path("5.log") + " common lan\n"
                        "access_log none lan\n");
}

TEST_F(AccessLogTest, TheWalkOverSeveralLogs)
{
    // Four entries in a deliberate order: one restricted to lan, one open to everybody, the stop,
    // and one behind the stop.
    line("acl lan src 10.0.0.0/8");
    line("logformat u %ru");
    line("access_log " + path("lan.log") + " u lan");
    line("access_log " + path("all.log") + " u");
    line("access_log none");
    line("access_log " + path("never.log") + " u");
    accessLogInit();

    request_t *r = makeRequest(nullptr);
    AccessLogRecord al = baseRecord();
    al.url = "from-lan";
    inet_aton("10.1.2.3", &r->client_addr);
    aclCheck_t *ch = aclChecklistCreate(nullptr, r, nullptr);
    accessLogLog(&al, ch);
    aclChecklistFree(ch);

    al.url = "from-outside";
    inet_aton("192.0.2.1", &r->client_addr);
    // A new checklist for the changed address. This client fails lan, so the record goes to
    // all.log alone.
    ch = aclChecklistCreate(nullptr, r, nullptr);
    accessLogLog(&al, ch);
    aclChecklistFree(ch);

    /* without a checklist (ICP) only the first log is considered, ACLs unasked */
    al.url = "icp";
    al.icp.opcode = ICP_QUERY;
    accessLogLog(&al, nullptr);
    accessLogClose();

    EXPECT_EQ(readFile(path("lan.log")), "from-lan\nicp\n");
    EXPECT_EQ(readFile(path("all.log")), "from-lan\nfrom-outside\n");
    EXPECT_EQ(readFile(path("never.log")), "") << "\"none\" ends the walk";

    /* with the logs closed nothing is written */
    al.url = "closed";
    // The configuration is still in place here; it is the closed state of the logs that keeps the
    // record out.
    accessLogLog(&al, nullptr);
    EXPECT_EQ(readFile(path("lan.log")), "from-lan\nicp\n");
}

TEST_F(AccessLogTest, RotationStartsANewFile)
{
    // Saved because the setting is global and TearDown does not reset it.
    const int saved = Config.logfile_rotate;
    Config.logfile_rotate = 2;
    line("logformat u %ru");
    line("access_log " + path("a.log") + " u");
    accessLogInit();
    AccessLogRecord al = baseRecord();
    al.url = "before";
    accessLogLog(&al, nullptr);
    // The current file becomes a.log.0 and a new a.log is opened in its place, so logging goes on
    // without another accessLogInit.
    accessLogRotate();
    al.url = "after";
    accessLogLog(&al, nullptr);
    accessLogClose();
    Config.logfile_rotate = saved;
    EXPECT_EQ(readFile(path("a.log.0")), "before\n");
    EXPECT_EQ(readFile(path("a.log")), "after\n");
}

// Calls the quoting functions directly, with no fixture, since they take a plain string and need
// no open log.
TEST(AccessLogQuoting, UserNamesAndQuotedStrings)
{
    // The two quotings differ in what they touch. For a\b [c], the user name form keeps the
    // backslash and turns the blank into %20, while the quoted string doubles the backslash and
    // keeps the blank. A tab is %09 in the first and \t in the second, and bytes such as 0x7f are
    // hex-escaped in the first and passed through in the second.
    const struct {
        const char *in;
        const char *username;
        const char *quoted_string;
    } cases[] = {
        {"plain", "plain", "plain"},
        {"J Doe", "J%20Doe", "J Doe"},
        {"a\\b [c]", "a\\b%20[c]", "a\\\\b [c]"},
        {"50%\r\n\t", "50%25\\r\\n%09", "50%\\r\\n\\t"},
        {"say \"hi\"", "say%20\"hi\"", "say \\\"hi\\\""},
        {"\x01\x7f\xc3\xa9", "%01%7f%c3%a9", "\x01\x7f\xc3\xa9"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        char *u = username_quote(c.in);
        EXPECT_STREQ(u, c.username);
        // Both functions return an allocated string that the caller frees.
        xfree(u);
        char *q = log_quoted_string(c.in);
        EXPECT_STREQ(q, c.quoted_string);
        xfree(q);
    }
    // A null name still gives an allocated, empty string, which has to be freed like any other.
    char *u = username_quote(nullptr);
    EXPECT_STREQ(u, "");
    xfree(u);
    // Here null and empty input give a null pointer instead, so a caller must check the result
    // before using it as text.
    EXPECT_EQ(accessLogFormatName(nullptr), nullptr);
    EXPECT_EQ(accessLogFormatName(""), nullptr);
    char *n = accessLogFormatName("a b");
    EXPECT_STREQ(n, "a%20b");
    xfree(n);
}
