/* The table of management reports ("cache_object" actions). */
#ifndef TENVO_CACHE_MANAGER_H
#define TENVO_CACHE_MANAGER_H

struct StoreEntry;
struct request_t;

typedef void OBJH(StoreEntry *);

struct action_table {
    char *action;
    char *desc;
    OBJH *handler;
    struct {
        unsigned int pw_req : 1;
        unsigned int atomic : 1;
    } flags;
    action_table *next;
};

/* Registers the cache manager's own actions; they come with the cache manager. */
void cachemgrInit(void);
void cachemgrRegister(const char *action, const char *desc, OBJH *handler, int pw_req_flag, int atomic);
action_table *cachemgrFindAction(const char *action);
/* The first registered action, then ->next in registration order. */
action_table *cachemgrActions(void);
/* Answers a "cache_object" request into entry. */
void cachemgrStart(int fd, request_t *request, StoreEntry *entry);

/* One management request being answered. */
struct cachemgrStateData {
    StoreEntry *entry;          /* locked while set */
    char *action;               /* owned */
    char *user_name;            /* owned, or null */
    char *passwd;               /* owned, or null */
};

/* The state for a "cache_object" URL, or null for an unknown, hidden or
 * disabled action. */
cachemgrStateData *cachemgrParseUrl(const char *url);
/* Takes Basic credentials from the request's Authorization header. */
void cachemgrParseHeaders(cachemgrStateData *mgr, const request_t *request);
/* 0 when the request may run its action. */
int cachemgrCheckPassword(const cachemgrStateData *mgr);
void cachemgrStateFree(cachemgrStateData *mgr);
/* "public", "protected", "hidden" or "disabled" under the current settings. */
const char *cachemgrActionProtection(const action_table *at);
/* The URL with any "@password" after the action cut off, for logs (owned by
 * the caller). */
char *cachemgrStripPassword(const char *url);

#endif
