/*
 * Error pages.  Every failure that reaches a client becomes an HTML page
 * built from a template file of its error type (or of a "deny_info" page),
 * or a redirect when the deny_info name is a URL.  The templates are read
 * at start and on reconfigure; each request's page is expanded from them
 * through %-escapes.
 */
#include "errorpage.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "HttpBody.h"
#include "HttpHeader.h"
#include "HttpReply.h"
#include "HttpRequest.h"
#include "MemBuf.h"
#include "Packer.h"
#include "authenticate.h"
#include "cbdata.h"
#include "client_side.h"
#include "comm.h"
#include "current_time.h"
#include "debug.h"
#include "disk.h"
#include "globals.h"
#include "html_quote.h"
#include "list.h"
#include "rfc1123.h"
#include "rfc1738.h"
#include "settings.h"
#include "store.h"
#include "tools.h"
#include "url.h"
#include "util.h"

const char *err_type_str[] = {
    "ERR_NONE",
    "ERR_READ_TIMEOUT",
    "ERR_LIFETIME_EXP",
    "ERR_READ_ERROR",
    "ERR_WRITE_ERROR",
    "ERR_SHUTTING_DOWN",
    "ERR_CONNECT_FAIL",
    "ERR_INVALID_REQ",
    "ERR_UNSUP_REQ",
    "ERR_INVALID_URL",
    "ERR_SOCKET_FAILURE",
    "ERR_DNS_FAIL",
    "ERR_CANNOT_FORWARD",
    "ERR_FORWARDING_DENIED",
    "ERR_NO_RELAY",
    "ERR_ZERO_SIZE_OBJECT",
    "ERR_FTP_DISABLED",
    "ERR_FTP_FAILURE",
    "ERR_URN_RESOLVE",
    "ERR_ACCESS_DENIED",
    "ERR_CACHE_ACCESS_DENIED",
    "ERR_CACHE_MGR_ACCESS_DENIED",
    "ERR_TENVO_SIGNATURE",
    "ERR_FTP_PUT_CREATED",
    "ERR_FTP_PUT_MODIFIED",
    "ERR_FTP_PUT_ERROR",
    "ERR_FTP_NOT_FOUND",
    "ERR_FTP_FORBIDDEN",
    "ERR_FTP_UNAVAILABLE",
    "ERR_ONLY_IF_CACHED_MISS",
    "ERR_TOO_BIG",
    "TCP_RESET",
    "ERR_INVALID_RESP",
    "ERR_MAX",
};

/* Texts built in, never read from files. */
struct error_hard_text_t {
    err_type type;
    const char *text;
};

static const error_hard_text_t error_hard_text[] = {
    {ERR_TENVO_SIGNATURE,
     "\n<BR clear=\"all\">\n"
     "<HR noshade size=\"1px\">\n"
     "<ADDRESS>\n"
     "Generated %T by %h (%s)\n"
     "</ADDRESS>\n"
     "</BODY></HTML>\n"},
    {TCP_RESET, "reset"},
};
static const int error_hard_text_count = sizeof(error_hard_text) / sizeof(error_hard_text[0]);

/* A page that a "deny_info" line reserved. */
struct ErrorDynamicPageInfo {
    int id;
    char *page_name; /* owned */
};

/* In the order of reservation: the page of id ERR_MAX + i is entry i. */
static std::vector<ErrorDynamicPageInfo *> ErrorDynamicPages;

/* Template texts by page id; entry 0 and redirect pages hold none. */
static char **error_text = nullptr;
static int error_page_count = 0;

/* A deny_info redirect and the status its reply carries. */
static const HttpStatus HTTP_STATUS_MOVED_TEMPORARILY = 302;

/* Longest template path, the terminating NUL not counted. */
static const size_t ERROR_PATH_MAX = 259;

/*
 * A page is cut at this size: a template of many escapes that each bring
 * a request's text could otherwise reach the buffer's limit, which ends
 * the process.
 */
static const mb_size_t ERROR_PAGE_MAX = 1 << 20;

static ErrorDynamicPageInfo *
errorDynamicPageInfoCreate(int id, const char *page_name)
{
    ErrorDynamicPageInfo *info = static_cast<ErrorDynamicPageInfo *>(xcalloc(1, sizeof(ErrorDynamicPageInfo)));
    info->id = id;
    info->page_name = xstrdup(page_name);
    return info;
}

static void
errorDynamicPageInfoDestroy(ErrorDynamicPageInfo *info)
{
    xfree(info->page_name);
    xfree(info);
}

static const char *
errorFindHardText(err_type type)
{
    for (int i = 0; i < error_hard_text_count; i++)
        if (error_hard_text[i].type == type)
            return error_hard_text[i].text;
    return nullptr;
}

/*
 * The whole file dir/name as text, or null (and a line in the cache log)
 * when it cannot be read.  A text that never shows the application name
 * gets the signature appended.
 */
char *
errorTryLoadText(const char *page_name, const char *dir)
{
    char path[ERROR_PATH_MAX + 1];
    const int len = snprintf(path, sizeof(path), "%s/%s", dir, page_name);
    /* a cut path would name another file */
    if (len < 0 || (size_t)len > ERROR_PATH_MAX) {
        errno = ENAMETOOLONG;
        debug(4, 0) ("errorTryLoadText: '%s': %s\n", path, xstrerror());
        return nullptr;
    }
    /* not blocking: a FIFO named as a template must not stop the process */
    const int fd = file_open(path, O_RDONLY | O_NONBLOCK);
    struct stat sb;
    if (fd < 0 || fstat(fd, &sb) < 0) {
        debug(4, 0) ("errorTryLoadText: '%s': %s\n", path, xstrerror());
        if (fd >= 0)
            file_close(fd);
        return nullptr;
    }
    /* a directory or a device holds no template */
    if (!S_ISREG(sb.st_mode)) {
        errno = EISDIR;
        debug(4, 0) ("errorTryLoadText: '%s': %s\n", path, xstrerror());
        file_close(fd);
        return nullptr;
    }
    const size_t size = (size_t)sb.st_size;
    /* room for "%", "%S" and the NUL that the signature rule below may add */
    char *text = static_cast<char *>(xmalloc(size + 4));
    size_t got = 0;
    while (got < size) {
        const ssize_t n = read(fd, text + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    file_close(fd);
    if (got != size) {
        debug(4, 0) ("errorTryLoadText: failed to fully read: '%s': %s\n", path, xstrerror());
        xfree(text);
        return nullptr;
    }
    text[size] = '\0';
    if (strstr(text, "%s") == nullptr) {
        size_t end = strlen(text);
        /*
         * A lone "%" at the end is shown as it stands; doubled here, it
         * stays so once the signature follows it instead of taking the
         * signature's "%" as its letter.
         */
        size_t run = 0;
        while (run < end && text[end - 1 - run] == '%')
            run++;
        if (run % 2)
            text[end++] = '%';
        text[end] = '%';
        text[end + 1] = 'S';
        text[end + 2] = '\0';
    }
    return text;
}

char *
errorLoadText(const char *page_name)
{
    /* the directive always has a value once a configuration was read */
    const char *dir = Config.error_directory ? Config.error_directory : DEFAULT_ERROR_DIRECTORY;
    char *text = errorTryLoadText(page_name, dir);
    if (text == nullptr && strcmp(dir, DEFAULT_ERROR_DIRECTORY) != 0)
        text = errorTryLoadText(page_name, DEFAULT_ERROR_DIRECTORY);
    if (text == nullptr)
        fatal("failed to find or read error text file.");
    return text;
}

static void
errorFreeTexts(void)
{
    if (error_text) {
        for (int i = 0; i < error_page_count; i++)
            xfree(error_text[i]);
        xfree(error_text);
    }
    error_text = nullptr;
    error_page_count = 0;
}

void
errorMapInit(void)
{
    /* The error-map module registers its callback data when it arrives. */
}

void
errorInitialize(void)
{
    /* a second start without a clean in between keeps the reserved pages */
    errorFreeTexts();
    error_page_count = ERR_MAX + (int)ErrorDynamicPages.size();
    error_text = static_cast<char **>(xcalloc((size_t)error_page_count, sizeof(char *)));
    for (int i = ERR_NONE + 1; i < error_page_count; i++) {
        const char *hard = i < ERR_MAX ? errorFindHardText((err_type)i) : nullptr;
        if (hard) {
            error_text[i] = xstrdup(hard);
        } else if (i < ERR_MAX) {
            error_text[i] = errorLoadText(err_type_str[i]);
        } else {
            const ErrorDynamicPageInfo *info = ErrorDynamicPages[(size_t)(i - ERR_MAX)];
            /* a redirect URL has no text */
            if (strchr(info->page_name, ':') == nullptr)
                error_text[i] = errorLoadText(info->page_name);
        }
    }
}

void
errorClean(void)
{
    errorFreeTexts();
    for (ErrorDynamicPageInfo *info : ErrorDynamicPages)
        errorDynamicPageInfoDestroy(info);
    ErrorDynamicPages.clear();
}

int
errorPageId(const char *page_name)
{
    for (int i = ERR_NONE; i < ERR_MAX; i++)
        if (strcmp(err_type_str[i], page_name) == 0)
            return i;
    for (size_t j = 0; j < ErrorDynamicPages.size(); j++)
        if (strcmp(ErrorDynamicPages[j]->page_name, page_name) == 0)
            return ERR_MAX + (int)j;
    return ERR_NONE;
}

int
errorReservePageId(const char *page_name)
{
    int id = errorPageId(page_name);
    if (id == ERR_NONE) {
        id = ERR_MAX + (int)ErrorDynamicPages.size();
        ErrorDynamicPages.push_back(errorDynamicPageInfoCreate(id, page_name));
    }
    return id;
}

const char *
errorPageName(int page_id)
{
    if (page_id >= ERR_NONE && page_id < ERR_MAX)
        return err_type_str[page_id];
    if (page_id >= ERR_MAX && (size_t)(page_id - ERR_MAX) < ErrorDynamicPages.size())
        return ErrorDynamicPages[(size_t)(page_id - ERR_MAX)]->page_name;
    return "ERR_UNKNOWN";
}

ErrorState *
errorCon(err_type type, HttpStatus status, request_t *request)
{
    ErrorState *err = cbdataAlloc(ErrorState);
    err->type = type;
    err->page_id = type;
    err->http_status = status;
    if (request) {
        err->request = requestLink(request);
        err->src_addr = request->client_addr;
    }
    return err;
}

void
errorStateFree(ErrorState *err)
{
    if (err == nullptr)
        return;
    if (err->request)
        requestUnlink(err->request);
    err->request = nullptr;
    safe_free(err->url);
    safe_free(err->dnsserver_msg);
    safe_free(err->request_hdrs);
    wordlistDestroy(&err->ftp.server_msg);
    safe_free(err->ftp.request);
    safe_free(err->ftp.reply);
    authenticateAuthUserRequestUnlock(err->auth_user_request);
    err->auth_user_request = nullptr;
    cbdataFree(err);
}

/*
 * ftpUrlWith2f belongs to the FTP gateway, which is not built yet; it
 * lives here until that module arrives and must move there with it.
 */
const char *ftpUrlWith2f(const request_t *request);

const char *
ftpUrlWith2f(const request_t *request)
{
    static char buf[4096];
    if (request->protocol != PROTO_FTP)
        return nullptr;
    char loginbuf[128];
    loginbuf[0] = '\0';
    if (request->login[0]) {
        /* the user name only, at most 126 characters, then "@" */
        size_t n = strcspn(request->login, ":");
        if (n > 126)
            n = 126;
        memcpy(loginbuf, request->login, n);
        loginbuf[n] = '@';
        loginbuf[n + 1] = '\0';
    }
    char portbuf[32];
    portbuf[0] = '\0';
    if (request->port != 21)
        snprintf(portbuf, sizeof(portbuf), ":%d", (int)request->port);
    snprintf(buf, sizeof(buf), "%s://%s%s%s%s%s", ProtocolStr[request->protocol], loginbuf, request->host,
             portbuf, "/%2f", strBuf(request->urlpath) ? strBuf(request->urlpath) : "");
    char *q = strchr(buf, '?');
    if (q)
        *q = '\0';
    return buf;
}

/* Text of a request with the lines of its credential fields left out. */
static void
errorAppendWithoutCredentials(MemBuf *mb, const char *text, size_t len)
{
    char *kept = clientRequestTextMasked(text, len, 1);
    memBufAppend(mb, kept, (mb_size_t)strlen(kept));
    xfree(kept);
}

/* The request as its client sent it, without the credential fields. */
static void
errorAppendRequest(MemBuf *mb, const request_t *r)
{
    MemBuf text;
    memBufDefInit(&text);
    const char *method = (r->method >= 0 && r->method < METHOD_ENUM_END && RequestMethodStr[r->method])
                             ? RequestMethodStr[r->method] : "NONE";
    const char *path = strLen(r->urlpath) ? strBuf(r->urlpath) : "/";
    memBufPrintf(&text, "%s %s HTTP/%d.%d\n", method, path, (int)r->http_ver.major, (int)r->http_ver.minor);
    Packer p;
    packerToMemInit(&p, &text);
    httpHeaderPackInto(&r->header, &p);
    packerClean(&p);
    errorAppendWithoutCredentials(mb, text.buf, (size_t)text.size);
    memBufClean(&text);
}

static MemBuf errorConvertBuf = MemBufNull;

/*
 * The text of one escape, in a buffer that the next call overwrites.
 */
const char *
errorConvert(char token, ErrorState *err)
{
    request_t *r = err->request;
    MemBuf *mb = &errorConvertBuf;
    int do_quote = 1;
    const char *p = nullptr;
    if (memBufIsNull(mb))
        memBufDefInit(mb);
    memBufReset(mb);
    switch (token) {
    case 'a':
        /* the user name of the authentication state, once that module exists */
        p = "-";
        break;
    case 'B':
        p = r ? ftpUrlWith2f(r) : nullptr;
        if (p == nullptr)
            p = "[no URL]";
        break;
    case 'c':
        p = errorPageName(err->type);
        break;
    case 'e':
        memBufPrintf(mb, "%d", err->xerrno);
        break;
    case 'E':
        if (err->xerrno)
            memBufPrintf(mb, "(%d) %s", err->xerrno, strerror(err->xerrno));
        else
            p = "[No Error]";
        break;
    case 'f':
        p = err->ftp.request ? err->ftp.request : "nothing";
        break;
    case 'F':
        if (err->ftp.request)
            p = err->ftp.reply ? err->ftp.reply : "";
        else
            p = "nothing";
        break;
    case 'g':
        for (const wordlist *w = err->ftp.server_msg; w; w = w->next)
            memBufPrintf(mb, "%s\n", w->key);
        break;
    case 'h':
        p = getMyHostname();
        break;
    case 'H':
        if (r)
            p = r->hier.host[0] ? r->hier.host : r->host;
        else
            p = "[unknown host]";
        break;
    case 'i':
        p = inet_ntoa(err->src_addr);
        break;
    case 'I':
        p = (r && r->hier.host[0]) ? r->hier.host : "[unknown]";
        break;
    case 'L':
        p = Config.err_html_text ? Config.err_html_text : "[not available]";
        do_quote = 0;
        break;
    case 'm':
        /* the message of the authentication state, once that module exists */
        p = "[not available]";
        break;
    case 'M':
        if (r && r->method >= 0 && r->method < METHOD_ENUM_END && RequestMethodStr[r->method])
            p = RequestMethodStr[r->method];
        else
            p = "[unkown method]";
        break;
    case 'o':
        /* the last external ACL message, once that module exists */
        p = "[not available]";
        break;
    case 'p':
        if (r)
            memBufPrintf(mb, "%d", (int)r->port);
        else
            p = "[unknown port]";
        break;
    case 'P':
        if (r && r->protocol >= 0 && r->protocol <= PROTO_TOTAL && ProtocolStr[r->protocol])
            p = ProtocolStr[r->protocol];
        else
            p = "[unkown protocol]";
        break;
    case 'R':
        if (r)
            errorAppendRequest(mb, r);
        else if (err->request_hdrs)
            errorAppendWithoutCredentials(mb, err->request_hdrs, strlen(err->request_hdrs));
        else
            p = "[no request]";
        break;
    case 's':
        p = visible_appname_string;
        break;
    case 'S':
        if (err->page_id == ERR_TENVO_SIGNATURE) {
            p = "[%S]";
        } else {
            const int saved = err->page_id;
            err->page_id = ERR_TENVO_SIGNATURE;
            MemBuf sign = errorBuildContent(err);
            err->page_id = saved;
            /* the nested expansion used this buffer: start it over */
            memBufReset(mb);
            memBufAppend(mb, sign.buf ? sign.buf : "", sign.size);
            memBufClean(&sign);
        }
        do_quote = 0;
        break;
    case 't':
        p = mkhttpdlogtime(&tenvo_curtime);
        break;
    case 'T':
        p = mkrfc1123(tenvo_curtime);
        break;
    case 'u':
        p = r ? urlCanonical(r) : err->url ? err->url : "[no URL]";
        break;
    case 'U':
        p = r ? urlCanonicalClean(r) : err->url ? err->url : "[no URL]";
        break;
    case 'w':
        p = Config.cache_mgr ? Config.cache_mgr : "[unknown]";
        break;
    case 'z':
        p = err->dnsserver_msg ? err->dnsserver_msg : "[unknown]";
        break;
    case '%':
        p = "%";
        break;
    default:
        memBufPrintf(mb, "%%%c", token);
        do_quote = 0;
        break;
    }
    if (p == nullptr)
        p = mb->buf ? mb->buf : "";
    if (do_quote)
        p = html_quote(p);
    debug(4, 3) ("errorConvert: %%%c --> '%s'\n", token, p);
    return p;
}

/* Appends what still fits below the page bound. */
static void
errorAppendBounded(MemBuf *mb, const char *text, size_t len)
{
    const size_t room = mb->size < ERROR_PAGE_MAX ? (size_t)(ERROR_PAGE_MAX - mb->size) : 0;
    len = std::min(len, room);
    if (len)
        memBufAppend(mb, text, (mb_size_t)len);
}

MemBuf
errorBuildContent(ErrorState *err)
{
    MemBuf content;
    memBufDefInit(&content);
    if (err->page_id <= ERR_NONE || err->page_id >= error_page_count || error_text == nullptr ||
        error_text[err->page_id] == nullptr) {
        debug(4, 0) ("errorBuildContent: no text for page %d (%s)\n", err->page_id, errorPageName(err->page_id));
        return content;
    }
    const char *m = error_text[err->page_id];
    const char *p;
    while ((p = strchr(m, '%')) != nullptr && content.size < ERROR_PAGE_MAX) {
        errorAppendBounded(&content, m, (size_t)(p - m));
        if (p[1] == '\0') {
            /* a lone "%" that ends the text is copied as it stands */
            errorAppendBounded(&content, "%", 1);
            m = p + 1;
            break;
        }
        const char *t = errorConvert(p[1], err);
        errorAppendBounded(&content, t, strlen(t));
        m = p + 2;
    }
    errorAppendBounded(&content, m, strlen(m));
    if (content.size >= ERROR_PAGE_MAX)
        debug(4, 1) ("errorBuildContent: page %s cut at %d bytes\n", errorPageName(err->page_id), content.size);
    return content;
}

/* name with its first "%s" replaced by the escaped URL, as plain text. */
static void
errorRedirectLocation(MemBuf *mb, const char *name, const char *url)
{
    const char *s = strstr(name, "%s");
    if (s == nullptr) {
        memBufAppend(mb, name, (mb_size_t)strlen(name));
        return;
    }
    memBufAppend(mb, name, (mb_size_t)(s - name));
    const char *quoted = rfc1738_escape_part(url);
    memBufAppend(mb, quoted, (mb_size_t)strlen(quoted));
    memBufAppend(mb, s + 2, (mb_size_t)strlen(s + 2));
}

HttpReply *
errorBuildReply(ErrorState *err)
{
    HttpReply *rep = httpReplyCreate();
    const char *name = errorPageName(err->page_id);
    const HttpVersion version = httpBuildVersion(1, 0);
    if (strchr(name, ':')) {
        /* a deny_info page that names a URL: send the client there */
        httpReplySetHeaders(rep, version, HTTP_STATUS_MOVED_TEMPORARILY, nullptr, "text/html", 0, 0, tenvo_curtime);
        if (err->request) {
            MemBuf loc;
            memBufDefInit(&loc);
            errorRedirectLocation(&loc, name, urlCanonical(err->request));
            httpHeaderPutStr(&rep->header, HDR_LOCATION, loc.buf);
            memBufClean(&loc);
        }
        httpHeaderPutStrf(&rep->header, HDR_X_TENVO_ERROR, "%d %s", err->http_status, "Access Denied");
    } else {
        MemBuf content = errorBuildContent(err);
        httpReplySetHeaders(rep, version, err->http_status, nullptr, "text/html", content.size, 0, tenvo_curtime);
        httpHeaderPutStrf(&rep->header, HDR_X_TENVO_ERROR, "%s %d", name, err->xerrno);
        httpBodySet(&rep->body, &content);
        /* the body holds content's storage now */
    }
    return rep;
}

void
errorAppendEntry(StoreEntry *entry, ErrorState *err)
{
    tassert(entry->mem_obj != nullptr);
    if (entry->mem_obj == nullptr) {
        errorStateFree(err);
        return;
    }
    tassert(entry->mem_obj->inmem_hi == 0);
    if (entry->store_status != STORE_PENDING) {
        /* the entry was aborted and nobody reads it */
        tassert(EBIT_TEST(entry->flags, ENTRY_ABORTED));
        tassert(entry->mem_obj->nclients == 0);
        errorStateFree(err);
        return;
    }
    if (err->page_id == TCP_RESET && err->request) {
        debug(4, 2) ("RSTing this reply\n");
        err->request->flags.reset_tcp = 1;
    }
    storeLockObject(entry);
    storeBuffer(entry);
    HttpReply *rep = errorBuildReply(err);
    /* the authentication module adds its challenge headers here */
    httpReplySwapOut(rep, entry);
    EBIT_CLR(entry->flags, ENTRY_FWD_HDR_WAIT);
    storeBufferFlush(entry);
    storeComplete(entry);
    storeNegativeCache(entry);
    storeReleaseRequest(entry);
    storeUnlockObject(entry);
    errorStateFree(err);
}

static void
errorSendComplete(int fd, char *, size_t size, int errflag, void *data)
{
    ErrorState *err = cbdataCast(ErrorState, data);
    debug(4, 3) ("errorSendComplete: FD %d, size=%ld\n", fd, (long)size);
    if (errflag != COMM_ERR_CLOSING) {
        if (err->callback) {
            debug(4, 3) ("errorSendComplete: callback\n");
            err->callback(fd, err->callback_data, size);
        } else {
            debug(4, 3) ("errorSendComplete: comm_close\n");
            comm_close(fd);
        }
    }
    errorStateFree(err);
}

void
errorSend(int fd, ErrorState *err)
{
    debug(4, 3) ("errorSend: FD %d, err=%p\n", fd, static_cast<void *>(err));
    tassert(fd >= 0);
    if (fd < 0) {
        errorStateFree(err);
        return;
    }
    if (err->request)
        err->request->err_type = err->type;
    HttpReply *rep = errorBuildReply(err);
    MemBuf mb = httpReplyPack(rep);
    comm_write_mbuf(fd, &mb, errorSendComplete, err);
    httpReplyDestroy(rep);
}
