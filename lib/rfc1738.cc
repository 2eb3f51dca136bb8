#include "rfc1738.h"

#include <cassert>
#include <cstdio>
#include <cstring>

#include "util.h"

/* Characters RFC 1738 calls unsafe. */
static const char rfc1738_unsafe_chars[] = {
    ' ', '<', '>', '"', '#', '{', '}', '|', '\\', '^', '~', '[', ']', '`', '\'',
};

/* Characters RFC 1738 reserves for the URL's own structure. */
static const char rfc1738_reserved_chars[] = {
    ';', '/', '?', ':', '@', '=', '&',
};

static bool
is_in(const char *set, size_t n, char c)
{
    return memchr(set, c, n) != nullptr;
}

char *
rfc1738_do_escape(const char *url, int encode_reserved)
{
    static char *buf = nullptr;
    static size_t bufsize = 0;
    assert(url != nullptr);
    size_t len = strlen(url);
    /* Every byte may grow to three; the buffer only ever grows. */
    if (buf == nullptr || len * 3 + 1 > bufsize) {
        xfree(buf);
        bufsize = len * 3 + 1;
        buf = static_cast<char *>(xcalloc(bufsize, 1));
    }
    char *q = buf;
    for (const char *p = url; *p != '\0'; p++) {
        const unsigned char c = static_cast<unsigned char>(*p);
        bool do_escape = false;
        if (is_in(rfc1738_unsafe_chars, sizeof(rfc1738_unsafe_chars), *p))
            do_escape = true;
        if (encode_reserved >= 0 && c == '%')
            do_escape = true;
        if (encode_reserved > 0 && is_in(rfc1738_reserved_chars, sizeof(rfc1738_reserved_chars), *p))
            do_escape = true;
        /* Control bytes, DEL and everything outside US-ASCII. */
        if (c <= 0x1f || c >= 0x7f)
            do_escape = true;
        if (do_escape) {
            assert(q + 3 < buf + bufsize);
            snprintf(q, 4, "%%%02x", c);
            q += 3;
        } else {
            assert(q + 1 < buf + bufsize);
            *q++ = static_cast<char>(c);
        }
    }
    *q = '\0';
    return buf;
}

char *
rfc1738_escape(const char *url)
{
    return rfc1738_do_escape(url, 0);
}

char *
rfc1738_escape_unescaped(const char *url)
{
    return rfc1738_do_escape(url, -1);
}

char *
rfc1738_escape_part(const char *url)
{
    return rfc1738_do_escape(url, 1);
}

void
rfc1738_unescape(char *s)
{
    assert(s != nullptr);
    size_t i, j;
    for (i = j = 0; s[i]; i++, j++) {
        s[j] = s[i];
        if (s[i] != '%')
            continue;
        if (s[i + 1] == '%') {
            /* "%%" is one percent sign. */
            i++;
            continue;
        }
        if (s[i + 1] == '\0' || s[i + 2] == '\0')
            continue;
        if (s[i + 1] == '0' && s[i + 2] == '0') {
            /* "%00" would be a NUL inside the text: keep the percent sign. */
            i += 2;
            continue;
        }
        /* Only two hexadecimal digits make an escape; anything else (a
         * single digit, a sign, a blank) leaves the "%" as it is. */
        int hi = xhexval(s[i + 1]);
        int lo = xhexval(s[i + 2]);
        if (hi < 0 || lo < 0)
            continue;
        s[j] = static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    s[j] = '\0';
}
