/* Base64 arrives in authorization headers from clients. */
#include <cassert>
#include <cstdint>
#include <cstring>
#include <string>

#include "base64.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    const char *decoded = base64_decode(text.c_str());
    assert(decoded != nullptr);
    assert(strlen(decoded) <= 8190);

    /* Whatever fits the encoder's output decodes back to itself. */
    if (size <= 6141) {
        std::string coded = base64_encode_bin(text.data(), size);
        assert(coded.size() == (size + 2) / 3 * 4);
        const char *back = base64_decode(coded.c_str());
        assert(memcmp(back, text.data(), size) == 0);
    }
    return 0;
}
