#include "url.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "HttpRequest.h"
#include "access_log.h"
#include "cache_cf.h"
#include "debug.h"
#include "globals.h"
#include "rfc1738.h"
#include "store_report.h"
#include "tools.h"
#include "util.h"

const char *RequestMethodStr[METHOD_ENUM_END] = {
    "NONE",
    "GET",
    "POST",
    "PUT",
    "HEAD",
    "CONNECT",
    "TRACE",
    "PURGE",
    "OPTIONS",
    "DELETE",
    "PROPFIND",
    "PROPPATCH",
    "MKCOL",
    "COPY",
    "MOVE",
    "LOCK",
    "UNLOCK",
    "BMOVE",
    "BDELETE",
    "BPROPFIND",
    "BPROPPATCH",
    "BCOPY",
    "SEARCH",
    "SUBSCRIBE",
    "UNSUBSCRIBE",
    "POLL",
    "REPORT",
    "%EXT00",
    "%EXT01",
    "%EXT02",
    "%EXT03",
    "%EXT04",
    "%EXT05",
    "%EXT06",
    "%EXT07",
    "%EXT08",
    "%EXT09",
    "%EXT10",
    "%EXT11",
    "%EXT12",
    "%EXT13",
    "%EXT14",
    "%EXT15",
    "%EXT16",
    "%EXT17",
    "%EXT18",
    "%EXT19",
    "ERROR",
};

/*
 * Which extension slots hold a name we allocated (a configured method or a
 * placeholder made at release); the initial placeholders are literals.
 */
static bool ExtMethodOwned[METHOD_EXT_COUNT];

const char *const ProtocolStr[PROTO_TOTAL + 1] = {
    "NONE",
    "http",
    "ftp",
    "gopher",
    "wais",
    "cache_object",
    "icp",
    "htcp",
    "urn",
    "whois",
    "internal",
    "https",
    "TOTAL",
};

const char valid_hostname_chars_u[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    "abcdefghijklmnopqrstuvwxyz"
    "0123456789-._";
const char valid_hostname_chars[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    "abcdefghijklmnopqrstuvwxyz"
    "0123456789-.";

#define MAX_URL 4096
#define URL_CUT_LEN 2048
#define CONNECT_PORT 443

static int
asciiLower(int c)
{
    return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
}

static bool
isWhite(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

void
urlInitialize(void)
{
    null_request_flags = RequestFlags();
    /*
     * The access lists' sorted trees depend on this ordering; check it once
     * at start rather than find out from a misbehaving list.
     */
    tassert(0 == matchDomainName("foo.com", "foo.com"));
    tassert(0 == matchDomainName(".foo.com", "foo.com"));
    tassert(0 == matchDomainName("foo.com", ".foo.com"));
    tassert(0 == matchDomainName(".foo.com", ".foo.com"));
    tassert(0 == matchDomainName("x.foo.com", ".foo.com"));
    tassert(0 != matchDomainName("x.foo.com", "foo.com"));
    tassert(0 != matchDomainName("foo.com", "x.foo.com"));
    tassert(0 != matchDomainName("bar.com", "foo.com"));
    tassert(0 != matchDomainName(".bar.com", "foo.com"));
    tassert(0 != matchDomainName(".bar.com", ".foo.com"));
    tassert(0 != matchDomainName("bar.com", ".foo.com"));
    tassert(0 < matchDomainName("zzz.com", "foo.com"));
    tassert(0 > matchDomainName("aaa.com", "foo.com"));
    tassert(0 == matchDomainName("FOO.com", "foo.COM"));
    tassert(0 < matchDomainName("bfoo.com", "afoo.com"));
    tassert(0 > matchDomainName("afoo.com", "bfoo.com"));
    tassert(0 < matchDomainName("x-foo.com", ".foo.com"));
}

RequestMethod
urlParseMethod(const char *name)
{
    if (name == nullptr || *name == '%')
        return METHOD_NONE;
    /* nearly every request is a GET, spelt so: no search for it */
    if (name[0] == 'G' && name[1] == 'E' && name[2] == 'T' && name[3] == '\0')
        return METHOD_GET;
    for (int i = METHOD_GET; i < METHOD_ERROR; i++) {
        const char *slot = RequestMethodStr[i];
        if (slot[0] == '%')
            continue;
        if (strcasecmp(name, slot) == 0)
            return static_cast<RequestMethod>(i);
    }
    return METHOD_NONE;
}

RequestProtocol
urlParseProtocol(const char *scheme)
{
    static const struct {
        const char *name;
        RequestProtocol proto;
    } schemes[] = {
        {"http", PROTO_HTTP},
        {"ftp", PROTO_FTP},
        {"https", PROTO_HTTPS},
        {"file", PROTO_FTP},
        {"gopher", PROTO_GOPHER},
        {"wais", PROTO_WAIS},
        {"cache_object", PROTO_CACHE_OBJECT},
        {"urn", PROTO_URN},
        {"whois", PROTO_WHOIS},
        {"internal", PROTO_INTERNAL},
    };
    if (scheme == nullptr)
        return PROTO_NONE;
    for (const auto &s : schemes)
        if (strcasecmp(scheme, s.name) == 0)
            return s.proto;
    return PROTO_NONE;
}

int
urlDefaultPort(RequestProtocol protocol)
{
    switch (protocol) {
    case PROTO_HTTP:
        return 80;
    case PROTO_HTTPS:
        return 443;
    case PROTO_FTP:
        return 21;
    case PROTO_GOPHER:
        return 70;
    case PROTO_WAIS:
        return 210;
    case PROTO_CACHE_OBJECT:
    case PROTO_INTERNAL:
        return 3128;
    case PROTO_WHOIS:
        return 43;
    default:
        return 0;
    }
}

/*
 * A port number from the URL.  Digits beyond what an int holds saturate, so
 * an overlong number stays out of range instead of wrapping into it.  The
 * number of digits read goes to *ndigits when it is given.
 */
static int
parsePortDigits(const char *s, bool allow_sign, size_t *ndigits = nullptr)
{
    long long v = 0;
    bool neg = false;
    if (allow_sign) {
        while (isWhite(*s))
            s++;
        if (*s == '+' || *s == '-')
            neg = (*s++ == '-');
    }
    const char *const first = s;
    for (; *s >= '0' && *s <= '9'; s++) {
        v = v * 10 + (*s - '0');
        if (v > INT_MAX)
            v = (long long)INT_MAX + 1;
    }
    if (ndigits)
        *ndigits = (size_t)(s - first);
    if (neg)
        v = -v;
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return (int)v;
}

/* Whether the CONNECT text after the host's colon starts a number, as "%d" reads one. */
static bool
startsNumber(const char *s)
{
    while (isWhite(*s))
        s++;
    if (*s == '+' || *s == '-')
        s++;
    return *s >= '0' && *s <= '9';
}

/*
 * What urlParse needs to know of each byte of a host name, one table
 * lookup per byte: the host is checked, lower-cased and measured in the
 * pass that copies it.
 */
enum {
    HOST_CNTL = 1,          /* below 32, or DEL: never valid */
    HOST_WHITE = 2,         /* dropped in the "strip" mode */
    HOST_BAD = 4,           /* not a host name byte */
    HOST_BAD_U = 8,         /* not a host name byte, "_" allowed */
    HOST_DOT = 16,
    HOST_UPPER = 32,        /* changed by lower-casing */
};

struct HostByteTable {
    unsigned char cls[256];
    unsigned char lower[256];
    HostByteTable() : cls(), lower()
    {
        for (int c = 0; c < 256; c++) {
            lower[c] = (unsigned char)asciiLower(c);
            unsigned char f = HOST_BAD | HOST_BAD_U;
            if (lower[c] != c)
                f |= HOST_UPPER;
            if (c < 32 || c == 0x7f)
                f |= HOST_CNTL;
            if (isWhite((char)c))
                f |= HOST_WHITE;
            if (c == '.')
                f |= HOST_DOT;
            cls[c] = f;
        }
        for (const unsigned char *c = (const unsigned char *)valid_hostname_chars; *c; c++)
            cls[*c] &= (unsigned char)~HOST_BAD;
        for (const unsigned char *c = (const unsigned char *)valid_hostname_chars_u; *c; c++)
            cls[*c] &= (unsigned char)~HOST_BAD_U;
    }
};
static const HostByteTable HostBytes;

/* The scheme of len bytes at name, as urlParseProtocol reads a whole word. */
static RequestProtocol
urlParseProtocolLen(const char *name, size_t len)
{
    static const struct {
        const char *name;
        size_t len;
        RequestProtocol proto;
    } schemes[] = {
        {"http", 4, PROTO_HTTP},
        {"ftp", 3, PROTO_FTP},
        {"https", 5, PROTO_HTTPS},
        {"file", 4, PROTO_FTP},
        {"gopher", 6, PROTO_GOPHER},
        {"wais", 4, PROTO_WAIS},
        {"cache_object", 12, PROTO_CACHE_OBJECT},
        {"urn", 3, PROTO_URN},
        {"whois", 5, PROTO_WHOIS},
        {"internal", 8, PROTO_INTERNAL},
    };
    /* the usual scheme, spelt so: "x | 0x20" is the letter's lower case
     * and no other byte gives it */
    if (len == 4 && (name[0] | 0x20) == 'h' && (name[1] | 0x20) == 't' && (name[2] | 0x20) == 't' &&
        (name[3] | 0x20) == 'p')
        return PROTO_HTTP;
    for (const auto &s : schemes)
        if (len == s.len && strncasecmp(name, s.name, len) == 0)
            return s.proto;
    return PROTO_NONE;
}

/* Copies n bytes to dst (size bytes), cut as xstrncpy cuts; the copy's length. */
static size_t
copyCut(char *dst, size_t size, const char *src, size_t n)
{
    if (n > size - 1)
        n = size - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
    return n;
}

/*
 * The request of a URL.  The scheme is "%[^:]" before "://", the host
 * part runs to the first "/", the path from there to the first CR or LF;
 * the user information is what comes before the host part's last "@",
 * the port what follows its last ":".  Each part is measured where it
 * stands in the URL: only the host is copied (it is lower-cased), and the
 * path only when its white space must be changed.
 */
request_t *
urlParse(RequestMethod method, char *url)
{
    static char host[MAX_URL];
    static char urlpath[MAX_URL];
    RequestProtocol protocol = PROTO_NONE;
    int port;
    const char *login = "";
    size_t login_len = 0;
    const char *path = "";
    size_t path_len = 0;
    bool path_white = false;
    const char *h;          /* the host name in the URL, before lower-casing */
    size_t h_len;
    /* whether the URL reads as its canonical form will, so far */
    bool as_sent = false;

    const size_t l = strlen(url);
    if (l + Config.append_domain_len > MAX_URL - 1) {
        /* cut it, so that those who log it next hold a bounded text */
        if (l > URL_CUT_LEN)
            url[URL_CUT_LEN] = '\0';
        debug(23, 1) ("urlParse: URL too large (%d bytes)\n", (int)l);
        return nullptr;
    }

    if (method == METHOD_CONNECT) {
        /* host ":" port; the port defaults to the TLS port */
        port = CONNECT_PORT;
        const char *colon = static_cast<const char *>(memchr(url, ':', l));
        h = url;
        h_len = colon ? (size_t)(colon - url) : l;
        if (h_len == 0)
            return nullptr;
        if (colon && startsNumber(colon + 1))
            port = parsePortDigits(colon + 1, true);
    } else if (url[0] == 'u' && url[1] == 'r' && url[2] == 'n' && url[3] == ':') {
        return urnParse(method, url);
    } else {
        const char *end = url + l;
        const char *s = static_cast<const char *>(memchr(url, ':', l));
        /* the text is NUL-terminated: s[1] is readable, and s[2] when s[1] is "/" */
        if (s == nullptr || s == url || s[1] != '/' || s[2] != '/')
            return nullptr;
        protocol = urlParseProtocolLen(url, (size_t)(s - url));
        port = urlDefaultPort(protocol);
        as_sent = protocol != PROTO_URN && strlen(ProtocolStr[protocol]) == (size_t)(s - url) &&
                  memcmp(url, ProtocolStr[protocol], (size_t)(s - url)) == 0;
        const char *part = s + 3;
        const char *part_end = static_cast<const char *>(memchr(part, '/', (size_t)(end - part)));
        if (part_end == nullptr)
            part_end = end;
        if (part_end == part)
            return nullptr;
        /* the path: up to CR, LF or the end; noting blanks and tabs on the way */
        path = part_end;
        path_len = strcspn(path, " \t\r\n");
        if (path[path_len] == ' ' || path[path_len] == '\t') {
            path_white = true;
            path_len += strcspn(path + path_len, "\r\n");
        }
        if (path + path_len != end || path_white)
            as_sent = false;
        /* user information: everything before the last "@" */
        h = part;
        h_len = (size_t)(part_end - part);
        if (const char *at = static_cast<const char *>(memrchr(h, '@', h_len))) {
            as_sent = false;
            login = h;
            login_len = (size_t)(at - h);
            h_len -= login_len + 1;
            h = at + 1;
        }
        if (const char *colon = static_cast<const char *>(memrchr(h, ':', h_len))) {
            /* the digits end at the "/" or the NUL after the host part at the latest */
            const char *digits = colon + 1;
            const size_t n = (size_t)(h + h_len - digits);
            size_t ndigits = 0;
            if (n > 0)
                port = parsePortDigits(digits, false, &ndigits);
            /* shown again only as the digits of a port not the scheme's own */
            if (n == 0 || n > 5 || digits[0] == '0' || port == urlDefaultPort(protocol) || ndigits != n)
                as_sent = false;
            h_len = (size_t)(colon - h);
        }
    }

    /*
     * Lower-cased as it is copied; in the "strip" mode white space is left
     * out first, so that the checks see the host as it will be sent.  A
     * control character (DEL included) in a host name is never valid,
     * whatever "check_hostnames" says: a CR or LF would end the request
     * line we send onwards and let the client add lines of its own.
     */
    unsigned int seen = 0;
    unsigned int prev = 0;
    unsigned int dots = 0;      /* HOST_DOT when ".." stands somewhere */
    for (size_t i = 0; i < h_len; i++) {
        const unsigned char c = (unsigned char)h[i];
        const unsigned int f = HostBytes.cls[c];
        seen |= f;
        dots |= f & prev;
        prev = f;
        host[i] = (char)HostBytes.lower[c];
    }
    size_t hl = h_len;
    host[hl] = '\0';
    if (seen & HOST_UPPER)
        as_sent = false;
    if (Config.uri_whitespace == URI_WHITESPACE_STRIP && (seen & HOST_WHITE)) {
        as_sent = false;
        /* what the checks see is the host without its white space */
        hl = 0;
        seen = prev = dots = 0;
        for (size_t i = 0; host[i]; i++) {
            const unsigned int f = HostBytes.cls[(unsigned char)host[i]];
            if (f & HOST_WHITE)
                continue;
            seen |= f;
            dots |= f & prev;
            prev = f;
            host[hl++] = host[i];
        }
        host[hl] = '\0';
    }

    const unsigned int bad_class = HOST_CNTL | (Config.check_hostnames ? (Config.allow_underscore ? HOST_BAD_U : HOST_BAD) : 0);
    if (seen & bad_class) {
        /* quoted, so a CR or LF from the client cannot forge cache-log lines */
        char *quoted = log_quote(host);
        debug(23, 1) ("urlParse: Illegal character in hostname '%s'\n", quoted);
        xfree(quoted);
        return nullptr;
    }

    if (Config.append_domain && !(seen & HOST_DOT)) {
        if (hl < 255)
            strncat(host, Config.append_domain, 255 - hl);
        hl = strlen(host);
        dots = HOST_DOT;        /* not known: looked for below */
        as_sent = false;
    }

    /* remove trailing dots from hostnames */
    while (hl > 0 && host[hl - 1] == '.')
        host[--hl] = '\0';

    if (((dots & HOST_DOT) && strstr(host, "..")) || host[0] == '.') {
        debug(23, 1) ("urlParse: Illegal hostname '%s'\n", host);
        return nullptr;
    }

    if (port < 1 || port > 65535) {
        debug(23, 3) ("urlParse: Invalid port '%d'\n", port);
        return nullptr;
    }

    if (path_white) {
        debug(23, 2) ("urlParse: URI has whitespace: {%s}\n", url);
        memcpy(urlpath, path, path_len);
        urlpath[path_len] = '\0';
        switch (Config.uri_whitespace) {
        case URI_WHITESPACE_DENY:
            return nullptr;
        case URI_WHITESPACE_ALLOW:
            break;
        case URI_WHITESPACE_ENCODE:
            xstrncpy(urlpath, rfc1738_escape_unescaped(urlpath), MAX_URL);
            break;
        case URI_WHITESPACE_CHOP:
            urlpath[strcspn(urlpath, " \t\r\n")] = '\0';
            break;
        case URI_WHITESPACE_STRIP:
        default: {
            char *q = urlpath;
            for (const char *s = urlpath; *s; s++)
                if (!isWhite(*s))
                    *q++ = *s;
            *q = '\0';
        } break;
        }
        path = urlpath;
        path_len = strlen(urlpath);
    }

    request_t *request = requestCreate(method, protocol, nullptr);
    stringLimitInit(&request->urlpath, path, (int)path_len);
    copyCut(request->host, sizeof(request->host), host, hl);
    copyCut(request->login, sizeof(request->login), login, login_len);
    request->port = (unsigned short)port;
    /*
     * Most URLs come in their canonical form: lower-case scheme and host,
     * no user information, a port only when it is not the scheme's own,
     * nothing cut or changed.  Such a URL is its canonical form, and
     * urlCanonical keeps it instead of building it again.
     */
    if (as_sent && hl == h_len && hl < sizeof(request->host)) {
        char *canonical = static_cast<char *>(xmallocKept(l + 1));
        memcpy(canonical, url, l + 1);
        request->canonical = canonical;
    }
    return request;
}

request_t *
urnParse(RequestMethod method, char *urn)
{
    debug(50, 5) ("urnParse: %s\n", urn);
    return requestCreate(method, PROTO_URN, urn + 4);
}

/* ":%d" when the port is not the protocol's own, else nothing; its length. */
static size_t
portSuffix(char *buf, size_t sz, const request_t *request)
{
    buf[0] = '\0';
    if (request->port == urlDefaultPort(request->protocol) || sz < 8)
        return 0;
    char digits[8];
    char *t = digits + sizeof(digits);
    unsigned int v = request->port;
    do {
        *--t = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    const size_t n = (size_t)(digits + sizeof(digits) - t);
    buf[0] = ':';
    memcpy(buf + 1, t, n);
    buf[n + 1] = '\0';
    return n + 1;
}

/*
 * Appends n bytes of text to the URL being built in buf (MAX_URL bytes),
 * cut as snprintf into that buffer would cut it; returns the new length.
 * Every request builds its URL twice or more: a formatted print of six
 * strings cost more than the rest of the work.
 */
static size_t
urlAppend(char *buf, size_t len, const char *text, size_t n)
{
    if (n > MAX_URL - 1 - len)
        n = MAX_URL - 1 - len;
    memcpy(buf + len, text, n);
    len += n;
    buf[len] = '\0';
    return len;
}

static size_t
urlAppend(char *buf, size_t len, const char *text)
{
    return urlAppend(buf, len, text, strlen(text));
}

/*
 * scheme "://" [login "@"] host [":" port] path, the login given by the
 * caller; the "@" stands whenever the request has user information, even
 * when the part of it shown is empty.
 */
static size_t
urlBuildHttpForm(char *buf, const request_t *request, const char *login, size_t login_len)
{
    char portbuf[16];
    const size_t port_len = portSuffix(portbuf, sizeof(portbuf), request);
    size_t len = urlAppend(buf, 0, ProtocolStr[request->protocol]);
    len = urlAppend(buf, len, "://", 3);
    if (request->login[0]) {
        len = urlAppend(buf, len, login, login_len);
        len = urlAppend(buf, len, "@", 1);
    }
    len = urlAppend(buf, len, request->host);
    len = urlAppend(buf, len, portbuf, port_len);
    if (strBuf(request->urlpath))
        len = urlAppend(buf, len, strBuf(request->urlpath), strLen(request->urlpath));
    return len;
}

const char *
urlCanonical(request_t *request)
{
    static char urlbuf[MAX_URL];
    if (request->canonical)
        return request->canonical;
    size_t len;
    if (request->protocol == PROTO_URN) {
        snprintf(urlbuf, MAX_URL, "urn:%s", strBuf(request->urlpath) ? strBuf(request->urlpath) : "");
        len = strlen(urlbuf);
    } else if (request->method == METHOD_CONNECT) {
        snprintf(urlbuf, MAX_URL, "%s:%d", request->host, request->port);
        len = strlen(urlbuf);
    } else {
        len = urlBuildHttpForm(urlbuf, request, request->login, strlen(request->login));
    }
    char *canonical = static_cast<char *>(xmalloc(len + 1));
    memcpy(canonical, urlbuf, len + 1);
    request->canonical = canonical;
    return canonical;
}

char *
urlCanonicalClean(const request_t *request)
{
    static char buf[MAX_URL];
    if (request->protocol == PROTO_URN) {
        snprintf(buf, MAX_URL, "urn:%s", strBuf(request->urlpath) ? strBuf(request->urlpath) : "");
    } else if (request->method == METHOD_CONNECT) {
        snprintf(buf, MAX_URL, "%s:%d", request->host, request->port);
    } else {
        /* the user name only: a password never reaches a log */
        const size_t login_len = strnlen(request->login, sizeof(request->login));
        const char *colon = static_cast<const char *>(memchr(request->login, ':', login_len));
        urlBuildHttpForm(buf, request, request->login, colon ? (size_t)(colon - request->login) : login_len);
        if (Config.strip_query_terms) {
            char *t = strchr(buf, '?');
            if (t)
                *(t + 1) = '\0';
        }
    }
    if (stringHasCntl(buf))
        xstrncpy(buf, rfc1738_escape_unescaped(buf), MAX_URL);
    return buf;
}

int
matchDomainName(const char *h, const char *d)
{
    while (*h == '.')
        h++;
    size_t hl = strlen(h);
    size_t dl = strlen(d);
    /* empty names: order them before everything, never read outside */
    if (hl == 0 || dl == 0)
        return (hl == 0 && dl == 0) ? 0 : (hl == 0 ? -1 : 1);
    /* compare from the end, so a domain matches its subdomains */
    while (asciiLower((unsigned char)h[--hl]) == asciiLower((unsigned char)d[--dl])) {
        if (hl == 0) {
            if (dl == 0)
                return 0;       /* the same name */
            if (dl == 1 && d[0] == '.')
                return 0;       /* host "x" against domain ".x" */
            return -1;
        }
        if (dl == 0)
            return d[0] == '.' ? 0 : 1;     /* host is a subdomain of ".x" */
    }
    if (d[dl] == '.')
        return 1;
    if (h[hl] == '.')
        return -1;
    return asciiLower((unsigned char)h[hl]) - asciiLower((unsigned char)d[dl]);
}

int
urlCheckRequest(const request_t *r)
{
    /* tunnels, traces and purges do not depend on the URL's protocol */
    if (r->method == METHOD_CONNECT || r->method == METHOD_TRACE || r->method == METHOD_PURGE)
        return 1;
    switch (r->protocol) {
    case PROTO_URN:
    case PROTO_HTTP:
    case PROTO_HTTPS:
    case PROTO_CACHE_OBJECT:
    case PROTO_INTERNAL:
        return 1;
    case PROTO_FTP:
        return r->method == METHOD_GET || r->method == METHOD_HEAD || r->method == METHOD_PUT;
    case PROTO_GOPHER:
    case PROTO_WAIS:
    case PROTO_WHOIS:
        return r->method == METHOD_GET || r->method == METHOD_HEAD;
    default:
        return 0;
    }
}

char *
urlHostname(const char *url)
{
    static char host[256];
    const char *t = strchr(url, ':');
    if (t == nullptr)
        return nullptr;
    t++;
    while (*t == '/')
        t++;
    xstrncpy(host, t, sizeof(host));
    char *s;
    if ((s = strchr(host, '/')) != nullptr)
        *s = '\0';
    if ((s = strrchr(host, '@')) != nullptr)
        memmove(host, s + 1, strlen(s + 1) + 1);
    if ((s = strchr(host, ':')) != nullptr)
        *s = '\0';
    return host;
}

char *
url_convert_hex(char *org_url, int copy)
{
    char *url = copy ? xstrdup(org_url) : org_url;
    if (strlen(url) < 3 || !strchr(url, '%'))
        return url;
    char *t = url;
    for (const char *s = url; *s; s++) {
        if (s[0] == '%' && s[1] != '\0' && s[2] != '\0') {
            const char code[3] = {s[1], s[2], '\0'};
            *t++ = (char)strtol(code, nullptr, 16);
            s += 2;
        } else {
            *t++ = *s;
        }
    }
    *t = '\0';
    return url;
}

void
urlExtMethodAdd(const char *name)
{
    for (int i = METHOD_GET; i < METHOD_ERROR; i++) {
        if (strcmp(RequestMethodStr[i], name) == 0) {
            debug(23, 2) ("Extension method '%s' already exists\n", name);
            return;
        }
        if (strncmp(RequestMethodStr[i], "%EXT", 4) == 0) {
            /* only the extension slots can hold a placeholder */
            const int slot = i - METHOD_EXT00;
            tassert(slot >= 0 && slot < METHOD_EXT_COUNT);
            if (slot >= 0 && slot < METHOD_EXT_COUNT && ExtMethodOwned[slot])
                xxfree(RequestMethodStr[i]);
            RequestMethodStr[i] = xstrdup(name);
            if (slot >= 0 && slot < METHOD_EXT_COUNT)
                ExtMethodOwned[slot] = true;
            debug(23, 1) ("Extension method '%s' added, enum=%d\n", name, i);
            return;
        }
    }
    debug(23, 1) ("WARNING: Could not add new extension method '%s' due to lack of array space\n", name);
}

void
parse_extension_method(const char **table)
{
    tassert(table == RequestMethodStr);
    const char *token;
    while ((token = strtokFile()) != nullptr)
        urlExtMethodAdd(token);
}

void
dump_extension_method(StoreEntry *entry, const char *name, const char **table)
{
    for (int i = METHOD_EXT00; i <= METHOD_EXT19; i++) {
        if (table[i][0] == '%')
            continue;
        storeAppendPrintf(entry, "%s %s\n", name, table[i]);
    }
}

void
free_extension_method(const char **table)
{
    tassert(table == RequestMethodStr);
    for (int i = METHOD_EXT00; i <= METHOD_EXT19; i++) {
        if (table[i][0] == '%')
            continue;
        const int slot = i - METHOD_EXT00;
        if (ExtMethodOwned[slot])
            xxfree(table[i]);
        char buf[16];
        snprintf(buf, sizeof(buf), "%%EXT_%02d", slot);
        table[i] = xstrdup(buf);
        ExtMethodOwned[slot] = true;
    }
}
