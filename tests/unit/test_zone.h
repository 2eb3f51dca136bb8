/* A fixture that lets a test set TZ and puts the previous value back. */
#ifndef TENVO_TEST_ZONE_H
#define TENVO_TEST_ZONE_H

#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <string>

class ZoneTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *old = getenv("TZ");
        had_tz = old != nullptr;
        if (had_tz)
            saved = old;
    }
    void TearDown() override
    {
        if (had_tz)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    static void zone(const char *tz)
    {
        setenv("TZ", tz, 1);
        tzset();
    }
    bool had_tz = false;
    std::string saved;
};

#endif
