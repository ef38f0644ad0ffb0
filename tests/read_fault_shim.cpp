// Preloaded into the program under test (LD_PRELOAD) to make reading a file
// fail part-way, as a failing disk would: once VOKE_READ_FAULT_AFTER bytes
// of regular files have been read, every further read of a regular file
// fails with EIO. Reads of pipes and terminals pass through untouched.
// With VOKE_THREAD_FAULT set, no thread can be started, as under a limit on
// processes: pthread_create fails with EAGAIN.
#include <dlfcn.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>

namespace {

using ReadFn = ssize_t (*)(int, void*, std::size_t);

long long fault_after() {
  const char* value = std::getenv("VOKE_READ_FAULT_AFTER");
  return value == nullptr ? -1 : std::atoll(value);
}

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, std::size_t count) {
  static const auto real = reinterpret_cast<ReadFn>(dlsym(RTLD_NEXT, "read"));
  static const long long limit = fault_after();
  static long long delivered = 0;
  struct stat st;
  if (limit < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return real(fd, buffer, count);
  if (delivered >= limit) {
    errno = EIO;
    return -1;
  }
  // Stop exactly at the limit, so the failure comes on the next read.
  const auto left = static_cast<std::size_t>(limit - delivered);
  const ssize_t n = real(fd, buffer, count < left ? count : left);
  if (n > 0) delivered += n;
  return n;
}

using PreadFn = ssize_t (*)(int, void*, std::size_t, off_t);

// The same for reads at an offset, which the modes use.
ssize_t faulty_pread(PreadFn real, int fd, void* buffer, std::size_t count, off_t offset) {
  static const long long limit = fault_after();
  static long long delivered = 0;
  struct stat st;
  if (limit < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return real(fd, buffer, count, offset);
  }
  if (delivered >= limit) {
    errno = EIO;
    return -1;
  }
  const auto left = static_cast<std::size_t>(limit - delivered);
  const ssize_t n = real(fd, buffer, count < left ? count : left, offset);
  if (n > 0) delivered += n;
  return n;
}

extern "C" ssize_t pread(int fd, void* buffer, std::size_t count, off_t offset) {
  static const auto real = reinterpret_cast<PreadFn>(dlsym(RTLD_NEXT, "pread"));
  return faulty_pread(real, fd, buffer, count, offset);
}

extern "C" ssize_t pread64(int fd, void* buffer, std::size_t count, off_t offset) {
  static const auto real = reinterpret_cast<PreadFn>(dlsym(RTLD_NEXT, "pread64"));
  return faulty_pread(real, fd, buffer, count, offset);
}

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
  using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
  if (std::getenv("VOKE_THREAD_FAULT") != nullptr) return EAGAIN;
  return real(thread, attr, start, arg);
}
