#include "iso3307.h"

#include <cassert>
#include <cstring>

/* The fields are taken as written: a byte that is no digit gives a
 * nonsense field, which mktime then normalises like any other. */
static int
digits(const unsigned char *s, int n)
{
    int v = 0;
    for (int i = 0; i < n; i++)
        v = v * 10 + (s[i] - '0');
    return v;
}

time_t
parse_iso3307_time(const char *buf)
{
    assert(buf != nullptr);
    while (*buf == ' ' || *buf == '\t')
        buf++;
    if (strnlen(buf, 14) < 14)
        return 0;
    const unsigned char *s = reinterpret_cast<const unsigned char *>(buf);
    struct tm tms;
    memset(&tms, 0, sizeof(tms));
    tms.tm_year = digits(s, 4) - 1900;
    tms.tm_mon = digits(s + 4, 2) - 1;
    tms.tm_mday = digits(s + 6, 2);
    tms.tm_hour = digits(s + 8, 2);
    tms.tm_min = digits(s + 10, 2);
    tms.tm_sec = digits(s + 12, 2);
    tms.tm_isdst = 0;
    return mktime(&tms);
}
