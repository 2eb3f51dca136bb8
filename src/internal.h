/* URLs of the objects this cache serves itself (icons, netdb exchange). */
#ifndef TENVO_INTERNAL_H
#define TENVO_INTERNAL_H

const char *internalLocalUri(const char *dir, const char *name);
const char *internalStoreUri(const char *dir, const char *name);

#endif
