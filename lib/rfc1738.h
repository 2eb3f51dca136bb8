/*
 * %-escaping of URLs (RFC 1738).  The escapes return one growing static
 * buffer that the next escape overwrites; callers copy what they keep.
 */
#ifndef TENVO_LIB_RFC1738_H
#define TENVO_LIB_RFC1738_H

/* encode_reserved: 0 escapes the unsafe characters, "%" and every byte that
 * is not printable US-ASCII; -1 leaves "%" alone; 1 also escapes the
 * reserved characters. */
char *rfc1738_do_escape(const char *url, int encode_reserved);

char *rfc1738_escape(const char *url);
char *rfc1738_escape_unescaped(const char *url);
char *rfc1738_escape_part(const char *url);

/* Decodes %xx escapes in place; "%%" and "%00" both become one "%". */
void rfc1738_unescape(char *s);

#endif
