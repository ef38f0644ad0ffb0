// The platform layer on POSIX systems: Linux, macOS and the BSDs. Only what
// POSIX and those systems have, outside the few spots marked for one system.
#include <dirent.h>
#include <fcntl.h>
#include <langinfo.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/xattr.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

#include "front/platform.h"
#include "front/platform_common.h"

namespace voke {

const char* const kPathSeparators = "/";
const char* const kPathListSeparators = ":;";

namespace {

int fd_of(FileHandle file) { return static_cast<int>(file); }

// The modification time, to the nanosecond where the system keeps it.
std::uint64_t modified_of(const struct stat& st) {
#if defined(__APPLE__)
  const struct timespec t = st.st_mtimespec;
#else
  const struct timespec t = st.st_mtim;
#endif
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}

void fill_status(const struct stat& st, FileStatus& status) {
  status.device = static_cast<std::uint64_t>(st.st_dev);
  status.inode = static_cast<std::uint64_t>(st.st_ino);
  status.regular = S_ISREG(st.st_mode);
  status.directory = S_ISDIR(st.st_mode);
  status.link = S_ISLNK(st.st_mode);
  status.fifo = S_ISFIFO(st.st_mode);
  status.links = static_cast<std::uint64_t>(st.st_nlink);
  status.size = static_cast<std::uint64_t>(st.st_size);
  status.modified = modified_of(st);
  status.owner = static_cast<std::uint32_t>(st.st_uid);
  status.group = static_cast<std::uint32_t>(st.st_gid);
  status.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
#if defined(__APPLE__)
  const struct timespec c = st.st_ctimespec;
#else
  const struct timespec c = st.st_ctim;
#endif
  status.changed =
      static_cast<std::uint64_t>(c.tv_sec) * 1000000000u + static_cast<std::uint64_t>(c.tv_nsec);
}

bool fstat_status(int fd, FileStatus& status) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  fill_status(st, status);
  return true;
}

// True when a locale name names UTF-8 ("en_US.UTF-8", "C.utf8").
bool names_utf8(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper.find("UTF-8") != std::string::npos || upper.find("UTF8") != std::string::npos;
}

}  // namespace

SystemError last_error() { return errno; }

bool is_missing(SystemError error) { return error == ENOENT || error == ENOTDIR; }

std::string describe(SystemError error) { return std::strerror(error); }

const SystemError kNoSuchFile = ENOENT;
const SystemError kIsADirectory = EISDIR;
const SystemError kLinkLoop = ELOOP;
const SystemError kIoError = EIO;
const SystemError kNoSpace = ENOSPC;
const SystemError kOutOfMemory = ENOMEM;

void prepare_process() {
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
  // A closed standard output must give write errors we can ignore, not a
  // signal that kills the run half-way.
  ::signal(SIGPIPE, SIG_IGN);
  // Likewise a file size limit (ulimit -f): the write that passes it fails,
  // and the run says so, rather than being ended with a partial file.
  ::signal(SIGXFSZ, SIG_IGN);
#if defined(__GLIBC__)
  // glibc gives each thread a stack the size of the stack limit, which is
  // the main thread's: `ulimit -s 64` overflowed a worker's stack (SIGSEGV),
  // and an unlimited one reserved 32 MiB for each. The workers need about
  // what the main thread does with the default limit. Under a limit on
  // address space (ulimit -v) what a stack reserves counts against it, so
  // there they get the least; and each thread's malloc arena would reserve
  // 64 MiB of it (a diff on twelve threads that used 33 MB ran out at
  // 800 MB), so one arena serves all.
  constexpr std::size_t kLeastStack = std::size_t{2} << 20;
  constexpr std::size_t kMostStack = std::size_t{8} << 20;
  rlimit space{};
  const bool space_limited = ::getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY;
  if (space_limited) ::mallopt(M_ARENA_MAX, 1);
  pthread_attr_t attr;
  if (::pthread_getattr_default_np(&attr) == 0) {
    std::size_t size = 0;
    if (::pthread_attr_getstacksize(&attr, &size) == 0) {
      const std::size_t wanted =
          space_limited ? kLeastStack : std::clamp(size, kLeastStack, kMostStack);
      if (wanted != size && ::pthread_attr_setstacksize(&attr, wanted) == 0) {
        ::pthread_setattr_default_np(&attr);
      }
    }
    ::pthread_attr_destroy(&attr);
  }
#endif
}

std::vector<std::string> command_line(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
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

bool empty_file(FileHandle file) {
  return ::ftruncate(fd_of(file), 0) == 0 && ::lseek(fd_of(file), 0, SEEK_SET) == 0;
}

bool rewind_file(FileHandle file) { return ::lseek(fd_of(file), 0, SEEK_SET) == 0; }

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

FileHandle lock_for_swap(FileHandle file) {
  // On a second descriptor of the open file: the caller closes the input
  // before the renames, and the lock must outlive that close.
  const int fd = ::fcntl(fd_of(file), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return kNoFile;
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    ::close(fd);
    return kNoFile;
  }
  return fd;
}

void unlock_swap(FileHandle lock) { ::close(fd_of(lock)); }

bool file_status(FileHandle file, FileStatus& status) { return fstat_status(fd_of(file), status); }

bool handle_is_file(FileHandle file, const FileStatus& status) {
  FileStatus st;
  return fstat_status(fd_of(file), st) && st.regular && same_file(st, status);
}

bool unchanged_since(FileHandle file, const FileStatus& status) {
  FileStatus now;
  // The change time also moves with a chmod, chown or ACL (a file closed to
  // others during the run must not come back open).
  return fstat_status(fd_of(file), now) && now.size == status.size &&
         now.modified == status.modified && now.changed == status.changed;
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

std::size_t free_descriptors(std::size_t enough) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return enough;
  // Counting the open ones costs a call a number, so only a limit that
  // could be near is looked at closely.
  constexpr rlim_t kClose = 4096;
  if (limit.rlim_cur >= kClose || limit.rlim_cur >= enough + 64) {
    return std::max<std::size_t>(enough, static_cast<std::size_t>(limit.rlim_cur));
  }
  std::size_t open = 0;
  for (int fd = 0; static_cast<rlim_t>(fd) < limit.rlim_cur; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) ++open;
  }
  return static_cast<std::size_t>(limit.rlim_cur) - std::min<std::size_t>(open, limit.rlim_cur);
}

std::size_t address_space_left() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
#if defined(__linux__)
  // The first number of statm is the size of every mapping, in pages.
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SIZE_MAX;
  char text[64] = {};
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return SIZE_MAX;
  const unsigned long long pages = std::strtoull(text, nullptr, 10);
  const auto size = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
  return size >= limit.rlim_cur ? 0 : static_cast<std::size_t>(limit.rlim_cur - size);
#else
  return SIZE_MAX;
#endif
}

std::size_t regular_file_size(FileHandle file) {
  struct stat st;
  if (::fstat(fd_of(file), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return 0;
  return static_cast<std::size_t>(st.st_size);
}

bool at_start(FileHandle file) { return ::lseek(fd_of(file), 0, SEEK_CUR) == 0; }

bool flush_to_disk(FileHandle file) {
  while (::fsync(fd_of(file)) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool link_status(const std::string& name, FileStatus& status) {
  struct stat st;
  if (::lstat(name.c_str(), &st) != 0) return false;
  fill_status(st, status);
  return true;
}

FileHandle open_regular_for_reading(const std::string& name) {
  struct stat named;
  if (::stat(name.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return kNoFile;
  int fd;
  do {
    // Without O_NONBLOCK a FIFO put in the file's place since the stat
    // would hold the open until a writer came.
    fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return kNoFile;
  struct stat st;
  const int flags = ::fcntl(fd, F_GETFL);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 ||
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return kNoFile;
  }
  return fd;
}

bool readable_file(const std::string& name) {
  const FileHandle file = open_regular_for_reading(name);
  if (file == kNoFile) return false;
  close_file(file);
  return true;
}

const char* environment(const char* name) { return std::getenv(name); }

SystemError name_status(const std::string& name, FileStatus& status) {
  struct stat st;
  if (::stat(name.c_str(), &st) != 0) return errno;
  fill_status(st, status);
  return 0;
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

std::string stored_name(const std::string& path) { return path; }

Directory::~Directory() {
  if (handle != kNoFile) ::close(fd_of(handle));
}

bool open_directory(const std::string& path, Directory& dir) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  dir.handle = fd;
  dir.path = path;
  return true;
}

bool open_subdirectory(const Directory& parent, const std::string& name, Directory& dir) {
  int fd;
  do {
    fd = ::openat(fd_of(parent.handle), name.c_str(),
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  dir.handle = fd;
  dir.path = parent.path.empty() || parent.path.back() == '/' ? parent.path + name
                                                              : parent.path + "/" + name;
  return true;
}

bool read_directory(const Directory& dir, std::vector<DirEntry>& entries) {
  // A second descriptor for the stream, which closes it: the directory's own
  // stays open for the names reached through it.
  const int fd = ::fcntl(fd_of(dir.handle), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return false;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return false;
  }
  ::rewinddir(d);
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

bool same_file_system(const Directory& a, const Directory& b) {
  FileStatus sa;
  FileStatus sb;
  return file_status(a.handle, sa) && file_status(b.handle, sb) && sa.device == sb.device;
}

FileHandle open_input_at(const Directory& dir, const std::string& name, FileStatus& status,
                         bool streams, bool follow) {
  const int links = follow ? 0 : O_NOFOLLOW;
  int fd;
  do {
    // Without O_NONBLOCK a FIFO would hold the open until a writer came.
    fd = ::openat(fd_of(dir.handle), name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | links);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return kNoFile;
  if (streams && fstat_status(fd, status) && status.fifo) {
    // A FIFO opened without a writer would read as empty at once.
    ::close(fd);
    do {
      fd = ::openat(fd_of(dir.handle), name.c_str(), O_RDONLY | O_CLOEXEC | links);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return kNoFile;
  }
  const auto fail = [&fd] {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return kNoFile;
  };
  if (!fstat_status(fd, status)) return fail();
  // O_NONBLOCK changes nothing for a regular file; anything else read as a
  // stream must wait for its data.
  if (!status.regular) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail();
  }
  return fd;
}

bool status_at(const Directory& dir, const std::string& name, FileStatus& status, bool follow) {
  struct stat st;
  if (::fstatat(fd_of(dir.handle), name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  fill_status(st, status);
  return true;
}

FileHandle create_locked_temp(const Directory& dir, const std::string& name,
                              const FileStatus& input, bool& created, std::string& why,
                              Interrupts* interrupts, int& key) {
  created = false;
  TempRegistration registration(interrupts, key);
  const int dir_fd = fd_of(dir.handle);
  for (;;) {
    // Never truncate on open: another run may still be writing this file, or
    // may have just renamed it into place as its rewritten input.
    int fd;
    {
      // Made and registered in one step as far as a signal can see: one that
      // comes in between would otherwise end the run and leave the file.
      std::shared_lock<SwapLock> registering;
      if (interrupts != nullptr) registering = std::shared_lock(interrupts->lock);
      fd = ::openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      FileStatus made_file;
      if (fd >= 0 && fstat_status(fd, made_file)) registration.add_held(dir, name, made_file);
    }
    const bool made = fd >= 0;
    if (fd < 0 && errno == EEXIST) {
      fd = ::openat(dir_fd, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT) continue;  // gone meanwhile: create it
      if (fd < 0 && errno == ELOOP) {
        why = "a symbolic link has that name";
        return kNoFile;
      }
    }
    if (fd < 0) {
      why = std::strerror(errno);
      return kNoFile;
    }
    struct stat held;
    // Emptying a file that has another name too (a hard link to the input,
    // say) would destroy that file's text; so would emptying the input
    // itself, reached through a symbolic link named as the input. A file of
    // another user's would hand the new text to them.
    why.clear();
    FileStatus held_status;
    if (::fstat(fd, &held) != 0) {
      why = std::strerror(errno);
    } else {
      fill_status(held, held_status);
      if (const char* refusal = temp_refusal(held_status, held.st_uid == ::geteuid(), input)) {
        why = refusal;
      }
    }
    if (!why.empty()) {
      if (made) ::unlinkat(dir_fd, name.c_str(), 0);
      registration.forget();
      ::close(fd);
      return kNoFile;
    }
    int locked;
    do {
      locked = ::flock(fd, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      why = std::strerror(errno);
      if (made) remove_if_same(dir, name, held_status);
      registration.forget();
      ::close(fd);
      return kNoFile;
    }
    FileStatus named;
    if (status_at(dir, name, named, false) && same_file(named, held_status)) {
      const int flags = ::fcntl(fd, F_GETFL);
      // An empty file is left alone: emptying it anyway would make some file
      // systems (ext4) flush the whole output when it is closed, as they do
      // for a file rewritten after truncation.
      if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
          (named.size != 0 && ::ftruncate(fd, 0) != 0)) {
        why = std::strerror(errno);
        if (made) remove_if_same(dir, name, held_status);
        registration.forget();
        ::close(fd);
        return kNoFile;
      }
      created = made;
      return fd;
    }
    // The run that held the lock has renamed the file away; start again.
    registration.forget();
    ::close(fd);
  }
}

#if defined(__linux__)
namespace {

// Copies the input's extended attributes in the user's namespace (tags,
// the origin a browser notes, what backup and sync tools keep there) to the
// new file; the ACL is kept on its own, and the system's and security
// namespaces are the system's to give.
bool keep_user_attributes(int in_fd, int out_fd, std::string& why) {
  std::vector<char> names(1024);
  ssize_t listed;
  while ((listed = ::flistxattr(in_fd, names.data(), names.size())) < 0 && errno == ERANGE) {
    names.resize(names.size() * 4);
  }
  if (listed < 0) {
    if (errno == ENOTSUP) return true;
    why = std::string("cannot read the input's extended attributes: ") + std::strerror(errno);
    return false;
  }
  std::vector<char> value(256);
  for (std::size_t at = 0; at < static_cast<std::size_t>(listed);) {
    const char* name = names.data() + at;
    at += std::strlen(name) + 1;
    if (std::string_view(name).substr(0, 5) != "user.") continue;
    ssize_t got;
    while ((got = ::fgetxattr(in_fd, name, value.data(), value.size())) < 0 && errno == ERANGE) {
      value.resize(value.size() * 4);
    }
    if (got < 0 && errno == ENODATA) continue;  // removed meanwhile
    if (got < 0 || ::fsetxattr(out_fd, name, value.data(), static_cast<std::size_t>(got), 0) != 0) {
      why = std::string("cannot copy the input's extended attribute ") + name + ": " +
            std::strerror(errno);
      return false;
    }
  }
  return true;
}

}  // namespace
#endif

bool keep_owner_and_permissions(FileHandle out, FileHandle in, const FileStatus& status,
                                const FileStatus& made, std::string& why) {
  const int out_fd = fd_of(out);
  // The input's owner and group as it was opened: a change since moves its
  // change time, which the swap looks at. Root, or the owner of a file
  // whose group it belongs to, can hand the new file to them; anyone else
  // keeps what it can. A new file that has them already needs nothing.
  bool kept_owner = made.owner == status.owner;
  bool kept_group = made.group == status.group;
  if (!kept_owner || !kept_group) {
    const auto owner = static_cast<uid_t>(status.owner);
    const auto group = static_cast<gid_t>(status.group);
    if (::fchown(out_fd, owner, group) == 0) {
      kept_owner = kept_group = true;
    } else if (::fchown(out_fd, static_cast<uid_t>(-1), group) == 0) {
      kept_group = true;
    }
  }
  auto mode = static_cast<mode_t>(status.mode);
  // A set-id bit on a file of another owner or group would let the one who
  // ran voke run the input's code as someone else.
  if (!kept_owner) mode &= ~mode_t{S_ISUID};
  if (!kept_group) mode &= ~mode_t{S_ISGID};
  if (::fchmod(out_fd, mode) != 0) {
    why = std::string("cannot set the new file's permissions: ") + std::strerror(errno);
    return false;
  }
#if defined(__linux__)
  if (!keep_user_attributes(fd_of(in), out_fd, why)) return false;
  // The access ACL, as the attribute the kernel keeps it in.
  constexpr char kAcl[] = "system.posix_acl_access";
  std::vector<char> acl(256);
  for (;;) {
    const ssize_t n = ::fgetxattr(fd_of(in), kAcl, acl.data(), acl.size());
    if (n >= 0) {
      acl.resize(static_cast<std::size_t>(n));
      break;
    }
    // A file system without ACLs: there is nothing to copy.
    if (errno == ENOTSUP) return true;
    if (errno == ENODATA) {
      // No ACL on the input; but the new file may have taken one from the
      // default ACL of the directory it was made in, which would let others
      // in.
      if (::fgetxattr(out_fd, kAcl, nullptr, 0) < 0 && (errno == ENODATA || errno == ENOTSUP)) {
        return true;
      }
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
#endif
  return true;
}

bool restore_set_id_bits(FileHandle out, const FileStatus& status, std::string& why) {
  if ((status.mode & (S_ISUID | S_ISGID)) == 0) return true;
  struct stat st;
  if (::fstat(fd_of(out), &st) != 0) {
    why = std::string("cannot read the new file's permissions: ") + std::strerror(errno);
    return false;
  }
  // Only the bits the new file may have: those that came with its owner
  // and group.
  auto mode = static_cast<mode_t>(status.mode);
  if (st.st_uid != static_cast<uid_t>(status.owner)) mode &= ~mode_t{S_ISUID};
  if (st.st_gid != static_cast<gid_t>(status.group)) mode &= ~mode_t{S_ISGID};
  if ((st.st_mode & 07777) == mode) return true;
  if (::fchmod(fd_of(out), mode) != 0) {
    why = std::string("cannot set the new file's permissions: ") + std::strerror(errno);
    return false;
  }
  return true;
}

FileHandle create_unique_temp(const Directory& dir, const std::string& stem, std::string& name) {
  TempNames names(static_cast<std::uint64_t>(::getpid()));
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = names.next(stem);
    // O_EXCL: a name that exists, a link included, is never opened.
    const int fd = ::openat(fd_of(dir.handle), name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return kNoFile;
  }
  errno = EEXIST;
  return kNoFile;
}

bool sync_directory(const Directory& dir) { return flush_to_disk(dir.handle); }

bool remove_at(const Directory& dir, const std::string& name) {
  return ::unlinkat(fd_of(dir.handle), name.c_str(), 0) == 0;
}

bool rename_no_replace(const Directory& from_dir, const std::string& from,
                       const Directory& to_dir, const std::string& to) {
  const int from_fd = fd_of(from_dir.handle);
  const int to_fd = fd_of(to_dir.handle);
#if defined(RENAME_NOREPLACE)
  // Linux: one call that fails on an existing target.
  if (::renameat2(from_fd, from.c_str(), to_fd, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
#endif
  // Elsewhere, and on a file system without the no-replace flag: link fails
  // on an existing target, and across file systems, just as the rename should.
  if (::linkat(from_fd, from.c_str(), to_fd, to.c_str(), 0) != 0) return false;
  if (::unlinkat(from_fd, from.c_str(), 0) != 0) {
    ::unlinkat(to_fd, to.c_str(), 0);
    return false;
  }
  return true;
}

bool rename_replacing(const Directory& dir, const std::string& from, const std::string& to) {
  return ::renameat(fd_of(dir.handle), from.c_str(), fd_of(dir.handle), to.c_str()) == 0;
}

void remove_if_same(const Directory& dir, const std::string& name, const FileStatus& file) {
  if (name_is(dir, name, file)) ::unlinkat(fd_of(dir.handle), name.c_str(), 0);
}

namespace {

// A file made in `dir` under a name of its own and removed at once.
int open_and_unlink(const std::string& dir) {
  std::string name = dir + "/voke-XXXXXX";
  const int fd = ::mkstemp(name.data());
  if (fd >= 0) {
    ::unlink(name.c_str());
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  return fd;
}

}  // namespace

FileHandle create_unnamed_temp() {
  std::vector<std::string> dirs;
  if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir != nullptr && *tmpdir != '\0') {
    dirs.emplace_back(tmpdir);
  }
  dirs.emplace_back("/tmp");
  dirs.emplace_back(".");
  int error = ENOENT;
  for (const std::string& dir : dirs) {
#if defined(O_TMPFILE)
    // Linux: a file that never has a name; elsewhere, and on a file system
    // without unnamed files, one removed at once.
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
      fd = open_and_unlink(dir);
    }
#else
    const int fd = open_and_unlink(dir);
#endif
    if (fd >= 0) return fd;
    error = errno;
  }
  errno = error;
  return kNoFile;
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

FileHandle standard_input() { return STDIN_FILENO; }
FileHandle standard_output() { return STDOUT_FILENO; }
FileHandle standard_error() { return STDERR_FILENO; }

bool is_terminal(FileHandle file) { return ::isatty(fd_of(file)) == 1; }

bool output_takes_utf8(FileHandle) {
  if (std::setlocale(LC_CTYPE, "") == nullptr) {
    // The locale named is not installed: its name still says which
    // character set the terminal expects.
    for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
      const char* value = std::getenv(variable);
      if (value != nullptr && *value != '\0') return names_utf8(value);
    }
    return false;
  }
  const char* codeset = nl_langinfo(CODESET);
  return codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0;
}

static_assert(sizeof(sigset_t) <= 128, "the old signal mask is kept in 128 bytes");

namespace {

sigset_t interrupt_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// The interrupts this process was started with ignored (`nohup`, a shell's
// background job). Blocked, such a signal is kept pending instead of being
// dropped, so whoever takes pending interrupts must pass these over.
sigset_t ignored_interrupts() {
  sigset_t ignored;
  sigemptyset(&ignored);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction action;
    if (sigaction(signal_number, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
      sigaddset(&ignored, signal_number);
    }
  }
  return ignored;
}

// The signal mask in force before, kept in an object's opaque bytes (the
// header knows no sigset_t).
using SavedMask = unsigned char[128];
static_assert(sizeof(sigset_t) <= sizeof(SavedMask));

// Blocks the interrupts on this thread, and on the threads it starts from
// now on; keeps the mask in force before in `saved`.
void block_interrupts(SavedMask& saved) {
  const sigset_t set = interrupt_signals();
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &set, &old);
  std::memcpy(&saved[0], &old, sizeof old);
}

// Puts back the mask `block_interrupts` kept: an interrupt that came
// meanwhile is delivered now.
void restore_mask(const SavedMask& saved) {
  sigset_t old;
  std::memcpy(&old, saved, sizeof old);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

Interrupts::Interrupts() {
  // Blocked and waited for, an ignored signal would be received all the same.
  const sigset_t ignored = ignored_interrupts();
  std::memcpy(ignored_, &ignored, sizeof ignored);
  block_interrupts(saved_);
  try {
    thread_ = std::thread(&Interrupts::wait_for_signals, this);
    active_ = true;
  } catch (const std::system_error&) {
    // No thread to wait for them: acted on as they always were, a signal
    // would end the run with its temporary file left, or between the two
    // renames. They wait for `poll`, or for the end of the run.
    held_ = true;
  }
}

Interrupts::~Interrupts() {
  if (held_) {
    // One that came after the last poll is delivered now, the run done.
    restore_mask(saved_);
    return;
  }
  if (!thread_.joinable()) return;
  {
    const std::lock_guard<SwapLock> held(lock);
    stopping_ = true;
  }
  // Wakes the waiting thread with one of the signals it waits for (blocked
  // there, so nothing is ended by it); seeing `stopping_`, it only returns.
  pthread_kill(thread_.native_handle(), SIGHUP);
  thread_.join();
  // A signal that came after the run is delivered now, as it would have been.
  restore_mask(saved_);
}

void Interrupts::wait_for_signals() {
  const sigset_t set = interrupt_signals();
  for (;;) {
    int signal_number = 0;
    if (sigwait(&set, &signal_number) != 0) continue;
    // Waits for the swaps in progress, which then have nothing left to
    // remove, and lets no other begin.
    const std::lock_guard<SwapLock> held(lock);
    if (stopping_) return;
    sigset_t ignored;
    std::memcpy(&ignored, ignored_, sizeof ignored);
    if (sigismember(&ignored, signal_number) == 1) continue;
    end_by(signal_number);
  }
}

void Interrupts::end_by(int signal_number) {
  remove_temps();
  // The process ends as the signal ends it, so its status says which.
  ::signal(signal_number, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal_number);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  // Ends the process; were the signal somehow not to, the status would
  // still say which it was.
  ::raise(signal_number);
  // cppcheck-suppress unreachableCode ; raise returns where the signal doesn't end us
  ::_exit(128 + signal_number);
}

void Interrupts::poll() {
  if (!held_) return;
  sigset_t waiting;
  if (sigpending(&waiting) != 0) return;
  sigset_t ignored;
  std::memcpy(&ignored, ignored_, sizeof ignored);
  for (const int signo : {SIGINT, SIGTERM, SIGHUP}) {
    if (sigismember(&waiting, signo) != 1) continue;
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signo);
    int taken = 0;
    if (sigwait(&one, &taken) != 0) continue;
    // Ignored when the run began, it stays ignored.
    if (sigismember(&ignored, taken) == 1) continue;
    const std::lock_guard<SwapLock> held(lock);
    end_by(taken);
  }
}

// The swap runs on whichever thread the run is on, so the mask is that
// thread's.
InterruptHold::InterruptHold() : saved_{} { block_interrupts(saved_); }

InterruptHold::~InterruptHold() { restore_mask(saved_); }

StopSignals::StopSignals() {
  const sigset_t ignored = ignored_interrupts();
  std::memcpy(ignored_, &ignored, sizeof ignored);
  block_interrupts(saved_);
}

StopSignals::~StopSignals() { restore_mask(saved_); }

int StopSignals::pending() {
  sigset_t waiting;
  if (sigpending(&waiting) != 0) return 0;
  sigset_t ignored;
  std::memcpy(&ignored, ignored_, sizeof ignored);
  for (const int signo : {SIGINT, SIGTERM, SIGHUP}) {
    if (sigismember(&waiting, signo) == 1 && sigismember(&ignored, signo) != 1) {
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, signo);
      int taken = 0;
      if (sigwait(&one, &taken) == 0) return taken;
    }
  }
  return 0;
}

void die_of_signal(int signal) {
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

}  // namespace voke
