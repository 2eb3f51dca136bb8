/*
 * Replies from servers and neighbours are parsed as their bytes arrive:
 * the status line and header block of one text, parsed whole and fed in
 * pieces, must give the same reply, and a parsed reply packs into text
 * that parses back to itself.  A copy of a parsed reply (what a reader of
 * the server side's entry takes in place of parsing the stored bytes again)
 * equals it in every cached value and outlives it.  A head whose end was
 * measured before the parse parses as the same bytes searched again.
 *
 * Input: one byte of settings (parser mode, piece size), then the reply.
 */
#include <cstdint>
#include <cstring>
#include <string>

#include "HttpHeader.h"
#include "HttpHeaderTools.h"
#include "HttpReply.h"
#include "MemBuf.h"
#include "cbdata.h"
#include "debug.h"
#include "globals.h"
#include "mem.h"

static std::string
packed(const HttpReply *rep)
{
    MemBuf mb = httpReplyPack(rep);
    std::string s(mb.buf, (size_t)mb.size);
    memBufClean(&mb);
    return s;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        memInit();
        cbdataInit();
        httpHeaderInitModule();
        httpReplyInitModule();
        opt_debug_stderr = -1;
        ready = true;
    }
    if (size < 1)
        return 0;
    Config.relaxed_header_parser = (int)(data[0] % 3) - 1;
    const size_t piece = 1 + (size_t)(data[0] >> 2);
    const char *text = reinterpret_cast<const char *>(data + 1);
    const size_t len = size - 1;

    HttpReply *whole = httpReplyCreate();
    const int ok = httpReplyParse(whole, text, (ssize_t)len);
    if (ok && (whole->pstate != psParsed || whole->hdr_sz < 0 || (size_t)whole->hdr_sz > len))
        __builtin_trap();
    if (!ok && whole->pstate == psParsed)
        __builtin_trap();

    /* a head whose end the reader measured parses as the same bytes searched again */
    const size_t end = headersEnd(text, len);
    if (end > 0) {
        HttpReply *searched = httpReplyCreate();
        HttpReply *measured = httpReplyCreate();
        const int s_ok = httpReplyParse(searched, text, (ssize_t)end);
        const int m_ok = httpReplyParseHead(measured, text, end);
        if (s_ok != m_ok || searched->hdr_sz != measured->hdr_sz || searched->sline.status != measured->sline.status ||
            (s_ok && packed(searched) != packed(measured)))
            __builtin_trap();
        httpReplyDestroy(searched);
        httpReplyDestroy(measured);
    }

    /* the same text in pieces, the text growing each time */
    std::string have;
    HttpReply *inc = httpReplyCreate();
    int r = 0;
    for (size_t off = 0; off < len && r == 0; off += piece) {
        have.append(text + off, off + piece <= len ? piece : len - off);
        r = httpReplyParseStep(inc, have.c_str(), 0);
    }
    if (ok) {
        if (r != 1 || inc->hdr_sz != whole->hdr_sz || packed(inc) != packed(whole))
            __builtin_trap();
    } else if (r == 0) {
        r = httpReplyParseStep(inc, have.c_str(), 1);
    }

    if (ok && Config.relaxed_header_parser == 0) {
        /*
         * What we would send on must read back the same.  Only in the strict
         * mode: the tolerant one keeps names with white space, and a name
         * that begins with a blank packs into a continuation line.
         */
        const std::string text1 = packed(whole);
        HttpReply *back = httpReplyCreate();
        if (!httpReplyParse(back, text1.data(), (ssize_t)text1.size()))
            __builtin_trap();
        if (packed(back) != text1 || back->content_length != whole->content_length ||
            back->keep_alive != whole->keep_alive || back->expires != whole->expires)
            __builtin_trap();
        (void)httpReplyBodySize(METHOD_GET, back);
        MemBuf m304 = httpPacked304Reply(back);
        memBufClean(&m304);
        httpReplyDestroy(back);
    }
    if (ok) {
        HttpReply *copy = httpReplyClone(whole);
        const std::string expect = packed(whole);
        const bool same = copy->hdr_sz == whole->hdr_sz && copy->content_length == whole->content_length &&
            copy->date == whole->date && copy->last_modified == whole->last_modified &&
            copy->expires == whole->expires && copy->keep_alive == whole->keep_alive &&
            strLen(copy->content_type) == strLen(whole->content_type) &&
            (copy->cache_control == nullptr) == (whole->cache_control == nullptr) &&
            (copy->content_range == nullptr) == (whole->content_range == nullptr);
        if (!same)
            __builtin_trap();
        httpReplyDestroy(whole);
        whole = nullptr;
        if (packed(copy) != expect)
            __builtin_trap();
        httpReplyDestroy(copy);
    }
    httpReplyDestroy(inc);
    if (whole)
        httpReplyDestroy(whole);
    return 0;
}
