// The source rewriter: splits program text into comments, quoted text and
// words, and gives each word its letter case. It runs on bytes in memory; the
// caller supplies the input blocks and the two sinks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "voke/sink.h"
#include "voke/types.h"

namespace voke {

/// The next line count as the console will show it: its digits followed by
/// as many backspaces, raised in place as the counts go by instead of being
/// formatted anew.
struct ProgressText {
  char text[48] = {};
  std::size_t digits = 0;   // 0 until the first line end
  std::uint64_t value = 0;  // the count that `text` holds
};

/// How many bytes of a word are held in memory before its start is written
/// out or spilled.
inline constexpr std::size_t kWordHold = std::size_t{1} << 20;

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

/// Everything one rewrite works on.
struct Rewrite {
  RunSettings settings;
  RunCounters counters;
  ScanState state;
  WordBuffer word;
  /// The rewritten text. `put_output` turns each LF into CR LF on the way in.
  ByteSink* output = nullptr;
  /// The progress heading and the running line counter.
  ByteSink* console = nullptr;
  /// The fast scanner's copy of the line count's console text.
  ProgressText progress;
  /// The fast scanner's note that the current line holds a '*' or '&', so
  /// its line end may close a comment or forget an '&'.
  bool line_marked = false;
  /// How many bytes of a word are held before its start goes out, and where
  /// the rest of a long word waits while its case can't be known; without
  /// a spill it waits in `spilled_in_memory`.
  std::size_t word_hold = kWordHold;
  WordSpill* spill = nullptr;
  std::string spilled_in_memory;
};

/// Appends one byte of rewritten text; an LF is stored as CR LF.
inline void put_output(Rewrite& rw, int byte) {
  if (byte == '\n') sink_put(*rw.output, '\r');
  sink_put(*rw.output, static_cast<unsigned char>(byte));
}

/// Empties the word buffer and writes the progress heading.
void scan_begin(Rewrite& rw);

/// Scans a block of input as delivered in text mode (CR LF already read as
/// LF, nothing from the first Ctrl-Z on). Blocks may split the text anywhere.
void scan_block(Rewrite& rw, const unsigned char* data, std::size_t size);

/// Finishes at the end of input: completes a pending word with the closing
/// Ctrl-Z, or writes the Ctrl-Z alone.
void scan_end(Rewrite& rw);

/// Converts the pending word by the keyword table and the settings, writes
/// it and then `ending`, counts it, and empties the word buffer.
void classify_word(Rewrite& rw, int ending);

/// True when the word's first four characters (fewer if it is shorter),
/// with a-z read as A-Z, are a command key or the beginning of one.
bool keyword_match(const unsigned char* word, std::size_t size);

/// Reads up to `capacity` raw bytes; returns the count, 0 at the end of the
/// file, or -1 when the read failed.
using ReadFn = long (*)(void* context, unsigned char* buffer, std::size_t capacity);

/// Bytes in memory read as a file, at most `block_size` bytes a read.
struct MemoryInput {
  std::string_view rest;
  std::size_t block_size;
};

/// A `ReadFn` over the `MemoryInput` passed as `context`.
long read_memory(void* context, unsigned char* buffer, std::size_t capacity);

/// How a scan ended.
enum class ScanResult { ok, read_failed, write_failed };

/// How many bytes a padded `RawBlock` may have written after it.
inline constexpr std::size_t kRawBlockRoom = 130;

/// A block of raw file bytes lent to the scan. The scan may write to it, to
/// the 2 bytes before it, and to the byte after it, or to kRawBlockRoom
/// bytes after it when `padded` (the scanner then reads it in place).
/// `size` is -1 for a failed read and 0 at the end of the file; `ctrl_z` is
/// the block's first Ctrl-Z, or null.
struct RawBlock {
  unsigned char* data = nullptr;
  long size = 0;
  const unsigned char* ctrl_z = nullptr;
  bool padded = false;
};

/// Gives the next block of a file; the block it gave before is then no
/// longer used.
using BlockFn = RawBlock (*)(void* context);

/// Runs a whole scan over the blocks that `next` gives (see `scan_source`).
ScanResult scan_blocks(Rewrite& rw, BlockFn next, void* context);

/// Runs a whole scan: the heading, every block that `read` gives, read in
/// text mode, and the closing Ctrl-Z. `buffer` (at least 3 bytes) holds a
/// raw block of (capacity - 1) / 2 bytes and the room the scanner needs
/// around it. The caller drains the sinks afterwards.
ScanResult scan_source(Rewrite& rw, ReadFn read, void* context, unsigned char* buffer,
                       std::size_t capacity);

/// The result of rewriting bytes in memory.
struct RewriteResult {
  std::string output;
  std::string console;
  RunCounters counters;
};

/// Runs `scan` on a Rewrite with the given settings whose output and console
/// are collected in memory, drains both, and returns what they received
/// with the counts.
using InMemoryScan = void (*)(Rewrite& rw, void* context);
RewriteResult rewrite_in_memory(RunSettings settings, InMemoryScan scan, void* context);

/// Rewrites raw file bytes in memory, reading them in blocks of `block_size`.
RewriteResult rewrite_bytes(std::string_view raw, RunSettings settings,
                            std::size_t block_size = 65536);

}  // namespace voke
