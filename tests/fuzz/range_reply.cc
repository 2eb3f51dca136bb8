/*
 * A client's Range header against a stored object of any size: whether
 * the reply is partial or whole, every byte the client is sent is checked
 * against the object.  A partial reply carries exactly the canonical specs,
 * in one part with its Content-Range or as multipart parts, and its
 * Content-Length is the number of body bytes packed; the packer asks only
 * for store offsets ahead of the last one and never past the object.
 *
 * Input: two bytes of object size (up to 65535), a byte of settings (hit
 * or miss, range_offset_limit 0 or none, the size of the store blocks in
 * 64-byte steps, 0 meaning a single byte), then the Range value.
 */
#include <cstdint>
#include <cstring>
#include <string>

#include "HttpHdrRange.h"
#include "HttpHeader.h"
#include "HttpReply.h"
#include "HttpRequest.h"
#include "MemBuf.h"
#include "cbdata.h"
#include "client_side.h"
#include "fake_disk.h"
#include "globals.h"
#include "mem.h"
#include "store.h"
#include "url.h"

namespace {

void
messageModules(void)
{
    httpHeaderInitModule();
    httpReplyInitModule();
    urlInitialize();
}

const char kUrl[] = "http://example.com/object";

std::string
objectBytes(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)((i * 131 + i / 251) & 0xff);
    return s;
}

std::string
headerValue(const HttpReply *rep, const char *name)
{
    String v = httpHeaderGetByName(&rep->header, name);
    std::string out = strBuf(v) ? std::string(strBuf(v), (size_t)strLen(v)) : "";
    stringClean(&v);
    return out;
}

void
check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        setUpFakeDisk("ALL,0", messageModules);
        if (MemPools[MEM_REQUEST_T] == nullptr)
            memDataInit(MEM_REQUEST_T, "request_t", sizeof(request_t), 0);
        Config.visible_hostname = const_cast<char *>("cache.test");
        Config.client_persistent_connections = 1;
        ready = true;
    }
    if (size < 3 || size > 4096)
        return 0;
    const size_t obj_len = (size_t)data[0] << 8 | data[1];
    const int hit = data[2] & 1;
    Config.range_offset_limit = (data[2] & 2) ? -1 : 0;
    const ssize_t block = (data[2] >> 2) ? (ssize_t)(data[2] >> 2) * 64 : 1;
    const std::string range_value(reinterpret_cast<const char *>(data) + 3, size - 3);
    if (range_value.find_first_of("\r\n") != std::string::npos || range_value.find('\0') != std::string::npos)
        return 0;

    const std::string obj = objectBytes(obj_len);
    const std::string head = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                             std::to_string(obj_len) + "\r\n\r\n";
    const std::string stored = head + obj;

    StoreEntry *e = storeCreateEntry(kUrl, kUrl, null_request_flags, METHOD_GET);
    check(httpReplyParse(e->mem_obj->reply, head.data(), (ssize_t)head.size()));

    clientHttpRequest *http = cbdataAlloc(clientHttpRequest);
    http->request = requestLink(requestCreate(METHOD_GET, PROTO_HTTP, "/object"));
    http->request->flags.cachable = 1;
    http->flags.hit = hit;
    http->entry = e;
    const std::string field = "Range: " + range_value + "\r\n";
    httpHeaderParse(&http->request->header, field.data(), field.data() + field.size());
    http->request->range = httpHeaderGetRange(&http->request->header);

    HttpReply *rep = clientBuildReply(http, stored.data(), head.size());
    check(rep != nullptr);
    if (http->request->range == nullptr) {
        /* the whole entity, as stored */
        check(rep->sline.status == 200);
        check(httpHeaderGetSize(&rep->header, HDR_CONTENT_LENGTH) == (int64_t)obj_len);
        check(!httpHeaderHas(&rep->header, HDR_CONTENT_RANGE));
    } else {
        check(rep->sline.status == 206);
        const HttpHdrRange *range = http->request->range;
        check(range->specs.count > 0);
        /* what the client must get, built apart from the packers */
        std::string expect;
        std::string boundary = strBuf(http->range_iter.boundary) ? strBuf(http->range_iter.boundary) : "";
        HttpHdrRangePos pos = HttpHdrRangeInitPos;
        const HttpHdrRangeSpec *spec;
        while ((spec = httpHdrRangeGetSpec(range, &pos))) {
            check(spec->offset >= 0 && spec->length > 0 && spec->offset + spec->length <= (int64_t)obj_len);
            const std::string cr = "bytes " + std::to_string(spec->offset) + "-" +
                                   std::to_string(spec->offset + spec->length - 1) + "/" + std::to_string(obj_len);
            if (range->specs.count > 1)
                expect += "\r\n--" + boundary + "\r\nContent-Type: text/plain\r\nContent-Range: " + cr + "\r\n\r\n";
            else
                check(headerValue(rep, "Content-Range") == cr);
            expect += obj.substr((size_t)spec->offset, (size_t)spec->length);
        }
        if (range->specs.count > 1) {
            expect += "\r\n--" + boundary + "--\r\n";
            check(headerValue(rep, "Content-Type") == "multipart/byteranges; boundary=\"" + boundary + "\"");
        }
        check(httpHeaderGetSize(&rep->header, HDR_CONTENT_LENGTH) == (int64_t)expect.size());

        /* the store hands over blocks at the offsets the packer asks for */
        http->range_iter.prefix_size = rep->hdr_sz;
        http->range_iter.pos = HttpHdrRangeInitPos;
        http->out.offset = rep->hdr_sz;
        MemBuf mb;
        memBufDefInit(&mb);
        int more = 1;
        int64_t last = -1;
        for (int steps = 0; more; steps++) {
            const int64_t at = http->out.offset;
            check(at > last && at <= (int64_t)stored.size() && steps <= (int)stored.size());
            last = at;
            const ssize_t n = std::min<ssize_t>(block, (ssize_t)stored.size() - (ssize_t)at);
            check(n > 0);
            more = clientPackMoreRanges(http, stored.data() + at, n, &mb);
        }
        check(std::string(mb.buf ? mb.buf : "", (size_t)mb.size) == expect);
        memBufClean(&mb);
    }
    httpReplyDestroy(rep);
    stringClean(&http->range_iter.boundary);
    requestUnlink(http->request);
    cbdataFree(http);
    storeComplete(e);
    storeReleaseRequest(e);
    storeUnlockObject(e);
    return 0;
}
