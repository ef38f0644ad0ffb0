// One file scanned on several threads, with exactly the bytes and counts of
// the scan on one: the text is cut just after line ends into chunks, each
// chunk's start mode follows from a cheap first pass over the chunks before
// it, the chunks are rewritten side by side and go out in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "voke/rewrite.h"

namespace voke {

/// One chunk as a stage after the scan sees it: its raw bytes (whole
/// lines), the reading's mode it starts in (a `LineMode`), and its
/// rewritten text, `spill` then `out` (with at least 64 bytes after
/// `out_size` that may be read).
struct ChunkView {
  unsigned slot;
  unsigned start_mode;
  const unsigned char* raw;
  std::size_t raw_size;
  const unsigned char* spill;
  std::size_t spill_size;
  const unsigned char* out;
  std::size_t out_size;
  /// What the fast scan noted of the lines of `out` (a stage that asks for
  /// it), or null.
  const LineFacts* facts;
};

/// Work added to each chunk (re-indentation): `prepare` on its worker beside
/// the scan, `write` in order instead of writing its text as it stands;
/// `stored` is shown, ahead of their text, the raw bytes scanned outside
/// the chunks (a line longer than a chunk, the last line, or the whole file
/// when no thread can be started). `slots` chunks of at most `chunk_size`
/// raw bytes may be in flight, each with its own slot number.
struct ChunkStage {
  void* context = nullptr;
  void (*begin)(void* context, unsigned slots, std::size_t chunk_size) = nullptr;
  void (*prepare)(void* context, const ChunkView& chunk) = nullptr;
  void (*write)(void* context, const ChunkView& chunk) = nullptr;
  void (*stored)(void* context, const unsigned char* raw, std::size_t size) = nullptr;
  /// When set: after `prepare`, in order, each chunk after `order` of the
  /// one before, unless a chunk before it whose `order` gave false is not
  /// yet written (its `write` then does it all). True lets `lay_out` run
  /// on the chunk's worker beside the writing of the chunks before it,
  /// ahead of its own `write`.
  bool (*order)(void* context, const ChunkView& chunk) = nullptr;
  void (*lay_out)(void* context, const ChunkView& chunk) = nullptr;
  /// The scan notes what it knows of each chunk's lines for `prepare`.
  bool noted = false;
};

/// How a scan on several threads is laid out.
struct ParallelLayout {
  /// The threads that scan chunks and write them out in order; the calling
  /// thread reads.
  unsigned workers = 2;
  /// The most raw bytes read for one chunk; the chunk ends at the last line
  /// end among them and the rest starts the next one. A line longer than
  /// this is scanned on one thread while the others wait.
  std::size_t chunk_size = std::size_t{256} * 1024;
  /// How many chunks may be read, scanned or waiting to be written at once;
  /// 0 for workers + 4. This bounds the memory.
  unsigned in_flight = 0;
  /// What is done to each chunk beyond the scan; none writes it as it is.
  const ChunkStage* stage = nullptr;
};

/// Files smaller than this gain nothing from more threads.
inline constexpr std::size_t kParallelMinSize = std::size_t{1} << 20;

/// The layout for a file of `size` bytes on `processors` processors; no
/// workers when one thread is best.
ParallelLayout parallel_layout_for(std::size_t size, unsigned processors);

class DiffJoin;

/// What a scan on several threads does with each chunk besides rewriting it.
struct ChunkTasks {
  /// Looks for text the safe reading keeps (`probe_kept_text`), a chunk of
  /// whole lines at a time; `kept_text` then says whether there was any.
  bool probe = false;
  bool kept_text = false;
  /// When set, no text is written: each chunk's old and new lines go into
  /// this diff instead, in order. What is left after the last of them, the
  /// old bytes before the first Ctrl-Z and the new ones with the closing
  /// Ctrl-Z, is left in `old_rest` and `new_rest` for the caller, and
  /// `text_size` is the count of bytes before that Ctrl-Z.
  DiffJoin* diff = nullptr;
  std::string old_rest;
  std::string new_rest;
  std::uint64_t text_size = 0;
};

/// As `rewrite_stream`: the heading, the whole input that `read` gives and
/// the closing Ctrl-Z, every byte of output and console and every count the
/// same, the counts added to `counters`. The caller drains the sinks
/// afterwards. Runs on one thread when the layout has no workers or no
/// threads can be started. `tasks`, when given, says what else is done.
ScanResult rewrite_parallel(const RewriteSetup& setup, ReadFn read, void* context,
                            const ParallelLayout& layout, RunCounters& counters,
                            ChunkTasks* tasks = nullptr);

}  // namespace voke
