/*
 * Error pages built from a template of any bytes, for a request and for
 * the raw text of one that did not parse, and deny_info redirects to a URL
 * of any bytes.  A built page is NUL-free and its Content-Length is its
 * size; the raw text never shows a credential field.
 *
 * Input: the template, a NUL, the raw request text, a NUL, the redirect
 * URL (each part may be missing).
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "HttpHeader.h"
#include "HttpReply.h"
#include "HttpRequest.h"
#include "MemBuf.h"
#include "cbdata.h"
#include "debug.h"
#include "errorpage.h"
#include "fd.h"
#include "globals.h"
#include "mem.h"
#include "settings.h"
#include "url.h"

namespace {

char dir[] = "/tmp/tenvo-fuzz-errors-XXXXXX";

void
writeFile(const char *name, const std::string &text)
{
    std::string path = std::string(dir) + "/" + name;
    FILE *fp = fopen(path.c_str(), "w");
    if (!fp)
        abort();
    fwrite(text.data(), 1, text.size(), fp);
    fclose(fp);
}

void
removeDir()
{
    for (int i = ERR_NONE + 1; i < ERR_MAX; i++)
        unlink((std::string(dir) + "/" + err_type_str[i]).c_str());
    unlink((std::string(dir) + "/fuzz.html").c_str());
    rmdir(dir);
}

std::string
part(const std::string &input, size_t &at)
{
    if (at > input.size())
        return "";
    size_t end = input.find('\0', at);
    if (end == std::string::npos)
        end = input.size();
    std::string s = input.substr(at, end - at);
    at = end + 1;
    return s;
}

void
checkPage(ErrorState *err)
{
    HttpReply *rep = errorBuildReply(err);
    const MemBuf &body = rep->body.mb;
    if (body.size && memchr(body.buf, '\0', (size_t)body.size))
        abort();
    if (httpHeaderGetSize(&rep->header, HDR_CONTENT_LENGTH) != (int64_t)body.size)
        abort();
    httpReplyDestroy(rep);
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    static request_t *request = nullptr;
    if (!ready) {
        if (!mkdtemp(dir))
            abort();
        atexit(removeDir);
        memInit();
        cbdataInit();
        httpHeaderInitModule();
        httpReplyInitModule();
        urlInitialize();
        fd_init();
        _db_init("/dev/null", "ALL,1 4,3");
        opt_debug_stderr = -1;
        Config.visible_hostname = (char *)"fuzz.example";
        Config.error_directory = dir;
        for (int i = ERR_NONE + 1; i < ERR_MAX; i++)
            writeFile(err_type_str[i], "<P>%c</P>");
        char url[] = "http://user:pw@www.example.com:8080/a?b=<c>&d";
        request = requestLink(urlParse(METHOD_GET, url));
        httpHeaderPutStr(&request->header, HDR_COOKIE, "secret");
        ready = true;
    }
    const std::string input(reinterpret_cast<const char *>(data), size);
    size_t at = 0;
    const std::string text = part(input, at);
    const std::string raw = part(input, at);
    const std::string redirect = "http://deny.example/" + part(input, at);

    writeFile("fuzz.html", text);
    const int page = errorReservePageId("fuzz.html");
    const int moved = errorReservePageId(redirect.c_str());
    errorInitialize();

    ErrorState *err = errorCon(ERR_ACCESS_DENIED, 403, request);
    err->page_id = page;
    err->xerrno = (int)(size % 140);
    err->dnsserver_msg = xstrdup(raw.c_str());
    checkPage(err);
    err->page_id = moved;
    checkPage(err);
    errorStateFree(err);

    err = errorCon(ERR_INVALID_REQ, 400, nullptr);
    err->page_id = page;
    err->request_hdrs = xstrdup(raw.c_str());
    checkPage(err);
    /* the credential fields never reach the page */
    const std::string shown = errorConvert('R', err);
    for (const char *name : {"\nAuthorization:", "\nProxy-Authorization:", "\nCookie:"})
        if (strcasestr(shown.c_str(), name))
            abort();
    errorStateFree(err);
    errorClean();
    return 0;
}
