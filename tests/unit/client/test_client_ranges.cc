/*
 * Partial replies and reply body limits on the reply road: a stored reply
 * and body in a store entry, read by a client request over a socket pair,
 * and what the client's end receives.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "HttpHdrRange.h"
#include "HttpHeader.h"
#include "HttpReply.h"
#include "HttpRequest.h"
#include "MemBuf.h"
#include "acl.h"
#include "cache_cf.h"
#include "cbdata.h"
#include "cf_parser.h"
#include "client_side.h"
#include "errorpage.h"
#include "comm.h"
#include "comm_select.h"
#include "client/client_fixture.h"
#include "core/core_fixture.h"
#include "fd.h"
#include "globals.h"
#include "mem.h"
#include "stat.h"
#include "store.h"
#include "store_client.h"
#include "store_test_util.h"
#include "store_dir.h"
#include "store_swapmeta.h"
#include "store/fake_swapdir.h"
#include "url.h"

namespace {

const std::string kShippedErrors = std::string(TENVO_TEST_SRCDIR) + "/../../../share/errors";

/* The entity every test stores: no two nearby bytes alike, so a shifted copy shows. */
std::string
entity(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)('!' + (i * 7 + i / 89) % 90);
    return s;
}

/* A reply as the client received it. */
struct Received {
    std::string head;   /* status line and headers, with the blank line */
    std::string body;
    bool has(const std::string &line) const { return head.find(line + "\r\n") != std::string::npos; }
    std::string header(const std::string &name) const
    {
        size_t at = head.find("\r\n" + name + ": ");
        if (at == std::string::npos)
            return "";
        at += name.size() + 4;
        return head.substr(at, head.find("\r\n", at) - at);
    }
};

class ClientRangeTest : public ClientFixture
{
  protected:

    void SetUp() override
    {
        CoreTest::SetUp();
        initClientSide();
        Config.client_persistent_connections = 1;
        Config.persistent_connection_after_error = 0;
        Config.persistent_request_timeout = 60;
        Config.log_mime_hdrs = 0;
        Config.range_offset_limit = 0;
        Config.visible_hostname = const_cast<char *>("cache.test");
        Config.error_directory = const_cast<char *>(kShippedErrors.c_str());
        errorInitialize();
        openConn();
    }

    void TearDown() override
    {
        closeConn();
        free_body_size_t(&Config.reply_body_max_size);
        free_acl(&Config.acl);
        Config.range_offset_limit = 0;
        errorClean();
        Config.error_directory = nullptr;
        CoreTest::TearDown();
    }



    /* A fresh connection when the last reply closed the one before. */
    void reopen()
    {
        closeConn();
        openConn();
    }

    /* A GET (or other method) from the client, with its request headers and parsed Range;
     * findable, its URL is parsed whole, so that the store's lookup can find it. */
    clientHttpRequest *queued(const std::string &headers, RequestMethod m = METHOD_GET, bool findable = false)
    {
        clientHttpRequest *http = cbdataAlloc(clientHttpRequest);
        http->conn = conn;
        http->uri = xstrdup("http://origin.test/object");
        http->log_uri = xstrdup(http->uri);
        http->http_ver = httpBuildVersion(1, 1);
        http->start = current_time;
        std::string url = http->uri;
        http->request = requestLink(findable ? urlParse(m, url.data()) : requestCreate(m, PROTO_HTTP, "/object"));
        http->orig_request = requestLink(http->request);
        http->request->http_ver = http->http_ver;
        http->request->flags.keepalive = 1;
        http->request->flags.cachable = 1;
        http->flags.hit = 1;
        if (!headers.empty()) {
            EXPECT_TRUE(httpHeaderParse(&http->request->header, headers.data(), headers.data() + headers.size()));
        }
        if (m == METHOD_GET)
            http->request->range = httpHeaderGetRange(&http->request->header);
        dlinkAddTail(http, &http->node, &conn->reqs);
        dlinkAdd(http, &http->active, &ClientActiveRequests);
        return http;
    }

    /* The reply stored as the server side stores one; extra header lines follow the fixed ones. */
    static void storeReply(StoreEntry *e, int status, const std::string &body, const std::string &extra = "",
                           bool known_length = true)
    {
        std::string head = "HTTP/1.0 " + std::to_string(status) + " X\r\nContent-Type: text/plain\r\n";
        if (known_length)
            head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        head += extra + "\r\n";
        HttpReply *rep = httpReplyCreate();
        EXPECT_TRUE(httpReplyParse(rep, head.data(), (ssize_t)head.size()));
        storeBuffer(e);
        httpReplySwapOut(rep, e);
        for (size_t at = 0; at < body.size(); at += 1000)
            storeAppend(e, body.data() + at, (int)std::min<size_t>(1000, body.size() - at));
        storeBufferFlush(e);
        storeComplete(e);
    }

    /* Runs the reply road of http over a stored reply and returns what the client got. */
    Received serve(clientHttpRequest *http, int status, const std::string &body, const std::string &extra = "",
                   bool known_length = true)
    {
        StoreEntry *e = http->entry = clientCreateStoreEntry(http, http->request->method, null_request_flags);
        /* the writer's own lock, as the server side holds one: the reader may let go early */
        storeLockObject(e);
        storeReply(e, status, body, extra, known_length);
        std::string out;
        runReading(out);
        storeUnlockObject(e);
        readAll(out);
        return split(out);
    }

    /* What the client's end holds now, added to out. */
    void readAll(std::string &out)
    {
        char buf[16384];
        ssize_t n;
        while ((n = read(client, buf, sizeof(buf))) > 0)
            out.append(buf, (size_t)n);
    }

    /* The loop until the connection's requests are done, read as it comes: a
     * reply larger than the socket's buffer must drain to go on. */
    void runReading(std::string &out)
    {
        for (int i = 0; i < 200 && cbdataValid(conn) && conn->reqs.head; i++) {
            comm_select(5);
            readAll(out);
        }
    }

    static Received split(const std::string &out)
    {
        Received r;
        size_t end = out.find("\r\n\r\n");
        if (end == std::string::npos) {
            r.body = out;
            return r;
        }
        r.head = out.substr(0, end + 4);
        r.body = out.substr(end + 4);
        return r;
    }

    static void line(const std::string &text) { ASSERT_EQ(default_line(text.c_str()), 1) << text; }
};

/* The multipart body a client expects for these [first, last] pairs of the entity. */
std::string
multipart(const std::string &boundary, const std::string &obj, const std::vector<std::pair<size_t, size_t>> &parts)
{
    std::string out;
    for (auto [first, last] : parts) {
        out += "\r\n--" + boundary + "\r\n";
        out += "Content-Type: text/plain\r\n";
        out += "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
               std::to_string(obj.size()) + "\r\n\r\n";
        out += obj.substr(first, last - first + 1);
    }
    return out + "\r\n--" + boundary + "--\r\n";
}

struct SingleCase {
    const char *range;
    size_t first, last;
};

TEST_F(ClientRangeTest, SingleRangesAreServedAsPartialContent)
{
    const std::string obj = entity(10000);
    const SingleCase cases[] = {
        {"bytes=0-0", 0, 0},
        {"bytes=4000-4200", 4000, 4200},  /* crosses a copy buffer boundary */
        {"bytes=9000-", 9000, 9999},
        {"bytes=-500", 9500, 9999},
        {"bytes=9990-20000", 9990, 9999}, /* cut at the end of the entity */
        {"bytes=0-", 0, 9999},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.range);
        reopen();
        clientHttpRequest *http = queued(std::string("Range: ") + c.range + "\r\n");
        Received r = serve(http, 200, obj);
        EXPECT_EQ(r.head.rfind("HTTP/1.0 206 Partial Content\r\n", 0), 0u) << r.head;
        EXPECT_EQ(r.header("Content-Range"),
                  "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/10000");
        EXPECT_EQ(r.header("Content-Length"), std::to_string(c.last - c.first + 1));
        EXPECT_EQ(r.header("Content-Type"), "text/plain");
        EXPECT_EQ(r.body, obj.substr(c.first, c.last - c.first + 1));
    }
}

TEST_F(ClientRangeTest, SeveralRangesMakeAMultipartBodyOfItsAnnouncedLength)
{
    const std::string obj = entity(20000);
    /* parts in one block, across blocks, and far apart so that store data in between is skipped */
    clientHttpRequest *http = queued("Range: bytes=0-99,100-100,5000-9000,19990-\r\n");
    Received r = serve(http, 200, obj);
    EXPECT_EQ(r.head.rfind("HTTP/1.0 206 Partial Content\r\n", 0), 0u) << r.head;
    const std::string type = r.header("Content-Type");
    const std::string prefix = "multipart/byteranges; boundary=\"";
    ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
    const std::string boundary = type.substr(prefix.size(), type.size() - prefix.size() - 1);
    EXPECT_EQ(boundary.rfind(std::string(full_appname_string) + ":", 0), 0u) << boundary;
    EXPECT_GT(boundary.size(), strlen(full_appname_string) + 1) << "the store key follows the name";
    EXPECT_FALSE(r.has("Content-Range")) << "each part carries its own";
    EXPECT_EQ(r.body, multipart(boundary, obj, {{0, 99}, {100, 100}, {5000, 9000}, {19990, 19999}}));
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
}

struct FullCase {
    const char *name;
    std::string request_headers;
    int status;
    std::string stored_extra;
    bool hit;
    bool cachable;
    bool known_length;
    int64_t offset_limit;
    bool partial; /* whether 206 is expected */
};

TEST_F(ClientRangeTest, RulesThatTurnARangeIntoTheFullReply)
{
    const std::string obj = entity(1000);
    const std::string etag = "ETag: \"v1\"\r\n";
    const FullCase cases[] = {
        {"out of order ranges", "Range: bytes=500-,0-99\r\n", 200, "", true, true, true, 0, false},
        {"nothing of the range inside the entity", "Range: bytes=2000-3000\r\n", 200, "", true, true, true, 0, false},
        {"a status other than 200", "Range: bytes=0-9\r\n", 404, "", true, true, true, 0, false},
        {"the origin did the range", "Range: bytes=0-9\r\n", 200, "Content-Range: bytes 0-999/1000\r\n", true,
         true, true, 0, false},
        {"unknown length", "Range: bytes=0-9\r\n", 200, "", true, true, false, 0, false},
        {"non-cachable request", "Range: bytes=0-9\r\n", 200, "", true, false, true, 0, false},
        {"If-Range with the same tag", "Range: bytes=0-9\r\nIf-Range: \"v1\"\r\n", 200, etag, true, true, true, 0,
         true},
        {"If-Range with another tag", "Range: bytes=0-9\r\nIf-Range: \"v2\"\r\n", 200, etag, true, true, true, 0,
         false},
        {"If-Range with a weak tag", "Range: bytes=0-9\r\nIf-Range: W/\"v1\"\r\n", 200, "ETag: W/\"v1\"\r\n", true,
         true, true, 0, false},
        {"If-Range with a tag and no ETag", "Range: bytes=0-9\r\nIf-Range: \"v1\"\r\n", 200, "", true, true, true,
         0, false},
        {"If-Range with a date that is not the entity's", "Range: bytes=0-9\r\nIf-Range: Sun, 06 Nov 1994 08:49:37 GMT\r\n",
         200, "", true, true, true, 0, false},
        {"a miss beyond range_offset_limit", "Range: bytes=1-9\r\n", 200, "", false, true, true, 0, false},
        {"a miss at the offset limit", "Range: bytes=0-9\r\n", 200, "", false, true, true, 0, true},
        {"a miss without a limit", "Range: bytes=900-909\r\n", 200, "", false, true, true, -1, true},
        {"a hit ignores the limit", "Range: bytes=1-9\r\n", 200, "", true, true, true, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reopen();
        Config.range_offset_limit = c.offset_limit;
        clientHttpRequest *http = queued(c.request_headers);
        http->flags.hit = c.hit;
        http->request->flags.cachable = c.cachable;
        Received r = serve(http, c.status, obj, c.stored_extra, c.known_length);
        if (c.partial) {
            EXPECT_EQ(r.head.rfind("HTTP/1.0 206 ", 0), 0u) << r.head;
            EXPECT_NE(r.body, obj);
        } else {
            EXPECT_EQ(r.head.rfind("HTTP/1.0 " + std::to_string(c.status) + " ", 0), 0u) << r.head;
            EXPECT_EQ(r.body, obj) << "the whole entity";
            EXPECT_EQ(r.header("Content-Range"),
                      c.stored_extra.rfind("Content-Range", 0) == 0 ? "bytes 0-999/1000" : "");
        }
    }
}

TEST_F(ClientRangeTest, IfRangeDateMatchesTheEntityLastModifiedTime)
{
    const std::string obj = entity(100);
    clientHttpRequest *http = queued("Range: bytes=10-19\r\nIf-Range: Sun, 06 Nov 1994 08:49:37 GMT\r\n");
    http->entry = clientCreateStoreEntry(http, METHOD_GET, null_request_flags);
    http->entry->lastmod = 784111777; /* Sun, 06 Nov 1994 08:49:37 GMT */
    storeReply(http->entry, 200, obj);
    for (int i = 0; i < 100 && cbdataValid(conn) && conn->reqs.head; i++)
        comm_select(5);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(client, buf, sizeof(buf))) > 0)
        out.append(buf, (size_t)n);
    EXPECT_EQ(out.rfind("HTTP/1.0 206 ", 0), 0u) << out;
    EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4), obj.substr(10, 10));
}

TEST_F(ClientRangeTest, HeadGetsTheHeaderBlockAlone)
{
    clientHttpRequest *http = queued("", METHOD_HEAD);
    Received r = serve(http, 200, entity(5000));
    EXPECT_EQ(r.head.rfind("HTTP/1.0 200 ", 0), 0u) << r.head;
    EXPECT_EQ(r.header("Content-Length"), "5000");
    EXPECT_EQ(r.body, "");
    EXPECT_TRUE(cbdataValid(conn)) << "the connection is kept";
}

TEST_F(ClientRangeTest, ARangeEndingAtTheEntityEndKeepsTheConnection)
{
    const std::string obj = entity(6000);
    Received r = serve(queued("Range: bytes=1000-\r\n"), 200, obj);
    EXPECT_EQ(r.body, obj.substr(1000));
    EXPECT_TRUE(cbdataValid(conn));
    /* the next request on the same connection is served whole */
    r = serve(queued(""), 200, obj);
    EXPECT_EQ(r.body, obj);
}

TEST_F(ClientRangeTest, ReplyBodyMaxSizeRefusesAtHeaderTimeOrCutsWhileStreaming)
{
    line("acl all src all");
    line("acl lan src 10.0.0.0/8");
    /* the first entry whose list allows decides; a denying one is passed over */
    line("reply_body_max_size 10 allow lan");
    line("reply_body_max_size 5000 allow all");
    const std::string small = entity(5000), big = entity(5001);
    Received r = serve(queued(""), 200, small);
    EXPECT_EQ(r.body, small) << "at the limit";
    r = serve(queued(""), 200, big);
    EXPECT_EQ(r.head.rfind("HTTP/1.0 403 ", 0), 0u) << r.head;
    EXPECT_EQ(r.body.find(big.substr(0, 100)), std::string::npos);
    ASSERT_FALSE(cbdataValid(conn)) << "the error closes the connection";
}

TEST_F(ClientRangeTest, AReplyOfUnknownLengthIsCutOnceItPassesTheLimit)
{
    line("acl all src all");
    line("reply_body_max_size 5000 allow all");
    const std::string big = entity(40000);
    Received r = serve(queued(""), 200, big, "", false);
    EXPECT_EQ(r.head.rfind("HTTP/1.0 200 ", 0), 0u) << r.head;
    EXPECT_LT(r.body.size(), big.size());
    EXPECT_GE(r.body.size(), 5000u);
    EXPECT_EQ(r.body, big.substr(0, r.body.size()));
    EXPECT_FALSE(cbdataValid(conn));
}

TEST_F(ClientRangeTest, NoLimitOrADeniedEntryPassesEveryReply)
{
    line("acl all src all");
    line("reply_body_max_size 0 allow all");
    const std::string big = entity(20000);
    Received r = serve(queued(""), 200, big);
    EXPECT_EQ(r.body, big) << "0 never refuses";
}

/*
 * Replies larger than the request's own block go in body copies of up to
 * CLIENT_BODY_COPY_SZ: every byte arrives once and in order, whole or as a
 * range, and a reply sent to the entity's end keeps the connection.
 */
TEST_F(ClientRangeTest, LargeRepliesArriveWholeThroughTheLargeBodyBlocks)
{
    struct Case {
        size_t size;
        const char *range;
        size_t first, last;   /* the bytes the client gets */
        bool keeps;
    } cases[] = {
        {CLIENT_SOCK_SZ + 1, "", 0, CLIENT_SOCK_SZ, true},
        {CLIENT_BODY_COPY_SZ + CLIENT_SOCK_SZ + 1, "", 0, CLIENT_BODY_COPY_SZ + CLIENT_SOCK_SZ, true},
        {150000, "", 0, 149999, true},
        {150000, "Range: bytes=70000-\r\n", 70000, 149999, true},
        {150000, "Range: bytes=1000-149000\r\n", 1000, 149000, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes, " << c.range);
        const std::string obj = entity(c.size);
        Received r = serve(queued(c.range), 200, obj);
        const std::string want = obj.substr(c.first, c.last - c.first + 1);
        EXPECT_EQ(r.body.size(), want.size());
        EXPECT_TRUE(r.body == want) << "the body differs from the stored one";
        EXPECT_EQ(cbdataValid(conn) != 0, c.keeps);
        reopen();
    }
}

/* The packer on its own: blocks of any size at the offsets it asks for give the announced bytes. */
TEST_F(ClientRangeTest, PackerAsksForTheNextNeededByteWhateverTheBlockSize)
{
    const std::string obj = entity(3000);
    const std::string head = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3000\r\n\r\n";
    const std::string stored = head + obj;
    for (ssize_t block : {1, 7, 100, 4096}) {
        SCOPED_TRACE(block);
        clientHttpRequest *http = queued("Range: bytes=10-19,1000-1499,2990-\r\n");
        /* an entry nobody reads: the test hands the packer its blocks */
        StoreEntry *e = storeCreateEntry(http->uri, http->uri, null_request_flags, METHOD_GET);
        storeReply(e, 200, obj);
        http->entry = e;
        HttpReply *rep = clientBuildReply(http, stored.data(), head.size());
        ASSERT_NE(rep, nullptr);
        ASSERT_NE(http->request->range, nullptr);
        http->range_iter.prefix_size = rep->hdr_sz;
        http->range_iter.pos = HttpHdrRangeInitPos;
        http->out.offset = rep->hdr_sz;
        MemBuf mb;
        memBufDefInit(&mb);
        int more = 1;
        int reads = 0;
        while (more && reads < 10000) {
            int64_t at = http->out.offset;
            ASSERT_LT(at, (int64_t)stored.size());
            ssize_t n = std::min<ssize_t>(block, (ssize_t)stored.size() - at);
            more = clientPackMoreRanges(http, stored.data() + at, n, &mb);
            reads++;
        }
        EXPECT_FALSE(more);
        const std::string body(mb.buf, (size_t)mb.size);
        memBufClean(&mb);
        EXPECT_EQ(body, multipart(strBuf(http->range_iter.boundary), obj, {{10, 19}, {1000, 1499}, {2990, 2999}}));
        EXPECT_EQ(httpHeaderGetSize(&rep->header, HDR_CONTENT_LENGTH), (int64_t)body.size());
        if (block == 4096) {
            EXPECT_LE(reads, 3) << "store data between the parts is never read";
        }
        httpReplyDestroy(rep);
        http->entry = nullptr;
        httpRequestFree(http);
        storeUnlockObject(e);
    }
}

TEST_F(ClientRangeTest, ADownloadPastTwoGigabytesRunsToItsEnd)
{
    /* a connection that has already carried more than 2147418112 bytes to its client */
    const std::string obj = entity(20000);
    clientHttpRequest *http = queued("");
    http->out.size = 3000000000ULL;
    Received r = serve(http, 200, obj);
    EXPECT_EQ(r.body, obj);
    EXPECT_TRUE(cbdataValid(conn)) << "and the connection is kept for the next request";
    http = queued("Range: bytes=10000-\r\n");
    http->out.size = 5000000000ULL;
    r = serve(http, 200, obj);
    EXPECT_EQ(r.body, obj.substr(10000));
}

TEST_F(ClientRangeTest, CountersFollowTheHierarchyCodeOfTheRequest)
{
    struct {
        hier_code code;
        int ping_timeout;
        int icp, timeouts, netdb;
    } cases[] = {
        {HIER_SIBLING_HIT, 2000, 1, 1, 0},
        {HIER_PARENT_HIT, 0, 1, 0, 0},
        {HIER_FIRST_PARENT_MISS, 0, 1, 0, 0},
        {HIER_CLOSEST_PARENT_MISS, 0, 1, 0, 0},
        {HIER_CLOSEST_PARENT, 0, 0, 0, 1},
        {HIER_CLOSEST_DIRECT, 0, 0, 0, 1},
        {HIER_DIRECT, 2000, 0, 0, 0},
        {HIER_NONE, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        clientHttpRequest *http = queued("");
        http->request->hier.code = c.code;
        http->request->hier.ping.timeout = c.ping_timeout;
        const int icp = statCounter.icp.times_used, timeouts = statCounter.icp.query_timeouts,
                  netdb = statCounter.netdb.times_used, requests = statCounter.client_http.requests;
        clientUpdateCounters(http);
        EXPECT_EQ(statCounter.client_http.requests - requests, 1);
        EXPECT_EQ(statCounter.icp.times_used - icp, c.icp);
        EXPECT_EQ(statCounter.icp.query_timeouts - timeouts, c.timeouts);
        EXPECT_EQ(statCounter.netdb.times_used - netdb, c.netdb);
        httpRequestFree(http);
    }
}

} // namespace

/*
 * Hits read from a cache directory: the fake one of the store tests, whose
 * object files are strings and whose reads complete when the loop runs them.
 */
class ClientDiskHitTest : public ClientRangeTest
{
  protected:
    fakedir::Disk the_disk;
    SwapDir dir;
    cache_dir_list_t saved_dirs;
    STDIRSELECT *saved_select = nullptr;

    void SetUp() override
    {
        ClientRangeTest::SetUp();
        {
            /* the fake directory's own handle type */
            using namespace fakedir;
            CBDATA_INIT_TYPE(storeIOState);
        }
        saved_dirs = Config.cache_dir;
        saved_select = storeDirSelectSwapDir;
        memset((void *)&dir, 0, sizeof(dir));
        dir.type = "fake";
        dir.max_objsize = -1;
        dir.max_size = 1 << 20;
        dir.checkload = fakedir::checkload;
        dir.obj.create = fakedir::create;
        dir.obj.open = fakedir::open;
        dir.obj.close = fakedir::close;
        dir.obj.read = fakedir::read;
        dir.obj.write = fakedir::write;
        dir.obj.unlink = fakedir::unlink;
        dir.log.write = fakedir::logwrite;
        Config.cache_dir.swapDirs = &dir;
        Config.cache_dir.n_configured = 1;
        Config.cache_dir.n_allocated = 1;
        storeDirSelectSwapDir = fakedir::selectDir;
        fakedir::disk() = &the_disk;
    }

    void TearDown() override
    {
        runReads();
        ClientRangeTest::TearDown();
        Config.cache_dir = saved_dirs;
        storeDirSelectSwapDir = saved_select;
        fakedir::disk() = nullptr;
    }

    void runReads()
    {
        while (!the_disk.reads.empty()) {
            auto f = the_disk.reads.front();
            the_disk.reads.pop_front();
            f();
        }
    }

    /*
     * A fresh 200 reply of body for the request's URL, only in its object
     * file: found by the lookup, it is read from the directory.  Returns what
     * the client got, and the writes to sockets meanwhile.
     */
    Received diskHit(clientHttpRequest *http, const std::string &body, int *writes)
    {
        const std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body;
        StoreEntry *e = new_StoreEntry(1, http->uri, http->uri);
        e->mem_obj->method = METHOD_GET;
        storeHashInsert(e, storeKeyPublic(http->uri, METHOD_GET));
        e->lock_count = 1;
        e->store_status = STORE_OK;
        e->swap_status = SWAPOUT_DONE;
        EBIT_SET(e->flags, ENTRY_VALIDATED);
        e->timestamp = e->lastref = tenvo_curtime;
        e->expires = tenvo_curtime + 3600;
        tlv *list = nullptr;
        tlv **tail = storeSwapTLVAdd(STORE_META_KEY_MD5, storeEntryKey(e), STORE_KEY_LEN, &list);
        storeSwapTLVAdd(STORE_META_URL, http->uri, strlen(http->uri) + 1, tail);
        fakedir::putObject(&the_disk, e, list, reply);
        const int before = statCounter.syscalls.sock.writes;
        clientProcessRequest(http);
        std::string out;
        for (int i = 0; i < 200 && cbdataValid(conn) && conn->reqs.head; i++) {
            runReads();
            comm_select(5);
            readAll(out);
        }
        *writes = statCounter.syscalls.sock.writes - before;
        readAll(out);
        EBIT_SET(e->flags, RELEASE_REQUEST);
        storeUnlockObject(e);
        return split(out);
    }
};

/*
 * A disk hit on a finished reply that fits the first block, up to
 * CLIENT_BODY_COPY_SZ with the room for the header, leaves in one write:
 * the header built for the client in front of the stored body.  Larger
 * replies, ranges, HEAD and HTTP/0.9 clients take their own roads and
 * still get exactly their bytes.
 */
TEST_F(ClientDiskHitTest, AReplyThatFitsTheFirstBlockLeavesInOneWrite)
{
    const size_t fits = CLIENT_BODY_COPY_SZ - CLIENT_HDR_ROOM - 400; /* the file's headers take ~150 bytes */
    struct Case {
        const char *name;
        size_t size;
        const char *range;
        RequestMethod method;
        int http_major;
        size_t first, last;  /* the body bytes the client gets; first > last: none */
        int writes;          /* 0: not counted */
    } cases[] = {
        {"within the request's own block", 1000, "", METHOD_GET, 1, 0, 999, 1},
        {"just past the request's own block", CLIENT_SOCK_SZ + 1, "", METHOD_GET, 1, 0, CLIENT_SOCK_SZ, 1},
        {"16 KiB", 16384, "", METHOD_GET, 1, 0, 16383, 1},
        {"the largest first block", fits, "", METHOD_GET, 1, 0, fits - 1, 1},
        {"past the first block", CLIENT_BODY_COPY_SZ + 10, "", METHOD_GET, 1, 0, CLIENT_BODY_COPY_SZ + 9, 0},
        {"a range", 16384, "Range: bytes=5000-\r\n", METHOD_GET, 1, 5000, 16383, 0},
        {"HEAD", 16384, "", METHOD_HEAD, 1, 1, 0, 1},
        {"an HTTP/0.9 client", 16384, "", METHOD_GET, 0, 0, 16383, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reopen();
        const std::string obj = entity(c.size);
        clientHttpRequest *http = queued(c.range, c.method, true);
        http->http_ver = httpBuildVersion(c.http_major, c.http_major ? 1 : 9);
        int writes = 0;
        Received r = diskHit(http, obj, &writes);
        const std::string want = c.first <= c.last ? obj.substr(c.first, c.last - c.first + 1) : "";
        if (c.writes) {
            EXPECT_EQ(writes, c.writes);
        }
        if (c.http_major == 0) {
            EXPECT_EQ(r.head, "") << "no header block";
            EXPECT_TRUE(r.body == want) << "the body alone, as stored";
            continue;
        }
        EXPECT_EQ(r.head.rfind(c.range[0] ? "HTTP/1.0 206 " : "HTTP/1.0 200 ", 0), 0u) << r.head;
        EXPECT_TRUE(r.has("X-Cache: HIT from cache.test")) << r.head;
        EXPECT_EQ(r.header("Content-Length"), std::to_string(c.range[0] ? want.size() : c.size));
        EXPECT_EQ(r.body.size(), want.size());
        EXPECT_TRUE(r.body == want) << "the body differs from the stored one";
        EXPECT_TRUE(cbdataValid(conn)) << "the connection is kept";
    }
}
