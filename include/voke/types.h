// The state that one rewrite carries: the chosen cases, the counts, the
// scanner's flags and the word being gathered.
#pragma once

#include <cstdint>
#include <string>

namespace voke {

/// The letter case chosen for one class of words, as its switch letter.
enum class CaseChoice : char { upper = 'U', lower = 'L' };

/// The two cases of a run; fixed before the scan starts and never changed.
struct RunSettings {
  CaseChoice commands_case = CaseChoice::lower;
  CaseChoice functions_case = CaseChoice::upper;
};

/// The four counts of a run. Exact 64-bit integers, so no count ever stops
/// or wraps, whatever the size of the input.
struct RunCounters {
  std::uint64_t lines = 0;
  std::uint64_t comment_lines = 0;
  std::uint64_t words_analysed = 0;
  std::uint64_t commands_converted = 0;
};

/// The scanner's flags, each holding 0 or 1. At most one of the three mode
/// flags is set; `word_pending` is set only in plain text.
struct ScanState {
  int in_comment = 0;
  int in_double_quotes = 0;
  int in_single_quotes = 0;
  int ampersand_seen = 0;
  int word_pending = 0;
};

/// The word being gathered. It may hold NUL bytes, and a word of any length
/// reaches the output whole. A word longer than what is held goes out in
/// pieces: its case follows from its first four bytes and from the '(' in
/// it, so once those are known the bytes in front of its last '(' can go;
/// what can't be known yet goes to the `WordSpill`.
struct WordBuffer {
  /// The word's bytes that are held; once it has `started`, only those after
  /// what was written out and spilled.
  std::string text;
  /// The start of the word has been written out or spilled.
  bool started = false;
  /// Known once started: the word's first four bytes match a key.
  bool matched = false;
  /// A '(' after the word's first byte was among the bytes written out.
  bool paren_written = false;
  /// How many of the word's bytes were written out, and how many wait in the
  /// spill in front of `text`.
  std::uint64_t written = 0;
  std::uint64_t spilled = 0;
};

}  // namespace voke
