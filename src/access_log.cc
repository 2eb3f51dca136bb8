/*
 * Writes one line per finished request to the configured access logs, in the native, common or a
 * custom layout, and compiles, dumps and frees the custom layouts. A definition is compiled once
 * into a linked list of tokens; for a custom line that list is walked, and each token's value is
 * fetched from the record, quoted, padded and gathered in one shared buffer. accessLogLog is the
 * way in: it fills the blanks of the record before a writer sees it and then goes down
 * Config.access_log. It does nothing until accessLogInit has opened a log, and again after
 * accessLogClose. Compiling can also switch on Config.log_fqdn and Config.log_mime_hdrs, which
 * change the native and common lines too.
 */
#include "access_log.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "HttpHeader.h"
#include "HttpReply.h"
#include "HttpRequest.h"
#include "MemBuf.h"
#include "acl.h"
#include "current_time.h"
#include "debug.h"
#include "fqdncache.h"
#include "globals.h"
#include "icp_v2.h"
#include "logfile.h"
#include "rfc1123.h"
#include "rfc1738.h"
#include "settings.h"
#include "store.h"
#include "tools.h"
#include "util.h"

// Indexed by log_type, so the order has to follow that enum. The assertion below catches a missing
// or surplus text, but not two that changed places.
const char *log_tags[] = {
    "NONE",
    "TCP_HIT",
    "TCP_MISS",
    "TCP_REFRESH_HIT",
    "TCP_REF_FAIL_HIT",
    "TCP_REFRESH_MISS",
    "TCP_CLIENT_REFRESH_MISS",
    "TCP_IMS_HIT",
    "TCP_SWAPFAIL_MISS",
    "TCP_NEGATIVE_HIT",
    "TCP_MEM_HIT",
    "TCP_DENIED",
    "TCP_OFFLINE_HIT",
    "UDP_HIT",
    "UDP_MISS",
    "UDP_DENIED",
    "UDP_INVALID",
    "UDP_MISS_NOFETCH",
    "ICP_QUERY",
    "LOG_TYPE_MAX",
};

// Indexed by hier_code under the same rule; the last text is what hierName gives for a code
// outside the range.
const char *hier_strings[] = {
    "NONE",
    "DIRECT",
    "SIBLING_HIT",
    "PARENT_HIT",
    "DEFAULT_PARENT",
    "SINGLE_PARENT",
    "FIRST_UP_PARENT",
    "FIRST_PARENT_MISS",
    "CLOSEST_PARENT_MISS",
    "CLOSEST_PARENT",
    "CLOSEST_DIRECT",
    "NO_DIRECT_FAIL",
    "SOURCE_FASTEST",
    "ROUNDROBIN_PARENT",
    "CARP",
    "ANY_PARENT",
    "USERHASH_PARENT",
    "SOURCEHASH_PARENT",
    "PINNED",
    "INVALID CODE",
};

// The + 1 counts the entry at LOG_TYPE_MAX itself, which logTagName needs as its fallback.
static_assert(sizeof(log_tags) / sizeof(log_tags[0]) == LOG_TYPE_MAX + 1, "one text per log tag");
static_assert(sizeof(hier_strings) / sizeof(hier_strings[0]) == HIER_MAX + 1, "one name per hierarchy code");

/* Whether any access log is open; nothing is logged otherwise. */
static bool LogfileStatus = false;

/* The custom writer's line, reused from line to line. */
static MemBuf customLine = MemBufNull;

/* Names read from records are indexes: an out-of-range one prints its table's last entry. */
static const char *
logTagName(log_type code)
{
    return (code >= LOG_NONE && code < LOG_TYPE_MAX) ? log_tags[code] : log_tags[LOG_TYPE_MAX];
}

static const char *
hierName(hier_code code)
{
    return (code >= HIER_NONE && code < HIER_MAX) ? hier_strings[code] : hier_strings[HIER_MAX];
}

// Records how the request was forwarded. A null host is stored as an empty one, which accessLogLog
// later turns into "-"; a name too long for the field is cut.
void
hierarchyNote(HierarchyRecord *hier, hier_code code, const char *host)
{
    tassert_or_return(hier != NULL);
    hier->code = code;
    xstrncpy(hier->host, host ? host : "", sizeof(hier->host));
}

/* Quoting */

static void
appendHex(std::string &out, unsigned char c)
{
    // High half first: '[' is 0x5b, so it is written as %5b.
    static const char digits[] = "0123456789abcdef";
    out += '%';
    out += digits[c >> 4];
    out += digits[c & 0xf];
}

// Makes a header text fit for a field between brackets: line ends become \r and \n in letters, and
// brackets and percent signs become hex, so a ']' in the text cannot end the field early. "a]"
// comes out as "a%5d". The caller frees the result, which is an empty string, not null, for a null
// header.
char *
log_quote(const char *header)
{
    std::string out;
    if (header != nullptr) {
        // Read as unsigned, so that bytes from 128 up meet the c > 126 test and c >> 4 stays a
        // valid index in appendHex.
        for (const unsigned char *p = (const unsigned char *)header; *p; p++) {
            unsigned char c = *p;
            if (c == '\r') {
                out += "\\r";
            } else if (c == '\n') {
                out += "\\n";
            } else if (c == '\\') {
                out += "\\\\";
            } else if (c < 32 || c > 126 || c == '%' || c == '[' || c == ']') {
                appendHex(out, c);
            } else {
                out += (char)c;
            }
        }
    }
    return xstrdup(out.c_str());
}

/* As log_quote, but a blank is escaped (it would split the field) and
 * backslashes and brackets stay: user names are no header texts. */
char *
username_quote(const char *name)
{
    std::string out;
    if (name != nullptr) {
        // The bound is <= 32 here and < 32 in log_quote; that one value is the blank, so "joe doe"
        // becomes "joe%20doe".
        for (const unsigned char *p = (const unsigned char *)name; *p; p++) {
            unsigned char c = *p;
            if (c == '\r')
                out += "\\r";
            else if (c == '\n')
                out += "\\n";
            else if (c <= 32 || c > 126 || c == '%')
                appendHex(out, c);
            else
                out += (char)c;
        }
    }
    return xstrdup(out.c_str());
}

// For a field between double quotes: only the quote, the backslash, CR, LF and tab are escaped,
// each with a backslash, and other bytes pass unchanged. The caller frees the result; null gives
// an empty string.
char *
log_quoted_string(const char *str)
{
    std::string out;
    if (str != nullptr) {
        for (const char *p = str; *p; p++) {
            switch (*p) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += *p;
            }
        }
    }
    return xstrdup(out.c_str());
}

// Returns null for a missing or an empty name, so callers need one test to go on to the next name
// or print "-". Otherwise the escaped copy belongs to the caller.
char *
accessLogFormatName(const char *name)
{
    if (name == nullptr || *name == '\0')
        return nullptr;
    return username_quote(name);
}

/* The log's text of the client: its cached host name, else its address. */
static const char *
clientText(struct in_addr addr, int lookup_flags)
{
    const char *name = nullptr;
    if (Config.log_fqdn)
        name = fqdncache_gethostbyaddr(addr, lookup_flags);
    // inet_ntoa formats into a static buffer that its next call overwrites, so the text must be
    // used before another address is turned into text.
    return name ? name : inet_ntoa(addr);
}

/* Native line */

static void
accessLogNative(const AccessLogRecord *al, Logfile *logfile)
{
    const char *client = clientText(al->cache.caddr, FQDN_LOOKUP_IF_MISS);
    char *user = accessLogFormatName(al->cache.authuser);
    // The names are tried in a fixed order, authuser, rfc931, ssluser, and the first one that is
    // not empty is logged. LFT_USER_NAME in tokenValue keeps the same order.
    if (user == nullptr)
        user = accessLogFormatName(al->cache.rfc931);
    if (user == nullptr)
        user = accessLogFormatName(al->cache.ssluser);
    if (user && *user == '\0') {
        xfree(user);
        user = nullptr;
    }
    const char *timeout = al->hier.ping.timedout ? "TIMEOUT_" : "";
    if (!Config.log_mime_hdrs) {
        // The fraction is whole milliseconds padded to three digits: 45678 microseconds give 45
        // and print as .045. Without the padding it would read as 45 hundredths.
        logfilePrintf(logfile, "%9ld.%03d %6d %s %s/%03d %ld %s %s %s %s%s/%s %s\n",
                      (long)current_time.tv_sec, (int)(current_time.tv_usec / 1000), al->cache.msec, client,
                      logTagName(al->cache.code), al->http.code, (long)al->cache.size, al->private_.method_str,
                      al->url, user ? user : "-", timeout, hierName(al->hier.code), al->hier.host,
                      al->http.content_type);
    } else {
        // log_quote takes null, so a record without header texts still prints its two fields, as
        // [] [].
        char *ereq = log_quote(al->headers.request);
        char *erep = log_quote(al->headers.reply);
        logfilePrintf(logfile, "%9ld.%03d %6d %s %s/%03d %ld %s %s %s %s%s/%s %s [%s] [%s]\n",
                      (long)current_time.tv_sec, (int)(current_time.tv_usec / 1000), al->cache.msec, client,
                      logTagName(al->cache.code), al->http.code, (long)al->cache.size, al->private_.method_str,
                      al->url, user ? user : "-", timeout, hierName(al->hier.code), al->hier.host,
                      al->http.content_type, ereq, erep);
        xfree(ereq);
        xfree(erep);
    }
    xfree(user);
}

/* Common line */

static void
accessLogCommon(const AccessLogRecord *al, Logfile *logfile)
{
    const char *client = clientText(al->cache.caddr, 0);
    char *user1 = accessLogFormatName(al->cache.rfc931);
    char *user2 = accessLogFormatName(al->cache.authuser);
    const time_t now = current_time.tv_sec;
    // Left without a newline on purpose: the branch below ends the line, after the header fields
    // or at once. Nothing else may be written to this log in between.
    logfilePrintf(logfile, "%s %s %s [%s] \"%s %s HTTP/%d.%d\" %d %ld %s:%s", client, user1 ? user1 : "-",
                  user2 ? user2 : "-", mkhttpdlogtime(&now), al->private_.method_str, al->url,
                  (int)al->http.version.major, (int)al->http.version.minor, al->http.code, (long)al->cache.size,
                  logTagName(al->cache.code), hierName(al->hier.code));
    xfree(user1);
    xfree(user2);
    if (Config.log_mime_hdrs) {
        char *ereq = log_quote(al->headers.request);
        char *erep = log_quote(al->headers.reply);
        logfilePrintf(logfile, " [%s] [%s]\n", ereq, erep);
        xfree(ereq);
        xfree(erep);
    } else {
        logfilePrintf(logfile, "\n");
    }
}

/* Custom lines */

namespace {

// Ties a code, as written after the options of a % token, to its token type. The parser searches
// by text and tokenCode by type.
struct logformat_token_entry {
    const char *config;
    logformat_bcode_t type;
};

/* Searched in this order; the first code the text at the cursor begins with wins. */
const logformat_token_entry logformat_token_table[] = {
    {">a", LFT_CLIENT_IP_ADDRESS},
    {">p", LFT_CLIENT_PORT},
    {">A", LFT_CLIENT_FQDN},
    {"<A", LFT_SERVER_IP_OR_PEER_NAME},
    {"la", LFT_LOCAL_IP},
    {"lp", LFT_LOCAL_PORT},
    {"ts", LFT_TIME_SECONDS_SINCE_EPOCH},
    {"tu", LFT_TIME_SUBSECOND},
    {"tl", LFT_TIME_LOCALTIME},
    {"tg", LFT_TIME_GMT},
    {"tr", LFT_TIME_TO_HANDLE_REQUEST},
    {">h", LFT_REQUEST_HEADER},
    {"<h", LFT_REPLY_HEADER},
    {"un", LFT_USER_NAME},
    {"ul", LFT_USER_LOGIN},
    {"ui", LFT_USER_IDENT},
    {"us", LFT_USER_SSL},
    {"ue", LFT_USER_EXTERNAL},
    {"Hs", LFT_HTTP_CODE},
    {"Ss", LFT_LOG_TAG},
    {"Sh", LFT_HIERARCHY},
    {"mt", LFT_MIME_TYPE},
    {"rm", LFT_REQUEST_METHOD},
    {"ru", LFT_REQUEST_URI},
    {">v", LFT_REQUEST_VERSION},
    {"rv", LFT_REQUEST_VERSION_RV},
    {"ea", LFT_EXT_LOG},
    {"<st", LFT_BYTES_OUT},
    {"%", LFT_PERCENT},
};

/* Codes whose values come from outside and are escaped even without a quote mode. */
bool
needsQuoting(logformat_bcode_t type)
{
    // A type listed here goes through quoted() in accessLogCustom even when the token's mode is
    // LOG_QUOTE_NONE. A new code that prints header or user text has to be added.
    switch (type) {
    case LFT_REQUEST_HEADER:
    case LFT_REQUEST_HEADER_ELEM:
    case LFT_REQUEST_ALL_HEADERS:
    case LFT_REPLY_HEADER:
    case LFT_REPLY_HEADER_ELEM:
    case LFT_REPLY_ALL_HEADERS:
    case LFT_USER_NAME:
    case LFT_USER_LOGIN:
    case LFT_USER_IDENT:
    case LFT_USER_SSL:
    case LFT_USER_EXTERNAL:
    case LFT_EXT_LOG:
        return true;
    default:
        return false;
    }
}

/* What a token prints: a text (borrowed or owned) or a number. */
struct TokenValue {
    // The text to print. It may point into the record, the request, the caller's scratch buffer,
    // owned or sb, so it is good only as long as its source; null or empty prints as "-".
    const char *out = nullptr;
    char *owned = nullptr;
    // Keeps a header value alive while out points into it.
    String sb = StringNull;
    long number = 0;
    bool is_number = false;

    // Runs at the end of each turn of the token loop, so out must have been copied to the line by
    // then.
    ~TokenValue()
    {
        xfree(owned);
        stringClean(&sb);
    }
    void take(char *text)
    {
        // Does not free an earlier owned text; the caller has to do that first.
        owned = text;
        out = text;
    }
    void fromString(String s)
    {
        // Only the struct is copied, so the buffer passes to this value and the giver must not
        // clean it as well. StringNull leaves out null.
        sb = s;
        out = strBuf(sb);
    }
    void setNumber(long n)
    {
        // The digits are made later, in accessLogCustom, where the token's width and zero flag are
        // at hand.
        number = n;
        is_number = true;
    }
};

/* Appends, cutting the line at its limit (one byte is kept for the newline). */
void
lineAppend(MemBuf *mb, const char *text, size_t len)
{
    // Too long a line is no error. With 10 bytes left and 25 given, the first 10 are kept, and
    // later calls add nothing, so the closing newline still finds its byte.
    const size_t limit = ACCESS_LOG_LINE_MAX - 1;
    const size_t have = (size_t)mb->size;
    if (have >= limit)
        return;
    if (len > limit - have)
        len = limit - have;
    if (len > 0)
        memBufAppend(mb, text, (mb_size_t)len);
}

void
lineAppend(MemBuf *mb, const char *text)
{
    lineAppend(mb, text, strlen(text));
}

const char *
firstNonEmpty(const char *a, const char *b, const char *c)
{
    // The last choice is returned untested and may be null or empty, which the caller prints as
    // "-".
    if (a && *a)
        return a;
    if (b && *b)
        return b;
    return c;
}

void
formatTime(TokenValue &v, const logformat_token *fmt, char *scratch, size_t size)
{
    // Without an argument in braces the time has the form 05/Mar/2024:13:07:09 +0000.
    const char *spec = fmt->data.string ? fmt->data.string : "%d/%b/%Y:%H:%M:%S %z";
    const time_t now = current_time.tv_sec;
    struct tm tm;
    if (fmt->type == LFT_TIME_LOCALTIME)
        localtime_r(&now, &tm);
    else
        gmtime_r(&now, &tm);
    // strftime returns 0 when the text does not fit, and the buffer's content is then undefined.
    // Emptying it makes the token print "-".
    if (strftime(scratch, size, spec, &tm) == 0)
        scratch[0] = '\0';
    v.out = scratch;
}

// Fetches the value of one token and leaves v untouched when the request or reply it needs is
// absent, so that the token prints "-". Texts are mostly borrowed, not copied: the record and
// scratch must stay unchanged until v has been appended.
void
tokenValue(TokenValue &v, const logformat_token *fmt, const AccessLogRecord *al, char *scratch, size_t size)
{
    const request_t *request = al->request;
    switch (fmt->type) {
    case LFT_NONE:
        break;
    case LFT_STRING:
        v.out = fmt->data.string;
        break;
    case LFT_CLIENT_IP_ADDRESS:
        v.out = inet_ntoa(al->cache.caddr);
        break;
    case LFT_CLIENT_PORT:
        if (request)
            v.setNumber(request->client_port);
        break;
    case LFT_CLIENT_FQDN:
        v.out = clientText(al->cache.caddr, FQDN_LOOKUP_IF_MISS);
        break;
    case LFT_SERVER_IP_OR_PEER_NAME:
        v.out = al->hier.host;
        break;
    case LFT_LOCAL_IP:
        if (request)
            v.out = inet_ntoa(request->my_addr);
        break;
    case LFT_LOCAL_PORT:
        if (request)
            v.setNumber(request->my_port);
        break;
    case LFT_TIME_SECONDS_SINCE_EPOCH:
        v.setNumber((long)current_time.tv_sec);
        break;
    // With the divisor 1000, 45678 microseconds give 45. The leading zero of the fraction is
    // printed only if the token asks for it: %03tu gives 045.
    case LFT_TIME_SUBSECOND:
        /* the compiler refuses a divisor of 0 */
        v.setNumber((long)current_time.tv_usec / (fmt->divisor > 0 ? fmt->divisor : 1000));
        break;
    case LFT_TIME_LOCALTIME:
    case LFT_TIME_GMT:
        formatTime(v, fmt, scratch, size);
        break;
    case LFT_TIME_TO_HANDLE_REQUEST:
        v.setNumber(al->cache.msec);
        break;
    case LFT_REQUEST_HEADER:
        if (request)
            v.fromString(httpHeaderGetByName(&request->header, fmt->data.string));
        break;
    case LFT_REQUEST_HEADER_ELEM:
        if (request)
            v.fromString(httpHeaderGetByNameListMember(&request->header, fmt->data.string, fmt->data.element,
                                                       fmt->separator));
        break;
    case LFT_REQUEST_ALL_HEADERS:
        v.out = al->headers.request;
        break;
    case LFT_REPLY_HEADER:
        if (al->reply)
            v.fromString(httpHeaderGetByName(&al->reply->header, fmt->data.string));
        break;
    case LFT_REPLY_HEADER_ELEM:
        if (al->reply)
            v.fromString(httpHeaderGetByNameListMember(&al->reply->header, fmt->data.string, fmt->data.element,
                                                       fmt->separator));
        break;
    case LFT_REPLY_ALL_HEADERS:
        v.out = al->headers.reply;
        break;
    case LFT_USER_NAME:
        v.out = firstNonEmpty(al->cache.authuser, al->cache.rfc931, al->cache.ssluser);
        break;
    case LFT_USER_LOGIN:
        v.out = al->cache.authuser;
        break;
    case LFT_USER_IDENT:
        v.out = al->cache.rfc931;
        break;
    case LFT_USER_SSL:
        v.out = al->cache.ssluser;
        break;
    // The text still belongs to the request, so out only borrows it. Handing it to fromString
    // would have the destructor clean the request's own string.
    case LFT_USER_EXTERNAL:
    case LFT_EXT_LOG:
        if (request)
            v.out = strBuf(request->extacl_log);
        break;
    case LFT_HTTP_CODE:
        v.setNumber(al->http.code);
        break;
    case LFT_LOG_TAG:
        v.out = logTagName(al->cache.code);
        break;
    case LFT_HIERARCHY:
        v.out = hierName(al->hier.code);
        break;
    case LFT_MIME_TYPE:
        v.out = al->http.content_type;
        break;
    case LFT_REQUEST_METHOD:
        v.out = al->private_.method_str;
        break;
    case LFT_REQUEST_URI:
        v.out = al->url;
        break;
    case LFT_REQUEST_VERSION:
    case LFT_REQUEST_VERSION_RV:
        snprintf(scratch, size, "%u.%u", al->http.version.major, al->http.version.minor);
        v.out = scratch;
        break;
    case LFT_BYTES_OUT:
        v.setNumber((long)al->cache.size);
        break;
    case LFT_PERCENT:
        v.out = "%";
        break;
    }
}

/* The value through the token's quote mode; null when it stays as it is. */
char *
quoted(const logformat_token *fmt, const char *value)
{
    // The result goes to TokenValue::take and ends in xfree, hence the xstrdup around the rfc1738
    // calls.
    switch (fmt->quote) {
    // Reached only for the types needsQuoting names, as the caller skips other tokens without a
    // mode.
    case LOG_QUOTE_NONE:
        return xstrdup(rfc1738_escape_unescaped(value));
    case LOG_QUOTE_QUOTES:
        return log_quoted_string(value);
    case LOG_QUOTE_BRACKETS:
        return log_quote(value);
    case LOG_QUOTE_URL:
        return xstrdup(rfc1738_escape(value));
    // The raw mode returns null and the value is printed as it stands, also for the types
    // needsQuoting names.
    case LOG_QUOTE_RAW:
        break;
    }
    return nullptr;
}

} // namespace

static void
accessLogCustom(const AccessLogRecord *al, const logformat *lf, Logfile *logfile)
{
    MemBuf *mb = &customLine;
    // Made with the first custom line and reused after that; accessLogClose releases it and the
    // next line makes it anew. The maximum lies above the ACCESS_LOG_LINE_MAX bytes a full line
    // can take with its newline.
    if (memBufIsNull(mb))
        memBufInit(mb, 1024, ACCESS_LOG_LINE_MAX + 1);
    else
        memBufReset(mb);
    // Shared by all tokens of the line, which works because each value is appended before the next
    // is fetched.
    char scratch[1024];
    for (const logformat_token *fmt = lf->format; fmt; fmt = fmt->next) {
        TokenValue v;
        tokenValue(v, fmt, al, scratch, sizeof(scratch));
        if (v.is_number) {
            // Zeros are filled in here, blanks further down: for width 6 the number 42 becomes
            // 000042 with the zero flag, else 42 with four blanks added later. A width is at most
            // 255, so scratch has room.
            snprintf(scratch, sizeof(scratch), "%0*ld", fmt->zero ? (int)fmt->width : 0, v.number);
            v.out = scratch;
        }
        // A missing value is a single dash, not padded to the width.
        if (v.out == nullptr || *v.out == '\0') {
            lineAppend(mb, "-");
        } else {
            if (needsQuoting(fmt->type) || fmt->quote != LOG_QUOTE_NONE) {
                if (char *q = quoted(fmt, v.out)) {
                    // take overwrites owned without freeing it, so a text already there has to go
                    // first.
                    xfree(v.owned);
                    v.take(q);
                }
            }
            // The prefix goes ahead of the padding and is not counted in the width.
            if (fmt->type == LFT_HIERARCHY && al->hier.ping.timedout)
                lineAppend(mb, "TIMEOUT_");
            // Measured after quoting, so escapes count towards the width. The width is a minimum:
            // 7 characters in a width of 10 get 3 blanks, and a longer text is printed whole.
            const size_t len = strlen(v.out);
            if (fmt->width > len && !fmt->left)
                lineAppend(mb, std::string(fmt->width - len, ' ').c_str());
            lineAppend(mb, v.out, len);
            if (fmt->width > len && fmt->left)
                lineAppend(mb, std::string(fmt->width - len, ' ').c_str());
        }
        if (fmt->space)
            lineAppend(mb, " ");
    }
    // Goes past lineAppend, into the byte its limit keeps free, so that even a cut line ends
    // properly.
    memBufAppend(mb, "\n", 1);
    logfileWrite(logfile, mb->buf, (size_t)mb->size);
}

/* Opening, writing, rotating and closing */

void
accessLogInit(void)
{
    // Cleared first, because a configuration with nothing but CLF_NONE entries opens no file and
    // must leave logging off.
    LogfileStatus = false;
    for (access_log *log = Config.access_log; log; log = log->next) {
        if (log->type == CLF_NONE)
            continue;
        // Overwrites the pointer without closing what it held, so accessLogClose has to come
        // before a second accessLogInit on the same list.
        log->logfile = logfileOpen(log->filename, ACCESS_LOG_LINE_MAX, 1);
        LogfileStatus = true;
    }
}

void
accessLogClose(void)
{
    for (access_log *log = Config.access_log; log; log = log->next) {
        if (log->logfile) {
            logfileClose(log->logfile);
            // Rotating, closing and logging all test this pointer, so a null makes them pass over
            // the entry.
            log->logfile = nullptr;
        }
    }
    LogfileStatus = false;
    if (!memBufIsNull(&customLine))
        memBufClean(&customLine);
}

void
accessLogRotate(void)
{
    for (access_log *log = Config.access_log; log; log = log->next)
        if (log->logfile)
            logfileRotate(log->logfile);
}

// Tells the caller whether accessLogLog needs a checklist. One log without an ACL list does
// without; a second log needs it even if no list is set, because without a checklist accessLogLog
// stops after the first entry.
int
accessLogNeedsChecklist(void)
{
    const access_log *log = Config.access_log;
    return log && (log->aclList || log->next);
}

// Changes the record it is given: missing fields are replaced here, once, because the native and
// common writers hand them to %s without a test.
void
accessLogLog(AccessLogRecord *al, aclCheck_t *checklist)
{
    if (!LogfileStatus)
        return;
    if (al->url == nullptr)
        al->url = "-";
    if (al->http.content_type == nullptr || *al->http.content_type == '\0')
        al->http.content_type = "-";
    // A nonzero ICP opcode takes the place of the HTTP method in the line. Both codes are checked
    // against their range before they are used as an index.
    if (al->icp.opcode)
        al->private_.method_str =
            (al->icp.opcode > 0 && al->icp.opcode <= ICP_END) ? icp_opcode_str[al->icp.opcode] : "ICP_INVALID";
    else
        al->private_.method_str =
            (al->http.method >= 0 && al->http.method < METHOD_ENUM_END) ? RequestMethodStr[al->http.method] : "NONE";
    if (al->hier.host[0] == '\0')
        xstrncpy(al->hier.host, "-", sizeof(al->hier.host));

    for (access_log *log = Config.access_log; log; log = log->next) {
        // Only the answer 1 is a match; any other skips this log. With no checklist the log's list
        // is not looked at.
        if (checklist && log->aclList && aclMatchAclList(log->aclList, checklist) != 1)
            continue;
        // An entry of this type that is reached ends the search: with the order A, none, B, a
        // request matching the ACLs of all three is written to A and never to B.
        if (log->type == CLF_NONE)
            return;
        // Relies on the enum's order: a new log type must lie between CLF_AUTO and CLF_COMMON, or
        // records for it end in fatalf.
        if (log->type < CLF_AUTO || log->type > CLF_COMMON)
            fatalf("Unknown log format %d\n", (int)log->type);
        /* A log has no file only while its line was read after the logs were opened. */
        if (log->logfile) {
            switch (log->type) {
            case CLF_AUTO:
                if (Config.emulate_httpd_log)
                    accessLogCommon(al, log->logfile);
                else
                    accessLogNative(al, log->logfile);
                break;
            case CLF_NATIVE:
                accessLogNative(al, log->logfile);
                break;
            case CLF_COMMON:
                accessLogCommon(al, log->logfile);
                break;
            case CLF_CUSTOM:
                if (log->logFormat)
                    accessLogCustom(al, log->logFormat, log->logfile);
                break;
            default:
                break;
            }
            // Once per record, after the writer has finished the line, since the common layout is
            // put together from two writes.
            logfileFlush(log->logfile);
        }
        // Without a checklist the later entries' lists could not be tested, so only the first
        // entry is served.
        if (!checklist)
            break;
    }
}

/* Compiling a "logformat" definition */

/* A decimal number of at most 255 at *p; false when it is larger. */
static bool
parseSmallNumber(const char **p, unsigned char *value)
{
    // No digits give 0, which the callers treat as "not given". The limit is tested at each digit,
    // so n cannot overflow: "2560" is refused at 256, with *value unset.
    unsigned n = 0;
    while (**p >= '0' && **p <= '9') {
        n = n * 10 + (unsigned)(**p - '0');
        if (n > 255)
            return false;
        (*p)++;
    }
    *value = (unsigned char)n;
    return true;
}

/*
 * One token from cur; its end in *end.  0 when the definition is refused,
 * -1 when its text names no code (fatal for the caller).
 */
static int
accessLogGetNewLogFormatToken(logformat_token *lt, const char *def, const char **end, log_quote_t *quote)
{
    const char *cur = def;
    if (*cur != '%') {
        // The literal runs up to the next % or the end, and holds at least one character because
        // the caller stops at the NUL.
        size_t l = strcspn(cur, "%");
        lt->type = LFT_STRING;
        lt->data.string = (char *)xmalloc(l + 1);
        memcpy(lt->data.string, cur, l);
        lt->data.string[l] = '\0';
        /* the quoting context a literal leaves for the codes after it */
        for (size_t i = 0; i < l; i++) {
            // In the definition "%ru" [%>h], quotes included, the first code is read in quotes
            // mode and the second in brackets mode. A mark inside the other kind of context
            // changes nothing.
            switch (cur[i]) {
            case '[':
                if (*quote == LOG_QUOTE_NONE)
                    *quote = LOG_QUOTE_BRACKETS;
                break;
            case ']':
                if (*quote == LOG_QUOTE_BRACKETS)
                    *quote = LOG_QUOTE_NONE;
                break;
            case '"':
                if (*quote == LOG_QUOTE_NONE)
                    *quote = LOG_QUOTE_QUOTES;
                else if (*quote == LOG_QUOTE_QUOTES)
                    *quote = LOG_QUOTE_NONE;
                break;
            }
        }
        *end = cur + l;
        return 1;
    }
    // The parts after the % are read in one fixed order: quote mark, '-', '0', width, '.' and
    // precision, argument in braces, code. dumpLogFormat has to write them in the same order.
    cur++;
    switch (*cur) {
    case '"':
        lt->quote = LOG_QUOTE_QUOTES;
        cur++;
        break;
    case '[':
        lt->quote = LOG_QUOTE_BRACKETS;
        cur++;
        break;
    case '#':
        lt->quote = LOG_QUOTE_URL;
        cur++;
        break;
    case '\'':
        lt->quote = LOG_QUOTE_RAW;
        cur++;
        break;
    default:
        // The mode the literals so far have left. A mark written in the token counts for that
        // token only, as *quote is not changed above.
        lt->quote = *quote;
        break;
    }
    if (*cur == '-') {
        lt->left = 1;
        cur++;
    }
    // Taken before the width is read: %06tr sets the flag and a width of 6, while %10tr is a plain
    // width of 10.
    if (*cur == '0') {
        lt->zero = 1;
        cur++;
    }
    if (!parseSmallNumber(&cur, &lt->width)) {
        debug(46, 0) ("accessLogParseLogFormat: a field width is at most 255: '%s'\n", def);
        return 0;
    }
    if (*cur == '.') {
        cur++;
        if (!parseSmallNumber(&cur, &lt->precision)) {
            debug(46, 0) ("accessLogParseLogFormat: a precision is at most 255: '%s'\n", def);
            return 0;
        }
    }
    if (*cur == '{') {
        const char *close = strchr(cur + 1, '}');
        if (close == nullptr)
            return -1;
        size_t l = (size_t)(close - (cur + 1));
        lt->data.string = (char *)xmalloc(l + 1);
        memcpy(lt->data.string, cur + 1, l);
        lt->data.string[l] = '\0';
        cur = close + 1;
    }
    lt->type = LFT_NONE;
    // Only the beginning has to match, and what follows the code is left for the next token: %tsX
    // is the time and then the literal X. A new code that begins with an existing one must stand
    // before it in the table.
    for (const logformat_token_entry &e : logformat_token_table) {
        const size_t l = strlen(e.config);
        if (strncmp(cur, e.config, l) == 0) {
            lt->type = e.type;
            cur += l;
            break;
        }
    }
    if (lt->type == LFT_NONE)
        return -1;
    // Takes in one blank only, printed after the value. With two blanks the second starts the next
    // literal.
    if (*cur == ' ') {
        lt->space = 1;
        cur++;
    }
    *end = cur;

    switch (lt->type) {
    case LFT_TIME_SUBSECOND:
        if (lt->precision == 0) {
            lt->divisor = 1000;
        } else if (lt->precision >= 8) {
            /* 1000000 divided by ten seven times or more is no divisor */
            debug(46, 0) ("accessLogParseLogFormat: a sub-second precision is 1 to 7 digits: '%s'\n", def);
            return 0;
        } else {
            lt->divisor = 1000000;
            for (int i = lt->precision; i > 1; i--)
                lt->divisor /= 10;
        }
        break;
    case LFT_CLIENT_FQDN:
        // Holds for the whole configuration, not for this token alone: clientText reads it for the
        // native and common lines as well.
        Config.log_fqdn = 1;
        break;
    case LFT_REQUEST_HEADER:
    case LFT_REPLY_HEADER:
        if (lt->data.string) {
            char *header = lt->data.string;
            // Splits the argument in place. {Cache-Control:max-age} gives that header, the element
            // max-age and the separator ','; {Cookie:;sid} gives the separator ';' and the element
            // sid.
            if (char *colon = strchr(header, ':')) {
                *colon = '\0';
                const char *element = colon + 1;
                lt->separator = ',';
                if (*element == ',' || *element == ';' || *element == ':')
                    lt->separator = *element++;
                lt->data.element = xstrdup(element);
                lt->type = lt->type == LFT_REQUEST_HEADER ? LFT_REQUEST_HEADER_ELEM : LFT_REPLY_HEADER_ELEM;
            }
        } else {
            // No argument means the whole header block. The setting below is global too, so native
            // and common lines also gain their two header fields.
            lt->type = lt->type == LFT_REQUEST_HEADER ? LFT_REQUEST_ALL_HEADERS : LFT_REPLY_ALL_HEADERS;
            Config.log_mime_hdrs = 1;
        }
        break;
    default:
        break;
    }
    return 1;
}

int
accessLogParseLogFormat(logformat_token **fmt, char *def)
{
    debug(46, 1) ("accessLogParseLogFormat: got definition '%s'\n", def);
    *fmt = nullptr;
    logformat_token **tail = fmt;
    // Kept across the tokens, so that a quote opened in one literal still holds for the codes up
    // to the literal that closes it.
    log_quote_t quote = LOG_QUOTE_NONE;
    const char *cur = def;
    while (*cur) {
        /* linked before it is filled, so a refusal leaves nothing unowned */
        logformat_token *lt = static_cast<logformat_token *>(xcalloc(1, sizeof(logformat_token)));
        *tail = lt;
        tail = &lt->next;
        const char *end = cur;
        const int ok = accessLogGetNewLogFormatToken(lt, cur, &end, &quote);
        // The message shows the definition from the refused token on.
        if (ok < 0)
            fatalf("Can't parse configuration token: '%s'\n", cur);
        // *fmt then holds the tokens made so far, the refused one included, and the caller
        // releases them with accessLogFreeLogFormat.
        if (ok == 0)
            return 0;
        // Each token takes in at least one character, so the loop comes to an end.
        cur = end;
    }
    return 1;
}

/* The code a token dumps as: the first row of its kind. */
static const char *
tokenCode(logformat_bcode_t type)
{
    // The parser replaces the two header types by narrower ones that have no row in the table, so
    // they are turned back before the search.
    switch (type) {
    case LFT_REQUEST_HEADER_ELEM:
    case LFT_REQUEST_ALL_HEADERS:
        type = LFT_REQUEST_HEADER;
        break;
    case LFT_REPLY_HEADER_ELEM:
    case LFT_REPLY_ALL_HEADERS:
        type = LFT_REPLY_HEADER;
        break;
    default:
        break;
    }
    for (const logformat_token_entry &e : logformat_token_table)
        if (e.type == type)
            return e.config;
    return "";
}

// Writes a definition that compiles to the same tokens again, though not always letter for letter.
static void
dumpLogFormat(StoreEntry *entry, const char *name, const logformat *definition)
{
    storeAppendPrintf(entry, "%s %s ", name, definition->name);
    for (const logformat_token *t = definition->format; t; t = t->next) {
        // A literal cannot contain a %, because the parser ends it there, so it needs no escaping.
        if (t->type == LFT_STRING) {
            storeAppendPrintf(entry, "%s", t->data.string);
            continue;
        }
        storeAppendPrintf(entry, "%%");
        // A mode taken over from the surrounding literal is written out as a mark: "%ru" with its
        // quotes comes back as "%"ru", which has the same meaning.
        switch (t->quote) {
        case LOG_QUOTE_QUOTES:
            storeAppendPrintf(entry, "\"");
            break;
        case LOG_QUOTE_BRACKETS:
            storeAppendPrintf(entry, "[");
            break;
        case LOG_QUOTE_URL:
            storeAppendPrintf(entry, "#");
            break;
        case LOG_QUOTE_RAW:
            storeAppendPrintf(entry, "'");
            break;
        case LOG_QUOTE_NONE:
            break;
        }
        if (t->left)
            storeAppendPrintf(entry, "-");
        if (t->zero)
            storeAppendPrintf(entry, "0");
        if (t->width)
            storeAppendPrintf(entry, "%d", (int)t->width);
        if (t->precision)
            storeAppendPrintf(entry, ".%d", (int)t->precision);
        if (t->type == LFT_REQUEST_HEADER_ELEM || t->type == LFT_REPLY_HEADER_ELEM) {
            /* the separator is written where the element would read as one */
            const char *element = t->data.element ? t->data.element : "";
            // The separator ',' with the element ;x is written as {H:,;x}, because {H:;x} would
            // read back as the separator ';' and the element x. An empty element is tested first,
            // as strchr would find the NUL that ends its list.
            if (t->separator != ',' || (*element && strchr(",;:", *element)))
                storeAppendPrintf(entry, "{%s:%c%s}", t->data.string, t->separator, element);
            else
                storeAppendPrintf(entry, "{%s:%s}", t->data.string, element);
        } else if (t->data.string) {
            storeAppendPrintf(entry, "{%s}", t->data.string);
        }
        storeAppendPrintf(entry, "%s", tokenCode(t->type));
        if (t->space)
            storeAppendPrintf(entry, " ");
    }
    storeAppendPrintf(entry, "\n");
}

/* Oldest first: the list holds the newest first, and a dump must read back
 * to the same list, where a later definition of a name wins. */
void
accessLogDumpLogFormat(StoreEntry *entry, const char *name, logformat *definitions)
{
    std::vector<const logformat *> oldest_last;
    for (const logformat *d = definitions; d; d = d->next)
        oldest_last.push_back(d);
    // A list holding C, B, A from its head is written as A, B, C.
    for (auto d = oldest_last.rbegin(); d != oldest_last.rend(); ++d)
        dumpLogFormat(entry, name, *d);
}

void
accessLogFreeLogFormat(logformat_token **fmt)
{
    // *fmt moves on before the token is freed and ends as null, so a second call does nothing. A
    // half-filled list can be freed too: tokens start out zeroed, so texts not yet set are null.
    while (logformat_token *t = *fmt) {
        *fmt = t->next;
        xfree(t->data.string);
        xfree(t->data.element);
        xfree(t);
    }
}
