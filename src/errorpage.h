/*
 * Error pages: the error types with their names (also the template file
 * names) and the page ids that "deny_info" reserves.  The templates and the
 * pages themselves come with the client side.
 */
#ifndef TENVO_ERRORPAGE_H
#define TENVO_ERRORPAGE_H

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

void errorMapInit(void);
void errorInitialize(void);
void errorClean(void);
int errorPageId(const char *page_name);
int errorReservePageId(const char *page_name);

#endif
