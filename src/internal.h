/* URLs of the objects this cache serves itself (icons, netdb exchange). */
#ifndef TENVO_INTERNAL_H
#define TENVO_INTERNAL_H

struct StoreEntry;
struct request_t;

/*
 * The URL under which a cache at host:port offers dir + name: the host
 * lower-cased, "append_domain" added to a name without a dot, the port left
 * out when it is 0 or 80.  Valid until the next call.
 */
const char *internalRemoteUri(const char *host, unsigned short port, const char *dir, const char *name);
/* The same for this cache (its host name and first port). */
const char *internalLocalUri(const char *dir, const char *name);
/* The private key URL under which internal objects are stored. */
const char *internalStoreUri(const char *dir, const char *name);

/* Whether a URL path names an internal object, or one any cache may serve. */
int internalCheck(const char *urlpath);
int internalStaticCheck(const char *urlpath);
/* This cache's names for internal URLs; valid until the next call. */
const char *internalHostname(void);
const char *internalUniqueHostname(void);
int internalHostnameIs(const char *host);

/* Answers an internal request that the store did not hold, into entry. */
void internalStart(request_t *request, StoreEntry *entry);

#endif
