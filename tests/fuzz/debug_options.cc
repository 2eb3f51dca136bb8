/* "debug_options" comes from the configuration file and the environment of helpers. */
#include <cstdint>
#include <string>

#include "debug.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    _db_init(nullptr, text.c_str());
    for (int i = 0; i < MAX_DEBUG_SECTIONS; i++)
        if (debugLevels[i] < -1 || debugLevels[i] > 10)
            __builtin_trap();
    return 0;
}
