/*
 * The server side of HTTP: one transaction on a connected server
 * descriptor, the request written to the next hop with its rewritten
 * headers and body, and the reply read into the store entry, judged
 * cachable or not, with the connection kept for reuse or closed.
 */
#ifndef TENVO_HTTP_H
#define TENVO_HTTP_H

#include <cstddef>

#include "HttpStatusLine.h"
#include "MemBuf.h"
#include "url.h"

struct FwdState;
struct HttpHeader;
struct HttpReply;
struct StoreEntry;
struct peer;
struct request_t;

/* Bits of HttpStateData.flags, the word the header builder is given. */
struct http_state_flags {
    unsigned int proxying : 1;          /* 0: to an ordinary neighbour */
    unsigned int keepalive : 1;         /* 1: a persistent connection is asked for */
    unsigned int only_if_cached : 1;    /* 2: a sibling without allow-miss */
    unsigned int keepalive_broken : 1;  /* 3: keep-alive without a known length */
    unsigned int abuse_detected : 1;    /* 4: body data after the reply header */
    unsigned int request_sent : 1;      /* 5: request and body written */
    unsigned int front_end_https : 2;   /* 6-7: 0 off, 1 on, 2 auto */
    unsigned int originpeer : 1;        /* 8: a neighbour marked originserver */
    unsigned int body_cancelled : 1;    /* 9: the transaction is torn down while reading the client's body */
};

/* One server transaction (callback data, CBDATA_HttpStateData). */
struct HttpStateData {
    StoreEntry *entry;          /* locked */
    request_t *request;         /* linked: as sent */
    MemBuf reply_hdr;           /* header bytes collected so far */
    int reply_hdr_state;        /* 0 nothing parsed, 1 being finished, 2 done */
    struct peer *peer;          /* the neighbour of this hop, null direct */
    int eof;
    request_t *orig_request;    /* linked: the client's */
    int fd;                     /* -1 once handed back for reuse */
    http_state_flags flags;
    FwdState *fwd;
    char *body_buf;             /* 8 KB pool buffer, or null */
    int body_buf_sz;
};

void httpStart(FwdState *fwdState);
/* Appends request line, header block and empty line; returns the bytes added. */
size_t httpBuildRequestPrefix(request_t *request, request_t *orig_request, StoreEntry *entry, MemBuf *mb, http_state_flags flags);
void httpBuildRequestHeader(request_t *request, request_t *orig_request, StoreEntry *entry, HttpHeader *hdr_out, http_state_flags flags);
/* Builds the forwarded header as a set and appends its fields to mb (no
 * empty line); 1 when it holds Authorization. */
int httpPackRequestHeader(request_t *request, request_t *orig_request, StoreEntry *entry, MemBuf *mb, http_state_flags flags);
/* 1 for methods whose replies may be stored (GET, HEAD). */
int httpCachable(RequestMethod method);

int httpCachableReply(HttpStateData *httpState);
void httpMakePublic(StoreEntry *entry);
void httpMakePrivate(StoreEntry *entry);
void httpCacheNegatively(StoreEntry *entry);
void httpMaybeRemovePublic(StoreEntry *entry, int status);
/* 1 body complete, 0 more to come, -1 more than the reply announced. */
int httpPconnTransferDone(HttpStateData *httpState);
int peer_supports_connection_pinning(HttpStateData *httpState);

/*
 * Builds the request's Vary mark from the reply's Vary list: for each
 * listed header name, lower-cased, the name and, when the request has that
 * header, ="value" with the value escaped as a URL part; joined by ",".
 * The request keeps the Vary list (vary_hdr) and the mark (vary_headers),
 * replacing earlier ones.  Returns the mark, or null when the reply varies
 * on "*" or names nothing.
 */
const char *httpMakeVaryMark(request_t *request, const HttpReply *reply);

#endif
