// Lenient INI reading on top of inih: one bad line costs that line alone,
// never the file. inih splits and trims the key=value lines; this side feeds
// it one line at a time, so it knows the line number of every entry and can
// tell which lines inih passed over without a word.
#include "config-reader.h"

#include "internal.h"

#include <ini.h>

#include <cstring>

namespace kovald_common
{

namespace
{

// Longer lines are skipped whole rather than cut.
constexpr int max_line = 4096;

struct reading {
    const char *origin;
    const char *pos, *end;
    int line = 0;
    bool in_group = false;
    std::string group;
    // The current line, trimmed, as the key=value handler must judge it.
    std::string text;
    bool key_line = false;
    bool handled = false;
    bool lone_cr_seen = false;
    config_groups *out;
};

void skip_line(const reading &r, const char *why)
{
    _W("%s:%d: %s; line skipped", r.origin, r.line, why);
}

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string trim(const char *begin, const char *end)
{
    while (begin < end && is_space(*begin))
        begin++;
    while (end > begin && is_space(end[-1]))
        end--;
    return std::string(begin, static_cast<size_t>(end - begin));
}

// inih's reader: hands over the next line, after judging the one before.
char *next_line(char *buf, int size, void *stream)
{
    auto &r = *static_cast<reading *>(stream);
    if (r.key_line && !r.handled)
        skip_line(r, "not a group, a comment or key=value");
    r.key_line = false;
    r.handled = false;
    if (r.pos >= r.end)
        return nullptr;

    const char *begin = r.pos;
    const char *stop = begin;
    while (stop < r.end && *stop != '\n' && *stop != '\r')
        stop++;
    // LF, CR LF and a lone CR each end a line.
    r.pos = stop;
    bool lone_cr = false;
    if (r.pos < r.end && *r.pos == '\r') {
        r.pos++;
        lone_cr = r.pos == r.end || *r.pos != '\n';
    }
    if (r.pos < r.end && *r.pos == '\n')
        r.pos++;
    r.line++;
    buf[0] = '\0';
    if (lone_cr && !r.lone_cr_seen) {
        // A file written with CR alone would otherwise be one line, read as
        // its first group line and nothing else. Said once: every line of
        // such a file ends so.
        r.lone_cr_seen = true;
        _W("%s:%d: line ended by a CR alone, read as a line end", r.origin, r.line);
    }

    if (r.line == 1 && stop - begin >= 3 && memcmp(begin, "\xEF\xBB\xBF", 3) == 0) {
        _W("%s:1: UTF-8 byte-order mark ignored", r.origin);
        begin += 3;
    }
    if (memchr(begin, '\0', size_t(stop - begin))) {
        skip_line(r, "NUL byte in the line");
        return buf;
    }
    if (stop - begin > size - 2 || stop - begin > max_line) {
        skip_line(r, "line too long");
        return buf;
    }

    r.text = trim(begin, stop);
    if (r.text.empty() || r.text[0] == '#' || r.text[0] == ';')
        return buf;
    if (r.text[0] == '[') {
        const size_t close = r.text.find(']');
        if (close == std::string::npos) {
            skip_line(r, "group without ']'");
            return buf;
        }
        if (!trim(r.text.data() + close + 1, r.text.data() + r.text.size()).empty())
            _W("%s:%d: text after ']' ignored", r.origin, r.line);
        const std::string name = r.text.substr(1, close - 1);
        r.group = trim(name.data(), name.data() + name.size());
        if (r.group != name)
            _W("%s:%d: blanks around the group name dropped", r.origin, r.line);
        r.in_group = true;
        (*r.out)[r.group];
        return buf;
    }
    r.key_line = true;
    memcpy(buf, r.text.data(), r.text.size());
    buf[r.text.size()] = '\0';
    return buf;
}

int on_entry(void *user, const char *, const char *name, const char *value)
{
    auto &r = *static_cast<reading *>(user);
    r.handled = true;
    if (!r.in_group) {
        skip_line(r, "key before the first group");
        return 1;
    }
    // inih also splits at ':'; here only '=' does, as in every file we ship.
    const size_t eq = r.text.find('=');
    const size_t colon = r.text.find(':');
    std::string key = name, text = value;
    if (colon < eq) {
        if (eq == std::string::npos) {
            skip_line(r, "not a group, a comment or key=value");
            return 1;
        }
        key = trim(r.text.data(), r.text.data() + eq);
        text = trim(r.text.data() + eq + 1, r.text.data() + r.text.size());
    }
    if (key.empty()) {
        skip_line(r, "key=value without a key");
        return 1;
    }
    (*r.out)[r.group].emplace_back(std::move(key), std::move(text));
    return 1;
}

} // namespace

config_groups config_read(const char *origin, const char *text, size_t size)
{
    // This copy of inih is linked into this library alone: its settings
    // are ours. Lines are judged here, so inih gets them one by one, whole,
    // with no continuation lines and no inline comments (a value's text is
    // handed over raw).
    ini_allow_multiline = false;
    ini_allow_bom = false;
    ini_allow_inline_comments = false;
    ini_allow_no_value = false;
    ini_stop_on_first_error = false;
    ini_use_stack = false;
    ini_allow_realloc = false;
    ini_initial_alloc = max_line + 2;
    ini_max_line = max_line + 2;

    config_groups groups;
    reading r;
    r.origin = origin;
    r.pos = text;
    r.end = text + size;
    r.out = &groups;
    if (ini_parse_stream(next_line, &r, on_entry, &r) < 0)
        _E("%s: no memory to read it", origin);
    return groups;
}

} // namespace kovald_common
