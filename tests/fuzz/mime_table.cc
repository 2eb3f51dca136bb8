/*
 * The MIME table file as an administrator writes it: the reader, then the
 * lookups on a few names and on the input's own last line.  Icons are
 * looked for in a directory that does not exist, so every icon with a type
 * is skipped after its store lookup; an icon without one ends the server
 * through fatal(), which the test hook here unwinds as an ordinary outcome.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "cbdata.h"
#include "fuzz_regex_limit.h"
#include "comm.h"
#include "debug.h"
#include "fd.h"
#include "globals.h"
#include "mem.h"
#include "mime.h"
#include "stmem.h"
#include "store.h"
#include "store_key_md5.h"
#include "tools.h"

namespace {

struct Refused {
};

[[noreturn]] void
unwindRefusal(const char *)
{
    throw Refused();
}

void
lookups(const char *name)
{
    (void)mimeGetContentType(name);
    (void)mimeGetContentEncoding(name);
    (void)mimeGetIcon(name);
    (void)mimeGetTransferMode(name);
    (void)mimeGetDownloadOption(name);
    (void)mimeGetViewOption(name);
    Config.short_icon_urls = 1;
    (void)mimeGetIconURL(name);
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static char path[] = "/tmp/tenvo-fuzz-mime-XXXXXX";
    static bool ready = false;
    if (!ready) {
        int fd = mkstemp(path);
        if (fd < 0)
            abort();
        close(fd);
        atexit([] { unlink(path); });
        memInit();
        cbdataInit();
        memDataInit(MEM_STORE_ENTRY, "StoreEntry", sizeof(StoreEntry), 0);
        memDataInit(MEM_MEM_OBJECT, "MemObject", sizeof(MemObject), 0);
        memDataInit(MEM_MEM_NODE, "mem_node", sizeof(mem_node), 0);
        memDataInit(MEM_MD5_DIGEST, "MD5 digest", STORE_KEY_LEN, 0);
        storeKeyInit();
        store_table = hash_create(storeKeyHashCmp, storeKeyHashBuckets(0), storeKeyHashHash);
        fd_init();
        _db_init("/dev/null", "ALL,1 25,9");
        opt_debug_stderr = -1;
        Config.visible_hostname = (char *)"fuzz.example";
        Config.icon_directory = (char *)"/nonexistent/tenvo-fuzz-icons";
        fatal_test_hook = unwindRefusal;
        ready = true;
    }
    /* The table's patterns are regular expressions */
    if (!fuzzRegexFriendly(reinterpret_cast<const char *>(data), size))
        return 0;
    FILE *fp = fopen(path, "w");
    if (!fp)
        abort();
    fwrite(data, 1, size, fp);
    fclose(fp);

    try {
        mimeInit(path);
    } catch (const Refused &) {
        shutting_down = 0;
    }
    for (const char *name : {"index.html", "a.tar.gz", "NOTES.TXT.BZ2", "x.Z", "internal-dir", "", "...", "noext"})
        lookups(name);
    std::string input(reinterpret_cast<const char *>(data), size);
    const size_t nl = input.rfind('\n', input.size() > 0 ? input.size() - 1 : 0);
    std::string last = nl == std::string::npos ? input : input.substr(nl + 1);
    lookups(last.c_str());
    mimeFreeMemory();
    return 0;
}
