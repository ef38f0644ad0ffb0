/*
 * Runs the voke binary on files in a scratch directory and checks what it prints: the running line
 * counter, then the closing statistics. Three tests compare the whole console text, with the
 * counter's part built by `progress_text`. The last test prints far too much for that, so it
 * checks the start, the end and the total length, which `progress_size` works out by arithmetic.
 * Exit status and the files left on disk are checked where they matter to the case.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>

#include "e2e_support.h"

namespace {

using voke::test::progress_text;
using voke::test::read_file;
using voke::test::run_voke;
using voke::test::ScratchDir;
using voke::test::write_file;

// Nine lines, four of them comments: 9 / 4 is 2.25, which the report shows
// as 2.3. Words: 4 + 2 + 1 + 3 + 1, of which 4 + 1 + 1 + 0 + 1 are commands.
constexpr std::string_view kNineLines =
    "* a\r\n"
    "store date() to d\r\n"
    "&& b\r\n"
    "use x\r\n"
    "* c\r\n"
    "skip\r\n"
    "* d\r\n"
    "x = 1\r\n"
    "return\r\n";

TEST(ReportEndToEnd, CompletedRunPrintsProgressThenReport) {
  ScratchDir dir;
  write_file(dir / "test.prg", kNineLines);
  const auto run = run_voke({"test", "u", "l"}, {.cwd = dir.path});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // The arguments `u` and `l` choose the last two report lines: commands in upper case, functions
  // in lower. Without them the next tests expect the reverse.
  EXPECT_EQ(run.out, progress_text(9) +
                         "\r\n\r\nStats:"
                         "\r\nLines of code checked..........: 9"
                         "\r\nLines of comments..............: 4"
                         "\r\nComments to source code ratio..: 1 to 2.3"
                         "\r\nWords analyzed.................: 11"
                         "\r\ndBASE commands converted.......: 7"
                         "\r\nCommands  were converted to....: UPPER CASE"
                         "\r\nFunctions were converted to....: lower case\r\n");
}

// With no lines and no comments the ratio has nothing to divide, and must still print as `0 to
// 0.0` with status 0.
TEST(ReportEndToEnd, EmptyInputReportsZeroLines) {
  ScratchDir dir;
  write_file(dir / "test.prg", "");
  const auto run = run_voke({"test"}, {.cwd = dir.path});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, progress_text(0) +
                         "\r\n\r\nStats:"
                         "\r\nLines of code checked..........: 0"
                         "\r\nLines of comments..............: 0"
                         "\r\nComments to source code ratio..: 0 to 0.0"
                         "\r\nWords analyzed.................: 0"
                         "\r\ndBASE commands converted.......: 0"
                         "\r\nCommands  were converted to....: lower case"
                         "\r\nFunctions were converted to....: UPPER CASE\r\n");
}

TEST(ReportEndToEnd, FailedRenamesComeBeforeTheFullReport) {
  ScratchDir dir;
  write_file(dir / "test.prg", "store date() to d\r\n");
  // An older backup that cannot be deleted: a directory with a file in it.
  std::filesystem::create_directory(dir / "test.bak");
  write_file(dir / "test.bak" / "keep", "kept");
  const auto run = run_voke({"test"}, {.cwd = dir.path});
  EXPECT_EQ(run.status, 1);
  // The order matters: the backup rename fails first, so `test.prg` keeps its name and the second
  // rename fails too. The statistics still follow. One line without comments gives the ratio `0 to
  // 1.0`.
  EXPECT_EQ(run.out, progress_text(1) +
                         "\a\r\n\r\nError re-naming original input file to .BAK\r\n\r\n"
                         "\a\r\n\r\nError re-naming temp output file to original .PRG file\r\n\r\n"
                         "\r\n\r\nStats:"
                         "\r\nLines of code checked..........: 1"
                         "\r\nLines of comments..............: 0"
                         "\r\nComments to source code ratio..: 0 to 1.0"
                         "\r\nWords analyzed.................: 4"
                         "\r\ndBASE commands converted.......: 4"
                         "\r\nCommands  were converted to....: lower case"
                         "\r\nFunctions were converted to....: UPPER CASE\r\n");
  EXPECT_EQ(read_file(dir / "test.prg"), "store date() to d\r\n");
  // The converted text survives under the temporary name, with the function in upper case by
  // default and a Ctrl-Z at the end.
  EXPECT_EQ(read_file(dir / "ZZZZZZZZ.ZZZ"), "store DATE() to d\r\n\x1A");
  EXPECT_EQ(read_file(dir / "test.bak" / "keep"), "kept");
}

// The number of console bytes the running counter takes for `lines` line
// ends: each count once, then as many backspaces as it has digits.
std::uint64_t progress_size(std::uint64_t lines) {
  std::uint64_t size = std::string_view("\r\n\r\nChecking line: ").size();
  // Each pass handles the counts of one digit width, from `from` to `to`, at `width` digits plus
  // `width` backspaces each. For 12 lines: 9 counts of 2 bytes and 3 of 4 bytes make 30, plus the
  // 19-byte heading, 49. For 0 lines only the heading remains.
  for (std::uint64_t width = 1, from = 1; from <= lines; ++width, from *= 10) {
    const std::uint64_t to = std::min(lines, from * 10 - 1);
    size += 2 * width * (to - from + 1);
  }
  return size;
}

// A signed 16-bit counter would wrap before 40,000, and a single-precision one would stick at
// 16,777,216 because adding 1 no longer changes it.
TEST(ReportEndToEnd, CountsPastSixteenBitAndSinglePrecisionRanges) {
  // 2^24 + 100 comment lines and 40,000 lines of a command and another word:
  // lines and comment lines pass 16,777,216, words and commands pass 32,767.
  constexpr std::uint64_t kCommentLines = 16'777'316;
  constexpr std::uint64_t kWordLines = 40'000;
  constexpr std::uint64_t kLines = kCommentLines + kWordLines;
  // Built from large pieces: a loop per line costs seconds under the sanitizers.
  const auto repeated = [](std::string_view line, std::uint64_t times) {
    std::string text(line);
    while (text.size() * 2 <= line.size() * times) text += text;
    text.append(text, 0, line.size() * times - text.size());
    return text;
  };
  std::string input = repeated("*\n", kCommentLines) + repeated("d x\n", kWordLines);
  ScratchDir dir;
  write_file(dir / "big.prg", input);
  input = {};

  const auto run = run_voke({"big"}, {.cwd = dir.path});
  EXPECT_EQ(run.status, 0);
  const std::string report =
      "\r\n\r\nStats:"
      "\r\nLines of code checked..........: 16817316"
      "\r\nLines of comments..............: 16777316"
      "\r\nComments to source code ratio..: 1 to 1.0"
      "\r\nWords analyzed.................: 80000"
      "\r\ndBASE commands converted.......: 40000"
      "\r\nCommands  were converted to....: lower case"
      "\r\nFunctions were converted to....: UPPER CASE\r\n";
  EXPECT_TRUE(run.out.starts_with("\r\n\r\nChecking line: 1\b2\b3\b"));
  // On failure only the last 400 bytes are shown; the `min` keeps the start of `substr` in range
  // when the output is shorter.
  EXPECT_TRUE(run.out.ends_with("16817315\b\b\b\b\b\b\b\b16817316\b\b\b\b\b\b\b\b" + report))
      << run.out.substr(run.out.size() - std::min<std::size_t>(run.out.size(), 400));
  // The length, about 247 million bytes, stands in for comparing the middle of the counter: a
  // skipped or repeated count would change it.
  EXPECT_EQ(run.out.size(), progress_size(kLines) + report.size());
  // Each line gains a CR; one Ctrl-Z ends the text.
  EXPECT_EQ(std::filesystem::file_size(dir / "big.prg"), kCommentLines * 3 + kWordLines * 5 + 1);
}

}  // namespace
