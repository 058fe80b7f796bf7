// An open directory stream, closed when its owner goes.
#ifndef BASE_UNIQUE_DIR_H
#define BASE_UNIQUE_DIR_H

#include <base/unique-handle.h>

#include <dirent.h>

namespace base
{

using unique_dir = unique_handle<DIR, closedir>;

} // namespace base

#endif
