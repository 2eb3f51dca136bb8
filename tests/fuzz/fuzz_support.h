/* Set-up and packing shared by the fuzz targets of the HTTP message code. */
#ifndef TENVO_FUZZ_SUPPORT_H
#define TENVO_FUZZ_SUPPORT_H

#include <string>

#include "HttpHeader.h"
#include "MemBuf.h"
#include "Packer.h"
#include "debug.h"
#include "globals.h"
#include "mem.h"

/*
 * Pools and header tables once per process; diagnostics formatted, not
 * kept: the log goes to /dev/null (no log file would mean standard error).
 */
inline void
fuzzInitOnce(void)
{
    static bool ready = false;
    if (ready)
        return;
    memInit();
    httpHeaderInitModule();
    _db_init("/dev/null", "ALL,0");
    opt_debug_stderr = -1;
    ready = true;
}

/* The text a pack function writes for an object. */
template <class T>
std::string
packedWith(void (*pack)(const T *, Packer *), const T *obj)
{
    MemBuf mb;
    Packer p;
    memBufDefInit(&mb);
    packerToMemInit(&p, &mb);
    pack(obj, &p);
    std::string s(mb.buf, (size_t)mb.size);
    packerClean(&p);
    memBufClean(&mb);
    return s;
}

#endif
