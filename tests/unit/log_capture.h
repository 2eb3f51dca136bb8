/* What the cache log receives while a LogCapture lives, every section at one level. */
#ifndef TENVO_TEST_LOG_CAPTURE_H
#define TENVO_TEST_LOG_CAPTURE_H

#include <cstdio>
#include <cstring>
#include <string>

#include "debug.h"

/* The redirection lasts as long as the object, because the constructor swaps the globals debug_log
   and debugLevels and the destructor puts them back. Captures that overlap must end in reverse
   order of creation, as nested locals do. */
class LogCapture {
public:
    explicit LogCapture(int level = 10)
    {
        saved_log = debug_log;
        memcpy(saved_levels, debugLevels, sizeof(saved_levels));
        file = tmpfile();
        debug_log = file;
        for (int &l : debugLevels)
            l = level;
    }
    ~LogCapture()
    {
        /* The old log comes back before the file closes, so debug_log never points at a closed
           stream. */
        debug_log = saved_log;
        memcpy(debugLevels, saved_levels, sizeof(saved_levels));
        fclose(file);
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
    std::string text()
    {
        /* Reading to end-of-file leaves the position at the end, so later log lines append and
           another call returns the whole text again. */
        fflush(file);
        std::string s;
        rewind(file);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), file)) > 0)
            s.append(buf, n);
        return s;
    }

private:
    FILE *file;
    FILE *saved_log;
    int saved_levels[MAX_DEBUG_SECTIONS];
};

#endif
