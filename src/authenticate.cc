/*
 * The authentication framework.  Schemes register a row of operations;
 * everything that depends on a credential format goes through that row.
 * Users live while anything references them (the username cache, request
 * states, direct locks); request states live while the request, the
 * connection, a checklist, an error page or a pending helper check holds
 * them.  No line written here holds a header value, decoded credentials or
 * a helper line.
 */
#include "authenticate.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstring>
#include <strings.h>

#include "HttpReply.h"
#include "HttpRequest.h"
#include "MemPool.h"
#include "acl.h"
#include "auth/basic/auth_basic.h"
#include "cache_cf.h"
#include "cbdata.h"
#include "client_side.h"
#include "current_time.h"
#include "debug.h"
#include "event.h"
#include "globals.h"
#include "mem.h"
#include "settings.h"
#include "store_report.h"
#include "tools.h"
#include "util.h"

authscheme_entry_t *authscheme_list = nullptr;
hash_table *proxy_auth_username_cache = nullptr;

static MemPool *auth_user_request_pool = nullptr;
/* Rows registered; stays when shutdown clears their names, so settings
 * read earlier can still be released through their scheme. */
static int authscheme_rows = 0;

CBDATA_TYPE(auth_user_ip_t);

static void authenticateAuthUserRequestFree(auth_user_request_t *auth_user_request);
static void authenticateFreeProxyAuthUser(auth_user_t *u);

/* The row of a scheme id, or null for an id outside the table. */
static authscheme_entry_t *
authSchemeRow(int id)
{
    if (authscheme_list == nullptr || id < 0 || id >= authscheme_rows)
        return nullptr;
    return &authscheme_list[id];
}

/* The row of the scheme a user belongs to, or null. */
static authscheme_entry_t *
authUserScheme(const auth_user_t *u)
{
    if (u == nullptr || u->auth_module <= 0)
        return nullptr;
    return authSchemeRow(u->auth_module - 1);
}

/* Registration and life cycle */

static void
authSchemeSetup(void)
{
    authSchemeAdd("basic", authSchemeSetup_basic);
}

void
authenticateSchemeInit(void)
{
    authSchemeSetup();
}

void
authSchemeAdd(const char *type, AUTHSSETUP *setup)
{
    debug(29, 4) ("authSchemeAdd: adding %s\n", type);
    int count = 0;
    for (; authscheme_list && authscheme_list[count].typestr; count++)
        tassert(strcmp(authscheme_list[count].typestr, type) != 0);
    authscheme_list = static_cast<authscheme_entry_t *>(
        xrealloc(authscheme_list, (count + 2) * sizeof(authscheme_entry_t)));
    memset(&authscheme_list[count], 0, 2 * sizeof(authscheme_entry_t));
    authscheme_list[count].typestr = type;
    authscheme_rows = count + 1;
    setup(&authscheme_list[count]);
}

int
authenticateSchemeCount(void)
{
    int count = 0;
    for (; authscheme_list && authscheme_list[count].typestr; count++)
        ;
    debug(29, 9) ("authenticateSchemeCount: %d\n", count);
    return count;
}

int
authenticateActiveSchemeCount(void)
{
    int count = 0;
    for (int i = 0; authscheme_list && authscheme_list[i].typestr; i++)
        if (authscheme_list[i].configured && authscheme_list[i].configured())
            count++;
    debug(29, 9) ("authenticateActiveSchemeCount: %d\n", count);
    return count;
}

int
authenticateAuthSchemeId(const char *typestr)
{
    if (typestr == nullptr)
        return -1;
    for (int i = 0; authscheme_list && authscheme_list[i].typestr; i++) {
        const char *name = authscheme_list[i].typestr;
        if (strncasecmp(typestr, name, strlen(name)) == 0)
            return i;
    }
    return -1;
}

/* Whether a configured scheme opens this header value and runs. */
static int
authenticateAuthSchemeConfigured(const char *proxy_auth)
{
    for (int i = 0; i < Config.auth_param.n_configured; i++) {
        const authScheme *s = &Config.auth_param.schemes[i];
        const authscheme_entry_t *row = authSchemeRow(s->id);
        if (row == nullptr)
            continue;
        if (strncasecmp(proxy_auth, s->typestr, strlen(s->typestr)) == 0 && row->Active && row->Active())
            return 1;
    }
    return 0;
}

void
authenticateConfigure(auth_param_list_t *config)
{
    for (int i = 0; config && i < config->n_configured; i++) {
        authScheme *s = &config->schemes[i];
        authscheme_entry_t *row = authSchemeRow(s->id);
        if (row && row->checkconfig && row->configured && row->configured())
            row->checkconfig(s);
    }
}

static void authenticateProxyUserCacheCleanup(void *);

static int
authUserNameCompare(const void *a, const void *b)
{
    return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

static void
authenticateInitUserCache(void)
{
    if (proxy_auth_username_cache)
        return;
    proxy_auth_username_cache = hash_create(authUserNameCompare, 7921, hash_string);
    tassert(proxy_auth_username_cache);
    eventAdd("User Cache Maintenance", authenticateProxyUserCacheCleanup, nullptr,
             static_cast<double>(Config.authenticate_cache_garbage_interval), 1);
}

void
authenticateInit(auth_param_list_t *config)
{
    for (int i = 0; config && i < config->n_configured; i++) {
        authScheme *s = &config->schemes[i];
        authscheme_entry_t *row = authSchemeRow(s->id);
        if (row && row->init && row->configured && row->configured())
            row->init(s);
    }
    authenticateInitUserCache();
}

void
authenticateShutdown(void)
{
    debug(29, 2) ("authenticateShutdown: stopping the schemes\n");
    int count = authenticateSchemeCount();
    for (int i = 0; i < count; i++) {
        authscheme_entry_t *row = &authscheme_list[i];
        if (row->donefunc)
            row->donefunc();
        else
            debug(29, 2) ("authenticateShutdown: scheme %s has not registered a shutdown function.\n", row->typestr);
    }
    /* Names go last: clearing one ends the table for the rows after it. */
    if (shutting_down)
        for (int i = 0; i < count; i++)
            authscheme_list[i].typestr = nullptr;
}

void
authenticateUserCacheRestart(void)
{
    debug(29, 3) ("authenticateUserCacheRestart: Clearing config dependent cache data.\n");
    if (proxy_auth_username_cache == nullptr)
        return;
    hash_first(proxy_auth_username_cache);
    while (hash_link *h = hash_next(proxy_auth_username_cache)) {
        auth_user_t *u = reinterpret_cast<auth_user_hash_pointer *>(h)->auth_user;
        aclCacheMatchFlush(&u->proxy_match_cache);
    }
}

/* The maintenance event: users expired and held by the cache alone go. */
static void
authenticateProxyUserCacheCleanup(void *)
{
    debug(29, 3) ("authenticateProxyUserCacheCleanup: Cleaning the user cache now\n");
    debug(29, 3) ("authenticateProxyUserCacheCleanup: Current time: %ld\n", static_cast<long>(tenvo_curtime));
    hash_first(proxy_auth_username_cache);
    while (hash_link *h = hash_next(proxy_auth_username_cache)) {
        auth_user_t *u = reinterpret_cast<auth_user_hash_pointer *>(h)->auth_user;
        const char *name = authenticateUserUsername(u);
        debug(29, 4) ("authenticateProxyUserCacheCleanup: Cache entry:\n\tType: %d\n\tUsername: %s\n\texpires: %ld\n\treferences: %ld\n",
                      u->auth_type, name ? name : "<NULL>",
                      static_cast<long>(u->expiretime + Config.authenticate_ttl), static_cast<long>(u->references));
        if (u->expiretime + Config.authenticate_ttl > tenvo_curtime)
            continue;
        if (u->references == 1)
            authenticateAuthUserUnlock(u);  /* removes it from the cache */
        else
            debug(29, 4) ("authenticateProxyUserCacheCleanup: this cache entry has expired AND has a non-zero ref count.\n");
    }
    debug(29, 3) ("authenticateProxyUserCacheCleanup: Finished cleaning the user cache.\n");
    eventAdd("User Cache Maintenance", authenticateProxyUserCacheCleanup, nullptr,
             static_cast<double>(Config.authenticate_cache_garbage_interval), 1);
}

/* Records */

auth_user_t *
authenticateAuthUserNew(const char *scheme)
{
    memDataInit(MEM_AUTH_USER_T, "auth_user_t", sizeof(auth_user_t), 0);
    auth_user_t *u = memAllocate<auth_user_t>(MEM_AUTH_USER_T);
    u->auth_module = authenticateAuthSchemeId(scheme) + 1;
    return u;
}

auth_user_request_t *
authenticateAuthUserRequestNew(void)
{
    if (auth_user_request_pool == nullptr)
        auth_user_request_pool = memPoolCreate("Authenticate Request Data", sizeof(auth_user_request_t));
    auth_user_request_t *r = static_cast<auth_user_request_t *>(memPoolAlloc(auth_user_request_pool));
    memset(static_cast<void *>(r), 0, sizeof(*r));
    return r;
}

static void
authenticateAuthUserRequestFree(auth_user_request_t *auth_user_request)
{
    debug(29, 5) ("authenticateAuthUserRequestFree: freeing request %p\n", static_cast<void *>(auth_user_request));
    tassert_or_return(auth_user_request->references == 0);
    auth_user_t *u = auth_user_request->auth_user;
    if (u) {
        if (auth_user_request->scheme_data) {
            authscheme_entry_t *row = authUserScheme(u);
            tassert(row && row->requestFree);
            if (row && row->requestFree)
                row->requestFree(auth_user_request);
        }
        dlink_node *link = u->requests.head;
        while (link && link->data != auth_user_request)
            link = link->next;
        tassert(link != nullptr);
        if (link) {
            dlinkDelete(link, &u->requests);
            dlinkNodeDelete(link);
        }
        auth_user_request->auth_user = nullptr;
        authenticateAuthUserUnlock(u);
    } else {
        tassert(auth_user_request->scheme_data == nullptr);
    }
    safe_free(auth_user_request->message);
    memPoolFree(auth_user_request_pool, auth_user_request);
}

static void
authenticateFreeProxyAuthUser(auth_user_t *u)
{
    debug(29, 5) ("authenticateFreeProxyAuthUser: Freeing auth_user '%p' with refcount '%ld'.\n",
                  static_cast<void *>(u), static_cast<long>(u->references));
    tassert_or_return(u->references == 0);
    if (u->usernamehash) {
        tassert(u->usernamehash->auth_user == u);
        hash_remove_link(proxy_auth_username_cache, &u->usernamehash->hash);
        memFree(u->usernamehash, MEM_AUTH_USER_HASH_POINTER);
        u->usernamehash = nullptr;
    }
    /* Request states still listed hold no reference of their own now. */
    while (dlink_node *link = u->requests.head) {
        auto *r = static_cast<auth_user_request_t *>(link->data);
        dlinkDelete(link, &u->requests);
        dlinkNodeDelete(link);
        r->auth_user = nullptr;
        if (r->scheme_data) {
            authscheme_entry_t *row = authUserScheme(u);
            if (row && row->requestFree)
                row->requestFree(r);
        }
        r->references = 0;
        authenticateAuthUserRequestFree(r);
    }
    aclCacheMatchFlush(&u->proxy_match_cache);
    authenticateAuthUserClearIp(u);
    authscheme_entry_t *row = authUserScheme(u);
    if (u->scheme_data && row && row->FreeUser)
        row->FreeUser(u);
    u->auth_type = AUTH_UNKNOWN;
    memFree(u, MEM_AUTH_USER_T);
}

/* Reference counting */

void
authenticateAuthUserLock(auth_user_t *auth_user)
{
    tassert_or_return(auth_user);
    auth_user->references++;
    debug(29, 9) ("authenticateAuthUserLock: user %p\n", static_cast<void *>(auth_user));
}

void
authenticateAuthUserUnlock(auth_user_t *auth_user)
{
    tassert_or_return(auth_user);
    if (auth_user->references <= 0)
        fatalf("Attempt to lower Auth User %p refcount below 0!\n", static_cast<void *>(auth_user));
    auth_user->references--;
    debug(29, 9) ("authenticateAuthUserUnlock: user %p\n", static_cast<void *>(auth_user));
    if (auth_user->references == 0)
        authenticateFreeProxyAuthUser(auth_user);
}

int
authenticateAuthUserInuse(const auth_user_t *auth_user)
{
    tassert_or_return_val(auth_user, 0);
    return auth_user->references;
}

void
authenticateAuthUserRequestLock(auth_user_request_t *auth_user_request)
{
    tassert_or_return(auth_user_request);
    auth_user_request->references++;
    debug(29, 9) ("authenticateAuthUserRequestLock: request state %p\n", static_cast<void *>(auth_user_request));
}

void
authenticateAuthUserRequestUnlock(auth_user_request_t *auth_user_request)
{
    tassert_or_return(auth_user_request);
    /* A count already at 0 means someone unlocked twice: the state was
     * freed (or is owned elsewhere), and freeing it again would corrupt
     * its pool.  Report the broken invariant and leave the state alone. */
    if (auth_user_request->references <= 0) {
        debug(29, 1) ("Attempt to lower Auth User request %p refcount below 0!\n", static_cast<void *>(auth_user_request));
        return;
    }
    auth_user_request->references--;
    debug(29, 9) ("authenticateAuthUserRequestUnlock: request state %p\n", static_cast<void *>(auth_user_request));
    if (auth_user_request->references == 0)
        authenticateAuthUserRequestFree(auth_user_request);
}

void
authenticateAuthUserMerge(auth_user_t *from, auth_user_t *to)
{
    tassert_or_return(from && to && from != to);
    debug(29, 5) ("authenticateAuthUserMerge: user %p into %p\n", static_cast<void *>(from), static_cast<void *>(to));
    while (dlink_node *link = from->requests.head) {
        auto *r = static_cast<auth_user_request_t *>(link->data);
        dlinkDelete(link, &from->requests);
        dlinkAddTail(r, link, &to->requests);
        r->auth_user = to;
    }
    to->references += from->references;
    from->references = 0;
    authenticateFreeProxyAuthUser(from);
}

/* Username cache */

void
authenticateUserNameCacheAdd(auth_user_t *auth_user)
{
    tassert_or_return(auth_user && proxy_auth_username_cache);
    char *name = authenticateUserUsername(auth_user);
    tassert_or_return(name);
    memDataInit(MEM_AUTH_USER_HASH_POINTER, "auth_user_hash_pointer", sizeof(auth_user_hash_pointer), 0);
    auto *node = memAllocate<auth_user_hash_pointer>(MEM_AUTH_USER_HASH_POINTER);
    node->hash.key = name;
    node->auth_user = auth_user;
    hash_join(proxy_auth_username_cache, &node->hash);
    auth_user->usernamehash = node;
    authenticateAuthUserLock(auth_user);
}

/* Client addresses */

static void
authUserIpFree(auth_user_t *u, auth_user_ip_t *ip)
{
    dlinkDelete(&ip->node, &u->ip_list);
    cbdataFree(ip);
    tassert(u->ipcount > 0);
    if (u->ipcount > 0)
        u->ipcount--;
}

void
authenticateAuthUserRequestSetIp(auth_user_request_t *auth_user_request, struct in_addr ipaddr)
{
    CBDATA_INIT_TYPE(auth_user_ip_t);
    if (auth_user_request == nullptr || auth_user_request->auth_user == nullptr)
        return;
    auth_user_t *u = auth_user_request->auth_user;
    bool found = false;
    dlink_node *link = u->ip_list.head;
    while (link) {
        auto *ip = static_cast<auth_user_ip_t *>(link->data);
        link = link->next;
        if (ip->ipaddr.s_addr == ipaddr.s_addr) {
            ip->ip_expiretime = tenvo_curtime;
            found = true;
        } else if (ip->ip_expiretime + Config.authenticate_ip_ttl < tenvo_curtime) {
            authUserIpFree(u, ip);
        }
    }
    if (found)
        return;
    auth_user_ip_t *ip = cbdataAlloc(auth_user_ip_t);
    memset(static_cast<void *>(ip), 0, sizeof(*ip));
    ip->ipaddr = ipaddr;
    ip->ip_expiretime = tenvo_curtime;
    dlinkAddTail(ip, &ip->node, &u->ip_list);
    u->ipcount++;
    const char *name = authenticateUserUsername(u);
    debug(29, 2) ("authenticateAuthUserRequestSetIp: user '%s' has been seen at a new IP address (%s)\n",
                  name ? name : "", inet_ntoa(ipaddr));
}

void
authenticateAuthUserRequestRemoveIp(auth_user_request_t *auth_user_request, struct in_addr ipaddr)
{
    if (auth_user_request == nullptr || auth_user_request->auth_user == nullptr)
        return;
    auth_user_t *u = auth_user_request->auth_user;
    for (dlink_node *link = u->ip_list.head; link; link = link->next) {
        auto *ip = static_cast<auth_user_ip_t *>(link->data);
        if (ip->ipaddr.s_addr == ipaddr.s_addr) {
            authUserIpFree(u, ip);
            return;
        }
    }
}

void
authenticateAuthUserClearIp(auth_user_t *auth_user)
{
    if (auth_user == nullptr)
        return;
    while (dlink_node *link = auth_user->ip_list.head)
        authUserIpFree(auth_user, static_cast<auth_user_ip_t *>(link->data));
    tassert(auth_user->ipcount == 0);
}

void
authenticateAuthUserRequestClearIp(auth_user_request_t *auth_user_request)
{
    if (auth_user_request)
        authenticateAuthUserClearIp(auth_user_request->auth_user);
}

int
authenticateAuthUserRequestIPCount(const auth_user_request_t *auth_user_request)
{
    tassert_or_return_val(auth_user_request && auth_user_request->auth_user, 0);
    return auth_user_request->auth_user->ipcount;
}

/* Questions to the scheme */

char *
authenticateUserUsername(const auth_user_t *auth_user)
{
    const authscheme_entry_t *row = authUserScheme(auth_user);
    if (row == nullptr || row->authUserUsername == nullptr)
        return nullptr;
    return row->authUserUsername(auth_user);
}

char *
authenticateUserRequestUsername(const auth_user_request_t *auth_user_request)
{
    tassert_or_return_val(auth_user_request, nullptr);
    if (auth_user_request->auth_user == nullptr)
        return nullptr;
    return authenticateUserUsername(auth_user_request->auth_user);
}

const char *
authenticateAuthUserRequestMessage(const auth_user_request_t *auth_user_request)
{
    return auth_user_request ? auth_user_request->message : nullptr;
}

int
authenticateValidateUser(auth_user_request_t *auth_user_request)
{
    debug(29, 9) ("authenticateValidateUser: request state %p\n", static_cast<void *>(auth_user_request));
    if (auth_user_request == nullptr) {
        debug(29, 4) ("authenticateValidateUser: no request state\n");
        return 0;
    }
    const auth_user_t *u = auth_user_request->auth_user;
    if (u == nullptr) {
        debug(29, 4) ("authenticateValidateUser: the request state has no user\n");
        return 0;
    }
    if (u->auth_type == AUTH_UNKNOWN) {
        debug(29, 4) ("authenticateValidateUser: user %p is of no known kind\n", static_cast<const void *>(u));
        return 0;
    }
    if (u->auth_type == AUTH_BROKEN) {
        debug(29, 4) ("authenticateValidateUser: user %p has unusable credentials\n", static_cast<const void *>(u));
        return 0;
    }
    if (u->scheme_data == nullptr) {
        debug(29, 4) ("authenticateValidateUser: user %p has no scheme data\n", static_cast<const void *>(u));
        return 0;
    }
    debug(29, 9) ("authenticateValidateUser: request state %p is valid\n", static_cast<void *>(auth_user_request));
    return 1;
}

int
authenticateUserAuthenticated(auth_user_request_t *auth_user_request)
{
    if (!authenticateValidateUser(auth_user_request))
        return 0;
    if (auth_user_request->lastReply == AUTH_AUTHENTICATED)
        return 1;
    const authscheme_entry_t *row = authUserScheme(auth_user_request->auth_user);
    if (row && row->authenticated)
        return row->authenticated(auth_user_request);
    return 0;
}

void
authenticateAuthenticateUser(auth_user_request_t *auth_user_request, request_t *request, ConnStateData *conn,
                             HttpHeaderId headertype)
{
    tassert_or_return(auth_user_request);
    const authscheme_entry_t *row = authUserScheme(auth_user_request->auth_user);
    if (row && row->authAuthenticate)
        row->authAuthenticate(auth_user_request, request, conn, headertype);
}

int
authenticateDirection(auth_user_request_t *auth_user_request)
{
    if (auth_user_request == nullptr)
        return -2;
    if (authenticateUserAuthenticated(auth_user_request))
        return 0;
    const authscheme_entry_t *row = authUserScheme(auth_user_request->auth_user);
    if (row && row->getdirection)
        return row->getdirection(auth_user_request);
    return -2;
}

void
authenticateStart(auth_user_request_t *auth_user_request, RH *handler, void *data)
{
    tassert_or_return(auth_user_request && handler);
    debug(29, 9) ("authenticateStart: request state %p\n", static_cast<void *>(auth_user_request));
    const authscheme_entry_t *row = authUserScheme(auth_user_request->auth_user);
    if (row && row->authStart)
        row->authStart(auth_user_request, handler, data);
    else
        handler(data, nullptr);
}

void
authenticateDecodeAuth(const char *proxy_auth, auth_user_request_t *auth_user_request)
{
    tassert_or_return(proxy_auth && auth_user_request);
    debug(29, 9) ("authenticateDecodeAuth: header of request state %p\n", static_cast<void *>(auth_user_request));
    int id = authenticateAuthSchemeId(proxy_auth);
    if (!authenticateAuthSchemeConfigured(proxy_auth) || id < 0) {
        debug(29, 1) ("authenticateDecodeAuth: the credentials name no running scheme\n");
        return;
    }
    authscheme_entry_t *row = &authscheme_list[id];
    if (row->decodeauth)
        row->decodeauth(auth_user_request, proxy_auth);
    if (auth_user_request->auth_user == nullptr) {
        debug(29, 1) ("authenticateDecodeAuth: the credentials header is invalid\n");
        return;
    }
    auth_user_request->auth_user->auth_module = id + 1;
}

auth_user_request_t *
authenticateGetAuthUser(const char *proxy_auth)
{
    auth_user_request_t *r = authenticateAuthUserRequestNew();
    authenticateAuthUserRequestLock(r);
    if (proxy_auth)
        authenticateDecodeAuth(proxy_auth, r);
    return r;
}

void
authenticateOnCloseConnection(ConnStateData *conn)
{
    tassert_or_return(conn);
    if (conn->auth_user_request == nullptr)
        return;
    const authscheme_entry_t *row = authUserScheme(conn->auth_user_request->auth_user);
    tassert_or_return(row);
    if (row->oncloseconnection)
        row->oncloseconnection(conn);
}

/* Authentication */

static auth_user_request_t *
authTryGetUser(auth_user_request_t **slot, ConnStateData *conn, request_t *request)
{
    if (slot && *slot)
        return *slot;
    if (request && request->auth_user_request)
        return request->auth_user_request;
    if (conn)
        return conn->auth_user_request;
    return nullptr;
}

/* The slot's reference goes and the slot is cleared. */
static void
authDropSlot(auth_user_request_t **slot)
{
    if (*slot) {
        authenticateAuthUserRequestUnlock(*slot);
        *slot = nullptr;
    }
}

/* The request keeps the state (for its log line and error page). */
static void
authRequestKeeps(request_t *request, auth_user_request_t *r)
{
    if (request && request->auth_user_request == nullptr) {
        request->auth_user_request = r;
        authenticateAuthUserRequestLock(r);
    }
}

static const char *
authSchemeWordOf(const char *header, char *buf, size_t size)
{
    size_t n = 0;
    while (header[n] && !isspace(static_cast<unsigned char>(header[n])) && n + 1 < size)
        n++;
    memcpy(buf, header, n);
    buf[n] = '\0';
    return buf;
}

auth_acl_t
authenticateAuthenticate(auth_user_request_t **slot, HttpHeaderId headertype, request_t *request,
                         ConnStateData *conn, struct in_addr src_addr)
{
    tassert_or_return_val(headertype != 0 && slot && request, AUTH_ACL_CHALLENGE);
    const char *proxy_auth = httpHeaderGetStr(&request->header, headertype);

    if ((proxy_auth == nullptr && !authenticateUserAuthenticated(authTryGetUser(slot, conn, request))) ||
        (conn && conn->auth_type == AUTH_BROKEN)) {
        if (conn) {
            conn->auth_type = AUTH_UNKNOWN;
            if (conn->auth_user_request) {
                authenticateAuthUserRequestUnlock(conn->auth_user_request);
                conn->auth_user_request = nullptr;
            }
        }
        debug(29, 4) ("authenticateAuthenticate: broken auth or no proxy_auth header. Requesting auth header.\n");
        authDropSlot(slot);
        return AUTH_ACL_CHALLENGE;
    }

    if (*slot == nullptr) {
        if (proxy_auth && request->auth_user_request == nullptr && conn && conn->auth_user_request) {
            const auth_user_t *cu = conn->auth_user_request->auth_user;
            int id = authenticateAuthSchemeId(proxy_auth);
            if (cu == nullptr || cu->auth_module != id + 1) {
                char word[64];
                const authscheme_entry_t *old = authUserScheme(cu);
                debug(29, 1) ("authenticateAuthenticate: Unexpected change of authentication scheme from '%s' to '%s' (client %s)\n",
                              old ? old->typestr : "", authSchemeWordOf(proxy_auth, word, sizeof(word)),
                              inet_ntoa(src_addr));
                authenticateAuthUserRequestUnlock(conn->auth_user_request);
                conn->auth_user_request = nullptr;
                conn->auth_type = AUTH_UNKNOWN;
            }
        }
        if (request->auth_user_request) {
            *slot = request->auth_user_request;
            authenticateAuthUserRequestLock(*slot);
        } else if (conn && conn->auth_type != AUTH_UNKNOWN) {
            if (conn->auth_user_request == nullptr) {
                debug(29, 4) ("authenticateAuthenticate: the connection's authentication failed\n");
                authDropSlot(slot);
                return AUTH_ACL_CHALLENGE;
            }
            *slot = conn->auth_user_request;
            authenticateAuthUserRequestLock(*slot);
        } else {
            *slot = authenticateGetAuthUser(proxy_auth);
            if (!authenticateValidateUser(*slot)) {
                if (authenticateUserRequestUsername(*slot))
                    authRequestKeeps(request, *slot);
                authDropSlot(slot);
                return AUTH_ACL_CHALLENGE;
            }
        }
    }

    if (!authenticateUserAuthenticated(*slot)) {
        authenticateAuthenticateUser(*slot, request, conn, headertype);
        switch (authenticateDirection(*slot)) {
        case -1:
            return AUTH_ACL_HELPER;
        case -2:
            authDropSlot(slot);
            return AUTH_ACL_CHALLENGE;
        case 1:
            authRequestKeeps(request, *slot);
            authDropSlot(slot);
            return AUTH_ACL_CHALLENGE;
        default:
            break;
        }
        if (!authenticateUserAuthenticated(*slot)) {
            if (authenticateUserRequestUsername(*slot))
                authRequestKeeps(request, *slot);
            authDropSlot(slot);
            return AUTH_ACL_CHALLENGE;
        }
    }

    if (request->auth_user_request == nullptr) {
        authRequestKeeps(request, *slot);
        authenticateAuthUserRequestSetIp(*slot, src_addr);
    }
    authDropSlot(slot);
    return AUTH_AUTHENTICATED;
}

auth_acl_t
authenticateTryToAuthenticateAndSetAuthUser(auth_user_request_t **slot, HttpHeaderId headertype,
                                            request_t *request, ConnStateData *conn, struct in_addr src_addr)
{
    tassert_or_return_val(slot, AUTH_ACL_CHALLENGE);
    auth_user_request_t *found = authTryGetUser(slot, conn, request);
    if (found && found->lastReply != 0 && found->lastReply != AUTH_ACL_HELPER) {
        auth_acl_t reply = found->lastReply;
        if (*slot == nullptr) {
            *slot = found;
            authenticateAuthUserRequestLock(found);
        }
        if (request && request->auth_user_request == nullptr && reply == AUTH_AUTHENTICATED) {
            request->auth_user_request = found;
            authenticateAuthUserRequestLock(found);
        }
        return reply;
    }
    auth_acl_t result = authenticateAuthenticate(slot, headertype, request, conn, src_addr);
    found = authTryGetUser(slot, conn, request);
    if (found && result != 0 && result != AUTH_ACL_HELPER)
        found->lastReply = result;
    return result;
}

/* Challenge headers */

void
authenticateFixHeader(HttpReply *rep, auth_user_request_t *auth_user_request, request_t *request, int accelerated,
                      int internal)
{
    tassert_or_return(rep);
    const int status = rep->sline.status;
    HttpHeaderId type = status == 407 ? HDR_PROXY_AUTHENTICATE
                        : status == 401 ? HDR_WWW_AUTHENTICATE
                                                                      : static_cast<HttpHeaderId>(0);
    debug(29, 9) ("authenticateFixHeader: headertype:%d authuser:%p\n", static_cast<int>(type),
                  static_cast<void *>(auth_user_request));
    const authscheme_entry_t *own = auth_user_request ? authUserScheme(auth_user_request->auth_user) : nullptr;
    if (type != 0 && internal) {
        if (own && authenticateDirection(auth_user_request) == 1) {
            if (own->authFixHeader)
                own->authFixHeader(auth_user_request, rep, type, request);
        } else {
            for (int i = 0; i < Config.auth_param.n_configured; i++) {
                const authScheme *s = &Config.auth_param.schemes[i];
                const authscheme_entry_t *row = authSchemeRow(s->id);
                if (row == nullptr)
                    continue;
                if (row->Active && row->Active()) {
                    if (row->authFixHeader)
                        row->authFixHeader(own == row ? auth_user_request : nullptr, rep, type, request);
                } else {
                    debug(29, 4) ("authenticateFixHeader: Configured scheme %s not Active\n", s->typestr);
                }
            }
        }
    }
    if (own && own->AddHeader)
        own->AddHeader(auth_user_request, rep, accelerated);
    if (auth_user_request && auth_user_request->lastReply != AUTH_AUTHENTICATED)
        auth_user_request->lastReply = static_cast<auth_acl_t>(0);
}

void
authenticateAddTrailer(HttpReply *rep, auth_user_request_t *auth_user_request, request_t *, int accelerated)
{
    if (auth_user_request == nullptr)
        return;
    const authscheme_entry_t *row = authUserScheme(auth_user_request->auth_user);
    if (row && row->AddTrailer)
        row->AddTrailer(auth_user_request, rep, accelerated);
}

/* The "auth_param" directive */

void
allocate_new_authScheme(auth_param_list_t *config)
{
    if (config->schemes == nullptr) {
        config->n_allocated = 4;
        config->schemes = static_cast<authScheme *>(xcalloc(config->n_allocated, sizeof(authScheme)));
    }
    if (config->n_allocated == config->n_configured) {
        config->n_allocated <<= 1;
        auto *grown = static_cast<authScheme *>(xcalloc(config->n_allocated, sizeof(authScheme)));
        memcpy(grown, config->schemes, config->n_configured * sizeof(authScheme));
        xfree(config->schemes);
        config->schemes = grown;
    }
}

void
parse_authparam(auth_param_list_t *config)
{
    char *type_str = strtok(nullptr, w_space);
    if (type_str == nullptr)
        self_destruct();
    char *param_str = strtok(nullptr, w_space);
    if (param_str == nullptr)
        self_destruct();
    int id = authenticateAuthSchemeId(type_str);
    if (id < 0) {
        debug(3, 0) ("Parsing Config File: Unknown authentication scheme '%s'.\n", type_str);
        return;
    }
    authScheme *scheme = nullptr;
    for (int i = 0; i < config->n_configured; i++)
        if (config->schemes[i].id == id)
            scheme = &config->schemes[i];
    if (scheme == nullptr) {
        allocate_new_authScheme(config);
        scheme = &config->schemes[config->n_configured++];
        memset(static_cast<void *>(scheme), 0, sizeof(*scheme));
        scheme->typestr = authscheme_list[id].typestr;
        scheme->id = id;
    }
    if (authscheme_list[id].parse)
        authscheme_list[id].parse(scheme, config->n_configured, param_str);
    else
        debug(3, 0) ("Parsing Config File: Unknown authentication scheme '%s'.\n", type_str);
}

void
dump_authparam(StoreEntry *entry, const char *name, const auth_param_list_t &config)
{
    for (int i = 0; i < config.n_configured; i++) {
        authScheme *s = &config.schemes[i];
        const authscheme_entry_t *row = authSchemeRow(s->id);
        if (row && row->dump)
            row->dump(entry, name, s);
    }
}

void
free_authparam(auth_param_list_t *config)
{
    /* Settings live through a reread: a scheme named again parses into
     * its existing record, one no longer named keeps running. */
    if (reconfiguring)
        return;
    for (int i = 0; i < config->n_configured; i++) {
        authScheme *s = &config->schemes[i];
        const authscheme_entry_t *row = authSchemeRow(s->id);
        if (row && row->freeconfig)
            row->freeconfig(s);
        else
            s->scheme_data = nullptr;
    }
    safe_free(config->schemes);
    config->n_allocated = 0;
    config->n_configured = 0;
}

