// The counter on a terminal: the binary run on a pseudo-terminal skips
// counts to keep to the eye's pace, ends on the true last count, and leaves
// the file and the rest of the console text exactly as a redirected run.
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "core_support.h"
#include "e2e_support.h"

namespace voke::test {
namespace {

// Runs the binary with its standard output on a pseudo-terminal in raw
// mode, so the bytes arrive as written; gives all it wrote there.
std::string run_on_terminal(const std::vector<std::string>& args,
                            const std::filesystem::path& cwd) {
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "no pseudo-terminal";
    return {};
  }
  termios mode{};
  ::tcgetattr(slave, &mode);
  ::cfmakeraw(&mode);
  ::tcsetattr(slave, TCSANOW, &mode);
  std::vector<std::string> strings{VOKE_BINARY};
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::dup2(null, STDIN_FILENO);
    ::dup2(slave, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::close(master);
    ::setenv("LC_ALL", "C", 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(slave);
  std::string shown;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n > 0) {
      shown.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;  // EIO: the program has closed the terminal
    }
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return shown;
}

// The counts in a counter's text: each its digits, then as many backspaces.
std::vector<std::uint64_t> counts_in(std::string_view text) {
  std::vector<std::uint64_t> counts;
  while (!text.empty()) {
    std::size_t digits = 0;
    std::uint64_t value = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
      value = value * 10 + static_cast<std::uint64_t>(text[digits] - '0');
      ++digits;
    }
    if (digits == 0 || text.substr(digits, digits) != std::string(digits, '\b')) {
      ADD_FAILURE() << "not a count: " << text.substr(0, 40);
      return counts;
    }
    counts.push_back(value);
    text.remove_prefix(2 * digits);
  }
  return counts;
}

TEST(TerminalCounter, SkipsCountsAndEndsOnTheLastOneAsARedirectedRunDoes) {
  constexpr std::uint64_t kLines = 300000;
  std::string text;
  for (std::uint64_t i = 0; i < kLines; ++i) text += i % 5 == 0 ? "* Note\r\n" : "store x\r\n";
  ScratchDir dir;
  write_file(dir / "BIG.PRG", text);
  const std::string shown = run_on_terminal({"BIG"}, dir.path);
  const std::string rewritten = read_file(dir / "BIG.PRG");

  ScratchDir other;
  write_file(other / "BIG.PRG", text);
  const RunOutput redirected = run_voke({"BIG"}, {.cwd = other.path});
  ASSERT_EQ(redirected.status, 0);
  EXPECT_EQ(rewritten, read_file(other / "BIG.PRG"));
  EXPECT_EQ(read_file(dir / "BIG.BAK"), text);

  // Redirected: every count, then the report. On the terminal: the heading,
  // some of the counts, the last among them, then the very same report.
  const std::string every_count = progress_text(kLines);
  ASSERT_TRUE(redirected.out.starts_with(every_count));
  const std::string report = redirected.out.substr(every_count.size());
  ASSERT_TRUE(shown.starts_with(kHeading));
  ASSERT_TRUE(shown.ends_with(report));
  const std::vector<std::uint64_t> counts = counts_in(std::string_view(shown).substr(
      kHeading.size(), shown.size() - kHeading.size() - report.size()));
  ASSERT_FALSE(counts.empty());
  EXPECT_EQ(counts.back(), kLines);
  for (std::size_t i = 1; i < counts.size(); ++i) EXPECT_LT(counts[i - 1], counts[i]);
  // A count every thirtieth of a second, not one a line: far fewer than the
  // lines, whatever the speed of the machine.
  EXPECT_LT(counts.size(), kLines / 100);
}

}  // namespace
}  // namespace voke::test
