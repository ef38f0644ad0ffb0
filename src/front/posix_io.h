// The small POSIX layer under the run sequence: whole-block reads and writes,
// the console on standard output, the locked temporary file and renames that
// never replace a file.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "voke/rewrite.h"
#include "voke/sink.h"

namespace voke {

/// The size of one read or write of a file: one system call per block.
inline constexpr std::size_t kBlockSize = std::size_t{64} * 1024;

/// The buffer `scan_source` needs to read blocks of kBlockSize with the room
/// the scanner wants around them.
inline constexpr std::size_t kScanBufferSize = 2 * kBlockSize + 1;

/// Writes all `size` bytes to `fd`, retrying after signals and partial
/// writes. False when the system reported an error (a full disk).
bool write_all(int fd, const unsigned char* data, std::size_t size);

/// Reads up to `capacity` bytes from the file descriptor passed as
/// `context`: the count, 0 at the end of the file, or -1 on an error.
long read_fd(void* context, unsigned char* buffer, std::size_t capacity);

/// Flushes a block to the file descriptor passed as `context`.
bool flush_fd(void* context, const unsigned char* data, std::size_t size);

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
  int fd = -1;
  ByteSink* sink = nullptr;
  std::mutex lock;
  std::condition_variable changed;
  std::size_t sizes[kBuffers] = {};
  unsigned head = 0;
  unsigned filled = 0;
  bool closing = false;
  bool failed = false;
  bool in_line = false;  // no thread could be started: each drain writes at once
  std::thread thread;
  alignas(64) unsigned char buffers[kBuffers][kBufferSize];
};

/// Makes `sink` write to `fd` through `writer`. Nothing runs in the
/// background until the first drain.
void start_background_writer(BackgroundWriter& writer, ByteSink& sink, int fd);

/// Drains `sink` and waits until everything has reached the file; false
/// when a write failed (then `sink.failed` is set too).
bool finish_background_writer(BackgroundWriter& writer, ByteSink& sink);

/// Reads a file ahead on a thread of its own, so that copying the text out
/// of the file overlaps the scan. It takes one file at a time and belongs to
/// the run that reads that file; about 1 MiB, so it is best kept on the heap.
struct BackgroundReader {
  static constexpr unsigned kBuffers = 4;
  static constexpr std::size_t kBufferSize = std::size_t{256} * 1024;
  static constexpr std::size_t kFront = 64;  // 2 are needed; 64 keeps the text aligned

  // Used in turn: those from `head` on, `filled` of them, hold what was
  // read; the first of them is lent to the scan once `lent` is set. Each has
  // the room in front of it and behind it that a padded RawBlock promises.
  int fd = -1;
  std::mutex lock;
  std::condition_variable changed;
  RawBlock blocks[kBuffers];
  unsigned head = 0;
  unsigned filled = 0;
  bool lent = false;
  bool stopping = false;
  bool on_own_thread = false;  // else each block is read when it is asked for
  std::thread thread;
  alignas(64) unsigned char buffers[kBuffers][kFront + kBufferSize + kRawBlockRoom];
};

/// Starts reading `fd` through `reader`, in blocks of 256 KiB, up to the
/// first block with a Ctrl-Z; `next_block_ahead` then lends the blocks to
/// the scan in order, and the end or a failure where it came.
void start_background_reader(BackgroundReader& reader, int fd);

/// A `BlockFn` over the BackgroundReader passed as `context`.
RawBlock next_block_ahead(void* context);

/// Stops reading ahead and waits for the reading thread to end.
void finish_background_reader(BackgroundReader& reader);

/// A sink that writes to a file descriptor through a buffer it owns. The
/// console only informs, so for it (`Failures::ignored`) a closed or full
/// output must not stop the rewrite of the user's file; other outputs
/// record the failure in `sink.failed`.
class FdSink {
 public:
  enum class Failures { recorded, ignored };
  FdSink(int fd, std::size_t capacity, Failures failures);
  FdSink(const FdSink&) = delete;  // the sink points into the object itself
  FdSink& operator=(const FdSink&) = delete;
  ByteSink sink;

 private:
  int fd_;
  std::unique_ptr<unsigned char[]> buffer_;
};

/// The console of a classic run: standard output, drained after every
/// message when it is a terminal and in large blocks otherwise.
struct Console : FdSink {
  Console();
};

/// Opens an existing file for reading; -1 when it cannot be.
int open_for_reading(const char* name);

/// Opens or creates the temporary file `name` in the current directory,
/// waits for its exclusive lock, makes sure the name still refers to the
/// locked file, and only then empties it. A symbolic link, anything but a
/// regular file with a single link, or the file `input` itself at that name
/// is refused. Returns the descriptor, or -1.
/// The lock lasts as long as a duplicate of the descriptor stays open.
int create_locked_temp(const char* name, const struct stat& input);

/// Renames `from` to `to`, failing when `to` exists or lies on another file
/// system, as the renames of the swap expect.
bool rename_no_replace(const char* from, const char* to);

/// The system's words for the error number `error` ("Permission denied").
std::string system_reason(int error);

/// Reads up to `size` bytes of `fd` at `offset`: the count, 0 at the end,
/// or -1 on an error (errno tells).
long read_at(int fd, unsigned char* buffer, std::size_t size, off_t offset);

/// What a name in a directory is, the link itself not followed.
enum class EntryKind { regular, directory, link, other };

/// One name found in a directory.
struct DirEntry {
  std::string name;
  EntryKind kind;
  ino_t inode;
};

/// The names in directory `path` but "." and "..", in no particular order,
/// and the device the directory is on; false with errno set when it cannot
/// be read.
bool read_directory(const std::string& path, std::vector<DirEntry>& entries, dev_t& device);

/// `fstat` of an open file; false with errno set.
bool stat_fd(int fd, struct stat& st);

/// Closes `fd`; false with errno set when the close reported an error
/// (data that could not be written).
bool close_fd(int fd);

/// Removes the file `path`; false with errno set.
bool remove_file(const std::string& path);

/// True when `fd` can seek and stands at offset 0.
bool at_start(int fd);

/// Ends the process by `signo`, with its default action, as if it had not
/// been held off.
void die_of_signal(int signo);

/// True when the open file `fd` is a directory.
bool is_directory(int fd);

/// `stat` of `path`, a link followed; false with errno set when it fails.
bool stat_path(const std::string& path, struct stat& st);

/// `lstat` of `path`: a link is not followed.
bool lstat_path(const std::string& path, struct stat& st);

/// The path a link resolves to, or empty with errno set.
std::string resolved_path(const std::string& path);

/// Creates a new file `dir` + `stem` + ".voke-" + six random letters and
/// digits, never reusing or following an existing name, and gives it the
/// owner, group and permission bits of `input` as far as the system lets
/// (set-id bits only when owner and group could be kept). The descriptor,
/// or -1 with errno set; `name` gets the path.
int create_unique_temp(const std::string& dir, const std::string& stem, const struct stat& input,
                       std::string& name);

/// Flushes a file's data to the disk; false with errno set.
bool sync_fd(int fd);

/// Flushes a directory's entries (a rename in it) to the disk.
bool sync_directory(const std::string& dir);

/// Renames `from` to `to`, replacing `to` in one step.
bool rename_replace(const char* from, const char* to);

/// How many processors this process may run on, at least 1.
unsigned usable_processors();

/// Blocks SIGINT, SIGTERM and SIGHUP while it lives, so the delete and the
/// two renames are never cut in half.
struct SignalHold {
  SignalHold();
  ~SignalHold();
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;
  sigset_t saved;
};

/// Holds off SIGINT, SIGTERM and SIGHUP on the thread that makes it and on
/// every thread it starts while it lives, so that none lands in the middle
/// of a swap; `pending` takes one that came meanwhile.
struct StopSignals {
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  /// The signal waiting, taken off, or 0.
  int pending();
  sigset_t set;
  sigset_t saved;
};

}  // namespace voke
