#include "HttpMsg.h"

#include <strings.h>

#include "HttpHeader.h"
#include "HttpHeaderTools.h"
#include "debug.h"

int
httpMsgIsPersistent(HttpVersion http_ver, const HttpHeader *hdr)
{
    (void)http_ver;
    tassert_or_return_val(hdr, 0);
    /* both directives are looked for in one walk of the list */
    static const char *const directives[] = {"close", "keep-alive"};
    const unsigned named = httpHeaderConnDirs(hdr, directives, 2);
    if (named & 1u)
        return 0;
    /*
     * Those clients announce keep-alive but cannot handle it through a
     * proxy; a Via shows that another proxy already deals with them.
     */
    const char *agent = httpHeaderGetStr(hdr, HDR_USER_AGENT);
    /* the first letter turns nearly every other agent away before the compares */
    const char first = agent ? (char)(agent[0] | 0x20) : '\0';
    if ((first == 'm' || first == 'n') && !httpHeaderHas(hdr, HDR_VIA)) {
        if (strncasecmp(agent, "Mozilla/3.", 10) == 0 || strncasecmp(agent, "Netscape/3.", 11) == 0)
            return 0;
    }
    return (named & 2u) != 0;
}
