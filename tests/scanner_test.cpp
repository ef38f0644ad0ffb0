// How the scanner splits lines into comments, quoted text and words, and what
// it shows on the console.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core_support.h"
#include "rewrite/rewrite.h"

namespace voke {
namespace {

using namespace std::literals;
using test::kHeading;
using test::kLowerUpper;
using test::kUpperLower;
using test::rewrite;

// One line, ended by CR LF, under the given settings.
TEST(Scanner, WorkedExampleLines) {
  struct Case {
    std::string_view in;
    std::string_view out;
    RunSettings settings;
    std::uint64_t words;
    bool comment;
  };
  const Case cases[] = {
      {"STORE DATE() TO d", "store DATE() to d", kLowerUpper, 4, false},
      {"STORE DATE() TO d", "STORE date() TO D", kUpperLower, 4, false},
      {"* Main menu", "* Main menu", kLowerUpper, 0, true},
      {"USE Clients INDEX Names && open files", "use Clients index Names && open files",
       kLowerUpper, 4, true},
      {"?\"Hello\"", "?\"Hello\"", kLowerUpper, 1, false},
      {"ACCEPT 'File name: ' TO cFile", "accept 'File name: ' to cFile", kLowerUpper, 3, false},
      {"DO &prog", "do &prog", kLowerUpper, 2, false},
      {"x = a*b", "x = a*b", kLowerUpper, 3, true},
      {"\tIF x=1", " if x=1", kLowerUpper, 2, false},
      {"STORE'abc'TO x", "store'abc'to x", kLowerUpper, 3, false},
      {"x=1&&set flag", "x=1&&set flag", kLowerUpper, 1, true},
      {"? &a, &b + Trim(c)", "? &a, &b + Trim(c)", kLowerUpper, 2, true},
      {"Replace all Qty with Qty*2", "replace all Qty with Qty*2", kLowerUpper, 5, true},
      {"SET TALK OFF", "set talk OFF", kLowerUpper, 3, false},
      {"do while .not. eof()", "DO WHILE .NOT. eof()", kUpperLower, 4, false},
      // Quotes of the other kind inside quoted text change nothing.
      {"? 'say \"hi\"' + Upper(x)", "? 'say \"hi\"' + UPPER(x)", kLowerUpper, 3, false},
      // A '*' inside quotes opens no comment; one outside does.
      {"? \"a*b\" + Upper(x)", "? \"a*b\" + UPPER(x)", kLowerUpper, 3, false},
      {"? \"a*b\", x*Upper(y)", "? \"a*b\", x*Upper(y)", kLowerUpper, 3, true},
      {"? \"Total:\", Str(nSum*2)", "? \"Total:\", STR(nSum*2)", kLowerUpper, 3, true},
      // Every tab is one space, in words, quotes and comments alike.
      {"SET  TALK\t\tOFF", "set  talk  OFF", kLowerUpper, 3, false},
      {"? \"a\tb\" + 'c\td'", "? \"a b\" + 'c d'", kLowerUpper, 2, false},
      {"* a\tb", "* a b", kLowerUpper, 0, true},
      {"use x && a\tb", "use x && a b", kLowerUpper, 2, true},
      // The second '&' of a line opens a comment even when they stand apart.
      {"store &a to &b", "store &a to &b", kLowerUpper, 3, true},
      // A lone CR is a word character.
      {"IF x\rENDIF", "if x\rENDIF", kLowerUpper, 2, false},
      // CR CR LF reaches the scanner as CR LF: the word is USE and a CR.
      {"USE\r", "USE\r", kLowerUpper, 1, false},
      // Byte 255 and NUL are word characters in plain text, and pass through
      // unchanged everywhere.
      {"stor\xFF"
       "age \"\xFF\" * \xFF",
       "stor\xFF"
       "age \"\xFF\" * \xFF",
       kLowerUpper, 1, true},
      {"stor\xFF"
       "age \"\xFF\" * \xFF",
       "STOR\xFF"
       "AGE \"\xFF\" * \xFF",
       kUpperLower, 1, true},
      {"stor\0age \"\0\" '\0' * \0"sv, "STOR\0AGE \"\0\" '\0' * \0"sv, kUpperLower, 1, true},
      {"\0 \0\0 x\0()"sv, "\0 \0\0 X\0()"sv, kLowerUpper, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    const RewriteResult r = rewrite(std::string(c.in) + "\r\n", c.settings);
    EXPECT_EQ(r.output, std::string(c.out) + "\r\n\x1A");
    EXPECT_EQ(r.counters.lines, 1u);
    EXPECT_EQ(r.counters.comment_lines, c.comment ? 1u : 0u);
    EXPECT_EQ(r.counters.words_analysed, c.words);
    EXPECT_EQ(r.console, std::string(kHeading) + "1\b");
  }
}

// Whole inputs of several lines, or none.
TEST(Scanner, WholeInputs) {
  struct Case {
    std::string_view name;
    std::string_view in;
    std::string_view out;
    std::uint64_t lines;
    std::uint64_t comment_lines;
    std::uint64_t words;
  };
  const Case cases[] = {
      {"double quotes over a line end", "? \"one\r\ntwo\" + Str(n)\r\n",
       "? \"one\r\ntwo\" + STR(n)\r\n\x1A", 2, 0, 3},
      {"unclosed single quote", "x = 'abc\r\nUSE y\r\n'\r\n", "x = 'abc\r\nUSE y\r\n'\r\n\x1A", 3,
       0, 2},
      {"quote still open at the end", "? \"abc\r\nuse", "? \"abc\r\nuse\x1A", 1, 0, 1},
      {"star inside quotes over lines", "? \"a\r\n* b\"\r\n", "? \"a\r\n* b\"\r\n\x1A", 2, 0, 1},
      {"last line without line end", "RETURN", "return\x1A", 0, 0, 1},
      {"last line after others", "USE x\r\nRETURN", "use x\r\nreturn\x1A", 1, 0, 3},
      {"empty input", "", "\x1A", 0, 0, 0},
      {"only Ctrl-Z", "\x1A", "\x1A", 0, 0, 0},
      {"empty line", "\r\n", "\r\n\x1A", 1, 0, 0},
      {"text after Ctrl-Z",
       "CLEAR\r\n\x1A"
       "CLEAR ALL\r\nmore\r\n",
       "clear\r\n\x1A", 1, 0, 1},
      {"Ctrl-Z ends a word",
       "RET\x1A"
       "junk",
       "ret\x1A", 0, 0, 1},
      {"comment ends with its line", "* x\r\nUSE y\r\n", "* x\r\nuse y\r\n\x1A", 2, 1, 2},
      {"first ampersand of each line", "a & b\r\n& c\r\n", "a & b\r\n& c\r\n\x1A", 2, 0, 3},
      {"comment line in mid-file", "a\r\nx=1 && y\r\nb\r\n", "a\r\nx=1 && y\r\nb\r\n\x1A", 3, 1, 3},
      {"byte 255 does not end the input", "x\xFF\r\ny\r\n", "x\xFF\r\ny\r\n\x1A", 2, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RewriteResult r = rewrite(c.in);
    EXPECT_EQ(r.output, c.out);
    EXPECT_EQ(r.counters.lines, c.lines);
    EXPECT_EQ(r.counters.comment_lines, c.comment_lines);
    EXPECT_EQ(r.counters.words_analysed, c.words);
  }
}

TEST(Scanner, NoLineEndLeavesOnlyTheHeading) {
  for (std::string_view in : {""sv, "\x1A"sv, "RETURN"sv, "a b c"sv}) {
    SCOPED_TRACE(testing::PrintToString(std::string(in)));
    EXPECT_EQ(rewrite(in).console, kHeading);
  }
}

// A word passes whole, however long.
TEST(Scanner, LongWordsPassWhole) {
  for (std::size_t length : {133u, 134u, 100000u}) {
    SCOPED_TRACE(length);
    const std::string word = "store" + std::string(length - 5, 'a');
    const RewriteResult r = rewrite(word + " x\r\n", kUpperLower);
    EXPECT_EQ(r.output, "STORE" + std::string(length - 5, 'A') + " x\r\n\x1A");
    EXPECT_EQ(r.counters.words_analysed, 2u);
    EXPECT_EQ(r.counters.commands_converted, 1u);
  }
}

TEST(Scanner, ProgressForTwelveLines) {
  std::string raw;
  for (int i = 0; i < 12; ++i) raw += "x\r\n";
  EXPECT_EQ(rewrite(raw).console,
            std::string(kHeading) + "1\b2\b3\b4\b5\b6\b7\b8\b9\b10\b\b11\b\b12\b\b");
}

TEST(Scanner, ProgressAtTenThousandLines) {
  const RewriteResult r = rewrite(std::string(10000, '\n'));
  EXPECT_EQ(r.counters.lines, 10000u);
  EXPECT_TRUE(r.console.starts_with(std::string(kHeading) + "1\b2\b"));
  EXPECT_TRUE(r.console.ends_with("9998\b\b\b\b9999\b\b\b\b10000\b\b\b\b\b"));
  // 9 one-digit counts, 90 of two, 900 of three, 9000 of four, one of five;
  // each digit with its backspace.
  EXPECT_EQ(r.console.size(), kHeading.size() + 2 * (9 + 90 * 2 + 900 * 3 + 9000 * 4 + 5));
}

// Sinks that keep only the last bytes, so a very long run needs no memory.
struct Tail {
  std::string last;
  std::uint64_t total = 0;
};

bool keep_tail(void* context, const unsigned char* data, std::size_t size) {
  auto& t = *static_cast<Tail*>(context);
  t.total += size;
  t.last.append(reinterpret_cast<const char*>(data), size);
  if (t.last.size() > 4096) t.last.erase(0, t.last.size() - 64);
  return true;
}

// The line counts stay exact where a single-precision count would stop at
// 16,777,216.
TEST(Scanner, LineCountsExactPastTwoToTheTwentyFour) {
  constexpr std::uint64_t kLines = (std::uint64_t{1} << 24) + 3;
  std::vector<unsigned char> out_buffer(65536), console_buffer(65536);
  Tail out, console;
  ByteSink output{out_buffer.data(), 0, out_buffer.size(), keep_tail, &out};
  ByteSink con{console_buffer.data(), 0, console_buffer.size(), keep_tail, &console};
  LineCounter counter(con);
  Rewrite rw;
  rw.output = &output;
  rw.counter = &counter;
  scan_begin(rw);
  std::string block;
  for (int i = 0; i < 32768; ++i) block += "*\n";
  for (std::uint64_t left = kLines; left != 0;) {
    const std::uint64_t n = left < 32768 ? left : 32768;
    scan_block(rw, reinterpret_cast<const unsigned char*>(block.data()), 2 * n);
    left -= n;
  }
  scan_end(rw);
  sink_drain(output);
  sink_drain(con);
  EXPECT_EQ(rw.counters.lines, kLines);
  EXPECT_EQ(rw.counters.comment_lines, kLines);
  EXPECT_EQ(out.total, 3 * kLines + 1);
  EXPECT_TRUE(out.last.ends_with("*\r\n*\r\n\x1A"));
  EXPECT_TRUE(console.last.ends_with("16777218\b\b\b\b\b\b\b\b16777219\b\b\b\b\b\b\b\b"));
}

}  // namespace
}  // namespace voke
