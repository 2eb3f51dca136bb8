/* Set-up shared by the reply, request, status-line and URL tests. */
#ifndef TENVO_MSG_TEST_SUPPORT_H
#define TENVO_MSG_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "HttpHeader.h"
#include "HttpReply.h"
#include "cbdata.h"
#include "debug.h"
#include "globals.h"
#include "mem.h"
#include "url.h"

/* Named apart: other test files of this executable have helpers of their own. */
namespace msgtest {

/* Once per process: pools, callback data and the HTTP tables. */
inline void
msgModulesInit()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    memInit();
    cbdataInit();
    httpHeaderInitModule();
    httpReplyInitModule();
    urlInitialize();
}

/* The settings these modules read, at their configured defaults. */
inline void
msgConfigDefaults()
{
    Config.check_hostnames = 1;
    Config.allow_underscore = 1;
    Config.uri_whitespace = URI_WHITESPACE_STRIP;
    Config.strip_query_terms = 1;
    Config.relaxed_header_parser = 1;
    Config.vary_ignore_expire = 0;
    Config.append_domain = nullptr;
    Config.append_domain_len = 0;
}

/* Collects what the cache log receives while it lives, without time stamps. */
class LogCapture
{
  public:
    LogCapture(int section, int level)
        : section_(section), saved_level_(debugLevels[section]), saved_log_(debug_log),
          saved_stderr_(opt_debug_stderr)
    {
        file_ = tmpfile();
        debug_log = file_;
        opt_debug_stderr = -1;
        debugLevels[section] = level;
    }
    ~LogCapture()
    {
        debugLevels[section_] = saved_level_;
        debug_log = saved_log_;
        opt_debug_stderr = saved_stderr_;
        fclose(file_);
    }
    /* Every line with its "time| " prefix removed. */
    std::string text()
    {
        fflush(file_);
        rewind(file_);
        std::string out;
        char line[8192];
        while (fgets(line, sizeof(line), file_)) {
            std::string l(line);
            const size_t bar = l.find("| ");
            out += bar == std::string::npos ? l : l.substr(bar + 2);
        }
        return out;
    }
    bool has(const std::string &s) { return text().find(s) != std::string::npos; }

  private:
    int section_;
    int saved_level_;
    FILE *saved_log_;
    int saved_stderr_;
    FILE *file_;
};

} // namespace msgtest

#endif
