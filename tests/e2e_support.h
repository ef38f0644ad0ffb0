// Runs the built binary in a scratch directory and reads back what it left.
#pragma once

#ifdef _WIN32
#include <sys/types.h>
// No file size limit on Windows; the field stays for the tests' sake.
using rlim_t = unsigned long long;
#define RLIM_INFINITY (~0ULL)
// Nor other users: the fields stay, unused.
using uid_t = unsigned;
using gid_t = unsigned;
#else
#include <sys/resource.h>
#endif
#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace voke::test {

/// Lets threads start together, as std::latch would: each waits in
/// `arrive_and_wait` until `count` have come. (MinGW's std::latch of GCC 12
/// now and then misses the wake-up, which left a test waiting for ever under
/// Wine.)
class StartTogether {
 public:
  explicit StartTogether(std::ptrdiff_t count) : left_(count) {}
  void arrive_and_wait() {
    std::unique_lock<std::mutex> held(lock_);
    if (--left_ <= 0) {
      all_.notify_all();
      return;
    }
    all_.wait(held, [this] { return left_ <= 0; });
  }

 private:
  std::mutex lock_;
  std::condition_variable all_;
  std::ptrdiff_t left_;
};

/// The path named by UTF-8 bytes, as the program reads its arguments on
/// every system (a plain std::string would be read in the ANSI code page
/// on Windows).
inline std::filesystem::path utf8_path(std::string_view name) {
  return std::filesystem::path(std::u8string(name.begin(), name.end()));
}

/// A fresh directory under the system's temporary directory, removed with
/// everything in it when the object goes.
struct ScratchDir {
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  /// The path of `name` inside the directory.
  std::filesystem::path operator/(std::string_view name) const { return path / utf8_path(name); }
  std::filesystem::path path;
};

/// How to start the child.
struct RunOptions {
  /// The working directory of the child.
  std::filesystem::path cwd;
  /// RLIMIT_FSIZE for the child, with SIGXFSZ ignored so an oversized write
  /// fails like a full disk (POSIX only).
  rlim_t file_size_limit = RLIM_INFINITY;
  /// Under `file_size_limit`, leave SIGXFSZ as it is by default (it ends the
  /// process), as a shell's `ulimit -f` does.
  bool file_size_signal = false;
  /// RLIMIT_AS for the child: how much memory it may map, so that an
  /// allocation fails as when memory runs out.
  rlim_t address_space_limit = RLIM_INFINITY;
  /// RLIMIT_STACK for the child, as `ulimit -s` sets it (POSIX only).
  rlim_t stack_limit = RLIM_INFINITY;
  /// Signals the child starts with ignored, as nohup leaves SIGHUP.
  std::vector<int> ignored_signals;
  /// Extra environment variables, NAME=VALUE, each replacing an inherited
  /// one of that name. LC_ALL=C is set unless given.
  std::vector<std::string> env;
  /// Bytes fed to the child's standard input (closed after them).
  std::string stdin_data;
  /// The program to run; the built voke unless set.
  std::string program;
  /// Windows only: files that standard input reads from, and standard
  /// output and error append to, as cmd's `<` and `>>` would, instead of
  /// the pipes (the POSIX tests use the shell for this).
  std::filesystem::path stdin_file, stdout_file, stderr_file;
  /// When set, the child gives up root for this user and group (and no
  /// supplementary group but `extra_group`, when set) before it starts.
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  gid_t extra_group = static_cast<gid_t>(-1);
};

/// Users that no account on a test machine has; root can hand files to them.
inline constexpr uid_t kOtherUser = 54321;
inline constexpr uid_t kThirdUser = 54322;
inline constexpr gid_t kOtherGroup = 54321;
inline constexpr gid_t kSharedGroup = 54323;

/// What the child left behind.
struct RunOutput {
  std::string out;  ///< everything written to standard output
  std::string err;  ///< everything written to standard error
  int status = -1;  ///< exit status, or 128 + signal number
};

/// True where the file system holds one name whatever its case (Windows):
/// there, tests that choose among names differing only in case leave those
/// cases out.
#ifdef _WIN32
inline constexpr bool kNamesIgnoreCase = true;
#else
inline constexpr bool kNamesIgnoreCase = false;
#endif

/// True where the tests can't make symbolic links (Windows under Wine,
/// and Windows without developer mode).
inline constexpr bool kNoSymlinks = kNamesIgnoreCase;

/// True when two of `names` (and `also`, when given) differ in case alone.
bool names_differ_only_in_case(std::vector<std::string> names, const std::string& also = "");

/// Runs the program with `args` (not counting its own name).
RunOutput run_voke(const std::vector<std::string>& args, const RunOptions& options);

/// Starts the program like `run_voke` but returns at once with its process
/// id; its standard input and outputs are the null device (`stdin_data` is
/// unused).
pid_t start_voke(const std::vector<std::string>& args, const RunOptions& options);

/// Waits for a child of `start_voke`: its exit status, or 128 + signal number.
int wait_voke(pid_t pid);

/// Creates or empties the file and opens it for writing: a platform
/// FileHandle (front/platform.h), or -1.
std::intptr_t open_output_file(const std::filesystem::path& path);

/// Holds a file as another run holds its temporary file, until released: an
/// exclusive flock on POSIX; on Windows the file open and shared with
/// readers and a rename only.
class HeldFile {
 public:
  explicit HeldFile(const std::filesystem::path& path);
  ~HeldFile() { release(); }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  void release();

 private:
  std::intptr_t handle_;
};

/// (POSIX) A run whose standard output and error are pipes that nobody reads yet:
/// once the console's first block has filled its pipe, the run waits in the
/// middle of its scan until `finish_held` reads on.
struct HeldRun {
  pid_t pid = -1;
  int out_fd = -1;
  int err_fd = -1;
};

/// Starts a held run and returns once its first console block has arrived
/// (the scan has begun, the temporary file is open), or with `on_errors`
/// its first bytes on standard error; pid -1 when that did not happen
/// within ten seconds.
HeldRun start_held(const std::vector<std::string>& args, const RunOptions& options,
                   bool on_errors = false);

/// Reads what the held run writes until it ends, and waits for it.
RunOutput finish_held(HeldRun& run);

/// The whole contents of a file; fails the test when it cannot be read.
std::string read_file(const std::filesystem::path& path);

/// Creates or replaces a file with exactly `bytes`.
void write_file(const std::filesystem::path& path, std::string_view bytes);

/// The names in a directory, sorted.
std::vector<std::string> list_dir(const std::filesystem::path& dir);

/// Waits up to 20 seconds for `dir` to hold more than `names` names (a run
/// has made its temporary file, so it has opened its input); false when
/// it never did.
bool wait_for_more_names(const std::filesystem::path& dir, std::size_t names);

/// Runs `voke x` and `voke --quiet -- x` in `dir`, where X.BAK is X.PRG
/// under another name, holding `old`: each must refuse, and leave both
/// names and their text as they were.
void expect_backup_refused(const ScratchDir& dir, const std::string& old);

/// The console text of a completed run's progress for `lines` line ends.
std::string progress_text(unsigned long lines);

/// A program text of at least `bytes` bytes in CR LF lines: commands,
/// function calls, comments, quoted text and tabs, every line marked with
/// `tag` and its number so that texts of different tags never agree.
std::string big_program(std::size_t bytes, std::string_view tag = "");

}  // namespace voke::test
