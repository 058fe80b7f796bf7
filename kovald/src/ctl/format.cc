/*
 * Turns figures and names into text for people and scripts. Table::render passes each cell through
 * display_text, then measures the escaped result with display_width, so that padding fits what the
 * terminal shows. json_string has its own escaping and is not meant for tables.
 */
#include "format.h"

#include <glib.h>

#include <algorithm>
#include <cstdio>

namespace kovaldctl
{

std::string size_text(uint64_t kib, bool bytes)
{
    if (bytes)
        return std::to_string(kib * 1024);
    // 1023 stays "1023 KiB"; 1536 goes on to become "1.5 MiB".
    if (kib < 1024)
        return std::to_string(kib) + " KiB";
    static const char *const units[] = {"MiB", "GiB", "TiB"};
    double value = static_cast<double>(kib) / 1024;
    // An index into units. The loop stops at the last one, so larger values stay in TiB.
    size_t unit = 0;
    // Rounded to one decimal, 1023.96 MiB would print as "1024.0 MiB".
    while (value >= 1023.95 && unit + 1 < std::size(units)) {
        value /= 1024;
        unit++;
    }
    char buf[32];
    snprintf(buf, sizeof(buf), "%.1f %s", value, units[unit]);
    return buf;
}

std::string percent_text(double percent)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%.1f%%", percent);
    return buf;
}

std::string seconds_text(int64_t ticks, long ticks_per_second)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%.2f",
             static_cast<double>(ticks) / static_cast<double>(ticks_per_second));
    return buf;
}

std::string json_string(const std::string &text)
{
    std::string out = "\"";
    // Unsigned, because bytes from 0x80 up would be negative in a signed char and pass for control
    // characters below.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            snprintf(buf, sizeof(buf), "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

namespace
{

// Decides by Unicode category: U+202E, a direction override, is a format character and gets
// escaped. Combining marks are not listed, and display_width counts them instead.
bool shown_escaped(gunichar c)
{
    switch (g_unichar_type(c)) {
    case G_UNICODE_CONTROL:
    case G_UNICODE_FORMAT:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
    case G_UNICODE_PRIVATE_USE:
    case G_UNICODE_SURROGATE:
    case G_UNICODE_UNASSIGNED:
        return true;
    default:
        return false;
    }
}

} // namespace

std::string display_text(const std::string &text)
{
    std::string out;
    const char *p = text.data();
    const char *const end = p + text.size();
    char buf[16];
    // Bounded by the length and not by a NUL, so text after an embedded NUL is shown too.
    while (p < end) {
        const gunichar c = g_utf8_get_char_validated(p, end - p);
        // Not UTF-8, cut short, or a NUL byte.
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
            snprintf(buf, sizeof(buf), "\\x%02x", static_cast<unsigned char>(*p));
            out += buf;
            // Skips one byte only, so decoding resumes at the next: "a", 0xff, "b" gives "a\xffb".
            p++;
            continue;
        }
        const char *next = g_utf8_next_char(p);
        // Doubled so that a name holding the four characters \x1b cannot be mistaken for an
        // escaped ESC byte.
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7f) {
            snprintf(buf, sizeof(buf), "\\x%02x", c);
            out += buf;
        } else if (c >= 0x80 && shown_escaped(c)) {
            snprintf(buf, sizeof(buf), c > 0xffff ? "\\U%08x" : "\\u%04x", c);
            out += buf;
        } else {
            out.append(p, static_cast<size_t>(next - p));
        }
        p = next;
    }
    return out;
}

// Needs valid UTF-8, as display_text returns, because g_utf8_get_char does not check its input.
size_t display_width(const std::string &shown)
{
    size_t width = 0;
    for (const char *p = shown.c_str(); *p; p = g_utf8_next_char(p)) {
        const gunichar c = g_utf8_get_char(p);
        width += g_unichar_iszerowidth(c) ? 0 : g_unichar_iswide(c) ? 2 : 1;
    }
    return width;
}

std::string Table::render() const
{
    std::vector<std::vector<std::pair<std::string, size_t>>> cells;
    std::vector<size_t> width;
    for (const auto &row : rows_) {
        // Rows may differ in length; the list of widths only grows.
        width.resize(std::max(width.size(), row.size()));
        auto &shown = cells.emplace_back();
        for (size_t i = 0; i < row.size(); i++) {
            std::string text = display_text(row[i]);
            const size_t w = display_width(text);
            width[i] = std::max(width[i], w);
            shown.emplace_back(std::move(text), w);
        }
    }
    std::string out;
    for (const auto &row : cells) {
        std::string line;
        for (size_t i = 0; i < row.size(); i++) {
            // Cannot go below zero, since width[i] is the largest width in the column: 5 against a
            // cell of 3 gives 2 blanks.
            const std::string pad(width[i] - row[i].second, ' ');
            if (i == 0)
                line += row[i].first + (row.size() > 1 ? pad : "");
            else
                line += "  " + pad + row[i].first;
        }
        out += line + "\n";
    }
    return out;
}

} // namespace kovaldctl
