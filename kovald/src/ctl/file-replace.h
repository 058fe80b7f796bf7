// A file replaced whole: readers see the old content or the new, never a
// part, as the node exporter's textfile collector needs.
#ifndef KOVALDCTL_FILE_REPLACE_H
#define KOVALDCTL_FILE_REPLACE_H

#include <string>

namespace kovaldctl
{

// Writes text to a new file beside path (a name starting with ".", which
// the collector skips), mode 0644, and renames it to path. A directory
// at path is not written into: it is a failure. False with *error, and
// nothing left behind, when any step fails.
bool replace_file(const std::string &path, const std::string &text, std::string *error);

} // namespace kovaldctl

#endif
