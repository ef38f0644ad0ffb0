// The safe reading, shape by shape: each rule with the text that must stay
// as written and the code around it that is still tidied.
#include "rewrite/safe_scanner.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core_support.h"
#include "rewrite/fast_scanner.h"
#include "rewrite/safe_words.h"
#include "safe_parallel_check.h"

namespace voke::test {
namespace {

// Lines joined by CR LF, each ended by one, and the closing Ctrl-Z.
std::string dos(std::initializer_list<std::string_view> lines) {
  std::string text;
  for (std::string_view line : lines) {
    text += line;
    text += "\r\n";
  }
  return text;
}

// The per-byte reading, which the line path is held to.
const SafeOptions kPerByte = [] {
  SafeOptions o;
  o.lines = false;
  return o;
}();

std::string safe(std::string_view raw, RunSettings settings = kLowerUpper,
                 const SafeOptions& options = {}, std::size_t block = 65536) {
  return safe_rewrite_bytes(raw, settings, options, block).output;
}

struct Shape {
  const char* what;
  std::initializer_list<std::string_view> in;
  std::initializer_list<std::string_view> want;
};

// clang-format off
const Shape kShapes[] = {
    {"code is tidied as by default", {"STORE DATE() TO d"}, {"store DATE() to d"}},
    {"a tab in code becomes a space", {"\tIF x=1"}, {" if x=1"}},
    // Strings.
    {"double-quoted", {"? \"Use THIS\tone\" + Upper(x)"}, {"? \"Use THIS\tone\" + UPPER(x)"}},
    {"single-quoted", {"IF VALTYPE(x) == 'L'"}, {"if VALTYPE(x) == 'L'"}},
    {"a string ends at its line end", {"x = 'abc", "USE y"}, {"x = 'abc", "use y"}},
    {"an unclosed double quote too", {"? \"one", "two\" + Str(n)"}, {"? \"one", "two\" + Str(n)"}},
    {"bracket after a command word", {"? [Hello World]", "@ 1,1 SAY [Name:] GET x"},
     {"? [Hello World]", "@ 1,1 say [Name:] get x"}},
    {"bracket after an operator", {"x = [Quote's here]", "y = Trim([A B])"},
     {"x = [Quote's here]", "y = TRIM([A B])"}},
    {"bracket after TO and WITH", {"REPLACE a WITH [Abc]", "STORE [X Y] TO z"},
     {"replace a with [Abc]", "store [X Y] to z"}},
    {"bracket after a name is a subscript", {"x = aList[NIDX] + b [ Do ]"},
     {"x = aList[NIDX] + b [ do ]"}},
    {"bracket after ) or ]", {"x = f(1)[ DO ] + a[1][ DO ]"}, {"x = F(1)[ do ] + a[1][ do ]"}},
    {"bracket at the statement start", {"[Text] "}, {"[Text] "}},
    // Comments.
    {"star first in a statement", {"* don't Use this", "USE x"}, {"* don't Use this", "use x"}},
    {"star after code multiplies", {"x = a*b DO c"}, {"x = a*b do c"}},
    {"NOTE with an apostrophe", {"NOTE don't forget", "IF VALTYPE(x) == 'L'"},
     {"NOTE don't forget", "if VALTYPE(x) == 'L'"}},
    {"NOTE in lower case", {"note it's Here"}, {"note it's Here"}},
    {"&& with an apostrophe", {"USE x && don't Use", "? 'L'"}, {"use x && don't Use", "? 'L'"}},
    {"a single & is a macro", {"DO &prog WITH a", "? &a + &b"}, {"do &prog with a", "? &a + &b"}},
    {"// with an apostrophe", {"? x // Use this to Display the list's", "? 'L'"},
     {"? x // Use this to Display the list's", "? 'L'"}},
    {"/* */ over lines", {"USE a /* it's", "USE THIS", "*/ USE b"},
     {"use a /* it's", "USE THIS", "*/ use b"}},
    {"/* */ inside a line", {"x = 1 /* Do It */ + 2"}, {"x = 1 /* Do It */ + 2"}},
    {"a slash divides", {"x = a/b DO"}, {"x = a/b do"}},
    {"tabs in comments stay", {"*\tRead\tme", "x = 1\t&& a\tb"}, {"*\tRead\tme", "x = 1 && a\tb"}},
    {"a star on a continued line multiplies", {"x = a ;", "  * b DO"}, {"x = a ;", "  * b do"}},
    {"&& after a ';' still continues", {"x = a ; && Note", "  * b DO"},
     {"x = a ; && Note", "  * b do"}},
    {"';' inside a line starts a statement", {"x = 1 ; * A Comment"}, {"x = 1 ; * A Comment"}},
    // TEXT blocks.
    {"TEXT to ENDTEXT", {"TEXT", "Print THIS\tas is, don't", "ENDTEXT", "USE x"},
     {"text", "Print THIS\tas is, don't", "endtext", "use x"}},
    {"text in lower case, ENDT abbreviated", {"  text", "  USE x", "  endt", "USE x"},
     {"  text", "  USE x", "  endt", "use x"}},
    {"ENDTE, ENDTEX; ENDTEXTS is no end", {"Text", "EndTextS", "ENDTE", "Text", "endtex", "USE"},
     {"text", "EndTextS", "endte", "text", "endtex", "use"}},
    {"END is no end of TEXT", {"TEXT", "END", "ENDTEXT"}, {"text", "END", "endtext"}},
    {"TEXT TO FILE names its file", {"TEXT TO FILE Out.TXT", "X", "ENDTEXT"},
     {"text to file Out.TXT", "X", "endtext"}},
    {"TEXT as a name is code", {"TEXT = 5", "USE x"}, {"text = 5", "use x"}},
    {"TEXT before a NUL still opens", {std::string_view("TEXT \0", 6), "USE x", "ENDTEXT"},
     {std::string_view("text \0", 6), "USE x", "endtext"}},
    {"a tab before ENDTEXT", {"TEXT", "\tENDTEXT", "USE"}, {"text", " endtext", "use"}},
    // Preprocessor lines.
    {"#if defined", {"#if defined(X)", "USE y", "#endif"}, {"#if defined(X)", "use y", "#endif"}},
    {"#define keeps its line", {"  #define PI 3.14", "? PI"}, {"  #define PI 3.14", "? PI"}},
    {"#command with continuation lines",
     {"#command SAY <x> => QOut(<x>) ;", "\t; DevPos( Row(), 0 ) ;", "   ; QQOut( \"Do\" )", "USE x"},
     {"#command SAY <x> => QOut(<x>) ;", "\t; DevPos( Row(), 0 ) ;", "   ; QQOut( \"Do\" )", "use x"}},
    {"a comment after the continuation", {"#xtranslate A => B ; // Note", "  ; C(D)", "USE"},
     {"#xtranslate A => B ; // Note", "  ; C(D)", "use"}},
    {"# inside a line is not-equal", {"IF a # b"}, {"if a # b"}},
    // C code between #pragma BEGINDUMP and #pragma ENDDUMP.
    {"a dump block keeps every byte",
     {"#pragma BEGINDUMP", "#include <stdio.h>", "static int Use( void ) { return puts( \"It's\" );\t}",
      "#pragma ENDDUMP", "USE x"},
     {"#pragma BEGINDUMP", "#include <stdio.h>", "static int Use( void ) { return puts( \"It's\" );\t}",
      "#pragma ENDDUMP", "use x"}},
    {"BEGINDUMP and ENDDUMP in any case, blanks around",
     {"  #  pragma begindump", "IF (x) DO;", "\t# Pragma\tEndDump  ", "IF x"},
     {"  #  pragma begindump", "IF (x) DO;", "\t# Pragma\tEndDump  ", "if x"}},
    {"a dump block left open keeps the rest", {"#pragma BEGINDUMP", "USE x", "#pragma ENDDUMPS", "DO"},
     {"#pragma BEGINDUMP", "USE x", "#pragma ENDDUMPS", "DO"}},
    {"other pragmas are preprocessor lines", {"#pragma -w3", "USE x"}, {"#pragma -w3", "use x"}},
    {"#include in a dump block is C: no header is missing",
     {"#pragma BEGINDUMP", "#include \"none.h\"", "#pragma ENDDUMP", "USE x"},
     {"#pragma BEGINDUMP", "#include \"none.h\"", "#pragma ENDDUMP", "use x"}},
    // #define names.
    {"a #define name keeps its case", {"#define NO 0", "IF x = NO .AND. no"},
     {"#define NO 0", "if x = NO .and. no"}},
    {"no word is made a #define name", {"#define IOTCP_EOF 1", "x = IOTCP_Eof(h)"},
     {"#define IOTCP_EOF 1", "x = IOTCP_Eof(h)"}},
    {"names of #ifdef, #undef and #if", {"#ifdef Done", "#undef Use", "#if Xx > 1", "Done Use xX DO"},
     {"#ifdef Done", "#undef Use", "#if Xx > 1", "Done Use xX do"}},
    {"a name before its #define is tidied", {"DO", "#define DO", "DO"}, {"do", "#define DO", "DO"}},
    {"a function-like #define", {"#define MAX(a,b) a", "x = Max(1) + MAX(2)"},
     {"#define MAX(a,b) a", "x = Max(1) + MAX(2)"}},
    // File names and shell commands.
    {"USE and its INDEX", {"USE LISTOCK INDEX Names, Other ALIAS C"},
     {"use LISTOCK index Names, Other alias c"}},
    {"SAVE TO, RESTORE FROM", {"SAVE TO PATH.MEM", "RESTORE FROM PATH ADDITIVE"},
     {"save to PATH.MEM", "restore from PATH additive"}},
    {"COPY FILE a TO b", {"COPY FILE OTHERS.DBF TO Copy.Dbf"}, {"copy file OTHERS.DBF to Copy.Dbf"}},
    {"SET ... TO", {"SET INDEX TO A, B ,C", "SET PROCEDURE TO Procs", "SET ALTERNATE TO Log"},
     {"set index to A, B ,C", "set procedure to Procs", "set alternate to Log"}},
    {"SET ... TO keeps nothing else", {"SET COLOR TO Blank", "SET ALTERNATE TALK"},
     {"set color to blank", "set alternate talk"}},
    {"INDEX ON ... TO, APPEND FROM", {"INDEX ON Name TO Names", "APPEND FROM Old SDF"},
     {"index ON Name to Names", "append from Old sdf"}},
    {"DO a program, not DO WHILE", {"DO Menu WITH x", "DO WHILE .T.", "DO CASE"},
     {"do Menu with x", "do while .t.", "do case"}},
    {"REPORT FORM, LIST TO FILE", {"REPORT FORM Sales TO FILE Out", "LIST TO FILE All"},
     {"report form Sales to file Out", "list to file All"}},
    {"abbreviated commands", {"APPE FROM Old", "REST FROM Mem", "SET PROC TO P"},
     {"appe from Old", "rest from Mem", "set proc to P"}},
    {"RUN keeps its line", {"RUN DEL A:\\BASES.RA0 \t/Q", "USE"}, {"run DEL A:\\BASES.RA0 \t/Q", "use"}},
    {"! keeps its line", {"! Copy A B", "  !DIR", "x = !EOF()"}, {"! Copy A B", "  !DIR", "x = !EOF()"}},
};
// clang-format on

TEST(SafeScanner, Shapes) {
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.what);
    const std::string want = dos(shape.want) + "\x1A";
    EXPECT_EQ(safe(dos(shape.in)), want);
    // Blocks of one byte split every CR LF and every held character.
    EXPECT_EQ(safe(dos(shape.in), kLowerUpper, {}, 1), want);
    EXPECT_EQ(safe(dos(shape.in), kLowerUpper, kPerByte), want);
    // On threads, in chunks that cut it at every line end.
    const check::SafeRun one = check::safe_run(dos(shape.in), kLowerUpper, {}, {}, nullptr, 1);
    for (const std::size_t chunk : {1, 2, 3, 5, 8, 13, 21}) {
      for (const unsigned workers : {1u, 2u, 5u}) {
        ParallelLayout layout;
        layout.workers = workers;
        layout.chunk_size = chunk;
        EXPECT_EQ(check::safe_runs_differ(
                      check::safe_run(dos(shape.in), kLowerUpper, {}, {}, &layout, 3), one),
                  "")
            << "chunk size " << chunk << ", workers " << workers;
      }
    }
  }
}

// Holds the reading of `in` to the per-byte reading: output, console and
// counts, with and without only_case, in both case settings, for each block
// size and each version's masks.
void expect_as_per_byte(std::string_view in, std::initializer_list<std::size_t> blocks) {
  for (const bool only_case : {false, true}) {
    SafeOptions fast;
    fast.only_case = only_case;
    SafeOptions reference = kPerByte;
    reference.only_case = only_case;
    for (RunSettings settings : {kLowerUpper, kUpperLower}) {
      const RewriteResult want = safe_rewrite_bytes(in, settings, reference);
      for (std::size_t block : blocks) {
        for (const ScanImplementation* scanner : scan_implementations()) {
          SCOPED_TRACE(scan_implementation_name(*scanner));
          const RewriteResult got = safe_rewrite_bytes(in, settings, fast, block, scanner);
          ASSERT_EQ(got.output, want.output) << "block " << block << " only case " << only_case;
          ASSERT_EQ(got.console, want.console) << "block " << block;
          ASSERT_EQ(got.counters.lines, want.counters.lines);
          ASSERT_EQ(got.counters.comment_lines, want.counters.comment_lines);
          ASSERT_EQ(got.counters.words_analysed, want.counters.words_analysed);
          ASSERT_EQ(got.counters.commands_converted, want.counters.commands_converted);
        }
      }
    }
  }
}

// The lines the line path takes whole, and those next to what it refuses,
// against the per-byte reading: output, console, counts, whatever the split.
TEST(SafeScanner, LinePathReadsAsThePerByteReading) {
  const std::string long_line = "x = " + std::string(3000, 'a') + " DO";
  const std::initializer_list<std::string_view> texts[] = {
      {"STORE DATE() TO d", "\tIF x=1 .AND. Upper(y)", "  ", "\t \t", "", "ENDIF"},
      {"USE Parts", "USE Parts INDEX a, b, c ALIAS x", "DO Menu WITH 'x'", "DO WHILE .T."},
      // A name the rules keep that would else change as a function name.
      {"USE Lower(b)", "DO Menu(x)", "SET PROCEDURE TO Upper(p)", "USE a Upper(b)"},
      {"CREATE Name", "CREATE LABEL Lab", "COPY FILE a TO b", "SET INDEX TO A, B ,C"},
      {"LIST TO FILE Out", "? a TO file b", "? TO", "FILE x", "to FILE y Use"},
      {"* Note's", "  * x", "x = a*b DO", "&& It's", "a&&b", "a & b", "&a", "a&", "a&/b"},
      {"// Don't", "a//b Use", "/ Use", "a/b/c Do", "x / 2", "a/", "/"},
      {"? 'unclosed Do", "? \"a\tb\" + 'c' Do", "? \"\" ''", "x = \"'\" + Upper('\"')"},
      {"NOTE it", "note", "RUN x", "TEXT", "Do", "ENDTEXT", "notes Use", "RUNS x", "TEXTS"},
      {"x = 1 ; Use", "USE ;", "  a", "[a] Do", "a[1] Do", "#define X", "X Use", "!dir"},
      {"x = 1 /* a", "b */ Use", "x = 1 /* c */ Use", "  # a"},
      {"a\rb Use", "Use\x1A after"},
      {"#pragma BEGINDUMP", "int Use;", "#pragma ENDDUMP", "Use x", "#pragma ENDDUMP", "Use"},
      // Short words ended by each byte that can end one, FILE and its
      // look-alikes, words with several '('.
      {"Do//x Use", "Do&&x", "Do\"a\" Use", "Do'a' Use", "x=Do*Use", "Do\tUse", "Do/Use Do/",
       "? a TO FILES x Use", "? a TO FILE(x) Use", "? a TO FILE&&x", "? a TO FILE//x", "TO FIL",
       "x = Upper(a(b)) Do", "Upper(Lower( Do", "(Use)", "Do( Use(", ".T..AND.Do"},
      // Quotes of one kind inside strings of the other, unclosed on one line
      // and closed on the next.
      // Each alone in its windows, as each makes the parity wrong its own way.
      {"? \"a\" + 'b' Do", "? \"\"\"\" Do", "Do 'a''b' Use", "? \"a'b\" Do 'c'"},
      {"? 'a\"b' Do \"c\""},
      {"? \"'Do'\" Do"},
      {"? '\"Do\"' Do"},
      {"? 'x Do", "? 'y' Do"},
      {"? \"x Do", "? \"y\" Do"},
      {"? 'a\" Do", "? \"b' Do"},
      // Comments and strings on one line; several comment marks on one.
      {"x = 1 && Don't Do", "Do"},
      {"? 'a && b' Do", "Do"},
      {"* it's Do", "Do"},
      {"Do && a && b", "Do // c && d", "Do &&", "x = a*b Do"},
      {"? 'a' && b Do", "? \"x\" + 'y' // z Do", "Do"},
      {"x = 1 && 'Do' Do", "x = 2 // \"Do\" Do"},
  };
  std::vector<std::string> inputs;
  for (const auto& lines : texts) {
    inputs.push_back(dos(lines));
    std::string lf;
    for (std::string_view line : lines) (lf += line) += '\n';
    inputs.push_back(lf);
  }
  inputs.push_back(dos({long_line, "USE x", long_line}));
  inputs.push_back("USE x\r\nDO y");  // no line end at the end
  // Lines of every length up to past a window, each after a window's worth
  // of others, so that some end on the window's last bytes and some past it.
  std::string lengths;
  for (std::size_t n = 0; n < 140; ++n) {
    lengths += "x = Upper(a) TO y\r\n";
    lengths += "? 'It''s' && Don't\t" + std::string(n, n % 3 == 0 ? 'a' : '\t') + "\r\n";
    lengths += "Use " + std::string(n % 70, 'B') + "(c) DO\n";
  }
  inputs.push_back(lengths);
  // Lines that run on past a window's last blank in a string or comment
  // that holds a comment mark or a quote, or that a line ends; strings and
  // comments before a line's first word, so that the word, a command word or
  // NOTE, comes only in a later window; TO in one window and FILE in the
  // next; and a byte the per-byte reading must have late in a line.
  std::string carried;
  for (std::size_t n = 0; n < 140; n += 3) {
    const std::string pad(n, ' ');
    const std::string fill(n, n % 2 == 0 ? 'a' : '\t');
    carried += "? 'a && b " + pad + "c' Do\r\n";
    carried += "? \"x " + pad + "// y \" + 'z' Do\r\n";
    carried += "x = 1 && it's " + pad + "\"Do\" Use\n";
    carried += "? 'a " + pad + "\r\nDo 'b\r\n";
    carried += "'" + fill + "' Use a TO b\r\n";
    carried += "\"" + fill + "\" " + pad + "NOTE it's Do\r\n";
    carried += pad + "&& " + fill + " Use\r\n";
    carried += "? a" + pad + " TO " + pad + "FILE b Use\r\n";
    carried += "? 'a' TO" + pad + " \t" + pad + "File 'b' Use\r\n";
    carried += "x = Upper(a) " + pad + "+ b[1] Do\r\n";
    carried += "x = Upper(a) " + pad + "+ b /* c */ Do\r\n";
    // Lines the statement rules decide, over two windows or more.
    carried += "USE a " + pad + "INDEX b, c ALIAS Upper\r\n";
    carried += "USE a " + pad + "INDEX b[1] Do\r\n";
    carried += "DO Menu WITH 'a' " + pad + "; Do\r\n";
    carried += "SET INDEX TO " + pad + "a /* b */ Use\r\n";
    carried += "COPY TO 'a' " + pad + "Use FOR x\r\n";
    carried += "COPY TO " + pad + "'a' Use FOR x\r\n";
    carried += "COPY TO" + pad + " a Use\r\n";
    carried += "USE " + fill + " 'x'" + pad + " INDEX b && it's\r\n";
  }
  inputs.push_back(carried);
  // Runs of lines the line path refuses, after which it tries ever fewer,
  // between runs of lines it takes.
  std::string runs;
  for (std::size_t k = 0; k < 12; ++k) {
    for (std::size_t j = 0; j < 3 * k; ++j) runs += "x = a[1] TO b ; DO\r\n";
    for (std::size_t j = 0; j < 40; ++j) runs += "\tx = Upper(b) TO c && Do\r\n";
  }
  inputs.push_back(runs);
  // The same lines many times, so that the windows have them whole.
  for (std::size_t k = 0; k < std::size(texts); ++k) {
    std::string many;
    while (many.size() < 1000) many += inputs[2 * k];
    inputs.push_back(many);
  }
  for (const std::string& in : inputs) {
    SCOPED_TRACE(in.substr(0, 200));
    expect_as_per_byte(in, {1, 2, 7, 64, 129, 200, 333, 65536});
  }
}

// The windows hold a line that has not ended past what the output sink
// holds, and move it to a spare buffer when the sink is nearly full: sinks of
// every size around that buffer's, over lines of every length.
TEST(SafeScanner, WindowsIntoSinksOfAnySize) {
  std::string text;
  for (std::size_t n = 0; n < 1100; n += 7) {
    text += "x = Upper(a) TO y && It's\r\n";
    text += "? 'a b' + " + std::string(n, ' ') + "Lower(b) Do\r\n";
    text += "USE " + std::string(n % 60, 'B') + " INDEX c\n";
  }
  const RewriteResult want = safe_rewrite_bytes(text, kLowerUpper, kPerByte);
  for (const std::size_t capacity : {1, 100, 200, 1000, 1300, 2000, 4096}) {
    for (const ScanImplementation* scanner : scan_implementations()) {
      SCOPED_TRACE(scan_implementation_name(*scanner));
      std::string output;
      std::vector<unsigned char> out_buffer(capacity);
      ByteSink out{out_buffer.data(), 0, out_buffer.size(), flush_to_string, &output};
      std::string console;
      unsigned char console_buffer[8192];
      ByteSink console_sink{console_buffer, 0, sizeof console_buffer, flush_to_string, &console};
      LineCounter counter(console_sink);
      Rewrite rw;
      rw.settings = kLowerUpper;
      rw.output = &out;
      rw.counter = &counter;
      rw.scanner = scanner;
      MemoryInput input{text, 65536};
      std::vector<unsigned char> block(65536);
      DefineNames names;
      safe_scan_source(rw, SafeOptions{}, names, read_memory, &input, block.data(), block.size());
      sink_drain(out);
      ASSERT_EQ(output, want.output) << "sink of " << capacity;
      EXPECT_EQ(rw.counters.words_analysed, want.counters.words_analysed);
      EXPECT_EQ(rw.counters.commands_converted, want.counters.commands_converted);
    }
  }
}

// Every word that steers the statement rules, and NOTE, TEXT and RUN, first
// on a line in full, abbreviated and one letter short of that, in any case,
// among lines the windows take whole: the windows leave each line that
// needs it to the scanner, and read the rest as the per-byte reading does.
// The statement rules' command test that reads a word eight bytes at once
// gives what the one that reads it letter by letter gives: every command
// word, each of its beginnings, in three cases, with a letter changed, a
// letter added, and bytes one bit away from a letter, in front of
// anything.
TEST(SafeScanner, CommandWordsReadEightBytesAtOnce) {
  using safe_words::command_at;
  using safe_words::command_of;
  std::vector<std::string> words = {"", "A", "@O", "D@", "[O", "DO{", "D\x8F", "\xC4O"};
  for (const safe_words::CmdWord& w : safe_words::kCmdWords) {
    const std::string full(w.full);
    for (std::size_t n = 1; n <= full.size() + 1; ++n) {
      std::string word = full.substr(0, n);
      if (n > full.size()) word += 'S';
      words.push_back(word);
      std::string lower = word;
      for (char& c : lower) c = static_cast<char>(c | 0x20);
      words.push_back(lower);
      std::string mixed = word;
      mixed[0] = static_cast<char>(mixed[0] | 0x20);
      words.push_back(mixed);
      for (std::size_t k = 0; k < word.size(); ++k) {
        for (const int flip : {0x01, 0x40, 0x80}) {
          std::string near = word;
          near[k] = static_cast<char>(near[k] ^ flip);
          words.push_back(near);
        }
      }
    }
  }
  for (const std::string& word : words) {
    for (const char after : {'\0', ' ', 'E', 'e', '\xFF'}) {
      std::string bytes = word + std::string(16, after);
      SCOPED_TRACE(word);
      EXPECT_EQ(command_at(reinterpret_cast<const unsigned char*>(bytes.data()), word.size()),
                command_of(word));
    }
  }
}

TEST(SafeScanner, EveryFirstWordThatSteersTheRulesInWindows) {
  std::vector<std::string> firsts = {"NOTE", "note", "TEXT", "Text", "RUN", "run", "NOT", "TEX",
                                     "RU", "NOTES", "TEXTS", "RUNS"};
  for (const safe_words::CmdWord& w : safe_words::kCmdWords) {
    const std::string full(w.full);
    EXPECT_TRUE(safe_words::may_steer(safe_words::symbol_code(full))) << full;
    std::string lower = full;
    for (char& c : lower) c = static_cast<char>(c | 0x20);
    firsts.push_back(full);
    firsts.push_back(lower);
    if (full.size() > 4) {
      firsts.push_back(full.substr(0, 4));
      firsts.push_back(lower.substr(0, 5));
    }
    firsts.push_back(full.substr(0, full.size() - 1));
    firsts.push_back(full + "X");
  }
  std::string text;
  for (const std::string& first : firsts) {
    text += "x = Upper(a) TO y\r\n";
    text += first + " Name, Other TO File b WITH 'c' Index d\r\n";
    text += "\t" + first + " \"s\" Use ALIAS q\n";
    text += "? a TO FILE Out Do\r\n";
  }
  for (RunSettings settings : {kLowerUpper, kUpperLower}) {
    const RewriteResult want = safe_rewrite_bytes(text, settings, kPerByte);
    for (const ScanImplementation* scanner : scan_implementations()) {
      SCOPED_TRACE(scan_implementation_name(*scanner));
      const RewriteResult got = safe_rewrite_bytes(text, settings, {}, 65536, scanner);
      ASSERT_EQ(got.output, want.output);
      ASSERT_EQ(got.counters.words_analysed, want.counters.words_analysed);
      ASSERT_EQ(got.counters.commands_converted, want.counters.commands_converted);
      ASSERT_EQ(got.counters.comment_lines, want.counters.comment_lines);
    }
  }
}

// Lines longer than a window, built from pieces that end or open strings,
// comments and words where the windows are cut (after their last blank),
// against the per-byte reading: blanks far apart, strings and comments that
// run over a cut, TO FILE and steering words after one, and a byte the
// per-byte reading must have late in the line.
TEST(SafeScanner, LongLinesWindowByWindowAsThePerByteReading) {
  const std::string_view pieces[] = {
      "x", "Upper(a)", " ", "\t", "  ", "'It''s", "'", "\"", "\"a b\"", "&&", "& ", "//",
      "/ ", "*", "Do", "TO", "FILE", "To File", "Use", "NOTE", "Text", "Run", "(", ")", ".AND.",
      "STR(x,2)", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
      "Replace", "#", "!", "[", ";", "/* c */", "\r"};
  std::uint64_t seed = 12345;
  const auto next = [&seed](std::uint64_t n) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    return (seed >> 33) % n;
  };
  std::string text;
  // First (the random lines below may leave a block comment open): what
  // decides a line after a first window of blanks, and TO FILE where the cut
  // falls anywhere around it.
  for (std::string_view rest : {"* Note's Use", "#x Use", "! dir Use", "NOTE it's Use",
                                "Text", "RUN x Use", "USE a TO b", "&& Don't Use", "x = Upper(a)"}) {
    for (std::size_t n : {63, 64, 65, 70, 130}) {
      text += std::string(n, ' ') + std::string(rest) + "\r\nENDTEXT\r\n";
    }
  }
  for (std::size_t n = 0; n < 70; ++n) {
    text += "x = Upper(a) +" + std::string(n, ' ') + "b + Lower(c) TO FILE Upper(d) Use\r\n";
    text += "x = Upper(a) +" + std::string(n, 'b') + " TO \t FILE 'e' Upper(d) Use\n";
    text += "? a +" + std::string(n, 'c') + " + Str(x) + TO + FILE + Upper(d) Use\r\n";
  }
  for (int line = 0; line < 600; ++line) {
    std::string l = line % 3 == 0 ? "" : line % 3 == 1 ? "\t" : std::string(70, ' ');
    if (next(4) != 0) l += "x = ";
    const std::size_t want = 60 + next(200);
    // The last pieces (bytes the windows refuse) come rarely.
    const std::size_t kinds = next(6) == 0 ? std::size(pieces) : std::size(pieces) - 6;
    while (l.size() < want) l += pieces[next(kinds)];
    text += l;
    text += next(3) == 0 ? "\n" : "\r\n";
    text += "ENDTEXT\r\n";  // in case the line began a TEXT block
  }
  expect_as_per_byte(text, {65536, 333, 129});
}

TEST(SafeScanner, TextModeAsTheDefault) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", "\x1A"},
      {"\x1A", "\x1A"},
      {"USE", "use\x1A"},
      {"USE\nUSE\r\n", "use\r\nuse\r\n\x1A"},
      {"USE\x1A" "after", "use\x1A"},
      {"IF x\rENDIF\r\n", "if x\rENDIF\r\n\x1A"},
      {"? 'a\rb' DO \r", "? 'a\rb' do \r\x1A"},
      {std::string_view("a\0b DO\r\n", 8), std::string_view("a\0b do\r\n\x1A", 9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(safe(c.in), c.want);
  }
}

TEST(SafeScanner, CodeWithoutSafeTextEqualsTheDefault) {
  const std::string text = dos({"STORE DATE() TO d", "do while .not. eof()", "  ? Trim(a), b",
                                "x = a+upper(b)", "SET TALK OFF", "(.not.eof())", "RETURN"});
  for (RunSettings settings : {kLowerUpper, kUpperLower}) {
    const RewriteResult def = rewrite(text, settings);
    const RewriteResult got = safe_rewrite_bytes(text, settings);
    EXPECT_EQ(got.output, def.output);
    EXPECT_EQ(got.console, def.console);
    EXPECT_EQ(got.counters.lines, def.counters.lines);
    EXPECT_EQ(got.counters.words_analysed, def.counters.words_analysed);
    EXPECT_EQ(got.counters.commands_converted, def.counters.commands_converted);
  }
}

TEST(SafeScanner, Counts) {
  const RewriteResult r =
      safe_rewrite_bytes(dos({"* one", "x = 1 && two", "/* three", "four */ USE", "TEXT",
                              "* not a comment", "ENDTEXT", "? 'five' // six"}),
                         kLowerUpper);
  EXPECT_EQ(r.counters.lines, 8u);
  EXPECT_EQ(r.counters.comment_lines, 5u);
  EXPECT_EQ(r.console, std::string(kHeading) + "1\b2\b3\b4\b5\b6\b7\b8\b");
}

TEST(SafeScanner, OnlyCaseKeepsLineEndsTabsAndTheCtrlZ) {
  SafeOptions options;
  options.only_case = true;
  const std::string in = "\tUSE x\nSTORE 1 TO y\r\n? \"a\tb\"\rDO\x1A" "after\r\nUSE";
  EXPECT_EQ(safe(in, kLowerUpper, options), "\tuse x\nstore 1 to y\r\n? \"a\tb\"\rDO\x1A" "after\r\nUSE");
  EXPECT_EQ(safe(in, kLowerUpper, options, 1), safe(in, kLowerUpper, options));
  EXPECT_EQ(safe("USE", kLowerUpper, options), "use");
  EXPECT_EQ(safe("USE \r", kLowerUpper, options), "use \r");
}

TEST(SafeScanner, LongWordsStreamAsWritten) {
  const std::string word(kMaxSafeWord + 10, 'x');
  const std::string in = "USE " + word + " DO\r\n";
  EXPECT_EQ(safe(in), "use " + word + " do\r\n\x1A");
  SafeOptions bytewise;
  bytewise.runs = false;
  const std::string mixed = "? " + word + "(a)[ DO ]!x;y DO\r\n";
  EXPECT_EQ(safe(mixed), safe(mixed, kLowerUpper, bytewise));
  EXPECT_EQ(safe(mixed, kLowerUpper, {}, 7), safe(mixed, kLowerUpper, bytewise));
  const std::string short_word = "Store" + std::string(kMaxSafeWord - 5, 'y');
  EXPECT_EQ(safe(short_word), "store" + std::string(kMaxSafeWord - 5, 'y') + "\x1A");
}

// Headers served from memory, by name.
struct FakeHeaders {
  std::map<std::string, std::vector<std::string>> names;
  std::vector<std::string> asked;
};

bool fake_include(void* context, std::string_view header, DefineNames& names) {
  auto& f = *static_cast<FakeHeaders*>(context);
  f.asked.emplace_back(header);
  const auto found = f.names.find(std::string(header));
  if (found == f.names.end()) return false;
  for (const std::string& n : found->second) add_define_name(names, n);
  return true;
}

TEST(SafeScanner, IncludedNames) {
  FakeHeaders headers;
  headers.names["inkey.ch"] = {"K_ESC", "Store"};
  SafeOptions options;
  options.include = fake_include;
  options.include_context = &headers;
  EXPECT_EQ(safe(dos({"Store = 1", "#include \"inkey.ch\"", "Store = k_esc(1)", "STORE 1 TO x"}),
                 kLowerUpper, options),
            dos({"store = 1", "#include \"inkey.ch\"", "Store = k_esc(1)", "store 1 to x"}) +
                "\x1A");
  EXPECT_EQ(headers.asked, std::vector<std::string>{"inkey.ch"});
  headers.asked.clear();
  safe(dos({"#include <a.ch>", "# include 'b.ch'", "#INCLUDE \"c d.ch\""}), kLowerUpper, options);
  EXPECT_EQ(headers.asked, (std::vector<std::string>{"a.ch", "b.ch", "c d.ch"}));
}

TEST(SafeScanner, MissingHeaderKeepsWordsThatCouldBeItsNames) {
  FakeHeaders headers;
  SafeOptions options;
  options.include = fake_include;
  options.include_context = &headers;
  // Before the #include every word is tidied; after it, a word with no
  // lower-case letter or with an underscore is kept, but not the dotted
  // operators.
  EXPECT_EQ(safe(dos({"USE a", "#include \"gone.ch\"", "USE a", "use a", "IF k_Esc .AND. x .T.",
                      "Store Date() TO d"}),
                 kLowerUpper, options),
            dos({"use a", "#include \"gone.ch\"", "USE a", "use a", "IF k_Esc .and. x .t.",
                 "store DATE() TO d"}) +
                "\x1A");
}

TEST(SafeScanner, TooManyNamesKeepEveryWord) {
  std::string in = "#define " + std::string(kMaxDefineName + 1, 'A') + "\r\nUSE x\r\n";
  EXPECT_EQ(safe(in), in + "\x1A");
}

// The bound on a file's names is on the memory they take, not their bytes
// alone: a flood of a million short names (held whole, they took 150 MB, and
// a copy of them for every chunk read ahead on threads) stops being held,
// and once every word is kept none is held at all. A program's few thousand
// names are all held.
TEST(SafeScanner, ManyShortNamesStayWithinTheBound) {
  struct Case {
    int count;
    bool keep_all;
  };
  for (const Case c : {Case{10000, false}, Case{1000000, true}}) {
    SCOPED_TRACE(c.count);
    DefineNames names;
    for (int i = 0; i < c.count; ++i) add_define_name(names, "N" + std::to_string(i));
    EXPECT_EQ(names.keep_all, c.keep_all);
    EXPECT_EQ(names.names.size(), c.keep_all ? 0u : static_cast<std::size_t>(c.count));
    EXPECT_LE(names.bytes, kMaxDefineBytes);
  }
}

}  // namespace
}  // namespace voke::test
