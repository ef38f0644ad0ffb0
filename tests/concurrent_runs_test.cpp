// Runs at once in one directory share the temporary file ZZZZZZZZ.ZZZ; they
// take turns on it, so no run ever writes its text into another's file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "front/platform.h"
#include "rewrite/rewrite.h"

namespace voke::test {
namespace {

namespace fs = std::filesystem;

constexpr char kTemp[] = "ZZZZZZZZ.ZZZ";

std::string rewritten(std::string_view old) { return rewrite_bytes(old, RunSettings{}).output; }

TEST(ConcurrentRuns, SixteenRunsInOneDirectoryEachGetTheirOwnText) {
  ScratchDir dir;
  constexpr int kRuns = 16;
  std::vector<std::string> names, olds;
  for (int i = 0; i < kRuns; ++i) {
    names.push_back("file" + std::to_string(i));
    // Texts of several blocks, all different, so any mix-up shows.
    olds.push_back(big_program(300'000 + 1000 * static_cast<std::size_t>(i), names.back() + "_"));
    write_file(dir / (names.back() + ".prg"), olds.back());
  }
  std::vector<RunOutput> runs(kRuns);
  StartTogether ready(kRuns);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) {
    threads.emplace_back([&, i] {
      ready.arrive_and_wait();
      runs[i] = run_voke({names[i]}, {.cwd = dir.path});
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(runs[i].status, 0) << runs[i].out.substr(
        runs[i].out.size() > 300 ? runs[i].out.size() - 300 : 0);
    // Not EXPECT_EQ: a mix-up would print megabytes.
    EXPECT_TRUE(read_file(dir / (names[i] + ".prg")) == rewritten(olds[i]));
    EXPECT_TRUE(read_file(dir / (names[i] + ".bak")) == olds[i]);
  }
  EXPECT_FALSE(fs::exists(dir / kTemp));
  EXPECT_EQ(list_dir(dir.path).size(), 2u * kRuns);
}

// A run started while another holds the temporary file (its lock on POSIX,
// the file itself open on Windows) waits for it, and
// meanwhile neither empties that file nor touches its own input.
TEST(ConcurrentRuns, LockedTemporaryFileMakesARunWait) {
  ScratchDir dir;
  const std::string old = "store x\r\nuse y\r\n";
  const std::string other_text = "another run's text, still being written\r\n";
  write_file(dir / "test.prg", old);
  write_file(dir / kTemp, other_text);
  HeldFile lock(dir / kTemp);

  std::atomic<bool> done = false;
  RunOutput run;
  std::thread waiting([&] {
    run = run_voke({"test"}, {.cwd = dir.path});
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(done) << "the run did not wait for the lock";
  EXPECT_EQ(read_file(dir / kTemp), other_text);
  EXPECT_EQ(read_file(dir / "test.prg"), old);
  EXPECT_FALSE(fs::exists(dir / "test.bak"));

  lock.release();
  waiting.join();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(read_file(dir / "test.prg"), rewritten(old));
  EXPECT_EQ(read_file(dir / "test.bak"), old);
  EXPECT_FALSE(fs::exists(dir / kTemp));
}

// The run holding the lock renames its temporary file into place before it
// lets go; the waiting run, which opened that same file, must notice that
// the name has moved on and start again instead of emptying a finished file.
TEST(ConcurrentRuns, WaitingRunLeavesAFileRenamedAwayAlone) {
  ScratchDir dir;
  const std::string old = "store x\r\nuse y\r\n";
  const std::string finished = "the other run's finished text\r\n\x1A";
  write_file(dir / "test.prg", old);
  write_file(dir / kTemp, finished);
  HeldFile lock(dir / kTemp);

  RunOutput run;
  std::thread waiting([&] { run = run_voke({"test"}, {.cwd = dir.path}); });
  // Long enough for the run to open the temporary file and wait on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  fs::rename(dir / kTemp, dir / "other.prg");
  lock.release();
  waiting.join();

  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(read_file(dir / "other.prg"), finished);
  EXPECT_EQ(read_file(dir / "test.prg"), rewritten(old));
  EXPECT_EQ(read_file(dir / "test.bak"), old);
  EXPECT_FALSE(fs::exists(dir / kTemp));
}

// Two runs over one tree at once (a save hook and a make, say) both read a
// file's old text; the second to swap must find the first's new file under
// the name and leave it, not rename it onto the backup the first made of
// the old text.
TEST(ConcurrentRuns, TwoRunsOverOneTreeKeepEveryOldText) {
  ScratchDir dir;
#ifdef _WIN32
  // Under Wine every file call is a round trip to its server: 200 files
  // lose dozens of old texts without the lock, in a second or two.
  constexpr int kFiles = 200;
#else
  constexpr int kFiles = 1500;
#endif
  std::vector<std::string> olds;
  fs::create_directory(dir / "t");
  for (int i = 0; i < kFiles; ++i) {
    olds.push_back("STORE Date() TO x" + std::to_string(i) + "\r\nUSE Foo\r\n\x1A");
    write_file(dir / ("t/f" + std::to_string(i) + ".prg"), olds.back());
  }
  std::vector<RunOutput> runs(2);
  StartTogether ready(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      ready.arrive_and_wait();
      runs[i] = run_voke({"--quiet", "t"}, {.cwd = dir.path});
    });
  }
  for (std::thread& t : threads) t.join();
  int lost = 0;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "t/f" + std::to_string(i);
    const std::string now = read_file(dir / (name + ".prg"));
    EXPECT_EQ(now, rewritten(olds[i])) << name;
    if (read_file(dir / (name + ".bak")) != olds[i]) ++lost;
  }
  EXPECT_EQ(lost, 0) << "old texts lost to a backup of the new text";
  // Each file was rewritten by one run; the other saw it changed under it,
  // or unchanged.
  for (const RunOutput& run : runs) {
    EXPECT_TRUE(run.status == 0 || run.status == 1) << run.err.substr(0, 300);
  }
  for (const std::string& name : list_dir(dir / "t")) {
    EXPECT_EQ(name.find(".voke-"), std::string::npos) << name;
  }
}

// The protocol that test races for, step by step: a run that read a file
// waits while another holds the file's swap lock; that other run's swap
// (the old text renamed to the backup, its new text under the name) then
// makes the waiting run leave every name alone, whichever way it was
// started.
TEST(ConcurrentRuns, RunWaitingForAnotherSwapLeavesItsResultAlone) {
  const std::string old = "store x\r\nuse y\r\n";
  const std::string first = "the first run's new text\r\n\x1A";
  struct Case {
    std::vector<std::string> args;
    std::string said;
  };
  const Case cases[] = {
      {{"t"}, "voke: t.prg changed during the run; nothing replaced\n"},
      {{"--", "t.prg"}, "voke: t.prg: changed during the run; nothing replaced\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    ScratchDir dir;
    write_file(dir / "t.prg", old);
    const std::u8string path = (dir / "t.prg").u8string();
    const FileHandle input = open_regular_for_reading(std::string(path.begin(), path.end()));
    ASSERT_NE(input, kNoFile);
    FileHandle lock = lock_for_swap(input);
    ASSERT_NE(lock, kNoFile);

    std::atomic<bool> done = false;
    RunOutput run;
    std::thread waiting([&] {
      run = run_voke(c.args, {.cwd = dir.path});
      done = true;
    });
    // Once its temporary file is there, the run has read the old text; a
    // moment more, and it waits at the lock.
    EXPECT_TRUE(wait_for_more_names(dir.path, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done) << "the run did not wait for the swap lock";
    EXPECT_EQ(read_file(dir / "t.prg"), old);
    // The first run's swap, as it does it.
    fs::rename(dir / "t.prg", dir / "t.bak");
    write_file(dir / "t.prg", first);
    unlock_swap(lock);
    close_file(input);
    waiting.join();

    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    EXPECT_EQ(read_file(dir / "t.prg"), first);
    EXPECT_EQ(read_file(dir / "t.bak"), old);
  }
}

}  // namespace
}  // namespace voke::test
