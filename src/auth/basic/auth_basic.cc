/*
 * The Basic scheme.  A user's credentials are checked by a helper; while a
 * check runs, later requests of the same user wait on the user instead of
 * sending the same line again.  No line written here holds a password, the
 * decoded credentials or a helper request line.
 */
#include "auth/basic/auth_basic.h"

#include <cctype>
#include <cstring>
#include <string>
#include <strings.h>

#include "HttpReply.h"
#include "MemPool.h"
#include "cache_cf.h"
#include "cache_manager.h"
#include "cbdata.h"
#include "comm.h"
#include "current_time.h"
#include "debug.h"
#include "globals.h"
#include "helper.h"
#include "ipc.h"
#include "list.h"
#include "rfc1738.h"
#include "store_report.h"
#include "tools.h"
#include "util.h"
#include "uudecode.h"

auth_basic_config *basicConfig = nullptr;
helper *basicauthenticators = nullptr;

static MemPool *basic_data_pool = nullptr;
static int authbasic_initialised = 0;

CBDATA_TYPE(authenticateStateData);

/* The longest escaped user name or password a helper line carries. */
static const size_t BASIC_FIELD_MAX = 1023;

static basic_data *
basicDataOf(const auth_user_t *u)
{
    return u ? static_cast<basic_data *>(u->scheme_data) : nullptr;
}

static basic_data *
authBasicDataNew(void)
{
    if (basic_data_pool == nullptr)
        basic_data_pool = memPoolCreate("Basic Scheme User Data", sizeof(basic_data));
    auto *d = static_cast<basic_data *>(memPoolAlloc(basic_data_pool));
    memset(static_cast<void *>(d), 0, sizeof(*d));
    return d;
}

/* Settings */

static void
authBasicParse(authScheme *scheme, int, char *param_str)
{
    if (scheme->scheme_data == nullptr) {
        tassert(basicConfig == nullptr);
        auto *c = static_cast<auth_basic_config *>(xcalloc(1, sizeof(auth_basic_config)));
        c->children = 5;
        c->concurrency = 0;
        c->realm = xstrdup("Tenvo proxy-caching web server");
        c->credentialsttl = 2 * 60 * 60;
        scheme->scheme_data = c;
        basicConfig = c;
    }
    auto *c = static_cast<auth_basic_config *>(scheme->scheme_data);
    if (strcasecmp(param_str, "program") == 0) {
        wordlistDestroy(&c->program);
        parse_wordlist(&c->program);
    } else if (strcasecmp(param_str, "children") == 0) {
        parse_int(&c->children);
    } else if (strcasecmp(param_str, "concurrency") == 0) {
        parse_int(&c->concurrency);
    } else if (strcasecmp(param_str, "realm") == 0) {
        parse_eol(&c->realm);
    } else if (strcasecmp(param_str, "credentialsttl") == 0) {
        parse_time_t(&c->credentialsttl);
    } else if (strcasecmp(param_str, "casesensitive") == 0) {
        parse_onoff(&c->casesensitive);
    } else if (strcasecmp(param_str, "blankpassword") == 0) {
        parse_onoff(&c->blankpassword);
    } else {
        debug(29, 0) ("unrecognised basic auth scheme parameter '%s'\n", param_str);
    }
}

static void
authBasicCfgDump(StoreEntry *entry, const char *name, authScheme *scheme)
{
    const auto *c = static_cast<const auth_basic_config *>(scheme->scheme_data);
    if (c == nullptr)
        return;
    /* The program line names its parameter, and is left out while there
     * is no program, so that the dump reads back as the same settings. */
    if (c->program) {
        storeAppendPrintf(entry, "%s %s program", name, "basic");
        for (const wordlist *w = c->program; w; w = w->next)
            storeAppendPrintf(entry, " %s", w->key);
        storeAppendPrintf(entry, "\n");
    }
    storeAppendPrintf(entry, "%s %s realm %s\n", name, "basic", c->realm ? c->realm : "");
    storeAppendPrintf(entry, "%s %s children %d\n", name, "basic", c->children);
    storeAppendPrintf(entry, "%s %s concurrency %d\n", name, "basic", c->concurrency);
    storeAppendPrintf(entry, "%s %s credentialsttl %d seconds\n", name, "basic", static_cast<int>(c->credentialsttl));
    storeAppendPrintf(entry, "%s %s casesensitive %s\n", name, "basic", c->casesensitive ? "on" : "off");
    storeAppendPrintf(entry, "%s %s blankpassword %s\n", name, "basic", c->blankpassword ? "on" : "off");
}

static void
authBasicCheckConfig(authScheme *scheme)
{
    const auto *c = static_cast<const auth_basic_config *>(scheme->scheme_data);
    if (c && c->program)
        requirePathnameExists("auth_param basic program", c->program->key);
}

static int
authBasicConfigured(void)
{
    if (basicConfig && basicConfig->program && basicConfig->children != 0 && basicConfig->realm) {
        debug(29, 9) ("authBasicConfigured: returning configured\n");
        return 1;
    }
    debug(29, 9) ("authBasicConfigured: returning unconfigured\n");
    return 0;
}

static void
authBasicFreeConfig(authScheme *scheme)
{
    if (basicConfig == nullptr)
        return;
    tassert_or_return(basicConfig == scheme->scheme_data);
    wordlistDestroy(&basicConfig->program);
    safe_free(basicConfig->realm);
    xfree(basicConfig);
    basicConfig = nullptr;
    scheme->scheme_data = nullptr;
}

/* Users */

static int
authenticateBasicActive(void)
{
    return authbasic_initialised == 1;
}

static char *
authenticateBasicUsername(const auth_user_t *auth_user)
{
    const basic_data *d = basicDataOf(auth_user);
    return d ? d->username : nullptr;
}

static void
authenticateBasicFreeUser(auth_user_t *auth_user)
{
    basic_data *d = basicDataOf(auth_user);
    debug(29, 5) ("authenticateBasicFreeUser: Clearing Basic scheme data\n");
    if (d == nullptr)
        return;
    safe_free(d->username);
    safe_free(d->passwd);
    memPoolFree(basic_data_pool, d);
    auth_user->scheme_data = nullptr;
}

/*
 * Each request state keeps the password its request presented (its scheme
 * data).  The user record holds one password, the last one presented, and
 * its check; a request whose password is no longer that one is answered
 * by nothing about it, so it is challenged rather than admitted by the
 * check of another request's password.
 */
static const char *
authBasicPresented(const auth_user_request_t *auth_user_request)
{
    return static_cast<const char *>(auth_user_request->scheme_data);
}

static int
authBasicPresentedIsStored(const auth_user_request_t *auth_user_request, const basic_data *d)
{
    const char *presented = authBasicPresented(auth_user_request);
    return presented && d->passwd && strcmp(presented, d->passwd) == 0;
}

static void
authenticateBasicRequestFree(auth_user_request_t *auth_user_request)
{
    char *presented = static_cast<char *>(auth_user_request->scheme_data);
    safe_free(presented);
    auth_user_request->scheme_data = nullptr;
}

/* A credential is fresh while the helper's OK is younger than the TTL. */
static int
authenticateBasicFresh(const basic_data *d)
{
    return d->flags.credentials_state == CREDENTIALS_OK &&
           d->credentials_checkedtime + basicConfig->credentialsttl > tenvo_curtime;
}

static int
authenticateBasicAuthenticated(auth_user_request_t *auth_user_request)
{
    const basic_data *d = basicDataOf(auth_user_request->auth_user);
    if (d && basicConfig && authenticateBasicFresh(d) && authBasicPresentedIsStored(auth_user_request, d))
        return 1;
    debug(29, 4) ("User not authenticated or credentials need rechecking.\n");
    return 0;
}

static void
authenticateBasicAuthenticateUser(auth_user_request_t *auth_user_request, request_t *, ConnStateData *, HttpHeaderId)
{
    tassert_or_return(auth_user_request->auth_user && auth_user_request->auth_user->scheme_data);
    auth_user_t *u = auth_user_request->auth_user;
    const basic_data *d = basicDataOf(u);
    if (d->flags.credentials_state != CREDENTIALS_OK || basicConfig == nullptr)
        return;
    if (authenticateBasicFresh(d))
        u->expiretime = tenvo_curtime;
    else
        debug(29, 4) ("authBasicAuthenticate: credentials expired - rechecking\n");
}

static int
authenticateBasicDirection(auth_user_request_t *auth_user_request)
{
    const basic_data *d = basicDataOf(auth_user_request->auth_user);
    if (d == nullptr)
        return -2;
    /* nothing to do for a password replaced since: a challenge follows */
    if (!authBasicPresentedIsStored(auth_user_request, d))
        return 0;
    switch (d->flags.credentials_state) {
    case CREDENTIALS_UNCHECKED:
    case CREDENTIALS_PENDING:
        return -1;
    case CREDENTIALS_OK:
        return (basicConfig && authenticateBasicFresh(d)) ? 0 : -1;
    case CREDENTIALS_FAILED:
    default:
        return 0;
    }
}

static void
authenticateBasicFixErrorHeader(auth_user_request_t *, HttpReply *rep, HttpHeaderId type, request_t *)
{
    if (basicConfig == nullptr || basicConfig->program == nullptr)
        return;
    debug(29, 9) ("authenticateFixErrorHeader: Sending type:%d header: 'Basic realm=\"%s\"'\n", static_cast<int>(type),
                  basicConfig->realm);
    httpHeaderPutStrf(&rep->header, type, "Basic realm=\"%s\"", basicConfig->realm);
}

/* A user found again by name: only Basic users, keys compared exactly. */
static auth_user_t *
authBasicAuthUserFindUsername(const char *username)
{
    if (username == nullptr || proxy_auth_username_cache == nullptr)
        return nullptr;
    for (hash_link *h = hash_lookup(proxy_auth_username_cache, username); h; h = h->next) {
        auth_user_t *u = reinterpret_cast<auth_user_hash_pointer *>(h)->auth_user;
        if (u->auth_type == AUTH_BASIC && strcmp(static_cast<const char *>(h->key), username) == 0)
            return u;
    }
    return nullptr;
}

/* The state takes the user: one lock, the state first in the user's list. */
static void
authBasicLinkUser(auth_user_request_t *auth_user_request, auth_user_t *u)
{
    auth_user_request->auth_user = u;
    authenticateAuthUserLock(u);
    dlinkAdd(auth_user_request, dlinkNodeNew(), &u->requests);
}

/* A user made only so that the name can be logged: never cached. */
static void
authBasicBrokenUser(auth_user_request_t *auth_user_request, const char *username, const char *message)
{
    safe_free(auth_user_request->message);
    auth_user_request->message = xstrdup(message);
    auth_user_t *u = authenticateAuthUserNew("basic");
    u->auth_type = AUTH_BROKEN;
    basic_data *d = authBasicDataNew();
    d->username = xstrdup(username);
    u->scheme_data = d;
    authBasicLinkUser(auth_user_request, u);
}

/* How many bytes uudecode makes of this text: the base64 characters after
 * any leading blanks, up to the first other byte ("=" included), with a
 * short last group of one or two characters giving one byte, three two. */
static size_t
authBasicDecodedLength(const char *coded)
{
    while (*coded == ' ' || *coded == '\t')
        coded++;
    size_t n = 0;
    while (isalnum(static_cast<unsigned char>(coded[n])) || coded[n] == '+' || coded[n] == '/')
        n++;
    static const size_t last_group[4] = {0, 1, 1, 2};
    return n / 4 * 3 + last_group[n % 4];
}

static void
authenticateBasicDecodeAuth(auth_user_request_t *auth_user_request, const char *proxy_auth)
{
    if (basicConfig == nullptr)
        return;
    const char *p = proxy_auth;
    while (*p && isgraph(static_cast<unsigned char>(*p)))
        p++;
    while (*p == ' ' || *p == '\t')
        p++;
    const char *end = strchr(p, '\n');
    std::string coded = end ? std::string(p, static_cast<size_t>(end - p)) : std::string(p);
    char *cleartext = uudecode(coded.c_str());
    if (cleartext == nullptr)
        return;
    if (strpbrk(cleartext, "\r\n")) {
        debug(29, 1) ("authenticateBasicDecodeAuth: line breaks in the decoded credentials, refused\n");
        xfree(cleartext);
        return;
    }
    /* A NUL byte would end the password early: the helper would check
     * only what comes before it, and admit a password never presented
     * whole. */
    if (strlen(cleartext) != authBasicDecodedLength(coded.c_str())) {
        debug(29, 1) ("authenticateBasicDecodeAuth: a NUL byte in the decoded credentials, refused\n");
        xfree(cleartext);
        return;
    }
    char *colon = strchr(cleartext, ':');
    if (colon == nullptr) {
        debug(29, 4) ("authenticateBasicDecodeAuth: the credentials hold no password\n");
        authBasicBrokenUser(auth_user_request, cleartext,
                            "no password was present in the HTTP [proxy-]authorization header. This is most likely a browser bug");
        xfree(cleartext);
        return;
    }
    *colon = '\0';
    const char *password = colon + 1;
    if (*password == '\0' && !basicConfig->blankpassword) {
        debug(29, 4) ("authenticateBasicDecodeAuth: empty password of user '%s' refused\n", cleartext);
        authBasicBrokenUser(auth_user_request, cleartext,
                            "Request denied because you provided an empty password. Users MUST have a password.");
        xfree(cleartext);
        return;
    }
    if (!basicConfig->casesensitive)
        for (char *c = cleartext; *c; c++)
            *c = static_cast<char>(tolower(static_cast<unsigned char>(*c)));
    /* The helper line has room for 1023 escaped characters of each; a
     * longer name or password is refused rather than cut, since a cut
     * password would be checked as another one. */
    if (strlen(rfc1738_escape(cleartext)) > BASIC_FIELD_MAX || strlen(rfc1738_escape(password)) > BASIC_FIELD_MAX) {
        debug(29, 1) ("authenticateBasicDecodeAuth: credentials too long for the helper, refused\n");
        xfree(cleartext);
        return;
    }
    auth_user_t *u = authBasicAuthUserFindUsername(cleartext);
    if (u) {
        basic_data *d = basicDataOf(u);
        if (strcmp(d->passwd ? d->passwd : "", password) != 0) {
            debug(29, 4) ("authenticateBasicDecodeAuth: another password than the stored one: to be checked\n");
            xfree(d->passwd);
            d->passwd = xstrdup(password);
            d->flags.credentials_state = CREDENTIALS_UNCHECKED;
        }
        if (d->flags.credentials_state == CREDENTIALS_FAILED) {
            debug(29, 4) ("authenticateBasicDecodeAuth: the last check refused this user: to be checked again\n");
            d->flags.credentials_state = CREDENTIALS_UNCHECKED;
        }
    } else {
        u = authenticateAuthUserNew("basic");
        u->auth_type = AUTH_BASIC;
        u->expiretime = tenvo_curtime;
        basic_data *d = authBasicDataNew();
        d->username = xstrdup(cleartext);
        d->passwd = xstrdup(password);
        d->flags.credentials_state = CREDENTIALS_UNCHECKED;
        u->scheme_data = d;
        authenticateUserNameCacheAdd(u);
    }
    authBasicLinkUser(auth_user_request, u);
    safe_free(auth_user_request->scheme_data);
    auth_user_request->scheme_data = xstrdup(password);
    xfree(cleartext);   /* password points into it */
}

/* Helper checks */

static void
authenticateStateFree(authenticateStateData *r)
{
    safe_free(r->passwd);
    cbdataFree(r);
}

static void
authenticateBasicHandleReply(void *data, char *reply)
{
    authenticateStateData *r = cbdataCast(authenticateStateData, data);
    debug(29, 9) ("authenticateBasicHandleReply: {%s}\n", reply ? reply : "<NULL>");
    char *message = nullptr;
    if (reply) {
        char *space = strchr(reply, ' ');
        if (space) {
            *space = '\0';
            message = space + 1;
        }
        if (*reply == '\0')
            reply = nullptr;
    }
    auth_user_request_t *aur = r->auth_user_request;
    tassert(aur && aur->auth_user && aur->auth_user->auth_type == AUTH_BASIC);
    basic_data *d = aur ? basicDataOf(aur->auth_user) : nullptr;
    if (d) {
        /* A request with another password may have replaced the stored
         * one while this check ran: the answer is about the password it
         * sent, so it decides nothing about the one stored now, whose
         * own check comes next. */
        if (strcmp(d->passwd ? d->passwd : "", r->passwd ? r->passwd : "") != 0) {
            debug(29, 4) ("authenticateBasicHandleReply: password changed during the check, answer not applied\n");
        } else {
            if (reply && strncasecmp(reply, "OK", 2) == 0) {
                d->flags.credentials_state = CREDENTIALS_OK;
            } else {
                d->flags.credentials_state = CREDENTIALS_FAILED;
                safe_free(aur->message);
                if (message && *message)
                    aur->message = xstrdup(message);
            }
            d->credentials_checkedtime = tenvo_curtime;
        }
    }
    if (cbdataValid(r->data))
        r->handler(r->data, nullptr);
    cbdataUnlock(r->data);
    /* The queue is taken whole first: a waiter whose check must run again
     * queues itself anew, and must wait for that check, not be woken here
     * over and over. */
    auth_basic_queue_node *waiting = d ? d->auth_queue : nullptr;
    if (d)
        d->auth_queue = nullptr;
    while (waiting) {
        auth_basic_queue_node *q = waiting;
        waiting = q->next;
        if (cbdataValid(q->data))
            q->handler(q->data, nullptr);
        cbdataUnlock(q->data);
        xfree(q);
    }
    r->auth_user_request = nullptr;
    if (aur)
        authenticateAuthUserRequestUnlock(aur);
    authenticateStateFree(r);
}

static void
authenticateBasicStart(auth_user_request_t *auth_user_request, RH *handler, void *data)
{
    tassert_or_return(auth_user_request && handler);
    auth_user_t *u = auth_user_request->auth_user;
    tassert_or_return(u && u->auth_type == AUTH_BASIC && u->scheme_data);
    basic_data *d = basicDataOf(u);
    debug(29, 9) ("authenticateBasicStart: user '%s'\n", d->username);
    if (basicConfig == nullptr || basicConfig->program == nullptr || basicauthenticators == nullptr) {
        /* Nobody can check: refused, as a helper that failed would. */
        if (d->flags.credentials_state != CREDENTIALS_PENDING) {
            d->flags.credentials_state = CREDENTIALS_FAILED;
            d->credentials_checkedtime = tenvo_curtime;
        }
        handler(data, nullptr);
        return;
    }
    if (d->flags.credentials_state == CREDENTIALS_PENDING) {
        auto *q = static_cast<auth_basic_queue_node *>(xcalloc(1, sizeof(auth_basic_queue_node)));
        q->handler = handler;
        q->data = data;
        cbdataLock(data);
        q->next = d->auth_queue;
        d->auth_queue = q;
        return;
    }
    authenticateStateData *r = cbdataAlloc(authenticateStateData);
    memset(static_cast<void *>(r), 0, sizeof(*r));
    r->handler = handler;
    r->data = data;
    cbdataLock(data);
    r->auth_user_request = auth_user_request;
    authenticateAuthUserRequestLock(auth_user_request);
    r->passwd = xstrdup(d->passwd ? d->passwd : "");
    d->flags.credentials_state = CREDENTIALS_PENDING;
    /* Each field fits in 1023 escaped characters (decoding refused longer). */
    std::string line = rfc1738_escape(d->username);
    line += ' ';
    line += rfc1738_escape(r->passwd);
    line += '\n';
    helperSubmit(basicauthenticators, line.c_str(), authenticateBasicHandleReply, r);
}

/* Life cycle */

static void
authenticateBasicStats(StoreEntry *sentry)
{
    storeAppendPrintf(sentry, "Basic Authenticator Statistics:\n");
    helperStats(sentry, basicauthenticators);
}

static void
authBasicInit(authScheme *)
{
    static int registered = 0;
    if (basicConfig == nullptr || basicConfig->program == nullptr)
        return;
    if (basic_data_pool == nullptr)
        basic_data_pool = memPoolCreate("Basic Scheme User Data", sizeof(basic_data));
    authbasic_initialised = 1;
    if (basicauthenticators == nullptr)
        basicauthenticators = helperCreate("basicauthenticator");
    wordlistDestroy(&basicauthenticators->command);
    basicauthenticators->command = wordlistDup(basicConfig->program);
    basicauthenticators->n_wanted = basicConfig->children;
    basicauthenticators->concurrency = basicConfig->concurrency;
    basicauthenticators->connection_kind = IPC_STREAM;
    /* its lines hold user names and passwords */
    basicauthenticators->hide_request_lines = 1;
    helperOpenServers(basicauthenticators);
    if (!registered) {
        cachemgrRegister("basicauthenticator", "Basic User Authenticator Stats", authenticateBasicStats, 0, 1);
        registered = 1;
    }
    CBDATA_INIT_TYPE(authenticateStateData);
}

static void
authBasicDone(void)
{
    if (basicauthenticators)
        helperShutdown(basicauthenticators);
    authbasic_initialised = 0;
    if (!shutting_down)
        return;
    if (basicauthenticators) {
        /* The process ends without another pass of the loop, so no child
         * would be read to its end: close the read sides now, which gives
         * back the children's records and answers the checks still
         * running as refused (their callers are gone by now). */
        while (basicauthenticators->children.head)
            comm_close(static_cast<helper_server *>(basicauthenticators->children.head->data)->rfd);
        wordlistDestroy(&basicauthenticators->command);
        helperFree(basicauthenticators);
    }
    basicauthenticators = nullptr;
    /* Users still referenced keep their data in the pool until they go. */
    if (basic_data_pool && memPoolInUseCount(basic_data_pool) == 0) {
        memPoolDestroy(basic_data_pool);
        basic_data_pool = nullptr;
    }
    debug(29, 2) ("authBasicDone: Basic authentication Shutdown.\n");
}

void
authSchemeSetup_basic(authscheme_entry_t *authscheme)
{
    tassert(!authbasic_initialised);
    authscheme->Active = authenticateBasicActive;
    authscheme->parse = authBasicParse;
    authscheme->dump = authBasicCfgDump;
    authscheme->init = authBasicInit;
    authscheme->authAuthenticate = authenticateBasicAuthenticateUser;
    authscheme->authenticated = authenticateBasicAuthenticated;
    authscheme->configured = authBasicConfigured;
    authscheme->authFixHeader = authenticateBasicFixErrorHeader;
    authscheme->FreeUser = authenticateBasicFreeUser;
    authscheme->freeconfig = authBasicFreeConfig;
    authscheme->authStart = authenticateBasicStart;
    authscheme->authStats = authenticateBasicStats;
    authscheme->authUserUsername = authenticateBasicUsername;
    authscheme->getdirection = authenticateBasicDirection;
    authscheme->donefunc = authBasicDone;
    authscheme->oncloseconnection = nullptr;
    authscheme->decodeauth = authenticateBasicDecodeAuth;
    authscheme->requestFree = authenticateBasicRequestFree;
    authscheme->checkconfig = authBasicCheckConfig;
}
