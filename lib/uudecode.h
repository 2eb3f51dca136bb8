/* Base64 decoding into fresh memory, for the Basic authorization header. */
#ifndef TENVO_LIB_UUDECODE_H
#define TENVO_LIB_UUDECODE_H

/* Skips leading blanks and tabs and decodes up to the first byte outside
 * the base64 alphabet ("=" included).  The result is NUL-terminated and
 * allocated with xmalloc; the caller frees it with xfree. */
char *uudecode(const char *bufcoded);

#endif
