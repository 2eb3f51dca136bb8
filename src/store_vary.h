/*
 * Vary markers.  An object that varies by request headers is stored once
 * per variant, each under a key that includes its Vary mark.  The URL's
 * plain public key holds a marker object: an internal entry whose body
 * lists the known variants, one block of lines per variant:
 *
 *     Key: <the variant's store key, 32 upper-case hex digits>
 *     Accept-Encoding: <its recorded encoding>     (when it has one)
 *     ETag: <its ETag>                             (when it has one)
 *     VaryData: <a Vary mark that selects it>      (one or more)
 *
 * storeAddVary rewrites the marker with a new variant in it; storeLocateVary
 * reads it to find the variant for a request's Vary mark and the ETags known
 * for revalidation.
 */
#ifndef TENVO_STORE_VARY_H
#define TENVO_STORE_VARY_H

#include <cstddef>
#include <cstdint>

#include "Array.h"
#include "String.h"
#include "store_key_md5.h"
#include "url.h"

struct StoreEntry;

/* The content type of every marker object's reply. */
#define VARY_MARKER_CONTENT_TYPE "x-tenvo-internal/vary"

/* What a Vary lookup found; the caller owns it and frees it with storeLocateVaryDone. */
struct VaryData {
    char *key;      /* key text of the matching variant, or null */
    char *etag;     /* that variant's ETag: one of the texts in etags, or null */
    Array etags;    /* every ETag of a variant whose encoding is acceptable */
};

/* The end of a Vary lookup: result is null when nothing was found. */
typedef void STLVCB(VaryData *result, void *data);
typedef STLVCB LocateVaryCallback;

/*
 * Records a variant (store key key, ETag etag, Vary mark vary_headers,
 * encoding accept_encoding; etag, key and accept_encoding may be null) in a
 * new marker for url and method whose Vary header is vary.  Returns at once:
 * the old marker is read and rewritten as its blocks arrive.
 */
void storeAddVary(const char *url, const char *log_url, RequestMethod method, const store_key *key,
                  const char *etag, const char *vary, const char *vary_headers, const char *accept_encoding);

/*
 * Reads marker e from object offset offset (its reply header size, so that
 * only the body is read) and calls callback(result, data) once, unless data
 * is no longer valid by then.  result, when not null, is the callee's.
 */
void storeLocateVary(StoreEntry *e, int64_t offset, const char *vary_data, String accept_encoding,
                     STLVCB *callback, void *data);
void storeLocateVaryDone(VaryData *result);

/* strcmp and strncmp that accept null: both null 0, only a null -1, only b null 1. */
int strcmpnull(const char *a, const char *b);
int strncmpnull(const char *a, const char *b, size_t n);

#endif
