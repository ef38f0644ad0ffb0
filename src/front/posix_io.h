// The small POSIX layer under the run sequence: whole-block reads and writes,
// the console on standard output, the locked temporary file and renames that
// never replace a file.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "voke/rewrite.h"
#include "voke/sink.h"

namespace voke {

class Interrupts;

/// The size of one read or write of a file: one system call per block.
inline constexpr std::size_t kBlockSize = std::size_t{64} * 1024;

/// The buffer `rewrite_stream` reads blocks of kBlockSize into.
inline constexpr std::size_t kScanBufferSize = kBlockSize;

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
  int error = 0;         // the errno of the write that failed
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

  // Used in turn: those from `head` on, `filled` of them, hold what was
  // read; the first of them is lent to the scan once `lent` is set.
  int fd = -1;
  std::mutex lock;
  std::condition_variable changed;
  RawBlock blocks[kBuffers];
  unsigned head = 0;
  unsigned filled = 0;
  bool lent = false;
  bool stopping = false;
  int error = 0;  // the errno of a read that failed
  bool on_own_thread = false;  // else each block is read when it is asked for
  std::thread thread;
  alignas(64) unsigned char buffers[kBuffers][kBufferSize];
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

/// The processors this process may run on (at least 1): those of its
/// affinity mask where the system tells, so `taskset` is obeyed.
unsigned available_processors();

/// The size of the regular file open on `fd`; 0 for anything else (a pipe,
/// a terminal, a device), whose size is not known in advance.
std::size_t regular_file_size(int fd);

/// Opens an existing file for reading; -1 when it cannot be.
int open_for_reading(const char* name);

/// True when `name` is a regular file that opens for reading.
bool readable_file(const char* name);

/// Opens `name` for reading when it is a regular file, without waiting
/// on anything else that bears the name; -1 otherwise.
int open_regular_for_reading(const char* name);

/// The value of environment variable `name`, or null.
const char* environment(const char* name);

/// Opens or creates the temporary file `name` in the directory `dir_fd`,
/// waits for its exclusive lock, makes sure the name still refers to the
/// locked file, and only then empties it. A symbolic link, anything but a
/// regular file with a single link owned by the user running voke, or the
/// file `input` itself at that name is refused. Returns the descriptor, or
/// -1 with `why` set; `created` tells whether this call made the file.
/// The lock lasts as long as a duplicate of the descriptor stays open.
/// A file it makes is registered with `interrupts` (when given) in the same
/// step, so a signal can never find it made but unknown; `key` is then its
/// key there, and -1 otherwise.
int create_locked_temp(int dir_fd, const char* name, const struct stat& input, bool& created,
                       std::string& why, Interrupts* interrupts, int& key);

/// Opens on /dev/null each of the standard streams 0, 1 and 2 that is
/// closed, so that no file of the run can take a standard stream's number.
void open_standard_streams();

/// The status of the open file `fd`; false when it cannot be had.
bool status_of(int fd, struct stat& st);

/// A second descriptor of `fd`, closed on exec; -1 on a failure.
int duplicate_fd(int fd);

/// True when `a` and `b` describe the same file (device and inode).
inline bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/// True when the descriptor `fd` is open on a regular file that is `file`.
bool fd_is_file(int fd, const struct stat& file);

/// The status of `name` (symbolic links followed); the errno value when it
/// has none, 0 otherwise.
int stat_name(const std::string& name, struct stat& st);

/// The names in the directory `dir`, "." and ".." left out; false (with
/// errno set) when it cannot be read.
bool list_directory(const std::string& dir, std::vector<std::string>& names);

/// Opens the directory `dir` for the calls that name files relative to it;
/// -1 with errno set when it cannot be.
int open_directory(const std::string& dir);

/// Opens the file `name` in the directory `dir_fd` for reading and fills
/// `st`; -1 with errno set on a failure. A FIFO is opened without waiting
/// for a writer, unless `streams` asks to read it (then the open waits).
/// The descriptor it gives reads in blocking mode.
int open_input_at(int dir_fd, const char* name, struct stat& st, bool streams = false);

/// True when the open file `fd` still has the size, modification time and
/// change time in `st`: nothing wrote to it, nor changed its permissions,
/// owner or ACL, since.
bool unchanged_since(int fd, const struct stat& st);

/// The status of `name` in `dir_fd`, symbolic links followed or not; false
/// when it has none.
bool stat_at(int dir_fd, const char* name, struct stat& st, bool follow);

/// True when `name` in `dir_fd` is still the file `want` (not followed).
bool name_is(int dir_fd, const char* name, const struct stat& want);

/// Gives the new file `out_fd` the owner, group, permission bits and access
/// ACL of the input `in_fd` (status `in`), as far as the user may: a
/// set-user-ID bit only when the owner is kept, a set-group-ID bit only when
/// the group is. False, with `why` set, when a call that must work fails.
bool copy_owner_and_mode(int out_fd, int in_fd, const struct stat& in, std::string& why);

/// Renames `from` in `from_dir` to `to` in `to_dir`, failing when `to`
/// exists or lies on another file system, as the second rename of the swap
/// expects.
bool rename_no_replace(int from_dir, const char* from, int to_dir, const char* to);

/// Renames `from` to `to` in `dir`, replacing a file at `to` in one step: the
/// old text takes the older backup's place, or both stay as they are.
bool rename_replacing(int dir, const char* from, const char* to);

/// Removes `name` from `dir_fd` when it is still the file `file`.
void remove_if_same(int dir_fd, const char* name, const struct stat& file);

/// The part of a long word that can't be written yet, in an unnamed
/// temporary file made when first needed (in $TMPDIR, /tmp or the current
/// directory) and gone when it is closed; memory stays bounded however long
/// the word.
struct FileSpill {
  FileSpill() = default;
  FileSpill(const FileSpill&) = delete;
  FileSpill& operator=(const FileSpill&) = delete;
  ~FileSpill();
  int fd = -1;
  std::uint64_t size = 0;
  /// Set when the file could not be made, written or read; `why` says why.
  bool failed = false;
  std::string why;
  WordSpill spill;
};

/// Makes `spill.spill` keep its bytes in `spill`'s file.
void start_file_spill(FileSpill& spill);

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
};

/// The names in directory `path` but "." and "..", in no particular order;
/// false with errno set when it cannot be read. A link at `path` itself is
/// followed only when `follow` is set.
bool read_directory(const std::string& path, std::vector<DirEntry>& entries, bool follow);

/// `fstat` of an open file; false with errno set.
bool stat_fd(int fd, struct stat& st);

/// Closes `fd`; false with errno set when the close reported an error
/// (data that could not be written).
bool close_fd(int fd);

/// Removes the file `path`; false with errno set.
bool remove_file(const std::string& path);

/// Removes the file `name` in the directory `dir_fd`; false with errno set.
bool remove_at(int dir_fd, const std::string& name);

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

/// Creates a new file `stem` + ".voke-" + six random letters and digits in
/// the directory `dir_fd`, never reusing or following an existing name,
/// mode 0600 until the caller gives it the input's. The descriptor, or -1
/// with errno set; `name` gets the name made.
int create_unique_temp(int dir_fd, const std::string& stem, std::string& name);

/// Flushes a file's data to the disk (a directory's: its entries); false
/// with errno set.
bool sync_fd(int fd);

/// How many processors this process may run on, at least 1.
unsigned usable_processors();

/// Copies everything `fd` gives into an unnamed temporary file and returns
/// that file's descriptor, positioned at its start; -1 with `why` set.
int copy_to_unnamed_temp(int fd, std::string& why);

/// Ends the process at SIGINT, SIGTERM or SIGHUP as the signal would, after
/// removing the temporary files that runs have registered, and never in the
/// middle of a swap; a signal that was ignored when the run began (as nohup
/// and background jobs have it) stays ignored. A thread of its own waits for the signals, which every
/// other thread keeps blocked from the moment this is made; `main` makes one
/// before any other thread exists. Without a thread to be had, the signals
/// act as they always do.
class Interrupts {
 public:
  Interrupts();
  ~Interrupts();
  Interrupts(const Interrupts&) = delete;
  Interrupts& operator=(const Interrupts&) = delete;
  /// Registers the temporary file `name` in `dir_fd`, which is `file`; gives
  /// the key to forget it by.
  int add(int dir_fd, const char* name, const struct stat& file);
  /// As `add`, by a caller that holds `lock`: one that makes the file while
  /// it holds the lock leaves no moment at which a signal could end the run
  /// with the file made but not yet known here.
  int add_held(int dir_fd, const char* name, const struct stat& file);
  /// Forgets a registered file: it is no longer to be removed.
  void forget(int key);
  /// As `forget`, by a caller that holds `lock`.
  void forget_held(int key);
  /// Held over a swap; a signal that comes meanwhile waits for it.
  std::mutex lock;

 private:
  struct Temp {
    int key;
    int dir_fd;
    std::string name;
    struct stat file;
  };
  void wait_for_signals();
  std::mutex temps_lock_;  // guards `temps_` and `next_key_`
  std::vector<Temp> temps_;
  int next_key_ = 0;
  bool stopping_ = false;
  sigset_t saved_{};
  /// The signals ignored when the run began (nohup, a shell's trap ''):
  /// they stay ignored.
  sigset_t ignored_{};
  std::thread thread_;
};

/// The canonical path of `name`, every symbolic link followed; empty when
/// it has none.
std::string resolved_path(const std::string& name);

/// The file that `name` leads to: while it is a symbolic link, the path the
/// link holds (relative to the link's directory); `name` itself when it is
/// no link, and empty for a loop.
std::string follow_links(const std::string& name);

/// The path of the current directory, or "." when it cannot be had.
std::string current_directory();

/// Blocks SIGINT, SIGTERM and SIGHUP while it lives, so the two renames are
/// never cut in half.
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
