/*
 * Allocation wrappers that never return a null pointer, the failure hook,
 * safe string copies and a few small conversions used everywhere.
 */
#ifndef TENVO_LIB_UTIL_H
#define TENVO_LIB_UTIL_H

#include <cstddef>
#include <cstdint>
#include <sys/time.h>
#include <netinet/in.h>

/* Told when memory runs out; start-up points it at fatal_dump. */
typedef void FAILURE_NOTIFY(const char *);
extern FAILURE_NOTIFY *failure_notify;
void default_failure_notify(const char *message);

/* A free function of one argument, as handed over with buffers. */
typedef void FREE(void *);

void *xmalloc(size_t sz);
void *xcalloc(size_t n, size_t sz);
void *xrealloc(void *s, size_t sz);
void xfree(void *s);
void xxfree(const void *s);
/* Frees a pointer variable and clears it, so that it is never freed twice. */
#define safe_free(x) \
    do { \
        xfree(x); \
        (x) = nullptr; \
    } while (0)
char *xstrdup(const char *s);
/*
 * Buffers of up to 2 KB that come and go with every request (its texts, the
 * blocks of its header sets): made in three sizes and kept when freed with
 * xfreeKept, for the next of their size, instead of going to the allocator
 * each time.  What they return is an ordinary allocation: xfree frees it,
 * and xfreeKept takes anything xmalloc made.
 */
void *xmallocKept(size_t sz);
char *xstrdupKept(const char *s);
/* xstrdupKept, *kept_size set to the size to give xfreeKeptSized. */
char *xstrdupKeptSized(const char *s, size_t *kept_size);
void xfreeKept(void *s);
/* xfreeKept of a buffer that xmallocKept(sz) returned, told the size it was
 * asked for: its class is known without asking the allocator.  A size of 0
 * is xfreeKept. */
void xfreeKeptSized(void *s, size_t sz);
char *xstrndup(const char *s, size_t n);
char *xstrncpy(char *dst, const char *src, size_t n);
const char *xstrerror(void);
void Tolower(char *s);

/* Each byte A-Z of the word made a-z, every other byte (those above 0x7f
 * among them) left alone: the ASCII fold of strncasecmp in the C locale,
 * eight bytes at once, for the compares of names run for every message. */
static inline uint64_t
asciiFoldWord(uint64_t x)
{
    const uint64_t low7 = x & 0x7f7f7f7f7f7f7f7full;
    const uint64_t from_a = low7 + 0x3f3f3f3f3f3f3f3full; /* bit 7: low7 >= 'A' */
    const uint64_t past_z = low7 + 0x2525252525252525ull; /* bit 7: low7 > 'Z' */
    const uint64_t upper = from_a & ~past_z & ~x & 0x8080808080808080ull;
    return x | (upper >> 2);
}
int xcountws(const char *s);
int tvSubMsec(struct timeval t1, struct timeval t2);
int tvSubUsec(struct timeval t1, struct timeval t2);
double tvSubDsec(struct timeval t1, struct timeval t2);
double xdiv(double a, double b);
double xpercent(double part, double whole);
int xpercentInt(double part, double whole);
const char *xitoa(int num);
/* The value of one hexadecimal digit, either case; -1 for any other character. */
int xhexval(char c);
int safe_inet_addr(const char *buf, struct in_addr *addr);

/* Bit numbers in a flag word: the store entry's flags, the Cache-Control mask. */
#define EBIT_SET(flag, bit) ((void)((flag) |= ((1L << (bit)))))
#define EBIT_CLR(flag, bit) ((void)((flag) &= ~((1L << (bit)))))
#define EBIT_TEST(flag, bit) (((flag) & ((1L << (bit)))) != 0)

#endif
