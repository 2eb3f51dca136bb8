/*
 * HTTP dates and the common-log time stamp.  The texts returned live in
 * static buffers that the next call of the same function overwrites.
 */
#ifndef TENVO_LIB_RFC1123_H
#define TENVO_LIB_RFC1123_H

#include <ctime>

/* "Sun, 06 Nov 1994 08:49:37 GMT" for t in UTC; an empty text when t is
 * beyond what the calendar conversion can represent. */
const char *mkrfc1123(time_t t);

/* Seconds since the epoch of an HTTP date in the RFC 1123, RFC 850 or
 * asctime form (at most the first 127 of len bytes are looked at), or -1
 * when str is null or holds no valid date. */
time_t parse_rfc1123(const char *str, int len);

/* The local time of *stamp for common-format logs:
 * "06/Nov/1994:09:49:37 +0100". */
const char *mkhttpdlogtime(const time_t *stamp);

#endif
