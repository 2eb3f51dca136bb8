/* Basic credentials arrive in proxy authorization headers from clients. */
#include <cassert>
#include <cstdint>
#include <string>

#include "util.h"
#include "uudecode.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    char *plain = uudecode(text.c_str());
    assert(plain != nullptr);
    xfree(plain);
    return 0;
}
