#include <charconv>
#include <cstring>

#include "voke/rewrite.h"

namespace voke {
namespace {

constexpr unsigned char kCtrlZ = 0x1A;
constexpr unsigned char kBackspace = 0x08;

// Writes `c` after the pending word, or alone when no word is pending.
void complete_word(Rewrite& rw, int c) {
  if (rw.state.word_pending) {
    classify_word(rw, c);
  } else {
    put_output(rw, c);
  }
}

void end_of_line(Rewrite& rw) {
  ++rw.counters.lines;
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, rw.counters.lines);
  const std::size_t count = static_cast<std::size_t>(end - digits);
  sink_write(*rw.console, digits, count);
  if (rw.state.in_comment) ++rw.counters.comment_lines;
  // Backspaces put the cursor back on the first digit, so the next count
  // overwrites this one; counts only grow, so no stale digit is left.
  for (std::size_t i = 0; i < count; ++i) sink_put(*rw.console, kBackspace);
  sink_message_done(*rw.console);
  complete_word(rw, '\n');
  rw.state.in_comment = 0;
  rw.state.ampersand_seen = 0;
  rw.state.word_pending = 0;
}

void scan_char(Rewrite& rw, int c) {
  ScanState& s = rw.state;
  if (c == '\n') {
    end_of_line(rw);
    return;
  }
  if (c == '\t') c = ' ';
  if (s.in_comment || (s.in_double_quotes && c != '"') || (s.in_single_quotes && c != '\'')) {
    put_output(rw, c);
    return;
  }
  switch (c) {
    case '*':
      complete_word(rw, c);
      s.in_comment = 1;
      return;
    case ' ':
      complete_word(rw, c);
      return;
    case '&':
      complete_word(rw, c);
      if (s.ampersand_seen) {
        s.in_comment = 1;
      } else {
        s.ampersand_seen = 1;
      }
      return;
    case '"':
      // A quote that closes quoted text never finds a word pending.
      complete_word(rw, c);
      s.in_double_quotes ^= 1;
      return;
    case '\'':
      complete_word(rw, c);
      s.in_single_quotes ^= 1;
      return;
    default:
      rw.word.text.push_back(static_cast<char>(c));
      s.word_pending = 1;
      return;
  }
}

}  // namespace

void scan_begin(Rewrite& rw) {
  rw.word.text.clear();
  static constexpr char kHeading[] = "\r\n\r\nChecking line: ";
  sink_write(*rw.console, kHeading, sizeof kHeading - 1);
  sink_message_done(*rw.console);
}

void scan_block(Rewrite& rw, const unsigned char* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) scan_char(rw, data[i]);
}

void scan_end(Rewrite& rw) { complete_word(rw, kCtrlZ); }

}  // namespace voke
