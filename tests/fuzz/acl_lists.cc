/*
 * The address and domain lists of access control: the input's lines build
 * one address ACL and one domain ACL (values parsed as an "acl" line
 * would be, overlap rules included), then every line is looked up in both
 * trees the way the matchers do.  A refused value (an unsafe dotted quad)
 * unwinds here through the fatal hook and ends that input.
 *
 * Host names among the address values are answered here, so no input
 * reaches the machine's resolver.
 */
#include <arpa/inet.h>
#include <netdb.h>

#include <cstdint>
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

struct Refused {
};

[[noreturn]] void
unwindRefusal(const char *)
{
    throw Refused();
}

void
parseAcl(acl **head, const char *type, const std::string &value)
{
    snprintf(config_input_line, sizeof(config_input_line), "acl x%s %s %s", type, type, value.c_str());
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
        if (line.size() < 1000 && line.find('\0') == std::string::npos)
            lines.push_back(line);
        start = end + 1;
    }
    acl *acls = nullptr;
    try {
        for (const std::string &l : lines) {
            parseAcl(&acls, "src", l);
            parseAcl(&acls, "dstdomain", l);
        }
    } catch (const Refused &) {
        shutting_down = 0;
    }
    for (acl *a = acls; a; a = a->next) {
        splay_node **tree = reinterpret_cast<splay_node **>(&a->data);
        for (const std::string &l : lines) {
            if (a->type == ACL_SRC) {
                struct in_addr addr;
                if (inet_aton(l.c_str(), &addr))
                    *tree = splay_splay(&addr, *tree, aclIpAddrNetworkCompare);
            } else {
                *tree = splay_splay(l.c_str(), *tree, aclHostDomainCompare);
            }
        }
        wordlist *w = aclDumpGeneric(a);
        wordlistDestroy(&w);
    }
    aclDestroyAcls(&acls);
    return 0;
}
