#include <array>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "voke/help.h"

namespace voke {
namespace {

// The six box-drawing characters of the screen.
enum class Glyph : unsigned char {
  vertical,
  horizontal,
  up_and_left,  // a line from above turning left; also the box's bottom-right corner
  top_left,
  top_right,
  bottom_left,
};

// Code page 437 bytes, in Glyph order.
constexpr std::array<std::string_view, 6> kCp437 = {"\xB3", "\xC4", "\xD9", "\xDA", "\xBF", "\xC0"};
// U+2502 U+2500 U+2518 U+250C U+2510 U+2514 encoded as UTF-8, in Glyph order.
constexpr std::array<std::string_view, 6> kUtf8 = {"\xE2\x94\x82", "\xE2\x94\x80", "\xE2\x94\x98",
                                                   "\xE2\x94\x8C", "\xE2\x94\x90", "\xE2\x94\x94"};

// One stretch of a line. Columns count from 1 and in characters, so a glyph
// is one column whatever its encoding.
struct Run {
  enum Kind : unsigned char {
    text,       // `chars` as it is
    spaces,     // `count` spaces
    glyphs,     // `count` copies of `glyph`
    spaces_to,  // spaces through column `count`
    bar_at,     // spaces through column `count` - 1, then a vertical line
    join_at,    // horizontal line through column `count` - 1, then its corner
  } kind;
  std::string_view chars = {};
  Glyph glyph = Glyph::vertical;
  int count = 0;
};

constexpr Run text(std::string_view chars) { return {Run::text, chars}; }
constexpr Run spaces(int count) { return {Run::spaces, {}, {}, count}; }
constexpr Run glyphs(Glyph glyph, int count = 1) { return {Run::glyphs, {}, glyph, count}; }
constexpr Run spaces_to(int column) { return {Run::spaces_to, {}, {}, column}; }
constexpr Run bar_at(int column) { return {Run::bar_at, {}, {}, column}; }
constexpr Run join_at(int column) { return {Run::join_at, {}, {}, column}; }

// Line 9, the syntax, and the four columns whose elements the diagram below
// it labels: the O of VOKE, the N of FILENAME, and the two switches.
constexpr int kSyntaxIndent = 6;
constexpr std::string_view kSyntax = "Syntax: VOKE FILENAME.PRG [U L] <CR>";
constexpr int kSyntaxTrail = 17;
constexpr int kNameColumn = 16;
constexpr int kFileColumn = 24;
constexpr int kCommandsColumn = 34;
constexpr int kFunctionsColumn = 36;
constexpr char syntax_at(int column) { return kSyntax[column - 1 - kSyntaxIndent]; }
static_assert(syntax_at(kNameColumn) == 'O' && syntax_at(kFileColumn) == 'N' &&
              syntax_at(kCommandsColumn) == 'U' && syntax_at(kFunctionsColumn) == 'L');

// The inside of the credit box, between its two vertical lines.
constexpr int kCreditWidth = 50;

struct Screen {
  const std::array<std::string_view, 6>* glyph_bytes;
  std::string bytes;
};

void add_line(Screen& screen, std::initializer_list<Run> runs) {
  std::string& out = screen.bytes;
  int column = 0;  // columns written so far on this line
  auto put_spaces = [&](int through) {
    for (; column < through; ++column) out += ' ';
  };
  auto put_glyph = [&](Glyph g) {
    out += (*screen.glyph_bytes)[static_cast<std::size_t>(g)];
    ++column;
  };
  for (const Run& run : runs) {
    switch (run.kind) {
      case Run::text:
        out += run.chars;
        column += static_cast<int>(run.chars.size());
        break;
      case Run::spaces:
        put_spaces(column + run.count);
        break;
      case Run::glyphs:
        for (int i = 0; i < run.count; ++i) put_glyph(run.glyph);
        break;
      case Run::spaces_to:
        put_spaces(run.count);
        break;
      case Run::bar_at:
        put_spaces(run.count - 1);
        put_glyph(Glyph::vertical);
        break;
      case Run::join_at:
        while (column < run.count - 1) put_glyph(Glyph::horizontal);
        put_glyph(Glyph::up_and_left);
        break;
    }
  }
  out += "\r\n";
}

}  // namespace

std::string help_screen(bool utf8) {
  Screen s{utf8 ? &kUtf8 : &kCp437, "\r\n"};
  add_line(s, {text("VOKE.EXE"), spaces(2), text("HELP:"), spaces(10), text("version 1.5")});
  add_line(s, {});
  add_line(s, {text("This utility will convert dBASE III PLUS commands and"), spaces_to(54)});
  add_line(s, {text("functions to either upper or lower case letters."), spaces_to(54)});
  add_line(s, {text("The [] brackets indicate optional switches that you"), spaces_to(54)});
  add_line(s, {text("may specify for the conversion."), spaces_to(54)});
  add_line(s, {text("Do not type in the brackets themselves.")});
  add_line(s, {});
  add_line(s, {spaces(kSyntaxIndent), text(kSyntax), spaces(kSyntaxTrail)});
  // Each element's line drops to its label's row and turns left there; the
  // lines further right carry on past it.
  add_line(s, {bar_at(kNameColumn), bar_at(kFileColumn), bar_at(kCommandsColumn),
               bar_at(kFunctionsColumn), spaces(1)});
  add_line(s, {text("voke.exe"), join_at(kNameColumn), bar_at(kFileColumn), bar_at(kCommandsColumn),
               bar_at(kFunctionsColumn), spaces(1)});
  add_line(s, {text("dBASE source file name"), join_at(kFileColumn), bar_at(kCommandsColumn),
               bar_at(kFunctionsColumn), spaces(1)});
  add_line(s, {text("commands  switch U)pper L)ower"), join_at(kCommandsColumn),
               bar_at(kFunctionsColumn), spaces_to(40), text("default: Lower")});
  add_line(s, {text("functions switch U)pper L)ower"), join_at(kFunctionsColumn), spaces_to(40),
               text("default: UPPER")});
  add_line(s, {});
  add_line(s, {text("All text after an * and && (comments) is ignored.")});
  add_line(s, {text("All text within double and/or single quotes is ignored.")});
  add_line(s, {text("Your original file is kept with a .BAK extension.")});
  add_line(s, {});
  add_line(s, {glyphs(Glyph::top_left), glyphs(Glyph::horizontal, kCreditWidth),
               glyphs(Glyph::top_right)});
  add_line(s, {glyphs(Glyph::vertical), text(" voke 1.5 - tidies the letter case of .PRG files"),
               spaces_to(kCreditWidth + 1), glyphs(Glyph::vertical)});
  add_line(s, {glyphs(Glyph::vertical), text(" Free software under the MIT License"),
               spaces_to(kCreditWidth + 1), glyphs(Glyph::vertical)});
  add_line(s, {glyphs(Glyph::bottom_left), glyphs(Glyph::horizontal, kCreditWidth),
               glyphs(Glyph::up_and_left)});
  return std::move(s.bytes);
}

}  // namespace voke
