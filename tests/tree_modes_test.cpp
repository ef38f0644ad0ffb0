// The long-option modes over a code base: directories walked, names taken as
// typed, several files at once with results in order, in place through a
// unique temporary file, unchanged files left alone, --no-backup and
// --only-case.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "front/batch.h"
#include "front/only_case.h"
#include "front/reading.h"
#include "voke/rewrite.h"

namespace voke::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUntidy = "STORE Date() TO d\r\n* a Comment\r\n\tUse ledger\r\n";

std::string stored(std::string_view raw) { return rewrite_bytes(raw, RunSettings{}).output; }

// Every file below `root` with its bytes, and every link with its target,
// sorted, so two trees compare as a whole.
[[maybe_unused]] std::vector<std::string> snapshot(const fs::path& root) {
  std::vector<std::string> all;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      all.push_back(rel + " -> " + fs::read_symlink(it->path()).string());
    } else if (it->is_regular_file()) {
      all.push_back(rel + ": " + read_file(it->path()));
    } else {
      all.push_back(rel + "/");
    }
  }
  std::sort(all.begin(), all.end());
  return all;
}

#ifndef _WIN32  // symbolic links and a FIFO
// A tree as code bases have them: nested, hidden and linked directories,
// names in every case, other files beside the programs.
void make_tree(const fs::path& t) {
  fs::create_directories(t / "sub" / "deeper");
  fs::create_directories(t / ".git" / "objects");
  fs::create_directories(t / ".hidden");
  fs::create_directories(t / "Zeta");
  fs::create_directories(t / "outside");
  for (const char* name : {"b.prg", "B.PRG", "a.Prg", "_under.prg", "c.prg.txt", "notes.txt",
                           ".dotfile.prg", "sub/x.prg", "sub/deeper/y.PRG", "Zeta/z.prg",
                           ".git/objects/g.prg", ".hidden/h.prg", "outside/o.prg"}) {
    write_file(t / name, kUntidy);
  }
  fs::create_directory(t / "dir.prg");  // a directory with the extension: walked, not read
  write_file(t / "dir.prg" / "in.prg", kUntidy);
  fs::create_directory_symlink("outside", t / "linkdir");
  fs::create_symlink("b.prg", t / "link.prg");
  ASSERT_EQ(::mkfifo((t / "fifo.prg").c_str(), 0600), 0);
}
#endif

#ifndef _WIN32  // symbolic links and a FIFO in the tree
TEST(TreeModes, WalkFindsProgramFilesInByteOrderWithoutHiddenDirectoriesOrLinks) {
  ScratchDir dir;
  make_tree(dir / "t");
  const auto run = run_voke({"--check", "t"}, {.cwd = dir.path});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out,
            "t/.dotfile.prg\n"
            "t/B.PRG\n"
            "t/Zeta/z.prg\n"
            "t/_under.prg\n"
            "t/a.Prg\n"
            "t/b.prg\n"
            "t/dir.prg/in.prg\n"
            "t/outside/o.prg\n"
            "t/sub/deeper/y.PRG\n"
            "t/sub/x.prg\n");
  EXPECT_EQ(run.err, "voke: 10 would change, 0 unchanged, 0 failed\n");

  // Named on the command line, a link is followed: to a file, or to a
  // directory, which is then walked. A trailing slash adds none.
  const auto named = run_voke({"--check", "t/link.prg", "t/linkdir", "t/sub/"}, {.cwd = dir.path});
  EXPECT_EQ(named.out, "t/link.prg\nt/linkdir/o.prg\nt/sub/deeper/y.PRG\nt/sub/x.prg\n");
  EXPECT_EQ(named.err, "voke: 4 would change, 0 unchanged, 0 failed\n");
}
#endif

TEST(TreeModes, NamesAreTakenAsTypedAndOnlyMissingOnesLookedUp) {
  ScratchDir dir;
  write_file(dir / "menu.fmt", kUntidy);
  write_file(dir / "MENU.PRG", stored(kUntidy));
  write_file(dir / "report.txt", stored(kUntidy));
  write_file(dir / "Report.prg", kUntidy);
  // menu.fmt exists, so it is what is checked; "report" does not, so the
  // lookup finds Report.prg; "report.txt" exists and is tidy.
  const auto run = run_voke({"--check", "menu.fmt", "report", "report.txt", "menu"},
                            {.cwd = dir.path});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "menu.fmt\nReport.prg\n");
  EXPECT_EQ(run.err, "voke: 2 would change, 2 unchanged, 0 failed\n");
  // A file named twice, or by a second name, is done once.
  fs::create_hard_link(dir / "menu.fmt", dir / "second.fmt");
  const auto twice =
      run_voke({"--only-case", "menu.fmt", "./menu.fmt", "second.fmt"}, {.cwd = dir.path});
  EXPECT_EQ(twice.status, 0);
  EXPECT_EQ(twice.err,
            "voke: ./menu.fmt: the same file as menu.fmt, done once\n"
            "voke: second.fmt: the same file as menu.fmt, done once\n"
            "voke: 1 rewritten, 0 unchanged, 0 failed\n");
  EXPECT_EQ(read_file(dir / "menu.bak"), kUntidy);
}

#ifndef _WIN32  // symbolic links
// In place through a link named on the command line: the file it leads to
// is rewritten, its backup beside it, and the link stays a link.
TEST(TreeModes, LinkNamedIsFollowedInPlace) {
  ScratchDir dir;
  fs::create_directory(dir / "real");
  write_file(dir / "real" / "menu.prg", kUntidy);
  fs::create_symlink("real/menu.prg", dir / "menu.prg");
  const auto run = run_voke({"--quiet", "menu.prg"}, {.cwd = dir.path});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "menu.prg: 3 lines, 1 comment lines, 6 words analyzed, 5 commands converted\n");
  EXPECT_TRUE(fs::is_symlink(dir / "menu.prg"));
  EXPECT_EQ(read_file(dir / "real" / "menu.prg"), stored(kUntidy));
  EXPECT_EQ(read_file(dir / "real" / "menu.bak"), kUntidy);
  EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"menu.prg", "real"}));
}
#endif

#ifndef _WIN32  // a FIFO among the files
// The output of every mode is the same bytes whatever the number of jobs,
// failures in the middle included; in place, the trees end the same too.
TEST(TreeModes, OutputIsTheSameForOneJobAndForEight) {
  ScratchDir dir;
  for (const char* side : {"one", "eight"}) {
    const fs::path t = dir / side;
    for (int i = 0; i < 60; ++i) {
      const fs::path sub = t / ("d" + std::to_string(i % 7));
      fs::create_directories(sub);
      const std::string text = big_program(500 + 997 * static_cast<std::size_t>(i % 13),
                                           "f" + std::to_string(i) + "_");
      // Every third file tidy already, some with LF line ends.
      std::string bytes = i % 3 == 0 ? stored(text) : text;
      if (i % 5 == 0) {
        std::string lf;
        for (char c : bytes) {
          if (c != '\r') lf += c;
        }
        bytes = lf;
      }
      write_file(sub / ("p" + std::to_string(i) + ".prg"), bytes);
    }
    // Failures in the middle: a missing name, a pipe, a backup that is a
    // directory, two files with one backup name.
    fs::create_directory(t / "d3" / "p10.bak");
    write_file(t / "d2" / "p2.PRG", kUntidy);
    write_file(t / "d2" / "p2.Prg", kUntidy);
    ASSERT_EQ(::mkfifo((t / "pipe.prg").c_str(), 0600), 0);
  }
  // The mode first: only a first argument beginning with -- chooses these modes.
  auto args = [](std::vector<std::string> mode, const std::string& jobs) {
    if (mode.empty()) mode.push_back("--commands=L");
    for (const std::string& a : {"--jobs=" + jobs, std::string("d0"), std::string("nothere"),
                                 std::string("pipe.prg"), std::string("d1"), std::string("d2"),
                                 std::string("d3"), std::string(".")}) {
      mode.push_back(a);
    }
    return mode;
  };
  for (const std::vector<std::string>& mode : std::vector<std::vector<std::string>>{
           {"--check"}, {"--diff"}, {"--check", "--only-case"}, {"--diff", "--only-case"}, {}}) {
    const bool in_place = mode.empty();
    SCOPED_TRACE(in_place ? "in place" : mode.front() + (mode.size() > 1 ? " --only-case" : ""));
    const auto one = run_voke(args(mode, "1"), {.cwd = dir / "one"});
    const auto eight = run_voke(args(mode, "8"), {.cwd = dir / "eight"});
    EXPECT_EQ(one.status, in_place ? 1 : 2);
    EXPECT_EQ(eight.status, one.status);
    EXPECT_TRUE(eight.out == one.out);
    EXPECT_EQ(eight.err, one.err);
    EXPECT_FALSE(one.out.empty());
    EXPECT_TRUE(one.err.starts_with("voke: nothere.PRG: No such file or directory\n"
                                    "voke: pipe.prg: not a regular file\n"))
        << one.err;
    if (in_place) {
      EXPECT_EQ(one.err,
                "voke: nothere.PRG: No such file or directory\n"
                "voke: pipe.prg: not a regular file\n"
                "voke: d2/p2.Prg: its backup d2/p2.BAK is also that of d2/p2.PRG; left as it is\n"
                "voke: d3/p10.prg: cannot rename to d3/p10.bak: Is a directory\n"
                "voke: 44 rewritten, 16 unchanged, 4 failed\n");
      EXPECT_EQ(snapshot(dir / "one"), snapshot(dir / "eight"));
    }
  }
}
#endif

#ifndef _WIN32  // POSIX file times to the nanosecond
TEST(TreeModes, UnchangedFileKeepsItsBytesAndTimeAndGetsNoBackup) {
  for (const bool only_case : {false, true}) {
    SCOPED_TRACE(only_case ? "--only-case" : "whole rewrite");
    ScratchDir dir;
    // Tidy for the mode: stored bytes, or LF lines with the case right.
    const std::string tidy = only_case ? "store DATE() to d\n\tuse x\n" : stored(kUntidy);
    write_file(dir / "tidy.prg", tidy);
    const timespec old_times[2] = {{946684800, 0}, {946684800, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "tidy.prg").c_str(), old_times, 0), 0);
    std::vector<std::string> args = {"--", "tidy.prg"};
    if (only_case) args.insert(args.begin(), "--only-case");
    const auto run = run_voke(args, {.cwd = dir.path});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "voke: 0 rewritten, 1 unchanged, 0 failed\n");
    EXPECT_EQ(read_file(dir / "tidy.prg"), tidy);
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"tidy.prg"});
    struct stat st;
    ASSERT_EQ(::stat((dir / "tidy.prg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 946684800);
  }
}
#endif

#ifndef _WIN32  // POSIX permission bits and owners
TEST(TreeModes, NoBackupReplacesTheFileInOneStepAndKeepsItsMode) {
  ScratchDir dir;
  write_file(dir / "a.prg", kUntidy);
  write_file(dir / "a.bak", "an older backup\r\n");
  // Root can show that the owner and group stay too, and with them a
  // set-group-ID bit.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((dir / "a.prg").c_str(), kOtherUser, kOtherGroup), 0);
  }
  const mode_t mode = root ? 02640 : 0640;
  ::chmod((dir / "a.prg").c_str(), mode);
  const auto run = run_voke({"--no-backup", "--quiet", "a.prg"}, {.cwd = dir.path});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "a.prg: 3 lines, 1 comment lines, 6 words analyzed, 5 commands converted\n");
  EXPECT_EQ(read_file(dir / "a.prg"), stored(kUntidy));
  EXPECT_EQ(read_file(dir / "a.bak"), "an older backup\r\n");  // not this run's
  EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"a.bak", "a.prg"}));
  struct stat st;
  ASSERT_EQ(::stat((dir / "a.prg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, mode);
  if (root) {
    EXPECT_EQ(st.st_uid, kOtherUser);
    EXPECT_EQ(st.st_gid, kOtherGroup);
  }
}
#endif

TEST(TreeModes, BackupsThatWouldDestroyAFileAreRefused) {
  ScratchDir dir;
  write_file(dir / "x.prg", kUntidy);
  write_file(dir / "x.bak", kUntidy);
  const auto run = run_voke({"--", "x.prg", "x.bak"}, {.cwd = dir.path});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "voke: x.prg: its backup x.bak is a file of this run; left as it is\n"
            "voke: x.bak: would be its own backup; use --no-backup\n"
            "voke: 0 rewritten, 0 unchanged, 2 failed\n");
  EXPECT_EQ(read_file(dir / "x.prg"), kUntidy);
  EXPECT_EQ(read_file(dir / "x.bak"), kUntidy);
  const auto without = run_voke({"--no-backup", "x.prg", "x.bak"}, {.cwd = dir.path});
  EXPECT_EQ(without.status, 0);
  EXPECT_EQ(read_file(dir / "x.bak"), stored(kUntidy));
}

// The same refusals when the names are spelt differently: through "./",
// and through a link, which is followed to its full path.
TEST(TreeModes, BackupsThatWouldDestroyAFileAreRefusedHoweverSpelt) {
  const std::string other = "USE other\r\n\x1A";
  struct Case {
    std::vector<std::string> args;
    std::string err;
    bool case_names;  // needs names that differ only in case
    bool link;        // needs a symbolic link
  };
  const Case cases[] = {
      {{"--", "x.prg", "./x.bak"},
       "voke: x.prg: its backup x.bak is a file of this run; left as it is\n"
       "voke: ./x.bak: would be its own backup; use --no-backup\n"
       "voke: 0 rewritten, 0 unchanged, 2 failed\n",
       false, false},
      {{"--", "a.Prg", "./a.PRG"},
       "voke: ./a.PRG: its backup ./a.BAK is also that of a.Prg; left as it is\n"
       "voke: 1 rewritten, 0 unchanged, 1 failed\n",
       true, false},
      {{"--", "link.prg", "a.PRG"},
       "voke: a.PRG: its backup a.BAK is also that of link.prg; left as it is\n"
       "voke: 1 rewritten, 0 unchanged, 1 failed\n",
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[2]);
    if ((c.case_names && kNamesIgnoreCase) || (c.link && kNoSymlinks)) continue;
    ScratchDir dir;
    write_file(dir / "x.prg", kUntidy);
    write_file(dir / "x.bak", other);
    write_file(dir / "a.Prg", kUntidy);
    write_file(dir / "a.PRG", other);
    if (c.link) fs::create_symlink("a.Prg", dir / "link.prg");
    const auto run = run_voke(c.args, {.cwd = dir.path});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(read_file(dir / "x.bak"), other);
    if (c.case_names) {
      // The first file's old text is its backup; the second is as it was.
      EXPECT_EQ(read_file(dir / "a.BAK"), kUntidy);
      EXPECT_EQ(read_file(dir / "a.PRG"), other);
    }
  }
}

#ifndef _WIN32  // POSIX permission bits and other users
TEST(TreeModes, FailuresNameTheFileAndTheSystemsReason) {
  ScratchDir dir;
  fs::create_directory(dir / "ro");
  write_file(dir / "ro" / "menu.prg", kUntidy);
  RunOptions options{.cwd = dir.path};
  if (::geteuid() == 0) {
    // Root writes everywhere: the run gives root up, and the file is the
    // other user's to read.
    fs::permissions(dir.path, fs::perms::all);
    ASSERT_EQ(::chown((dir / "ro").c_str(), kOtherUser, kOtherGroup), 0);
    ASSERT_EQ(::chown((dir / "ro" / "menu.prg").c_str(), kOtherUser, kOtherGroup), 0);
    options.uid = kOtherUser;
    options.gid = kOtherGroup;
  }
  fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  const auto run = run_voke({"--", "ro/menu.prg"}, options);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "voke: ro/menu.prg: cannot create temporary file: Permission denied\n"
            "voke: 0 rewritten, 0 unchanged, 1 failed\n");
  EXPECT_EQ(read_file(dir / "ro" / "menu.prg"), kUntidy);
  EXPECT_EQ(list_dir(dir / "ro"), std::vector<std::string>{"menu.prg"});
}
#endif

// --only-case: what the case of letters does not touch stays as stored.
TEST(TreeModes, OnlyCaseChangesNothingButLetters) {
  struct Case {
    std::string what, raw, expected;
  };
  const std::vector<Case> cases = {
      {"CR LF", "STORE Date() TO d\r\nUse x\r\n", "store DATE() to d\r\nuse x\r\n"},
      {"LF", "STORE Date() TO d\nUse x\n", "store DATE() to d\nuse x\n"},
      // A lone CR ends no word: "x\rUse" is one, and not a command.
      {"lone CR", "STORE d\r Use x\rUse\r", "store d\r use x\rUse\r"},
      {"mixed line ends", "Use a\r\nUse b\nUse c\r Use d", "use a\r\nuse b\nuse c\r use d"},
      {"Ctrl-Z and text after it", "Use x\r\n\x1AUSE Y\r\nold\x1A tail",
       "use x\r\n\x1AUSE Y\r\nold\x1A tail"},
      {"tabs", "\tIF x\t= 1\t&& Note\tHere\r\n\t\tSKIP\r\n",
       "\tif x\t= 1\t&& Note\tHere\r\n\t\tskip\r\n"},
      {"quotes over a bare LF", "? \"Use\nIt\" + Trim(x)\n", "? \"Use\nIt\" + TRIM(x)\n"},
      {"CR before the end", "Use x\r", "use x\r"},
      {"CR LF split by nothing", "\r\n\r\n\n\n\r\r", "\r\n\r\n\n\n\r\r"},
      {"empty", "", ""},
      {"only a Ctrl-Z", "\x1A", "\x1A"},
      {"NUL bytes", std::string("Use x\0\n", 7), std::string("use x\0\n", 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    write_file(dir / "t.prg", c.raw);
    const bool changes = c.raw != c.expected;
    const auto check = run_voke({"--check", "--only-case", "--quiet", "t.prg"}, {.cwd = dir.path});
    EXPECT_EQ(check.status, changes ? 1 : 0);
    const auto filter = run_voke({"--stdout", "--only-case", "t.prg"}, {.cwd = dir.path});
    EXPECT_EQ(filter.out, c.expected);
    const auto piped =
        run_voke({"--stdout", "--only-case", "-"}, {.cwd = dir.path, .stdin_data = c.raw});
    EXPECT_EQ(piped.out, c.expected);
    const auto diff = run_voke({"--diff", "--only-case", "--quiet", "t.prg"}, {.cwd = dir.path});
    EXPECT_EQ(diff.status, changes ? 1 : 0);
    EXPECT_EQ(diff.out.empty(), !changes);
    const auto run = run_voke({"--only-case", "--quiet", "t.prg"}, {.cwd = dir.path});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(read_file(dir / "t.prg"), c.expected);
    EXPECT_EQ(fs::exists(dir / "t.bak"), changes);
    const auto after = run_voke({"--check", "--only-case", "--quiet", "t.prg"}, {.cwd = dir.path});
    EXPECT_EQ(after.status, 0);
    EXPECT_EQ(after.out, "");
  }
}

// Files too large to be read whole stream through in blocks, with the same
// results as small ones.
TEST(TreeModes, LargeFilesStreamWithTheSameResults) {
  ScratchDir dir;
  std::string lf;
  for (char c : big_program(9'500'000, "L")) {
    if (c != '\r') lf += c;
  }
  const std::string raw = lf + "\x1AUSE after\n";
  write_file(dir / "big.prg", raw);
  write_file(dir / "copy.prg", raw);
  const std::string case_only = only_case_text(raw, stored(raw));
  const auto check = run_voke({"--check", "--only-case", "big.prg"}, {.cwd = dir.path});
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(check.out, "big.prg\n");
  const auto run = run_voke({"--only-case", "--quiet", "big.prg"}, {.cwd = dir.path});
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(read_file(dir / "big.prg") == case_only);
  EXPECT_TRUE(read_file(dir / "big.bak") == raw);
  const auto again = run_voke({"--only-case", "big.prg"}, {.cwd = dir.path});
  EXPECT_EQ(again.err, "voke: 0 rewritten, 1 unchanged, 0 failed\n");
  const auto whole = run_voke({"--no-backup", "--verbose", "copy.prg"}, {.cwd = dir.path});
  EXPECT_EQ(whole.status, 0);
  EXPECT_TRUE(read_file(dir / "copy.prg") == stored(raw));
  EXPECT_NE(whole.out.find("Stats:"), std::string::npos);
  EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"big.bak", "big.prg", "copy.prg"}));
}

#ifndef _WIN32  // POSIX descriptors read directly
// The streaming merge, held to its rule over many odd inputs read in blocks
// of every size: the same length as the input, the same bytes but for
// letters, and letters that the whole rewrite would give.
TEST(TreeModes, OnlyCaseMergeKeepsEveryByteButTheLetters) {
  std::mt19937 rng(16);
  constexpr char kBytes[] = "aZ(*&\"'\t \r\n\x1A.xU";
  ScratchDir dir;
  for (int n = 0; n < 400; ++n) {
    std::string raw;
    const std::size_t size = rng() % (n < 300 ? 40 : 300'000);
    for (std::size_t i = 0; i < size; ++i) raw += kBytes[rng() % (sizeof kBytes - 1)];
    write_file(dir / "in", raw);
    const int fd = ::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string merged;
    unsigned char buffer[100];
    ByteSink out{buffer, 0, sizeof buffer, flush_to_string, &merged};
    std::string reason;
    std::string messages;
    unsigned char message_buffer[64];
    ByteSink message_sink{message_buffer, 0, sizeof message_buffer, flush_to_string, &messages};
    ASSERT_TRUE(filter_fd(fd, RunSettings{}, true, IndentStyle{}, ReadingChoice{}, "in", out,
                          message_sink, reason));
    sink_drain(out);
    ::close(fd);
    ASSERT_EQ(merged.size(), raw.size()) << raw;
    ASSERT_EQ(merged, only_case_text(raw, stored(raw)));
    const std::string whole = stored(raw);
    // The letters come from the whole rewrite: rewriting the merge gives it.
    EXPECT_EQ(stored(merged), whole);
    for (std::size_t i = 0; i < raw.size(); ++i) {
      const auto a = static_cast<unsigned char>(raw[i]);
      const auto b = static_cast<unsigned char>(merged[i]);
      if (a != b) {
        ASSERT_EQ(a ^ 0x20, b) << "byte " << i << " of " << raw;
      }
    }
  }
}
#endif

#ifndef _WIN32  // a run killed by a signal
// A run killed at any moment leaves the file whole, old or new, and at most
// its own uniquely named temporary file, which no later run takes for a
// program or touches.
TEST(TreeModes, TemporaryFileOfAKilledRunIsNeverTakenForAProgram) {
  ScratchDir dir;
  const std::string old = big_program(40'000'000, "k");
  const std::string rewritten = stored(old);
  bool left_a_temp = false;
  for (int delay_ms : {1, 5, 20, 40, 80}) {
    SCOPED_TRACE(delay_ms);
    for (const auto& e : fs::directory_iterator(dir.path)) fs::remove_all(e.path());
    write_file(dir / "big.prg", old);
    const pid_t pid = start_voke({"--no-backup", "big.prg"}, {.cwd = dir.path});
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ::kill(pid, SIGKILL);
    wait_voke(pid);
    const std::string now = read_file(dir / "big.prg");
    EXPECT_TRUE(now == old || now == rewritten);
    std::vector<std::string> names = list_dir(dir.path);
    std::erase(names, "big.prg");
    if (names.empty()) continue;
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with("big.prg.voke-")) << names[0];
    left_a_temp = true;
    const std::string temp_bytes = read_file(dir / names[0]);
    // Not listed by a walk nor found by the lookup of a name; a new run
    // leaves it as it is.
    const auto check = run_voke({"--check", "--quiet", ".", "big"}, {.cwd = dir.path});
    EXPECT_EQ(check.out, now == old ? "./big.prg\n" : "");  // one file, named twice
    const auto again = run_voke({"--quiet", "."}, {.cwd = dir.path});
    EXPECT_EQ(again.status, 0);
    EXPECT_TRUE(read_file(dir / "big.prg") == rewritten);
    EXPECT_TRUE(read_file(dir / names[0]) == temp_bytes);
  }
  if (!left_a_temp) {
    // The machine was too quick or too slow to catch a run half-way; what a
    // killed run leaves is made by hand then.
    write_file(dir / "big.prg", rewritten);
    write_file(dir / "big.prg.voke-Ab12Cd", "partial");
    const auto check = run_voke({"--check", "--quiet", "."}, {.cwd = dir.path});
    EXPECT_EQ(check.out, "");
    EXPECT_EQ(read_file(dir / "big.prg.voke-Ab12Cd"), "partial");
  }
}
#endif

#ifndef _WIN32  // a run stopped by a signal
// Ctrl-C, SIGTERM or SIGHUP stop a batch: a swap in progress is finished,
// the temporary files of the files in flight are removed, every file is
// whole (old or new), and the run dies of the signal.
TEST(TreeModes, StopSignalLeavesEveryFileWholeAndNoTemporaryFile) {
  ScratchDir dir;
  constexpr int kFiles = 200;
  std::vector<std::string> olds;
  for (int i = 0; i < kFiles; ++i) {
    olds.push_back(big_program(200'000, "s" + std::to_string(i) + "_"));
    write_file(dir / ("f" + std::to_string(1000 + i) + ".prg"), olds.back());
  }
  const pid_t pid = start_voke({"--jobs=3", "--no-backup", "."}, {.cwd = dir.path});
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ::kill(pid, SIGTERM);
  const int status = wait_voke(pid);
  EXPECT_TRUE(status == 128 + SIGTERM || status == 0) << status;
  int rewritten = 0;
  for (int i = 0; i < kFiles; ++i) {
    const std::string now = read_file(dir / ("f" + std::to_string(1000 + i) + ".prg"));
    const bool is_new = now == stored(olds[i]);
    EXPECT_TRUE(is_new || now == olds[i]) << i;
    rewritten += is_new ? 1 : 0;
  }
  EXPECT_EQ(list_dir(dir.path).size(), static_cast<std::size_t>(kFiles));  // no temporary file
  if (status != 0) {
    EXPECT_LT(rewritten, kFiles);
  }
  RecordProperty("rewritten before the signal", rewritten);
}
#endif

#ifndef _WIN32  // symbolic links, a held run
// A directory of the walk swapped for a link to one outside the tree after
// the walk, before its files are opened: the files it leads to are left
// alone, whether it held them or a directory on the way to them.
TEST(TreeModes, DirectorySwappedForALinkAfterTheWalkLeadsNowhere) {
  ScratchDir dir;
  fs::create_directories(dir / "tree" / "a");
  fs::create_directories(dir / "tree" / "b" / "c");
  fs::create_directories(dir / "outside" / "c");
  for (const char* name : {"tree/b/y.prg", "tree/b/c/x.prg", "outside/y.prg", "outside/c/x.prg"}) {
    write_file(dir / name, kUntidy);
  }
  // Failures first, enough to fill the pipe of standard error that nobody
  // reads yet, so the results stop being printed; the workers go no further
  // than a few hundred files past the last one printed, and the files of
  // tree/a keep tree/b beyond that until the pipe is read.
  std::vector<std::string> args = {"--jobs=1"};
  for (int i = 0; i < 400; ++i)
    args.push_back("missing" + std::to_string(i) + std::string(230, 'x'));
  for (int i = 0; i < 300; ++i)
    write_file(dir / "tree" / "a" / ("f" + std::to_string(i) + ".prg"), kUntidy);
  args.emplace_back("tree");
  HeldRun held = start_held(args, {.cwd = dir.path}, true);
  ASSERT_NE(held.pid, -1);
  fs::rename(dir / "tree" / "b", dir / "moved");
  fs::create_directory_symlink("../outside", dir / "tree" / "b");
  const RunOutput run = finish_held(held);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("voke: tree/b/y.prg: changed during the run; nothing replaced\n"),
            std::string::npos)
      << run.err.substr(run.err.size() - std::min<std::size_t>(run.err.size(), 400));
  EXPECT_NE(run.err.find("voke: tree/b/c/x.prg: changed during the run; nothing replaced\n"),
            std::string::npos);
  EXPECT_EQ(snapshot(dir / "outside"),
            (std::vector<std::string>{"c/", "c/x.prg: " + std::string(kUntidy),
                                      "y.prg: " + std::string(kUntidy)}));
  EXPECT_EQ(read_file(dir / "moved" / "y.prg"), kUntidy);
  EXPECT_EQ(read_file(dir / "tree" / "a" / "f0.prg"), stored(kUntidy));
}
#endif

#ifndef _WIN32  // a POSIX shell
// The README's pre-commit hook, on a scratch repository.
TEST(TreeModes, PreCommitHookRefusesUntidyFiles) {
  ScratchDir dir;
  // The hook calls voke by name: a "voke" on the PATH that runs the binary
  // under test (through the emulator in a cross build).
  fs::create_directory(dir / "bin");
  write_file(dir / "bin" / "voke", std::string("#!/bin/sh\nexec '") + VOKE_BINARY + "' \"$@\"\n");
  fs::permissions(dir / "bin" / "voke", fs::perms::owner_all);
  const std::string env_path = "PATH=" + (dir / "bin").string() + ":/usr/bin:/bin";
  auto sh = [&](const std::string& command) {
    return run_voke({"-c", command},
                    {.cwd = dir.path,
                     .env = {env_path, "HOME=" + dir.path.string(), "GIT_CONFIG_NOSYSTEM=1"},
                     .program = "/bin/sh"});
  };
  if (sh("command -v git >/dev/null").status != 0) GTEST_SKIP() << "git is not installed";
  ASSERT_EQ(sh("git init -q repo && cd repo && git config user.email t@example.com && "
               "git config user.name t")
                .status,
            0);
  // The hook as the README gives it.
  const std::string readme = read_file(fs::path(VOKE_SOURCE_DIR) / "README.md");
  const std::size_t start = readme.find("#!/bin/sh\n# pre-commit:");
  ASSERT_NE(start, std::string::npos);
  const std::size_t end = readme.find("```", start);
  write_file(dir / "repo" / ".git" / "hooks" / "pre-commit", readme.substr(start, end - start));
  fs::permissions(dir / "repo" / ".git" / "hooks" / "pre-commit", fs::perms::owner_all);
  write_file(dir / "repo" / "Menu.PRG", "STORE Date() TO d\nUse x\n");
  write_file(dir / "repo" / "notes.txt", "STORE\n");
  // Tidy files whose names a careless hook would misread: one that looks
  // like an option (it was refused as "invalid option", so no commit could
  // ever pass), and one with a blank and a byte beyond UTF-8.
  write_file(dir / "repo" / "-tidy.prg", "store 1 to x\n");
  fs::create_directory(dir / "repo" / "sub dir");
  write_file(dir / "repo" / "sub dir" / "caf\xE9.prg", "store 1 to x\n");
  const auto refused = sh("cd repo && git add -A && git commit -q -m one");
  EXPECT_NE(refused.status, 0);
  // git passes the hook's output on to its standard error.
  EXPECT_NE((refused.out + refused.err).find("Menu.PRG\n"), std::string::npos)
      << refused.out << refused.err;
  EXPECT_EQ(sh("cd repo && git log -1").status, 128) << "nothing committed yet";
  // Tidied as the hook says, it commits; its LF line ends stay.
  ASSERT_EQ(sh("cd repo && voke --only-case --quiet --no-backup Menu.PRG").status, 0);
  EXPECT_EQ(read_file(dir / "repo" / "Menu.PRG"), "store DATE() to d\nuse x\n");
  const auto accepted = sh("cd repo && git add -A && git commit -q -m one");
  EXPECT_EQ(accepted.status, 0) << accepted.out << accepted.err;
}
#endif

}  // namespace
}  // namespace voke::test
