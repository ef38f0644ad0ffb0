// The safe reading, one character at a time over the raw bytes. Text mode is
// read as by the default reading (CR LF is one line end, a lone CR is an
// ordinary character, the first Ctrl-Z ends the text), and a word is what
// the default reading calls a word, so that code comes out exactly as the
// default reading gives it. What the default reading cannot see is kept:
// - strings "...", '...' and [...] where a bracket opens a value, each
//   ending at its line end at the latest;
// - comments: '*' and NOTE first in a statement, && anywhere, // to the line
//   end, /* ... */ over lines;
// - the lines between TEXT and ENDTEXT;
// - preprocessor lines and the lines that continue them;
// - words that spell a #define name, or would be turned into one;
// - file names after the commands that name files, and the rest of a RUN
//   or ! line.
// Memory stays bounded: a word longer than kMaxSafeWord is written as it
// stands, and the only state that grows is the set of #define names, which
// has a bound of its own.
#include "rewrite/safe_scanner.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#include "rewrite/ascii.h"
#include "rewrite/keyword_set.h"
#include "rewrite/rewrite.h"
#include "rewrite/safe_words.h"
#include "rewrite/scan_common.h"
#include "voke/line_counter.h"
#include "voke/rewrite.h"

namespace voke {

// What a name costs held in the set beyond its own bytes (its node, string
// and bucket): the bound is on memory, and a flood of short names costs
// far more than their bytes.
constexpr std::size_t kDefineNameOverhead = 64;

void add_define_name(DefineNames& names, std::string_view name) {
  if (name.empty() || names.keep_all) return;
  const std::size_t cost = name.size() + kDefineNameOverhead;
  if (name.size() > kMaxDefineName || names.bytes + cost > kMaxDefineBytes) {
    names.keep_all = true;
    // Every code word is kept as written from here on: no name is asked for.
    std::unordered_set<std::string>().swap(names.names);
    return;
  }
  if (names.names.emplace(name).second) names.bytes += cost;
}

namespace {

using safe_words::Cmd;
using safe_words::command_of;
using safe_words::same_word;
using safe_words::spells;

constexpr unsigned char kCtrlZ = 0x1A;
constexpr std::size_t kMaxHeldBlanks = 4096;

bool is_blank(unsigned char c) { return c == ' ' || c == '\t'; }

bool is_ident(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_lower(unsigned char c) { return c >= 'a' && c <= 'z'; }

bool is_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }

// Words after which a '[' opens a value (a string) rather than a subscript.
constexpr std::string_view kValueWords[] = {
    "SAY",    "TO",     "WITH",     "IF",      "ELSEIF",  "CASE",   "WHILE",   "FOR",
    "RETURN", "STORE",  "VALID",    "WHEN",    "PICTURE", "MESSAGE", "PROMPT", "COLOR",
    "ACCEPT", "INPUT",  "WAIT",     "UNTIL",   "ON",      "KEY",    "SEEK",    "FIND",
    "LOCATE", "FILTER", "DEFAULT",  "KEYBOARD", "FROM",   "HEADING", "TITLE",  "HEADER",
    "LIKE",   "EXCEPT", "ERROR",    "AND",     "OR",      "NOT",
};

bool opens_value(std::string_view name) {
  for (std::string_view w : kValueWords) {
    if (spells(name, w)) return true;
  }
  // A command word of four letters or more, as the keyword table knows it,
  // is never an array; a string there is the safe reading.
  return name.size() >= 4 &&
         keyword_match(reinterpret_cast<const unsigned char*>(name.data()), name.size());
}

// The operators spelt with dots, whose letters are never a #define name.
bool dotted_operator(std::string_view token) {
  return token == "AND" || token == "OR" || token == "NOT" || token == "T" || token == "F" ||
         token == "Y" || token == "N";
}

// Where the line after those a window took goes.
using After = scan::SafeNext;

// The longest line the line path takes whole; a longer one goes byte by byte.
constexpr std::size_t kMaxPlainLine = 2048;

enum class Mode : unsigned char {
  code, string, line_comment, block_comment, verbatim, text_block,
  dump,  // between #pragma BEGINDUMP and #pragma ENDDUMP: C code, kept as written
};

// What the last character of code before a '[' was.
enum class Prev : unsigned char { none, op, closer, name };

// Reads the directive of a preprocessor line as it streams past: the names
// of #define, #undef, #ifdef and #ifndef, the words of #if and #elif, and
// the header of #include.
struct Directive {
  enum class St : unsigned char {
    hash, name, after_name, arg, include_open, include_name, expr, pragma_blank, pragma_word, done
  };
  St st = St::done;
  char dname[8] = {};
  std::size_t dlen = 0;
  std::string arg;
  unsigned char close = 0;
  bool arg_overflow = false;
};

// Everything the scan carries from byte to byte, apart from what it reads
// and writes through, so that a scan's place can be copied to another.
struct ScanVars {
  Mode mode = Mode::code;
  unsigned char quote = 0;  // the byte that closes the open string

  // Text-mode reading.
  bool held_cr = false;
  bool ended = false;  // the Ctrl-Z was met

  // The line.
  bool line_start = true;     // only blanks so far
  std::string blanks;         // the blanks held at the line's start
  bool line_has_comment = false;

  // The statement.
  bool stmt_start = true;
  bool semicolon = false;     // the last code character was ';'
  Prev prev = Prev::none;
  char ident[12] = {};        // the last name's first characters
  std::size_t ident_len = 0;
  bool ident_long = false;
  unsigned stmt_words = 0;
  Cmd first = Cmd::none;
  Cmd last = Cmd::none;
  bool set_to = false;        // SET ... whose TO names files
  bool set_list = false;
  bool slot = false;          // the next word is a file name
  bool slot_list = false;     // and the one after a comma too
  bool do_slot = false;       // the word after DO, unless WHILE or CASE
  bool text_candidate = false;
  bool text_fresh = false;    // no code character since the TEXT word
  unsigned char held_op = 0;  // a '/' or '&' that the next character explains

  // The word.
  std::string word;
  std::string conv;
  std::string token;
  bool word_long = false;
  bool word_at_start = false;

  // A verbatim line (preprocessor, RUN, !).
  bool vb_pp = false;
  int vb_tail = 0;            // how the line ends: see verbatim_char
  bool vb_block = false;      // a /* is open on the line
  unsigned char vb_last = 0;
  Directive dir;

  // A TEXT block's line.
  std::string head;
  bool head_done = false;

  // A #pragma BEGINDUMP block.
  bool dump_next = false;      // the directive line asked for one
  std::string dump_line;       // the first bytes of its current line

  // The line path.
  bool line_refused = false;   // this line goes byte by byte
  After after{};                 // where the next line starts: see take_window_lines
  unsigned refusals = 0;         // lines refused in a row
  std::uint32_t lines_to_skip = 0;
  std::uint64_t lines_shown = 0;
  std::array<unsigned char, kMaxPlainLine + 2> line_out{};
  static_assert(kMaxPlainLine + 2 >= scan::kSafeSpareRoom);
};

struct Scan : ScanVars {
  Scan(Rewrite& r, const SafeOptions& o, DefineNames& n) : rw(r), opt(o), names(n) {}
  Rewrite& rw;
  const SafeOptions& opt;
  DefineNames& names;
};

void out(Scan& s, unsigned char c) { sink_put(*s.rw.output, c); }

void out_code_blank(Scan& s, unsigned char c) {
  out(s, c == '\t' && !s.opt.only_case ? ' ' : c);
}

// Words are short: a loop into the sink's room beats a call to memcpy.
void out_all(Scan& s, std::string_view bytes) {
  ByteSink& sink = *s.rw.output;
  if (bytes.size() <= 16 && sink.capacity - sink.size >= bytes.size()) {
    unsigned char* to = sink.data + sink.size;
    for (char c : bytes) *to++ = static_cast<unsigned char>(c);
    sink.size += bytes.size();
    return;
  }
  sink_write(sink, bytes.data(), bytes.size());
}

// ------------------------------------------------------------ the word

bool protected_token(Scan& s, std::string_view orig, std::string_view conv, bool dotted) {
  if (!s.names.names.empty()) {
    s.token.assign(orig);
    if (s.names.names.count(s.token) != 0) return true;
    s.token.assign(conv);
    if (s.names.names.count(s.token) != 0) return true;
  }
  if (!s.names.header_missing || (dotted && dotted_operator(orig))) return false;
  bool lower = false;
  bool upper = false;
  bool underscore = false;
  for (char ch : orig) {
    const auto c = static_cast<unsigned char>(ch);
    lower = lower || is_lower(c);
    upper = upper || is_upper(c);
    underscore = underscore || c == '_';
  }
  return underscore || (upper && !lower);
}

// Puts back the original spelling of every name in the converted word that
// is, or would become, a #define name.
void protect_names(Scan& s) {
  const std::string& w = s.word;
  std::string& c = s.conv;
  std::size_t i = 0;
  while (i < w.size()) {
    if (!is_ident(static_cast<unsigned char>(w[i]))) {
      ++i;
      continue;
    }
    std::size_t e = i;
    while (e < w.size() && is_ident(static_cast<unsigned char>(w[e]))) ++e;
    const std::string_view orig(w.data() + i, e - i);
    const std::string_view now(c.data() + i, e - i);
    if (orig != now) {
      const bool dotted = i > 0 && w[i - 1] == '.' && e < w.size() && w[e] == '.';
      if (protected_token(s, orig, now, dotted)) c.replace(i, e - i, orig);
    }
    i = e;
  }
}

void write_converted(Scan& s) {
  ++s.rw.counters.words_analysed;
  if (s.names.keep_all) {
    out_all(s, s.word);
    return;
  }
  const bool names = !s.names.names.empty() || s.names.header_missing;
  // Without names to protect the word is converted where it stands.
  std::string& w = names ? (s.conv = s.word) : s.word;
  auto data = reinterpret_cast<unsigned char*>(w.data());
  // The keyword set answers as the table's walk does, in constant time.
  const bool command = keyword_code_matches(keyword_code(data, w.size()));
  convert_word_as(data, w.size(), s.rw.settings, command);
  if (command) ++s.rw.counters.commands_converted;
  if (names) protect_names(s);
  out_all(s, w);
}

void write_kept(Scan& s) {
  ++s.rw.counters.words_analysed;
  out_all(s, s.word);
}

void begin_line_comment(Scan& s) {
  s.mode = Mode::line_comment;
  s.line_has_comment = true;
}

void begin_verbatim(Scan& s, bool pp) {
  s.mode = Mode::verbatim;
  s.vb_pp = pp;
  s.vb_tail = 0;
  s.vb_block = false;
  s.vb_last = 0;
  s.dir = Directive{};
  if (pp) s.dir.st = Directive::St::hash;
}

// Whether the word goes in a file-name slot and so is kept as written; uses
// up the slot it fills.
[[gnu::always_inline]] inline bool fills_slot(Scan& s, std::string_view w, Cmd k) {
  bool keep = false;
  if (s.slot) {
    keep = true;
    s.slot = s.slot_list && !w.empty() && w.back() == ',';
  } else if (s.slot_list && !w.empty() && w.front() == ',') {
    keep = true;
    s.slot = w.back() == ',';
  } else if (s.do_slot) {
    keep = k != Cmd::while_ && k != Cmd::case_;
  } else if (s.stmt_words == 2 && s.first == Cmd::create) {
    // CREATE name, or CREATE LABEL name and the like.
    keep = k != Cmd::label && k != Cmd::report && k != Cmd::view && k != Cmd::screen &&
           k != Cmd::query && k != Cmd::from;
  }
  if (!keep) s.slot_list = false;
  s.do_slot = false;
  return keep;
}

// What a converted word tells of the slots that follow it.
[[gnu::always_inline]] inline void note_command(Scan& s, Cmd k) {
  auto arm = [&s](bool list) {
    s.slot = true;
    s.slot_list = list;
  };
  if (s.stmt_words == 1) {
    s.first = k;
    switch (k) {
      case Cmd::use:
      case Cmd::erase:
      case Cmd::type:
      case Cmd::rename:
      case Cmd::load:
      case Cmd::call:
        arm(false);
        break;
      case Cmd::do_:
        s.do_slot = true;
        break;
      default:
        break;
    }
  } else if (s.stmt_words == 2) {
    switch (s.first) {
      case Cmd::set:
        switch (k) {
          case Cmd::index:
          case Cmd::path:
            s.set_to = true;
            s.set_list = true;
            break;
          case Cmd::procedure:
          case Cmd::alternate:
          case Cmd::format:
          case Cmd::library:
          case Cmd::catalog:
          case Cmd::view:
          case Cmd::printer:
          case Cmd::default_:
            s.set_to = true;
            break;
          default:
            break;
        }
        break;
      case Cmd::copy:
      case Cmd::delete_:
        if (k == Cmd::file) arm(false);
        break;
      case Cmd::create:
      case Cmd::modify:
        if (k == Cmd::label || k == Cmd::report || k == Cmd::view || k == Cmd::screen ||
            k == Cmd::query || k == Cmd::command || k == Cmd::file) {
          arm(false);
        }
        break;
      case Cmd::label:
      case Cmd::report:
        if (k == Cmd::form) arm(false);
        break;
      default:
        break;
    }
  }
  if (k == Cmd::to) {
    switch (s.first) {
      case Cmd::index:
      case Cmd::copy:
      case Cmd::save:
      case Cmd::sort:
      case Cmd::total:
      case Cmd::join:
      case Cmd::export_:
      case Cmd::rename:
        arm(false);
        break;
      case Cmd::set:
        if (s.set_to) arm(s.set_list);
        break;
      default:
        break;
    }
  } else if (k == Cmd::from) {
    if (s.first == Cmd::append || s.first == Cmd::restore || s.first == Cmd::import ||
        s.first == Cmd::create) {
      arm(false);
    }
  } else if (k == Cmd::index && s.first == Cmd::use && s.stmt_words > 2) {
    arm(true);
  } else if (k == Cmd::file && s.last == Cmd::to) {
    arm(false);
  }
  s.last = k;
}

// Decides what the completed word is and writes it.
void finish_word(Scan& s) {
  ++s.stmt_words;
  const std::string_view w = s.word;
  const Cmd k = command_of(w);
  const bool at_start = s.word_at_start && s.stmt_words == 1;
  if (at_start && w.size() == 4 && spells(w, "NOTE")) {
    out_all(s, w);
    begin_line_comment(s);
    return;
  }
  if (fills_slot(s, w, k)) {
    write_kept(s);
    s.last = Cmd::none;
    return;
  }
  write_converted(s);
  if (at_start && w.size() == 3 && spells(w, "RUN")) {
    begin_verbatim(s, false);
    return;
  }
  if (at_start && w.size() == 4 && spells(w, "TEXT")) {
    s.text_candidate = true;
    s.text_fresh = true;
  }
  note_command(s, k);
}

// Completes the pending word, if any; the caller writes the character that
// ended it.
void complete_word(Scan& s) {
  if (s.word_long) {
    // Written as it came; it counts, but names nothing.
    s.word_long = false;
    ++s.rw.counters.words_analysed;
    ++s.stmt_words;
    s.slot = s.do_slot = false;
    return;
  }
  if (s.word.empty()) return;
  finish_word(s);
  s.word.clear();
}

void append_to_word(Scan& s, unsigned char c) {
  if (s.word_long) {
    out(s, c);
    return;
  }
  if (s.word.empty()) s.word_at_start = s.stmt_start;
  s.word.push_back(static_cast<char>(c));
  if (s.word.size() > kMaxSafeWord) {
    out_all(s, s.word);
    s.word.clear();
    s.word_long = true;
  }
}

// ------------------------------------------------------------ code

void new_statement(Scan& s) {
  s.stmt_start = true;
  s.semicolon = false;
  s.prev = Prev::none;
  s.ident_len = 0;
  s.ident_long = false;
  s.stmt_words = 0;
  s.first = s.last = Cmd::none;
  s.set_to = s.set_list = false;
  s.slot = s.slot_list = s.do_slot = false;
  s.text_candidate = s.text_fresh = false;
}

// Notes a character of code other than a blank.
void note_code(Scan& s, unsigned char c) {
  if (s.text_fresh) {
    s.text_fresh = false;
    // TEXT followed by an operator is a name in an expression.
    if (c != 0 && std::strchr("=:+-*/^%([.<>!#$", c) != nullptr) s.text_candidate = false;
  }
  s.stmt_start = false;
  s.semicolon = c == ';';
  if (is_ident(c)) {
    if (s.prev != Prev::name) {
      s.ident_len = 0;
      s.ident_long = false;
    }
    if (s.ident_len < sizeof s.ident) {
      s.ident[s.ident_len++] = static_cast<char>(c);
    } else {
      s.ident_long = true;
    }
    s.prev = Prev::name;
  } else if (c == ')' || c == ']' || c == '}') {
    s.prev = Prev::closer;
  } else {
    s.prev = Prev::op;
  }
}

bool bracket_opens_string(const Scan& s) {
  switch (s.prev) {
    case Prev::none:
    case Prev::op:
      return true;
    case Prev::closer:
      return false;
    case Prev::name:
      return !s.ident_long && opens_value(std::string_view(s.ident, s.ident_len));
  }
  return true;
}

void begin_string(Scan& s, unsigned char close) {
  s.mode = Mode::string;
  s.quote = close;
  // A value stands here; a name slot it filled is used up.
  s.slot = s.do_slot = false;
  s.stmt_start = false;
  s.semicolon = false;
  s.text_fresh = false;
}

void step(Scan& s, unsigned char c);

// Completes the pending word before `c`. True when the word turned the rest
// of the line into something else (NOTE, RUN), which has then taken `c`.
bool word_ended_by(Scan& s, unsigned char c) {
  complete_word(s);
  if (s.mode == Mode::code) return false;
  step(s, c);
  return true;
}

// A character of code, after the line's start and any held '/' or '&'.
void code_plain(Scan& s, unsigned char c, bool explained) {
  if (is_blank(c)) {
    if (!word_ended_by(s, c)) out_code_blank(s, c);
    return;
  }
  if (!explained && (c == '/' || c == '&')) {
    s.held_op = c;
    return;
  }
  if (s.semicolon) new_statement(s);  // a ';' inside a line parts statements
  switch (c) {
    case '&':
      if (word_ended_by(s, c)) return;
      out(s, c);
      note_code(s, c);
      return;
    case '*':
      if (word_ended_by(s, c)) return;
      out(s, c);
      if (s.stmt_start) {
        begin_line_comment(s);
      } else {
        note_code(s, c);
      }
      return;
    case '"':
    case '\'':
      if (word_ended_by(s, c)) return;
      out(s, c);
      begin_string(s, c);
      return;
    case '[':
      if (bracket_opens_string(s)) {
        if (word_ended_by(s, c)) return;
        out(s, c);
        begin_string(s, ']');
        return;
      }
      break;
    case '!':
      if (s.stmt_start && s.word.empty() && !s.word_long) {
        out(s, c);
        begin_verbatim(s, false);
        return;
      }
      break;
    default:
      break;
  }
  append_to_word(s, c);
  note_code(s, c);
}

// Settles a held '/' or '&' with the character after it (0 at a line end).
// True when the two open a comment.
bool settle_held(Scan& s, unsigned char c) {
  const unsigned char h = s.held_op;
  if (h == 0) return false;
  s.held_op = 0;
  if ((h == '/' && (c == '/' || c == '*')) || (h == '&' && c == '&')) {
    complete_word(s);
    out(s, h);
    out(s, c);
    if (c == '*') {
      s.mode = Mode::block_comment;
      s.vb_last = 0;
      s.line_has_comment = true;
    } else {
      begin_line_comment(s);
    }
    return true;
  }
  code_plain(s, h, true);
  return false;
}

void flush_blanks_as_code(Scan& s) {
  for (char b : s.blanks) out_code_blank(s, static_cast<unsigned char>(b));
  s.blanks.clear();
}

void hold_blank(Scan& s, unsigned char c) {
  if (s.blanks.size() == kMaxHeldBlanks) {
    // Too many to wait for: they go out as they stand, which changes nothing.
    out_all(s, s.blanks);
    s.blanks.clear();
  }
  s.blanks.push_back(static_cast<char>(c));
}

void code_char(Scan& s, unsigned char c) {
  if (s.line_start) {
    if (is_blank(c)) {
      hold_blank(s, c);
      return;
    }
    s.line_start = false;
    if (c == '#') {
      out_all(s, s.blanks);
      s.blanks.clear();
      out(s, c);
      begin_verbatim(s, true);
      return;
    }
    flush_blanks_as_code(s);
  }
  if (s.held_op != 0 && settle_held(s, c)) return;
  if (s.mode != Mode::code) {
    // The held character ended a NOTE or RUN word: the rest is theirs.
    step(s, c);
    return;
  }
  code_plain(s, c, false);
}

// ------------------------------------------------------------ directives

void directive_done(Scan& s) {
  Directive& d = s.dir;
  if (d.st == Directive::St::arg || d.st == Directive::St::expr) {
    if (d.arg_overflow) {
      s.names.keep_all = true;
    } else if (!d.arg.empty() && d.arg != "defined" &&
               !(d.arg[0] >= '0' && d.arg[0] <= '9')) {
      add_define_name(s.names, d.arg);
    }
  }
  d.arg.clear();
  d.arg_overflow = false;
}

void include_header(Scan& s) {
  const bool found = s.opt.include != nullptr &&
                     s.opt.include(s.opt.include_context, s.dir.arg, s.names);
  if (!found) s.names.header_missing = true;
}

bool directive_is(const Directive& d, std::string_view name) {
  if (d.dlen != name.size()) return false;
  for (std::size_t i = 0; i < d.dlen; ++i) {
    if (kToLower[static_cast<unsigned char>(d.dname[i])] != static_cast<unsigned char>(name[i])) {
      return false;
    }
  }
  return true;
}

void directive_char(Scan& s, unsigned char c) {
  Directive& d = s.dir;
  using St = Directive::St;
  auto push_arg = [&d](unsigned char ch) {
    if (d.arg.size() < kMaxDefineName) {
      d.arg.push_back(static_cast<char>(ch));
    } else {
      d.arg_overflow = true;
    }
  };
  switch (d.st) {
    case St::hash:
      if (is_blank(c)) return;
      if (!is_ident(c)) {
        d.st = St::done;
        return;
      }
      d.st = St::name;
      d.dname[d.dlen++] = static_cast<char>(c);
      return;
    case St::name:
      if (is_ident(c)) {
        if (d.dlen == sizeof d.dname) {
          d.st = St::done;
        } else {
          d.dname[d.dlen++] = static_cast<char>(c);
        }
        return;
      }
      if (directive_is(d, "define") || directive_is(d, "undef") || directive_is(d, "ifdef") ||
          directive_is(d, "ifndef")) {
        d.st = is_blank(c) ? St::after_name : St::done;
      } else if (directive_is(d, "include")) {
        d.st = St::include_open;
        directive_char(s, c);
      } else if (directive_is(d, "pragma")) {
        d.st = is_blank(c) ? St::pragma_blank : St::done;
      } else if (directive_is(d, "if") || directive_is(d, "elif")) {
        d.st = St::expr;
        directive_char(s, c);
      } else {
        d.st = St::done;
      }
      return;
    case St::after_name:
      if (is_blank(c)) return;
      if (is_ident(c)) {
        d.st = St::arg;
        push_arg(c);
      } else {
        d.st = St::done;
      }
      return;
    case St::arg:
      if (is_ident(c)) {
        push_arg(c);
        return;
      }
      directive_done(s);
      d.st = St::done;
      return;
    case St::include_open:
      if (is_blank(c)) return;
      if (c == '"' || c == '\'') {
        d.close = c;
      } else if (c == '<') {
        d.close = '>';
      } else {
        d.st = St::done;
        return;
      }
      d.st = St::include_name;
      return;
    case St::include_name:
      if (c == d.close) {
        if (!d.arg_overflow) {
          include_header(s);
        } else {
          s.names.header_missing = true;
        }
        d.arg.clear();
        d.st = St::done;
        return;
      }
      push_arg(c);
      return;
    case St::expr:
      if (is_ident(c)) {
        push_arg(c);
      } else {
        directive_done(s);
      }
      return;
    case St::pragma_blank:
      if (is_blank(c)) return;
      if (!is_ident(c)) {
        d.st = St::done;
        return;
      }
      d.st = St::pragma_word;
      push_arg(c);
      return;
    case St::pragma_word:
      if (is_ident(c)) {
        push_arg(c);
        return;
      }
      // #pragma BEGINDUMP: the lines after this one are C code.
      if (same_word(d.arg, "BEGINDUMP")) s.dump_next = true;
      d.arg.clear();
      d.st = St::done;
      return;
    case St::done:
      return;
  }
}

// A character of a verbatim line: written as it stands, watched for a ';'
// at its end (a comment may follow the ';') and for a /* left open.
void verbatim_char(Scan& s, unsigned char c) {
  out(s, c);
  if (s.vb_pp) directive_char(s, c);
  if (!s.vb_block && s.vb_last == '/' && c == '*') {
    s.vb_block = true;
    s.vb_last = 0;
  } else if (s.vb_block && s.vb_last == '*' && c == '/') {
    s.vb_block = false;
    s.vb_last = 0;
  } else {
    s.vb_last = c;
  }
  if (is_blank(c)) return;
  // 0: no ';' at the end; 1: ';' and blanks; 2 and 3: ';' then one '/' or
  // '&'; 4: a comment after the ';', which the line end settles.
  if (s.vb_tail == 4) return;
  if (c == ';') {
    s.vb_tail = 1;
  } else if (s.vb_tail == 1 && c == '/') {
    s.vb_tail = 2;
  } else if (s.vb_tail == 1 && c == '&') {
    s.vb_tail = 3;
  } else if ((s.vb_tail == 2 && c == '/') || (s.vb_tail == 3 && c == '&')) {
    s.vb_tail = 4;
  } else {
    s.vb_tail = 0;
  }
}

// ------------------------------------------------------------ dump blocks

// The most bytes of a dump block's line kept to look for its end.
constexpr std::size_t kDumpHead = 256;

// The blanks of `line` from `i` on; gives where they end.
std::size_t skip_blanks(std::string_view line, std::size_t i) {
  while (i < line.size() && is_blank(static_cast<unsigned char>(line[i]))) ++i;
  return i;
}

// The name of `line` at `i` (empty if none).
std::string_view name_at(std::string_view line, std::size_t i) {
  std::size_t e = i;
  while (e < line.size() && is_ident(static_cast<unsigned char>(line[e]))) ++e;
  return line.substr(i, e - i);
}

// True when a dump block's line is "#pragma ENDDUMP", blanks allowed
// around the '#' and after the word.
bool ends_dump(std::string_view line) {
  std::size_t i = skip_blanks(line, 0);
  if (i == line.size() || line[i] != '#') return false;
  i = skip_blanks(line, i + 1);
  const std::string_view pragma = name_at(line, i);
  if (!same_word(pragma, "PRAGMA")) return false;
  const std::size_t after = i + pragma.size();
  const std::size_t word = skip_blanks(line, after);
  return word != after && same_word(name_at(line, word), "ENDDUMP");
}

void note_dump(Scan& s, const unsigned char* p, std::size_t n) {
  const std::size_t room = kDumpHead - std::min(s.dump_line.size(), kDumpHead);
  s.dump_line.append(reinterpret_cast<const char*>(p), n < room ? n : room);
}

// ------------------------------------------------------------ TEXT blocks

bool ends_text(std::string_view head) {
  return head.size() >= 4 && spells(head, "ENDTEXT");
}

// Settles the start of a TEXT block's line: an ENDTEXT line is code again.
void settle_head(Scan& s) {
  s.head_done = true;
  if (ends_text(s.head)) {
    s.mode = Mode::code;
    new_statement(s);
    s.line_start = true;
    const std::string blanks = std::move(s.blanks);
    const std::string head = std::move(s.head);
    s.blanks.clear();
    s.head.clear();
    for (char b : blanks) code_char(s, static_cast<unsigned char>(b));
    for (char h : head) code_char(s, static_cast<unsigned char>(h));
    return;
  }
  out_all(s, s.blanks);
  out_all(s, s.head);
  s.blanks.clear();
  s.head.clear();
}

void text_char(Scan& s, unsigned char c) {
  if (!s.head_done) {
    if (s.head.empty() && is_blank(c)) {
      hold_blank(s, c);
      return;
    }
    if (is_ident(c) && s.head.size() < 8) {
      s.head.push_back(static_cast<char>(c));
      return;
    }
    settle_head(s);
    if (s.mode == Mode::code) {
      code_char(s, c);
      return;
    }
  }
  out(s, c);
}

// ------------------------------------------------------------ the stream

void step(Scan& s, unsigned char c) {
  switch (s.mode) {
    case Mode::code:
      code_char(s, c);
      return;
    case Mode::string:
      out(s, c);
      if (c == s.quote) {
        s.mode = Mode::code;
        s.prev = Prev::op;  // a value: a '[' after it opens another
      }
      return;
    case Mode::line_comment:
      out(s, c);
      return;
    case Mode::block_comment:
      out(s, c);
      s.line_start = false;
      if (s.vb_last == '*' && c == '/') {
        s.mode = Mode::code;
        s.vb_last = 0;
      } else {
        s.vb_last = c;
      }
      return;
    case Mode::verbatim:
      verbatim_char(s, c);
      return;
    case Mode::text_block:
      text_char(s, c);
      return;
    case Mode::dump:
      out(s, c);
      note_dump(s, &c, 1);
      return;
  }
}

// Everything still held at the end of a line or of the text.
void settle_line(Scan& s) {
  if (s.mode == Mode::text_block && !s.head_done) settle_head(s);
  if (s.mode == Mode::code) {
    if (s.held_op != 0) settle_held(s, 0);
    if (s.mode == Mode::code) complete_word(s);
    if (s.line_start) flush_blanks_as_code(s);
  }
}

// Shows the counts of the lines ended since the last shown.
void show_count(Scan& s) {
  const std::uint64_t lines = s.rw.counters.lines;
  if (s.rw.counter != nullptr && lines != s.lines_shown) {
    s.rw.counter->show(s.lines_shown + 1, lines - s.lines_shown);
  }
  s.lines_shown = lines;
}

void line_end(Scan& s, bool crlf) {
  settle_line(s);
  bool statement_goes_on = false;
  switch (s.mode) {
    case Mode::code:
      statement_goes_on = s.semicolon;
      break;
    case Mode::string:
    case Mode::line_comment:
      // A string never runs over a line end.
      s.mode = Mode::code;
      statement_goes_on = s.semicolon;
      break;
    case Mode::block_comment:
      statement_goes_on = s.semicolon;
      break;
    case Mode::verbatim:
      if (s.vb_pp) {
        directive_char(s, ' ');
        if (s.dir.st != Directive::St::expr || (s.vb_tail != 1 && s.vb_tail != 4)) {
          s.dir.st = Directive::St::done;
        }
      }
      if (s.vb_block) {
        s.mode = Mode::block_comment;
        s.vb_last = 0;
      } else if (s.vb_tail != 1 && s.vb_tail != 4) {
        s.mode = s.dump_next ? Mode::dump : Mode::code;
      }
      if (s.mode != Mode::verbatim) s.dump_next = false;
      s.vb_tail = 0;
      break;
    case Mode::text_block:
      break;
    case Mode::dump:
      if (ends_dump(s.dump_line)) s.mode = Mode::code;
      s.dump_line.clear();
      break;
  }
  if (s.opt.only_case && !crlf) {
    out(s, '\n');
  } else {
    out(s, '\r');
    out(s, '\n');
  }
  ++s.rw.counters.lines;
  if (s.line_has_comment) ++s.rw.counters.comment_lines;
  show_count(s);
  s.line_start = true;
  s.line_refused = false;
  s.line_has_comment = s.mode == Mode::block_comment;
  s.head_done = false;
  if (s.mode == Mode::code || s.mode == Mode::block_comment) {
    if (statement_goes_on) {
      s.semicolon = false;
      s.stmt_start = false;
    } else {
      const bool text = s.text_candidate;
      new_statement(s);
      if (text && s.mode == Mode::code) s.mode = Mode::text_block;
    }
  }
}

// The bytes that end a run of text copied as it stands: the line end, the
// Ctrl-Z, and a lone CR's start.
bool ends_copy(unsigned char c) { return c == '\r' || c == '\n' || c == kCtrlZ; }

// The bytes that, in the middle of a word, need no more than to be added to
// it: not a blank, a line end or a Ctrl-Z, and none of the characters that
// can open a string or a comment, part statements or end a word.
constexpr std::array<bool, 256> kWordRun = [] {
  std::array<bool, 256> t{};
  for (unsigned c = 0; c < 256; ++c) t[c] = true;
  for (unsigned char c : {' ', '\t', '\r', '\n', '&', '/', '*', '"', '\'', '[', '!', ';'}) {
    t[c] = false;
  }
  t[kCtrlZ] = false;
  return t;
}();

// Takes a run of bytes that the per-character rules would only copy or add
// to the word, all at once; gives how many it took (0: none of this kind).
[[gnu::always_inline]] inline std::size_t take_run(Scan& s, const unsigned char* p, std::size_t n) {
  std::size_t j = 0;
  switch (s.mode) {
    case Mode::code: {
      if (s.line_start || s.held_op != 0 || s.semicolon || s.text_fresh) return 0;
      // A word past its bound goes out as it comes.
      const std::size_t room = s.word_long ? n : kMaxSafeWord - s.word.size();
      const std::size_t most = n < room ? n : room;
      while (j < most && kWordRun[p[j]]) ++j;
      if (j == 0) return 0;
      if (s.word_long) {
        sink_write(*s.rw.output, p, j);
      } else {
        if (s.word.empty()) s.word_at_start = s.stmt_start;
        s.word.append(reinterpret_cast<const char*>(p), j);
      }
      s.stmt_start = false;
      // What note_code would have left: the last name's start, or the kind
      // of the last character.
      std::size_t k = j;
      while (k > 0 && is_ident(p[k - 1])) --k;
      if (k == j) {
        const unsigned char c = p[j - 1];
        s.prev = c == ')' || c == ']' || c == '}' ? Prev::closer : Prev::op;
        return j;
      }
      if (k > 0 || s.prev != Prev::name) {
        s.ident_len = 0;
        s.ident_long = false;
      }
      for (std::size_t i = k; i < j; ++i) {
        if (s.ident_len < sizeof s.ident) {
          s.ident[s.ident_len++] = static_cast<char>(p[i]);
        } else {
          s.ident_long = true;
        }
      }
      s.prev = Prev::name;
      return j;
    }
    case Mode::line_comment:
      while (j < n && !ends_copy(p[j])) ++j;
      break;
    case Mode::string:
      while (j < n && !ends_copy(p[j]) && p[j] != s.quote) ++j;
      break;
    case Mode::block_comment:
      if (s.vb_last == '*') return 0;  // the next byte may close it
      while (j < n && !ends_copy(p[j]) && p[j] != '*') ++j;
      if (j != 0) {
        s.vb_last = p[j - 1];
        s.line_start = false;
      }
      break;
    case Mode::text_block:
      if (!s.head_done) return 0;
      while (j < n && !ends_copy(p[j])) ++j;
      break;
    case Mode::dump:
      while (j < n && !ends_copy(p[j])) ++j;
      note_dump(s, p, j);
      break;
    case Mode::verbatim:
      return 0;
  }
  sink_write(*s.rw.output, p, j);
  return j;
}

// ------------------------------------------------------------ the line path
//
// Most lines of a program are a fresh statement of plain code with strings
// and comments that end on the line: no preprocessor line, no '[', ';' or
// "/*", no #define name to look out for. Such a line is taken whole: its
// bytes are classed by a table, its words converted in a buffer of the
// scan's own, and the statement rules asked only about the words they
// concern. Every other line goes byte by byte, which gives the same bytes.

// How the line path sees a byte: the first three are bytes of a word.
enum : unsigned char {
  kLineWord = 0, kLineParen, kLineSlash, kLineBlank, kLineQuote, kLineStar, kLineAmp, kLineHard
};

constexpr std::array<unsigned char, 256> kLineClass = [] {
  std::array<unsigned char, 256> t{};
  t['('] = kLineParen;
  t['/'] = kLineSlash;
  t[' '] = t['\t'] = kLineBlank;
  t['"'] = t['\''] = kLineQuote;
  t['*'] = kLineStar;
  t['&'] = kLineAmp;
  for (const char c : {'\r', '\n', '[', ';', '\x1A'}) t[static_cast<unsigned char>(c)] = kLineHard;
  return t;
}();

// Nonzero when one of the eight bytes of `v` is `c`.
constexpr std::uint64_t has_byte(std::uint64_t v, unsigned char c) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  const std::uint64_t x = v ^ (kOnes * c);
  return (x - kOnes) & ~x & (kOnes * 0x80);
}

// True when the n bytes at p hold nothing the line path leaves to the
// per-byte reading: a CR, '[', ';', a Ctrl-Z or "/*". Eight bytes at a time.
bool plain_line_bytes(const unsigned char* p, std::size_t n) {
  std::uint64_t hard = 0;
  std::uint64_t slash = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, p + i, 8);
    hard |= has_byte(v, '\r') | has_byte(v, '[') | has_byte(v, ';') | has_byte(v, kCtrlZ);
    slash |= has_byte(v, '/');
  }
  if (i < n && n >= 8) {
    // The last bytes as one more word, overlapping the one before.
    std::uint64_t v;
    std::memcpy(&v, p + n - 8, 8);
    hard |= has_byte(v, '\r') | has_byte(v, '[') | has_byte(v, ';') | has_byte(v, kCtrlZ);
    slash |= has_byte(v, '/');
  } else {
    for (; i < n; ++i) {
      hard |= kLineClass[p[i]] == kLineHard ? 1u : 0u;
      slash |= p[i] == '/' ? 1u : 0u;
    }
  }
  if (hard != 0) return false;
  if (slash == 0) return true;
  for (std::size_t k = 0; k + 1 < n; ++k) {
    if (p[k] == '/' && p[k + 1] == '*') return false;
  }
  return true;
}

// True when p[i], a '/', opens a // comment.
bool opens_line_comment(const unsigned char* p, std::size_t i, std::size_t n) {
  return i + 1 < n && p[i + 1] == '/';
}

// Converts the word w[0, n) of code in place, as convert_word_as does: the
// letters in front of its last '(' after the first byte (`paren`, 0 for
// none) are function names; without one, a command word takes the commands
// case.
void convert_in_line(Scan& s, unsigned char* w, std::size_t n, std::size_t paren) {
  const bool command = keyword_code_matches(keyword_code(w, n));
  if (command) ++s.rw.counters.commands_converted;
  const RunSettings& set = s.rw.settings;
  if (paren != 0) {
    const ByteTable& t = set.functions_case == CaseChoice::upper ? kToUpper : kToLower;
    for (std::size_t i = 0; i < paren; ++i) w[i] = t[w[i]];
  } else if (command) {
    const ByteTable& t = set.commands_case == CaseChoice::upper ? kToUpper : kToLower;
    for (std::size_t i = 0; i < n; ++i) w[i] = t[w[i]];
  }
}

// A word of a line the line path takes, already copied to `w` and decided
// there as finish_word decides it (the line holds no NOTE, RUN or TEXT at
// its start).
void line_word(Scan& s, unsigned char* w, std::size_t n, std::size_t paren) {
  ++s.stmt_words;
  ++s.rw.counters.words_analysed;
  const std::string_view word(reinterpret_cast<const char*>(w), n);
  if (s.first == Cmd::none && s.stmt_words > 1 && !s.slot && !s.slot_list && !s.do_slot) {
    // In a statement that no command word begins, only TO FILE opens a
    // slot; and only TO matters as the word before.
    const bool to = n == 2 && spells(word, "TO");
    if (n == 4 && s.last == Cmd::to && spells(word, "FILE")) {
      s.slot = true;
      s.slot_list = false;
    }
    s.last = to ? Cmd::to : Cmd::none;
    convert_in_line(s, w, n, paren);
    return;
  }
  const Cmd k = command_of(word);
  if (fills_slot(s, word, k)) {
    s.last = Cmd::none;
    return;
  }
  note_command(s, k);
  convert_in_line(s, w, n, paren);
}

// True when the scan stands where the line path may take a line: at the
// start of a fresh statement of code, with nothing held.
[[gnu::always_inline]] inline bool at_plain_line(const Scan& s) {
  return s.opt.lines && !s.line_refused && s.line_start && s.mode == Mode::code && !s.held_cr &&
         !s.ended && s.blanks.empty() && s.stmt_start && !s.semicolon && s.stmt_words == 0 &&
         s.first == Cmd::none && !s.slot && !s.slot_list && !s.do_slot && !s.text_candidate &&
         s.held_op == 0 && s.word.empty() && !s.word_long && s.names.names.empty() &&
         !s.names.header_missing && !s.names.keep_all;
}

// Takes the line at p, its line end included, when it is one the line path
// reads as the bytes would; gives how many bytes it took, 0 for none. The
// line is copied to the output at once and its words converted there.
[[gnu::noinline]] std::size_t take_line(Scan& s, const unsigned char* p, std::size_t avail) {
  const std::size_t look = avail < kMaxPlainLine + 2 ? avail : kMaxPlainLine + 2;
  const auto* lf = static_cast<const unsigned char*>(std::memchr(p, '\n', look));
  if (lf == nullptr) return 0;
  std::size_t n = static_cast<std::size_t>(lf - p);
  const bool crlf = n != 0 && p[n - 1] == '\r';
  if (crlf) --n;
  if (n > kMaxPlainLine || !plain_line_bytes(p, n)) return 0;

  ByteSink& sink = *s.rw.output;
  const bool in_sink = sink.capacity - sink.size >= n + 2;
  unsigned char* const o = in_sink ? sink.data + sink.size : s.line_out.data();
  std::memcpy(o, p, n);
  const bool spaces = !s.opt.only_case;
  bool comment = false;
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    const unsigned char k = kLineClass[c];
    if (k <= kLineSlash && !(k == kLineSlash && opens_line_comment(p, i, n))) {
      // A word: up to a byte that ends it, noting its last '(' after the
      // first byte.
      std::size_t e = i + 1;
      std::size_t paren = 0;
      for (; e < n; ++e) {
        const unsigned char ke = kLineClass[p[e]];
        if (ke == kLineWord) continue;
        if (ke == kLineParen) {
          paren = e - i;
          continue;
        }
        if (ke != kLineSlash || opens_line_comment(p, e, n)) break;
      }
      if (s.stmt_start) {
        // The statement's first byte: a preprocessor line, a ! line, and
        // NOTE, RUN and TEXT, which change what the rest of the line is,
        // are the per-byte reading's. Nothing is written yet.
        const std::string_view first(reinterpret_cast<const char*>(p + i), e - i);
        if (c == '#' || c == '!' ||
            (first.size() == 4 && (spells(first, "NOTE") || spells(first, "TEXT"))) ||
            (first.size() == 3 && spells(first, "RUN"))) {
          return 0;
        }
      }
      line_word(s, o + i, e - i, paren);
      i = e;
      s.stmt_start = false;
      continue;
    }
    if (k == kLineBlank) {
      if (c == '\t' && spaces) o[i] = ' ';
      ++i;
      continue;
    }
    if (k == kLineQuote) {
      // A string ends at its own quote or at the line end.
      const void* close = std::memchr(p + i + 1, c, n - i - 1);
      i = close != nullptr
              ? static_cast<std::size_t>(static_cast<const unsigned char*>(close) - p) + 1
              : n;
      s.slot = s.do_slot = false;
      s.stmt_start = false;
      continue;
    }
    // '*', '&' or '/': a comment to the line end, or an operator.
    if ((k == kLineStar && s.stmt_start) || k == kLineSlash ||
        (k == kLineAmp && i + 1 < n && p[i + 1] == '&')) {
      comment = true;
      break;
    }
    ++i;
    s.stmt_start = false;
  }
  std::size_t size = n;
  if (s.opt.only_case && !crlf) {
    o[size++] = '\n';
  } else {
    o[size++] = '\r';
    o[size++] = '\n';
  }
  if (in_sink) {
    sink.size += size;
  } else {
    sink_write(sink, o, size);
  }
  ++s.rw.counters.lines;
  if (comment) ++s.rw.counters.comment_lines;
  new_statement(s);
  return static_cast<std::size_t>(lf - p) + 1;
}

// ------------------------------------------------------------ by windows
//
// The same lines, the common ones, many at a time: see safe_window.h. The
// statement rules of a line whose first word steers them are decided here.

struct WindowTake {
  std::size_t taken;
  After next;
};

// Decides the words of a window's part of one line, as finish_word does: a
// string between two words uses up a slot, as it does there. Gives the bits
// of the words kept.
std::uint64_t rules_line(void* host, const unsigned char* p, std::uint64_t starts,
                         std::uint64_t words, std::uint64_t strings, unsigned how) {
  Scan& s = *static_cast<Scan*>(host);
  std::uint64_t kept = 0;
  unsigned last_end = 0;
  bool first = (how & scan::kRulesGoesOn) == 0;
  if ((how & scan::kRulesStringBefore) != 0) s.slot = s.do_slot = false;
  for (std::uint64_t rest = starts; rest != 0; rest &= rest - 1) {
    const unsigned b = scan::lowest_bit(rest);
    const unsigned len = scan::lowest_bit(~(words >> b));
    const std::string_view word(reinterpret_cast<const char*>(p + b), len);
    // The window has more than a window's bytes after its start.
    const Cmd k = safe_words::command_at(p + b, len);
    ++s.stmt_words;
    if (first) {
      // Nothing is open yet, so the first word fills no slot.
      first = false;
      note_command(s, k);
    } else {
      const std::uint64_t between = ~(~std::uint64_t{0} << b) & (~std::uint64_t{0} << last_end);
      if ((strings & between) != 0) s.slot = s.do_slot = false;
      if (fills_slot(s, word, k)) {
        s.last = Cmd::none;
        kept |= scan::bits_below(len) << b;
      } else {
        note_command(s, k);
      }
    }
    last_end = b + len;
  }
  if ((how & scan::kRulesEnds) != 0) new_statement(s);
  return kept;
}

WindowTake take_window_lines(Scan& s, const unsigned char* start, std::size_t avail) {
  scan::SafeLines run{};
  run.sink = s.rw.output;
  run.spare = s.line_out.data();
  run.only_case = s.opt.only_case;
  run.commands_upper = s.rw.settings.commands_case == CaseChoice::upper;
  run.functions_upper = s.rw.settings.functions_case == CaseChoice::upper;
  run.rules_line = rules_line;
  run.host = &s;
  const scan::SafeTake t = s.rw.scanner->safe_lines(run, start, avail);
  s.rw.counters.lines += run.lines;
  s.rw.counters.comment_lines += run.comment_lines;
  s.rw.counters.words_analysed += run.words;
  s.rw.counters.commands_converted += run.commands;
  return {t.taken, t.next};
}

// Inlined into both callers: the loop is the whole reading's time, and its
// code comes out best where the scan is the caller's own.
[[gnu::always_inline]] inline void scan_raw(Scan& s, const unsigned char* data, std::size_t size) {
  // A line can start only here and after a line end: only then is the line
  // path asked.
  bool line_may_start = true;
  for (std::size_t i = 0; i < size; ++i) {
    if (line_may_start && s.lines_to_skip != 0) {
      // A text of lines the line path refuses: try again later.
      --s.lines_to_skip;
      s.after = After::window;
    } else if (line_may_start && at_plain_line(s)) {
      After how = s.after;
      s.after = After::window;
      {
        if (how == After::window && size - i >= 128) {
          const WindowTake t = take_window_lines(s, data + i, size - i);
          if (t.taken != 0) {
            s.refusals = 0;
            i += t.taken - 1;
            s.after = t.next;
            continue;  // at a line start still
          }
          how = t.next;
        }
        const std::size_t line = how == After::bytes ? 0 : take_line(s, data + i, size - i);
        if (line != 0) {
          s.refusals = 0;
          i += line - 1;
          continue;  // at a line start still
        }
        // Refused: this line goes byte by byte, and what its line end shows
        // includes the counts of the lines taken before it. After a few in
        // a row, ever fewer lines are tried, so that a text the line path
        // refuses costs hardly more than the bytes alone.
        s.line_refused = true;
        if (++s.refusals >= 4) {
          s.lines_to_skip = std::uint32_t{1} << (s.refusals < 10 ? s.refusals - 4 : 6);
        }
      }
    }
    line_may_start = false;
    if (s.opt.runs && !s.held_cr && !s.ended) {
      const std::size_t run = take_run(s, data + i, size - i);
      if (run != 0) {
        i += run - 1;
        continue;
      }
    }
    const unsigned char b = data[i];
    if (s.ended) {
      out(s, b);  // only with only_case: what follows the Ctrl-Z, as stored
      continue;
    }
    if (s.held_cr) {
      s.held_cr = false;
      if (b == '\n') {
        line_end(s, true);
        line_may_start = true;
        continue;
      }
      step(s, '\r');
    }
    if (b == '\r') {
      s.held_cr = true;
    } else if (b == '\n') {
      line_end(s, false);
      line_may_start = true;
    } else if (b == kCtrlZ) {
      settle_line(s);
      s.ended = true;
      if (!s.opt.only_case) {
        show_count(s);
        return;
      }
      out(s, b);
    } else {
      step(s, b);
    }
  }
  show_count(s);
}

void scan_finish(Scan& s) {
  if (s.held_cr) {
    s.held_cr = false;
    step(s, '\r');
  }
  if (!s.ended) settle_line(s);
  if (!s.opt.only_case) out(s, kCtrlZ);
}

// True at the start of a line where nothing of the lines before carries
// over: a fresh statement of code, nothing held, no block open. What the
// scan gives from such a place depends only on the bytes and the names.
bool fresh_line(const Scan& s) {
  return s.mode == Mode::code && s.line_start && !s.held_cr && !s.ended && s.blanks.empty() &&
         !s.line_has_comment && s.stmt_start && !s.semicolon && s.prev == Prev::none &&
         s.ident_len == 0 && !s.ident_long && s.stmt_words == 0 && s.first == Cmd::none &&
         s.last == Cmd::none && !s.set_to && !s.set_list && !s.slot && !s.slot_list &&
         !s.do_slot && !s.text_candidate && !s.text_fresh && s.held_op == 0 && s.word.empty() &&
         !s.word_long && !s.dump_next && !s.head_done && s.head.empty() && s.dump_line.empty();
}

}  // namespace

struct SafeStream::State {
  State(Rewrite& rw, const SafeOptions& options, DefineNames& names) : scan(rw, options, names) {}
  Scan scan;
};

SafeStream::SafeStream(Rewrite& rw, const SafeOptions& options, DefineNames& names)
    : state_(std::make_unique<State>(rw, options, names)) {}

SafeStream::~SafeStream() = default;

void SafeStream::feed(const unsigned char* data, std::size_t size) {
  Scan& s = state_->scan;
  if (s.ended && !s.opt.only_case) return;
  scan_raw(s, data, size);
}

void SafeStream::finish() { scan_finish(state_->scan); }

bool SafeStream::fresh() const { return fresh_line(state_->scan); }

void SafeStream::take_place_of(const SafeStream& other) {
  static_cast<ScanVars&>(state_->scan) = static_cast<const ScanVars&>(other.state_->scan);
}

ScanResult safe_scan_blocks(Rewrite& rw, const SafeOptions& options, DefineNames& names,
                            BlockFn next, void* context) {
  scan_begin(rw);
  Scan s(rw, options, names);
  for (;;) {
    const RawBlock b = next(context);
    if (b.size < 0) return ScanResult::read_failed;
    if (b.size == 0) break;
    scan_raw(s, b.data, static_cast<std::size_t>(b.size));
    if (rw.output->failed) return ScanResult::write_failed;
    if (s.ended && !options.only_case) break;
  }
  scan_finish(s);
  if (rw.counter != nullptr) rw.counter->finish();
  return rw.output->failed ? ScanResult::write_failed : ScanResult::ok;
}

ScanResult safe_scan_source(Rewrite& rw, const SafeOptions& options, DefineNames& names,
                            ReadFn read, void* context, unsigned char* buffer,
                            std::size_t capacity) {
  BufferBlocks blocks{read, context, buffer, capacity};
  return safe_scan_blocks(rw, options, names, next_buffer_block, &blocks);
}

ScanResult safe_rewrite_blocks(const RewriteSetup& setup, const SafeOptions& options,
                               DefineNames& names, BlockFn next, void* context,
                               RunCounters& counters) {
  Rewrite rw = rewrite_for(setup);
  const ScanResult result = safe_scan_blocks(rw, options, names, next, context);
  add_counts(counters, rw.counters);
  return result;
}

ScanResult safe_rewrite_stream(const RewriteSetup& setup, const SafeOptions& options,
                               DefineNames& names, ReadFn read, void* context,
                               unsigned char* buffer, std::size_t capacity,
                               RunCounters& counters) {
  Rewrite rw = rewrite_for(setup);
  const ScanResult result =
      safe_scan_source(rw, options, names, read, context, buffer, capacity);
  add_counts(counters, rw.counters);
  return result;
}

RewriteResult safe_rewrite_bytes(std::string_view raw, RunSettings settings,
                                 const SafeOptions& options, std::size_t block_size,
                                 const ScanImplementation* scanner) {
  struct Context {
    MemoryInput input;
    const SafeOptions* options;
  } context{{raw, block_size == 0 ? 1 : block_size}, &options};
  return rewrite_in_memory(
      settings,
      [](Rewrite& rw, void* p) {
        auto& c = *static_cast<Context*>(p);
        std::string buffer(c.input.block_size, '\0');
        DefineNames names;
        safe_scan_source(rw, *c.options, names, read_memory, &c.input,
                         reinterpret_cast<unsigned char*>(buffer.data()), buffer.size());
      },
      &context, scanner);
}

}  // namespace voke
