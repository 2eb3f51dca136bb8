/*
 * Set-up shared by the fuzz targets of access-control lines: pools, the
 * fatal hook that unwinds a refusal back to the target, and the input cut
 * into configuration lines.  Each target is one translation unit, so the
 * resolver stand-in is defined here once per program.
 */
#ifndef TENVO_FUZZ_ACL_SUPPORT_H
#define TENVO_FUZZ_ACL_SUPPORT_H

#include <netdb.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cbdata.h"
#include "debug.h"
#include "globals.h"
#include "mem.h"
#include "tools.h"

/* Host names among the values are answered here: no input reaches the
 * machine's resolver. */
extern "C" struct hostent *
gethostbyname(const char *)
{
    h_errno = HOST_NOT_FOUND;
    return nullptr;
}

struct FuzzRefused {
};

[[noreturn]] inline void
fuzzUnwindRefusal(const char *)
{
    throw FuzzRefused();
}

/* Pools, callback data and a quiet log once; refusals unwind. */
inline void
fuzzAclInitOnce(void)
{
    static bool ready = false;
    if (ready)
        return;
    memInit();
    cbdataInit();
    _db_init("/dev/null", "ALL,1");
    fatal_test_hook = fuzzUnwindRefusal;
    ready = true;
}

/* The input's lines that a configuration file could hold (shorter than a
 * line's limit, without NUL) and that keep passes. */
inline std::vector<std::string>
fuzzConfigLines(const uint8_t *data, size_t size, bool (*keep)(const std::string &) = nullptr)
{
    std::vector<std::string> lines;
    std::string text(reinterpret_cast<const char *>(data), size);
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (line.size() < 1000 && line.find('\0') == std::string::npos && (!keep || keep(line)))
            lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

#endif
