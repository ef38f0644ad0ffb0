// The reading a run has chosen, carried beside its RunSettings, and the one
// place that runs it over a file's blocks.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "front/headers.h"
#include "front/parallel_run.h"
#include "front/platform.h"
#include "voke/rewrite.h"
#include "voke/types.h"

namespace voke {

/// How the files of a run are read.
struct ReadingChoice {
  Reading reading = Reading::classic;
  /// Only letter case changes (line ends, tabs, Ctrl-Z kept as stored).
  bool only_case = false;
  /// The run's headers, for Reading::safe.
  HeaderSearch* headers = nullptr;
  /// For Reading::classic: counts the files that hold text the safe reading
  /// would keep; null to count nothing.
  std::atomic<unsigned long>* kept_text_files = nullptr;
};

/// Rewrites one file from the raw blocks `next` gives, by the chosen
/// reading, as `rewrite_blocks` does. `file` names it in messages, which go
/// to `errors` (may be null).
ScanResult read_file_blocks(const RewriteSetup& setup, const ReadingChoice& choice,
                            const std::string& file, ByteSink* errors, BlockFn next,
                            void* context, RunCounters& counters);

/// As `read_file_blocks`, reading through `read` into `buffer`, as
/// `rewrite_stream` does.
ScanResult read_file_source(const RewriteSetup& setup, const ReadingChoice& choice,
                            const std::string& file, ByteSink* errors, ReadFn read,
                            void* context, unsigned char* buffer, std::size_t capacity,
                            RunCounters& counters);

/// As `read_file_source`, on the threads that `layout` gives (see
/// `rewrite_parallel` and `safe_rewrite_parallel`).
ScanResult read_file_parallel(const RewriteSetup& setup, const ReadingChoice& choice,
                              const std::string& file, ByteSink* errors, ReadFn read,
                              void* context, const ParallelLayout& layout,
                              RunCounters& counters);

/// How a diff ended: the texts the same or not, a failure (`why` says
/// which), or stopped by its output.
enum class DiffEnd { same, differ, failed, stopped };

/// Writes to `out` the unified diff of the regular file `fd` (read from its
/// start by offset), named `name`, against its rewrite by the classic
/// reading, as `write_unified_diff` would, made a chunk at a time on the
/// threads a file of its size gets (one at least).
DiffEnd diff_file_parallel(const RunSettings& settings, const ReadingChoice& choice,
                           FileHandle fd, std::string_view name, ByteSink& out,
                           std::string& why);

/// The line a run ends with when `files` of its files held text that the
/// safe reading keeps, LF included; empty for none.
std::string kept_text_notice(unsigned long files);

}  // namespace voke
