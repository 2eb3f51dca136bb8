/*
 * Authentication: the table of schemes and their operations, the users the
 * schemes have seen (cached by name), the per-request state shared by the
 * request, the client connection and the access check, the addresses each
 * user was seen from, and the challenge headers of 401 and 407 replies.
 * Nothing here knows a credential format: every scheme-specific step is a
 * call through the scheme's row.
 */
#ifndef TENVO_AUTHENTICATE_H
#define TENVO_AUTHENTICATE_H

#include <ctime>
#include <netinet/in.h>

#include "hash.h"
#include "HttpHeader.h"
#include "list.h"

struct auth_param_list_t;
struct auth_user_request_t;
struct ConnStateData;
struct HttpReply;
struct StoreEntry;
struct request_t;

/* The kind of a user's or a connection's authentication. */
enum auth_type_t {
    AUTH_UNKNOWN = 0,
    AUTH_BASIC = 1,
    AUTH_BROKEN = 5 /* abandoned; the record is kept for its name only */
};

/* What an authentication attempt decided. */
enum auth_acl_t {
    AUTH_ACL_CHALLENGE = -2,
    AUTH_ACL_HELPER = -1,
    AUTH_ACL_CANNOT_AUTHENTICATE = 0,
    AUTH_AUTHENTICATED = 1
};

struct auth_user_hash_pointer;
struct auth_user_request_t;

struct auth_user_t {
    auth_type_t auth_type;
    int auth_module;                    /* scheme id + 1; 0: none */
    auth_user_hash_pointer *usernamehash;
    dlink_list proxy_match_cache;       /* proxy_auth results (the ACL module's) */
    dlink_list ip_list;                 /* of auth_user_ip_t */
    int ipcount;
    time_t expiretime;
    int references;
    void *scheme_data;
    dlink_list requests;                /* of auth_user_request_t */
};

struct auth_user_request_t {
    auth_user_t *auth_user;
    char *message;                      /* why authentication failed */
    void *scheme_data;
    int references;
    auth_acl_t lastReply;               /* 0: not decided */
};

struct auth_user_ip_t {
    dlink_node node;
    struct in_addr ipaddr;
    time_t ip_expiretime;
};

struct auth_user_hash_pointer {
    hash_link hash;                     /* key: the scheme's user name, not a copy */
    auth_user_t *auth_user;
};

/* One configured "auth_param" scheme. */
struct authScheme {
    const char *typestr;                /* the registry's text */
    int id;                             /* row of authscheme_list */
    void *scheme_data;
};

typedef void RH(void *data, char *reply);

typedef int AUTHSACTIVE(void);
typedef void AUTHSADDHEADER(auth_user_request_t *, HttpReply *, int accelerated);
typedef void AUTHSADDTRAILER(auth_user_request_t *, HttpReply *, int accelerated);
typedef int AUTHSAUTHED(auth_user_request_t *);
typedef void AUTHSAUTHUSER(auth_user_request_t *, request_t *, ConnStateData *, HttpHeaderId);
typedef int AUTHSCONFIGURED(void);
typedef void AUTHSDUMP(StoreEntry *, const char *, authScheme *);
typedef void AUTHSFIXERR(auth_user_request_t *, HttpReply *, HttpHeaderId, request_t *);
typedef void AUTHSFREE(auth_user_t *);
typedef void AUTHSFREECONFIG(authScheme *);
typedef char *AUTHSUSERNAME(const auth_user_t *);
typedef void AUTHSONCLOSEC(ConnStateData *);
typedef void AUTHSDECODE(auth_user_request_t *, const char *);
typedef int AUTHSDIRECTION(auth_user_request_t *);
typedef void AUTHSPARSE(authScheme *, int, char *);
typedef void AUTHSCHECKCONFIG(authScheme *);
typedef void AUTHSINIT(authScheme *);
typedef void AUTHSREQFREE(auth_user_request_t *);
typedef void AUTHSSHUTDOWN(void);
typedef void AUTHSSTART(auth_user_request_t *, RH *, void *);
typedef void AUTHSSTATS(StoreEntry *);

/* One registered scheme: its name and its operations, in slot order. */
struct authscheme_entry_t {
    const char *typestr;
    AUTHSACTIVE *Active;
    AUTHSADDHEADER *AddHeader;
    AUTHSADDTRAILER *AddTrailer;
    AUTHSAUTHED *authenticated;
    AUTHSAUTHUSER *authAuthenticate;
    AUTHSCONFIGURED *configured;
    AUTHSDUMP *dump;
    AUTHSFIXERR *authFixHeader;
    AUTHSFREE *FreeUser;
    AUTHSFREECONFIG *freeconfig;
    AUTHSUSERNAME *authUserUsername;
    AUTHSONCLOSEC *oncloseconnection;
    void *spareOp;
    AUTHSDECODE *decodeauth;
    AUTHSDIRECTION *getdirection;
    AUTHSPARSE *parse;
    AUTHSCHECKCONFIG *checkconfig;
    AUTHSINIT *init;
    AUTHSREQFREE *requestFree;
    AUTHSSHUTDOWN *donefunc;
    AUTHSSTART *authStart;
    AUTHSSTATS *authStats;
};

typedef void AUTHSSETUP(authscheme_entry_t *);

/* The registered schemes, ended by a row whose typestr is null. */
extern authscheme_entry_t *authscheme_list;
/* The username cache; null until the first authenticateInit. */
extern hash_table *proxy_auth_username_cache;

/* Registration and life cycle. */
void authenticateSchemeInit(void);
void authSchemeAdd(const char *type, AUTHSSETUP *setup);
int authenticateAuthSchemeId(const char *typestr);
void authenticateConfigure(auth_param_list_t *config);
/* Starts every configured scheme (for Basic its helper pool). */
void authenticateInit(auth_param_list_t *config);
void authenticateShutdown(void);
void authenticateUserCacheRestart(void);
int authenticateSchemeCount(void);
int authenticateActiveSchemeCount(void);

/* Authentication. */
auth_acl_t authenticateTryToAuthenticateAndSetAuthUser(auth_user_request_t **slot, HttpHeaderId headertype,
                                                       request_t *request, ConnStateData *conn,
                                                       struct in_addr src_addr);
auth_acl_t authenticateAuthenticate(auth_user_request_t **slot, HttpHeaderId headertype, request_t *request,
                                    ConnStateData *conn, struct in_addr src_addr);
void authenticateStart(auth_user_request_t *auth_user_request, RH *handler, void *data);
int authenticateUserAuthenticated(auth_user_request_t *auth_user_request);
int authenticateValidateUser(auth_user_request_t *auth_user_request);
void authenticateAuthenticateUser(auth_user_request_t *auth_user_request, request_t *request,
                                  ConnStateData *conn, HttpHeaderId headertype);
int authenticateDirection(auth_user_request_t *auth_user_request);
void authenticateDecodeAuth(const char *proxy_auth, auth_user_request_t *auth_user_request);
auth_user_request_t *authenticateGetAuthUser(const char *proxy_auth);
auth_user_t *authenticateAuthUserNew(const char *scheme);
auth_user_request_t *authenticateAuthUserRequestNew(void);
char *authenticateUserUsername(const auth_user_t *auth_user);
char *authenticateUserRequestUsername(const auth_user_request_t *auth_user_request);
const char *authenticateAuthUserRequestMessage(const auth_user_request_t *auth_user_request);
void authenticateOnCloseConnection(ConnStateData *conn);

/* Challenge headers. */
void authenticateFixHeader(HttpReply *rep, auth_user_request_t *auth_user_request, request_t *request,
                           int accelerated, int internal);
void authenticateAddTrailer(HttpReply *rep, auth_user_request_t *auth_user_request, request_t *request,
                            int accelerated);

/* Reference counting. */
void authenticateAuthUserLock(auth_user_t *auth_user);
void authenticateAuthUserUnlock(auth_user_t *auth_user);
int authenticateAuthUserInuse(const auth_user_t *auth_user);
void authenticateAuthUserRequestLock(auth_user_request_t *auth_user_request);
void authenticateAuthUserRequestUnlock(auth_user_request_t *auth_user_request);
void authenticateAuthUserMerge(auth_user_t *from, auth_user_t *to);

/* Username cache. */
void authenticateUserNameCacheAdd(auth_user_t *auth_user);

/* Client addresses of a user ("max_user_ip"). */
void authenticateAuthUserRequestSetIp(auth_user_request_t *auth_user_request, struct in_addr ipaddr);
void authenticateAuthUserRequestRemoveIp(auth_user_request_t *auth_user_request, struct in_addr ipaddr);
void authenticateAuthUserClearIp(auth_user_t *auth_user);
void authenticateAuthUserRequestClearIp(auth_user_request_t *auth_user_request);
int authenticateAuthUserRequestIPCount(const auth_user_request_t *auth_user_request);

/* The "auth_param" directive. */
void parse_authparam(auth_param_list_t *config);
void dump_authparam(StoreEntry *entry, const char *name, const auth_param_list_t &config);
void free_authparam(auth_param_list_t *config);
void allocate_new_authScheme(auth_param_list_t *config);

#endif
