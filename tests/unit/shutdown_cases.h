/*
 * Broken invariants met while shutting down: the assertion reports and the
 * function returns instead of going on with what it asserted.  Each case
 * runs in a child process with `shutting_down` set and the cache log on
 * standard error; it must report its own assertion (file and expression),
 * not crash, and return what its check says (nothing done, the failure
 * value).  The parent's `shutting_down` is never changed.
 */
#ifndef TENVO_TESTS_SHUTDOWN_CASES_H
#define TENVO_TESTS_SHUTDOWN_CASES_H

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <unistd.h>

#include "debug.h"
#include "globals.h"

struct ShutdownCase {
    const char *file;       /* the source file of the assertion */
    const char *expression; /* its text, as the report prints it */
    std::function<bool()> run; /* reaches it; true when the outcome is right */
};

inline void
PrintTo(const ShutdownCase &c, std::ostream *os)
{
    *os << c.file << ": " << c.expression;
}

/* The text as a POSIX extended regular expression. */
inline std::string
shutdownRegexQuote(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos)
            out += '\\';
        out += c;
    }
    return out;
}

inline void
expectSurvivesShutdown(const ShutdownCase &c)
{
    SCOPED_TRACE(std::string(c.file) + ": " + c.expression);
    const std::string report = "assertion failed: [^\n]*" + shutdownRegexQuote(c.file) + ":[0-9]+: \"" +
                               shutdownRegexQuote(c.expression) + "\"";
    EXPECT_EXIT(
        {
            shutting_down = 1;
            _db_init(nullptr, "ALL,0"); /* reports only, on standard error */
            const bool ok = c.run();
            fflush(stderr);
            _exit(ok ? 0 : 2);
        },
        testing::ExitedWithCode(0), report);
}

#endif
