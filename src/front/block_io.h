// Reading and writing files in large blocks, the reading and writing
// threads, and the sinks on the standard streams; over the platform layer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "front/platform.h"
#include "voke/rewrite.h"
#include "voke/sink.h"

namespace voke {

/// The size of one read or write of a file: one system call per block.
inline constexpr std::size_t kBlockSize = std::size_t{64} * 1024;

/// The buffer `rewrite_stream` reads blocks of kBlockSize into.
inline constexpr std::size_t kScanBufferSize = kBlockSize;

/// Reads up to `capacity` bytes from the file whose FileHandle is passed as
/// `context`: the count, 0 at the end of the file, or -1 on an error.
long read_file_block(void* context, unsigned char* buffer, std::size_t capacity);

/// Flushes a block to the file whose FileHandle is passed as `context`.
bool flush_to_file(void* context, const unsigned char* data, std::size_t size);

/// Writes what a sink is drained of to a file on a thread of its own, in
/// order, so that copying the text into the file overlaps the scan. A few
/// buffers go round: each drain hands the full one over and gives the sink
/// an empty one. Once a write has failed nothing more is written, and every
/// drain after it fails. It takes one file at a time and belongs to the run
/// that writes that file; about 1 MiB, so it is best kept on the heap.
struct BackgroundWriter {
  static constexpr unsigned kBuffers = 4;
  static constexpr std::size_t kBufferSize = std::size_t{256} * 1024;

  // The buffers are used in turn: those from `head` on, `filled` of them,
  // wait to be written (the first of them while it is being written), and
  // the next one is the sink's.
  FileHandle file = kNoFile;
  ByteSink* sink = nullptr;
  std::mutex lock;
  std::condition_variable changed;
  std::size_t sizes[kBuffers] = {};
  unsigned head = 0;
  unsigned filled = 0;
  bool closing = false;
  bool failed = false;
  SystemError error = 0;  // the failure of the write that failed
  bool in_line = false;  // no thread could be started: each drain writes at once
  std::thread thread;
  alignas(64) unsigned char buffers[kBuffers][kBufferSize];
};

/// Makes `sink` write to `file` through `writer`. Nothing runs in the
/// background until the first drain.
void start_background_writer(BackgroundWriter& writer, ByteSink& sink, FileHandle file);

/// Drains `sink` and waits until everything has reached the file; false
/// when a write failed (then `sink.failed` is set too).
bool finish_background_writer(BackgroundWriter& writer, ByteSink& sink);

/// Reads a file ahead on a thread of its own, so that copying the text out
/// of the file overlaps the scan. It takes one file at a time and belongs to
/// the run that reads that file; about 1 MiB, so it is best kept on the heap.
struct BackgroundReader {
  static constexpr unsigned kBuffers = 4;
  static constexpr std::size_t kBufferSize = std::size_t{256} * 1024;

  // Used in turn: those from `head` on, `filled` of them, hold what was
  // read; the first of them is lent to the scan once `lent` is set.
  FileHandle file = kNoFile;
  std::mutex lock;
  std::condition_variable changed;
  RawBlock blocks[kBuffers];
  unsigned head = 0;
  unsigned filled = 0;
  bool lent = false;
  bool stopping = false;
  SystemError error = 0;  // the failure of a read that failed
  bool on_own_thread = false;  // else each block is read when it is asked for
  std::thread thread;
  alignas(64) unsigned char buffers[kBuffers][kBufferSize];
};

/// Starts reading `file` through `reader`, in blocks of 256 KiB, up to the
/// first block with a Ctrl-Z; `next_block_ahead` then lends the blocks to
/// the scan in order, and the end or a failure where it came.
void start_background_reader(BackgroundReader& reader, FileHandle file);

/// A `BlockFn` over the BackgroundReader passed as `context`.
RawBlock next_block_ahead(void* context);

/// Stops reading ahead and waits for the reading thread to end.
void finish_background_reader(BackgroundReader& reader);

/// A sink that writes to an open file through a buffer it owns. The
/// console only informs, so for it (`Failures::ignored`) a closed or full
/// output must not stop the rewrite of the user's file; other outputs
/// record the failure in `sink.failed`.
class FileSink {
 public:
  enum class Failures { recorded, ignored };
  FileSink(FileHandle file, std::size_t capacity, Failures failures);
  FileSink(const FileSink&) = delete;  // the sink points into the object itself
  FileSink& operator=(const FileSink&) = delete;
  ByteSink sink;

  /// When the file is a terminal, shows it every control byte but the line
  /// end as a C escape: what goes there is messages, whose file and header
  /// names must not drive the user's terminal.
  void escape_on_terminal();

 private:
  FileHandle file_;
  std::unique_ptr<unsigned char[]> buffer_;
};

/// The console of a classic run: standard output, drained after every
/// message when it is a terminal and in large blocks otherwise.
struct Console : FileSink {
  Console();
};

/// The part of a long word that can't be written yet, in an unnamed
/// temporary file made when first needed and gone when it is closed; memory
/// stays bounded however long the word.
struct FileSpill {
  FileSpill() = default;
  FileSpill(const FileSpill&) = delete;
  FileSpill& operator=(const FileSpill&) = delete;
  ~FileSpill();
  FileHandle file = kNoFile;
  std::uint64_t size = 0;
  /// Set when the file could not be made, written or read; `why` says why.
  bool failed = false;
  std::string why;
  WordSpill spill;
};

/// Makes `spill.spill` keep its bytes in `spill`'s file.
void start_file_spill(FileSpill& spill);

/// Copies everything `file` gives into an unnamed temporary file and
/// returns that file, positioned at its start; kNoFile with `why` set.
FileHandle copy_to_unnamed_temp(FileHandle file, std::string& why);

}  // namespace voke
