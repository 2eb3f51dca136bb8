/*
 * Until the external ACL module is built an "external_acl_type" line is
 * refused, so no definition ever exists: the dump writes nothing and the
 * release and the post-read check have nothing to do.
 */
#include "external_acl.h"

#include "cache_cf.h"
#include "debug.h"

void
parse_externalAclHelper(external_acl **)
{
    debug(3, 0) ("parse_externalAclHelper: the 'external_acl_type' directive is not supported yet\n");
    self_destruct();
}

void
dump_externalAclHelper(StoreEntry *, const char *, const external_acl *)
{
}

void
free_externalAclHelper(external_acl **list)
{
    *list = nullptr;
}

void
externalAclConfigure(void)
{
}

void
externalAclInit(void)
{
}

void
externalAclShutdown(void)
{
}
