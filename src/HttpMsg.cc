#include "HttpMsg.h"

#include <cstring>
#include <strings.h>

#include "HttpHeader.h"
#include "HttpHeaderTools.h"
#include "debug.h"

/*
 * The directives httpHeaderConnDirs finds in a lone Connection field
 * (without a Proxy-Connection) that holds one of them exactly as nearly
 * every sender writes it: bit 0 "close", bit 1 "keep-alive".  -1 for any
 * other header set, which is left to the list walk.  Every request and
 * every reply parsed asks, and this is the usual answer.
 */
static int
httpMsgUsualConnDir(const HttpHeader *hdr)
{
    if (httpHeaderHas(hdr, HDR_PROXY_CONNECTION) || !httpHeaderHas(hdr, HDR_CONNECTION))
        return -1;
    /* a field added once is the only one: the set's hint finds it in line */
    const HttpHeaderEntry *e =
        CBIT_TEST(hdr->repeated, HDR_CONNECTION) ? nullptr : httpHeaderFirstHinted(hdr, HDR_CONNECTION);
    if (e == nullptr)
        e = httpHeaderSoleEntry(hdr, HDR_CONNECTION);
    if (e == nullptr || strBuf(e->value) == nullptr)
        return -1;
    const char *v = strBuf(e->value);
    const int len = strLen(e->value);
    if (len == 10 && (memcmp(v, "keep-alive", 10) == 0 || memcmp(v, "Keep-Alive", 10) == 0))
        return 2;
    if (len == 5 && (memcmp(v, "close", 5) == 0 || memcmp(v, "Close", 5) == 0))
        return 1;
    return -1;
}

int
httpMsgIsPersistent(HttpVersion http_ver, const HttpHeader *hdr)
{
    (void)http_ver;
    tassert_or_return_val(hdr, 0);
    const int usual = httpMsgUsualConnDir(hdr);
    /* both directives are looked for in one walk of the list */
    static const char *const directives[] = {"close", "keep-alive"};
    const unsigned named = usual >= 0 ? (unsigned)usual : httpHeaderConnDirs(hdr, directives, 2);
    if (named & 1u)
        return 0;
    /*
     * Those clients announce keep-alive but cannot handle it through a
     * proxy; a Via shows that another proxy already deals with them.
     * (A set without the field is not asked for it: replies have none.)
     */
    const char *agent = httpHeaderHas(hdr, HDR_USER_AGENT) ? httpHeaderGetStr(hdr, HDR_USER_AGENT) : nullptr;
    /* the first letter turns nearly every other agent away before the compares */
    const char first = agent ? (char)(agent[0] | 0x20) : '\0';
    if ((first == 'm' || first == 'n') && !httpHeaderHas(hdr, HDR_VIA)) {
        if (strncasecmp(agent, "Mozilla/3.", 10) == 0 || strncasecmp(agent, "Netscape/3.", 11) == 0)
            return 0;
    }
    return (named & 2u) != 0;
}
