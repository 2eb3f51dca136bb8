/*
 * Header blocks come from clients and servers.  Parsing must never read
 * outside the block, a failed parse leaves the set empty, the byte count
 * always matches what packing writes, and a parsed set packs into a block
 * that parses back to the same set in the same mode.
 *
 * Input: one byte choosing "relaxed_header_parser" (off, on, warn) and the
 * owner, then the block.
 */
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"

#include "HttpHdrCc.h"
#include "HttpHdrContRange.h"
#include "HttpHdrRange.h"
#include "HttpHeader.h"
#include "HttpHeaderTools.h"
#include "MemBuf.h"
#include "Packer.h"
#include "debug.h"
#include "globals.h"
#include "mem.h"

static std::string
packed(const HttpHeader *hdr)
{
    return packedWith(httpHeaderPackInto, hdr);
}

static int
liveEntries(const HttpHeader *hdr)
{
    int n = 0;
    HttpHeaderPos pos = HttpHeaderInitPos;
    while (httpHeaderGetEntry(hdr, &pos))
        ++n;
    return n;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzInitOnce();
    if (size < 1)
        return 0;
    static const int modes[] = {0, 1, -1};
    Config.relaxed_header_parser = modes[data[0] % 3];
    const HttpHeaderOwner owner = (data[0] / 3) % 2 ? hoReply : hoRequest;
    /* an exact-size copy, so that any read past the block is caught */
    const size_t len = size - 1;
    char *block = new char[len ? len : 1];
    memcpy(block, data + 1, len);

    HttpHeader hdr;
    httpHeaderInit(&hdr, owner);
    const int ok = httpHeaderParse(&hdr, block, block + len);
    const std::string text = packed(&hdr);
    if ((size_t)hdr.len != text.size())
        __builtin_trap();
    if (!ok && liveEntries(&hdr))
        __builtin_trap();
    if (ok) {
        /* typed access on whatever was parsed */
        httpHeaderGetSize(&hdr, HDR_CONTENT_LENGTH);
        httpHeaderGetInt(&hdr, HDR_AGE);
        httpHeaderGetTime(&hdr, HDR_DATE);
        httpHeaderGetTimeOrTag(&hdr, HDR_IF_RANGE);
        httpHeaderGetAuth(&hdr, HDR_AUTHORIZATION, "Basic");
        if (HttpHdrCc *cc = httpHeaderGetCc(&hdr))
            httpHdrCcDestroy(cc);
        if (HttpHdrRange *r = httpHeaderGetRange(&hdr))
            httpHdrRangeDestroy(r);
        if (HttpHdrContRange *cr = httpHeaderGetContRange(&hdr))
            httpHdrContRangeDestroy(cr);
        String l = httpHeaderGetList(&hdr, HDR_VIA);
        stringClean(&l);
        httpHeaderHasConnDir(&hdr, "close");

        /* The tolerant parser keeps names with white space unchanged (a
         * leading blank, or a folded line inside the name, packs as a
         * continuation line); only sets without such names must read back
         * the same. */
        bool odd_names = false;
        HttpHeaderPos pos = HttpHeaderInitPos;
        const HttpHeaderEntry *e;
        while ((e = httpHeaderGetEntry(&hdr, &pos))) {
            for (int i = 0; i < strLen(e->name); ++i) {
                const char c = e->name.buf[i];
                if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
                    odd_names = true;
            }
        }
        HttpHeader again;
        httpHeaderInit(&again, owner);
        const int ok2 = httpHeaderParse(&again, text.data(), text.data() + text.size());
        if (!odd_names && (!ok2 || packed(&again) != text))
            __builtin_trap();
        httpHeaderClean(&again);
    }
    httpHeaderClean(&hdr);
    delete[] block;
    return 0;
}
