#include "internal.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "globals.h"
#include "list.h"
#include "tools.h"
#include "util.h"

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

int
internalCheck(const char *urlpath)
{
    return urlpath != nullptr && strncmp(urlpath, "/tenvo-internal-", 16) == 0;
}

int
internalStaticCheck(const char *urlpath)
{
    return urlpath != nullptr && strncmp(urlpath, "/tenvo-internal-static", 22) == 0;
}

const char *
internalHostname(void)
{
    static char host[256];
    xstrncpy(host, internalHostName(getMyHostname()).c_str(), sizeof(host));
    return host;
}

const char *
internalUniqueHostname(void)
{
    static char host[256];
    xstrncpy(host, internalHostName(uniqueHostname()).c_str(), sizeof(host));
    return host;
}

/* Case-sensitive: request hosts are compared as URL parsing left them. */
int
internalHostnameIs(const char *host)
{
    if (host == nullptr)
        return 0;
    if (strcmp(host, internalHostname()) == 0)
        return 1;
    if (Config.unique_hostname && strcmp(host, internalUniqueHostname()) == 0)
        return 1;
    for (const wordlist *w = Config.hostname_aliases; w; w = w->next)
        if (strcmp(host, w->key) == 0)
            return 1;
    return 0;
}
