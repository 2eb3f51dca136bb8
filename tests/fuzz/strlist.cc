/*
 * Comma lists come from header values.  The iterator stays inside the
 * list's text whatever its quotes and backslashes, and every item it
 * yields is non-empty with no white space at either end.
 *
 * Input: one byte choosing the delimiter, then the list.
 */
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"

#include "HttpHeaderTools.h"
#include "debug.h"
#include "globals.h"
#include "mem.h"

static bool
white(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzInitOnce();
    if (size < 1 || size > 65535)
        return 0;
    static const char delimiters[] = {',', ';', ' ', '"', '\\', '\0'};
    const char del = delimiters[data[0] % sizeof(delimiters)];
    String list = StringNull;
    stringLimitInit(&list, reinterpret_cast<const char *>(data + 1), (int)(size - 1));
    const char *begin = strBuf(list);
    const char *end = begin ? begin + strLen(list) : nullptr;
    const char *item = nullptr;
    const char *pos = nullptr;
    int ilen = 0;
    std::string first;
    while (strListGetItem(&list, del, &item, &ilen, &pos)) {
        if (ilen <= 0 || item < begin || item + ilen > end || pos > end)
            __builtin_trap();
        if (white(item[0]) || white(item[ilen - 1]))
            __builtin_trap();
        if (first.empty())
            first.assign(item, (size_t)ilen);
    }
    if (!first.empty() && first.find('\0') == std::string::npos && !strListIsMember(&list, first.c_str(), del))
        __builtin_trap();
    String joined = StringNull;
    if (begin && strlen(begin) == strLen(list)) {
        strListAdd(&joined, begin, ',');
        strListAdd(&joined, begin, ',');
    }
    stringClean(&joined);
    stringClean(&list);
    return 0;
}
