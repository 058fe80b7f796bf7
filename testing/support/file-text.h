// A whole file's bytes, for tests that compare what a program wrote or
// what /proc says with what they expect.
#ifndef TEST_SUPPORT_FILE_TEXT_H
#define TEST_SUPPORT_FILE_TEXT_H

#include <fstream>
#include <sstream>
#include <string>

namespace test_support
{

// Empty when the file cannot be read: the comparison that follows says so.
inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

} // namespace test_support

#endif
