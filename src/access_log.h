/*
 * Access logs and the hierarchy record of a request.  The line writers and
 * the log-format compiler come with the client side; the quoting rules are
 * here already because other reports use them.
 */
#ifndef TENVO_ACCESS_LOG_H
#define TENVO_ACCESS_LOG_H

#include <netinet/in.h>
#include <sys/time.h>

#include <cstdint>

#include "HttpStatusLine.h"
#include "url.h"

struct StoreEntry;
struct HttpReply;
struct request_t;
struct aclCheck_t;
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

/* The log tag of a transaction; its text is log_tags[tag]. */
enum log_type {
    LOG_NONE,
    LOG_TCP_HIT,
    LOG_TCP_MISS,
    LOG_TCP_REFRESH_HIT,
    LOG_TCP_REF_FAIL_HIT,
    LOG_TCP_REFRESH_MISS,
    LOG_TCP_CLIENT_REFRESH_MISS,
    LOG_TCP_IMS_HIT,
    LOG_TCP_SWAPFAIL_MISS,
    LOG_TCP_NEGATIVE_HIT,
    LOG_TCP_MEM_HIT,
    LOG_TCP_DENIED,
    LOG_TCP_OFFLINE_HIT,
    LOG_UDP_HIT,
    LOG_UDP_MISS,
    LOG_UDP_DENIED,
    LOG_UDP_INVALID,
    LOG_UDP_MISS_NOFETCH,
    LOG_ICP_QUERY,
    LOG_TYPE_MAX
};

extern const char *log_tags[];

/* What one access-log line is made of; embedded in every client request. */
struct AccessLogRecord {
    const char *url;                /* borrowed */
    struct {
        RequestMethod method;
        int code;
        const char *content_type;   /* borrowed */
        HttpVersion version;
    } http;
    struct {
        int opcode;                 /* non-zero for ICP records */
    } icp;
    struct {
        struct in_addr caddr;       /* masked with client_netmask */
        int64_t size;
        log_type code;
        int msec;
        const char *rfc931;
        const char *authuser;       /* owned by the request record */
        const char *ssluser;
    } cache;
    struct {
        char *request;              /* owned; credential headers left out */
        char *reply;                /* owned */
    } headers;
    struct {
        const char *method_str;
    } private_;
    HierarchyRecord hier;
    HttpReply *reply;               /* borrowed */
    request_t *request;             /* borrowed */
};

void hierarchyNote(HierarchyRecord *hier, hier_code code, const char *host);

void accessLogInit(void);
void accessLogLog(AccessLogRecord *al, aclCheck_t *checklist);
void accessLogClose(void);
void accessLogRotate(void);
int accessLogParseLogFormat(logformat_token **fmt, char *def);
void accessLogDumpLogFormat(StoreEntry *entry, const char *name, logformat *definitions);
void accessLogFreeLogFormat(logformat_token **fmt);
char *log_quote(const char *header);

#endif
