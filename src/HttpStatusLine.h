/*
 * The status line of an HTTP reply: version, status code and reason, with
 * the table of standard reason phrases.
 */
#ifndef TENVO_HTTPSTATUSLINE_H
#define TENVO_HTTPSTATUSLINE_H

struct MemBuf;
struct Packer;

struct HttpVersion {
    unsigned int major;
    unsigned int minor;
};

/*
 * An HTTP status code; 0 means none yet, 600 that the status line or the
 * headers of a reply were invalid.
 */
typedef int HttpStatus;
#define HTTP_STATUS_NONE 0
#define HTTP_INVALID_HEADER 600
/* The reply header was larger than "reply_header_max_size". */
#define HTTP_HEADER_TOO_LARGE 601

/* How a status line is packed. */
#define HttpStatusLineFormat "HTTP/%d.%d %3d %s\r\n"

struct HttpStatusLine {
    HttpVersion version;
    const char *reason;   /* not owned; null: the standard phrase of status */
    HttpStatus status;
};

/*
 * A version value.  Forwarding owns this helper; it lives here until that
 * module exists, because replies and requests need versions now.
 */
inline HttpVersion
httpBuildVersion(unsigned int major, unsigned int minor)
{
    HttpVersion v;
    v.major = major;
    v.minor = minor;
    return v;
}

void httpStatusLineInit(HttpStatusLine *sline);
void httpStatusLineClean(HttpStatusLine *sline);
void httpStatusLineSet(HttpStatusLine *sline, HttpVersion version, HttpStatus status, const char *reason);
const char *httpStatusLineReason(const HttpStatusLine *sline);
void httpStatusLinePackInto(const HttpStatusLine *sline, Packer *p);
/* the same bytes, appended to mb without a packer between */
void httpStatusLinePackIntoMemBuf(const HttpStatusLine *sline, MemBuf *mb);
/* start is NUL-terminated text; the status must stand before end (when given). */
int httpStatusLineParse(HttpStatusLine *sline, const char *start, const char *end);
const char *httpStatusString(HttpStatus status);

#endif
