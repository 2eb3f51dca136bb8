/* URLs of the objects this cache serves itself (icons, netdb exchange). */
#ifndef TENVO_INTERNAL_H
#define TENVO_INTERNAL_H

const char *internalLocalUri(const char *dir, const char *name);
const char *internalStoreUri(const char *dir, const char *name);

/* Whether a URL path names an internal object, or one any cache may serve. */
int internalCheck(const char *urlpath);
int internalStaticCheck(const char *urlpath);
/* This cache's names for internal URLs; valid until the next call. */
const char *internalHostname(void);
const char *internalUniqueHostname(void);
int internalHostnameIs(const char *host);

#endif
