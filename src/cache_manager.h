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

#endif
