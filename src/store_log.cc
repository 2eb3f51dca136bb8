/*
 * Writes one text line per store event to a log file. storeLogOpen sets the handle the other
 * functions share; while it is null, storeLog, storeLogRotate and storeLogClose return at once. An
 * entry without a reply in memory still gets a line, with question marks in the reply's columns.
 */
#include "store_log.h"

#include <cstring>

#include "HttpReply.h"
#include "debug.h"
#include "globals.h"
#include "logfile.h"
#include "store.h"
#include "store_key_md5.h"
#include "url.h"
#include "util.h"

// Indexed by the STORE_LOG_ tags, so the order must match that enum; storeLog drops tags outside
// it.
static const char *const storeLogTags[] = {
    "CREATE",
    "SWAPIN",
    "SWAPOUT",
    "RELEASE",
    "SO_FAIL",
};

/* null while store logging is off */
static Logfile *storelog = nullptr;

static const char *
storeLogKeyText(const StoreEntry *e)
{
    return storeKeyText(e->hash.key ? static_cast<const store_key *>(e->hash.key) : null_key);
}

void
storeLog(int tag, StoreEntry *e)
{
    if (storelog == nullptr)
        return;
    if (tag < 0 || tag > STORE_LOG_SWAPOUTFAIL)
        return;
    MemObject *mem = e->mem_obj;
    const long secs = (long)current_time.tv_sec;
    // Cut, not rounded: 7999 microseconds print as 007.
    const int msecs = (int)(current_time.tv_usec / 1000);
    if (mem == nullptr || mem->reply == nullptr) {
        logfilePrintf(storelog, "%9ld.%03d %-7s %02d %08X %s   ?         ?         ?         ? ?/? ?/? ? ?\n", secs,
                      msecs, storeLogTags[tag], (int)e->swap_dirn, (unsigned)e->swap_filen, storeLogKeyText(e));
        return;
    }
    if (mem->log_url == nullptr) {
        debug(20, 1) ("storeLog: NULL log_url for %s\n", mem->url ? mem->url : "");
        storeMemObjectDump(mem);
        // The copy stays on the MemObject, so later lines for it skip the dump above.
        mem->log_url = xstrdup(mem->url ? mem->url : "");
        mem->log_url_kept_size = 0; /* not a kept buffer: freed by asking */
    }
    const HttpReply *reply = mem->reply;
    const char *ctype = strLen(reply->content_type) ? strBuf(reply->content_type) : "unknown";
    const char *method = (mem->method >= 0 && mem->method < METHOD_ENUM_END) ? RequestMethodStr[mem->method] : "NONE";
    // The pair with the slash is the declared content length and the bytes received past the reply
    // header: inmem_hi 1300 with hdr_sz 300 gives 1000.
    logfilePrintf(storelog, "%9ld.%03d %-7s %02d %08X %s %4d %9ld %9ld %9ld %s %ld/%ld %s %s\n", secs, msecs,
                  storeLogTags[tag], (int)e->swap_dirn, (unsigned)e->swap_filen, storeLogKeyText(e),
                  (int)reply->sline.status, (long)reply->date, (long)reply->last_modified, (long)reply->expires, ctype,
                  (long)reply->content_length, (long)(mem->inmem_hi - reply->hdr_sz), method, mem->log_url);
}

void
storeLogOpen(void)
{
    if (Config.cache_store_log == nullptr || strcmp(Config.cache_store_log, "none") == 0) {
        debug(20, 1) ("Store logging disabled\n");
        return;
    }
    storelog = logfileOpen(Config.cache_store_log, 0, 1);
}

void
storeLogClose(void)
{
    if (storelog == nullptr)
        return;
    logfileClose(storelog);
    // A null handle turns later calls into no-ops, a second close included.
    storelog = nullptr;
}

void
storeLogRotate(void)
{
    if (storelog == nullptr)
        return;
    logfileRotate(storelog);
}
