/*
 * "acl" lines of every type: each input line is read as the rest of an
 * "acl" line (name, type word, values), then every ACL built is dumped,
 * its dump read back into a second list, and both are freed.  The name is
 * the line's own, so lines may add values to an earlier ACL of the same
 * name, and a type word that differs from that ACL's is refused.
 *
 * A refusal ends the server through fatal(); here the fatal test hook
 * unwinds back to this function, so a refused line ends that input.
 * Host names among the address values are answered here, so no input
 * reaches the machine's resolver.  Lines with long runs of repetition
 * operators are left out: the C library's regcomp needs memory
 * exponential in their length ("a" and 20 "+" take 700 MB), which tests
 * the library rather than these parsers.
 */
#include <netdb.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "acl.h"
#include "cache_cf.h"
#include "cbdata.h"
#include "debug.h"
#include "globals.h"
#include "mem.h"
#include "tools.h"

extern "C" struct hostent *
gethostbyname(const char *)
{
    h_errno = HOST_NOT_FOUND;
    return nullptr;
}

namespace {

bool
stackedRepetitions(const std::string &line)
{
    int run = 0;
    for (char c : line) {
        run = (c == '+' || c == '*' || c == '?' || c == '}') ? run + 1 : 0;
        if (run >= 8)
            return true;
    }
    return false;
}

struct Refused {
};

[[noreturn]] void
unwindRefusal(const char *)
{
    throw Refused();
}

void
parseAclLine(acl **head, const std::string &rest)
{
    snprintf(config_input_line, sizeof(config_input_line), "acl %s", rest.c_str());
    strtok(config_input_line, w_space);
    aclParseAclLine(head);
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        memInit();
        cbdataInit();
        _db_init("/dev/null", "ALL,1");
        fatal_test_hook = unwindRefusal;
        ready = true;
    }
    std::vector<std::string> lines;
    std::string text(reinterpret_cast<const char *>(data), size);
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        /* a configuration line is at most this long */
        if (line.size() < 1000 && line.find('\0') == std::string::npos && !stackedRepetitions(line))
            lines.push_back(line);
        start = end + 1;
    }
    acl *acls = nullptr;
    acl *again = nullptr;
    try {
        for (const std::string &l : lines)
            parseAclLine(&acls, l);
        for (const acl *a = acls; a; a = a->next) {
            wordlist *w = aclDumpGeneric(a);
            for (const wordlist *v = w; v; v = v->next)
                parseAclLine(&again, std::string(a->name) + " " + aclTypeToStr(a->type) + " " + v->key);
            wordlistDestroy(&w);
        }
    } catch (const Refused &) {
        shutting_down = 0;
    }
    aclDestroyAcls(&acls);
    aclDestroyAcls(&again);
    return 0;
}
