// End-to-end runs of the binary that fail: what the console shows, the exit
// status, and that the user's files are left as they were. Failures are
// provoked by the file system itself (links, directories, another mount, a
// file size limit), by the shell's redirections, by a second process during
// a run, and by other users: as root, a test forks a child that gives up
// root for an unused user id, since permission bits stop nothing for root.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/xattr.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "front/platform.h"
#include "voke/rewrite.h"

namespace voke::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kReportStart = "\r\n\r\nStats:";
constexpr std::string_view kRenameInputFailed =
    "\a\r\n\r\nError re-naming original input file to .BAK\r\n\r\n";
constexpr std::string_view kRenameTempFailed =
    "\a\r\n\r\nError re-naming temp output file to original .PRG file\r\n\r\n";
constexpr std::string_view kCreateTempFailed =
    "\a\r\n\r\nError creating temp output file ZZZZZZZZ.ZZZ\r\n\r\n";
constexpr std::string_view kFatalWrite =
    "\a\r\n\r\nFatal Write Error. Disk Full ?\r\nAborting VOKE.EXE operation.\r\n"
    "Returning to DOS...\r\n";
constexpr std::string_view kFatalRead =
    "\a\r\n\r\nFatal Read Error.\r\nAborting VOKE.EXE operation.\r\nReturning to DOS...\r\n";

std::string not_found(std::string_view name) {
  return "\a\r\nFile \"" + std::string(name) +
         "\" not found...\r\n\r\nFor help, type: VOKE HELP <CR>\r\n";
}

// Status 1, `err` on standard error (why, and where each text is), and
// standard output that is `before_report` and then the report, which is
// still printed.
void expect_failed_with_report(const RunOutput& run, const std::string& before_report,
                               const std::string& err) {
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, err);
  EXPECT_EQ(run.out.substr(0, before_report.size()), before_report);
  EXPECT_EQ(run.out.substr(before_report.size(), kReportStart.size()), kReportStart);
}

// Compares long file contents without printing them whole.
[[maybe_unused]] void expect_same_bytes(const std::string& got, const std::string& want) {
  EXPECT_EQ(got.size(), want.size());
  const auto diff = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  EXPECT_TRUE(diff.first == got.end() && diff.second == want.end())
      << "first difference at byte " << (diff.first - got.begin());
}

TEST(RunFailures, InputNotFound) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> on_disk;
    std::string shown;  // in the classic message
    std::string typed;  // on standard error, with the reason
  };
  const std::vector<Case> cases = {
      {{"test"}, {}, "TEST.PRG", "test.PRG"},
      {{"helpme"}, {}, "HELPme.PRG", "helpme.PRG"},
      {{"myprog.prg", "u", "l"}, {}, "MYPRog.PRG", "myprog.prg"},
      {{"test.txt"}, {"TEST.TXT", "test.txt"}, "TEST.PRG", "test.PRG"},
      {{"test"}, {"test.prg.bak", "test", "TEST"}, "TEST.PRG", "test.PRG"},
      {{"sub/ledger"}, {"Ledger.Prg"}, "SUB/ledger.PRG", "sub/ledger.PRG"},
      {{"nosuchdir/x"}, {}, "NOSUchdir/x.PRG", "nosuchdir/x.PRG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    if (kNamesIgnoreCase && names_differ_only_in_case(c.on_disk)) continue;
    ScratchDir dir;
    for (const std::string& name : c.on_disk) write_file(dir / name, name);
    fs::create_directory(dir / "sub");
    const RunOutput run = run_voke(c.args, {.cwd = dir.path});
    EXPECT_EQ(run.out, not_found(c.shown));
    EXPECT_EQ(run.err, "voke: " + c.typed + ": No such file or directory\n");
    EXPECT_EQ(run.status, 1);
    std::vector<std::string> want = c.on_disk;
    want.push_back("sub");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(list_dir(dir.path), want);
    EXPECT_TRUE(fs::is_empty(dir / "sub"));
    for (const std::string& name : c.on_disk) EXPECT_EQ(read_file(dir / name), name);
  }
}

// Anything at the temporary name but a regular file of our own is left alone:
// emptying it would follow the link, or destroy a file that has another name.
TEST(RunFailures, TempNameRefused) {
  enum class Kind { symlink_to_file, dangling_symlink, directory, hard_link };
  for (const Kind kind :
       {Kind::symlink_to_file, Kind::dangling_symlink, Kind::directory, Kind::hard_link}) {
    SCOPED_TRACE(static_cast<int>(kind));
    // Wine makes no symbolic links; Windows refuses any reparse point at
    // the temporary name all the same (FILE_FLAG_OPEN_REPARSE_POINT).
    if (kNoSymlinks && (kind == Kind::symlink_to_file || kind == Kind::dangling_symlink)) continue;
    ScratchDir dir;
    write_file(dir / "TEST.PRG", "use x\r\n");
    write_file(dir / "TEST.BAK", "older\r\n");
    const fs::path temp = dir / "ZZZZZZZZ.ZZZ";
    const fs::path target = dir / "target";
    switch (kind) {
      case Kind::symlink_to_file:
        write_file(target, "someone's file\r\n");
        fs::create_symlink("target", temp);
        break;
      case Kind::dangling_symlink:
        fs::create_symlink("target", temp);
        break;
      case Kind::directory:
        fs::create_directory(temp);
        write_file(temp / "inside", "inside\r\n");
        break;
      case Kind::hard_link:
        write_file(target, "someone's file\r\n");
        fs::create_hard_link(target, temp);
        break;
    }
    const RunOutput run = run_voke({"test"}, {.cwd = dir.path});
    EXPECT_EQ(run.out, kCreateTempFailed);
    const char* why = kind == Kind::directory    ? "Is a directory"
                      : kind == Kind::hard_link ? "a file with other names (hard links) has that name"
                                                : "a symbolic link has that name";
    EXPECT_EQ(run.err, "voke: cannot create ZZZZZZZZ.ZZZ in " + dir.path.string() + ": " + why +
                           "; TEST.PRG is unchanged\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(read_file(dir / "TEST.PRG"), "use x\r\n");
    EXPECT_EQ(read_file(dir / "TEST.BAK"), "older\r\n");
    switch (kind) {
      case Kind::symlink_to_file:
        EXPECT_TRUE(fs::is_symlink(temp));
        EXPECT_EQ(fs::read_symlink(temp), "target");
        EXPECT_EQ(read_file(target), "someone's file\r\n");
        break;
      case Kind::dangling_symlink:
        EXPECT_TRUE(fs::is_symlink(temp));
        EXPECT_FALSE(fs::exists(target));
        break;
      case Kind::directory:
        EXPECT_EQ(list_dir(temp), std::vector<std::string>{"inside"});
        break;
      case Kind::hard_link:
        EXPECT_EQ(read_file(target), "someone's file\r\n");
        EXPECT_EQ(read_file(temp), "someone's file\r\n");
        break;
    }
  }
}

// An older backup that cannot be deleted: the input cannot take its name, so
// the rewritten text cannot take the input's either.
TEST(RunFailures, OlderBackupIsDirectory) {
  ScratchDir dir;
  write_file(dir / "TEST.PRG", "use x\r\nuse y\r\n");
  fs::create_directory(dir / "TEST.BAK");
  write_file(dir / "TEST.BAK" / "keep", "kept\r\n");
  const RunOutput run = run_voke({"test"}, {.cwd = dir.path});
  expect_failed_with_report(
      run, progress_text(2) + std::string(kRenameInputFailed) + std::string(kRenameTempFailed),
      "voke: TEST.PRG: cannot rename it to TEST.BAK: Is a directory\n"
      "voke: ZZZZZZZZ.ZZZ: cannot rename it to TEST.PRG: File exists\n"
      "voke: the new text is in ZZZZZZZZ.ZZZ; TEST.PRG is unchanged\n");
  EXPECT_EQ(read_file(dir / "TEST.PRG"), "use x\r\nuse y\r\n");
  EXPECT_EQ(list_dir(dir / "TEST.BAK"), std::vector<std::string>{"keep"});
  EXPECT_EQ(read_file(dir / "TEST.BAK" / "keep"), "kept\r\n");
  EXPECT_EQ(read_file(dir / "ZZZZZZZZ.ZZZ"), "use x\r\nuse y\r\n\x1A");
  EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"TEST.BAK", "TEST.PRG", "ZZZZZZZZ.ZZZ"}));
}

#ifndef _WIN32
// The tests from here on need what POSIX alone has: a second file system at
// /dev/shm, file size limits, a shell, symbolic links, other users, sticky
// directories, FIFOs and sockets, descriptor limits. windows_test.cpp holds
// the Windows counterparts where there are any.

// A fresh directory in /dev/shm, removed with what it holds, when that is
// another file system than `here`: `apart` says whether it is; `path` is
// empty when it could not be made.
struct ElsewhereDir {
  explicit ElsewhereDir(const fs::path& here) {
    struct stat in_here, in_shm;
    apart = ::stat("/dev/shm", &in_shm) == 0 && ::stat(here.c_str(), &in_here) == 0 &&
            in_here.st_dev != in_shm.st_dev;
    if (!apart) return;
    std::string templ = "/dev/shm/voke-test-XXXXXX";
    if (::mkdtemp(templ.data()) != nullptr) path = templ;
  }
  ~ElsewhereDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  bool apart = false;
  fs::path path;
};

// The temporary file lies in the current directory; an input elsewhere can
// take the backup name beside it, but the rewritten text cannot cross over.
TEST(RunFailures, InputOnAnotherFileSystem) {
  ScratchDir dir;
  const ElsewhereDir elsewhere(dir.path);
  if (!elsewhere.apart) GTEST_SKIP() << "no second file system at hand";
  ASSERT_FALSE(elsewhere.path.empty());
  write_file(elsewhere.path / "test.prg", "use x\r\n");
  const RunOutput run = run_voke({(elsewhere.path / "test").string()}, {.cwd = dir.path});
  const std::string input = (elsewhere.path / "test.prg").string();
  const std::string backup = (elsewhere.path / "test.bak").string();
  expect_failed_with_report(run, progress_text(1) + std::string(kRenameTempFailed),
                            "voke: ZZZZZZZZ.ZZZ: cannot rename it to " + input +
                                ": Invalid cross-device link\n"
                                "voke: the new text is in ZZZZZZZZ.ZZZ; the old text is in " +
                                backup + "\n");
  EXPECT_EQ(list_dir(elsewhere.path), std::vector<std::string>{"test.bak"});
  EXPECT_EQ(read_file(elsewhere.path / "test.bak"), "use x\r\n");
  EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"ZZZZZZZZ.ZZZ"});
  EXPECT_EQ(read_file(dir / "ZZZZZZZZ.ZZZ"), "use x\r\n\x1A");
}

// Lines of 16 bytes that no conversion touches: the output is the input.
std::string digit_lines(std::size_t count) {
  std::string s;
  for (std::size_t i = 0; i < count; ++i) s += "12345678901234\r\n";
  return s;
}

// A full disk is a real write failure from the kernel: the child runs under a
// file size limit with SIGXFSZ ignored. The output goes out in blocks of
// 256 KiB, written in the background four at most at a time, so a failure
// in the first block stops the scan by the time the sixth is handed over;
// a failure in the last block is found at the close.
TEST(RunFailures, DiskFull) {
  struct Case {
    std::string label;
    std::string in;
    rlim_t limit;
    bool mid_run;  // the failure stops the scan before its end
    // SIGXFSZ left at its default, as a shell's `ulimit -f` leaves it: the
    // run must not be ended by it half-way.
    bool file_size_signal = false;
  };
  // 4096 lines fill 64 KiB exactly, so 16384 lines fill a block.
  const std::vector<Case> cases = {
      {"mid-run", digit_lines(8 * 16384), 10000, true},
      {"mid-run, nothing written", digit_lines(8 * 16384), 0, true},
      {"at the close, last block partly written", digit_lines(4096) + "123456789", 65536 + 5,
       false},
      {"at the close, last block not written", digit_lines(4096), 65536, false},
      {"at the close, only block", "use x\r\nuse y\r\n", 4, false},
      {"at the close, only block, nothing written", "use x\r\n", 0, false},
      {"mid-run, SIGXFSZ at its default", digit_lines(8 * 16384), 10000, true, true},
      {"at the close, SIGXFSZ at its default", "use x\r\nuse y\r\n", 4, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    write_file(dir / "TEST.PRG", c.in);
    write_file(dir / "TEST.BAK", "older\r\n");
    const RunOutput run = run_voke({"test"}, {.cwd = dir.path,
                                              .file_size_limit = c.limit,
                                              .file_size_signal = c.file_size_signal});
    const auto lines = static_cast<unsigned long>(std::count(c.in.begin(), c.in.end(), '\n'));
    const std::string all_progress = progress_text(lines);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "voke: ZZZZZZZZ.ZZZ: File too large; the new text there is incomplete, TEST.PRG "
              "is unchanged\n");
    ASSERT_TRUE(run.out.ends_with(kFatalWrite)) << run.out.substr(run.out.size() - 200);
    const std::string progress = run.out.substr(0, run.out.size() - kFatalWrite.size());
    if (c.mid_run) {
      // The counter stops after a whole count, somewhere before the last line.
      EXPECT_LT(progress.size(), all_progress.size());
      EXPECT_TRUE(all_progress.starts_with(progress));
      EXPECT_EQ(progress.back(), '\b');
    } else {
      EXPECT_EQ(progress, all_progress);
    }
    EXPECT_EQ(read_file(dir / "TEST.PRG"), c.in);
    EXPECT_EQ(read_file(dir / "TEST.BAK"), "older\r\n");
    expect_same_bytes(read_file(dir / "ZZZZZZZZ.ZZZ"), (c.in + "\x1A").substr(0, c.limit));
    EXPECT_EQ(list_dir(dir.path),
              (std::vector<std::string>{"TEST.BAK", "TEST.PRG", "ZZZZZZZZ.ZZZ"}));
  }
}

// A directory opens for reading but gives an error on the first read; that
// must not pass for an empty input and replace the "file".
std::string rewritten(std::string_view old) { return rewrite_bytes(old, RunSettings{}).output; }

// Runs a shell command line with $VOKE naming the binary under test.
RunOutput shell_run(const fs::path& dir, const std::string& command, RunOptions options = {}) {
  options.cwd = dir;
  options.program = "/bin/sh";
  options.env.push_back(std::string("VOKE=") + VOKE_BINARY);
  return run_voke({"-c", command}, options);
}

// A closed standard stream is opened on /dev/null before any file, so the
// input and the temporary file never take its number and the console never
// writes into them.
TEST(RunFailures, ClosedStandardStreams) {
  const std::string old = big_program(300'000);
  for (const std::string redirect :
       {"<&- >&-", "<&- >&- 2>&-", ">&-", "2>&-", "<&-", "-- t <&- >&-",
        "--verbose t <&- >&-"}) {
    SCOPED_TRACE(redirect);
    ScratchDir dir;
    write_file(dir / "T.PRG", old);
    const std::string command =
        redirect.starts_with("--") ? "\"$VOKE\" " + redirect : "\"$VOKE\" t " + redirect;
    const RunOutput run = shell_run(dir.path, command);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(dir / "T.PRG"), rewritten(old));
    EXPECT_EQ(read_file(dir / "T.BAK"), old);
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"T.BAK", "T.PRG"}));
  }
}

// The console redirected onto the run's own files is refused, as cat
// refuses "input file is output file", before any text is written.
TEST(RunFailures, ConsoleOntoItsOwnFiles) {
  struct Case {
    std::string command;
    std::string err;
    int status;
    std::vector<std::string> files;
  };
  const std::string refused = "voke: T.PRG: input file is output file\n";
  const std::vector<Case> cases = {
      {"\"$VOKE\" t >> T.PRG", refused, 1, {"T.PRG"}},
      {"\"$VOKE\" t 2>> T.PRG", "", 1, {"T.PRG"}},
      {"\"$VOKE\" t > ZZZZZZZZ.ZZZ", "voke: ZZZZZZZZ.ZZZ: input file is output file\n", 1,
       {"T.PRG", "ZZZZZZZZ.ZZZ"}},
      {"\"$VOKE\" --quiet -- t >> T.PRG", refused, 1, {"T.PRG"}},
      {"\"$VOKE\" --stdout t >> T.PRG", refused, 2, {"T.PRG"}},
      {"\"$VOKE\" --stdout - < T.PRG >> T.PRG", "voke: <stdin>: input file is output file\n",
       2, {"T.PRG"}},
      // The name a check lists, or a diff, would land in the file itself.
      {"\"$VOKE\" --check --quiet t >> T.PRG", refused, 2, {"T.PRG"}},
      {"\"$VOKE\" --diff --quiet t >> T.PRG", refused, 2, {"T.PRG"}},
      {"\"$VOKE\" --check --quiet - < T.PRG >> T.PRG", "voke: <stdin>: input file is output file\n", 2,
       {"T.PRG"}},
      {"\"$VOKE\" --diff --quiet - < T.PRG >> T.PRG", "voke: <stdin>: input file is output file\n", 2,
       {"T.PRG"}},
  };
  const std::string old = big_program(200'000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ScratchDir dir;
    write_file(dir / "T.PRG", old);
    const RunOutput run = shell_run(dir.path, c.command);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(read_file(dir / "T.PRG"), old);
    EXPECT_EQ(list_dir(dir.path), c.files);
  }
}

// Standard input that cannot be read (a directory) names the reason in
// every mode that reads it.
TEST(RunFailures, StandardInputThatCannotBeReadSaysWhy) {
  ScratchDir dir;
  for (const char* mode : {"--check", "--diff", "--stdout"}) {
    SCOPED_TRACE(mode);
    const RunOutput run =
        shell_run(dir.path, std::string("\"$VOKE\" --quiet ") + mode + " - < .");
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "voke: <stdin>: read error: Is a directory\n");
    EXPECT_EQ(run.out, "");
  }
  EXPECT_TRUE(list_dir(dir.path).empty());
}

// An input and a backup name that lead to one file: renaming the one onto
// the other would leave the old text under no name at all.
TEST(RunFailures, BackupThatIsTheInputIsRefused) {
  enum class Kind { input_links_to_backup, backup_links_to_input, hard_link };
  const std::string old = "STORE 1 TO x\r\nprecious\r\n";
  for (const Kind kind :
       {Kind::input_links_to_backup, Kind::backup_links_to_input, Kind::hard_link}) {
    SCOPED_TRACE(static_cast<int>(kind));
    ScratchDir dir;
    switch (kind) {
      case Kind::input_links_to_backup:
        write_file(dir / "X.BAK", old);
        fs::create_symlink("X.BAK", dir / "X.PRG");
        break;
      case Kind::backup_links_to_input:
        write_file(dir / "X.PRG", old);
        fs::create_symlink("X.PRG", dir / "X.BAK");
        break;
      case Kind::hard_link:
        write_file(dir / "X.PRG", old);
        fs::create_hard_link(dir / "X.PRG", dir / "X.BAK");
        break;
    }
    expect_backup_refused(dir, old);
    EXPECT_EQ(fs::is_symlink(dir / "X.PRG"), kind == Kind::input_links_to_backup);
    EXPECT_EQ(fs::is_symlink(dir / "X.BAK"), kind == Kind::backup_links_to_input);
  }
}

// The status of a file, or a failed test.
struct stat file_status(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// A leftover temporary file of another user's is not reused: the new text
// would be theirs to read and rewrite.
TEST(RunFailures, LeftoverTempOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  ScratchDir dir;
  fs::permissions(dir.path, fs::perms::all);
  write_file(dir / "L.PRG", "use x\r\n");
  ASSERT_EQ(::chown((dir / "L.PRG").c_str(), kOtherUser, kOtherGroup), 0);
  ASSERT_EQ(::chmod((dir / "L.PRG").c_str(), 0600), 0);
  write_file(dir / "ZZZZZZZZ.ZZZ", "");
  ASSERT_EQ(::chown((dir / "ZZZZZZZZ.ZZZ").c_str(), kThirdUser, kOtherGroup), 0);
  ASSERT_EQ(::chmod((dir / "ZZZZZZZZ.ZZZ").c_str(), 0666), 0);
  const RunOutput run =
      run_voke({"l"}, {.cwd = dir.path, .uid = kOtherUser, .gid = kOtherGroup});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, kCreateTempFailed);
  EXPECT_EQ(read_file(dir / "L.PRG"), "use x\r\n");
  EXPECT_EQ(file_status(dir / "L.PRG").st_uid, kOtherUser);
  EXPECT_EQ(file_status(dir / "L.PRG").st_mode & 07777, 0600u);
  EXPECT_EQ(file_status(dir / "ZZZZZZZZ.ZZZ").st_uid, kThirdUser);
  EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"L.PRG", "ZZZZZZZZ.ZZZ"}));
}

// In a sticky directory another user's input cannot be renamed: the older
// backup stays, since only the rename that puts the old text in its place
// ever replaces it.
TEST(RunFailures, OlderBackupKeptWhenBothRenamesFail) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  ScratchDir dir;
  fs::permissions(dir.path, fs::perms::all | fs::perms::sticky_bit);
  write_file(dir / "A.PRG", "use x\r\n");
  ASSERT_EQ(::chown((dir / "A.PRG").c_str(), kThirdUser, kOtherGroup), 0);
  ASSERT_EQ(::chmod((dir / "A.PRG").c_str(), 0666), 0);
  write_file(dir / "A.BAK", "older\r\n");
  ASSERT_EQ(::chown((dir / "A.BAK").c_str(), kOtherUser, kOtherGroup), 0);
  fs::create_directory(dir / "sub");
  ASSERT_EQ(::chown((dir / "sub").c_str(), kOtherUser, kOtherGroup), 0);
  const RunOutput run =
      run_voke({"../a"}, {.cwd = dir / "sub", .uid = kOtherUser, .gid = kOtherGroup});
  expect_failed_with_report(
      run, progress_text(1) + std::string(kRenameInputFailed) + std::string(kRenameTempFailed),
      "voke: ../A.PRG: cannot rename it to ../A.BAK: Operation not permitted\n"
      "voke: ZZZZZZZZ.ZZZ: cannot rename it to ../A.PRG: File exists\n"
      "voke: the new text is in ZZZZZZZZ.ZZZ; ../A.PRG is unchanged\n");
  EXPECT_EQ(read_file(dir / "A.PRG"), "use x\r\n");
  EXPECT_EQ(read_file(dir / "A.BAK"), "older\r\n");
  EXPECT_EQ(read_file(dir / "sub" / "ZZZZZZZZ.ZZZ"), "use x\r\n\x1A");
}

// The swap acts on a name only while it leads to the file the run read or
// wrote: whatever took a name's place during the run stays as it is.
TEST(RunFailures, NamesChangedDuringTheRunAreLeftAlone) {
  enum class Change {
    input_saved_over,
    input_written_in_place,
    input_closed_to_others,
    temp_replaced,
    temp_removed,
    directory_swapped
  };
  const std::string old = big_program(3'000'000);
  for (const Change change : {Change::input_saved_over, Change::input_written_in_place,
                              Change::input_closed_to_others, Change::temp_replaced,
                              Change::temp_removed, Change::directory_swapped}) {
    SCOPED_TRACE(static_cast<int>(change));
    ScratchDir dir;
    fs::create_directory(dir / "sub");
    write_file(dir / "sub" / "T.PRG", old);
    write_file(dir / "sub" / "T.BAK", "older\r\n");
    ASSERT_EQ(::chmod((dir / "sub" / "T.PRG").c_str(), 0644), 0);
    HeldRun held = start_held({"sub/t"}, {.cwd = dir.path});
    ASSERT_NE(held.pid, -1);
    switch (change) {
      case Change::input_saved_over:
        // An editor's save: a new file renamed over the old name.
        write_file(dir / "sub" / "saved", "the editor's save\r\n");
        fs::rename(dir / "sub" / "saved", dir / "sub" / "T.PRG");
        break;
      case Change::input_written_in_place: {
        // An editor that keeps the file open and writes into it.
        const int fd = ::open((dir / "sub" / "T.PRG").c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "more\r\n", 6), 6);
        ::close(fd);
        break;
      }
      case Change::input_closed_to_others:
        // Its permissions taken back: the new file must not open it again.
        ASSERT_EQ(::chmod((dir / "sub" / "T.PRG").c_str(), 0600), 0);
        break;
      case Change::temp_replaced:
        write_file(dir / "other", "another file\r\n");
        fs::rename(dir / "other", dir / "ZZZZZZZZ.ZZZ");
        break;
      case Change::temp_removed:
        fs::remove(dir / "ZZZZZZZZ.ZZZ");
        break;
      case Change::directory_swapped:
        fs::rename(dir / "sub", dir / "moved");
        fs::create_directory(dir / "sub");
        write_file(dir / "sub" / "T.PRG", "another project's file\r\n");
        write_file(dir / "sub" / "T.BAK", "another project's backup\r\n");
        break;
    }
    const RunOutput run = finish_held(held);
    if (change == Change::directory_swapped) {
      // The run finishes in the directory it started in, wherever that went.
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(read_file(dir / "sub" / "T.PRG"), "another project's file\r\n");
      EXPECT_EQ(read_file(dir / "sub" / "T.BAK"), "another project's backup\r\n");
      EXPECT_EQ(read_file(dir / "moved" / "T.PRG"), rewritten(old));
      EXPECT_EQ(read_file(dir / "moved" / "T.BAK"), old);
      continue;
    }
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "voke: sub/T.PRG changed during the run; nothing replaced\n");
    EXPECT_EQ(read_file(dir / "sub" / "T.PRG"),
              change == Change::input_saved_over         ? "the editor's save\r\n"
              : change == Change::input_written_in_place ? old + "more\r\n"
                                                         : old);
    EXPECT_EQ(read_file(dir / "sub" / "T.BAK"), "older\r\n");
    if (change != Change::input_saved_over) {
      EXPECT_EQ(file_status(dir / "sub" / "T.PRG").st_mode & 07777,
                change == Change::input_closed_to_others ? 0600u : 0644u);
    }
    if (change == Change::temp_replaced) {
      EXPECT_EQ(read_file(dir / "ZZZZZZZZ.ZZZ"), "another file\r\n");
    }
    if (change == Change::temp_removed) {
      EXPECT_FALSE(fs::exists(dir / "ZZZZZZZZ.ZZZ"));
    }
  }
}

#if defined(__linux__)
// The user's own extended attributes (tags, where a file came from, what a
// sync tool keeps) stay on the rewritten file, not only on the backup, in
// the classic run and in place in the modes.
TEST(RunFailures, UserExtendedAttributesKept) {
  const std::string big(3000, 'v');
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"t"}, {"--", "T.PRG"}, {"--no-backup", "--safe", "T.PRG"}}) {
    SCOPED_TRACE(args.front());
    ScratchDir dir;
    write_file(dir / "T.PRG", "store 1 to x\r\n");
    const std::string path = (dir / "T.PRG").string();
    if (::setxattr(path.c_str(), "user.tag", "red", 3, 0) != 0) {
      GTEST_SKIP() << "no user extended attributes here";
    }
    ASSERT_EQ(::setxattr(path.c_str(), "user.big", big.data(), big.size(), 0), 0);
    const RunOutput run = run_voke(args, {.cwd = dir.path});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(dir / "T.PRG"), "store 1 to x\r\n\x1A");
    char value[4096];
    const ssize_t tag = ::getxattr(path.c_str(), "user.tag", value, sizeof value);
    EXPECT_EQ(std::string(value, static_cast<std::size_t>(std::max<ssize_t>(tag, 0))), "red");
    const ssize_t got = ::getxattr(path.c_str(), "user.big", value, sizeof value);
    EXPECT_EQ(std::string(value, static_cast<std::size_t>(std::max<ssize_t>(got, 0))), big);
  }
}
#endif

// The tidy text takes the input's owner and group where it may, and a
// set-id bit only along with the owner or group it belongs to; the access
// ACL comes along.
TEST(RunFailures, OwnerGroupSetIdBitsAndAclKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  struct Case {
    std::string what;
    uid_t owner;
    gid_t group;
    mode_t mode;
    uid_t runner;  // 0: root
    uid_t want_owner;
    mode_t want_mode;
  };
  const std::vector<Case> cases = {
      {"root tidies a set-user-ID program", kOtherUser, kOtherGroup, 04755, 0, kOtherUser, 04755},
      {"root tidies a plain file", kOtherUser, kOtherGroup, 0640, 0, kOtherUser, 0640},
      {"a member of the group tidies a shared file", kOtherUser, kSharedGroup, 06775, kThirdUser,
       kThirdUser, 02775},
  };
  // The modes give the new file its bits before the text is written, and
  // the kernel takes a set-group-ID bit off a file written by anyone but
  // root: they must be put back once the text is in.
  const std::vector<std::vector<std::string>> command_lines = {
      {"a"}, {"--quiet", "--", "A.PRG"}, {"--quiet", "--no-backup", "A.PRG"}};
  for (const Case& c : cases) {
    for (const std::vector<std::string>& args : command_lines) {
      SCOPED_TRACE(c.what + ", " + args.back());
      ScratchDir dir;
      fs::permissions(dir.path, fs::perms::all);
      const fs::path input = dir / "A.PRG";
      write_file(input, "use x\r\n");
      ASSERT_EQ(::chown(input.c_str(), c.owner, c.group), 0);
      ASSERT_EQ(::chmod(input.c_str(), c.mode), 0);
      RunOptions options{.cwd = dir.path};
      if (c.runner != 0) {
        options.uid = c.runner;
        options.gid = kOtherGroup;
        options.extra_group = c.group;
      }
      const RunOutput run = run_voke(args, options);
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(read_file(input), "use x\r\n\x1A");
      const struct stat st = file_status(input);
      EXPECT_EQ(st.st_uid, c.want_owner);
      EXPECT_EQ(st.st_gid, c.group);
      EXPECT_EQ(st.st_mode & 07777, c.want_mode);
    }
  }
  // An access ACL that grants one more user: version 2, then the entries
  // (tag, permissions, id) of the owner, that user, the group, the mask and
  // the others.
  ScratchDir dir;
  const fs::path input = dir / "C.PRG";
  write_file(input, "use x\r\n");
  const auto entry = [](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
    std::string e(8, '\0');
    std::memcpy(e.data(), &tag, 2);
    std::memcpy(e.data() + 2, &perm, 2);
    std::memcpy(e.data() + 4, &id, 4);
    return e;
  };
  const std::uint32_t version = 2;
  std::string acl(4, '\0');
  std::memcpy(acl.data(), &version, 4);
  acl += entry(0x01, 6, 0xFFFFFFFF) + entry(0x02, 6, kOtherUser) + entry(0x04, 4, 0xFFFFFFFF) +
         entry(0x10, 6, 0xFFFFFFFF) + entry(0x20, 4, 0xFFFFFFFF);
  if (::setxattr(input.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
    GTEST_SKIP() << "no ACLs on this file system";
  }
  const RunOutput run = run_voke({"c"}, {.cwd = dir.path});
  EXPECT_EQ(run.status, 0) << run.err;
  std::string got(256, '\0');
  const ssize_t n = ::getxattr(input.c_str(), "system.posix_acl_access", got.data(), got.size());
  ASSERT_GT(n, 0);
  got.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(got, acl);
  // An input without an ACL in a directory given a default ACL since: the
  // new file must not keep what it takes from the default (one more user,
  // the group's bits as a mask), which the input never granted.
  ScratchDir shared;
  const fs::path plain = shared / "D.PRG";
  write_file(plain, "use x\r\n");
  ASSERT_EQ(::chmod(plain.c_str(), 0660), 0);
  std::string dir_acl(4, '\0');
  std::memcpy(dir_acl.data(), &version, 4);
  dir_acl += entry(0x01, 7, 0xFFFFFFFF) + entry(0x02, 7, kOtherUser) + entry(0x04, 5, 0xFFFFFFFF) +
             entry(0x10, 7, 0xFFFFFFFF) + entry(0x20, 5, 0xFFFFFFFF);
  ASSERT_EQ(::setxattr(shared.path.c_str(), "system.posix_acl_default", dir_acl.data(),
                       dir_acl.size(), 0),
            0);
  const RunOutput inherited = run_voke({"d"}, {.cwd = shared.path});
  EXPECT_EQ(inherited.status, 0) << inherited.err;
  EXPECT_EQ(read_file(plain), "use x\r\n\x1A");
  EXPECT_LT(::getxattr(plain.c_str(), "system.posix_acl_access", got.data(), got.size()), 0);
  EXPECT_EQ(errno, ENODATA);
  EXPECT_EQ(file_status(plain).st_mode & 07777, 0660);
}

// The part of a long word that can't be written yet waits in a temporary
// file; when that file cannot take it (here a file size limit, as a full
// disk), the run says so and changes nothing.
TEST(RunFailures, LongWordThatCannotBeKept) {
  ScratchDir dir;
  fs::create_directory(dir / "tmp");
  const std::string old = "use " + std::string(3'000'000, 'x') + "\r\n";
  write_file(dir / "H.PRG", old);
  const std::string why =
      "cannot keep a long word in a temporary file: File too large";
  const RunOptions options{.cwd = dir.path,
                           .file_size_limit = 1'000'000,
                           .env = {"TMPDIR=" + (dir / "tmp").string()}};
  const RunOutput run = run_voke({"h"}, options);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "voke: H.PRG: " + why + "; nothing changed\n");
  EXPECT_EQ(read_file(dir / "H.PRG"), old);
  EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"H.PRG", "tmp"}));
  const RunOutput stdout_run = run_voke({"--stdout", "h"}, options);
  EXPECT_EQ(stdout_run.status, 2);
  EXPECT_EQ(stdout_run.err, "voke: H.PRG: " + why + "\n");
  // --only-case keeps the raw bytes read meanwhile there too.
  const RunOutput only_case = run_voke({"--stdout", "--only-case", "h"}, options);
  EXPECT_EQ(only_case.status, 2);
  EXPECT_EQ(only_case.err, "voke: H.PRG: " + why + "\n");
  EXPECT_TRUE(list_dir(dir / "tmp").empty());
}

// --stdout streams, so it reads a FIFO, and waits for its writer.
TEST(RunFailures, FilterReadsAFifo) {
  ScratchDir dir;
  ASSERT_EQ(::mkfifo((dir / "F.PRG").c_str(), 0600), 0);
  std::thread writer([&dir] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int fd = ::open((dir / "F.PRG").c_str(), O_WRONLY);
    if (fd < 0) return;
    EXPECT_EQ(::write(fd, "Use x\r\n", 7), 7);
    ::close(fd);
  });
  const RunOutput run = run_voke({"--stdout", "f"}, {.cwd = dir.path});
  writer.join();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "use x\r\n\x1A");
}

// Ctrl-C (or SIGTERM, SIGHUP) during the scan: the temporary file this run
// made is removed, the input and the older backup stay as they were, and
// the process ends by the signal, so its status says which.
TEST(RunFailures, InterruptDuringTheScanLeavesNoTemporaryFile) {
  const std::string old = big_program(3'000'000);
  std::vector<std::vector<std::string>> environments = {{}};
#ifndef _WIN32  // a library preloaded into the binary
  // With no thread to be had (a limit on processes) the signal waits for
  // the scan to end, then ends the run as it would have: it once ended it
  // at once, the temporary file left behind.
  std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0";
  if (const char* given = std::getenv("ASAN_OPTIONS")) asan += std::string(":") + given;
  environments.push_back(
      {std::string("LD_PRELOAD=") + VOKE_READ_FAULT_SHIM, "VOKE_THREAD_FAULT=1", asan});
#endif
  // The classic run only: the long-option modes print a file's report once
  // the file is done, so a full pipe cannot hold them mid-scan
  // (TreeModes.StopSignalLeavesEveryFileWholeAndNoTemporaryFile covers them).
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    for (const std::vector<std::string>& env : environments) {
      SCOPED_TRACE(std::to_string(signal_number) + (env.empty() ? "" : " without threads"));
      ScratchDir dir;
      write_file(dir / "T.PRG", old);
      write_file(dir / "T.BAK", "older\r\n");
      HeldRun held = start_held({"t"}, {.cwd = dir.path, .env = env});
      ASSERT_NE(held.pid, -1);
      ASSERT_TRUE(fs::exists(dir / "ZZZZZZZZ.ZZZ"));
      ASSERT_EQ(::kill(held.pid, signal_number), 0);
      const RunOutput run = finish_held(held);
      EXPECT_EQ(run.status, 128 + signal_number);
      EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"T.BAK", "T.PRG"}));
      EXPECT_EQ(read_file(dir / "T.PRG"), old);
      EXPECT_EQ(read_file(dir / "T.BAK"), "older\r\n");
    }
  }
}

// Memory that runs out at any point of a run, in every mode: the run says
// so and ends with a failure's status, never by a signal; the input and the
// older backup stay as they were, and no temporary file is left. The limits
// go from too little to load the program up to enough for the whole run.
TEST(RunFailures, OutOfMemoryAtAnyPointSaysSo) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers map more memory than any limit here";
#endif
  const std::string old = "store date() to d\r\n";
  struct Case {
    std::vector<std::string> args;
    int failure;  // the status when memory runs out
  };
  const std::vector<Case> cases = {
      {{"t"}, 1},           {{"--", "t"}, 1},     {{"--verbose", "t"}, 1},
      {{"--check", "t"}, 2}, {{"--diff", "t"}, 2}, {{"--stdout", "t"}, 2},
  };
  for (const Case& c : cases) {
    for (rlim_t mib = 2; mib <= 40; mib += 2) {
      SCOPED_TRACE(c.args.front() + " " + std::to_string(mib) + " MiB");
      ScratchDir dir;
      write_file(dir / "T.PRG", old);
      write_file(dir / "T.BAK", "older\r\n");
      const RunOutput run =
          run_voke(c.args, {.cwd = dir.path, .address_space_limit = mib * 1024 * 1024});
      if (run.status == 127) continue;  // the program itself could not be loaded
      // Nor, just above that, could the runtime make the exception object
      // that reports the shortage: it ends the program before any file is
      // opened (where the limit falls depends on the binary's size).
      if (run.status == 128 + SIGABRT &&
          run.err == "terminate called without an active exception\n") {
        EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"T.BAK", "T.PRG"}));
        EXPECT_EQ(read_file(dir / "T.PRG"), old);
        continue;
      }
      const bool rewritten = c.args.size() <= 2 && c.args.front() != "--check" &&
                             c.args.front() != "--diff" && c.args.front() != "--stdout";
      if (run.status == 0 || (run.status == 1 && !rewritten)) {
        // Enough memory: the run did its work.
        EXPECT_EQ(read_file(dir / "T.BAK"), rewritten ? old : "older\r\n");
        continue;
      }
      // Before any file was begun the modes give 2, whichever was asked for.
      const bool nothing_begun = run.err == "voke: out of memory\n";
      EXPECT_EQ(run.status, nothing_begun && c.args.front().starts_with("--") ? 2 : c.failure)
          << run.err;
      // --diff, which holds the texts, says it as diff does.
      EXPECT_NE(run.err.find(c.args.front() == "--diff" && !nothing_begun
                                 ? "memory exhausted"
                                 : "out of memory"),
                std::string::npos)
          << run.err;
      EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"T.BAK", "T.PRG"}));
      EXPECT_EQ(read_file(dir / "T.PRG"), old);
      EXPECT_EQ(read_file(dir / "T.BAK"), "older\r\n");
    }
    // With the most memory of all, it works.
    ScratchDir dir;
    write_file(dir / "T.PRG", old);
    EXPECT_LT(run_voke(c.args, {.cwd = dir.path, .address_space_limit = rlim_t{256} << 20}).status,
              c.failure);
  }
}

// A signal that was ignored when the run began (nohup, a shell's trap '',
// a background job of a script) stays ignored: the run goes on to its end.
// A file whose diff doesn't fit in memory says so as diff does, in the
// words the manual gives, whichever way its diff is made; the check of it,
// in bounded memory, still works under the same limit.
TEST(RunFailures, DiffThatDoesNotFitSaysMemoryExhausted) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers map more memory than any limit here";
#endif
  ScratchDir dir;
  const std::string old = big_program(60'000'000);
  write_file(dir / "T.PRG", old);
  const RunOptions options{.cwd = dir.path, .address_space_limit = rlim_t{100} << 20};
  for (const bool only_case : {false, true}) {
    SCOPED_TRACE(only_case ? "held whole" : "in chunks");
    std::vector<std::string> args = {"--diff", "--quiet", "T.PRG"};
    if (only_case) args.insert(args.begin() + 1, "--only-case");
    const RunOutput run = run_voke(args, options);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "voke: T.PRG: memory exhausted\n");
  }
  const RunOutput check = run_voke({"--check", "--quiet", "T.PRG"}, options);
  EXPECT_EQ(check.status, 1) << check.err;
  EXPECT_EQ(check.out, "T.PRG\n");
  EXPECT_TRUE(read_file(dir / "T.PRG") == old);
  EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"T.PRG"}));
}

#ifndef _WIN32  // resource limits
// The limits a user sets for the shell are the main thread's: a small stack
// limit (`ulimit -s 64`) overflowed a worker of the diff made on several
// threads (SIGSEGV), and under a limit on address space (`ulimit -v`) each
// worker's malloc arena and stack reserved so much of it that a diff using
// 33 MB ran out at 800 MB. Both now run as without the limit.
TEST(RunFailures, ThreadsKeepToTheirOwnStacksUnderTheUsersLimits) {
  ScratchDir dir;
  const std::string old = big_program(3'000'000);
  write_file(dir / "T.PRG", old);
  const RunOutput free_run = run_voke({"--diff", "--quiet", "T.PRG"}, {.cwd = dir.path});
  ASSERT_EQ(free_run.status, 1) << free_run.err;
  const RunOutput small_stack =
      run_voke({"--diff", "--quiet", "T.PRG"}, {.cwd = dir.path, .stack_limit = rlim_t{64} << 10});
  EXPECT_EQ(small_stack.status, 1) << small_stack.err;
  EXPECT_TRUE(small_stack.out == free_run.out);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  const RunOutput little_space = run_voke(
      {"--diff", "--quiet", "T.PRG"}, {.cwd = dir.path, .address_space_limit = rlim_t{300} << 20});
  EXPECT_EQ(little_space.status, 1) << little_space.err;
  EXPECT_TRUE(little_space.out == free_run.out);
#endif
  EXPECT_TRUE(read_file(dir / "T.PRG") == old);
}
#endif

TEST(RunFailures, IgnoredInterruptsStayIgnored) {
#if defined(VOKE_EMULATED)
  GTEST_SKIP() << "the emulator takes the signals before the program can";
#endif
  const std::string old = big_program(3'000'000);
  const std::string want = rewritten(old);
  // The long-option run looks for a waiting interrupt between files, so it
  // gets several, and the signal is sent again while it works.
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"t"}, std::vector<std::string>{"--verbose", "t", "u", "v"}}) {
      SCOPED_TRACE(std::to_string(signal_number) + " " + args.front());
      ScratchDir dir;
      std::vector<std::string> want_names;
      for (std::size_t i = args.front() == "t" ? 0 : 1; i < args.size(); ++i) {
        std::string name = args[i];
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        write_file(dir / (name + ".PRG"), old);
        want_names.push_back(name + ".BAK");
        want_names.push_back(name + ".PRG");
      }
      std::sort(want_names.begin(), want_names.end());
      HeldRun held = start_held(args, {.cwd = dir.path, .ignored_signals = {signal_number}});
      ASSERT_NE(held.pid, -1);
      for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(::kill(held.pid, signal_number), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      const RunOutput run = finish_held(held);
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(list_dir(dir.path), want_names);
      for (std::size_t i = 1; i < want_names.size(); i += 2) {
        EXPECT_EQ(read_file(dir / want_names[i]), want);
        EXPECT_EQ(read_file(dir / want_names[i - 1]), old);
      }
    }
  }
}

// An interrupt the process was started with ignored is held pending while
// the run blocks it; the check between files must pass it over, whichever
// thread the kernel would have woken for it.
TEST(RunFailures, AnIgnoredInterruptHeldPendingIsNotTaken) {
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    struct sigaction ignore = {}, before = {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(signal_number, &ignore, &before), 0);
    {
      voke::StopSignals signals;
      ASSERT_EQ(::raise(signal_number), 0);
      EXPECT_EQ(signals.pending(), 0);
    }
    ASSERT_EQ(::sigaction(signal_number, &before, nullptr), 0);
  }
}

// Each failure of the classic run keeps its own message on standard output
// and names, on standard error, the file as typed or found and the
// system's reason. As root, each case runs as a user whom the permission
// bits stop.
TEST(RunFailures, ClassicFailuresSayWhy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  struct Case {
    std::string what;
    std::string arg;
    mode_t file_mode;
    mode_t dir_mode;
    std::string out;
    std::string err;  // DIR stands for the directory's path
  };
  const std::vector<Case> cases = {
      {"unreadable input", "test", 0000, 0777, not_found("TEST.PRG"),
       "voke: test.prg: Permission denied\n"},
      {"backslashes", "sub\\test", 0644, 0777, not_found("SUB\\test.PRG"),
       "voke: sub\\test.PRG: No such file or directory (use / between folders: "
       "sub/test.PRG)\n"},
      {"no room for the temporary file", "test", 0644, 0555, std::string(kCreateTempFailed),
       "voke: cannot create ZZZZZZZZ.ZZZ in DIR: Permission denied; test.prg is unchanged\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    write_file(dir / "test.prg", "use x\r\n");
    ASSERT_EQ(::chmod((dir / "test.prg").c_str(), c.file_mode), 0);
    ASSERT_EQ(::chmod(dir.path.c_str(), c.dir_mode), 0);
    const RunOutput run =
        run_voke({c.arg}, {.cwd = dir.path, .uid = kOtherUser, .gid = kOtherGroup});
    ASSERT_EQ(::chmod(dir.path.c_str(), 0700), 0);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, c.out);
    std::string err = c.err;
    if (const std::size_t at = err.find("DIR"); at != std::string::npos) {
      err.replace(at, 3, dir.path.string());
    }
    EXPECT_EQ(run.err, err);
    EXPECT_EQ(read_file(dir / "test.prg"), "use x\r\n");
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"test.prg"});
  }
}

// Many files on another file system than the current directory: each is
// rewritten through a temporary file beside it, its backup beside it too,
// so nothing crosses a file system and the current directory stays empty.
TEST(RunFailures, ManyInputsOnAnotherFileSystem) {
  ScratchDir dir;
  const ElsewhereDir elsewhere(dir.path);
  if (!elsewhere.apart) GTEST_SKIP() << "no second file system at hand";
  ASSERT_FALSE(elsewhere.path.empty());
  write_file(elsewhere.path / "a.prg", "use a\r\n");
  write_file(elsewhere.path / "b.prg", "use b\r\n");
  const std::string a = (elsewhere.path / "a.prg").string();
  const std::string b = (elsewhere.path / "b.prg").string();
  const RunOutput run = run_voke({"--quiet", "--", a, b}, {.cwd = dir.path});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(list_dir(elsewhere.path),
            (std::vector<std::string>{"a.bak", "a.prg", "b.bak", "b.prg"}));
  EXPECT_EQ(read_file(a), "use a\r\n\x1A");
  EXPECT_EQ(read_file(elsewhere.path / "a.bak"), "use a\r\n");
  EXPECT_EQ(read_file(b), "use b\r\n\x1A");
  EXPECT_TRUE(list_dir(dir.path).empty());
}

// Under a low limit on open files every step that can fail does, one after
// another; the run then says so and leaves no temporary file behind.
TEST(RunFailures, FewFileDescriptorsLeaveNothingBehind) {
#if defined(VOKE_EMULATED)
  GTEST_SKIP() << "the emulator needs descriptors of its own";
#endif
  for (int limit = 5; limit <= 10; ++limit) {
    SCOPED_TRACE(limit);
    ScratchDir dir;
    write_file(dir / "T.PRG", "use x\r\n");
    const RunOutput run =
        shell_run(dir.path, "ulimit -n " + std::to_string(limit) + " && exec \"$VOKE\" t");
    // A sanitizer needs descriptors of its own (to read /proc/self/maps),
    // and under so low a limit it may report and stop the run itself.
    if (run.err.find("runtime error:") != std::string::npos ||
        run.err.find("Sanitizer") != std::string::npos) {
      continue;
    }
    const std::vector<std::string> files = list_dir(dir.path);
    if (run.status == 0) {
      EXPECT_EQ(files, (std::vector<std::string>{"T.BAK", "T.PRG"}));
      EXPECT_EQ(read_file(dir / "T.PRG"), "use x\r\n\x1A");
    } else {
      EXPECT_EQ(run.status, 1) << run.out << run.err;
      EXPECT_EQ(files, std::vector<std::string>{"T.PRG"});
      EXPECT_EQ(read_file(dir / "T.PRG"), "use x\r\n");
    }
  }
}

// Many files on many jobs under a low limit on open files: the jobs are as
// many as the limit lets work, so every file is done, none fails with "Too
// many open files" (with 16 jobs and `ulimit -n 16`, 285 of 300 did).
TEST(RunFailures, JobsKeepWithinTheLimitOnOpenFiles) {
#if defined(VOKE_EMULATED)
  GTEST_SKIP() << "the emulator needs descriptors of its own";
#endif
  const std::string text = "STORE 1 TO x\r\nIF .T.\r\n? 'hi'\r\nENDIF\r\n";
  for (const std::string_view mode : {"--", "--check", "--safe --indent=2 --no-backup --"}) {
    SCOPED_TRACE(mode);
    ScratchDir dir;
    std::filesystem::create_directory(dir / "a");
    std::filesystem::create_directory(dir / "b");
    for (int i = 0; i < 40; ++i) {
      write_file(dir / ("a/f" + std::to_string(i) + ".prg"), text);
      write_file(dir / ("b/g" + std::to_string(i) + ".PRG"), text);
    }
    const RunOutput run =
        shell_run(dir.path, "ulimit -n 16 && exec \"$VOKE\" -j 16 " + std::string(mode) + " a b");
    if (run.err.find("Sanitizer") != std::string::npos) continue;  // it needs descriptors too
    EXPECT_EQ(run.err.find("Too many open files"), std::string::npos) << run.err;
    EXPECT_EQ(run.status, mode == "--check" ? 1 : 0) << run.err;
    EXPECT_NE(run.err.find(" 80 "), std::string::npos) << run.err;
  }
}

// Many files on many jobs under a limit on address space (ulimit -v): the
// jobs' threads once took so much of it that most files failed "out of
// memory" where one job alone did them all; now the jobs are as many as fit,
// and every file is done whatever the limit, or none is begun.
TEST(RunFailures, JobsKeepWithinTheLimitOnAddressSpace) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers map more memory than any limit here";
#endif
  ScratchDir dir;
  std::filesystem::create_directory(dir / "a");
  std::filesystem::create_directory(dir / "b");
  for (int i = 0; i < 40; ++i) {
    write_file(dir / ("a/f" + std::to_string(i) + ".prg"), "STORE 1 TO x\r\n");
    write_file(dir / ("b/g" + std::to_string(i) + ".PRG"), "STORE 1 TO x\r\n");
  }
  for (rlim_t mib = 12; mib <= 40; mib += 4) {
    SCOPED_TRACE(std::to_string(mib) + " MiB");
    const RunOutput run = run_voke({"-j", "15", "--check", "--quiet", "a", "b"},
                                   {.cwd = dir.path, .address_space_limit = mib << 20});
    if (run.status == 127 || run.err == "voke: out of memory\n") continue;  // nothing begun
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 80);
  }
  // So do the workers of a large file, scanned on several threads.
  const std::string old = big_program(9'000'000);
  for (rlim_t mib = 16; mib <= 40; mib += 4) {
    SCOPED_TRACE(std::to_string(mib) + " MiB, one large file");
    write_file(dir / "BIG.PRG", old);
    std::filesystem::remove(dir / "BIG.BAK");
    const RunOutput run = run_voke({"--quiet", "--", "BIG.PRG"},
                                   {.cwd = dir.path, .address_space_limit = mib << 20});
    if (run.status == 127 || run.err == "voke: out of memory\n") continue;
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(read_file(dir / "BIG.BAK") == old);
  }
}

// A path too long for the system gets its reason.
TEST(RunFailures, NameTooLongSaysSo) {
  ScratchDir dir;
  std::string path;
  while (path.size() < 5000) path += "deep/";
  path += "x";
  const RunOutput run = run_voke({"--check", path}, {.cwd = dir.path});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find(": File name too long\n"), std::string::npos) << run.err;
}

// Only a regular file is rewritten. A directory is not found, as on DOS;
// a FIFO, a device or a socket is refused before a temporary file exists
// (a FIFO would hold the run for ever, a device never end).
TEST(RunFailures, NotARegularFile) {
  enum class Kind { directory, fifo, device, socket_file };
  struct Case {
    Kind kind;
    std::string err;
  };
  const std::vector<Case> cases = {
      {Kind::directory, "voke: TEST.PRG: Is a directory\n"},
      {Kind::fifo, "voke: TEST.PRG: not a regular file; nothing changed\n"},
      {Kind::device, "voke: TEST.PRG: not a regular file; nothing changed\n"},
      {Kind::socket_file, "voke: TEST.PRG: not a regular file; nothing changed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    ScratchDir dir;
    const fs::path input = dir / "TEST.PRG";
    std::vector<std::string> want = {"TEST.BAK", "TEST.PRG"};
    switch (c.kind) {
      case Kind::directory:
        fs::create_directory(input);
        write_file(input / "inside", "inside\r\n");
        break;
      case Kind::fifo:
        ASSERT_EQ(::mkfifo(input.c_str(), 0600), 0);
        break;
      case Kind::device:
        fs::create_symlink("/dev/zero", input);
        break;
      case Kind::socket_file: {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = input.string();
        ASSERT_LT(path.size(), sizeof address.sun_path);
        std::copy(path.begin(), path.end(), address.sun_path);
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
        break;
      }
    }
    write_file(dir / "TEST.BAK", "older\r\n");
    const RunOutput run = run_voke({"test"}, {.cwd = dir.path});
    EXPECT_EQ(run.out, c.kind == Kind::directory ? not_found("TEST.PRG") : "");
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(read_file(dir / "TEST.BAK"), "older\r\n");
    EXPECT_EQ(list_dir(dir.path), want);
    // --check has nothing to compare either.
    const RunOutput check = run_voke({"--check", "--quiet", "test"}, {.cwd = dir.path});
    EXPECT_EQ(check.status, 2);
    EXPECT_EQ(check.err, c.kind == Kind::directory ? "voke: TEST.PRG: Is a directory\n"
                                                   : "voke: TEST.PRG: not a regular file\n");
  }
}
#endif  // _WIN32

}  // namespace
}  // namespace voke::test
