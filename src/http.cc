#include "http.h"

#include <cctype>
#include <cstring>
#include <string>

#include "HttpHeader.h"
#include "HttpHeaderTools.h"
#include "HttpReply.h"
#include "HttpRequest.h"
#include "debug.h"
#include "rfc1738.h"
#include "util.h"
#include "comm.h"
#include "errorpage.h"
#include "forward.h"

/* TEMPORARY until the HTTP transaction is built. */
void
httpStart(FwdState *fwd)
{
    fwdFail(fwd, errorCon(ERR_UNSUP_REQ, 400, fwd->request));
    comm_close(fwd->server_fd);
}

const char *
httpMakeVaryMark(request_t *request, const HttpReply *reply)
{
    tassert_or_return_val(request && reply, nullptr);
    String vary = httpHeaderGetList(&reply->header, HDR_VARY);
    /* built here, not in a String, whose length is 16 bits */
    std::string mark;
    bool abandoned = false;
    const char *item;
    int ilen;
    const char *pos = nullptr;
    while (strListGetItem(&vary, ',', &item, &ilen, &pos)) {
        std::string name(item, (size_t)ilen);
        for (char &c : name)
            c = (char)tolower((unsigned char)c);
        /*
         * "broken_vary_encoding" would have the request's Accept-Encoding
         * recorded as its Vary encoding here; its access list cannot be
         * configured until access checks exist, so it never applies yet.
         */
        if (name == "*") {
            abandoned = true;
            break;
        }
        if (!mark.empty())
            mark += ',';
        mark += name;
        String value = httpHeaderGetByName(&request->header, name.c_str());
        if (strBuf(value)) {
            mark += "=\"";
            mark += rfc1738_escape_part(strBuf(value));
            mark += '"';
        }
        stringClean(&value);
    }
    safe_free(request->vary_hdr);
    safe_free(request->vary_headers);
    if (!abandoned && strLen(vary) > 0 && !mark.empty()) {
        request->vary_hdr = xstrdup(strBuf(vary));
        request->vary_headers = xstrdup(mark.c_str());
    }
    stringClean(&vary);
    debug(11, 3) ("httpMakeVaryMark: %s\n", request->vary_headers ? request->vary_headers : "");
    return request->vary_headers;
}
