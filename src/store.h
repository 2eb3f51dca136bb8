/*
 * Store entries: every object the proxy serves, fetches or builds itself,
 * kept in one table under 16-byte MD5 keys.
 */
#ifndef TENVO_STORE_H
#define TENVO_STORE_H

#include <cstdint>
#include <ctime>
#include <sys/time.h>

#include "hash.h"
#include "Stack.h"
#include "list.h"
#include "stmem.h"
#include "store_key_md5.h"
#include "store_report.h"
#include "url.h"
#include "util.h"

struct HttpReply;
struct RemovalPolicy;
struct RequestFlags;
struct request_t;
struct storeIOState;

/* How a removal policy knows an entry: the policy's own per-entry record. */
struct RemovalPolicyNode {
    void *data;
};

enum mem_status_t {
    NOT_IN_MEMORY = 0,
    IN_MEMORY = 1
};

enum ping_status_t {
    PING_NONE = 0,
    PING_WAITING = 1,
    PING_DONE = 2
};

enum store_status_t {
    STORE_OK = 0,
    STORE_PENDING = 1
};

enum swap_status_t {
    SWAPOUT_NONE = 0,
    SWAPOUT_WRITING = 1,
    SWAPOUT_DONE = 2
};

/*
 * Bit numbers of StoreEntry::flags (the bit values are 1 << number: 0x0001,
 * 0x0002, ... 0x4000), tested with EBIT_TEST.
 */
enum {
    ENTRY_SPECIAL,          /* 0x0001 */
    ENTRY_REVALIDATE,       /* 0x0002 */
    DELAY_SENDING,          /* 0x0004 */
    RELEASE_REQUEST,        /* 0x0008 */
    REFRESH_REQUEST,        /* 0x0010 */
    ENTRY_CACHABLE,         /* 0x0020 */
    ENTRY_DISPATCHED,       /* 0x0040 */
    KEY_PRIVATE,            /* 0x0080 */
    ENTRY_FWD_HDR_WAIT,     /* 0x0100 */
    ENTRY_NEGCACHED,        /* 0x0200 */
    ENTRY_VALIDATED,        /* 0x0400 */
    ENTRY_BAD_LENGTH,       /* 0x0800 */
    ENTRY_ABORTED,          /* 0x1000 */
    ENTRY_DEFER_READ,       /* 0x2000 */
    ENTRY_REKEY             /* 0x4000 */
};

typedef void STABH(void *);           /* StoreAbortCallback */
typedef STABH StoreAbortCallback;
typedef void IRCB(void *peer, int ptype, int proto, void *header, void *data);

struct MemObject {
    RequestMethod method;
    char *url;                      /* owned */
    mem_node_list data;
    int64_t inmem_hi;               /* one past the last byte held */
    int64_t inmem_lo;               /* first byte still held */
    int deferred_fd;                /* -1 when none */
    dlink_list clients;             /* store_client readers */
    int nclients;
    struct {
        int64_t queue_offset;       /* object bytes handed to the swap file */
        mem_node *memnode;          /* the page written last */
        storeIOState *sio;          /* open swap-out file or null */
    } swapout;
    HttpReply *reply;
    request_t *request;             /* linked, or null */
    struct timeval start_ping;
    IRCB *ping_reply_callback;
    void *ping_reply_data;
    struct {
        StoreAbortCallback *callback;
        void *data;
    } abort;
    char *log_url;                  /* owned */
    /* what xmallocKept was asked for url / log_url, so that they are freed
     * without asking the allocator; 0 when a text came another way */
    size_t url_kept_size;
    size_t log_url_kept_size;
    RemovalPolicyNode repl;         /* memory policy node while IN_MEMORY */
    int id;                         /* number of the current private key */
    int64_t object_sz;              /* -1 until complete */
    size_t swap_hdr_sz;             /* 0 until known */
    char *vary_headers;             /* owned or null */
    char *vary_encoding;            /* owned or null */
    struct StoreEntry *revalidation_entry;   /* locked by this one */
    time_t progress_time;           /* time of the last append */
};

/*
 * A time of an entry, held in the 32 bits its journal record and swap-file
 * header give it, so that an entry costs less where there are millions.  A
 * value beyond that range is kept as the nearest one that fits rather than
 * wrapped: an Expires date after 2038 stays in the future, one before 1901
 * in the past, and the entry written to disk reads back as it was held.
 */
struct StoreEntryTime {
    int32_t t;

    StoreEntryTime &operator=(time_t v)
    {
        t = v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : (int32_t)v;
        return *this;
    }
    operator time_t() const { return t; }
};

struct StoreEntry {
    hash_link hash;                 /* key: points at key_copy, or null while unkeyed */
    /*
     * The entry's own copy of its key.  Held here rather than in a
     * separate allocation so that a table walk finds the key next to the
     * link it has just read (one memory access per step instead of two),
     * and an entry costs one allocation fewer.
     */
    store_key key_copy[STORE_KEY_LEN];
    MemObject *mem_obj;
    RemovalPolicyNode repl;         /* the cache directory's policy node */
    StoreEntryTime timestamp;
    StoreEntryTime lastref;
    StoreEntryTime expires;
    StoreEntryTime lastmod;
    uint64_t swap_file_sz;          /* metadata header plus object */
    uint16_t refcount;
    uint16_t flags;
    signed int swap_filen : 25;     /* -1 when no disk copy */
    signed int swap_dirn : 7;
    uint16_t lock_count;
    mem_status_t mem_status : 3;
    ping_status_t ping_status : 3;
    store_status_t store_status : 3;
    swap_status_t swap_status : 3;
};

extern const char *memStatusStr[];
extern const char *pingStatusStr[];
extern const char *storeStatusStr[];
extern const char *swapStatusStr[];

/* The store's process-wide state. */
extern hash_table *store_table;
extern int store_hash_buckets;
extern Stack LateReleaseStack;
extern RemovalPolicy *mem_policy;
extern void *store_digest;          /* cache digests are not built: always null */
extern int hot_obj_count;
extern int store_pages_max;
extern int64_t store_swap_high;
extern int64_t store_swap_low;
extern int64_t store_swap_size;     /* kilobytes on disk, kept by the directories */
extern int store_open_disk_fd;      /* swap files open, kept by the directory types */

/* Table. */
void storeHashInsert(StoreEntry *e, const store_key *key);
void storeHashDelete(StoreEntry *e);
StoreEntry *storeGet(const store_key *key);
/*
 * Brings into the cache the table chains that storeGet would walk for up to
 * STORE_PREFETCH_MAX keys, walking them side by side so that their memory
 * reads overlap; a hint only, it changes nothing.
 */
enum { STORE_PREFETCH_MAX = 32 };
void storeGetPrefetch(const store_key *const keys[], int n);
StoreEntry *storeGetPublic(const char *uri, RequestMethod method);
StoreEntry *storeGetPublicByRequest(request_t *request);
StoreEntry *storeGetPublicByRequestMethod(request_t *request, RequestMethod method);

/* Entries. */
MemObject *new_MemObject(const char *url, const char *log_url);
StoreEntry *new_StoreEntry(int mem_obj_flag, const char *url, const char *log_url);
StoreEntry *storeCreateEntry(const char *url, const char *log_url, RequestFlags flags, RequestMethod method);
void storeCreateMemObject(StoreEntry *e, const char *url, const char *log_url);
void destroy_MemObject(StoreEntry *e);
void destroy_StoreEntry(void *data);
void storeLockObject(StoreEntry *e);
int storeUnlockObject(StoreEntry *e);
void storeReleaseRequest(StoreEntry *e);
void storeRelease(StoreEntry *e);
void storeExpireNow(StoreEntry *e);
int storeEntryLocked(const StoreEntry *e);
void storeSetPrivateKey(StoreEntry *e);
void storeSetPublicKey(StoreEntry *e);
int getKeyCounter(void);

/* storeAppend, storeAppendPrintf, storeAppendVPrintf, storeBuffer, storeBufferFlush: store_report.h. */
void storeComplete(StoreEntry *e);
void storeAbort(StoreEntry *e);
void storeRegisterAbort(StoreEntry *e, StoreAbortCallback *cb, void *data);
void storeClientUnregisterAbort(StoreEntry *e);
void storeTimestampsSet(StoreEntry *e);
void storeEntryReset(StoreEntry *e);
const char *storeUrl(const StoreEntry *e);
/* The entry's key, null while it has none. */
const store_key *storeEntryKey(const StoreEntry *e);
/* The key's text for logs; "none" while the entry has no key. */
const char *storeEntryKeyText(const StoreEntry *e, const char *none = "");
int64_t objectLen(const StoreEntry *e);
int64_t contentLen(const StoreEntry *e);
HttpReply *storeEntryReply(StoreEntry *e);
void storeEntryReferenced(StoreEntry *e);
void storeEntryDereferenced(StoreEntry *e);
void storeEntryDump(const StoreEntry *e, int debug_lvl);
void storeMemObjectDump(MemObject *mem);

/* Start-up and configuration. */
void storeInit(void);
void storeConfigure(void);
void storeInitHashValues(void);
void storeLateRelease(void *unused);
void storeFreeMemory(void);
void storeDigestInit(void);
void storeDigestNoteStoreReady(void);
void storeDigestDel(const StoreEntry *e);
void storeDigestReport(StoreEntry *e);

/* Memory replacement and read deferral. */
void storeGetMemSpace(int size);
void storePurgeMem(StoreEntry *e);
void storeSetMemStatus(StoreEntry *e, mem_status_t status);
int storeKeepInMemory(const StoreEntry *e);
int64_t storeLowestMemReaderOffset(const StoreEntry *e);
int storeSwapOutAble(const StoreEntry *e);
int storeSwapOutMaintainMemObject(StoreEntry *e);
void storeDeferRead(StoreEntry *e, int fd);
void storeResumeRead(StoreEntry *e);
void storeResetDefer(StoreEntry *e);
/* Event: keeps the cache directories within their sizes. */
void storeMaintainSwapSpace(void *unused);

/* Cachability and quick abort. */
struct StoreCheckCachableHist {
    struct {
        int not_entry_cachable;
        int release_request;
        int wrong_content_length;
        int negative_cached;
        int too_big;
        int too_small;
        int private_key;
        int too_many_open_files;
        int too_many_open_fds;
    } no;
    struct {
        int Default;
    } yes;
};
extern StoreCheckCachableHist store_check_cachable_hist;

int storeCheckCachable(StoreEntry *e);
void storeCheckCachableStats(StoreEntry *e);
int storeCheckTooSmall(StoreEntry *e);
int storeTooManyDiskFilesOpen(void);
int storeEntryValidLength(const StoreEntry *e);
int storeEntryValidToSend(StoreEntry *e);
int expiresMoreThan(time_t expires, time_t when);
void storeNegativeCache(StoreEntry *e);
void CheckQuickAbort(StoreEntry *e);
int CheckQuickAbort2(StoreEntry *e);

#endif
