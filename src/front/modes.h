// The modern command line: check, diff, filter and many files in one run,
// chosen when the first argument begins with "--".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "voke/sink.h"
#include "voke/types.h"

namespace voke {

/// Parses the long options in `args` (the program's name first) and runs the
/// chosen mode; gives the exit status.
int run_modes(const std::vector<std::string>& args);

/// The failure message of an input that cannot be found or opened.
inline constexpr std::string_view kInputNotFound = "not found or not readable";

/// Writes one failure line, "voke: NAME: WHAT" and LF, to `errors`.
void say_failure(ByteSink& errors, std::string_view name, std::string_view what);

/// The one-line summary of a file rewritten in place, LF included.
std::string summary_line(std::string_view name, const RunCounters& counters);

}  // namespace voke
