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

// Runs the binary with its standard output (and its standard error, when
// `errors_too`) on a pseudo-terminal in raw mode, so the bytes arrive as
// written; gives all it wrote there. It is to end with `status`.
std::string run_on_terminal(const std::vector<std::string>& args,
                            const std::filesystem::path& cwd, bool errors_too = false,
                            int status_wanted = 0) {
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
    ::dup2(errors_too ? slave : null, STDERR_FILENO);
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
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == status_wanted) << shown;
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

// Names that hold terminal controls (a new window title, a cleared screen, a
// carriage return that writes over the line, a C1 CSI raw or in UTF-8) are
// shown escaped on a terminal, in every list, summary and message, so a
// hostile tree can't drive the user's terminal; redirected, each name keeps
// its bytes, as scripts read them.
TEST(TerminalNames, HostileNamesAreShownEscapedOnATerminalOnly) {
  const std::string names[] = {"evil\x1B]0;PWNED\x07.prg", "clr\x1B[2J\x1B[H.prg",
                               "cr\rfake.prg", "c1\x9B" "31m.prg", "u8\xC2\x9B" "31m.prg"};
  const std::string shown_names[] = {"evil\\033]0;PWNED\\a.prg", "clr\\033[2J\\033[H.prg",
                                     "cr\\rfake.prg", "c1\\233" "31m.prg",
                                     "u8\\302\\233" "31m.prg"};
  ScratchDir dir;
  for (const std::string& n : names) write_file(dir / n, "STORE 1 TO x\r\nIF .T.\r\n");
  // A control byte anywhere but in a line end would reach the terminal.
  const auto expect_inert = [](const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto b = static_cast<unsigned char>(text[i]);
      const bool line_end = b == '\n' || (b == '\r' && i + 1 < text.size() && text[i + 1] == '\n');
      EXPECT_TRUE(line_end || (b >= 0x20 && b != 0x7F && b != 0x9B)) << i << ": " << text;
    }
  };
  const std::string check = run_on_terminal({"--check", "--indent=3", "."}, dir.path, true, 1);
  expect_inert(check);
  for (const std::string& n : shown_names) {
    EXPECT_NE(check.find("./" + n + "\n"), std::string::npos) << n;  // the list
    EXPECT_NE(check.find("voke: ./" + n + ":2: IF"), std::string::npos) << n;  // a message
  }
  const RunOutput redirected =
      run_voke({"--check", "--indent=3", "--quiet", "."}, {.cwd = dir.path});
  EXPECT_EQ(redirected.status, 1);
  for (const std::string& n : names) {
    EXPECT_NE(redirected.out.find("./" + n + "\n"), std::string::npos);
    EXPECT_NE(redirected.err.find("./" + n + ":2:"), std::string::npos) << redirected.err;
  }

  const std::string diff = run_on_terminal({"--diff", "--quiet", "."}, dir.path, true, 1);
  for (std::size_t at = 0; (at = diff.find("\n--- ", at)) != std::string::npos; ++at) {
    expect_inert(diff.substr(at, diff.find('\n', at + 1) - at));
  }
  const std::string in_place = run_on_terminal({"--", "."}, dir.path, true);
  expect_inert(in_place);
  EXPECT_NE(in_place.find("./" + shown_names[0] + ": 2 lines"), std::string::npos) << in_place;
  // The classic run names what it could not find on its console.
  const std::string classic = run_on_terminal({"\x1B[2Jgone"}, dir.path, true, 1);
  EXPECT_NE(classic.find("File \"\\033[2Jgone.PRG\" not found"), std::string::npos) << classic;
  EXPECT_EQ(classic.find('\x1B'), std::string::npos);
}

}  // namespace
}  // namespace voke::test
