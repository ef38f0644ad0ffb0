// The source rewriter as the front end and the tests see it: one call
// rewrites one text, from the progress heading to the closing Ctrl-Z. It
// runs on bytes in memory; the caller supplies the input and the sinks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "voke/sink.h"
#include "voke/types.h"

namespace voke {

class LineCounter;

/// One version of the scanner, built for one instruction set. Every version
/// gives the very same bytes; they differ only in speed.
struct ScanImplementation;

/// The fastest version this processor runs.
const ScanImplementation& best_scan_implementation();

/// The name of a version, such as "avx2" or "portable".
const char* scan_implementation_name(const ScanImplementation& scanner);

/// Where the part of a long word whose case can't be known yet is kept, in
/// order: a file, so that memory stays bounded whatever the word's length.
struct WordSpill {
  /// Appends bytes; false when they could not be kept.
  bool (*append)(void* context, const unsigned char* data, std::size_t size) = nullptr;
  /// Reads up to `size` bytes from `offset`; the count, or 0 on a failure.
  std::size_t (*read)(void* context, std::uint64_t offset, unsigned char* buffer,
                      std::size_t size) = nullptr;
  /// Forgets everything kept.
  void (*clear)(void* context) = nullptr;
  void* context = nullptr;
};

/// What one rewrite is given.
struct RewriteSetup {
  RunSettings settings;
  /// The rewritten text, each line end as CR LF.
  ByteSink* output = nullptr;
  /// The progress heading and the running line counter; none makes no
  /// console text at all.
  LineCounter* counter = nullptr;
  /// The version of the scanner to run; none runs the best one.
  const ScanImplementation* scanner = nullptr;
  /// Where a word too long to hold waits while its case can't be known;
  /// none keeps it in memory.
  WordSpill* spill = nullptr;
};

/// How a rewrite ended.
enum class ScanResult { ok, read_failed, write_failed };

/// Reads up to `capacity` raw bytes; returns the count, 0 at the end of the
/// file, or -1 when the read failed.
using ReadFn = long (*)(void* context, unsigned char* buffer, std::size_t capacity);

/// A block of raw file bytes lent to the rewrite, which only reads it.
/// `size` is -1 for a failed read and 0 at the end of the file; `ctrl_z` is
/// the block's first Ctrl-Z, or null.
struct RawBlock {
  const unsigned char* data = nullptr;
  long size = 0;
  const unsigned char* ctrl_z = nullptr;
};

/// Gives the next block of a file; the block it gave before is then no
/// longer used.
using BlockFn = RawBlock (*)(void* context);

/// Rewrites the file whose blocks `next` gives, read in text mode: the
/// heading, the text, the closing Ctrl-Z. Adds the run's counts to
/// `counters`. The caller drains the sinks afterwards.
ScanResult rewrite_blocks(const RewriteSetup& setup, BlockFn next, void* context,
                          RunCounters& counters);

/// As `rewrite_blocks`, for a file that `read` reads into `buffer`, in
/// blocks of up to `capacity` bytes.
ScanResult rewrite_stream(const RewriteSetup& setup, ReadFn read, void* context,
                          unsigned char* buffer, std::size_t capacity, RunCounters& counters);

/// The result of rewriting bytes in memory.
struct RewriteResult {
  std::string output;
  std::string console;
  RunCounters counters;
};

/// Rewrites raw file bytes in memory, reading them in blocks of `block_size`,
/// with the given version of the scanner (none: the best one).
RewriteResult rewrite_bytes(std::string_view raw, RunSettings settings,
                            std::size_t block_size = 65536,
                            const ScanImplementation* scanner = nullptr);

}  // namespace voke
