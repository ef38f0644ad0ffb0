// Large files through the built binary, which scans them on several threads
// where there are processors for it: every byte it writes (the file, the
// backup, standard output) as the one-thread core gives them, in place and
// in each mode that reads a regular file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "e2e_support.h"
#include "front/unified_diff.h"
#include "voke/report.h"
#include "voke/rewrite.h"

namespace voke::test {
namespace {

struct BigCase {
  const char* name;
  std::string raw;
};

// Well past the size from which the binary uses more threads.
std::vector<BigCase> big_cases() {
  std::string long_line;
  // No tab in it: the probe for text --safe keeps spends time of the order
  // of the line's length on each tab of a line (a tab in a string?), which
  // is not what is tested here.
  while (long_line.size() < 1'500'000) long_line += "Store Date() TO x && more ";
  return {
      {"program text", big_program(3'000'000, "p")},
      {"a quote open from the first line to the end", "? \"never closed\r\n" + big_program(2'000'000, "q")},
      {"one line of 1.5 MB with no line end", long_line},
      {"a long line among short ones",
       big_program(1'000'000, "a") + long_line + "\r\n" + big_program(500'000, "b")},
  };
}

std::string statistics(const RunCounters& counters, const RunSettings& settings) {
  std::string text;
  unsigned char buffer[4096];
  ByteSink sink{buffer, 0, sizeof buffer, flush_to_string, &text};
  print_statistics(sink, counters, settings);
  sink_drain(sink);
  return text;
}

TEST(ParallelEndToEnd, InPlaceGivesTheOneThreadFileAndConsole) {
  const RunSettings upper_lower{CaseChoice::upper, CaseChoice::lower};
  for (const BigCase& c : big_cases()) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    write_file(dir / "BIG.PRG", c.raw);
    const RunOutput run = run_voke({"big", "u", "l"}, {.cwd = dir.path});
    const RewriteResult want = rewrite_bytes(c.raw, upper_lower);
    EXPECT_EQ(run.status, 0);
    // Not EXPECT_EQ: a difference would print megabytes.
    EXPECT_TRUE(read_file(dir / "BIG.PRG") == want.output);
    EXPECT_TRUE(read_file(dir / "BIG.BAK") == c.raw);
    EXPECT_TRUE(run.out == want.console + statistics(want.counters, upper_lower));
  }
}

TEST(ParallelEndToEnd, ModesGiveTheOneThreadResult) {
  for (const BigCase& c : big_cases()) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    write_file(dir / "BIG.PRG", c.raw);
    const RewriteResult want = rewrite_bytes(c.raw, RunSettings{});

    const RunOutput out = run_voke({"--stdout", "BIG.PRG"}, {.cwd = dir.path});
    EXPECT_EQ(out.status, 0);
    EXPECT_TRUE(out.out == want.output);

    std::string diff;
    unsigned char buffer[4096];
    ByteSink sink{buffer, 0, sizeof buffer, flush_to_string, &diff};
    write_unified_diff(sink, "BIG.PRG", c.raw, want.output);
    sink_drain(sink);
    const RunOutput shown = run_voke({"--diff", "BIG.PRG"}, {.cwd = dir.path});
    EXPECT_EQ(shown.status, 1);
    EXPECT_TRUE(shown.out == diff);

    const RunOutput check = run_voke({"--check", "BIG.PRG"}, {.cwd = dir.path});
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.out, "BIG.PRG\n");

    // Rewritten once, the file is as it should be: --check finds nothing.
    write_file(dir / "DONE.PRG", want.output);
    const RunOutput done = run_voke({"--check", "DONE.PRG"}, {.cwd = dir.path});
    EXPECT_EQ(done.status, 0);
    EXPECT_EQ(done.out, "");

    const RunOutput summary = run_voke({"--commands=L", "BIG.PRG"}, {.cwd = dir.path});
    EXPECT_EQ(summary.status, 0);
    EXPECT_TRUE(read_file(dir / "BIG.PRG") == want.output);
    EXPECT_NE(summary.out.find(std::to_string(want.counters.words_analysed) + " words"),
              std::string::npos)
        << summary.out;
  }
}

// Several files, large and small, in one --diff on several jobs: each
// file's diff whole and in the order given, a large one going straight out
// once those before it are printed; patch applies the lot.
TEST(ParallelEndToEnd, DiffsOfSeveralFilesComeInOrder) {
  ScratchDir dir;
  const std::vector<std::pair<std::string, std::string>> files = {
      {"A.PRG", "use a\n"},
      {"B.PRG", big_program(2'000'000, "b")},
      {"C.PRG", "store 1 to c\r\n"},
      {"D.PRG", big_program(1'500'000, "d") + "\x1A" "after"},
      {"E.PRG", "USE E\r\n\x1A"},
  };
  std::string want;
  std::vector<std::string> args = {"--diff", "--jobs=3", "--quiet"};
  for (const auto& [name, text] : files) {
    write_file(dir / name, text);
    std::string diff;
    unsigned char buffer[4096];
    ByteSink sink{buffer, 0, sizeof buffer, flush_to_string, &diff};
    write_unified_diff(sink, name, text, rewrite_bytes(text, RunSettings{}).output);
    sink_drain(sink);
    want += diff;
    args.push_back(name);
  }
  for (int round = 0; round < 3; ++round) {
    const RunOutput run = run_voke(args, {.cwd = dir.path});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out == want) << "the diffs differ or come out of order";
    EXPECT_EQ(run.err, "");
  }
#ifndef _WIN32
  write_file(dir / "all.diff", want);
  const RunOutput patched = run_voke({"-c", "command -v patch >/dev/null || exit 77; "
                                            "patch -s -p1 <all.diff"},
                                     {.cwd = dir.path, .program = "/bin/sh"});
  if (patched.status == 77) GTEST_SKIP() << "no patch on this system";
  ASSERT_EQ(patched.status, 0) << patched.err;
  for (const auto& [name, text] : files) {
    EXPECT_TRUE(read_file(dir / name) == rewrite_bytes(text, RunSettings{}).output) << name;
  }
#endif
}

#ifndef _WIN32  // a library preloaded into the binary
// A read that fails part-way through a large file: the fatal read error,
// and the input and the older backup stay as they were.
TEST(ParallelEndToEnd, AFailedReadLeavesTheFilesAlone) {
  const std::string old = big_program(2'500'000, "r");
  std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0";
  if (const char* given = std::getenv("ASAN_OPTIONS")) asan += std::string(":") + given;
  for (const std::size_t after : {std::size_t{0}, std::size_t{300'000}, old.size() - 1, old.size()}) {
    SCOPED_TRACE("read fails after " + std::to_string(after) + " bytes");
    ScratchDir dir;
    write_file(dir / "BIG.PRG", old);
    write_file(dir / "BIG.BAK", "older\r\n");
    const RunOutput run =
        run_voke({"big"}, {.cwd = dir.path,
                           .env = {std::string("LD_PRELOAD=") + VOKE_READ_FAULT_SHIM,
                                   "VOKE_READ_FAULT_AFTER=" + std::to_string(after), asan}});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("\a\r\n\r\nFatal Read Error.\r\n"), std::string::npos)
        << run.out.substr(0, 200) << run.err;
    EXPECT_TRUE(read_file(dir / "BIG.PRG") == old);
    EXPECT_EQ(read_file(dir / "BIG.BAK"), "older\r\n");
  }
}
#endif

#ifndef _WIN32  // a library preloaded into the binary
// Re-indentation depends on every line before, so it runs on one thread;
// the same run with no thread to be had (one thread all through) gives the
// very same bytes, in place and on standard output.
TEST(ParallelEndToEnd, IndentGivesWhatOneThreadGives) {
  std::string text;
  for (int i = 0; text.size() < 2'000'000; ++i) {
    text += "IF x = " + std::to_string(i) + "\r\nstore 1 to y\r\nDO WHILE .T.\r\n? \"a\"\r\n";
    text += "ENDDO\r\nELSE\r\n* note\r\nTEXT\r\n  Kept As Stored\r\nENDTEXT\r\nENDIF\r\n";
  }
  std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0";
  if (const char* given = std::getenv("ASAN_OPTIONS")) asan += std::string(":") + given;
  const std::vector<std::string> one_thread{std::string("LD_PRELOAD=") + VOKE_READ_FAULT_SHIM,
                                            "VOKE_THREAD_FAULT=1", asan};
  ScratchDir dir;
  write_file(dir / "BIG.PRG", text);
  const RunOutput many = run_voke({"--indent=3", "--stdout", "BIG.PRG"}, {.cwd = dir.path});
  const RunOutput one =
      run_voke({"--indent=3", "--stdout", "BIG.PRG"}, {.cwd = dir.path, .env = one_thread});
  EXPECT_EQ(many.status, one.status);
  EXPECT_TRUE(many.out == one.out);
  EXPECT_EQ(many.err, one.err);

  ScratchDir other;
  write_file(other / "BIG.PRG", text);
  EXPECT_EQ(run_voke({"--indent=3", "BIG.PRG"}, {.cwd = dir.path}).status, 0);
  EXPECT_EQ(run_voke({"--indent=3", "BIG.PRG"}, {.cwd = other.path, .env = one_thread}).status, 0);
  EXPECT_TRUE(read_file(dir / "BIG.PRG") == read_file(other / "BIG.PRG"));
  EXPECT_TRUE(read_file(dir / "BIG.PRG") == one.out);
}
#endif

#ifndef _WIN32  // a library preloaded into the binary
// The classic reading's note that --safe would keep some text comes from
// the reads, which stay in order on one thread: a large file on several
// threads gives the very same note, file and console.
TEST(ParallelEndToEnd, KeptTextNoteAsOnOneThread) {
  std::string text = big_program(1'500'000, "k");
  text += "TEXT\r\n  Kept As Stored\r\nENDTEXT\r\n" + big_program(500'000, "l");
  std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0";
  if (const char* given = std::getenv("ASAN_OPTIONS")) asan += std::string(":") + given;
  const std::vector<std::string> one_thread{std::string("LD_PRELOAD=") + VOKE_READ_FAULT_SHIM,
                                            "VOKE_THREAD_FAULT=1", asan};
  ScratchDir many_dir;
  ScratchDir one_dir;
  write_file(many_dir / "BIG.PRG", text);
  write_file(one_dir / "BIG.PRG", text);
  const RunOutput many = run_voke({"big"}, {.cwd = many_dir.path});
  const RunOutput one = run_voke({"big"}, {.cwd = one_dir.path, .env = one_thread});
  EXPECT_EQ(many.status, 0);
  EXPECT_EQ(one.status, 0);
  EXPECT_TRUE(many.out == one.out);
  EXPECT_EQ(many.err, one.err);
  EXPECT_NE(many.err.find("--safe keeps"), std::string::npos) << many.err;
  EXPECT_TRUE(read_file(many_dir / "BIG.PRG") == read_file(one_dir / "BIG.PRG"));
}
#endif

}  // namespace
}  // namespace voke::test
