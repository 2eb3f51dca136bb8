/*
 * From a parsed request to the entry its answer comes from: the access
 * lists, the URL rewriter, the request-header flags and the cache rules,
 * then the hit or miss decision that gives the request its store entry.
 */
#include "client_side.h"

#include <cstring>
#include <string>
#include <strings.h>

#include "HttpHdrCc.h"
#include "HttpHdrRange.h"
#include "HttpHeader.h"
#include "HttpHeaderTools.h"
#include "HttpMsg.h"
#include "HttpReply.h"
#include "HttpRequest.h"
#include "MemBuf.h"
#include "Packer.h"
#include "acl.h"
#include "authenticate.h"
#include "cache_cf.h"
#include "cbdata.h"
#include "debug.h"
#include "errorpage.h"
#include "fd.h"
#include "globals.h"
#include "http.h"
#include "internal.h"
#include "ipcache.h"
#include "redirect.h"
#include "refresh.h"
#include "store.h"
#include "store_client.h"
#include "store_vary.h"
#include "tools.h"
#include "tunnel.h"
#include "util.h"

// Decides in clientHierarchical whether an If-Modified-Since request may go to neighbour caches:
// while this is 0, such a request is classed as not hierarchical.
extern int neighbors_do_private_keys;

// The chain runs in a fixed order: http_access, the rewriter, header interpretation, http_access2,
// the cache list, then the store lookup. A step that may have to wait ends in a callback whose
// data is the clientHttpRequest, so a request can rest between two steps. Later steps read what
// earlier ones left in http->request, which the rewriter step may replace with a new record.
static void clientAccessCheck(clientHttpRequest *http);
static void clientAccessCheckDone(allow_t answer, void *data);
static void clientRedirectStart(clientHttpRequest *http);
static void clientRedirectAccessCheckDone(allow_t answer, void *data);
static void clientRedirectDone(void *data, char *result);
static void clientAccessCheck2(clientHttpRequest *http);
static void clientAccessCheckDone2(allow_t answer, void *data);
static void clientCheckNoCache(clientHttpRequest *http);
static void clientCheckNoCacheDone(allow_t answer, void *data);
static void clientCacheHit(void *data, char *buf, ssize_t size);
static void clientProcessVary(VaryData *result, void *data);
static void clientPurgeRequest(clientHttpRequest *http);
static void clientProcessOnlyIfCachedMiss(clientHttpRequest *http);
static void clientDropEntry(clientHttpRequest *http);
static void clientAnswerError(clientHttpRequest *http, err_type type, HttpStatus status, log_type tag);
static void clientHandleIMSReply(void *data, char *buf, ssize_t size);

/* ---------------------------------------------------------------------- */
/* Revalidation of stale hits and the ETag negotiation of Vary objects */

/* A shared revalidation that has not answered in this time is not joined. */
#define REVALIDATION_JOIN_TIMEOUT 30

/*
 * A revalidation answer that says nothing about the object: the origin
 * failed or sent no parsable reply.  Its headers must not reach the cached
 * copy, which is served as it is.
 */
static int
clientRevalidationFailed(const HttpReply *rep)
{
    // A missing reply counts as status 0 and so as a failure. A 502 or 599 is a failure too, while
    // a 404 is a real answer about the object and gives 0.
    const int status = rep ? (int)rep->sline.status : 0;
    return status == 0 || (status >= 500 && status <= 599);
}

// The tests run from worst to best answer. No status or a 5xx keeps the old copy, and anything
// else but a 304 is a new object that replaces it. Only a 304 reaches the lower half, where the
// stored object is still current and the question becomes whether this client needs its body or
// can be content with the bare 304.
int
clientGetsOldEntry(StoreEntry *new_entry, StoreEntry *old_entry, request_t *request)
{
    const HttpReply *rep = storeEntryReply(new_entry);
    const int status = rep ? (int)rep->sline.status : 0;
    if (status == 0) {
        debug(33, 5) ("clientGetsOldEntry: YES, broken HTTP reply\n");
        return 1;
    }
    if (status >= 500 && status <= 599) {
        debug(33, 3) ("clientGetsOldEntry: YES, failure reply=%d\n", status);
        return 1;
    }
    if (status != 304) {
        debug(33, 5) ("clientGetsOldEntry: NO, reply=%d\n", status);
        return 0;
    }
    // The 304 names the current ETag. If the client listed that tag, it already holds this version
    // and the 304 can go to it as it is. A client list of "a","b" with a 304 carrying "b" ends
    // here with 0; one carrying "c" falls through to the date test.
    if (httpHeaderHas(&request->header, HDR_IF_NONE_MATCH)) {
        const char *etag = httpHeaderGetStr(&rep->header, HDR_ETAG);
        if (etag) {
            String list = httpHeaderGetList(&request->header, HDR_IF_NONE_MATCH);
            const int member = strListIsMember(&list, etag, ',');
            stringClean(&list);
            if (member) {
                debug(33, 5) ("clientGetsOldEntry: NO, client If-None-Match\n");
                return 0;
            }
        }
    }
    // Without If-Modified-Since the client did not ask a question that a 304 answers, so it must
    // get the stored object in full. The condition was added by this cache, not by the client.
    if (!request->flags.ims) {
        debug(33, 5) ("clientGetsOldEntry: YES, no client IMS\n");
        return 1;
    }
    // The client's own date is compared with the stored copy. If that copy is newer than what the
    // client holds, the client needs the body even though the origin said 304.
    if (modifiedSince(old_entry, request)) {
        debug(33, 5) ("clientGetsOldEntry: YES, modified since %ld\n", (long)request->ims);
        return 1;
    }
    debug(33, 5) ("clientGetsOldEntry: NO, new one is fine\n");
    return 0;
}

// Starts the validation of a stale hit. The stale entry and its reader move to old_entry and
// old_sc with their lock and registration intact, a second entry receives the origin's answer, and
// clientHandleIMSReply chooses between the two. Until then the request holds both entries.
static void
clientProcessExpired(clientHttpRequest *http)
{
    request_t *r = http->request;
    debug(33, 3) ("clientProcessExpired: '%s'\n", http->uri);
    // This test comes before anything is moved, because validation would contact the origin. The
    // error path drops http->entry, which at this point is still the stale one.
    if (clientOnlyIfCached(http)) {
        clientProcessOnlyIfCachedMiss(http);
        return;
    }
    r->flags.refresh = 1;
    StoreEntry *old = http->old_entry = http->entry;
    http->old_sc = http->sc;
    http->entry = nullptr;
    http->sc = nullptr;
    MemObject *oldmem = old->mem_obj;
    StoreEntry *e = nullptr;
    // Another request may already be validating this object, and its answer can serve both. It is
    // joined unless it was aborted or is too old: with progress_time 1000 and the limit of 30, a
    // request at time 1030 still joins (1000 < 1000 is false), while one at 1031 does not (1000 <
    // 1001).
    if (oldmem->revalidation_entry) {
        StoreEntry *shared = oldmem->revalidation_entry;
        debug(33, 5) ("clientProcessExpired: collapsed request\n");
        int usable = 1;
        if (EBIT_TEST(shared->flags, ENTRY_ABORTED)) {
            debug(33, 1) ("clientProcessExpired: collapsed request ABORTED!\n");
            usable = 0;
        } else if (oldmem->progress_time < tenvo_curtime - REVALIDATION_JOIN_TIMEOUT) {
            debug(33, 1) ("clientProcessExpired: collapsed request STALE!\n");
            usable = 0;
        }
        if (usable) {
            // Each request that joins takes its own lock, since each one later gives up the entry
            // with its own storeUnlockObject.
            storeLockObject(shared);
            e = shared;
        } else {
            // Forgetting the shared entry releases the lock that belonged to the
            // revalidation_entry pointer. Requests that joined earlier keep theirs and can go on
            // reading.
            oldmem->revalidation_entry = nullptr;
            storeUnlockObject(shared);
        }
    }
    const int joined = e != nullptr;
    if (!joined) {
        e = storeCreateEntry(http->uri, http->log_uri, r->flags, r->method);
        // Marks the start of this validation. The join test above measures its age from here, and
        // clientCacheHit uses the same time for the refresh_stale_hit window.
        oldmem->progress_time = tenvo_curtime;
        /*
         * Only a GET revalidation is shared: a HEAD's answer has no body,
         * which a joined GET would serve as the whole object.
         */
        if (Config.collapsed_forwarding && r->method == METHOD_GET) {
            // This second lock belongs to the pointer in oldmem, apart from the one this request
            // holds. It is released when the first answer arrives in clientHandleIMSReply, or here
            // above when the shared entry is found unusable.
            storeLockObject(e);
            oldmem->revalidation_entry = e;
        }
    }
    http->sc = storeClientRegister(e, http);
    /* Delay pools: the reader joins the client's bucket here once they exist. */
    if (old->lastmod > 0)
        r->lastmod = old->lastmod;
    else if (oldmem->reply && oldmem->reply->date >= 0)
        r->lastmod = oldmem->reply->date;
    else
        r->lastmod = -1;
    debug(33, 5) ("clientProcessExpired: lastmod %ld\n", (long)r->lastmod);
    // The validators of the stored copy, its date in r->lastmod and its tag in r->etag, have to be
    // in the request before fwdStart receives it. A tag left from an earlier pass is freed first;
    // when the stored reply has none, r->etag stays null.
    safe_free(r->etag);
    const char *etag = oldmem->reply ? httpHeaderGetStr(&oldmem->reply->header, HDR_ETAG) : nullptr;
    if (etag)
        r->etag = xstrdup(etag);
    http->entry = e;
    http->out.offset = 0;
    // Only the request that created the entry starts a fetch. One that joined reads what the
    // running fetch delivers, and a second fwdStart would write a second reply into the same
    // entry.
    if (!joined)
        fwdStart(http->conn->fd, e, r);
    if (EBIT_TEST(e->flags, ENTRY_ABORTED))
        debug(33, 0) ("clientProcessExpired: found ENTRY_ABORTED object\n");
    storeClientCopy(http->sc, e, 0, 0, CLIENT_SOCK_SZ, http->buf, clientHandleIMSReply, http);
}

/* The stale copy takes over what a 304 says about it: headers and timestamps. */
static void
clientRefreshOldEntry(StoreEntry *old, StoreEntry *e)
{
    MemObject *oldmem = old->mem_obj;
    httpReplyUpdateOnNotModified(oldmem->reply, e->mem_obj->reply);
    int lent = 0;
    // The stored copy may have no request of its own in memory. It borrows the one of the
    // revalidation while storeTimestampsSet runs and gives it back afterwards, so the link count
    // is balanced and the old entry does not keep a foreign request. The header merge comes first,
    // so that the timestamps are set with the updated reply in place.
    if (oldmem->request == nullptr && e->mem_obj->request) {
        oldmem->request = requestLink(e->mem_obj->request);
        lent = 1;
    }
    storeTimestampsSet(old);
    if (lent) {
        requestUnlink(oldmem->request);
        oldmem->request = nullptr;
    }
}

/* The revalidation entry is given up: the stale copy becomes the one served. */
static void
clientServeOldEntry(clientHttpRequest *http)
{
    // The reader is unregistered while the request's lock still holds the entry; unlocking first
    // could free the entry under it. old_entry and old_sc are left set here, and
    // clientHandleIMSReply clears them once for all outcomes.
    StoreEntry *e = http->entry;
    storeClientUnregister(http->sc, e, http);
    storeUnlockObject(e);
    http->entry = http->old_entry;
    http->sc = http->old_sc;
}

// Receives the first bytes of the revalidation and ends in one of two ways: the stale copy is read
// again from the store, or the new reply is passed on from buf. While the headers are incomplete
// it asks for more and is called again. Either way the entry that is not served loses its reader
// and its lock before the function ends.
static void
clientHandleIMSReply(void *data, char *buf, ssize_t size)
{
    clientHttpRequest *http = cbdataCast(clientHttpRequest, data);
    StoreEntry *e = http->entry;
    StoreEntry *old = http->old_entry;
    debug(33, 3) ("clientHandleIMSReply: %s, %ld bytes\n", http->uri, (long)size);
    /* the shared revalidation has answered: later stale hits start their own */
    if (e && old && old->mem_obj && old->mem_obj->revalidation_entry == e) {
        // This releases only the pointer's lock; e stays alive through the lock of this request.
        // When incomplete headers bring the callback here again, the pointer no longer equals e,
        // so the lock is not released twice.
        old->mem_obj->revalidation_entry = nullptr;
        storeUnlockObject(e);
    }
    if (e == nullptr || old == nullptr)
        return;
    const HttpReply *rep = e->mem_obj->reply;
    const int headers_missing = rep == nullptr || rep->sline.status == 0;
    int serve_old = 0;
    if (size < 0 || EBIT_TEST(e->flags, ENTRY_ABORTED)) {
        /*
         * A store error reads like an abort: without an answer the client
         * would wait for client_lifetime, so the stale copy is served.
         */
        debug(33, 3) ("clientHandleIMSReply: ABORTED '%s'\n", storeUrl(e));
        http->log_type = LOG_TCP_REF_FAIL_HIT;
        clientServeOldEntry(http);
        serve_old = 1;
    } else if (headers_missing && e->store_status == STORE_PENDING && size >= CLIENT_SOCK_SZ) {
        // A full buffer of 4096 bytes without the end of the headers cannot be helped by another
        // read, because the next one would start at the same offset with the same size. The stale
        // copy is served instead.
        debug(33, 3) ("clientHandleIMSReply: Reply is too large '%s', using old entry\n", storeUrl(e));
        http->log_type = LOG_TCP_REF_FAIL_HIT;
        clientServeOldEntry(http);
        serve_old = 1;
    } else if (headers_missing && e->store_status == STORE_PENDING) {
        debug(33, 3) ("clientHandleIMSReply: Incomplete headers for '%s'\n", storeUrl(e));
        // The two offsets say how much was seen and where to start. After 700 bytes the request
        // waits for data beyond 700 but reads again from 0, so that buf holds the reply from its
        // first byte when the headers are complete.
        storeClientCopy(http->sc, e, http->out.offset + size, http->out.offset, CLIENT_SOCK_SZ, http->buf,
                        clientHandleIMSReply, http);
        return;
    } else if (clientGetsOldEntry(e, old, http->request)) {
        // A complete entry without a parsable header also arrives here: it is no longer pending,
        // so the waiting branches pass it by, and clientGetsOldEntry sends status 0 to the old
        // copy.
        if (clientRevalidationFailed(rep)) {
            /* no header merge and no new timestamp from a failure */
            http->log_type = LOG_TCP_REF_FAIL_HIT;
        } else {
            http->log_type = LOG_TCP_REFRESH_HIT;
            // The merge reads the 304 in e, so it must run before clientServeOldEntry unregisters
            // and unlocks that entry.
            clientRefreshOldEntry(old, e);
        }
        clientServeOldEntry(http);
        // The tag tells a confirmed copy from a failed validation. Only the confirmed one gets the
        // present time; after a failure the old timestamp stays, so the copy does not pass for
        // freshly validated.
        if (http->log_type == LOG_TCP_REFRESH_HIT)
            old->timestamp = tenvo_curtime;
        serve_old = 1;
    } else {
        // From here the new reply is served, so the request no longer counts as a hit for
        // flags.hit. The log tag goes back to a refresh hit below if the reply is a 304, since the
        // stored object proved current.
        http->flags.hit = 0;
        http->log_type = LOG_TCP_REFRESH_MISS;
        if (rep->sline.status == 304) {
            /* the 304 goes to the client, and still refreshes the stored copy */
            clientRefreshOldEntry(old, e);
            http->log_type = LOG_TCP_REFRESH_HIT;
        }
        storeClientUnregister(http->old_sc, old, http);
        storeUnlockObject(old);
    }
    http->old_entry = nullptr;
    http->old_sc = nullptr;
    tassert(!EBIT_TEST(http->entry->flags, ENTRY_ABORTED));
    // buf holds bytes of the revalidation entry. They can be passed on when that entry is served,
    // but the old copy has to be read anew into buf through its own reader.
    if (serve_old)
        storeClientCopy(http->sc, http->entry, http->out.offset, http->out.offset, CLIENT_SOCK_SZ, http->buf,
                        clientSendMoreHeaderData, http);
    else
        clientSendMoreHeaderData(http, buf, size);
}

// Restarts the request after the ETag question, whatever its outcome. The etag_tried mark breaks
// the loop: if the restart misses the variant again, clientProcessRequest2 sees the mark, offers
// no candidate tags, and the request goes on as an ordinary miss.
static void
clientHandleETagMiss(clientHttpRequest *http)
{
    request_t *r = http->request;
    r->etag_tried = 1;
    if (r->vary) {
        // r->etags may point into the list inside r->vary, so it is cleared together with it and
        // not freed on its own. The marks in vary_headers and vary_hdr go as well, so that the new
        // lookup starts without the variant chosen before.
        storeLocateVaryDone(r->vary);
        r->vary = nullptr;
    }
    r->etags = nullptr;
    safe_free(r->etag);
    safe_free(r->vary_headers);
    safe_free(r->vary_hdr);
    // The entry must be given up before the restart, because clientProcessRequest2 overwrites
    // http->entry and the lock and the reader would be lost.
    clientDropEntry(http);
    clientProcessRequest(http);
}

// Any failure to get a usable header ends in clientHandleETagMiss, which tries once more without
// the tags instead of sending an error to the client. A reply other than 304 keeps http->entry and
// its reader and is delivered from buf at once.
void
clientHandleETagReply(void *data, char *buf, ssize_t size)
{
    clientHttpRequest *http = cbdataCast(clientHttpRequest, data);
    StoreEntry *e = http->entry;
    request_t *r = http->request;
    debug(33, 3) ("clientHandleETagReply: %s, %d bytes\n", http->uri, (int)size);
    if (e == nullptr)
        return;
    if (size < 0 || EBIT_TEST(e->flags, ENTRY_ABORTED)) {
        if (EBIT_TEST(e->flags, ENTRY_ABORTED))
            debug(33, 3) ("clientHandleETagReply: ABORTED '%s'\n", storeUrl(e));
        clientHandleETagMiss(http);
        return;
    }
    const HttpReply *rep = e->mem_obj->reply;
    if (rep == nullptr || rep->sline.status == 0) {
        debug(33, 3) ("clientHandleETagReply: Incomplete headers for '%s'\n", storeUrl(e));
        /* a complete entry without headers gives the same bytes on every read */
        if (e->store_status == STORE_PENDING && size < CLIENT_SOCK_SZ) {
            storeClientCopy(http->sc, e, http->out.offset + size, http->out.offset, CLIENT_SOCK_SZ, http->buf,
                            clientHandleETagReply, http);
            return;
        }
        debug(33, 3) ("clientHandleETagReply: Reply is too large '%s'\n", storeUrl(e));
        clientHandleETagMiss(http);
        return;
    }
    if (rep->sline.status != 304) {
        clientSendMoreHeaderData(http, buf, size);
        return;
    }
    // etag points into the reply's header, and vary may be the request's own mark. When the
    // request has none, the mark is made from the Vary header of the 304, if there is one.
    const char *etag = httpHeaderGetStr(&rep->header, HDR_ETAG);
    const char *vary = r->vary_headers;
    if (vary == nullptr && httpHeaderHas(&rep->header, HDR_VARY))
        vary = httpMakeVaryMark(r, rep);
    /*
     * The marker maps this request's mark to the variant the origin named,
     * only when that is a variant we hold: a 304 that names another tag
     * (a weak match answered with the strong tag, say) would map the mark
     * to an object that does not exist, and the variant fetched next would
     * never be found again.
     */
    bool known = false;
    for (int i = 0; etag && r->etags && i < r->etags->count; i++)
        known = known || strcmp(static_cast<const char *>(r->etags->items[i]), etag) == 0;
    if (etag && !known)
        debug(33, 3) ("clientHandleETagReply: 304 names no known variant: %s\n", etag);
    // The marker needs all four parts: a tag, its presence among the candidates, the mark and the
    // request's Vary header text. If one is missing nothing is recorded, and the restart below
    // still gets the client an answer through an ordinary fetch.
    if (etag && known && vary && r->vary_hdr) {
        MemObject *mem = e->mem_obj;
        storeAddVary(mem->url, mem->log_url, mem->method, nullptr, etag, r->vary_hdr, vary, strBuf(r->vary_encoding));
    }
    // This comes last because it frees the request's marks and drops the entry, and etag, vary and
    // mem may all point into these. After a recorded marker the restart can find the variant in
    // the store.
    clientHandleETagMiss(http);
}

// Asks the origin about all the candidate tags in one fetch. r->etags is still set when fwdStart
// gets the request. The entry for the answer is made with storeCreateEntry and registered here, so
// that the first read goes to clientHandleETagReply and not straight to the client.
static void
clientProcessETag(clientHttpRequest *http)
{
    request_t *r = http->request;
    debug(33, 3) ("clientProcessETag: '%s'\n", http->uri);
    StoreEntry *e = storeCreateEntry(http->uri, http->log_uri, r->flags, r->method);
    http->sc = storeClientRegister(e, http);
    /* Delay pools: the reader joins the client's bucket here once they exist. */
    http->entry = e;
    http->out.offset = 0;
    fwdStart(http->conn->fd, e, r);
    if (EBIT_TEST(e->flags, ENTRY_ABORTED))
        debug(33, 0) ("clientProcessETag: found ENTRY_ABORTED object\n");
    storeClientCopy(http->sc, e, 0, 0, CLIENT_SOCK_SZ, http->buf, clientHandleETagReply, http);
}

// Compares the entry's Last-Modified, or its timestamp when there is none, with the client's date.
// With a stored date of 500, a client date of 400 gives 1 and a client date of 600 gives 0.
// Without any date the entry counts as modified, which costs a transfer but does not leave the
// client with an old copy.
int
modifiedSince(StoreEntry *entry, request_t *request)
{
    time_t mod_time = entry->lastmod;
    debug(33, 3) ("modifiedSince: '%s'\n", storeUrl(entry));
    if (mod_time < 0)
        mod_time = entry->timestamp;
    debug(33, 3) ("modifiedSince: mod_time = %ld\n", (long)mod_time);
    if (mod_time < 0)
        return 1;
    // The length matters only when both dates are equal. The reply's Content-Length is preferred,
    // and the stored size stands in when the header gave none.
    int64_t object_length = -1;
    if (entry->mem_obj && entry->mem_obj->reply)
        object_length = entry->mem_obj->reply->content_length;
    if (object_length < 0)
        object_length = contentLen(entry);
    if (mod_time > request->ims) {
        debug(33, 3) ("--> YES: entry newer than client\n");
        return 1;
    }
    if (mod_time < request->ims) {
        debug(33, 3) ("-->  NO: entry older than client\n");
        return 0;
    }
    // clientInterpretRequestHeaders sets imslen to -1, and then equal dates alone are enough for
    // "not modified". With a length of 300 against a stored 280, the object counts as changed
    // within the same second.
    if (request->imslen < 0) {
        debug(33, 3) ("-->  NO: same LMT, no client length\n");
        return 0;
    }
    if (request->imslen != object_length) {
        debug(33, 3) ("--> YES: same LMT, different length\n");
        return 1;
    }
    debug(33, 3) ("-->  NO: same LMT, same length\n");
    return 0;
}

/* May a request with this method be stored (the http protocol's rule). */
static int
clientHttpCachable(RequestMethod method)
{
    return method == METHOD_GET || method == METHOD_HEAD;
}

/* Gopher items that are searches or sessions are never stored. */
static int
clientGopherCachable(const request_t *request)
{
    // The item type is the first character after an optional slash. "/7/find" gives '7' and is
    // refused, "/0/readme" gives '0' and may be stored, and "/" leaves the terminating NUL, which
    // falls to the default and may be stored too.
    const char *path = strBuf(request->urlpath);
    if (path == nullptr)
        return 1;
    if (*path == '/')
        ++path;
    switch (*path) {
    case '2':
    case '7':
    case '8':
    case 'T':
        return 0;
    default:
        return 1;
    }
}

/* ---------------------------------------------------------------------- */
/* Request classification */

int
clientCachable(clientHttpRequest *http)
{
    // For HTTP the method alone decides. For other protocols the order matters: WAIS and the four
    // methods are refused first, then Gopher is judged by its item type, and what is left, apart
    // from cache_object, may be stored. A 1 is provisional, since the cache access list can still
    // take it back in clientCheckNoCacheDone.
    const request_t *req = http->request;
    const RequestMethod method = req->method;
    if (req->protocol == PROTO_HTTP)
        return clientHttpCachable(method);
    if (req->protocol == PROTO_WAIS)
        return 0;
    if (method == METHOD_CONNECT || method == METHOD_TRACE || method == METHOD_PUT || method == METHOD_POST)
        return 0;
    if (req->protocol == PROTO_GOPHER)
        return clientGopherCachable(req);
    if (req->protocol == PROTO_CACHE_OBJECT)
        return 0;
    return 1;
}

// Tells whether neighbour caches are worth asking. It reads flags.ims, flags.auth and
// flags.loop_detected, so clientInterpretRequestHeaders has to set these first; called earlier, it
// would let requests with credentials or looping ones through.
int
clientHierarchical(clientHttpRequest *http)
{
    const request_t *request = http->request;
    const RequestMethod method = request->method;
    if (request->flags.ims && !neighbors_do_private_keys)
        return 0;
    if (request->flags.auth)
        return 0;
    // TRACE has to be tested before the next check, which turns away every method other than GET.
    if (method == METHOD_TRACE)
        return 1;
    if (method != METHOD_GET)
        return 0;
    // A stop word matches anywhere in the URI, not only in its path: the word "cgi-bin" hits
    // "/a/cgi-bin/x" as well as a query that contains it.
    for (const wordlist *p = Config.hierarchy_stoplist; p; p = p->next)
        if (http->uri && strstr(http->uri, p->key) != nullptr)
            return 0;
    if (request->flags.loop_detected)
        return 0;
    switch (request->protocol) {
    case PROTO_HTTP:
        return clientHttpCachable(method);
    case PROTO_GOPHER:
        return clientGopherCachable(request);
    case PROTO_WAIS:
    case PROTO_CACHE_OBJECT:
        return 0;
    default:
        return 1;
    }
}

// Reads the parsed Cache-Control, so it is meaningful after clientInterpretRequestHeaders has run;
// a request without that header gives 0.
int
clientOnlyIfCached(clientHttpRequest *http)
{
    const request_t *r = http->request;
    return r->cache_control && EBIT_TEST(r->cache_control->mask, CC_ONLY_IF_CACHED);
}

/* Whether a field value names a connection-oriented authentication scheme. */
static int
clientConnectionAuthScheme(const char *value)
{
    // The space at the end of each name makes the whole scheme word match, in either case of
    // letters. "ntlm abc" is recognised, while "NTLMv9 abc" and "Basic abc" are not.
    static const char *const schemes[] = {"NTLM ", "Negotiate ", "Kerberos "};
    for (const char *s : schemes)
        if (strncasecmp(value, s, strlen(s)) == 0)
            return 1;
    return 0;
}


// Turns the header fields into the flags that the lookup, the hit checks and the forwarding go by.
// It runs after the rewriter, on the request that will be used from then on, and frees an earlier
// parse of Cache-Control and Range before it stores a new one.
void
clientInterpretRequestHeaders(clientHttpRequest *http)
{
    request_t *request = http->request;
    const HttpHeader *req_hdr = &request->header;
    int no_cache = 0;
    /* the set's mask says which fields stand: most requests carry none of
     * those looked at here, and a field looked up is not searched for */
    const auto has = [req_hdr](HttpHeaderId id) { return CBIT_TEST(req_hdr->mask, id); };
    request->imslen = -1;
    // An absent date becomes -1, and only a value above 0 makes the request conditional through
    // flags.ims.
    request->ims = has(HDR_IF_MODIFIED_SINCE) ? httpHeaderGetTime(req_hdr, HDR_IF_MODIFIED_SINCE) : -1;
    if (request->ims > 0)
        request->flags.ims = 1;
    if (httpHeaderHas(req_hdr, HDR_PRAGMA)) {
        String s = httpHeaderGetList(req_hdr, HDR_PRAGMA);
        if (strListIsMember(&s, "no-cache", ','))
            no_cache++;
        stringClean(&s);
    }
    if (request->cache_control)
        httpHdrCcDestroy(request->cache_control);
    request->cache_control = httpHeaderGetCc(req_hdr);
    if (request->cache_control && EBIT_TEST(request->cache_control->mask, CC_NO_CACHE))
        no_cache++;
    // Under ie_refresh, a conditional request from one of these browser versions to an accelerated
    // site is treated as a reload, although it carries no no-cache of its own.
    if (Config.ie_refresh && http->flags.accel && request->flags.ims) {
        const char *ua = httpHeaderGetStr(req_hdr, HDR_USER_AGENT);
        if (ua && (strstr(ua, "MSIE 5.01") || strstr(ua, "MSIE 5.0") || strstr(ua, "MSIE 4.") ||
                   strstr(ua, "MSIE 3.")))
            no_cache++;
    }
    // The two flags lead to different paths. nocache makes clientProcessRequest2 give up an
    // ordinary found entry, so the object is fetched whole. nocache_as_ims keeps the entry, so
    // that it can be revalidated, but still bars it from being served as a negative hit.
    if (no_cache) {
        if (Config.reload_into_ims || refresh_nocache_hack)
            request->flags.nocache_as_ims = 1;
        else
            request->flags.nocache = 1;
    }
    ConnStateData *conn = http->conn;
    if ((conn && conn->port && conn->port->no_connection_auth) || Config.pipeline_prefetch)
        request->flags.no_connection_auth = 1;
    if (request->method == METHOD_GET) {
        if (request->range)
            httpHdrRangeDestroy(request->range);
        request->range = has(HDR_RANGE) || has(HDR_REQUEST_RANGE) ? httpHeaderGetRange(req_hdr) : nullptr;
        if (request->range)
            request->flags.range = 1;
    }
    if (httpHeaderHas(req_hdr, HDR_AUTHORIZATION) || request->login[0] != '\0')
        request->flags.auth = 1;
    // A request on a connection that is already pinned inherits its authentication state even when
    // it carries no credentials itself. pinned_connection takes a cbdata lock, and the null test
    // keeps a second pass or the header scan below from taking another one for the same pointer.
    if (!request->flags.no_connection_auth && conn) {
        if (conn->pinning.fd != -1) {
            if (conn->pinning.auth) {
                request->flags.auth = 1;
                request->flags.connection_auth = 1;
            } else {
                request->flags.connection_proxy_auth = 1;
            }
            if (request->pinned_connection == nullptr) {
                request->pinned_connection = conn;
                cbdataLock(conn);
            }
        }
    }
    // Looks through all the entries, since both header kinds can be present and can occur more
    // than once. Authorization marks authentication towards the origin, Proxy-Authorization
    // towards a proxy. Either one ties the request to its client connection, because these schemes
    // authenticate the connection and not the single request.
    if (!request->flags.connection_auth && !request->flags.no_connection_auth &&
        (has(HDR_AUTHORIZATION) || has(HDR_PROXY_AUTHORIZATION))) {
        int found = 0;
        HttpHeaderPos pos = HttpHeaderInitPos;
        HttpHeaderEntry *e;
        while ((e = httpHeaderGetEntry(req_hdr, &pos)) != nullptr) {
            if (e->id != HDR_AUTHORIZATION && e->id != HDR_PROXY_AUTHORIZATION)
                continue;
            const char *value = strBuf(e->value);
            if (value == nullptr || !clientConnectionAuthScheme(value))
                continue;
            if (e->id == HDR_AUTHORIZATION)
                request->flags.connection_auth = 1;
            else
                request->flags.connection_proxy_auth = 1;
            found = 1;
        }
        if (found && conn && request->pinned_connection == nullptr) {
            request->pinned_connection = conn;
            cbdataLock(conn);
        }
    }
    // A Via list that already names this cache means that the request has passed here before. The
    // flag keeps it away from neighbours in clientHierarchical, and clientProcessMiss refuses it
    // for accelerated and intercepted traffic.
    if (httpHeaderHas(req_hdr, HDR_VIA)) {
        String s = httpHeaderGetList(req_hdr, HDR_VIA);
        if (strBuf(s) && strstr(strBuf(s), ThisCache2) != nullptr) {
            /* the dump follows the masking rule of every request dump in the log */
            char *dump = httpRequestTextMasked(request, 0);
            debug(33, 1) ("WARNING: Forwarding loop detected for:\n%s\n", dump);
            xfree(dump);
            request->flags.loop_detected = 1;
        }
        stringClean(&s);
    }
    if (request->method == METHOD_TRACE)
        request->max_forwards = httpHeaderGetInt(req_hdr, HDR_MAX_FORWARDS);
    // These two come last because clientHierarchical depends on the ims, auth and loop flags set
    // above.
    request->flags.cachable = clientCachable(http) ? 1 : 0;
    request->flags.hierarchical = clientHierarchical(http) ? 1 : 0;
    debug(33, 5) ("clientInterpretRequestHeaders: REQ_NOCACHE = %s\n", request->flags.nocache ? "SET" : "NOT SET");
    debug(33, 5) ("clientInterpretRequestHeaders: REQ_CACHABLE = %s\n", request->flags.cachable ? "SET" : "NOT SET");
    debug(33, 5) ("clientInterpretRequestHeaders: REQ_HIERARCHICAL = %s\n",
                  request->flags.hierarchical ? "SET" : "NOT SET");
}

/* ---------------------------------------------------------------------- */
/* The chain */

void
clientCheckFollowXForwardedFor(clientHttpRequest *http)
{
    clientAccessCheck(http);
}

/*
 * Runs list for the request on a checklist on the stack: most checks answer
 * at once, with nothing allocated.  One that waits for a lookup is held in
 * http->acl_checklist until done calls back.
 */
static void
clientAclCheck(clientHttpRequest *http, const acl_access *list, PF_ACL *done)
{
    aclCheck_t ch;
    clientAclChecklistInit(&ch, list, http);
    // The answer may come before this call returns, and then the whole rest of the chain has run
    // inside it. Callers therefore return straight after clientAclCheck and do not touch the
    // request again.
    aclNBCheckOnStack(&ch, &http->acl_checklist, done, http);
}

static void
clientAccessCheck(clientHttpRequest *http)
{
    clientAclCheck(http, Config.http_access, clientAccessCheckDone);
}

/* A denial of "http_access" or "http_access2": the page, 403, 407 or 401. */
static void
clientAccessDenied(clientHttpRequest *http, allow_t answer)
{
    // A login is asked for when the list demands one, and also when the rule that denied was
    // itself about the proxy user, because other credentials might then pass.
    const int require_auth = answer == ACCESS_AUTH_REQUIRED || aclIsProxyAuth(AclMatchedName);
    const int page_id = aclGetDenyInfoPage(&Config.deny_info, AclMatchedName, answer != ACCESS_AUTH_REQUIRED);
    http->log_type = LOG_TCP_DENIED;
    http->entry = clientCreateStoreEntry(http, http->request->method, null_request_flags);
    ErrorState *err;
    if (require_auth) {
        // An accelerator appears to the client as the origin server, so it asks with 401; a
        // forward proxy asks with 407. The page is built from orig_request, the request as it
        // stood before any rewriting.
        err = errorCon(ERR_CACHE_ACCESS_DENIED, http->flags.accel ? 401 : 407,
                       http->orig_request);
    } else {
        err = errorCon(ERR_ACCESS_DENIED, 403, http->orig_request);
    }
    if (page_id != ERR_NONE)
        err->page_id = page_id;
    err->src_addr = http->conn->peer.sin_addr;
    // Credentials kept on the connection come before those of the single request. The error record
    // gets a lock of its own, because it holds the pointer independently of both.
    auth_user_request_t *aur = http->conn->auth_user_request;
    if (aur == nullptr)
        aur = http->request->auth_user_request;
    if (aur) {
        err->auth_user_request = aur;
        authenticateAuthUserRequestLock(aur);
    }
    err->callback = nullptr;
    err->callback_data = nullptr;
    http->al.http.code = err->http_status;
    debug(33, 5) ("Access Denied: %s\n", http->uri ? http->uri : "<null>");
    debug(33, 5) ("AclMatchedName = %s\n", AclMatchedName ? AclMatchedName : "<null>");
    const char *msg = aur ? authenticateAuthUserRequestMessage(aur) : nullptr;
    debug(33, 5) ("Proxy Auth Message = %s\n", msg ? msg : "<null>");
    errorAppendEntry(http->entry, err);
}

static void
clientAccessCheckDone(allow_t answer, void *data)
{
    clientHttpRequest *http = cbdataCast(clientHttpRequest, data);
    debug(33, 2) ("The request %s %s is %s, because it matched '%s'\n", RequestMethodStr[http->request->method],
                  http->uri, answer == ACCESS_ALLOWED ? "ALLOWED" : "DENIED",
                  AclMatchedName ? AclMatchedName : "NO ACL's");
    // The check is over, so the request must not keep pointing to its checklist; the next step of
    // the chain may store another one in the same field.
    http->acl_checklist = nullptr;
    if (answer != ACCESS_ALLOWED) {
        clientAccessDenied(http, answer);
        return;
    }
    /* the URI as sent is mostly the canonical one already */
    const char *canonical = urlCanonical(http->request);
    if (http->uri == nullptr || strcmp(http->uri, canonical) != 0) {
        safe_free(http->uri);
        http->uri = xstrdup(canonical);
        // The new string comes from xstrdup, so it must not be freed by the size that was recorded
        // for the old one.
        http->uri_kept_size = 0;
    }
    // The state moves from NONE to PENDING here and to DONE in clientRedirectDone. The two asserts
    // together catch a request that would pass through the rewriter twice.
    tassert(http->redirect_state == REDIRECT_NONE);
    http->redirect_state = REDIRECT_PENDING;
    clientRedirectStart(http);
}

// Without a rewriter the chain still goes through clientRedirectDone with a null answer, since
// that is where the URL group is set and the request headers are interpreted.
static void
clientRedirectStart(clientHttpRequest *http)
{
    debug(33, 5) ("clientRedirectStart: '%s'\n", http->uri);
    if (Config.url_rewrite_program == nullptr) {
        clientRedirectDone(http, nullptr);
        return;
    }
    if (Config.url_rewrite_access) {
        clientAclCheck(http, Config.url_rewrite_access, clientRedirectAccessCheckDone);
        return;
    }
    redirectStart(http, clientRedirectDone, http);
}

// A denial here means that the URL is left as it is, not that the request is refused.
static void
clientRedirectAccessCheckDone(allow_t answer, void *data)
{
    clientHttpRequest *http = cbdataCast(clientHttpRequest, data);
    http->acl_checklist = nullptr;
    if (answer == ACCESS_ALLOWED)
        redirectStart(http, clientRedirectDone, http);
    else
        clientRedirectDone(http, nullptr);
}

/* The new request of a rewritten URL takes over what the old one carried. */
static void
clientRedirectAdopt(clientHttpRequest *http, request_t *new_request)
{
    request_t *old_request = http->request;
    safe_free(http->uri);
    http->uri = xstrdup(urlCanonical(new_request));
    http->uri_kept_size = 0;
    new_request->http_ver = old_request->http_ver;
    // The rewritten request starts from its URL alone, so it takes the client's header fields and,
    // below, the addresses and flags. The flags are copied whole before redirected is set; the
    // other order would wipe that mark.
    httpHeaderAppend(&new_request->header, &old_request->header);
    new_request->client_addr = old_request->client_addr;
    new_request->client_port = old_request->client_port;
    new_request->my_addr = old_request->my_addr;
    new_request->my_port = old_request->my_port;
    new_request->flags = old_request->flags;
    new_request->flags.redirected = 1;
    if (old_request->auth_user_request) {
        new_request->auth_user_request = old_request->auth_user_request;
        authenticateAuthUserRequestLock(new_request->auth_user_request);
    }
    // The body reader is moved, not copied. Two requests must not both own the one body that
    // arrives on the connection, and the old request is unlinked below.
    if (old_request->body_reader) {
        new_request->body_reader = old_request->body_reader;
        new_request->body_reader_data = old_request->body_reader_data;
        old_request->body_reader = nullptr;
        old_request->body_reader_data = nullptr;
    }
    new_request->content_length = old_request->content_length;
    stringClean(&new_request->extacl_log);
    new_request->extacl_log = stringDup(&old_request->extacl_log);
    if (old_request->extacl_user)
        new_request->extacl_user = xstrdup(old_request->extacl_user);
    if (old_request->extacl_passwd)
        new_request->extacl_passwd = xstrdup(old_request->extacl_passwd);
    // The new request needs its own lock on the connection record, since the old one lets go of
    // its reference separately.
    if (old_request->pinned_connection && new_request->pinned_connection == nullptr) {
        new_request->pinned_connection = old_request->pinned_connection;
        cbdataLock(new_request->pinned_connection);
    }
    // The old request is let go only after everything has been copied out of it.
    // http->orig_request holds a link of its own, so error pages can still use the original.
    requestUnlink(old_request);
    http->request = requestLink(new_request);
}

// Reads the rewriter's answer. In "!img!302:/new" the second '!' is at index 4, so the group is
// the 4 - 0 - 1 = 3 characters "img" and "302:/new" remains; strtol stops at the colon with 302
// and "/new" becomes the location. A plain URL that differs from the current one gives a new
// request, and null changes nothing.
static void
clientRedirectDone(void *data, char *result)
{
    clientHttpRequest *http = cbdataCast(clientHttpRequest, data);
    request_t *new_request = nullptr;
    debug(33, 5) ("clientRedirectDone: '%s' result=%s\n", http->uri, result ? result : "NULL");
    tassert(http->redirect_state == REDIRECT_PENDING);
    http->redirect_state = REDIRECT_DONE;
    // The group of the listening port is the default, and one named by the rewriter replaces it.
    const char *port_group = http->conn && http->conn->port ? http->conn->port->urlgroup : nullptr;
    std::string urlgroup = port_group ? port_group : "";
    if (result) {
        if (*result == '!') {
            char *t = strchr(result + 1, '!');
            if (t != nullptr) {
                urlgroup.assign(result + 1, (size_t)(t - result - 1));
                result = t + 1;
            } else {
                debug(33, 1) ("clientRedirectDone: bad input: %s\n", result);
            }
        }
        char *end = nullptr;
        const long status = strtol(result, &end, 10);
        // Only these four statuses are read as a redirect. The end test makes sure that digits
        // were found at all, and an answer that starts with another number is treated as a URL.
        if (end != result && (status == 301 || status == 302 || status == 303 || status == 307)) {
            char *t = strchr(result, ':');
            if (t != nullptr) {
                http->redirect.status = (int)status;
                safe_free(http->redirect.location);
                http->redirect.location = xstrdup(t + 1);
            } else {
                debug(33, 1) ("clientRedirectDone: bad input: %s\n", result);
            }
        } else if (strcmp(result, http->uri) != 0) {
            // When the answer cannot be parsed as a URL and null comes back, the request continues
            // with the URL it had.
            new_request = urlParse(http->request->method, result);
        }
    }
    if (new_request) {
        clientRedirectAdopt(http, new_request);
    } else if (http->request->flags.internal) {
        // An internal request that was not rewritten carries no group at all, whether the port or
        // the rewriter named one.
        urlgroup.clear();
    }
    safe_free(http->request->urlgroup);
    if (!urlgroup.empty())
        http->request->urlgroup = xstrdup(urlgroup.c_str());
    // The headers are interpreted only now, because the adopted request has copied flags and
    // appended headers but no parsed Cache-Control or Range of its own yet.
    clientInterpretRequestHeaders(http);
    if (http->conn && http->conn->fd >= 0)
        fd_note(http->conn->fd, http->uri);
    clientAccessCheck2(http);
}

// This second list sees the URL after rewriting. It is passed over when the rewriter chose a
// redirect, as clientProcessMiss then answers with the new location and fetches nothing.
static void
clientAccessCheck2(clientHttpRequest *http)
{
    if (Config.http_access2 && !http->redirect.status) {
        clientAclCheck(http, Config.http_access2, clientAccessCheckDone2);
        return;
    }
    clientCheckNoCache(http);
}

static void
clientAccessCheckDone2(allow_t answer, void *data)
{
    clientHttpRequest *http = cbdataCast(clientHttpRequest, data);
    debug(33, 2) ("The request %s %s is %s, because it matched '%s'\n", RequestMethodStr[http->request->method],
                  http->uri, answer == ACCESS_ALLOWED ? "ALLOWED" : "DENIED",
                  AclMatchedName ? AclMatchedName : "NO ACL's");
    http->acl_checklist = nullptr;
    if (answer == ACCESS_ALLOWED)
        clientCheckNoCache(http);
    else
        clientAccessDenied(http, answer);
}

// The cache list can take cachability away but cannot grant it: a request already classed as not
// cachable skips the list and goes on as denied. A denial here affects storing and lookup, not
// access.
static void
clientCheckNoCache(clientHttpRequest *http)
{
    if (Config.cache && http->request->flags.cachable) {
        clientAclCheck(http, Config.cache, clientCheckNoCacheDone);
        return;
    }
    clientCheckNoCacheDone(http->request->flags.cachable ? ACCESS_ALLOWED : ACCESS_DENIED, http);
}

static void
clientCheckNoCacheDone(allow_t answer, void *data)
{
    clientHttpRequest *http = cbdataCast(clientHttpRequest, data);
    http->request->flags.cachable = answer == ACCESS_ALLOWED ? 1 : 0;
    http->acl_checklist = nullptr;
    clientProcessRequest(http);
}

/* ---------------------------------------------------------------------- */
/* Hit and miss dispatch */

int
checkNegativeHit(StoreEntry *e)
{
    // A remembered failure is served only while it is flagged, not yet expired and completely
    // stored. An expiry time equal to the present one counts as expired.
    if (!EBIT_TEST(e->flags, ENTRY_NEGCACHED))
        return 0;
    if (e->expires <= tenvo_curtime)
        return 0;
    if (e->store_status != STORE_OK)
        return 0;
    return 1;
}

// Keeps a request for a far range from waiting behind a slow fetch that it has found. If 10000
// bytes have arrived and the range starts at 50000, then 10000 < 50000 gives 1 and the request
// fetches for itself; a range from 8000 is already covered and gives 0. Entries no longer pending
// are not concerned.
int
clientCheckRangeForceMiss(StoreEntry *entry, HttpHdrRange *range)
{
    if (!httpHdrRangeOffsetLimit(range))
        return 0;
    if (entry->store_status != STORE_PENDING || entry->mem_obj == nullptr)
        return 0;
    return entry->mem_obj->inmem_hi < httpHdrRangeFirstOffset(range);
}

// Two things decide: whether the stored reply has a Vary header, and whether the entry carries the
// mark of a variant. Both together mean a variant object. A Vary header without a mark means the
// object from which the variant has to be looked up, and that lookup uses the mark which
// httpMakeVaryMark makes for this request.
int
varyEvaluateMatch(StoreEntry *entry, request_t *request)
{
    const char *vary = request->vary_headers;
    HttpReply *reply = entry->mem_obj ? entry->mem_obj->reply : nullptr;
    const int has_vary = reply && httpHeaderHas(&reply->header, HDR_VARY);
    if (has_vary && entry->mem_obj->vary_headers) {
        if (vary == nullptr) {
            vary = httpMakeVaryMark(request, reply);
            if (vary == nullptr)
                return 4;
        }
        // An entry flagged ENTRY_REKEY was published by clientProcessMiss before its reply was
        // known. Its key said nothing about Vary then, so the match is not taken as final and the
        // request starts over.
        return request->flags.rekey_hit ? 3 : 1;
    }
    // The request already has a mark, so this is its second lookup, yet the entry is no variant.
    // Looking again could go round for ever, so the mark is dropped and the entry is treated as a
    // miss.
    if (vary) {
        debug(33, 1) ("varyEvaluateMatch: Oops. Not a Vary object on second attempt, '%s' '%s'\n",
                      storeUrl(entry), vary);
        safe_free(request->vary_headers);
        return 4;
    }
    if (!has_vary)
        return 0;
    vary = httpMakeVaryMark(request, reply);
    return vary == nullptr ? 4 : 2;
}

/* Gives up the found entry this request was reading. */
static void
clientDropEntry(clientHttpRequest *http)
{
    if (http->entry == nullptr)
        return;
    // The reader is removed while the lock still keeps the entry alive. Both fields are then null,
    // which makes a second call harmless.
    if (http->sc)
        storeClientUnregister(http->sc, http->entry, http);
    http->sc = nullptr;
    storeUnlockObject(http->entry);
    http->entry = nullptr;
}

/* Starts reading a found entry; its first data goes to clientCacheHit. */
static void
clientReadFoundEntry(clientHttpRequest *http)
{
    StoreEntry *e = http->entry;
    // The lookup hands over an entry without a lock for this request; this is the one that
    // clientDropEntry later releases. Until this line, clearing http->entry is enough to give an
    // entry up.
    storeLockObject(e);
    // A request that joins a running fetch takes over that fetch's hierarchy data, as it starts
    // none of its own.
    if (e->store_status == STORE_PENDING && e->mem_obj && e->mem_obj->request)
        http->request->hier = e->mem_obj->request->hier;
    if (e->mem_obj == nullptr)
        storeCreateMemObject(e, http->uri, http->log_uri);
    e->mem_obj->method = http->request->method;
    // The reader has to be registered before the buffer is chosen, because clientFirstCopyBuffer
    // looks at http->sc.
    http->sc = storeClientRegister(e, http);
    /* Delay pools: the reader joins the client's bucket here once they exist. */
    size_t size = 0;
    char *buf = clientFirstCopyBuffer(http, &size);
    storeClientCopy(http->sc, e, 0, 0, size, buf, clientCacheHit, http);
}

// Finds the entry and decides whether it can be tried, returning the log tag. http->entry stays
// set for LOG_TCP_HIT and is null for every other tag, and clientProcessRequest relies on that to
// choose between hit and miss. A hit here is provisional: freshness, Vary and the conditions are
// judged in clientCacheHit once the headers have been read.
static log_type
clientProcessRequest2(clientHttpRequest *http)
{
    request_t *r = http->request;
    StoreEntry *e = nullptr;
    if (r->flags.cachable || r->flags.internal)
        e = http->entry = storeGetPublicByRequest(r);
    else
        http->entry = nullptr;
    // A client that insists on a fresh copy should not be answered from a remembered failure of
    // the name lookup either.
    if (r->flags.nocache || r->flags.nocache_as_ims)
        ipcacheInvalidateNegative(r->host);
    if (e == nullptr) {
        debug(33, 3) ("clientProcessRequest2: storeGet() MISS\n");
        // The variant was looked up and is not in the store. On the first miss the known tags
        // become candidates, and clientProcessMiss asks the origin about them. If they were set
        // already, or etag_tried shows that the question was put before, the request goes on as a
        // plain miss.
        if (r->vary) {
            if (r->etag_tried) {
                debug(33, 2) ("clientProcessRequest2: ETag loop\n");
            } else if (r->etags) {
                debug(33, 2) ("clientProcessRequest2: ETag miss\n");
                r->etags = nullptr;
            } else if (r->vary->etags.count > 0) {
                r->etags = &r->vary->etags;
            }
        }
        return LOG_TCP_MISS;
    }
    /*
     * An entry that may not go to a new client (aborted, marked for release)
     * is never served, not even offline: it would be a broken object.
     */
    if (!storeEntryValidToSend(e)) {
        debug(33, 3) ("clientProcessRequest2: !storeEntryValidToSend MISS\n");
        http->entry = nullptr;
        return LOG_TCP_MISS;
    }
    if (Config.offline_mode) {
        debug(33, 3) ("clientProcessRequest2: offline HIT\n");
        return LOG_TCP_HIT;
    }
    // The rewriter asked for a redirect, which is written by clientProcessMiss, so a stored object
    // must not get in the way.
    if (http->redirect.status) {
        http->entry = nullptr;
        return LOG_TCP_MISS;
    }
    if (EBIT_TEST(e->flags, ENTRY_REKEY))
        r->flags.rekey_hit = 1;
    // Special entries are served before the no-cache and range tests, so a reload does not turn
    // them into a miss.
    if (EBIT_TEST(e->flags, ENTRY_SPECIAL)) {
        debug(33, 3) ("clientProcessRequest2: ENTRY_SPECIAL HIT\n");
        return LOG_TCP_HIT;
    }
    if (r->flags.nocache) {
        debug(33, 3) ("clientProcessRequest2: no-cache REFRESH MISS\n");
        http->entry = nullptr;
        return LOG_TCP_CLIENT_REFRESH_MISS;
    }
    if (r->range) {
        if (httpHdrRangeWillBeComplex(r->range)) {
            debug(33, 3) ("clientProcessRequest2: complex range MISS\n");
            http->entry = nullptr;
            return LOG_TCP_MISS;
        }
        if (clientCheckRangeForceMiss(e, r->range)) {
            debug(33, 3) ("clientProcessRequest2: forcing miss due to range_offset_limit\n");
            http->entry = nullptr;
            return LOG_TCP_MISS;
        }
    }
    debug(33, 3) ("clientProcessRequest2: default HIT\n");
    return LOG_TCP_HIT;
}

/* TRACE with Max-Forwards 0: the request itself, as text, is the answer. */
static void
clientTraceReply(clientHttpRequest *http)
{
    request_t *r = http->request;
    http->log_type = LOG_TCP_HIT;
    StoreEntry *e = http->entry = clientCreateStoreEntry(http, r->method, null_request_flags);
    // The answer repeats one client's request, so the entry is marked for release and is not kept
    // for others.
    storeReleaseRequest(e);
    storeBuffer(e);
    HttpReply *rep = httpReplyCreate();
    const HttpVersion v10 = {1, 0};
    // The announced length is that of the request text which httpRequestSwapOut writes after the
    // header; the two have to agree. Buffering holds the pieces together until the flush.
    httpReplySetHeaders(rep, v10, 200, nullptr, "text/plain", httpRequestPrefixLen(r), -1, tenvo_curtime);
    httpReplySwapOut(rep, e);
    httpRequestSwapOut(r, e);
    storeBufferFlush(e);
    storeComplete(e);
}

// Entry point both for a new request and for each restart after a Vary or ETag step. rekey_hit is
// cleared first because it describes the entry of one lookup and must not carry over to the next.
void
clientProcessRequest(clientHttpRequest *http)
{
    request_t *r = http->request;
    debug(33, 4) ("clientProcessRequest: %s '%s'\n", RequestMethodStr[r->method], http->uri);
    r->flags.rekey_hit = 0;
    // A tunnel uses no store entry. It gets pointers into the request record for the byte count
    // and the status, so the record must outlive it.
    if (r->method == METHOD_CONNECT && !http->redirect.status) {
        http->log_type = LOG_TCP_MISS;
        sslStart(http, &http->out.size, &http->al.http.code);
        return;
    }
    if (r->method == METHOD_PURGE) {
        clientPurgeRequest(http);
        return;
    }
    // A TRACE that may still be forwarded goes on as a miss without a lookup; at Max-Forwards 0
    // this cache is the final recipient and answers itself.
    if (r->method == METHOD_TRACE) {
        if (r->max_forwards == 0) {
            clientTraceReply(http);
            return;
        }
        http->log_type = LOG_TCP_MISS;
        http->entry = nullptr;
    } else {
        http->log_type = clientProcessRequest2(http);
    }
    debug(33, 4) ("clientProcessRequest: %s for '%s'\n", log_tags[http->log_type], http->uri);
    // A restart may follow a partial read. Reading begins at 0 again, and clientProcessMiss
    // asserts this.
    http->out.offset = 0;
    if (http->entry == nullptr) {
        clientProcessMiss(http);
        return;
    }
    clientReadFoundEntry(http);
}

/* The candidate reply's ETag is one of the If-Match list. */
static int
clientIfMatchHolds(request_t *r, HttpReply *rep)
{
    // A reply without an ETag fails the condition even for "*", and the caller then leaves the
    // decision to the origin.
    const char *etag = httpHeaderGetStr(&rep->header, HDR_ETAG);
    if (etag == nullptr)
        return 0;
    String list = httpHeaderGetList(&r->header, HDR_IF_MATCH);
    const int ok = strListIsMember(&list, etag, ',') || strListIsMember(&list, "*", ',');
    stringClean(&list);
    return ok;
}

/* Answers an unmodified hit with the cached reply's 304 in an entry of its own. */
static void
clientAnswerNotModified(clientHttpRequest *http)
{
    StoreEntry *e = http->entry;
    // The timestamp and the packed 304 are taken before clientDropEntry, which may release the
    // last hold on the stored reply. The new entry then carries the stored object's timestamp, not
    // the time of this answer.
    const time_t timestamp = e->timestamp;
    MemBuf mb = httpPacked304Reply(e->mem_obj->reply);
    http->log_type = LOG_TCP_IMS_HIT;
    clientDropEntry(http);
    e = http->entry = clientCreateStoreEntry(http, http->request->method, null_request_flags);
    e->timestamp = timestamp;
    httpReplyParse(e->mem_obj->reply, mb.buf, mb.size);
    storeAppend(e, mb.buf, (int)mb.size);
    memBufClean(&mb);
    storeComplete(e);
}

// Judges a found entry once its first bytes are here: readable headers, the right variant,
// freshness, then the client's conditions. Every branch either hands the request on (miss,
// revalidation, restart, delivery) and returns, or lets it fall to the next test. What passes all
// of them is sent from buf at the end.
static void
clientCacheHit(void *data, char *buf, ssize_t size)
{
    (void)buf;
    clientHttpRequest *http = cbdataCast(clientHttpRequest, data);
    StoreEntry *e = http->entry;
    request_t *r = http->request;
    http->flags.hit = 0;
    if (e == nullptr) {
        debug(33, 3) ("clientCacheHit: request aborted\n");
        return;
    }
    if (size <= 0) {
        debug(33, 3) ("clientCacheHit: swapin failure for %s\n", http->uri);
        http->log_type = LOG_TCP_SWAPFAIL_MISS;
        clientDropEntry(http);
        clientProcessMiss(http);
        return;
    }
    MemObject *mem = e->mem_obj;
    if (mem->reply == nullptr || mem->reply->sline.status == 0) {
        // More data can help only while the entry is still being filled and the buffer was not
        // full. Otherwise the headers will not become readable, and the object is fetched anew.
        if (e->mem_status == IN_MEMORY || e->store_status == STORE_OK || size >= CLIENT_SOCK_SZ) {
            clientProcessMiss(http);
            return;
        }
        debug(33, 3) ("clientCacheHit: waiting for HTTP reply headers\n");
        storeClientCopy(http->sc, e, http->out.offset + size, http->out.offset, CLIENT_SOCK_SZ, http->buf,
                        clientCacheHit, http);
        return;
    }
    // Holds because clientReadFoundEntry is reached either with a hit from clientProcessRequest2
    // or from clientPurgeRequest, which sets the same tag.
    tassert(http->log_type == LOG_TCP_HIT);
    switch (varyEvaluateMatch(e, r)) {
    case 1:
        debug(33, 2) ("clientProcessHit: Vary MATCH!\n");
        break;
    case 2: {
        // The header size is saved and the reader removed first, but the lock is kept until
        // storeLocateVary has been given e. http->entry is already null by then, since
        // clientProcessVary restarts the request and sets a new one.
        const int64_t hdr_sz = mem->reply->hdr_sz;
        storeClientUnregister(http->sc, e, http);
        http->sc = nullptr;
        http->entry = nullptr;
        storeLocateVary(e, hdr_sz, r->vary_headers, r->vary_encoding, clientProcessVary, http);
        storeUnlockObject(e);
        debug(33, 2) ("clientProcessHit: Vary detected!\n");
        return;
    }
    // The marks are freed so that the new lookup starts from the plain request again.
    case 3:
        clientDropEntry(http);
        safe_free(r->vary_headers);
        safe_free(r->vary_hdr);
        clientProcessRequest(http);
        return;
    case 4:
        debug(33, 1) ("clientProcessHit: Vary object loop!\n");
        clientProcessMiss(http);
        return;
    default:
        break;
    }
    // A purge reads the entry only to learn whether Vary variants are involved. Now that this is
    // settled, the second call of clientPurgeRequest does the releasing.
    if (r->method == METHOD_PURGE) {
        clientDropEntry(http);
        clientPurgeRequest(http);
        return;
    }
    /*
     * A fetch this request joined may turn out private to the client that
     * started it (or be marked for release): its reply is not for others,
     * so this request fetches its own.
     */
    if (e->store_status == STORE_PENDING && !EBIT_TEST(e->flags, ENTRY_SPECIAL) &&
        (EBIT_TEST(e->flags, KEY_PRIVATE) || EBIT_TEST(e->flags, RELEASE_REQUEST))) {
        debug(33, 3) ("clientCacheHit: joined fetch became private, fetching anew\n");
        http->log_type = LOG_TCP_MISS;
        clientProcessMiss(http);
        return;
    }
    // Set from here on; clientProcessMiss clears it again if one of the later tests turns the hit
    // down.
    http->flags.hit = 1;
    if (EBIT_TEST(e->flags, ENTRY_NEGCACHED)) {
        if (checkNegativeHit(e) && !r->flags.nocache_as_ims) {
            http->log_type = LOG_TCP_NEGATIVE_HIT;
            clientSendMoreHeaderData(http, buf, size);
        } else {
            http->log_type = LOG_TCP_MISS;
            clientProcessMiss(http);
        }
        return;
    }
    // Shortly after a revalidation has begun, other requests may get the stale copy without
    // waiting. With progress_time 1000 and refresh_stale_hit 10, a request at 1009 is inside the
    // window (1010 > 1009) and one at 1010 is not.
    int stale_window = 0;
    if (Config.refresh_stale_hit > 0 && mem->progress_time != 0 &&
        mem->progress_time + Config.refresh_stale_hit > tenvo_curtime && refreshCheckHTTPStale(e, r) == 0) {
        debug(33, 2) ("clientProcessHit: refresh_stale HIT\n");
        stale_window = 1;
    }
    if (!stale_window) {
        // The stored copy does not have the version the client named, but the origin may, so the
        // request is forwarded and not refused here.
        if (httpHeaderHas(&r->header, HDR_IF_MATCH) && !clientIfMatchHolds(r, mem->reply)) {
            http->log_type = LOG_TCP_MISS;
            clientProcessMiss(http);
            return;
        }
        if (!Config.offline_mode && refreshCheckHTTP(e, r) && !r->flags.internal) {
            debug(33, 5) ("clientCacheHit: in refreshCheck() block\n");
            // Besides marking the request, this keeps clientProcessMiss from collapsing it into a
            // shared fetch. Only HTTP objects take the revalidation path; a stale object of
            // another protocol is fetched whole.
            r->flags.need_validation = 1;
            if (r->flags.nocache) {
                http->log_type = LOG_TCP_CLIENT_REFRESH_MISS;
                clientProcessMiss(http);
            } else if (r->protocol == PROTO_HTTP) {
                http->log_type = LOG_TCP_REFRESH_MISS;
                clientProcessExpired(http);
            } else {
                http->log_type = LOG_TCP_MISS;
                clientProcessMiss(http);
            }
            return;
        }
    }
    int not_modified = 0;
    if (httpHeaderHas(&r->header, HDR_IF_NONE_MATCH)) {
        // Only a stored 200 is compared with the client's tag or date. For any other status, and
        // for a reply without an ETag, the origin has to judge the condition.
        if (mem->reply->sline.status != 200) {
            debug(33, 4) ("clientCacheHit: Reply code %d != 200\n", (int)mem->reply->sline.status);
            http->log_type = LOG_TCP_MISS;
            clientProcessMiss(http);
            return;
        }
        const char *etag = httpHeaderGetStr(&mem->reply->header, HDR_ETAG);
        if (etag == nullptr) {
            http->log_type = LOG_TCP_MISS;
            clientProcessMiss(http);
            return;
        }
        String list = httpHeaderGetList(&r->header, HDR_IF_NONE_MATCH);
        if (strListIsMember(&list, etag, ',')) {
            http->log_type = LOG_TCP_IMS_HIT;
            not_modified = 1;
        }
        stringClean(&list);
    }
    if (!not_modified && r->flags.ims) {
        if (mem->reply->sline.status != 200) {
            debug(33, 4) ("clientCacheHit: Reply code %d != 200\n", (int)mem->reply->sline.status);
            http->log_type = LOG_TCP_MISS;
            clientProcessMiss(http);
            return;
        }
        // The object is newer than the client's copy, so the whole stored reply goes out and not a
        // 304.
        if (modifiedSince(e, r)) {
            http->log_type = LOG_TCP_IMS_HIT;
            clientSendMoreHeaderData(http, buf, size);
            return;
        }
        not_modified = 1;
    }
    if (not_modified) {
        clientAnswerNotModified(http);
        return;
    }
    // Refines the log tag for a plain hit. A request that joined a fetch still in progress is
    // logged as a miss, since the data comes from the network; memory is tested before offline
    // mode, so an object in memory is a memory hit in both modes.
    if (e->store_status == STORE_PENDING)
        http->log_type = LOG_TCP_MISS;
    else if (e->mem_status == IN_MEMORY)
        http->log_type = LOG_TCP_MEM_HIT;
    else if (Config.offline_mode)
        http->log_type = LOG_TCP_OFFLINE_HIT;
    clientSendMoreHeaderData(http, buf, size);
}

// Takes over the result of the variant lookup and restarts the request. The result stays in
// r->vary until storeLocateVaryDone releases it, and on a miss clientProcessRequest2 takes the
// candidate tags from it.
static void
clientProcessVary(VaryData *result, void *data)
{
    clientHttpRequest *http = cbdataCast(clientHttpRequest, data);
    request_t *r = http->request;
    if (result && result->key) {
        debug(33, 2) ("clientProcessVary: HIT key=%s etag=%s\n", result->key, result->etag ? result->etag : "NONE");
    } else {
        debug(33, 2) ("clientProcessVary MISS\n");
        if (result)
            for (int i = 0; i < result->etags.count; i++)
                debug(33, 3) ("ETag: %s\n", static_cast<const char *>(result->etags.items[i]));
    }
    if (r->vary) {
        // If the candidate list lies inside the result about to be released, the pointer to it has
        // to go first.
        if (r->etags == &r->vary->etags)
            r->etags = nullptr;
        storeLocateVaryDone(r->vary);
    }
    r->vary = result;
    clientProcessRequest(http);
}

/* A page for this request, written into a fresh entry of its own. */
static void
clientAnswerError(clientHttpRequest *http, err_type type, HttpStatus status, log_type tag)
{
    // The page speaks of the request as the client sent it, before any rewriting.
    ErrorState *err = errorCon(type, status, http->orig_request);
    err->src_addr = http->conn->peer.sin_addr;
    http->al.http.code = status;
    http->log_type = tag;
    http->entry = clientCreateStoreEntry(http, http->request->method, null_request_flags);
    errorAppendEntry(http->entry, err);
}

// The client allowed an answer from the cache alone, so it gets a 504 and no fetch is started. The
// log tag stays the one the caller had set, which tells why the cache could not answer.
static void
clientProcessOnlyIfCachedMiss(clientHttpRequest *http)
{
    http->flags.hit = 0;
    debug(33, 4) ("clientProcessOnlyIfCachedMiss: '%s %s'\n", RequestMethodStr[http->request->method], http->uri);
    clientDropEntry(http);
    clientAnswerError(http, ERR_ONLY_IF_CACHED_MISS, 504, http->log_type);
}

// The common end of every path that cannot use a stored object. The found entry is given up first,
// then come the answers made here (purge, only-if-cached, loop, redirect), and only after these is
// the origin contacted, with the ETag question or a full fetch.
void
clientProcessMiss(clientHttpRequest *http)
{
    request_t *r = http->request;
    debug(33, 4) ("clientProcessMiss: '%s %s'\n", RequestMethodStr[r->method], http->uri);
    http->flags.hit = 0;
    if (http->entry) {
        StoreEntry *e = http->entry;
        if (EBIT_TEST(e->flags, ENTRY_SPECIAL)) {
            debug(33, 0) ("clientProcessMiss: miss on a special object (%s).\n", http->uri);
            debug(33, 0) ("\tlog_type = %s\n", log_tags[http->log_type]);
            storeEntryDump(e, 1);
        }
        // Records on the old object that a replacement is under way, which opens the
        // refresh_stale_hit window for other requests that find it.
        if (e->mem_obj)
            e->mem_obj->progress_time = tenvo_curtime;
        clientDropEntry(http);
    }
    if (r->method == METHOD_PURGE) {
        clientPurgeRequest(http);
        return;
    }
    if (clientOnlyIfCached(http)) {
        clientProcessOnlyIfCachedMiss(http);
        return;
    }
    // An accelerator or interceptor would probably send a looping request back to itself, so it is
    // refused. In other cases it goes on, but not through neighbours.
    if (r->flags.loop_detected && (http->flags.accel || http->flags.transparent)) {
        clientAnswerError(http, ERR_ACCESS_DENIED, 403, LOG_TCP_DENIED);
        return;
    }
    tassert(http->out.offset == 0);
    // The redirect is made for this client, so its entry is marked for release and the reply is
    // complete as soon as its header is written.
    if (http->redirect.status) {
        StoreEntry *e = http->entry = clientCreateStoreEntry(http, r->method, r->flags);
        storeReleaseRequest(e);
        HttpReply *rep = httpReplyCreate();
        httpRedirectReply(rep, http->redirect.status, http->redirect.location);
        httpReplySwapOut(rep, e);
        storeComplete(e);
        return;
    }
    if (r->etags) {
        clientProcessETag(http);
        return;
    }
    /*
     * HEAD is never collapsed: the joined fetch would be a GET, and every
     * reader would take its reply decisions for a GET.
     */
    const int collapse = Config.collapsed_forwarding && r->flags.cachable && !r->flags.need_validation &&
                         r->method == METHOD_GET;
    StoreEntry *e = http->entry = clientCreateStoreEntry(http, r->method, r->flags);
    // Publishes the entry before the fetch has begun, so that later requests join it. The variant
    // marks and the request are put into the memory object before storeSetPublicKey, because
    // others can find the entry from then on. ENTRY_REKEY tells them that the key was given before
    // the reply was known.
    if (collapse && e->mem_obj) {
        MemObject *mem = e->mem_obj;
        mem->progress_time = tenvo_curtime;
        safe_free(mem->vary_headers);
        if (r->vary_headers)
            mem->vary_headers = xstrdup(r->vary_headers);
        safe_free(mem->vary_encoding);
        if (strBuf(r->vary_encoding))
            mem->vary_encoding = xstrdup(strBuf(r->vary_encoding));
        if (mem->request == nullptr)
            mem->request = requestLink(r);
        EBIT_SET(e->flags, ENTRY_REKEY);
        storeSetPublicKey(e);
    }
    fwdStart(http->conn->fd, e, r);
}

/* An answer of status and no body, written into a fresh entry. */
static void
clientPurgeAnswer(clientHttpRequest *http, HttpStatus status)
{
    // The answer has no body and a Content-Length of 0, so the entry is complete after the header.
    // The status is the whole message: 200 when something was released, 404 when not.
    StoreEntry *e = http->entry = clientCreateStoreEntry(http, http->request->method, null_request_flags);
    HttpReply *rep = httpReplyCreate();
    const HttpVersion v10 = {1, 0};
    httpReplySetHeaders(rep, v10, status, nullptr, nullptr, 0, -1, -1);
    httpReplySwapOut(rep, e);
    storeComplete(e);
}

/* Releases the public entry of url and method; 1 when there was one. */
static int
clientPurgeRelease(const char *what, const char *url, StoreEntry *e)
{
    // A null entry means that nothing was stored under that method. The url serves only the log
    // line; the entry to release is e.
    if (e == nullptr)
        return 0;
    debug(33, 4) ("clientPurgeRequest: %s '%s'\n", what, url);
    storeRelease(e);
    return 1;
}

// Works in two passes, told apart by flags.purging. The first finds an entry and reads it through
// clientCacheHit, so that a Vary object leads to the variant this request would get. The second,
// reached from there, from clientProcessMiss or directly when nothing was found, releases the
// entries and answers.
static void
clientPurgeRequest(clientHttpRequest *http)
{
    request_t *r = http->request;
    debug(33, 3) ("Config2.onoff.enable_purge = %d\n", Config2.onoff.enable_purge);
    if (!Config2.onoff.enable_purge) {
        clientAnswerError(http, ERR_ACCESS_DENIED, 403, LOG_TCP_DENIED);
        return;
    }
    ipcacheInvalidate(r->host);
    if (!http->flags.purging) {
        http->flags.purging = 1;
        StoreEntry *e = storeGetPublicByRequestMethod(r, METHOD_GET);
        if (e == nullptr)
            e = storeGetPublicByRequestMethod(r, METHOD_HEAD);
        // Special entries belong to the cache itself and are refused with a 403 before anything is
        // released.
        if (e && EBIT_TEST(e->flags, ENTRY_SPECIAL)) {
            ErrorState *err = errorCon(ERR_ACCESS_DENIED, 403, r);
            err->src_addr = http->conn->peer.sin_addr;
            http->al.http.code = 403;
            http->log_type = LOG_TCP_DENIED;
            http->entry = clientCreateStoreEntry(http, r->method, null_request_flags);
            errorAppendEntry(http->entry, err);
            return;
        }
        if (e) {
            // clientCacheHit asserts this tag, so it has to be set before the read starts.
            http->log_type = LOG_TCP_HIT;
            http->entry = e;
            clientReadFoundEntry(http);
            return;
        }
    }
    http->log_type = LOG_TCP_MISS;
    HttpStatus status = 404;
    const char *url = urlCanonical(r);
    // GET and HEAD objects are stored apart, so both are tried, and one success is enough for a
    // 200. The lookups are made again here, since the entry read in the first pass has been given
    // up.
    if (clientPurgeRelease("GET", url, storeGetPublicByRequestMethod(r, METHOD_GET)))
        status = 200;
    if (clientPurgeRelease("HEAD", url, storeGetPublicByRequestMethod(r, METHOD_HEAD)))
        status = 200;
    // When the request's mark contains no '=', the entries under the plain URL are released too.
    // These lookups go by URL and method alone, without the variant of the request.
    if (r->vary_headers && strchr(r->vary_headers, '=') == nullptr) {
        if (clientPurgeRelease("Vary GET", url, storeGetPublic(url, METHOD_GET)))
            status = 200;
        if (clientPurgeRelease("Vary HEAD", url, storeGetPublic(url, METHOD_HEAD)))
            status = 200;
    }
    http->al.http.code = status;
    clientPurgeAnswer(http, status);
}
