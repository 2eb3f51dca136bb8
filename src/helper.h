/*
 * Helper pools: identical child programs that each answer one text line per
 * request line.  Owners set the command line, the number of children and
 * the concurrency, then only submit lines with a callback.
 */
#ifndef TENVO_HELPER_H
#define TENVO_HELPER_H

#include <ctime>
#include <sys/time.h>
#include <sys/types.h>

#include "MemBuf.h"
#include "list.h"

struct StoreEntry;

/* The answer of a helper: the reply text, or null when the request failed.
 * The text is valid only during the call. */
typedef void HelperCallback(void *data, char *reply);

/* Arguments that may follow the program on a helper's command line. */
#define HELPER_MAX_ARGS 62

/* Size of a child's reply buffer; a reply line must fit in it. */
#define HELPER_RBUF_SZ 8192

struct helper_request {
    char *line;
    HelperCallback *callback;
    void *data;
    struct timeval sent_at;
};

struct helper_server;

struct helper {
    wordlist *command;
    dlink_list children;
    dlink_list waiting;
    const char *pool_name;
    int n_wanted;
    int n_running;
    int n_active;
    int connection_kind;
    int concurrency;
    time_t last_busy_warning;
    struct {
        int sent;
        int answered;
        int queued;
        int queued_peak;
        int mean_service_usec;
    } stats;
    time_t last_start;
    /* Set by owners whose request lines carry secrets (credentials): the
     * report shows no pending line of theirs. */
    int hide_request_lines;
};

struct helper_server {
    int index;
    pid_t pid;
    int rfd;
    int wfd;
    MemBuf pending_text;
    char *rbuf;
    int rbuf_sz;
    int roffset;
    dlink_node link;
    helper *pool;
    helper_request **slots;
    struct {
        unsigned int writing : 1;
        unsigned int closing : 1;
        unsigned int shutdown : 1;
    } flags;
    struct {
        int uses;
        int pending;
    } stats;
    /* Set while the rest of a reply line too long for rbuf is skipped. */
    int discarding;
};

helper *helperCreate(const char *name);
void helperOpenServers(helper *hlp);
void helperSubmit(helper *hlp, const char *buf, HelperCallback *callback, void *data);
void helperStats(StoreEntry *sentry, helper *hlp);
void helperShutdown(helper *hlp);
void helperFree(helper *hlp);

#endif
