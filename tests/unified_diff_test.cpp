#include "front/unified_diff.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "e2e_support.h"

namespace {

std::string diff(std::string_view old_text, std::string_view new_text) {
  std::string text;
  unsigned char buffer[7];  // small, so lines cross block boundaries
  voke::ByteSink sink{buffer, 0, sizeof buffer, voke::flush_to_string, &text};
  voke::write_unified_diff(sink, "X.PRG", old_text, new_text);
  voke::sink_drain(sink);
  return text;
}

// Lines "l1\n" .. "lN\n", with the lines in `changed` (1-based) upper-cased.
std::string numbered(int count, std::initializer_list<int> changed = {}) {
  std::string text;
  for (int i = 1; i <= count; ++i) {
    bool upper = false;
    for (int c : changed) upper = upper || c == i;
    text += (upper ? "L" : "l") + std::to_string(i) + "\n";
  }
  return text;
}

// Names that patch would cut at a blank or misread go in double quotes with
// C escapes, as GNU diff writes them; any other name stays as it is.
TEST(UnifiedDiff, HeaderNamesQuotedAsDiffDoes) {
  struct Case {
    std::string_view name, want;
  };
  const Case cases[] = {
      {"X.PRG", "a/X.PRG"},
      {"sub/x.prg", "a/sub/x.prg"},
      {"caf\xC3\xA9.prg", "a/caf\xC3\xA9.prg"},
      {"my file.prg", "\"a/my file.prg\""},
      {"tab\there.prg", "\"a/tab\\there.prg\""},
      {"say \"hi\".prg", "\"a/say \\\"hi\\\".prg\""},
      {"back\\slash.prg", "\"a/back\\\\slash.prg\""},
      {"line\nend.prg", "\"a/line\\nend.prg\""},
      {"bell\x01.prg", "\"a/bell\\001.prg\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(voke::diff_label("a/", c.name), c.want);
  }
}

TEST(UnifiedDiff, EqualTextsGiveNothing) {
  std::string text;
  unsigned char buffer[16];
  voke::ByteSink sink{buffer, 0, sizeof buffer, voke::flush_to_string, &text};
  EXPECT_FALSE(voke::write_unified_diff(sink, "X.PRG", "a\r\nb\r\n\x1A", "a\r\nb\r\n\x1A"));
  voke::sink_drain(sink);
  EXPECT_EQ(text, "");
}

TEST(UnifiedDiff, ExactBytes) {
  struct Case {
    std::string_view what, old_text, new_text, want;
  };
  const Case cases[] = {
      {"one changed line, context cut at the start", "USE x\r\nb\r\n\x1A", "use x\r\nb\r\n\x1A",
       "--- a/X.PRG\n+++ b/X.PRG\n@@ -1,3 +1,3 @@\n-USE x\r\n+use x\r\n b\r\n \x1A\n"
       "\\ No newline at end of file\n"},
      {"a file without Ctrl-Z gains it", "a\r\n", "a\r\n\x1A",
       "--- a/X.PRG\n+++ b/X.PRG\n@@ -1 +1,2 @@\n a\r\n+\x1A\n\\ No newline at end of file\n"},
      {"an empty file becomes Ctrl-Z", "", "\x1A",
       "--- a/X.PRG\n+++ b/X.PRG\n@@ -0,0 +1 @@\n+\x1A\n\\ No newline at end of file\n"},
      {"text after Ctrl-Z goes", "a\r\n\x1Ajunk\r\nmore", "a\r\n\x1A",
       "--- a/X.PRG\n+++ b/X.PRG\n@@ -1,3 +1,2 @@\n a\r\n-\x1Ajunk\r\n-more\n"
       "\\ No newline at end of file\n+\x1A\n\\ No newline at end of file\n"},
      {"bare LF becomes CR LF", "a\nb\n", "a\r\nb\r\n\x1A",
       "--- a/X.PRG\n+++ b/X.PRG\n@@ -1,2 +1,3 @@\n-a\n-b\n+a\r\n+b\r\n+\x1A\n"
       "\\ No newline at end of file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(diff(c.old_text, c.new_text), c.want);
  }
}

// The hunks must be those diff -u makes: the system's diff is the judge.
TEST(UnifiedDiff, HunksMatchSystemDiff) {
  struct Case {
    std::string what, old_text, new_text;
  };
  const Case cases[] = {
      {"one change in the middle", numbered(20), numbered(20, {10})},
      {"changes six lines apart share a hunk", numbered(30, {}), numbered(30, {8, 15})},
      {"changes seven lines apart do not", numbered(30, {}), numbered(30, {8, 16})},
      {"first and last lines", numbered(12), numbered(12, {1, 12})},
      {"a run of changes", numbered(12), numbered(12, {4, 5, 6})},
      {"lines added at the end", numbered(10), numbered(10) + "l11\nl12"},
      {"lines removed at the end", numbered(10) + "l11\nl12\n", numbered(10)},
      {"last line without LF changed", numbered(5) + "l6", numbered(5) + "L6"},
      {"context line without LF", numbered(5, {}) + "l6", numbered(5, {4}) + "l6"},
      {"from nothing", "", "l1\nl2\n"},
      {"to nothing", "l1\nl2\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (voke::test::kNamesIgnoreCase) GTEST_SKIP() << "no POSIX shell and diff on Windows";
    voke::test::ScratchDir dir;
    voke::test::write_file(dir / "old", c.old_text);
    voke::test::write_file(dir / "new", c.new_text);
    const auto run = voke::test::run_voke({"-c",
                                           "command -v diff >/dev/null || exit 77; "
                                           "diff -u --label a/X.PRG --label b/X.PRG old new"},
                                          {.cwd = dir.path, .program = "/bin/sh"});
    if (run.status == 77) GTEST_SKIP() << "no diff on this system";
    ASSERT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(diff(c.old_text, c.new_text), run.out);
  }
}

}  // namespace
