// Everything the front end asks of the operating system, in one small
// interface. platform_posix.cpp implements it for Linux, macOS and the BSDs,
// platform_win32.cpp for Windows; the build compiles one of them. Names are
// UTF-8 everywhere above this layer; the Windows half converts them to
// UTF-16 for each call.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace voke {

/// An open file or directory: a descriptor on POSIX, a HANDLE on Windows.
using FileHandle = std::intptr_t;

/// The value of no open file.
inline constexpr FileHandle kNoFile = -1;

/// A failure as the system reported it: an errno value on POSIX, a
/// GetLastError() code on Windows; 0 for none.
using SystemError = int;

/// The failure of the last call of this layer that failed, on this thread.
SystemError last_error();

/// True when the failure says there is no such file (or no such directory
/// on the way to it).
bool is_missing(SystemError error);

/// The system's words for a failure ("File name too long").
std::string describe(SystemError error);

/// Failures the run names itself, in the system's own codes: no such file,
/// a directory where a file was wanted, links that go round in a loop, and
/// an input or output error.
extern const SystemError kNoSuchFile;
extern const SystemError kIsADirectory;
extern const SystemError kLinkLoop;
extern const SystemError kIoError;
/// A full disk, and memory run out.
extern const SystemError kNoSpace;
extern const SystemError kOutOfMemory;

class Interrupts;

/// The lock of the swaps: the swaps of several files share it, so they go
/// on side by side; an interrupt takes it alone, so it waits for those in
/// progress and lets no other begin. An interrupt waiting keeps new swaps
/// out, so a batch that swaps without pause never holds it off for long.
/// Meets the standard's shared and plain lock requirements, for
/// std::shared_lock and std::unique_lock.
class SwapLock {
 public:
  void lock_shared() {
    std::unique_lock<std::mutex> held(lock_);
    free_.wait(held, [this] { return !alone_ && waiting_ == 0; });
    ++sharing_;
  }
  void unlock_shared() {
    std::unique_lock<std::mutex> held(lock_);
    if (--sharing_ == 0 && waiting_ != 0) {
      held.unlock();
      free_.notify_all();
    }
  }
  void lock() {
    std::unique_lock<std::mutex> held(lock_);
    ++waiting_;
    free_.wait(held, [this] { return !alone_ && sharing_ == 0; });
    --waiting_;
    alone_ = true;
  }
  void unlock() {
    {
      const std::lock_guard<std::mutex> held(lock_);
      alone_ = false;
    }
    free_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable free_;
  unsigned sharing_ = 0;  // swaps holding it
  unsigned waiting_ = 0;  // takers alone waiting for it
  bool alone_ = false;    // held alone
};

/// What the run needs to know of a file.
struct FileStatus {
  /// The file's identity: device and inode, or volume serial and file index.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool regular = false;
  bool directory = false;
  /// A symbolic link, or on Windows any reparse point (a junction, say).
  bool link = false;
  /// A FIFO, which may be read as a stream but has no text to keep.
  bool fifo = false;
  std::uint64_t links = 0;
  std::uint64_t size = 0;
  /// The last modification, in the system's own units.
  std::uint64_t modified = 0;
  /// The owner's user and group IDs on POSIX; 0 on Windows.
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  /// The permission bits on POSIX; on Windows 0444 for a read-only file and
  /// 0666 otherwise.
  std::uint32_t mode = 0;
  /// The last change of the file's status (POSIX ctime), in the system's
  /// own units; 0 on Windows, where a read may move it.
  std::uint64_t changed = 0;
  /// On Windows, a fingerprint of the input's owner, group and access list
  /// as it was opened (the change time there cannot tell a change of them);
  /// 0 where it is not known, and always on POSIX.
  std::uint64_t security = 0;
};

/// True when both name one and the same file.
inline bool same_file(const FileStatus& a, const FileStatus& b) {
  return a.device == b.device && a.inode == b.inode;
}

/// The characters that end a directory part of a path: "/" on POSIX, and
/// also "\" and the drive's ":" on Windows.
extern const char* const kPathSeparators;

/// The characters that part the directories of a list such as INCLUDE's:
/// ";" and ":" on POSIX, ";" alone on Windows (where ":" follows a drive).
extern const char* const kPathListSeparators;

/// Sets the process up before anything else runs: a closed standard stream
/// is opened on the null device, so no file of the run can take its place;
/// a closed pipe gives write errors rather than a signal; the standard
/// streams carry bytes untranslated.
void prepare_process();

/// The command line as UTF-8 strings, the program's name first. On Windows
/// it is read as UTF-16 from the system, so any name arrives whole; on POSIX
/// it is `argv` as it is.
std::vector<std::string> command_line(int argc, char** argv);

/// Reads up to `capacity` bytes: the count, 0 at the end, or -1 on an error.
long read_some(FileHandle file, unsigned char* buffer, std::size_t capacity);

/// Reads up to `capacity` bytes from `offset` without moving the file
/// position: the count, 0 at the end, or -1 on an error.
long read_at(FileHandle file, unsigned char* buffer, std::size_t capacity, std::uint64_t offset);

/// Writes all `size` bytes; false when the system reported an error (a full
/// disk).
bool write_all(FileHandle file, const unsigned char* data, std::size_t size);

/// Empties the file and puts its position back at the start.
bool empty_file(FileHandle file);

/// Puts the file's position back at its start.
bool rewind_file(FileHandle file);

/// Tells the system the file will be read from start to end (a hint only).
void will_read_sequentially(FileHandle file);

/// Closes the file; false when the close reported an error.
bool close_file(FileHandle file);

/// A second handle on the same open file (and on its lock); kNoFile when none
/// can be had.
FileHandle duplicate_file(FileHandle file);

/// Holds an exclusive lock on the swap of the open file `file`, waiting
/// while another run holds it: two runs that read one file take turns on
/// its swap. On POSIX a lock on a second handle of the file; on Windows,
/// where the file is renamed while the lock is held, a named mutex keyed by
/// the file's identity (its volume and file ID), so every run that opened
/// this file takes the same one whatever name it came by. A run that ended
/// while holding it leaves it free. kNoFile when the system gives no such
/// lock (the swap goes on without it). Released by `unlock_swap`, on the
/// thread that took it.
FileHandle lock_for_swap(FileHandle file);

/// Releases a lock that `lock_for_swap` gave, on the thread that took it
/// (a Windows mutex is released by its owner only; a close leaves it held).
void unlock_swap(FileHandle lock);

/// Holds the swap lock of a file while it lives (see `lock_for_swap`).
class SwapTurn {
 public:
  explicit SwapTurn(FileHandle file) : lock_(lock_for_swap(file)) {}
  ~SwapTurn() {
    if (lock_ != kNoFile) unlock_swap(lock_);
  }
  SwapTurn(const SwapTurn&) = delete;
  SwapTurn& operator=(const SwapTurn&) = delete;

 private:
  FileHandle lock_;
};

/// The status of an open file.
bool file_status(FileHandle file, FileStatus& status);

/// True when `file` is open on a regular file that is `status`.
bool handle_is_file(FileHandle file, const FileStatus& status);

/// True when the open file still has the size, modification time and
/// permissions in `status`, and on POSIX its change time (on Windows its
/// owner, group and access list where `status` has their fingerprint):
/// nothing wrote to it, nor changed its permissions, owner or ACL, since.
bool unchanged_since(FileHandle file, const FileStatus& status);

/// The processors this process may run on (at least 1): those of its
/// affinity mask where the system tells, so `taskset` (or the affinity a
/// Windows job gives) is obeyed.
unsigned available_processors();

/// How many more files this process may have open at once, as far as its
/// limit on descriptors (ulimit -n) tells; `enough` or more when that is
/// at least `enough` (counting what is open only when the limit is near).
std::size_t free_descriptors(std::size_t enough);

/// How many more bytes of address space this process may map, as far as
/// its limit (ulimit -v) and its present size tell; SIZE_MAX with no limit
/// or where the size can't be told.
std::size_t address_space_left();

/// The size of the regular file open on `file`; 0 for anything else (a
/// pipe, a terminal, a device), whose size is not known in advance.
std::size_t regular_file_size(FileHandle file);

/// True when `file` can seek and stands at its start.
bool at_start(FileHandle file);

/// Flushes a file's data to the disk; false, with the failure in
/// last_error(), when it cannot be.
bool flush_to_disk(FileHandle file);

/// True when `name` is a regular file that opens for reading.
bool readable_file(const std::string& name);

/// Opens `name` for reading when it is a regular file, without waiting on
/// anything else that bears the name; kNoFile otherwise. Nothing but a
/// regular file is opened at all (opening a FIFO lets its writer go on, and
/// a device may act on an open), nor, on Windows, a device name (`COM1.CH`)
/// or a name beginning `\\` (a network share, a pipe, a device).
FileHandle open_regular_for_reading(const std::string& name);

/// The value of environment variable `name`, or null.
const char* environment(const char* name);

/// The status of the file `name` leads to (links followed); the failure
/// when it has none, 0 otherwise.
SystemError name_status(const std::string& name, FileStatus& status);

/// The status of `name` itself, a link not followed; false, with the
/// failure in last_error(), when it has none.
bool link_status(const std::string& name, FileStatus& status);

/// What a name in a directory is, a link not followed (on Windows any
/// reparse point counts as a link).
enum class EntryKind { regular, directory, link, other };

/// One name found in a directory.
struct DirEntry {
  std::string name;
  EntryKind kind;
};

/// The names in directory `dir` ("." and ".." left out); false when it
/// cannot be read.
bool list_directory(const std::string& dir, std::vector<std::string>& names);

/// The path with its last component spelt as the directory stores it, for a
/// system that finds names without regard to case; the path itself
/// elsewhere, or when it cannot be found.
std::string stored_name(const std::string& path);

/// A directory held for the run's names. On POSIX every name is reached
/// through its descriptor, so a directory renamed or replaced meanwhile
/// changes nothing; on Windows it is held open without delete sharing, so it
/// can be neither renamed nor removed while the run lasts, and names are
/// reached by its path.
struct Directory {
  Directory() = default;
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  ~Directory();
  FileHandle handle = kNoFile;
  std::string path;
};

/// Opens the directory `path` ("." for the current one); false, with the
/// failure in last_error(), when it cannot be.
bool open_directory(const std::string& path, Directory& dir);

/// Opens the directory `name` in `parent`, never through a link (on Windows
/// any reparse point): a directory swapped for a link leads nowhere. False,
/// with the failure in last_error(), when it cannot be.
bool open_subdirectory(const Directory& parent, const std::string& name, Directory& dir);

/// The names in the open directory `dir` but "." and "..", in no particular
/// order; false, with the failure in last_error(), when it cannot be read.
bool read_directory(const Directory& dir, std::vector<DirEntry>& entries);

/// True when both directories lie on one file system (one volume).
bool same_file_system(const Directory& a, const Directory& b);

/// Opens the file `name` in `dir` for reading and fills `status`; kNoFile
/// on a failure. A FIFO is opened without waiting for a writer, unless
/// `streams` asks to read it (then the open waits). Without `follow`, a
/// name that is a link (on Windows any reparse point) fails to open.
FileHandle open_input_at(const Directory& dir, const std::string& name, FileStatus& status,
                         bool streams = false, bool follow = true);

/// The status of `name` in `dir`, links followed or not; false when it has
/// none.
bool status_at(const Directory& dir, const std::string& name, FileStatus& status, bool follow);

/// True when `name` in `dir` is still the file `want` (not followed).
bool name_is(const Directory& dir, const std::string& name, const FileStatus& want);

/// The canonical path of `name`, every link followed; empty when it has
/// none.
std::string resolved_path(const std::string& name);

/// The file that `name` leads to: while it is a symbolic link, the path the
/// link holds (relative to the link's directory); `name` itself when it is
/// no link, and empty for a loop. (Windows follows its links on its own.)
std::string follow_links(const std::string& name);

/// The path of the current directory, or "." when it cannot be had.
std::string current_directory();

/// Opens or creates the temporary file `name` in `dir` and holds it so that
/// no second run can use it until the handle (and each duplicate) is closed:
/// waits while another run holds it, makes sure the name still refers to
/// the held file, and only then empties it. A link, anything but a regular
/// file with a single link owned by the user running voke, or the file
/// `input` itself at that name is refused. Returns the handle, or kNoFile
/// with `why` set; `created` tells whether this call made the file.
/// A file it makes is registered with `interrupts` (when given) in the same
/// step, so an interrupt can never find it made but unknown; `key` is then
/// its key there, and -1 otherwise.
FileHandle create_locked_temp(const Directory& dir, const std::string& name,
                              const FileStatus& input, bool& created, std::string& why,
                              Interrupts* interrupts, int& key);

/// Creates a new file `stem` + ".voke-" + six random letters and digits in
/// `dir`, never reusing or following an existing name (O_EXCL on POSIX,
/// CREATE_NEW on Windows), readable and writable by the user alone until
/// the caller gives it the input's permissions. The handle, or kNoFile with
/// the failure in last_error(); `name` gets the name made.
FileHandle create_unique_temp(const Directory& dir, const std::string& stem, std::string& name);

/// Flushes the directory's entries to the disk (a rename in it, say); on
/// Windows, where a rename is flushed with the file system's journal,
/// nothing to do. False, with the failure in last_error().
bool sync_directory(const Directory& dir);

/// Removes the file `name` in `dir`; false, with the failure in
/// last_error().
bool remove_at(const Directory& dir, const std::string& name);

/// Gives the new file `out` (status `made`, as it was made) the owner,
/// group, permission bits and access ACL of the input `in` (status
/// `status`, as it was opened), as far as the user may: on
/// POSIX a set-user-ID bit only when the owner is kept, a set-group-ID bit
/// only when the group is, and an input without an ACL gives a file
/// without one (none taken from the directory's default ACL), and on Linux
/// its extended attributes in the `user.` namespace; on Windows
/// the access list (DACL), protected or inheriting as the input's is, the
/// owner where the system lets the user give it, and the read-only, hidden
/// and system attributes. False, with
/// `why` set, when a call that must work fails.
bool keep_owner_and_permissions(FileHandle out, FileHandle in, const FileStatus& status,
                                const FileStatus& made, std::string& why);

/// Puts back the set-user-ID and set-group-ID bits that
/// `keep_owner_and_permissions` gave `out`, once the text is written: the
/// system takes them off a file that anyone but an administrator writes
/// into. Nothing to do on Windows. False, with `why` set, when they cannot be.
bool restore_set_id_bits(FileHandle out, const FileStatus& status, std::string& why);

/// Renames `from` in `from_dir` to `to` in `to_dir`, failing when `to`
/// exists or lies on another file system.
bool rename_no_replace(const Directory& from_dir, const std::string& from,
                       const Directory& to_dir, const std::string& to);

/// Renames `from` to `to` in `dir`, replacing a file at `to` in one step:
/// both stay as they are when it fails (`to` a directory, say).
bool rename_replacing(const Directory& dir, const std::string& from, const std::string& to);

/// Removes `name` from `dir` when it is still the file `file`.
void remove_if_same(const Directory& dir, const std::string& name, const FileStatus& file);

/// A new file with no name (or one removed when it is closed), for a run's
/// own scratch bytes; kNoFile, with the failure in last_error(), when none
/// can be made.
FileHandle create_unnamed_temp();

/// The standard streams.
FileHandle standard_input();
FileHandle standard_output();
FileHandle standard_error();

/// True when the file is a terminal (a console on Windows).
bool is_terminal(FileHandle file);

/// True when text written to `out` is read as UTF-8: by the locale on POSIX
/// (by its name when it is not installed); on Windows by the console's
/// output code page, or by the process's code page when `out` is not a
/// console.
bool output_takes_utf8(FileHandle out);

/// Ends the process at an interrupt (SIGINT, SIGTERM or SIGHUP on POSIX;
/// Ctrl-C, Ctrl-Break or the console's close on Windows) as the interrupt
/// would, after removing the temporary files that runs have registered, and
/// never in the middle of a swap. On POSIX a thread of its own waits for
/// the signals, which every other thread keeps blocked from the moment this
/// is made, so `main` makes one before any other thread exists; on Windows
/// the console's control handler does the same. An interrupt that was
/// ignored when the run began (as nohup and background jobs have it) stays
/// ignored. Without a thread to be had, the interrupts act as they always
/// do.
class Interrupts {
 public:
  Interrupts();
  ~Interrupts();
  Interrupts(const Interrupts&) = delete;
  Interrupts& operator=(const Interrupts&) = delete;
  /// Registers the temporary file `name` in `dir`, which is `file`; gives
  /// the key to forget it by. `dir` must outlive the registration. May be
  /// called from several threads at once.
  int add(const Directory& dir, const std::string& name, const FileStatus& file);
  /// As `add`, by a caller that holds `lock` (shared or alone): one that
  /// makes the file while it holds the lock leaves no moment at which an
  /// interrupt could end the run with the file made but not yet known here.
  int add_held(const Directory& dir, const std::string& name, const FileStatus& file);
  /// Forgets a registered file: it is no longer to be removed.
  void forget(int key);
  /// As `forget`, by a caller that holds `lock` (shared or alone).
  void forget_held(int key);
  /// Where no thread could be started to wait for the interrupts (a limit
  /// on processes), they are held until the run calls this, before its
  /// swap: one that came meanwhile ends the run here as it would have, the
  /// registered files removed. Nothing to do otherwise.
  void poll();
  /// Held, shared, over a swap and over the making of a temporary file;
  /// an interrupt takes it alone, so it waits for them.
  SwapLock lock;

 private:
  struct Temp {
    int key;
    const Directory* dir;
    std::string name;
    FileStatus file;
  };
  // Removes the registered files; the caller holds `lock`.
  void remove_temps();
  void wait_for_signals();
  // Removes the registered files and ends the process by the signal.
  [[noreturn]] void end_by(int signal_number);
  std::mutex temps_lock_;  // guards `temps_` and `next_key_`
  std::vector<Temp> temps_;
  int next_key_ = 0;
  bool stopping_ = false;
  bool active_ = false;
  bool held_ = false;  // no thread waits: the interrupts wait for `poll`
  // The signal mask that was in force before (POSIX).
  alignas(8) unsigned char saved_[128] = {};
  // The signals ignored when the run began (POSIX): they stay ignored.
  alignas(8) unsigned char ignored_[128] = {};
  std::thread thread_;
  friend struct InterruptsAccess;
};

/// Holds off the interrupts (Ctrl-C, and on POSIX SIGTERM and SIGHUP; on
/// Windows Ctrl-Break and the console's close) while it lives, so the swap
/// of the files is never cut in half; one that came meanwhile takes effect
/// when it goes.
class InterruptHold {
 public:
  InterruptHold();
  ~InterruptHold();
  InterruptHold(const InterruptHold&) = delete;
  InterruptHold& operator=(const InterruptHold&) = delete;

 private:
  // The signal mask that was in force before (POSIX).
  alignas(8) unsigned char saved_[128];
};

/// Holds off the interrupts on the thread that makes it and on every thread
/// it starts while it lives (SIGINT, SIGTERM and SIGHUP on POSIX), so that
/// none lands in the middle of a file of a batch; `pending` takes one that
/// came meanwhile. On Windows the console's control handler waits for the
/// swap in progress instead, so nothing is held and `pending` gives 0.
class StopSignals {
 public:
  StopSignals();
  // Defined in each platform file: the POSIX one has work to do, so the
  // destructor cannot be defaulted here.
  ~StopSignals();  // NOLINT(performance-trivially-destructible)
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  /// The interrupt waiting, taken off, or 0.
  int pending();

 private:
  // The signal mask that was in force before, and the interrupts the
  // process was started with ignored (POSIX).
  alignas(8) unsigned char saved_[128] = {};
  alignas(8) unsigned char ignored_[128] = {};
};

/// Ends the process by the interrupt `signal` that `StopSignals::pending`
/// gave, with its default action, as if it had not been held off.
void die_of_signal(int signal);

}  // namespace voke
