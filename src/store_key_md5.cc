#include "store_key_md5.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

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
 * no key is begun inside another, so one context serves them all.  Each key
 * starts from a copy of a context initialised once: initialising again asks
 * the library for an engine and remakes the digest's state every time.
 */
namespace {
class Md5 {
public:
    Md5() : ctx(context())
    {
        if (EVP_MD_CTX_copy_ex(ctx, fresh()) != 1)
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
    static const EVP_MD_CTX *fresh()
    {
        static EVP_MD_CTX *initialised = []() {
            EVP_MD_CTX *c = EVP_MD_CTX_new();
            if (c == nullptr || EVP_DigestInit_ex2(c, digest(), nullptr) != 1)
                fatal("MD5 is not available from the crypto library");
            return c;
        }();
        return initialised;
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
    /* the id, the method and the URL in one piece: each update call costs
     * about as much as hashing the usual URL */
    unsigned char b[8 + 512];
    const size_t ulen = strlen(url);
    Md5 md5;
    put_le32(b, (uint32_t)id);
    put_le32(b + 4, (uint32_t)method);
    if (ulen <= sizeof(b) - 8) {
        memcpy(b + 8, url, ulen);
        md5.update(b, 8 + ulen);
    } else {
        md5.update(b, 8);
        md5.update(url, ulen);
    }
    md5.final(digest);
    return digest;
}

/*
 * The method byte and the URL, the start of every public key, in one
 * update: each update call costs about as much as hashing the usual URL.
 */
static void
md5MethodAndUrl(Md5 &md5, unsigned char m, const char *url, size_t url_len)
{
    unsigned char b[1 + 512];
    if (url_len <= sizeof(b) - 1) {
        b[0] = m;
        memcpy(b + 1, url, url_len);
        md5.update(b, 1 + url_len);
        return;
    }
    md5.update(&m, 1);
    md5.update(url, url_len);
}

const store_key *
storeKeyPublic(const char *url, RequestMethod method)
{
    static store_key digest[STORE_KEY_LEN];
    Md5 md5;
    md5MethodAndUrl(md5, (unsigned char)method, url, strlen(url));
    md5.final(digest);
    return digest;
}

const store_key *
storeKeyPublicByRequest(request_t *request)
{
    return storeKeyPublicByRequestMethod(request, request->method);
}

/*
 * The public keys last worked out, by the text they hash.  A miss looks its
 * request's key up when the request arrives and again when the reply comes
 * (to release an older copy), and MD5 through the crypto library costs
 * many times more than comparing the text.  The key is the digest of that
 * text, so a slot whose text is equal holds the very key.
 */
namespace {
struct PublicKeyMemo {
    bool used = false;
    /* neither Vary mark nor URL group: a URL and method are the whole text */
    bool plain = false;
    unsigned char method = 0;
    std::string url;
    bool has_vary = false;
    std::string vary;
    bool has_encoding = false;
    std::string encoding;
    bool has_group = false;
    std::string group;
    store_key key[STORE_KEY_LEN] = {};
};

PublicKeyMemo public_key_memo[256];

bool
memoPart(bool has, const std::string &have, const char *want, size_t want_len)
{
    return want ? has && have.size() == want_len && memcmp(have.data(), want, want_len) == 0 : !has;
}

void
memoSetPart(bool *has, std::string *have, const char *want, size_t want_len)
{
    *has = want != nullptr;
    if (want)
        have->assign(want, want_len);
    else
        have->clear();
}

bool
memoHolds(const PublicKeyMemo &slot, unsigned char m, const char *url, size_t url_len, const char *vary,
          size_t vary_len, const char *encoding, size_t encoding_len, const char *group, size_t group_len)
{
    if (!slot.used || slot.method != m || slot.url.size() != url_len)
        return false;
    /* the usual request: only the URL is left to compare */
    const bool plain = vary == nullptr && group == nullptr;
    if (plain != slot.plain)
        return false;
    if (memcmp(slot.url.data(), url, url_len) != 0)
        return false;
    return plain || (memoPart(slot.has_vary, slot.vary, vary, vary_len) &&
                     memoPart(slot.has_encoding, slot.encoding, encoding, encoding_len) &&
                     memoPart(slot.has_group, slot.group, group, group_len));
}
}

const store_key *
storeKeyPublicByRequestMethod(request_t *request, RequestMethod method)
{
    static store_key digest[STORE_KEY_LEN];
    unsigned char m = (unsigned char)method;
    const char *url = urlCanonical(request);
    const size_t url_len = strlen(url);
    const char *vary = request->vary_headers;
    const size_t vary_len = vary ? strlen(vary) : 0;
    const char *encoding = vary ? strBuf(request->vary_encoding) : nullptr;
    const size_t encoding_len = encoding ? (size_t)strLen(request->vary_encoding) : 0;
    const char *group = request->urlgroup;
    const size_t group_len = group ? strlen(group) : 0;
    PublicKeyMemo &slot = public_key_memo[(url_len * 31 + m * 7 + (url_len ? (unsigned char)url[url_len - 1] : 0) +
                                           (unsigned char)url[url_len / 2]) & 255];
    if (memoHolds(slot, m, url, url_len, vary, vary_len, encoding, encoding_len, group, group_len)) {
        memcpy(digest, slot.key, STORE_KEY_LEN);
        return digest;
    }
    Md5 md5;
    md5MethodAndUrl(md5, m, url, url_len);
    if (vary) {
        md5.update("\0V", 2);
        md5.update(vary, vary_len);
        if (encoding) {
            md5.update("\0E", 2);
            md5.update(encoding, encoding_len);
        }
    }
    if (group) {
        md5.update("\0G", 2);
        md5.update(group, group_len);
    }
    md5.final(digest);
    slot.used = true;
    slot.plain = vary == nullptr && group == nullptr;
    slot.method = m;
    slot.url.assign(url, url_len);
    memoSetPart(&slot.has_vary, &slot.vary, vary, vary_len);
    memoSetPart(&slot.has_encoding, &slot.encoding, encoding, encoding_len);
    memoSetPart(&slot.has_group, &slot.group, group, group_len);
    memcpy(slot.key, digest, STORE_KEY_LEN);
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
