/*
 * Vary markers: writing a marker with a new variant in it, and reading one
 * to find the variant that a request's Vary mark selects.  Both read the
 * marker through an ordinary store reader, block after block, and take its
 * body apart line by line in their own buffer; a marker comes from the
 * store, where it may have been read back from a damaged file, so no line
 * is trusted to be short or well formed.
 */
#include "store_vary.h"

#include <cstring>

#include "HttpHeader.h"
#include "HttpReply.h"
#include "HttpRequest.h"
#include "MemPool.h"
#include "cbdata.h"
#include "current_time.h"
#include "debug.h"
#include "globals.h"
#include "mem.h"
#include "store.h"
#include "store_client.h"
#include "store_report.h"
#include "util.h"

/* A marker is read in blocks of this size at first ... */
static const size_t VARY_BUF_START = 4096;
/* ... and a line that does not fit a buffer this large ends the work on it. */
static const size_t VARY_BUF_MAX = 65535;

struct AddVaryState {
    StoreEntry *oe;         /* the old marker, locked, or null */
    StoreEntry *e;          /* the new marker, locked */
    store_client *sc;       /* reader on the old marker */
    char *url;
    char *key;              /* the new variant's key text, or null */
    char *vary_headers;     /* its Vary mark */
    char *accept;           /* its encoding, or null */
    char *etag;             /* its ETag, or null */
    int64_t seen_offset;    /* bytes of the old marker consumed */
    char *buf;
    size_t buf_size;
    size_t buf_offset;      /* an incomplete line kept at the start of buf */
    int key_written;        /* the new variant's lines are in the new marker */
    struct {
        char *key;
        char *etag;
        char *accept;
        unsigned int this_ : 1;     /* the new variant's place */
        unsigned int done : 1;      /* its header lines are written */
        unsigned int ignore : 1;    /* its remaining lines are dropped */
    } current;
};

struct LocateVaryState {
    VaryData *data;
    STLVCB *callback;
    void *callback_data;    /* locked */
    StoreEntry *e;          /* the marker, locked */
    store_client *sc;
    char *buf;
    size_t buf_size;
    size_t buf_offset;
    char *vary_data;        /* the request's Vary mark, or null */
    char *accept_encoding;  /* the request's encoding, or null */
    int64_t seen_offset;
    struct {
        unsigned int ignore : 1;
        unsigned int encoding_ok : 1;
        char *key;
        char *etag;         /* one of data->etags, not owned */
    } current;
};

CBDATA_TYPE(AddVaryState);
CBDATA_TYPE(LocateVaryState);
static MemPool *vary_data_pool = nullptr;

static void free_AddVaryState(void *data);
static void storeAddVaryReadOld(void *data, char *buf, ssize_t size);
static void storeLocateVaryRead(void *data, char *buf, ssize_t size);

int
strcmpnull(const char *a, const char *b)
{
    if (a && b)
        return strcmp(a, b);
    if (a)
        return 1;
    if (b)
        return -1;
    return 0;
}

int
strncmpnull(const char *a, const char *b, size_t n)
{
    if (a && b)
        return strncmp(a, b, n);
    if (a)
        return 1;
    if (b)
        return -1;
    return 0;
}

/* The value of line when it starts with prefix, else null. */
static const char *
varyLineValue(const char *line, const char *prefix)
{
    const size_t n = strlen(prefix);
    if (strncmp(line, prefix, n) != 0)
        return nullptr;
    return line + n;
}

/*
 * Writes one marker line.  The value may be longer than what one formatted
 * append takes (a Vary mark of long request headers), and a line cut short
 * would lose its "\n" and run into the next one, so the pieces go in whole.
 */
static void
varyAppendLine(StoreEntry *e, const char *prefix, const char *value)
{
    storeAppend(e, prefix, (int)strlen(prefix));
    storeAppend(e, value, (int)strlen(value));
    storeAppend(e, "\n", 1);
}

/*
 * Hands every complete line of buf[0, fill) to handle, with a NUL in place
 * of its "\n" for the time of the call, and moves an incomplete last line
 * to the start of buf.  Returns that line's length.
 */
template <class Handler>
static size_t
varyForEachLine(char *buf, size_t fill, Handler handle)
{
    size_t start = 0;
    while (start < fill) {
        char *nl = static_cast<char *>(memchr(buf + start, '\n', fill - start));
        if (nl == nullptr)
            break;
        *nl = '\0';
        handle(buf + start, (size_t)(nl - (buf + start)));
        *nl = '\n';
        start = (size_t)(nl - buf) + 1;
    }
    if (start > 0 && start < fill)
        memmove(buf, buf + start, fill - start);
    return fill - start;
}

/*
 * Makes room for more of a marker after its complete lines were taken out.
 * False when a single line fills the largest buffer: the work ends there.
 */
static bool
varyGrowBuffer(char **buf, size_t *buf_size, size_t buf_offset, const char *who)
{
    if (buf_offset < *buf_size)
        return true;
    if (*buf_size > VARY_BUF_MAX) {
        debug(11, 1) ("%s: Buffer very large and still can't fit the data.. bailing out\n", who);
        return false;
    }
    *buf = static_cast<char *>(memReallocBuf(*buf, *buf_size * 2, buf_size));
    debug(11, 2) ("%s: Increasing entry buffer size to %d\n", who, (int)*buf_size);
    return true;
}

static bool
varyIsMarker(const StoreEntry *e, const char **ctype)
{
    *ctype = nullptr;
    if (e->mem_obj && e->mem_obj->reply)
        *ctype = strBuf(e->mem_obj->reply->content_type);
    return *ctype && strcmp(*ctype, VARY_MARKER_CONTENT_TYPE) == 0;
}

/* ---- adding a variant ---- */

static void
addVaryCurrentClean(AddVaryState *state)
{
    safe_free(state->current.key);
    safe_free(state->current.etag);
    safe_free(state->current.accept);
    state->current.this_ = 0;
    state->current.done = 0;
    state->current.ignore = 0;
}

/* The header lines of the old variant being copied, or the new variant's in its place. */
static void
storeAddVaryFlush(AddVaryState *state)
{
    if (state->current.done || state->current.ignore)
        return;
    if (state->current.this_) {
        const char *key = state->current.key ? state->current.key : state->key;
        if (key) {
            varyAppendLine(state->e, "Key: ", key);
            if (state->accept)
                varyAppendLine(state->e, "Accept-Encoding: ", state->accept);
            if (state->etag)
                varyAppendLine(state->e, "ETag: ", state->etag);
            varyAppendLine(state->e, "VaryData: ", state->vary_headers);
        }
        state->key_written = 1;
        state->current.done = 1;
    } else if (state->current.key) {
        varyAppendLine(state->e, "Key: ", state->current.key);
        if (state->current.accept)
            varyAppendLine(state->e, "Accept-Encoding: ", state->current.accept);
        if (state->current.etag)
            varyAppendLine(state->e, "ETag: ", state->current.etag);
        state->current.done = 1;
    }
}

static void
storeAddVaryLine(AddVaryState *state, char *line, size_t len)
{
    const char *value;
    if ((value = varyLineValue(line, "Key: "))) {
        if (state->current.this_)
            storeAddVaryFlush(state);
        addVaryCurrentClean(state);
        state->current.key = xstrdup(value);
        if (state->key && strcmp(state->current.key, state->key) == 0)
            state->current.this_ = 1;
        debug(11, 3) ("storeAddVaryReadOld: Key: %s%s\n", state->current.key, state->current.this_ ? " (THIS)" : "");
    } else if ((value = varyLineValue(line, "ETag: "))) {
        safe_free(state->current.etag);
        state->current.etag = xstrdup(value);
        if (state->etag && strcmp(state->etag, state->current.etag) == 0) {
            if (strcmpnull(state->accept, state->current.accept) != 0) {
                /* the same object in another encoding: another variant */
            } else if (!state->key) {
                /* a mark for the variant already listed */
                state->current.this_ = 1;
            } else if (!state->current.this_) {
                /* an obsolete copy of the same object under another key */
                if (state->current.key) {
                    StoreEntry *old = storeGet(storeKeyScan(state->current.key));
                    if (old)
                        storeRelease(old);
                }
                if (state->key_written) {
                    state->current.ignore = 1;
                } else {
                    safe_free(state->current.key);
                    state->current.key = xstrdup(state->key);
                    state->current.this_ = 1;
                }
            }
        } else if (state->current.this_) {
            /* the old copy of the new variant: its lines are replaced */
            state->current.ignore = 1;
        }
        debug(11, 3) ("storeAddVaryReadOld: ETag: %s%s%s\n", state->current.etag,
                      state->current.this_ ? " (THIS)" : "", state->current.ignore ? " (IGNORE)" : "");
    } else if ((value = varyLineValue(line, "VaryData: "))) {
        if (state->current.ignore)
            return;
        storeAddVaryFlush(state);
        /* the new variant's mark is its own now */
        if (strcmp(value, state->vary_headers) != 0) {
            storeAppend(state->e, line, (int)len);
            storeAppend(state->e, "\n", 1);
        }
        debug(11, 3) ("storeAddVaryReadOld: %s\n", line);
    } else if ((value = varyLineValue(line, "Accept-Encoding: "))) {
        safe_free(state->current.accept);
        state->current.accept = xstrdup(value);
    }
}

static void
storeAddVaryReadOld(void *data, char *buf, ssize_t size)
{
    AddVaryState *state = cbdataCast(AddVaryState, data);
    (void)buf; /* the block went to state->buf + buf_offset */
    if (size <= 0) {
        debug(11, 3) ("storeAddVaryReadOld: DONE\n");
        cbdataFree(state);
        return;
    }
    if (EBIT_TEST(state->e->flags, ENTRY_ABORTED)) {
        debug(11, 1) ("storeAddVaryReadOld: New index aborted at %d (%d)\n", (int)state->seen_offset, (int)size);
        cbdataFree(state);
        return;
    }
    storeBuffer(state->e);
    size_t have = (size_t)size;
    if (state->seen_offset == 0) {
        const char *ctype = nullptr;
        if (!varyIsMarker(state->oe, &ctype)) {
            debug(11, 2) ("storeAddVaryReadOld: %p (%s) is not a Vary maker object, ignoring\n",
                          (void *)state->oe, storeUrl(state->oe));
            cbdataFree(state);
            return;
        }
        const HttpReply *rep = state->oe->mem_obj->reply;
        const size_t hdr_sz = rep->hdr_sz > 0 ? (size_t)rep->hdr_sz : 0;
        if (have < hdr_sz) {
            /* nothing of the body yet: go on at its start */
            have = 0;
            state->seen_offset = (int64_t)hdr_sz;
        } else {
            have -= hdr_sz;
            memmove(state->buf, state->buf + hdr_sz, have);
            state->seen_offset = size;
        }
    } else {
        state->seen_offset += size;
    }
    state->buf_offset = varyForEachLine(state->buf, state->buf_offset + have,
                                        [state](char *line, size_t len) { storeAddVaryLine(state, line, len); });
    if (!varyGrowBuffer(&state->buf, &state->buf_size, state->buf_offset, "storeAddVaryReadOld")) {
        cbdataFree(state);
        return;
    }
    storeBufferFlush(state->e);
    storeClientCopy(state->sc, state->oe, state->seen_offset, state->seen_offset, state->buf_size - state->buf_offset,
                    state->buf + state->buf_offset, storeAddVaryReadOld, state);
}

/* Completes the new marker with what it has, and lets go of both markers. */
static void
free_AddVaryState(void *data)
{
    AddVaryState *state = cbdataCast(AddVaryState, data);
    debug(11, 3) ("free_AddVaryState: %p\n", data);
    if (state->e) {
        StoreEntry *e = state->e;
        if (!EBIT_TEST(e->flags, ENTRY_ABORTED)) {
            storeBuffer(e);
            if (!state->key_written && state->key) {
                varyAppendLine(e, "Key: ", state->key);
                if (state->accept)
                    varyAppendLine(e, "Accept-Encoding: ", state->accept);
                if (state->etag)
                    varyAppendLine(e, "ETag: ", state->etag);
                varyAppendLine(e, "VaryData: ", state->vary_headers);
            }
            storeTimestampsSet(e);
            storeComplete(e);
            storeTimestampsSet(e);
            storeBufferFlush(e);
        }
        state->e = nullptr;
        storeUnlockObject(e);
    }
    if (state->oe) {
        StoreEntry *oe = state->oe;
        state->oe = nullptr;
        if (state->sc)
            storeClientUnregister(state->sc, oe, state);
        state->sc = nullptr;
        storeUnlockObject(oe);
    }
    safe_free(state->url);
    safe_free(state->key);
    safe_free(state->vary_headers);
    safe_free(state->accept);
    safe_free(state->etag);
    addVaryCurrentClean(state);
    if (state->buf)
        memFreeBuf(state->buf_size, state->buf);
    state->buf = nullptr;
}

void
storeAddVary(const char *url, const char *log_url, RequestMethod method, const store_key *key, const char *etag,
             const char *vary, const char *vary_headers, const char *accept_encoding)
{
    tassert_or_return(url && vary_headers);
    CBDATA_INIT_TYPE_FREECB(AddVaryState, free_AddVaryState);
    AddVaryState *state = cbdataAlloc(AddVaryState);
    memset((void *)state, 0, sizeof(*state));
    state->url = xstrdup(url);
    if (key)
        state->key = xstrdup(storeKeyText(key));
    state->vary_headers = xstrdup(vary_headers);
    if (accept_encoding)
        state->accept = xstrdup(accept_encoding);
    if (etag)
        state->etag = xstrdup(etag);
    state->oe = storeGetPublic(url, method);
    if (state->oe)
        storeLockObject(state->oe);
    debug(11, 3) ("storeAddVary: %s (%s) %s %s\n", state->url, state->key ? state->key : dash_str,
                  state->vary_headers, state->accept ? state->accept : dash_str);
    /* the new marker, under the plain key: the old one loses it, and goes once read */
    RequestFlags flags = null_request_flags;
    flags.cachable = 1;
    state->e = storeCreateEntry(url, log_url ? log_url : url, flags, method);
    HttpReply *rep = state->e->mem_obj->reply;
    httpReplySetHeaders(rep, httpBuildVersion(1, 0), 200, "Internal marker object", VARY_MARKER_CONTENT_TYPE, -1, -1,
                        tenvo_curtime + 100000);
    if (vary)
        httpHeaderPutStr(&rep->header, HDR_VARY, vary);
    storeSetPublicKey(state->e);
    storeBuffer(state->e);
    httpReplySwapOut(rep, state->e);
    if (!state->oe) {
        /* the first variant of this URL: the new marker holds it alone */
        cbdataFree(state);
        return;
    }
    if (!state->oe->mem_obj) {
        storeCreateMemObject(state->oe, url, log_url ? log_url : url);
        state->oe->mem_obj->method = method;
    }
    state->sc = storeClientRegister(state->oe, state);
    state->buf = static_cast<char *>(memAllocBuf(VARY_BUF_START, &state->buf_size));
    state->buf_offset = 0;
    state->seen_offset = 0;
    storeClientCopy(state->sc, state->oe, 0, 0, state->buf_size, state->buf, storeAddVaryReadOld, state);
}

/* ---- locating a variant ---- */

static VaryData *
varyDataCreate(void)
{
    if (vary_data_pool == nullptr)
        vary_data_pool = memPoolCreate("VaryData", sizeof(VaryData));
    VaryData *v = static_cast<VaryData *>(memPoolAlloc(vary_data_pool));
    v->key = nullptr;
    v->etag = nullptr;
    arrayInit(&v->etags);
    return v;
}

void
storeLocateVaryDone(VaryData *data)
{
    if (data == nullptr)
        return;
    safe_free(data->key);
    /* etag is one of the texts below */
    data->etag = nullptr;
    for (int i = 0; i < data->etags.count; i++)
        xfree(data->etags.items[i]);
    arrayClean(&data->etags);
    memPoolFree(vary_data_pool, data);
}

/* Hands the result over (or nothing), and lets go of the marker. */
static void
storeLocateVaryCallback(LocateVaryState *state)
{
    if (cbdataValid(state->callback_data)) {
        VaryData *result = nullptr;
        if (state->data->key || state->data->etags.count > 0) {
            result = state->data;
            state->data = nullptr;
        }
        state->callback(result, state->callback_data);
    }
    cbdataUnlock(state->callback_data);
    state->callback_data = nullptr;
    storeLocateVaryDone(state->data);
    state->data = nullptr;
    if (state->sc)
        storeClientUnregister(state->sc, state->e, state);
    state->sc = nullptr;
    storeUnlockObject(state->e);
    state->e = nullptr;
    if (state->buf)
        memFreeBuf(state->buf_size, state->buf);
    state->buf = nullptr;
    safe_free(state->vary_data);
    safe_free(state->accept_encoding);
    safe_free(state->current.key);
    debug(11, 3) ("storeLocateVary: DONE\n");
    cbdataFree(state);
}

static void
storeLocateVaryLine(LocateVaryState *state, const char *line)
{
    const char *value;
    if ((value = varyLineValue(line, "Key: "))) {
        safe_free(state->current.key);
        state->current.key = xstrdup(value);
        state->current.encoding_ok = state->accept_encoding == nullptr;
        state->current.etag = nullptr;
        state->current.ignore = 0;
    } else if (state->current.ignore) {
        /* a variant for another encoding */
    } else if (state->current.key == nullptr) {
        /* the buffer shows up to the end of this line */
        debug(11, 1) ("storeLocateVaryRead: Unexpected data '%s' in '%s'", line, state->buf);
    } else if ((value = varyLineValue(line, "ETag: "))) {
        if (!state->current.encoding_ok) {
            state->current.ignore = 1;
            return;
        }
        char *etag = xstrdup(value);
        arrayAppend(&state->data->etags, etag);
        state->current.etag = etag;
        debug(11, 3) ("storeLocateVaryRead: ETag: %s\n", etag);
    } else if ((value = varyLineValue(line, "VaryData: "))) {
        if (state->vary_data && strcmp(value, state->vary_data) == 0) {
            safe_free(state->data->key);
            state->data->key = xstrdup(state->current.key);
            state->data->etag = state->current.etag;
            debug(11, 3) ("storeLocateVaryRead: MATCH! %s %s\n", state->data->key,
                          state->data->etag ? state->data->etag : dash_str);
        }
    } else if ((value = varyLineValue(line, "Accept-Encoding: "))) {
        if (state->accept_encoding && strcmp(state->accept_encoding, value) == 0)
            state->current.encoding_ok = 1;
    }
}

static void
storeLocateVaryRead(void *data, char *buf, ssize_t size)
{
    LocateVaryState *state = cbdataCast(LocateVaryState, data);
    (void)buf; /* the block went to state->buf + buf_offset */
    if (size <= 0) {
        storeLocateVaryCallback(state);
        return;
    }
    state->seen_offset += size;
    state->buf_offset = varyForEachLine(state->buf, state->buf_offset + (size_t)size,
                                        [state](char *line, size_t) { storeLocateVaryLine(state, line); });
    if (!varyGrowBuffer(&state->buf, &state->buf_size, state->buf_offset, "storeLocateVaryRead")) {
        storeLocateVaryCallback(state);
        return;
    }
    storeClientCopy(state->sc, state->e, state->seen_offset, state->seen_offset, state->buf_size - state->buf_offset,
                    state->buf + state->buf_offset, storeLocateVaryRead, state);
}

void
storeLocateVary(StoreEntry *e, int64_t offset, const char *vary_data, String accept_encoding, STLVCB *callback,
                void *data)
{
    tassert_or_return(e && callback);
    debug(11, 2) ("storeLocateVary: %s\n", vary_data ? vary_data : dash_str);
    CBDATA_INIT_TYPE(LocateVaryState);
    LocateVaryState *state = cbdataAlloc(LocateVaryState);
    memset((void *)state, 0, sizeof(*state));
    if (vary_data)
        state->vary_data = xstrdup(vary_data);
    if (strBuf(accept_encoding))
        state->accept_encoding = xstrdup(strBuf(accept_encoding));
    state->data = varyDataCreate();
    state->e = e;
    storeLockObject(e);
    state->callback = callback;
    state->callback_data = data;
    cbdataLock(data);
    state->seen_offset = offset > 0 ? offset : 0;
    const char *ctype = nullptr;
    if (!varyIsMarker(e, &ctype)) {
        debug(11, 1) ("storeLocateVary: Not our vary marker object, %s = '%s', '%s'/'%s'\n", storeEntryKeyText(e),
                      ctype ? ctype : "", storeUrl(e), vary_data ? vary_data : "");
        storeLocateVaryCallback(state);
        return;
    }
    state->buf = static_cast<char *>(memAllocBuf(VARY_BUF_START, &state->buf_size));
    state->sc = storeClientRegister(e, state);
    storeClientCopy(state->sc, e, state->seen_offset, state->seen_offset, state->buf_size, state->buf,
                    storeLocateVaryRead, state);
}
