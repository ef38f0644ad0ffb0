// The long-option modes over many files: the names and directories of the
// command line turned into a list of files, each file checked, diffed or
// rewritten in place by one of several threads, and the results printed in
// the order of the list whatever the number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "front/platform.h"
#include "rewrite/indent.h"
#include "voke/sink.h"
#include "voke/types.h"

namespace voke {

class Interrupts;
struct ReadingChoice;

/// What to do with every file.
struct BatchOptions {
  enum class Action { in_place, check, diff } action = Action::in_place;
  RunSettings settings;
  bool only_case = false;  ///< change nothing but the letter case
  IndentStyle indent;      ///< re-indentation by blocks, when its width is set
  const ReadingChoice* reading = nullptr;  ///< --safe and its headers; null: classic
  bool no_backup = false;  ///< in place: no NAME.BAK, the new text flushed to disk
  bool verbose = false;    ///< in place: the classic counter and report
  bool quiet = false;      ///< no totals line
  unsigned jobs = 1;       ///< files at once
  bool streams = false;    ///< a FIFO or a device named is taken (the filter reads it)
  bool out_terminal = false;  ///< names on standard output shown as a terminal may show them
  FileHandle out_fd = kNoFile;  ///< where results go: never written into as an input
  FileHandle err_fd = kNoFile;  ///< where failures go: likewise
  /// Ends the run at a signal, removing the temporary files registered.
  Interrupts* interrupts = nullptr;
  std::string stdin_name = "<stdin>";  ///< the name "-" goes by
};

/// The regular files standard output and error go to, looked at once for
/// the whole batch, so that no input is one of them.
struct OutputFiles {
  FileStatus out = {};
  FileStatus err = {};
  bool out_is_file = false;
  bool err_is_file = false;
};

/// One file of the list, or a failure found while making the list.
struct BatchItem {
  std::string name;     ///< as shown: as typed, or as found in a directory
  std::string path;     ///< what is opened (a link named on the command line resolved)
  std::string backup;   ///< in place with a backup: its path
  std::string failure;  ///< when set, the item is only this failure
  std::string note;     ///< when set, the item is only this line (a file named twice)
  bool walked = false;  ///< found in a directory, not named
  /// Walked: the length of the directory named at the start of `path`;
  /// each directory after it is opened from its parent, never through a link.
  std::size_t root = 0;
  bool is_stdin = false;  ///< "-": standard input (check and diff)
  std::pair<std::uint64_t, std::uint64_t> identity{};  ///< the file's device and inode, once known
};

/// Makes the list from the FILEs and directories named, in their order.
std::vector<BatchItem> plan_batch(const std::vector<std::string>& args,
                                  const BatchOptions& options);

/// Runs the list, printing results to `out` and failures and the totals to
/// `err`; gives the exit status (in place: 0 or 1; check and diff: 0 when
/// nothing would change, 1 when something would, 2 after a failure).
int run_batch(const std::vector<BatchItem>& items, const BatchOptions& options, ByteSink& out,
              ByteSink& err);

/// Opens `path` for reading through its directory, filling `st`; a FIFO
/// waits for its writer only when `streams` is set. kNoFile with the
/// failure in last_error().
FileHandle open_named(const std::string& path, FileStatus& st, bool streams);

/// Rewrites the file or stream on `fd` to `out` (--stdout). False when it
/// could not be read; `reason` then says why.
bool filter_fd(FileHandle fd, const RunSettings& settings, bool only_case, const IndentStyle& indent,
               const ReadingChoice& reading, std::string_view name, ByteSink& out,
               ByteSink& messages, std::string& reason);

}  // namespace voke
