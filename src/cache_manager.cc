/*
 * Keeps a table of named report actions and answers cache_object URLs by running one of them into
 * a store entry. Modules add actions with cachemgrRegister, so an action must be registered before
 * a request can find it. cachemgrStart drives a request: the URL becomes a state record,
 * credentials from the request and its headers are merged in, the password is checked, and the
 * action's handler writes the body after the reply headers. The configured password lines, read at
 * each request, decide whether an action is public, protected, hidden or disabled.
 */
#include "cache_manager.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "current_time.h"
#include "debug.h"
#include "globals.h"
#include "HttpHeader.h"
#include "HttpReply.h"
#include "HttpRequest.h"
#include "errorpage.h"
#include "list.h"
#include "store.h"
#include "store_report.h"
#include "util.h"

/* Registered actions in registration order. */
static action_table *ActionTable = nullptr;

// The match is exact and case-sensitive, and a null return means the name is not registered. The
// result points into the live table, so callers must not free it.
action_table *
cachemgrFindAction(const char *action)
{
    for (action_table *a = ActionTable; a; a = a->next)
        if (strcmp(a->action, action) == 0)
            return a;
    return nullptr;
}

action_table *
cachemgrActions(void)
{
    return ActionTable;
}

void
cachemgrRegister(const char *action, const char *desc, OBJH *handler, int pw_req_flag, int atomic)
{
    /* Modules register again on every reconfigure; the first registration stands. */
    if (cachemgrFindAction(action) != nullptr) {
        debug(16, 3) ("cachemgrRegister: Duplicate '%s'\n", action);
        return;
    }
    // The zeroed record already has a null next pointer, which ends the list once it is linked in.
    action_table *a = static_cast<action_table *>(xcalloc(1, sizeof(action_table)));
    a->action = xstrdup(action);
    a->desc = xstrdup(desc);
    a->handler = handler;
    a->flags.pw_req = pw_req_flag ? 1 : 0;
    a->flags.atomic = atomic ? 1 : 0;
    // Appending at the tail keeps registration order, which is also the order the menu prints.
    action_table **tail = &ActionTable;
    while (*tail)
        tail = &(*tail)->next;
    *tail = a;
    debug(16, 3) ("cachemgrRegister: registered %s\n", action);
}

/* The password of the first "cachemgr_passwd" line naming the action or
 * "all", or null when none does. */
static const char *
cachemgrPasswdGet(const char *action)
{
    // Configuration order decides: if a line for "all" comes before one for "info", the "all"
    // password applies to "info" as well.
    for (const cachemgr_passwd_t *p = Config.cachemgr_passwd; p; p = p->next)
        for (const wordlist *w = p->actions; w; w = w->next)
            if (strcmp(w->key, action) == 0 || strcmp(w->key, "all") == 0)
                return p->passwd;
    return nullptr;
}

// Says in one word how an action is guarded. The cases must stay in step with
// cachemgrCheckPassword: "hidden" and "disabled" are the ones where no password can succeed.
const char *
cachemgrActionProtection(const action_table *at)
{
    tassert(at != nullptr);
    const char *pwd = cachemgrPasswdGet(at->action);
    if (pwd == nullptr)
        return at->flags.pw_req ? "hidden" : "public";
    if (strcmp(pwd, "disable") == 0)
        return "disabled";
    if (strcmp(pwd, "none") == 0)
        return "public";
    return "protected";
}

char *
cachemgrStripPassword(const char *url)
{
    const char *host = strstr(url, "://");
    const char *path = host ? strchr(host + 3, '/') : nullptr;
    // The search starts at the path, so an '@' in the host part is not taken for the separator.
    // The first '@' counts, which is also where the scan in cachemgrParseUrl ends the action name.
    const char *at = path ? strchr(path, '@') : nullptr;
    if (at == nullptr)
        return xstrdup(url);
    return xstrndup(url, (size_t)(at - url) + 1);
}

// Accepts null and a partly filled state. The entry is unlocked only if one was set, which pairs
// with the lock taken in cachemgrStart.
void
cachemgrStateFree(cachemgrStateData *mgr)
{
    if (mgr == nullptr)
        return;
    xfree(mgr->action);
    xfree(mgr->user_name);
    if (mgr->passwd) {
        /* the password does not linger in freed memory */
        memset(mgr->passwd, 0, strlen(mgr->passwd));
        xfree(mgr->passwd);
    }
    if (mgr->entry)
        storeUnlockObject(mgr->entry);
    xfree(mgr);
}

// Returns a new state that the caller releases with cachemgrStateFree, or null when the action is
// unknown, disabled or hidden. The work buffers are static, so the function is not reentrant.
cachemgrStateData *
cachemgrParseUrl(const char *url)
{
    /* every field has room for the longest URL the parser accepts */
    static char host[4097];
    static char request[4097];
    static char password[4097];
    host[0] = request[0] = password[0] = '\0';
    const int t = sscanf(url, "cache_object://%4096[^/]/%4096[^@]@%4096s", host, request, password);
    if (t < 2 || request[0] == '\0')
        xstrncpy(request, "menu", sizeof(request));
    // Only the first path segment names the action: "info/x" becomes "info".
    if (char *slash = strchr(request, '/'))
        *slash = '\0';
    const action_table *a = cachemgrFindAction(request);
    if (a == nullptr) {
        debug(16, 1) ("cachemgrParseUrl: action '%s' not found\n", request);
        return nullptr;
    }
    const char *prot = cachemgrActionProtection(a);
    if (strcmp(prot, "disabled") == 0 || strcmp(prot, "hidden") == 0) {
        debug(16, 1) ("cachemgrParseUrl: action '%s' is %s\n", request, prot);
        return nullptr;
    }
    cachemgrStateData *mgr = static_cast<cachemgrStateData *>(xcalloc(1, sizeof(cachemgrStateData)));
    mgr->action = xstrdup(request);
    if (t == 3)
        mgr->passwd = xstrdup(password);
    memset(password, 0, sizeof(password));
    return mgr;
}

void
cachemgrParseHeaders(cachemgrStateData *mgr, const request_t *request)
{
    tassert(mgr && request);
    const char *basic_cookie = httpHeaderGetAuth(&request->header, HDR_AUTHORIZATION, "Basic");
    if (basic_cookie == nullptr)
        return;
    // The split is at the first colon, so a password may itself contain colons. "user:" gives an
    // empty password, which is not the same as none.
    const char *colon = strchr(basic_cookie, ':');
    if (colon == nullptr) {
        debug(16, 1) ("cachemgrParseHeaders: unknown basic_cookie format\n");
        return;
    }
    xfree(mgr->user_name);
    mgr->user_name = xstrndup(basic_cookie, (size_t)(colon - basic_cookie) + 1);
    // Credentials in the header replace a password that came from the URL.
    if (mgr->passwd) {
        memset(mgr->passwd, 0, strlen(mgr->passwd));
        xfree(mgr->passwd);
    }
    mgr->passwd = xstrdup(colon + 1);
    debug(16, 9) ("cachemgrParseHeaders: got user_name=%s\n", mgr->user_name);
}

// Zero means access is granted and any other value means refusal; the sign of the strcmp result
// carries no meaning.
int
cachemgrCheckPassword(const cachemgrStateData *mgr)
{
    const char *pwd = cachemgrPasswdGet(mgr->action);
    const action_table *a = cachemgrFindAction(mgr->action);
    tassert(a != nullptr);
    if (a == nullptr)
        return 1;
    if (pwd == nullptr)
        return a->flags.pw_req ? 1 : 0;
    if (strcmp(pwd, "disable") == 0)
        return 1;
    if (strcmp(pwd, "none") == 0)
        return 0;
    if (mgr->passwd == nullptr)
        return 1;
    return strcmp(pwd, mgr->passwd);
}

static void
cachemgrMenu(StoreEntry *sentry)
{
    for (const action_table *a = ActionTable; a; a = a->next)
        storeAppendPrintf(sentry, " %-22s\t%s\t%s\n", a->action, a->desc, cachemgrActionProtection(a));
}

static void
cachemgrShutdown(StoreEntry *)
{
    debug(16, 0) ("Shutdown by command.\n");
    /* the same wind-down the terminate signal starts */
    raise(SIGTERM);
}

static void
cachemgrOfflineToggle(StoreEntry *sentry)
{
    // Flips the running setting that the rest of the process reads; any nonzero value becomes 0.
    Config.offline_mode = !Config.offline_mode;
    debug(16, 0) ("offline_mode now %s.\n", Config.offline_mode ? "ON" : "OFF");
    storeAppendPrintf(sentry, "offline_mode is now %s\n", Config.offline_mode ? "ON" : "OFF");
}

void
cachemgrInit(void)
{
    // cachemgrParseUrl falls back to "menu" when the URL names no action, so this name must exist.
    cachemgrRegister("menu", "This Cachemanager Menu", cachemgrMenu, 0, 1);
    // The password-required flag keeps this action and the next one hidden until a cachemgr_passwd
    // line covers them.
    cachemgrRegister("shutdown", "Shut Down the Tenvo Process", cachemgrShutdown, 1, 1);
    cachemgrRegister("offline_toggle", "Toggle offline_mode setting", cachemgrOfflineToggle, 1, 1);
}

void
cachemgrStart(int fd, request_t *request, StoreEntry *entry)
{
    (void)fd;
    /* the password stays out of every log line */
    char *shown_url = cachemgrStripPassword(storeUrl(entry));
    debug(16, 3) ("objectcacheStart: '%s'\n", shown_url);
    cachemgrStateData *mgr = cachemgrParseUrl(storeUrl(entry));
    if (mgr == nullptr) {
        ErrorState *err = errorCon(ERR_INVALID_URL, 404, request);
        err->url = xstrdup(shown_url);
        if (request)
            err->src_addr = request->client_addr;
        errorAppendEntry(entry, err);
        entry->expires = tenvo_curtime;
        xfree(shown_url);
        return;
    }
    xfree(shown_url);
    mgr->entry = entry;
    // The state now holds a lock on the entry, so every later exit has to go through
    // cachemgrStateFree.
    storeLockObject(entry);
    entry->expires = tenvo_curtime;
    // inet_ntoa returns a static buffer, so another call to it before the last log line below
    // would change this text.
    const char *client = request ? inet_ntoa(request->client_addr) : "unknown";
    debug(16, 5) ("CACHEMGR: %s requesting '%s'\n", client, mgr->action);
    /* the client side took the URL's password into the request */
    if (mgr->passwd == nullptr && request && request->cachemgr_passwd)
        mgr->passwd = xstrdup(request->cachemgr_passwd);
    if (request)
        cachemgrParseHeaders(mgr, request);
    // Taken only after the headers are parsed, because that step may free and replace user_name.
    const char *user = mgr->user_name ? mgr->user_name : "<unknown>";
    if (cachemgrCheckPassword(mgr) != 0) {
        ErrorState *err = errorCon(ERR_CACHE_MGR_ACCESS_DENIED, 401, request);
        if (request)
            err->src_addr = request->client_addr;
        if (mgr->passwd)
            debug(16, 1) ("CACHEMGR: %s@%s: incorrect password for '%s'\n", user, client, mgr->action);
        else
            debug(16, 1) ("CACHEMGR: %s@%s: password needed for '%s'\n", user, client, mgr->action);
        // A reply can be written only while the entry is still pending.
        if (entry->store_status == STORE_PENDING) {
            HttpReply *rep = errorBuildReply(err);
            httpHeaderPutAuth(&rep->header, "Basic", mgr->action);
            storeBuffer(entry);
            httpReplySwapOut(rep, entry);
            EBIT_CLR(entry->flags, ENTRY_FWD_HDR_WAIT);
            entry->expires = tenvo_curtime;
            storeBufferFlush(entry);
            storeComplete(entry);
        }
        errorStateFree(err);
        cachemgrStateFree(mgr);
        return;
    }
    debug(16, 1) ("CACHEMGR: %s@%s requesting '%s'\n", user, client, mgr->action);
    if (entry->store_status != STORE_PENDING) {
        /* aborted before it began: nobody reads the report */
        cachemgrStateFree(mgr);
        return;
    }
    const action_table *a = cachemgrFindAction(mgr->action);
    tassert(a != nullptr);
    storeBuffer(entry);
    HttpReply *rep = entry->mem_obj->reply;
    tassert(0 == rep->sline.status);
    // The length is given as -1 because the handler has not yet produced the body.
    httpReplySetHeaders(rep, httpBuildVersion(1, 0), 200, nullptr, "text/plain", -1,
                        tenvo_curtime, tenvo_curtime);
    httpReplySwapOut(rep, entry);
    // The flag is cleared only once the headers are in the entry.
    EBIT_CLR(entry->flags, ENTRY_FWD_HDR_WAIT);
    a->handler(entry);
    storeBufferFlush(entry);
    // An atomic action has written its whole report when the handler returns. For the others the
    // entry is left open here.
    if (a->flags.atomic)
        storeComplete(entry);
    cachemgrStateFree(mgr);
}
