#include "HttpReply.h"

#include <cstring>

#include "HttpHdrCc.h"
#include "HttpHdrContRange.h"
#include "HttpHeaderTools.h"
#include "HttpMsg.h"
#include "Packer.h"
#include "debug.h"
#include "globals.h"
#include "mem.h"
#include "store.h"

/* The ids a 304 answer may not change in the reply it refreshes. */
static const int Denied304HeadersArr[] = {
    HDR_ALLOW,
    HDR_CONTENT_ENCODING,
    HDR_CONTENT_LANGUAGE,
    HDR_CONTENT_LENGTH,
    HDR_CONTENT_LOCATION,
    HDR_CONTENT_RANGE,
    HDR_LAST_MODIFIED,
    HDR_LINK,
    HDR_OTHER,
};

HttpHeaderMask Denied304HeadersMask;

/* The ids copied into a packed 304 answer, in this order. */
static const HttpHeaderId ImsEntries[] = {
    HDR_DATE,
    HDR_CONTENT_TYPE,
    HDR_EXPIRES,
    HDR_LAST_MODIFIED,
    HDR_ETAG,
};

static void httpReplyInit(HttpReply *rep);
static void httpReplyHdrCacheInit(HttpReply *rep);
static void httpReplyHdrCacheClean(HttpReply *rep);
static int httpReplyParseError(HttpReply *rep);
static int httpReplyParseText(HttpReply *rep, const char *buf, size_t len, int atEnd, size_t head_end = 0);

void
httpReplyInitModule(void)
{
    httpHeaderMaskInit(&Denied304HeadersMask, 0);
    httpHeaderCalcMask(&Denied304HeadersMask, Denied304HeadersArr,
                       (int)(sizeof(Denied304HeadersArr) / sizeof(Denied304HeadersArr[0])));
}

HttpReply *
httpReplyCreate(void)
{
    HttpReply *rep = memAllocate<HttpReply>(MEM_HTTP_REPLY);
    httpReplyInit(rep);
    return rep;
}

static void
httpReplyInit(HttpReply *rep)
{
    tassert_or_return(rep);
    rep->hdr_sz = 0;
    rep->pstate = psStartLine;
    rep->parsed_from_stored = false;
    rep->header_taken = false;
    rep->locks = 0;
    httpBodyInit(&rep->body);
    httpHeaderInit(&rep->header, hoReply);
    httpReplyHdrCacheInit(rep);
    httpStatusLineInit(&rep->sline);
}

void
httpReplyClean(HttpReply *rep)
{
    tassert_or_return(rep);
    httpBodyClean(&rep->body);
    httpReplyHdrCacheClean(rep);
    httpHeaderClean(&rep->header);
    httpStatusLineClean(&rep->sline);
}

void
httpReplyDestroy(HttpReply *rep)
{
    tassert_or_return(rep);
    if (rep->locks > 0) {
        rep->locks--;
        return;
    }
    httpReplyClean(rep);
    memFree(rep, MEM_HTTP_REPLY);
}

HttpReply *
httpReplyLock(HttpReply *rep)
{
    tassert_or_return_val(rep, rep);
    rep->locks++;
    return rep;
}

void
httpReplyReset(HttpReply *rep)
{
    httpReplyClean(rep);
    httpReplyInit(rep);
}

void
httpReplyAbsorb(HttpReply *rep, HttpReply *new_rep)
{
    tassert_or_return(rep && new_rep);
    tassert_or_return(rep != new_rep);
    httpReplyClean(rep);
    /* the holders are rep's, whatever new_rep's record said */
    const int locks = rep->locks;
    *rep = *new_rep;
    rep->locks = locks;
    /* what pointed into new_rep's own room points into rep's now */
    if (new_rep->content_type.buf == new_rep->content_type_text)
        rep->content_type.buf = rep->content_type_text;
    if (new_rep->cache_control == &new_rep->cache_control_own)
        rep->cache_control = &rep->cache_control_own;
    /* the contents now belong to rep: free the record only */
    memFree(new_rep, MEM_HTTP_REPLY);
}

int
httpReplyParse(HttpReply *rep, const char *buf, ssize_t end)
{
    tassert_or_return_val(rep && buf && end >= 0, 0);
    httpReplyReset(rep);
    /* parsed where it lies, as far as its first NUL: the text a terminated
     * copy would hold, without the copy */
    const char *nul = (const char *)memchr(buf, '\0', (size_t)end);
    const size_t len = nul ? (size_t)(nul - buf) : (size_t)end;
    return httpReplyParseText(rep, buf, len, 0) == 1;
}

int
httpReplyParseHead(HttpReply *rep, const char *buf, size_t end)
{
    tassert_or_return_val(rep && buf, 0);
    httpReplyReset(rep);
    const char *nul = (const char *)memchr(buf, '\0', end);
    /* a NUL cuts the text short of the measured end: that text is searched */
    if (nul)
        return httpReplyParseText(rep, buf, (size_t)(nul - buf), 0) == 1;
    return httpReplyParseText(rep, buf, end, 0, end) == 1;
}

HttpReply *
httpReplyClone(const HttpReply *src)
{
    return httpReplyCloneKept(src, nullptr, nullptr);
}

/* content_type set to len bytes of str: in the reply's own room when they fit. */
static void
httpReplySetContentType(HttpReply *rep, const char *str, int len)
{
    if (len >= 0 && (size_t)len < sizeof(rep->content_type_text)) {
        memcpy(rep->content_type_text, str, (size_t)len);
        rep->content_type_text[len] = '\0';
        /* size 0: the String borrows the text, and cleaning it only forgets it */
        rep->content_type.buf = rep->content_type_text;
        rep->content_type.len = (unsigned short)len;
        rep->content_type.size = 0;
        return;
    }
    stringLimitInit(&rep->content_type, str, len);
}

/* rep, just made, takes src's status line and cached values (copies of them). */
static void
httpReplyCopyParsed(HttpReply *rep, const HttpReply *src)
{
    rep->hdr_sz = src->hdr_sz;
    rep->pstate = src->pstate;
    rep->sline = src->sline;
    /* the cached values are copied, not worked out from the headers again */
    httpReplyHdrCacheClean(rep);
    rep->content_length = src->content_length;
    rep->date = src->date;
    rep->last_modified = src->last_modified;
    rep->expires = src->expires;
    if (strBuf(src->content_type))
        httpReplySetContentType(rep, strBuf(src->content_type), strLen(src->content_type));
    if (src->cache_control) {
        /* the copy's own record, in the reply itself */
        HttpHdrCc *cc = &rep->cache_control_own;
        *cc = *src->cache_control;
        cc->other = stringDup(&src->cache_control->other);
        rep->cache_control = cc;
    }
    if (src->content_range) {
        rep->content_range = httpHdrContRangeCreate();
        *rep->content_range = *src->content_range;
    }
    rep->keep_alive = src->keep_alive;
}

HttpReply *
httpReplyCloneKept(const HttpReply *src, int (*keep)(const HttpHeaderEntry *e, void *data), void *data)
{
    tassert_or_return_val(src, nullptr);
    HttpReply *rep = httpReplyCreate();
    httpHeaderAppendKept(&rep->header, &src->header, keep, data);
    httpReplyCopyParsed(rep, src);
    return rep;
}

/*
 * The ids of asked that the set holds, into ids (room for HDR_ENUM_END),
 * when each has one field that the set's hint finds: their count.  -1 when
 * one of them may have more fields, or its field is not where the hint
 * says: the set must be walked.
 */
static int
httpReplyAskedFields(const HttpHeader *hdr, const HttpHeaderMask *asked, HttpHeaderId *ids)
{
    int n = 0;
    for (size_t i = 0; i < sizeof(hdr->mask); i++) {
        for (unsigned bits = (unsigned)(hdr->mask[i] & (*asked)[i]); bits; bits &= bits - 1) {
            const int id = (int)(i * 8) + __builtin_ctz(bits);
            if (id >= HDR_ENUM_END || CBIT_TEST(hdr->repeated, id) ||
                httpHeaderFirstHinted(hdr, (HttpHeaderId)id) == nullptr)
                return -1;
            ids[n++] = (HttpHeaderId)id;
        }
    }
    return n;
}

HttpReply *
httpReplyTakeKept(HttpReply *src, int (*keep)(const HttpHeaderEntry *e, void *data), void *data,
                  const HttpHeaderMask *asked)
{
    tassert_or_return_val(src, nullptr);
    HttpReply *rep = httpReplyCreate();
    /* the set itself changes hands: its entries are not copied one by one */
    httpHeaderClean(&rep->header);
    rep->header = src->header;
    httpHeaderInit(&src->header, src->header.owner);
    /*
     * Only some ids in question, each with its one field where the set's
     * hint says: those fields are asked about, and the rest are not
     * visited.  An id added once loses its bit with its field.
     */
    HttpHeaderId ids[HDR_ENUM_END];
    const int nids = keep && asked ? httpReplyAskedFields(&rep->header, asked, ids) : -1;
    for (int i = 0; i < nids; i++) {
        const int pos = rep->header.first[ids[i]] - 1;
        const HttpHeaderEntry *e = static_cast<const HttpHeaderEntry *>(rep->header.entries.items[pos]);
        if (!keep(e, data)) {
            httpHeaderDelAt(&rep->header, pos);
            CBIT_CLR(rep->header.mask, ids[i]);
        }
    }
    if (keep && nids < 0) {
        bool refresh = false;
        /* the slots themselves, not the checked iterator: every field of
         * every reply taken this way is looked at */
        for (int pos = 0; pos < rep->header.entries.count; ++pos) {
            const HttpHeaderEntry *e = static_cast<const HttpHeaderEntry *>(rep->header.entries.items[pos]);
            if (e && (asked == nullptr || CBIT_TEST(*asked, e->id)) && !keep(e, data)) {
                const HttpHeaderId id = e->id;
                httpHeaderDelAt(&rep->header, pos);
                /* an id added only once had this one field: its bit goes
                 * with it, without a walk over the set; one added more
                 * often may have fields left */
                if (CBIT_TEST(rep->header.repeated, id))
                    refresh = true;
                else
                    CBIT_CLR(rep->header.mask, id);
            }
        }
        if (refresh)
            httpHeaderRefreshMask(&rep->header);
    }
    httpReplyCopyParsed(rep, src);
    /* the stored text no longer matches what src holds: the next reader parses it again */
    src->parsed_from_stored = false;
    src->header_taken = true;
    return rep;
}

void
httpReplyPackInto(const HttpReply *rep, Packer *p)
{
    tassert_or_return(rep && p);
    httpStatusLinePackInto(&rep->sline, p);
    httpHeaderPackInto(&rep->header, p);
    packerAppend(p, "\r\n", 2);
    httpBodyPackInto(&rep->body, p);
}

void
httpReplyPackIntoMemBuf(const HttpReply *rep, MemBuf *mb)
{
    tassert_or_return(rep && mb);
    /* what httpReplyPackInto gives through a packer on mb, appended to mb
     * itself: every client reply's head is packed here */
    httpStatusLinePackIntoMemBuf(&rep->sline, mb);
    httpHeaderPackIntoMemBuf(&rep->header, mb);
    memBufAppend(mb, "\r\n", 2);
    if (rep->body.mb.size)
        memBufAppend(mb, rep->body.mb.buf, rep->body.mb.size);
}

MemBuf
httpReplyPack(const HttpReply *rep)
{
    MemBuf mb;
    memBufDefInit(&mb);
    httpReplyPackIntoMemBuf(rep, &mb);
    return mb;
}

void
httpReplySwapOut(HttpReply *rep, StoreEntry *e)
{
    tassert_or_return(rep && e);
    tassert_or_return(e->mem_obj && e->mem_obj->reply);
    /* the entry owns its reply: one built apart is handed over first */
    if (rep != e->mem_obj->reply) {
        httpReplyAbsorb(e->mem_obj->reply, rep);
        rep = e->mem_obj->reply;
    }
    Packer p;
    packerToStoreInit(&p, e);
    httpReplyPackInto(rep, &p);
    packerClean(&p);
    rep->hdr_sz = (int)(e->mem_obj->inmem_hi - rep->body.mb.size);
}

MemBuf
httpPacked304Reply(const HttpReply *rep)
{
    MemBuf mb;
    Packer p;
    tassert_or_return_val(rep, MemBufNull);
    memBufDefInit(&mb);
    packerToMemInit(&p, &mb);
    memBufAppend(&mb, "HTTP/1.0 304 Not Modified\r\n", 27);
    for (HttpHeaderId id : ImsEntries) {
        const HttpHeaderEntry *e = httpHeaderFindEntry(&rep->header, id);
        if (e)
            httpHeaderEntryPackInto(e, &p);
    }
    memBufAppend(&mb, "\r\n", 2);
    packerClean(&p);
    return mb;
}

void
httpReplySetHeaders(HttpReply *reply, HttpVersion ver, HttpStatus status, const char *reason,
                    const char *ctype, int64_t clen, time_t lmt, time_t expires)
{
    tassert_or_return(reply);
    httpStatusLineSet(&reply->sline, ver, status, reason);
    HttpHeader *hdr = &reply->header;
    httpHeaderPutStr(hdr, HDR_SERVER, visible_appname_string);
    httpHeaderPutTime(hdr, HDR_DATE, tenvo_curtime);
    if (ctype) {
        httpHeaderPutStr(hdr, HDR_CONTENT_TYPE, ctype);
        stringReset(&reply->content_type, ctype);
    } else {
        stringClean(&reply->content_type);
    }
    if (clen >= 0)
        httpHeaderPutSize(hdr, HDR_CONTENT_LENGTH, clen);
    if (expires >= 0)
        httpHeaderPutTime(hdr, HDR_EXPIRES, expires);
    if (lmt > 0)
        httpHeaderPutTime(hdr, HDR_LAST_MODIFIED, lmt);
    reply->date = tenvo_curtime;
    reply->content_length = clen;
    reply->expires = expires;
    reply->last_modified = lmt;
    reply->pstate = psParsed;
}

void
httpRedirectReply(HttpReply *reply, HttpStatus status, const char *loc)
{
    tassert_or_return(reply && loc);
    httpStatusLineSet(&reply->sline, httpBuildVersion(1, 0), status, httpStatusString(status));
    HttpHeader *hdr = &reply->header;
    httpHeaderPutStr(hdr, HDR_SERVER, full_appname_string);
    httpHeaderPutTime(hdr, HDR_DATE, tenvo_curtime);
    httpHeaderPutSize(hdr, HDR_CONTENT_LENGTH, 0);
    httpHeaderPutStr(hdr, HDR_LOCATION, loc);
    reply->date = tenvo_curtime;
    reply->content_length = 0;
    reply->pstate = psParsed;
}

void
httpReplyUpdateOnNotModified(HttpReply *rep, const HttpReply *freshRep)
{
    tassert_or_return(rep && freshRep);
    /* the old fields of an id are replaced by every fresh field of that id */
    httpHeaderUpdate(&rep->header, &freshRep->header, &Denied304HeadersMask);
    /* the stored text keeps the old headers */
    rep->parsed_from_stored = false;
    httpReplyHdrCacheClean(rep);
    httpReplyHdrCacheInit(rep);
}

time_t
httpReplyHdrExpirationTime(const HttpReply *rep)
{
    tassert_or_return_val(rep, -1);
    /* s-maxage, then max-age, count before Expires */
    if (rep->cache_control) {
        const HttpHdrCc *cc = rep->cache_control;
        const bool has_smaxage = EBIT_TEST(cc->mask, CC_S_MAXAGE);
        const bool has_maxage = EBIT_TEST(cc->mask, CC_MAX_AGE);
        /*
         * An age limit counts from the reply's Date; a reply without one
         * was made when it arrived (HTTP has the receiver record that time
         * as its date).  Counting a limit without a Date as stale at once
         * would never keep "max-age=600" from an origin that sends no Date.
         */
        const time_t date = rep->date >= 0 ? rep->date : tenvo_curtime;
        if (has_smaxage)
            return date + cc->s_maxage;
        if (has_maxage)
            return date + cc->max_age;
    }
    if (Config.vary_ignore_expire && httpHeaderHas(&rep->header, HDR_VARY)) {
        const time_t d = httpHeaderGetTime(&rep->header, HDR_DATE);
        const time_t e = httpHeaderGetTime(&rep->header, HDR_EXPIRES);
        if (d == e)
            return -1;
    }
    if (httpHeaderHas(&rep->header, HDR_EXPIRES)) {
        const time_t e = httpHeaderGetTime(&rep->header, HDR_EXPIRES);
        /* An invalid Expires means the reply is already stale */
        return e < 0 ? tenvo_curtime : e;
    }
    return -1;
}

static void
httpReplyHdrCacheInit(HttpReply *rep)
{
    const HttpHeader *hdr = &rep->header;
    if (hdr->entries.count == 0) {
        /* every reply starts here before it is parsed or built: no header has
         * any of the values, and none of the lookups below need be made */
        rep->content_length = -1;
        rep->date = rep->last_modified = rep->expires = -1;
        rep->content_type = StringNull;
        rep->cache_control = nullptr;
        rep->content_range = nullptr;
        rep->keep_alive = 0;
        return;
    }
    rep->content_length = httpHeaderGetSize(hdr, HDR_CONTENT_LENGTH);
    rep->date = httpHeaderGetTime(hdr, HDR_DATE);
    rep->last_modified = httpHeaderGetTime(hdr, HDR_LAST_MODIFIED);
    const char *str = httpHeaderGetStr(hdr, HDR_CONTENT_TYPE);
    if (str)
        /* a folded value ends its type at the fold, as the client sees it */
        httpReplySetContentType(rep, str, (int)strcspn(str, "; \t\r\n"));
    else
        rep->content_type = StringNull;
    /* parsed into the reply's own record: no allocation and free for it */
    rep->cache_control = httpHeaderGetCcInto(hdr, &rep->cache_control_own) ? &rep->cache_control_own : nullptr;
    rep->content_range = httpHeaderGetContRange(hdr);
    rep->keep_alive = (short)httpMsgIsPersistent(rep->sline.version, &rep->header);
    /* last: the expiry reads date and cache_control */
    rep->expires = httpReplyHdrExpirationTime(rep);
}

static void
httpReplyHdrCacheClean(HttpReply *rep)
{
    stringClean(&rep->content_type);
    if (rep->cache_control) {
        if (rep->cache_control == &rep->cache_control_own)
            stringClean(&rep->cache_control_own.other);
        else
            httpHdrCcDestroy(rep->cache_control);
        rep->cache_control = nullptr;
    }
    if (rep->content_range) {
        httpHdrContRangeDestroy(rep->content_range);
        rep->content_range = nullptr;
    }
}

static int
httpReplyParseError(HttpReply *rep)
{
    tassert_or_return_val(rep, -1);
    httpReplyReset(rep);
    /* invalid status line or headers */
    rep->sline.status = HTTP_INVALID_HEADER;
    return -1;
}

/*
 * httpReplyParseStep on the len bytes of buf, which hold no NUL; with
 * atEnd, buf[len] is the NUL that ends the text.  Every read stays below
 * buf + len but for that one.  A head_end other than 0 is headersEnd's
 * answer for the whole text, given by a caller that has it.
 */
static int
httpReplyParseText(HttpReply *rep, const char *buf, size_t len, int atEnd, size_t head_end)
{
    tassert_or_return_val(rep && buf, -1);
    tassert(rep->pstate < psParsed);
    const char *const text_end = buf + len;
    const char *parse_start = buf + rep->hdr_sz;
    const char *blk_start, *blk_end;

    if (rep->pstate == psStartLine) {
        /* the status line runs to the first CR or LF */
        blk_start = parse_start;
        /* two searches of the library's rather than a test of every byte */
        const char *lf = static_cast<const char *>(memchr(blk_start, '\n', (size_t)(text_end - blk_start)));
        const char *line_end = lf ? lf : text_end;
        const char *cr = static_cast<const char *>(memchr(blk_start, '\r', (size_t)(line_end - blk_start)));
        blk_end = cr ? cr : line_end;
        if (blk_end == text_end)
            return 0;
        /* the line ends behind any CRs and one LF */
        parse_start = blk_end;
        while (parse_start < text_end && *parse_start == '\r')
            parse_start++;
        /*
         * A CR that ends the text may be followed by its LF in the next
         * piece; taking the line now would leave that LF to read as the
         * empty line that ends the headers.
         */
        if (parse_start == text_end && !atEnd)
            return 0;
        if (parse_start < text_end && *parse_start == '\n')
            parse_start++;
        if (!httpStatusLineParse(&rep->sline, blk_start, blk_end))
            return httpReplyParseError(rep);
        rep->hdr_sz = (int)(parse_start - buf);
        rep->pstate = psHeaders;
    }
    if (rep->pstate == psHeaders) {
        /*
         * Until the text holds the empty line, more bytes may still extend
         * the block: a text that only begins with CRs is not yet a reply
         * without headers.  Whole or in pieces, the same text parses alike.
         */
        /* a head measured by the caller ends where it said: its empty line
         * ends the text after the status line as well */
        const size_t offset = (size_t)(parse_start - buf);
        const size_t end = head_end > offset ? head_end - offset
                                             : headersEnd(parse_start, (size_t)(text_end - parse_start));
        if (!atEnd && end == 0)
            return 0;
        /* without the empty line (atEnd only) this looks at the NUL at the end */
        if (!httpMsgIsolateHeadersAt(&parse_start, end, &blk_start, &blk_end)) {
            if (!atEnd)
                return 0;
            /* the sender is done: whatever is left is the header block */
            blk_start = parse_start;
            blk_end = text_end;
            parse_start = blk_end;
        }
        /* the text holds no NUL (see above): the header parse need not look */
        if (!httpHeaderParseNulFree(&rep->header, blk_start, blk_end))
            return httpReplyParseError(rep);
        httpReplyHdrCacheInit(rep);
        rep->hdr_sz = (int)(parse_start - buf);
        rep->pstate = psParsed;
    }
    return 1;
}

int
httpReplyParseStep(HttpReply *rep, const char *buf, int atEnd)
{
    tassert_or_return_val(rep && buf, -1);
    return httpReplyParseText(rep, buf, strlen(buf), atEnd);
}

int64_t
httpReplyBodySizeChecked(RequestMethod method, const HttpReply *reply)
{
    (void)method;
    tassert_or_return_val(reply, -1);
    return -1;
}
