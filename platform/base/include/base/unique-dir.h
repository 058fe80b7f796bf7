// An open directory stream, closed when its owner goes.
#ifndef BASE_UNIQUE_DIR_H
#define BASE_UNIQUE_DIR_H

#include <dirent.h>
#include <memory>

namespace base
{

struct dir_closer {
    void operator()(DIR *dir) const noexcept { closedir(dir); }
};

using unique_dir = std::unique_ptr<DIR, dir_closer>;

} // namespace base

#endif
