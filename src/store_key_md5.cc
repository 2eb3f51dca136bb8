#include "store_key_md5.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <openssl/evp.h>

#include "HttpRequest.h"
#include "debug.h"
#include "mem.h"
#include "tools.h"
#include "url.h"
#include "util.h"

store_key null_key[STORE_KEY_LEN];

/*
 * Incremental MD5 over pieces of bytes; the digest lands in out.  Every key
 * reuses one context and one fetched digest: making and freeing a context,
 * and looking the digest up, cost more than hashing a URL.  One thread, and
 * no key is begun inside another, so one context serves them all.
 */
namespace {
class Md5 {
public:
    Md5() : ctx(context())
    {
        if (EVP_DigestInit_ex2(ctx, digest(), nullptr) != 1)
            fatal("MD5 is not available from the crypto library");
    }
    Md5(const Md5 &) = delete;
    Md5 &operator=(const Md5 &) = delete;
    void update(const void *p, size_t n)
    {
        if (n)
            EVP_DigestUpdate(ctx, p, n);
    }
    void final(store_key *out)
    {
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx, out, &len);
    }
private:
    static EVP_MD_CTX *context()
    {
        static EVP_MD_CTX *shared = EVP_MD_CTX_new();
        if (shared == nullptr)
            fatal("MD5 is not available from the crypto library");
        return shared;
    }
    static const EVP_MD *digest()
    {
        static EVP_MD *md = EVP_MD_fetch(nullptr, "MD5", nullptr);
        if (md == nullptr)
            fatal("MD5 is not available from the crypto library");
        return md;
    }
    EVP_MD_CTX *ctx;
};
}

const char *
storeKeyText(const store_key *key)
{
    static char buf[STORE_KEY_LEN * 2 + 1];
    for (int i = 0; i < STORE_KEY_LEN; i++)
        snprintf(&buf[i * 2], 3, "%02X", (unsigned int)key[i]);
    return buf;
}

const store_key *
storeKeyScan(const char *text)
{
    static store_key digest[STORE_KEY_LEN];
    memset(digest, 0, sizeof(digest));
    /* stops at the end of a short text rather than reading past it */
    for (int i = 0; i < STORE_KEY_LEN && text[i * 2] && text[i * 2 + 1]; i++)
        digest[i] = (store_key)(std::max(xhexval(text[i * 2]), 0) * 16 + std::max(xhexval(text[i * 2 + 1]), 0));
    return digest;
}

int
storeKeyHashCmp(const void *a, const void *b)
{
    /* bytes compared as unsigned, as the ordering has always been */
    const int c = memcmp(a, b, STORE_KEY_LEN);
    return (c > 0) - (c < 0);
}

unsigned int
storeKeyHashHash(const void *key, unsigned int size)
{
    const unsigned char *k = (const unsigned char *)key;
    unsigned int n = (unsigned int)k[0] | ((unsigned int)k[1] << 8) |
                     ((unsigned int)k[2] << 16) | ((unsigned int)k[3] << 24);
    return n & (size - 1);
}

int
storeKeyHashBuckets(int nbuckets)
{
    int n = 8192;
    while (n < nbuckets && n < (1 << 30))
        n <<= 1;
    return n;
}

static void
put_le32(unsigned char *b, uint32_t v)
{
    b[0] = (unsigned char)(v & 0xff);
    b[1] = (unsigned char)((v >> 8) & 0xff);
    b[2] = (unsigned char)((v >> 16) & 0xff);
    b[3] = (unsigned char)((v >> 24) & 0xff);
}

const store_key *
storeKeyPrivate(const char *url, RequestMethod method, int id)
{
    static store_key digest[STORE_KEY_LEN];
    tassert(id > 0);
    debug(20, 3) ("storeKeyPrivate: %s %s\n", RequestMethodStr[method], url);
    unsigned char b[4];
    Md5 md5;
    put_le32(b, (uint32_t)id);
    md5.update(b, 4);
    put_le32(b, (uint32_t)method);
    md5.update(b, 4);
    md5.update(url, strlen(url));
    md5.final(digest);
    return digest;
}

const store_key *
storeKeyPublic(const char *url, RequestMethod method)
{
    static store_key digest[STORE_KEY_LEN];
    unsigned char m = (unsigned char)method;
    Md5 md5;
    md5.update(&m, 1);
    md5.update(url, strlen(url));
    md5.final(digest);
    return digest;
}

const store_key *
storeKeyPublicByRequest(request_t *request)
{
    return storeKeyPublicByRequestMethod(request, request->method);
}

const store_key *
storeKeyPublicByRequestMethod(request_t *request, RequestMethod method)
{
    static store_key digest[STORE_KEY_LEN];
    unsigned char m = (unsigned char)method;
    const char *url = urlCanonical(request);
    Md5 md5;
    md5.update(&m, 1);
    md5.update(url, strlen(url));
    if (request->vary_headers) {
        md5.update("\0V", 2);
        md5.update(request->vary_headers, strlen(request->vary_headers));
        if (strBuf(request->vary_encoding)) {
            md5.update("\0E", 2);
            md5.update(strBuf(request->vary_encoding), (size_t)strLen(request->vary_encoding));
        }
    }
    if (request->urlgroup) {
        md5.update("\0G", 2);
        md5.update(request->urlgroup, strlen(request->urlgroup));
    }
    md5.final(digest);
    return digest;
}

store_key *
storeKeyDup(const store_key *key)
{
    store_key *dup = (store_key *)memAllocate(MEM_MD5_DIGEST);
    memcpy(dup, key, STORE_KEY_LEN);
    return dup;
}

void
storeKeyCopy(store_key *dst, const store_key *src)
{
    memcpy(dst, src, STORE_KEY_LEN);
}

void
storeKeyFree(const store_key *key)
{
    memFree((void *)key, MEM_MD5_DIGEST);
}

int
storeKeyNull(const store_key *key)
{
    return memcmp(key, null_key, STORE_KEY_LEN) == 0;
}

void
storeKeyInit(void)
{
    memset(null_key, 0, sizeof(null_key));
}
