#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "HttpStatusLine.h"
#include "MemBuf.h"
#include "Packer.h"
#include "msg_test_support.h"

namespace {

using namespace msgtest;

class StatusLineTest : public testing::Test
{
  protected:
    void SetUp() override { msgModulesInit(); }
};

TEST_F(StatusLineTest, ReasonPhrases)
{
    struct {
        HttpStatus status;
        const char *phrase;
    } cases[] = {
        {0, "Init"}, {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"},
        {202, "Accepted"}, {203, "Non-Authoritative Information"}, {204, "No Content"},
        {205, "Reset Content"}, {206, "Partial Content"}, {300, "Multiple Choices"},
        {301, "Moved Permanently"}, {302, "Moved Temporarily"}, {303, "See Other"},
        {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {400, "Bad Request"},
        {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
        {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
        {408, "Request Time-out"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
        {412, "Precondition Failed"}, {413, "Request Entity Too Large"}, {414, "Request-URI Too Large"},
        {415, "Unsupported Media Type"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
        {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Time-out"},
        {505, "HTTP Version not supported"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(httpStatusString(c.status), c.phrase) << c.status;
    for (HttpStatus unknown : {306, 416, 417, 600, -1, 99}) {
        LogCapture log(57, 3);
        EXPECT_STREQ(httpStatusString(unknown), "Unknown");
        EXPECT_EQ(log.text(), "Unknown HTTP status code: " + std::to_string(unknown) + "\n");
    }
}

TEST_F(StatusLineTest, InitCleanSetAndReason)
{
    HttpStatusLine sline;
    httpStatusLineInit(&sline);
    EXPECT_EQ(sline.status, 0);
    EXPECT_EQ(sline.version.major, 0u);
    EXPECT_EQ(sline.reason, nullptr);
    httpStatusLineSet(&sline, httpBuildVersion(1, 1), 404, nullptr);
    EXPECT_STREQ(httpStatusLineReason(&sline), "Not Found");
    const char reason[] = "Gone Fishing";
    httpStatusLineSet(&sline, httpBuildVersion(1, 1), 404, reason);
    EXPECT_EQ(httpStatusLineReason(&sline), reason);   /* held, not copied */
    httpStatusLineClean(&sline);
    EXPECT_EQ(sline.status, 500);
    EXPECT_EQ(sline.version.minor, 0u);
    EXPECT_EQ(sline.reason, nullptr);
}

TEST_F(StatusLineTest, PackInto)
{
    struct {
        unsigned major, minor;
        HttpStatus status;
        const char *reason;
        const char *text;
    } cases[] = {
        {1, 0, 200, nullptr, "HTTP/1.0 200 OK\r\n"},
        /* the same status in another version, then a given phrase for it */
        {1, 1, 200, nullptr, "HTTP/1.1 200 OK\r\n"},
        {1, 1, 200, "Fine", "HTTP/1.1 200 Fine\r\n"},
        {1, 1, 404, "Nope", "HTTP/1.1 404 Nope\r\n"},
        {1, 1, 404, nullptr, "HTTP/1.1 404 Not Found\r\n"},
        {1, 0, 5, nullptr, "HTTP/1.0   5 Unknown\r\n"},
        {0, 9, 0, nullptr, "HTTP/0.9   0 Init\r\n"},
        /* the edges of the common shape, and past them */
        {1, 0, 100, nullptr, "HTTP/1.0 100 Continue\r\n"},
        {9, 9, 999, "", "HTTP/9.9 999 \r\n"},
        {1, 0, 99, "X", "HTTP/1.0  99 X\r\n"},
        {1, 0, (HttpStatus)1000, "Big", "HTTP/1.0 1000 Big\r\n"},
        {10, 12, 200, "OK", "HTTP/10.12 200 OK\r\n"},
        {1, 0, 200, "A reason phrase long enough to pass the short line's room: sixty-four bytes and more",
         "HTTP/1.0 200 A reason phrase long enough to pass the short line's room: sixty-four bytes and more\r\n"},
    };
    for (const auto &c : cases) {
        HttpStatusLine sline;
        httpStatusLineSet(&sline, httpBuildVersion(c.major, c.minor), c.status, c.reason);
        MemBuf mb;
        memBufDefInit(&mb);
        Packer p;
        packerToMemInit(&p, &mb);
        httpStatusLinePackInto(&sline, &p);
        packerClean(&p);
        EXPECT_EQ(std::string(mb.buf, (size_t)mb.size), c.text);
        /* straight into a buffer that already holds text: the same bytes
         * after it, and again when the line repeats the one before */
        httpStatusLinePackIntoMemBuf(&sline, &mb);
        httpStatusLinePackIntoMemBuf(&sline, &mb);
        EXPECT_EQ(std::string(mb.buf, (size_t)mb.size), std::string(c.text) + c.text + c.text);
        memBufClean(&mb);
    }
}

TEST_F(StatusLineTest, Parse)
{
    struct {
        const char *line;
        int end;            /* where the line ends, -1 for no end given */
        int ok;
        unsigned major, minor;
        HttpStatus status;
        bool identifier_noted;
    } cases[] = {
        {"HTTP/1.1 200 OK", -1, 1, 1, 1, 200, false},
        {"HTTP/1.1 200", -1, 1, 1, 1, 200, false},
        {"http/1.0 404 Not Found", -1, 1, 1, 0, 404, false},
        {"Http/1.0 304 ", -1, 1, 1, 0, 304, false},
        {"HTTP/1.0 abc", -1, 1, 1, 0, 0, false},
        {"HTTP/1 200 OK", -1, 1, 1, 0, 200, true},
        {"HTTP/2. 204", -1, 1, 2, 0, 204, true},
        {"HTTP/1.1  -7 x", -1, 1, 1, 1, -7, false},
        /* numbers too long for an int saturate instead of overflowing */
        {"HTTP/99999999999.1 99999999999 x", -1, 1, 2147483647u, 1, 2147483647, false},
        {"HTTP/1.0", -1, 0, 1, 0, 600, false},
        {"HTTP/x.0 200 OK", -1, 0, 0, 0, 600, false},
        {"HTTPS/1.0 200 OK", -1, 0, 0, 0, 600, false},
        {"ICY 200 OK", -1, 0, 0, 0, 600, false},
        {"", -1, 0, 0, 0, 600, false},
        {"HTTP", -1, 0, 0, 0, 600, false},
        {"hTtP/1.1 201 x", -1, 1, 1, 1, 201, false},
        {"HTTP\\1.0 200 OK", -1, 0, 0, 0, 600, false},
        {"@TTP/1.0 200 OK", -1, 0, 0, 0, 600, false},
        /* the blank is looked for up to the end given, and no further than a NUL */
        {"HTTP/1.0 200", 8, 0, 1, 0, 600, false},
        {"HTTP/1.0\0 200", 13, 0, 1, 0, 600, false},
        /* the status stands on this line: a blank on the next one does not count */
        {"HTTP/1.0\r\nServer: a b", 8, 0, 1, 0, 600, false},
        {"HTTP/1.0 302\r\nServer: a b", 12, 1, 1, 0, 302, false},
        {"HTTP/1.0 \r\n200 OK", 9, 1, 1, 0, 0, false},
        /* around the usual "HTTP/1.x NNN": the status ends at the end given
         * or at the first byte that is no digit, wherever that is */
        {"HTTP/1.1 2000 x", -1, 1, 1, 1, 2000, false},
        {"HTTP/1.1 200x", -1, 1, 1, 1, 200, false},
        {"HTTP/1.1 2003", 12, 1, 1, 1, 200, false},
        {"HTTP/1.1 200 OK", 11, 1, 1, 1, 20, false},
        {"HTTP/1.1 2x0 OK", -1, 1, 1, 1, 2, false},
        {"HTTP/1.2 200 OK", -1, 1, 1, 2, 200, false},
        {"HTTP/1.3 200 OK", -1, 1, 1, 3, 200, false},
        {"HTTP/1.1\t200 OK", -1, 1, 1, 1, 0, false},
        {"HTTP/1.1 \x00" "200 OK", 15, 1, 1, 1, 0, false},
        {"HTTP/1.1 20\x00" "0 OK", 15, 1, 1, 1, 20, false},
        {"HTTP/2.1 200 OK", -1, 1, 2, 1, 200, false},
        {"HTTP/1.10 200 OK", -1, 1, 1, 10, 200, false},
    };
    for (const auto &c : cases) {
        /* each line also with its end given where its text ends, as a
         * reply's parse gives it: read alike */
        for (bool at_nul : {false, true}) {
            if (at_nul && c.end >= 0)
                continue;
            HttpStatusLine sline;
            httpStatusLineInit(&sline);
            LogCapture log(57, 7);
            const char *end = at_nul ? c.line + strlen(c.line) : c.end < 0 ? nullptr : c.line + c.end;
            EXPECT_EQ(httpStatusLineParse(&sline, c.line, end), c.ok) << c.line << at_nul;
            EXPECT_EQ(sline.status, c.status) << c.line << at_nul;
            EXPECT_EQ(sline.version.major, c.major) << c.line << at_nul;
            EXPECT_EQ(sline.version.minor, c.minor) << c.line << at_nul;
            EXPECT_EQ(log.has("httpStatusLineParse: Invalid HTTP identifier.\n"), c.identifier_noted)
                << c.line << at_nul;
        }
    }
}

} // namespace
