/*
 * External ACL helpers ("external_acl_type"): the entry points that the
 * configuration reader calls.  The definitions, their helper pools and
 * result caches come with the external ACL module, which fills these in.
 */
#ifndef TENVO_EXTERNAL_ACL_H
#define TENVO_EXTERNAL_ACL_H

struct StoreEntry;
struct external_acl;

void parse_externalAclHelper(external_acl **list);
void dump_externalAclHelper(StoreEntry *entry, const char *name, const external_acl *list);
void free_externalAclHelper(external_acl **list);
void externalAclConfigure(void);

void externalAclInit(void);
void externalAclShutdown(void);

#endif
