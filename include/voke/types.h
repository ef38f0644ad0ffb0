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

/// How a run reads program text: as the classic program does, or knowing
/// enough of the language to change nothing but the case of code words.
enum class Reading : char { classic, safe };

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

/// The word being gathered. It grows to any length and may hold NUL bytes,
/// so a word always reaches the output whole.
struct WordBuffer {
  std::string text;
};

}  // namespace voke
