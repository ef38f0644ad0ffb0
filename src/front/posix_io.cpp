#include "front/posix_io.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace voke {

bool write_all(int fd, const unsigned char* data, std::size_t size) {
  while (size != 0) {
    const ssize_t n = ::write(fd, data, size);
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

long read_fd(void* context, unsigned char* buffer, std::size_t capacity) {
  const int fd = *static_cast<int*>(context);
  for (;;) {
    const ssize_t n = ::read(fd, buffer, capacity);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return -1;
  }
}

bool flush_fd(void* context, const unsigned char* data, std::size_t size) {
  return write_all(*static_cast<int*>(context), data, size);
}

namespace {

bool flush_console(void* context, const unsigned char* data, std::size_t size) {
  // The console is only ever informed: a closed or full standard output must
  // not stop the rewrite of the user's file.
  write_all(*static_cast<int*>(context), data, size);
  return true;
}

}  // namespace

ByteSink& console_sink() {
  static int fd = STDOUT_FILENO;
  static unsigned char buffer[64 * 1024];
  static ByteSink sink = [] {
    ByteSink s{buffer, 0, sizeof buffer, flush_console, &fd};
    s.immediate = ::isatty(fd) == 1;
    return s;
  }();
  return sink;
}

int open_for_reading(const char* name) {
  int fd;
  do {
    fd = ::open(name, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int create_locked_temp(const char* name, const struct stat& input) {
  for (;;) {
    // Never truncate on open: another run may still be writing this file, or
    // may have just renamed it into place as its rewritten input.
    const int fd = ::open(name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat held;
    // Emptying a file that has another name too (a hard link to the input,
    // say) would destroy that file's text; so would emptying the input
    // itself, reached through a symbolic link named as the input.
    if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode) || held.st_nlink > 1 ||
        (held.st_dev == input.st_dev && held.st_ino == input.st_ino)) {
      ::close(fd);
      return -1;
    }
    int locked;
    do {
      locked = ::flock(fd, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      ::close(fd);
      return -1;
    }
    struct stat named;
    if (::lstat(name, &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
      const int flags = ::fcntl(fd, F_GETFL);
      // An empty file is left alone: emptying it anyway would make some file
      // systems (ext4) flush the whole output when it is closed, as they do
      // for a file rewritten after truncation.
      if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
          (named.st_size != 0 && ::ftruncate(fd, 0) != 0)) {
        ::close(fd);
        return -1;
      }
      return fd;
    }
    // The run that held the lock has renamed the file away; start again.
    ::close(fd);
  }
}

bool rename_no_replace(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the no-replace flag: link fails on an existing
  // target, and across file systems, just as the rename should.
  if (::link(from, to) != 0) return false;
  if (::unlink(from) != 0) {
    ::unlink(to);
    return false;
  }
  return true;
}

SignalHold::SignalHold() {
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGHUP);
  sigprocmask(SIG_BLOCK, &block, &saved);
}

SignalHold::~SignalHold() { sigprocmask(SIG_SETMASK, &saved, nullptr); }

}  // namespace voke
