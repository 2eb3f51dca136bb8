/* HTTP dates arrive in headers from clients and servers. */
#include <cassert>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "rfc1123.h"

/* 1000-01-01 and 9999-12-31 23:59:59 UTC: the years that print with four
 * digits and so are read back as written. */
static const time_t kFourDigitFirst = -30610224000;
static const time_t kFourDigitLast = 253402300799;

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    /* The bytes as they are, without a terminator: the parser must stay
     * inside the length it is given. */
    int len = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    time_t t = parse_rfc1123(reinterpret_cast<const char *>(data), len);
    /* The usual 29-byte form is read in place; with another zone word the
     * general reading takes it, and both must agree.  Only where the zone
     * is a word of its own: glued to the word before it ("aUGMT"), it is
     * part of what that word reads as (here the month). */
    if (size == 29 && data[25] == ' ' && memcmp(data + 26, "GMT", 3) == 0) {
        std::string other(reinterpret_cast<const char *>(data), size);
        other.replace(26, 3, "UTC");
        assert(parse_rfc1123(other.data(), 29) == t);
    }
    if (t != -1) {
        std::string text = mkrfc1123(t);
        if (t >= kFourDigitFirst && t <= kFourDigitLast)
            assert(parse_rfc1123(text.c_str(), static_cast<int>(text.size())) == t);
    }
    return 0;
}
