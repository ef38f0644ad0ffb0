// End-to-end runs of the binary that complete: which file is found, which
// switches count, what the rewritten file and its backup hold.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "front/platform.h"

namespace voke::test {
namespace {

namespace fs = std::filesystem;

// The statistics report is not pinned here, only where it starts.
constexpr std::string_view kReportStart = "\r\n\r\nStats:";

// A completed run: status 0, `err` on standard error, and standard output
// that is `before_report` and then the report.
void expect_completed(const RunOutput& run, const std::string& before_report,
                      const std::string& err = "") {
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, err);
  EXPECT_EQ(run.out.substr(0, before_report.size()), before_report);
  EXPECT_EQ(run.out.substr(before_report.size(), kReportStart.size()), kReportStart);
}

std::string joined(const std::vector<std::string>& words) {
  std::string s;
  for (const std::string& w : words) s += (s.empty() ? "" : " ") + w;
  return s;
}

// The classic command line: the switch rules stay as they are, so standard
// output and the files are those of every earlier version; standard error
// names each argument the rules ignore, with the way to get what was meant.
TEST(RunSequence, SwitchTable) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
    std::string err;
  };
  const std::string in = "store date() to d\r\n";
  const std::string one_letter = "ignored: a switch is the one letter U or L\n";
  const std::string many =
      " (the classic command line takes one file; voke -- FILE... takes many)\n";
  const std::vector<Case> cases = {
      {{"TEST"}, "store DATE() to d\r\n\x1A", ""},
      {{"TEST", "UU"}, "store DATE() to d\r\n\x1A", "voke: switch \"UU\" " + one_letter},
      {{"TEST", "/U"}, "store DATE() to d\r\n\x1A", "voke: switch \"/U\" " + one_letter},
      {{"TEST", "-u"}, "store DATE() to d\r\n\x1A", "voke: switch \"-u\" " + one_letter},
      {{"TEST", "X"}, "store DATE() to d\r\n\x1A", ""},
      {{"TEST", "L"}, "store DATE() to d\r\n\x1A", ""},
      {{"TEST", "u"}, "STORE DATE() TO D\r\n\x1A", ""},
      {{"TEST", "U"}, "STORE DATE() TO D\r\n\x1A", ""},
      {{"TEST", "U", "L"}, "STORE date() TO D\r\n\x1A", ""},
      {{"TEST", "u", "l"}, "STORE date() TO D\r\n\x1A", ""},
      {{"TEST", "U", "X"}, "STORE DATE() TO D\r\n\x1A", ""},
      {{"TEST", "U", "LL"}, "STORE DATE() TO D\r\n\x1A", "voke: switch \"LL\" " + one_letter},
      {{"TEST", "UU", "l"}, "store date() to d\r\n\x1A", "voke: switch \"UU\" " + one_letter},
      {{"TEST", "x", "L"}, "store date() to d\r\n\x1A", ""},
      {{"TEST", "U", "L", "X"}, "store DATE() to d\r\n\x1A", "voke: ignored: U L X" + many},
      {{"TEST", "u", "l", "extra"}, "store DATE() to d\r\n\x1A",
       "voke: ignored: u l extra" + many},
      {{"TEST", "u", "l", "u", "l"}, "store DATE() to d\r\n\x1A", "voke: ignored: u l u l" + many},
      // What the shell makes of "voke *.PRG": the first file only.
      {{"TEST", "B.PRG"}, "store DATE() to d\r\n\x1A", "voke: ignored: B.PRG" + many},
      {{"TEST", "B.PRG", "C.PRG"}, "store DATE() to d\r\n\x1A",
       "voke: ignored: B.PRG C.PRG" + many},
      {{"TEST", "B.PRG", "C.PRG", "D.PRG"}, "store DATE() to d\r\n\x1A",
       "voke: ignored: B.PRG C.PRG D.PRG" + many},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    ScratchDir dir;
    write_file(dir / "TEST.PRG", in);
    for (const char* name : {"B.PRG", "C.PRG", "D.PRG"}) write_file(dir / name, in);
    const RunOutput run = run_voke(c.args, {.cwd = dir.path});
    expect_completed(run, progress_text(1), c.err);
    EXPECT_EQ(read_file(dir / "TEST.PRG"), c.want);
    EXPECT_EQ(read_file(dir / "TEST.BAK"), in);
    for (const char* name : {"B.PRG", "C.PRG", "D.PRG"}) {
      EXPECT_EQ(read_file(dir / name), in);
    }
    EXPECT_EQ(list_dir(dir.path),
              (std::vector<std::string>{"B.PRG", "C.PRG", "D.PRG", "TEST.BAK", "TEST.PRG"}));
  }
}

// The file systems here tell case; the input is still found whatever case
// the user typed, and the rewritten text keeps the name it has on disk.
TEST(RunSequence, NameLookup) {
  struct Case {
    std::string label;
    std::vector<std::string> on_disk;  // the other files are left alone
    std::string arg;
    std::string found;
    std::string backup;
  };
  const std::vector<Case> cases = {
      {"lower", {"test.prg"}, "test", "test.prg", "test.bak"},
      {"other extension", {"test.prg"}, "test.txt", "test.prg", "test.bak"},
      {"own extension", {"test.prg"}, "test.prg", "test.prg", "test.bak"},
      {"upper", {"TEST.PRG"}, "test", "TEST.PRG", "TEST.BAK"},
      {"mixed extension", {"Test.Prg"}, "TEST.PRG", "Test.Prg", "Test.BAK"},
      {"lower extension", {"TEST.prg"}, "test", "TEST.prg", "TEST.bak"},
      {"TXT never read", {"TEST.TXT", "test.prg"}, "test.txt", "test.prg", "test.bak"},
      // The name as typed wins, then the name as built, then the search.
      {"typed name first", {"TEST.PRG", "test.PRG", "test.prg"}, "test", "test.PRG", "test.BAK"},
      {"typed with its own case", {"LEDGER.PRG", "Ledger.prg"}, "ledger.prg", "ledger.prg",
       "ledger.bak"},
      {"typed in any case of PRG", {"LEDGER.PRG"}, "ledger.Prg", "ledger.Prg", "ledger.BAK"},
      {"built before the search", {"TESTX.PRG", "TESTx.PRG"}, "testx", "TESTx.PRG", "TESTx.BAK"},
      {"typed name second", {"TEST.prg", "test.PRG"}, "test", "test.PRG", "test.BAK"},
      {"first in byte order", {"test.prg", "Test.prg", "TEST.prg"}, "test", "TEST.prg", "TEST.bak"},
      {"last dot counts", {"my.data.prg"}, "my.data.txt", "my.data.prg", "my.data.bak"},
      {"leading dot is no extension", {".hidden.prg"}, ".hidden", ".hidden.prg", ".hidden.bak"},
      {"long name",
       {"a_rather_long_program_name.prg"},
       "a_rather_long_program_name",
       "a_rather_long_program_name.prg",
       "a_rather_long_program_name.bak"},
      {"in a directory", {"sub/Ledger.Prg"}, "sub/ledger", "sub/Ledger.Prg", "sub/Ledger.BAK"},
      {"only the typed directory",
       {"SUB/ledger.PRG", "sub/Ledger.Prg"},
       "sub/ledger",
       "sub/Ledger.Prg",
       "sub/Ledger.BAK"},
      {"dot in the directory only",
       {"dir.v2/TEST.PRG"},
       "dir.v2/test",
       "dir.v2/TEST.PRG",
       "dir.v2/TEST.BAK"},
      {"myprog", {"myprog.prg"}, "myprog.prg", "myprog.prg", "myprog.bak"},
      // A DOS user's trailing dot.
      {"trailing dot", {"MAIN.PRG"}, "main.prg.", "MAIN.PRG", "MAIN.BAK"},
      {"trailing dots", {"MAIN.PRG"}, "main..", "MAIN.PRG", "MAIN.BAK"},
  };
  const std::string in = "use x\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Windows holds one name of each spelling, whatever its case; the cases
    // that choose among several are for case-sensitive systems.
    if (kNamesIgnoreCase && names_differ_only_in_case(c.on_disk, c.found)) continue;
    ScratchDir dir;
    for (const std::string& name : c.on_disk) {
      fs::create_directories((dir / name).parent_path());
      write_file(dir / name, "other " + name + "\r\n");
    }
    write_file(dir / c.found, in);
    const RunOutput run = run_voke({c.arg}, {.cwd = dir.path});
    expect_completed(run, progress_text(1));
    EXPECT_EQ(read_file(dir / c.found), "use x\r\n\x1A");
    EXPECT_EQ(read_file(dir / c.backup), in);
    for (const std::string& name : c.on_disk) {
      if (name != c.found) {
        EXPECT_EQ(read_file(dir / name), "other " + name + "\r\n") << name;
      }
    }
    EXPECT_FALSE(fs::exists(dir / "ZZZZZZZZ.ZZZ"));
  }
}

#ifndef _WIN32  // symbolic links, which Wine makes none of
// A symbolic link is followed, as sed --follow-symlinks does: the file it
// leads to (often shared by several projects) is rewritten and its backup
// made beside it, and the link stays a link to it.
TEST(RunSequence, SymbolicLinkInputIsFollowed) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"link"}, std::vector<std::string>{"--quiet", "--", "link"}}) {
    SCOPED_TRACE(args.front());
    ScratchDir dir;
    fs::create_directory(dir / "shared");
    fs::create_directory(dir / "proj");
    write_file(dir / "shared" / "REAL.PRG", "use x\r\n");
    fs::create_symlink("../shared/REAL.PRG", dir / "proj" / "LINK.PRG");
    const RunOutput run = run_voke(args, {.cwd = dir / "proj"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(read_file(dir / "shared" / "REAL.PRG"), "use x\r\n\x1A");
    EXPECT_EQ(read_file(dir / "shared" / "REAL.BAK"), "use x\r\n");
    EXPECT_TRUE(fs::is_symlink(dir / "proj" / "LINK.PRG"));
    EXPECT_EQ(fs::read_symlink(dir / "proj" / "LINK.PRG"), "../shared/REAL.PRG");
    EXPECT_EQ(list_dir(dir / "proj"), std::vector<std::string>{"LINK.PRG"});
    EXPECT_EQ(list_dir(dir / "shared"), (std::vector<std::string>{"REAL.BAK", "REAL.PRG"}));
  }
}
#endif

// Everything the text-mode reading and writing do to a file's bytes.
TEST(RunSequence, TextFileEdges) {
  struct Case {
    std::string label;
    std::string in;
    std::string want;
    unsigned long lines;
  };
  using namespace std::string_literals;
  const std::vector<Case> cases = {
      {"empty", "", "\x1A", 0},
      {"only Ctrl-Z", "\x1A", "\x1A", 0},
      {"no last line end", "1\r\n2", "1\r\n2\x1A", 1},
      {"bare LF", "1\n2\n", "1\r\n2\r\n\x1A", 2},
      {"lone CR kept", "1\r2\r\n", "1\r2\r\n\x1A", 1},
      {"CR CR LF", "1\r\r\n", "1\r\r\n\x1A", 1},
      {"last byte CR", "1\r\n2\r", "1\r\n2\r\x1A", 1},
      {"text after Ctrl-Z",
       "1\r\n\x1A"
       "2\r\n3",
       "1\r\n\x1A", 1},
      {"0xFF is ordinary",
       "\xFF\r\n\xFF"
       "1\r\n",
       "\xFF\r\n\xFF"
       "1\r\n\x1A",
       2},
      {"NUL passes",
       "1\0"
       "2\r\n\0"s,
       "1\0"
       "2\r\n\0\x1A"s,
       1},
      {"tab becomes space", "\t1\t\r\n", " 1 \r\n\x1A", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    write_file(dir / "TEST.PRG", c.in);
    const RunOutput run = run_voke({"test"}, {.cwd = dir.path});
    expect_completed(run, progress_text(c.lines));
    EXPECT_EQ(read_file(dir / "TEST.PRG"), c.want);
    EXPECT_EQ(read_file(dir / "TEST.BAK"), c.in);
  }
}

// Lines of digits, which no conversion touches, up to `size` bytes.
std::string digit_lines(std::size_t size) {
  std::string s;
  while (s.size() < size) s += "0123456789\r\n";
  s.resize(size);
  return s;
}

// Compares long file contents without printing them whole.
void expect_same_bytes(const std::string& got, const std::string& want) {
  EXPECT_EQ(got.size(), want.size());
  const auto diff = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  EXPECT_TRUE(diff.first == got.end() && diff.second == want.end())
      << "first difference at byte " << (diff.first - got.begin());
}

// The file is read in blocks of 64 KiB: a CR LF, a lone CR and a command word
// split between two blocks are read as if the file were one piece.
TEST(RunSequence, InputOverBlockBoundaries) {
  struct Case {
    std::string label;
    std::string at_boundary;  // its second byte is the first of a block
    std::string want;
    std::size_t block;
  };
  const std::vector<Case> cases = {
      {"CR LF", "\r\n", "\r\n", 1},
      {"CR LF, second boundary", "\r\n", "\r\n", 2},
      {"lone CR", "\r-", "\r-", 1},
      {"word", "STORE", "store", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::size_t boundary = c.block * 65536;
    const std::string head = digit_lines(boundary - 2) + " ";
    const std::string tail = " \r\n" + digit_lines(70000) + "\r\n";
    const std::string in = head + c.at_boundary + tail;
    ASSERT_EQ(in.substr(boundary - 1, 2), c.at_boundary.substr(0, 2));
    ScratchDir dir;
    write_file(dir / "TEST.PRG", in);
    const RunOutput run = run_voke({"test"}, {.cwd = dir.path});
    const auto lines = static_cast<unsigned long>(std::count(in.begin(), in.end(), '\n'));
    expect_completed(run, progress_text(lines));
    expect_same_bytes(read_file(dir / "TEST.PRG"), head + c.want + tail + "\x1A");
    expect_same_bytes(read_file(dir / "TEST.BAK"), in);
  }
}

TEST(RunSequence, OlderBackupReplaced) {
  ScratchDir dir;
  write_file(dir / "TEST.PRG", "use x\r\n");
  write_file(dir / "TEST.BAK", "an older backup, longer than the input\r\n");
  const RunOutput run = run_voke({"test"}, {.cwd = dir.path});
  expect_completed(run, progress_text(1));
  EXPECT_EQ(read_file(dir / "TEST.PRG"), "use x\r\n\x1A");
  EXPECT_EQ(read_file(dir / "TEST.BAK"), "use x\r\n");
  EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"TEST.BAK", "TEST.PRG"}));
}

TEST(RunSequence, LeftoverTempEmptiedAndReused) {
  ScratchDir dir;
  write_file(dir / "TEST.PRG", "use x\r\n");
  write_file(dir / "ZZZZZZZZ.ZZZ", "a leftover from an earlier run, longer than the output\r\n");
  FileStatus leftover;
  ASSERT_EQ(name_status((dir / "ZZZZZZZZ.ZZZ").string(), leftover), 0);
  const RunOutput run = run_voke({"test"}, {.cwd = dir.path});
  expect_completed(run, progress_text(1));
  EXPECT_EQ(read_file(dir / "TEST.PRG"), "use x\r\n\x1A");
  EXPECT_EQ(read_file(dir / "TEST.BAK"), "use x\r\n");
  EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"TEST.BAK", "TEST.PRG"}));
  FileStatus rewritten;
  ASSERT_EQ(name_status((dir / "TEST.PRG").string(), rewritten), 0);
  EXPECT_TRUE(same_file(rewritten, leftover));
}

#ifndef _WIN32  // POSIX permission bits; windows_test.cpp keeps the read-only attribute
TEST(RunSequence, PermissionBitsKept) {
  for (const mode_t mode : {mode_t{0640}, mode_t{0755}, mode_t{0600}, mode_t{0444}}) {
    SCOPED_TRACE(mode);
    ScratchDir dir;
    write_file(dir / "TEST.PRG", "use x\r\n");
    ASSERT_EQ(::chmod((dir / "TEST.PRG").c_str(), mode), 0);
    const RunOutput run = run_voke({"test"}, {.cwd = dir.path});
    expect_completed(run, progress_text(1));
    struct stat rewritten, backup;
    ASSERT_EQ(::stat((dir / "TEST.PRG").c_str(), &rewritten), 0);
    ASSERT_EQ(::stat((dir / "TEST.BAK").c_str(), &backup), 0);
    EXPECT_EQ(rewritten.st_mode & 07777, mode);
    EXPECT_EQ(backup.st_mode & 07777, mode);
  }
}
#endif

}  // namespace
}  // namespace voke::test
