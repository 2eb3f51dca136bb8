#include "cache_manager.h"

#include <cstring>

#include "debug.h"
#include "HttpRequest.h"
#include "errorpage.h"
#include "util.h"

/* Registered actions in registration order. */
static action_table *ActionTable = nullptr;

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
    action_table *a = static_cast<action_table *>(xcalloc(1, sizeof(action_table)));
    a->action = xstrdup(action);
    a->desc = xstrdup(desc);
    a->handler = handler;
    a->flags.pw_req = pw_req_flag ? 1 : 0;
    a->flags.atomic = atomic ? 1 : 0;
    action_table **tail = &ActionTable;
    while (*tail)
        tail = &(*tail)->next;
    *tail = a;
    debug(16, 3) ("cachemgrRegister: registered %s\n", action);
}

void
cachemgrInit(void)
{
    /* "menu", "shutdown" and "offline_toggle" register here once the cache
     * manager serves requests. */
}

/*
 * TEMPORARY until the cache manager serves requests: a "cache_object"
 * request is answered "cannot forward" rather than left waiting.
 */
void
cachemgrStart(int fd, request_t *request, StoreEntry *entry)
{
    (void)fd;
    ErrorState *err = errorCon(ERR_CANNOT_FORWARD, 503, request);
    if (request)
        err->src_addr = request->client_addr;
    errorAppendEntry(entry, err);
}
