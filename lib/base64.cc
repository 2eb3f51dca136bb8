#include "base64.h"

#include <cassert>

/* Sizes of the static results.  The encoder stops taking input once its
 * output passes BASE64_ENCODE_LIMIT characters, so that the group in
 * progress still fits with its padding and the terminator. */
#define BASE64_DECODE_SZ 8192
#define BASE64_ENCODE_SZ 8193
#define BASE64_ENCODE_LIMIT 8186

static const char base64_code[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/* Value of every byte: 0..63 for the alphabet, 0 for "=", -1 otherwise. */
static int base64_value[256];
static bool base64_initialized = false;

static void
base64_init(void)
{
    for (int i = 0; i < 256; i++)
        base64_value[i] = -1;
    for (int i = 0; i < 64; i++)
        base64_value[static_cast<unsigned char>(base64_code[i])] = i;
    base64_value[static_cast<unsigned char>('=')] = 0;
    base64_initialized = true;
}

char *
base64_decode(const char *coded)
{
    static char result[BASE64_DECODE_SZ];
    if (coded == nullptr)
        return nullptr;
    if (!base64_initialized)
        base64_init();
    const unsigned char *p = reinterpret_cast<const unsigned char *>(coded);
    size_t j = 0;
    unsigned long val = 0;
    int c = 0;
    /* A complete group adds three bytes; stop while they and the terminator
     * still fit. */
    for (; *p && j + 4 < sizeof(result); p++) {
        int v = base64_value[*p];
        if (v < 0)
            continue;
        val = (val << 6) | static_cast<unsigned long>(v);
        if (++c < 4)
            continue;
        result[j++] = static_cast<char>((val >> 16) & 0xff);
        result[j++] = static_cast<char>((val >> 8) & 0xff);
        result[j++] = static_cast<char>(val & 0xff);
        val = 0;
        c = 0;
    }
    assert(j < sizeof(result));
    result[j] = '\0';
    return result;
}

/* Shared by both encoders: `data` holds `len` bytes, or is NUL-terminated
 * when `terminated` is set (len is then ignored). */
static const char *
base64_do_encode(const unsigned char *data, size_t len, bool terminated)
{
    static char result[BASE64_ENCODE_SZ];
    if (!base64_initialized)
        base64_init();
    size_t out_cnt = 0;
    unsigned long bits = 0;
    int char_count = 0;
    size_t i = 0;
    for (;;) {
        if (terminated ? data[i] == '\0' : i >= len)
            break;
        /* Only the second and third byte of a group are held back by the
         * limit: the output cannot change inside a group, and the group in
         * progress is padded below. */
        if (char_count > 0 && out_cnt > BASE64_ENCODE_LIMIT)
            break;
        bits += data[i++];
        char_count++;
        if (char_count == 3) {
            result[out_cnt++] = base64_code[(bits >> 18) & 0x3f];
            result[out_cnt++] = base64_code[(bits >> 12) & 0x3f];
            result[out_cnt++] = base64_code[(bits >> 6) & 0x3f];
            result[out_cnt++] = base64_code[bits & 0x3f];
            bits = 0;
            char_count = 0;
        } else {
            bits <<= 8;
        }
    }
    if (char_count != 0) {
        bits <<= 16 - (8 * char_count);
        result[out_cnt++] = base64_code[(bits >> 18) & 0x3f];
        result[out_cnt++] = base64_code[(bits >> 12) & 0x3f];
        if (char_count == 1) {
            result[out_cnt++] = '=';
            result[out_cnt++] = '=';
        } else {
            result[out_cnt++] = base64_code[(bits >> 6) & 0x3f];
            result[out_cnt++] = '=';
        }
    }
    assert(out_cnt < sizeof(result));
    result[out_cnt] = '\0';
    return result;
}

const char *
base64_encode(const char *decoded)
{
    if (decoded == nullptr)
        return nullptr;
    return base64_do_encode(reinterpret_cast<const unsigned char *>(decoded), 0, true);
}

const char *
base64_encode_bin(const char *data, size_t len)
{
    if (data == nullptr)
        return nullptr;
    return base64_do_encode(reinterpret_cast<const unsigned char *>(data), len, false);
}
