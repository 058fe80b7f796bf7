// Text output of kovaldctl: sizes, shares, aligned tables and JSON strings.
#ifndef KOVALDCTL_FORMAT_H
#define KOVALDCTL_FORMAT_H

#include <cstdint>
#include <string>
#include <vector>

namespace kovaldctl
{

// A size given in KiB: "512 KiB", "1.5 MiB", "2.0 GiB" (powers of 1024,
// one decimal from MiB on); with bytes, the plain number of bytes.
std::string size_text(uint64_t kib, bool bytes);
// A share of one core in percent with one decimal: "12.5%".
std::string percent_text(double percent);
// CPU time given in clock ticks, as seconds with two decimals: "1.25".
std::string seconds_text(int64_t ticks, long ticks_per_second);
// A JSON string literal: quoted, with quotes, backslashes and control
// characters escaped.
std::string json_string(const std::string &text);

// Text safe to show on a terminal: valid UTF-8 is kept, except that a
// backslash becomes "\\", control characters below 0x80 and bytes that are
// not UTF-8 become "\xHH", and other characters a terminal acts on or
// shows at no known width (controls, format characters such as direction
// overrides, line and paragraph separators, private-use and unassigned
// ones) become "\uHHHH" or "\UHHHHHHHH". Independent of the locale.
std::string display_text(const std::string &text);
// Columns a terminal gives display_text's result: 2 for a wide character,
// 0 for a combining or zero-width one, 1 for the others.
size_t display_width(const std::string &shown);

// Columns of text, the first left-aligned, the others right-aligned, two
// spaces apart, sized by display width; each cell is shown as
// display_text gives it.
class Table
{
  public:
    explicit Table(std::vector<std::string> header) { rows_.push_back(std::move(header)); }
    void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
    std::string render() const;

  private:
    std::vector<std::vector<std::string>> rows_;
};

} // namespace kovaldctl

#endif
