/*
 * Access control: named ACLs, access lists and the ACL references of their
 * lines.  Only the records and the entry points that the configuration
 * reader calls are here so far; the ACL types, their matching and the
 * checklists come with the access-control module itself, which fills these
 * entry points in.
 */
#ifndef TENVO_ACL_H
#define TENVO_ACL_H

#include "list.h"

struct acl_list;
struct acl_access;

#define ACL_NAME_SZ 32

/* One named ACL ("acl" line). */
struct acl {
    char name[ACL_NAME_SZ];
    int type;                   /* the ACL type code */
    void *data;                 /* the type's values */
    char *cfgline;              /* copy of the line that created it */
    acl *next;
};

/* One ACL reference on an access line; op 0 when negated by "!". */
struct acl_list {
    int op;
    struct acl *acl;
    acl_list *next;
};

/* One line of an access list ("allow" or "deny" and ACL references). */
struct acl_access {
    int allow;
    acl_list *aclList;
    char *cfgline;
    acl_access *next;
};

/* One "deny_info" line. */
struct acl_name_list;
struct acl_deny_info_list;

void aclParseAclLine(acl **head);
void aclDestroyAcls(acl **head);
wordlist *aclDumpGeneric(const acl *a);
const char *aclTypeToStr(int type);
void aclParseAccessLine(acl_access **head);
void aclDestroyAccessList(acl_access **list);
void aclParseAclList(acl_list **head);
void aclDestroyAclList(acl_list **head);
void aclParseDenyInfoLine(acl_deny_info_list **head);
int aclPurgeMethodInUse(acl_access *a);

#endif
