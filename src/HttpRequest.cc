/*
 * Keeps the life of a request record, and turns its header block from text into entries and back.
 * A new record gets its references through requestLink, and the requestUnlink that drops the last
 * one gives up an unread body and releases what the record owns. Packing goes through a Packer, so
 * one routine can feed a store entry, a memory buffer or another target. Body reads are passed to
 * the reader installed in the record, whose callback data is checked before each use. The
 * header_access rules are applied in place to a header set, and its byte count and mask are kept
 * in step.
 */
#include "HttpRequest.h"

#include <arpa/inet.h>
#include <cstring>

#include "HttpHdrCc.h"
#include "HttpHdrRange.h"
#include "HttpHeaderTools.h"
#include "Packer.h"
#include "acl.h"
#include "authenticate.h"
#include "cbdata.h"
#include "debug.h"
#include "globals.h"
#include "mem.h"
#include "store_report.h"
#include "store_vary.h"

// Static storage starts out zeroed, which is what clears all the bits. It is one shared, writable
// object, so a caller that set a bit would set it for all the others.
RequestFlags null_request_flags;

// The link count is not raised here: the creator must call requestLink before any requestUnlink,
// which asserts a count above zero.
request_t *
requestCreate(RequestMethod method, RequestProtocol protocol, const char *urlpath)
{
    request_t *req = memAllocate<request_t>(MEM_REQUEST_T);
    req->method = method;
    req->protocol = protocol;
    if (urlpath)
        stringReset(&req->urlpath, urlpath);
    req->max_forwards = -1;
    req->lastmod = -1;
    /* the "no address" value until the client side sets them */
    req->client_addr.s_addr = INADDR_NONE;
    req->my_addr.s_addr = INADDR_NONE;
    httpHeaderInit(&req->header, hoRequest);
    return req;
}

/* The request's reference on its authentication state. */
static void
requestReleaseStaged(request_t *req)
{
    if (req->auth_user_request) {
        authenticateAuthUserRequestUnlock(req->auth_user_request);
        req->auth_user_request = nullptr;
    }
}

/* Most requests never set most of their owned texts: no call for those. */
static inline void
requestFreeText(char *text)
{
    if (text)
        xfree(text);
}

static inline void
requestCleanString(String *s)
{
    if (s->buf)
        stringClean(s);
}

static void
requestDestroy(request_t *req)
{
    // The body is given up first, because its reader is handed this request and must find it
    // whole. Texts freed below mostly keep their old pointers, which is harmless only because the
    // record itself is freed at the end.
    tassert_or_return(req);
    if (req->body_reader)
        requestAbortBody(req);
    requestReleaseStaged(req);
    /* urlParse makes it a kept buffer */
    xfreeKept(req->canonical);
    req->canonical = nullptr;
    requestFreeText(req->vary_hdr);
    requestFreeText(req->vary_headers);
    requestCleanString(&req->vary_encoding);
    requestFreeText(req->urlgroup);
    requestFreeText(req->extacl_user);
    requestFreeText(req->extacl_passwd);
    if (req->cachemgr_passwd) {
        memset(req->cachemgr_passwd, 0, strlen(req->cachemgr_passwd));
        xfree(req->cachemgr_passwd);
    }
    requestCleanString(&req->urlpath);
    httpHeaderClean(&req->header);
    if (req->cache_control)
        httpHdrCcDestroy(req->cache_control);
    if (req->range)
        httpHdrRangeDestroy(req->range);
    requestCleanString(&req->extacl_log);
    if (req->vary) {
        /* etags may point into the Vary result */
        if (req->etags == &req->vary->etags)
            req->etags = nullptr;
        storeLocateVaryDone(req->vary);
        req->vary = nullptr;
    }
    // The record never owns etags, so a pointer still set here came from somewhere other than vary
    // and would have no one here to release it.
    tassert(req->etags == nullptr);
    requestFreeText(req->etag);
    if (req->pinned_connection)
        cbdataUnlock(req->pinned_connection);
    req->pinned_connection = nullptr;
    memFree(req, MEM_REQUEST_T);
}

// Returns its argument, so a holder can link and store the pointer in one expression.
request_t *
requestLink(request_t *request)
{
    tassert_or_return_val(request, nullptr);
    request->link_count++;
    return request;
}

void
requestUnlink(request_t *request)
{
    if (!request)
        return;
    tassert_or_return(request->link_count > 0); /* never destroy twice */
    // With two holders the first call takes the count from 2 to 1 and returns; the second reaches
    // 0 and destroys the record.
    if (--request->link_count > 0)
        return;
    requestDestroy(request);
}

int
httpRequestParseHeader(request_t *req, const char *parse_start)
{
    return httpRequestParseHeaderSized(req, parse_start, headersEnd(parse_start, strlen(parse_start)));
}

int
httpRequestParseHeaderSized(request_t *req, const char *parse_start, size_t hdr_sz)
{
    const char *blk_start, *blk_end;
    // Only the local copy of parse_start can be moved by this call; the caller's own pointer stays
    // put. A block that cannot be isolated gives 0, and the header is left untouched.
    if (!httpMsgIsolateHeadersAt(&parse_start, hdr_sz, &blk_start, &blk_end))
        return 0;
    return httpHeaderParse(&req->header, blk_start, blk_end);
}

static const char *
methodName(const request_t *req)
{
    // The method indexes a table of names, so a value out of range yields the METHOD_ERROR name
    // instead of a read past the table.
    tassert_or_return_val(req->method >= 0 && req->method < METHOD_ENUM_END, RequestMethodStr[METHOD_ERROR]);
    return RequestMethodStr[req->method];
}

void
httpRequestPack(const request_t *req, Packer *p)
{
    tassert_or_return(req && p);
    /* the request line; everything we send onwards speaks HTTP/1.0 */
    packerPrintf(p, "%s %s HTTP/1.0\r\n", methodName(req),
                 strBuf(req->urlpath) ? strBuf(req->urlpath) : "");
    httpHeaderPackInto(&req->header, p);
    packerAppend(p, "\r\n", 2);
}

void
httpRequestSwapOut(const request_t *req, StoreEntry *e)
{
    Packer p;
    tassert_or_return(req && e);
    packerToStoreInit(&p, e);
    httpRequestPack(req, &p);
    packerClean(&p);
}

// Must stay in step with httpRequestPack, whose output it measures without packing. The 14 is 1 +
// 9 + 2 + 2: for GET, path "/" and no headers the sum is 3 + 1 + 0 + 14 = 18, the length of "GET /
// HTTP/1.0" and two CRLFs.
int
httpRequestPrefixLen(const request_t *req)
{
    tassert_or_return_val(req, 0);
    /* method, blank, path, " HTTP/1.0", CRLF, the headers, CRLF */
    return (int)strlen(methodName(req)) + strLen(req->urlpath) + req->header.len + 14;
}

void
httpRequestPackDebug(request_t *req, Packer *p)
{
    tassert_or_return(req && p);
    // Two calls, not one: inet_ntoa returns the same static buffer each time, so a single print of
    // both addresses would show one of them twice.
    packerPrintf(p, "Client: %s ", inet_ntoa(req->client_addr));
    packerPrintf(p, "http_port: %s:%d", inet_ntoa(req->my_addr), (int)req->my_port);
    /* "user: %s" joins here once authentication can name a request's user */
    packerPrintf(p, "\n");
    packerPrintf(p, "%s %s HTTP/%d.%d\r\n", methodName(req), urlCanonical(req),
                 (int)req->http_ver.major, (int)req->http_ver.minor);
    httpHeaderPackInto(&req->header, p);
    packerAppend(p, "\r\n", 2);
}

char *
httpRequestTextMasked(request_t *req, int debug_form)
{
    MemBuf mb;
    Packer p;
    memBufDefInit(&mb);
    packerToMemInit(&p, &mb);
    if (debug_form)
        httpRequestPackDebug(req, &p);
    else
        httpRequestPack(req, &p);
    packerClean(&p);
    // The buffer holds credentials in clear until this call makes the masked text, which is
    // separate from mb and so outlives its cleaning.
    char *text = httpHeaderTextMasked(mb.buf ? mb.buf : "", (size_t)mb.size, 0, 1);
    memBufClean(&mb);
    return text;
}

int
httpRequestHdrAllowed(const HttpHeaderEntry *e, const String *strConn)
{
    tassert_or_return_val(e, 0);
    /* a header the Connection value lists is hop-by-hop: not forwarded */
    if (strConn && strLen(*strConn) && strListIsMember(strConn, strBuf(e->name), ','))
        return 0;
    return 1;
}

void
requestReadBody(request_t *request, char *buf, size_t size, BodyReadCallback *callback, void *cbdata)
{
    tassert_or_return(request && callback);
    if (request->body_reader) {
        // The reader's owner may have gone since it was installed. Then the reader is not called;
        // it is dropped with its lock, and the callback gets -1 rather than the 0 that marks a
        // normal end.
        if (cbdataValid(request->body_reader_data)) {
            request->body_reader(request, buf, (ssize_t)size, callback, cbdata);
            return;
        }
        debug(73, 1) ("requestReadBody: Aborted\n");
        request->body_reader = nullptr;
        cbdataUnlock(request->body_reader_data);
        request->body_reader_data = nullptr;
        /* the body did not end, it was lost: the caller must not take it as complete */
        callback(buf, -1, cbdata);
        return;
    }
    /* no reader: the body has ended */
    callback(buf, 0, cbdata);
}

void
requestAbortBody(request_t *request)
{
    if (!request || !request->body_reader)
        return;
    debug(73, 2) ("requestAbortBody: Aborted\n");
    // The fields are cleared before the reader runs, so a nested abort or read on this request
    // finds no reader and cannot start it again. The lock is held until after the call, since data
    // is still in use there.
    BodyReader *reader = request->body_reader;
    void *data = request->body_reader_data;
    request->body_reader = nullptr;
    request->body_reader_data = nullptr;
    if (cbdataValid(data))
        reader(request, nullptr, -1, nullptr, data);
    cbdataUnlock(data);
}

/* Whether the access list allows the header: a fast check, no ident. */
static int
headerAccessAllowed(acl_access *list, request_t *request)
{
    aclCheck_t *checklist = aclChecklistCreate(list, request, nullptr);
    int allowed = aclCheckFast(list, checklist);
    aclChecklistFree(checklist);
    return allowed;
}

// Returns 1 to keep the entry and 0 to have the caller delete it. A field with no access list
// passes, as does one the list allows; a denied one is kept only if a replacement is configured,
// which then takes the place of its value.
int
httpHdrMangle(HttpHeaderEntry *e, request_t *request, HttpHeader *hdr)
{
    tassert_or_return_val(e, 1);
    http_header_access_t *hm;
    if (e->id == HDR_OTHER) {
        /* header names are case-insensitive: so is the rule lookup */
        hm = httpHeaderAccessByName(Config.header_access, strBuf(e->name));
        if (!hm)
            hm = &Config.header_access[HDR_OTHER];
    } else {
        tassert_or_return_val(e->id >= 0 && e->id < HDR_ENUM_END, 1);
        hm = &Config.header_access[e->id];
    }
    if (!hm->access_list)
        return 1;
    if (headerAccessAllowed(hm->access_list, request))
        return 1;
    if (hm->replacement) {
        // The old length must be read before the value is cleaned. Going from 10 bytes to 4 adds 4
        // - 10 = -6 to hdr->len, which httpRequestPrefixLen relies on.
        const int oldlen = strLen(e->value);
        size_t n = strlen(hm->replacement);
        if (n > 65534)
            n = 65534;      /* the most a value can hold */
        stringClean(&e->value);
        stringLimitInit(&e->value, hm->replacement, (int)n);
        if (hdr)
            hdr->len += strLen(e->value) - oldlen;
        return 1;
    }
    return 0;
}

int
httpHdrMangleRulesConfigured(void)
{
    return httpHeaderAccessRules;
}

void
httpHdrMangleList(HttpHeader *hdr, request_t *request)
{
    tassert_or_return(hdr);
    /* without a rule every field stays as it is: no need to look at each */
    if (!httpHdrMangleRulesConfigured())
        return;
    HttpHeaderPos p = HttpHeaderInitPos;
    int removed = 0;
    HttpHeaderEntry *e;
    while ((e = httpHeaderGetEntry(hdr, &p)) != nullptr) {
        // Passing hdr lets a replaced value correct the set's byte count. After a refusal, p still
        // marks the entry just returned, so that is the one deleted.
        if (!httpHdrMangle(e, request, hdr)) {
            httpHeaderDelAt(hdr, p);
            removed++;
        }
    }
    // One refresh after the loop serves all deletions; replacements keep their field's id and need
    // none.
    if (removed)
        httpHeaderRefreshMask(hdr);
}
