// End-to-end runs of the modes chosen by a first argument that begins with
// "--": check, diff, the filter, and many files rewritten in place.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "voke/help.h"
#include "rewrite/rewrite.h"

namespace voke::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUntidy = "STORE Date() TO d\r\n* a Comment\r\n\tUse ledger\r\n";

// The bytes the classic run stores for `raw`.
std::string stored(std::string_view raw, RunSettings settings = {}) {
  return rewrite_bytes(raw, settings).output;
}

RunSettings upper_lower() {
  RunSettings s;
  s.commands_case = CaseChoice::upper;
  s.functions_case = CaseChoice::lower;
  return s;
}

// Runs a shell command in `dir`; status 77 when `needs` is not installed,
// or when there is no POSIX shell (Windows).
RunOutput shell(const fs::path& dir, const std::string& needs, const std::string& command) {
  if (kNamesIgnoreCase) return RunOutput{.status = 77};
  return run_voke({"-c", "command -v " + needs + " >/dev/null || exit 77; " + command},
                  {.cwd = dir, .program = "/bin/sh"});
}

TEST(Modes, CheckTellsWhichFilesWouldChange) {
  struct Case {
    std::string what, bytes;
    bool changes;
  };
  const std::string tidy = stored(kUntidy);
  // Long enough to take several read blocks, with the one difference at its very end.
  std::string long_tidy;
  for (int i = 0; i < 20000; ++i) long_tidy += "store DATE() to d\r\n";
  const std::vector<Case> cases = {
      {"tidy", tidy, false},
      {"untidy", std::string(kUntidy), true},
      {"tidy but without its Ctrl-Z", tidy.substr(0, tidy.size() - 1), true},
      {"tidy with text after the Ctrl-Z", tidy + "old tail\r\n", true},
      {"bare LF line ends", "store DATE() to d\n\x1A", true},
      {"empty", "", true},
      {"just Ctrl-Z", "\x1A", false},
      {"long and tidy", long_tidy + "\x1A", false},
      {"long, untidy at the end", long_tidy + "STORE\r\n\x1A", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    write_file(dir / "test.prg", c.bytes);
    const auto run = run_voke({"--check", "--quiet", "test"}, {.cwd = dir.path});
    EXPECT_EQ(run.status, c.changes ? 1 : 0);
    EXPECT_EQ(run.out, c.changes ? "test.prg\n" : "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(read_file(dir / "test.prg"), c.bytes);
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"test.prg"});
  }
}

TEST(Modes, CheckAndDiffFollowTheCaseOptions) {
  ScratchDir dir;
  write_file(dir / "a.prg", stored(kUntidy, upper_lower()));
  write_file(dir / "b.prg", stored(kUntidy));
  const auto check =
      run_voke({"--commands=u", "--functions=L", "--check", "A", "b"}, {.cwd = dir.path});
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(check.out, "b.prg\n");
  const auto diff =
      run_voke({"--diff", "--commands=U", "--functions=l", "a.prg"}, {.cwd = dir.path});
  EXPECT_EQ(diff.status, 0);
  EXPECT_EQ(diff.out, "");
  EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"a.prg", "b.prg"}));
}

TEST(Modes, DiffShowsTheChangedLines) {
  ScratchDir dir;
  write_file(dir / "tidy.prg", stored(kUntidy));
  write_file(dir / "untidy.prg", kUntidy);
  const auto run = run_voke({"--diff", "tidy", "untidy"}, {.cwd = dir.path});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "voke: 1 would change, 1 unchanged, 0 failed\n");
  EXPECT_EQ(run.out,
            "--- a/untidy.prg\n+++ b/untidy.prg\n@@ -1,3 +1,4 @@\n"
            "-STORE Date() TO d\r\n+store DATE() to d\r\n"
            " * a Comment\r\n"
            "-\tUse ledger\r\n+ use ledger\r\n+\x1A\n"
            "\\ No newline at end of file\n");
  EXPECT_EQ(read_file(dir / "untidy.prg"), kUntidy);
  EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"tidy.prg", "untidy.prg"}));
}

// What patch makes of the diff must be what the classic run stores.
TEST(Modes, DiffAppliesWithPatch) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"crlf.prg", std::string(kUntidy) + "Clear\r\nReturn"},
      {"mixed.prg", "Use x\nskip\rGo Top\r\n\tList\r\n"},
      {"tail.prg",
       "Set Talk Off\r\n\x1A"
       "after\r\nthe Ctrl-Z\r\n"},
      {"nulbyte.prg", std::string("Store \0 to x\r\n", 14)},  // NUL.PRG is a device on Windows
      {"sub/deep.prg", "Do While .T.\r\nEndDo\r\n"},
      // Quoted in the headers, which patch reads back.
      {"my file.prg", "Use x\r\n"},
      {"tab\tname.prg", "Use y\r\n"},
  };
  ScratchDir dir;
  fs::create_directory(dir / "sub");
  std::vector<std::string> args = {"--diff"};
  for (const auto& [name, bytes] : files) {
    // Windows names hold no control characters.
    if (kNamesIgnoreCase && name.find('\t') != std::string::npos) continue;
    write_file(dir / name, bytes);
    args.push_back(name);
  }
  const auto run = run_voke(args, {.cwd = dir.path});
  ASSERT_EQ(run.status, 1) << run.err;
  write_file(dir / "fix.patch", run.out);
  const auto patched = shell(dir.path, "patch", "patch -p1 -s -i fix.patch");
  if (patched.status == 77) GTEST_SKIP() << "patch or a POSIX shell is not installed";
  ASSERT_EQ(patched.status, 0) << patched.out << patched.err;
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read_file(dir / name), stored(bytes));
  }
}

TEST(Modes, FilterWritesTheStoredBytes) {
  struct Case {
    std::string what, in;
  };
  const std::vector<Case> cases = {
      {"CR LF", std::string(kUntidy)},
      {"lone CR", "Use x\rSkip\r"},
      {"Ctrl-Z ends the text", "Use x\r\n\x1AStore after\r\n"},
      {"NUL bytes", std::string("Use\0x\r\n\0", 9)},
      {"bare LF, no final line end", "Use x\nSkip"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool upper : {false, true}) {
      ScratchDir dir;
      std::vector<std::string> args = {"--stdout", "-"};
      if (upper) args = {"--commands=U", "--functions=L", "--stdout", "-"};
      const auto run = run_voke(args, {.cwd = dir.path, .stdin_data = c.in});
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.out, stored(c.in, upper ? upper_lower() : RunSettings{}));
      EXPECT_EQ(run.err, "");
      EXPECT_TRUE(list_dir(dir.path).empty());
    }
  }
}

TEST(Modes, FilterOnAFileLeavesItAlone) {
  ScratchDir dir;
  write_file(dir / "test.prg", "store date() to d\r\n");
  const auto run = run_voke({"--stdout", "TEST.PRG"}, {.cwd = dir.path});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "store DATE() to d\r\n\x1A");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(read_file(dir / "test.prg"), "store date() to d\r\n");
  EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"test.prg"});
}

TEST(Modes, ManyFilesGoOnAfterAFailure) {
  ScratchDir dir;
  write_file(dir / "a.prg", "store date() to d\r\n");
  write_file(dir / "d.prg", "use x\r\n");
  fs::create_directory(dir / "d.bak");  // cannot be deleted, so both renames fail
  write_file(dir / "c.prg", "* note\r\nuse y\r\n");
  const auto run = run_voke({"--commands=U", "a", "nothere", "d", "c"}, {.cwd = dir.path});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out,
            "a.prg: 1 lines, 0 comment lines, 4 words analyzed, 4 commands converted\n"
            "c.prg: 2 lines, 1 comment lines, 2 words analyzed, 1 commands converted\n");
  EXPECT_EQ(run.err,
            "voke: nothere.PRG: No such file or directory\n"
            "voke: d.prg: cannot rename to d.bak: Is a directory\n"
            "voke: 2 rewritten, 0 unchanged, 2 failed\n");
  EXPECT_EQ(read_file(dir / "a.prg"), "STORE DATE() TO D\r\n\x1A");
  EXPECT_EQ(read_file(dir / "a.bak"), "store date() to d\r\n");
  EXPECT_EQ(read_file(dir / "c.prg"), "* note\r\nUSE y\r\n\x1A");
  EXPECT_EQ(read_file(dir / "d.prg"), "use x\r\n");
  EXPECT_EQ(list_dir(dir.path),
            (std::vector<std::string>{"a.bak", "a.prg", "c.bak", "c.prg", "d.bak", "d.prg"}));
}

TEST(Modes, AllFilesRewrittenGiveStatusZero) {
  ScratchDir dir;
  write_file(dir / "a.prg", "store date() to d\r\n");
  write_file(dir / "b.prg", "use x\r\n");
  const auto run = run_voke({"--functions=l", "a", "b"}, {.cwd = dir.path});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "voke: 2 rewritten, 0 unchanged, 0 failed\n");
  EXPECT_EQ(read_file(dir / "a.prg"), "store date() to d\r\n\x1A");
  EXPECT_EQ(read_file(dir / "b.prg"), "use x\r\n\x1A");
}

TEST(Modes, VerboseGivesTheClassicCounterAndReport) {
  ScratchDir dir;
  write_file(dir / "a.prg", "store date() to d\r\n");
  write_file(dir / "b.prg", "use x\r\nuse y\r\n");
  const auto run = run_voke({"--verbose", "--quiet", "a", "b"}, {.cwd = dir.path});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // Each report comes after its file's name.
  const std::string first = "a.prg:\n" + progress_text(1) + "\r\n\r\nStats:";
  const std::string second = "b.prg:\n" + progress_text(2) + "\r\n\r\nStats:";
  EXPECT_TRUE(run.out.starts_with(first));
  EXPECT_NE(run.out.find(second, first.size()), std::string::npos);
}

TEST(Modes, UsageErrorsAndMissingFilesGiveStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string try_help = "Try 'voke --help' for more information.\n";
  const std::vector<Case> cases = {
      {{"--frobnicate", "test"}, "voke: unrecognized option '--frobnicate'\n" + try_help},
      {{"--check=yes", "test"}, "voke: option '--check' doesn't allow an argument\n" + try_help},
      {{"--commands"}, "voke: option '--commands' requires an argument\n" + try_help},
      {{"--commands=x", "test"}, "voke: invalid value 'x' for --commands (U or L)\n" + try_help},
      {{"--functions=upper", "test"},
       "voke: invalid value 'upper' for --functions (U or L)\n" + try_help},
      {{"--check", "--diff", "test"},
       "voke: --check, --diff and --stdout exclude each other\n" + try_help},
      {{"--check", "-j", "0", "test"},
       "voke: invalid value '0' for --jobs (a whole number from 1)\n" + try_help},
      {{"--jobs=many", "test"},
       "voke: invalid value 'many' for --jobs (a whole number from 1)\n" + try_help},
      {{"--stdout"}, "voke: --stdout takes exactly one FILE\n" + try_help},
      {{"--stdout", "test", "test"}, "voke: --stdout takes exactly one FILE\n" + try_help},
      {{"--", "-"},
       "voke: - (standard input) can be read by --check, --diff and --stdout, not rewritten\n" +
           try_help},
      {{"--check", "nothere"},
       "voke: nothere.PRG: No such file or directory\nvoke: 0 would change, 0 unchanged, 1 failed\n"},
      {{"--diff", "--quiet", "nothere"}, "voke: nothere.PRG: No such file or directory\n"},
      {{"--stdout", "nothere"}, "voke: nothere.PRG: No such file or directory\n"},
      {{"--check", "--quiet", "sub\\nothere"},
       "voke: sub\\nothere.PRG: No such file or directory (use / between folders: "
       "sub/nothere.PRG)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    ScratchDir dir;
    write_file(dir / "test.prg", kUntidy);
    const auto run = run_voke(c.args, {.cwd = dir.path});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    // On Windows a backslash separates folders: no hint about it.
    const std::size_t hint = c.err.find(" (use / between folders");
    EXPECT_EQ(run.err, kNamesIgnoreCase && hint != std::string::npos
                           ? c.err.substr(0, hint) + "\n"
                           : c.err);
    EXPECT_EQ(read_file(dir / "test.prg"), kUntidy);
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"test.prg"});
  }
}

TEST(Modes, AnErrorOutweighsAChange) {
  ScratchDir dir;
  write_file(dir / "test.prg", kUntidy);
  const auto run = run_voke({"--check", "nothere", "test"}, {.cwd = dir.path});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "test.prg\n");
  EXPECT_EQ(run.err,
            "voke: nothere.PRG: No such file or directory\n"
            "voke: 1 would change, 0 unchanged, 1 failed\n");
}

#ifndef _WIN32  // a library preloaded into the binary
// A read that fails (as a failing disk's would) is an error in every mode.
TEST(Modes, ReadErrorIsAnError) {
  for (const char* mode : {"--check", "--diff", "--stdout"}) {
    SCOPED_TRACE(mode);
    ScratchDir dir;
    write_file(dir / "test.prg", kUntidy);
    // The address sanitizer, when built in, would object to a library
    // loaded ahead of it.
    const auto run = run_voke({mode, "--quiet", "test"}, {.cwd = dir.path,
                                              .env = {std::string("LD_PRELOAD=") +
                                                          VOKE_READ_FAULT_SHIM,
                                                      "VOKE_READ_FAULT_AFTER=0",
                                                      "ASAN_OPTIONS=verify_asan_link_order=0"}});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "voke: test.prg: read error: Input/output error\n");
  }
}
#endif

#ifndef _WIN32  // POSIX permission bits and other users
// A file the user may not read is named with the reason.
TEST(Modes, UnreadableFileIsAnError) {
  ScratchDir dir;
  write_file(dir / "test.prg", kUntidy);
  fs::permissions(dir / "test.prg", fs::perms::none);
  RunOptions options{.cwd = dir.path};
  if (::geteuid() == 0) {
    // Root reads every file: the run gives root up.
    fs::permissions(dir.path, fs::perms::all);
    options.uid = kOtherUser;
    options.gid = kOtherGroup;
  }
  // Looked up or named as it is, the system says why.
  for (const char* name : {"test", "test.prg"}) {
    const auto run = run_voke({"--check", "--quiet", name}, options);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "voke: test.prg: Permission denied\n");
  }
}
#endif

TEST(Modes, VersionAndHelp) {
  ScratchDir dir;
  const auto version = run_voke({"--version"}, {.cwd = dir.path});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(std::regex_match(version.out, std::regex("voke [0-9]+\\.[0-9]+(\\.[0-9]+)?\n")))
      << version.out;
  const auto help = run_voke({"--help"}, {.cwd = dir.path});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_TRUE(help.out.starts_with(help_screen(false)));
  for (const char* mode : {"--check", "--diff", "--stdout", "--verbose", "--version"}) {
    EXPECT_NE(help.out.find(mode, help_screen(false).size()), std::string::npos) << mode;
  }
  EXPECT_TRUE(list_dir(dir.path).empty());
}

// An argument beginning with "--" anywhere makes the whole command line one
// of long options, so an option after the file name is never a switch the
// classic rules ignore (and then a silent rewrite in place).
TEST(Modes, OptionsAnywhereAreOptions) {
  ScratchDir dir;
  write_file(dir / "test.prg", "store date() to d\r\n");
  // POSIXLY_CORRECT would have getopt stop at the first FILE.
  for (const std::vector<std::string>& env : {std::vector<std::string>{},
                                              std::vector<std::string>{"POSIXLY_CORRECT=1"}}) {
    SCOPED_TRACE(env.empty() ? "" : env.front());
    const auto check = run_voke({"test", "--check", "--quiet"}, {.cwd = dir.path, .env = env});
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.out, "test.prg\n");
    EXPECT_EQ(check.err, "");
    EXPECT_EQ(read_file(dir / "test.prg"), "store date() to d\r\n");
    // After "--" every argument is a FILE.
    const auto ended =
        run_voke({"--check", "--quiet", "--", "--commands=U"}, {.cwd = dir.path, .env = env});
    EXPECT_EQ(ended.status, 2);
    EXPECT_EQ(ended.err, "voke: --commands=U.PRG: No such file or directory\n");
  }
  const auto unknown = run_voke({"test", "u", "--chek"}, {.cwd = dir.path});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_NE(unknown.err.find("--chek"), std::string::npos) << unknown.err;
  EXPECT_EQ(read_file(dir / "test.prg"), "store date() to d\r\n");
  EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"test.prg"});
  // A single dash is part of a file name.
  const auto dash = run_voke({"-u"}, {.cwd = dir.path});
  EXPECT_EQ(dash.status, 1);
  EXPECT_EQ(dash.out,
            "\a\r\nFile \"-U.PRG\" not found...\r\n\r\nFor help, type: VOKE HELP <CR>\r\n");
}

// -h and -V alone are --help and --version; with anything else, or spelt any
// other way, a single dash starts a file name as in the classic run.
TEST(Modes, ShortHelpAndVersionAlone) {
  ScratchDir dir;
  write_file(dir / "-h.prg", "store date() to d\r\n");
  const auto help = run_voke({"--help"}, {.cwd = dir.path});
  const auto version = run_voke({"--version"}, {.cwd = dir.path});
  struct Case {
    std::vector<std::string> args;
    const RunOutput& want;
  };
  for (const Case& c : {Case{{"-h"}, help}, Case{{"-V"}, version}}) {
    SCOPED_TRACE(c.args.front());
    const auto run = run_voke(c.args, {.cwd = dir.path});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, c.want.out);
    EXPECT_EQ(run.err, "");
  }
  EXPECT_EQ(read_file(dir / "-h.prg"), "store date() to d\r\n");
  ScratchDir empty;
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-H"}, {"-v"}, {"-hx"}, {"-V", "u"}, {"-help"}, {"-"}}) {
    SCOPED_TRACE(args.front() + " with " + std::to_string(args.size() - 1) + " more");
    const auto run = run_voke(args, {.cwd = empty.path});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("\" not found...\r\n"), std::string::npos) << run.out;
  }
  // -h followed by a switch is the file -H.PRG, found as -h.prg and rewritten.
  const auto classic = run_voke({"-h", "u"}, {.cwd = dir.path});
  EXPECT_EQ(classic.status, 0);
  EXPECT_EQ(read_file(dir / "-h.prg"), "STORE DATE() TO D\r\n\x1A");
}

// The files a run is given are a set: a name that leads to a file already
// named (the lookup of "customer", a hard link) is done once and said so.
// Names that exist are taken as typed, so in a dBASE folder `*` names the
// data files too; rewriting in place, none may then take the backup name
// CUSTOMER.BAK of another file of the run, which is itself named: every one
// is left as it is, and the user's texts with it.
TEST(Modes, TheSameFileNamedTwiceIsDoneOnce) {
  const std::vector<std::string> names = {"CUSTOMER.BAK", "CUSTOMER.DBF", "CUSTOMER.NDX",
                                          "CUSTOMER.PRG", "customer", "LINK.PRG"};
  const std::string old = "USE customer\r\n";
  const std::string repeats =
      "voke: CUSTOMER.PRG: the same file as CUSTOMER.PRG, done once\n"
      "voke: LINK.PRG: the same file as CUSTOMER.PRG, done once\n";
  for (const char* mode : {"--check", "--commands=u"}) {
    SCOPED_TRACE(mode);
    ScratchDir dir;
    write_file(dir / "CUSTOMER.PRG", old);
    write_file(dir / "CUSTOMER.DBF", "data");
    write_file(dir / "CUSTOMER.NDX", "index");
    write_file(dir / "CUSTOMER.BAK", "an older backup\r\n");
    fs::create_hard_link(dir / "CUSTOMER.PRG", dir / "LINK.PRG");
    std::vector<std::string> args = {mode, "--quiet"};
    args.insert(args.end(), names.begin(), names.end());
    const auto run = run_voke(args, {.cwd = dir.path});
    if (std::string_view(mode) == "--check") {
      EXPECT_EQ(run.err, repeats);
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.out, "CUSTOMER.BAK\nCUSTOMER.DBF\nCUSTOMER.NDX\nCUSTOMER.PRG\n");
    } else {
      EXPECT_EQ(run.err,
                "voke: CUSTOMER.BAK: would be its own backup; use --no-backup\n"
                "voke: CUSTOMER.DBF: its backup CUSTOMER.BAK is a file of this run; left as it is\n"
                "voke: CUSTOMER.NDX: its backup CUSTOMER.BAK is a file of this run; left as it is\n"
                "voke: CUSTOMER.PRG: its backup CUSTOMER.BAK is a file of this run; left as it is\n" +
                    repeats);
      EXPECT_EQ(run.status, 1);
    }
    EXPECT_EQ(read_file(dir / "CUSTOMER.PRG"), old);
    EXPECT_EQ(read_file(dir / "CUSTOMER.BAK"), "an older backup\r\n");
    EXPECT_EQ(read_file(dir / "CUSTOMER.DBF"), "data");
    EXPECT_EQ(list_dir(dir.path).size(), 5u);
  }
}

// Once standard output fails (a reader gone, `| head -1`; here /dev/full),
// --check and --diff begin no more files: what they found can't be read.
TEST(Modes, CheckAndDiffStopWhenNobodyReadsTheirResults) {
  ScratchDir dir;
  constexpr int kFiles = 3000;
  fs::create_directory(dir / "t");
  // Long names, so the first 64 KiB of names comes early.
  for (int i = 0; i < kFiles; ++i) {
    write_file(dir / ("t/" + std::string(90, 'n') + std::to_string(i) + ".prg"), "USE x\r\n");
  }
  for (const char* mode : {"--check", "--diff"}) {
    SCOPED_TRACE(mode);
    const auto run =
        shell(dir.path, "sh", std::string("'") + VOKE_BINARY + "' " + mode + " t > /dev/full");
    if (run.status == 77) GTEST_SKIP() << "no POSIX shell";
    EXPECT_EQ(run.status, 2);
    const std::size_t totals = run.err.find(" would change, ");
    ASSERT_NE(totals, std::string::npos) << run.err;
    const std::size_t at = run.err.rfind("voke: ", totals);
    const unsigned long changing = std::stoul(run.err.substr(at + 6));
    EXPECT_GT(changing, 0u);
    EXPECT_LT(changing, static_cast<unsigned long>(kFiles) / 2) << run.err;
    EXPECT_NE(run.err.find("voke: standard output: write error\n"), std::string::npos);
  }
}

// Staged content piped in, as a pre-commit hook does
// (git show :menu.prg | voke --check -): standard input goes by <stdin>, or
// by the name --stdin-name gives it.
TEST(Modes, CheckAndDiffReadStandardInput) {
  ScratchDir dir;
  const std::string tidy = stored(kUntidy);
  struct Case {
    std::vector<std::string> args;
    std::string in;
    int status;
    std::string out;
    std::string err = "";
  };
  // Standard input named twice is read once: read again it would be empty.
  const std::string twice = "voke: <stdin>: the same file as <stdin>, done once\n";
  const std::vector<Case> cases = {
      {{"--check", "-"}, std::string(kUntidy), 1, "<stdin>\n"},
      {{"--check", "-"}, tidy, 0, ""},
      {{"--check", "--stdin-name=menu.prg", "-"}, std::string(kUntidy), 1, "menu.prg\n"},
      {{"--diff", "--stdin-name=menu.prg", "-"}, "Use x\r\n", 1,
       "--- a/menu.prg\n+++ b/menu.prg\n@@ -1 +1,2 @@\n-Use x\r\n+use x\r\n+\x1A\n"
       "\\ No newline at end of file\n"},
      {{"--diff", "-"}, tidy, 0, ""},
      {{"--stdout", "--stdin-name=menu.prg", "-"}, "Use x\r\n", 0, "use x\r\n\x1A"},
      {{"--check", "-", "-"}, tidy, 0, "", twice},
      {{"--diff", "-", "-"}, tidy, 0, "", twice},
      {{"--check", "-", "-"}, std::string(kUntidy), 1, "<stdin>\n", twice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    std::vector<std::string> args = c.args;
    args.insert(args.begin() + 1, "--quiet");
    const auto run = run_voke(args, {.cwd = dir.path, .stdin_data = c.in});
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
  EXPECT_TRUE(list_dir(dir.path).empty());
}

// A hook driven by xargs runs with no file when a commit touches no .PRG:
// that is nothing to do, not an error.
TEST(Modes, NoFileIsNothingToDo) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--check"}, std::vector<std::string>{"--diff"},
        std::vector<std::string>{"--commands=U"}, std::vector<std::string>{"--"}}) {
    SCOPED_TRACE(args.front());
    ScratchDir dir;
    const auto run = run_voke(args, {.cwd = dir.path});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "voke: nothing to do\n");
  }
}

#ifndef _WIN32  // POSIX paths in the headers; Windows keeps its backslashes there
// Diff headers that git apply and patch take: a file below the current
// directory by its path from there, any other by its absolute path without
// the leading slash (to be applied in /), never a path with "..".
TEST(Modes, DiffHeadersForPathsOutsideTheCurrentDirectory) {
  ScratchDir dir;
  ScratchDir other;
  fs::create_directory(dir / "work");
  fs::create_directory(dir / "work" / "sub");
  write_file(dir / "work" / "sub" / "a.prg", "Use x\r\n");
  write_file(other / "b.prg", "Use y\r\n");
  write_file(dir / "c.prg", "Use z\r\n");
  const std::string real_dir = fs::canonical(dir.path).string();
  const std::string real_other = fs::canonical(other.path).string();
  struct Case {
    std::string arg;
    std::string header;
  };
  const std::vector<Case> cases = {
      {"sub/a.prg", "sub/a.prg"},
      {"./sub/a.prg", "sub/a.prg"},
      {(dir / "work" / "sub" / "a.prg").string(), "sub/a.prg"},
      {(other / "b.prg").string(), real_other.substr(1) + "/b.prg"},
      {"../c.prg", real_dir.substr(1) + "/c.prg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    const auto run = run_voke({"--diff", c.arg}, {.cwd = dir / "work"});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(run.out.starts_with("--- a/" + c.header + "\n+++ b/" + c.header + "\n"))
        << run.out;
  }
  // patch applies the outside one from /, without touching anything first.
  const auto run = run_voke({"--diff", (other / "b.prg").string()}, {.cwd = dir / "work"});
  write_file(dir / "fix.patch", run.out);
  const auto dry = shell(dir.path, "patch", "patch -p1 --dry-run -s -d / -i " +
                                                (dir / "fix.patch").string());
  if (dry.status == 77) GTEST_SKIP() << "patch is not installed";
  EXPECT_EQ(dry.status, 0) << dry.out << dry.err;
}
#endif

// After a classic run of each bundled example, the check finds nothing to do.
TEST(Modes, BundledExamplesAreTidyAfterARun) {
  ScratchDir dir;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(fs::path(VOKE_SOURCE_DIR) / "examples")) {
    if (entry.path().extension() != ".prg") continue;
    fs::copy_file(entry.path(), dir.path / entry.path().filename());
    names.push_back(entry.path().filename().string());
  }
  ASSERT_FALSE(names.empty());
  std::vector<std::string> check = {"--check", "--quiet"};
  check.insert(check.end(), names.begin(), names.end());
  const auto before = run_voke(check, {.cwd = dir.path});
  EXPECT_EQ(before.status, 1);
  for (const std::string& name : names) {
    const auto run = run_voke({name}, {.cwd = dir.path});
    ASSERT_EQ(run.status, 0) << name;
  }
  const auto after = run_voke(check, {.cwd = dir.path});
  EXPECT_EQ(after.status, 0);
  EXPECT_EQ(after.out, "");
  EXPECT_EQ(after.err, "");
  // And in the other cases, through the modes' own rewrite.
  std::vector<std::string> rewrite = {"--commands=U", "--functions=L"};
  rewrite.insert(rewrite.end(), names.begin(), names.end());
  ASSERT_EQ(run_voke(rewrite, {.cwd = dir.path}).status, 0);
  check.insert(check.begin(), {"--commands=U", "--functions=L"});
  EXPECT_EQ(run_voke(check, {.cwd = dir.path}).status, 0);
}

}  // namespace
}  // namespace voke::test
