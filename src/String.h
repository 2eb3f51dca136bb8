/*
 * Counted strings with 16-bit size and length, stored in the string pools.
 * A String holds at most 65534 characters.
 *
 * A String with a buffer and size 0 borrows its text: the NUL-terminated
 * bytes belong to someone else (a header set's block), and cleaning the
 * String only forgets them.  Appending to one makes an owned copy.
 */
#ifndef TENVO_STRING_H
#define TENVO_STRING_H

#include <cstddef>

struct String {
    unsigned short size;   /* gross size of buf */
    unsigned short len;    /* characters of content; buf[len] is NUL */
    char *buf;             /* null for the empty value */
};

/* {0, 0, null}: the empty value. */
extern const String StringNull;

/* The text, null for an empty String; its length. */
#define strBuf(s) ((const char *)(s).buf)
#define strLen(s) ((s).len)

void stringInit(String *s, const char *str);
void stringLimitInit(String *s, const char *str, int len);
void stringInitBuf(String *s, size_t sz);
String stringDup(const String *s);
/* stringClean of a String that owns its buffer, and the checks of a null one. */
void stringCleanOwned(String *s);
/* Every header set, entry and reply cleans a few Strings, and most own no
 * buffer (empty, or borrowing a block's text): those are forgotten in line. */
static inline void
stringClean(String *s)
{
    if (__builtin_expect(s != nullptr && (s->buf == nullptr || s->size == 0), 1)) {
        *s = StringNull;
        return;
    }
    stringCleanOwned(s);
}
void stringReset(String *s, const char *str);
void stringAppend(String *s, const char *str, int len);

#endif
