/*
 * The address and domain lists of access control: the input's lines build
 * one address ACL and one domain ACL (values parsed as an "acl" line
 * would be, overlap rules included), then every line is looked up in both
 * trees the way the matchers do.  A refused value (an unsafe dotted quad)
 * unwinds here through the fatal hook and ends that input.
 */
#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "acl.h"
#include "cache_cf.h"
#include "fuzz_acl_support.h"

namespace {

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
    fuzzAclInitOnce();
    const std::vector<std::string> lines = fuzzConfigLines(data, size);
    acl *acls = nullptr;
    try {
        for (const std::string &l : lines) {
            parseAcl(&acls, "src", l);
            parseAcl(&acls, "dstdomain", l);
        }
    } catch (const FuzzRefused &) {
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
