// The run sequence: from the command line to the swapped-in file.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "front/platform.h"
#include "rewrite/indent.h"
#include "voke/sink.h"
#include "voke/types.h"

namespace voke {

struct ReadingChoice;

/// Runs the program on its command line; gives the exit status.
int run_main(int argc, char** argv);

/// Prints the help screen to `console`.
void show_help(ByteSink& console);

/// What one run of voke keeps across the files it is given: the directories
/// it has searched, each read once, and the files it has dealt with.
struct Session {
  /// For each directory searched: its names, upper-cased, to the names that
  /// are spelt so, in sorted order.
  std::unordered_map<std::string, std::unordered_map<std::string, std::vector<std::string>>>
      directories;
  /// The files dealt with (device and inode) and the name each was found by.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> done;
};

/// How `rewrite_in_place` talks to the user.
struct InPlaceOptions {
  /// One summary line on the console instead of the running counter and the
  /// statistics report.
  bool summary = false;
  /// The classic run: its own messages go to the console, as they always
  /// have; every other failure goes to `errors` as one line naming the file.
  bool classic = true;
  /// Where the lines naming a failure go (standard error).
  ByteSink* errors = nullptr;
  /// Refuse an input on another file system than the temporary file before
  /// anything is renamed, rather than leave its new text in the temporary
  /// file for the next file's run to empty.
  bool same_file_system = false;
  /// Where the temporary file is registered, to be removed when a signal
  /// ends the process before the swap; none when null.
  Interrupts* interrupts = nullptr;
  /// The argument without the trailing dots a DOS user may type
  /// ("main.prg."), looked for when the argument itself is not found.
  std::string trimmed;
  /// Name the file on the console, on a line of its own, before its report.
  bool name_first = false;
  /// Re-indents the text by blocks when its width is set; the lines that
  /// don't balance are named on `errors`.
  IndentStyle indent;
  /// How the file is read; the classic reading when null.
  const ReadingChoice* reading = nullptr;
};

/// How the search for an input ended: the name found, or empty with the
/// reason nothing was.
struct FoundInput {
  std::string name;
  SystemError error = 0;
  /// The name the reason came from, when it is not the file's absence.
  std::string seen;
};

/// Finds the input named by `typed` (as typed) or `built` (as the argument
/// builds it), those two first, then without regard to case in the
/// directory as typed, which is read once per session; when none is found
/// and `trimmed` is given, the same for the argument `trimmed`. A directory
/// is no input.
FoundInput find_input(const std::string& built, const std::string& typed, Session& session,
                      const std::string& trimmed = {});

/// Why the input `name` was not found or could not be opened: the system's
/// reason for `error`, and for a name with a backslash (a DOS habit) the
/// way to name folders here.
std::string not_found_reason(const std::string& name, SystemError error);

/// Rewrites one input in place: `built` is the name built from the argument
/// (first four characters upper-cased, extension PRG), `typed` the argument
/// with only the extension rule applied. Reports every failure and gives 0
/// when none happened, 1 otherwise.
int rewrite_in_place(const std::string& built, const std::string& typed,
                     const RunSettings& settings, ByteSink& console, Session& session,
                     const InPlaceOptions& options);

}  // namespace voke
