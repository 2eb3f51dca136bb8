/*
 * Every request URL from a client or neighbour goes through urlParse.
 * A URL it accepts has a clean host and a valid port, and its canonical
 * form parses back to the same canonical form.
 *
 * Input: a method byte, a settings byte, then the URL.
 */
#include <cstdint>
#include <cstring>
#include <string>

#include "HttpHeader.h"
#include "HttpRequest.h"
#include "cbdata.h"
#include "debug.h"
#include "globals.h"
#include "mem.h"
#include "url.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    static char domain[] = ".example.net";
    if (!ready) {
        memInit();
        cbdataInit();
        httpHeaderInitModule();
        urlInitialize();
        opt_debug_stderr = -1;
        ready = true;
    }
    if (size < 2)
        return 0;
    const RequestMethod method = static_cast<RequestMethod>(data[0] % METHOD_ENUM_END);
    const uint8_t s = data[1];
    Config.check_hostnames = s & 1;
    Config.allow_underscore = (s >> 1) & 1;
    Config.uri_whitespace = ((s >> 2) & 7) % 5;
    Config.strip_query_terms = (s >> 5) & 1;
    Config.append_domain = (s >> 6) & 1 ? domain : nullptr;
    Config.append_domain_len = Config.append_domain ? strlen(domain) : 0;

    std::string url(reinterpret_cast<const char *>(data + 2), size - 2);
    url.resize(strlen(url.c_str()));    /* URLs reach us as C text */
    std::string work = url;
    request_t *r = urlParse(method, work.data());
    (void)urlHostname(url.c_str());
    std::string hex = url;
    (void)url_convert_hex(hex.data(), 0);
    if (!r)
        return 0;
    requestLink(r);
    for (const unsigned char *h = (const unsigned char *)r->host; *h; h++)
        if (*h < 32)
            __builtin_trap();
    if (r->protocol != PROTO_URN && (r->port < 1 || strlen(r->host) > 255))
        __builtin_trap();
    (void)urlCheckRequest(r);
    (void)matchDomainName(r->host, ".example.com");
    const std::string canonical = urlCanonical(r);
    const char *clean = urlCanonicalClean(r);
    for (const unsigned char *c = (const unsigned char *)clean; *c; c++)
        if (*c < 32 || (*c >= 127 && *c <= 159))
            __builtin_trap();
    /*
     * A canonical URL is a fixed point, unless it outgrew the limits, has
     * no host, was cut to the host size or may get "append_domain" again.
     * Only checked hosts: without the check a host may keep a ":" that
     * white space hid from the port split.
     */
    if (Config.check_hostnames && Config.uri_whitespace != URI_WHITESPACE_ENCODE && r->host[0] &&
        strlen(r->host) < 255 && !Config.append_domain && canonical.size() < 2048) {
        std::string again = canonical;
        request_t *r2 = urlParse(method, again.data());
        if (!r2)
            __builtin_trap();
        requestLink(r2);
        if (canonical != urlCanonical(r2))
            __builtin_trap();
        requestUnlink(r2);
    }
    requestUnlink(r);
    return 0;
}
