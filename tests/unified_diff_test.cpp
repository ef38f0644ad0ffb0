#include "front/unified_diff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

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
      // C1 controls, raw or in UTF-8, which a terminal acts on as ESC ones;
      // patch and git apply read the octal back.
      {"csi\x9B" "2J.prg", "\"a/csi\\233" "2J.prg\""},
      {"csi\xC2\x9B" "2J.prg", "\"a/csi\\302\\233" "2J.prg\""},
      {"ok\xC5\x9B.prg", "a/ok\xC5\x9B.prg"},
      {"del\x7F.prg", "\"a/del\\177.prg\""},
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

// The diff put together from parts: the paired lines cut into chunks of
// the given numbers of lines (the last repeated), the rest as the tail.
std::string joined(std::string_view old_text, std::string_view new_text, std::size_t paired,
                   const std::vector<std::size_t>& chunk_lines) {
  std::string text;
  unsigned char buffer[5];
  voke::ByteSink sink{buffer, 0, sizeof buffer, voke::flush_to_string, &text};
  voke::DiffJoin join(sink, "X.PRG");
  voke::DiffPart part;
  std::size_t o = 0, n = 0, line = 0;
  for (std::size_t k = 0; line < paired; ++k) {
    const std::size_t want = std::min(chunk_lines[std::min(k, chunk_lines.size() - 1)],
                                      paired - line);
    std::size_t oe = o, ne = n;
    for (std::size_t i = 0; i < want; ++i) {
      oe = old_text.find('\n', oe) + 1;
      ne = new_text.find('\n', ne) + 1;
    }
    const std::string_view old_lines = old_text.substr(o, oe - o);
    voke::diff_chunk(part, line, old_lines, new_text.substr(n, ne - n));
    join.add(part, old_lines, want);
    o = oe;
    n = ne;
    line += want;
  }
  join.add_tail(old_text.substr(o), new_text.substr(n));
  const bool changed = join.finish();
  voke::sink_drain(sink);
  EXPECT_EQ(changed, old_text != new_text);
  return text;
}

// Whole lines, each "l<i>" or changed to "L<i>", some with CR LF; for every
// chunking (one line a chunk up to all in one) the join gives the one-text
// diff byte for byte: hunks and context that fall across chunk edges,
// changes 1, 3, 6, 7 and 8 lines apart, first and last lines, and tails
// that differ in their count of lines.
TEST(UnifiedDiff, PartsJoinedGiveTheOneTextDiff) {
  struct Case {
    std::string what;
    int lines;
    std::vector<int> changed;
    std::string old_tail, new_tail;
  };
  const std::vector<Case> cases = {
      {"nothing changed", 20, {}, "\x1A", "\x1A"},
      {"only the Ctrl-Z added", 20, {}, "", "\x1A"},
      {"one change", 30, {15}, "\x1A", "\x1A"},
      {"changes 1 apart", 30, {10, 11}, "\x1A", "\x1A"},
      {"changes 3 apart", 30, {10, 13}, "\x1A", "\x1A"},
      {"changes 6 apart", 30, {10, 16}, "\x1A", "\x1A"},
      {"changes 7 apart", 30, {10, 17}, "\x1A", "\x1A"},
      {"changes 8 apart", 30, {10, 18}, "\x1A", "\x1A"},
      {"first and last lines", 20, {1, 20}, "\x1A", "\x1A"},
      {"every line", 25, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                          21, 22, 23, 24, 25}, "", "\x1A"},
      {"a last line without its line end", 12, {3}, "tail", "TAIL\x1A"},
      {"an unchanged last line without its line end", 12, {11}, "\x1A", "\x1A"},
      {"text after the Ctrl-Z", 12, {12}, "\x1Ajunk\r\nmore\nand", "\x1A"},
      {"an empty file", 0, {}, "", "\x1A"},
      {"lines kept and a change near the end", 12, {9}, "x\r\n", "X\x1A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string old_text, new_text;
    for (int i = 1; i <= c.lines; ++i) {
      const bool upper = std::find(c.changed.begin(), c.changed.end(), i) != c.changed.end();
      const std::string end = i % 3 == 0 ? "\n" : "\r\n";
      old_text += "l" + std::to_string(i) + end;
      new_text += (upper ? "L" : "l") + std::to_string(i) + end;
    }
    const auto paired = static_cast<std::size_t>(c.lines);
    old_text += c.old_tail;
    new_text += c.new_tail;
    const std::string want = diff(old_text, new_text);
    for (std::size_t size = 1; size <= paired + 1; ++size) {
      SCOPED_TRACE(size);
      EXPECT_EQ(joined(old_text, new_text, paired, {size}), want);
    }
    EXPECT_EQ(joined(old_text, new_text, paired, {2, 9, 1, 1, 7, 3}), want);
  }
}

// Random texts: whole lines of a few kinds, changed at random in runs and
// alone, cut at random.
TEST(UnifiedDiff, PartsJoinedGiveTheOneTextDiffOnRandomTexts) {
  std::mt19937 rng(20);
  auto below = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  for (int round = 0; round < 3000; ++round) {
    std::string old_text, new_text;
    const int lines = below(60);
    const int density = 1 + below(12);
    for (int i = 0; i < lines; ++i) {
      const std::string line = "x" + std::to_string(below(5)) + (below(4) == 0 ? "\n" : "\r\n");
      old_text += line;
      new_text += below(density) == 0 ? "Y" + line : line;
    }
    const std::string tails[] = {"", "\x1A", "t", "T\x1A", "\x1Ajunk\n\nx", "x0\r\n"};
    old_text += tails[below(6)];
    new_text += tails[below(4)];
    std::vector<std::size_t> cuts;
    for (int k = 0; k < 8; ++k) cuts.push_back(1 + static_cast<std::size_t>(below(12)));
    ASSERT_EQ(joined(old_text, new_text, static_cast<std::size_t>(lines), cuts),
              diff(old_text, new_text))
        << round;
  }
}

}  // namespace
