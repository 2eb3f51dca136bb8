#include "internal.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "globals.h"
#include "tools.h"

/* This cache's host name as clients must reach it: "append_domain" added to
 * a name without a dot, then lower case. */
static std::string
internalHostName(const char *host)
{
    std::string h = host ? std::string(host).substr(0, 255) : "";
    if (h.find('.') == std::string::npos && Config.append_domain)
        h += Config.append_domain;
    for (char &c : h)
        c = (char)tolower((unsigned char)c);
    return h;
}

const char *
internalLocalUri(const char *dir, const char *name)
{
    static std::string buf;
    std::string host = internalHostName(getMyHostname());
    unsigned short port = getMyPort();
    char portbuf[16] = "";
    if (port != 80)
        snprintf(portbuf, sizeof(portbuf), ":%d", (int)port);
    buf = "http://" + host + portbuf + (dir ? dir : "") + (name ? name : "");
    return buf.c_str();
}

const char *
internalStoreUri(const char *dir, const char *name)
{
    static std::string buf;
    buf = "internal://" + internalHostName(uniqueHostname()) + (dir ? dir : "") + (name ? name : "");
    return buf.c_str();
}
