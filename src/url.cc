#include "url.h"

#include <cctype>
#include <climits>
#include <cstdio>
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
 * an overlong number stays out of range instead of wrapping into it.
 */
static int
parsePortDigits(const char *s, bool allow_sign)
{
    long long v = 0;
    bool neg = false;
    if (allow_sign) {
        while (isWhite(*s))
            s++;
        if (*s == '+' || *s == '-')
            neg = (*s++ == '-');
    }
    for (; *s >= '0' && *s <= '9'; s++) {
        v = v * 10 + (*s - '0');
        if (v > INT_MAX)
            v = (long long)INT_MAX + 1;
    }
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
 * Whether every byte of host is one a host name may hold.  A table answers
 * for each byte at once; strspn walks the sixty-odd allowed bytes for each
 * byte of every request's host.
 */
static int
urlHostnameCharsValid(const char *host)
{
    struct CharTable {
        bool ok[256];
        explicit CharTable(const char *set) : ok()
        {
            for (const unsigned char *c = (const unsigned char *)set; *c; c++)
                ok[*c] = true;
        }
    };
    static const CharTable plain(valid_hostname_chars);
    static const CharTable underscore(valid_hostname_chars_u);
    const CharTable &t = Config.allow_underscore ? underscore : plain;
    for (const unsigned char *s = (const unsigned char *)host; *s; s++)
        if (!t.ok[*s])
            return 0;
    return 1;
}

request_t *
urlParse(RequestMethod method, char *url)
{
    static char proto[MAX_URL];
    static char login[MAX_URL];
    static char host[MAX_URL];
    static char urlpath[MAX_URL];
    RequestProtocol protocol = PROTO_NONE;
    int port;
    proto[0] = login[0] = host[0] = urlpath[0] = '\0';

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
        const char *colon = strchr(url, ':');
        const size_t hlen = colon ? (size_t)(colon - url) : l;
        if (hlen == 0)
            return nullptr;
        memcpy(host, url, hlen);
        host[hlen] = '\0';
        if (colon && startsNumber(colon + 1))
            port = parsePortDigits(colon + 1, true);
    } else if (strncmp(url, "urn:", 4) == 0) {
        return urnParse(method, url);
    } else {
        /* scheme "://" host-part path: "%[^:]://%[^/]%[^\r\n]" */
        const char *p = url;
        const char *s = p + strcspn(p, ":");
        if (s == p || *s != ':')
            return nullptr;
        memcpy(proto, p, (size_t)(s - p));
        proto[s - p] = '\0';
        if (strncmp(s, "://", 3) != 0)
            return nullptr;
        p = s + 3;
        s = p + strcspn(p, "/");
        if (s == p)
            return nullptr;
        memcpy(host, p, (size_t)(s - p));
        host[s - p] = '\0';
        p = s;
        s = p + strcspn(p, "\r\n");
        memcpy(urlpath, p, (size_t)(s - p));
        urlpath[s - p] = '\0';
        protocol = urlParseProtocol(proto);
        port = urlDefaultPort(protocol);
        /* user information: everything before the last "@" */
        char *t;
        if ((t = strrchr(host, '@')) != nullptr) {
            *t = '\0';
            strcpy(login, host);
            memmove(host, t + 1, strlen(t + 1) + 1);
        }
        if ((t = strrchr(host, ':')) != nullptr) {
            *t++ = '\0';
            if (*t != '\0')
                port = parsePortDigits(t, false);
        }
    }

    for (char *s = host; *s; s++)
        *s = (char)asciiLower((unsigned char)*s);

    if (Config.uri_whitespace == URI_WHITESPACE_STRIP && strpbrk(host, " \t\r\n\v\f")) {
        char *q = host;
        for (const char *s = host; *s; s++)
            if (!isWhite(*s))
                *q++ = *s;
        *q = '\0';
    }

    /*
     * A control character (DEL included) in a host name is never valid,
     * whatever "check_hostnames" says: a CR or LF would end the request line
     * we send onwards and let the client add lines of its own.
     */
    bool bad_char = false;
    for (const unsigned char *s = (const unsigned char *)host; *s; s++)
        if (*s < 32 || *s == 0x7f)
            bad_char = true;
    if (!bad_char && Config.check_hostnames && !urlHostnameCharsValid(host))
        bad_char = true;
    if (bad_char) {
        /* quoted, so a CR or LF from the client cannot forge cache-log lines */
        char *quoted = log_quote(host);
        debug(23, 1) ("urlParse: Illegal character in hostname '%s'\n", quoted);
        xfree(quoted);
        return nullptr;
    }

    if (Config.append_domain && !strchr(host, '.')) {
        const size_t hl = strlen(host);
        if (hl < 255)
            strncat(host, Config.append_domain, 255 - hl);
    }

    /* remove trailing dots from hostnames */
    {
        size_t hl = strlen(host);
        while (hl > 0 && host[hl - 1] == '.')
            host[--hl] = '\0';
    }

    if (strstr(host, "..") || host[0] == '.') {
        debug(23, 1) ("urlParse: Illegal hostname '%s'\n", host);
        return nullptr;
    }

    if (port < 1 || port > 65535) {
        debug(23, 3) ("urlParse: Invalid port '%d'\n", port);
        return nullptr;
    }

    if (stringHasWhitespace(urlpath)) {
        debug(23, 2) ("urlParse: URI has whitespace: {%s}\n", url);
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
    }

    request_t *request = requestCreate(method, protocol, urlpath);
    xstrncpy(request->host, host, sizeof(request->host));
    xstrncpy(request->login, login, sizeof(request->login));
    request->port = (unsigned short)port;
    return request;
}

request_t *
urnParse(RequestMethod method, char *urn)
{
    debug(50, 5) ("urnParse: %s\n", urn);
    return requestCreate(method, PROTO_URN, urn + 4);
}

/* ":%d" when the port is not the protocol's own, else nothing. */
static void
portSuffix(char *buf, size_t sz, const request_t *request)
{
    buf[0] = '\0';
    if (request->port != urlDefaultPort(request->protocol) && sz > 1) {
        buf[0] = ':';
        xstrncpy(buf + 1, xitoa(request->port), sz - 1);
    }
}

/*
 * Appends text to the URL being built in buf (MAX_URL bytes), cut as
 * snprintf into that buffer would cut it; returns the new length.  Every
 * request builds its URL twice or more: a formatted print of six strings
 * cost more than the rest of the work.
 */
static size_t
urlAppend(char *buf, size_t len, const char *text)
{
    while (*text && len < MAX_URL - 1)
        buf[len++] = *text++;
    buf[len] = '\0';
    return len;
}

const char *
urlCanonical(request_t *request)
{
    static char urlbuf[MAX_URL];
    if (request->canonical)
        return request->canonical;
    if (request->protocol == PROTO_URN) {
        snprintf(urlbuf, MAX_URL, "urn:%s", strBuf(request->urlpath) ? strBuf(request->urlpath) : "");
    } else if (request->method == METHOD_CONNECT) {
        snprintf(urlbuf, MAX_URL, "%s:%d", request->host, request->port);
    } else {
        char portbuf[32];
        portSuffix(portbuf, sizeof(portbuf), request);
        size_t len = urlAppend(urlbuf, 0, ProtocolStr[request->protocol]);
        len = urlAppend(urlbuf, len, "://");
        len = urlAppend(urlbuf, len, request->login);
        len = urlAppend(urlbuf, len, *request->login ? "@" : null_string);
        len = urlAppend(urlbuf, len, request->host);
        len = urlAppend(urlbuf, len, portbuf);
        urlAppend(urlbuf, len, strBuf(request->urlpath) ? strBuf(request->urlpath) : "");
    }
    request->canonical = xstrdup(urlbuf);
    return request->canonical;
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
        char portbuf[32];
        portSuffix(portbuf, sizeof(portbuf), request);
        /* the user name only: a password never reaches a log */
        char loginbuf[sizeof(request->login) + 1];
        loginbuf[0] = '\0';
        if (*request->login) {
            xstrncpy(loginbuf, request->login, sizeof(request->login));
            char *t = strchr(loginbuf, ':');
            if (t)
                *t = '\0';
            strcat(loginbuf, "@");
        }
        size_t len = urlAppend(buf, 0, ProtocolStr[request->protocol]);
        len = urlAppend(buf, len, "://");
        len = urlAppend(buf, len, loginbuf);
        len = urlAppend(buf, len, request->host);
        len = urlAppend(buf, len, portbuf);
        urlAppend(buf, len, strBuf(request->urlpath) ? strBuf(request->urlpath) : "");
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
