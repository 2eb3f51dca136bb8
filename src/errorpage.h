/*
 * Error pages: the error types with their names (also the template file
 * names) and the page ids that "deny_info" reserves.  The templates and the
 * pages themselves come with the client side.
 */
#ifndef TENVO_ERRORPAGE_H
#define TENVO_ERRORPAGE_H

#include <netinet/in.h>

#include "HttpStatusLine.h"

struct HttpReply;
struct MemBuf;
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
void errorStateFree(ErrorState *err);

#endif
