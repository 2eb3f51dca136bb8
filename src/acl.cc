/*
 * Access control entry points used by the configuration reader.  Until the
 * access-control module is built, every line that would define an ACL or
 * an access rule is refused, so that no configuration silently runs without
 * the access rules it asks for; the releases and queries see empty lists.
 */
#include "acl.h"

#include "cache_cf.h"
#include "debug.h"

static void
aclRefuse(const char *what)
{
    debug(28, 0) ("%s: access control is not supported yet\n", what);
    self_destruct();
}

void
aclParseAclLine(acl **)
{
    aclRefuse("aclParseAclLine");
}

void
aclDestroyAcls(acl **head)
{
    /* Nothing can be on the list while ACL lines are refused. */
    *head = nullptr;
}

wordlist *
aclDumpGeneric(const acl *)
{
    return nullptr;
}

const char *
aclTypeToStr(int)
{
    return "UNKNOWN";
}

void
aclParseAccessLine(acl_access **)
{
    aclRefuse("aclParseAccessLine");
}

void
aclDestroyAccessList(acl_access **list)
{
    *list = nullptr;
}

void
aclParseAclList(acl_list **)
{
    aclRefuse("aclParseAclList");
}

void
aclDestroyAclList(acl_list **head)
{
    *head = nullptr;
}

void
aclParseDenyInfoLine(acl_deny_info_list **)
{
    aclRefuse("aclParseDenyInfoLine");
}

int
aclPurgeMethodInUse(acl_access *)
{
    return 0;
}
