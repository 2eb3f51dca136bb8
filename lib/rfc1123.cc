#include "rfc1123.h"

#include <cassert>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

/* Names are our own, not the locale's: HTTP and log formats fix them. */
static const char *const month_names[12] = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun",
    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec",
};

static const char *const day_names[7] = {
    "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat",
};

/* Only the first part of a date header is looked at. */
#define DATE_MAX_LEN 127
/* Fields are split at commas and at any blank: a folded header value keeps
 * its CR LF, and must read as the same date as that value on one line. */
#define DATE_SEPARATORS ", \t\r\n"

/* A byte the general parse splits at or stops at: the NUL or one of
 * DATE_SEPARATORS, compared in line, as every date's fast read asks six times. */
static bool
is_separator(char c)
{
    return c == '\0' || c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

static bool
is_digit(char c)
{
    return c >= '0' && c <= '9';
}

static char
ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

/* Three letters as one number, for a switch on a month's name. */
static constexpr unsigned
month_key(char a, char b, char c)
{
    return (unsigned)(unsigned char)a << 16 | (unsigned)(unsigned char)b << 8 | (unsigned char)c;
}

/*
 * The months by their folded letters: each key times MonthHashMul has its
 * own top five bits, so one slot of the table is the only one a key can
 * be in.  Every date of every message comes here.
 */
static constexpr unsigned MonthHashMul = 0x6ec9d287u;

static constexpr unsigned
month_slot(unsigned key)
{
    return (key * MonthHashMul) >> 27;
}

static constexpr struct MonthTable {
    unsigned key[32];
    signed char month[32];
    constexpr MonthTable() : key(), month()
    {
        const char names[] = "janfebmaraprmayjunjulaugsepoctnovdec";
        for (int m = 0; m < 12; m++) {
            const unsigned k = month_key(names[3 * m], names[3 * m + 1], names[3 * m + 2]);
            key[month_slot(k)] = k;
            month[month_slot(k)] = static_cast<signed char>(m);
        }
    }
} Months;

static_assert(Months.key[month_slot(month_key('d', 'e', 'c'))] == month_key('d', 'e', 'c') &&
                  Months.month[month_slot(month_key('j', 'a', 'n'))] == 0,
              "every month has a slot of its own");

/* Month index 0..11 from the first three letters of s, ignoring case;
 * -1 when they match no month (a shorter text never matches). */
static int
make_month(const char *s)
{
    /* a NUL among the letters matches no month: no key holds one */
    if (s[0] == '\0' || s[1] == '\0' || s[2] == '\0')
        return -1;
    const unsigned k = month_key(ascii_lower(s[0]), ascii_lower(s[1]), ascii_lower(s[2]));
    const unsigned slot = month_slot(k);
    return Months.key[slot] == k ? Months.month[slot] : -1;
}

/* The hour from the first two characters of the time: two digits, or a
 * blank and a digit.  Anything else (a one-digit hour followed by ":")
 * would read as a wrong hour, so it is refused with -1. */
static int
make_hour(const char *s)
{
    if (is_digit(s[0]) && is_digit(s[1]))
        return 10 * (s[0] - '0') + (s[1] - '0');
    if (s[0] == ' ' && is_digit(s[1]))
        return s[1] - '0';
    return -1;
}

/* atoi without its undefined behaviour on overflow: strtol saturates. */
static long
read_num(const char *s)
{
    return strtol(s, nullptr, 10);
}

static bool
tmSaneValues(const struct tm *tm)
{
    if (tm->tm_sec < 0 || tm->tm_sec > 59)
        return false;
    if (tm->tm_min < 0 || tm->tm_min > 59)
        return false;
    if (tm->tm_hour < 0 || tm->tm_hour > 23)
        return false;
    if (tm->tm_mday < 1 || tm->tm_mday > 31)
        return false;
    if (tm->tm_mon < 0 || tm->tm_mon > 11)
        return false;
    return true;
}

static struct tm *
parse_date_elements(const char *day, const char *month, const char *year, const char *time, const char *zone)
{
    static struct tm tm;
    (void) zone; /* every HTTP date is in GMT */
    memset(&tm, 0, sizeof(tm));
    if (!day || !month || !year || !time)
        return nullptr;

    /* Out-of-range numbers are caught here, in long, before they can
     * overflow the int fields. */
    long mday = read_num(day);
    if (mday < 1 || mday > 31)
        return nullptr;
    tm.tm_mday = static_cast<int>(mday);

    tm.tm_mon = make_month(month);
    if (tm.tm_mon < 0)
        return nullptr;

    long y = read_num(year);
    long tm_year;
    if (strlen(year) == 4)
        tm_year = y - 1900;
    else if (y <= 69)
        tm_year = y + 100;
    else if (y <= 19000)
        tm_year = y;
    else
        tm_year = y - 19000;
    if (tm_year < INT_MIN || tm_year > INT_MAX)
        return nullptr;
    tm.tm_year = static_cast<int>(tm_year);

    tm.tm_hour = make_hour(time);
    const char *t = strchr(time, ':');
    if (!t)
        return nullptr;
    t++;
    long min = read_num(t);
    if (min < 0 || min > 59)
        return nullptr;
    tm.tm_min = static_cast<int>(min);
    t = strchr(t, ':');
    if (t) {
        long sec = read_num(t + 1);
        if (sec < 0 || sec > 59)
            return nullptr;
        tm.tm_sec = static_cast<int>(sec);
    }
    return tmSaneValues(&tm) ? &tm : nullptr;
}

static struct tm *
parse_date(const char *str, int len)
{
    char tmp[DATE_MAX_LEN + 1];
    char *wday = nullptr;
    char *day = nullptr;
    char *month = nullptr;
    char *year = nullptr;
    char *time = nullptr;
    char *zone = nullptr;

    /* The text need not be terminated within len bytes. */
    size_t n = len < DATE_MAX_LEN ? static_cast<size_t>(len) : DATE_MAX_LEN;
    size_t k = 0;
    while (k < n && str[k] != '\0') {
        tmp[k] = str[k];
        k++;
    }
    tmp[k] = '\0';

    char *save = nullptr;
    for (char *t = strtok_r(tmp, DATE_SEPARATORS, &save); t; t = strtok_r(nullptr, DATE_SEPARATORS, &save)) {
        if (is_digit(*t)) {
            if (!day) {
                day = t;
                /* RFC 850 form: 06-Nov-94 */
                t = strchr(t, '-');
                if (t) {
                    *t++ = '\0';
                    month = t;
                    t = strchr(t, '-');
                    if (!t)
                        return nullptr;
                    *t++ = '\0';
                    year = t;
                }
            } else if (strchr(t, ':')) {
                time = t;
            } else if (!year) {
                year = t;
            }
        } else if (!wday) {
            wday = t;
        } else if (!month) {
            month = t;
        } else if (!zone) {
            zone = t;
        }
    }
    return parse_date_elements(day, month, year, time, zone);
}

/* Days from 1970-01-01 to the given day of the proleptic Gregorian
 * calendar (month 1..12); linear in the day, so a day beyond the month's
 * end runs into the next month, as timegm normalises it. */
static int64_t
days_from_civil(int64_t y, int m, int d)
{
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

/* The bytes at p as one little-endian word, read without regard to alignment. */
static uint64_t
load_word(const unsigned char *p)
{
    uint64_t v;
    memcpy(&v, p, sizeof(v));
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

/* A word of eight byte lanes, each lane of mask 0xff or 0. */
static constexpr uint64_t
lanes(unsigned bits)
{
    uint64_t m = 0;
    for (int i = 0; i < 8; i++)
        if (bits & (1u << i))
            m |= (uint64_t)0xff << (8 * i);
    return m;
}

/* The same eight bytes, each taken from text at its place in the word. */
static constexpr uint64_t
bytes_of(const char (&text)[9])
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = v << 8 | (unsigned char)text[i];
    return v;
}

/* Whether every lane of mask in w holds a decimal digit.  Each such lane
 * made 0x00 .. 0x09 for a digit (xor 0x30) has no high nibble and stays
 * below 0x10 when 6 is added; the other lanes are cleared first. */
static bool
lanes_are_digits(uint64_t w, uint64_t mask)
{
    const uint64_t t = (w ^ 0x3030303030303030ull) & mask;
    return ((t & 0xf0f0f0f0f0f0f0f0ull) | ((t + 0x0606060606060606ull) & 0x1010101010101010ull & mask)) == 0;
}

struct RecentDate {
    uint64_t w[4];
    time_t t;
};
static RecentDate RecentDates[16];

static unsigned
recent_date_slot(uint64_t w0, uint64_t w1, uint64_t w2, uint64_t w3)
{
    /* the seconds and minutes (w3) and the day (w0) tell recent dates apart */
    const uint64_t h = (w0 ^ w1 ^ (w2 >> 8) ^ w3) * UINT64_C(0x9E3779B97F4A7C15);
    return (unsigned)(h >> 60);
}

static time_t parse_rfc1123_fields(const char *str, const unsigned char *s);

/*
 * The form nearly every sender uses, "Sun, 06 Nov 1994 08:49:37 GMT" and
 * nothing more, read in place: the general parse below gives the same time
 * for it, through a copy, a tokenizer and timegm.  -2 when str is not
 * exactly that form.  Every date of every message comes here: the fixed
 * bytes and the digits are checked a word at a time.
 */
static time_t
parse_rfc1123_fixed(const char *str, int len)
{
    if (len < 29 || (len > 29 && str[29] != '\0'))
        return -2;
    const unsigned char *s = reinterpret_cast<const unsigned char *>(str);
    /* bytes 0-7, 8-15, 16-23 and 21-28 */
    const uint64_t w0 = load_word(s), w1 = load_word(s + 8), w2 = load_word(s + 16), w3 = load_word(s + 21);
    /* "xxx, DD ", "MMM YYYY", " HH:MM:S", "MM:SS GMT"'s last eight */
    constexpr uint64_t fixed0 = lanes(0x98), fixed1 = lanes(0x08), fixed2 = lanes(0x49), fixed3 = lanes(0xf0);
    constexpr uint64_t want0 = bytes_of("___, __ ") & fixed0, want1 = bytes_of("___ ____") & fixed1;
    constexpr uint64_t want2 = bytes_of(" __:__:_") & fixed2, want3 = bytes_of("____ GMT") & fixed3;
    /* The same few dates come again and again (a reply's Date is the
     * current second, its Last-Modified the file's): the answer for the 29
     * bytes is kept, by their words, which together hold every one of
     * them.  Only text that passed the checks below is kept, so the same
     * words pass them again, and are not checked twice.  A slot nobody
     * filled holds zeros, which fail the fixed bytes of the first word
     * (looked at first) and so never match. */
    RecentDate &slot = RecentDates[recent_date_slot(w0, w1, w2, w3)];
    if (((w0 & fixed0) ^ want0) == 0 && slot.w[0] == w0 && slot.w[1] == w1 && slot.w[2] == w2 && slot.w[3] == w3)
        return slot.t;
    if (((w0 & fixed0) ^ want0) | ((w1 & fixed1) ^ want1) | ((w2 & fixed2) ^ want2) | ((w3 & fixed3) ^ want3))
        return -2;
    constexpr uint64_t digits0 = lanes(0x60), digits1 = lanes(0xf0), digits2 = lanes(0xb6), digits3 = lanes(0x08);
    if (!lanes_are_digits(w0, digits0) || !lanes_are_digits(w1, digits1) || !lanes_are_digits(w2, digits2) ||
        !lanes_are_digits(w3, digits3))
        return -2;
    const time_t t = parse_rfc1123_fields(str, s);
    if (t != -2) {
        slot.w[0] = w0;
        slot.w[1] = w1;
        slot.w[2] = w2;
        slot.w[3] = w3;
        slot.t = t;
    }
    return t;
}

/* The time the fixed form's fields give, or -1 or -2 as parse_rfc1123_fixed. */
static time_t
parse_rfc1123_fields(const char *str, const unsigned char *s)
{
    /* the weekday: a word the tokenizer would not split or read as a day */
    for (int i = 0; i < 3; i++)
        if (is_separator(str[i]) || is_digit(str[i]))
            return -2;
    const int mon = make_month(str + 8);
    /* a month's letters are no separator; other bytes there may be one */
    if (mon < 0 && (is_separator(str[8]) || is_separator(str[9]) || is_separator(str[10])))
        return -2;
    const int mday = 10 * (s[5] - '0') + (s[6] - '0');
    const int year = 1000 * (s[12] - '0') + 100 * (s[13] - '0') + 10 * (s[14] - '0') + (s[15] - '0');
    const int hour = 10 * (s[17] - '0') + (s[18] - '0');
    const int min = 10 * (s[20] - '0') + (s[21] - '0');
    const int sec = 10 * (s[23] - '0') + (s[24] - '0');
    if (mday < 1 || mday > 31 || mon < 0 || hour > 23 || min > 59 || sec > 59)
        return -1;
    const int64_t days = days_from_civil(year, mon + 1, mday);
    return static_cast<time_t>(days * 86400 + hour * 3600 + min * 60 + sec);
}

time_t
parse_rfc1123(const char *str, int len)
{
    if (str == nullptr || len <= 0)
        return -1;
    const time_t fixed = parse_rfc1123_fixed(str, len);
    if (fixed != -2)
        return fixed;
    struct tm *tm = parse_date(str, len);
    if (!tm)
        return -1;
    tm->tm_isdst = 0;
    return timegm(tm);
}

const char *
mkrfc1123(time_t t)
{
    static char buf[128];
    struct tm gmt;
    if (gmtime_r(&t, &gmt) == nullptr) {
        buf[0] = '\0';
        return buf;
    }
    snprintf(buf, sizeof(buf), "%s, %02d %s %ld %02d:%02d:%02d GMT",
             day_names[gmt.tm_wday], gmt.tm_mday, month_names[gmt.tm_mon],
             static_cast<long>(gmt.tm_year) + 1900, gmt.tm_hour, gmt.tm_min, gmt.tm_sec);
    return buf;
}

const char *
mkhttpdlogtime(const time_t *stamp)
{
    static char buf[128];
    assert(stamp != nullptr);
    /* Separate records: gmtime and localtime share one static result. */
    struct tm gmt, lt;
    if (gmtime_r(stamp, &gmt) == nullptr || localtime_r(stamp, &lt) == nullptr) {
        buf[0] = '\0';
        return buf;
    }
    int day_offset = lt.tm_yday - gmt.tm_yday;
    /* The two differ by a whole year around the turn of the year. */
    if (day_offset > 1)
        day_offset = -1;
    else if (day_offset < -1)
        day_offset = 1;
    int min_offset = day_offset * 1440 + (lt.tm_hour - gmt.tm_hour) * 60 + (lt.tm_min - gmt.tm_min);

    /* The sign is written on its own so that an offset of less than an
     * hour west of UTC keeps its minus. */
    int abs_offset = min_offset < 0 ? -min_offset : min_offset;
    snprintf(buf, sizeof(buf), "%02d/%s/%ld:%02d:%02d:%02d %c%02d%02d",
             lt.tm_mday, month_names[lt.tm_mon], static_cast<long>(lt.tm_year) + 1900,
             lt.tm_hour, lt.tm_min, lt.tm_sec,
             min_offset < 0 ? '-' : '+', abs_offset / 60, abs_offset % 60);
    return buf;
}
