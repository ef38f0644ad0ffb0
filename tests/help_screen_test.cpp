#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "voke/help.h"

namespace voke {
namespace {

// The screen as a UTF-8 terminal shows it, one entry a line, without line
// breaks. Trailing spaces matter; the widths test below pins them.
const std::vector<std::string_view> kLines = {
    "VOKE.EXE  HELP:          version 1.5",
    "",
    "This utility will convert dBASE III PLUS commands and ",
    "functions to either upper or lower case letters.      ",
    "The [] brackets indicate optional switches that you   ",
    "may specify for the conversion.                       ",
    "Do not type in the brackets themselves.",
    "",
    "      Syntax: VOKE FILENAME.PRG [U L] <CR>                 ",
    "               │       │         │ │ ",
    "voke.exe───────┘       │         │ │ ",
    "dBASE source file name─┘         │ │ ",
    "commands  switch U)pper L)ower───┘ │    default: Lower",
    "functions switch U)pper L)ower─────┘    default: UPPER",
    "",
    "All text after an * and && (comments) is ignored.",
    "All text within double and/or single quotes is ignored.",
    "Your original file is kept with a .BAK extension.",
    "",
    "┌──────────────────────────────────────────────────┐",
    "│ voke 1.5 - tidies the letter case of .PRG files  │",
    "│ Free software under the MIT License              │",
    "└──────────────────────────────────────────────────┘",
};

std::string joined(bool cp437) {
  // Each box character as its code page 437 byte.
  struct Swap {
    std::string_view utf8;
    char cp437;
  };
  static const Swap kSwaps[] = {{"│", '\xB3'}, {"─", '\xC4'}, {"┘", '\xD9'},
                                {"┌", '\xDA'}, {"┐", '\xBF'}, {"└", '\xC0'}};
  std::string out = "\r\n";
  for (std::string_view line : kLines) {
    while (!line.empty()) {
      bool swapped = false;
      for (const Swap& s : kSwaps) {
        if (cp437 && line.starts_with(s.utf8)) {
          out += s.cp437;
          line.remove_prefix(s.utf8.size());
          swapped = true;
          break;
        }
      }
      if (!swapped) {
        out += line.front();
        line.remove_prefix(1);
      }
    }
    out += "\r\n";
  }
  return out;
}

// The screen's lines, split at CR LF after the leading line break.
std::vector<std::string> split_lines(const std::string& screen) {
  EXPECT_TRUE(screen.starts_with("\r\n"));
  EXPECT_TRUE(screen.ends_with("\r\n"));
  std::vector<std::string> lines;
  std::size_t at = 2;
  while (at < screen.size()) {
    const std::size_t end = screen.find("\r\n", at);
    if (end == std::string::npos) break;
    lines.push_back(screen.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

// A line as a list of characters, each one byte or, in the UTF-8 form, one
// UTF-8 sequence, so that index i is column i + 1.
std::vector<std::string> columns(const std::string& line, bool utf8) {
  std::vector<std::string> out;
  for (unsigned char c : line) {
    if (utf8 && (c & 0xC0) == 0x80 && !out.empty()) {
      out.back() += static_cast<char>(c);
    } else {
      out.emplace_back(1, static_cast<char>(c));
    }
  }
  return out;
}

TEST(HelpScreen, MatchesByteForByteInCodePage437) {
  const std::string screen = help_screen(false);
  EXPECT_EQ(screen, joined(true));
  // A few bytes spelled out, independent of the table above.
  EXPECT_NE(screen.find("\r\nvoke.exe\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xD9       \xB3"),
            std::string::npos);
  EXPECT_NE(screen.find("\r\n\xDA" + std::string(50, '\xC4') + "\xBF\r\n"), std::string::npos);
  EXPECT_TRUE(screen.ends_with("\r\n\xC0" + std::string(50, '\xC4') + "\xD9\r\n"));
  for (unsigned char c : screen) {
    const bool ascii = (c >= 0x20 && c < 0x7F) || c == '\r' || c == '\n';
    const bool box = c == 0xB3 || c == 0xC4 || c == 0xD9 || c == 0xDA || c == 0xBF || c == 0xC0;
    EXPECT_TRUE(ascii || box) << "byte " << static_cast<int>(c);
  }
}

TEST(HelpScreen, MatchesByteForByteInUtf8) {
  const std::string screen = help_screen(true);
  EXPECT_EQ(screen, joined(false));
  EXPECT_NE(screen.find("voke.exe"
                        "\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80"
                        "\xE2\x94\x80\xE2\x94\x80\xE2\x94\x98"),
            std::string::npos);
  EXPECT_NE(screen.find("\r\n\xE2\x94\x8C\xE2\x94\x80"), std::string::npos);
  EXPECT_NE(screen.find("\xE2\x94\x80\xE2\x94\x90\r\n"), std::string::npos);
  EXPECT_NE(screen.find("\r\n\xE2\x94\x94\xE2\x94\x80"), std::string::npos);
  EXPECT_NE(screen.find("\r\n\xE2\x94\x82 voke"), std::string::npos);
}

TEST(HelpScreen, EncodingsDifferOnlyInTheBoxCharacters) {
  std::string cp437 = help_screen(false);
  std::string utf8 = help_screen(true);
  for (char& c : cp437) {
    if (static_cast<unsigned char>(c) >= 0x80) c = '#';
  }
  std::string folded;
  for (const std::string& line : split_lines(utf8)) {
    for (const std::string& col : columns(line, true)) folded += col.size() > 1 ? "#" : col;
    folded += "\r\n";
  }
  EXPECT_EQ("\r\n" + folded, cp437);
}

TEST(HelpScreen, LineWidthsInColumns) {
  const std::vector<std::size_t> want = {36, 0,  54, 54, 54, 54, 39, 0,  59, 37, 37, 37,
                                         54, 54, 0,  49, 55, 49, 0,  52, 52, 52, 52};
  for (bool utf8 : {false, true}) {
    SCOPED_TRACE(utf8 ? "utf8" : "cp437");
    const std::vector<std::string> lines = split_lines(help_screen(utf8));
    ASSERT_EQ(lines.size(), 23u);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(columns(lines[i], utf8).size(), want[i]) << "line " << i + 1;
    }
  }
}

TEST(HelpScreen, DiagramColumns) {
  struct Form {
    bool utf8;
    std::string bar, join, rule;
  };
  for (const Form& f : {Form{false, "\xB3", "\xD9", "\xC4"},
                        Form{true, "\xE2\x94\x82", "\xE2\x94\x98", "\xE2\x94\x80"}}) {
    SCOPED_TRACE(f.utf8 ? "utf8" : "cp437");
    const std::vector<std::string> lines = split_lines(help_screen(f.utf8));
    ASSERT_EQ(lines.size(), 23u);
    std::vector<std::vector<std::string>> cols;
    for (const std::string& line : lines) cols.push_back(columns(line, f.utf8));
    auto at = [&](int line, int column) { return cols[line - 1][column - 1]; };

    // The elements the four lines start under.
    EXPECT_EQ(at(9, 15) + at(9, 16) + at(9, 17) + at(9, 18), "VOKE");
    EXPECT_EQ(at(9, 16), "O");
    EXPECT_EQ(at(9, 24), "N");
    EXPECT_EQ(at(9, 34), "U");
    EXPECT_EQ(at(9, 36), "L");

    // Each line runs straight down to its label's row, where a horizontal
    // line from the end of the label meets it in a corner; nothing of it
    // stands below that row.
    struct Drop {
      int column, join_line, label_width;
    };
    for (const Drop d : {Drop{16, 11, 8}, Drop{24, 12, 22}, Drop{34, 13, 30}, Drop{36, 14, 30}}) {
      SCOPED_TRACE(d.column);
      for (int line = 10; line < d.join_line; ++line) EXPECT_EQ(at(line, d.column), f.bar) << line;
      EXPECT_EQ(at(d.join_line, d.column), f.join);
      for (int c = d.label_width + 1; c < d.column; ++c) {
        EXPECT_EQ(at(d.join_line, c), f.rule) << c;
      }
      EXPECT_NE(at(d.join_line, d.label_width), f.rule);
      for (int line = d.join_line + 1; line <= 14; ++line) {
        EXPECT_NE(at(line, d.column), f.bar) << line;
        EXPECT_NE(at(line, d.column), f.join) << line;
      }
    }
    // Lines 10 to 12 end in one space after their last vertical line.
    for (int line = 10; line <= 12; ++line) {
      EXPECT_EQ(at(line, 36), f.bar);
      EXPECT_EQ(at(line, 37), " ");
    }
  }
}

TEST(HelpScreen, CreditBox) {
  const std::string bar = "\xE2\x94\x82", rule = "\xE2\x94\x80";
  const std::vector<std::string> lines = split_lines(help_screen(true));
  ASSERT_EQ(lines.size(), 23u);
  const std::vector<std::string> top = columns(lines[19], true);
  const std::vector<std::string> bottom = columns(lines[22], true);
  EXPECT_EQ(top.front(), "\xE2\x94\x8C");
  EXPECT_EQ(top.back(), "\xE2\x94\x90");
  EXPECT_EQ(bottom.front(), "\xE2\x94\x94");
  EXPECT_EQ(bottom.back(), "\xE2\x94\x98");
  for (int i = 1; i <= 50; ++i) {
    EXPECT_EQ(top[i], rule);
    EXPECT_EQ(bottom[i], rule);
  }
  for (std::size_t line : {20u, 21u}) {
    const std::vector<std::string> cols = columns(lines[line], true);
    EXPECT_EQ(cols.front(), bar);
    EXPECT_EQ(cols.back(), bar);
    // The credit itself: 50 plain characters, starting with a space.
    const std::string credit = lines[line].substr(bar.size(), lines[line].size() - 2 * bar.size());
    EXPECT_EQ(credit.size(), 50u);
    EXPECT_EQ(credit.front(), ' ');
    EXPECT_NE(credit[1], ' ');
  }
  EXPECT_NE(lines[20].find("voke"), std::string::npos);
  EXPECT_NE(lines[21].find("MIT"), std::string::npos);
}

}  // namespace
}  // namespace voke
