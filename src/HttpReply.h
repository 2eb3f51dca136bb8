/*
 * HTTP replies: status line, header set, body, and the header values the
 * store, the freshness rules and the client side read without parsing the
 * headers again.  Replies are parsed step by step as their bytes arrive,
 * or built by the server itself.
 */
#ifndef TENVO_HTTPREPLY_H
#define TENVO_HTTPREPLY_H

#include <cstdint>
#include <ctime>
#include <sys/types.h>

#include "HttpBody.h"
#include "HttpHdrCc.h"
#include "HttpHeader.h"
#include "HttpStatusLine.h"
#include "MemBuf.h"
#include "String.h"
#include "url.h"

struct HttpHdrContRange;
struct Packer;
struct StoreEntry;

enum HttpReplyParseState {
    psStartLine = 0,   /* waiting for the status line */
    psHeaders = 1,     /* waiting for the header block */
    psParsed = 2       /* both parsed */
};

struct HttpReply {
    int hdr_sz;                     /* status line, headers and the empty line */
    /* cached header values, recomputed whenever the headers change as a whole */
    int64_t content_length;         /* -1 when not given */
    time_t date;                    /* -1 when not given */
    time_t last_modified;           /* -1 when not given */
    time_t expires;                 /* computed; -1 none */
    String content_type;            /* up to the first ";", tab or blank */
    HttpHdrCc *cache_control;       /* owned; may be cache_control_own */
    HttpHdrContRange *content_range;    /* owned */
    short int keep_alive;
    /*
     * Set by the server side on its entry's reply: the first hdr_sz bytes
     * stored in the entry are the very text this reply was parsed from.
     * Anything that changes the reply apart from those bytes clears it.
     */
    bool parsed_from_stored;
    /*
     * Set when httpReplyTakeKept moved the header entries to a client's
     * reply: the cached values above still hold, the header set is empty,
     * and the next reader parses the stored text again before it reads it.
     */
    bool header_taken;
    /*
     * Holders besides the first: a reply shared read-only by several is
     * freed by httpReplyDestroy once the last of them lets go.  Whoever
     * changes a shared reply takes a copy of it first.
     */
    int locks;
    /*
     * Room for the usual short content type, which content_type then
     * borrows, and for the Cache-Control of a copy: every reply has them,
     * and a string or a record of their own would cost an allocation and
     * a free each.  A reply that moves (httpReplyAbsorb) takes them along.
     */
    char content_type_text[48];
    HttpHdrCc cache_control_own;
    /* the rest */
    HttpReplyParseState pstate;
    HttpStatusLine sline;
    HttpHeader header;              /* owned by hoReply */
    HttpBody body;
};

/* The ids that a 304 answer may not change in a cached reply. */
extern HttpHeaderMask Denied304HeadersMask;

void httpReplyInitModule(void);
/* httpReplyBodySize's report of a missing reply: -1. */
int64_t httpReplyBodySizeChecked(RequestMethod method, const HttpReply *rep);
HttpReply *httpReplyCreate(void);
/* Lets go of rep: frees it, or drops one lock of a shared reply. */
void httpReplyDestroy(HttpReply *rep);
/* One more holder of rep, which becomes shared; answers rep. */
HttpReply *httpReplyLock(HttpReply *rep);
void httpReplyClean(HttpReply *rep);
void httpReplyReset(HttpReply *rep);
/* rep takes over all that new_rep holds; new_rep's record is freed. */
void httpReplyAbsorb(HttpReply *rep, HttpReply *new_rep);
int httpReplyParse(HttpReply *rep, const char *buf, ssize_t size);
/* httpReplyParse of a head whose end headersEnd gave: buf[0, end) ends with
 * its empty line, which is not searched for again. */
int httpReplyParseHead(HttpReply *rep, const char *buf, size_t end);
/* A new reply equal to rep as parsed: status line, headers and their cached
 * values; rep's body (a parsed reply has none) is not copied. */
HttpReply *httpReplyClone(const HttpReply *rep);
/* The same, with only the fields for which keep says 1: for a caller that
 * would delete the others from the copy at once.  The cached values are
 * rep's, whatever fields are left out. */
HttpReply *httpReplyCloneKept(const HttpReply *rep, int (*keep)(const HttpHeaderEntry *e, void *data), void *data);
/*
 * A reply as httpReplyCloneKept makes it, with src's header entries moved
 * into it instead of copied (those keep refuses are freed).  src keeps its
 * status line and cached values but no header entries, and is marked
 * header_taken.  For a stored reply whose only reader is the caller.
 * With asked, keep is asked only about fields whose ids it holds (it
 * would keep every other one).
 */
HttpReply *httpReplyTakeKept(HttpReply *src, int (*keep)(const HttpHeaderEntry *e, void *data), void *data,
                             const HttpHeaderMask *asked = nullptr);
/* 1 parsed, 0 more text needed, -1 error (status 600). */
int httpReplyParseStep(HttpReply *rep, const char *buf, int atEnd);
void httpReplyPackInto(const HttpReply *rep, Packer *p);
/* The same bytes, into a memory buffer the quicker way. */
void httpReplyPackIntoMemBuf(const HttpReply *rep, MemBuf *mb);
/* A new MemBuf; the caller cleans it. */
MemBuf httpReplyPack(const HttpReply *rep);
/* Writes the reply into the entry, whose own reply absorbs rep first (rep's record is gone). */
void httpReplySwapOut(HttpReply *rep, StoreEntry *e);
MemBuf httpPacked304Reply(const HttpReply *rep);
void httpReplySetHeaders(HttpReply *rep, HttpVersion ver, HttpStatus status, const char *reason,
                         const char *ctype, int64_t clen, time_t lmt, time_t expires);
void httpRedirectReply(HttpReply *rep, HttpStatus status, const char *loc);
void httpReplyUpdateOnNotModified(HttpReply *rep, const HttpReply *freshRep);
time_t httpReplyHdrExpirationTime(const HttpReply *rep);
/* The body's size by the method and status; -1 when not known.  Asked
 * several times of every reply: in line. */
static inline int64_t
httpReplyBodySize(RequestMethod method, const HttpReply *reply)
{
    if (!reply) [[unlikely]]
        return httpReplyBodySizeChecked(method, reply);
    if (reply->sline.version.major < 1)
        return -1;
    if (method == METHOD_HEAD)
        return 0;
    if (reply->sline.status < 200)
        return 0;
    if (reply->sline.status == 204 || reply->sline.status == 304)
        return 0;
    return reply->content_length;
}

#endif
