/*
 * TEMPORARY: stand-ins for functions that other branches of the client
 * side build (request reading, error pages, the access log and the client
 * database), so that connections and reply delivery link and can be tested
 * before those pieces are merged.  Delete each block when its piece is
 * merged; delete the file when all of them are.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "HttpReply.h"
#include "HttpRequest.h"
#include "cbdata.h"
#include "access_log.h"
#include "client_db.h"
#include "client_side.h"
#include "comm.h"
#include "debug.h"
#include "errorpage.h"
#include "fd.h"
#include "store.h"
#include "store_report.h"
#include "util.h"

/* ---- error pages (errorpage.cc): delete on merge ---- */

ErrorState *
errorCon(err_type type, HttpStatus status, request_t *request)
{
    ErrorState *err = static_cast<ErrorState *>(xcalloc(1, sizeof(ErrorState)));
    err->type = type;
    err->page_id = type;
    err->http_status = status;
    err->request = request ? requestLink(request) : nullptr;
    return err;
}

/* A bodiless reply with the error's status and its page name. */
void
errorAppendEntry(StoreEntry *entry, ErrorState *err)
{
    if (err->request)
        err->request->err_type = err->type;
    HttpReply *rep = httpReplyCreate();
    httpReplySetHeaders(rep, httpBuildVersion(1, 0), err->http_status, nullptr, "text/html", 0, -1, -1);
    httpHeaderPutStrf(&rep->header, HDR_X_TENVO_ERROR, "%s 0", err_type_str[err->type]);
    storeBuffer(entry);
    httpReplySwapOut(rep, entry);
    storeBufferFlush(entry);
    storeComplete(entry);
    if (err->request)
        requestUnlink(err->request);
    xfree(err);
}
