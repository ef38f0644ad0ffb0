// End-to-end runs of --safe: every mode, the header search and its
// messages, and the closing line of runs without --safe.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "rewrite/indent.h"
#include "rewrite/safe_scanner.h"
#include "voke/rewrite.h"

namespace voke::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProgram =
    "#include \"inkey.ch\"\r\n"
    "NOTE don't forget\r\n"
    "IF LastKey() = K_ESC .AND. VALTYPE(x) == 'L'\r\n"
    "\tUSE Clients\r\n"
    "ENDIF\r\n";

constexpr std::string_view kTidied =
    "#include \"inkey.ch\"\r\n"
    "NOTE don't forget\r\n"
    "if LASTKEY() = K_ESC .and. VALTYPE(x) == 'L'\r\n"
    " use Clients\r\n"
    "endif\r\n\x1A";

constexpr std::string_view kNotice =
    "voke: 1 file holds text that --safe keeps as written (TEXT blocks, preprocessor lines, "
    "tabs in strings)\n";

std::string missing(std::string_view file, std::string_view header) {
  return "voke: " + std::string(file) + ": header \"" + std::string(header) +
         "\" not found; words it may define are kept as written (give --include=DIR)\n";
}

TEST(SafeEndToEnd, EveryMode) {
  ScratchDir dir;
  write_file(dir / "inkey.ch", "#define K_ESC 27\r\n");
  write_file(dir / "menu.prg", kProgram);
  RunOutput out = run_voke({"--safe", "--stdout", "menu.prg"}, {.cwd = dir.path});
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.out, kTidied);
  EXPECT_EQ(out.err, "");
  out = run_voke({"--safe", "--stdout", "-"}, {.cwd = dir.path, .stdin_data = std::string(kProgram)});
  EXPECT_EQ(out.out, kTidied);
  out = run_voke({"--check", "--quiet", "--safe", "menu.prg"}, {.cwd = dir.path});
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.out, "menu.prg\n");
  out = run_voke({"--diff", "--quiet", "--safe", "menu.prg"}, {.cwd = dir.path});
  EXPECT_EQ(out.status, 1);
  EXPECT_NE(out.out.find("+if LASTKEY() = K_ESC .and. VALTYPE(x) == 'L'\r\n"), std::string::npos)
      << out.out;
  out = run_voke({"--safe", "--quiet", "menu.prg"}, {.cwd = dir.path});
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(read_file(dir / "menu.prg"), kTidied);
  EXPECT_EQ(read_file(dir / "menu.bak"), kProgram);
  out = run_voke({"--check", "--quiet", "--safe", "menu.prg"}, {.cwd = dir.path});
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.out, "");
  // The case options combine with it.
  out = run_voke({"--safe", "--stdout", "--commands=U", "--functions=L", "menu.prg"},
                 {.cwd = dir.path});
  EXPECT_EQ(out.out,
            "#include \"inkey.ch\"\r\nNOTE don't forget\r\n"
            "IF lastkey() = K_ESC .AND. valtype(x) == 'L'\r\n USE Clients\r\nENDIF\r\n\x1A");
}

#ifndef _WIN32  // a POSIX shell, find and xargs
TEST(SafeEndToEnd, TheCiRecipeRuns) {
#if defined(VOKE_EMULATED)
  GTEST_SKIP() << "the shell of the recipe cannot start a binary of another processor";
#endif
  ScratchDir dir;
  write_file(dir / "inkey.ch", "#define K_ESC 27\r\n");
  write_file(dir / "menu.prg", kProgram);
  const std::string recipe =
      "voke --check --only-case --safe --quiet . ||\n"
      "  { voke --diff --only-case --safe --quiet .; exit 1; }";
  const RunOptions options{
      .cwd = dir.path,
      .env = {"PATH=" + fs::path(VOKE_BINARY).parent_path().string() + ":/usr/bin:/bin"},
      .program = "/bin/sh"};
  RunOutput out = run_voke({"-c", recipe}, options);
  EXPECT_EQ(out.status, 1);
  EXPECT_NE(out.out.find("+if LASTKEY() = K_ESC"), std::string::npos) << out.out;
  ASSERT_EQ(run_voke({"--safe", "--quiet", "menu.prg"}, {.cwd = dir.path}).status, 0);
  out = run_voke({"-c", recipe}, options);
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err, "");
}
#endif

TEST(SafeEndToEnd, StandardInputFindsHeadersBesideItsName) {
  ScratchDir dir;
  fs::create_directories(dir / "src");
  write_file(dir / "src/inkey.ch", "#define K_ESC 27\r\n");
  const RunOutput out =
      run_voke({"--check", "--quiet", "--safe", "--stdin-name=src/menu.prg", "-"},
               {.cwd = dir.path, .stdin_data = std::string(kTidied)});
  EXPECT_EQ(out.status, 0) << out.out << out.err;
  EXPECT_EQ(out.err, "");
  const RunOutput lost = run_voke({"--check", "--quiet", "--safe", "-"},
                                  {.cwd = dir.path, .stdin_data = std::string(kTidied)});
  EXPECT_EQ(lost.err, missing("<stdin>", "inkey.ch"));
}

TEST(SafeEndToEnd, CombinesWithIndent) {
  ScratchDir dir;
  const std::string text =
      "IF x\r\n? \"a\tB\" // Note\r\nTEXT\r\n\tKeep THIS\r\nENDTEXT\r\nENDIF\r\n";
  write_file(dir / "menu.prg", text);
  const RunOutput out = run_voke({"--safe", "--indent=3", "--stdout", "menu.prg"}, {.cwd = dir.path});
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.err, "");
  EXPECT_EQ(out.out, indent_bytes(safe_rewrite_bytes(text, {}).output, text, {3, false}));
  EXPECT_EQ(out.out,
            "if x\r\n   ? \"a\tB\" // Note\r\n   text\r\n\tKeep THIS\r\n   endtext\r\nendif\r\n\x1A");
}

TEST(SafeEndToEnd, IncludeWithoutSafeIsAUsageError) {
  ScratchDir dir;
  write_file(dir / "menu.prg", kProgram);
  const RunOutput out = run_voke({"--check", "--quiet", "--include=inc", "menu.prg"}, {.cwd = dir.path});
  EXPECT_EQ(out.status, 2);
  EXPECT_EQ(out.err, "voke: --include works with --safe only\nTry 'voke --help' for more information.\n");
  EXPECT_EQ(read_file(dir / "menu.prg"), kProgram);
}

TEST(SafeEndToEnd, HeaderSearchOrder) {
  // The same header in every place it may be found, each defining another
  // name: the first place wins, and its own #include is searched beside it.
  ScratchDir dir;
  fs::create_directories(dir / "src");
  fs::create_directories(dir / "inc1");
  fs::create_directories(dir / "inc2");
  fs::create_directories(dir / "env");
  const std::string program = "#include \"defs.ch\"\r\nx = Beside() + First() + Second() + Env() + Nested()\r\n";
  write_file(dir / "src/menu.prg", program);
  write_file(dir / "inc1/defs.ch", "#define First\r\n#include \"nested.ch\"\r\n");
  write_file(dir / "inc1/nested.ch", "#define Nested\r\n");
  write_file(dir / "inc2/defs.ch", "#define Second\r\n");
  write_file(dir / "env/defs.ch", "#define Env\r\n");
  // Windows parts the list with ';' alone, as a drive's ':' is in its names.
#ifdef _WIN32
  const std::string separator = ";";
#else
  const std::string separator = ":";
#endif
  const RunOptions options{
      .cwd = dir.path,
      .env = {"INCLUDE=" + (dir / "env").string() + separator + (dir / "inc2").string()}};
  auto tidied = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"--safe", "--stdout"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("src/menu.prg");
    const RunOutput out = run_voke(args, options);
    EXPECT_EQ(out.err, "");
    const std::string line = out.out.substr(out.out.find("x = "));
    return line.substr(0, line.find('\r'));
  };
  // Only the INCLUDE directories, in their order.
  EXPECT_EQ(tidied({}), "x = BESIDE() + FIRST() + SECOND() + Env() + NESTED()");
  // --include directories come first, in the order given.
  EXPECT_EQ(tidied({"--include=" + (dir / "inc2").string(), "--include", (dir / "inc1").string()}),
            "x = BESIDE() + FIRST() + Second() + ENV() + NESTED()");
  EXPECT_EQ(tidied({"--include=" + (dir / "inc1").string()}), "x = BESIDE() + First() + SECOND() + ENV() + Nested()");
  // Beside the file wins over all of them; its name may differ in case.
  write_file(dir / "src/DEFS.CH", "#define Beside\r\n");
  EXPECT_EQ(tidied({"--include=" + (dir / "inc1").string()}), "x = Beside() + FIRST() + SECOND() + ENV() + NESTED()");
}

TEST(SafeEndToEnd, MissingHeaderIsNamedOncePerFile) {
  ScratchDir dir;
  write_file(dir / "a.prg", "#include \"inkey.ch\"\r\n#include \"inkey.ch\"\r\n"
                            "#include \"other.ch\"\r\nIF x = NO\r\n");
  write_file(dir / "b.prg", "#include \"inkey.ch\"\r\nIF x = NO\r\nIf x\r\n");
  const RunOutput out = run_voke({"--check", "--quiet", "--safe", "a.prg", "b.prg"}, {.cwd = dir.path});
  EXPECT_EQ(out.err, missing("a.prg", "inkey.ch") + missing("a.prg", "other.ch") +
                         missing("b.prg", "inkey.ch"));
  EXPECT_EQ(out.out, "a.prg\nb.prg\n");
  const RunOutput shown = run_voke({"--stdout", "--safe", "b.prg"}, {.cwd = dir.path});
  // Words in capitals are kept, others tidied.
  EXPECT_EQ(shown.out, "#include \"inkey.ch\"\r\nIF x = NO\r\nif x\r\n\x1A");
  EXPECT_EQ(shown.err, missing("b.prg", "inkey.ch"));
}

TEST(SafeEndToEnd, HeaderThatIncludesAMissingOneAndItself) {
  ScratchDir dir;
  write_file(dir / "a.ch", "#include \"a.ch\"\r\n#include \"gone.ch\"\r\n#define Aa\r\n");
  write_file(dir / "m.prg", "#include \"a.ch\"\r\nx = Aa + DO\r\n");
  const RunOutput out = run_voke({"--stdout", "--safe", "m.prg"}, {.cwd = dir.path});
  EXPECT_EQ(out.out, "#include \"a.ch\"\r\nx = Aa + DO\r\n\x1A");
  EXPECT_EQ(out.err, missing("m.prg", "gone.ch"));
}

#ifndef _WIN32  // FIFOs
TEST(SafeEndToEnd, HeadersThatAreNotFilesOrNestDeep) {
  ScratchDir dir;
  // A FIFO or a directory by a header's name is not read (opening a FIFO
  // would wait for a writer).
  ASSERT_EQ(::mkfifo((dir / "fifo.ch").c_str(), 0600), 0);
  fs::create_directories(dir / "dir.ch");
  write_file(dir / "m.prg", "#include \"fifo.ch\"\r\n#include \"dir.ch\"\r\nUSE\r\n");
  // Nor even opened: a writer waiting on the FIFO would be let go.
  std::atomic<bool> writer_went_on{false};
  std::thread writer([&] {
    const int fd = ::open((dir / "fifo.ch").c_str(), O_WRONLY | O_CLOEXEC);
    writer_went_on = true;
    if (fd >= 0) ::close(fd);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  RunOutput out = run_voke({"--stdout", "--safe", "m.prg"}, {.cwd = dir.path});
  EXPECT_EQ(out.err, missing("m.prg", "fifo.ch") + missing("m.prg", "dir.ch"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(writer_went_on);
  const int reader = ::open((dir / "fifo.ch").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  writer.join();
  if (reader >= 0) ::close(reader);
  // A name with a NUL or another control byte is no header's.
  write_file(dir / "a", "#define Aa\r\n");
  using namespace std::string_view_literals;
  write_file(dir / "n.prg", "#include \"a\0b\"\r\n#include \"a\tb\"\r\nx = Aa()\r\n"sv);
  out = run_voke({"--stdout", "--safe", "n.prg"}, {.cwd = dir.path});
  EXPECT_EQ(out.err, missing("n.prg", "a?b") + missing("n.prg", "a?b"));
  EXPECT_EQ(out.out, "#include \"a\0b\"\r\n#include \"a\tb\"\r\nx = AA()\r\n\x1A"sv);
  // Headers nest to any depth: each is read after the one that includes it,
  // not inside it, so a chain of a hundred is read to its end.
  for (int i = 0; i < 100; ++i) {
    write_file(dir / ("h" + std::to_string(i) + ".ch"),
               "#define N" + std::to_string(i) + "\r\n#include \"h" + std::to_string(i + 1) +
                   ".ch\"\r\n");
  }
  write_file(dir / "deep.prg", "#include \"h0.ch\"\r\nx = n0(n63(n64()))\r\n");
  out = run_voke({"--stdout", "--safe", "deep.prg"}, {.cwd = dir.path});
  EXPECT_EQ(out.err, missing("deep.prg", "h100.ch"));
  EXPECT_EQ(out.out, "#include \"h0.ch\"\r\nx = n0(n63(n64()))\r\n\x1A");
}
#endif

// A small file is rewritten in memory, into a buffer as large as its text
// can grow; the safe reading of a long line wants more room ahead than that
// and drains the buffer first. What it drained was dropped, so in place the
// text lost all it had before that line (here the first, empty line).
TEST(SafeEndToEnd, SmallFileWithALongLineKeepsItsStartInPlace) {
  using namespace std::string_view_literals;
  const std::string_view program =
      "\nFOR i = 1 TO 3\r\t     x = \"a\" + 'b'\rBEGIN SEQUENCE\r#define Foo 1\r\n\t*/\n"
      "  ? [in bracket]\r\nOTHERWISE\r\n\tCASE a\r\n\t  RETURN\n// Use this"sv;
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"--safe"}, std::vector<std::string>{"--safe", "--only-case"},
        std::vector<std::string>{"--safe", "--indent=2"}}) {
    SCOPED_TRACE(options.back());
    ScratchDir dir;
    write_file(dir / "a.prg", program);
    std::vector<std::string> args = options;
    args.insert(args.begin(), "--stdout");
    args.push_back("a.prg");
    const RunOutput filtered = run_voke(args, {.cwd = dir.path});
    ASSERT_EQ(filtered.status, 0);
    EXPECT_TRUE(filtered.out.starts_with(options.back() == "--only-case" ? "\n" : "\r\n"));
    args.front() = "--quiet";
    EXPECT_EQ(run_voke(args, {.cwd = dir.path}).status, 0);
    EXPECT_EQ(read_file(dir / "a.prg"), filtered.out);
    args.front() = "--check";
    EXPECT_EQ(run_voke(args, {.cwd = dir.path}).status, 0);
  }
}

#ifndef _WIN32  // other users
// A header that is there but that the user may not read is said so, with
// the system's reason, not said to be missing; its words are kept all the
// same.
TEST(SafeEndToEnd, HeaderThatCannotBeReadSaysWhy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ScratchDir dir;
  fs::permissions(dir.path, fs::perms::all);
  write_file(dir / "x.ch", "#define Foo\r\n");
  ASSERT_EQ(::chmod((dir / "x.ch").c_str(), 0), 0);
  write_file(dir / "m.prg", "#include \"x.ch\"\r\n#include \"gone.ch\"\r\n? FOO\r\n");
  const RunOutput run = run_voke({"--stdout", "--safe", "m.prg"},
                                 {.cwd = dir.path, .uid = kOtherUser, .gid = kOtherGroup});
  EXPECT_EQ(run.err,
            "voke: m.prg: header \"x.ch\" cannot be read: Permission denied; words it may "
            "define are kept as written\n" +
                missing("m.prg", "gone.ch"));
  EXPECT_EQ(run.out, "#include \"x.ch\"\r\n#include \"gone.ch\"\r\n? FOO\r\n\x1A");
}
#endif

TEST(SafeEndToEnd, ClosingLineWithoutSafe) {
  struct Case {
    std::string what, text;
    bool notice;
  };
  const std::vector<Case> cases = {
      {"plain code", "USE x\r\n\tSTORE 1 TO y && a\tnote\r\n? 'a b'\r\n", false},
      {"a preprocessor line", "USE x\r\n  #define A\r\n", true},
      {"a TEXT block", "USE x\r\n text\r\nHi\r\nENDTEXT\r\n", true},
      {"TEXT as a name", "TEXTS = 1\r\n", false},
      {"a tab in a string", "? \"a\tb\"\r\n", true},
      {"a '#' as not-equal", "IF a # b\r\n", false},
      {"after the Ctrl-Z", "USE\r\n\x1A#define A\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    write_file(dir / "menu.prg", c.text);
    const std::string want = c.notice ? std::string(kNotice) : "";
    RunOutput out = run_voke({"--check", "--quiet", "menu.prg"}, {.cwd = dir.path});
    EXPECT_EQ(out.err, want);
    out = run_voke({"--stdout", "menu.prg"}, {.cwd = dir.path});
    EXPECT_EQ(out.err, want);
    EXPECT_EQ(out.out, rewrite_bytes(c.text, {}).output);
    out = run_voke({"--check", "--quiet", "--safe", "menu.prg"}, {.cwd = dir.path});
    EXPECT_EQ(out.err, "");
    // The classic run: the same line, on standard error only.
    out = run_voke({"menu"}, {.cwd = dir.path});
    EXPECT_EQ(out.err, want);
    EXPECT_EQ(read_file(dir / "menu.prg"), rewrite_bytes(c.text, {}).output);
  }
  // Counted over the files of a run.
  ScratchDir dir;
  write_file(dir / "a.prg", "#define A\r\n");
  write_file(dir / "b.prg", "USE\r\n");
  write_file(dir / "c.prg", "TEXT\r\n");
  const RunOutput modes = run_voke({"--check", "--quiet", "a.prg", "b.prg", "c.prg"}, {.cwd = dir.path});
  EXPECT_EQ(modes.err,
            "voke: 2 files hold text that --safe keeps as written (TEXT blocks, preprocessor "
            "lines, tabs in strings)\n");
}

#ifndef _WIN32  // a library preloaded into the binary
// A large file goes on several threads under --safe too: every byte of the
// file, the backup, standard output and standard error is what the run on
// one thread gives, with names from a header beside it, a missing header
// (named once), and comments, TEXT blocks and continued lines across the
// places the file is cut.
TEST(SafeEndToEnd, LargeFilesOnThreadsAsOnOne) {
  std::string text = "#include \"inkey.ch\"\r\n";
  for (int i = 0; text.size() < 3'000'000; ++i) {
    text += big_program(20'000, "s" + std::to_string(i));
    switch (i % 5) {
      case 0:
        text += "/* open\r\n" + big_program(3'000, "c") + "*/ USE x\r\n";
        break;
      case 1:
        text += "TEXT\r\n" + big_program(2'000, "t") + "ENDTEXT\r\n";
        break;
      case 2:
        text += "#command X <a> => Y( <a> ) ;\r\n   ; Z()\r\nIF a ;\r\n  .AND. K_Esc\r\n";
        break;
      case 3:
        text += "#include \"gone.ch\"\r\nx = NAME_" + std::to_string(i) + "\r\n";
        break;
      default:
        text += "#define Name_" + std::to_string(i) + " 1\r\n";
    }
  }
  std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0";
  if (const char* given = std::getenv("ASAN_OPTIONS")) asan += std::string(":") + given;
  const std::vector<std::string> one_thread{std::string("LD_PRELOAD=") + VOKE_READ_FAULT_SHIM,
                                            "VOKE_THREAD_FAULT=1", asan};
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--safe", "--stdout", "BIG.PRG"},
                                             {"--safe", "--diff", "BIG.PRG"},
                                             {"--safe", "--check", "BIG.PRG"},
                                             {"--safe", "BIG.PRG"}}) {
    SCOPED_TRACE(args[1]);
    ScratchDir many_dir;
    ScratchDir one_dir;
    for (const ScratchDir* d : {&many_dir, &one_dir}) {
      write_file(*d / "BIG.PRG", text);
      write_file(*d / "inkey.ch", "#define K_ESC 27\r\n#define Store 1\r\n");
    }
    const RunOutput many = run_voke(args, {.cwd = many_dir.path});
    const RunOutput one = run_voke(args, {.cwd = one_dir.path, .env = one_thread});
    EXPECT_EQ(many.status, one.status);
    EXPECT_TRUE(many.out == one.out);
    EXPECT_EQ(many.err, one.err);
    EXPECT_NE(many.err.find("gone.ch"), std::string::npos) << many.err;
    EXPECT_EQ(many.err.find("gone.ch"), many.err.rfind("gone.ch")) << many.err;
    EXPECT_TRUE(read_file(many_dir / "BIG.PRG") == read_file(one_dir / "BIG.PRG"));
  }
}
#endif

}  // namespace
}  // namespace voke::test
