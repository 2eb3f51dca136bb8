/*
 * Store keys: 16-byte MD5 digests naming the entries of the store table.
 * Every key returned here lives in a static buffer that the next call of
 * the same function overwrites; callers copy what they keep.
 */
#ifndef TENVO_STORE_KEY_MD5_H
#define TENVO_STORE_KEY_MD5_H

#include "url.h"

struct request_t;

typedef unsigned char store_key;

#define STORE_KEY_LEN 16

extern store_key null_key[STORE_KEY_LEN];

const char *storeKeyText(const store_key *key);
const store_key *storeKeyScan(const char *text);
int storeKeyHashCmp(const void *a, const void *b);
unsigned int storeKeyHashHash(const void *key, unsigned int size);
int storeKeyHashBuckets(int nbuckets);
const store_key *storeKeyPrivate(const char *url, RequestMethod method, int id);
const store_key *storeKeyPublic(const char *url, RequestMethod method);
const store_key *storeKeyPublicByRequest(request_t *request);
const store_key *storeKeyPublicByRequestMethod(request_t *request, RequestMethod method);
store_key *storeKeyDup(const store_key *key);
void storeKeyCopy(store_key *dst, const store_key *src);
void storeKeyFree(const store_key *key);
int storeKeyNull(const store_key *key);
void storeKeyInit(void);

#endif
