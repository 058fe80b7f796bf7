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

// Columns of text, the first left-aligned, the others right-aligned, two
// spaces apart.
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
