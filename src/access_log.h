/*
 * Access logs: one line per finished transaction in each configured log
 * whose ACL list matches, in the native, common or a custom format; the
 * compiler of custom ("logformat") definitions; the quoting rules of log
 * lines; and the hierarchy record in which forwarding notes where a request
 * went.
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

/* How a request was forwarded; its name is hier_strings[code]. */
enum hier_code {
    HIER_NONE,
    HIER_DIRECT,
    HIER_SIBLING_HIT,
    HIER_PARENT_HIT,
    HIER_DEFAULT_PARENT,
    HIER_SINGLE_PARENT,
    HIER_FIRST_UP_PARENT,
    HIER_FIRST_PARENT_MISS,
    HIER_CLOSEST_PARENT_MISS,
    HIER_CLOSEST_PARENT,
    HIER_CLOSEST_DIRECT,
    HIER_NO_DIRECT_FAIL,
    HIER_SOURCE_FASTEST,
    HIER_ROUNDROBIN_PARENT,
    HIER_CARP,
    HIER_ANY_PARENT,
    HIER_USERHASH_PARENT,
    HIER_SOURCEHASH_PARENT,
    HIER_PINNED,
    HIER_MAX
};

/* HIER_MAX + 1 names; the last, "INVALID CODE", ends the table. */
extern const char *hier_strings[];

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

/* The kinds of custom-format token; LFT_NONE is no kind (a token not filled yet). */
enum logformat_bcode_t {
    LFT_NONE,
    LFT_STRING,
    LFT_CLIENT_IP_ADDRESS,
    LFT_CLIENT_PORT,
    LFT_CLIENT_FQDN,
    LFT_SERVER_IP_OR_PEER_NAME,
    LFT_LOCAL_IP,
    LFT_LOCAL_PORT,
    LFT_TIME_SECONDS_SINCE_EPOCH,
    LFT_TIME_SUBSECOND,
    LFT_TIME_LOCALTIME,
    LFT_TIME_GMT,
    LFT_TIME_TO_HANDLE_REQUEST,
    LFT_REQUEST_HEADER,
    LFT_REQUEST_HEADER_ELEM,
    LFT_REQUEST_ALL_HEADERS,
    LFT_REPLY_HEADER,
    LFT_REPLY_HEADER_ELEM,
    LFT_REPLY_ALL_HEADERS,
    LFT_USER_NAME,
    LFT_USER_LOGIN,
    LFT_USER_IDENT,
    LFT_USER_SSL,
    LFT_USER_EXTERNAL,
    LFT_HTTP_CODE,
    LFT_LOG_TAG,
    LFT_HIERARCHY,
    LFT_MIME_TYPE,
    LFT_REQUEST_METHOD,
    LFT_REQUEST_URI,
    LFT_REQUEST_VERSION,
    LFT_REQUEST_VERSION_RV,
    LFT_EXT_LOG,
    LFT_BYTES_OUT,
    LFT_PERCENT
};

enum log_quote_t {
    LOG_QUOTE_NONE,
    LOG_QUOTE_QUOTES,
    LOG_QUOTE_BRACKETS,
    LOG_QUOTE_URL,
    LOG_QUOTE_RAW
};

/* One piece of a compiled "logformat" definition. */
struct logformat_token {
    logformat_bcode_t type;
    struct {
        char *string;           /* literal text, or the argument in braces */
        char *element;          /* header-element tokens: the element name */
    } data;
    char separator;             /* header-element tokens: ',', ';' or ':' */
    unsigned char width;        /* 0: not given */
    unsigned char precision;    /* 0: not given */
    log_quote_t quote;
    unsigned int left : 1;
    unsigned int zero : 1;
    unsigned int space : 1;     /* a blank followed the code */
    int divisor;                /* LFT_TIME_SUBSECOND */
    logformat_token *next;
};

/* An access-log line, newline included, is cut to this many bytes. */
#define ACCESS_LOG_LINE_MAX 8192

void hierarchyNote(HierarchyRecord *hier, hier_code code, const char *host);

void accessLogInit(void);
/* checklist asks the logs' access lists; without one only the first log is written. */
void accessLogLog(AccessLogRecord *al, aclCheck_t *checklist);
/* Whether accessLogLog needs a checklist to do its work: some log has access
 * lists, or there is more than one log. */
int accessLogNeedsChecklist(void);
void accessLogClose(void);
void accessLogRotate(void);
int accessLogParseLogFormat(logformat_token **fmt, char *def);
void accessLogDumpLogFormat(StoreEntry *entry, const char *name, logformat *definitions);
void accessLogFreeLogFormat(logformat_token **fmt);

/* Each returns a new text that the caller frees. */
char *log_quote(const char *header);
char *username_quote(const char *name);
char *log_quoted_string(const char *str);
/* username_quote of a non-empty name, else null. */
char *accessLogFormatName(const char *name);

#endif
