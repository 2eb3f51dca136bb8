/*
 * The "ufs" cache-directory type: one file per object in a two-level tree
 * of numbered subdirectories, a bitmap of the numbers in use, the journal
 * "swap.state" of additions and removals, and the rebuild of the store
 * index at start-up from that journal or from a scan of the tree.
 */
#ifndef TENVO_FS_UFS_STORE_DIR_UFS_H
#define TENVO_FS_UFS_STORE_DIR_UFS_H

#include <cstdint>
#include <ctime>

#include "fs/ufs/filemap.h"
#include "store.h"
#include "store_dir.h"

struct RebuildState;

/* Every path of a directory is built in a buffer of this size. */
#define UFS_PATH_LEN 256

/* The directory's private data. */
struct ufsinfo_t {
    int swaplog_fd;     /* the open journal, -1 while closed */
    int l1;
    int l2;
    fileMap *map;
    int suggest;        /* where the next allocation searches from */
    int open_files;
    RebuildState *rebuild; /* the rebuild in progress, or null */
    int dir_fd;         /* the directory itself, which object files are opened in; -1 while closed */
    /* the length of path_of, the directory's path, measured once for the file names made under it */
    const char *path_of;
    size_t path_len;
};

/* One 48-byte journal record, little-endian on disk. */
struct storeSwapLogData {
    char op;
    int32_t swap_filen;
    int32_t timestamp;
    int32_t lastref;
    int32_t expires;
    int32_t lastmod;
    uint32_t swap_file_sz;
    uint16_t refcount;
    uint16_t flags;
    unsigned char key[16];
};
#define SWAP_LOG_RECORD_SIZE 48
/* The journal header's version and record size. */
#define SWAP_LOG_VERSION_NUMBER 1

/* Packs a record into its 48 on-disk bytes; unpacks them. */
void storeSwapLogDataPack(const storeSwapLogData *s, unsigned char out[SWAP_LOG_RECORD_SIZE]);
void storeSwapLogDataUnpack(const unsigned char in[SWAP_LOG_RECORD_SIZE], storeSwapLogData *s);

extern int n_ufs_dirs;

void storeFsSetup_ufs(storefs_entry *fs);
int storeUfsDirIs(const SwapDir *sd);

/* Layout. */
char *storeUfsDirSwapSubDir(SwapDir *sd, int subdirn);
char *storeUfsDirFullPath(SwapDir *SD, int filn, char *fullpath);
/* Opens object file filn, its full path written into path (UFS_PATH_LEN bytes). */
int storeUfsDirOpenFile(SwapDir *SD, int filn, int mode, char *path);
int storeUfsFilenoBelongsHere(int fn, int F0, int F1, int F2);
/* The journal's path with an extension or none; null when it does not fit. */
char *storeUfsDirSwapLogFile(SwapDir *sd, const char *ext);
int storeUfsDirCreateDirectory(const char *path, int should_exist);
int storeUfsDirVerifyCacheDirs(SwapDir *sd);

/* File numbers. */
int storeUfsDirMapBitTest(SwapDir *SD, int fn);
void storeUfsDirMapBitSet(SwapDir *SD, int fn);
void storeUfsDirMapBitReset(SwapDir *SD, int fn);
int storeUfsDirMapBitAllocate(SwapDir *SD);
int storeUfsDirValidFileno(SwapDir *SD, int filn, int flag);

/* Policy glue and removal. */
void storeUfsDirReplAdd(SwapDir *SD, StoreEntry *e);
void storeUfsDirReplRemove(StoreEntry *e);
/*
 * Hands file n to the unlink helper.  The number stays marked in use until
 * the file is gone, so that no new object takes it while the removal is on
 * its way.
 */
void storeUfsDirUnlinkFile(SwapDir *SD, int f);

/* Maintenance. */
void storeUfsDirMaintain(SwapDir *SD);
int storeUfsDirClean(int swap_index);
void storeUfsDirCleanEvent(void *unused);

/* Journal. */
void storeUfsDirOpenSwapLog(SwapDir *sd);
void storeUfsDirCloseSwapLog(SwapDir *sd);
void storeUfsDirSwapLog(const SwapDir *sd, const StoreEntry *e, int op);
void storeSwapLogDataFree(void *s);

/*
 * The directory-scan check of one file: whether its metadata header
 * describes a complete object of a file of this length.  Fills the key,
 * the standard fields and the file size to restore; 0 when the file is to
 * be refused (with the reason in *why).
 */
struct ufsScanResult {
    unsigned char key[16];
    time_t timestamp;
    time_t lastref;
    time_t expires;
    time_t lastmod;
    uint64_t swap_file_sz;
    uint16_t refcount;
    uint16_t flags;
};
int storeUfsDirScanCheck(const char *buf, size_t len, int64_t file_len, ufsScanResult *out, const char **why);

#endif
