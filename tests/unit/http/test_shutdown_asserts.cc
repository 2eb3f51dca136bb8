/*
 * The header, range, reply, request and status-line functions asked to work
 * on a missing record or an id out of range while shutting down: each
 * reports and returns, doing nothing.
 */
#include "shutdown_cases.h"

#include <cstring>
#include <string>

#include "HttpBody.h"
#include "HttpHdrCc.h"
#include "HttpHdrContRange.h"
#include "HttpHdrRange.h"
#include "HttpHeader.h"
#include "HttpHeaderTools.h"
#include "HttpMsg.h"
#include "HttpReply.h"
#include "HttpRequest.h"
#include "HttpStatusLine.h"
#include "MemBuf.h"
#include "Packer.h"
#include "StatHist.h"
#include "msg_test_support.h"

namespace {

/* An id far past every table and mask it could index. */
const HttpHeaderId BadId = (HttpHeaderId)(1 << 28);

/* A packer into a buffer, to see that nothing was written. */
struct Sink {
    // The packer writes into this buffer, so the buffer is set up before the packer and cleaned
    // after it.
    MemBuf mb;
    Packer p;
    Sink()
    {
        memBufDefInit(&mb);
        packerToMemInit(&p, &mb);
    }
    ~Sink()
    {
        packerClean(&p);
        memBufClean(&mb);
    }
    // Size 0 shows that the refused call wrote nothing, not even part of a line.
    bool empty() const { return mb.size == 0; }
};

/* A request header set to add to and read from. */
struct Headers {
    HttpHeader h;
    Headers() { httpHeaderInit(&h, hoRequest); }
    ~Headers() { httpHeaderClean(&h); }
    // Checks the entry count and the stored length together, so an add that was refused halfway,
    // with only one of them changed, still shows.
    bool empty() const { return h.entries.count == 0 && h.len == 0; }
};

// Fills the callback argument for requestReadBody, so that the missing request is the only thing
// that breaks "request && callback".
void
noBody(char *, ssize_t, void *)
{
}

// Each row holds a source file, the condition that fails there and a call that breaks it. The call
// returns true when the function gave its empty answer (null, 0, -1 or the like) or left its
// target untouched; where there is nothing to look at it simply returns true, and coming back at
// all is the check. Other arguments are mostly kept valid so that the intended part of the
// condition fails. When a condition in a source file is reworded, its row has to follow.
const ShutdownCase HttpCases[] = {
    /* bodies */
    {"HttpBody.cc", "body", [] { httpBodyInit(nullptr); httpBodyClean(nullptr); return true; }},
    {"HttpBody.cc", "body && mb", [] { MemBuf mb = MemBufNull; httpBodySet(nullptr, &mb); return true; }},
    {"HttpBody.cc", "body && p", [] { Sink s; httpBodyPackInto(nullptr, &s.p); return s.empty(); }},

    /* Cache-Control */
    {"HttpHdrCc.cc", "cc && str", [] { String v = StringNull; return httpHdrCcParseInit(nullptr, &v) == 0; }},
    {"HttpHdrCc.cc", "cc && p", [] { Sink s; httpHdrCcPackInto(nullptr, &s.p); return s.empty(); }},
    {"HttpHdrCc.cc", "cc", [] { httpHdrCcSetMaxAge(nullptr, 60); return true; }},
    {"HttpHdrCc.cc", "cc && hist", [] { StatHist hist = {}; httpHdrCcUpdateStats(nullptr, &hist); return true; }},

    /* Content-Range */
    {"HttpHdrContRange.cc", "range && str", [] { return httpHdrContRangeParseInit(nullptr, "bytes 0-1/2") == 0; }},
    {"HttpHdrContRange.cc", "range && p", [] { Sink s; httpHdrContRangePackInto(nullptr, &s.p); return s.empty(); }},
    {"HttpHdrContRange.cc", "cr && ent_len >= 0",
     [] { HttpHdrRangeSpec spec = {0, 1}; httpHdrContRangeSet(nullptr, spec, 10); return true; }},

    /* Range */
    {"HttpHdrRange.cc", "spec", [] { return httpHdrRangeSpecDup(nullptr) == nullptr; }},
    {"HttpHdrRange.cc", "spec && clen >= 0", [] { return httpHdrRangeSpecCanonize(nullptr, 10) == 0; }},
    {"HttpHdrRange.cc", "range && str",
     [] {
         String v = StringNull;
         // A well-formed range value, so a result of 0 comes from the missing range and not from
         // bad text.
         stringInit(&v, "bytes=0-1");
         // The result is kept in a variable so that the string can be cleaned before returning.
         const bool ok = httpHdrRangeParseInit(nullptr, &v) == 0;
         stringClean(&v);
         return ok;
     }},
    {"HttpHdrRange.cc", "range", [] { return httpHdrRangeDup(nullptr) == nullptr; }},
    {"HttpHdrRange.cc", "range && p", [] { Sink s; httpHdrRangePackInto(nullptr, &s.p); return s.empty(); }},
    {"HttpHdrRange.cc", "range && pos",
     [] { HttpHdrRangePos pos = HttpHdrRangeInitPos; return httpHdrRangeGetSpec(nullptr, &pos) == nullptr; }},
    {"HttpHdrRange.cc", "*pos >= -1 && *pos < range->specs.count",
     [] {
         /* a position before the first spec would read in front of the list */
         String v = StringNull;
         stringInit(&v, "bytes=0-1");
         // A real range with one spec, so that only the position is wrong.
         HttpHdrRange *range = httpHdrRangeParseCreate(&v);
         // The parsed range does not depend on the text, so the string can go at once.
         stringClean(&v);
         // With one spec the condition allows only the positions -1 and 0, and -5 lies below both.
         HttpHdrRangePos pos = -5;
         // The position must come back unchanged as well: a refused call may not move the caller's
         // cursor.
         const bool ok = httpHdrRangeGetSpec(range, &pos) == nullptr && pos == -5;
         httpHdrRangeDestroy(range);
         return ok;
     }},
    {"HttpHdrRange.cc", "range && clen >= 0", [] { return httpHdrRangeCanonize(nullptr, 10) == 0; }},
    {"HttpHdrRange.cc", "range", [] { return httpHdrRangeIsComplex(nullptr) == 0; }},
    {"HttpHdrRange.cc", "range", [] { return httpHdrRangeWillBeComplex(nullptr) == 0; }},
    {"HttpHdrRange.cc", "range", [] { return httpHdrRangeFirstOffset(nullptr) == -1; }},
    {"HttpHdrRange.cc", "range", [] { return httpHdrRangeLowestOffset(nullptr, 10) == -1; }},

    /* header sets */
    {"HttpHeader.cc", "hdr", [] { httpHeaderInit(nullptr, hoRequest); httpHeaderClean(nullptr); return true; }},
    {"HttpHeader.cc", "hdr && p", [] { Sink s; httpHeaderPackInto(nullptr, &s.p); return s.empty(); }},
    {"HttpHeader.cc", "hdr && pos",
     [] { HttpHeaderPos pos = HttpHeaderInitPos; return httpHeaderGetEntry(nullptr, &pos) == nullptr; }},
    {"HttpHeader.cc", "hdr && name", [] { return httpHeaderDelByName(nullptr, "X-A") == 0; }},
    {"HttpHeader.cc", "hdr", [] { httpHeaderRefreshMask(nullptr); return true; }},
    {"HttpHeader.cc", "validId(id)", [] { return httpHeaderEntryCreate(BadId, "X-A", "1") == nullptr; }},
    {"HttpHeader.cc", "e", [] { return httpHeaderEntryClone(nullptr) == nullptr; }},
    {"HttpHeader.cc", "e && p", [] { Sink s; httpHeaderEntryPackInto(nullptr, &s.p); return s.empty(); }},
    {"HttpHeader.cc", "field_start && field_end && field_start <= field_end",
     [] { const char f[] = "X-A: 1"; return httpHeaderEntryParseCreate(f + 6, f) == nullptr; }},
    {"HttpHeader.cc", "hdr && header_start && header_end && header_start <= header_end",
     [] {
         // A complete header line of 8 characters, line end included, so b + 8 points just past
         // it, at the terminator. The block itself is fine and only the header set is missing.
         const char b[] = "X-A: 1\r\n";
         return httpHeaderParse(nullptr, b, b + 8) == 0;
     }},
    {"HttpHeader.cc", "validId(id)", [] { httpHeaderNoteParsedEntry(BadId, StringNull, 0); return true; }},
    {"HttpHeader.cc", "validId(id)", [] { Headers h; return httpHeaderGetInt(&h.h, BadId) == -1; }},
    {"HttpHeader.cc", "validId(id)", [] { Headers h; return httpHeaderGetSize(&h.h, BadId) == -1; }},
    {"HttpHeader.cc", "validId(id)", [] { Headers h; return httpHeaderGetTime(&h.h, BadId) == -1; }},
    {"HttpHeader.cc", "validId(id)",
     [] {
         Headers h;
         // The result has three parts and "nothing found" must hold in each: not valid, time -1
         // and no tag. A time of 0 would not do, as it is a real point in time.
         const TimeOrTag tot = httpHeaderGetTimeOrTag(&h.h, BadId);
         return !tot.valid && tot.time == -1 && tot.tag == nullptr;
     }},
    {"HttpHeader.cc", "validId(id)", [] { Headers h; return httpHeaderGetStr(&h.h, BadId) == nullptr; }},
    {"HttpHeader.cc", "hdr", [] { return httpHeaderGetCc(nullptr) == nullptr; }},
    {"HttpHeader.cc", "hdr && auth_scheme",
     [] { return httpHeaderGetAuth(nullptr, HDR_AUTHORIZATION, "Basic") == nullptr; }},
    {"HttpHeader.cc", "hdr && name", [] { return strBuf(httpHeaderGetByName(nullptr, "X-A")) == nullptr; }},
    {"HttpHeader.cc", "hdr && name && member",
     [] { return strBuf(httpHeaderGetByNameListMember(nullptr, "X-A", "m", ',')) == nullptr; }},
    {"HttpHeader.cc", "hdr && member",
     [] { return strBuf(httpHeaderGetListMember(nullptr, HDR_CONNECTION, "close", ',')) == nullptr; }},
    {"HttpHeader.cc", "validId(id)",
     [] { Headers h; return strBuf(httpHeaderGetListMember(&h.h, BadId, "close", ',')) == nullptr; }},
    {"HttpHeader.cc", "validId(id)", [] { Headers h; httpHeaderPutInt(&h.h, BadId, 1); return h.empty(); }},
    {"HttpHeader.cc", "validId(id)", [] { Headers h; httpHeaderPutSize(&h.h, BadId, 1); return h.empty(); }},
    {"HttpHeader.cc", "validId(id)", [] { Headers h; httpHeaderPutTime(&h.h, BadId, 1); return h.empty(); }},
    {"HttpHeader.cc", "validId(id)", [] { Headers h; httpHeaderInsertTime(&h.h, 0, BadId, 1); return h.empty(); }},
    {"HttpHeader.cc", "validId(id)", [] { Headers h; httpHeaderPutStr(&h.h, BadId, "v"); return h.empty(); }},
    {"HttpHeader.cc", "hdr && auth_scheme && realm", [] { httpHeaderPutAuth(nullptr, "Basic", "r"); return true; }},
    {"HttpHeader.cc", "hdr && cc", [] { httpHeaderPutCc(nullptr, nullptr); return true; }},
    {"HttpHeader.cc", "hdr && cr", [] { httpHeaderPutContRange(nullptr, nullptr); return true; }},
    {"HttpHeader.cc", "hdr && ent_len >= 0",
     [] {
         // The set and the spec are both usable here, so the length -1 is what breaks the
         // condition. The set must then stay empty, with no half-built header added.
         Headers h;
         HttpHdrRangeSpec spec = {0, 1};
         httpHeaderAddContRange(&h.h, spec, -1);
         return h.empty();
     }},
    {"HttpHeader.cc", "hs && e", [] { httpHeaderStatDump(nullptr, nullptr); return true; }},
    {"HttpHeader.cc", "e", [] { httpHeaderStoreReport(nullptr); return true; }},

    /* header tools */
    {"HttpHeaderTools.cc", "attrs && count > 0", [] { return httpHeaderBuildFieldsInfo(nullptr, 3) == nullptr; }},
    {"HttpHeaderTools.cc", "id >= 0 && id < count",
     [] {
         /* an id past the table would be written behind it */
         const HttpHeaderFieldAttrs attrs[] = {{"X-A", 1 << 28, ftStr}};
         // A table for one field has room for id 0 only. The table is still returned, since the
         // bad id spoils one field and not the whole call.
         HeaderFieldInfo *table = httpHeaderBuildFieldsInfo(attrs, 1);
         // Slot 0 must still be blank: the field with the bad id may not be stored there instead.
         const bool ok = table != nullptr && table[0].name.buf == nullptr;
         // Destroyed with the same count it was built with, although its only slot was not filled.
         httpHeaderDestroyFieldsInfo(table, 1);
         return ok;
     }},
    {"HttpHeaderTools.cc", "table", [] { httpHeaderDestroyFieldsInfo(nullptr, 3); return true; }},
    {"HttpHeaderTools.cc", "mask", [] { httpHeaderMaskInit(nullptr, 0); return true; }},
    {"HttpHeaderTools.cc", "mask && enums",
     [] { const int ids[] = {1}; httpHeaderCalcMask(nullptr, ids, 1); return true; }},
    {"HttpHeaderTools.cc", "count < (int)sizeof(*mask) * 8",
     [] {
         HttpHeaderMask m;
         // Cleared first, so a bit found set later can only come from the call.
         httpHeaderMaskInit(&m, 0);
         const int ids[] = {1};
         httpHeaderCalcMask(&m, ids, 100000); /* would read far behind ids */
         // The one id in the array is valid, but its bit must stay clear: the count is checked
         // before the loop, so nothing from the array is taken over.
         return !CBIT_TEST(m, 1);
     }},
    {"HttpHeaderTools.cc", "enums[i] >= 0 && enums[i] < (int)sizeof(*mask) * 8",
     [] {
         HttpHeaderMask m;
         httpHeaderMaskInit(&m, 0);
         // The count is right this time and the id is wrong. A negative id would address memory in
         // front of the mask.
         const int ids[] = {-(1 << 28)};
         httpHeaderCalcMask(&m, ids, 1);
         // A second cleared mask to compare against byte by byte, which shows a bit set anywhere
         // and not just at one expected place.
         HttpHeaderMask zero;
         httpHeaderMaskInit(&zero, 0);
         return std::memcmp(&m, &zero, sizeof(m)) == 0;
     }},
    {"HttpHeaderTools.cc", "name && info", [] { return httpHeaderIdByName(nullptr, 3, nullptr, 1) == -1; }},
    {"HttpHeaderTools.cc", "str && item && ilen && pos",
     [] {
         // All the outputs are supplied, so the null string alone breaks the condition. The result
         // 0 means no item, which ends a loop over a list.
         const char *item = nullptr, *pos = nullptr;
         int ilen = 0;
         return strListGetItem(nullptr, ',', &item, &ilen, &pos) == 0;
     }},
    {"HttpHeaderTools.cc", "list && m", [] { return strListIsMember(nullptr, "a", ',') == 0; }},
    {"HttpHeaderTools.cc", "list && s && del", [] { return strListIsSubstr(nullptr, "a", ',') == 0; }},
    {"HttpHeaderTools.cc", "str && item", [] { strListAdd(nullptr, "a", ','); return true; }},
    {"HttpHeaderTools.cc", "value", [] { return httpHeaderParseInt("5", nullptr) == 0; }},
    {"HttpHeaderTools.cc", "value", [] { return httpHeaderParseSize("5", nullptr) == 0; }},
    {"HttpHeaderTools.cc", "mime && name", [] { return mime_get_header_field(nullptr, "X-A", nullptr) == nullptr; }},
    {"HttpHeaderTools.cc", "parse_start && *parse_start && blk_start && blk_end",
     [] {
         // The address of start is valid but start itself is null, so the failing part is
         // "*parse_start" and not "parse_start".
         const char *start = nullptr, *b = nullptr, *e = nullptr;
         // Besides the result 0, both block pointers must stay null, so a caller cannot take them
         // for an isolated block.
         return httpMsgIsolateHeaders(&start, &b, &e) == 0 && b == nullptr && e == nullptr;
     }},
    {"HttpHeaderTools.cc", "table && name", [] { return httpHeaderAccessByName(nullptr, "X-A") == nullptr; }},
    {"HttpHeaderTools.cc", "table", [] { parse_http_header_access(nullptr); return true; }},
    {"HttpHeaderTools.cc", "table", [] { parse_http_header_replace(nullptr); return true; }},
    {"HttpHeaderTools.cc", "entry && name && table",
     [] { dump_http_header_access(nullptr, nullptr, nullptr); return true; }},
    {"HttpHeaderTools.cc", "entry && name && table",
     [] { dump_http_header_replace(nullptr, nullptr, nullptr); return true; }},
    {"HttpHeaderTools.cc", "table", [] { free_http_header_access(nullptr); return true; }},
    {"HttpHeaderTools.cc", "table", [] { free_http_header_replace(nullptr); return true; }},
    {"HttpMsg.cc", "hdr", [] { return httpMsgIsPersistent(httpBuildVersion(1, 1), nullptr) == 0; }},

    /* replies */
    {"HttpReply.cc", "rep", [] { httpReplyClean(nullptr); httpReplyDestroy(nullptr); return true; }},
    {"HttpReply.cc", "rep && new_rep", [] { httpReplyAbsorb(nullptr, nullptr); return true; }},
    {"HttpReply.cc", "rep != new_rep",
     [] {
         /* absorbing itself would free the reply it keeps */
         HttpReply *rep = httpReplyCreate();
         // Gives the reply a status of 200 and a content length of 3, two values that would be
         // lost if the reply were cleaned.
         httpReplySetHeaders(rep, httpBuildVersion(1, 0), 200, nullptr, "text/plain", 3, -1, -1);
         // Both arguments are the same pointer, and both are non-null, so this gets past the null
         // check of the row above and reaches the check that the two differ.
         httpReplyAbsorb(rep, rep);
         // Read before the reply is destroyed: both values must have survived the refused call.
         const bool ok = rep->sline.status == 200 && httpHeaderGetSize(&rep->header, HDR_CONTENT_LENGTH) == 3;
         httpReplyDestroy(rep);
         return ok;
     }},
    {"HttpReply.cc", "rep && buf && end >= 0", [] { return httpReplyParse(nullptr, "x", 1) == 0; }},
    {"HttpReply.cc", "rep && p", [] { Sink s; httpReplyPackInto(nullptr, &s.p); return s.empty(); }},
    {"HttpReply.cc", "rep && e", [] { httpReplySwapOut(nullptr, nullptr); return true; }},
    {"HttpReply.cc", "rep",
     [] {
         // The buffer is returned by value, so a refusal shows as a null buffer. It holds no
         // memory and needs no cleaning.
         MemBuf mb = httpPacked304Reply(nullptr);
         return memBufIsNull(&mb);
     }},
    {"HttpReply.cc", "reply",
     [] { httpReplySetHeaders(nullptr, httpBuildVersion(1, 0), 200, nullptr, "text/plain", 0, -1, -1); return true; }},
    {"HttpReply.cc", "reply && loc", [] { httpRedirectReply(nullptr, 302, "http://a/"); return true; }},
    {"HttpReply.cc", "rep && freshRep", [] { httpReplyUpdateOnNotModified(nullptr, nullptr); return true; }},
    {"HttpReply.cc", "rep", [] { return httpReplyHdrExpirationTime(nullptr) == -1; }},
    {"HttpReply.cc", "rep && buf", [] { return httpReplyParseStep(nullptr, "x", 0) == -1; }},
    {"HttpReply.cc", "reply", [] { return httpReplyBodySize(METHOD_GET, nullptr) == -1; }},

    /* requests */
    {"HttpRequest.cc", "request", [] { return requestLink(nullptr) == nullptr; }},
    {"HttpRequest.cc", "req && p", [] { Sink s; httpRequestPack(nullptr, &s.p); return s.empty(); }},
    {"HttpRequest.cc", "req && e", [] { httpRequestSwapOut(nullptr, nullptr); return true; }},
    {"HttpRequest.cc", "req", [] { return httpRequestPrefixLen(nullptr) == 0; }},
    {"HttpRequest.cc", "req && p", [] { Sink s; httpRequestPackDebug(nullptr, &s.p); return s.empty(); }},
    {"HttpRequest.cc", "e", [] { return httpRequestHdrAllowed(nullptr, nullptr) == 0; }},
    {"HttpRequest.cc", "request && callback",
     [] { char buf[4]; requestReadBody(nullptr, buf, sizeof(buf), noBody, nullptr); return true; }},
    {"HttpRequest.cc", "e", [] { return httpHdrMangle(nullptr, nullptr, nullptr) == 1; }},
    {"HttpRequest.cc", "e->id >= 0 && e->id < HDR_ENUM_END",
     [] {
         /* the id would index the access table out of its bounds */
         HttpHeaderEntry *e = httpHeaderEntryCreate(HDR_VIA, nullptr, "1.0 a");
         // The id is changed after creation, because httpHeaderEntryCreate itself refuses BadId,
         // as its own row shows.
         e->id = BadId;
         // The answer 1 means keep the header. The check comes before the request or the access
         // table is used, so passing null for the request does no harm here.
         const bool ok = httpHdrMangle(e, nullptr, nullptr) == 1;
         // Put back so that the entry is destroyed with the id it was created with.
         e->id = HDR_VIA;
         httpHeaderEntryDestroy(e);
         return ok;
     }},
    {"HttpRequest.cc", "hdr", [] { httpHdrMangleList(nullptr, nullptr); return true; }},

    /* status lines */
    {"HttpStatusLine.cc", "sline", [] { httpStatusLineSet(nullptr, httpBuildVersion(1, 0), 200, nullptr); return true; }},
    {"HttpStatusLine.cc", "sline", [] { return std::strcmp(httpStatusLineReason(nullptr), "") == 0; }},
    {"HttpStatusLine.cc", "sline && p", [] { Sink s; httpStatusLinePackInto(nullptr, &s.p); return s.empty(); }},
    {"HttpStatusLine.cc", "sline && start",
     [] { const char l[] = "HTTP/1.0 200 OK"; return httpStatusLineParse(nullptr, l, l + sizeof(l) - 1) == 0; }},
};

// Runs each row as a test of its own, so a failure points at one guarded place and the other rows
// still run.
class HttpShutdownTest : public testing::TestWithParam<ShutdownCase>
{
  protected:
    // The rows call real library code that looks up header names and builds entries, so the
    // modules have to be initialised even though most calls are refused early.
    void SetUp() override { msgtest::msgModulesInit(); }
};

TEST_P(HttpShutdownTest, ReportsAndReturnsWhileShuttingDown)
{
    // The helper makes the row's call in the shutdown state; the fixture adds only the setup and
    // the check below.
    expectSurvivesShutdown(GetParam());
    // The flag must be down again after the call. Left up, later cases in the same process would
    // run as if shutting down, where a failed condition is reported and passed over instead of
    // ending the program.
    EXPECT_EQ(shutting_down, 0);
}

// A new row in HttpCases is picked up without further changes. Test names end in the index of the
// row, counted from 0, so a row inserted in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(GuardedSites, HttpShutdownTest, testing::ValuesIn(HttpCases));

} // namespace
