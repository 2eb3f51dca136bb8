/*
 * Access logs and the hierarchy record of a request.  The line writers and
 * the log-format compiler come with the client side; the quoting rules are
 * here already because other reports use them.
 */
#ifndef TENVO_ACCESS_LOG_H
#define TENVO_ACCESS_LOG_H

#include <sys/time.h>

struct StoreEntry;
struct logformat;
struct logformat_token;

/* How a request was forwarded; the peer-selection codes fill in later. */
enum hier_code {
    HIER_NONE
};

struct ping_data {
    struct timeval start;
    struct timeval stop;
    int n_sent;
    int n_recv;
    int n_replies_expected;
    int timeout;       /* milliseconds */
    int timedout;
    int w_rtt;
    int p_rtt;
};

struct HierarchyRecord {
    hier_code code;
    char host[256];
    ping_data ping;
};

void hierarchyNote(HierarchyRecord *hier, hier_code code, const char *host);

void accessLogInit(void);
void accessLogClose(void);
void accessLogRotate(void);
int accessLogParseLogFormat(logformat_token **fmt, char *def);
void accessLogDumpLogFormat(StoreEntry *entry, const char *name, logformat *definitions);
void accessLogFreeLogFormat(logformat_token **fmt);
char *log_quote(const char *header);

#endif
