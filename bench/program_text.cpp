/*
 * Builds random text one line at a time and appends it to the caller's string. append_line sends
 * the generator to the line builder for its kind, and generate_text repeats that until it has
 * enough bytes. Random choices all draw from the generator's one rng through pick and chance, so
 * adding, dropping or reordering a draw changes the text that follows for the same seed. Block
 * depth and loop bits also carry over from line to line.
 */
#include "program_text.h"

#include <array>

namespace voke::bench {
namespace {

using Words = std::array<std::string_view, 16>;

// These are written as they stand, in mixed case. Words has a fixed length of 16, so a shorter
// list would still compile and leave empty words at its end for pick to draw.
constexpr Words kVariables = {"mMonth", "mYear", "nDebit", "nCredit", "cName", "lFound",
                              "Amount", "Qty",   "Memo",   "mTitle",  "i",     "x",
                              "nCount", "cKey",  "mTotal", "Accnum"};
constexpr Words kFunctions = {"Upper", "Trim",  "Substr", "Str", "Dtoc",  "Ctod", "Date",  "Month",
                              "Eof",   "Recno", "Val",    "Len", "Space", "Iif",  "Round", "Found"};
constexpr Words kProse = {"the",    "monthly",  "totals", "for",   "each",  "account",
                          "print",  "posting",  "line",   "open",  "files", "check",
                          "stored", "negative", "report", "header"};
constexpr Words kFiles = {"Ledger",   "Accounts", "Clients", "Names",   "Ledgdate", "Accnum",
                          "Stock",    "Orders",   "Parts",   "Vendors", "Temp",     "Report",
                          "Postings", "Months",   "Totals",  "Archive"};

// Gives 0 to n - 1 from one draw; n must not be zero.
std::size_t pick(TextGenerator& g, std::size_t n) { return static_cast<std::size_t>(g.rng() % n); }

bool chance(TextGenerator& g, int percent) { return static_cast<int>(g.rng() % 100) < percent; }

// Writes a word the way programmers do: mostly upper case, some lower case,
// some capitalised.
void styled(TextGenerator& g, std::string& out, std::string_view word) {
  // Styles 0 and 1 give upper case, 2 a capital and then lower case, 3 the word unchanged. In
  // style 2 ".NOT. " becomes ".not. ", because its first character is a dot.
  const std::size_t style = pick(g, 4);
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    const bool upper = style == 0 || style == 1 || (style == 2 && i == 0);
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && style != 3 && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    out += c;
  }
}

void command(TextGenerator& g, std::string& out, std::string_view word) { styled(g, out, word); }

void prose(TextGenerator& g, std::string& out, std::size_t words) {
  for (std::size_t i = 0; i < words; ++i) {
    if (i != 0) out += ' ';
    out += kProse[pick(g, kProse.size())];
  }
}

// No prose word holds a quote character, so the text closes exactly where the last one is written.
void quoted(TextGenerator& g, std::string& out) {
  const char q = chance(g, 75) ? '"' : '\'';
  out += q;
  prose(g, out, 1 + pick(g, 3));
  if (chance(g, 40)) out += ':';
  out += q;
}

void expression(TextGenerator& g, std::string& out, int depth);

void term(TextGenerator& g, std::string& out, int depth) {
  const std::size_t r = pick(g, 10);
  if (r < 4) {
    out += kVariables[pick(g, kVariables.size())];
  } else if (r < 6) {
    // A draw of 4 gives one digit, a draw of 5 a number from 0 to 999.
    out += std::to_string(pick(g, r == 4 ? 10 : 1000));
  } else if (r < 7 && depth > 0) {
    quoted(g, out);
  } else {
    // A call, its arguments nested calls in turn.
    styled(g, out, kFunctions[pick(g, kFunctions.size())]);
    out += '(';
    // From depth 2 on, three terms in ten are calls and half of those take no argument, so a chain
    // of calls goes on about 15 times in 100 per level. That, not a fixed limit, ends the
    // recursion.
    const std::size_t args = depth >= 2 ? pick(g, 2) : 1 + pick(g, 3);
    for (std::size_t i = 0; i < args; ++i) {
      if (i != 0) out += ',';
      expression(g, out, depth + 1);
    }
    out += ')';
  }
}

void expression(TextGenerator& g, std::string& out, int depth) {
  term(g, out, depth);
  if (depth < 2 && chance(g, 35)) {
    constexpr std::string_view kOperators[] = {" + ", " - ", "*", " / ", "+"};
    out += kOperators[pick(g, std::size(kOperators))];
    term(g, out, depth + 1);
  }
}

void condition(TextGenerator& g, std::string& out) {
  if (chance(g, 30)) {
    command(g, out, ".NOT. ");
    expression(g, out, 1);
  } else {
    expression(g, out, 1);
    constexpr std::string_view kRelations[] = {" = ", " > ", " < ", " <> ", " >= "};
    out += kRelations[pick(g, std::size(kRelations))];
    expression(g, out, 1);
  }
  if (chance(g, 20)) {
    command(g, out, " .AND. ");
    out += kVariables[pick(g, kVariables.size())];
  }
}

void indent(TextGenerator& g, std::string& out) {
  for (int i = 0; i < g.depth; ++i) out += '\t';
}

// One draw from 0 to 99 picks the statement, each branch taking the range above the last: below 5
// is blank, 5 to 17 a star comment in the first column, and so on. The line end is left to
// append_line, so that comment_line can still add to the line.
void program_line(TextGenerator& g, std::string& out) {
  const std::size_t r = pick(g, 100);
  if (r < 5) return;  // a blank line
  if (r < 18) {
    out += '*';
    out += ' ';
    prose(g, out, 3 + pick(g, 6));
    return;
  }
  indent(g, out);
  if (r < 26) {
    out += "&& ";
    prose(g, out, 2 + pick(g, 3));
    return;
  }
  if (r < 36) {
    command(g, out, "STORE");
    out += ' ';
    expression(g, out, 0);
    out += ' ';
    command(g, out, "TO");
    out += ' ';
    out += kVariables[pick(g, kVariables.size())];
  } else if (r < 48) {
    out += kVariables[pick(g, kVariables.size())];
    out += " = ";
    expression(g, out, 0);
  } else if (r < 56) {
    // Keeps depth between 0 and 3; at 3 a plain command stands in for a new block.
    if (g.depth < 3) {
      const bool loop = !chance(g, 60);
      command(g, out, loop ? "DO WHILE" : "IF");
      out += ' ';
      condition(g, out);
      // The bit is that of the level being opened, taken before depth grows. A DO WHILE at depth 1
      // sets bit 1 (value 2); an IF there clears it, as an earlier loop at that level may have
      // left it set.
      const std::uint64_t bit = std::uint64_t{1} << g.depth;
      g.loops = loop ? g.loops | bit : g.loops & ~bit;
      ++g.depth;
    } else {
      command(g, out, "SKIP");
    }
  } else if (r < 62) {
    if (g.depth > 0) {
      --g.depth;
      // The indent was written for the old depth, so the last character is a tab. Dropping it
      // lines the closing word up with its opener.
      out.resize(out.size() - 1);  // one tab less
      // Depth is already lowered, so it names the level being closed. Kinds other than blocks toss
      // a coin, and the word need not match the opener.
      const bool loop = g.kind == TextKind::blocks ? ((g.loops >> g.depth) & 1) != 0 : !chance(g, 50);
      command(g, out, loop ? "ENDDO" : "ENDIF");
    } else {
      command(g, out, "RETURN");
    }
  } else if (r < 70) {
    out += "? ";
    quoted(g, out);
    out += ", ";
    expression(g, out, 1);
  } else if (r < 76) {
    out += '@';
    out += ' ';
    out += std::to_string(pick(g, 24));
    out += ',';
    out += std::to_string(pick(g, 80));
    out += ' ';
    command(g, out, "SAY");
    out += ' ';
    quoted(g, out);
  } else if (r < 82) {
    command(g, out, "REPLACE");
    out += ' ';
    out += kVariables[pick(g, kVariables.size())];
    out += ' ';
    command(g, out, "WITH");
    out += ' ';
    expression(g, out, 1);
  } else if (r < 87) {
    command(g, out, "USE");
    out += ' ';
    out += kFiles[pick(g, kFiles.size())];
    if (chance(g, 50)) {
      out += ' ';
      command(g, out, "INDEX");
      out += ' ';
      out += kFiles[pick(g, kFiles.size())];
    }
  } else {
    constexpr std::string_view kShort[] = {"SKIP",     "GO TOP", "SET TALK OFF", "CLEAR", "READ",
                                           "SELECT 2", "ELSE",   "APPEND BLANK", "EJECT", "WAIT"};
    std::string_view word = kShort[pick(g, std::size(kShort))];
    // Blocks: an ELSE only where it belongs.
    const bool in_if = g.depth > 0 && ((g.loops >> (g.depth - 1)) & 1) == 0;
    // The innermost open block is level depth - 1. The word is swapped after it is drawn, so no
    // extra draw is used.
    if (g.kind == TextKind::blocks && word == "ELSE" && !in_if) word = "SKIP";
    command(g, out, word);
  }
  if (chance(g, 10)) {
    out += "  && ";
    prose(g, out, 1 + pick(g, 3));
  }
}

void comment_line(TextGenerator& g, std::string& out) {
  if (chance(g, 80)) {
    out += chance(g, 70) ? "* " : "&& ";
    prose(g, out, 4 + pick(g, 8));
  } else {
    program_line(g, out);
    out += " && ";
    prose(g, out, 3 + pick(g, 5));
  }
}

void long_words_line(TextGenerator& g, std::string& out) {
  const std::size_t words = 1 + pick(g, 4);
  for (std::size_t w = 0; w < words; ++w) {
    if (w != 0) out += ' ';
    // Mostly tens of characters; now and then thousands, longer than a
    // stride, a cache line and the classifier's usual word.
    const std::size_t length = chance(g, 2) ? 1000 + pick(g, 9000) : 20 + pick(g, 100);
    for (std::size_t i = 0; i < length; ++i) {
      const std::size_t r = pick(g, 40);
      // One character in 40 is an opening bracket; otherwise odd draws give lower case and even
      // ones upper case.
      out += r == 0 ? '(' : static_cast<char>((r & 1 ? 'a' : 'A') + pick(g, 26));
    }
  }
}

void soup_line(TextGenerator& g, std::string& out) {
  // No Ctrl-Z: it would end the input and leave nothing to measure.
  constexpr std::string_view kSpecial = std::string_view("\r\n\t *&\"'(.\0\xff", 12);
  const std::size_t n = 1 + pick(g, 60);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t r = pick(g, 3);
    if (r == 0) {
      out += kSpecial[pick(g, kSpecial.size())];
    } else if (r == 1) {
      const auto c = static_cast<char>(pick(g, 256));
      out += c == '\x1a' ? '\x1b' : c;
    } else {
      out += static_cast<char>((chance(g, 50) ? 'a' : 'A') + pick(g, 26));
    }
  }
}

}  // namespace

bool parse_text_kind(std::string_view name, TextKind& kind) {
  if (name == "program") {
    kind = TextKind::program;
  } else if (name == "comments") {
    kind = TextKind::comments;
  } else if (name == "long-words") {
    kind = TextKind::long_words;
  } else if (name == "soup") {
    kind = TextKind::soup;
  } else if (name == "blocks") {
    kind = TextKind::blocks;
  } else {
    // An unknown name leaves kind as it was.
    return false;
  }
  return true;
}

TextGenerator make_generator(TextKind kind, std::uint64_t seed) {
  TextGenerator g;
  g.kind = kind;
  g.rng.seed(seed);
  return g;
}

void append_line(TextGenerator& gen, std::string& out) {
  switch (gen.kind) {
    case TextKind::program:
    case TextKind::blocks:
      program_line(gen, out);
      break;
    case TextKind::comments:
      comment_line(gen, out);
      break;
    case TextKind::long_words:
      long_words_line(gen, out);
      break;
    case TextKind::soup:
      soup_line(gen, out);
      return;  // soup brings its own line ends, if any
  }
  out += "\r\n";
}

std::string generate_text(TextKind kind, std::uint64_t seed, std::size_t size) {
  TextGenerator gen = make_generator(kind, seed);
  std::string text;
  // The last line may run past size; the extra room usually holds it, and a longer one just makes
  // the string grow.
  text.reserve(size + 16384);
  while (text.size() < size) append_line(gen, text);
  // The cut can fall inside a line, even between CR and LF, and can leave blocks open.
  text.resize(size);
  return text;
}

}  // namespace voke::bench
