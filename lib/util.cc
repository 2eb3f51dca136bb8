#include "util.h"

#include <arpa/inet.h>
#include <cassert>
#include <cerrno>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <unistd.h>

FAILURE_NOTIFY *failure_notify = default_failure_notify;

/* Failure texts are formatted here so that no allocation is needed to report one. */
static char msg[128];

static void
allocFailed(const char *perror_prefix)
{
    if (failure_notify)
        (*failure_notify)(msg);
    else
        perror(perror_prefix);
    exit(1);
}

void *
xmalloc(size_t sz)
{
    if (sz < 1)
        sz = 1;
    void *p = malloc(sz);
    if (p == nullptr) {
        snprintf(msg, sizeof(msg), "xmalloc: Unable to allocate %zu bytes!\n", sz);
        allocFailed("malloc");
    }
    return p;
}

void *
xcalloc(size_t n, size_t sz)
{
    if (n < 1)
        n = 1;
    if (sz < 1)
        sz = 1;
    void *p = calloc(n, sz);
    if (p == nullptr) {
        snprintf(msg, sizeof(msg), "xcalloc: Unable to allocate %zu blocks of %zu bytes!\n", n, sz);
        allocFailed("xcalloc");
    }
    return p;
}

void *
xrealloc(void *s, size_t sz)
{
    if (sz < 1)
        sz = 1;
    void *p = realloc(s, sz);
    if (p == nullptr) {
        snprintf(msg, sizeof(msg), "xrealloc: Unable to reallocate %zu bytes!\n", sz);
        allocFailed("realloc");
    }
    return p;
}

void
xfree(void *s)
{
    if (s != nullptr)
        free(s);
}

void
xxfree(const void *s)
{
    free(const_cast<void *>(s));
}

char *
xstrdup(const char *s)
{
    if (s == nullptr) {
        if (failure_notify) {
            (*failure_notify)("xstrdup: tried to dup a NULL pointer!\n");
        } else {
            static const char text[] = "xstrdup: tried to dup a NULL pointer!\n";
            ssize_t r = write(2, text, sizeof(text) - 1);
            (void)r;
        }
        exit(1);
    }
    size_t sz = strlen(s) + 1;
    char *p = static_cast<char *>(xmalloc(sz));
    memcpy(p, s, sz);
    return p;
}

/* 128, 512 and 2048 bytes; a list of each, bounded. */
#define KeptSizeClasses 3
#define KeptPerClass 32
static void *KeptBuffers[KeptSizeClasses][KeptPerClass];
static int KeptCount[KeptSizeClasses];

static inline int
keptClassFor(size_t sz)
{
    return sz <= 128 ? 0 : sz <= 512 ? 1 : sz <= 2048 ? 2 : -1;
}

void *
xmallocKept(size_t sz)
{
    const int cls = keptClassFor(sz);
    if (cls < 0)
        return xmalloc(sz);
    if (KeptCount[cls] > 0)
        return KeptBuffers[cls][--KeptCount[cls]];
    return xmalloc((size_t)128 << (2 * cls));
}

char *
xstrdupKeptSized(const char *s, size_t *kept_size)
{
    if (s == nullptr) {
        *kept_size = 0; /* not a kept buffer's size: freed by asking */
        return xstrdup(s); /* reports it */
    }
    const size_t sz = strlen(s) + 1;
    char *p = static_cast<char *>(xmallocKept(sz));
    memcpy(p, s, sz);
    *kept_size = sz;
    return p;
}

char *
xstrdupKept(const char *s)
{
    size_t unused;
    return xstrdupKeptSized(s, &unused);
}

void
xfreeKept(void *s)
{
    if (s == nullptr)
        return;
    /* kept in the largest class it holds, unless it is much larger: a
     * buffer of a long request is not held for a short one */
    const size_t usable = malloc_usable_size(s);
    int cls = -1;
    for (int c = KeptSizeClasses - 1; c >= 0; --c) {
        const size_t size = (size_t)128 << (2 * c);
        if (usable >= size) {
            if (usable < 2 * size)
                cls = c;
            break;
        }
    }
    if (cls >= 0 && KeptCount[cls] < KeptPerClass)
        KeptBuffers[cls][KeptCount[cls]++] = s;
    else
        free(s);
}

void
xfreeKeptSized(void *s, size_t sz)
{
    if (s == nullptr)
        return;
    /* no size kept: the buffer did not come from xmallocKept, or its
     * size was not noted */
    if (sz == 0) {
        xfreeKept(s);
        return;
    }
    /* xmallocKept gave a buffer of its class for this size, one kept in
     * that class (which holds at least the class size), or, beyond the
     * classes, an allocation of its own */
    const int cls = keptClassFor(sz);
#if defined(__SANITIZE_ADDRESS__)
    /* A wrong size would hand this buffer out later for a larger request:
     * the sanitizer build checks every caller's bookkeeping. */
    assert(cls < 0 || malloc_usable_size(s) >= ((size_t)128 << (2 * cls)));
#endif
    if (cls >= 0 && KeptCount[cls] < KeptPerClass)
        KeptBuffers[cls][KeptCount[cls]++] = s;
    else
        free(s);
}

char *
xstrndup(const char *s, size_t n)
{
    assert(s != NULL);
    assert(n);
    size_t sz = strlen(s) + 1;
    if (sz > n)
        sz = n;
    char *p = static_cast<char *>(xmalloc(sz));
    return xstrncpy(p, s, sz);
}

char *
xstrncpy(char *dst, const char *src, size_t n)
{
    if (n == 0 || dst == nullptr)
        return dst;
    /* measured, then copied at once: descriptor notes and host names come
     * this way several times per request */
    const size_t len = src != nullptr ? strnlen(src, n - 1) : 0;
    if (len)
        memmove(dst, src, len);
    dst[len] = '\0';
    return dst;
}

const char *
xstrerror(void)
{
    static char xstrerror_buf[5120];
    int err = errno;
    const char *text = strerror(err);
    /* glibc names unknown numbers itself; keep the fixed wording for those */
    if (text == nullptr || *text == '\0' || strncmp(text, "Unknown error", 13) == 0)
        text = "Unknown error";
    snprintf(xstrerror_buf, sizeof(xstrerror_buf), "(%d) %s", err, text);
    errno = err;
    return xstrerror_buf;
}

void
Tolower(char *s)
{
    for (; *s; s++)
        if (*s >= 'A' && *s <= 'Z')
            *s = *s - 'A' + 'a';
}

int
xcountws(const char *s)
{
    int n = 0;
    if (s == nullptr)
        return 0;
    while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\v' || *s == '\f' || *s == '\r') {
        s++;
        n++;
    }
    return n;
}

int
tvSubMsec(struct timeval t1, struct timeval t2)
{
    return (t2.tv_sec - t1.tv_sec) * 1000 + (t2.tv_usec - t1.tv_usec) / 1000;
}

int
tvSubUsec(struct timeval t1, struct timeval t2)
{
    return (t2.tv_sec - t1.tv_sec) * 1000000 + (t2.tv_usec - t1.tv_usec);
}

double
tvSubDsec(struct timeval t1, struct timeval t2)
{
    return (double)(t2.tv_sec - t1.tv_sec) + (double)(t2.tv_usec - t1.tv_usec) / 1000000.0;
}

double
xdiv(double a, double b)
{
    return b ? a / b : -1.0;
}

double
xpercent(double part, double whole)
{
    return xdiv(100 * part, whole);
}

int
xpercentInt(double part, double whole)
{
    return (int)rint(xpercent(part, whole));
}

int
xhexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

const char *
xitoa(int num)
{
    /* digits from the end, without a formatted print: headers and URLs
     * take a number or two on every request, and ports and ages have five
     * or six digits, so they go two at a time */
    static const char pairs[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                                "4041424344454647484950515253545556575859606162636465666768697071727374757677787980"
                                "81828384858687888990919293949596979899";
    static char buf[24];
    char *t = buf + sizeof(buf) - 1;
    *t = '\0';
    /* the magnitude as unsigned, so that INT_MIN has one too */
    unsigned int v = num < 0 ? 0u - (unsigned int)num : (unsigned int)num;
    while (v >= 100) {
        const unsigned int two = (v % 100) * 2;
        v /= 100;
        *--t = pairs[two + 1];
        *--t = pairs[two];
    }
    if (v >= 10) {
        *--t = pairs[v * 2 + 1];
        *--t = pairs[v * 2];
    } else {
        *--t = (char)('0' + v);
    }
    if (num < 0)
        *--t = '-';
    return t;
}

void
default_failure_notify(const char *message)
{
    ssize_t r = write(2, message, strlen(message));
    r = write(2, "\n", 1);
    (void)r;
    abort();
}

/*
 * Strict dotted quad: four decimal numbers 0..255 separated by single dots,
 * nothing behind the last one.  As with a "%d" scan, blanks before a number
 * and a sign are accepted; leading zeros stay decimal.  Numbers too large
 * for an int are refused instead of wrapping into range.
 */
int
safe_inet_addr(const char *buf, struct in_addr *addr)
{
    static char addrbuf[32];
    long part[4];
    const char *p = buf;
    if (p == nullptr)
        return 0;
    for (int i = 0; i < 4; i++) {
        if (i > 0) {
            if (*p != '.')
                return 0;
            p++;
        }
        while (isspace((unsigned char)*p))
            p++;
        bool negative = false;
        if (*p == '+' || *p == '-') {
            negative = (*p == '-');
            p++;
        }
        if (!isdigit((unsigned char)*p))
            return 0;
        long v = 0;
        while (isdigit((unsigned char)*p)) {
            if (v <= 255)
                v = v * 10 + (*p - '0');
            p++;
        }
        if (negative && v != 0)
            return 0;
        if (v > 255)
            return 0;
        part[i] = v;
    }
    if (*p != '\0')
        return 0;
    snprintf(addrbuf, sizeof(addrbuf), "%ld.%ld.%ld.%ld", part[0], part[1], part[2], part[3]);
    struct in_addr A;
    A.s_addr = inet_addr(addrbuf);
    if (addr)
        addr->s_addr = A.s_addr;
    return 1;
}
