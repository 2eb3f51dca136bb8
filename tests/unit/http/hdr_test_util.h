/* Shared fixture and helpers of the header tests. */
#ifndef TENVO_HDR_TEST_UTIL_H
#define TENVO_HDR_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "HttpHeader.h"
#include "HttpHeaderTools.h"
#include "MemBuf.h"
#include "Packer.h"
#include "debug.h"
#include "globals.h"
#include "mem.h"
#include "test_files.h"

/* Gives the header tests a fixture that puts the parser mode and the log in a known state, scoped
   owners for header sets and Strings, and helpers that turn packed output into text. Packing goes
   through a Packer bound to a MemBuf, whose bytes are copied out before both are cleaned. The
   fixture's set-up initialises the memory and header modules before a test body builds any of the
   owners. */
extern int opt_debug_stderr;

/* Modes of "relaxed_header_parser". */
enum { RelaxedOff = 0, RelaxedOn = 1, RelaxedWarn = -1 };

class HdrTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        memInit();
        httpHeaderInitModule();
        opt_debug_stderr = -1;
        _db_init(nullptr, "ALL,0"); /* quiet but for assertion reports */
        Config.relaxed_header_parser = RelaxedOn;
    }
    void TearDown() override
    {
        /* Config is global, so a mode chosen by one test would otherwise carry over. */
        Config.relaxed_header_parser = RelaxedOn;
        _db_init(nullptr, "ALL,1");
    }
};

/* A header set that cleans itself. */
struct Hdr {
    HttpHeader h;
    explicit Hdr(HttpHeaderOwner owner = hoRequest) { httpHeaderInit(&h, owner); }
    ~Hdr() { httpHeaderClean(&h); }
    Hdr(const Hdr &) = delete;
    Hdr &operator=(const Hdr &) = delete;
    HttpHeader *p() { return &h; }
    int parse(const std::string &block) { return httpHeaderParse(&h, block.data(), block.data() + block.size()); }
};

/* What packing writes. */
inline std::string
packed(const HttpHeader *hdr)
{
    MemBuf mb;
    Packer p;
    memBufDefInit(&mb);
    packerToMemInit(&p, &mb);
    httpHeaderPackInto(hdr, &p);
    /* Copied by size, so the text may hold NUL bytes, and before memBufClean gives up the buffer. */
    std::string s(mb.buf, (size_t)mb.size);
    packerClean(&p);
    memBufClean(&mb);
    return s;
}

/* Runs a writer against a MemBuf packer and returns the text. */
template <class F>
std::string
packWith(F f)
{
    MemBuf mb;
    Packer p;
    memBufDefInit(&mb);
    packerToMemInit(&p, &mb);
    f(&p);
    std::string s(mb.buf, (size_t)mb.size);
    packerClean(&p);
    memBufClean(&mb);
    return s;
}

inline int
liveEntries(const HttpHeader *hdr)
{
    int n = 0;
    HttpHeaderPos pos = HttpHeaderInitPos;
    while (httpHeaderGetEntry(hdr, &pos))
        ++n;
    return n;
}

/* A String that cleans itself. */
struct Str {
    String s = StringNull;
    Str() = default;
    explicit Str(const std::string &t) { stringLimitInit(&s, t.data(), (int)t.size()); }
    /* Takes over the buffer of the given String without copying its bytes; the caller must not
       clean it as well. */
    explicit Str(String taken) : s(taken) {}
    ~Str() { stringClean(&s); }
    Str(const Str &) = delete;
    Str &operator=(const Str &) = delete;
    std::string str() const { return s.buf ? std::string(s.buf, s.len) : std::string(); }
};

/* The cache log in a temporary file, for checking messages. */
class LogCapture
{
  public:
    explicit LogCapture(const char *options)
    {
        char tmpl[] = "/tmp/tenvo-hdr-XXXXXX";
        const int fd = mkstemp(tmpl);
        if (fd >= 0)
            close(fd);
        /* Read after mkstemp, which writes the final name over the X's. */
        path_ = tmpl;
        _db_init(path_.c_str(), options);
    }
    ~LogCapture()
    {
        _db_init(nullptr, "ALL,0");
        unlink(path_.c_str());
    }
    std::string text()
    {
        /* Without the flush, messages still buffered would be missing from the file read next. */
        debug_log_flush();
        return readFile(path_);
    }
    bool has(const std::string &s) { return text().find(s) != std::string::npos; }

  private:
    std::string path_;
};

#endif
