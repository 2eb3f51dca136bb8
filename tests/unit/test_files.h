/* Small file helpers shared by the unit tests. */
#ifndef TENVO_TEST_FILES_H
#define TENVO_TEST_FILES_H

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "debug.h"

inline std::string
readFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void
writeFile(const std::string &path, const std::string &text)
{
    std::ofstream out(path);
    out << text;
}

inline bool
exists(const std::string &path)
{
    struct stat sb;
    return stat(path.c_str(), &sb) == 0;
}

/*
 * The cache log in a scratch file while a test looks at it: opened with the
 * given debug options, and on leaving closed, removed and set back to "after"
 * on the standard error.
 */
class CacheLogFile
{
  public:
    explicit CacheLogFile(const char *options = "ALL,1", const char *after = "ALL,1") : after_(after)
    {
        char tmpl[] = "/tmp/tenvo-log-XXXXXX";
        if (mkdtemp(tmpl) != nullptr)
            dir_ = tmpl;
        log_ = dir_ + "/cache.log";
        _db_init(log_.c_str(), options);
    }
    ~CacheLogFile()
    {
        if (debug_log && debug_log != stderr)
            fclose(debug_log);
        debug_log = nullptr;
        _db_init(nullptr, after_);
        unlink(log_.c_str());
        rmdir(dir_.c_str());
    }
    CacheLogFile(const CacheLogFile &) = delete;
    CacheLogFile &operator=(const CacheLogFile &) = delete;
    std::string text() const
    {
        if (debug_log)
            fflush(debug_log);
        return readFile(log_);
    }

  private:
    const char *after_;
    std::string dir_ = "/tmp";
    std::string log_;
};

#endif
