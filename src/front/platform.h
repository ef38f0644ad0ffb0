// Everything the front end asks of the operating system, in one small
// interface. platform_posix.cpp implements it for Linux, macOS and the BSDs,
// platform_win32.cpp for Windows; the build compiles one of them. Names are
// UTF-8 everywhere above this layer; the Windows half converts them to
// UTF-16 for each call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace voke {

/// An open file: a descriptor on POSIX, a HANDLE on Windows.
using FileHandle = std::intptr_t;

/// The value of no open file.
inline constexpr FileHandle kNoFile = -1;

/// What the run needs to know of a file.
struct FileStatus {
  /// The file's identity: device and inode, or volume serial and file index.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool regular = false;
  bool directory = false;
  /// A symbolic link, or on Windows any reparse point (a junction, say).
  bool link = false;
  std::uint64_t links = 0;
  std::uint64_t size = 0;
  /// The permission bits on POSIX; on Windows 0444 for a read-only file and
  /// 0666 otherwise.
  std::uint32_t mode = 0;
};

/// True when both name one and the same file.
inline bool same_file(const FileStatus& a, const FileStatus& b) {
  return a.device == b.device && a.inode == b.inode;
}

/// The characters that end a directory part of a path: "/" on POSIX, and
/// also "\" and the drive's ":" on Windows.
extern const char* const kPathSeparators;

/// Sets the process up before anything else runs: a closed pipe gives write
/// errors rather than a signal, and the standard streams carry bytes
/// untranslated.
void prepare_process();

/// The command line as UTF-8 strings, the program's name first. On Windows
/// it is read as UTF-16 from the system, so any name arrives whole; on POSIX
/// it is `argv` as it is.
std::vector<std::string> command_line(int argc, char** argv);

/// Opens an existing file for reading; kNoFile when it cannot be opened.
FileHandle open_for_reading(const std::string& name);

/// Reads up to `capacity` bytes: the count, 0 at the end, or -1 on an error.
long read_some(FileHandle file, unsigned char* buffer, std::size_t capacity);

/// Reads up to `capacity` bytes from `offset` without moving the file
/// position: the count, 0 at the end, or -1 on an error.
long read_at(FileHandle file, unsigned char* buffer, std::size_t capacity, std::uint64_t offset);

/// Writes all `size` bytes; false when the system reported an error (a full
/// disk).
bool write_all(FileHandle file, const unsigned char* data, std::size_t size);

/// Tells the system the file will be read from start to end (a hint only).
void will_read_sequentially(FileHandle file);

/// Closes the file; false when the close reported an error.
bool close_file(FileHandle file);

/// A second handle on the same open file (and on its lock); kNoFile when none
/// can be had.
FileHandle duplicate_file(FileHandle file);

/// The status of an open file.
bool file_status(FileHandle file, FileStatus& status);

/// The status of the file a name leads to, the name itself when it is a
/// link; false when there is none.
bool name_status(const std::string& name, FileStatus& status);

/// Opens or creates the temporary file `name` in the current directory and
/// holds it so that no second run can use it until the handle (and each
/// duplicate) is closed: waits while another run holds it, makes sure the
/// name still refers to the held file, and only then empties it. A link,
/// anything but a regular file with a single link, or the file `input`
/// itself at that name is refused. Returns the handle, or kNoFile.
FileHandle create_locked_temp(const char* name, const FileStatus& input);

/// Gives the rewritten file the permissions of the input it replaces: the
/// permission bits on POSIX, the read-only attribute on Windows.
bool keep_permissions(FileHandle file, const FileStatus& input);

/// Renames `from` to `to`, failing when `to` exists or lies on another file
/// system.
bool rename_no_replace(const std::string& from, const std::string& to);

/// Renames `from` to `to`, replacing a file named `to` in one step; fails
/// when `to` is a directory or lies on another file system.
bool rename_replacing(const std::string& from, const std::string& to);

/// Deletes a file; false when it could not be deleted.
bool remove_file(const std::string& name);

/// The names in directory `dir` ("." and ".." left out); false when it
/// cannot be read.
bool list_directory(const std::string& dir, std::vector<std::string>& names);

/// The path with its last component spelt as the directory stores it, for a
/// system that finds names without regard to case; the path itself
/// elsewhere, or when it cannot be found.
std::string stored_name(const std::string& path);

/// The standard streams.
FileHandle standard_input();
FileHandle standard_output();
FileHandle standard_error();

/// True when the file is a terminal (a console on Windows).
bool is_terminal(FileHandle file);

/// True when text written to `out` is read as UTF-8: by the locale on POSIX;
/// on Windows by the console's output code page, or by the process's code
/// page when `out` is not a console.
bool output_takes_utf8(FileHandle out);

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

}  // namespace voke
