/*
 * "logformat" definitions: the compiler, its dump and the custom line
 * writer.  A definition is configuration text, but nothing it holds may
 * crash the reader or the writer.
 *
 * Whatever the text, the compiler either refuses it (an unknown code is
 * fatal: the fatal test hook unwinds back here, and the tokens it had made
 * are all on the list) or gives a list whose dump, compiled again, dumps
 * the same; and a line written with the list for a record that has every
 * field set ends with a line end within the line limit, and holds no other
 * unless the definition asked for one (a raw token, a time format).
 *
 * Input: the definition, up to the first line end (a configuration line
 * holds none).
 */
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "../unit/store_test_util.h"
#include "HttpHeader.h"
#include "HttpReply.h"
#include "HttpRequest.h"
#include "access_log.h"
#include "cache_cf.h"
#include "cbdata.h"
#include "comm.h"
#include "debug.h"
#include "globals.h"
#include "logfile.h"
#include "mem.h"
#include "settings.h"
#include "tools.h"

namespace {

struct Refused {
};

[[noreturn]] void
unwindRefusal(const char *)
{
    throw Refused();
}

char log_path[] = "/tmp/tenvo-fuzz-logformat-XXXXXX";

/* The definition compiled, or null when refused. */
logformat_token *
compile(const std::string &text)
{
    std::string def = text;
    logformat_token *fmt = nullptr;
    try {
        if (!accessLogParseLogFormat(&fmt, def.data())) {
            accessLogFreeLogFormat(&fmt);
            return nullptr;
        }
    } catch (const Refused &) {
        shutting_down = 0;
        accessLogFreeLogFormat(&fmt);
        return nullptr;
    }
    return fmt;
}

std::string
dumped(logformat_token *fmt)
{
    char name[] = "f";
    logformat def = {name, fmt, nullptr};
    ReportEntry e;
    accessLogDumpLogFormat(e.get(), "logformat", &def);
    return e.text();
}

request_t *
sampleRequest(void)
{
    static const char headers[] = "Host: h.test\r\nUser-Agent: a \"b\" [c] 50%\r\n"
                                  "Cache-Control: no-cache, max-age=5\r\nX-List: a=1; b=2\r\n";
    request_t *r = requestLink(requestCreate(METHOD_GET, PROTO_HTTP, "/p"));
    httpHeaderParse(&r->header, headers, headers + sizeof(headers) - 1);
    r->client_port = 5555;
    inet_aton("127.0.0.1", &r->my_addr);
    r->my_port = 3128;
    stringReset(&r->extacl_log, "note \\ \"x\"");
    return r;
}

HttpReply *
sampleReply(void)
{
    static const char headers[] = "Server: s/1\r\nCache-Control: public, max-age=60\r\n";
    HttpReply *rep = httpReplyCreate();
    httpHeaderParse(&rep->header, headers, headers + sizeof(headers) - 1);
    return rep;
}

void
writeLine(logformat_token *fmt)
{
    static request_t *request = sampleRequest();
    static HttpReply *reply = sampleReply();
    static char req_text[] = "Host: h.test\r\nUser-Agent: a\r\n";
    static char rep_text[] = "HTTP/1.0 200 OK\r\nServer: s/1\r\n";
    char name[] = "f";
    logformat def = {name, fmt, nullptr};
    access_log log = {};
    log.filename = log_path;
    log.logFormat = &def;
    log.type = CLF_CUSTOM;
    Config.access_log = &log;
    /* no reverse lookups from here */
    Config.log_fqdn = 0;

    AccessLogRecord al{};
    al.url = "http://h.test/p q";
    al.http.method = METHOD_GET;
    al.http.code = 200;
    al.http.content_type = "text/plain";
    al.http.version = {1, 1};
    inet_aton("192.0.2.7", &al.cache.caddr);
    al.cache.size = 1234;
    al.cache.code = LOG_TCP_HIT;
    al.cache.msec = 7;
    al.cache.rfc931 = "id x";
    al.cache.authuser = "u [1]";
    al.cache.ssluser = "s@x";
    al.headers.request = req_text;
    al.headers.reply = rep_text;
    hierarchyNote(&al.hier, HIER_DIRECT, "origin.test");
    al.hier.ping.timedout = 1;
    al.request = request;
    al.reply = reply;

    if (truncate(log_path, 0) != 0)
        abort();
    accessLogInit();
    accessLogLog(&al, nullptr);
    accessLogClose();
    Config.access_log = nullptr;

    FILE *fp = fopen(log_path, "r");
    if (!fp)
        abort();
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0)
        text.append(buf, n);
    fclose(fp);
    if (text.empty() || text.size() > ACCESS_LOG_LINE_MAX || text.back() != '\n')
        __builtin_trap();
    /* Only the definition itself may end a line early: a raw token writes
     * its value unchanged, and a time format may ask for a line end. */
    bool may_break = false;
    for (const logformat_token *t = fmt; t; t = t->next)
        may_break |= t->quote == LOG_QUOTE_RAW ||
                     ((t->type == LFT_TIME_LOCALTIME || t->type == LFT_TIME_GMT) && t->data.string);
    if (!may_break && text.find('\n') != text.size() - 1)
        __builtin_trap();
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        int fd = mkstemp(log_path);
        if (fd < 0)
            abort();
        close(fd);
        atexit([] { unlink(log_path); });
        memInit();
        cbdataInit();
        _db_init("/dev/null", "ALL,0");
        comm_init();
        httpHeaderInitModule();
        httpReplyInitModule();
        getCurrentTime();
        fatal_test_hook = unwindRefusal;
        ready = true;
    }
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.substr(0, text.find_first_of(std::string("\r\n\0", 3)));
    if (text.size() >= CONFIG_LINE_LIMIT)
        text.resize(CONFIG_LINE_LIMIT - 1);

    logformat_token *fmt = compile(text);
    if (fmt == nullptr)
        return 0;
    const std::string first = dumped(fmt);
    writeLine(fmt);
    accessLogFreeLogFormat(&fmt);

    /* "logformat f " and the definition again, without the line end */
    const std::string prefix = "logformat f ";
    if (first.compare(0, prefix.size(), prefix) != 0 || first.back() != '\n')
        __builtin_trap();
    logformat_token *again = compile(first.substr(prefix.size(), first.size() - prefix.size() - 1));
    if (again == nullptr)
        __builtin_trap();
    if (dumped(again) != first)
        __builtin_trap();
    accessLogFreeLogFormat(&again);
    return 0;
}
