/* Dotted-quad addresses arrive in configuration lines, headers and helper answers. */
#include <cstdint>
#include <cstring>
#include <string>

#include "util.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    struct in_addr addr;
    safe_inet_addr(text.c_str(), &addr);
    return 0;
}
