// End-to-end runs of the binary that fail: what the console shows, the exit
// status, and that the user's files are left as they were. Failures are
// provoked by the file system itself (links, directories, another mount, a
// file size limit), never by permission bits, which stop nothing for root.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e_support.h"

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

// Status 1, nothing on standard error, and standard output that is
// `before_report` and then the report, which is still printed.
void expect_failed_with_report(const RunOutput& run, const std::string& before_report) {
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "");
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
    std::string shown;
  };
  const std::vector<Case> cases = {
      {{"test"}, {}, "TEST.PRG"},
      {{"helpme"}, {}, "HELPme.PRG"},
      {{"myprog.prg", "u", "l"}, {}, "MYPRog.PRG"},
      {{"test.txt"}, {"TEST.TXT", "test.txt"}, "TEST.PRG"},
      {{"test"}, {"test.prg.bak", "test", "TEST"}, "TEST.PRG"},
      {{"sub/ledger"}, {"Ledger.Prg"}, "SUB/ledger.PRG"},
      {{"nosuchdir/x"}, {}, "NOSUchdir/x.PRG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    if (kNamesIgnoreCase && names_differ_only_in_case(c.on_disk)) continue;
    ScratchDir dir;
    for (const std::string& name : c.on_disk) write_file(dir / name, name);
    fs::create_directory(dir / "sub");
    const RunOutput run = run_voke(c.args, {.cwd = dir.path});
    EXPECT_EQ(run.out, not_found(c.shown));
    EXPECT_EQ(run.err, "");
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
    EXPECT_EQ(run.err, "");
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
      run, progress_text(2) + std::string(kRenameInputFailed) + std::string(kRenameTempFailed));
  EXPECT_EQ(read_file(dir / "TEST.PRG"), "use x\r\nuse y\r\n");
  EXPECT_EQ(list_dir(dir / "TEST.BAK"), std::vector<std::string>{"keep"});
  EXPECT_EQ(read_file(dir / "TEST.BAK" / "keep"), "kept\r\n");
  EXPECT_EQ(read_file(dir / "ZZZZZZZZ.ZZZ"), "use x\r\nuse y\r\n\x1A");
  EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"TEST.BAK", "TEST.PRG", "ZZZZZZZZ.ZZZ"}));
}

#ifndef _WIN32  // POSIX: a second file system at /dev/shm
// A fresh directory on another file system, removed with what it holds.
struct ElsewhereDir {
  explicit ElsewhereDir(const fs::path& base) {
    std::string templ = (base / "voke-test-XXXXXX").string();
    if (::mkdtemp(templ.data()) != nullptr) path = templ;
  }
  ~ElsewhereDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  fs::path path;
};

// The temporary file lies in the current directory; an input elsewhere can
// take the backup name beside it, but the rewritten text cannot cross over.
TEST(RunFailures, InputOnAnotherFileSystem) {
  ScratchDir dir;
  struct stat here, there;
  if (::stat("/dev/shm", &there) != 0 || ::stat(dir.path.c_str(), &here) != 0 ||
      here.st_dev == there.st_dev) {
    GTEST_SKIP() << "no second file system at hand";
  }
  ElsewhereDir elsewhere("/dev/shm");
  ASSERT_FALSE(elsewhere.path.empty());
  write_file(elsewhere.path / "test.prg", "use x\r\n");
  const RunOutput run = run_voke({(elsewhere.path / "test").string()}, {.cwd = dir.path});
  expect_failed_with_report(run, progress_text(1) + std::string(kRenameTempFailed));
  EXPECT_EQ(list_dir(elsewhere.path), std::vector<std::string>{"test.bak"});
  EXPECT_EQ(read_file(elsewhere.path / "test.bak"), "use x\r\n");
  EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"ZZZZZZZZ.ZZZ"});
  EXPECT_EQ(read_file(dir / "ZZZZZZZZ.ZZZ"), "use x\r\n\x1A");
}
#endif

// Lines of 16 bytes that no conversion touches: the output is the input.
[[maybe_unused]] std::string digit_lines(std::size_t count) {
  std::string s;
  for (std::size_t i = 0; i < count; ++i) s += "12345678901234\r\n";
  return s;
}

#ifndef _WIN32  // POSIX: a file size limit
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    write_file(dir / "TEST.PRG", c.in);
    write_file(dir / "TEST.BAK", "older\r\n");
    const RunOutput run = run_voke({"test"}, {.cwd = dir.path, .file_size_limit = c.limit});
    const auto lines = static_cast<unsigned long>(std::count(c.in.begin(), c.in.end(), '\n'));
    const std::string all_progress = progress_text(lines);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "");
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
#endif

#ifndef _WIN32  // POSIX: a directory that opens for reading
// A directory opens for reading but gives an error on the first read; that
// must not pass for an empty input and replace the "file".
TEST(RunFailures, ReadError) {
  ScratchDir dir;
  fs::create_directory(dir / "TEST.PRG");
  write_file(dir / "TEST.PRG" / "inside", "inside\r\n");
  write_file(dir / "TEST.BAK", "older\r\n");
  const RunOutput run = run_voke({"test"}, {.cwd = dir.path});
  EXPECT_EQ(run.out, progress_text(0) + std::string(kFatalRead));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(list_dir(dir / "TEST.PRG"), std::vector<std::string>{"inside"});
  EXPECT_EQ(read_file(dir / "TEST.BAK"), "older\r\n");
  EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"TEST.BAK", "TEST.PRG", "ZZZZZZZZ.ZZZ"}));
}
#endif

}  // namespace
}  // namespace voke::test
