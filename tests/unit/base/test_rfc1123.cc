#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "test_zone.h"
#include "rfc1123.h"

namespace {

/* Sun, 06 Nov 1994 08:49:37 GMT */
const time_t kExample = 784111777;

time_t
utc(int year, int mon, int day, int hour, int min, int sec)
{
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    return timegm(&tm);
}

time_t
parse(const char *s)
{
    return parse_rfc1123(s, static_cast<int>(strlen(s)));
}

/* Runs first: the slot of the kept answers that 29 NUL bytes pick is
 * then most likely still empty, and its zeros must not be taken for the
 * words of a date read before. */
TEST(ParseRfc1123, TextOfNulsIsNoDate)
{
    const std::string nuls(29, '\0');
    EXPECT_EQ(parse_rfc1123(nuls.data(), 29), -1);
    EXPECT_EQ(parse_rfc1123(nuls.data(), 29), -1);
}

TEST(ParseRfc1123, ThreeFormsGiveTheSameTime)
{
    ASSERT_EQ(utc(1994, 11, 6, 8, 49, 37), kExample);
    const char *forms[] = {
        "Sun, 06 Nov 1994 08:49:37 GMT",
        "Sunday, 06-Nov-94 08:49:37 GMT",
        "Sun Nov  6 08:49:37 1994",
        /* month compared on three letters, ignoring case */
        "Sun, 06 NOV 1994 08:49:37 GMT",
        "Sun, 06 november 1994 08:49:37 GMT",
        /* the weekday is not checked, the zone not used */
        "Xyz, 06 Nov 1994 08:49:37 PST",
        "Sun,06,Nov,1994,08:49:37",
        /* a folded header value keeps its line end; tabs count as blanks */
        "Sun, 06 Nov\r\n 1994 08:49:37 GMT",
        "Sun, 06 Nov 94\r\n\t08:49:37 GMT",
        "Sun,\t06\tNov\t1994\t08:49:37\tGMT",
    };
    for (const char *f : forms)
        EXPECT_EQ(parse(f), kExample) << f;
}

/* A year cut by a fold reads as the same year written on one line: the
 * cache merges a 304's headers and must read back the time it stored. */
TEST(ParseRfc1123, FoldedValueReadsAsItsOneLineForm)
{
    EXPECT_EQ(parse("Sun, 27 Dec 2\xe3\r\n 2020:00:00 GMT"), parse("Sun, 27 Dec 2\xe3   2020:00:00 GMT"));
    EXPECT_EQ(parse("Sun, 06 Nov 94\r\n 08:49:37 GMT"), parse("Sun, 06 Nov 94   08:49:37 GMT"));
}

/* Every month by its three letters, in any case, in the usual form and in
 * the general parse; a near miss of a name is no month. */
TEST(ParseRfc1123, EveryMonthNameInAnyCase)
{
    const char *names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int m = 0; m < 12; m++) {
        std::string upper(names[m]), lower(names[m]);
        for (char &c : upper)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        for (char &c : lower)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        const std::string mixed = std::string(1, lower[0]) + upper.substr(1);
        const time_t want = utc(2024, m + 1, 15, 12, 0, 0);
        for (const std::string &name : {std::string(names[m]), upper, lower, mixed}) {
            EXPECT_EQ(parse(("Mon, 15 " + name + " 2024 12:00:00 GMT").c_str()), want) << name;
            EXPECT_EQ(parse(("Monday, 15-" + name + "-24 12:00:00 GMT").c_str()), want) << name;
        }
    }
    const char *near[] = {"Jam", "Jux", "Fen", "Mat", "Apx", "Auf", "Sap", "Occ", "Nob", "Ded",
                          "J@n", "[an", "Ja\x8e", "\xc1pr", "Ma"};
    for (const char *n : near) {
        EXPECT_EQ(parse((std::string("Mon, 15 ") + n + " 2024 12:00:00 GMT").c_str()), -1) << n;
        EXPECT_EQ(parse((std::string("Monday, 15-") + n + "-24 12:00:00 GMT").c_str()), -1) << n;
    }
}

TEST(ParseRfc1123, SecondsAreOptional)
{
    EXPECT_EQ(parse("Sun, 06 Nov 1994 08:49 GMT"), kExample - 37);
}

TEST(ParseRfc1123, YearRules)
{
    struct {
        const char *text;
        int year;
    } cases[] = {
        {"Sun, 06-Nov-94 08:49:37 GMT", 1994},
        {"Sun, 06-Nov-69 08:49:37 GMT", 2069},
        {"Sun, 06-Nov-70 08:49:37 GMT", 1970},
        {"Sun, 06-Nov-00 08:49:37 GMT", 2000},
        {"Sun, 06-Nov-5 08:49:37 GMT", 2005},
        {"Sun, 06 Nov 094 08:49:37 GMT", 1994},
        {"Sun, 06 Nov 169 08:49:37 GMT", 2069},
        {"Sun, 06 Nov 2038 08:49:37 GMT", 2038},
        {"Sun, 06 Nov 19000 08:49:37 GMT", 20900},
        {"Sun, 06 Nov 19094 08:49:37 GMT", 1994},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parse(c.text), utc(c.year, 11, 6, 8, 49, 37)) << c.text;
}

TEST(ParseRfc1123, InvalidDatesGiveMinusOne)
{
    EXPECT_EQ(parse_rfc1123(nullptr, 10), -1);
    const char *bad[] = {
        "",
        "Sun, 06 No 1994 08:49:37 GMT",   /* two-letter month */
        "Sun, 06 N 1994 08:49:37 GMT",
        "Sun, 06 Nox 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 24:00:00 GMT",  /* hour 24 */
        "Sun, 06 Nov 1994 08:60:00 GMT",
        "Sun, 06 Nov 1994 08:49:60 GMT",
        "Sun, 06 Nov 1994 08:-1:00 GMT",
        "Sun, 00 Nov 1994 08:49:37 GMT",
        "Sun, 32 Nov 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 GMT",           /* no time */
        "Sun, 06 Nov 08:49:37 GMT",       /* no year */
        "Sun, 06 1994 08:49:37 GMT",      /* no month */
        "Sunday, 06-Nov 08:49:37 GMT",    /* only one "-" */
        "06 Nov 1994 08:49:37 GMT",       /* no weekday: the month is taken as it */
        /* a one-digit hour: its second character is no digit */
        "Sun, 06 Nov 1994 1:30:00 GMT",
        "Sun, 06 Nov 1994 0:30:00 GMT",
        "Sun, 06 Nov 1994 8:49:37 GMT",
        /* numbers too large for the fields */
        "Sun, 4294967302 Nov 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 08:4294967306:00 GMT",
        "Sun, 06 Nov 1994 08:49:4294967306 GMT",
        "Sun, 06 Nov 99999999999999999999999 08:49:37 GMT",
        "Sun, 06-Nov-99999999999999999999999 08:49:37 GMT",
        "Sun, 06-Nov--99999999999999999999999 08:49:37 GMT",
    };
    for (const char *b : bad)
        EXPECT_EQ(parse(b), -1) << b;
}

TEST(ParseRfc1123, LengthLimitsWhatIsRead)
{
    const char *text = "Sun, 06 Nov 1994 08:49:37 GMT";
    EXPECT_EQ(parse_rfc1123(text, 25), kExample);
    /* cut inside the time: the seconds are "3" */
    EXPECT_EQ(parse_rfc1123(text, 24), kExample - 34);
    EXPECT_EQ(parse_rfc1123(text, 16), -1);
    EXPECT_EQ(parse_rfc1123(text, 0), -1);
    EXPECT_EQ(parse_rfc1123(text, -5), -1);

    /* A buffer that holds no terminator is read no further than len
     * (the address sanitizer checks the exact allocation). */
    std::vector<char> exact(text, text + strlen(text));
    EXPECT_EQ(parse_rfc1123(exact.data(), static_cast<int>(exact.size())), kExample);

    /* only the first 127 characters are looked at */
    std::string pad(127 - 25, ' ');
    EXPECT_EQ(parse((pad + text).c_str()), kExample);
    EXPECT_EQ(parse((pad + " " + text).c_str()), kExample - 34);
    EXPECT_EQ(parse((std::string(127, ',') + text).c_str()), -1);
}

TEST(MkRfc1123, FormatsInUtc)
{
    EXPECT_STREQ(mkrfc1123(kExample), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_STREQ(mkrfc1123(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_STREQ(mkrfc1123(utc(2038, 1, 19, 3, 14, 8)), "Tue, 19 Jan 2038 03:14:08 GMT");
    EXPECT_STREQ(mkrfc1123(utc(2000, 2, 29, 23, 59, 59)), "Tue, 29 Feb 2000 23:59:59 GMT");
}

TEST(MkRfc1123, RoundTripsThroughTheParser)
{
    for (time_t t : {static_cast<time_t>(0), kExample, static_cast<time_t>(1234567890),
                     static_cast<time_t>(4102444799)}) {
        std::string s = mkrfc1123(t);
        EXPECT_EQ(parse(s.c_str()), t) << s;
    }
}

/*
 * The usual form is read in place; every such text must give what the
 * general reading gives, which a zone other than "GMT" forces.
 */
TEST(ParseRfc1123, UsualFormReadsAsTheGeneralParseReadsIt)
{
    auto general = [](std::string text) {
        text.replace(text.size() - 3, 3, "UTC");
        return parse(text.c_str());
    };
    /* times from 1900 to 2100, a prime step apart, leap days among them */
    for (time_t t = -2208988800LL; t < 4102444800LL; t += 7919 * 361) {
        const std::string s = mkrfc1123(t);
        ASSERT_EQ(parse(s.c_str()), t) << s;
        ASSERT_EQ(general(s), t) << s;
        std::string loud = s; /* months ignore case */
        for (char &c : loud)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        ASSERT_EQ(parse(loud.c_str()), t) << loud;
    }
    const char *texts[] = {
        "Tue, 29 Feb 2000 23:59:59 GMT",
        "Thu, 01 Jan 1970 00:00:00 GMT",
        "Wed, 31 Dec 1969 23:59:58 GMT",  /* -2 is a time, not "not this form" */
        "Mon, 31 Feb 2021 12:00:00 GMT",  /* runs into March, as timegm has it */
        "Mon, 01 jan 0000 00:00:00 GMT",
        "Sun, 00 Nov 1994 08:49:37 GMT",  /* the rest are no dates */
        "Sun, 32 Nov 1994 08:49:37 GMT",
        "Sun, 06 Nox 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 24:49:37 GMT",
        "Sun, 06 Nov 1994 08:60:37 GMT",
        "Sun, 06 Nov 1994 08:49:60 GMT",
        "Sun, 06 Nov 19x4 08:49:37 GMT",
        "Sun, 6x Nov 1994 08:49:37 GMT",
        "123, 06 Nov 1994 08:49:37 GMT",
        "S\nn, 06 Nov 1994 08:49:37 GMT", /* blanks split words in either reading */
        "Sun, 06 N\tv 1994 08:49:37 GMT",
    };
    for (const char *t : texts)
        EXPECT_EQ(parse(t), general(t)) << t;
    EXPECT_EQ(parse("Sun, 06 Nov 1994 08:49:37 GMT"), kExample);
    EXPECT_EQ(parse("Sun, 32 Nov 1994 08:49:37 GMT"), -1);
    /* the form followed by more text, or cut short, is read the general way */
    EXPECT_EQ(parse("Sun, 06 Nov 1994 08:49:37 GMTX"), kExample);
    EXPECT_EQ(parse_rfc1123("Sun, 06 Nov 1994 08:49:37 GMT", 28), kExample);
}

/* Each byte of the usual form changed in turn, to bytes next to digits,
 * letters and the punctuation (and the same with the top bit set), reads
 * as the general parse reads it: the form's checks look at every place. */
TEST(ParseRfc1123, UsualFormWithAnyByteChangedReadsAsTheGeneralParse)
{
    const std::string base = "Sun, 06 Nov 1994 08:49:37 GMT";
    const unsigned char others[] = {'0', '9', '/', ':', ';', ' ', ',', '\t', 'a', 'Z', 'G', '-', 0,
                                    0xb0, 0xb9, 0xa0, 0xba, 0xac, 0xc7};
    for (size_t i = 0; i < base.size(); ++i) {
        for (unsigned char c : others) {
            std::string text = base;
            text[i] = static_cast<char>(c);
            std::string utc = text;
            utc.replace(26, 3, "UTC");
            const int len = static_cast<int>(text.size());
            /* the general reading of the zone only where it is a word of its own */
            if (i >= 25)
                continue;
            EXPECT_EQ(parse_rfc1123(text.data(), len), parse_rfc1123(utc.data(), len))
                << "byte " << i << " as " << static_cast<int>(c);
        }
    }
}

/* Answers for texts read before are kept: texts that differ in one field
 * only (a second, a minute, a day, a year), read again and again in turns,
 * each keep giving their own time, and a text that is no date stays none. */
TEST(ParseRfc1123, RepeatedDatesKeepTheirOwnTimes)
{
    std::vector<time_t> times;
    for (time_t t = kExample; t < kExample + 3600; t += 7)
        times.push_back(t);
    for (int d = 1; d < 400; d += 13)
        times.push_back(kExample + d * 86400);
    for (int y = 1; y < 40; ++y)
        times.push_back(kExample + y * 31536000LL);
    std::vector<std::string> texts;
    for (time_t t : times)
        texts.push_back(mkrfc1123(t));
    for (int pass = 0; pass < 3; ++pass) {
        for (size_t i = 0; i < texts.size(); ++i) {
            /* forwards, backwards, then every other one against the last */
            const size_t k = pass == 1 ? texts.size() - 1 - i : i;
            ASSERT_EQ(parse(texts[k].c_str()), times[k]) << texts[k] << " pass " << pass;
            if (pass == 2) {
                ASSERT_EQ(parse(texts.back().c_str()), times.back());
            }
            ASSERT_EQ(parse("Sun, 32 Nov 1994 08:49:37 GMT"), -1);
            ASSERT_EQ(parse("Sun, 06 Nov 1994 08:49:37 GMT"), kExample);
        }
    }
}

TEST(MkRfc1123, UnrepresentableTimeGivesEmptyText)
{
    EXPECT_STREQ(mkrfc1123(LLONG_MAX), "");
}

class LogTime : public ZoneTest {
};

TEST_F(LogTime, OffsetSignAndDigits)
{
    struct {
        const char *tz;
        time_t t;
        const char *text;
    } cases[] = {
        {"UTC", kExample, "06/Nov/1994:08:49:37 +0000"},
        {"EST5", kExample, "06/Nov/1994:03:49:37 -0500"},
        {"CET-1", kExample, "06/Nov/1994:09:49:37 +0100"},
        {"IST-5:30", kExample, "06/Nov/1994:14:19:37 +0530"},
        {"NST3:30", kExample, "06/Nov/1994:05:19:37 -0330"},
        {"LINT-14", kExample, "06/Nov/1994:22:49:37 +1400"},
        /* less than an hour west keeps its minus */
        {"XYZ0:30", kExample, "06/Nov/1994:08:19:37 -0030"},
        {"XYZ-0:45", kExample, "06/Nov/1994:09:34:37 +0045"},
        /* across the turn of the year, both ways */
        {"CET-1", utc(1994, 12, 31, 23, 30, 5), "01/Jan/1995:00:30:05 +0100"},
        {"EST5", utc(1995, 1, 1, 2, 0, 0), "31/Dec/1994:21:00:00 -0500"},
        /* and across a leap day */
        {"EST5", utc(2000, 3, 1, 1, 0, 0), "29/Feb/2000:20:00:00 -0500"},
    };
    for (const auto &c : cases) {
        zone(c.tz);
        EXPECT_STREQ(mkhttpdlogtime(&c.t), c.text) << c.tz;
    }
}

TEST_F(LogTime, FollowsDaylightSaving)
{
    zone("EST5EDT,M3.2.0,M11.1.0");
    time_t summer = utc(2000, 7, 1, 12, 0, 0);
    time_t winter = utc(2000, 1, 1, 12, 0, 0);
    EXPECT_STREQ(mkhttpdlogtime(&summer), "01/Jul/2000:08:00:00 -0400");
    EXPECT_STREQ(mkhttpdlogtime(&winter), "01/Jan/2000:07:00:00 -0500");
}

} // namespace
