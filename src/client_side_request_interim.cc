/*
 * INTERIM, delete when the client side's other modules are merged: weak
 * stand-ins for the functions the request reader calls in the connection
 * and reply module (client_side.cc), the error pages (errorpage.cc) and
 * the reply headers, so that the reader links and its unit tests run
 * before those land.  A real definition anywhere replaces its stand-in.
 * None of them answers a client: with only these, a request is parsed,
 * queued and left waiting.
 */
#include <cstring>

#include "HttpRequest.h"
#include "cache_cf.h"
#include "client_side.h"
#include "errorpage.h"
#include "globals.h"
#include "util.h"

#define INTERIM __attribute__((weak))

INTERIM StoreEntry *
clientCreateStoreEntry(clientHttpRequest *http, RequestMethod m, RequestFlags flags)
{
    (void)http;
    (void)m;
    (void)flags;
    return nullptr;
}

INTERIM void
clientReadBody(request_t *request, char *buf, ssize_t size, BodyReadCallback *callback, void *cbdata)
{
    (void)request;
    (void)buf;
    (void)size;
    (void)callback;
    (void)cbdata;
}

INTERIM void
clientProcessBody(ConnStateData *conn)
{
    (void)conn;
}

INTERIM void
clientLifetimeTimeout(int fd, void *data)
{
    (void)fd;
    (void)data;
}

INTERIM int
clientNatLookup(ConnStateData *conn)
{
    (void)conn;
    return 0;
}

INTERIM int
clientRequestBodyTooLarge(int64_t clen)
{
    return Config.request_body_max_size > 0 && clen > Config.request_body_max_size;
}

INTERIM ErrorState *
errorCon(err_type type, HttpStatus status, request_t *request)
{
    ErrorState *err = static_cast<ErrorState *>(xcalloc(1, sizeof(ErrorState)));
    err->type = type;
    err->page_id = type;
    err->http_status = status;
    err->request = request ? requestLink(request) : nullptr;
    return err;
}

INTERIM void
errorAppendEntry(StoreEntry *entry, ErrorState *err)
{
    (void)entry;
    if (err->request)
        requestUnlink(err->request);
    xfree(err->url);
    xfree(err->request_hdrs);
    xfree(err);
}
