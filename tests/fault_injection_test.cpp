// The user's text survives a failing machine: a disk that fills up at any
// block of the output or at the close, a read that fails part-way, and a
// run killed at any moment. Each test runs the real binary.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "rewrite/rewrite.h"

namespace voke::test {
namespace {

namespace fs = std::filesystem;

constexpr char kTemp[] = "ZZZZZZZZ.ZZZ";
constexpr std::string_view kOlderBackup = "the backup of an earlier run\r\n";

std::string rewritten(std::string_view old) { return rewrite_bytes(old, RunSettings{}).output; }

// Compares texts of megabytes without printing them when they differ.
::testing::AssertionResult same_text(const std::string& got, std::string_view want) {
  if (got == want) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return ::testing::AssertionFailure() << got.size() << " bytes instead of " << want.size()
                                       << ", first difference at byte " << at;
}

// The input and an older backup, as a user would have them before a run.
void lay_out(const ScratchDir& dir, std::string_view old) {
  write_file(dir / "big.prg", old);
  write_file(dir / "big.bak", kOlderBackup);
}

// What every failed run must leave: the input and the older backup as they
// were, and nothing renamed.
void expect_untouched(const ScratchDir& dir, std::string_view old) {
  EXPECT_TRUE(same_text(read_file(dir / "big.prg"), old));
  EXPECT_TRUE(same_text(read_file(dir / "big.bak"), kOlderBackup));
}

// The output is written in blocks; wherever the disk fills up, the run stops
// with the fatal write error and the user's files stay as they were. The
// limits lie at and just short of every 64 KiB of the output (so at every
// block boundary for any block size that divides 64 KiB or is a multiple
// of it: one block fits exactly and the next write fails, or a block fits
// only in part) and just short of the whole output, where only the close
// fails.
TEST(FaultInjection, FullDiskAtEveryBlockBoundaryAndAtTheClose) {
  ScratchDir dir;
  const std::string old = big_program(1'150'000);
  const std::string want = rewritten(old);
  std::vector<rlim_t> limits{0, 1};
  for (rlim_t m = 64 * 1024; m < want.size(); m += 64 * 1024) {
    limits.insert(limits.end(), {m - 1, m});
  }
  limits.push_back(want.size() - 1);
  for (const rlim_t limit : limits) {
    SCOPED_TRACE("file size limit " + std::to_string(limit));
    lay_out(dir, old);
    const RunOutput run = run_voke({"big"}, {.cwd = dir.path, .file_size_limit = limit});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("\a\r\n\r\nFatal Write Error. Disk Full ?\r\n"
                           "Aborting VOKE.EXE operation.\r\nReturning to DOS...\r\n"),
              std::string::npos);
    EXPECT_EQ(run.out.find("Stats"), std::string::npos);
    expect_untouched(dir, old);
    // The temporary file keeps what reached the disk: the start of the text.
    EXPECT_TRUE(same_text(read_file(dir / kTemp), std::string_view(want).substr(0, limit)));
  }
  // With room for exactly the whole output the run succeeds.
  for (const rlim_t limit :
       {static_cast<rlim_t>(want.size()), static_cast<rlim_t>(want.size() + 1)}) {
    SCOPED_TRACE("file size limit " + std::to_string(limit));
    lay_out(dir, old);
    const RunOutput run = run_voke({"big"}, {.cwd = dir.path, .file_size_limit = limit});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(same_text(read_file(dir / "big.prg"), want));
    EXPECT_TRUE(same_text(read_file(dir / "big.bak"), old));
    EXPECT_FALSE(fs::exists(dir / kTemp));
  }
}

// The environment that makes every read of a file fail with EIO once `after`
// bytes have been read; see read_fault_shim.cpp.
std::vector<std::string> read_fault_env(std::size_t after) {
  // The sanitizer runtime wants to be loaded first; the shim comes before it.
  std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0";
  if (const char* given = std::getenv("ASAN_OPTIONS")) asan += std::string(":") + given;
  return {std::string("LD_PRELOAD=") + VOKE_READ_FAULT_SHIM,
          "VOKE_READ_FAULT_AFTER=" + std::to_string(after), asan};
}

TEST(FaultInjection, ReadThatFailsPartWayStopsTheRun) {
  ScratchDir dir;
  const std::string old = big_program(700'000);
  // At the first read, in the middle of a block, after whole blocks, before
  // the last byte, and at the read that would have found the end.
  for (const std::size_t after :
       {std::size_t{0}, std::size_t{100'000}, std::size_t{3 * 65536}, old.size() - 1, old.size()}) {
    SCOPED_TRACE("read fails after " + std::to_string(after) + " bytes");
    lay_out(dir, old);
    const RunOutput run = run_voke({"big"}, {.cwd = dir.path, .env = read_fault_env(after)});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("\a\r\n\r\nFatal Read Error.\r\nAborting VOKE.EXE operation.\r\n"),
              std::string::npos)
        << run.out.substr(0, 200) << run.err;
    EXPECT_EQ(run.out.find("Stats"), std::string::npos);
    // Standard error says why, and what became of the files.
    EXPECT_EQ(run.err,
              "voke: big.prg: Input/output error; nothing changed, ZZZZZZZZ.ZZZ holds the text "
              "up to there\n");
    expect_untouched(dir, old);
  }
  // The same run with the fault out of reach succeeds: the failures above
  // come from the read and from nothing else the shim might do.
  lay_out(dir, old);
  const RunOutput run = run_voke({"big"}, {.cwd = dir.path, .env = read_fault_env(old.size() + 1)});
  EXPECT_EQ(run.status, 0) << run.out.substr(0, 200) << run.err;
  EXPECT_TRUE(same_text(read_file(dir / "big.prg"), rewritten(old)));
  EXPECT_TRUE(same_text(read_file(dir / "big.bak"), old));
}

// Under a limit on processes no thread can be started: the file is then
// read and written on the scan's own thread, with the same result.
TEST(FaultInjection, NoThreadsToBeHadChangesNothing) {
  ScratchDir dir;
  const std::string old = big_program(1'500'000);  // several blocks each way
  lay_out(dir, old);
  std::vector<std::string> env = read_fault_env(old.size() + 1);
  env.emplace_back("VOKE_THREAD_FAULT=1");
  const RunOutput run = run_voke({"big"}, {.cwd = dir.path, .env = env});
  EXPECT_EQ(run.status, 0) << run.out.substr(0, 200) << run.err;
  EXPECT_TRUE(same_text(read_file(dir / "big.prg"), rewritten(old)));
  EXPECT_TRUE(same_text(read_file(dir / "big.bak"), old));
  EXPECT_TRUE(run.out.starts_with("\r\n\r\nChecking line: 1\b2\b"));

  // A full disk is still found and told.
  lay_out(dir, old);
  const RunOutput full =
      run_voke({"big"}, {.cwd = dir.path, .file_size_limit = 300'000, .env = env});
  EXPECT_EQ(full.status, 1);
  EXPECT_NE(full.out.find("Fatal Write Error. Disk Full ?"), std::string::npos);
  expect_untouched(dir, old);
}

// How long an undisturbed run of `old` takes here, in `whole`, so that the
// faults fall across all of it.
void time_one_run(const ScratchDir& dir, std::string_view old, std::chrono::microseconds& whole) {
  using Clock = std::chrono::steady_clock;
  lay_out(dir, old);
  const auto start = Clock::now();
  ASSERT_EQ(wait_voke(start_voke({"big"}, {.cwd = dir.path})), 0);
  whole = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
}

// A run killed at any moment leaves the old text whole under the input's
// name or as the backup, and the new text, when it has a name, whole. What
// is left behind (a temporary file, half written) never stops the next run.
TEST(FaultInjection, KillAtAnyMomentLeavesTheOldTextWhole) {
  ScratchDir dir;
  const std::string old = big_program(3'000'000);
  const std::string want = rewritten(old);
  std::chrono::microseconds whole{};
  ASSERT_NO_FATAL_FAILURE(time_one_run(dir, old, whole));
  ASSERT_TRUE(same_text(read_file(dir / "big.prg"), want));

  std::mt19937 random(6);
  std::uniform_real_distribution<double> fraction(0.0, 1.1);
  // Runs may get faster than the one measured (a machine less busy); each
  // run that ends before its kill narrows the span the kills are drawn from.
  double span = static_cast<double>(whole.count());
  int killed = 0;
  for (int round = 0; round < 12; ++round) {
    const auto delay = std::chrono::microseconds(static_cast<long>(fraction(random) * span));
    SCOPED_TRACE("killed after " + std::to_string(delay.count()) + " us of " +
                 std::to_string(whole.count()));
    lay_out(dir, old);
    const pid_t pid = start_voke({"big"}, {.cwd = dir.path});
    std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
    const int status = wait_voke(pid);
    ASSERT_TRUE(status == 128 + SIGKILL || status == 0) << status;
    if (status == 0) {
      span *= 0.7;
    } else {
      ++killed;
    }

    if (fs::exists(dir / "big.prg")) {
      const std::string now = read_file(dir / "big.prg");
      if (now == want) {
        EXPECT_TRUE(same_text(read_file(dir / "big.bak"), old));
      } else {
        ASSERT_TRUE(same_text(now, old))
            << "the input's name holds neither the old nor the new text";
        // The older backup is deleted only once the new text is complete.
        if (fs::exists(dir / "big.bak")) {
          EXPECT_TRUE(same_text(read_file(dir / "big.bak"), kOlderBackup));
        } else {
          EXPECT_TRUE(same_text(read_file(dir / kTemp), want));
        }
      }
    } else {
      // Killed between the two renames: both texts are whole, under the
      // backup name and the temporary name.
      EXPECT_TRUE(same_text(read_file(dir / "big.bak"), old));
      EXPECT_TRUE(same_text(read_file(dir / kTemp), want));
      fs::rename(dir / kTemp, dir / "big.prg");
    }

    // The next run finds whatever was left and completes.
    const std::string before = read_file(dir / "big.prg");
    const RunOutput again = run_voke({"big"}, {.cwd = dir.path});
    EXPECT_EQ(again.status, 0);
    EXPECT_TRUE(same_text(read_file(dir / "big.prg"), want));
    EXPECT_TRUE(same_text(read_file(dir / "big.bak"), before));
    EXPECT_FALSE(fs::exists(dir / kTemp));
  }
  // Most kills must have met a running program, or this tested nothing.
  EXPECT_GE(killed, 6);
}

// Ctrl-C, SIGTERM or SIGHUP at any moment of a short run, its start
// included: the run ends by the signal with the old text whole and the
// older backup kept (or, after the swap, the new text with the old as the
// backup), and never leaves the temporary file behind, not even one made
// just as the signal came.
TEST(FaultInjection, InterruptAtAnyMomentLeavesNoTemporaryFile) {
  ScratchDir dir;
  std::string old;
  for (int i = 0; i < 2000; ++i) old += "store date() to d\r\n";
  const std::string want = rewritten(old);
  std::chrono::microseconds whole{};
  ASSERT_NO_FATAL_FAILURE(time_one_run(dir, old, whole));
  std::mt19937 random(7);
  // The moment a file is made is short: many rounds, most of them early.
  std::uniform_real_distribution<double> fraction(0.0, 1.2);
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  int interrupted = 0;
  for (int round = 0; round < 300; ++round) {
    const int signal_number = signals[round % 3];
    const auto delay = std::chrono::microseconds(
        static_cast<long>(fraction(random) * static_cast<double>(whole.count())));
    SCOPED_TRACE("signal " + std::to_string(signal_number) + " after " +
                 std::to_string(delay.count()) + " us of " + std::to_string(whole.count()));
    lay_out(dir, old);
    const pid_t pid = start_voke({"big"}, {.cwd = dir.path});
    std::this_thread::sleep_for(delay);
    ::kill(pid, signal_number);
    const int status = wait_voke(pid);
    ASSERT_TRUE(status == 128 + signal_number || status == 0) << status;
    if (status != 0) ++interrupted;
    ASSERT_FALSE(fs::exists(dir / kTemp));
    const std::string now = read_file(dir / "big.prg");
    if (now == want) {
      EXPECT_TRUE(same_text(read_file(dir / "big.bak"), old));
    } else {
      expect_untouched(dir, old);
    }
  }
  EXPECT_GE(interrupted, 50);
}

// A symbolic link can make the input and the temporary file one file;
// emptying the temporary file would then destroy the text being read.
TEST(FaultInjection, InputThatIsTheTemporaryFileIsRefused) {
  ScratchDir dir;
  const std::string old = "store x\r\nuse y\r\n";
  write_file(dir / kTemp, old);
  fs::create_symlink(kTemp, dir / "test.prg");
  const RunOutput run = run_voke({"test"}, {.cwd = dir.path});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "\a\r\n\r\nError creating temp output file ZZZZZZZZ.ZZZ\r\n\r\n");
  EXPECT_TRUE(same_text(read_file(dir / kTemp), old));
  EXPECT_TRUE(fs::is_symlink(dir / "test.prg"));
  EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"ZZZZZZZZ.ZZZ", "test.prg"}));
}

}  // namespace
}  // namespace voke::test
