/*
 * Readers of store entries.  A reader asks for bytes at an object offset,
 * one request at a time, and is answered through its callback: at once when
 * the bytes are in memory, later when they come from the swap file or have
 * not arrived yet.
 */
#ifndef TENVO_STORE_CLIENT_H
#define TENVO_STORE_CLIENT_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "delay_pools.h"
#include "list.h"

struct StoreEntry;
struct storeIOState;

enum store_client_t {
    STORE_MEM_CLIENT = 1,
    STORE_DISK_CLIENT = 2
};

/*
 * A reader's callback: size > 0 bytes copied into buf, 0 end of object,
 * < 0 error (the reader gives up).
 */
typedef void STCB(void *data, char *buf, ssize_t size);
typedef STCB StoreCopyCallback;

/* The longest metadata header a first read puts apart from the object. */
#define SWAPIN_SPLIT_MAX 512

struct store_client {
    int type;                    /* store_client_t */
    int64_t copy_offset;         /* object offset of the requested bytes */
    int64_t seen_offset;         /* how much of the object the reader has seen */
    size_t copy_size;            /* size of copy_buf */
    char *copy_buf;
    STCB *callback;              /* null when no request is pending */
    void *callback_data;         /* locked while a request is pending */
    StoreEntry *entry;
    storeIOState *swapin_sio;    /* open swap-in file (locked), or null */
    struct {
        unsigned int disk_io_pending : 1;
        unsigned int store_copying : 1;
        unsigned int copy_event_pending : 1;
    } flags;
    ::delay_id delay_id;         /* 0: not delayed */
    dlink_node node;             /* link in the MemObject's clients */
    /*
     * A metadata header longer than the reader's buffer is collected here
     * across several reads before it is checked; null otherwise.
     */
    struct {
        char *buf;
        size_t size;             /* bytes wanted so far */
        size_t have;             /* bytes read so far */
    } swapin_hdr;
    /*
     * A small finished swap file is read whole by its first read: the
     * object bytes the first copy had no room for wait here, and the next
     * copies are answered from them instead of from more reads.  buf holds
     * the file's first len bytes; null when nothing is held.
     */
    struct {
        char *buf;
        size_t size;             /* room in buf */
        size_t len;              /* bytes of the file held */
    } swapin_ahead;
    /*
     * The first read of a swap file may put the bytes its metadata header
     * is expected to take here and the object's into the reader's buffer,
     * where they are wanted; len is 0 unless such a read is in flight.
     */
    struct {
        char buf[SWAPIN_SPLIT_MAX];
        size_t len;
    } swapin_split;
};

/* Swap files whose key did not match their entry. */
extern int md5_mismatches;

store_client *storeClientRegister(StoreEntry *e, void *data);
int storeClientType(StoreEntry *e);
void storeClientCopy(store_client *sc, StoreEntry *e, int64_t seen_offset, int64_t copy_offset, size_t size,
                     char *buf, STCB *callback, void *data);
int storeClientCopyPending(store_client *sc, StoreEntry *e, void *data);
int storeClientUnregister(store_client *sc, StoreEntry *e, void *data);
void InvokeHandlers(StoreEntry *e);
int storePendingNClients(const StoreEntry *e);
/*
 * Whether sc is the only reader of a finished entry held on disk only: its
 * reply, parsed from sc's own first read, goes with the entry's memory
 * record when sc lets go, and no one else reads it meanwhile without
 * parsing it again.
 */
int storeClientSoleDiskReader(const StoreEntry *e, const store_client *sc);
/*
 * Whether sc is the only reader of a private entry (one that no later
 * request can find) whose reply is the parse of its stored head: nothing
 * reads that reply's fields after sc, which may take them instead of
 * copying them.  Its cached values (status, lengths, dates) stay.
 */
int storeClientSolePrivateReader(const StoreEntry *e, const store_client *sc);
int storeClientNoMoreToSend(StoreEntry *e, store_client *sc);
/* Whether the entry has readers and every one waits for bytes it has not got yet. */
int storeClientsAllWaiting(const StoreEntry *e);
void storeClientCallback(store_client *sc, ssize_t size);
/* Drops a metadata header collected only in part. */
void swapinHdrFree(store_client *sc);
/* Drops the bytes read ahead from the swap file and not handed out yet. */
void swapinAheadFree(store_client *sc);

#endif
