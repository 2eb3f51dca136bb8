/*
 * A 304 answer updates the headers of the cached reply it revalidates:
 * both come from servers.  After the merge every known header id that the
 * 304 carries and may change holds exactly the 304's fields, every other
 * id keeps the cached fields, and the values the store reads from the
 * headers are those a parse of the merged headers gives.
 *
 * Input: the cached reply, a NUL byte, then the 304 reply.
 */
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "HttpHeader.h"
#include "HttpReply.h"
#include "cbdata.h"
#include "fuzz_support.h"

static std::vector<std::string>
fieldsOf(const HttpReply *rep, HttpHeaderId id)
{
    std::vector<std::string> v;
    HttpHeaderPos pos = HttpHeaderInitPos;
    const HttpHeaderEntry *e;
    while ((e = httpHeaderGetEntry(&rep->header, &pos)))
        if (e->id == id)
            v.emplace_back(strBuf(e->value), (size_t)strLen(e->value));
    return v;
}

static HttpReply *
parsed(const std::string &text)
{
    HttpReply *rep = httpReplyCreate();
    if (!httpReplyParse(rep, text.data(), (ssize_t)text.size())) {
        httpReplyDestroy(rep);
        return nullptr;
    }
    return rep;
}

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
        fuzzInitOnce();
        cbdataInit();
        httpReplyInitModule();
        ready = true;
    }
    const char *text = reinterpret_cast<const char *>(data);
    const void *nul = memchr(text, '\0', size);
    if (!nul)
        return 0;
    const size_t cut = (size_t)(static_cast<const char *>(nul) - text);
    HttpReply *cached = parsed(std::string(text, cut));
    HttpReply *fresh = parsed(std::string(text + cut + 1, size - cut - 1));
    if (cached && fresh) {
        std::vector<std::vector<std::string>> before(HDR_OTHER);
        for (int id = 0; id < HDR_OTHER; id++)
            before[id] = fieldsOf(cached, (HttpHeaderId)id);

        httpReplyUpdateOnNotModified(cached, fresh);

        for (int id = 0; id < HDR_OTHER; id++) {
            const HttpHeaderId hid = (HttpHeaderId)id;
            std::vector<std::string> now = fieldsOf(cached, hid);
            std::vector<std::string> given = fieldsOf(fresh, hid);
            const bool changes = !given.empty() && !CBIT_TEST(Denied304HeadersMask, id);
            if (now != (changes ? given : before[id]))
                __builtin_trap();
        }
        /* the values kept beside the headers follow the merged headers */
        HttpReply *again = parsed(packed(cached));
        if (!again)
            __builtin_trap();
        if (again->content_length != cached->content_length || again->date != cached->date ||
            again->last_modified != cached->last_modified || again->expires != cached->expires ||
            again->keep_alive != cached->keep_alive ||
            (again->cache_control == nullptr) != (cached->cache_control == nullptr) ||
            (again->content_range == nullptr) != (cached->content_range == nullptr) ||
            strcmp(strBuf(again->content_type) ? strBuf(again->content_type) : "",
                   strBuf(cached->content_type) ? strBuf(cached->content_type) : "") != 0)
            __builtin_trap();
        httpReplyDestroy(again);
    }
    if (fresh)
        httpReplyDestroy(fresh);
    if (cached)
        httpReplyDestroy(cached);
    return 0;
}
