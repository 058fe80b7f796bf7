#include "format.h"

#include <algorithm>
#include <cstdio>

namespace kovaldctl
{

std::string size_text(uint64_t kib, bool bytes)
{
    if (bytes)
        return std::to_string(kib * 1024);
    if (kib < 1024)
        return std::to_string(kib) + " KiB";
    static const char *const units[] = {"MiB", "GiB", "TiB"};
    double value = static_cast<double>(kib) / 1024;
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

std::string Table::render() const
{
    std::vector<size_t> width;
    for (const auto &row : rows_) {
        width.resize(std::max(width.size(), row.size()));
        for (size_t i = 0; i < row.size(); i++)
            width[i] = std::max(width[i], row[i].size());
    }
    std::string out;
    for (const auto &row : rows_) {
        std::string line;
        for (size_t i = 0; i < row.size(); i++) {
            const std::string pad(width[i] - row[i].size(), ' ');
            if (i == 0)
                line += row[i] + (row.size() > 1 ? pad : "");
            else
                line += "  " + pad + row[i];
        }
        out += line + "\n";
    }
    return out;
}

} // namespace kovaldctl
