// Re-indentation by blocks: exact bytes for the shapes of blocks, and the
// two properties that hold for any text (only the leading whitespace
// changes, and a second pass changes nothing).
#include "rewrite/indent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "indent_corpus.h"
#include "voke/rewrite.h"

namespace voke::test {
namespace {

// The text the run without --indent stores for `lines` (LF line ends).
std::string dos(std::string_view lines) {
  // Room for the converted text is not reserved, since the tables' texts are short. The input must
  // use bare LF line ends: a CR already in it would be kept and a second one added before its LF.
  std::string out;
  for (const char c : lines) {
    // The CR goes in ahead of its LF, so "if a\n" becomes "if a\r\n". Without this the tables,
    // written with LF, could not match output that ends lines in CR LF.
    if (c == '\n') out += '\r';
    out += c;
  }
  // One Ctrl-Z closes the text whether or not the last line has an end: "endif" becomes
  // "endif\x1A" with no line end put between them.
  out += '\x1A';
  return out;
}

// The outcome of one run: the indented bytes, and the messages about blocks joined into one
// string, empty when each block is matched.
struct Indented {
  std::string text;
  std::string messages;
};

// What --indent stores for the file `raw`.
Indented indent(std::string_view raw, IndentStyle style = {3, false}, RunSettings settings = {}) {
  // Works in two steps, the rewrite first and the indenting over its output. The messages are
  // gathered in the result so that a test can compare both at once.
  Indented r;
  // The indenter gets the stored text beside the rewritten one, because lines in a TEXT block must
  // come out with the letters they were stored with. The name "t.prg" is what appears in the
  // messages, as in "voke: t.prg:6: ENDIF without IF".
  r.text = indent_bytes(rewrite_bytes(raw, settings).output, raw, style, &r.messages, "t.prg");
  return r;
}

// One row of a table, with `in` and `want` both written with LF line ends. `messages` is empty by
// default, so a row that leaves it out also demands that nothing is reported.
struct Case {
  std::string_view what, in, want, messages = "";
};

// Puts each row through the rewrite and the indenter, then compares text and messages separately,
// so a wrong message shows up even when the bytes are right. The default style is three spaces a
// level, which the expected texts of the tables count on.
void run_cases(const std::vector<Case>& cases, IndentStyle style = {3, false}) {
  for (const Case& c : cases) {
    // Names the row in a failure, since all rows fail at the same source line.
    SCOPED_TRACE(c.what);
    const Indented got = indent(c.in, style);
    EXPECT_EQ(got.text, dos(c.want));
    EXPECT_EQ(got.messages, c.messages);
  }
}

// Levels can be counted off the first row. The body of a procedure stands at 3 blanks, CASE one
// level inside DO CASE at 6, its statements at 9 and the body of a loop there at 12. ELSE and
// RECOVER return to the column of their opener, while CASE and OTHERWISE stay one level inside
// theirs. A RETURN with no inner block open goes back to the margin.
TEST(Indent, BlockShapes) {
  run_cases({
      {"loops in cases in a procedure",
       "PROCEDURE Main\n"
       "PARAMETERS n\n"
       "DO CASE\n"
       "CASE n = 1\n"
       "DO WHILE .NOT. EOF()\n"
       "SKIP\n"
       "ENDDO\n"
       "CASE n = 2\n"
       "FOR i = 1 TO 3\n"
       "? i\n"
       "NEXT\n"
       "OTHERWISE\n"
       "? 'none'\n"
       "ENDCASE\n"
       "RETURN\n",
       "procedure Main\n"
       "   parameters n\n"
       "   do case\n"
       "      case n = 1\n"
       "         do while .not. EOF()\n"
       "            skip\n"
       "         enddo\n"
       "      case n = 2\n"
       "         for i = 1 to 3\n"
       "            ? i\n"
       "         next\n"
       "      otherwise\n"
       "         ? 'none'\n"
       "   endcase\n"
       "return\n"},
      {"ELSE in nested IFs, old indentation thrown away",
       "IF a\n"
       "\t  IF b\n"
       "x = 1\n"
       "        ELSE\n"
       "x = 2\n"
       "ENDIF\n"
       "ELSE\n"
       "  IF c\n"
       "x = 3\n"
       "ELSEIF d\n"
       "x = 4\n"
       "ENDIF\n"
       "ENDIF\n",
       "if a\n"
       "   if b\n"
       "      x = 1\n"
       "   else\n"
       "      x = 2\n"
       "   endif\n"
       "else\n"
       "   if c\n"
       "      x = 3\n"
       "   elseif d\n"
       "      x = 4\n"
       "   endif\n"
       "endif\n"},
      {"every abbreviation, in any case",
       "do whil x\n"
       "if y\n"
       "else\n"
       "endi\n"
       "do case\n"
       "case z\n"
       "othe\n"
       "endc\n"
       "endd\n"
       "proc p\n"
       "for i=1 to 2\n"
       "endf\n"
       "scan\n"
       "ends\n"
       "retu\n"
       "func f\n"
       "begi sequ\n"
       "reco\n"
       "end sequ\n"
       "Return\n",
       "do whil x\n"
       "   if y\n"
       "   else\n"
       "   endi\n"
       "   do case\n"
       "      case z\n"
       "      othe\n"
       "   endc\n"
       "endd\n"
       "proc p\n"
       "   for i=1 to 2\n"
       "   endf\n"
       "   scan\n"
       "   ends\n"
       "retu\n"
       "func f\n"
       "   begi sequ\n"
       "   reco\n"
       "   end sequ\n"
       "return\n"},
      {"the later dialects' forms",
       "STATIC FUNCTION f\n"
       "WHILE x\n"
       "END\n"
       "BEGIN SEQUENCE\n"
       "IF y\n"
       "END\n"
       "RECOVER\n"
       "z()\n"
       "END SEQUENCE\n"
       "FOR EACH o IN a\n"
       "ENDFOR\n"
       "RETURN NIL\n"
       "EXIT PROCEDURE bye\n"
       "QUIT\n",
       "static function f\n"
       "   while x\n"
       "   end\n"
       "   BEGIN SEQUENCE\n"
       "      if y\n"
       "      end\n"
       "   recover\n"
       "      Z()\n"
       "   end SEQUENCE\n"
       "   for EACH o in a\n"
       "   ENDFOR\n"
       "return NIL\n"
       "exit procedure bye\n"
       "   quit\n"},
      {"longer words and names are not block words",
       "IFX = 1\n"
       "FORM\n"
       "ENDDOS\n"
       "DO CASEFILE\n"
       "DO WHILEX\n"
       "DO proc WITH 1\n"
       "IF_OK = .T.\n"
       "DO WHILE x\n"
       "text = 'a'\n"
       "next := 1\n"
       "end->name = 1\n"
       "case += 2\n"
       "ENDDO\n",
       "IFX = 1\n"
       "form\n"
       "enddos\n"
       "do casefile\n"
       "do whilex\n"
       "do proc with 1\n"
       "IF_OK = .t.\n"
       "do while x\n"
       "   text = 'a'\n"
       "   next := 1\n"
       "   end->name = 1\n"
       "   case += 2\n"
       "enddo\n"},
      {"a RETURN inside a block is a statement; top-level code at the margin",
       "SET TALK OFF\n"
       "DO menu\n"
       "RETURN\n"
       "PROCEDURE menu\n"
       "IF x\n"
       "RETURN\n"
       "ENDIF\n"
       "? 'a'\n"
       "RETURN\n"
       "* after the body\n"
       "PROCEDURE other\n"
       "? 'b'\n",
       "set talk OFF\n"
       "do menu\n"
       "return\n"
       "procedure menu\n"
       "   if x\n"
       "      return\n"
       "   endif\n"
       "   ? 'a'\n"
       "return\n"
       "* after the body\n"
       "procedure other\n"
       "   ? 'b'\n"},
      {"comment lines take the level of the code; blank lines stay empty",
       "IF a\n"
       "* a comment\n"
       "    \n"
       "\t\n"
       "NOTE a note\n"
       "&& old style\n"
       "x = 1 && trailing\n"
       "ENDIF\n",
       "if a\n"
       "   * a comment\n"
       "\n"
       "\n"
       "   NOTE a note\n"
       "   && old style\n"
       "   x = 1 && trailing\n"
       "endif\n"},
      {"continuation lines one level further, inside blocks too",
       "IF a .AND. ;\n"
       "b\n"
       "STORE 1 ;\n"
       "TO x\n"
       "? 'a;' + ;\n"
       "  'b' ;  \n"
       "  + 'c'\n"
       "y = 2 ; && still going\n"
       "z\n"
       "* not ;\n"
       "w\n"
       "NOTE not either;\n"
       "v\n"
       "ENDIF\n",
       "if a .and. ;\n"
       "   b\n"
       "   store 1 ;\n"
       "      to x\n"
       "   ? 'a;' + ;\n"
       "      'b' ;  \n"
       "      + 'c'\n"
       "   y = 2 ; && still going\n"
       "      z\n"
       "   * not ;\n"
       "   w\n"
       "   NOTE not either;\n"
       "   v\n"
       "endif\n"},
      {"a continued opener opens its block after the statement",
       "DO WHILE a ;\n"
       ".AND. b\n"
       "SKIP\n"
       "ENDDO\n",
       "do while a ;\n"
       "   .and. b\n"
       "   skip\n"
       "enddo\n"},
      {"TEXT blocks stay as written, letter case and all",
       "IF x\n"
       "TEXT\n"
       "   Use the Menu, Do While you can\n"
       "\tIF this\n"
       "endtext\n"
       "ENDIF\n",
       "if x\n"
       "   text\n"
       "   Use the Menu, Do While you can\n"
       " IF this\n"
       "   endtext\n"
       "endif\n"},
      {"ENDTEXT abbreviated and after blanks",
       "TEXT\n"
       "Store it\n"
       "   ENDT\n"
       "Store it\n",
       "text\n"
       "Store it\n"
       "endt\n"
       "store it\n"},
      {"quoted text over line ends is left alone",
       "IF a\n"
       "? \"one\n"
       "     Two\n"
       "   three\"\n"
       "  x = 'four\n"
       "  five' + Upper(y)\n"
       "ENDIF\n",
       "if a\n"
       "   ? \"one\n"
       "     Two\n"
       "   three\"\n"
       "   x = 'four\n"
       "  five' + UPPER(y)\n"
       "endif\n"},
      {"a quote opened in a comment is not a quote; in a NOTE it is",
       "IF a\n"
       "* don't\n"
       "x\n"
       "NOTE don't\n"
       "   ENDIF\n"
       "y'\n"
       "ENDIF\n",
       "if a\n"
       "   * don't\n"
       "   x\n"
       "   NOTE don't\n"
       "   ENDIF\n"
       "y'\n"
       "endif\n"},
      {"a last line without a line end",
       "IF a\n"
       "  ENDIF",
       "if a\n"
       "endif"},
      {"a TEXT with a quote in it: ENDTEXT is still found",
       "TEXT\n"
       "Don't\n"
       "ENDTEXT\n"
       "  IF x'\n"
       "  y\n"
       "ENDIF\n",
       "text\n"
       "Don't\n"
       "ENDTEXT\n"
       "  IF x'\n"
       "y\n"
       "endif\n",
       "voke: t.prg:6: ENDIF without IF\n"},
  });
}

TEST(Indent, UnbalancedBlocksAreNamedAndNeverFail) {
  // Messages spell the block words in capitals whatever the output does with them, and their line
  // numbers count from 1. Each ends in a bare LF, unlike the indented text.
  run_cases({
      {"closers without openers",
       "ENDDO\n"
       "  ENDIF\n"
       "ELSE\n"
       "CASE x\n"
       "NEXT\n"
       "END\n"
       "ENDTEXT\n"
       "x\n",
       "enddo\n"
       "endif\n"
       "else\n"
       "case x\n"
       "next\n"
       "end\n"
       "endtext\n"
       "x\n",
       "voke: t.prg:1: ENDDO without DO WHILE\n"
       "voke: t.prg:2: ENDIF without IF\n"
       "voke: t.prg:3: ELSE without IF\n"
       "voke: t.prg:4: CASE without DO CASE\n"
       "voke: t.prg:5: NEXT without FOR\n"
       "voke: t.prg:6: END without an open block\n"
       "voke: t.prg:7: ENDTEXT without TEXT\n"},
      {"a file that ends inside blocks",
       "DO WHILE a\n"
       "IF b\n"
       "x\n",
       "do while a\n"
       "   if b\n"
       "      x\n",
       "voke: t.prg:1: DO WHILE without ENDDO\n"
       "voke: t.prg:2: IF without ENDIF\n"},
      {"a closer that skips an open block closes it",
       "DO WHILE a\n"
       "IF b\n"
       "x\n"
       "ENDDO\n"
       "y\n",
       "do while a\n"
       "   if b\n"
       "      x\n"
       "enddo\n"
       "y\n",
       "voke: t.prg:2: IF without ENDIF\n"},
      {"a procedure ends the blocks of the one before",
       "PROCEDURE a\n"
       "DO CASE\n"
       "CASE x\n"
       "PROCEDURE b\n"
       "y\n",
       "procedure a\n"
       "   do case\n"
       "      case x\n"
       "procedure b\n"
       "   y\n",
       "voke: t.prg:2: DO CASE without ENDCASE\n"},
      {"a TEXT never ended",
       "TEXT\n"
       "  Hello\n",
       "text\n"
       "  Hello\n",
       "voke: t.prg:1: TEXT without ENDTEXT\n"},
  });
}

// Text that a rewrite keeps as stored, as one that changes only letter
// case does: every line end kept, tabs inside lines kept, a lone CR inside
// its line, and nothing after the first Ctrl-Z touched.
TEST(Indent, TextKeptAsStored) {
  // Unlike Case, `want` here holds the exact bytes: it does not go through dos(), since line ends
  // and the Ctrl-Z are the very things compared.
  struct KeptCase {
    std::string_view what, in, want;
  };
  // A line of blanks alone loses them even when no line end follows, so "  " after the last LF
  // leaves nothing behind. Text after the Ctrl-Z opens no block and loses no tab.
  for (const KeptCase& c : std::vector<KeptCase>{
           {"LF line ends", "IF a\n\tx\n  ENDIF\n", "IF a\n   x\nENDIF\n"},
           {"mixed line ends", "IF a\r\n x\n\t\tENDIF\r\n", "IF a\r\n   x\nENDIF\r\n"},
           {"a lone CR is part of its line", "IF a\n\tx\ry\nENDIF\n", "IF a\n   x\ry\nENDIF\n"},
           {"tabs after the start stay", "IF a\n\tx\t= 1\nENDIF\n", "IF a\n   x\t= 1\nENDIF\n"},
           {"after the Ctrl-Z nothing changes", "IF a\n\tx\n\x1A\tIF b\n\t\tc\n",
            "IF a\n   x\n\x1A\tIF b\n\t\tc\n"},
           {"no final line end", "IF a\n\tx", "IF a\n   x"},
           {"a last line of blanks", "IF a\n\tx\n  ", "IF a\n   x\n"},
       }) {
    SCOPED_TRACE(c.what);
    std::string messages;
    // The same text serves as rewritten and stored text, with no rewrite in between. That is why
    // IF and ENDIF keep their capitals here and LF stays LF.
    EXPECT_EQ(indent_bytes(c.in, c.in, {3, false}, &messages), c.want);
  }
}

// Two things are held to: the bytes each style writes, and which spellings read_indent_style
// takes.
TEST(Indent, Styles) {
  const std::string_view in = "IF a\nIF b\nx\nENDIF\nENDIF\n";
  // A style and the text it must give, with LF line ends that dos() turns into the stored form.
  struct StyleCase {
    IndentStyle style;
    std::string_view want;
  };
  // The innermost line is two levels deep, so it gets 2 blanks at width 1, 16 at width 8, and two
  // tabs in the tab style.
  for (const StyleCase& c : std::vector<StyleCase>{
           {{1, false}, "if a\n if b\n  x\n endif\nendif\n"},
           {{8, false}, "if a\n        if b\n                x\n        endif\nendif\n"},
           {{1, true}, "if a\n\tif b\n\t\tx\n\tendif\nendif\n"},
       }) {
    // The rows have no names, so the expected text stands in for one in a failure.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(indent(in, c.style).text, dos(c.want));
  }
  // One variable takes each reading in turn, so each check looks only at the field that its own
  // spelling must set.
  IndentStyle s;
  EXPECT_TRUE(read_indent_style("tab", s));
  EXPECT_TRUE(s.tab);
  EXPECT_TRUE(read_indent_style("8", s));
  EXPECT_EQ(s.width, 8u);
  // The refused spellings mark the limits: 0 and 9 lie just outside the widths, "10" and "2x"
  // begin with a digit that would do alone, and "Tab" shows that the word is matched by letter
  // case.
  for (const std::string_view bad : {"0", "9", "", "10", "Tab", "2x", "-1"}) {
    EXPECT_FALSE(read_indent_style(bad, s)) << bad;
  }
}

// Indentation that grew with each level would make the output grow with the square of the depth:
// 5000 IFs and their ENDIFs at three blanks a level come to about 75 million blanks. The test
// holds the size down while the count of open blocks must stay right.
TEST(Indent, DeepNestingIsBounded) {
  // Deeper than the blocks kept and than the levels written.
  std::string in;
  // The openers and closers are equal in number, so the final x must come out at the margin.
  for (int i = 0; i < 5000; ++i) in += "IF a\n";
  for (int i = 0; i < 5000; ++i) in += "ENDIF\n";
  in += "x\n";
  const Indented got = indent(in);
  // No message may appear: each ENDIF has to find its IF, even for blocks deeper than those kept
  // one by one.
  EXPECT_EQ(got.messages, "");
  const std::string& t = got.text;
  // Allows 10000 lines of at most 6 letters, 2 bytes of line end and 64 levels of 3 blanks, or 200
  // bytes each, and 10 bytes for the last line and the Ctrl-Z. That makes 2000010 bytes in all.
  EXPECT_LT(t.size(), 10000 * (6 + 2 + 64 * 3) + 10);
  // The last ENDIF and the x at the margin show that the level comes back to zero after running
  // past the limit on blanks written.
  EXPECT_TRUE(t.ends_with("\r\nendif\r\nx\r\n\x1A"));
}

TEST(Indent, EndTextIndentedDeepIsFoundAgain) {
  // An ENDTEXT at forty levels of eight spaces stands behind 320 blanks: a
  // second pass still finds it, so indenting twice gives the bytes of once.
  std::string in = "PROCEDURE p\n";
  // The TEXT block stands inside all of these, so its closing line gets the deepest indentation in
  // the program.
  for (int i = 0; i < 40; ++i) in += "IF a\n";
  in += "TEXT\n  Some text\nENDTEXT\n? 1\n";
  for (int i = 0; i < 40; ++i) in += "ENDIF\n";
  in += "RETURN\n";
  // Tabs are tried as well as spaces, because the blanks before ENDTEXT are then other bytes and
  // far fewer.
  for (const IndentStyle style : {IndentStyle{8, false}, IndentStyle{1, true}}) {
    const Indented once = indent(in, style);
    EXPECT_EQ(once.messages, "");
    // The first output serves as the stored text of the second pass, so it goes through the
    // rewrite again too.
    const Indented twice = indent(once.text, style);
    EXPECT_EQ(twice.text, once.text);
    // Had the second pass missed the ENDTEXT, the block would have run on to the end of the text,
    // swallowing the ENDIFs, and been reported as a TEXT without ENDTEXT.
    EXPECT_EQ(twice.messages, "");
  }
}

// Feeds the indenter by hand, in pieces, so that what it holds can be measured between calls;
// indent_bytes gives back only the finished text.
TEST(Indent, HugeLinesAreNotHeld) {
  // One line of 8 MiB, in code, in a TEXT block and inside quotes: what is
  // held stays within a piece or two, however long the line runs.
  const std::string body(std::size_t{8} << 20, 'x');
  for (const std::string& raw :
       {"IF a\r\n   " + body + "\r\nENDIF\r\n", "TEXT\r\n   " + body + "\r\nENDTEXT\r\n",
        "? \"\r\n" + body + "\"\r\n"}) {
    const std::string rewritten = rewrite_bytes(raw, {}).output;
    std::string got;
    unsigned char buffer[4096];
    // The sink gathers output in a small buffer and passes it on to `got` through flush_to_string,
    // so the buffer never has to hold the long line.
    ByteSink out{buffer, 0, sizeof buffer, flush_to_string, &got};
    Indenter ind;
    // A null sink for messages is allowed, and the test wants none.
    indent_begin(ind, {3, false}, out, nullptr, "t");
    constexpr std::size_t kPiece = 65536;
    const auto* r = reinterpret_cast<const unsigned char*>(raw.data());
    const auto* w = reinterpret_cast<const unsigned char*>(rewritten.data());
    std::size_t fed = 0;
    std::size_t most = 0;
    for (std::size_t at = 0; at < rewritten.size(); at += kPiece) {
      // The stored text has to be there before the rewritten text it belongs to. At the start
      // 131072 stored bytes go in before the first 65536 rewritten ones, and it stays a piece
      // ahead until it runs out.
      const std::size_t want = std::min(raw.size(), at + 2 * kPiece);
      if (want > fed) {
        indent_stored(ind, r + fed, want - fed);
        fed = want;
      }
      indent_text(ind, w + at, std::min(kPiece, rewritten.size() - at));
      // Counts what is really held: the stored bytes not yet used up, from raw_at on, and the
      // start of a line kept in `head`.
      most = std::max(most, ind.raw.size() - ind.raw_at + ind.head.size());
    }
    // Ending comes before draining: the indenter may still write to the sink when it ends, and
    // only then can the sink's remaining bytes be passed on to `got`.
    indent_end(ind);
    sink_drain(out);
    // Three pieces are 196608 bytes, far below the 8 MiB of the line, so holding the line whole
    // would fail here.
    EXPECT_LE(most, 3 * kPiece);
    EXPECT_EQ(got, indent_bytes(rewritten, raw, {3, false}));
  }
}

// A spill in memory, as the front end's file: what it was given, and how
// much of it it gave back.
struct StringSpill {
  // `kept` is all that was appended, in order, so an offset given to read() is an index into it.
  std::string kept;
  // Set by a test to make each append fail, as a full disk would.
  bool refuse = false;
  // Returns false and stores nothing when refusing, so a failed append never leaves part of its
  // data behind.
  static bool append(void* c, const unsigned char* data, std::size_t size) {
    auto& s = *static_cast<StringSpill*>(c);
    if (s.refuse) return false;
    s.kept.append(reinterpret_cast<const char*>(data), size);
    return true;
  }
  // Gives back at most `size` bytes and fewer near the end: with 10 bytes kept, a read of 8 at
  // offset 6 returns 4.
  static std::size_t read(void* c, std::uint64_t offset, unsigned char* buffer, std::size_t size) {
    const auto& s = *static_cast<StringSpill*>(c);
    // An offset at or past the end reads nothing. The check must come before the subtraction
    // below, which is unsigned and would wrap around to a huge count.
    if (offset >= s.kept.size()) return 0;
    const std::size_t n = std::min<std::size_t>(size, s.kept.size() - offset);
    std::memcpy(buffer, s.kept.data() + offset, n);
    return n;
  }
  static void clear(void* c) { static_cast<StringSpill*>(c)->kept.clear(); }
};

TEST(Indent, StoredTextFarAheadWaitsInTheSpill) {
  // The scan holds a word of 6 MiB, so the stored text runs that far ahead
  // of the writing: the filter keeps a bounded part of it in memory and the
  // rest in the spill, and a TEXT line still gets back each stored letter.
  // A word that begins as a command takes the commands' case whole.
  std::string body = "StOr";
  // The letters alternate in case, so a part of the word that was not restored from the stored
  // text differs at every second letter.
  for (std::size_t i = 0; body.size() < (std::size_t{6} << 20); ++i) body += "aBcDeFgH"[i % 8];
  // The first text has the long word inside a TEXT block, where its own letters must return. The
  // second has it in code, with a TEXT after it, so the stored text must still be matched at the
  // right place once the long word is past.
  for (const std::string& raw :
       {"TEXT\r\n  " + body + " x\r\nEndText\r\nIF a\r\n? 1\r\nENDIF\r\n",
        "IF a\r\n   " + body + "\r\nTEXT\r\nMiXed\r\nENDTEXT\r\nENDIF\r\n"}) {
    const std::string rewritten = rewrite_bytes(raw, {}).output;
    std::string got;
    unsigned char buffer[4096];
    ByteSink out{buffer, 0, sizeof buffer, flush_to_string, &got};
    StringSpill kept;
    WordSpill spill{StringSpill::append, StringSpill::read, StringSpill::clear, &kept};
    IndentedSink s;
    indented_sink_begin(s, {3, false}, out, nullptr, "t", 65536, &spill);
    const auto* r = reinterpret_cast<const unsigned char*>(raw.data());
    std::size_t most = 0;
    // All the stored text goes in before any rewritten text, the furthest ahead it can run. The
    // part in memory is measured after each piece, as its peak is what matters.
    for (std::size_t at = 0; at < raw.size(); at += 100000) {
      indent_stored(s.indenter, r + at, std::min<std::size_t>(100000, raw.size() - at));
      most = std::max(most, s.indenter.raw.size());
    }
    // Makes sure that the spill was really used: of some 6 MiB, at most 2 may stay in memory, so
    // more than 4 must be here. It is checked before the writing starts, while the stored text is
    // still waiting.
    EXPECT_GT(kept.kept.size(), std::size_t{4} << 20);
    sink_write(s.input, rewritten.data(), rewritten.size());
    indented_sink_end(s);
    sink_drain(out);
    EXPECT_LE(most, std::size_t{2} << 20);
    EXPECT_FALSE(s.indenter.spill_failed);
    // Compared inside EXPECT_TRUE, so that a failure does not print two texts of 6 MiB.
    EXPECT_TRUE(got == indent_bytes(rewritten, raw, {3, false})) << "text differs";
  }
}

TEST(Indent, ASpillThatFailsIsTold) {
  // Three MiB is more than the 2 MiB that the test above allows in memory, so the indenter must
  // turn to the spill.
  const std::string raw = "TEXT\r\n" + std::string(std::size_t{3} << 20, 'Q') + "\r\nENDTEXT\r\n";
  unsigned char buffer[4096];
  ByteSink out{buffer, 0, sizeof buffer, flush_nowhere, nullptr};
  StringSpill kept;
  kept.refuse = true;
  WordSpill spill{StringSpill::append, StringSpill::read, StringSpill::clear, &kept};
  IndentedSink s;
  indented_sink_begin(s, {3, false}, out, nullptr, "t", 65536, &spill);
  // No rewritten text is given at all: the failure has to be noted while the stored text is taken
  // in, in the flag that the caller can look at.
  indent_stored(s.indenter, reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  EXPECT_TRUE(s.indenter.spill_failed);
}

TEST(Indent, SplitAnywhereGivesTheSameBytes) {
  // A fixed seed gives the same program on each run, so a piece size that fails can be tried
  // again.
  const std::string raw = generated_program(7, 300);
  const std::string rewritten = rewrite_bytes(raw, {}).output;
  const std::string whole = indent_bytes(rewritten, raw, {3, false});
  for (const std::size_t piece : {1u, 2u, 3u, 7u, 64u, 4096u}) {
    SCOPED_TRACE(piece);
    std::string got;
    // Kept small so that the output is flushed many times, often in the middle of a line.
    unsigned char buffer[97];
    ByteSink out{buffer, 0, sizeof buffer, flush_to_string, &got};
    Indenter ind;
    indent_begin(ind, {3, false}, out, nullptr, "t");
    // The stored text arrives a little ahead of its rewritten text.
    std::size_t fed = 0;
    for (std::size_t at = 0; at < rewritten.size(); at += piece) {
      // With pieces of 1 byte, 6 stored bytes go in before the first rewritten one. The min stops
      // at the end of the stored text, which can be shorter than the rewritten text with its
      // Ctrl-Z.
      const std::size_t want = std::min(raw.size(), at + piece + 5);
      if (want > fed) {
        indent_stored(ind, reinterpret_cast<const unsigned char*>(raw.data()) + fed, want - fed);
        fed = want;
      }
      indent_text(ind, reinterpret_cast<const unsigned char*>(rewritten.data()) + at,
                  std::min(piece, rewritten.size() - at));
    }
    indent_end(ind);
    sink_drain(out);
    EXPECT_EQ(got, whole);
  }
}

// Each seed makes another program. indent_property_problem compares the stored, rewritten and
// indented texts and returns an empty string when it finds nothing wrong, so a failure prints its
// description.
TEST(Indent, PropertiesOverAGeneratedCorpus) {
  for (std::uint32_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE(seed);
    const std::string raw = generated_program(seed, 120);
    const std::string plain = rewrite_bytes(raw, {}).output;
    const std::string once = indent_bytes(plain, raw, {4, false});
    const std::string problem = indent_property_problem(raw, plain, once);
    EXPECT_EQ(problem, "");
    // Indenting the indented file gives the same bytes.
    const std::string again = indent_bytes(rewrite_bytes(once, {}).output, once, {4, false});
    EXPECT_EQ(again, once);
  }
}

// Lines are read a 64-byte window at a time when the piece at hand holds a
// whole window, and byte by byte otherwise: quotes, comments, '&', ';' and
// line ends at every place around a window's edges give the same bytes both
// ways.
// The filter over a whole text in memory against the same text given a
// byte at a time, in both styles.
void expect_whole_as_byte_by_byte(const std::string& raw) {
  const std::string rewritten = rewrite_bytes(raw, {}).output;
  // A tab level is one byte and a space level three, so the two styles place the output
  // differently in the small buffer.
  for (const IndentStyle style : {IndentStyle{3, false}, IndentStyle{1, true}}) {
    const std::string whole = indent_bytes(rewritten, raw, style);
    std::string got;
    unsigned char buffer[97];
    ByteSink out{buffer, 0, sizeof buffer, flush_to_string, &got};
    Indenter ind;
    indent_begin(ind, style, out, nullptr, "t");
    indent_stored(ind, reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
    // A call with one byte never holds a whole window, so this side reads each line byte by byte.
    // The stored text was given whole beforehand, which leaves the splitting of the rewritten text
    // as the only difference.
    for (const char c : rewritten) indent_text(ind, reinterpret_cast<const unsigned char*>(&c), 1);
    indent_end(ind);
    sink_drain(out);
    EXPECT_EQ(got, whole);
  }
}

TEST(Indent, WindowEdgesGiveTheSameBytesAsOneByteAtATime) {
  // Lone quotes are among the parts, so quoted text often runs over line ends, and a lone '&'
  // beside "&&" tests telling the two apart at an edge.
  static const char* const kParts[] = {
      "IF x",  "ENDIF", "DO WHILE .T.", "ENDDO", "? 'it'", "\"a;b\"", "&& note ;", "* star ;",
      "x = 1", ";",     "&",            "&&",    " ",      "\t",      "'",         "\"",
      "\r",    "TEXT",  "ENDTEXT",      "NOTE ;"};
  // The standard fixes the sequence of mt19937 for a given seed, so the text is the same on each
  // platform.
  std::mt19937 random(19);
  std::string raw;
  for (int line = 0; line < 3000; ++line) {
    // From 0 to 7 parts, so empty lines occur too.
    const auto parts = random() % 8;
    for (unsigned i = 0; i < parts; ++i) {
      raw += kParts[random() % std::size(kParts)];
      // Up to 39 filler letters move the next part along, so over 3000 lines the parts fall at
      // many places around the 64-byte edges.
      if (random() % 2 == 0) raw.append(random() % 40, 'a');
      if (random() % 3 == 0) raw += ' ';
    }
    raw += random() % 5 == 0 ? "\r\n" : "\n";
  }
  expect_whole_as_byte_by_byte(raw);
}

TEST(Indent, ShortLinesReadFromMasksGiveTheSameBytesAsOneByteAtATime) {
  // Lines read many at a time from their masks, against the same lines
  // taken a byte at a time: each shape at lengths around the 64 bytes the
  // masks see of a line, with either line end, after lines that leave the
  // reading in quoted text or continue the statement.
  static const char* const kShapes[] = {
      "x = 1 ;",   "x = 1 ;  ",  "x ;&& c",    "x ; && c",  "x ;& &",     "x ; * c ;",
      "'a;' ;",    "\"a\" ;\t", "IF x ;",     "ENDIF",     "NOTE a ;",   "TEXT",
      "ENDTEXT",   "' open",     "close' ;",   "a&b ;",     "a & b&&;",   "DO CASE",
      "CASE x",    "\t",         "",           "x \r y ;",  "x;\r",       "ELSE ;"};
  std::string raw;
  for (const char* shape : kShapes) {
    // From 6 bytes short of a window to 4 past it, so the end of a line falls before, on and after
    // the edge.
    for (std::size_t length = 58; length <= 68; ++length) {
      for (const char* end : {"\n", "\r\n"}) {
        // Blanks go in front, so the shape itself sits at the end of the line. For "x = 1 ;" at
        // length 64 there are 57 blanks and the semicolon is the 64th byte. The comparison keeps
        // the unsigned subtraction from wrapping around for a shape longer than the line.
        std::string line(length > std::strlen(shape) ? length - std::strlen(shape) : 0, ' ');
        line += shape;
        raw += line + end;
        // The bare shape follows its padded form, so a short line is read straight after one near
        // the edge, in whatever state that one left.
        raw += std::string(shape) + end;
      }
    }
  }
  expect_whole_as_byte_by_byte(raw);
}

// The text re-indented in pieces of `piece` bytes (the last two pieces cut
// at `cut` when it is set), the stored text a little ahead, by the line
// loop or by the phases alone; the messages into `messages`.
std::string indent_pieces(std::string_view raw, std::string_view rewritten, IndentStyle style,
                          bool by_lines, std::size_t piece, std::string& messages,
                          std::size_t cut = 0) {
  std::string got;
  // Room for many lines, so the loop's stores go straight in, and an end
  // that comes in the middle of one now and then.
  unsigned char buffer[1000];
  // Smaller than many messages, so they too are flushed in the middle.
  unsigned char notes_buffer[41];
  ByteSink out{buffer, 0, sizeof buffer, flush_to_string, &got};
  ByteSink notes{notes_buffer, 0, sizeof notes_buffer, flush_to_string, &messages};
  Indenter ind;
  indent_begin(ind, style, out, &notes, "t.prg");
  // Chosen after indent_begin and before any text goes in, so one way of reading holds for the
  // whole run.
  ind.by_lines = by_lines;
  // The end of each piece, in rising order, the last one being the end of the text. Ten bytes in
  // pieces of 4 give 4, 8 and 10; a piece longer than the text gives the end alone.
  std::vector<std::size_t> cuts;
  // With `cut` set there are two pieces and `piece` is not used. Otherwise `piece` must be above
  // zero, or the loop below would not move on.
  if (cut != 0) {
    cuts = {cut, rewritten.size()};
  } else {
    for (std::size_t at = piece; at < rewritten.size(); at += piece) cuts.push_back(at);
    cuts.push_back(rewritten.size());
  }
  std::size_t at = 0;
  std::size_t fed = 0;
  for (const std::size_t to : cuts) {
    const std::size_t want = std::min(raw.size(), to + 3);
    if (want > fed) {
      indent_stored(ind, reinterpret_cast<const unsigned char*>(raw.data()) + fed, want - fed);
      fed = want;
    }
    indent_text(ind, reinterpret_cast<const unsigned char*>(rewritten.data()) + at, to - at);
    at = to;
  }
  // The stored text can be longer than the rewritten text by more than the 3 bytes of lead; what
  // is left still goes in before the end.
  if (fed < raw.size()) {
    indent_stored(ind, reinterpret_cast<const unsigned char*>(raw.data()) + fed, raw.size() - fed);
  }
  indent_end(ind);
  sink_drain(out);
  sink_drain(notes);
  return got;
}

// The run by phases, given the text in one piece, is the reference. The line loop must match it in
// bytes and messages for each piece size.
TEST(Indent, LineLoopGivesTheBytesAndMessagesOfThePhases) {
  std::vector<std::string> texts;
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    texts.push_back(generated_program(seed, 150));
    texts.push_back(awkward_lines(seed, 300));
  }
  for (std::size_t t = 0; t < texts.size(); ++t) {
    SCOPED_TRACE(t);
    const std::string& raw = texts[t];
    // Both the rewritten text and the text kept as stored (LF and lone CR
    // line ends, tabs, text after the Ctrl-Z).
    for (const std::string& rewritten : {rewrite_bytes(raw, {}).output, raw}) {
      for (const IndentStyle style :
           {IndentStyle{3, false}, IndentStyle{1, true}, IndentStyle{8, false}}) {
        std::string want_messages;
        // A piece one byte longer than the text leaves no cut inside it.
        const std::string want =
            indent_pieces(raw, rewritten, style, false, rewritten.size() + 1, want_messages);
        // The sizes lie on and beside 16 and 64 as well as far from them, so pieces end just
        // before, at and after these lengths.
        for (const std::size_t piece : {1u, 2u, 5u, 16u, 17u, 63u, 64u, 65u, 300u, 4096u, 1u << 20}) {
          SCOPED_TRACE(piece);
          std::string messages;
          EXPECT_EQ(indent_pieces(raw, rewritten, style, true, piece, messages), want);
          EXPECT_EQ(messages, want_messages);
        }
      }
    }
  }
}

TEST(Indent, LineLoopCutAtEveryByteGivesTheBytesOfThePhases) {
  // The text is kept short because it is indented anew for each of its bytes, so the work grows
  // with the square of its length.
  const std::string raw = awkward_lines(99, 25) + generated_program(5, 12);
  const std::string rewritten = rewrite_bytes(raw, {}).output;
  std::string want_messages;
  const std::string want =
      indent_pieces(raw, rewritten, {2, false}, false, rewritten.size() + 1, want_messages);
  // Starts at 1 because a cut of 0 means none is set, and stops before the end so that both pieces
  // hold at least one byte.
  for (std::size_t cut = 1; cut < rewritten.size(); ++cut) {
    SCOPED_TRACE(cut);
    std::string messages;
    // ASSERT ends the test at the first cut that differs, since one cause would often fail at many
    // cuts.
    ASSERT_EQ(indent_pieces(raw, rewritten, {2, false}, true, 0, messages, cut), want);
    ASSERT_EQ(messages, want_messages);
  }
}

}  // namespace
}  // namespace voke::test
