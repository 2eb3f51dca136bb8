/* %-escaped text arrives in URLs, peer logins and helper answers. */
#include <cassert>
#include <cstdint>
#include <cstring>
#include <string>

#include "rfc1738.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    const size_t len = strlen(text.c_str());

    /* Unescaping never lengthens the text. */
    std::string buf = text;
    rfc1738_unescape(buf.data());
    assert(strlen(buf.c_str()) <= len);

    /* Every escape mode is undone by unescaping, except that mode -1 leaves
     * the text's own escapes for it to decode as well. */
    for (int mode : {0, 1}) {
        std::string esc = rfc1738_do_escape(text.c_str(), mode);
        assert(esc.size() <= 3 * len);
        rfc1738_unescape(esc.data());
        assert(strcmp(esc.c_str(), text.c_str()) == 0);
    }
    std::string esc = rfc1738_escape_unescaped(text.c_str());
    assert(esc.size() <= 3 * len);
    return 0;
}
