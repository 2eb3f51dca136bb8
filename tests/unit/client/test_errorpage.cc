/*
 * Error pages: the escapes over a request and without one, the templates
 * this project ships rendered in full, templates read from a directory of
 * the test's own, deny_info redirects, and pages stored into an entry.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "HttpHeader.h"
#include "HttpReply.h"
#include "HttpRequest.h"
#include "MemBuf.h"
#include "cbdata.h"
#include "current_time.h"
#include "debug.h"
#include "errorpage.h"
#include "fd.h"
#include "globals.h"
#include "list.h"
#include "mem.h"
#include "settings.h"
#include "store.h"
#include "store_test_util.h"
#include "url.h"
#include "util.h"

namespace {

const std::string kShippedErrors = std::string(TENVO_TEST_SRCDIR) + "/../../../share/errors";

/* A fixed clock: 2001-09-09 01:46:40 GMT. */
const time_t kNow = 1000000000;

void
modulesInit()
{
    static bool done = false;
    /* other tests of this executable may have freed the descriptor table */
    if (fd_table == nullptr)
        fd_init();
    if (done)
        return;
    done = true;
    memInit();
    cbdataInit();
    httpHeaderInitModule();
    httpReplyInitModule();
    urlInitialize();
    storeTestTableInit();
}

/* Every page id the shipped directory must hold: 1 to 32 less the built-in texts. */
std::vector<err_type>
templatedTypes()
{
    std::vector<err_type> types;
    for (int i = ERR_NONE + 1; i < ERR_MAX; i++)
        if (i != ERR_TENVO_SIGNATURE && i != TCP_RESET)
            types.push_back((err_type)i);
    return types;
}

std::string
readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void
writeFile(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

/* A scratch directory holding copies of the shipped templates. */
class TemplateDir
{
  public:
    explicit TemplateDir(bool with_shipped = true)
    {
        char tmpl[] = "/tmp/tenvo-errpages-XXXXXX";
        path_ = mkdtemp(tmpl);
        if (with_shipped)
            for (err_type t : templatedTypes())
                add(err_type_str[t], readFile(kShippedErrors + "/" + err_type_str[t]));
    }
    ~TemplateDir()
    {
        for (const std::string &f : files_)
            unlink((path_ + "/" + f).c_str());
        rmdir(path_.c_str());
    }
    void add(const std::string &name, const std::string &text)
    {
        writeFile(path_ + "/" + name, text);
        files_.insert(name);
    }
    const char *path() const { return path_.c_str(); }

  private:
    std::string path_;
    std::set<std::string> files_;
};

class ErrorPageTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        modulesInit();
        tenvo_curtime = kNow;
        Config.visible_hostname = const_cast<char *>("cache.test");
        Config.cache_mgr = const_cast<char *>("admin@cache.test");
        Config.err_html_text = nullptr;
        Config.strip_query_terms = 1;
        Config.error_directory = const_cast<char *>(kShippedErrors.c_str());
    }
    void TearDown() override
    {
        errorClean();
        Config.visible_hostname = nullptr;
        Config.cache_mgr = nullptr;
        Config.error_directory = nullptr;
    }

    /* A GET for url from 10.1.2.3, with a few headers of which three carry credentials. */
    static request_t *makeRequest(const char *url)
    {
        char buf[1024];
        snprintf(buf, sizeof(buf), "%s", url);
        request_t *r = urlParse(METHOD_GET, buf);
        if (r == nullptr)
            return nullptr;
        r->http_ver = httpBuildVersion(1, 1);
        inet_aton("10.1.2.3", &r->client_addr);
        httpHeaderPutStr(&r->header, HDR_HOST, r->host);
        httpHeaderPutStr(&r->header, HDR_AUTHORIZATION, "Basic dXNlcjpzZWNyZXQ=");
        httpHeaderPutStr(&r->header, HDR_PROXY_AUTHORIZATION, "Basic cHJveHk6c2VjcmV0");
        httpHeaderPutStr(&r->header, HDR_COOKIE, "session=secret-cookie");
        httpHeaderPutExt(&r->header, "cookie", "also=secret-cookie");
        httpHeaderPutStr(&r->header, HDR_USER_AGENT, "test <agent>");
        return requestLink(r);
    }

    static std::string convert(char letter, ErrorState *err) { return errorConvert(letter, err); }

    static std::string content(ErrorState *err)
    {
        MemBuf mb = errorBuildContent(err);
        std::string s(mb.buf ? mb.buf : "", (size_t)mb.size);
        memBufClean(&mb);
        return s;
    }

    static std::string header(const HttpReply *rep, HttpHeaderId id)
    {
        const char *v = httpHeaderGetStr(&rep->header, id);
        return v ? v : "(none)";
    }
};

struct EscapeCase {
    char letter;
    const char *expected;
};

TEST_F(ErrorPageTest, EscapesOfARequest)
{
    request_t *r = makeRequest("http://user:pw@www.example.com:8080/a/b?q=<x>&r=1");
    ASSERT_NE(r, nullptr);
    ErrorState *err = errorCon(ERR_CONNECT_FAIL, 503, r);
    err->xerrno = ECONNREFUSED;
    err->dnsserver_msg = xstrdup("no <such> host");
    err->ftp.request = xstrdup("RETR x&y");
    err->ftp.reply = xstrdup("550 No \"such\" file");
    wordlistAdd(&err->ftp.server_msg, "550 line one");
    wordlistAdd(&err->ftp.server_msg, "550 line <two>");
    Config.err_html_text = const_cast<char *>("<b>call us</b>");

    const std::string refused = std::string("(") + std::to_string(ECONNREFUSED) + ") " + strerror(ECONNREFUSED);
    const EscapeCase cases[] = {
        {'a', "-"},
        {'B', "[no URL]"},                       /* not an FTP request */
        {'c', "ERR_CONNECT_FAIL"},
        {'e', nullptr},                          /* checked below */
        {'E', nullptr},
        {'f', "RETR x&amp;y"},
        {'F', "550 No &quot;such&quot; file"},
        {'g', "550 line one\n550 line &lt;two&gt;\n"},
        {'h', "cache.test"},
        {'H', "www.example.com"},
        {'i', "10.1.2.3"},
        {'I', "[unknown]"},
        {'L', "<b>call us</b>"},                 /* raw */
        {'m', "[not available]"},
        {'M', "GET"},
        {'o', "[not available]"},
        {'p', "8080"},
        {'P', "http"},
        {'s', visible_appname_string},
        {'T', "Sun, 09 Sep 2001 01:46:40 GMT"},
        {'u', "http://user:pw@www.example.com:8080/a/b?q=&lt;x&gt;&amp;r=1"},
        {'U', "http://user@www.example.com:8080/a/b?"},
        {'w', "admin@cache.test"},
        {'z', "no &lt;such&gt; host"},
        {'%', "%"},
        {'Q', "%Q"},
        {'7', "%7"},
    };
    for (const EscapeCase &c : cases) {
        SCOPED_TRACE(std::string("%") + c.letter);
        if (c.expected) {
            EXPECT_EQ(convert(c.letter, err), c.expected);
        }
    }
    EXPECT_EQ(convert('e', err), std::to_string(ECONNREFUSED));
    EXPECT_EQ(convert('E', err), refused);
    EXPECT_TRUE(std::regex_match(convert('t', err), std::regex(R"(\d\d/Sep/2001:\d\d:\d\d:\d\d [+-]\d{4})")))
        << convert('t', err);

    /* once forwarded, both host escapes name the next hop */
    snprintf(r->hier.host, sizeof(r->hier.host), "parent.test");
    EXPECT_EQ(convert('H', err), "parent.test");
    EXPECT_EQ(convert('I', err), "parent.test");

    /* the request again, quoted, without the fields that carry credentials */
    const std::string req = convert('R', err);
    EXPECT_EQ(req.rfind("GET /a/b?q=&lt;x&gt;&amp;r=1 HTTP/1.1\n", 0), 0u) << req;
    EXPECT_NE(req.find("Host: www.example.com\r\n"), std::string::npos) << req;
    EXPECT_NE(req.find("User-Agent: test &lt;agent&gt;\r\n"), std::string::npos) << req;
    EXPECT_EQ(req.find("secret"), std::string::npos) << req;
    EXPECT_EQ(req.find("dXNlcjpzZWNyZXQ"), std::string::npos) << req;
    EXPECT_EQ(req.find("cHJveHk6c2VjcmV0"), std::string::npos) << req;

    Config.err_html_text = nullptr;
    EXPECT_EQ(convert('L', err), "[not available]");
    errorStateFree(err);
    requestUnlink(r);
}

TEST_F(ErrorPageTest, EscapesWithoutARequest)
{
    ErrorState *err = errorCon(ERR_INVALID_REQ, 400, nullptr);
    const EscapeCase bare[] = {
        {'a', "-"},
        {'B', "[no URL]"},
        {'e', "0"},
        {'E', "[No Error]"},
        {'f', "nothing"},
        {'F', "nothing"},
        {'g', ""},
        {'H', "[unknown host]"},
        {'i', "0.0.0.0"},
        {'I', "[unknown]"},
        {'M', "[unkown method]"},
        {'p', "[unknown port]"},
        {'P', "[unkown protocol]"},
        {'R', "[no request]"},
        {'u', "[no URL]"},
        {'U', "[no URL]"},
        {'z', "[unknown]"},
    };
    for (const EscapeCase &c : bare) {
        SCOPED_TRACE(std::string("%") + c.letter);
        EXPECT_EQ(convert(c.letter, err), c.expected);
    }
    /* an FTP command with no reply recorded yet */
    err->ftp.request = xstrdup("PASV");
    EXPECT_EQ(convert('F', err), "");

    /* what the caller knows stands in for the request */
    err->url = xstrdup("http://x.test/<p>");
    EXPECT_EQ(convert('u', err), "http://x.test/&lt;p&gt;");
    EXPECT_EQ(convert('U', err), "http://x.test/&lt;p&gt;");

    /* the raw text of a request that did not parse, credentials and their continuations left out */
    err->request_hdrs = xstrdup("GET http://x.test/ HTTP/1.1\r\n"
                                "Host: x.test\r\n"
                                "authorization: Basic c2VjcmV0\r\n"
                                "PROXY-Authorization: Basic c2VjcmV0\r\n"
                                "Cookie: a=secret\r\n"
                                "COOKIE \t: c=secret\r\n"
                                "\tb=secret-too\r\n"
                                "Cookies-Are-Fine: yes\r\n"
                                "Accept: <*>\r\n");
    EXPECT_EQ(convert('R', err), "GET http://x.test/ HTTP/1.1\r\n"
                                 "Host: x.test\r\n"
                                 "Cookies-Are-Fine: yes\r\n"
                                 "Accept: &lt;*&gt;\r\n");
    errorStateFree(err);
}

TEST_F(ErrorPageTest, FtpUrlWith2f)
{
    const struct {
        const char *url;
        const char *expected;
    } cases[] = {
        {"ftp://ftp.example.com/pub/file.txt", "ftp://ftp.example.com/%2f/pub/file.txt"},
        {"ftp://joe:secret@ftp.example.com:2121/x?y", "ftp://joe@ftp.example.com:2121/%2f/x"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        char buf[256];
        snprintf(buf, sizeof(buf), "%s", c.url);
        request_t *r = requestLink(urlParse(METHOD_GET, buf));
        ASSERT_NE(r, nullptr);
        ErrorState *err = errorCon(ERR_FTP_FAILURE, 502, r);
        EXPECT_EQ(convert('B', err), c.expected);
        errorStateFree(err);
        requestUnlink(r);
    }
}

TEST_F(ErrorPageTest, SignatureExpandsOnceAndNeverInsideItself)
{
    errorInitialize();
    request_t *r = makeRequest("http://www.example.com/");
    ErrorState *err = errorCon(ERR_ACCESS_DENIED, 403, r);
    const std::string sig = convert('S', err);
    EXPECT_EQ(sig, std::string("\n<BR clear=\"all\">\n<HR noshade size=\"1px\">\n<ADDRESS>\n"
                               "Generated Sun, 09 Sep 2001 01:46:40 GMT by cache.test (") +
                       visible_appname_string + ")\n</ADDRESS>\n</BODY></HTML>\n");
    EXPECT_EQ(err->page_id, ERR_ACCESS_DENIED) << "the page is restored after the signature";
    err->page_id = ERR_TENVO_SIGNATURE;
    EXPECT_EQ(convert('S', err), "[%S]");
    errorStateFree(err);
    requestUnlink(r);
}

/*
 * Every shipped template, rendered for a request with every cause filled:
 * nothing of the form "%" and a letter is left, the page has its title, its
 * URL, the text of its cause and the signature once.
 */
TEST_F(ErrorPageTest, EveryShippedTemplateRendersCompletely)
{
    errorInitialize();
    request_t *r = makeRequest("http://www.example.com/some/page.html");
    const std::regex leftover("%[A-Za-z]");
    const struct {
        err_type type;
        const char *cause;
    } causes[] = {
        {ERR_READ_ERROR, "Connection reset by peer"},
        {ERR_WRITE_ERROR, "Connection reset by peer"},
        {ERR_CONNECT_FAIL, "Connection reset by peer"},
        {ERR_SOCKET_FAILURE, "Connection reset by peer"},
        {ERR_DNS_FAIL, "no such name"},
        {ERR_FTP_FAILURE, "530 ftp says no"},
        {ERR_FTP_PUT_ERROR, "530 ftp says no"},
        {ERR_FTP_NOT_FOUND, "530 ftp says no"},
        {ERR_FTP_FORBIDDEN, "530 ftp says no"},
        {ERR_FTP_UNAVAILABLE, "530 ftp says no"},
        {ERR_FTP_PUT_CREATED, "530 ftp says no"},
        {ERR_FTP_PUT_MODIFIED, "530 ftp says no"},
        {ERR_CACHE_ACCESS_DENIED, "[not available]"},
        {ERR_CACHE_MGR_ACCESS_DENIED, "[not available]"},
        {ERR_INVALID_REQ, "User-Agent: test &lt;agent&gt;"},
    };
    for (err_type t : templatedTypes()) {
        SCOPED_TRACE(err_type_str[t]);
        ErrorState *err = errorCon(t, 500, r);
        err->xerrno = ECONNRESET;
        err->dnsserver_msg = xstrdup("no such name");
        err->ftp.request = xstrdup("RETR page.html");
        err->ftp.reply = xstrdup("530 ftp says no");
        wordlistAdd(&err->ftp.server_msg, "530 ftp says no");
        const std::string page = content(err);
        std::smatch m;
        EXPECT_FALSE(std::regex_search(page, m, leftover)) << m.str(0) << " left in\n" << page;
        EXPECT_TRUE(std::regex_search(page, std::regex("<TITLE>[^<%]+</TITLE>"))) << page;
        EXPECT_NE(page.find("http://www.example.com/some/page.html"), std::string::npos);
        EXPECT_EQ(page.find("secret"), std::string::npos);
        size_t n = 0;
        for (size_t at = page.find("Generated "); at != std::string::npos; at = page.find("Generated ", at + 1))
            n++;
        EXPECT_EQ(n, 1u) << "one signature";
        EXPECT_EQ(page.substr(page.size() - 15), "</BODY></HTML>\n");
        for (const auto &c : causes)
            if (c.type == t) {
                EXPECT_NE(page.find(c.cause), std::string::npos) << c.cause;
            }
        errorStateFree(err);
    }
    requestUnlink(r);
}

/* Templates of the test's own: unknown escapes, a lone "%", the signature rule. */
TEST_F(ErrorPageTest, TemplatesFromTheConfiguredDirectory)
{
    TemplateDir dir;
    dir.add("ERR_ACCESS_DENIED", "<P>no %Q here, 100%% sure, %c</P>%");
    dir.add("denied.html", "<P>%s says no to %U</P>%");
    Config.error_directory = const_cast<char *>(dir.path());
    const int page = errorReservePageId("denied.html");
    errorInitialize();
    request_t *r = makeRequest("http://www.example.com/x");

    ErrorState *err = errorCon(ERR_ACCESS_DENIED, 403, r);
    std::string text = content(err);
    EXPECT_EQ(text.rfind("<P>no %Q here, 100% sure, ERR_ACCESS_DENIED</P>%\n<BR clear=\"all\">", 0), 0u)
        << "a page without the application name ends with the signature:\n" << text;

    err->page_id = page;
    text = content(err);
    EXPECT_EQ(text, std::string("<P>") + visible_appname_string + " says no to http://www.example.com/x</P>%")
        << "one that shows it gets none; a lone % at the end stays";
    errorStateFree(err);
    requestUnlink(r);
}

/* A page of escapes that each bring the whole request, or a huge text, is cut at a bound. */
TEST_F(ErrorPageTest, PagesHaveABoundedSize)
{
    TemplateDir dir;
    std::string many;
    for (int i = 0; i < 200000; i++)
        many += "%R";
    dir.add("many.html", many);
    dir.add("big.html", std::string(3 << 20, 'x'));
    Config.error_directory = const_cast<char *>(dir.path());
    const int page = errorReservePageId("many.html");
    const int big = errorReservePageId("big.html");
    errorInitialize();
    request_t *r = makeRequest("http://www.example.com/x");
    ErrorState *err = errorCon(ERR_ACCESS_DENIED, 403, r);
    err->page_id = page;
    const std::string text = content(err);
    EXPECT_EQ(text.size(), (size_t)(1 << 20));
    EXPECT_EQ(text.rfind("GET /x HTTP/1.1\n", 0), 0u);
    err->page_id = big;
    EXPECT_EQ(content(err), std::string(1 << 20, 'x'));
    errorStateFree(err);
    requestUnlink(r);
}

TEST_F(ErrorPageTest, UnreadableTemplates)
{
    TemplateDir dir(false);
    dir.add("empty", "");
    mkdir((std::string(dir.path()) + "/a-directory").c_str(), 0755);
    const std::string fifo = std::string(dir.path()) + "/a-fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    EXPECT_EQ(errorTryLoadText("a-fifo", dir.path()), nullptr) << "a FIFO is refused, not waited on";
    unlink(fifo.c_str());
    char *text = errorTryLoadText("empty", dir.path());
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "%S") << "an empty file is a page of its signature";
    xfree(text);
    EXPECT_EQ(errorTryLoadText("missing", dir.path()), nullptr);
    EXPECT_EQ(errorTryLoadText("a-directory", dir.path()), nullptr);
    rmdir((std::string(dir.path()) + "/a-directory").c_str());
    const std::string longname(300, 'n');
    EXPECT_EQ(errorTryLoadText(longname.c_str(), dir.path()), nullptr) << "a path too long is not cut short";
}

TEST_F(ErrorPageTest, MissingTemplateStopsTheProcess)
{
    if (access((std::string(DEFAULT_ERROR_DIRECTORY) + "/ERR_READ_TIMEOUT").c_str(), R_OK) == 0)
        GTEST_SKIP() << "the built-in directory holds templates on this machine";
    TemplateDir empty(false);
    Config.error_directory = const_cast<char *>(empty.path());
    EXPECT_DEATH(errorInitialize(), "FATAL: failed to find or read error text file\\.");

    /* a deny_info page that is nowhere, among templates that are all there */
    TemplateDir dir;
    Config.error_directory = const_cast<char *>(dir.path());
    errorReservePageId("no-such-page.html");
    EXPECT_DEATH(errorInitialize(), "FATAL: failed to find or read error text file\\.");
}

TEST_F(ErrorPageTest, PageNames)
{
    const int dyn = errorReservePageId("custom.html");
    const int redirect = errorReservePageId("http://x.test/?u=%s");
    EXPECT_STREQ(errorPageName(ERR_NONE), "ERR_NONE");
    EXPECT_STREQ(errorPageName(ERR_INVALID_RESP), "ERR_INVALID_RESP");
    EXPECT_STREQ(errorPageName(dyn), "custom.html");
    EXPECT_STREQ(errorPageName(redirect), "http://x.test/?u=%s");
    for (int bad : {-1, ERR_MAX + 2, 1000})
        EXPECT_STREQ(errorPageName(bad), "ERR_UNKNOWN") << bad;
}

TEST_F(ErrorPageTest, PageReply)
{
    errorInitialize();
    request_t *r = makeRequest("http://www.example.com/");
    ErrorState *err = errorCon(ERR_ACCESS_DENIED, 403, r);
    HttpReply *rep = errorBuildReply(err);
    EXPECT_EQ(rep->sline.status, 403);
    EXPECT_EQ(rep->sline.version.major, 1u);
    EXPECT_EQ(rep->sline.version.minor, 0u);
    EXPECT_EQ(header(rep, HDR_CONTENT_TYPE), "text/html");
    EXPECT_EQ(header(rep, HDR_X_TENVO_ERROR), "ERR_ACCESS_DENIED 0");
    EXPECT_EQ(httpHeaderGetTime(&rep->header, HDR_EXPIRES), kNow);
    EXPECT_GT(rep->body.mb.size, 0);
    EXPECT_EQ(httpHeaderGetSize(&rep->header, HDR_CONTENT_LENGTH), (int64_t)rep->body.mb.size);
    EXPECT_FALSE(httpHeaderHas(&rep->header, HDR_LOCATION));
    httpReplyDestroy(rep);

    err->type = ERR_CONNECT_FAIL;
    err->page_id = ERR_CONNECT_FAIL;
    err->xerrno = ECONNREFUSED;
    err->http_status = 503;
    rep = errorBuildReply(err);
    EXPECT_EQ(rep->sline.status, 503);
    EXPECT_EQ(header(rep, HDR_X_TENVO_ERROR), "ERR_CONNECT_FAIL " + std::to_string(ECONNREFUSED));
    httpReplyDestroy(rep);
    errorStateFree(err);
    requestUnlink(r);
}

/*
 * deny_info names that are URLs: a 302 to the name with its first "%s" in
 * place of the escaped request URL, taken as text (never as a format).
 */
TEST_F(ErrorPageTest, RedirectPages)
{
    const struct {
        const char *name;
        const char *location;
    } cases[] = {
        {"http://deny.test/why?from=%s", "http://deny.test/why?from=http%3a%2f%2fwww.example.com%2fa%3fb%3d1%26c"},
        {"http://deny.test/%s/%s?%d%n%x", "http://deny.test/http%3a%2f%2fwww.example.com%2fa%3fb%3d1%26c/%s?%d%n%x"},
        {"http://deny.test/plain", "http://deny.test/plain"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const int page = errorReservePageId(c.name);
        errorInitialize();
        request_t *r = makeRequest("http://www.example.com/a?b=1&c");
        ErrorState *err = errorCon(ERR_ACCESS_DENIED, 403, r);
        err->page_id = page;
        HttpReply *rep = errorBuildReply(err);
        EXPECT_EQ(rep->sline.status, 302);
        EXPECT_EQ(header(rep, HDR_LOCATION), c.location);
        EXPECT_EQ(header(rep, HDR_X_TENVO_ERROR), "403 Access Denied");
        EXPECT_EQ(httpHeaderGetSize(&rep->header, HDR_CONTENT_LENGTH), 0);
        EXPECT_EQ(rep->body.mb.size, 0);
        httpReplyDestroy(rep);

        /* with no request there is nowhere to send the URL */
        ErrorState *bare = errorCon(ERR_ACCESS_DENIED, 403, nullptr);
        bare->page_id = page;
        rep = errorBuildReply(bare);
        EXPECT_EQ(rep->sline.status, 302);
        EXPECT_FALSE(httpHeaderHas(&rep->header, HDR_LOCATION));
        httpReplyDestroy(rep);
        errorStateFree(bare);
        errorStateFree(err);
        requestUnlink(r);
        errorClean();
    }
}

/* A pending entry gets the page as its whole reply and is let go. */
TEST_F(ErrorPageTest, AppendEntry)
{
    errorInitialize();
    request_t *r = makeRequest("http://www.example.com/");
    StoreEntry *e = storeCreateEntry("http://www.example.com/", "http://www.example.com/", null_request_flags, METHOD_GET);
    EBIT_SET(e->flags, ENTRY_FWD_HDR_WAIT);
    errorAppendEntry(e, errorCon(ERR_ACCESS_DENIED, 403, r));
    EXPECT_EQ(e->store_status, STORE_OK);
    EXPECT_FALSE(EBIT_TEST(e->flags, ENTRY_FWD_HDR_WAIT));
    EXPECT_TRUE(EBIT_TEST(e->flags, ENTRY_NEGCACHED));
    EXPECT_TRUE(EBIT_TEST(e->flags, RELEASE_REQUEST));
    EXPECT_EQ(e->mem_obj->reply->sline.status, 403);
    std::string stored((size_t)e->mem_obj->inmem_hi, '\0');
    stmemCopy(&e->mem_obj->data, 0, stored.data(), stored.size());
    EXPECT_EQ(stored.rfind("HTTP/1.0 403 ", 0), 0u) << stored;
    EXPECT_NE(stored.find("X-Tenvo-Error: ERR_ACCESS_DENIED 0\r\n"), std::string::npos);
    EXPECT_NE(stored.find("</BODY></HTML>\n"), std::string::npos);
    EXPECT_FALSE(r->flags.reset_tcp);
    storeUnlockObject(e);

    /* a reset page flags its request */
    e = storeCreateEntry("http://www.example.com/r", "http://www.example.com/r", null_request_flags, METHOD_GET);
    errorAppendEntry(e, errorCon(TCP_RESET, 403, r));
    EXPECT_TRUE(r->flags.reset_tcp);
    storeUnlockObject(e);

    /* an aborted entry nobody reads gets nothing */
    e = storeCreateEntry("http://www.example.com/a", "http://www.example.com/a", null_request_flags, METHOD_GET);
    storeAbort(e);
    const int64_t before = e->mem_obj ? e->mem_obj->inmem_hi : 0;
    if (e->mem_obj) {
        errorAppendEntry(e, errorCon(ERR_ACCESS_DENIED, 403, r));
        EXPECT_EQ(e->mem_obj->inmem_hi, before);
    }
    storeUnlockObject(e);
    requestUnlink(r);
}

} // namespace
