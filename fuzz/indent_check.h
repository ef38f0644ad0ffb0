// The properties of re-indentation, for the fuzz target and the tests: held
// against the run without --indent, a line may change only in the
// whitespace it starts with, and in its letters only to those of the file
// as stored (the lines of TEXT blocks).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace voke::fuzz {

/// The text cut after each LF; the last piece may have none.
inline std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    const std::size_t n = lf == std::string_view::npos ? text.size() : lf + 1;
    lines.push_back(text.substr(0, n));
    text.remove_prefix(n);
  }
  return lines;
}

inline std::string_view without_leading_blanks(std::string_view line) {
  const std::size_t i = line.find_first_not_of(" \t");
  return i == std::string_view::npos ? std::string_view() : line.substr(i);
}

/// What is wrong with `indented` as the re-indentation of `plain`, the text
/// the run without --indent makes of `stored`; empty when nothing is.
inline std::string indent_property_problem(std::string_view stored, std::string_view plain,
                                           std::string_view indented) {
  const std::vector<std::string_view> s = lines_of(stored);
  const std::vector<std::string_view> p = lines_of(plain);
  std::vector<std::string_view> o = lines_of(indented);
  // A last line of blanks with no line end becomes empty, as blank lines do.
  if (p.size() == o.size() + 1 && without_leading_blanks(p.back()).empty()) o.emplace_back();
  if (p.size() != o.size()) return "the number of lines differs";
  for (std::size_t i = 0; i < p.size(); ++i) {
    const std::string where = "line " + std::to_string(i + 1) + ": ";
    const std::string_view a = without_leading_blanks(p[i]);
    const std::string_view b = without_leading_blanks(o[i]);
    if (a.size() != b.size()) return where + "more than leading whitespace changed";
    const std::size_t lead = o[i].size() - b.size();
    for (std::size_t k = 0; k < a.size(); ++k) {
      if (a[k] == b[k]) continue;
      // Only a letter of a line kept as it stands, taken from the stored line.
      const std::size_t col = lead + k;
      if (i >= s.size() || col >= s[i].size() || s[i][col] != b[k] ||
          (a[k] | 0x20) != (b[k] | 0x20) || (a[k] | 0x20) < 'a' || (a[k] | 0x20) > 'z') {
        return where + "a byte other than leading whitespace changed";
      }
    }
  }
  return {};
}

}  // namespace voke::fuzz
