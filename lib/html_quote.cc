/*
 * Copies a text byte by byte into a static buffer, putting an entity in place of each character
 * found in a small table. The buffer is sized for the worst case before copying starts, so the
 * loop needs no check for room, and it is kept between calls and replaced only when too small.
 */
#include "html_quote.h"

#include <cassert>
#include <cstring>

#include "util.h"

/* The characters that would change the meaning of HTML text. */
static const struct {
    unsigned char code;
    const char *quote;
} htmlstandardentities[] = {
    {'<', "&lt;"},
    {'>', "&gt;"},
    {'"', "&quot;"},
    {'&', "&amp;"},
    {'\'', "&#39;"},
};

/* Longest entity above: every byte of the input may become one. */
#define HTML_QUOTE_MAX 6

char *
html_quote(const char *string)
{
    static char *buf = nullptr;
    static size_t bufsize = 0;
    assert(string != nullptr);
    size_t len = strlen(string);
    if (buf == nullptr || len * HTML_QUOTE_MAX + 1 > bufsize) {
        xfree(buf);
        // Six bytes for each input byte plus the terminator: "a<b" reserves 19 and uses 7.
        bufsize = len * HTML_QUOTE_MAX + 1;
        buf = static_cast<char *>(xcalloc(bufsize, 1));
    }
    char *dst = buf;
    for (const char *src = string; *src; src++) {
        const unsigned char ch = static_cast<unsigned char>(*src);
        const char *escape = nullptr;
        for (const auto &e : htmlstandardentities) {
            if (ch == e.code) {
                escape = e.quote;
                break;
            }
        }
        if (escape) {
            size_t n = strlen(escape);
            assert(n <= HTML_QUOTE_MAX);
            memcpy(dst, escape, n);
            dst += n;
        } else {
            *dst++ = static_cast<char>(ch);
        }
    }
    assert(dst < buf + bufsize);
    *dst = '\0';
    return buf;
}
