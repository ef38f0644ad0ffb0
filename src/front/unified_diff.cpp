#include "front/unified_diff.h"

#include <algorithm>
#include <string>
#include <vector>

namespace voke {
namespace {

constexpr std::size_t kContext = 3;

// Each line keeps its LF; only the last one may lack it.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t lf = text.find('\n', start);
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

void put(ByteSink& out, std::string_view text) { sink_write(out, text.data(), text.size()); }

void put_line(ByteSink& out, char mark, std::string_view line) {
  sink_put(out, static_cast<unsigned char>(mark));
  put(out, line);
  if (!line.ends_with('\n')) put(out, "\n\\ No newline at end of file\n");
}

// A hunk's range of one file as diff writes it: an empty range names the
// line before it, and a count of one is left out.
void put_range(ByteSink& out, std::size_t start, std::size_t count) {
  if (count == 0) {
    put(out, std::to_string(start) + ",0");
  } else if (count == 1) {
    put(out, std::to_string(start + 1));
  } else {
    put(out, std::to_string(start + 1) + "," + std::to_string(count));
  }
}

}  // namespace

std::string diff_label(std::string_view prefix, std::string_view name) {
  std::string label(prefix);
  label += name;
  // As GNU diff does: a name with a blank, a quote, a backslash or a
  // control character goes in double quotes with C escapes, which patch and
  // git read back; any other name as it is.
  bool plain = true;
  for (const char c : label) {
    const auto b = static_cast<unsigned char>(c);
    plain = plain && b > ' ' && b != 0x7F && c != '"' && c != '\\';
  }
  if (plain) return label;
  std::string quoted = "\"";
  for (const char c : label) {
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
      case '\\':
        quoted += '\\';
        quoted += c;
        break;
      case '\a':
        quoted += "\\a";
        break;
      case '\b':
        quoted += "\\b";
        break;
      case '\t':
        quoted += "\\t";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\v':
        quoted += "\\v";
        break;
      case '\f':
        quoted += "\\f";
        break;
      case '\r':
        quoted += "\\r";
        break;
      default:
        if (b < ' ' || b == 0x7F) {
          const char octal[] = {'\\', static_cast<char>('0' + (b >> 6)),
                                static_cast<char>('0' + ((b >> 3) & 7)),
                                static_cast<char>('0' + (b & 7)), '\0'};
          quoted += octal;
        } else {
          quoted += c;
        }
    }
  }
  quoted += '"';
  return quoted;
}

bool write_unified_diff(ByteSink& out, std::string_view name, std::string_view old_text,
                        std::string_view new_text) {
  if (old_text == new_text) return false;
  // The rewrite keeps every line end before the input's first Ctrl-Z and adds
  // none, so line i of the old text became line i of the new one. Only the
  // end differs in count: the Ctrl-Z line, and whatever followed a Ctrl-Z in
  // the old text, which the rewrite drops.
  const std::vector<std::string_view> old_lines = split_lines(old_text);
  const std::vector<std::string_view> new_lines = split_lines(new_text);
  const std::size_t n = old_lines.size();
  const std::size_t m = new_lines.size();
  const std::size_t total = std::max(n, m);
  auto changed = [&](std::size_t i) { return i >= n || i >= m || old_lines[i] != new_lines[i]; };

  put(out, "--- " + diff_label("a/", name) + "\n");
  put(out, "+++ " + diff_label("b/", name) + "\n");
  std::size_t i = 0;
  for (;;) {
    while (i < total && !changed(i)) ++i;
    if (i == total) break;
    // Changes with at most twice the context between them share a hunk.
    const std::size_t begin = i >= kContext ? i - kContext : 0;
    std::size_t last = i;
    for (std::size_t j = i + 1; j < total && j - last <= 2 * kContext + 1; ++j) {
      if (changed(j)) last = j;
    }
    const std::size_t end = std::min(total, last + 1 + kContext);

    put(out, "@@ -");
    put_range(out, std::min(begin, n), std::min(end, n) - std::min(begin, n));
    put(out, " +");
    put_range(out, std::min(begin, m), std::min(end, m) - std::min(begin, m));
    put(out, " @@\n");
    for (std::size_t p = begin; p < end;) {
      if (!changed(p)) {
        put_line(out, ' ', old_lines[p++]);
        continue;
      }
      std::size_t q = p;
      while (q < end && changed(q)) ++q;
      for (std::size_t k = p; k < std::min(q, n); ++k) put_line(out, '-', old_lines[k]);
      for (std::size_t k = p; k < std::min(q, m); ++k) put_line(out, '+', new_lines[k]);
      p = q;
    }
    i = end;
  }
  return true;
}

}  // namespace voke
