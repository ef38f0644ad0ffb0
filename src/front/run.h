// The run sequence: from the command line to the swapped-in file.
#pragma once

#include <string>

#include "voke/sink.h"
#include "voke/types.h"

namespace voke {

struct ReadingChoice;

/// Runs the program on its command line; gives the exit status.
int run_main(int argc, char** argv);

/// Prints the help screen to `console`.
void show_help(ByteSink& console);

/// How `rewrite_in_place` talks to the user.
struct InPlaceOptions {
  /// One summary line on the console instead of the running counter and the
  /// statistics report.
  bool summary = false;
  /// When set, each failure goes here as one line naming the file, instead of
  /// the classic message on the console.
  ByteSink* errors = nullptr;
  /// How the file is read; the classic reading when null.
  const ReadingChoice* reading = nullptr;
};

/// Finds the input named by `built` (as the argument builds it) or `typed`
/// (as typed), without regard to case; empty when none opens for reading.
std::string find_input(const std::string& built, const std::string& typed);

/// Rewrites one input in place: `built` is the name built from the argument
/// (first four characters upper-cased, extension PRG), `typed` the argument
/// with only the extension rule applied. Reports every failure on `console`
/// and gives 0 when none happened, 1 otherwise.
int rewrite_in_place(const std::string& built, const std::string& typed,
                     const RunSettings& settings, ByteSink& console,
                     const InPlaceOptions& options = {});

}  // namespace voke
