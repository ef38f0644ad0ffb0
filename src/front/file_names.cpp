#include "front/file_names.h"

#include <utility>

#include "front/platform.h"
#include "rewrite/ascii.h"

namespace voke {

std::string upcase_first_four(std::string_view arg) {
  std::string out(arg);
  for (std::size_t i = 0; i < out.size() && i < 4; ++i) {
    out[i] = static_cast<char>(kToUpper[static_cast<unsigned char>(out[i])]);
  }
  return out;
}

std::pair<std::string_view, std::string_view> split_path(std::string_view path) {
  const std::size_t slash = path.find_last_of(kPathSeparators);
  if (slash == std::string_view::npos) return {std::string_view{}, path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

std::string normalise_extension(std::string_view name, std::string_view ext) {
  const auto [dir, base] = split_path(name);
  const std::size_t dot = base.rfind('.');
  std::string out(name);
  if (dot == std::string_view::npos || dot == 0) {
    out += '.';
  } else {
    out.resize(dir.size() + dot + 1);
  }
  out += ext;
  return out;
}

InputNames input_names(std::string_view arg) {
  // A name typed with PRG in any case is used as typed: it names the file
  // the user means, which must win over one that differs only in case.
  const std::string_view base = split_path(arg).second;
  const std::size_t dot = base.rfind('.');
  const bool prg = dot != std::string_view::npos && dot != 0 &&
                   equal_ignoring_case(base.substr(dot + 1), "PRG");
  return {normalise_extension(upcase_first_four(arg), "PRG"),
          prg ? std::string(arg) : normalise_extension(arg, "PRG")};
}

std::string trailing_dots_trimmed(std::string_view arg) {
  if (!arg.ends_with('.')) return {};
  const std::size_t last = arg.find_last_not_of('.');
  // "." and ".." name directories, and "sub/.." too.
  if (last == std::string_view::npos || arg[last] == '/') return {};
  return std::string(arg.substr(0, last + 1));
}

std::string upcase_all(std::string_view name) {
  std::string out(name);
  for (char& c : out) c = static_cast<char>(kToUpper[static_cast<unsigned char>(c)]);
  return out;
}

std::string backup_name_for(std::string_view found) {
  const auto [dir, base] = split_path(found);
  const std::size_t dot = base.rfind('.');
  bool lower = dot != std::string_view::npos && dot != 0 && dot + 1 < base.size();
  if (lower) {
    for (char c : base.substr(dot + 1)) lower = lower && c >= 'a' && c <= 'z';
  }
  return normalise_extension(found, lower ? "bak" : "BAK");
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (kToUpper[static_cast<unsigned char>(a[i])] != kToUpper[static_cast<unsigned char>(b[i])]) {
      return false;
    }
  }
  return true;
}

}  // namespace voke
