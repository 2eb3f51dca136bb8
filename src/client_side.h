/*
 * The client side: client connections and their listening sockets, the
 * requests read from them, their bodies, and the road a reply takes back
 * to the client.  The listening descriptors themselves, HttpSockets and
 * NHttpSockets, are process-wide records in globals.h, so that the select
 * loop and the fatal paths can reach them.
 *
 * client_side.cc holds the connections (accept, TLS, timeouts, pinning),
 * request bodies and reply delivery; client_side_request.cc reads and
 * parses requests.
 */
#ifndef TENVO_CLIENT_SIDE_H
#define TENVO_CLIENT_SIDE_H

#include <netinet/in.h>
#include <sys/time.h>
#include <sys/types.h>

#include <cstdint>

#include "HttpHdrRange.h"
#include "HttpStatusLine.h"
#include "String.h"
#include "access_log.h"
#include "acl.h"
#include "authenticate.h"
#include "errorpage.h"
#include "list.h"
#include "HttpRequest.h"
#include "url.h"

struct HttpReply;
struct MemBuf;
struct StoreEntry;
struct aclCheck_t;
struct auth_user_request_t;
struct http_port_list;
struct peer;
struct request_t;
struct store_client;

/* Size of a request's copy buffer: no store callback delivers more. */
#define CLIENT_SOCK_SZ 4096
/* Largest block a body copy after the first asks for (and a disk hit's
 * first, with CLIENT_HDR_ROOM): a memory hit of up to this size leaves in
 * two writes, not one per CLIENT_SOCK_SZ. */
#define CLIENT_BODY_COPY_SZ (64 * 1024)
/* Bytes kept free in front of a disk hit's first block in body_buf, where
 * the reply header built for the client goes (with those of the stored one). */
#define CLIENT_HDR_ROOM 1024

/* One accepted client connection; callback data, freed by connStateFree. */
struct ConnStateData {
    int fd;
    struct {
        char *buf;                  /* NUL-terminated at offset */
        size_t offset;
        size_t size;
    } in;
    struct {
        int64_t size_left;          /* body bytes still expected */
        request_t *request;         /* linked while a read waits */
        char *buf;                  /* null: discard */
        size_t bufsize;
        BodyReadCallback *callback; /* null: no read waits */
        void *cbdata;               /* locked while registered */
    } body;
    auth_type_t auth_type;
    auth_user_request_t *auth_user_request;
    dlink_list reqs;                /* clientHttpRequest, oldest first */
    struct sockaddr_in peer;
    struct sockaddr_in me;
    struct in_addr log_addr;        /* peer with client_netmask applied */
    char rfc931[64];
    int nrequests;
    struct {
        int n;
        time_t until;
    } defer;
    http_port_list *port;           /* locked */
    int transparent;
    struct {
        int fd;                     /* -1 when none */
        char *host;                 /* owned */
        unsigned short port;
        int pinned;
        int auth;
        struct peer *peer;               /* locked; null for an origin server */
    } pinning;
};

/* Multipart range state of a request being sent. */
struct HttpHdrRangeIter {
    HttpHdrRangePos pos;
    const HttpHdrRangeSpec *spec;   /* borrowed */
    int64_t debt_size;
    int64_t prefix_size;
    String boundary;
};

enum redirect_state_t {
    REDIRECT_NONE,
    REDIRECT_PENDING,
    REDIRECT_DONE
};

/* One request in progress; callback data, freed by httpRequestFree. */
struct clientHttpRequest {
    ConnStateData *conn;
    dlink_node node;                /* in conn->reqs */
    request_t *request;             /* linked */
    request_t *orig_request;        /* linked */
    store_client *sc;
    store_client *old_sc;
    char *uri;                      /* owned */
    char *log_uri;                  /* owned, cut at 4096 characters */
    /* what xmallocKept was asked for when uri / log_uri were made that way,
     * so that they are freed without asking the allocator; 0 otherwise */
    size_t uri_kept_size;
    size_t log_uri_kept_size;
    struct {
        int64_t offset;             /* store offset of the next byte to read */
        uint64_t size;              /* bytes written to the client */
    } out;
    HttpReply *reply;
    HttpHdrRangeIter range_iter;
    size_t req_sz;
    StoreEntry *entry;
    StoreEntry *old_entry;
    enum log_type log_type;
    struct timeval start;
    HttpVersion http_ver;
    redirect_state_t redirect_state;
    aclCheck_t *acl_checklist;
    AccessLogRecord al;
    struct {
        unsigned int accel : 1;
        unsigned int transparent : 1;
        unsigned int internal : 1;
        unsigned int done_copying : 1;
        unsigned int hit : 1;
        unsigned int purging : 1;
    } flags;
    struct {
        int status;
        char *location;             /* owned */
    } redirect;
    dlink_node active;              /* in ClientActiveRequests */
    int64_t maxBodySize;
    /* Body copies larger than buf; owned, freed with the record's memory
     * (a copy in progress may still fill it after httpRequestFree). */
    char *body_buf;
    size_t body_buf_size;
    char buf[CLIENT_SOCK_SZ];
};

/* Every request in progress, the most recently served first. */
extern dlink_list ClientActiveRequests;
/* Share of forwarded requests that failed, as bad per good over a window of 100. */
extern double request_failure_ratio;
/* While this lies in the future ICP answers every query that is not a hit with a no-fetch miss. */
extern time_t hit_only_mode_until;

/* Listening sockets (client_side.cc). */
void clientOpenListenSockets(void);
void clientHttpConnectionsClose(void);

/* Defer check of the listening sockets: 1 while descriptors run short. */
int httpAcceptDefer(int fd, void *data);

/* Connections (client_side.cc). */
void connStateFree(int fd, void *data);
/* Frees what a request record owns beyond its own memory, when that goes. */
void clientHttpRequestRelease(void *data);
void clientLifetimeTimeout(int fd, void *data);
void requestTimeout(int fd, void *data);
/*
 * The destination that the client of an intercepted connection addressed:
 * netfilter's original destination when the connection was redirected,
 * else the local address.  Leaves it in conn->me; 0 when it is known.
 */
int clientNatLookup(ConnStateData *conn);
/* Ident callback: the user name, or null when the lookup gave none. */
void clientIdentDone(const char *ident, void *data);
void clientPinConnection(ConnStateData *conn, int fd, const request_t *request, struct peer *p, int auth);
void clientPinnedConnectionClosed(int fd, void *data);
int clientGetPinnedInfo(const ConnStateData *conn, const request_t *request, peer **p);
int clientGetPinnedConnection(ConnStateData *conn, const request_t *request, const peer *p, int *auth);

/* Reading and parsing (client_side_request.cc). */
void clientReadRequest(int fd, void *data);
int clientReadDefer(int fd, void *data);
clientHttpRequest *parseHttpRequest(ConnStateData *conn, RequestMethod *method_p, int *status,
                                    char **prefix_p, size_t *req_line_sz_p);
clientHttpRequest *parseHttpRequestAbort(ConnStateData *conn, const char *uri);
/* Where a request that parsed cleanly goes next: the admission chain. */
void clientCheckFollowXForwardedFor(clientHttpRequest *http);
/*
 * Request text for the cache log or an error page: the values of the
 * Authorization, Proxy-Authorization and Cookie headers are masked, or with
 * leave_out their lines (folded ones included) are left out.  Stops at a
 * NUL; the result is owned by the caller.
 */
char *clientRequestTextMasked(const char *text, size_t len, int leave_out);

/* Admission steps the parser takes before the chain (client_side_request.cc). */
int clientCheckContentLength(request_t *request);
void clientSetKeepaliveFlag(clientHttpRequest *http);

/* Request bodies (client_side.cc). */
void clientReadBody(request_t *request, char *buf, ssize_t size, BodyReadCallback *callback, void *cbdata);
void clientProcessBody(ConnStateData *conn);
void clientAbortBody(request_t *request, ConnStateData *conn);
void clientEatRequestBody(clientHttpRequest *http);

/* Checklists of a request: its request record, the connection (locked) and its ident name. */
aclCheck_t *clientAclChecklistCreate(const acl_access *acl, const clientHttpRequest *http);
/* The same checklist in the caller's storage, for aclNBCheckOnStack. */
void clientAclChecklistInit(aclCheck_t *ch, const acl_access *acl, const clientHttpRequest *http);
/* Whether a log tag counts as a cache hit. */
int isTcpHit(log_type code);

/* The admission chain's classification of a request (client_side_admission.cc). */
void clientInterpretRequestHeaders(clientHttpRequest *http);
int clientCachable(clientHttpRequest *http);
int clientHierarchical(clientHttpRequest *http);
int clientOnlyIfCached(clientHttpRequest *http);

/* Hit and miss dispatch (client_side_admission.cc). */
void clientProcessRequest(clientHttpRequest *http);
void clientProcessMiss(clientHttpRequest *http);
/* 0 not a Vary object, 1 the matching variant, 2 look the variant up, 3 restart, 4 serve as a miss. */
int varyEvaluateMatch(StoreEntry *entry, request_t *request);
int checkNegativeHit(StoreEntry *e);
int clientCheckRangeForceMiss(StoreEntry *entry, HttpHdrRange *range);
/* 1 when the entry differs from what the client's If-Modified-Since describes. */
int modifiedSince(StoreEntry *entry, request_t *request);
/* Revalidation: 1 when the stale old entry is served, 0 when the new reply is. */
int clientGetsOldEntry(StoreEntry *new_entry, StoreEntry *old_entry, request_t *request);
/*
 * Store-client callback of the fetch that asks the origin which candidate
 * ETag of a Vary object is current: a 304 records the variant and restarts
 * the request, any other reply is served.
 */
void clientHandleETagReply(void *data, char *buf, ssize_t size);
/*
 * Forwarding of a miss into entry.  Until forwarding is built, the
 * stand-in in client_side_admission.cc stores a "cannot forward" page.
 */
void fwdStart(int fd, StoreEntry *entry, request_t *request);

/* Replies the client side makes and their delivery (client_side.cc). */
StoreEntry *clientCreateStoreEntry(clientHttpRequest *http, RequestMethod m, RequestFlags flags);
HttpReply *clientBuildReply(clientHttpRequest *http, const char *buf, size_t size);
void clientBuildReplyHeader(clientHttpRequest *http, HttpReply *rep);
/* Lets go of the replies kept for later hits (the configuration changes). */
void clientHitRepliesFlush(void);
/* Byte ranges: whether a range is served, and the packing of its body. */
void clientBuildRangeHeader(clientHttpRequest *http, HttpReply *rep);
int clientIfRangeMatch(clientHttpRequest *http, HttpReply *rep);
int64_t clientMRangeCLen(clientHttpRequest *http);
void clientPackRangeHdr(const HttpReply *rep, const HttpHdrRangeSpec *spec, const String &boundary, MemBuf *mb);
void clientPackTermBound(const String &boundary, MemBuf *mb);
/* Packs the needed parts of size stored bytes at out.offset; true while more store data is needed. */
int clientPackMoreRanges(clientHttpRequest *http, const char *buf, ssize_t size, MemBuf *mb);
/* Statuses that "http_reply_access" never blocks. */
int clientAlwaysAllowResponse(HttpStatus sline);
void clientMaxBodySize(request_t *request, clientHttpRequest *http, HttpReply *reply);
int clientReplyBodyTooLarge(clientHttpRequest *http, int64_t clen);
int clientRequestBodyTooLarge(int64_t clen);
void clientSendMoreHeaderData(void *data, char *buf, ssize_t size);
/*
 * The buffer of the first copy of a disk reader from a finished entry: one
 * that holds the whole reply, up to CLIENT_BODY_COPY_SZ less
 * CLIENT_HDR_ROOM, read into body_buf past that room, so that the header
 * built for the client and the body leave in one write; the request's own
 * block for a small reply, an unfinished one, one read from memory, or one
 * under a reply body size limit.  http->sc is registered.
 */
char *clientFirstCopyBuffer(clientHttpRequest *http, size_t *size);
/* Steps of the reply checks; data is the check state. */
void clientHttpLocationRewriteCheck(void *data);
void clientHttpLocationRewriteCheckDone(allow_t answer, void *data);
void clientHttpLocationRewrite(void *data);
/* The Location rewriter's answer: the new Location, or null to keep it. */
void clientHttpLocationRewriteDone(void *data, char *result);
/*
 * The error map's answer: the entry holding the replacement body (null:
 * keep the reply), the offset of its body and its Content-Length (-1: none).
 */
typedef void ERRMAPCB(StoreEntry *e, int body_offset, int64_t content_length, void *data);
void clientCheckErrorMapDone(StoreEntry *e, int body_offset, int64_t content_length, void *data);
void clientHttpReplyAccessCheckDone(allow_t answer, void *data);
void clientSendMoreData(void *data, char *buf, ssize_t size);
void clientWriteComplete(int fd, char *buf, size_t size, int errflag, void *data);
int clientCheckTransferDone(clientHttpRequest *http);
int clientGotNotEnough(clientHttpRequest *http);
void clientKeepaliveNextRequest(clientHttpRequest *http);
void httpRequestFree(void *data);
void clientUpdateCounters(clientHttpRequest *http);
/* Feeds the failure ratio that starts hit-only mode. */
void checkFailureRatio(err_type etype, hier_code hcode);

#endif
