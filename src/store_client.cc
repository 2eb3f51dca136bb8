/*
 * Store readers.  Each reader has at most one request pending; requests are
 * served from the entry's memory pages whenever the bytes are there, and
 * otherwise from the entry's swap file, whose metadata header is checked
 * against the entry before any object byte is handed out.
 */
#include "store_client.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "HttpHeaderTools.h"
#include "HttpReply.h"
#include "cbdata.h"
#include "debug.h"
#include "event.h"
#include "stat.h"
#include "stmem.h"
#include "store.h"
#include "store_dir.h"
#include "store_key_md5.h"
#include "store_swapin.h"
#include "store_swapmeta.h"
#include "store_swapout.h"
#include "util.h"

int md5_mismatches = 0;

/*
 * No metadata header is longer than this: its items hold at most 64 KB each
 * and only a handful are written.  A longer one is a damaged file, and is
 * not read into memory.
 */
static const size_t SWAPIN_HDR_MAX = 1 << 20;

/*
 * A finished swap file up to this size is read whole by its first read,
 * whatever the reader's buffer: one read instead of one per copy.
 */
static const uint64_t SWAPIN_AHEAD_MAX = 64 * 1024;

/*
 * What the last metadata header that matched its entry held besides the
 * entry's URL.  Headers of one cache are alike: the next one is expected to
 * be as long plus its own URL, and a first read puts that many bytes apart,
 * so that the object lands at the start of the reader's buffer.  0: no
 * header was seen yet.
 */
static size_t swapin_split_extra = 0;

static void storeClientCopy2(StoreEntry *e, store_client *sc);
static void storeClientCopy3(StoreEntry *e, store_client *sc);
static void storeClientFileRead(store_client *sc);
static void storeClientReadHeader(void *data, const char *buf, ssize_t len);
static void storeClientReadBody(void *data, const char *buf, ssize_t len);
static void storeClientCopyEvent(void *data);
static void storeClientParseReply(store_client *sc, ssize_t len);

static int
storeClientListSearch(const MemObject *mem, const store_client *sc)
{
    for (const dlink_node *node = mem->clients.head; node; node = node->next) {
        if (node->data == sc)
            return 1;
    }
    return 0;
}

void
swapinHdrFree(store_client *sc)
{
    xfree(sc->swapin_hdr.buf);
    sc->swapin_hdr.buf = nullptr;
    sc->swapin_hdr.size = 0;
    sc->swapin_hdr.have = 0;
}

void
swapinAheadFree(store_client *sc)
{
    xfree(sc->swapin_ahead.buf);
    sc->swapin_ahead.buf = nullptr;
    sc->swapin_ahead.size = 0;
    sc->swapin_ahead.len = 0;
}

int
storeClientType(StoreEntry *e)
{
    MemObject *mem = e->mem_obj;
    if (mem->inmem_lo)
        return STORE_DISK_CLIENT;
    if (EBIT_TEST(e->flags, ENTRY_ABORTED)) {
        /* I don't think this should be adding clients to aborted entries */
        debug(20, 1) ("storeClientType: adding to ENTRY_ABORTED entry\n");
        return STORE_MEM_CLIENT;
    }
    if (e->store_status == STORE_OK) {
        if (mem->inmem_lo == 0 && mem->inmem_hi > 0)
            return STORE_MEM_CLIENT;
        return STORE_DISK_CLIENT;
    }
    /* a pending entry: its first reader follows the fetch in memory */
    if (mem->nclients == 1)
        return STORE_MEM_CLIENT;
    /* later ones read what swap-out has written, so memory can go */
    if (e->swap_status == SWAPOUT_NONE)
        return STORE_MEM_CLIENT;
    return STORE_DISK_CLIENT;
}

store_client *
storeClientRegister(StoreEntry *e, void *data)
{
    MemObject *mem = e->mem_obj;
    (void)data;
    tassert_or_return_val(mem, nullptr);
    e->refcount++;
    mem->nclients++;
    store_client *sc = cbdataAlloc(store_client);
    sc->callback_data = nullptr;
    sc->callback = nullptr;
    sc->seen_offset = 0;
    sc->copy_offset = 0;
    sc->copy_size = 0;
    sc->copy_buf = nullptr;
    sc->flags.disk_io_pending = 0;
    sc->flags.store_copying = 0;
    sc->flags.copy_event_pending = 0;
    sc->entry = e;
    sc->swapin_sio = nullptr;
    sc->swapin_hdr.buf = nullptr;
    sc->swapin_hdr.size = 0;
    sc->swapin_hdr.have = 0;
    sc->swapin_ahead.buf = nullptr;
    sc->swapin_ahead.size = 0;
    sc->swapin_ahead.len = 0;
    sc->swapin_split.len = 0;
    storeLockObject(e);
    sc->type = storeClientType(e);
    dlinkAdd(sc, &sc->node, &mem->clients);
    sc->delay_id = 0;
    return sc;
}

void
storeClientCallback(store_client *sc, ssize_t size)
{
    STCB *callback = sc->callback;
    void *cbdata = sc->callback_data;
    char *buf = sc->copy_buf;
    tassert_or_return(callback);
    /* cleared first, so that the callback may ask for the next block */
    sc->callback = nullptr;
    sc->callback_data = nullptr;
    sc->copy_buf = nullptr;
    if (cbdataValid(cbdata))
        callback(cbdata, buf, size);
    cbdataUnlock(cbdata);
}

static void
storeClientCopyEvent(void *data)
{
    store_client *sc = cbdataCast(store_client, data);
    debug(20, 3) ("storeClientCopyEvent: Running\n");
    sc->flags.copy_event_pending = 0;
    if (!sc->callback)
        return;
    storeClientCopy2(sc->entry, sc);
}

void
storeClientCopy(store_client *sc, StoreEntry *e, int64_t seen_offset, int64_t copy_offset, size_t size, char *buf,
                STCB *callback, void *data)
{
    debug(20, 3) ("storeClientCopy: %s, seen %ld, want %ld, size %d, cb %p, cbdata %p\n",
                  storeEntryKeyText(e), (long)seen_offset,
                  (long)copy_offset, (int)size, (void *)callback, data);
    tassert_or_return(sc != nullptr);
    tassert_or_return(e->mem_obj && storeClientListSearch(e->mem_obj, sc));
    tassert(sc->callback == nullptr);
    tassert(sc->entry == e);
    sc->seen_offset = seen_offset;
    sc->callback = callback;
    sc->copy_buf = buf;
    sc->copy_size = size;
    sc->copy_offset = copy_offset;
    sc->callback_data = data;
    cbdataLock(sc->callback_data);
    /* callers test for an aborted entry before asking; one that did not gets an error */
    if (EBIT_TEST(e->flags, ENTRY_ABORTED)) {
        storeClientCallback(sc, -1);
        return;
    }
    /* a deferred server read may be waiting for swap-out to free memory */
    if (EBIT_TEST(e->flags, ENTRY_DEFER_READ))
        storeSwapOut(e);
    storeClientCopy2(e, sc);
}

int
storeClientNoMoreToSend(StoreEntry *e, store_client *sc)
{
    if (e->store_status == STORE_PENDING)
        return 0;
    const int64_t len = objectLen(e);
    if (len < 0)
        return 0;
    if (sc->copy_offset < len)
        return 0;
    return 1;
}

int
storeClientsAllWaiting(const StoreEntry *e)
{
    const MemObject *mem = e->mem_obj;
    if (mem == nullptr || mem->clients.head == nullptr)
        return 0;
    for (const dlink_node *node = mem->clients.head; node; node = node->next) {
        const store_client *sc = static_cast<const store_client *>(node->data);
        if (sc->callback == nullptr || sc->flags.disk_io_pending || sc->seen_offset < mem->inmem_hi)
            return 0;
    }
    return 1;
}

/*
 * Whether a deferred server read waits for nobody: every reader it waited
 * for has what has arrived (or has gone).  No copy wakes those left waiting
 * at the end until the read brings more, so it must go on.
 */
static int
storeClientNoneBehind(const StoreEntry *e)
{
    if (e->store_status != STORE_PENDING || !EBIT_TEST(e->flags, ENTRY_DEFER_READ))
        return 0;
    return storeLowestMemReaderOffset(e) >= e->mem_obj->inmem_hi;
}

static void
storeClientCopy2(StoreEntry *e, store_client *sc)
{
    if (sc->flags.copy_event_pending)
        return;
    if (EBIT_TEST(e->flags, ENTRY_FWD_HDR_WAIT)) {
        debug(20, 5) ("storeClientCopy2: returning because ENTRY_FWD_HDR_WAIT set\n");
        return;
    }
    if (sc->flags.store_copying) {
        /* a callback re-entered the store: run the copy later instead of recursing */
        sc->flags.copy_event_pending = 1;
        debug(20, 3) ("storeClientCopy2: Queueing storeClientCopyEvent()\n");
        eventAdd("storeClientCopyEvent", storeClientCopyEvent, sc, 0.0, 0);
        return;
    }
    cbdataLock(sc); /* the callback may unregister sc */
    sc->flags.store_copying = 1;
    storeClientCopy3(e, sc);
    sc->flags.store_copying = 0;
    cbdataUnlock(sc);
}

static void
storeClientCopy3(StoreEntry *e, store_client *sc)
{
    MemObject *mem = e->mem_obj;
    debug(20, 3) ("storeClientCopy3: %s\n", storeEntryKeyText(e));
    if (storeClientNoMoreToSend(e, sc)) {
        storeClientCallback(sc, 0);
        return;
    }
    if (e->store_status == STORE_PENDING && sc->seen_offset >= mem->inmem_hi) {
        debug(20, 3) ("storeClientCopy3: Waiting for more\n");
        /* Pages every reader has passed go now, not at the next copy: the
         * server read, checked meanwhile, must not find them held and wait
         * for readers that are all waiting for it. */
        if (EBIT_TEST(e->flags, RELEASE_REQUEST))
            storeSwapOutMaintainMemObject(e);
        /* every memory reader has what there is: the server read may go on */
        if (storeClientNoneBehind(e)) {
            debug(20, 3) ("storeClientCopy3: %s - clearing ENTRY_DEFER_READ\n",
                          storeEntryKeyText(e));
            storeResumeRead(e);
        }
        return;
    }
    if (sc->type == STORE_DISK_CLIENT && sc->swapin_sio == nullptr) {
        debug(20, 3) ("storeClientCopy3: Need to open swap in file\n");
        if (storeTooManyDiskFilesOpen()) {
            storeClientCallback(sc, -1);
            return;
        }
        if (sc->flags.disk_io_pending) {
            debug(20, 1) ("WARNING: Averted multiple fd operation (1)\n");
            return;
        }
        storeSwapInStart(sc);
        if (sc->swapin_sio == nullptr) {
            storeClientCallback(sc, -1);
            return;
        }
    }
    if (sc->copy_offset >= mem->inmem_lo && sc->copy_offset < mem->inmem_hi) {
        debug(20, 3) ("storeClientCopy3: Copying from memory\n");
        const ssize_t sz = stmemCopy(&mem->data, sc->copy_offset, sc->copy_buf, sc->copy_size);
        if (EBIT_TEST(e->flags, RELEASE_REQUEST))
            storeSwapOutMaintainMemObject(e);
        storeClientCallback(sc, sz);
        return;
    }
    /* a memory reader never falls below inmem_lo: pages it needs are kept */
    tassert(sc->type == STORE_DISK_CLIENT);
    tassert(!sc->flags.disk_io_pending);
    debug(20, 3) ("storeClientCopy3: reading from STORE\n");
    storeClientFileRead(sc);
}

/*
 * The room to read the whole swap file into at its first read, or 0 when
 * the first read goes into the reader's own buffer: the file is still being
 * written, its length is not known, it is larger than SWAPIN_AHEAD_MAX, or
 * the reader's buffer holds it all anyway.
 */
static size_t
storeClientAheadSize(const store_client *sc)
{
    const StoreEntry *e = sc->entry;
    if (e->swap_status != SWAPOUT_DONE || sc->swapin_hdr.buf != nullptr)
        return 0;
    if (e->swap_file_sz <= (uint64_t)sc->copy_size || e->swap_file_sz > SWAPIN_AHEAD_MAX)
        return 0;
    return (size_t)e->swap_file_sz;
}

/*
 * How many bytes the first read of a finished swap file puts apart as its
 * expected metadata header, or 0 when it reads into the reader's buffer only.
 */
static size_t
storeClientSplitSize(const store_client *sc)
{
    const StoreEntry *e = sc->entry;
    const MemObject *mem = e->mem_obj;
    if (swapin_split_extra == 0 || mem->url == nullptr || sc->copy_offset != 0 || e->swap_status != SWAPOUT_DONE)
        return 0;
    const size_t expected = swapin_split_extra + strlen(mem->url);
    if (expected > SWAPIN_SPLIT_MAX || expected >= sc->copy_size)
        return 0;
    return expected;
}

/*
 * Answers the request from the bytes read ahead when they hold its start;
 * 0 when they do not, and the bytes must come from the file.
 */
static int
storeClientCopyAhead(store_client *sc)
{
    MemObject *mem = sc->entry->mem_obj;
    if (sc->swapin_ahead.buf == nullptr || mem->swap_hdr_sz == 0)
        return 0;
    const int64_t file_offset = sc->copy_offset + (int64_t)mem->swap_hdr_sz;
    if (sc->copy_offset < 0)
        return 0;
    if (file_offset >= (int64_t)sc->swapin_ahead.len) {
        /* the reader has gone past them: they will not be wanted again */
        swapinAheadFree(sc);
        return 0;
    }
    const size_t n = std::min(sc->swapin_ahead.len - (size_t)file_offset, sc->copy_size);
    debug(20, 3) ("storeClientCopyAhead: %d bytes read ahead\n", (int)n);
    memcpy(sc->copy_buf, sc->swapin_ahead.buf + file_offset, n);
    /* the last of them goes now: the callback may ask for the next block */
    if ((size_t)file_offset + n >= sc->swapin_ahead.len)
        swapinAheadFree(sc);
    storeClientParseReply(sc, (ssize_t)n);
    storeClientCallback(sc, (ssize_t)n);
    return 1;
}

static void
storeClientFileRead(store_client *sc)
{
    MemObject *mem = sc->entry->mem_obj;
    tassert(sc->callback != nullptr);
    tassert(!sc->flags.disk_io_pending);
    if (storeClientCopyAhead(sc))
        return;
    sc->flags.disk_io_pending = 1;
    if (mem->swap_hdr_sz == 0) {
        swapinAheadFree(sc);
        if (const size_t ahead = storeClientAheadSize(sc)) {
            sc->swapin_ahead.buf = static_cast<char *>(xmalloc(ahead));
            sc->swapin_ahead.size = ahead;
            storeRead(sc->swapin_sio, sc->swapin_ahead.buf, ahead, 0, storeClientReadHeader, sc);
            return;
        }
        /* as many bytes in all as the plain read below: only where they land differs */
        if (const size_t split = storeClientSplitSize(sc)) {
            sc->swapin_split.len = split;
            if (storeReadSplit(sc->swapin_sio, sc->swapin_split.buf, split, sc->copy_buf, sc->copy_size - split, 0,
                               storeClientReadHeader, sc))
                return;
            sc->swapin_split.len = 0;
        }
        storeRead(sc->swapin_sio, sc->copy_buf, sc->copy_size, 0, storeClientReadHeader, sc);
    } else {
        if (sc->entry->swap_status == SWAPOUT_WRITING)
            tassert(storeSwapOutObjectBytesOnDisk(mem) > sc->copy_offset);
        storeRead(sc->swapin_sio, sc->copy_buf, sc->copy_size, sc->copy_offset + (int64_t)mem->swap_hdr_sz,
                  storeClientReadBody, sc);
    }
}

/* The reply of an entry read back from disk, parsed from its first bytes. */
static void
storeClientParseReply(store_client *sc, ssize_t len)
{
    MemObject *mem = sc->entry->mem_obj;
    if (sc->copy_offset != 0 || len <= 0 || mem->reply == nullptr)
        return;
    /* a reply whose header entries a reader took is parsed again for the next one */
    if (mem->reply->sline.status != HTTP_STATUS_NONE && !mem->reply->header_taken)
        return;
    const size_t hdr_sz = headersEnd(sc->copy_buf, (size_t)len);
    /* the head's end just found is handed on rather than searched for
     * again behind the status line */
    const int parsed = hdr_sz > 0 ? httpReplyParseHead(mem->reply, sc->copy_buf, hdr_sz)
                                  : httpReplyParse(mem->reply, sc->copy_buf, 0);
    /* a parse of the object's own first bytes: a client's reply is built
     * from a copy of it instead of a second parse of the same bytes */
    if (parsed && hdr_sz > 0 && mem->reply->hdr_sz == (int)hdr_sz)
        mem->reply->parsed_from_stored = true;
}

static void
storeClientReadBody(void *data, const char *buf, ssize_t len)
{
    store_client *sc = cbdataCast(store_client, data);
    (void)buf; /* the read went into copy_buf */
    tassert(sc->flags.disk_io_pending);
    sc->flags.disk_io_pending = 0;
    tassert(sc->callback != nullptr);
    debug(20, 3) ("storeClientReadBody: len %d\n", (int)len);
    storeClientParseReply(sc, len);
    storeClientCallback(sc, len);
}

static bool storeClientValueIs(const storeSwapMetaItem &item, const char *t, size_t t_len, bool nocase);

/* Whether a value read from a file (NUL-terminated or not) is the text t. */
static bool
storeClientValueIs(const storeSwapMetaItem &item, const char *t, bool nocase)
{
    return storeClientValueIs(item, t, strlen(t), nocase);
}

/* The same for a text t of t_len bytes. */
static bool
storeClientValueIs(const storeSwapMetaItem &item, const char *t, size_t t_len, bool nocase)
{
    /* as a writer puts it: the text and its NUL, alike byte for byte (t holds no NUL) */
    if (item.length == t_len + 1 && item.value[t_len] == '\0' && memcmp(item.value, t, t_len) == 0)
        return true;
    const size_t n = strnlen(item.value, item.length);
    if (t_len != n)
        return false;
    /* the file holds the very text it was written from: alike byte for
     * byte, it needs no compare that folds case */
    if (memcmp(t, item.value, n) == 0)
        return true;
    return nocase && strncasecmp(t, item.value, n) == 0;
}

/*
 * Compares the items of a header of L bytes with the entry, read in place:
 * 1 when they agree, 0 at the first mismatch, -1 when not one item could be
 * taken from the header.
 */
static int
storeClientCheckHeader(StoreEntry *e, const char *hdr, uint32_t L, size_t url_len)
{
    MemObject *mem = e->mem_obj;
    uint32_t pos = 0;
    int items = 0;
    storeSwapMetaItem t;
    while (storeSwapMetaNextInline(hdr, L, &pos, &t)) {
        items++;
        switch (t.type) {
        case STORE_META_KEY_MD5:
            if (t.length != STORE_KEY_LEN)
                return 0;
            if (!EBIT_TEST(e->flags, KEY_PRIVATE) && e->hash.key &&
                memcmp(t.value, e->hash.key, STORE_KEY_LEN) != 0) {
                debug(20, 2) ("storeClientReadHeader: swapin MD5 mismatch\n");
                debug(20, 2) ("\t%s\n", storeKeyText((const store_key *)t.value));
                debug(20, 2) ("\t%s\n", storeKeyText(storeEntryKey(e)));
                md5_mismatches++;
                /* the 1st, 10th, 100th, ... */
                int n = md5_mismatches;
                while (n % 10 == 0)
                    n /= 10;
                if (n == 1)
                    debug(20, 1) ("WARNING: %d swapin MD5 mismatches\n", md5_mismatches);
                return 0;
            }
            break;
        case STORE_META_URL:
            /* the value is the file's: it need not end in a NUL */
            if (mem->url && !storeClientValueIs(t, mem->url, url_len, true)) {
                debug(20, 1) ("storeClientReadHeader: URL mismatch\n");
                debug(20, 1) ("\t{%.*s} != {%s}\n", (int)strnlen(t.value, t.length), t.value, mem->url);
                return 0;
            }
            break;
        case STORE_META_VARY_HEADERS:
            if (mem->vary_headers) {
                if (!storeClientValueIs(t, mem->vary_headers, false))
                    return 0;
            } else {
                const size_t n = strnlen(t.value, t.length);
                char *vary = static_cast<char *>(xmalloc(n + 1));
                memcpy(vary, t.value, n);
                vary[n] = '\0';
                mem->vary_headers = vary;
            }
            break;
        case STORE_META_STD:
        case 9:
        case STORE_META_OBJSIZE:
            break;
        default:
            debug(20, 2) ("WARNING: got unused STORE_META type %d\n", t.type);
            break;
        }
    }
    return items ? 1 : -1;
}

/*
 * Checks a whole metadata header of hdr_len bytes (0: none could be found)
 * against the entry and takes its length.  0 when the file is refused: the
 * reader has then been answered -1.
 */
static int
storeClientAcceptHeader(store_client *sc, const char *hdr, uint32_t hdr_len)
{
    StoreEntry *e = sc->entry;
    MemObject *mem = e->mem_obj;
    const size_t url_len = mem->url ? strlen(mem->url) : 0;
    /* the items are compared where they lie, before a collected header goes */
    const int ok = hdr_len ? storeClientCheckHeader(e, hdr, hdr_len, url_len) : -1;
    swapinHdrFree(sc);
    if (ok <= 0) {
        if (ok < 0)
            debug(20, 1) ("WARNING: failed to unpack meta data\n");
        swapinAheadFree(sc);
        storeClientCallback(sc, -1);
        return 0;
    }
    mem->swap_hdr_sz = (size_t)hdr_len;
    if (e->swap_file_sz >= (uint64_t)hdr_len)
        mem->object_sz = (int64_t)e->swap_file_sz - hdr_len;
    if (mem->url && hdr_len > url_len)
        swapin_split_extra = hdr_len - url_len;
    return 1;
}

/*
 * A first read that put `split` bytes apart as the expected metadata
 * header and the rest, len bytes in all, into the reader's buffer.  When
 * the header is the one expected, the object's first bytes are where the
 * reader wants them and are handed out: 1.  Otherwise the bytes are laid
 * end to end in the reader's buffer, as a plain read would have put them
 * (they fit: both reads ask for as many), and are taken from there: 0.
 */
static int
storeClientSplitRead(store_client *sc, size_t split, ssize_t len)
{
    const char *hdr = sc->swapin_split.buf;
    if ((size_t)len > split && storeSwapMetaLength(hdr, split) == split) {
        if (!storeClientAcceptHeader(sc, hdr, (uint32_t)split))
            return 1;
        const ssize_t n = len - (ssize_t)split;
        debug(20, 3) ("storeClientReadHeader: %d bytes of body in place\n", (int)n);
        storeClientParseReply(sc, n);
        storeClientCallback(sc, n);
        return 1;
    }
    const size_t in_buf = (size_t)len > split ? (size_t)len - split : 0;
    if (in_buf)
        memmove(sc->copy_buf + split, sc->copy_buf, in_buf);
    memcpy(sc->copy_buf, hdr, std::min((size_t)len, split));
    return 0;
}

/*
 * The first read of a swap file, and the reads that complete a metadata
 * header that did not fit in the reader's buffer.  The first read of a small
 * finished file goes into swapin_ahead; every other read goes into the
 * reader's own buffer, as the body reads do.  The pieces of a long header
 * are collected in swapin_hdr, which the I/O layer never writes into.
 */
static void
storeClientReadHeader(void *data, const char *buf, ssize_t len)
{
    store_client *sc = cbdataCast(store_client, data);
    StoreEntry *e = sc->entry;
    (void)buf; /* the read went into copy_buf */
    tassert(sc->flags.disk_io_pending);
    sc->flags.disk_io_pending = 0;
    tassert(sc->callback != nullptr);
    debug(20, 3) ("storeClientReadHeader: len %d\n", (int)len);
    const size_t split = sc->swapin_split.len;
    sc->swapin_split.len = 0;
    if (len < 0) {
        debug(20, 3) ("storeClientReadHeader: %s\n", xstrerror());
        swapinHdrFree(sc);
        swapinAheadFree(sc);
        storeClientCallback(sc, len);
        return;
    }
    /* never more than both parts had room for */
    if (split && (size_t)len > sc->copy_size)
        len = (ssize_t)sc->copy_size;
    if (split && storeClientSplitRead(sc, split, len))
        return;
    const bool collecting = sc->swapin_hdr.buf != nullptr;
    /* where this read put its bytes; never more than there was room for */
    const bool ahead = !collecting && sc->swapin_ahead.buf != nullptr;
    const char *const got = ahead ? sc->swapin_ahead.buf : sc->copy_buf;
    if ((size_t)len > (ahead ? sc->swapin_ahead.size : sc->copy_size))
        len = (ssize_t)(ahead ? sc->swapin_ahead.size : sc->copy_size);
    if (ahead)
        sc->swapin_ahead.len = (size_t)len;
    const char *hdr = got;
    size_t have = (size_t)len;
    if (collecting) {
        /* never more than was asked for, which is what the buffer has room for */
        const size_t n = std::min((size_t)len, sc->swapin_hdr.size - sc->swapin_hdr.have);
        memcpy(sc->swapin_hdr.buf + sc->swapin_hdr.have, sc->copy_buf, n);
        sc->swapin_hdr.have += n;
        hdr = sc->swapin_hdr.buf;
        have = sc->swapin_hdr.have;
    }
    /* how many bytes the header needs when they are not all in yet */
    size_t need = 0;
    const uint32_t hdr_len = storeSwapMetaLength(hdr, have);
    if (have > 0 && have < STORE_META_TLD_SIZE && (unsigned char)hdr[0] == STORE_META_OK)
        need = STORE_META_TLD_SIZE; /* not even the length is in yet */
    else if (hdr_len > have)
        need = hdr_len;
    if (need) {
        /*
         * A header that the file cannot hold, or that no writer makes, is
         * not read into memory; a file that ends inside its header has none.
         */
        const size_t limit = e->swap_file_sz > 0 ? std::min((size_t)e->swap_file_sz, SWAPIN_HDR_MAX) : SWAPIN_HDR_MAX;
        if ((collecting && len == 0) || need > limit) {
            debug(20, 1) ("WARNING: swapfile header too small\n");
            swapinHdrFree(sc);
            swapinAheadFree(sc);
            storeClientCallback(sc, -1);
            return;
        }
        if (!collecting) {
            sc->swapin_hdr.buf = static_cast<char *>(xmalloc(need));
            memcpy(sc->swapin_hdr.buf, got, have);
            sc->swapin_hdr.have = have;
            /* the rest of the header comes through the reader's buffer */
            swapinAheadFree(sc);
        } else if (need > sc->swapin_hdr.size) {
            sc->swapin_hdr.buf = static_cast<char *>(xrealloc(sc->swapin_hdr.buf, need));
        }
        sc->swapin_hdr.size = need;
        sc->flags.disk_io_pending = 1;
        storeRead(sc->swapin_sio, sc->copy_buf, std::min(sc->copy_size, need - have), (int64_t)have,
                  storeClientReadHeader, sc);
        return;
    }
    if (!storeClientAcceptHeader(sc, hdr, hdr_len))
        return;
    hdr = nullptr;
    const int swap_hdr_sz = (int)hdr_len;
    /*
     * Object bytes that came in with the header are handed out at once,
     * starting at the reader's offset, not at the first byte after the
     * header.  A header collected over several reads brought none.
     */
    if (!collecting) {
        const int64_t body = (int64_t)len - swap_hdr_sz;
        if (sc->copy_offset < body) {
            const size_t n = (size_t)std::min<int64_t>(body - sc->copy_offset, (int64_t)sc->copy_size);
            debug(20, 3) ("storeClientReadHeader: copying %d bytes of body\n", (int)n);
            memmove(sc->copy_buf, got + swap_hdr_sz + sc->copy_offset, n);
            /* bytes read ahead that this copy did not take wait for the next one */
            if (ahead && swap_hdr_sz + sc->copy_offset + (int64_t)n >= len)
                swapinAheadFree(sc);
            storeClientParseReply(sc, (ssize_t)n);
            storeClientCallback(sc, (ssize_t)n);
            return;
        }
    }
    /* the wanted bytes are further on in the file */
    storeClientFileRead(sc);
}

int
storeClientCopyPending(store_client *sc, StoreEntry *e, void *data)
{
    (void)data;
    if (sc == nullptr)
        return 0;
    tassert(sc->entry == e);
    if (sc->callback == nullptr)
        return 0;
    return 1;
}

int
storeClientUnregister(store_client *sc, StoreEntry *e, void *data)
{
    MemObject *mem = e->mem_obj;
    (void)data;
    if (sc == nullptr)
        return 0;
    debug(20, 3) ("storeClientUnregister: called for '%s'\n",
                  storeEntryKeyText(e));
    tassert(sc->entry == e);
    if (mem->clients.head == nullptr)
        return 0;
    dlinkDelete(&sc->node, &mem->clients);
    mem->nclients--;
    if (e->store_status == STORE_OK && e->swap_status != SWAPOUT_DONE)
        storeSwapOut(e);
    if (sc->swapin_sio) {
        storeIOState *sio = sc->swapin_sio;
        sc->swapin_sio = nullptr;
        storeClose(sio);
        cbdataUnlock(sio);
        statCounter.swap.ins++;
    }
    swapinHdrFree(sc);
    swapinAheadFree(sc);
    if (sc->callback != nullptr) {
        /* the reader went away with a request pending */
        debug(20, 3) ("storeClientUnregister: store_client for %s has a callback\n", mem->url ? mem->url : "");
        storeClientCallback(sc, -1);
    }
    /* the delay pools hold nothing for a reader's handle yet: clearing it is all */
    sc->delay_id = 0;
    storeSwapOutMaintainMemObject(e);
    /*
     * The reader that held the server read back may be this one: those left
     * wait at the end of the data and never copy again to resume it.
     */
    if (storeClientNoneBehind(e)) {
        debug(20, 3) ("storeClientUnregister: %s - clearing ENTRY_DEFER_READ\n", storeEntryKeyText(e));
        storeResumeRead(e);
    }
    if (mem->nclients == 0)
        CheckQuickAbort(e);
    sc->entry = nullptr;
    cbdataFree(sc);
    storeUnlockObject(e);
    return 1;
}

void
InvokeHandlers(StoreEntry *e)
{
    MemObject *mem = e->mem_obj;
    debug(20, 3) ("InvokeHandlers: %s\n", storeEntryKeyText(e));
    /* the usual entry, read by one reader: no other reader can go away under it, no list to copy */
    if (mem->clients.head != nullptr && mem->clients.head->next == nullptr) {
        store_client *sc = static_cast<store_client *>(mem->clients.head->data);
        if (sc->entry == e && sc->callback != nullptr && !sc->flags.disk_io_pending) {
            debug(20, 3) ("InvokeHandlers: checking client #%p\n", (void *)sc);
            storeClientCopy2(e, sc);
        }
        return;
    }
    /*
     * A reader's callback may unregister other readers, so the walk is over
     * a locked copy of the list and skips those that went away.
     */
    size_t n = 0;
    for (dlink_node *node = mem->clients.head; node; node = node->next)
        n++;
    /* An entry almost always has one or two readers, and this runs on every
     * append: their copy lives on the stack unless there are many. */
    store_client *few[8];
    std::vector<store_client *> many;
    store_client **readers = few;
    if (n > sizeof(few) / sizeof(few[0])) {
        many.resize(n);
        readers = many.data();
    }
    size_t i = 0;
    for (dlink_node *node = mem->clients.head; node; node = node->next) {
        store_client *sc = static_cast<store_client *>(node->data);
        cbdataLock(sc);
        readers[i++] = sc;
    }
    for (i = 0; i < n; i++) {
        store_client *sc = readers[i];
        if (cbdataValid(sc) && sc->entry == e && sc->callback != nullptr && !sc->flags.disk_io_pending) {
            debug(20, 3) ("InvokeHandlers: checking client #%p\n", (void *)sc);
            storeClientCopy2(e, sc);
        }
    }
    for (i = 0; i < n; i++)
        cbdataUnlock(readers[i]);
}

int
storeClientSoleDiskReader(const StoreEntry *e, const store_client *sc)
{
    const MemObject *mem = e ? e->mem_obj : nullptr;
    if (mem == nullptr || sc == nullptr || sc->entry != e || sc->type != STORE_DISK_CLIENT)
        return 0;
    if (mem->nclients != 1 || mem->clients.head == nullptr || mem->clients.head->data != sc)
        return 0;
    if (e->store_status != STORE_OK || e->swap_status != SWAPOUT_DONE || e->mem_status != NOT_IN_MEMORY)
        return 0;
    /* no pages: nothing makes the record stay in memory once sc is done */
    if (mem->data.head != nullptr || mem->inmem_hi != 0 || EBIT_TEST(e->flags, ENTRY_SPECIAL))
        return 0;
    return mem->reply != nullptr && mem->reply->parsed_from_stored;
}

int
storeClientSolePrivateReader(const StoreEntry *e, const store_client *sc)
{
    const MemObject *mem = e ? e->mem_obj : nullptr;
    if (mem == nullptr || sc == nullptr || sc->entry != e)
        return 0;
    if (mem->nclients != 1 || mem->clients.head == nullptr || mem->clients.head->data != sc)
        return 0;
    /* a private key is never looked up: no reader joins after sc */
    if (!EBIT_TEST(e->flags, KEY_PRIVATE) || EBIT_TEST(e->flags, ENTRY_SPECIAL))
        return 0;
    return mem->reply != nullptr && mem->reply->parsed_from_stored;
}

int
storePendingNClients(const StoreEntry *e)
{
    const MemObject *mem = e->mem_obj;
    const int npend = mem == nullptr ? 0 : mem->nclients;
    debug(20, 3) ("storePendingNClients: returning %d\n", npend);
    return npend;
}
