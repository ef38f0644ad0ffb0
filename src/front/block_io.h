// Reading and writing files in large blocks, the reading and writing
// threads, and the console on standard output; over the platform layer.
#pragma once

#include <cstddef>

#include "front/platform.h"
#include "voke/rewrite.h"
#include "voke/sink.h"

namespace voke {

/// The size of one read or write of a file: one system call per block.
inline constexpr std::size_t kBlockSize = std::size_t{64} * 1024;

/// The buffer `scan_source` needs to read blocks of kBlockSize with the room
/// the scanner wants around them.
inline constexpr std::size_t kScanBufferSize = 2 * kBlockSize + 1;

/// Reads up to `capacity` bytes from the file whose FileHandle is passed as
/// `context`: the count, 0 at the end of the file, or -1 on an error.
long read_file_block(void* context, unsigned char* buffer, std::size_t capacity);

/// Flushes a block to the file whose FileHandle is passed as `context`.
bool flush_to_file(void* context, const unsigned char* data, std::size_t size);

/// Writes what a sink is drained of to a file on a thread of its own, in
/// order, so that copying the text into the file overlaps the scan. A few
/// buffers go round: each drain hands the full one over and gives the sink
/// an empty one. Once a write has failed nothing more is written, and every
/// drain after it fails.
struct BackgroundWriter;

/// Makes `sink` write to `file` through the background writer, which takes
/// one file at a time. Nothing runs in the background until the first drain.
void start_background_writer(ByteSink& sink, FileHandle file);

/// Drains `sink` and waits until everything has reached the file; false
/// when a write failed (then `sink.failed` is set too).
bool finish_background_writer(ByteSink& sink);

/// Reads a file ahead on a thread of its own, so that copying the text out
/// of the file overlaps the scan. It takes one file at a time.
struct BackgroundReader;

/// Starts reading `file` in the background, in blocks of 256 KiB, up to the
/// first block with a Ctrl-Z; `next_block_ahead` then lends the blocks to
/// the scan in order, and the end or a failure where it came.
void start_background_reader(FileHandle file);

/// A `BlockFn` over the background reader (its context is unused).
RawBlock next_block_ahead(void* context);

/// Stops reading ahead and waits for the reading thread to end.
void finish_background_reader();

/// The console: standard output, drained after every message when it is a
/// terminal and in large blocks otherwise. Write errors are ignored.
ByteSink& console_sink();

}  // namespace voke
