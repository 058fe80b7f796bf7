// A fresh directory below /tmp for one test, removed with everything in it.
#ifndef TEST_SUPPORT_TEMP_DIR_H
#define TEST_SUPPORT_TEMP_DIR_H

#include <string>

namespace test_support
{

class TempDir
{
  public:
    // prefix names the directory ("/tmp/PREFIX-XXXXXX") so that a leftover
    // one says which suite left it. Throws std::system_error on failure.
    explicit TempDir(const std::string &prefix = "test");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    // path()/relative, without touching the filesystem.
    std::string operator/(const std::string &relative) const { return path_ + "/" + relative; }
    // Writes a file below the directory, creating the directories above it,
    // and returns its full path. Throws std::system_error on failure.
    std::string write(const std::string &relative, const std::string &contents) const;

  private:
    std::string path_;
};

} // namespace test_support

#endif
