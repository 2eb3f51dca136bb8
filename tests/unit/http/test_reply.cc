/*
 * Checks HTTP replies through their whole life: parsing at once and in pieces, the values cached
 * from the headers, packing, cloning, merging a 304, absorbing another reply and writing to a
 * store entry. Many tests parse a text, look at the cached values, then pack the reply and compare
 * the result with expected text or parse it again. The fixture holds tenvo_curtime at NOW, so
 * every date and expiry time can be worked out in advance. Tests release their replies themselves
 * unless another reply has absorbed them. The last test needs only a bare header.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "HttpHdrCc.h"
#include "HttpHdrContRange.h"
#include "HttpHeader.h"
#include "HttpHeaderTools.h"
#include "HttpMsg.h"
#include "HttpReply.h"
#include "MemBuf.h"
#include "Packer.h"
#include "msg_test_support.h"
#include "rfc1123.h"
#include "store.h"
#include "store_test_util.h"

namespace {

using namespace msgtest;

const time_t NOW = 1000000000;      /* Sun, 09 Sep 2001 01:46:40 GMT */

// Gives each test fresh modules, default settings and a fixed clock, with helpers that turn a
// reply into text and back.
class ReplyTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        msgModulesInit();
        msgConfigDefaults();
        // The clock is a global shared with other suites in the process, so its value is put back
        // in TearDown.
        saved_now = tenvo_curtime;
        tenvo_curtime = NOW;
    }
    void TearDown() override
    {
        tenvo_curtime = saved_now;
        // Some tests change settings, such as relaxed_header_parser or vary_ignore_expire, and
        // leave them so; this keeps the change from reaching the next test.
        msgConfigDefaults();
    }

    // The caller owns the buffer that httpReplyPack returns. It is copied by size and then
    // cleaned, so packing a reply for comparison leaves nothing to free.
    static std::string packed(const HttpReply *rep)
    {
        MemBuf mb = httpReplyPack(rep);
        std::string s(mb.buf, (size_t)mb.size);
        memBufClean(&mb);
        return s;
    }
    /* a reply parsed from the whole text, or null */
    static HttpReply *parsed(const std::string &text)
    {
        HttpReply *rep = httpReplyCreate();
        // A reply that fails to parse is destroyed here, so a caller has something to destroy only
        // when the result is not null.
        if (!httpReplyParse(rep, text.data(), (ssize_t)text.size())) {
            httpReplyDestroy(rep);
            return nullptr;
        }
        return rep;
    }
    // Returned as a std::string with its own copy of the text, so several dates can be used in one
    // expression.
    static std::string date(time_t t) { return mkrfc1123(t); }

    time_t saved_now = 0;
};

TEST_F(ReplyTest, CreatedReplyIsInItsInitialState)
{
    HttpReply *rep = httpReplyCreate();
    EXPECT_EQ(rep->hdr_sz, 0);
    EXPECT_EQ(rep->pstate, psStartLine);
    // -1 means not known for the length and the times; 0 would be a real length or a real time.
    EXPECT_EQ(rep->content_length, -1);
    EXPECT_EQ(rep->date, -1);
    EXPECT_EQ(rep->last_modified, -1);
    EXPECT_EQ(rep->expires, -1);
    EXPECT_EQ(strLen(rep->content_type), 0);
    EXPECT_EQ(rep->cache_control, nullptr);
    EXPECT_EQ(rep->content_range, nullptr);
    EXPECT_EQ(rep->keep_alive, 0);
    EXPECT_EQ(rep->sline.status, 0);
    EXPECT_EQ(rep->header.owner, hoReply);
    EXPECT_TRUE(memBufIsNull(&rep->body.mb));
    httpReplyClean(rep);
    // A cleaned reply does not go back to the created state: its status is 500 and not 0.
    EXPECT_EQ(rep->sline.status, 500);
    // The reply was cleaned by hand above, so the record goes straight back to its pool and not
    // through httpReplyDestroy.
    memFree(rep, MEM_HTTP_REPLY);
}

// The length is 2^32 + 100 and the range total is above 2^32 as well, so a value kept in 32 bits
// anywhere would show. There is no Expires header, which leaves the expiry time to max-age.
const std::string kReply =
    "HTTP/1.1 200 OK\r\n"
    "Date: Sun, 09 Sep 2001 01:46:40 GMT\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "Content-Length: 4294967396\r\n"
    "Last-Modified: Sun, 09 Sep 2001 01:00:00 GMT\r\n"
    "Cache-Control: max-age=60\r\n"
    "Content-Range: bytes 0-99/5000000000\r\n"
    "Connection: keep-alive\r\n"
    "\r\n";

// Shared by the whole and the incremental parse, which must end in the same state. A failed
// assertion leaves only this function; the caller goes on and still destroys the reply.
void
checkParsedReply(const HttpReply *rep)
{
    EXPECT_EQ(rep->pstate, psParsed);
    // The header size stops at the blank line, whether or not body bytes follow it.
    EXPECT_EQ(rep->hdr_sz, (int)kReply.size());
    EXPECT_EQ(rep->sline.status, 200);
    EXPECT_EQ(rep->sline.version.major, 1u);
    EXPECT_EQ(rep->sline.version.minor, 1u);
    /* beyond 32 bits: kept whole, never wrapped to 100 */
    EXPECT_EQ(rep->content_length, 4294967396LL);
    EXPECT_EQ(rep->date, NOW);
    // From 01:00:00 to 01:46:40 is 46 minutes and 40 seconds, or 2800 seconds.
    EXPECT_EQ(rep->last_modified, NOW - 2800);
    // The cached type is cut at the semicolon; the charset parameter stays only in the header
    // field.
    EXPECT_STREQ(strBuf(rep->content_type), "text/html");
    ASSERT_NE(rep->cache_control, nullptr);
    EXPECT_EQ(rep->cache_control->max_age, 60);
    ASSERT_NE(rep->content_range, nullptr);
    EXPECT_EQ(rep->content_range->elength, 5000000000LL);
    EXPECT_EQ(rep->keep_alive, 1);
    // Date plus max-age: NOW + 60.
    EXPECT_EQ(rep->expires, NOW + 60);
}

TEST_F(ReplyTest, ParseWholeReply)
{
    HttpReply *rep = parsed(kReply + "body bytes");
    ASSERT_NE(rep, nullptr);
    checkParsedReply(rep);
    httpReplyDestroy(rep);
}

TEST_F(ReplyTest, IncrementalParserFedInPieces)
{
    // A piece of 1 stops after every byte, so also between CR and LF. The larger pieces let one
    // step see the status line's end together with header bytes.
    for (size_t piece : {1u, 2u, 7u, 16u, 64u}) {
        HttpReply *rep = httpReplyCreate();
        std::string have;
        int r = 0;
        for (size_t off = 0; off < kReply.size() && r == 0; off += piece) {
            have += kReply.substr(off, piece);
            // Every call gets all the text so far from its first byte, not just the new piece. The
            // answer is 0 while more is needed, 1 when the head is complete and -1 on an error.
            r = httpReplyParseStep(rep, have.c_str(), 0);
            if (r == 0) {
                /* the status line is taken as soon as its line end is there */
                const bool line_done = have.find('\n') != std::string::npos;
                // An unfinished parse must be in exactly one of two states, depending on whether a
                // line feed has arrived.
                EXPECT_EQ(rep->pstate, line_done ? psHeaders : psStartLine) << piece << " at " << off;
            }
        }
        EXPECT_EQ(r, 1) << piece;
        checkParsedReply(rep);
        httpReplyDestroy(rep);
    }
}

/* Texts the fuzzer found parsing differently whole and in pieces. */
TEST_F(ReplyTest, WholeAndInPiecesParseAlike)
{
    // The stray CRs around the line ends are the hard part: a parser fed in pieces may see one
    // before it can tell what follows. The last text is used again by its index below, so new ones
    // belong behind it.
    const std::string cases[] = {
        kReply,
        "HTTP/1.0 200 OK\r\n\r X: y\r\n\r\n",
        "HTTP/1.0 200 OK\r\r\nServer: x\r\n\r\n",
        "HTTP/1.0 200 OK\r\n\r\r\nServer: x\r\n\r\n",
        /* the status stands on its own line: digits on the next one are not it */
        "HtTP/0.\x02HT1.0 \r\r\n\r\r777777777771.1 200 OK\r\nCache-Control: x\r\n\r\n",
    };
    for (const auto &text : cases) {
        HttpReply *whole = parsed(text);
        ASSERT_NE(whole, nullptr) << text;
        const std::string expect = packed(whole);
        // Pieces of one to three bytes are enough to put a break at every place within a run of CR
        // and LF.
        for (size_t piece = 1; piece <= 3; piece++) {
            HttpReply *rep = httpReplyCreate();
            std::string have;
            int r = 0;
            for (size_t off = 0; off < text.size() && r == 0; off += piece) {
                have += text.substr(off, piece);
                r = httpReplyParseStep(rep, have.c_str(), 0);
            }
            EXPECT_EQ(r, 1) << text;
            EXPECT_EQ(rep->hdr_sz, whole->hdr_sz) << text;
            // Comparing packed texts covers the status line and all fields in their order, without
            // naming them one by one.
            EXPECT_EQ(packed(rep), expect) << text << " in pieces of " << piece;
            httpReplyDestroy(rep);
        }
        httpReplyDestroy(whole);
    }
    HttpReply *rep = parsed(cases[4]);
    ASSERT_NE(rep, nullptr);
    // The status line of this text ends before any digits of a status, so the status stays 0
    // although the parse succeeds.
    EXPECT_EQ(rep->sline.status, 0);
    httpReplyDestroy(rep);
}

TEST_F(ReplyTest, StatusLineWithoutLineEndWaits)
{
    HttpReply *rep = httpReplyCreate();
    EXPECT_EQ(httpReplyParseStep(rep, "HTTP/1.1 200 OK", 0), 0);
    EXPECT_EQ(rep->pstate, psStartLine);
    EXPECT_EQ(rep->hdr_sz, 0);
    /* at the end of the text the status line still needs its line end */
    EXPECT_EQ(httpReplyParseStep(rep, "HTTP/1.1 200 OK", 1), 0);
    EXPECT_EQ(httpReplyParseStep(rep, "HTTP/1.1 200 OK\r\nServer: x\r\n", 0), 0);
    EXPECT_EQ(rep->pstate, psHeaders);
    // The status line's 15 characters and its CR and LF. While the headers are incomplete, hdr_sz
    // counts only the status line.
    EXPECT_EQ(rep->hdr_sz, 17);
    EXPECT_EQ(httpReplyParseStep(rep, "HTTP/1.1 200 OK\r\nServer: x\r\n\r\nbody", 0), 1);
    // 17 for the status line, 11 for the Server line and 2 for the blank line; the four body bytes
    // are not counted.
    EXPECT_EQ(rep->hdr_sz, 30);
    EXPECT_STREQ(httpHeaderGetStr(&rep->header, HDR_SERVER), "x");
    httpReplyDestroy(rep);

    /* a CR at the end of the text may still get its LF */
    rep = httpReplyCreate();
    EXPECT_EQ(httpReplyParseStep(rep, "HTTP/1.1 200 OK\r", 0), 0);
    EXPECT_EQ(rep->pstate, psStartLine);
    // The same text again, now with the LF behind the CR, finishes in one call.
    EXPECT_EQ(httpReplyParseStep(rep, "HTTP/1.1 200 OK\r\nServer: x\r\n\r\n", 0), 1);
    EXPECT_STREQ(httpHeaderGetStr(&rep->header, HDR_SERVER), "x");
    httpReplyDestroy(rep);
}

TEST_F(ReplyTest, AtEndTheRestIsTheHeaderBlock)
{
    HttpReply *rep = httpReplyCreate();
    const char *text = "HTTP/1.0 200 OK\nServer: x\nX-A: 1\n";
    // There is no blank line, so the header block might still go on and the parser waits.
    EXPECT_EQ(httpReplyParseStep(rep, text, 0), 0);
    // With the last argument 1 no more text will come: what is left counts as the header block,
    // and hdr_sz covers the whole text.
    EXPECT_EQ(httpReplyParseStep(rep, text, 1), 1);
    EXPECT_EQ(rep->hdr_sz, (int)strlen(text));
    EXPECT_STREQ(httpHeaderGetStr(&rep->header, HDR_SERVER), "x");
    httpReplyDestroy(rep);

    /* a reply without headers */
    rep = httpReplyCreate();
    EXPECT_EQ(httpReplyParseStep(rep, "HTTP/1.0 204 No Content\r\n\r\n", 0), 1);
    // 23 characters of status line, its line end and the blank line.
    EXPECT_EQ(rep->hdr_sz, 27);
    EXPECT_EQ(rep->sline.status, 204);
    httpReplyDestroy(rep);
}

TEST_F(ReplyTest, ParseErrorsGiveStatus600)
{
    struct {
        const char *text;
        // Four of these texts with bad structure or status must fail even with the lenient parser,
        // as must the two differing lengths. The line without a colon is tried with the strict
        // one.
        int relaxed;
    } cases[] = {
        {"ICY 200 OK\r\n\r\n", 1},
        {"HTTP/x 200 OK\r\n\r\n", 1},
        {"HTTP/1.0\r\nServer: a b\r\n\r\n", 1},
        /* a blank continuation line fails in every mode */
        {"HTTP/1.0 200 OK\r\nServer: x\r\n \r\n\r\n", 1},
        {"HTTP/1.0 200 OK\r\nNo colon here\r\n\r\n", 0},
        {"HTTP/1.0 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 1},
    };
    for (const auto &c : cases) {
        Config.relaxed_header_parser = c.relaxed;
        HttpReply *rep = httpReplyCreate();
        // The first three texts fail in the status line and the others in the headers, after the
        // status line was accepted. The outcome must be the same for all.
        EXPECT_EQ(httpReplyParseStep(rep, c.text, 0), -1) << c.text;
        EXPECT_EQ(rep->sline.status, 600) << c.text;
        EXPECT_EQ(rep->pstate, psStartLine);
        // A failure takes back what was parsed before it: the Server field read ahead of the blank
        // continuation line must be gone. Only the status of 600 tells that a parse was tried.
        EXPECT_EQ(rep->hdr_sz, 0);
        EXPECT_EQ(rep->header.len, 0);
        EXPECT_FALSE(httpHeaderHas(&rep->header, HDR_SERVER));
        httpReplyDestroy(rep);
        // The whole-text parse must refuse the same text under the same setting.
        EXPECT_EQ(parsed(c.text), nullptr);
    }
}

TEST_F(ReplyTest, ParseCopesWithBytesAfterTheGivenSize)
{
    /* only size bytes count: the text need not be NUL-terminated */
    const std::string text = "HTTP/1.0 200 OK\r\nServer: x\r\n\r\n";
    std::vector<char> buf(text.begin(), text.end());
    buf.insert(buf.end(), {'X', '-', 'j', 'u', 'n', 'k'});
    HttpReply *rep = httpReplyCreate();
    EXPECT_TRUE(httpReplyParse(rep, buf.data(), (ssize_t)text.size()));
    EXPECT_EQ(rep->hdr_sz, (int)text.size());
    // 20 bytes are the status line's 17 and the letters Ser, so the head has no end. The bytes
    // that would complete it lie in the buffer but must not be used.
    EXPECT_FALSE(httpReplyParse(rep, buf.data(), 20));
    httpReplyDestroy(rep);
}

/*
 * The parse reads the given bytes where they lie, in a buffer of exactly
 * that size (the address sanitizer checks it), and reads the text no
 * further than its first NUL: one among the header's bytes leaves it
 * without its end, and the reply unparsed.
 */
TEST_F(ReplyTest, ParseReadsTheGivenBytesUpToTheirFirstNul)
{
    using namespace std::string_literals;
    // The s suffix keeps the NUL bytes, which a plain C string would end at. In the fourth text
    // the literal is split because \0 directly followed by 00 would be read as one octal escape.
    struct {
        std::string text;
        bool ok;
        // Expected after a failure too: 200 when the status line was complete and only the headers
        // were not, 0 when the status line itself is unfinished, 600 when it is malformed.
        int status;
    } cases[] = {
        {"HTTP/1.0 200 OK\r\nServer: x\r\n\r\n"s, true, 200},
        {"HTTP/1.0 204 No Content\n\n"s, true, 204},
        {"HTTP/1.0 200 OK\r\nServer: a\0b\r\n\r\n"s, false, 200},
        {"HTTP/1.0 2\0" "00 OK\r\n\r\n"s, false, 0},
        {"HTTP/1.0 200 OK\r\n\0\r\n\r\n"s, false, 200},
        {"HTTP/1.0 200 OK"s, false, 0},
        {"HTTP/1.0 200 OK\r"s, false, 0},
        {"HTTP/1.0 200 OK\r\r\r"s, false, 0},
        {"HTTP/1.0 200 OK\r\nServer: x\r\n"s, false, 200},
        {"HTTP/1.0 200 OK\r\nServer: x\r\n\r"s, false, 200},
        /* no blank before the status: none is looked for past the line's end */
        {"HTTP/1.0\r\nServer:x\r\n\r\n"s, false, 600},
        {"HTTP/1.0\r\n\r\n"s, false, 600},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // The vector holds exactly the text's bytes with no NUL behind them, so reading one byte
        // too many leaves the allocation.
        std::vector<char> exact(c.text.begin(), c.text.end());
        HttpReply *rep = httpReplyCreate();
        EXPECT_EQ(httpReplyParse(rep, exact.data(), (ssize_t)exact.size()) != 0, c.ok);
        EXPECT_EQ(rep->sline.status, c.status);
        if (c.ok) {
            EXPECT_EQ(rep->hdr_sz, (int)exact.size());
        }
        httpReplyDestroy(rep);
    }
}

/* The server side parses the head it measured without searching for its end
 * again: every head parses as it would have been searched. */
TEST_F(ReplyTest, AMeasuredHeadParsesAsTheSearchedOne)
{
    using namespace std::string_literals;
    // Some of these heads do not parse, such as the ones with a NUL or without a status. They
    // belong here because the two ways must fail alike as well.
    const std::string cases[] = {
        kReply,
        "HTTP/1.0 200 OK\r\n\r\n"s,
        "HTTP/1.0 204 No Content\n\n"s,
        "HTTP/1.0 200 OK\r\r\nServer: x\r\n\r\n"s,
        "HTTP/1.0 200 OK\rServer: x\r\n\r\n"s,
        "HTTP/1.0 200 OK\r\n\r X: y\r\n\r\n"s,
        "HtTP/0.\x02HT1.0 \r\r\n\r\r777777777771.1 200 OK\r\nCache-Control: x\r\n\r\n"s,
        /* a NUL before the measured end: the text stops there */
        "HTTP/1.0 200 OK\r\nServer: a\0b\r\n\r\n"s,
        "HTTP/1.0 200 OK\r\n\0\r\n\r\n"s,
        "HTTP/1.0\r\n\r\n"s,
        /* a body behind the head is not read */
        "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nX: y\r\n\r\n"s,
    };
    for (const std::string &text : cases) {
        SCOPED_TRACE(text);
        // The length of the head up to and including its blank line. For the last text it stops
        // before the X: y line, which is body.
        const size_t end = headersEnd(text.data(), text.size());
        ASSERT_GT(end, 0u);
        HttpReply *searched = httpReplyCreate();
        HttpReply *measured = httpReplyCreate();
        const int ok = httpReplyParse(searched, text.data(), (ssize_t)end);
        // The result is compared with that of the searching parse instead of being expected to be
        // true.
        EXPECT_EQ(httpReplyParseHead(measured, text.data(), end), ok);
        EXPECT_EQ(measured->sline.status, searched->sline.status);
        EXPECT_EQ(measured->hdr_sz, searched->hdr_sz);
        // Compared after failures too, so the state left in a refused reply must also agree.
        EXPECT_EQ(packed(measured), packed(searched));
        httpReplyDestroy(searched);
        httpReplyDestroy(measured);
    }
}

TEST_F(ReplyTest, PackAndParseRoundTrip)
{
    HttpReply *rep = httpReplyCreate();
    // A null reason gives the standard phrase for the status, here OK. The last two arguments are
    // the modification time and then the expiry time, though Expires is written ahead of
    // Last-Modified.
    httpReplySetHeaders(rep, httpBuildVersion(1, 0), 200, nullptr, "text/plain; charset=us-ascii",
                        5000000000LL, NOW - 3600, NOW + 3600);
    httpHeaderPutStr(&rep->header, HDR_CONNECTION, "keep-alive");
    httpHeaderPutExt(&rep->header, "X-Note", "a, b");
    MemBuf body;
    memBufDefInit(&body);
    memBufAppend(&body, "hello", 5);
    // The body buffer passes to the reply here, so it is not cleaned in this test.
    httpBodySet(&rep->body, &body);
    const std::string text = packed(rep);
    EXPECT_EQ(text,
              "HTTP/1.0 200 OK\r\n"
              "Server: " + std::string(visible_appname_string) + "\r\n"
              "Date: " + date(NOW) + "\r\n"
              "Content-Type: text/plain; charset=us-ascii\r\n"
              "Content-Length: 5000000000\r\n"
              "Expires: " + date(NOW + 3600) + "\r\n"
              "Last-Modified: " + date(NOW - 3600) + "\r\n"
              "Connection: keep-alive\r\n"
              "X-Note: a, b\r\n"
              "\r\n"
              "hello");

    HttpReply *back = parsed(text);
    ASSERT_NE(back, nullptr);
    // Everything but the five bytes of hello.
    EXPECT_EQ(back->hdr_sz, (int)text.size() - 5);
    EXPECT_EQ(back->content_length, 5000000000LL);
    EXPECT_EQ(back->date, NOW);
    EXPECT_EQ(back->expires, NOW + 3600);
    EXPECT_EQ(back->last_modified, NOW - 3600);
    // Parsing cuts the cached type at the semicolon, but the field keeps its parameter. That is
    // why the packed texts below can still be equal.
    EXPECT_STREQ(strBuf(back->content_type), "text/plain");
    EXPECT_EQ(back->keep_alive, 1);
    /* the body is not parsed: everything but it packs the same */
    EXPECT_EQ(packed(back), text.substr(0, text.size() - 5));
    httpReplyDestroy(back);
    httpReplyDestroy(rep);
}

/* A folded field goes out with its line ends as blanks; what the reply
 * reads from it must be what a reader of the sent or stored copy reads. */
TEST_F(ReplyTest, AFoldedFieldMeansWhatItsPackedCopyMeans)
{
    const char *const fields[] = {
        "Content-Range: bytes\r\n 0-4/5\r\n",
        "Content-Range: bytes 0-4/\r\n 5\r\n",
        "Content-Length:\r\n 5\r\n",
        "Date: Sun, 27 Dec 2026\r\n 11:00:00 GMT\r\n",
        "Expires: Sun, 27 Dec\r\n\t2026 11:00:00 GMT\r\n",
    };
    for (const char *field : fields) {
        SCOPED_TRACE(field);
        // X-Old follows the folded field so that the fold is followed by another field and not by
        // the end of the head.
        HttpReply *rep = parsed(std::string("HTTP/1.1 200 OK\r\n") + field + "X-Old: 1\r\n\r\n");
        ASSERT_NE(rep, nullptr);
        const std::string text = packed(rep);
        // A line end followed by a blank would be a fold still present in the packed text.
        EXPECT_EQ(text.find("\r\n "), std::string::npos);
        HttpReply *back = parsed(text);
        ASSERT_NE(back, nullptr);
        // The test does not fix whether a folded value is accepted, only that the first reader and
        // the reader of the packed copy agree on it.
        EXPECT_EQ(back->content_range != nullptr, rep->content_range != nullptr);
        if (back->content_range && rep->content_range) {
            EXPECT_EQ(back->content_range->spec.offset, rep->content_range->spec.offset);
            EXPECT_EQ(back->content_range->elength, rep->content_range->elength);
        }
        EXPECT_EQ(back->content_length, rep->content_length);
        EXPECT_EQ(back->date, rep->date);
        EXPECT_EQ(back->expires, rep->expires);
        httpReplyDestroy(back);
        httpReplyDestroy(rep);
    }
}

TEST_F(ReplyTest, SetHeadersLeavesOutWhatIsNotGiven)
{
    HttpReply *rep = httpReplyCreate();
    // The three numbers are the length, the modification time and the expiry time. The value for
    // not given differs: -1 for the length and the expiry, 0 for the modification time. None of
    // the three headers may appear.
    httpReplySetHeaders(rep, httpBuildVersion(1, 0), 404, "Gone away", nullptr, -1, 0, -1);
    EXPECT_EQ(packed(rep), "HTTP/1.0 404 Gone away\r\nServer: " + std::string(visible_appname_string) +
                               "\r\nDate: " + date(NOW) + "\r\n\r\n");
    EXPECT_EQ(rep->pstate, psParsed);
    EXPECT_EQ(rep->date, NOW);
    EXPECT_EQ(rep->content_length, -1);
    EXPECT_EQ(rep->expires, -1);
    EXPECT_EQ(rep->last_modified, 0);
    EXPECT_EQ(strLen(rep->content_type), 0);
    /* the content type is kept whole here */
    httpReplyReset(rep);
    // The neighbours of the values for not given: a length of 0, a modification time of 1 and an
    // expiry of 0 are all real and each must produce its header.
    httpReplySetHeaders(rep, httpBuildVersion(1, 0), 200, nullptr, "text/html; q=1", 0, 1, 0);
    EXPECT_STREQ(strBuf(rep->content_type), "text/html; q=1");
    EXPECT_TRUE(httpHeaderHas(&rep->header, HDR_LAST_MODIFIED));
    EXPECT_TRUE(httpHeaderHas(&rep->header, HDR_EXPIRES));
    EXPECT_EQ(httpHeaderGetSize(&rep->header, HDR_CONTENT_LENGTH), 0);
    httpReplyDestroy(rep);
}

TEST_F(ReplyTest, RedirectReply)
{
    HttpReply *rep = httpReplyCreate();
    httpRedirectReply(rep, 302, "http://example.com/new");
    // The Server field comes from full_appname_string here, unlike the visible_appname_string that
    // httpReplySetHeaders uses. The explicit length of 0 says that the redirect has no body.
    EXPECT_EQ(packed(rep), "HTTP/1.0 302 Moved Temporarily\r\n"
                           "Server: " + std::string(full_appname_string) + "\r\n"
                           "Date: " + date(NOW) + "\r\n"
                           "Content-Length: 0\r\n"
                           "Location: http://example.com/new\r\n"
                           "\r\n");
    EXPECT_EQ(rep->content_length, 0);
    EXPECT_EQ(rep->date, NOW);
    EXPECT_EQ(rep->pstate, psParsed);
    httpReplyDestroy(rep);
}

TEST_F(ReplyTest, ExpiryOrderSMaxAgeThenMaxAgeThenExpires)
{
    // The Date lies 100 seconds back, so a limit counted from Date differs from one counted from
    // now: max-age=60 gives NOW - 40, which is already past, and s-maxage=30 gives NOW - 70.
    const std::string d = "Date: " + date(NOW - 100) + "\r\n";
    const std::string x = "Expires: " + date(NOW + 500) + "\r\n";
    struct {
        std::string headers;
        int vary_ignore_expire;
        // -1 means no expiry is known. That is different from NOW, which a malformed Expires or a
        // max-age of 0 gives and which makes the reply stale at once.
        time_t expires;
    } cases[] = {
        {d + "Cache-Control: max-age=60\r\n" + x, 0, NOW - 100 + 60},
        {d + "Cache-Control: max-age=60, s-maxage=30\r\n" + x, 0, NOW - 100 + 30},
        {d + "Cache-Control: s-maxage=30\r\nCache-Control: max-age=60\r\n", 0, NOW - 100 + 30},
        /* no Date: the limit counts from the reply's arrival */
        {"Cache-Control: max-age=60\r\n" + x, 0, NOW + 60},
        {"Cache-Control: s-maxage=30, max-age=60\r\n", 0, NOW + 30},
        {"Cache-Control: max-age=0\r\n" + x, 0, NOW},
        {d + "Cache-Control: no-cache\r\n" + x, 0, NOW + 500}, /* no age limit: Expires */
        {d + "Cache-Control: max-age=abc\r\n" + x, 0, NOW + 500},
        {d + x, 0, NOW + 500},
        {d + "Expires: 0\r\n", 0, NOW},                        /* not a date: already stale */
        {d + "Expires: \r\n", 0, NOW},
        {d, 0, -1},
        {"", 0, -1},
        /* Expires equal to Date on a varying reply: ignored only when asked to */
        {"Date: " + date(NOW) + "\r\nExpires: " + date(NOW) + "\r\nVary: Accept\r\n", 1, -1},
        {"Date: " + date(NOW) + "\r\nExpires: " + date(NOW) + "\r\nVary: Accept\r\n", 0, NOW},
        {"Date: " + date(NOW) + "\r\nExpires: " + date(NOW) + "\r\n", 1, NOW},
        {"Date: " + date(NOW) + "\r\nExpires: " + date(NOW + 9) + "\r\nVary: Accept\r\n", 1, NOW + 9},
    };
    for (const auto &c : cases) {
        // Must be set before the parse, because the expiry time is worked out and cached while
        // parsing.
        Config.vary_ignore_expire = c.vary_ignore_expire;
        HttpReply *rep = parsed("HTTP/1.0 200 OK\r\n" + c.headers + "\r\n");
        ASSERT_NE(rep, nullptr) << c.headers;
        EXPECT_EQ(rep->expires, c.expires) << c.headers;
        // Working it out again from the header must give the cached value, with the clock still at
        // NOW.
        EXPECT_EQ(httpReplyHdrExpirationTime(rep), c.expires) << c.headers;
        httpReplyDestroy(rep);
    }
}

TEST_F(ReplyTest, BodySize)
{
    struct {
        const char *status_line;
        const char *headers;
        RequestMethod method;
        // -1 means the size is not known from the head. A HEAD request and the statuses 1xx, 204
        // and 304 give 0 whatever the length field says. For version 0.9 the answer is -1 even
        // with a Content-Length or for HEAD. The second length is 2^33, beyond 32 bits.
        int64_t size;
    } cases[] = {
        {"HTTP/1.0 200 OK", "Content-Length: 10\r\n", METHOD_GET, 10},
        {"HTTP/1.1 200 OK", "Content-Length: 8589934592\r\n", METHOD_GET, 8589934592LL},
        {"HTTP/1.0 200 OK", "", METHOD_GET, -1},
        {"HTTP/1.0 200 OK", "Content-Length: 10\r\n", METHOD_HEAD, 0},
        {"HTTP/1.0 304 Not Modified", "Content-Length: 10\r\n", METHOD_GET, 0},
        {"HTTP/1.0 204 No Content", "Content-Length: 10\r\n", METHOD_GET, 0},
        {"HTTP/1.1 100 Continue", "", METHOD_GET, 0},
        {"HTTP/1.0 404 Not Found", "Content-Length: 7\r\n", METHOD_POST, 7},
        {"HTTP/0.9 200 OK", "Content-Length: 10\r\n", METHOD_GET, -1},
        {"HTTP/0.9 200 OK", "", METHOD_HEAD, -1},
    };
    for (const auto &c : cases) {
        HttpReply *rep = parsed(std::string(c.status_line) + "\r\n" + c.headers + "\r\n");
        ASSERT_NE(rep, nullptr) << c.status_line;
        EXPECT_EQ(httpReplyBodySize(c.method, rep), c.size) << c.status_line << " " << c.headers;
        httpReplyDestroy(rep);
    }
}

/* A clone carries what a parse of the same text gives, cached values included, and owns all of it. */
TEST_F(ReplyTest, CloneEqualsAParseOfTheSameText)
{
    // Chosen to cover replies with and without a content type, a Cache-Control and a range, so
    // that both the copied and the null pointers are compared.
    const std::string cases[] = {
        kReply,
        "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-9/100\r\nContent-Length: 10\r\n"
        "Content-Type: text/html; charset=utf-8\r\nCache-Control: s-maxage=5, max-age=7, max-stale=3, private, x-ext=1\r\n"
        "Date: " + date(NOW - 50) + "\r\nLast-Modified: " + date(NOW - 500) + "\r\nConnection: close\r\n\r\n",
        "HTTP/1.0 204 No Content\r\n\r\n",
        "HTTP/1.0 200 OK\r\nExpires: " + date(NOW + 60) + "\r\nX-A: 1\r\nX-A: 2\r\n\r\n",
    };
    for (const auto &text : cases) {
        SCOPED_TRACE(text);
        HttpReply *src = parsed(text);
        ASSERT_NE(src, nullptr);
        // Set by hand, since a parse leaves it false; otherwise the check that the copy does not
        // inherit it would prove nothing.
        src->parsed_from_stored = true;
        HttpReply *copy = httpReplyClone(src);
        EXPECT_FALSE(copy->parsed_from_stored) << "a copy is no entry's reply";
        EXPECT_EQ(packed(copy), packed(src));
        EXPECT_EQ(copy->hdr_sz, src->hdr_sz);
        EXPECT_EQ(copy->pstate, psParsed);
        EXPECT_EQ(copy->content_length, src->content_length);
        EXPECT_EQ(copy->date, src->date);
        EXPECT_EQ(copy->last_modified, src->last_modified);
        EXPECT_EQ(copy->expires, src->expires);
        EXPECT_EQ(copy->keep_alive, src->keep_alive);
        // strBuf gives null for an empty string, and a std::string cannot be built from that, so a
        // dash stands in on both sides.
        EXPECT_EQ(std::string(strBuf(copy->content_type) ? strBuf(copy->content_type) : "-"),
                  std::string(strBuf(src->content_type) ? strBuf(src->content_type) : "-"));
        ASSERT_EQ(copy->cache_control == nullptr, src->cache_control == nullptr);
        if (src->cache_control) {
            // A different address with equal contents: the directives are copied and not shared,
            // and each reply can free its own.
            EXPECT_NE(copy->cache_control, src->cache_control);
            EXPECT_EQ(copy->cache_control->mask, src->cache_control->mask);
            EXPECT_EQ(copy->cache_control->max_age, src->cache_control->max_age);
            EXPECT_EQ(copy->cache_control->s_maxage, src->cache_control->s_maxage);
            EXPECT_EQ(copy->cache_control->max_stale, src->cache_control->max_stale);
            EXPECT_EQ(std::string(strBuf(copy->cache_control->other) ? strBuf(copy->cache_control->other) : ""),
                      std::string(strBuf(src->cache_control->other) ? strBuf(src->cache_control->other) : ""));
        }
        ASSERT_EQ(copy->content_range == nullptr, src->content_range == nullptr);
        if (src->content_range) {
            EXPECT_NE(copy->content_range, src->content_range);
            EXPECT_EQ(copy->content_range->elength, src->content_range->elength);
            EXPECT_EQ(copy->content_range->spec.offset, src->content_range->spec.offset);
        }
        /* the source goes first: the copy must hold nothing of it */
        httpReplyDestroy(src);
        // Packing the copy once its source is gone would read freed memory if it still pointed
        // into the source. The result is compared with a new parse of the same text.
        const std::string again = packed(copy);
        HttpReply *fresh = parsed(text);
        EXPECT_EQ(again, packed(fresh));
        httpReplyDestroy(fresh);
        httpReplyDestroy(copy);
    }
}

/* The fields a filter of the test keeps: all but those of the id it names. */
int
keepAllBut(const HttpHeaderEntry *e, void *data)
{
    // Nonzero keeps the field. No field has the id HDR_ENUM_END, so that value keeps everything.
    // HDR_OTHER drops both X-A fields at once, since they share that id.
    return e->id != *static_cast<const HttpHeaderId *>(data);
}

/*
 * A reply that takes a stored reply's fields is the copy a clone with the
 * same filter makes; the stored reply keeps its status and cached values,
 * holds no fields any more and is marked to be parsed again.
 */
TEST_F(ReplyTest, TakingTheFieldsGivesTheCopyAndLeavesTheSourceToBeParsedAgain)
{
    // X-A is repeated and Keep-Alive comes last, so fields have to be found behind a gap when an
    // earlier one is dropped.
    const std::string text = "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 10\r\n"
                             "Content-Type: text/html; charset=utf-8\r\nCache-Control: max-age=7\r\n"
                             "Date: " + date(NOW - 50) + "\r\nX-A: 1\r\nX-A: 2\r\nKeep-Alive: timeout=5\r\n\r\n";
    const struct {
        const char *what;
        HttpHeaderId drop; /* HDR_ENUM_END: the filter keeps everything */
    } cases[] = {
        {"everything kept", HDR_ENUM_END},
        {"one field dropped", HDR_CONNECTION},
        {"a repeated field dropped", HDR_OTHER},
        {"a field in the middle dropped", HDR_CONTENT_TYPE},
    };
    /* the ids the filter is asked about: all, or only some (the dropped one
     * among them); fields found by the set's hint or by a walk alike */
    enum { ASK_ALL, ASK_DROPPED, ASK_MORE, ASK_AFTER_INSERT, ASK_END };
    // Every drop is combined with every way of asking, since the set of asked ids may change how
    // the fields are found but not the result.
    for (const auto &c : cases)
    for (int ask = ASK_ALL; ask < ASK_END; ask++) {
        SCOPED_TRACE(c.what);
        SCOPED_TRACE(ask);
        HttpReply *src = parsed(text);
        ASSERT_NE(src, nullptr);
        src->parsed_from_stored = true;
        HttpHeaderMask asked;
        httpHeaderMaskInit(&asked, 0);
        // A field whose id is not in the set is taken without asking the filter, so the dropped id
        // has to be in it. HDR_ENUM_END is no field's id and is not set.
        if (c.drop != HDR_ENUM_END)
            CBIT_SET(asked, c.drop);
        // HDR_DATE is asked about and kept, and no field of this text has the id HDR_AGE; neither
        // may change the result.
        if (ask == ASK_MORE) {
            CBIT_SET(asked, HDR_DATE);
            CBIT_SET(asked, HDR_AGE);
        }
        if (ask == ASK_AFTER_INSERT) {
            /* an insertion leaves the set without hints */
            httpHeaderInsertTime(&src->header, 0, HDR_LAST_MODIFIED, NOW - 100);
            CBIT_SET(asked, HDR_CONNECTION);
        }
        // The clone has to be made first: taking the fields leaves the source with none to copy.
        HttpReply *clone = httpReplyCloneKept(src, keepAllBut, const_cast<HttpHeaderId *>(&c.drop));
        // A null set means that the filter is asked about every field.
        HttpReply *taken = httpReplyTakeKept(src, keepAllBut, const_cast<HttpHeaderId *>(&c.drop),
                                             ask == ASK_ALL ? nullptr : &asked);
        EXPECT_EQ(packed(taken), packed(clone));
        if (c.drop != HDR_ENUM_END) {
            // Fields of HDR_OTHER have names of their own, so the name is looked for directly in
            // that case.
            EXPECT_EQ(packed(taken).find(c.drop == HDR_OTHER ? "X-A" : httpHeaderNameById(c.drop)),
                      std::string::npos);
        }
        // The presence set must agree as well as the fields: a dropped id that still reads as
        // present would mislead later lookups.
        for (HttpHeaderId id : {HDR_CONNECTION, HDR_CONTENT_TYPE, HDR_KEEP_ALIVE, HDR_DATE, HDR_LAST_MODIFIED})
            EXPECT_EQ(httpHeaderHas(&taken->header, id), httpHeaderHas(&clone->header, id)) << "id " << (int)id;
        EXPECT_EQ(taken->header.len, clone->header.len);
        EXPECT_EQ(taken->hdr_sz, clone->hdr_sz);
        EXPECT_EQ(taken->content_length, 10);
        // Date plus max-age, NOW - 43.
        EXPECT_EQ(taken->expires, NOW - 50 + 7);
        EXPECT_FALSE(taken->header_taken);
        /* what the source's reader still asks of it */
        EXPECT_EQ((int)src->sline.status, 200);
        EXPECT_EQ(src->content_length, 10);
        EXPECT_STREQ(strBuf(src->content_type), "text/html");
        // The fields were moved and not copied, so the entry array is empty and the presence set
        // cleared with it. Only the status line and the cached values can still be read.
        EXPECT_EQ(src->header.entries.count, 0);
        EXPECT_FALSE(httpHeaderHas(&src->header, HDR_DATE));
        EXPECT_FALSE(src->parsed_from_stored) << "its fields are no longer the stored text's";
        EXPECT_TRUE(src->header_taken);
        /* the taken fields are the copy's own: it outlives the source */
        httpReplyDestroy(src);
        // Done with the source destroyed, so a field still owned by it would show here.
        EXPECT_EQ(packed(taken), packed(clone));
        httpReplyDestroy(clone);
        httpReplyDestroy(taken);
    }
    HttpReply *again = parsed(text);
    ASSERT_NE(again, nullptr);
    // With neither a filter nor a set everything is taken. The new reply is destroyed at once, as
    // only the state left in again matters here.
    httpReplyDestroy(httpReplyTakeKept(again, nullptr, nullptr));
    // Parsed into the same record without a reset in between, as a reply whose fields were taken
    // may be.
    ASSERT_TRUE(httpReplyParse(again, text.data(), (ssize_t)text.size()));
    EXPECT_FALSE(again->header_taken) << "a new parse holds the fields again";
    EXPECT_TRUE(httpHeaderHas(&again->header, HDR_DATE));
    httpReplyDestroy(again);
}

/* Whatever changes a reply apart from the text it was parsed from ends its claim to match that text. */
TEST_F(ReplyTest, AReplyChangedApartFromItsTextNoLongerMatchesIt)
{
    HttpReply *cached = parsed("HTTP/1.0 200 OK\r\nDate: " + date(NOW - 1000) + "\r\n\r\n");
    HttpReply *fresh = parsed("HTTP/1.0 304 Not Modified\r\nDate: " + date(NOW) + "\r\n\r\n");
    ASSERT_NE(cached, nullptr);
    ASSERT_NE(fresh, nullptr);
    cached->parsed_from_stored = true;
    httpReplyUpdateOnNotModified(cached, fresh);
    EXPECT_FALSE(cached->parsed_from_stored) << "merged with a 304";
    // The merge has just cleared the flag, so it is set again to give the second check something
    // to clear.
    cached->parsed_from_stored = true;
    ASSERT_TRUE(httpReplyParse(cached, kReply.data(), (ssize_t)kReply.size()));
    EXPECT_FALSE(cached->parsed_from_stored) << "parsed again from other text";
    httpReplyDestroy(fresh);
    httpReplyDestroy(cached);
}

TEST_F(ReplyTest, NotModifiedUpdateKeepsDeniedHeadersAndEveryRepeatedField)
{
    HttpReply *cached = parsed("HTTP/1.0 200 OK\r\n"
                               "Date: " + date(NOW - 1000) + "\r\n"
                               "Content-Length: 10\r\n"
                               "Set-Cookie: old=1\r\n"
                               "Cache-Control: max-age=10\r\n"
                               "X-Ext: old\r\n"
                               "Last-Modified: " + date(NOW - 5000) + "\r\n"
                               "\r\n");
    HttpReply *fresh = parsed("HTTP/1.0 304 Not Modified\r\n"
                              "Date: " + date(NOW) + "\r\n"
                              "Content-Length: 99\r\n"
                              "Set-Cookie: a=1\r\n"
                              "Set-Cookie: b=2\r\n"
                              "Cache-Control: max-age=600\r\n"
                              "Cache-Control: private\r\n"
                              "Warning: 110 x \"one\"\r\n"
                              "Warning: 111 x \"two\"\r\n"
                              "X-Ext: new\r\n"
                              "Last-Modified: " + date(NOW) + "\r\n"
                              "\r\n");
    ASSERT_NE(cached, nullptr);
    ASSERT_NE(fresh, nullptr);
    // The old Date plus max-age, NOW - 990, before the merge changes both.
    EXPECT_EQ(cached->expires, NOW - 1000 + 10);
    httpReplyUpdateOnNotModified(cached, fresh);
    // Content-Length, X-Ext and Last-Modified keep the cached values although the 304 carries
    // others. The old Date, Set-Cookie and Cache-Control go, and the new fields follow in the
    // 304's order. Old fields must be removed before any new one is added: removing them once per
    // new field would leave only b=2 of the two cookies.
    EXPECT_EQ(packed(cached), "HTTP/1.0 200 OK\r\n"
                              "Content-Length: 10\r\n"
                              "X-Ext: old\r\n"
                              "Last-Modified: " + date(NOW - 5000) + "\r\n"
                              "Date: " + date(NOW) + "\r\n"
                              "Set-Cookie: a=1\r\n"
                              "Set-Cookie: b=2\r\n"
                              "Cache-Control: max-age=600\r\n"
                              "Cache-Control: private\r\n"
                              "Warning: 110 x \"one\"\r\n"
                              "Warning: 111 x \"two\"\r\n"
                              "\r\n");
    /* the cached values follow the new headers */
    EXPECT_EQ(cached->date, NOW);
    EXPECT_EQ(cached->content_length, 10);
    ASSERT_NE(cached->cache_control, nullptr);
    EXPECT_TRUE(EBIT_TEST(cached->cache_control->mask, CC_PRIVATE));
    // Worked out again from the new Date and the new max-age.
    EXPECT_EQ(cached->expires, NOW + 600);
    httpReplyDestroy(fresh);
    httpReplyDestroy(cached);
}

TEST_F(ReplyTest, Packed304CarriesTheValidatorsInOrder)
{
    HttpReply *rep = parsed("HTTP/1.1 200 OK\r\n"
                            "ETag: \"v1\"\r\n"
                            "Server: s\r\n"
                            "Last-Modified: " + date(NOW - 10) + "\r\n"
                            "Content-Type: text/html\r\n"
                            "Date: " + date(NOW) + "\r\n"
                            "Content-Length: 3\r\n"
                            "\r\n");
    ASSERT_NE(rep, nullptr);
    // The caller owns the returned buffer. The fields come in a fixed order, not the one in rep,
    // where ETag is first. Server and Content-Length are left out, and the version is 1.0 although
    // the stored reply has 1.1.
    MemBuf mb = httpPacked304Reply(rep);
    EXPECT_EQ(std::string(mb.buf, (size_t)mb.size), "HTTP/1.0 304 Not Modified\r\n"
                                                     "Date: " + date(NOW) + "\r\n"
                                                     "Content-Type: text/html\r\n"
                                                     "Last-Modified: " + date(NOW - 10) + "\r\n"
                                                     "ETag: \"v1\"\r\n"
                                                     "\r\n");
    memBufClean(&mb);
    httpReplyDestroy(rep);
}

TEST_F(ReplyTest, AbsorbTakesEverythingOver)
{
    // The pool count shows who frees which record, which the contents alone cannot tell.
    const int before = memInUse(MEM_HTTP_REPLY);
    HttpReply *rep = parsed("HTTP/1.0 404 Not Found\r\nServer: old\r\n\r\n");
    HttpReply *fresh = parsed("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nCache-Control: max-age=5\r\n\r\n");
    ASSERT_NE(rep, nullptr);
    ASSERT_NE(fresh, nullptr);
    MemBuf body;
    memBufDefInit(&body);
    memBufAppend(&body, "PNG", 3);
    httpBodySet(&fresh->body, &body);
    httpReplyAbsorb(rep, fresh);
    // Two replies were made and one is left: absorbing frees the record of fresh, so that pointer
    // must not be used or destroyed afterwards.
    EXPECT_EQ(memInUse(MEM_HTTP_REPLY), before + 1);
    EXPECT_EQ(rep->sline.status, 200);
    // The old fields are replaced and not merged, so the Server field of the 404 is gone.
    EXPECT_FALSE(httpHeaderHas(&rep->header, HDR_SERVER));
    EXPECT_STREQ(strBuf(rep->content_type), "image/png");
    ASSERT_NE(rep->cache_control, nullptr);
    EXPECT_EQ(rep->body.mb.size, 3);
    httpReplyDestroy(rep);
    EXPECT_EQ(memInUse(MEM_HTTP_REPLY), before);
}

/* A copy holds a short content type and its Cache-Control in its own record:
 * absorbed into another reply, whose record outlives the copy's, they go
 * along; a long type has a string of its own. */
TEST_F(ReplyTest, ACopysOwnValuesGoWithItWhenAbsorbed)
{
    // 72 characters, for the case where the type has a string of its own.
    const std::string long_type = "application/" + std::string(60, 'x');
    for (const std::string &type : {std::string("text/html"), long_type}) {
        SCOPED_TRACE(type);
        HttpReply *src = parsed("HTTP/1.1 200 OK\r\nContent-Type: " + type +
                                "; charset=utf-8\r\nCache-Control: max-age=7, x-ext=1\r\n\r\n");
        ASSERT_NE(src, nullptr);
        HttpReply *copy = httpReplyClone(src);
        httpReplyDestroy(src);
        HttpReply *holder = parsed("HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\n\r\n");
        ASSERT_NE(holder, nullptr);
        httpReplyAbsorb(holder, copy);
        /* the copy's record is gone (and cleared for its next use) */
        HttpReply *reuse = parsed("HTTP/1.0 200 OK\r\nContent-Type: image/gif\r\nCache-Control: no-store\r\n\r\n");
        ASSERT_NE(reuse, nullptr);
        // The reply parsed just before may sit in the record the copy gave back. It has another
        // type and other directives, so a pointer still leading into that record would read
        // image/gif or no-store here.
        EXPECT_EQ(std::string(strBuf(holder->content_type) ? strBuf(holder->content_type) : "-"), type);
        ASSERT_NE(holder->cache_control, nullptr);
        EXPECT_EQ(holder->cache_control->max_age, 7);
        EXPECT_TRUE(EBIT_TEST(holder->cache_control->mask, CC_MAX_AGE));
        EXPECT_FALSE(EBIT_TEST(holder->cache_control->mask, CC_NO_STORE));
        EXPECT_STREQ(strBuf(holder->cache_control->other), "x-ext=1");
        /* parsed again, it holds values of its own once more */
        const std::string again = "HTTP/1.1 200 OK\r\nContent-Type: text/css\r\n\r\n";
        // The new text has no Cache-Control, so the directives that came with the copy must go and
        // the pointer must end up null.
        ASSERT_TRUE(httpReplyParse(holder, again.data(), (ssize_t)again.size()));
        EXPECT_STREQ(strBuf(holder->content_type), "text/css");
        EXPECT_EQ(holder->cache_control, nullptr);
        httpReplyDestroy(reuse);
        httpReplyDestroy(holder);
    }
}

TEST_F(ReplyTest, SwapOutWritesThePackedReply)
{
    HttpReply *rep = httpReplyCreate();
    httpReplySetHeaders(rep, httpBuildVersion(1, 0), 200, nullptr, "text/plain", 2, 0, -1);
    MemBuf body;
    memBufDefInit(&body);
    memBufAppend(&body, "ok", 2);
    httpBodySet(&rep->body, &body);
    // Packed beforehand, because rep is gone after the swap-out.
    const std::string text = packed(rep);
    ReportEntry e;
    // Counted once the entry exists, so the entry's own reply is included and the only change is
    // the record of rep being freed.
    const int before = memInUse(MEM_HTTP_REPLY);
    /* a reply built apart: the entry's own reply takes it over */
    httpReplySwapOut(rep, e.get());
    EXPECT_EQ(memInUse(MEM_HTTP_REPLY), before - 1);
    HttpReply *own = e->mem_obj->reply;
    EXPECT_EQ(e.text(), text);
    // The packed text less the two body bytes.
    EXPECT_EQ(own->hdr_sz, (int)text.size() - 2);
    EXPECT_EQ(own->content_length, 2);
    // The body stays in the reply although it was written to the entry as well.
    EXPECT_EQ(own->body.mb.size, 2);
}

TEST_F(ReplyTest, Persistence)
{
    // The word close wins over keep-alive in any order and across repeated fields. Words match
    // whole and without regard to case, so keep-alives and closed count as neither. A quoted
    // "close" is not the word close, which leaves the keep-alive behind it in force.
    struct {
        const char *headers;
        unsigned major, minor;
        // The browser rows turn on details: Mozilla/3.01 loses its persistence, while Mozilla/3
        // without a dot and Mozilla/4.0 keep it, and a Via field lifts the rule.
        int persistent;
    } cases[] = {
        {"", 1, 1, 0},      /* no directive: not persistent, whatever the version */
        {"", 1, 0, 0},
        {"Connection: keep-alive\r\n", 1, 0, 1},
        {"Connection: Keep-Alive\r\n", 1, 1, 1},
        {"Connection: close\r\n", 1, 1, 0},
        {"Connection: keep-alive, close\r\n", 1, 1, 0},
        {"Connection: TE, keep-alive\r\n", 1, 1, 1},
        {"Connection: keep-alives\r\n", 1, 1, 0},
        /* both looked for in one walk: either order, either field of several */
        {"Connection: close, keep-alive\r\n", 1, 1, 0},
        {"Connection: keep-alive\r\nConnection: close\r\n", 1, 0, 0},
        {"Connection: TE\r\nConnection: KEEP-ALIVE\r\n", 1, 0, 1},
        {"Connection: \"close\", keep-alive\r\n", 1, 0, 1},
        /* Proxy-Connection speaks over Connection */
        {"Connection: close\r\nProxy-Connection: keep-alive\r\n", 1, 0, 1},
        {"Connection: keep-alive\r\nProxy-Connection: close\r\n", 1, 0, 0},
        {"Proxy-Connection: keep-alive\r\n", 1, 0, 1},
        /* old browsers that cannot keep a proxy connection, unless another proxy is between */
        {"Connection: keep-alive\r\nUser-Agent: Mozilla/3.01 (X11)\r\n", 1, 0, 0},
        {"Connection: keep-alive\r\nUser-Agent: netscape/3.0\r\n", 1, 0, 0},
        {"Connection: keep-alive\r\nUser-Agent: Mozilla/3.01 (X11)\r\nVia: 1.0 other\r\n", 1, 0, 1},
        {"Connection: keep-alive\r\nUser-Agent: Mozilla/4.0\r\n", 1, 0, 1},
        {"Connection: keep-alive\r\nUser-Agent: Mozilla/3\r\n", 1, 0, 1},
        /* the usual lone word in other spellings, or not alone, is read as a list */
        {"Connection: KEEP-ALIVE\r\n", 1, 0, 1},
        {"Connection: Close\r\n", 1, 0, 0},
        {"Connection: CLOSE\r\n", 1, 0, 0},
        {"Connection: keep-alive\r\nConnection: keep-alive\r\n", 1, 0, 1},
        {"Connection: keep-alive\r\nConnection: Close\r\n", 1, 0, 0},
        {"Connection: keep-alive\r\nProxy-Connection: keep-alive\r\n", 1, 0, 1},
        {"Proxy-Connection: close\r\nConnection: Keep-Alive\r\n", 1, 0, 0},
        {"Connection: closed\r\n", 1, 0, 0},
        {"Connection: keep-alive\r\nUser-Agent: \r\n", 1, 0, 1},
    };
    for (const auto &c : cases) {
        HttpHeader hdr;
        // A request header, since some rows carry a User-Agent. It lives on the stack, so it is
        // set up and cleaned for each row and no field carries over to the next.
        httpHeaderInit(&hdr, hoRequest);
        // The parser takes a start and an end. The empty text of the first two rows has both equal
        // and must parse as a header without fields.
        ASSERT_TRUE(httpHeaderParse(&hdr, c.headers, c.headers + strlen(c.headers))) << c.headers;
        EXPECT_EQ(httpMsgIsPersistent(httpBuildVersion(c.major, c.minor), &hdr), c.persistent) << c.headers;
        httpHeaderClean(&hdr);
    }
}

} // namespace
