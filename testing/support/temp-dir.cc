/*
 * Makes a uniquely named directory with mkdtemp, fills it on request and deletes the tree in the
 * destructor. Creation and writing throw with the errno of the failed call, while removal ignores
 * errors.
 */
#include "temp-dir.h"

#include <cerrno>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace test_support
{
namespace
{

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    // A result other than 0 would stop nftw, so one entry that cannot be removed does not keep the
    // rest.
    remove(path);
    return 0;
}

[[noreturn]] void fail(const std::string &what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

} // namespace

TempDir::TempDir(const std::string &prefix)
{
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    // mkdtemp replaces the X characters in place and needs a writable, NUL-terminated buffer.
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        fail("mkdtemp " + tmpl);
    path_ = buf.data();
}

TempDir::~TempDir()
{
    // Tests leave read-only and mode-0 entries behind on purpose; as root
    // they are removed all the same.
    nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string TempDir::write(const std::string &relative, const std::string &contents) const
{
    const std::string full = path_ + "/" + relative;
    // For "a/b/c.txt" this makes a, then a/b; directories from earlier writes are accepted.
    for (size_t pos = path_.size() + 1; (pos = full.find('/', pos)) != std::string::npos; pos++)
        if (mkdir(full.substr(0, pos).c_str(), 0755) < 0 && errno != EEXIST)
            fail("mkdir " + full.substr(0, pos));
    const int fd = open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        fail("open " + full);
    for (size_t done = 0; done < contents.size();) {
        const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // close() may change errno, which fail() reads.
            const int saved = errno;
            close(fd);
            errno = saved;
            fail("write " + full);
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
    return full;
}

} // namespace test_support
