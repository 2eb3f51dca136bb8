#include "errorpage.h"

#include <cstring>
#include <vector>

#include "debug.h"
#include "util.h"

const char *err_type_str[] = {
    "ERR_NONE",
    "ERR_READ_TIMEOUT",
    "ERR_LIFETIME_EXP",
    "ERR_READ_ERROR",
    "ERR_WRITE_ERROR",
    "ERR_SHUTTING_DOWN",
    "ERR_CONNECT_FAIL",
    "ERR_INVALID_REQ",
    "ERR_UNSUP_REQ",
    "ERR_INVALID_URL",
    "ERR_SOCKET_FAILURE",
    "ERR_DNS_FAIL",
    "ERR_CANNOT_FORWARD",
    "ERR_FORWARDING_DENIED",
    "ERR_NO_RELAY",
    "ERR_ZERO_SIZE_OBJECT",
    "ERR_FTP_DISABLED",
    "ERR_FTP_FAILURE",
    "ERR_URN_RESOLVE",
    "ERR_ACCESS_DENIED",
    "ERR_CACHE_ACCESS_DENIED",
    "ERR_CACHE_MGR_ACCESS_DENIED",
    "ERR_TENVO_SIGNATURE",
    "ERR_FTP_PUT_CREATED",
    "ERR_FTP_PUT_MODIFIED",
    "ERR_FTP_PUT_ERROR",
    "ERR_FTP_NOT_FOUND",
    "ERR_FTP_FORBIDDEN",
    "ERR_FTP_UNAVAILABLE",
    "ERR_ONLY_IF_CACHED_MISS",
    "ERR_TOO_BIG",
    "TCP_RESET",
    "ERR_INVALID_RESP",
    "ERR_MAX",
};

/* Pages that "deny_info" lines reserved, ids ERR_MAX onwards in order. */
static std::vector<char *> ErrorDynamicPages;

void
errorMapInit(void)
{
    /* The error-map module registers its callback data when it arrives. */
}

void
errorInitialize(void)
{
    /* Templates are loaded here once the client side serves error pages. */
}

void
errorClean(void)
{
    for (char *name : ErrorDynamicPages)
        xfree(name);
    ErrorDynamicPages.clear();
}

int
errorPageId(const char *page_name)
{
    for (int i = ERR_NONE + 1; i < ERR_MAX; i++)
        if (strcmp(err_type_str[i], page_name) == 0)
            return i;
    for (size_t j = 0; j < ErrorDynamicPages.size(); j++)
        if (strcmp(ErrorDynamicPages[j], page_name) == 0)
            return ERR_MAX + (int)j;
    return ERR_NONE;
}

int
errorReservePageId(const char *page_name)
{
    int id = errorPageId(page_name);
    if (id == ERR_NONE) {
        ErrorDynamicPages.push_back(xstrdup(page_name));
        id = ERR_MAX + (int)ErrorDynamicPages.size() - 1;
    }
    return id;
}
