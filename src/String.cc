#include "String.h"

#include <cstring>

#include "debug.h"
#include "mem.h"

const String StringNull = {0, 0, nullptr};

/* The gross size, with the terminating NUL, must fit the 16-bit size. */
static int
stringSizeFits(size_t sz)
{
    tassert_or_return_val(sz < 65536, 0);
    return 1;
}

/* An empty String's buffer of a size already checked to fit; in line in the
 * setters, which make every header value. */
static inline void
stringTakeBuf(String *s, size_t sz)
{
    size_t gross = 0;
    s->buf = (char *)memAllocString(sz, &gross);
    tassert(gross < 65536);
    s->size = (unsigned short)gross;
    s->len = 0;
    /* pooled buffers come back as their last user left them */
    if (gross)
        s->buf[0] = '\0';
}

void
stringInitBuf(String *s, size_t sz)
{
    tassert_or_return(s);
    if (!stringSizeFits(sz)) {
        *s = StringNull;
        return;
    }
    stringTakeBuf(s, sz);
}

void
stringInit(String *s, const char *str)
{
    tassert_or_return(s);
    if (!str) {
        *s = StringNull;
        return;
    }
    const size_t n = strlen(str);
    if (!stringSizeFits(n + 1)) {
        *s = StringNull;
        return;
    }
    stringLimitInit(s, str, (int)n);
}

void
stringLimitInit(String *s, const char *str, int len)
{
    tassert(s && str && len >= 0);
    if (!s)
        return;
    if (!str || len < 0 || !stringSizeFits((size_t)len + 1)) {
        *s = StringNull;
        return;
    }
    stringTakeBuf(s, (size_t)len + 1);
    memcpy(s->buf, str, (size_t)len);
    s->buf[len] = '\0';
    s->len = (unsigned short)len;
}

String
stringDup(const String *s)
{
    String dup = StringNull;
    tassert(s);
    if (s && s->buf)
        stringInit(&dup, s->buf);
    return dup;
}

void
stringCleanOwned(String *s)
{
    tassert_or_return(s);
    /* a borrowed text (size 0) is not this String's to free */
    if (s->buf && s->size)
        memFreeString(s->size, s->buf);
    *s = StringNull;
}

void
stringReset(String *s, const char *str)
{
    stringClean(s);
    stringInit(s, str);
}

void
stringAppend(String *s, const char *str, int len)
{
    tassert_or_return(s);
    tassert_or_return(str && len >= 0);
    const size_t new_len = (size_t)s->len + (size_t)len;
    if (s->buf && new_len < s->size) {
        /*
         * In place.  The bytes are copied as counted, NULs included, so
         * buf[len] stays the terminator and every counted byte was written.
         */
        memcpy(s->buf + s->len, str, (size_t)len);
        s->len = (unsigned short)new_len;
        s->buf[s->len] = '\0';
        return;
    }
    /* text that would reach 65535 characters is refused; s stays as it was */
    if (!stringSizeFits(new_len + 1))
        return;
    String snew = StringNull;
    stringTakeBuf(&snew, new_len + 1);
    if (s->buf)
        memcpy(snew.buf, s->buf, s->len);
    memcpy(snew.buf + s->len, str, (size_t)len);
    snew.buf[new_len] = '\0';
    snew.len = (unsigned short)new_len;
    stringClean(s);
    *s = snew;
}
