#include "e2e_support.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

namespace voke::test {

ScratchDir::ScratchDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "voke-test-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) std::abort();
  path = templ;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // Tests may leave read-only directories behind; make them removable.
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path, ec);
}

namespace {

// The argument and environment strings of one child, built before the fork
// so the child only makes system calls.
struct ChildCommand {
  std::string program;
  std::vector<std::string> argv_strings;
  std::vector<std::string> env_strings;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

void build_command(ChildCommand& cmd, const std::vector<std::string>& args,
                   const RunOptions& options) {
  cmd.program = options.program.empty() ? VOKE_BINARY : options.program;
  std::vector<std::string>& env_strings = cmd.env_strings;
  bool has_lc_all = false;
  // A variable given in the options replaces the inherited one of that name.
  const auto overridden = [&options](std::string_view entry) {
    if (entry.starts_with("LC_ALL=")) return true;
    for (const std::string& e : options.env) {
      const std::size_t eq = e.find('=');
      if (eq != std::string::npos && entry.starts_with(std::string_view(e).substr(0, eq + 1))) {
        return true;
      }
    }
    return false;
  };
  for (char** e = environ; *e != nullptr; ++e) {
    if (overridden(*e)) continue;
    env_strings.emplace_back(*e);
  }
  for (const std::string& e : options.env) {
    has_lc_all = has_lc_all || e.starts_with("LC_ALL=");
    env_strings.push_back(e);
  }
  if (!has_lc_all) env_strings.emplace_back("LC_ALL=C");
#if defined(VOKE_EMULATED)
  // A library to preload is the target's: the script that starts the
  // emulator hands it to the emulated program, so that no program of the
  // build machine on the way tries to load it.
  for (std::string& e : env_strings) {
    if (e.starts_with("LD_PRELOAD=")) e = "VOKE_TARGET_" + e;
  }
#endif
  for (std::string& e : env_strings) cmd.envp.push_back(e.data());
  cmd.envp.push_back(nullptr);
  cmd.argv_strings.push_back(cmd.program);
  cmd.argv_strings.insert(cmd.argv_strings.end(), args.begin(), args.end());
  for (std::string& a : cmd.argv_strings) cmd.argv.push_back(a.data());
  cmd.argv.push_back(nullptr);
}

// In the child after the fork: the working directory, the file size limit
// and the program itself. Never returns.
[[noreturn]] void exec_child(ChildCommand& cmd, const RunOptions& options) {
  if (options.uid != static_cast<uid_t>(-1)) {
    const gid_t groups[] = {options.extra_group};
    const bool extra = options.extra_group != static_cast<gid_t>(-1);
    if (::setgroups(extra ? 1 : 0, groups) != 0 || ::setgid(options.gid) != 0 ||
        ::setuid(options.uid) != 0) {
      ::_exit(125);
    }
  }
  if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
  for (const int signal_number : options.ignored_signals) ::signal(signal_number, SIG_IGN);
  if (options.address_space_limit != RLIM_INFINITY) {
    struct rlimit limit {
      options.address_space_limit, options.address_space_limit
    };
    ::setrlimit(RLIMIT_AS, &limit);
  }
  if (options.stack_limit != RLIM_INFINITY) {
    struct rlimit limit {
      options.stack_limit, options.stack_limit
    };
    ::setrlimit(RLIMIT_STACK, &limit);
  }
  if (options.file_size_limit != RLIM_INFINITY) {
    ::signal(SIGXFSZ, options.file_size_signal ? SIG_DFL : SIG_IGN);
    struct rlimit limit {
      options.file_size_limit, options.file_size_limit
    };
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ::execve(cmd.program.c_str(), cmd.argv.data(), cmd.envp.data());
  ::_exit(127);
}

int exit_status(int wstatus) {
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

}  // namespace

pid_t start_voke(const std::vector<std::string>& args, const RunOptions& options) {
  ChildCommand cmd;
  build_command(cmd, args, options);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    exec_child(cmd, options);
  }
  if (pid < 0) ADD_FAILURE() << "fork failed";
  return pid;
}

std::intptr_t open_output_file(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

HeldFile::HeldFile(const std::filesystem::path& path)
    : handle_(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {
  EXPECT_GE(handle_, 0);
  EXPECT_EQ(::flock(static_cast<int>(handle_), LOCK_EX), 0);
}

void HeldFile::release() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

int wait_voke(pid_t pid) {
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return exit_status(wstatus);
}

HeldRun start_held(const std::vector<std::string>& args, const RunOptions& options,
                   bool on_errors) {
  ChildCommand cmd;
  build_command(cmd, args, options);
  int out_pipe[2], err_pipe[2];
  HeldRun held;
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return held;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    exec_child(cmd, options);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  held.pid = pid;
  held.out_fd = out_pipe[0];
  held.err_fd = err_pipe[0];
  struct pollfd fd = {on_errors ? held.err_fd : held.out_fd, POLLIN, 0};
  if (pid < 0 || ::poll(&fd, 1, 10'000) != 1) {
    ADD_FAILURE() << "the run wrote nothing";
    if (pid > 0) finish_held(held);
    held.pid = -1;
  }
  return held;
}

RunOutput finish_held(HeldRun& run) {
  RunOutput result;
  bool out_open = true, err_open = true;
  char buf[65536];
  while (out_open || err_open) {
    struct pollfd fds[2];
    int n = 0;
    if (out_open) fds[n++] = {run.out_fd, POLLIN, 0};
    if (err_open) fds[n++] = {run.err_fd, POLLIN, 0};
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r <= 0) {
        if (fds[i].fd == run.out_fd) out_open = false;
        if (fds[i].fd == run.err_fd) err_open = false;
        continue;
      }
      (fds[i].fd == run.out_fd ? result.out : result.err)
          .append(buf, static_cast<std::size_t>(r));
    }
  }
  ::close(run.out_fd);
  ::close(run.err_fd);
  result.status = wait_voke(run.pid);
  run.pid = -1;
  return result;
}

RunOutput run_voke(const std::vector<std::string>& args, const RunOptions& options) {
  ChildCommand cmd;
  build_command(cmd, args, options);
  int out_pipe[2], err_pipe[2], in_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(in_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    exec_child(cmd, options);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  RunOutput result;
  // Feed standard input and drain both outputs together, so a child that
  // writes a lot never blocks on a full pipe.
  std::size_t fed = 0;
  int in_fd = in_pipe[1];
  ::signal(SIGPIPE, SIG_IGN);
  if (options.stdin_data.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  bool out_open = true, err_open = true;
  char buf[65536];
  while (out_open || err_open) {
    struct pollfd fds[3];
    int n = 0;
    if (out_open) fds[n++] = {out_pipe[0], POLLIN, 0};
    if (err_open) fds[n++] = {err_pipe[0], POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_fd) {
        const ssize_t w =
            ::write(in_fd, options.stdin_data.data() + fed, options.stdin_data.size() - fed);
        if (w > 0) fed += static_cast<std::size_t>(w);
        if (w < 0 || fed == options.stdin_data.size()) {
          ::close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r <= 0) {
        if (fds[i].fd == out_pipe[0]) out_open = false;
        if (fds[i].fd == err_pipe[0]) err_open = false;
        continue;
      }
      (fds[i].fd == out_pipe[0] ? result.out : result.err).append(buf, static_cast<std::size_t>(r));
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  result.status = wait_voke(pid);
  return result;
}

}  // namespace voke::test
