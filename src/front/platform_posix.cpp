// The platform layer on POSIX systems: Linux, macOS and the BSDs. Only what
// POSIX and those systems have, outside the few spots marked for Linux.
#include <dirent.h>
#include <fcntl.h>
#include <langinfo.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstring>

#include "front/platform.h"

namespace voke {

const char* const kPathSeparators = "/";

namespace {

int fd_of(FileHandle file) { return static_cast<int>(file); }

void fill_status(const struct stat& st, FileStatus& status) {
  status.device = static_cast<std::uint64_t>(st.st_dev);
  status.inode = static_cast<std::uint64_t>(st.st_ino);
  status.regular = S_ISREG(st.st_mode);
  status.directory = S_ISDIR(st.st_mode);
  status.link = S_ISLNK(st.st_mode);
  status.links = static_cast<std::uint64_t>(st.st_nlink);
  status.size = static_cast<std::uint64_t>(st.st_size);
  status.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
}

}  // namespace

void prepare_process() {
  // A closed standard output must give write errors we can ignore, not a
  // signal that kills the run half-way.
  ::signal(SIGPIPE, SIG_IGN);
}

std::vector<std::string> command_line(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

FileHandle open_for_reading(const std::string& name) {
  int fd;
  do {
    fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? kNoFile : FileHandle{fd};
}

long read_some(FileHandle file, unsigned char* buffer, std::size_t capacity) {
  for (;;) {
    const ssize_t n = ::read(fd_of(file), buffer, capacity);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return -1;
  }
}

long read_at(FileHandle file, unsigned char* buffer, std::size_t capacity, std::uint64_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd_of(file), buffer, capacity, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return -1;
  }
}

bool write_all(FileHandle file, const unsigned char* data, std::size_t size) {
  while (size != 0) {
    const ssize_t n = ::write(fd_of(file), data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void will_read_sequentially(FileHandle file) {
#if defined(POSIX_FADV_SEQUENTIAL)
  ::posix_fadvise(fd_of(file), 0, 0, POSIX_FADV_SEQUENTIAL);  // only a hint: no check
#else
  (void)file;
#endif
}

bool close_file(FileHandle file) { return ::close(fd_of(file)) == 0; }

FileHandle duplicate_file(FileHandle file) {
  const int fd = ::fcntl(fd_of(file), F_DUPFD_CLOEXEC, 0);
  return fd < 0 ? kNoFile : FileHandle{fd};
}

bool file_status(FileHandle file, FileStatus& status) {
  struct stat st;
  if (::fstat(fd_of(file), &st) != 0) return false;
  fill_status(st, status);
  return true;
}

bool name_status(const std::string& name, FileStatus& status) {
  struct stat st;
  if (::lstat(name.c_str(), &st) != 0) return false;
  fill_status(st, status);
  return true;
}

FileHandle create_locked_temp(const char* name, const FileStatus& input) {
  for (;;) {
    // Never truncate on open: another run may still be writing this file, or
    // may have just renamed it into place as its rewritten input.
    const int fd = ::open(name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return kNoFile;
    FileStatus held;
    // Emptying a file that has another name too (a hard link to the input,
    // say) would destroy that file's text; so would emptying the input
    // itself, reached through a symbolic link named as the input.
    if (!file_status(fd, held) || !held.regular || held.links > 1 || same_file(held, input)) {
      ::close(fd);
      return kNoFile;
    }
    int locked;
    do {
      locked = ::flock(fd, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      ::close(fd);
      return kNoFile;
    }
    FileStatus named;
    if (name_status(name, named) && same_file(named, held)) {
      const int flags = ::fcntl(fd, F_GETFL);
      // An empty file is left alone: emptying it anyway would make some file
      // systems (ext4) flush the whole output when it is closed, as they do
      // for a file rewritten after truncation.
      if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
          (named.size != 0 && ::ftruncate(fd, 0) != 0)) {
        ::close(fd);
        return kNoFile;
      }
      return fd;
    }
    // The run that held the lock has renamed the file away; start again.
    ::close(fd);
  }
}

bool keep_permissions(FileHandle file, const FileStatus& input) {
  return ::fchmod(fd_of(file), static_cast<mode_t>(input.mode)) == 0;
}

bool rename_no_replace(const std::string& from, const std::string& to) {
#if defined(RENAME_NOREPLACE)
  // Linux: one call that fails on an existing target.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
#endif
  // Elsewhere, and on a file system without the no-replace flag: link fails
  // on an existing target, and across file systems, just as the rename should.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  if (::unlink(from.c_str()) != 0) {
    ::unlink(to.c_str());
    return false;
  }
  return true;
}

bool rename_replacing(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool remove_file(const std::string& name) { return ::unlink(name.c_str()) == 0; }

bool list_directory(const std::string& dir, std::vector<std::string>& names) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  return true;
}

std::string stored_name(const std::string& path) { return path; }

FileHandle standard_input() { return STDIN_FILENO; }
FileHandle standard_output() { return STDOUT_FILENO; }
FileHandle standard_error() { return STDERR_FILENO; }

bool is_terminal(FileHandle file) { return ::isatty(fd_of(file)) == 1; }

bool output_takes_utf8(FileHandle) {
  std::setlocale(LC_CTYPE, "");
  const char* codeset = nl_langinfo(CODESET);
  return codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0;
}

static_assert(sizeof(sigset_t) <= 128, "InterruptHold keeps the old signal mask in 128 bytes");

InterruptHold::InterruptHold() : saved_{} {
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGHUP);
  sigset_t old;
  sigprocmask(SIG_BLOCK, &block, &old);
  std::memcpy(saved_, &old, sizeof old);
}

InterruptHold::~InterruptHold() {
  sigset_t old;
  std::memcpy(&old, saved_, sizeof old);
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace voke
