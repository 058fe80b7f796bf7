#include "bind-source.h"

#include <base/unique-fd.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace userdir
{

namespace
{

// The kernel's own limit on links met in one lookup.
constexpr int max_links = 40;

using base::unique_fd;

// The part of the path still to walk. A link's target is put in front of it.
class Remaining
{
  public:
    explicit Remaining(const char *path) : len_(std::strlen(path))
    {
        if (len_ < sizeof(buf_))
            std::memcpy(buf_, path, len_ + 1);
    }
    bool fits() const { return len_ < sizeof(buf_); }
    bool empty() const { return pos_ == len_; }
    bool absolute() const { return buf_[pos_] == '/'; }

    // Takes the next component, NUL-terminated; "" for a repeated slash.
    const char *next()
    {
        char *start = buf_ + pos_;
        char *slash = std::strchr(start, '/');
        if (slash == nullptr) {
            pos_ = len_;
            return start;
        }
        *slash = '\0';
        pos_ = static_cast<size_t>(slash - buf_) + 1;
        return start;
    }

    // 0, or -ENAMETOOLONG when the joined path would not fit.
    int prepend(const char *target, size_t target_len)
    {
        const size_t rest = len_ - pos_;
        const size_t total = target_len + (rest != 0 ? 1 + rest : 0);
        if (total >= sizeof(buf_))
            return -ENAMETOOLONG;
        char joined[sizeof(buf_)];
        std::memcpy(joined, target, target_len);
        if (rest != 0) {
            joined[target_len] = '/';
            std::memcpy(joined + target_len + 1, buf_ + pos_, rest);
        }
        joined[total] = '\0';
        std::memcpy(buf_, joined, total + 1);
        pos_ = 0;
        len_ = total;
        return 0;
    }

  private:
    char buf_[PATH_MAX];
    size_t len_;
    size_t pos_ = 0;
};

struct Walk {
    unique_fd dir;
    struct stat st {
    };
    // Set at the first directory that is not root's: from there on the
    // user can rename and replace entries.
    bool user_part = false;
    uid_t user = 0;
    uid_t caller = 0;

    void enter(unique_fd &next, const struct stat &next_st)
    {
        if (!user_part && next_st.st_uid != 0) {
            user_part = true;
            user = caller != 0 ? caller : next_st.st_uid;
        }
        dir.reset(next.release());
        st = next_st;
    }
};

int openStart(Walk &walk, const char *where)
{
    unique_fd start(open(where, O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {
    };
    if (start.get() < 0 || fstat(start.get(), &st) != 0)
        return -errno;
    walk.enter(start, st);
    return 0;
}

// A root-owned link in a root-owned directory is root's own redirection
// (a data partition behind /home, say): its target is walked in its place.
int followLink(Walk &walk, const unique_fd &link, const struct stat &link_st, Remaining &rest,
               int &links)
{
    if (walk.user_part || link_st.st_uid != 0 || ++links > max_links)
        return -ELOOP;
    char target[PATH_MAX];
    const ssize_t n = readlinkat(link.get(), "", target, sizeof(target));
    if (n < 0)
        return -errno;
    if (n == 0)
        return -ENOENT;
    if (static_cast<size_t>(n) >= sizeof(target))
        return -ENAMETOOLONG;
    if (const int rc = rest.prepend(target, static_cast<size_t>(n)); rc < 0)
        return rc;
    return rest.absolute() ? openStart(walk, "/") : 0;
}

} // namespace

int openBindSource(const char *path, uid_t caller)
{
    // What mount(2) says of a missing source.
    if (path == nullptr || path[0] == '\0')
        return -EINVAL;
    Remaining rest(path);
    if (!rest.fits())
        return -ENAMETOOLONG;

    Walk walk;
    walk.caller = caller;
    int rc = openStart(walk, rest.absolute() ? "/" : ".");
    int links = 0;
    while (rc == 0 && !rest.empty()) {
        const char *name = rest.next();
        if (name[0] == '\0' || std::strcmp(name, ".") == 0)
            continue;
        unique_fd next(openat(walk.dir.get(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {
        };
        if (next.get() < 0 || fstat(next.get(), &st) != 0)
            return -errno;
        if (S_ISLNK(st.st_mode))
            rc = followLink(walk, next, st, rest, links);
        else if (!S_ISDIR(st.st_mode))
            rc = -ENOTDIR;
        else
            walk.enter(next, st);
    }
    if (rc < 0)
        return rc;
    if (walk.user_part && walk.st.st_uid != walk.user)
        return -EPERM;
    return walk.dir.release();
}

} // namespace userdir
