#include "HttpStatusLine.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "MemBuf.h"
#include "Packer.h"
#include "debug.h"

void
httpStatusLineInit(HttpStatusLine *sline)
{
    httpStatusLineSet(sline, httpBuildVersion(0, 0), HTTP_STATUS_NONE, nullptr);
}

void
httpStatusLineClean(HttpStatusLine *sline)
{
    httpStatusLineSet(sline, httpBuildVersion(0, 0), 500, nullptr);
}

void
httpStatusLineSet(HttpStatusLine *sline, HttpVersion version, HttpStatus status, const char *reason)
{
    tassert_or_return(sline);
    sline->version = version;
    sline->status = status;
    /* Note: no xstrdup for the reason; the caller keeps it alive. */
    sline->reason = reason;
}

const char *
httpStatusLineReason(const HttpStatusLine *sline)
{
    tassert_or_return_val(sline, "");
    return sline->reason ? sline->reason : httpStatusString(sline->status);
}

/*
 * Every reply carries one: the usual line is put together by hand in line
 * (64 bytes), the same bytes the format gives, without a formatted print.
 * Its length, or 0 for any other (a version or status of other widths, a
 * long reason), which goes through the format.
 */
static size_t
statusLineText(const HttpStatusLine *sline, const char *reason, char *line)
{
    const unsigned int major = sline->version.major;
    const unsigned int minor = sline->version.minor;
    const int status = sline->status;
    const size_t rlen = strlen(reason);
    if (major > 9 || minor > 9 || status < 100 || status > 999 || rlen > 64 - 16)
        return 0;
    memcpy(line, "HTTP/", 5);
    line[5] = (char)('0' + major);
    line[6] = '.';
    line[7] = (char)('0' + minor);
    line[8] = ' ';
    line[9] = (char)('0' + status / 100);
    line[10] = (char)('0' + status / 10 % 10);
    line[11] = (char)('0' + status % 10);
    line[12] = ' ';
    memcpy(line + 13, reason, rlen);
    memcpy(line + 13 + rlen, "\r\n", 2);
    return 15 + rlen;
}

void
httpStatusLinePackInto(const HttpStatusLine *sline, Packer *p)
{
    tassert_or_return(sline && p);
    const char *reason = httpStatusLineReason(sline);
    char line[64];
    const size_t n = statusLineText(sline, reason, line);
    if (n == 0) {
        packerPrintf(p, HttpStatusLineFormat, (int)sline->version.major, (int)sline->version.minor, sline->status,
                     reason);
        return;
    }
    packerAppend(p, line, (int)n);
}

/*
 * The last line packed with the standard phrase, by its version and
 * status: nearly every reply repeats it.  A given reason is the caller's
 * text, which may change where it lies, and is never remembered.
 */
static struct {
    HttpVersion version;
    HttpStatus status;
    size_t len; /* 0: nothing remembered */
    char line[64];
} LastStandardLine;

void
httpStatusLinePackIntoMemBuf(const HttpStatusLine *sline, MemBuf *mb)
{
    tassert_or_return(sline && mb);
    const bool standard = sline->reason == nullptr;
    if (standard && LastStandardLine.len && LastStandardLine.status == sline->status &&
        LastStandardLine.version.major == sline->version.major &&
        LastStandardLine.version.minor == sline->version.minor) {
        memBufAppend(mb, LastStandardLine.line, (mb_size_t)LastStandardLine.len);
        return;
    }
    const char *reason = httpStatusLineReason(sline);
    char line[64];
    const size_t n = statusLineText(sline, reason, line);
    if (standard && n) {
        LastStandardLine.version = sline->version;
        LastStandardLine.status = sline->status;
        LastStandardLine.len = n;
        memcpy(LastStandardLine.line, line, n);
    }
    if (n == 0) {
        memBufPrintf(mb, HttpStatusLineFormat, (int)sline->version.major, (int)sline->version.minor, sline->status,
                     reason);
        return;
    }
    memBufAppend(mb, line, (mb_size_t)n);
}

/*
 * Reads leading decimal digits, up to end when it is given; a value that
 * does not fit an int saturates rather than overflows.  Returns the
 * position after the digits.
 */
static const char *
readDigits(const char *s, const char *end, long long *value)
{
    long long v = 0;
    for (; (!end || s < end) && *s >= '0' && *s <= '9'; s++) {
        v = v * 10 + (*s - '0');
        if (v > INT_MAX)
            v = INT_MAX;
    }
    *value = v;
    return s;
}

/*
 * The status number the way atoi reads it, without its overflow, and
 * without looking past the end of the line for it.
 */
static int
readStatus(const char *s, const char *end)
{
    while ((!end || s < end) && (*s == ' ' || *s == '\t'))
        s++;
    bool neg = false;
    if ((!end || s < end) && (*s == '+' || *s == '-'))
        neg = (*s++ == '-');
    long long v;
    readDigits(s, end, &v);
    return (int)(neg ? -v : v);
}

int
httpStatusLineParse(HttpStatusLine *sline, const char *start, const char *end)
{
    tassert_or_return_val(sline && start, 0);
    /* Nearly every reply begins "HTTP/1.1 200" or "HTTP/1.0 200", with no
     * fourth digit: such a line, its end given, is read with a few compares.
     * The long way below reads it alike, and reads every other line. */
    if (end && end - start >= 12) {
        uint64_t word;
        memcpy(&word, start, sizeof(word));
        uint64_t http1x;
        memcpy(&http1x, "HTTP/1.0", sizeof(http1x));
        const auto digit = [](char c) { return c >= '0' && c <= '9'; };
        /* the last byte, the minor version, may be '0' or '1' */
        if ((word & ~(UINT64_C(1) << 56)) == http1x && start[8] == ' ' && digit(start[9]) && digit(start[10]) &&
            digit(start[11]) && (end - start == 12 || !digit(start[12]))) {
            sline->version.major = 1;
            sline->version.minor = (unsigned int)(start[7] - '0');
            sline->status = (start[9] - '0') * 100 + (start[10] - '0') * 10 + (start[11] - '0');
            return 1;
        }
    }
    sline->status = HTTP_INVALID_HEADER;    /* until the line proves valid */
    /* "HTTP/" in any case, as strncasecmp reads it: "c | 0x20" is a
     * letter's lower case and no other byte's, and each byte is looked at
     * only after those before it matched (a NUL among them ends it) */
    if ((start[0] | 0x20) != 'h' || (start[1] | 0x20) != 't' || (start[2] | 0x20) != 't' ||
        (start[3] | 0x20) != 'p' || start[4] != '/')
        return 0;
    start += 5;
    if (!(*start >= '0' && *start <= '9'))
        return 0;
    /* "%d.%d": a mismatch is only noted; the major version read so far stays */
    long long major, minor;
    const char *s = readDigits(start, end, &major);
    sline->version.major = (unsigned int)major;
    if ((!end || s + 1 < end) && *s == '.' && s[1] >= '0' && s[1] <= '9') {
        readDigits(s + 1, end, &minor);
        sline->version.minor = (unsigned int)minor;
    } else {
        debug(57, 7) ("httpStatusLineParse: Invalid HTTP identifier.\n");
    }
    /* the status follows the first blank on this line, not on a later one;
     * a line with its end is looked at no further, as far as a NUL in it */
    const char *blank = start;
    while ((!end || blank < end) && *blank != '\0' && *blank != ' ')
        ++blank;
    if ((end && blank >= end) || *blank != ' ')
        return 0;
    sline->status = readStatus(blank + 1, end);
    return 1;
}

const char *
httpStatusString(HttpStatus status)
{
    switch (status) {
    case 0:
        return "Init";
    case 100:
        return "Continue";
    case 101:
        return "Switching Protocols";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 203:
        return "Non-Authoritative Information";
    case 204:
        return "No Content";
    case 205:
        return "Reset Content";
    case 206:
        return "Partial Content";
    case 300:
        return "Multiple Choices";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Moved Temporarily";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 305:
        return "Use Proxy";
    case 307:
        return "Temporary Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 402:
        return "Payment Required";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 406:
        return "Not Acceptable";
    case 407:
        return "Proxy Authentication Required";
    case 408:
        return "Request Time-out";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 411:
        return "Length Required";
    case 412:
        return "Precondition Failed";
    case 413:
        return "Request Entity Too Large";
    case 414:
        return "Request-URI Too Large";
    case 415:
        return "Unsupported Media Type";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Time-out";
    case 505:
        return "HTTP Version not supported";
    default:
        debug(57, 3) ("Unknown HTTP status code: %d\n", status);
        return "Unknown";
    }
}
