/*
 * Cache directories as a whole: the directory-type and removal-policy
 * registries, the directory record and its operation table, the store I/O
 * calls that dispatch to an entry's directory, and the calls other modules
 * make on every configured cache directory at once.
 */
#ifndef TENVO_STORE_DIR_H
#define TENVO_STORE_DIR_H

#include <cstdint>
#include <sys/types.h>

#include "store.h"
#include "util.h"

struct wordlist;
struct RemovalPolicySettings;
struct cachedir_option_t;

/* Removal policies: ordering of entries for choosing victims. */
struct RemovalPolicyWalker;
struct RemovalPurgeWalker;

struct RemovalPolicy {
    const char *_type;
    void *_data;
    void (*Free)(RemovalPolicy *policy);
    void (*Add)(RemovalPolicy *policy, StoreEntry *entry, RemovalPolicyNode *node);
    void (*Remove)(RemovalPolicy *policy, StoreEntry *entry, RemovalPolicyNode *node);
    void (*Referenced)(RemovalPolicy *policy, const StoreEntry *entry, RemovalPolicyNode *node);
    void (*Dereferenced)(RemovalPolicy *policy, const StoreEntry *entry, RemovalPolicyNode *node);
    RemovalPolicyWalker *(*WalkInit)(RemovalPolicy *policy);
    RemovalPurgeWalker *(*PurgeInit)(RemovalPolicy *policy, int max_scan);
    void (*Stats)(RemovalPolicy *policy, StoreEntry *entry);
};

struct RemovalPolicyWalker {
    RemovalPolicy *_policy;
    void *_data;
    const StoreEntry *(*Next)(RemovalPolicyWalker *walker);
    void (*Done)(RemovalPolicyWalker *walker);
};

struct RemovalPurgeWalker {
    RemovalPolicy *_policy;
    void *_data;
    int scanned;
    int max_scan;
    int locked;
    StoreEntry *(*Next)(RemovalPurgeWalker *walker);
    void (*Done)(RemovalPurgeWalker *walker);
};

typedef RemovalPolicy *REMOVALPOLICYCREATE(wordlist *args);

/* One open object file on a cache directory. */
struct storeIOState;
typedef void STIOCB(void *their_data, int errflag, storeIOState *sio);
typedef void STFNCB(void *their_data, int errflag, storeIOState *sio);
typedef void STRCB(void *their_data, const char *buf, ssize_t len);

struct storeIOState {
    int swap_dirn;
    int swap_filen;
    StoreEntry *e;
    int mode;
    int64_t st_size;
    int64_t offset;
    int64_t write_offset;
    STIOCB *callback;
    void *callback_data;
    struct {
        STRCB *callback;
        void *callback_data;
    } read;
    struct {
        unsigned int closing:1;
    } flags;
    void *fsstate;
};

struct SwapDir;

/* The operations a directory type provides; a null slot is one it lacks. */
typedef void STINIT(SwapDir *);
typedef void STCHECKCONFIG(SwapDir *);
typedef void STNEWFS(SwapDir *);
typedef void STDUMP(StoreEntry *, SwapDir *);
typedef void STFREE(SwapDir *);
typedef int STDBLCHECK(SwapDir *, StoreEntry *);
typedef void STSTATFS(SwapDir *, StoreEntry *);
typedef void STMAINTAINFS(SwapDir *);
typedef int STCHECKOBJ(SwapDir *, const StoreEntry *);
typedef int STCHECKLOAD(SwapDir *, int op);
typedef void STREFOBJ(SwapDir *, StoreEntry *);
typedef void STUNREFOBJ(SwapDir *, StoreEntry *);
typedef int STCALLBACK(SwapDir *);
typedef void STSYNC(SwapDir *);
typedef storeIOState *STOBJCREATE(SwapDir *, StoreEntry *, STFNCB *, STIOCB *, void *);
typedef storeIOState *STOBJOPEN(SwapDir *, StoreEntry *, STFNCB *, STIOCB *, void *);
typedef void STOBJCLOSE(SwapDir *, storeIOState *);
typedef void STOBJREAD(SwapDir *, storeIOState *, char *, size_t, int64_t, STRCB *, void *);
typedef void STOBJREADSPLIT(SwapDir *, storeIOState *, char *, size_t, char *, size_t, int64_t, STRCB *, void *);
typedef void STOBJWRITE(SwapDir *, storeIOState *, char *, size_t, int64_t, FREE *);
typedef void STOBJUNLINK(SwapDir *, StoreEntry *);
typedef void STOBJRECYCLE(SwapDir *, StoreEntry *);
typedef void STLOGOPEN(SwapDir *);
typedef void STLOGCLOSE(SwapDir *);
typedef void STLOGWRITE(const SwapDir *, const StoreEntry *, int op);
typedef int STLOGCLEANSTART(SwapDir *);
typedef const StoreEntry *STLOGCLEANNEXTENTRY(SwapDir *);
typedef void STLOGCLEANWRITE(SwapDir *, const StoreEntry *);
typedef void STLOGCLEANDONE(SwapDir *);

struct SwapDir {
    const char *type;       /* the registry's type word, not owned */
    int cur_size;           /* KB in use */
    int low_size;           /* low-water mark, KB */
    int max_size;           /* capacity, KB */
    char *path;
    int index;
    int64_t max_objsize;    /* bytes; -1: no limit */
    RemovalPolicy *repl;
    struct {
        unsigned int selected:1;
        unsigned int read_only:1;
    } flags;
    STINIT *init;
    STCHECKCONFIG *checkconfig;
    STNEWFS *newfs;
    STDUMP *dump;
    STFREE *free;
    STDBLCHECK *dblcheck;
    STSTATFS *statfs;
    STMAINTAINFS *maintainfs;
    STCHECKOBJ *checkobj;
    STCHECKLOAD *checkload;
    STREFOBJ *refobj;
    STUNREFOBJ *unrefobj;
    STCALLBACK *callback;
    STSYNC *sync;
    struct {
        STOBJCREATE *create;
        STOBJOPEN *open;
        STOBJCLOSE *close;
        STOBJREAD *read;
        STOBJREADSPLIT *readsplit; /* optional */
        STOBJWRITE *write;
        STOBJUNLINK *unlink;
        STOBJRECYCLE *recycle;
    } obj;
    struct {
        STLOGOPEN *open;
        STLOGCLOSE *close;
        STLOGWRITE *write;
        struct {
            STLOGCLEANSTART *start;
            STLOGCLEANNEXTENTRY *nextentry;
            STLOGCLEANWRITE *write;
            STLOGCLEANDONE *done;
            void *state;
        } clean;
    } log;
    struct {
        int blksize;
    } fs;
    void *fsdata;
};

/* Directory-type registry. */
typedef void STFSPARSE(SwapDir *, int index, char *path);
typedef void STFSRECONFIGURE(SwapDir *, int index, char *path);
typedef void STFSSHUTDOWN(void);

struct storefs_entry {
    const char *typestr;
    STFSPARSE *parsefunc;
    STFSRECONFIGURE *reconfigurefunc;
    STFSSHUTDOWN *donefunc;
};
typedef void STSETUP(storefs_entry *);

struct storerepl_entry {
    const char *typestr;
    REMOVALPOLICYCREATE *create;
};

extern storefs_entry *storefs_list;     /* ends with a null typestr */
extern storerepl_entry *storerepl_list; /* ends with a null typestr */

void storeFsAdd(const char *type, STSETUP *setup);
void storeReplAdd(const char *type, REMOVALPOLICYCREATE *create);
RemovalPolicy *createRemovalPolicy(RemovalPolicySettings *settings);

/* Store I/O calls. */
struct store_io_stats_t {
    struct {
        int calls;
        int select_fail;
        int create_fail;
        int success;
    } create;
    struct {
        int calls;
        int success;
        int open_fail;
        int loadav_fail;
    } open;
};
extern store_io_stats_t store_io_stats;

storeIOState *storeCreate(StoreEntry *e, STFNCB *file_callback, STIOCB *close_callback, void *callback_data);
storeIOState *storeOpen(StoreEntry *e, STFNCB *file_callback, STIOCB *close_callback, void *callback_data);
void storeClose(storeIOState *sio);
void storeRead(storeIOState *sio, char *buf, size_t size, int64_t offset, STRCB *callback, void *callback_data);
/*
 * One read of head_len + size bytes at offset, the first head_len into head
 * and the rest into buf; the callback gets buf and the whole count.  0, and
 * nothing is read, when the directory's type has no such read.
 */
int storeReadSplit(storeIOState *sio, char *head, size_t head_len, char *buf, size_t size, int64_t offset,
                   STRCB *callback, void *callback_data);
void storeWrite(storeIOState *sio, char *buf, size_t size, FREE *free_func);
void storeUnlink(StoreEntry *e);
void storeRecycle(StoreEntry *e);
int64_t storeOffset(storeIOState *sio);
void storeIOStats(StoreEntry *sentry);

/* Journal operations; SWAP_LOG_MAX bounds the valid ones. */
enum swap_log_op {
    SWAP_LOG_NOP = 0,
    SWAP_LOG_ADD = 1,
    SWAP_LOG_DEL = 2,
    SWAP_LOG_VERSION = 3,
    SWAP_LOG_MAX = 4
};
extern const char *swap_log_op_str[];

/* Operations over all directories. */
extern int n_disk_objects;
extern int64_t store_maxobjsize; /* largest "max-size" of all directories; -1: none */
typedef int STDIRSELECT(const StoreEntry *e);
extern STDIRSELECT *storeDirSelectSwapDir;
int storeDirSelectSwapDirRoundRobin(const StoreEntry *e);
int storeDirSelectSwapDirLeastLoad(const StoreEntry *e);

void storeDirInit(void);
int storeDirValidSwapDirSize(int swapdir, int64_t objsize);
char *storeSwapDir(int dirn);
void storeDirSwapLog(const StoreEntry *e, int op);
void storeDirUpdateSwapSize(SwapDir *SD, int64_t size, int sign);
void storeDirStats(StoreEntry *sentry);
void storeDirConfigure(void);
void storeDirDiskFull(int dirn);
int storeDirGetBlkSize(const char *path, int *blksize);
/* File-system totals of a path in KB and file slots; 0 on success, 1 on failure. */
int storeDirGetUFSStats(const char *path, int64_t *totl_kb, int64_t *free_kb, int64_t *totl_in, int64_t *free_in);

/*
 * Writes a clean journal for every cache directory; with reopen set the
 * journals are opened again afterwards.  Returns the number of entries
 * written.
 */
int storeDirWriteCleanLogs(int reopen);

/*
 * Runs the cache directories' completion work; called at the start of every
 * select pass.  Returns the number of completions handled.
 */
int storeDirCallback(void);

/* Start-up, "-z", journal and shutdown steps over all directories. */
void storeFsInit(void);
void storeCreateSwapDirectories(void);
void storeDirSync(void);
void storeDirCloseSwapLogs(void);
void storeDirOpenSwapLogs(void);
void storeFsDone(void);

/* "cache_dir" values. */
struct cache_dir_list_t;
typedef void CACHEDIR_OPTION_PARSE(SwapDir *sd, const char *option, const char *value, int reconfiguring);
typedef void CACHEDIR_OPTION_DUMP(StoreEntry *e, const char *option, SwapDir *sd);
struct cachedir_option_t {
    const char *name;
    CACHEDIR_OPTION_PARSE *parse;
    CACHEDIR_OPTION_DUMP *dump;
};

void parse_cachedir(cache_dir_list_t *swap);
void dump_cachedir(StoreEntry *entry, const char *name, const cache_dir_list_t &swap);
void free_cachedir(cache_dir_list_t *swap);
int check_null_cachedir(const cache_dir_list_t &swap);
void allocate_new_swapdir(cache_dir_list_t *swap);
int find_fstype(const char *type);
void parse_cachedir_options(SwapDir *sd, const cachedir_option_t *options, int reconfiguring);
void dump_cachedir_options(StoreEntry *e, const cachedir_option_t *options, SwapDir *sd);
void update_maxobjsize(void);

/*
 * The removal policies' view of an entry: a policy keeps either the entry's
 * own node (cache directories) or its in-memory object's node (memory).
 */
enum heap_entry_type {
    TYPE_UNKNOWN = 0,
    TYPE_STORE_ENTRY,
    TYPE_STORE_MEM
};
heap_entry_type storeReplGuessType(StoreEntry *entry, RemovalPolicyNode *node);
RemovalPolicyNode *storeReplEntryNode(heap_entry_type type, StoreEntry *entry);

#endif
