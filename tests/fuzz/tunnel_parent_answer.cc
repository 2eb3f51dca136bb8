/* A parent's answer to our CONNECT decides whether the client's first bytes follow it. */
#include <cassert>
#include <cstdint>
#include <cstring>
#include <string>

#include "tunnel.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > SSL_BUFSIZ)
        return 0;
    /* a copy of exactly the input, so that a read past it is caught */
    std::string text(reinterpret_cast<const char *>(data), size);
    const int len = (int)size;
    const int status = sslParentAnswerStatus(text.data(), len, SSL_BUFSIZ);
    const bool line_ends = memchr(text.data(), '\n', size) != nullptr;
    assert(status == -1 ? !line_ends : true);
    assert(status == -1 || (status >= 0 && status <= 999));
    /* a full buffer is always decided */
    assert(sslParentAnswerStatus(text.data(), len, len) >= 0);
    return 0;
}
