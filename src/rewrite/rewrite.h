// The source rewriter's insides: splits program text into comments, quoted
// text and words, and gives each word its letter case. It runs on bytes in
// memory; the caller supplies the input blocks and the sinks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "voke/line_counter.h"
#include "voke/rewrite.h"
#include "voke/sink.h"
#include "voke/types.h"

namespace voke {

/// The scanner's flags, each holding 0 or 1. At most one of the three mode
/// flags is set; `word_pending` is set only in plain text.
struct ScanState {
  int in_comment = 0;
  int in_double_quotes = 0;
  int in_single_quotes = 0;
  int ampersand_seen = 0;
  int word_pending = 0;
};

/// How many bytes of a word are held in memory before its start is written
/// out or spilled.
inline constexpr std::size_t kWordHold = std::size_t{1} << 20;

/// The word being gathered. It may hold NUL bytes, and a word of any length
/// reaches the output whole. A word longer than what is held goes out in
/// pieces: its case follows from its first four bytes and from the '(' in
/// it, so once those are known the bytes in front of its last '(' can go;
/// what can't be known yet goes to the `WordSpill`.
struct WordBuffer {
  /// The word's bytes that are held; once it has `started`, only those after
  /// what was written out and spilled.
  std::string text;
  /// The start of the word has been written out or spilled.
  bool started = false;
  /// Known once started: the word's first four bytes match a key.
  bool matched = false;
  /// A '(' after the word's first byte was among the bytes written out.
  bool paren_written = false;
  /// How many of the word's bytes were written out, and how many wait in the
  /// spill in front of `text`.
  std::uint64_t written = 0;
  std::uint64_t spilled = 0;
};

/// Everything one rewrite works on. A scan may start anywhere in a text:
/// from any state, with the line count of the lines before it.
struct Rewrite {
  RunSettings settings;
  RunCounters counters;
  ScanState state;
  WordBuffer word;
  /// The rewritten text. `put_output` turns each LF into CR LF on the way in.
  ByteSink* output = nullptr;
  /// The progress heading and the running line counter; none shows nothing.
  LineCounter* counter = nullptr;
  /// The version of the fast scanner that runs.
  const ScanImplementation* scanner = &best_scan_implementation();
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

/// Converts a word in place by the keyword table and the settings, as
/// `classify_word` does, without writing or counting it; true when it is a
/// command word.
bool convert_word(unsigned char* word, std::size_t size, const RunSettings& settings);

/// As `convert_word`, for a word already known to be a command word or not.
void convert_word_as(unsigned char* word, std::size_t size, const RunSettings& settings,
                     bool command);

/// True when the word's first four characters (fewer if it is shorter),
/// with a-z read as A-Z, are a command key or the beginning of one.
bool keyword_match(const unsigned char* word, std::size_t size);

/// Bytes in memory read as a file, at most `block_size` bytes a read.
struct MemoryInput {
  std::string_view rest;
  std::size_t block_size;
};

/// A `ReadFn` over the `MemoryInput` passed as `context`.
long read_memory(void* context, unsigned char* buffer, std::size_t capacity);

/// Runs a whole scan over the blocks that `next` gives (see `scan_source`).
ScanResult scan_blocks(Rewrite& rw, BlockFn next, void* context);

/// Runs a whole scan: the heading, every block that `read` gives, read in
/// text mode, and the closing Ctrl-Z, reading blocks of up to `capacity`
/// bytes into `buffer`. The caller drains the sinks afterwards.
ScanResult scan_source(Rewrite& rw, ReadFn read, void* context, unsigned char* buffer,
                       std::size_t capacity);

/// The caller's buffer, filled by `read` a block at a time.
struct BufferBlocks {
  ReadFn read;
  void* context;
  unsigned char* area;
  std::size_t block;
};

/// A `BlockFn` over the `BufferBlocks` passed as `context`.
RawBlock next_buffer_block(void* context);

/// A Rewrite as the setup asks for.
Rewrite rewrite_for(const RewriteSetup& setup);

/// Adds the counts of one rewrite to a run's.
void add_counts(RunCounters& to, const RunCounters& from);

/// Runs `scan` on a Rewrite with the given settings and version of the
/// scanner (none: the best), whose output and console are collected in
/// memory; drains both, and returns what they received with the counts.
using InMemoryScan = void (*)(Rewrite& rw, void* context);
RewriteResult rewrite_in_memory(RunSettings settings, InMemoryScan scan, void* context,
                                const ScanImplementation* scanner = nullptr);

}  // namespace voke
