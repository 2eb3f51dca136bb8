/*
 * Base64 (the alphabet of RFC 2045, "=" as padding) for credentials in
 * headers.  The results live in static buffers that the next call of the
 * same function overwrites; callers copy what they keep.
 */
#ifndef TENVO_LIB_BASE64_H
#define TENVO_LIB_BASE64_H

#include <cstddef>

/* Decodes a text, skipping bytes outside the alphabet; null for null.
 * The result is NUL-terminated but may itself hold NUL bytes. */
char *base64_decode(const char *coded);

/* Encodes a NUL-terminated text; null for null. */
const char *base64_encode(const char *decoded);

/* Encodes a block of len bytes; null for null data. */
const char *base64_encode_bin(const char *data, size_t len);

#endif
