/*
 * Takes log text apart line by line with a strict parser that gives up at the first deviation.
 * parse_log() keeps what does not fit as malformed entries, and messages_of() filters those out
 * again.
 */
#include "log-lines.h"

#include <cctype>
#include <sstream>

namespace kovald_test
{
namespace
{

// isdigit() is undefined for negative values, which a plain char may hold, hence the cast.
bool is_digit(char c)
{
    return isdigit(static_cast<unsigned char>(c)) != 0;
}

} // namespace

LogLine parse_log_line(const std::string &line)
{
    // Returned at each mismatch, so the caller still has the whole line to show.
    const LogLine malformed = {-1, "", "", line};
    if (line.size() < 3 || line[0] != '<' || !is_digit(line[1]) || line[2] != '>')
        return malformed;
    const std::string tag = "KOVALD: ";
    if (line.compare(3, tag.size(), tag) != 0)
        return malformed;
    const size_t file_start = 3 + tag.size();
    const size_t file_end = line.find(": ", file_start);
    if (file_end == std::string::npos)
        return malformed;
    const size_t func_start = file_end + 2;
    const size_t func_end = line.find('(', func_start);
    if (func_end == std::string::npos)
        return malformed;
    size_t pos = func_end + 1;
    const size_t digits = pos;
    while (pos < line.size() && is_digit(line[pos]))
        pos++;
    // Rejects "run()", "run(0)" and "run(042)". pos is at most the line's length, so compare()
    // cannot throw.
    if (pos == digits || line[digits] == '0' || line.compare(pos, 4, ") > ") != 0)
        return malformed;
    return {line[1] - '0', line.substr(file_start, file_end - file_start),
            line.substr(func_start, func_end - func_start), line.substr(pos + 4)};
}

std::ostream &operator<<(std::ostream &os, const LogLine &l)
{
    return os << "{<" << l.marker << "> " << l.file << ": " << l.func << " > " << l.message << "}";
}

std::vector<LogLine> parse_log(const std::string &log)
{
    std::vector<LogLine> lines;
    std::istringstream in(log);
    std::string line;
    // An empty line in the log also yields a malformed entry.
    while (std::getline(in, line))
        lines.push_back(parse_log_line(line));
    return lines;
}

std::vector<std::string> messages_of(const std::string &log, const std::string &func)
{
    std::vector<std::string> out;
    for (const auto &l : parse_log(log))
        if (l.well_formed() && l.func == func)
            out.push_back(l.message);
    return out;
}

} // namespace kovald_test
