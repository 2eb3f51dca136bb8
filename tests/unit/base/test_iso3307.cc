/*
 * Checks that parse_iso3307_time reads fourteen digits as standard time in the zone the test sets,
 * and gives 0 for shorter text. Expected values come from utc(), which does not depend on that
 * zone.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "test_zone.h"
#include "iso3307.h"

namespace {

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
    // timegm reads the fields as UTC whatever zone is set.
    return timegm(&tm);
}

class Iso3307 : public ZoneTest {
};

TEST_F(Iso3307, ReadsFourteenDigitsAsLocalTime)
{
    zone("UTC");
    const time_t t = utc(1994, 11, 6, 8, 49, 37);
    EXPECT_EQ(parse_iso3307_time("19941106084937"), t);
    EXPECT_EQ(parse_iso3307_time(" \t 19941106084937"), t);
    EXPECT_EQ(parse_iso3307_time("19941106084937.123"), t);
    EXPECT_EQ(parse_iso3307_time("20000229235959"), utc(2000, 2, 29, 23, 59, 59));
    zone("EST5");
    // The zone is five hours behind UTC, so 08:49:37 there is 13:49:37 UTC.
    EXPECT_EQ(parse_iso3307_time("19941106084937"), t + 5 * 3600);
}

TEST_F(Iso3307, DaylightSavingIsOff)
{
    zone("EST5EDT,M3.2.0,M11.1.0");
    /* a summer time read as standard time */
    EXPECT_EQ(parse_iso3307_time("20000701120000"), utc(2000, 7, 1, 17, 0, 0));
}

TEST_F(Iso3307, ShortTextGivesZero)
{
    zone("UTC");
    EXPECT_EQ(parse_iso3307_time("1994110608493"), 0);
    EXPECT_EQ(parse_iso3307_time("  \t1994110608493"), 0);
    EXPECT_EQ(parse_iso3307_time(""), 0);
    EXPECT_EQ(parse_iso3307_time("   "), 0);
}

} // namespace
