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

namespace {

// The length of the well-formed UTF-8 sequence at `at`, or 0.
std::size_t utf8_length(std::string_view text, std::size_t at) {
  const auto b = static_cast<unsigned char>(text[at]);
  std::size_t n = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) low = 0xA0;   // no overlong forms
    if (b == 0xED) high = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  if (text.size() - at < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[at + i]);
    if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xBF)) return 0;
  }
  return n;
}

void put_escape(std::string& out, unsigned char b) {
  constexpr std::string_view kNamed = "abtnvfr";
  if (b >= '\a' && b <= '\r') {
    out += '\\';
    out += kNamed[b - '\a'];
    return;
  }
  out += '\\';
  out += static_cast<char>('0' + (b >> 6));
  out += static_cast<char>('0' + ((b >> 3) & 7));
  out += static_cast<char>('0' + (b & 7));
}

}  // namespace

std::string terminal_safe(std::string_view text, bool keep_line_ends) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b >= 0x20 && b < 0x7F) || (b == '\n' && keep_line_ends)) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    if (b < 0x80) {
      put_escape(out, b);
      ++i;
      continue;
    }
    const std::size_t n = utf8_length(text, i);
    if (n == 0) {
      // A byte of another code page: 0x80-0x9F are C1 controls to a
      // terminal that reads single bytes, the rest are letters there.
      if (b < 0xA0) {
        put_escape(out, b);
      } else {
        out += static_cast<char>(b);
      }
      ++i;
      continue;
    }
    if (n == 2 && b == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      put_escape(out, b);  // U+0080-U+009F, the C1 controls in UTF-8
      put_escape(out, static_cast<unsigned char>(text[i + 1]));
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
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
