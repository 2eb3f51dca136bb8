/*
 * Small text helpers fed with outside text: store key texts read back from
 * the cache manager and from swap logs, request headers quoted into the
 * access log, and names and messages quoted into HTML pages.
 *
 * Each quoting reads back to the text it was given, leaves none of the
 * characters it must hide, and a key text of 32 hexadecimal digits reads
 * back to the same digits.
 *
 * Input: any bytes, read as text up to the first NUL.
 */
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

#include "access_log.h"
#include "html_quote.h"
#include "store_key_md5.h"
#include "util.h"

static int
hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

/* The text log_quote was given, or a trap when its output is not a quoting. */
static std::string
unLogQuote(const char *q)
{
    std::string out;
    for (const char *p = q; *p; p++) {
        unsigned char c = (unsigned char)*p;
        if (c < 32 || c > 126 || c == '[' || c == ']')
            __builtin_trap();
        if (c == '\\') {
            p++;
            if (*p == 'r')
                out += '\r';
            else if (*p == 'n')
                out += '\n';
            else if (*p == '\\')
                out += '\\';
            else
                __builtin_trap();
        } else if (c == '%') {
            int hi = hexDigit(p[1]);
            int lo = hi < 0 ? -1 : hexDigit(p[2]);
            if (lo < 0)
                __builtin_trap();
            out += (char)(hi * 16 + lo);
            p += 2;
        } else {
            out += (char)c;
        }
    }
    return out;
}

static std::string
unHtmlQuote(const char *q)
{
    static const struct {
        const char *entity;
        char c;
    } entities[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&amp;", '&'}, {"&#39;", '\''}};
    std::string out;
    for (const char *p = q; *p;) {
        if (strchr("<>\"'", *p))
            __builtin_trap();
        if (*p != '&') {
            out += *p++;
            continue;
        }
        bool known = false;
        for (const auto &e : entities) {
            size_t n = strlen(e.entity);
            if (strncmp(p, e.entity, n) == 0) {
                out += e.c;
                p += n;
                known = true;
                break;
            }
        }
        if (!known)
            __builtin_trap();
    }
    return out;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    /* an exact-size copy, so that a read past the terminator is caught */
    std::string text(reinterpret_cast<const char *>(data), size);
    char *copy = xstrdup(text.c_str());
    std::string given(copy);

    char *logged = log_quote(copy);
    if (unLogQuote(logged) != given)
        __builtin_trap();
    xfree(logged);

    if (unHtmlQuote(html_quote(copy)) != given)
        __builtin_trap();

    const store_key *key = storeKeyScan(copy);
    if (!key)
        __builtin_trap();
    bool hex = given.size() >= STORE_KEY_LEN * 2;
    for (size_t i = 0; hex && i < STORE_KEY_LEN * 2; i++)
        hex = isxdigit((unsigned char)given[i]);
    if (hex) {
        std::string digits = given.substr(0, STORE_KEY_LEN * 2);
        for (char &c : digits)
            c = (char)toupper((unsigned char)c);
        if (digits != storeKeyText(key))
            __builtin_trap();
    }
    xfree(copy);
    return 0;
}
