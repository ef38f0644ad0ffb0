#include "front/posix_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string_view>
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
  unsigned char* data = r.buffers[i];
  b.data = data;
  int fd = r.fd;
  b.size = read_fd(&fd, data, BackgroundReader::kBufferSize);
  if (b.size < 0) r.error = errno;
  if (b.size > 0) {
    b.ctrl_z = static_cast<const unsigned char*>(
        std::memchr(data, 0x1A, static_cast<std::size_t>(b.size)));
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
    const int error = errno;
    held.lock();
    if (!ok) {
      w->failed = true;
      w->error = error;
    }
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
    if (!w->failed && !write_all(w->fd, data, size)) {
      w->failed = true;
      w->error = errno;
    }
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
    if (!ok && !w.failed) w.error = errno;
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

unsigned available_processors() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
#endif
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

std::size_t regular_file_size(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return 0;
  return static_cast<std::size_t>(st.st_size);
}

int open_for_reading(const char* name) {
  int fd;
  do {
    fd = ::open(name, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool readable_file(const char* name) {
  // Never open anything but a regular file: opening a FIFO would wait for
  // a writer that may never come.
  struct stat st;
  if (::stat(name, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int fd = open_for_reading(name);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

int open_regular_for_reading(const char* name) {
  int fd;
  do {
    fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

const char* environment(const char* name) { return std::getenv(name); }

int create_locked_temp(int dir_fd, const char* name, const struct stat& input, bool& created,
                       std::string& why, Interrupts* interrupts, int& key) {
  created = false;
  key = -1;
  // A file this call made, given up: no longer to be removed at a signal.
  const auto forget = [&] {
    if (key >= 0) interrupts->forget(key);
    key = -1;
  };
  for (;;) {
    // Never truncate on open: another run may still be writing this file, or
    // may have just renamed it into place as its rewritten input.
    int fd;
    {
      // Made and registered in one step as far as a signal can see: one that
      // comes in between would otherwise end the run and leave the file.
      std::unique_lock<std::mutex> registering;
      if (interrupts != nullptr) registering = std::unique_lock(interrupts->lock);
      fd = ::openat(dir_fd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      struct stat made_file;
      if (fd >= 0 && interrupts != nullptr && ::fstat(fd, &made_file) == 0) {
        key = interrupts->add_held(dir_fd, name, made_file);
      }
    }
    const bool made = fd >= 0;
    if (fd < 0 && errno == EEXIST) {
      fd = ::openat(dir_fd, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT) continue;  // gone meanwhile: create it
      if (fd < 0 && errno == ELOOP) {
        why = "a symbolic link has that name";
        return -1;
      }
    }
    if (fd < 0) {
      why = std::strerror(errno);
      return -1;
    }
    struct stat held;
    // Emptying a file that has another name too (a hard link to the input,
    // say) would destroy that file's text; so would emptying the input
    // itself, reached through a symbolic link named as the input. A file of
    // another user's would hand the new text to them.
    why.clear();
    if (::fstat(fd, &held) != 0) {
      why = std::strerror(errno);
    } else if (!S_ISREG(held.st_mode)) {
      why = "something other than a regular file has that name";
    } else if (held.st_nlink > 1) {
      why = "a file with other names (hard links) has that name";
    } else if (held.st_uid != ::geteuid()) {
      why = "a file of another user has that name";
    } else if (same_file(held, input)) {
      why = "it is the input itself";
    }
    if (!why.empty()) {
      if (made) ::unlinkat(dir_fd, name, 0);
      forget();
      ::close(fd);
      return -1;
    }
    int locked;
    do {
      locked = ::flock(fd, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      why = std::strerror(errno);
      if (made) remove_if_same(dir_fd, name, held);
      forget();
      ::close(fd);
      return -1;
    }
    struct stat named;
    if (::fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(named, held)) {
      const int flags = ::fcntl(fd, F_GETFL);
      // An empty file is left alone: emptying it anyway would make some file
      // systems (ext4) flush the whole output when it is closed, as they do
      // for a file rewritten after truncation.
      if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
          (named.st_size != 0 && ::ftruncate(fd, 0) != 0)) {
        why = std::strerror(errno);
        if (made) remove_if_same(dir_fd, name, held);
        forget();
        ::close(fd);
        return -1;
      }
      created = made;
      return fd;
    }
    // The run that held the lock has renamed the file away; start again.
    forget();
    ::close(fd);
  }
}

void open_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is this one, as the ones below it are open.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != fd) {
      // No /dev/null to be had: nothing of the run may take this number.
      if (opened >= 0) ::close(opened);
      ::_exit(2);
    }
  }
}

bool status_of(int fd, struct stat& st) { return ::fstat(fd, &st) == 0; }

int duplicate_fd(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

bool fd_is_file(int fd, const struct stat& file) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && same_file(st, file);
}

int stat_name(const std::string& name, struct stat& st) {
  return ::stat(name.c_str(), &st) == 0 ? 0 : errno;
}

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

int open_directory(const std::string& dir) {
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int open_input_at(int dir_fd, const char* name, struct stat& st, bool streams) {
  int fd;
  do {
    // Without O_NONBLOCK a FIFO would hold the open until a writer came.
    fd = ::openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  if (streams && ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
    // A FIFO opened without a writer would read as empty at once.
    ::close(fd);
    do {
      fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (::fstat(fd, &st) != 0 || flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

bool unchanged_since(int fd, const struct stat& st) {
  struct stat now;
  // The change time also moves with a chmod, chown or ACL (a file closed to
  // others during the run must not come back open).
  return ::fstat(fd, &now) == 0 && now.st_size == st.st_size &&
         now.st_mtim.tv_sec == st.st_mtim.tv_sec && now.st_mtim.tv_nsec == st.st_mtim.tv_nsec &&
         now.st_ctim.tv_sec == st.st_ctim.tv_sec && now.st_ctim.tv_nsec == st.st_ctim.tv_nsec;
}

bool stat_at(int dir_fd, const char* name, struct stat& st, bool follow) {
  return ::fstatat(dir_fd, name, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
}

bool name_is(int dir_fd, const char* name, const struct stat& want) {
  struct stat st;
  return stat_at(dir_fd, name, st, false) && same_file(st, want);
}

bool copy_owner_and_mode(int out_fd, int in_fd, const struct stat& in, std::string& why) {
  // Root, or the owner of a file whose group it belongs to, can hand the new
  // file to the input's owner and group; anyone else keeps what it can.
  // What could be kept shows in the new file's status, read next.
  if (::fchown(out_fd, in.st_uid, in.st_gid) != 0 &&
      ::fchown(out_fd, static_cast<uid_t>(-1), in.st_gid) != 0) {
  }
  struct stat now;
  if (::fstat(out_fd, &now) != 0) {
    why = std::string("cannot read the new file's owner: ") + std::strerror(errno);
    return false;
  }
  mode_t mode = in.st_mode & 07777;
  // A set-id bit on a file of another owner or group would let the one who
  // ran voke run the input's code as someone else.
  if (now.st_uid != in.st_uid) mode &= ~mode_t{S_ISUID};
  if (now.st_gid != in.st_gid) mode &= ~mode_t{S_ISGID};
  if (::fchmod(out_fd, mode) != 0) {
    why = std::string("cannot set the new file's permissions: ") + std::strerror(errno);
    return false;
  }
  // The access ACL, as the attribute the kernel keeps it in.
  constexpr char kAcl[] = "system.posix_acl_access";
  std::vector<char> acl(256);
  for (;;) {
    const ssize_t n = ::fgetxattr(in_fd, kAcl, acl.data(), acl.size());
    if (n >= 0) {
      acl.resize(static_cast<std::size_t>(n));
      break;
    }
    // A file system without ACLs: there is nothing to copy.
    if (errno == ENOTSUP) return true;
    if (errno == ENODATA) {
      // No ACL on the input; but the new file took one from the default ACL
      // of the directory it was made in, which would let others in.
      if (::fremovexattr(out_fd, kAcl) != 0 && errno != ENODATA && errno != ENOTSUP) {
        why = std::string("cannot remove the new file's ACL: ") + std::strerror(errno);
        return false;
      }
      // Its group bits were the ACL's mask.
      if (::fchmod(out_fd, mode) != 0) {
        why = std::string("cannot set the new file's permissions: ") + std::strerror(errno);
        return false;
      }
      return true;
    }
    if (errno != ERANGE) {
      why = std::string("cannot read the input's ACL: ") + std::strerror(errno);
      return false;
    }
    acl.resize(acl.size() * 4);
  }
  if (::fsetxattr(out_fd, kAcl, acl.data(), acl.size(), 0) != 0) {
    why = std::string("cannot copy the input's ACL: ") + std::strerror(errno);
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

bool read_directory(const std::string& path, std::vector<DirEntry>& entries, bool follow) {
  // Not following: a directory of the walk swapped for a link meanwhile
  // must not lead the walk out of the tree.
  const int fd =
      ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) return false;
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
    entries.push_back(DirEntry{std::string(name), kind});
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

bool remove_at(int dir_fd, const std::string& name) {
  return ::unlinkat(dir_fd, name.c_str(), 0) == 0;
}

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


int create_unique_temp(int dir_fd, const std::string& stem, std::string& name) {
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
    name = stem + ".voke-";
    std::uint64_t bits = next();
    for (int i = 0; i < 6; ++i, bits /= sizeof kLetters - 1) {
      name += kLetters[bits % (sizeof kLetters - 1)];
    }
    // O_EXCL: a name that exists, a link included, is never opened.
    const int fd =
        ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return -1;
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

bool rename_no_replace(int from_dir, const char* from, int to_dir, const char* to) {
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the no-replace flag: link fails on an existing
  // target, and across file systems, just as the rename should.
  if (::linkat(from_dir, from, to_dir, to, 0) != 0) return false;
  if (::unlinkat(from_dir, from, 0) != 0) {
    ::unlinkat(to_dir, to, 0);
    return false;
  }
  return true;
}

bool rename_replacing(int dir, const char* from, const char* to) {
  return ::renameat(dir, from, dir, to) == 0;
}

void remove_if_same(int dir_fd, const char* name, const struct stat& file) {
  if (name_is(dir_fd, name, file)) ::unlinkat(dir_fd, name, 0);
}

namespace {

int open_unnamed_temp() {
  std::vector<std::string> dirs;
  if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir != nullptr && *tmpdir != '\0') {
    dirs.emplace_back(tmpdir);
  }
  dirs.emplace_back("/tmp");
  dirs.emplace_back(".");
  int error = ENOENT;
  for (const std::string& dir : dirs) {
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
      // No unnamed files here: a named one, removed at once.
      std::string name = dir + "/voke-XXXXXX";
      fd = ::mkostemp(name.data(), O_CLOEXEC);
      if (fd >= 0) ::unlink(name.c_str());
    }
    if (fd >= 0) return fd;
    error = errno;
  }
  errno = error;
  return -1;
}

bool spill_append(void* context, const unsigned char* data, std::size_t size) {
  auto& f = *static_cast<FileSpill*>(context);
  if (f.failed) return false;
  if (f.fd < 0) f.fd = open_unnamed_temp();
  if (f.fd < 0 || !write_all(f.fd, data, size)) {
    f.failed = true;
    f.why = std::string("cannot keep a long word in a temporary file: ") + std::strerror(errno);
    return false;
  }
  f.size += size;
  return true;
}

std::size_t spill_read(void* context, std::uint64_t offset, unsigned char* buffer,
                       std::size_t size) {
  auto& f = *static_cast<FileSpill*>(context);
  if (f.failed || f.fd < 0) return 0;
  for (;;) {
    const ssize_t n = ::pread(f.fd, buffer, size, static_cast<off_t>(offset));
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    f.failed = true;
    f.why = std::string("cannot read back a long word: ") +
            (n < 0 ? std::strerror(errno) : "the temporary file is short");
    return 0;
  }
}

void spill_clear(void* context) {
  auto& f = *static_cast<FileSpill*>(context);
  if (f.fd < 0 || f.failed) return;
  if (::ftruncate(f.fd, 0) != 0 || ::lseek(f.fd, 0, SEEK_SET) != 0) {
    f.failed = true;
    f.why = std::string("cannot empty the temporary file of a long word: ") + std::strerror(errno);
  }
  f.size = 0;
}

}  // namespace

int copy_to_unnamed_temp(int fd, std::string& why) {
  const int copy = open_unnamed_temp();
  if (copy < 0) {
    why = std::string("cannot make a temporary file: ") + std::strerror(errno);
    return -1;
  }
  unsigned char block[kBlockSize];
  for (;;) {
    int from = fd;
    const long got = read_fd(&from, block, sizeof block);
    if (got == 0) break;
    if (got < 0 || !write_all(copy, block, static_cast<std::size_t>(got))) {
      why = got < 0 ? "read error" : std::string("cannot keep the text: ") + std::strerror(errno);
      ::close(copy);
      return -1;
    }
  }
  if (::lseek(copy, 0, SEEK_SET) != 0) {
    why = std::strerror(errno);
    ::close(copy);
    return -1;
  }
  return copy;
}

FileSpill::~FileSpill() {
  if (fd >= 0) ::close(fd);
}

void start_file_spill(FileSpill& spill) {
  spill.spill = WordSpill{spill_append, spill_read, spill_clear, &spill};
}

namespace {

sigset_t interrupt_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

Interrupts::Interrupts() {
  const sigset_t set = interrupt_signals();
  // Blocked and waited for, an ignored signal would be received all the same.
  sigemptyset(&ignored_);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction action;
    if (sigaction(signal_number, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
      sigaddset(&ignored_, signal_number);
    }
  }
  pthread_sigmask(SIG_BLOCK, &set, &saved_);
  try {
    thread_ = std::thread(&Interrupts::wait_for_signals, this);
  } catch (const std::system_error&) {
    // No thread to wait for them: the signals act as they always have.
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
}

Interrupts::~Interrupts() {
  if (!thread_.joinable()) return;
  {
    const std::lock_guard<std::mutex> held(lock);
    stopping_ = true;
  }
  // Wakes the waiting thread with one of the signals it waits for (blocked
  // there, so nothing is ended by it); seeing `stopping_`, it only returns.
  pthread_kill(thread_.native_handle(), SIGHUP);
  thread_.join();
  // A signal that came after the run is delivered now, as it would have been.
  pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

int Interrupts::add(int dir_fd, const char* name, const struct stat& file) {
  const std::lock_guard<std::mutex> held(lock);
  return add_held(dir_fd, name, file);
}

int Interrupts::add_held(int dir_fd, const char* name, const struct stat& file) {
  const std::lock_guard<std::mutex> listed(temps_lock_);
  temps_.push_back(Temp{next_key_, dir_fd, name, file});
  return next_key_++;
}

void Interrupts::forget(int key) {
  const std::lock_guard<std::mutex> held(lock);
  forget_held(key);
}

void Interrupts::forget_held(int key) {
  const std::lock_guard<std::mutex> listed(temps_lock_);
  std::erase_if(temps_, [key](const Temp& t) { return t.key == key; });
}

void Interrupts::wait_for_signals() {
  const sigset_t set = interrupt_signals();
  for (;;) {
    int signal_number = 0;
    if (sigwait(&set, &signal_number) != 0) continue;
    // Waits for the swaps in progress, which then have nothing left to
    // remove, and lets no other begin.
    const std::lock_guard<std::mutex> held(lock);
    if (stopping_) return;
    if (sigismember(&ignored_, signal_number) == 1) continue;
    const std::lock_guard<std::mutex> listed(temps_lock_);
    for (const Temp& t : temps_) remove_if_same(t.dir_fd, t.name.c_str(), t.file);
    // The process ends as the signal ends it, so its status says which.
    ::signal(signal_number, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    // Ends the process; were the signal somehow not to, the status would
    // still say which it was.
    if (::raise(signal_number) != 0) ::_exit(128 + signal_number);
  }
}

std::string resolved_path(const std::string& name) {
  char* path = ::realpath(name.c_str(), nullptr);
  if (path == nullptr) return {};
  std::string resolved(path);
  std::free(path);
  return resolved;
}

std::string follow_links(const std::string& name) {
  std::string path = name;
  // As many links in a row as the system itself follows.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return {};
    target.resize(static_cast<std::size_t>(n));
    const std::size_t slash = path.rfind('/');
    if (target.starts_with('/') || slash == std::string::npos) {
      path = target;
    } else {
      path.resize(slash + 1);
      path += target;
    }
  }
  return {};
}

std::string current_directory() {
  char* path = ::getcwd(nullptr, 0);
  if (path == nullptr) return ".";
  std::string cwd(path);
  std::free(path);
  return cwd;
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
