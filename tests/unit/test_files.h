/* Small file helpers shared by the unit tests. */
#ifndef TENVO_TEST_FILES_H
#define TENVO_TEST_FILES_H

#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>

inline std::string
readFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void
writeFile(const std::string &path, const std::string &text)
{
    std::ofstream out(path);
    out << text;
}

inline bool
exists(const std::string &path)
{
    struct stat sb;
    return stat(path.c_str(), &sb) == 0;
}

#endif
