// A property of the safe reading over generated programs: the strings,
// comments, TEXT lines and preprocessor lines of the output equal the
// input's byte for byte, and code equals it but for the case of letters (and
// a tab in code may become a space). What is what is judged by a small reader
// of its own, written from the rules and not from the scanner.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "rewrite/safe_scanner.h"
#include "voke/rewrite.h"
#include "safe_parallel_check.h"

namespace voke::test {
namespace {

// ------------------------------------------------------------ the reader

enum class Kind : char { code = 'c', kept = 'k' };

bool ident(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

std::string upper(std::string_view s) {
  std::string u(s);
  for (char& c : u) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return u;
}

std::string first_word(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  std::size_t e = i;
  while (e < line.size() && ident(line[e])) ++e;
  return upper(line.substr(i, e - i));
}

bool is_endtext(const std::string& w) {
  return w.size() >= 4 && std::string_view("ENDTEXT").substr(0, w.size()) == w;
}

// The kind of every byte of a text of CR LF lines.
std::vector<Kind> read_kinds(std::string_view text) {
  std::vector<Kind> kinds(text.size(), Kind::code);
  bool in_block = false, in_text = false, pp_goes_on = false, stmt_goes_on = false;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find("\r\n", at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    auto keep = [&](std::size_t from, std::size_t to) {
      for (std::size_t k = from; k < to; ++k) kinds[at + k] = Kind::kept;
    };
    const std::size_t lead = line.find_first_not_of(" \t");
    const bool hash = lead != std::string_view::npos && line[lead] == '#';
    std::size_t i = 0;
    bool stmt_start = !stmt_goes_on;
    bool goes_on = false;
    if (in_text) {
      if (is_endtext(first_word(line))) {
        in_text = false;
      } else {
        keep(0, line.size());
        i = line.size();
      }
    } else if (!in_block && (pp_goes_on || hash)) {
      keep(0, line.size());
      const std::size_t last = line.find_last_not_of(" \t");
      pp_goes_on = last != std::string_view::npos && line[last] == ';';
      i = line.size();
      stmt_start = false;
    }
    char last_sig = 0;  // the last code character that is not a blank
    bool text_starts = false;
    if (i == 0 && !in_block && stmt_start) {
      const std::string w = first_word(line);
      const std::size_t after = (lead == std::string_view::npos ? 0 : lead) + w.size();
      if (w == "TEXT" && line.find_first_not_of(" \t", after) == std::string_view::npos) {
        text_starts = true;
      }
    }
    while (i < line.size()) {
      const char c = line[i];
      if (in_block) {
        const std::size_t close = line.find("*/", i);
        const std::size_t stop = close == std::string_view::npos ? line.size() : close + 2;
        keep(i, stop);
        if (close != std::string_view::npos) in_block = false;
        i = stop;
        continue;
      }
      if (c == ' ' || c == '\t') {
        ++i;
        continue;
      }
      const std::string_view rest = line.substr(i);
      const bool starts = stmt_start && last_sig == 0;
      if ((starts && c == '*') || (starts && first_word(rest) == "NOTE") || rest.starts_with("&&") ||
          rest.starts_with("//")) {
        keep(i, line.size());
        break;
      }
      if (rest.starts_with("/*")) {
        in_block = true;
        keep(i, i + 2);
        i += 2;
        continue;
      }
      char close = 0;
      if (c == '"' || c == '\'') close = c;
      if (c == '[' && !ident(last_sig) && last_sig != ')' && last_sig != ']') close = ']';
      if (close != 0) {
        const std::size_t stop = line.find(close, i + 1);
        const std::size_t to = stop == std::string_view::npos ? line.size() : stop + 1;
        keep(i, to);
        i = to;
        last_sig = close;
        continue;
      }
      last_sig = c;
      ++i;
    }
    if (!in_text && !pp_goes_on && !hash) goes_on = last_sig == ';';
    stmt_goes_on = goes_on;
    if (text_starts && !goes_on) in_text = true;
    at = end == text.size() ? end : end + 2;
  }
  return kinds;
}

// ------------------------------------------------------------ programs

struct Gen {
  std::mt19937 rng;
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
  template <std::size_t N>
  std::string_view any(const std::string_view (&from)[N]) {
    return from[static_cast<std::size_t>(pick(static_cast<int>(N)))];
  }
  std::string recase(std::string_view w) {
    std::string s(w);
    const int how = pick(3);
    for (char& c : s) {
      const bool up = how == 0 || (how == 2 && pick(2) == 0);
      if (c >= 'a' && c <= 'z' && up) c = static_cast<char>(c - 32);
      if (c >= 'A' && c <= 'Z' && !up) c = static_cast<char>(c + 32);
    }
    return s;
  }
  // Free text without `avoid` in it.
  std::string free_text(std::string_view avoid, int most = 12) {
    static constexpr std::string_view kBits[] = {"Use", "don't", "a", "\t", " ", "\"", "'", "*",
                                                 "&", "/", "[", "]", ";", "#", "It's", "STORE",
                                                 "do", "x", "(", ")", "TEXT", "ENDTEXT"};
    std::string s;
    for (int n = pick(most); n > 0; --n) {
      const std::string_view bit = any(kBits);
      if (bit.find_first_of(avoid) == std::string_view::npos) s += bit;
    }
    return s;
  }
  std::string string_literal() {
    switch (pick(3)) {
      case 0:
        return "\"" + free_text("\"") + "\"";
      case 1:
        return "'" + free_text("'") + "'";
      default:
        return "[" + free_text("]") + "]";
    }
  }
  std::string code_statement(bool tail = true) {
    static constexpr std::string_view kWords[] = {
        "store", "use", "do", "while", "if", "endif", "x", "nCount", "Trim(x)", "a[i]",
        "SubStr(c,1,2)", ".and.", ".not.", "replace", "with", "to", "?", "@", "1,2", "say",
        "Upper(b)", "aList[Do]", "cVal", "append", "from", "set", "index"};
    std::string s;
    if (pick(3) == 0) s += pick(2) ? "\t" : "  ";
    const int words = 1 + pick(6);
    for (int w = 0; w < words; ++w) {
      if (w > 0) s += pick(4) == 0 ? "\t" : " ";
      switch (pick(6)) {
        case 0:
          // A value: a string after an operator.
          s += pick(2) ? "= " : "+ ";
          s += string_literal();
          break;
        case 1:
          s += "x*2";
          break;
        default:
          s += recase(any(kWords));
      }
    }
    switch (tail ? pick(6) : 5) {
      case 0:
        s += " && " + free_text("");
        break;
      case 1:
        s += " // " + free_text("");
        break;
      case 2:
        s += " /* " + free_text("*") + " */ " + recase("use");
        break;
      default:
        break;
    }
    return s;
  }
  std::vector<std::string> program(int lines) {
    std::vector<std::string> out;
    while (static_cast<int>(out.size()) < lines) {
      switch (pick(9)) {
        case 0:
          out.push_back(std::string(pick(2) ? "*" : "  * ") + free_text(""));
          break;
        case 1:
          out.push_back(recase("note") + " " + free_text(""));
          break;
        case 2:
          out.push_back("#define " + recase("Name") + " " + free_text("\\;*"));
          break;
        case 3: {
          out.push_back("#command " + free_text(";*") + " ;");
          out.push_back("\t; " + free_text(";*") + " ;");
          out.push_back("   " + free_text(";*"));
          break;
        }
        case 4: {
          out.push_back(recase("text"));
          for (int n = pick(4); n > 0; --n) out.push_back("x" + free_text(""));
          out.push_back(pick(2) ? recase("endtext") : recase("endt"));
          break;
        }
        case 5: {
          out.push_back(code_statement(false) + " /* " + free_text("*"));
          out.push_back(free_text("*"));
          out.push_back(free_text("*") + " */ " + code_statement());
          break;
        }
        case 6:
          out.push_back(code_statement() + " ;");
          out.push_back("   " + code_statement());
          break;
        default:
          out.push_back(code_statement());
      }
    }
    return out;
  }
};

bool same_but_case(char in, char out) {
  if (in == out) return true;
  if (in == '\t' && out == ' ') return true;
  const bool letter = (in >= 'A' && in <= 'Z') || (in >= 'a' && in <= 'z');
  return letter && upper(std::string_view(&in, 1)) == upper(std::string_view(&out, 1));
}

TEST(SafeProperty, KeptTextStaysAndCodeChangesOnlyCase) {
  Gen gen{std::mt19937(20261222)};
  std::size_t kept_bytes = 0, changed_code_bytes = 0;
  for (int file = 0; file < 400; ++file) {
    std::string text;
    for (const std::string& line : gen.program(40)) text += line + "\r\n";
    const std::vector<Kind> kinds = read_kinds(text);
    const RunSettings settings{file % 2 ? CaseChoice::upper : CaseChoice::lower,
                               file % 3 ? CaseChoice::upper : CaseChoice::lower};
    const std::string out = safe_rewrite_bytes(text, settings).output;
    ASSERT_EQ(out.size(), text.size() + 1) << text;
    ASSERT_EQ(out.back(), '\x1A');
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (kinds[i] == Kind::kept) {
        ++kept_bytes;
        ASSERT_EQ(out[i], text[i]) << "kept byte " << i << " changed in:\n"
                                   << text.substr(text.rfind('\n', i) + 1, 120);
      } else {
        changed_code_bytes += out[i] != text[i] ? 1 : 0;
        ASSERT_TRUE(same_but_case(text[i], out[i]))
            << "code byte " << i << " changed in:\n" << text.substr(text.rfind('\n', i) + 1, 120);
      }
    }
    // How the text is cut into blocks changes nothing.
    const std::size_t block = 1 + static_cast<std::size_t>(gen.pick(300));
    ASSERT_EQ(safe_rewrite_bytes(text, settings, {}, block).output, out) << "block " << block;
    SafeOptions bytewise;
    bytewise.runs = false;
    ASSERT_EQ(safe_rewrite_bytes(text, settings, bytewise).output, out) << "one byte at a time";
    // The line path reads as the per-byte reading, counts and console too.
    SafeOptions reference;
    reference.lines = false;
    const RewriteResult want = safe_rewrite_bytes(text, settings, reference, block);
    const RewriteResult got = safe_rewrite_bytes(text, settings, {}, block);
    ASSERT_EQ(want.output, out);
    ASSERT_EQ(got.console, want.console);
    ASSERT_EQ(got.counters.comment_lines, want.counters.comment_lines);
    ASSERT_EQ(got.counters.words_analysed, want.counters.words_analysed);
    ASSERT_EQ(got.counters.commands_converted, want.counters.commands_converted);
    // On several threads, with chunk edges inside every kind of kept text.
    ParallelLayout layout;
    layout.workers = file % 3 == 0 ? 1 : file % 3 == 1 ? 2 : 7;
    layout.chunk_size = 1 + static_cast<std::size_t>(gen.pick(120));
    const check::SafeRun one = check::safe_run(text, settings, {}, {}, nullptr, block);
    const check::SafeRun many = check::safe_run(text, settings, {}, {}, &layout, block);
    ASSERT_EQ(check::safe_runs_differ(many, one), "")
        << "chunk size " << layout.chunk_size << ", workers " << layout.workers;
    ASSERT_EQ(many.result.output, out);
  }
  // The property is not empty on either side.
  EXPECT_GT(kept_bytes, 100000u);
  EXPECT_GT(changed_code_bytes, 10000u);
}

}  // namespace
}  // namespace voke::test
