/*
 * Exercises request_t from creation to the last unlink, along with its packing, header filtering
 * and body reading. A case creates a request, links it, acts on it, compares packed text, log text
 * or counters, and unlinks it, which frees it. RequestTest prepares the modules and configuration
 * and wipes the global access table afterwards; MangleTest adds a linked request with four headers
 * and access lists built on demand. The body cases route reader and callback calls into the shared
 * body_log, so each resets it first. Rules written straight into the access table count only once
 * noted, which mangle() does.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <vector>

#include "HttpHeader.h"
#include "HttpHeaderTools.h"
#include "HttpRequest.h"
#include "authenticate.h"
#include "acl.h"
#include "cache_cf.h"
#include "globals.h"
#include "settings.h"
#include "MemBuf.h"
#include "Packer.h"
#include "cbdata.h"
#include "msg_test_support.h"
#include "store.h"
#include "store_test_util.h"

namespace {

using namespace msgtest;

class RequestTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        msgModulesInit();
        msgConfigDefaults();
    }
    void TearDown() override
    {
        // Slots are overwritten, not freed: the cases point them at literals, local arrays and
        // lists the fixture owns. A case that lets the configuration parser allocate entries has
        // to release them itself.
        for (auto &h : Config.header_access)
            h = http_header_access_t{};
        // The answer on whether rules exist is kept apart from the table, so it is noted again
        // after the wipe; otherwise this case's answer would carry over into the next one.
        httpHeaderAccessNote();
    }

    // Gives the bytes httpRequestPack writes, as a string that outlives the buffer behind the
    // packer.
    static std::string packed(const request_t *r)
    {
        MemBuf mb;
        memBufDefInit(&mb);
        Packer p;
        packerToMemInit(&p, &mb);
        httpRequestPack(r, &p);
        packerClean(&p);
        // Copied by size, not up to a terminator, and before memBufClean gives the buffer up.
        std::string s(mb.buf, (size_t)mb.size);
        memBufClean(&mb);
        return s;
    }
    // The block holds header lines only, without a request line or closing empty line, and may be
    // empty. ASSERT_TRUE leaves just this helper, so after a failed parse the calling case is
    // marked as failed but runs on.
    static void parseHeaders(request_t *r, const std::string &block)
    {
        ASSERT_TRUE(httpHeaderParse(&r->header, block.data(), block.data() + block.size())) << block;
    }
};

TEST_F(RequestTest, CreateSetsItsDefaults)
{
    request_t *r = requestCreate(METHOD_POST, PROTO_HTTP, "/form");
    EXPECT_EQ(r->method, METHOD_POST);
    EXPECT_EQ(r->protocol, PROTO_HTTP);
    EXPECT_STREQ(strBuf(r->urlpath), "/form");
    EXPECT_EQ(r->lastmod, -1);
    EXPECT_EQ(r->max_forwards, -1);
    EXPECT_EQ(r->client_addr.s_addr, INADDR_NONE);
    EXPECT_EQ(r->my_addr.s_addr, INADDR_NONE);
    EXPECT_EQ(r->header.owner, hoRequest);
    EXPECT_EQ(r->link_count, 0);
    EXPECT_EQ(r->canonical, nullptr);
    EXPECT_EQ(r->port, 0);
    // Creation gives no link, so the request is linked once merely to be unlinked: the count goes
    // 0, 1, 0, and the last step frees it.
    requestUnlink(requestLink(r));

    // A null path is accepted and gives a null string of length 0, as CONNECT needs.
    r = requestCreate(METHOD_CONNECT, PROTO_NONE, nullptr);
    EXPECT_EQ(strBuf(r->urlpath), nullptr);
    EXPECT_EQ(strLen(r->urlpath), 0);
    requestUnlink(requestLink(r));
}

TEST_F(RequestTest, FreedExactlyAtTheLastUnlink)
{
    // Counted relative to the start, since the pool may already hold requests when the case
    // begins.
    const int before = memInUse(MEM_REQUEST_T);
    request_t *r = requestCreate(METHOD_GET, PROTO_HTTP, "/");
    // requestLink hands back its argument, which lets other cases write
    // requestLink(requestCreate(...)) in one expression.
    EXPECT_EQ(requestLink(r), r);
    requestLink(r);
    EXPECT_EQ(r->link_count, 2);
    requestUnlink(r);
    EXPECT_EQ(r->link_count, 1);
    // Two links were taken, so after the first unlink one is left and the request still has to be
    // in the pool.
    EXPECT_EQ(memInUse(MEM_REQUEST_T), before + 1);
    requestUnlink(r);
    EXPECT_EQ(memInUse(MEM_REQUEST_T), before);
    // Unlinking null is a permitted no-op and must not change the pool count.
    requestUnlink(nullptr);
    EXPECT_EQ(memInUse(MEM_REQUEST_T), before);
}

TEST_F(RequestTest, DestroyReleasesWhatTheRequestOwns)
{
    /* every owned text and value goes with the request (the sanitizer build checks for leaks) */
    request_t *r = requestCreate(METHOD_GET, PROTO_HTTP, "/x");
    requestLink(r);
    urlCanonical(r);
    // Heap copies, because the last unlink frees these fields; a string literal could not be
    // freed.
    r->vary_hdr = xstrdup("accept-encoding");
    r->vary_headers = xstrdup("accept-encoding=\"gzip\"");
    stringInit(&r->vary_encoding, "gzip");
    r->urlgroup = xstrdup("group");
    r->extacl_user = xstrdup("user");
    r->extacl_passwd = xstrdup("pw");
    stringInit(&r->extacl_log, "log");
    r->etag = xstrdup("\"e\"");
    // Both headers are parsed first so that the Cache-Control and Range objects below are real
    // ones built from the request's own header set.
    parseHeaders(r, "Cache-Control: max-age=5\r\nRange: bytes=0-9\r\n");
    r->cache_control = httpHeaderGetCc(&r->header);
    r->range = httpHeaderGetRange(&r->header);
    ASSERT_NE(r->cache_control, nullptr);
    ASSERT_NE(r->range, nullptr);
    generic_cbdata *pin = cbdataAlloc(generic_cbdata);
    // Storing the pointer takes no lock, so the lock that the request will release is taken by
    // hand.
    cbdataLock(pin);
    r->pinned_connection = pin;
    /* the authentication state is handed back, not asserted away: the
     * request held its only reference, so it goes with the request */
    auth_user_request_t *auth = authenticateAuthUserRequestNew();
    // Two references: one stands for the request, the other for the case itself. After the unlink
    // the count must be 1, which also keeps auth alive long enough to read it.
    authenticateAuthUserRequestLock(auth);
    authenticateAuthUserRequestLock(auth);
    r->auth_user_request = auth;
    const int cbdata_before = cbdataCount;
    requestUnlink(r);
    EXPECT_EQ(auth->references, 1) << "the request dropped its own reference only";
    authenticateAuthUserRequestUnlock(auth);
    /* the request held the last lock of the freed pin */
    cbdataFree(pin);
    // cbdataFree lets an object go only when no lock is left. Had the request kept its lock, the
    // count would still equal cbdata_before.
    EXPECT_EQ(cbdataCount, cbdata_before - 1);
}

TEST_F(RequestTest, UnlinkingAnUnlinkedRequestIsAnAssertion)
{
    // Left at link_count 0 so that the unlink below breaks the rule. EXPECT_DEATH runs its
    // statement in a child process, so neither the failed unlink nor the changed debug_log touches
    // this process, and the request can still be linked and freed at the end.
    request_t *r = requestCreate(METHOD_GET, PROTO_HTTP, "/");
    /* the report goes to the cache log: let it be standard error */
    EXPECT_DEATH({ debug_log = stderr; requestUnlink(r); }, "assertion failed: .*\"request->link_count > 0\"");
    EXPECT_DEATH({ debug_log = stderr; requestLink(nullptr); }, "assertion failed: .*\"request\"");
    requestUnlink(requestLink(r));
}

TEST_F(RequestTest, PackWritesHttp10AndPrefixLenMatches)
{
    // Each row gives the input and the exact bytes expected. The CONNECT row has no path, so the
    // two spaces around it stay next to each other in the request line.
    struct {
        RequestMethod method;
        const char *path;
        const char *headers;
        const char *text;
    } cases[] = {
        {METHOD_GET, "/index.html", "", "GET /index.html HTTP/1.0\r\n\r\n"},
        {METHOD_POST, "/cgi?a=b", "Host: example.com\r\nContent-Length: 3\r\nX-Custom: v\r\n",
         "POST /cgi?a=b HTTP/1.0\r\nHost: example.com\r\nContent-Length: 3\r\nX-Custom: v\r\n\r\n"},
        {METHOD_CONNECT, nullptr, "Host: h:443\r\n", "CONNECT  HTTP/1.0\r\nHost: h:443\r\n\r\n"},
    };
    for (const auto &c : cases) {
        request_t *r = requestCreate(c.method, PROTO_HTTP, c.path);
        requestLink(r);
        parseHeaders(r, c.headers);
        const std::string text = packed(r);
        EXPECT_EQ(text, c.text);
        // The length is worked out without packing and must agree with the real text. For the
        // first row it is 28: 24 characters of request line, its line end of 2, and 2 for the
        // empty line.
        EXPECT_EQ(httpRequestPrefixLen(r), (int)text.size()) << c.text;
        ReportEntry e;
        // Writing to a store entry must give the same bytes as packing into memory.
        httpRequestSwapOut(r, e.get());
        EXPECT_EQ(e.text(), text);
        requestUnlink(r);
    }
}

TEST_F(RequestTest, PackedRequestParsesBack)
{
    request_t *r = requestCreate(METHOD_GET, PROTO_HTTP, "/a");
    requestLink(r);
    httpHeaderPutStr(&r->header, HDR_HOST, "example.com");
    httpHeaderPutInt(&r->header, HDR_MAX_FORWARDS, 3);
    httpHeaderPutExt(&r->header, "X-Trace", "one two");
    const std::string text = packed(r);
    // Finds the end of the request line; the 2 added below skips its line end, so the parser gets
    // the headers and the closing empty line.
    const char *line_end = strstr(text.c_str(), "\r\n");
    ASSERT_NE(line_end, nullptr);

    // Made with the same method and path, because only the headers are parsed back. The comparison
    // of whole packed texts relies on that.
    request_t *back = requestCreate(METHOD_GET, PROTO_HTTP, "/a");
    requestLink(back);
    EXPECT_TRUE(httpRequestParseHeader(back, line_end + 2));
    EXPECT_EQ(packed(back), text);
    EXPECT_STREQ(httpHeaderGetStr(&back->header, HDR_HOST), "example.com");
    EXPECT_EQ(httpHeaderGetInt(&back->header, HDR_MAX_FORWARDS), 3);
    requestUnlink(back);

    /* an incomplete block is not parsed */
    request_t *part = requestCreate(METHOD_GET, PROTO_HTTP, "/a");
    // This request serves for two parses: the refused block must leave its headers untouched, so
    // the second parse starts from an empty set.
    requestLink(part);
    EXPECT_FALSE(httpRequestParseHeader(part, "Host: example.com\r\n"));
    EXPECT_FALSE(httpHeaderHas(&part->header, HDR_HOST));
    /* no headers at all: the empty line alone */
    EXPECT_TRUE(httpRequestParseHeader(part, "\r\n"));
    requestUnlink(part);
    requestUnlink(r);
}

TEST_F(RequestTest, PackDebug)
{
    // A writable array, as urlParse takes a non-const pointer.
    char url[] = "http://example.com:8080/p";
    request_t *r = urlParse(METHOD_GET, url);
    ASSERT_NE(r, nullptr);
    requestLink(r);
    inet_aton("192.0.2.7", &r->client_addr);
    inet_aton("127.0.0.1", &r->my_addr);
    r->my_port = 3128;
    // Set to 1.1 to show that the debug form prints the request's own version and its full URL,
    // where the packing cases above expect HTTP/1.0 and the path alone.
    r->http_ver = httpBuildVersion(1, 1);
    httpHeaderPutStr(&r->header, HDR_HOST, "example.com:8080");
    MemBuf mb;
    memBufDefInit(&mb);
    Packer p;
    packerToMemInit(&p, &mb);
    httpRequestPackDebug(r, &p);
    packerClean(&p);
    EXPECT_EQ(std::string(mb.buf, (size_t)mb.size),
              "Client: 192.0.2.7 http_port: 127.0.0.1:3128\n"
              "GET http://example.com:8080/p HTTP/1.1\r\n"
              "Host: example.com:8080\r\n"
              "\r\n");
    memBufClean(&mb);
    requestUnlink(r);
}

TEST_F(RequestTest, HeadersListedInConnectionAreHopByHop)
{
    HttpHeaderEntry *custom = httpHeaderEntryCreate(HDR_OTHER, "X-Hop", "1");
    // Created with a null name, yet it has to match the text "keep-alive" in the list, so its name
    // must come from the id.
    HttpHeaderEntry *known = httpHeaderEntryCreate(HDR_KEEP_ALIVE, nullptr, "300");
    HttpHeaderEntry *other = httpHeaderEntryCreate(HDR_ACCEPT, nullptr, "*/*");
    String conn = StringNull;
    // The list mixes spellings and puts spaces after the commas: "x-HOP" has to match the entry
    // "X-Hop", so names are compared without regard to case.
    stringInit(&conn, "close, x-HOP, keep-alive");
    EXPECT_FALSE(httpRequestHdrAllowed(custom, &conn));
    EXPECT_FALSE(httpRequestHdrAllowed(known, &conn));
    EXPECT_TRUE(httpRequestHdrAllowed(other, &conn));
    EXPECT_TRUE(httpRequestHdrAllowed(custom, nullptr));
    // An empty list acts like a missing one: nothing is named, so the entry is allowed.
    String empty = StringNull;
    EXPECT_TRUE(httpRequestHdrAllowed(custom, &empty));
    stringClean(&conn);
    httpHeaderEntryDestroy(custom);
    httpHeaderEntryDestroy(known);
    httpHeaderEntryDestroy(other);
}

/* What the body reader and the waiting callback saw. */
struct BodyLog {
    int reader_calls = 0;
    char *reader_buf = nullptr;
    ssize_t reader_size = 0;
    BodyReadCallback *reader_cb = nullptr;
    void *reader_cbdata = nullptr;
    int cb_calls = 0;
    // Starts at 99, which is neither 0 (the body ended) nor -1 (it was lost), so a callback that
    // did not run cannot pass for either result.
    ssize_t cb_size = 99;
    char *cb_buf = nullptr;
} body_log;

// Records its arguments and neither fills buf nor runs cb. So cb_calls stays 0 unless the code
// under test calls back by itself.
void
testReader(request_t *, char *buf, ssize_t size, BodyReadCallback *cb, void *cbdata)
{
    body_log.reader_calls++;
    body_log.reader_buf = buf;
    body_log.reader_size = size;
    body_log.reader_cb = cb;
    body_log.reader_cbdata = cbdata;
}

void
testCallback(char *buf, ssize_t size, void *)
{
    body_log.cb_calls++;
    body_log.cb_buf = buf;
    body_log.cb_size = size;
}

TEST_F(RequestTest, ReadBodyWithoutReaderEndsAtOnce)
{
    body_log = BodyLog();
    request_t *r = requestLink(requestCreate(METHOD_POST, PROTO_HTTP, "/"));
    char buf[16];
    // With no body_reader set, the callback runs before requestReadBody returns. It gets the
    // caller's buffer back with size 0, meaning the end of the body.
    requestReadBody(r, buf, sizeof(buf), testCallback, nullptr);
    EXPECT_EQ(body_log.cb_calls, 1);
    EXPECT_EQ(body_log.cb_size, 0);
    EXPECT_EQ(body_log.cb_buf, buf);
    requestUnlink(r);
}

TEST_F(RequestTest, ReadBodyGoesThroughTheReader)
{
    body_log = BodyLog();
    request_t *r = requestLink(requestCreate(METHOD_POST, PROTO_HTTP, "/"));
    generic_cbdata *owner = cbdataAlloc(generic_cbdata);
    // Stands for the lock the request holds on its reader's owner; destroying the request must
    // release it.
    cbdataLock(owner);
    r->body_reader = testReader;
    r->body_reader_data = owner;
    char buf[16];
    int token;
    // The request only passes the call on: the reader gets the caller's own buffer, callback and
    // token, and the callback is left for the reader to run.
    requestReadBody(r, buf, sizeof(buf), testCallback, &token);
    EXPECT_EQ(body_log.reader_calls, 1);
    EXPECT_EQ(body_log.reader_buf, buf);
    EXPECT_EQ(body_log.reader_size, 16);
    EXPECT_EQ(body_log.reader_cb, testCallback);
    EXPECT_EQ(body_log.reader_cbdata, &token);
    EXPECT_EQ(body_log.cb_calls, 0);
    /* the last unlink gives the body up through the reader */
    requestUnlink(r);
    // This second call is the abort: null buffer, size -1, no callback. Its data is the owner and
    // not the token, as no read is waiting.
    EXPECT_EQ(body_log.reader_calls, 2);
    EXPECT_EQ(body_log.reader_buf, nullptr);
    EXPECT_EQ(body_log.reader_size, -1);
    EXPECT_EQ(body_log.reader_cb, nullptr);
    EXPECT_EQ(body_log.reader_cbdata, owner);
    // The owner has not been freed yet, so its lock count can still be read after the request is
    // gone.
    EXPECT_EQ(cbdataLocked(owner), 0);
    cbdataFree(owner);
}

TEST_F(RequestTest, ReaderWhoseOwnerWentAwayReportsAnAbort)
{
    body_log = BodyLog();
    request_t *r = requestLink(requestCreate(METHOD_POST, PROTO_HTTP, "/"));
    generic_cbdata *owner = cbdataAlloc(generic_cbdata);
    cbdataLock(owner);
    r->body_reader = testReader;
    r->body_reader_data = owner;
    // Taken before cbdataFree. The lock keeps the freed object counted, so the count falls by one
    // only when requestReadBody drops that lock.
    const int cbdata_before = cbdataCount;
    cbdataFree(owner);      /* still locked by the request */
    // In place before the read, because the message is written inside requestReadBody.
    LogCapture log(73, 1);
    char buf[16];
    requestReadBody(r, buf, sizeof(buf), testCallback, nullptr);
    // The reader must be skipped, since its data is no longer valid, while the waiting caller
    // still has to get an answer.
    EXPECT_EQ(body_log.reader_calls, 0);
    EXPECT_EQ(body_log.cb_calls, 1);
    /* not 0: the body did not end, it was lost */
    EXPECT_EQ(body_log.cb_size, -1);
    // Both fields are cleared together with the lock, so the later unlink finds no reader to
    // abort.
    EXPECT_EQ(r->body_reader, nullptr);
    EXPECT_EQ(r->body_reader_data, nullptr);
    EXPECT_EQ(cbdataCount, cbdata_before - 1);   /* the lock went, and the object with it */
    EXPECT_EQ(log.text(), "requestReadBody: Aborted\n");
    requestUnlink(r);
}

TEST_F(RequestTest, AbortBody)
{
    body_log = BodyLog();
    // A null request and a request without a reader are both accepted and lead to no call.
    requestAbortBody(nullptr);
    request_t *r = requestLink(requestCreate(METHOD_POST, PROTO_HTTP, "/"));
    requestAbortBody(r);    /* no reader: nothing */
    EXPECT_EQ(body_log.reader_calls, 0);

    generic_cbdata *owner = cbdataAlloc(generic_cbdata);
    cbdataLock(owner);
    r->body_reader = testReader;
    r->body_reader_data = owner;
    {
        // The inner block ends this capture before the second half of the case, which checks
        // counters and not the log.
        LogCapture log(73, 2);
        requestAbortBody(r);
        EXPECT_EQ(log.text(), "requestAbortBody: Aborted\n");
    }
    EXPECT_EQ(body_log.reader_calls, 1);
    EXPECT_EQ(body_log.reader_size, -1);
    EXPECT_EQ(r->body_reader, nullptr);
    EXPECT_EQ(r->body_reader_data, nullptr);

    /* an owner that went away is not called, only unlocked */
    cbdataLock(owner);
    // The first abort cleared both fields and dropped its lock, so the pair is set up again with a
    // fresh lock.
    r->body_reader = testReader;
    r->body_reader_data = owner;
    const int cbdata_before = cbdataCount;
    cbdataFree(owner);
    requestAbortBody(r);
    // Still 1 from the first abort: the freed owner gets no call, while the falling count shows
    // that its lock was released.
    EXPECT_EQ(body_log.reader_calls, 1);
    EXPECT_EQ(cbdataCount, cbdata_before - 1);
    requestUnlink(r);
}

/* header_access / header_replace on a request's headers. */
class MangleTest : public RequestTest
{
  protected:
    void SetUp() override
    {
        // The base goes first, since creating and parsing the request need the modules it
        // initialises.
        RequestTest::SetUp();
        req = requestLink(requestCreate(METHOD_GET, PROTO_HTTP, "/"));
        parseHeaders(req,
                     "User-Agent: Browser/1.0\r\n"
                     "Accept: */*\r\n"
                     "X-Secret: s\r\n"
                     "X-Other: o\r\n");
    }
    void TearDown() override
    {
        // The lists go before the ACLs, because their lines refer to the ACL "all". The base comes
        // last and drops the table's pointers to the lists.
        requestUnlink(req);
        aclDestroyAccessList(&deny_list);
        aclDestroyAccessList(&allow_list);
        aclDestroyAcls(&Config.acl);
        RequestTest::TearDown();
    }
    /* One line of a configuration read by the given parser. */
    template <typename T>
    static void parseWords(void (*parser)(T **), T **head, const char *line)
    {
        // Copied into the shared input line because strtok writes into its text and a literal must
        // not be changed.
        snprintf(config_input_line, sizeof(config_input_line), "%s", line);
        // Takes the first word and discards it, leaving strtok's position behind it: for "acl all
        // src all" the parser reads on from "all".
        strtok(config_input_line, w_space);
        parser(head);
    }
    int checkLen()
    {
        int len = 0;
        HttpHeaderPos pos = HttpHeaderInitPos;
        while (const HttpHeaderEntry *e = httpHeaderGetEntry(&req->header, &pos))
            len += strLen(e->name) + strLen(e->value) + 4;
        return len;
    }
    std::string text() { return packed(req); }
    /* The rules are set straight into the table, so the kept answer is noted first. */
    void mangle()
    {
        httpHeaderAccessNote();
        httpHdrMangleList(&req->header, req);
    }

    request_t *req = nullptr;
    // The fixture owns both lists; slots in Config.header_access only borrow them.
    acl_access *deny_list = nullptr;
    acl_access *allow_list = nullptr;
    /* "deny all" */
    acl_access *denying()
    {
        // Built on first use and then reused, so several slots can share one list that TearDown
        // destroys once.
        if (deny_list == nullptr) {
            // The access line names the ACL "all", which must exist first. allowing() makes the
            // same check, so whichever runs first defines it and the other finds it.
            if (Config.acl == nullptr)
                parseWords(aclParseAclLine, &Config.acl, "acl all src all");
            parseWords(aclParseAccessLine, &deny_list, "header_access deny all");
        }
        return deny_list;
    }
    /* "allow all" */
    acl_access *allowing()
    {
        if (allow_list == nullptr) {
            if (Config.acl == nullptr)
                parseWords(aclParseAclLine, &Config.acl, "acl all src all");
            parseWords(aclParseAccessLine, &allow_list, "header_access allow all");
        }
        return allow_list;
    }
};

TEST_F(MangleTest, AllowedHeaderIsKeptAsItIs)
{
    Config.header_access[HDR_USER_AGENT].access_list = allowing();
    // A replacement is set on purpose: it applies to denied headers only, so here it must be
    // ignored.
    Config.header_access[HDR_USER_AGENT].replacement = const_cast<char *>("Other/2.0");
    const std::string before = text();
    mangle();
    EXPECT_EQ(text(), before);
    Config.header_access[HDR_USER_AGENT].access_list = nullptr;
    Config.header_access[HDR_USER_AGENT].replacement = nullptr;
}

TEST_F(MangleTest, NoRulesLetEverythingPass)
{
    const std::string before = text();
    mangle();
    EXPECT_EQ(text(), before);
}

TEST_F(MangleTest, DeniedHeaderIsReplacedWhenAReplacementIsGiven)
{
    // The new value has 34 characters against 11 before, so the stored length must grow by 23,
    // from 63 to 86.
    char repl[] = "Anonymous/2.0 (longer than before)";
    Config.header_access[HDR_USER_AGENT].access_list = denying();
    Config.header_access[HDR_USER_AGENT].replacement = repl;
    mangle();
    EXPECT_STREQ(httpHeaderGetStr(&req->header, HDR_USER_AGENT), repl);
    EXPECT_EQ(req->header.len, checkLen());
    // The prefix length builds on the stored header length: 16 for the request line, 86 for the
    // headers and 2 for the empty line make 104.
    EXPECT_EQ(httpRequestPrefixLen(req), (int)text().size());
    EXPECT_EQ(text(), "GET / HTTP/1.0\r\nUser-Agent: Anonymous/2.0 (longer than before)\r\n"
                      "Accept: */*\r\nX-Secret: s\r\nX-Other: o\r\n\r\n");
}

TEST_F(MangleTest, DeniedHeaderWithoutReplacementIsRemovedAndTheMaskFollows)
{
    Config.header_access[HDR_USER_AGENT].access_list = denying();
    mangle();
    // The presence mask has to be refreshed after a removal; a stale bit would still report the
    // header as there.
    EXPECT_FALSE(httpHeaderHas(&req->header, HDR_USER_AGENT));
    EXPECT_TRUE(httpHeaderHas(&req->header, HDR_ACCEPT));
    // What is left adds up to 13 + 13 + 12 = 38.
    EXPECT_EQ(req->header.len, checkLen());
    EXPECT_EQ(text(), "GET / HTTP/1.0\r\nAccept: */*\r\nX-Secret: s\r\nX-Other: o\r\n\r\n");
}

TEST_F(MangleTest, ExtensionHeadersFollowTheirNamedRuleElseOther)
{
    /* "Other" denies; X-Secret has its own rule without a list, so it passes */
    http_header_access_t byname{};
    char name[] = "X-Secret";
    byname.header = name;
    Config.header_access[HDR_OTHER].access_list = denying();
    // Named rules hang off the slot for other headers. A name found in this chain decides by its
    // own rule; X-Other is not in it and falls back to the slot's own list, which denies.
    Config.header_access[HDR_OTHER].next = &byname;
    mangle();
    EXPECT_EQ(text(), "GET / HTTP/1.0\r\nUser-Agent: Browser/1.0\r\nAccept: */*\r\nX-Secret: s\r\n\r\n");
    EXPECT_EQ(req->header.len, checkLen());
}

TEST_F(MangleTest, NamedRuleAppliesWhateverTheCaseOfTheName)
{
    /* a rule for "x-secret" denies "X-Secret": the filter cannot be escaped by case */
    http_header_access_t byname{};
    char name[] = "x-SECRET";
    byname.header = name;
    byname.access_list = denying();
    // The slot's own list stays null, so X-Other passes and only the named header goes.
    Config.header_access[HDR_OTHER].next = &byname;
    mangle();
    EXPECT_EQ(text(), "GET / HTTP/1.0\r\nUser-Agent: Browser/1.0\r\nAccept: */*\r\nX-Other: o\r\n\r\n");
}

TEST_F(MangleTest, MangleOfOneEntry)
{
    char repl[] = "x";
    Config.header_access[HDR_ACCEPT].access_list = denying();
    Config.header_access[HDR_ACCEPT].replacement = repl;
    // A separate entry that is not among the request's headers, so only the verdict and the value
    // are tested.
    HttpHeaderEntry *e = httpHeaderEntryCreate(HDR_ACCEPT, nullptr, "text/html");
    // True means keep the entry: it is denied, but the replacement is written into it in place.
    EXPECT_TRUE(httpHdrMangle(e, req, nullptr));
    EXPECT_STREQ(strBuf(e->value), "x");
    Config.header_access[HDR_ACCEPT].replacement = nullptr;
    // Without a replacement the same denial gives false. The call only reports this and does not
    // destroy the entry, which the case does below.
    EXPECT_FALSE(httpHdrMangle(e, req, nullptr));
    httpHeaderEntryDestroy(e);
}

TEST_F(MangleTest, RulesReadFromTheConfigurationApplyUntilReleased)
{
    /* no note by hand: reading and releasing the table keep the answer */
    denying();
    // The list from denying() is not used here; that call is made for the ACL "all", which this
    // line names.
    snprintf(config_input_line, sizeof(config_input_line), "header_access X-Secret deny all");
    strtok(config_input_line, w_space);
    parse_http_header_access(Config.header_access);
    EXPECT_TRUE(httpHdrMangleRulesConfigured());
    // Called directly, because mangle() would note the table itself and hide a parser that did
    // not.
    httpHdrMangleList(&req->header, req);
    EXPECT_EQ(text().find("X-Secret"), std::string::npos);

    // Releases the entries the parser made and must also turn the kept answer back to false.
    free_http_header_access(Config.header_access);
    EXPECT_FALSE(httpHdrMangleRulesConfigured());
}

} // namespace
