/*
 * "acl" lines of every type: each input line is read as the rest of an
 * "acl" line (name, type word, values), then every ACL built is dumped,
 * its dump read back into a second list, and both are freed.  The name is
 * the line's own, so lines may add values to an earlier ACL of the same
 * name, and a type word that differs from that ACL's is refused.
 *
 * A refusal ends the server through fatal(); here the fatal test hook
 * unwinds back to this function, so a refused line ends that input.
 * Lines the C library's regcomp could not compile in bounded memory are
 * left out (fuzz_regex_limit.h).
 */
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "acl.h"
#include "cache_cf.h"
#include "fuzz_acl_support.h"
#include "fuzz_regex_limit.h"

namespace {

bool
plainRepetitions(const std::string &line)
{
    return fuzzRegexFriendly(line.data(), line.size());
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
    fuzzAclInitOnce();
    const std::vector<std::string> lines = fuzzConfigLines(data, size, plainRepetitions);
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
    } catch (const FuzzRefused &) {
        shutting_down = 0;
    }
    aclDestroyAcls(&acls);
    aclDestroyAcls(&again);
    return 0;
}
