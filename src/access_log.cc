#include "access_log.h"

#include <cstdio>
#include <string>

#include "debug.h"
#include "util.h"

void
hierarchyNote(HierarchyRecord *hier, hier_code code, const char *host)
{
    tassert_or_return(hier != NULL);
    hier->code = code;
    xstrncpy(hier->host, host, sizeof(hier->host));
}

void
accessLogInit(void)
{
    /* No access_log destinations exist until the log-format values do. */
}

void
accessLogClose(void)
{
}

void
accessLogRotate(void)
{
}

int
accessLogParseLogFormat(logformat_token **fmt, char *def)
{
    debug(46, 1) ("accessLogParseLogFormat: got definition '%s'\n", def);
    /* The token compiler comes with the access-log line writers. */
    *fmt = nullptr;
    return 1;
}

void
accessLogDumpLogFormat(StoreEntry *, const char *, logformat *)
{
}

void
accessLogFreeLogFormat(logformat_token **fmt)
{
    *fmt = nullptr;
}

char *
log_quote(const char *header)
{
    std::string out;
    if (header != nullptr) {
        for (const unsigned char *p = (const unsigned char *)header; *p; p++) {
            unsigned char c = *p;
            if (c == '\r') {
                out += "\\r";
            } else if (c == '\n') {
                out += "\\n";
            } else if (c == '\\') {
                out += "\\\\";
            } else if (c < 32 || c > 126 || c == '%' || c == '[' || c == ']') {
                char hex[4];
                snprintf(hex, sizeof(hex), "%%%02x", c);
                out += hex;
            } else {
                out += (char)c;
            }
        }
    }
    return xstrdup(out.c_str());
}
