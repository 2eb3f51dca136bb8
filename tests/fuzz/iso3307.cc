/* ISO 3307 times arrive in FTP servers' MDTM answers. */
#include <cstdint>
#include <string>

#include "iso3307.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    (void) parse_iso3307_time(text.c_str());
    return 0;
}
