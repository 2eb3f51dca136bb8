/*
 * Access control: named, typed ACLs, the access lists that combine them,
 * the deny_info pages of ACL names, and the tree comparisons that the
 * matchers share with the parsers.
 */
#ifndef TENVO_ACL_H
#define TENVO_ACL_H

#include <netinet/in.h>
#include <regex.h>

#include <cstddef>

#include "list.h"
#include "splay.h"

struct StoreEntry;

#define ACL_NAME_SZ 32

enum acl_type {
    ACL_UNKNOWN,
    ACL_SRC,
    ACL_DST,
    ACL_MYIP,
    ACL_SRCDOMAIN,
    ACL_DSTDOMAIN,
    ACL_SRCDOM_REGEX,
    ACL_DSTDOM_REGEX,
    ACL_TIME,
    ACL_URLPATH_REGEX,
    ACL_URL_REGEX,
    ACL_PORT,
    ACL_MYPORT,
    ACL_IDENT,
    ACL_IDENT_REGEX,
    ACL_REQUEST_TYPE,
    ACL_PROTO,
    ACL_METHOD,
    ACL_BROWSER,
    ACL_REFERER_REGEX,
    ACL_PROXY_AUTH,
    ACL_PROXY_AUTH_REGEX,
    ACL_SRC_AS,
    ACL_DST_AS,
    ACL_SNMP_COMMUNITY,
    ACL_MAXCONN,
    ACL_REQ_MIME_TYPE,
    ACL_REP_MIME_TYPE,
    ACL_REP_HEADER,
    ACL_REQ_HEADER,
    ACL_MAX_USER_IP,
    ACL_EXTERNAL,
    ACL_URLLOGIN,
    ACL_USER_CERT,
    ACL_CA_CERT,
    ACL_URLGROUP,
    ACL_EXT_USER,
    ACL_EXT_USER_REGEX,
    ACL_TYPE_COUNT
};

/* One named ACL ("acl" line). */
struct acl {
    char name[ACL_NAME_SZ];
    int type;                   /* an acl_type code */
    void *data;                 /* the type's values; null while none */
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

struct acl_name_list {
    char name[ACL_NAME_SZ];
    acl_name_list *next;
};

/* One "deny_info" line. */
struct acl_deny_info_list {
    int err_page_id;
    char *err_page_name;
    acl_name_list *acl_list;
    acl_deny_info_list *next;
};

/* Addresses in network byte order; addr2 0.0.0.0 when not a range. */
struct acl_ip_data {
    struct in_addr addr1;
    struct in_addr addr2;
    struct in_addr mask;
    acl_ip_data *next;
};

/* weekbits: bit 0 Sunday .. bit 6 Saturday; minutes of the day, stop inclusive. */
struct acl_time_data {
    int weekbits;
    int start;
    int stop;
    acl_time_data *next;
};

struct relist {
    char *pattern;
    regex_t regex;
    int flags;          /* as compiled: REG_ICASE for a pattern after "-i" */
    relist *next;
};

struct intrange {
    int i;
    int j;
    intrange *next;
};

#define ACL_USER_CASE_INSENSITIVE 1
#define ACL_USER_REQUIRED 2

struct acl_user_data {
    splay_node *names;
    int flags;
};

#define ACL_REQ_ACCELERATED 1
#define ACL_REQ_TRANSPARENT 2
#define ACL_REQ_INTERNAL 4

struct acl_request_type {
    unsigned char flags;
};

struct acl_hdr_data {
    acl_hdr_data *next;
    relist *reglist;
    int hdr_id;                 /* -1: matched by hdr_name */
    char *hdr_name;
};

#define ACL_USER_IP_STRICT 1

struct acl_user_ip_data {
    size_t max;
    int flags;
};

struct acl_cert_data {
    splay_node *values;
    char *attribute;
};

/* The name of the ACL being parsed, or of the ACL that decided a check. */
extern const char *AclMatchedName;

void aclParseAclLine(acl **head);
void aclDestroyAcls(acl **head);
wordlist *aclDumpGeneric(const acl *a);
int aclStrToType(const char *s);
const char *aclTypeToStr(int type);
acl *aclFindByName(const char *name);
int aclIsProxyAuth(const char *name);
void aclParseAccessLine(acl_access **head);
void aclDestroyAccessList(acl_access **list);
void aclParseAclList(acl_list **head);
void aclDestroyAclList(acl_list **head);
void aclParseDenyInfoLine(acl_deny_info_list **head);
void aclDestroyDenyInfoList(acl_deny_info_list **head);
int aclGetDenyInfoPage(acl_deny_info_list **head, const char *name, int redirect_allowed);
int aclPurgeMethodInUse(acl_access *a);

/* Tree comparisons: inserting, then looking up. */
int aclIpNetworkCompare(const void *a, const void *b);
int aclIpAddrNetworkCompare(const void *addr, const void *b);
int aclDomainCompare(const void *a, const void *b);
int aclHostDomainCompare(const void *host, const void *b);
const char *aclIpDataToStr(const acl_ip_data *ip, char *buf, size_t len);

/* Access checks. */

struct request_t;
struct HttpReply;
struct ConnStateData;
struct auth_user_request_t;

enum acl_lookup_state {
    ACL_LOOKUP_NONE,
    ACL_LOOKUP_NEEDED,
    ACL_LOOKUP_PENDING,
    ACL_LOOKUP_DONE,
    ACL_PROXY_AUTH_HEADER_NEEDED
};

enum allow_t {
    ACCESS_DENIED,
    ACCESS_ALLOWED,
    ACCESS_AUTH_REQUIRED
};

typedef void PF_ACL(allow_t answer, void *data);

struct aclCheck_t {
    acl_access *accessList;     /* the line being evaluated, locked */
    struct in_addr src_addr;
    struct in_addr dst_addr;
    struct in_addr my_addr;
    unsigned short my_port;
    request_t *request;         /* linked */
    HttpReply *reply;
    ConnStateData *conn;        /* locked */
    char rfc931[64];
    auth_user_request_t *auth_user_request;
    acl_lookup_state state[ACL_TYPE_COUNT];
    const char *snmp_community;
    PF_ACL *callback;
    void *callback_data;        /* locked while the check runs */
    void *extacl_entry;
    acl *current_acl;
    /* Set in a checklist on its caller's stack (aclChecklistInit), which is
     * no callback data: before a lookup it moves to one that is, and
     * *pending is pointed at that (aclNBCheckOnStack). */
    bool on_stack;
    aclCheck_t **pending;
};

aclCheck_t *aclChecklistCreate(const acl_access *A, request_t *request, const char *ident);
/* A checklist as aclChecklistCreate makes it, in storage of the caller's,
 * for aclNBCheckOnStack only. */
void aclChecklistInit(aclCheck_t *checklist, const acl_access *A, request_t *request, const char *ident);
void aclChecklistFree(aclCheck_t *checklist);
int aclCheckFast(const acl_access *A, aclCheck_t *checklist);
/* Whether A allows every request at its first line, whatever the request:
 * see acl.cc.  *matched is then the name a check would leave in AclMatchedName. */
int aclAccessAllowsAll(const acl_access *A, const char **matched);
void aclNBCheck(aclCheck_t *checklist, PF_ACL *callback, void *callback_data);
/*
 * aclNBCheck on a checklist from aclChecklistInit, which lives on the
 * caller's stack: most checks end without waiting for a lookup, and such a
 * check allocates nothing.  One that must wait moves to a checklist that is
 * callback data first, and *pending is set to it; the owner frees it from
 * there with aclChecklistFree if it goes away before the answer, as it would
 * one given to aclNBCheck.  The answer may come before this returns.
 */
void aclNBCheckOnStack(aclCheck_t *checklist, aclCheck_t **pending, PF_ACL *callback, void *callback_data);
int aclMatchAclList(const acl_list *list, aclCheck_t *checklist);
int aclMatchAcl(acl *a, aclCheck_t *checklist);
int aclAuthenticated(aclCheck_t *checklist);
/* Frees a user's remembered proxy_auth results. */
void aclCacheMatchFlush(dlink_list *cache);

/* The configuration values of the ACL directives. */
void parse_acl(acl **head);
void dump_acl(StoreEntry *entry, const char *name, const acl *head);
void free_acl(acl **head);
void parse_acl_access(acl_access **head);
void dump_acl_access(StoreEntry *entry, const char *name, const acl_access *head);
void dump_acl_list(StoreEntry *entry, const acl_list *head);
void free_acl_access(acl_access **head);

#endif
