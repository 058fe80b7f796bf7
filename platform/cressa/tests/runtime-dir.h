/* A private XDG_RUNTIME_DIR for the compositor's socket, removed again. */
#ifndef CRESSA_TESTS_RUNTIME_DIR_H
#define CRESSA_TESTS_RUNTIME_DIR_H

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace test_support
{

class RuntimeDir
{
  public:
    RuntimeDir()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "cressa-XXXXXX").string();
        if (!mkdtemp(tmpl.data()))
            throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
        setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
    }
    ~RuntimeDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    RuntimeDir(const RuntimeDir &) = delete;
    RuntimeDir &operator=(const RuntimeDir &) = delete;
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

} // namespace test_support

#endif
