/*
 * Reads two optional directory overrides from a key=value file, all or nothing. loadConfig opens
 * the path, checks the open file, and passes its text from readAll to parseConfig. An ENOENT from
 * open means absent; any other failure, down to one malformed line, means unusable with no
 * overrides.
 */
#include "config-file.h"

#include <base/unique-fd.h>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace qnplatform
{

namespace
{

// Far beyond any real file; a larger one is not this file.
constexpr size_t config_max_size = 64 * 1024;

// Returns a view into the caller's text, empty if there are only blanks. Dropping '\r' lets CRLF
// files parse.
std::string_view trim(std::string_view s)
{
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

// Short reads are continued. A file that shrank gives a shorter text; bytes beyond size are not
// read.
std::optional<std::string> readAll(int fd, size_t size)
{
    std::string text(size, '\0');
    size_t done = 0;
    while (done < size) {
        const ssize_t n = read(fd, text.data() + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    text.resize(done);
    return text;
}

} // namespace

std::optional<Overrides> parseConfig(std::string_view text)
{
    if (text.find('\0') != std::string_view::npos)
        return std::nullopt;
    Overrides out;
    while (!text.empty()) {
        const auto eol = text.find('\n');
        const std::string_view line = trim(text.substr(0, eol));
        // The last line may lack '\n'; npos + 1 would wrap to 0 and parse the same text forever.
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
        if (line.empty() || line.front() == '#')
            continue;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos)
            return std::nullopt;
        const std::string_view key = trim(line.substr(0, eq));
        const std::string_view value = trim(line.substr(eq + 1));
        if (key.empty() || value.empty())
            return std::nullopt;
        // Unknown keys are ignored, and a repeated key takes its last value.
        if (key == "user_app_dir")
            out.user_app_dir = std::string(value);
        else if (key == "user_content_dir")
            out.user_content_dir = std::string(value);
    }
    return out;
}

bool configTrusted(const struct stat &st)
{
    return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

Config loadConfig(const char *path)
{
    // O_NONBLOCK keeps a FIFO without a writer from blocking the open; the check below then
    // refuses it.
    const base::unique_fd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0)
        return {errno == ENOENT ? ConfigStatus::absent : ConfigStatus::unusable, {}};

    struct stat st {
    };
    // Checks the descriptor, not the path, so the file examined is the file read. The size limit
    // comes before readAll allocates.
    if (fstat(fd.get(), &st) != 0 || !configTrusted(st) ||
        static_cast<unsigned long long>(st.st_size) > config_max_size)
        return {ConfigStatus::unusable, {}};

    const auto text = readAll(fd.get(), static_cast<size_t>(st.st_size));
    if (!text)
        return {ConfigStatus::unusable, {}};
    auto overrides = parseConfig(*text);
    if (!overrides)
        return {ConfigStatus::unusable, {}};
    return {ConfigStatus::loaded, std::move(*overrides)};
}

} // namespace qnplatform
