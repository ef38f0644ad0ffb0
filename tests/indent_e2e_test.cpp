// End-to-end runs with --indent: every long-option mode gives the same
// re-indented bytes, names the lines that don't balance on standard error
// without failing, and a second run finds nothing to do.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "front/only_case.h"
#include "indent_corpus.h"
#include "rewrite/indent.h"
#include "voke/rewrite.h"

namespace voke::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMenu =
    "PROCEDURE Menu\r\n"
    "DO WHILE .T.\r\n"
    "\tIF Choice = 1\r\n"
    "TEXT\r\n"
    "\t  Press Any Key\r\n"
    "ENDTEXT\r\n"
    "  ENDIF\r\n"
    "ENDDO\r\n"
    "ENDIF\r\n"
    "RETURN\r\n";

constexpr std::string_view kMenuIndented =
    "procedure menu\r\n"
    "   do while .t.\r\n"
    "      if Choice = 1\r\n"
    "         text\r\n"
    "   Press Any Key\r\n"
    "         endtext\r\n"
    "      endif\r\n"
    "   enddo\r\n"
    "   endif\r\n"
    "return\r\n"
    "\x1A";

constexpr std::string_view kMenuMessage = "voke: menu.prg:9: ENDIF without IF\n";

// Without --safe a run over a file with a TEXT block ends by pointing --safe
// out.
constexpr std::string_view kKeptNotice =
    "voke: 1 file holds text that --safe keeps as written (TEXT blocks, preprocessor lines, "
    "tabs in strings)\n";
const std::string kMenuErr = std::string(kMenuMessage) + std::string(kKeptNotice);

TEST(IndentRuns, EveryModeGivesTheSameBytes) {
  // The core's own answer, as the table tests pin it, is what each mode shows.
  ASSERT_EQ(indent_bytes(rewrite_bytes(kMenu, {}).output, kMenu, {3, false}), kMenuIndented);

  ScratchDir dir;
  write_file(dir / "menu.prg", kMenu);
  const auto out = run_voke({"--stdout", "--indent=3", "menu.prg"}, {.cwd = dir.path});
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.out, kMenuIndented);
  EXPECT_EQ(out.err, kMenuErr);

  const auto check = run_voke({"--check", "--quiet", "--indent=3", "menu.prg"}, {.cwd = dir.path});
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(check.out, "menu.prg\n");
  EXPECT_EQ(check.err, kMenuErr);

  const auto diff = run_voke({"--diff", "--quiet", "--indent=3", "menu.prg"}, {.cwd = dir.path});
  EXPECT_EQ(diff.status, 1);
  EXPECT_EQ(diff.err, kMenuErr);
  EXPECT_NE(diff.out.find("\n+   Press Any Key\r\n"), std::string::npos) << diff.out;

  const auto in_place = run_voke({"--quiet", "--indent=3", "menu.prg"}, {.cwd = dir.path});
  EXPECT_EQ(in_place.status, 0);
  EXPECT_EQ(in_place.err, kMenuErr);
  EXPECT_EQ(in_place.out,
            "menu.prg: 10 lines, 0 comment lines, 18 words analyzed, 12 commands converted\n");
  EXPECT_EQ(read_file(dir / "menu.prg"), kMenuIndented);
  EXPECT_EQ(read_file(dir / "menu.bak"), kMenu);

  // Indenting the indented file changes nothing, and --check says so.
  const auto again = run_voke({"--check", "--quiet", "--indent=3", "menu.prg"}, {.cwd = dir.path});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, kMenuErr);
  const auto twice = run_voke({"--quiet", "--indent=3", "menu.prg"}, {.cwd = dir.path});
  EXPECT_EQ(twice.status, 0);
  EXPECT_EQ(read_file(dir / "menu.prg"), kMenuIndented);
}

#ifndef _WIN32  // a POSIX shell and patch
TEST(IndentRuns, DiffAppliesWithPatch) {
  ScratchDir dir;
  write_file(dir / "menu.prg", kMenu);
  const auto diff = run_voke({"--diff", "--indent=tab", "menu.prg"}, {.cwd = dir.path});
  ASSERT_EQ(diff.status, 1);
  write_file(dir / "fix.patch", diff.out);
  const auto patched =
      run_voke({"-c", "command -v patch >/dev/null || exit 77; patch -p1 -s -i fix.patch"},
               {.cwd = dir.path, .program = "/bin/sh"});
  if (patched.status == 77) GTEST_SKIP() << "patch is not installed";
  ASSERT_EQ(patched.status, 0) << patched.err;
  EXPECT_EQ(read_file(dir / "menu.prg"),
            indent_bytes(rewrite_bytes(kMenu, {}).output, kMenu, {1, true}));
}
#endif

TEST(IndentRuns, CaseOptionsAndStandardInput) {
  ScratchDir dir;
  RunSettings upper_lower;
  upper_lower.commands_case = CaseChoice::upper;
  upper_lower.functions_case = CaseChoice::lower;
  const auto run = run_voke({"--commands=U", "--functions=L", "--indent=8", "--stdout", "-"},
                            {.cwd = dir.path, .stdin_data = std::string(kMenu)});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, indent_bytes(rewrite_bytes(kMenu, upper_lower).output, kMenu, {8, false}));
  EXPECT_EQ(run.err, "voke: <stdin>:9: ENDIF without IF\n" + std::string(kKeptNotice));
  EXPECT_TRUE(list_dir(dir.path).empty());
}

TEST(IndentRuns, WithoutIndentNothingChanges) {
  ScratchDir dir;
  write_file(dir / "menu.prg", kMenu);
  const auto run = run_voke({"--stdout", "menu.prg"}, {.cwd = dir.path});
  EXPECT_EQ(run.out, rewrite_bytes(kMenu, {}).output);
  EXPECT_EQ(run.err, kKeptNotice);
}

TEST(IndentRuns, BadValuesAreRefused) {
  const std::string try_help = "Try 'voke --help' for more information.\n";
  for (const std::string value : {"0", "9", "tabs", "", "3x"}) {
    SCOPED_TRACE(value);
    ScratchDir dir;
    write_file(dir / "menu.prg", kMenu);
    const auto run = run_voke({"--indent=" + value, "menu.prg"}, {.cwd = dir.path});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err,
              "voke: invalid value '" + value + "' for --indent (1 to 8, or tab)\n" + try_help);
    EXPECT_EQ(read_file(dir / "menu.prg"), kMenu);
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"menu.prg"});
  }
}

#ifndef _WIN32  // a file size limit
// A full disk in the middle of an indented rewrite loses nothing: the file
// and its older backup stay as they were.
TEST(IndentRuns, FullDiskLeavesTheFileWhole) {
  std::string text;
  for (int i = 0; i < 40000; ++i) text += "IF x\r\nSTORE 1 TO y\r\nENDIF\r\n";
  for (const rlim_t limit : {rlim_t{0}, rlim_t{70000}, rlim_t{500000}}) {
    SCOPED_TRACE(limit);
    ScratchDir dir;
    write_file(dir / "big.prg", text);
    write_file(dir / "big.bak", "older\r\n");
    const auto run =
        run_voke({"--quiet", "--indent=4", "big.prg"}, {.cwd = dir.path, .file_size_limit = limit});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.starts_with("voke: big.prg: cannot write temporary file big.prg.voke-"))
        << run.err;
    EXPECT_NE(run.err.find(": File too large\n"), std::string::npos) << run.err;
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"big.bak", "big.prg"}));
    EXPECT_EQ(read_file(dir / "big.prg"), text);
    EXPECT_EQ(read_file(dir / "big.bak"), "older\r\n");
  }
}
#endif

#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// A small file of short lines nested deep grows a hundredfold when it is
// re-indented (0.9 MB of IF lines become 77 MB). In place and in --check
// such a file streams rather than being rewritten in memory, so it runs in
// a memory that the whole rewritten text would not fit in.
TEST(IndentRuns, SmallFileThatGrowsAHundredfoldStreams) {
  std::string text;
  for (int i = 0; i < 150000; ++i) text += "IF x\r\n";
  for (const std::string mode : {"--quiet", "--check"}) {
    SCOPED_TRACE(mode);
    ScratchDir dir;
    write_file(dir / "deep.prg", text);
    const auto run = run_voke({mode, "-j1", "--indent=8", "deep.prg"},
                              {.cwd = dir.path, .address_space_limit = rlim_t{48} << 20});
    EXPECT_EQ(run.err.find("out of memory"), std::string::npos) << run.err.substr(0, 200);
    EXPECT_EQ(run.status, mode == "--check" ? 1 : 0);
    if (mode == "--quiet") {
      const std::string tidy = read_file(dir / "deep.prg");
      EXPECT_EQ(tidy.size(), 150000 * 6 + 1 + std::size_t{63 * 64 / 2 * 8 + 64 * 8 * (150000 - 64)});
      EXPECT_EQ(run_voke({"--check", "--indent=8", "deep.prg"}, {.cwd = dir.path}).status, 0);
    }
  }
}
#endif

// --only-case --indent: the stored line ends, the tabs within lines, the
// Ctrl-Z and what follows it stay; only letters' case and the whitespace at
// the start of lines change.
TEST(IndentRuns, OnlyCaseKeepsAllButCaseAndLeadingWhitespace) {
  struct Case {
    std::string_view what, in, want;
  };
  const Case cases[] = {
      {"CR LF, a tab in a line, a Ctrl-Z with text after",
       "IF x\r\n\t? Upper(a)\t&& note\r\n\tENDIF\r\n\x1A" "after\r\n",
       "if x\r\n  ? UPPER(a)\t&& note\r\nendif\r\n\x1A" "after\r\n"},
      {"LF and no Ctrl-Z", "DO WHILE .T.\n    SKIP\n  ENDDO\n",
       "do while .t.\n  skip\nenddo\n"},
      {"lone CRs end no line", "IF x\r  SKIP\rENDIF\r", "if x\r  skip\rendif\r"},
      {"a TEXT line keeps its tab and letters", "IF a\r\nTEXT\r\n\tHi There\r\nENDTEXT\r\nENDIF",
       "if a\r\n  text\r\n\tHi There\r\n  endtext\r\nendif"},
      {"a blank line of blanks empties, a Ctrl-Z ends a line", "IF a\r\n \t \r\n  x = 1\x1A\r\n",
       "if a\r\n\r\n  x = 1\x1A\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    write_file(dir / "t.prg", c.in);
    const auto out = run_voke({"--stdout", "--only-case", "--indent=2", "t.prg"}, {.cwd = dir.path});
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.out, c.want);
    const auto check =
        run_voke({"--check", "--quiet", "--indent=2", "--only-case", "t.prg"}, {.cwd = dir.path});
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.out, "t.prg\n");
    const auto in_place = run_voke({"--quiet", "--only-case", "--indent=2", "t.prg"}, {.cwd = dir.path});
    EXPECT_EQ(in_place.status, 0);
    EXPECT_EQ(read_file(dir / "t.prg"), c.want);
    EXPECT_EQ(read_file(dir / "t.bak"), c.in);
    const auto again =
        run_voke({"--check", "--quiet", "--only-case", "--indent=2", "t.prg"}, {.cwd = dir.path});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, "");
  }
  // --diff shows the same change, line ends as stored.
  {
    ScratchDir dir;
    write_file(dir / "t.prg", cases[1].in);
    const auto diff =
        run_voke({"--diff", "--quiet", "--only-case", "--indent=2", "t.prg"}, {.cwd = dir.path});
    EXPECT_EQ(diff.status, 1);
    EXPECT_EQ(diff.out,
              "--- a/t.prg\n+++ b/t.prg\n@@ -1,3 +1,3 @@\n-DO WHILE .T.\n-    SKIP\n-  ENDDO\n"
              "+do while .t.\n+  skip\n+enddo\n");
  }
  // The safe reading keeps the stored bytes in its own way; with --indent
  // the result is the same.
  ScratchDir dir;
  write_file(dir / "t.prg", cases[0].in);
  const auto safe =
      run_voke({"--stdout", "--safe", "--only-case", "--indent=2", "t.prg"}, {.cwd = dir.path});
  EXPECT_EQ(safe.status, 0);
  EXPECT_EQ(safe.out, cases[0].want);
}

// A file too large to be rewritten in memory streams through, on several
// threads without --only-case: the same bytes as the filter over the whole
// text, with and without --only-case.
TEST(IndentRuns, LargeFilesGiveTheWholeTextsBytes) {
  std::string text;
  for (std::uint32_t seed = 1; text.size() < (std::size_t{9} << 20); ++seed) {
    std::string part = generated_program(seed, 2000);
    const std::size_t z = part.find('\x1A');
    text += z == std::string::npos ? part : part.substr(0, z);
  }
  text += "\x1A" "after";
  ScratchDir dir;
  write_file(dir / "big.prg", text);
  const std::string rewritten = rewrite_bytes(text, {}).output;
  const auto plain = run_voke({"--stdout", "--indent=3", "big.prg"}, {.cwd = dir.path});
  EXPECT_EQ(plain.status, 0);
  EXPECT_TRUE(plain.out == indent_bytes(rewritten, text, {3, false})) << "--indent differs";
  const auto only = run_voke({"--stdout", "--only-case", "--indent=3", "big.prg"}, {.cwd = dir.path});
  EXPECT_EQ(only.status, 0);
  EXPECT_TRUE(only.out == indent_bytes(only_case_text(text, rewritten), text, {3, false}))
      << "--only-case --indent differs";

  // A TEXT line longer than the stored text kept in memory, on the threads
  // of a large file: its letters come back from the temporary file.
  std::string word = "StOr";
  for (std::size_t i = 0; word.size() < (std::size_t{10} << 20); ++i) word += "aBcDeFgH"[i % 8];
  const std::string long_text = "IF a\r\n TEXT\r\n" + word + "\r\n ENDTEXT\r\nENDIF\r\n";
  write_file(dir / "long.prg", long_text);
  const auto long_run = run_voke({"--stdout", "--indent=3", "long.prg"}, {.cwd = dir.path});
  EXPECT_EQ(long_run.status, 0);
  EXPECT_TRUE(long_run.out ==
              indent_bytes(rewrite_bytes(long_text, {}).output, long_text, {3, false}))
      << "a long TEXT line differs";
  EXPECT_NE(long_run.out.find("\r\nStOraBcD"), std::string::npos);
}

TEST(IndentRuns, ManyUnbalancedLinesAllNamed) {
  ScratchDir dir;
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "enddo\r\n";
  text += "\x1A";
  write_file(dir / "ends.prg", text);
  const auto run = run_voke({"--check", "--quiet", "--indent=2", "ends.prg"}, {.cwd = dir.path});
  EXPECT_EQ(run.status, 0);
  std::string want;
  for (int i = 1; i <= 3000; ++i)
    want += "voke: ends.prg:" + std::to_string(i) + ": ENDDO without DO WHILE\n";
  EXPECT_EQ(run.err, want);
}

}  // namespace
}  // namespace voke::test
