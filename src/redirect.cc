/*
 * The URL rewriter client.  Each client request becomes one line to a
 * child of the "url_rewriter" pool:
 *
 *     URL client-address/client-name user method urlgroup
 *
 * and the first word of the child's answer goes back to the requester,
 * which decides what it means.  The pool numbers the lines when
 * "url_rewrite_concurrency" is set and matches the answers to them.
 */
#include "redirect.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

#include "HttpRequest.h"
#include "cache_manager.h"
#include "cbdata.h"
#include "client_side.h"
#include "comm.h"
#include "debug.h"
#include "fd.h"
#include "fqdncache.h"
#include "globals.h"
#include "helper.h"
#include "ipc.h"
#include "list.h"
#include "rfc1738.h"
#include "settings.h"
#include "ssl_support.h"
#include "store_report.h"
#include "url.h"
#include "util.h"

/*
 * The longest request line a child is sent, its newline included.  A
 * line is sent whole or not at all: a cut line has no newline, so the
 * child would read it together with the next request and every later
 * answer on that child would go to the wrong request.
 */
#define REDIRECT_LINE_SZ 8192

/* One rewrite in progress; callback data. */
struct redirectStateData {
    void *data;                 /* the requester's, locked */
    char *orig_url;             /* owned */
    struct in_addr client_addr;
    const char *client_ident;   /* borrowed */
    const char *method_s;
    RH *handler;
};

CBDATA_TYPE(redirectStateData);

helper *redirectors = nullptr;
static int n_bypassed = 0;
static int redirect_page_registered = 0;

/*
 * TEMPORARY, delete when the authentication module lands and declares the
 * real one: until then no request carries authentication state, so there
 * is never a user name to take from it.
 */
static const char *
authenticateUserRequestUsername(const auth_user_request_t *auth_user_request)
{
    (void)auth_user_request;
    return nullptr;
}

static void
redirectStateFree(redirectStateData *r)
{
    xfree(r->orig_url);
    r->orig_url = nullptr;
    cbdataFree(r);
}

static void
redirectHandleReply(void *data, char *reply)
{
    redirectStateData *r = cbdataCast(redirectStateData, data);
    debug(61, 5) ("redirectHandleRead: {%s}\n", reply ? reply : "<NULL>");
    if (reply) {
        if (char *t = strchr(reply, ' '))
            *t = '\0';
        if (*reply == '\0')
            reply = nullptr;
    }
    void *cbdata = r->data;
    r->data = nullptr;
    if (cbdataValid(cbdata))
        r->handler(cbdata, reply);
    cbdataUnlock(cbdata);
    redirectStateFree(r);
}

/* The user name sent for the request: "-" when nothing names one. */
static const char *
redirectUserName(const clientHttpRequest *http)
{
    const request_t *request = http->request;
    const ConnStateData *conn = http->conn;
    const char *name = nullptr;
    if (request->auth_user_request)
        name = authenticateUserRequestUsername(request->auth_user_request);
    else
        name = request->extacl_user;
    if (name == nullptr || *name == '\0') {
        if (conn->rfc931[0])
            name = conn->rfc931;
        else if (conn->fd >= 0 && fd_table[conn->fd].ssl)
            name = sslGetUserEmail(fd_table[conn->fd].ssl);
    }
    if (name == nullptr || *name == '\0')
        name = "-";
    return name;
}

/*
 * Formats the request line into buf; false when it does not fit or when a
 * field would put a line break inside it (a host name from a reverse
 * lookup, say), either of which would let the child's lines slip.
 */
static bool
redirectFormatLine(const redirectStateData *r, const clientHttpRequest *http, char *buf, size_t bufsz)
{
    const char *fqdn = fqdncache_gethostbyaddr(r->client_addr, 0);
    /* A reconfigure may have dropped the port the connection came in on. */
    const http_port_list *port = http->conn->port;
    const char *urlgroup = port && cbdataValid(port) ? port->urlgroup : nullptr;
    const char *user = r->client_ident && *r->client_ident ? rfc1738_escape(r->client_ident) : "-";
    int n = snprintf(buf, bufsz, "%s %s/%s %s %s %s\n",
        r->orig_url,
        inet_ntoa(r->client_addr),
        fqdn ? fqdn : "-",
        *user ? user : "-",
        r->method_s,
        urlgroup && *urlgroup ? urlgroup : "-");
    if (n < 0 || (size_t)n >= bufsz) {
        debug(61, 1) ("WARNING: url_rewriter request for '%.200s' is %d bytes, more than %d: not sent, the URL is kept\n",
            r->orig_url, n, (int)bufsz - 1);
        return false;
    }
    if (memchr(buf, '\n', (size_t)n - 1) != nullptr) {
        debug(61, 1) ("WARNING: url_rewriter request for '%.200s' holds a line break: not sent, the URL is kept\n",
            r->orig_url);
        return false;
    }
    return true;
}

void
redirectStart(clientHttpRequest *http, RH *handler, void *data)
{
    tassert_or_return(http && http->request && http->conn);
    tassert_or_return(handler);
    debug(61, 5) ("redirectStart: '%s'\n", http->uri ? http->uri : "");
    if (Config.redirector_bypass && redirectors && redirectors->stats.queued) {
        /* Every child is busy: better the URL unchanged now than a wait. */
        n_bypassed++;
        handler(data, nullptr);
        return;
    }
    if (!CBDATA_redirectStateData)
        CBDATA_INIT_TYPE(redirectStateData);
    redirectStateData *r = cbdataAlloc(redirectStateData);
    r->orig_url = xstrdup(http->uri ? http->uri : "");
    r->client_addr = http->conn->log_addr;
    r->client_ident = redirectUserName(http);
    r->method_s = RequestMethodStr[http->request->method];
    r->handler = handler;
    r->data = data;
    cbdataLock(r->data);
    static char buf[REDIRECT_LINE_SZ];
    if (!redirectFormatLine(r, http, buf, sizeof(buf))) {
        redirectHandleReply(r, nullptr);
        return;
    }
    helperSubmit(redirectors, buf, redirectHandleReply, r);
}

static void
redirectStats(StoreEntry *sentry)
{
    storeAppendPrintf(sentry, "Redirector Statistics:\n");
    if (redirectors)
        helperStats(sentry, redirectors);
    if (Config.redirector_bypass)
        storeAppendPrintf(sentry, "\nNumber of requests bypassed because all redirectors were busy: %d\n", n_bypassed);
}

void
redirectInit(void)
{
    if (!Config.url_rewrite_program)
        return;
    if (redirectors == nullptr)
        redirectors = helperCreate("url_rewriter");
    /* A copy: the settings are freed and read again on every reconfigure,
     * while the pool and its report outlive them. */
    wordlistDestroy(&redirectors->command);
    redirectors->command = wordlistDup(Config.url_rewrite_program);
    redirectors->n_wanted = Config.url_rewrite_children;
    redirectors->concurrency = Config.url_rewrite_concurrency;
    redirectors->connection_kind = IPC_STREAM;
    helperOpenServers(redirectors);
    if (!redirect_page_registered) {
        cachemgrRegister("url_rewriter", "URL Rewriter Stats", redirectStats, 0, 1);
        redirect_page_registered = 1;
    }
    if (!CBDATA_redirectStateData)
        CBDATA_INIT_TYPE(redirectStateData);
}

void
redirectShutdown(void)
{
    if (redirectors == nullptr)
        return;
    helperShutdown(redirectors);
    if (!shutting_down)
        return;
    /*
     * The process ends without another pass of the loop, so no child
     * would be read to its end: close the read sides now, which gives
     * back the children's records and answers what they still owe as
     * not rewritten.
     */
    while (redirectors->children.head)
        comm_close(static_cast<helper_server *>(redirectors->children.head->data)->rfd);
    wordlistDestroy(&redirectors->command);
    helperFree(redirectors);
    redirectors = nullptr;
}

void
locationRewriteInit(void)
{
}

void
locationRewriteShutdown(void)
{
}
