/*
 * Error pages: the error types with their names (also the template file
 * names), the page ids that "deny_info" reserves, the templates read from
 * "error_directory" and the pages and redirects built from them.
 */
#ifndef TENVO_ERRORPAGE_H
#define TENVO_ERRORPAGE_H

#include <netinet/in.h>

#include "HttpStatusLine.h"
#include "MemBuf.h"

/*
 * Where templates are looked for when the configured "error_directory"
 * lacks one; also that directive's built-in value.  The build may set it
 * (CMake's TENVO_ERROR_DIRECTORY) and installs the templates there.
 */
#ifndef TENVO_ERROR_DIRECTORY
#define TENVO_ERROR_DIRECTORY "/tenvo/share/errors/English"
#endif
#define DEFAULT_ERROR_DIRECTORY TENVO_ERROR_DIRECTORY

struct HttpReply;
struct StoreEntry;
struct auth_user_request_t;
struct request_t;
struct wordlist;

enum err_type {
    ERR_NONE,
    ERR_READ_TIMEOUT,
    ERR_LIFETIME_EXP,
    ERR_READ_ERROR,
    ERR_WRITE_ERROR,
    ERR_SHUTTING_DOWN,
    ERR_CONNECT_FAIL,
    ERR_INVALID_REQ,
    ERR_UNSUP_REQ,
    ERR_INVALID_URL,
    ERR_SOCKET_FAILURE,
    ERR_DNS_FAIL,
    ERR_CANNOT_FORWARD,
    ERR_FORWARDING_DENIED,
    ERR_NO_RELAY,
    ERR_ZERO_SIZE_OBJECT,
    ERR_FTP_DISABLED,
    ERR_FTP_FAILURE,
    ERR_URN_RESOLVE,
    ERR_ACCESS_DENIED,
    ERR_CACHE_ACCESS_DENIED,
    ERR_CACHE_MGR_ACCESS_DENIED,
    ERR_TENVO_SIGNATURE,
    ERR_FTP_PUT_CREATED,
    ERR_FTP_PUT_MODIFIED,
    ERR_FTP_PUT_ERROR,
    ERR_FTP_NOT_FOUND,
    ERR_FTP_FORBIDDEN,
    ERR_FTP_UNAVAILABLE,
    ERR_ONLY_IF_CACHED_MISS,
    ERR_TOO_BIG,
    TCP_RESET,
    ERR_INVALID_RESP,
    ERR_MAX
};

extern const char *err_type_str[];

/* Called after errorSend's write instead of closing the descriptor. */
typedef void ERCB(int fd, void *data, size_t size);

/* One error page being made; callback data, freed by errorStateFree. */
struct ErrorState {
    err_type type;
    int page_id;                            /* starts as type; deny_info pages go here */
    HttpStatus http_status;
    auth_user_request_t *auth_user_request; /* one reference held */
    request_t *request;                     /* linked */
    char *url;                              /* owned; shown when there is no request */
    int xerrno;
    char *dnsserver_msg;                    /* owned */
    struct in_addr src_addr;
    ERCB *callback;
    void *callback_data;
    struct {
        wordlist *server_msg;               /* owned */
        char *request;                      /* owned */
        char *reply;                        /* owned */
    } ftp;
    char *request_hdrs;                     /* owned; raw text of an unparsable request */
};

void errorMapInit(void);
void errorInitialize(void);
void errorClean(void);
int errorPageId(const char *page_name);
int errorReservePageId(const char *page_name);
const char *errorPageName(int page_id);
ErrorState *errorCon(err_type type, HttpStatus status, request_t *request);
void errorAppendEntry(StoreEntry *entry, ErrorState *err);
void errorSend(int fd, ErrorState *err);
HttpReply *errorBuildReply(ErrorState *err);
/* The expanded template of err's page; the caller cleans it. */
MemBuf errorBuildContent(ErrorState *err);
/* One escape's text, in a buffer that the next call overwrites. */
const char *errorConvert(char token, ErrorState *err);
/* A template from the configured directory, else the built-in one; fatal when neither has it. */
char *errorLoadText(const char *page_name);
/* The template dir/page_name (owned by the caller), or null when it cannot be read. */
char *errorTryLoadText(const char *page_name, const char *dir);
void errorStateFree(ErrorState *err);

#endif
