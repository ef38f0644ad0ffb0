// What a run is set to and what it counts.
#pragma once

#include <cstdint>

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

}  // namespace voke
