// The INI reader behind the configuration parser, apart from the file
// handling so that it can be driven with any text.
#ifndef KOVALD_COMMON_CONFIG_READER_H
#define KOVALD_COMMON_CONFIG_READER_H

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kovald_common
{

// Group name -> its key=value entries, in file order.
using config_groups = std::map<std::string, std::vector<std::pair<std::string, std::string>>>;

// Reads INI text leniently: every line that is not a group, a comment, a
// blank or key=value inside a group is logged as a warning with `origin`
// and its line number, and skipped. Never fails.
config_groups config_read(const char *origin, const char *text, size_t size);

} // namespace kovald_common

#endif
