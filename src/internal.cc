#include "internal.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "HttpReply.h"
#include "HttpRequest.h"
#include "Packer.h"
#include "MemBuf.h"
#include "client_side.h"
#include "current_time.h"
#include "debug.h"
#include "errorpage.h"
#include "globals.h"
#include "list.h"
#include "net_db.h"
#include "store.h"
#include "store_report.h"
#include "tools.h"
#include "url.h"
#include "util.h"

/* Host names are at most 255 characters; every copy and append stops there. */
#define INTERNAL_HOST_SZ 256

static const char internal_prefix[] = "/tenvo-internal-";
static const char internal_static_prefix[] = "/tenvo-internal-static";
static const char internal_netdb_path[] = "/tenvo-internal-dynamic/netdb";
static const char internal_digest_path[] = "/tenvo-internal-periodic/store_digest";

/* Appends src to the NUL-terminated text in buf (of size sz), cut to fit. */
static void
internalAppendBounded(char *buf, size_t sz, const char *src)
{
    const size_t used = strlen(buf);
    if (src == nullptr || used + 1 >= sz)
        return;
    xstrncpy(buf + used, src, sz - used);
}

/*
 * host as clients must reach it, into buf: "append_domain" added to a name
 * without a dot, then lower case.  A name and domain longer than the buffer
 * are cut rather than written past it.
 */
static void
internalCanonicalHost(char *buf, size_t sz, const char *host)
{
    buf[0] = '\0';
    internalAppendBounded(buf, sz, host);
    if (strchr(buf, '.') == nullptr && Config.append_domain)
        internalAppendBounded(buf, sz, Config.append_domain);
    for (char *c = buf; *c; c++)
        *c = (char)tolower((unsigned char)*c);
}

const char *
internalRemoteUri(const char *host, unsigned short port, const char *dir, const char *name)
{
    static std::string buf;
    tassert_or_return_val(host != nullptr && name != nullptr, "");
    static char lc_host[INTERNAL_HOST_SZ];
    internalCanonicalHost(lc_host, sizeof(lc_host), host);
    buf = "http://";
    buf += lc_host;
    if (port != 0 && port != urlDefaultPort(PROTO_HTTP)) {
        char portbuf[16];
        snprintf(portbuf, sizeof(portbuf), ":%d", (int)port);
        buf += portbuf;
    }
    if (dir)
        buf += dir;
    buf += name;
    return buf.c_str();
}

const char *
internalLocalUri(const char *dir, const char *name)
{
    return internalRemoteUri(internalHostname(), getMyPort(), dir, name);
}

const char *
internalStoreUri(const char *dir, const char *name)
{
    static std::string buf;
    buf = "internal://";
    buf += internalUniqueHostname();
    if (dir)
        buf += dir;
    if (name)
        buf += name;
    return buf.c_str();
}

int
internalCheck(const char *urlpath)
{
    return urlpath != nullptr && strncmp(urlpath, internal_prefix, sizeof(internal_prefix) - 1) == 0;
}

int
internalStaticCheck(const char *urlpath)
{
    return urlpath != nullptr &&
           strncmp(urlpath, internal_static_prefix, sizeof(internal_static_prefix) - 1) == 0;
}

const char *
internalHostname(void)
{
    static char host[INTERNAL_HOST_SZ];
    internalCanonicalHost(host, sizeof(host), getMyHostname());
    return host;
}

const char *
internalUniqueHostname(void)
{
    static char host[INTERNAL_HOST_SZ];
    internalCanonicalHost(host, sizeof(host), uniqueHostname());
    return host;
}

/* Case-sensitive: request hosts are compared as URL parsing left them. */
int
internalHostnameIs(const char *host)
{
    if (host == nullptr)
        return 0;
    if (strcmp(host, internalHostname()) == 0)
        return 1;
    if (Config.unique_hostname && strcmp(host, internalUniqueHostname()) == 0)
        return 1;
    for (const wordlist *w = Config.hostname_aliases; w; w = w->next)
        if (strcmp(host, w->key) == 0)
            return 1;
    return 0;
}

/* A fixed, complete reply: headers and body, for a path we do not serve. */
static void
internalStoreFixedReply(StoreEntry *entry, HttpStatus status, const char *reason, const char *body)
{
    if (entry->store_status != STORE_PENDING) {
        /* aborted: nobody reads it */
        tassert(EBIT_TEST(entry->flags, ENTRY_ABORTED));
        return;
    }
    const size_t len = strlen(body);
    storeLockObject(entry);
    storeBuffer(entry);
    HttpReply *reply = entry->mem_obj->reply;
    httpReplyReset(reply);
    httpReplySetHeaders(reply, httpBuildVersion(1, 0), status, reason, "text/plain", (int64_t)len,
                        tenvo_curtime, -2);
    httpReplySwapOut(reply, entry);
    EBIT_CLR(entry->flags, ENTRY_FWD_HDR_WAIT);
    storeAppend(entry, body, (int)len);
    storeBufferFlush(entry);
    storeComplete(entry);
    storeUnlockObject(entry);
}

/* The request for the cache log, its credentials masked. */
static void
internalDumpRequest(request_t *request)
{
    char *text = httpRequestTextMasked(request, 1);
    debug(76, 1) ("%s\n", text);
    xfree(text);
}

void
internalStart(request_t *request, StoreEntry *entry)
{
    tassert_or_return(request != nullptr && entry != nullptr && entry->mem_obj != nullptr);
    const char *upath = strBuf(request->urlpath);
    debug(76, 3) ("internalStart: %s requesting '%s'\n", inet_ntoa(request->client_addr), upath);
    if (strcmp(upath, internal_netdb_path) == 0) {
        netdbBinaryExchange(entry);
    } else if (strcmp(upath, internal_digest_path) == 0) {
        /* the text is fixed, spelling included: peers may compare it */
        internalStoreFixedReply(entry, 404, "Not Found", "This cache does not suport Cache Digests.\n");
    } else {
        debug(76, 1) ("internalStart: unknown request:\n");
        if (do_debug(76, 1))
            internalDumpRequest(request);
        errorAppendEntry(entry, errorCon(ERR_INVALID_REQ, 404, request));
    }
}
