/*
 * Regular expressions that the C library can compile in bounded memory.
 * Its regcomp needs memory exponential in the length of a run of stacked
 * repetition operators, groups closing between them included ("a" and 20
 * "+" take 700 MB), which would test the library rather than our readers:
 * inputs with such runs are left out.
 */
#ifndef TENVO_FUZZ_REGEX_LIMIT_H
#define TENVO_FUZZ_REGEX_LIMIT_H

#include <cstddef>

inline bool
fuzzRegexFriendly(const char *text, size_t len)
{
    int run = 0;
    for (size_t i = 0; i < len; i++) {
        const char c = text[i];
        run = (c == '+' || c == '*' || c == '?' || c == '}' || c == ')') ? run + 1 : 0;
        if (run >= 8)
            return false;
    }
    return true;
}

#endif
