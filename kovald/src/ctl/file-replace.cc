#include "file-replace.h"

#include <base/unique-fd.h>
#include <glib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kovaldctl
{

namespace
{

bool write_all(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

bool replace_file(const std::string &path, const std::string &text, std::string *error)
{
    g_autofree char *dir = g_path_get_dirname(path.c_str());
    g_autofree char *base = g_path_get_basename(path.c_str());
    std::string temp = std::string(dir) + "/." + base + ".XXXXXX";
    base::unique_fd fd(mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0) {
        *error = std::string("cannot create a file in ") + dir + ": " + strerror(errno);
        return false;
    }
    // mkstemp makes it 0600; the collector may run as another user.
    bool ok = write_all(fd.get(), text) && fchmod(fd.get(), 0644) == 0;
    int err = errno;
    if (close(fd.release()) != 0 && ok) {
        ok = false;
        err = errno;
    }
    // rename(2), unlike mv without -T, never moves the file into a
    // directory of that name: it fails with EISDIR.
    if (ok && rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(temp.c_str());
        *error = "cannot write " + path + ": " + strerror(err);
    }
    return ok;
}

} // namespace kovaldctl
