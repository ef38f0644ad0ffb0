// The modern command line: check, diff, filter and many files in one run,
// chosen when any argument begins with "--".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "front/platform.h"
#include "rewrite/indent.h"
#include "voke/sink.h"
#include "voke/types.h"

namespace voke {

/// Parses the long options in `args` (the program's name first) and runs the
/// chosen mode; gives the exit status.
int run_modes(const std::vector<std::string>& args);

/// What the long options ask for.
enum class Mode { in_place, check, diff, to_stdout };

struct Request {
  Mode mode = Mode::in_place;
  RunSettings settings;
  /// Re-indentation by blocks, when its width is set.
  IndentStyle indent;
  bool verbose = false;
  bool version = false;
  bool help = false;
  bool quiet = false;
  bool no_backup = false;
  bool only_case = false;
  unsigned jobs = 0;  ///< 0: as many as the processors the process may use
  /// The name standard input ("-") goes by in the output.
  std::string stdin_name = "<stdin>";
  /// --safe, and the --include directories in their order.
  Reading reading = Reading::classic;
  std::vector<std::string> include_dirs;
  std::vector<std::string> files;
};

/// Runs a parsed request with its results going to `out_fd` and its
/// failures to `err_fd`; gives the exit status. Everything it works on belongs to the
/// call, so calls on several threads share nothing.
int run_request(const Request& request, FileHandle out_fd, FileHandle err_fd);

/// Writes one failure line, "voke: NAME: WHAT" and LF, to `errors`.
void say_failure(ByteSink& errors, std::string_view name, std::string_view what);

/// The one-line summary of a file rewritten in place, LF included.
std::string summary_line(std::string_view name, const RunCounters& counters);

}  // namespace voke
