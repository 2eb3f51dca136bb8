/* Words of configuration lines and helper replies are split with strwordtok. */
#include <cstdint>
#include <cstring>
#include <string>

#include "MemBuf.h"
#include "mem.h"
#include "tools.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        memInit();
        ready = true;
    }
    std::string text(reinterpret_cast<const char *>(data), size);
    char *state = nullptr;
    for (char *w = strwordtok(text.data(), &state); w; w = strwordtok(nullptr, &state)) {
        if (w < text.data() || w + strlen(w) > text.data() + text.size())
            __builtin_trap();
        /* a quoted word without tabs, VT or FF splits back into itself */
        if (strpbrk(w, "\t\v\f") != nullptr)
            continue;
        MemBuf mb;
        memBufDefInit(&mb);
        strwordquote(&mb, w);
        std::string quoted(mb.buf, (size_t)mb.size);
        memBufClean(&mb);
        char *qstate = nullptr;
        char *back = strwordtok(quoted.data(), &qstate);
        if (*w == '\0') {
            /* nothing to split: the empty word quotes to nothing */
            if (back != nullptr)
                __builtin_trap();
            continue;
        }
        if (back == nullptr || strcmp(back, w) != 0 || strwordtok(nullptr, &qstate) != nullptr)
            __builtin_trap();
    }
    return 0;
}
