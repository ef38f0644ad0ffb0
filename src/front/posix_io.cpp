#include "front/posix_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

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

// Reads the next block into buffer i.
RawBlock read_block(BackgroundReader& r, unsigned i) {
  RawBlock b;
  b.data = r.buffers[i] + BackgroundReader::kFront;
  b.padded = true;
  int fd = r.fd;
  b.size = read_fd(&fd, b.data, BackgroundReader::kBufferSize);
  if (b.size > 0) {
    b.ctrl_z = static_cast<const unsigned char*>(
        std::memchr(b.data, 0x1A, static_cast<std::size_t>(b.size)));
  }
  return b;
}

void read_in_background(BackgroundReader* r) {
  std::unique_lock<std::mutex> held(r->lock);
  for (;;) {
    r->changed.wait(held, [r] { return r->filled < BackgroundReader::kBuffers || r->stopping; });
    if (r->stopping) return;
    const unsigned i = (r->head + r->filled) % BackgroundReader::kBuffers;
    held.unlock();
    const RawBlock b = read_block(*r, i);
    held.lock();
    r->blocks[i] = b;
    ++r->filled;
    r->changed.notify_all();
    // Nothing more to read after the end, a failure or a Ctrl-Z.
    if (b.size <= 0 || b.ctrl_z != nullptr) return;
  }
}

void write_in_background(BackgroundWriter* w) {
  std::unique_lock<std::mutex> held(w->lock);
  for (;;) {
    w->changed.wait(held, [w] { return w->filled != 0 || w->closing; });
    if (w->filled == 0) return;
    const unsigned i = w->head;
    const bool skip = w->failed;
    held.unlock();
    const bool ok = skip || write_all(w->fd, w->buffers[i], w->sizes[i]);
    held.lock();
    if (!ok) w->failed = true;
    w->head = (w->head + 1) % BackgroundWriter::kBuffers;
    --w->filled;
    w->changed.notify_all();
  }
}

// The buffer after the ones waiting, which the sink is to fill next.
unsigned next_buffer(const BackgroundWriter& w) {
  return (w.head + w.filled) % BackgroundWriter::kBuffers;
}

bool flush_in_background(void* context, const unsigned char* data, std::size_t size) {
  auto* w = static_cast<BackgroundWriter*>(context);
  if (!w->in_line && !w->thread.joinable()) {
    try {
      w->thread = std::thread(write_in_background, w);
    } catch (const std::system_error&) {
      w->in_line = true;  // a limit on processes: write here and now
    }
  }
  if (w->in_line) {
    w->failed = w->failed || !write_all(w->fd, data, size);
    return !w->failed;
  }
  std::unique_lock<std::mutex> held(w->lock);
  w->sizes[next_buffer(*w)] = size;  // the sink's buffer, holding `data`
  ++w->filled;
  w->changed.notify_all();
  // The sink's next buffer must not be one still waiting to be written.
  w->changed.wait(held, [w] { return w->filled < BackgroundWriter::kBuffers; });
  w->sink->data = w->buffers[next_buffer(*w)];
  return !w->failed;
}

bool flush_console(void* context, const unsigned char* data, std::size_t size) {
  // The console is only ever informed: a closed or full standard output must
  // not stop the rewrite of the user's file.
  write_all(*static_cast<int*>(context), data, size);
  return true;
}

}  // namespace

void start_background_reader(BackgroundReader& r, int fd) {
  r.fd = fd;
  r.head = 0;
  r.filled = 0;
  r.lent = false;
  r.stopping = false;
  try {
    r.thread = std::thread(read_in_background, &r);
    r.on_own_thread = true;
  } catch (const std::system_error&) {
    // No thread to be had (a limit on processes): read as the scan asks.
    r.on_own_thread = false;
  }
}

RawBlock next_block_ahead(void* context) {
  BackgroundReader& r = *static_cast<BackgroundReader*>(context);
  if (!r.on_own_thread) return read_block(r, 0);
  std::unique_lock<std::mutex> held(r.lock);
  if (r.lent) {
    // The block lent before is done with: its buffer can be read into again.
    r.lent = false;
    r.head = (r.head + 1) % BackgroundReader::kBuffers;
    --r.filled;
    r.changed.notify_all();
  }
  r.changed.wait(held, [&r] { return r.filled != 0; });
  const RawBlock b = r.blocks[r.head];
  // The end and a failure stay where they are: every later call gets them.
  r.lent = b.size > 0;
  return b;
}

void finish_background_reader(BackgroundReader& r) {
  {
    const std::lock_guard<std::mutex> held(r.lock);
    r.stopping = true;
  }
  r.changed.notify_all();
  if (r.thread.joinable()) r.thread.join();
}

void start_background_writer(BackgroundWriter& w, ByteSink& sink, int fd) {
  w.fd = fd;
  w.sink = &sink;
  w.head = 0;
  w.filled = 0;
  w.closing = false;
  w.failed = false;
  w.in_line = false;
  sink = ByteSink{w.buffers[next_buffer(w)], 0, BackgroundWriter::kBufferSize, flush_in_background,
                  &w};
}

bool finish_background_writer(BackgroundWriter& w, ByteSink& sink) {
  bool ok;
  if (!w.thread.joinable()) {
    // Everything fitted in one buffer, or no thread could be started.
    ok = !sink.failed && write_all(w.fd, sink.data, sink.size);
    sink.size = 0;
  } else {
    sink_drain(sink);
    {
      const std::lock_guard<std::mutex> held(w.lock);
      w.closing = true;
    }
    w.changed.notify_all();
    w.thread.join();
    ok = !w.failed;
  }
  if (!ok) sink.failed = true;
  return ok;
}

FdSink::FdSink(int fd, std::size_t capacity, Failures failures)
    : fd_(fd), buffer_(std::make_unique<unsigned char[]>(capacity)) {
  sink = ByteSink{buffer_.get(), 0, capacity,
                  failures == Failures::ignored ? flush_console : flush_fd, &fd_};
}

Console::Console() : FdSink(STDOUT_FILENO, std::size_t{64} * 1024, Failures::ignored) {
  sink.immediate = ::isatty(STDOUT_FILENO) == 1;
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

std::string system_reason(int error) { return std::system_category().message(error); }

long read_at(int fd, unsigned char* buffer, std::size_t size, off_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, size, offset);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return -1;
  }
}

bool read_directory(const std::string& path, std::vector<DirEntry>& entries, dev_t& device) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat dir_stat;
  if (::fstat(fd, &dir_stat) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return false;
  }
  device = dir_stat.st_dev;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return false;
  }
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    EntryKind kind = EntryKind::other;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      // Some file systems do not say; ask without following a link.
      struct stat st;
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISREG(st.st_mode)   ? DT_REG
               : S_ISDIR(st.st_mode) ? DT_DIR
               : S_ISLNK(st.st_mode) ? DT_LNK
                                     : DT_UNKNOWN;
      }
    }
    if (type == DT_REG) kind = EntryKind::regular;
    if (type == DT_DIR) kind = EntryKind::directory;
    if (type == DT_LNK) kind = EntryKind::link;
    entries.push_back(DirEntry{std::string(name), kind, e->d_ino});
    errno = 0;
  }
  const int error = errno;
  ::closedir(d);
  errno = error;
  return error == 0;
}

bool stat_fd(int fd, struct stat& st) { return ::fstat(fd, &st) == 0; }

bool close_fd(int fd) { return ::close(fd) == 0; }

bool remove_file(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool at_start(int fd) { return ::lseek(fd, 0, SEEK_CUR) == 0; }

void die_of_signal(int signo) {
  ::signal(signo, SIG_DFL);
  ::raise(signo);
}

bool is_directory(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

bool stat_path(const std::string& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }

bool lstat_path(const std::string& path, struct stat& st) {
  return ::lstat(path.c_str(), &st) == 0;
}

std::string resolved_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return {};
  std::string result(resolved);
  std::free(resolved);
  return result;
}

int create_unique_temp(const std::string& dir, const std::string& stem, const struct stat& input,
                       std::string& name) {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // The letters need only differ between runs and threads, not be secret:
  // the exclusive create is what makes the name the run's own. The clock,
  // the thread and the stack address, mixed (splitmix64), are enough and
  // far cheaper than a random device for each file.
  std::uint64_t state =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      (static_cast<std::uint64_t>(std::hash<std::thread::id>{}(std::this_thread::get_id())) << 1) ^
      reinterpret_cast<std::uintptr_t>(&state);
  auto next = [&state] {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
  };
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = dir + stem + ".voke-";
    std::uint64_t bits = next();
    for (int i = 0; i < 6; ++i, bits /= sizeof kLetters - 1) {
      name += kLetters[bits % (sizeof kLetters - 1)];
    }
    // O_EXCL: a name that exists, a link included, is never opened.
    const int fd =
        ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    // The owner first: changing it would clear set-id bits set before it.
    mode_t mode = input.st_mode & 07777;
    if (::fchown(fd, input.st_uid, input.st_gid) != 0) {
      // Not allowed to give the file away: keep at least the group if we
      // may, and never set-id bits for an owner or group the file lost.
      mode &= ~mode_t{S_ISUID};
      if (::fchown(fd, static_cast<uid_t>(-1), input.st_gid) != 0) mode &= ~mode_t{S_ISGID};
    }
    if (::fchmod(fd, mode) != 0) {
      const int error = errno;
      ::close(fd);
      ::unlink(name.c_str());
      errno = error;
      return -1;
    }
    return fd;
  }
  errno = EEXIST;
  return -1;
}

bool sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool sync_directory(const std::string& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = sync_fd(fd);
  const int error = errno;
  ::close(fd);
  errno = error;
  return ok;
}

bool rename_replace(const char* from, const char* to) { return ::rename(from, to) == 0; }

unsigned usable_processors() {
#ifdef __linux__
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
#endif
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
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

StopSignals::StopSignals() {
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, &saved);
}

StopSignals::~StopSignals() { pthread_sigmask(SIG_SETMASK, &saved, nullptr); }

int StopSignals::pending() {
  sigset_t waiting;
  if (sigpending(&waiting) != 0) return 0;
  for (const int signo : {SIGINT, SIGTERM, SIGHUP}) {
    if (sigismember(&waiting, signo) == 1) {
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, signo);
      int taken = 0;
      if (sigwait(&one, &taken) == 0) return taken;
    }
  }
  return 0;
}

}  // namespace voke
