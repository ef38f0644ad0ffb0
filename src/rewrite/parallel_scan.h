// The pure part of scanning one file on several threads. A line end resets
// everything but the quote mode, so text cut just after line ends falls into
// chunks whose whole rewrite depends only on the mode they start in. A first,
// cheap pass gives each chunk its end mode for every start mode and its line
// count; chaining those from the start of the file gives every chunk its true
// start mode and first line, and a second pass rewrites each chunk exactly.
// The threads, the reading and the ordered writing live in the front end.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rewrite/rewrite.h"
#include "voke/rewrite.h"
#include "voke/sink.h"
#include "voke/types.h"

namespace voke {

/// The modes a line can start in: a comment and an '&' end with the line
/// before, quoted text does not.
enum class LineMode : std::uint8_t { plain = 0, double_quoted = 1, single_quoted = 2 };

inline constexpr unsigned kLineModes = 3;

/// What the first pass learns of a chunk.
struct ChunkModes {
  /// The mode after the chunk, for each mode it may start in.
  LineMode end[kLineModes] = {LineMode::plain, LineMode::double_quoted, LineMode::single_quoted};
  /// Its line ends.
  std::uint64_t lines = 0;
};

/// The first pass: only the bytes that can change the mode are looked at.
/// `data` is raw file text that starts at the start of a line; it holds no
/// Ctrl-Z, and nothing around it is read.
ChunkModes chunk_modes(const unsigned char* data, std::size_t size);

/// Where a chunk of `data` ends: just past its last LF, or 0 with none.
std::size_t chunk_cut(const unsigned char* data, std::size_t size);

/// The scanner's flags at the start of a line in `mode`.
ScanState line_start_state(LineMode mode);

/// The mode the flags are in at the start of a line (after a line end).
LineMode line_mode_of(const ScanState& state);

/// What the second pass gives besides the text.
struct ChunkScan {
  RunCounters counts;
  LineMode end = LineMode::plain;
};

/// The second pass: rewrites a chunk that starts at the start of a line in
/// `start` and ends just past an LF, into `output`, with no console text,
/// by the version `scanner` of the scanner. The bytes are read as
/// `fast_scan_raw` reads them: data[-1] must not be a CR, and kScanPadding
/// bytes past the end must be readable.
ChunkScan scan_chunk(const RunSettings& settings, const ScanImplementation& scanner,
                     LineMode start, const unsigned char* data, std::size_t size,
                     ByteSink& output);

}  // namespace voke
