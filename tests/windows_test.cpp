// What Windows has in place of the POSIX behaviour the other end-to-end tests
// rely on: the read-only attribute for the permission bits, names that differ
// only in case, the process's code page for the locale, and the temporary
// file held open by another process for its lock.
#include "front/windows_headers.h"
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "front/platform.h"
#include "voke/help.h"
#include "voke/rewrite.h"

namespace voke::test {
namespace {

namespace fs = std::filesystem;

std::string rewritten(std::string_view old) { return rewrite_bytes(old, RunSettings{}).output; }

bool read_only(const fs::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

void make_read_only(const fs::path& path) {
  ASSERT_NE(::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY), 0);
}

// Opens `path` as voke opens its inputs.
FileHandle open_input(const fs::path& path) {
  const std::u8string name = path.u8string();
  return open_regular_for_reading(std::string(name.begin(), name.end()));
}

// Runs voke with `args` in `dir` while this thread holds the swap lock of
// `dir / name`; once the run has made its temporary file (so it has read
// the input), calls `change` and lets the lock go.
template <class Change>
RunOutput run_held_at_the_swap(const fs::path& dir, const std::string& name,
                               const std::vector<std::string>& args, const Change& change) {
  RunOutput run;
  const FileHandle input = open_input(dir / name);
  EXPECT_NE(input, kNoFile);
  if (input == kNoFile) return run;
  const FileHandle lock = lock_for_swap(input);
  EXPECT_NE(lock, kNoFile);
  std::thread waiting([&] { run = run_voke(args, {.cwd = dir}); });
  EXPECT_TRUE(wait_for_more_names(dir, 1));
  change();
  if (lock != kNoFile) unlock_swap(lock);
  close_file(input);
  waiting.join();
  return run;
}

// The rewritten file keeps the input's read-only attribute, as POSIX keeps
// the permission bits; the backup is the old file itself, so it has it too.
// A second run then replaces that read-only backup, as POSIX would.
TEST(Windows, ReadOnlyAttributeKeptAndOlderReadOnlyBackupReplaced) {
  ScratchDir dir;
  write_file(dir / "TEST.PRG", "use x\r\n");
  make_read_only(dir / "TEST.PRG");
  RunOutput run = run_voke({"test"}, {.cwd = dir.path});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(read_file(dir / "TEST.PRG"), rewritten("use x\r\n"));
  EXPECT_EQ(read_file(dir / "TEST.BAK"), "use x\r\n");
  EXPECT_TRUE(read_only(dir / "TEST.PRG"));
  EXPECT_TRUE(read_only(dir / "TEST.BAK"));

  run = run_voke({"test", "u"}, {.cwd = dir.path});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(read_file(dir / "TEST.PRG"), "USE x\r\n\x1A");
  EXPECT_EQ(read_file(dir / "TEST.BAK"), rewritten("use x\r\n"));
  EXPECT_TRUE(read_only(dir / "TEST.PRG"));
  EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"TEST.BAK", "TEST.PRG"}));

  // A file that is not read-only doesn't become so.
  ScratchDir plain;
  write_file(plain / "TEST.PRG", "use x\r\n");
  run = run_voke({"test"}, {.cwd = plain.path});
  EXPECT_EQ(run.status, 0);
  EXPECT_FALSE(read_only(plain / "TEST.PRG"));
}

// The hidden and system attributes say how Explorer and `dir` show a file:
// the rewritten file keeps them, in the classic run and in place, and an
// older backup that has them is replaced all the same.
TEST(Windows, HiddenAndSystemAttributesKept) {
  constexpr DWORD kShown = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"test"}, std::vector<std::string>{"--", "TEST.PRG"}}) {
    SCOPED_TRACE(args.front());
    ScratchDir dir;
    write_file(dir / "TEST.PRG", "use x\r\n");
    write_file(dir / "TEST.BAK", "older\r\n");
    ASSERT_NE(::SetFileAttributesW((dir / "TEST.PRG").c_str(), kShown), 0);
    ASSERT_NE(::SetFileAttributesW((dir / "TEST.BAK").c_str(), FILE_ATTRIBUTE_HIDDEN), 0);
    if ((::GetFileAttributesW((dir / "TEST.PRG").c_str()) & kShown) != kShown) {
      GTEST_SKIP() << "this file system keeps no hidden or system attribute";
    }
    const RunOutput run = run_voke(args, {.cwd = dir.path});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(read_file(dir / "TEST.PRG"), rewritten("use x\r\n"));
    EXPECT_EQ(read_file(dir / "TEST.BAK"), "use x\r\n");
    EXPECT_EQ(::GetFileAttributesW((dir / "TEST.PRG").c_str()) & kShown, kShown);
  }
}

// The file system finds any case of a name; the rewritten file and its
// backup keep the case the directory holds, not the case typed.
TEST(Windows, NameDifferingOnlyInCaseKeepsItsStoredSpelling) {
  struct Case {
    std::string stored, arg, backup;
  };
  const std::vector<Case> cases = {
      {"Ledger.Prg", "ledger", "Ledger.BAK"},
      {"ledger.prg", "LEDGER.PRG", "ledger.bak"},
      {"LEDGER.prg", "Ledger.txt", "LEDGER.bak"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    ScratchDir dir;
    fs::create_directory(dir / "Sub");
    write_file(dir / "Sub" / c.stored, "use x\r\n");
    const RunOutput run = run_voke({"sub\\" + c.arg}, {.cwd = dir.path});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(list_dir(dir / "Sub"), (std::vector<std::string>{c.backup, c.stored}));
    EXPECT_EQ(read_file(dir / "Sub" / c.stored), rewritten("use x\r\n"));
    EXPECT_EQ(read_file(dir / "Sub" / c.backup), "use x\r\n");
  }
}

// Backslashes and drive letters separate the parts of a path, so only the
// last part's extension is replaced and only the first four characters of
// the argument are upper-cased.
TEST(Windows, BackslashAndDriveSeparateThePath) {
  ScratchDir dir;
  fs::create_directories(dir / "work");
  fs::create_directories(dir / "dir.d");
  write_file(dir / "dir.d" / "test.prg", "use x\r\n");
  RunOutput run = run_voke({"..\\dir.d\\test"}, {.cwd = dir / "work"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(read_file(dir / "dir.d" / "test.prg"), rewritten("use x\r\n"));
  EXPECT_EQ(read_file(dir / "dir.d" / "test.bak"), "use x\r\n");

  run = run_voke({"..\\dir.d\\none"}, {.cwd = dir / "work"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "\a\r\nFile \"..\\Dir.d\\none.PRG\" not found...\r\n\r\n"
                     "For help, type: VOKE HELP <CR>\r\n");

  // A whole path with its drive, as Explorer's "Copy as path" gives it.
  const std::string full = (dir / "dir.d" / "test.prg").string();
  run = run_voke({full, "u"}, {.cwd = dir / "work"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(read_file(dir / "dir.d" / "test.prg"), "USE x\r\n\x1A");
}

// Redirected, the help screen follows the process's code page: UTF-8 when
// it is 65001, code page 437 bytes otherwise.
TEST(Windows, HelpScreenFollowsTheCodePage) {
  ScratchDir dir;
  const RunOutput run = run_voke({"help"}, {.cwd = dir.path});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, help_screen(::GetACP() == CP_UTF8));
  // Binary output: the screen's own CR LF, never CR CR LF.
  EXPECT_EQ(run.out.find("\r\r"), std::string::npos);
}

// Any name the file system holds works: the command line is read as UTF-16.
TEST(Windows, NamesBeyondTheCodePage) {
  struct Case {
    std::string arg, stored, backup;
  };
  const std::vector<Case> cases = {
      {"\xd0\xbf\xd1\x80\xd0\xbe\xd0\xb3", "\xd0\xbf\xd1\x80\xd0\xbe\xd0\xb3.prg",
       "\xd0\xbf\xd1\x80\xd0\xbe\xd0\xb3.bak"},  // Cyrillic
      {"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac.prg",
       "\xe6\x97\xa5\xe6\x9c\xac.bak"},  // Japanese
      {"\xf0\x9f\x93\x92 book", "\xf0\x9f\x93\x92 book.prg",
       "\xf0\x9f\x93\x92 book.bak"},  // outside the BMP: a surrogate pair
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    ScratchDir dir;
    write_file(dir / c.stored, "use x\r\n");
    const RunOutput run = run_voke({c.arg}, {.cwd = dir.path});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(read_file(dir / c.stored), rewritten("use x\r\n"));
    EXPECT_EQ(read_file(dir / c.backup), "use x\r\n");
  }
}

// The modes read the same names, and --stdout - reads standard input as
// bytes: a Ctrl-Z or a lone LF in it is no end of a text-mode stream.
TEST(Windows, FilterReadsStandardInputAsBytes) {
  ScratchDir dir;
  const std::string in = "use x\nstore 1 to y\r\n\x1A tail\r\n";
  const RunOutput run = run_voke({"--stdout", "-"}, {.cwd = dir.path, .stdin_data = in});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, rewritten(in));
  EXPECT_EQ(run.err, "");
}

// cmd and PowerShell hand a wildcard to the program as typed; voke expands
// it as a POSIX shell would, so the README's "voke --check *.prg" works.
// Quoted, or matching nothing, it stays as it is.
TEST(Windows, WildcardsExpandAsAShellWould) {
  ScratchDir dir;
  write_file(dir / "a.prg", "use x\r\n");
  write_file(dir / "b.PRG", rewritten("use y\r\n"));
  write_file(dir / "c.prg", "Use z\r\n");
  write_file(dir / "a b.prg", "use w\r\n");
  RunOutput run = run_voke({"--check", "?.prg"}, {.cwd = dir.path});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "a.prg\nc.prg\n");
  EXPECT_EQ(run.err, "voke: 2 would change, 1 unchanged, 0 failed\n");

  // The harness quotes an argument with a blank: no expansion, though the
  // pattern would match "a b.prg".
  run = run_voke({"--check", "? b.prg"}, {.cwd = dir.path});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err,
            "voke: ? b.prg: No such file or directory\n"
            "voke: 0 would change, 0 unchanged, 1 failed\n");

  run = run_voke({"--check", "none*.prg"}, {.cwd = dir.path});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err,
            "voke: none*.prg: No such file or directory\n"
            "voke: 0 would change, 0 unchanged, 1 failed\n");
}

// A temporary file that another process holds open (an editor, a virus
// scanner, a second run) is waited for; a hard link to the input at that
// name is refused at once, as on POSIX, rather than waited for forever.
TEST(Windows, TempThatIsTheInputIsRefusedNotWaitedFor) {
  ScratchDir dir;
  write_file(dir / "TEST.PRG", "use x\r\n");
  fs::create_hard_link(dir / "TEST.PRG", dir / "ZZZZZZZZ.ZZZ");
  const RunOutput run = run_voke({"test"}, {.cwd = dir.path});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "\a\r\n\r\nError creating temp output file ZZZZZZZZ.ZZZ\r\n\r\n");
  EXPECT_EQ(read_file(dir / "TEST.PRG"), "use x\r\n");
}

// A backup name that is a second name of the input (a hard link; Wine
// makes no symbolic links): renaming the one onto the other would leave the
// old text under no name, so the run refuses and changes nothing.
TEST(Windows, BackupThatIsTheInputIsRefused) {
  const std::string old = "STORE 1 TO x\r\nprecious\r\n";
  ScratchDir dir;
  write_file(dir / "X.PRG", old);
  fs::create_hard_link(dir / "X.PRG", dir / "X.BAK");
  expect_backup_refused(dir, old);
}

// The same file named twice in one run is done once, the repeat named.
TEST(Windows, SameFileByTwoNamesDoneOnce) {
  ScratchDir dir;
  write_file(dir / "CUSTOMER.PRG", "use x\r\n");
  const RunOutput run = run_voke({"--commands=u", "customer", "Customer.Dbf"}, {.cwd = dir.path});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_file(dir / "CUSTOMER.PRG"), "USE x\r\n\x1A");
  EXPECT_EQ(read_file(dir / "CUSTOMER.BAK"), "use x\r\n");
  EXPECT_EQ(run.err,
            "voke: CUSTOMER.PRG: the same file as CUSTOMER.PRG, done once\n"
            "voke: 1 rewritten, 0 unchanged, 0 failed\n");
}

// The console redirected onto the run's own files is refused before any
// text is written, as on POSIX; a redirection onto the temporary file, which
// holds it open, is refused rather than waited for.
TEST(Windows, ConsoleOntoItsOwnFiles) {
  struct Case {
    std::string label;
    std::vector<std::string> args;
    std::string in, out, err;  // the files standard input, output and error go to
    int status;
    std::string said_out, said_err;
    std::vector<std::string> files;
  };
  const std::string refused = "voke: T.PRG: input file is output file\n";
  const std::vector<Case> cases = {
      {">> T.PRG", {"t"}, "", "T.PRG", "", 1, "", refused, {"T.PRG"}},
      {"2>> T.PRG", {"t"}, "", "", "T.PRG", 1, refused, "", {"T.PRG"}},
      {"> ZZZZZZZZ.ZZZ", {"t"}, "", "ZZZZZZZZ.ZZZ", "", 1, "",
       "voke: ZZZZZZZZ.ZZZ: input file is output file\n", {"T.PRG", "ZZZZZZZZ.ZZZ"}},
      {"--quiet -- t >> T.PRG", {"--quiet", "--", "t"}, "", "T.PRG", "", 1, "", refused,
       {"T.PRG"}},
      {"--stdout t >> T.PRG", {"--stdout", "t"}, "", "T.PRG", "", 2, "", refused, {"T.PRG"}},
      {"--stdout - < T.PRG >> T.PRG", {"--stdout", "-"}, "T.PRG", "T.PRG", "", 2, "",
       "voke: <stdin>: input file is output file\n", {"T.PRG"}},
      // The name a check lists, or a diff, would land in the file itself.
      {"--check --quiet t >> T.PRG", {"--check", "--quiet", "t"}, "", "T.PRG", "", 2, "",
       refused, {"T.PRG"}},
      {"--diff --quiet t >> T.PRG", {"--diff", "--quiet", "t"}, "", "T.PRG", "", 2, "", refused,
       {"T.PRG"}},
      {"--check --quiet - < T.PRG >> T.PRG", {"--check", "--quiet", "-"}, "T.PRG", "T.PRG", "",
       2, "", "voke: <stdin>: input file is output file\n", {"T.PRG"}},
      {"--diff --quiet - < T.PRG >> T.PRG", {"--diff", "--quiet", "-"}, "T.PRG", "T.PRG", "", 2,
       "", "voke: <stdin>: input file is output file\n", {"T.PRG"}},
  };
  const std::string old = big_program(200'000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    write_file(dir / "T.PRG", old);
    RunOptions options{.cwd = dir.path};
    if (!c.in.empty()) options.stdin_file = dir / c.in;
    if (!c.out.empty()) options.stdout_file = dir / c.out;
    if (!c.err.empty()) options.stderr_file = dir / c.err;
    const RunOutput run = run_voke(c.args, options);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.said_out);
    EXPECT_EQ(run.err, c.said_err);
    EXPECT_TRUE(read_file(dir / "T.PRG") == old);
    EXPECT_EQ(list_dir(dir.path), c.files);
  }
}

// Under --safe a header named with its drive, as DOS programs name them
// (#include "C:\CLIPPER\INCLUDE\INKEY.CH"), is read from there whatever
// the folder of the file that includes it; a device name or a name that
// begins with two slashes (a network share, a pipe) is never opened.
TEST(Windows, HeadersByDriveAndNeverDevicesOrShares) {
  ScratchDir dir;
  fs::create_directories(dir / "inc");
  fs::create_directories(dir / "src");
  write_file(dir / "inc" / "names.ch", "#define Shown 1\r\n");
  const std::string header = (dir / "inc" / "names.ch").string();
  write_file(dir / "src" / "a.prg", "#include \"" + header + "\"\r\n? Shown\r\n");
  RunOutput run = run_voke({"--stdout", "--safe", "src\\a.prg"}, {.cwd = dir.path});
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "#include \"" + header + "\"\r\n? Shown\r\n\x1A");
  for (const std::string device : {"COM1.ch", "nul", "CONIN$", "\\\\127.0.0.1\\c$\\x.ch",
                                   "//./pipe/x"}) {
    SCOPED_TRACE(device);
    write_file(dir / "src" / "b.prg", "#include \"" + device + "\"\r\n? Shown\r\n");
    run = run_voke({"--stdout", "--safe", "src\\b.prg"}, {.cwd = dir.path});
    EXPECT_EQ(run.err, "voke: src\\b.prg: header \"" + device +
                           "\" not found; words it may define are kept as written (give "
                           "--include=DIR)\n");
  }
}

// The swap lock is the file's, whatever name it was opened by (here a hard
// link), and a holder that ended without letting go (a run killed
// mid-swap) leaves it to the next taker rather than blocking every later
// run: the lock taken after such a thread is then really held, so a run
// waits for it and goes on once it is let go.
TEST(Windows, SwapLockIsTheFilesAndOutlivesNoHolder) {
  ScratchDir dir;
  write_file(dir / "T.PRG", "use x\r\n");
  fs::create_hard_link(dir / "T.PRG", dir / "OTHER.PRG");
  const FileHandle input = open_input(dir / "OTHER.PRG");
  ASSERT_NE(input, kNoFile);
  std::thread killed([&] { EXPECT_NE(lock_for_swap(input), kNoFile); });
  killed.join();
  const FileHandle lock = lock_for_swap(input);
  ASSERT_NE(lock, kNoFile);

  std::atomic<bool> done = false;
  RunOutput run;
  std::thread waiting([&] {
    run = run_voke({"t"}, {.cwd = dir.path});
    done = true;
  });
  EXPECT_TRUE(wait_for_more_names(dir.path, 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done) << "the run did not wait for the swap lock";
  EXPECT_EQ(read_file(dir / "T.PRG"), "use x\r\n");
  unlock_swap(lock);
  close_file(input);
  waiting.join();
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(read_file(dir / "T.PRG"), rewritten("use x\r\n"));
  EXPECT_EQ(read_file(dir / "T.BAK"), "use x\r\n");
}

// The file's access list as text ("D:P(A;;FA;;;S-1-5-21-...)"), a "P" after
// the "D:" when it is protected from the folder's inheritance. Empty when
// it cannot be read.
std::wstring dacl_of(const fs::path& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return {};
  }
  wchar_t* text = nullptr;
  std::wstring out;
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr) != 0) {
    out = text;
    ::LocalFree(text);
  }
  ::LocalFree(descriptor);
  return out;
}

// The user running the tests, as a SID string.
std::wstring user_sid() {
  HANDLE token = nullptr;
  if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token) == 0) return {};
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  std::wstring out;
  wchar_t* text = nullptr;
  if (size != 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size) != 0 &&
      ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text) !=
          0) {
    out = text;
    ::LocalFree(text);
  }
  ::CloseHandle(token);
  return out;
}

// Gives the file the access list `sddl` ("D:P(...)" for a protected one).
bool set_dacl(const fs::path& path, const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr) == 0) {
    return false;
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  bool ok = ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) != 0 &&
            ::GetSecurityDescriptorControl(descriptor, &control, &revision) != 0;
  if (ok) {
    std::wstring name = path.wstring();
    ok = ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION |
                                     ((control & SE_DACL_PROTECTED) != 0
                                          ? PROTECTED_DACL_SECURITY_INFORMATION
                                          : UNPROTECTED_DACL_SECURITY_INFORMATION),
                                 nullptr, nullptr, dacl, nullptr) == ERROR_SUCCESS;
  }
  ::LocalFree(descriptor);
  return ok;
}

// Runs voke with `args` in a folder holding TEST.PRG, given the access list
// `sddl` first unless empty, and checks the rewritten file and its backup
// come back with the access list the input had.
void check_access_list_kept(const std::vector<std::string>& args, const std::wstring& sddl) {
  ScratchDir dir;
  write_file(dir / "TEST.PRG", "use x\r\n");
  if (!sddl.empty()) {
    ASSERT_TRUE(set_dacl(dir / "TEST.PRG", sddl));
    if (dacl_of(dir / "TEST.PRG") != sddl) {
      GTEST_SKIP() << "this file system keeps no access list: got "
                   << fs::path(dacl_of(dir / "TEST.PRG")).string();
    }
  }
  const std::string before = fs::path(dacl_of(dir / "TEST.PRG")).string();
  ASSERT_FALSE(before.empty());
  const RunOutput run = run_voke(args, {.cwd = dir.path});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_file(dir / "TEST.PRG"), rewritten("use x\r\n"));
  EXPECT_EQ(read_file(dir / "TEST.BAK"), "use x\r\n");
  EXPECT_EQ(fs::path(dacl_of(dir / "TEST.PRG")).string(), before);
  EXPECT_EQ(fs::path(dacl_of(dir / "TEST.BAK")).string(), before);
  EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"TEST.BAK", "TEST.PRG"}));
}

const std::vector<std::string> kClassicRun = {"test"};
const std::vector<std::string> kInPlaceRun = {"--", "TEST.PRG"};

// A program that only inherits its folder's list comes back inheriting the
// same, its entries not made explicit, in place and in the classic run.
TEST(Windows, InheritedAccessListKept) {
  for (const auto* args : {&kClassicRun, &kInPlaceRun}) {
    SCOPED_TRACE(args->front());
    check_access_list_kept(*args, std::wstring());
  }
}

// A program closed to all but its owner (one entry, protected from the
// folder's) comes back with that very list; the old text, renamed, keeps
// its own.
TEST(Windows, NarrowedAccessListKept) {
  const std::wstring user = user_sid();
  ASSERT_FALSE(user.empty());
  for (const auto* args : {&kClassicRun, &kInPlaceRun}) {
    SCOPED_TRACE(args->front());
    check_access_list_kept(*args, L"D:P(A;;FA;;;" + user + L")");
    if (IsSkipped()) return;
  }
}

// An access list narrowed during the run is a change, as an ACL set on
// POSIX is: held at the swap lock, the run leaves every file as it is
// rather than bring the file back open.
TEST(Windows, AccessListNarrowedDuringTheRunIsLeftAlone) {
  const std::wstring narrow_list = L"D:P(A;;FA;;;" + user_sid() + L")";
  {
    ScratchDir probe;
    write_file(probe / "P.PRG", "x");
    ASSERT_TRUE(set_dacl(probe / "P.PRG", narrow_list));
    if (dacl_of(probe / "P.PRG") != narrow_list) {
      GTEST_SKIP() << "this file system keeps no access list";
    }
  }
  const std::string old = "store x\r\nuse y\r\n";
  const std::string batch =
      "voke: T.PRG: changed during the run; nothing replaced\n"
      "voke: 0 rewritten, 0 unchanged, 1 failed\n";
  const std::string classic = "voke: T.PRG changed during the run; nothing replaced\n";
  for (const bool in_place : {true, false}) {
    SCOPED_TRACE(in_place ? "--" : "classic");
    ScratchDir dir;
    write_file(dir / "T.PRG", old);
    const RunOutput run = run_held_at_the_swap(
        dir.path, "T.PRG",
        in_place ? std::vector<std::string>{"--", "t"} : std::vector<std::string>{"t"},
        [&] { EXPECT_TRUE(set_dacl(dir / "T.PRG", narrow_list)); });
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, in_place ? batch : classic);
    EXPECT_EQ(read_file(dir / "T.PRG"), old);
    EXPECT_EQ(fs::path(dacl_of(dir / "T.PRG")).string(), fs::path(narrow_list).string());
  }
}

// The read-only attribute set on the input during a run (to close it) is
// a change, as a chmod is on POSIX: the run, held here at the swap lock
// after its check of the names, leaves every file as it is rather than
// bring the file back writable. A write that keeps the size and puts the
// time back goes unseen on Windows, whose change time may move with a read.
TEST(Windows, InputMadeReadOnlyDuringTheRunIsLeftAlone) {
  const std::string old = "store x\r\nuse y\r\n";
  struct Case {
    std::string label;
    std::vector<std::string> args;
    std::string said;
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"--", {"--", "t"},
       "voke: T.PRG: changed during the run; nothing replaced\n"
       "voke: 0 rewritten, 0 unchanged, 1 failed\n",
       {"T.PRG"}},
      {"classic", {"t"}, "voke: T.PRG changed during the run; nothing replaced\n",
       {"T.PRG", "ZZZZZZZZ.ZZZ"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    write_file(dir / "T.PRG", old);
    const RunOutput run = run_held_at_the_swap(dir.path, "T.PRG", c.args,
                                               [&] { make_read_only(dir / "T.PRG"); });
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.said);
    EXPECT_EQ(read_file(dir / "T.PRG"), old);
    EXPECT_TRUE(read_only(dir / "T.PRG"));
    EXPECT_EQ(list_dir(dir.path), c.left);
  }
}

// A file another program holds open without letting it be renamed or
// deleted (an editor, an indexer), whether the input or its older backup,
// fails the run with the reason in the system's terms, and every text stays
// whole where it was (the classic run's new text in ZZZZZZZZ.ZZZ, as it
// says). A hidden or system older backup is replaced like any other.
TEST(Windows, FilesHeldByAnotherProgramFailTheRunAndLoseNothing) {
  const std::string old = "store x\r\nuse y\r\n";
  const std::string older = "the older backup\r\n";
  const std::string busy_batch =
      "voke: T.PRG: cannot rename to T.BAK: in use by another program\n"
      "voke: 0 rewritten, 0 unchanged, 1 failed\n";
  const std::string busy_classic =
      "voke: T.PRG: cannot rename it to T.BAK: in use by another program\n"
      "voke: ZZZZZZZZ.ZZZ: cannot rename it to T.PRG: File exists\n"
      "voke: the new text is in ZZZZZZZZ.ZZZ; T.PRG is unchanged\n";
  const std::vector<std::string> two = {"T.BAK", "T.PRG"};
  const std::vector<std::string> three = {"T.BAK", "T.PRG", "ZZZZZZZZ.ZZZ"};
  struct Case {
    std::string label;
    std::vector<std::string> args;
    std::string held;  // the file held open, or none
    DWORD backup_attributes;
    std::string said;  // on standard error
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"input held, --", {"--", "t"}, "T.PRG", FILE_ATTRIBUTE_NORMAL, busy_batch, two},
      {"input held, classic", {"t"}, "T.PRG", FILE_ATTRIBUTE_NORMAL, busy_classic, three},
      {"backup held, --", {"--", "t"}, "T.BAK", FILE_ATTRIBUTE_NORMAL, busy_batch, two},
      {"backup held, classic", {"t"}, "T.BAK", FILE_ATTRIBUTE_NORMAL, busy_classic, three},
      {"read-only backup held, --", {"--", "t"}, "T.BAK", FILE_ATTRIBUTE_READONLY, busy_batch,
       two},
      {"hidden backup, --", {"--", "t"}, "", FILE_ATTRIBUTE_HIDDEN,
       "voke: 1 rewritten, 0 unchanged, 0 failed\n", two},
      {"system backup, classic", {"t"}, "", FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN, "",
       two},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    write_file(dir / "T.PRG", old);
    write_file(dir / "T.BAK", older);
    ASSERT_NE(::SetFileAttributesW((dir / "T.BAK").c_str(), c.backup_attributes), 0);
    HANDLE held = INVALID_HANDLE_VALUE;
    if (!c.held.empty()) {
      held = ::CreateFileW((dir / c.held).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(held, INVALID_HANDLE_VALUE);
    }
    const RunOutput run = run_voke(c.args, {.cwd = dir.path});
    if (held != INVALID_HANDLE_VALUE) ::CloseHandle(held);
    EXPECT_EQ(run.status, c.held.empty() ? 0 : 1);
    EXPECT_EQ(run.err, c.said);
    EXPECT_EQ(list_dir(dir.path), c.left);
    if (c.held.empty()) {
      EXPECT_EQ(read_file(dir / "T.PRG"), rewritten(old));
      EXPECT_EQ(read_file(dir / "T.BAK"), old);
    } else {
      EXPECT_EQ(read_file(dir / "T.PRG"), old);
      EXPECT_EQ(read_file(dir / "T.BAK"), older);
      if (c.left == three) {
        EXPECT_EQ(read_file(dir / "ZZZZZZZZ.ZZZ"), rewritten(old));
      }
      EXPECT_EQ(read_only(dir / "T.BAK"), c.backup_attributes == FILE_ATTRIBUTE_READONLY);
    }
  }
}

}  // namespace
}  // namespace voke::test
