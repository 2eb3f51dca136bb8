#include "uudecode.h"

#include <cassert>

#include "util.h"

/* Value of a base64 alphabet byte, or -1; "=" is not part of it here, so
 * padding ends the input. */
static int
uu_value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

char *
uudecode(const char *bufcoded)
{
    assert(bufcoded != nullptr);
    while (*bufcoded == ' ' || *bufcoded == '\t')
        bufcoded++;
    const unsigned char *in = reinterpret_cast<const unsigned char *>(bufcoded);

    size_t nprbytes = 0;
    while (uu_value(in[nprbytes]) >= 0)
        nprbytes++;
    size_t nbytesdecoded = ((nprbytes + 3) / 4) * 3;
    /* A short last group carries fewer bytes: one or two characters give
     * one byte, three give two. */
    switch (nprbytes % 4) {
    case 1:
    case 2:
        nbytesdecoded -= 2;
        break;
    case 3:
        nbytesdecoded -= 1;
        break;
    default:
        break;
    }

    /* Room for whole groups, so the last one can be written in full. */
    char *bufplain = static_cast<char *>(xmalloc(((nprbytes + 3) / 4) * 3 + 1));
    unsigned char *out = reinterpret_cast<unsigned char *>(bufplain);
    for (size_t i = 0; i < nprbytes; i += 4) {
        /* Characters missing from the last group count as zero bits; the
         * input behind them is never read. */
        unsigned long v = 0;
        for (size_t k = 0; k < 4; k++) {
            v <<= 6;
            if (i + k < nprbytes)
                v |= static_cast<unsigned long>(uu_value(in[i + k]));
        }
        *out++ = static_cast<unsigned char>((v >> 16) & 0xff);
        *out++ = static_cast<unsigned char>((v >> 8) & 0xff);
        *out++ = static_cast<unsigned char>(v & 0xff);
    }
    bufplain[nbytesdecoded] = '\0';
    return bufplain;
}
