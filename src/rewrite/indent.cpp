#include "rewrite/indent.h"

#include <array>
#include <charconv>
#include <cstring>

namespace voke {
namespace {

constexpr unsigned char kCtrlZ = 0x1A;

// How many open blocks are kept with their kind and line; deeper ones are
// only counted, so a file of nothing but IF lines needs no more memory.
constexpr std::size_t kMaxBlocks = 4096;
// The deepest level written out. Deeper code stands at this level, so that
// a file of a million IF lines does not grow into terabytes of blanks.
constexpr std::uint64_t kDeepest = 64;
// The most of a line's start that is held to find its first two words.
constexpr std::size_t kHeadLimit = 256;

// The words that open, divide and close blocks.
enum class Word : std::uint8_t {
  none,
  do_,
  while_,
  if_,
  else_,
  elseif,
  case_,
  otherwise,
  endcase,
  enddo,
  endif,
  for_,
  next,
  endfor,
  scan,
  endscan,
  begin,
  sequence,
  recover,
  end,
  procedure,
  function,
  static_,
  init,
  exit,
  return_,
  text,
  endtext,
  note,
};

struct Keyword {
  std::string_view spelling;
  Word word;
};

// Matched as commands are: the whole word or at least its first four
// letters. ELSEIF is told from ELSE by its fifth letter.
constexpr std::array kKeywords = {
    Keyword{"BEGIN", Word::begin},       Keyword{"CASE", Word::case_},
    Keyword{"DO", Word::do_},            Keyword{"ELSE", Word::else_},
    Keyword{"ELSEIF", Word::elseif},     Keyword{"END", Word::end},
    Keyword{"ENDCASE", Word::endcase},   Keyword{"ENDDO", Word::enddo},
    Keyword{"ENDFOR", Word::endfor},     Keyword{"ENDIF", Word::endif},
    Keyword{"ENDSCAN", Word::endscan},   Keyword{"ENDTEXT", Word::endtext},
    Keyword{"EXIT", Word::exit},         Keyword{"FOR", Word::for_},
    Keyword{"FUNCTION", Word::function}, Keyword{"IF", Word::if_},
    Keyword{"INIT", Word::init},         Keyword{"NEXT", Word::next},
    Keyword{"NOTE", Word::note},         Keyword{"OTHERWISE", Word::otherwise},
    Keyword{"PROCEDURE", Word::procedure}, Keyword{"RECOVER", Word::recover},
    Keyword{"RETURN", Word::return_},    Keyword{"SCAN", Word::scan},
    Keyword{"SEQUENCE", Word::sequence}, Keyword{"STATIC", Word::static_},
    Keyword{"TEXT", Word::text},         Keyword{"WHILE", Word::while_},
};
constexpr std::size_t kLongestKeyword = 9;

constexpr bool is_blank(unsigned char c) { return c == ' ' || c == '\t'; }

constexpr bool is_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Bytes that continue a name: a word holding any other than letters is no
// keyword, and a keyword followed by one is part of a longer name.
constexpr bool is_name_byte(unsigned char c) {
  return is_letter(c) || (c >= '0' && c <= '9') || c == '_' || c >= 0x80;
}

constexpr unsigned char upper(unsigned char c) {
  return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 32) : c;
}

Word lookup(std::string_view word) {
  if (word.empty() || word.size() > kLongestKeyword) return Word::none;
  char up[kLongestKeyword];
  for (std::size_t i = 0; i < word.size(); ++i) {
    const auto c = static_cast<unsigned char>(word[i]);
    if (!is_letter(c)) return Word::none;
    up[i] = static_cast<char>(upper(c));
  }
  const std::string_view w(up, word.size());
  Word found = Word::none;
  for (const Keyword& k : kKeywords) {
    if (k.spelling[0] != w[0]) continue;
    const std::size_t least = k.spelling.size() < 4 ? k.spelling.size() : 4;
    if (w.size() >= least && w.size() <= k.spelling.size() && k.spelling.starts_with(w)) {
      found = k.word;
      // ELSE itself also begins ELSEIF; the exact spelling wins.
      if (w.size() == k.spelling.size()) return found;
    }
  }
  return found;
}

// The bytes of rewritten text the default reading treats specially.
enum Class : std::uint8_t { kOther, kBlank, kSpecial };

constexpr std::array<std::uint8_t, 256> kClasses = [] {
  std::array<std::uint8_t, 256> t{};
  t[' '] = kBlank;
  t['\t'] = kBlank;
  for (const unsigned char c : std::string_view("\n\r\"'*&;\x1A")) t[c] = kSpecial;
  return t;
}();

struct Names {
  std::string_view opener;
  std::string_view closer;
};

Names names_of(BlockKind kind) {
  switch (kind) {
    case BlockKind::loop:
      return {"DO WHILE", "ENDDO"};
    case BlockKind::if_block:
      return {"IF", "ENDIF"};
    case BlockKind::case_block:
      return {"DO CASE", "ENDCASE"};
    case BlockKind::for_loop:
      return {"FOR", "NEXT"};
    case BlockKind::scan:
      return {"SCAN", "ENDSCAN"};
    case BlockKind::sequence:
      return {"BEGIN SEQUENCE", "END SEQUENCE"};
    case BlockKind::body:
      break;
  }
  return {"PROCEDURE", "RETURN"};
}

void say(Indenter& ind, std::uint64_t line, std::string_view what) {
  if (ind.messages == nullptr) return;
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, line);
  std::string text = "voke: ";
  text += ind.name;
  text += ':';
  text.append(digits, end);
  text += ": ";
  text += what;
  text += '\n';
  sink_write(*ind.messages, text.data(), text.size());
  sink_message_done(*ind.messages);
}

void say_unclosed(Indenter& ind, const OpenBlock& b) {
  const Names n = names_of(b.kind);
  std::string what(n.opener);
  what += " without ";
  what += n.closer;
  say(ind, b.line, what);
}

std::uint64_t share(const OpenBlock& b) {
  return b.kind == BlockKind::case_block && b.arm ? 2 : 1;
}

void open_block(Indenter& ind, BlockKind kind) {
  if (ind.blocks.size() < kMaxBlocks && ind.untracked == 0) {
    ind.blocks.push_back(OpenBlock{kind, false, ind.line});
  } else {
    ++ind.untracked;
  }
  ++ind.level;
}

void pop_block(Indenter& ind) {
  if (ind.untracked != 0) {
    --ind.untracked;
    --ind.level;
    return;
  }
  ind.level -= share(ind.blocks.back());
  ind.blocks.pop_back();
}

// Finds the innermost open block of `kind` within the current body; blocks
// inside it are left open by mistake, so they are named and closed. False
// when there is none (or the blocks are too deep to be told apart).
bool unwind_to(Indenter& ind, BlockKind kind) {
  std::size_t k = ind.blocks.size();
  while (k != 0 && ind.blocks[k - 1].kind != kind && ind.blocks[k - 1].kind != BlockKind::body) {
    --k;
  }
  if (k == 0 || ind.blocks[k - 1].kind != kind) return false;
  for (std::size_t i = k; i < ind.blocks.size(); ++i) say_unclosed(ind, ind.blocks[i]);
  while (ind.blocks.size() > k) pop_block(ind);
  return true;
}

// Closes everything at a PROCEDURE or FUNCTION line or at the end of the text.
void close_all(Indenter& ind) {
  for (const OpenBlock& b : ind.blocks) {
    if (b.kind != BlockKind::body) say_unclosed(ind, b);
  }
  ind.blocks.clear();
  ind.untracked = 0;
  ind.level = 0;
}

// A closing word: the level of its own line.
std::uint64_t close_block(Indenter& ind, BlockKind kind, std::string_view what) {
  if (ind.untracked != 0) {
    pop_block(ind);
  } else if (unwind_to(ind, kind)) {
    pop_block(ind);
  } else {
    say(ind, ind.line, what);
  }
  return ind.level;
}

// A dividing word (ELSE, CASE, RECOVER): the level of its own line.
std::uint64_t divide_block(Indenter& ind, BlockKind kind, std::string_view what) {
  if (ind.untracked != 0) return ind.level - 1;
  if (!unwind_to(ind, kind)) {
    say(ind, ind.line, what);
    return ind.level;
  }
  OpenBlock& b = ind.blocks.back();
  if (kind == BlockKind::case_block && !b.arm) {
    // The first arm: the CASE line one level inside DO CASE, its
    // statements one further.
    b.arm = true;
    return ind.level++;
  }
  return ind.level - 1;
}

struct Head {
  Word first = Word::none;
  Word second = Word::none;
};

// Reads the first two words of a statement from the held line start.
Head read_head(std::string_view h) {
  Head head;
  std::size_t i = 0;
  while (i < h.size() && is_name_byte(static_cast<unsigned char>(h[i]))) ++i;
  head.first = lookup(h.substr(0, i));
  if (head.first == Word::none) return head;
  std::size_t j = i;
  while (j < h.size() && is_blank(static_cast<unsigned char>(h[j]))) ++j;
  if (j < h.size()) {
    // A name given a value, or a field named through its alias, is no
    // command: `text = "..."`, `next := 1`, `end->name`.
    const char c = h[j];
    const char c2 = j + 1 < h.size() ? h[j + 1] : '\0';
    if (c == '=' || (c2 == '=' && c != 0 && std::strchr(":+-*/%^", c) != nullptr) ||
        (c == '-' && c2 == '>')) {
      head.first = Word::none;
      return head;
    }
  }
  if (j == i) return head;  // nothing between the words
  std::size_t k = j;
  while (k < h.size() && is_name_byte(static_cast<unsigned char>(h[k]))) ++k;
  head.second = lookup(h.substr(j, k - j));
  return head;
}

bool wants_second_word(Word w) {
  return w == Word::do_ || w == Word::begin || w == Word::end || w == Word::static_ ||
         w == Word::init || w == Word::exit;
}

// Decides a statement's first line by its first words: the level it stands
// at, and what it opens or closes.
std::uint64_t place_statement(Indenter& ind, const Head& head) {
  const std::uint64_t here = ind.level;
  switch (head.first) {
    case Word::do_:
      if (head.second == Word::while_) {
        open_block(ind, BlockKind::loop);
      } else if (head.second == Word::case_) {
        open_block(ind, BlockKind::case_block);
      }
      return here;  // any other DO runs a procedure
    case Word::while_:
      open_block(ind, BlockKind::loop);
      return here;
    case Word::if_:
      open_block(ind, BlockKind::if_block);
      return here;
    case Word::for_:
      open_block(ind, BlockKind::for_loop);
      return here;
    case Word::scan:
      open_block(ind, BlockKind::scan);
      return here;
    case Word::begin:
      if (head.second == Word::sequence) open_block(ind, BlockKind::sequence);
      return here;
    case Word::else_:
      return divide_block(ind, BlockKind::if_block, "ELSE without IF");
    case Word::elseif:
      return divide_block(ind, BlockKind::if_block, "ELSEIF without IF");
    case Word::case_:
      return divide_block(ind, BlockKind::case_block, "CASE without DO CASE");
    case Word::otherwise:
      return divide_block(ind, BlockKind::case_block, "OTHERWISE without DO CASE");
    case Word::recover:
      return divide_block(ind, BlockKind::sequence, "RECOVER without BEGIN SEQUENCE");
    case Word::enddo:
      return close_block(ind, BlockKind::loop, "ENDDO without DO WHILE");
    case Word::endif:
      return close_block(ind, BlockKind::if_block, "ENDIF without IF");
    case Word::endcase:
      return close_block(ind, BlockKind::case_block, "ENDCASE without DO CASE");
    case Word::next:
      return close_block(ind, BlockKind::for_loop, "NEXT without FOR");
    case Word::endfor:
      return close_block(ind, BlockKind::for_loop, "ENDFOR without FOR");
    case Word::endscan:
      return close_block(ind, BlockKind::scan, "ENDSCAN without SCAN");
    case Word::end:
      if (head.second == Word::sequence) {
        return close_block(ind, BlockKind::sequence, "END SEQUENCE without BEGIN SEQUENCE");
      }
      // END on its own closes whatever block is innermost.
      if (ind.untracked != 0 || (!ind.blocks.empty() && ind.blocks.back().kind != BlockKind::body)) {
        pop_block(ind);
      } else {
        say(ind, ind.line, "END without an open block");
      }
      return ind.level;
    case Word::static_:
    case Word::init:
    case Word::exit:
      if (head.second != Word::procedure && head.second != Word::function) return here;
      [[fallthrough]];
    case Word::procedure:
    case Word::function:
      // A procedure runs to the next one: the header at the margin, the
      // body one level in.
      close_all(ind);
      open_block(ind, BlockKind::body);
      return 0;
    case Word::return_:
      // A RETURN directly in a body ends it, at the margin below its header.
      if (ind.untracked == 0 && !ind.blocks.empty() && ind.blocks.back().kind == BlockKind::body) {
        pop_block(ind);
        return 0;
      }
      return here;
    case Word::text:
      ind.text_pending = true;
      ind.text_line = ind.line;
      return here;
    case Word::endtext:
      say(ind, ind.line, "ENDTEXT without TEXT");
      return here;
    case Word::note:
      ind.note_line = true;
      return here;
    case Word::none:
    case Word::sequence:
      break;
  }
  return here;
}

void write_indent(Indenter& ind, std::uint64_t level) {
  if (level > kDeepest) level = kDeepest;
  if (ind.style.tab) {
    for (std::uint64_t i = 0; i < level; ++i) sink_put(*ind.out, '\t');
    return;
  }
  std::size_t n = static_cast<std::size_t>(level) * ind.style.width;
  while (n != 0) {
    static constexpr char kRun[] = "                                                                ";
    const std::size_t step = n < sizeof kRun - 1 ? n : sizeof kRun - 1;
    sink_write(*ind.out, kRun, step);
    n -= step;
  }
}

// Skips the stored text up to the place that matches what has been written.
void follow_stored(Indenter& ind) {
  const std::string& raw = ind.raw;
  while (ind.raw_lines != 0) {
    const void* lf = std::memchr(raw.data() + ind.raw_at, '\n', raw.size() - ind.raw_at);
    if (lf == nullptr) {
      ind.raw_at = raw.size();
      break;
    }
    ind.raw_at = static_cast<std::size_t>(static_cast<const char*>(lf) - raw.data()) + 1;
    --ind.raw_lines;
    ind.raw_column = 0;
  }
  if (ind.raw_lines == 0 && ind.column > ind.raw_column) {
    // Within a line the two texts go byte for byte; only the rewritten
    // text's CR before a bare LF has no stored byte, so stop at the LF.
    const std::size_t left = raw.size() - ind.raw_at;
    std::size_t n = static_cast<std::size_t>(ind.column - ind.raw_column);
    if (n > left) n = left;
    const void* lf = std::memchr(raw.data() + ind.raw_at, '\n', n);
    if (lf != nullptr) n = static_cast<std::size_t>(static_cast<const char*>(lf) - raw.data()) - ind.raw_at;
    ind.raw_at += n;
    ind.raw_column += n;
  }
  if (ind.raw_at >= 65536 && ind.raw_at * 2 >= raw.size()) {
    ind.raw.erase(0, ind.raw_at);
    ind.raw_at = 0;
  }
}

// The stored letter for the rewritten byte at `column` of a TEXT line.
unsigned char stored_letter(const Indenter& ind, std::uint64_t column, unsigned char c) {
  if (!is_letter(c) || ind.raw_lines != 0 || column < ind.raw_column) return c;
  const std::uint64_t at = ind.raw_at + (column - ind.raw_column);
  if (at >= ind.raw.size()) return c;
  const auto s = static_cast<unsigned char>(ind.raw[static_cast<std::size_t>(at)]);
  return upper(s) == upper(c) ? s : c;
}

void end_of_line(Indenter& ind) {
  ind.continued = ind.mode <= 1 && ind.semicolon && !ind.note_line && ind.phase != Indenter::Phase::text_line;
  if (ind.mode == 1) ind.mode = 0;
  ind.ampersand_seen = false;
  ind.ampersand_last = false;
  ind.semicolon = false;
  ind.semicolon_cr = false;
  ind.note_line = false;
  if (ind.text_pending && !ind.continued) {
    ind.text_pending = false;
    ind.in_text = true;
  }
  ++ind.line;
  ++ind.raw_lines;
  ind.column = 0;
  ind.raw_column = 0;
  ind.phase = Indenter::Phase::line_start;
}

void end_of_text(Indenter& ind) {
  if (ind.phase == Indenter::Phase::ended) return;
  ind.phase = Indenter::Phase::ended;
  close_all(ind);
  if (ind.in_text || ind.text_pending) say(ind, ind.text_line, "TEXT without ENDTEXT");
  ind.in_text = ind.text_pending = false;
}

// Follows the default reading over one byte of a line. False at the end of
// the line or of the text, which the caller handles.
inline bool step(Indenter& ind, unsigned char c) {
  switch (ind.mode) {
    case 1:
      return c != '\n' && c != kCtrlZ;
    case 2:
      if (c == '"') {
        ind.mode = 0;
      }
      return c != '\n' && c != kCtrlZ;
    case 3:
      if (c == '\'') ind.mode = 0;
      return c != '\n' && c != kCtrlZ;
    default:
      break;
  }
  const std::uint8_t cls = kClasses[c];
  if (cls == kOther) {
    ind.semicolon = false;
    ind.ampersand_last = false;
    return true;
  }
  if (cls == kBlank) {
    if (ind.semicolon_cr) ind.semicolon = false;
    ind.ampersand_last = false;
    return true;
  }
  const bool after_ampersand = ind.ampersand_last;
  ind.ampersand_last = false;
  switch (c) {
    case '\n':
    case kCtrlZ:
      return false;
    case ';':
      ind.semicolon = true;
      ind.semicolon_cr = false;
      return true;
    case '\r':
      // A CR right after the ';' may be the line end's.
      if (ind.semicolon && !ind.semicolon_cr) {
        ind.semicolon_cr = true;
      } else {
        ind.semicolon = false;
      }
      return true;
    case '*':
      ind.mode = 1;
      return true;
    case '&':
      if (ind.ampersand_seen) {
        ind.mode = 1;
        if (after_ampersand) ind.semicolon = ind.semicolon_before_ampersand;
      } else {
        ind.ampersand_seen = true;
        ind.semicolon_before_ampersand = ind.semicolon;
        ind.semicolon = false;
        ind.ampersand_last = true;
      }
      return true;
    case '"':
      ind.mode = 2;
      ind.semicolon = false;
      return true;
    default:  // '\''
      ind.mode = 3;
      ind.semicolon = false;
      return true;
  }
}

// Writes bytes of a line as they stand, following the reading; returns
// where it stopped (after a line end, or at the end of the data).
const unsigned char* pass_line(Indenter& ind, const unsigned char* p, const unsigned char* end) {
  const unsigned char* from = p;
  while (p != end) {
    const unsigned char c = *p++;
    if (ind.mode == 0 && kClasses[c] == kOther) {
      ind.semicolon = false;
      ind.ampersand_last = false;
      continue;
    }
    if (!step(ind, c)) {
      if (c == kCtrlZ) {
        ind.column += static_cast<std::uint64_t>(p - from);
        sink_write(*ind.out, from, static_cast<std::size_t>(p - from));
        end_of_text(ind);
        return p;
      }
      ind.column += static_cast<std::uint64_t>(p - from);
      sink_write(*ind.out, from, static_cast<std::size_t>(p - from));
      end_of_line(ind);
      return p;
    }
  }
  ind.column += static_cast<std::uint64_t>(p - from);
  sink_write(*ind.out, from, static_cast<std::size_t>(p - from));
  return p;
}

// As pass_line, for a line of a TEXT block: letters as stored.
const unsigned char* pass_text_line(Indenter& ind, const unsigned char* p,
                                    const unsigned char* end) {
  while (p != end) {
    const unsigned char c = *p++;
    sink_put(*ind.out, stored_letter(ind, ind.column, c));
    ++ind.column;
    if (!step(ind, c)) {
      if (c == kCtrlZ) {
        end_of_text(ind);
      } else {
        end_of_line(ind);
      }
      return p;
    }
  }
  return p;
}

bool is_blank_line(std::string_view h) {
  return h.empty() || h[0] == '\n' || h[0] == static_cast<char>(kCtrlZ) ||
         (h.size() >= 2 && h[0] == '\r' && h[1] == '\n');
}

// Whether the held start of a code line is enough to place it: its first
// word and what follows it, and the second word where the first needs one.
bool head_complete(std::string_view h) {
  std::size_t i = 0;
  while (i < h.size() && is_name_byte(static_cast<unsigned char>(h[i]))) ++i;
  if (i == h.size()) return false;
  if (i == 0) return h[0] != '\r' || h.size() >= 2;  // a CR may start the line end
  std::size_t j = i;
  while (j < h.size() && is_blank(static_cast<unsigned char>(h[j]))) ++j;
  if (j == h.size()) return false;
  const auto c = static_cast<unsigned char>(h[j]);
  if (c != 0 && std::strchr(":+-*/%^", c) != nullptr && j + 1 == h.size()) return false;
  if (!is_name_byte(c) || j == i || !wants_second_word(lookup(h.substr(0, i)))) return true;
  std::size_t k = j;
  while (k < h.size() && is_name_byte(static_cast<unsigned char>(h[k]))) ++k;
  return k < h.size();
}

// Places a code line from its held start and writes that start. The
// ENDTEXT that ends a TEXT block is placed but not read as a statement.
void place_line(Indenter& ind, bool ends_text = false) {
  const std::string_view h = ind.head;
  if (!is_blank_line(h)) {
    std::uint64_t level;
    if (ind.continued) {
      level = ind.statement_level + 1;
    } else if (ends_text) {
      level = ind.statement_level = ind.level;
    } else {
      level = place_statement(ind, read_head(h));
      ind.statement_level = level;
    }
    write_indent(ind, level);
  } else {
    ind.continued = false;
  }
  ind.phase = Indenter::Phase::body;
  std::string held;
  held.swap(ind.head);
  const auto* q = reinterpret_cast<const unsigned char*>(held.data());
  pass_line(ind, q, q + held.size());
}

// A line of a TEXT block: ENDTEXT as its first word ends the block, any
// other line is text.
void place_text_line(Indenter& ind) {
  std::string held;
  held.swap(ind.head);
  std::size_t i = 0;
  while (i < held.size() && is_blank(static_cast<unsigned char>(held[i]))) ++i;
  std::size_t k = i;
  while (k < held.size() && is_name_byte(static_cast<unsigned char>(held[k]))) ++k;
  const auto* q = reinterpret_cast<const unsigned char*>(held.data());
  if (lookup(std::string_view(held).substr(i, k - i)) != Word::endtext) {
    ind.phase = Indenter::Phase::text_line;
    // The held bytes end at the line's first word, so no more than this line.
    pass_text_line(ind, q, q + held.size());
    return;
  }
  ind.in_text = false;
  if (ind.mode >= 2) {
    // The line begins inside quoted text: as it stands.
    ind.phase = Indenter::Phase::body;
    pass_line(ind, q, q + held.size());
    return;
  }
  ind.column += i;  // the blanks go
  ind.head.assign(held, i, std::string::npos);
  place_line(ind, true);
}

// Whether the held start of a TEXT line shows its first word whole.
bool text_head_complete(std::string_view h) {
  std::size_t i = 0;
  while (i < h.size() && is_blank(static_cast<unsigned char>(h[i]))) ++i;
  while (i < h.size() && is_name_byte(static_cast<unsigned char>(h[i]))) ++i;
  return i < h.size();
}

}  // namespace

bool read_indent_style(std::string_view value, IndentStyle& style) {
  if (value == "tab") {
    style = IndentStyle{1, true};
    return true;
  }
  if (value.size() == 1 && value[0] >= '1' && value[0] <= '8') {
    style = IndentStyle{static_cast<unsigned>(value[0] - '0'), false};
    return true;
  }
  return false;
}

void indent_begin(Indenter& ind, IndentStyle style, ByteSink& out, ByteSink* messages,
                  std::string_view name) {
  ind = Indenter{};
  ind.style = style;
  ind.out = &out;
  ind.messages = messages;
  ind.name = name;
}

void indent_stored(Indenter& ind, const unsigned char* data, std::size_t size) {
  if (ind.phase == Indenter::Phase::ended) return;
  ind.raw.append(reinterpret_cast<const char*>(data), size);
}

void indent_text(Indenter& ind, const unsigned char* data, std::size_t size) {
  const unsigned char* p = data;
  const unsigned char* const end = data + size;
  while (p != end) {
    switch (ind.phase) {
      case Indenter::Phase::ended:
        sink_write(*ind.out, p, static_cast<std::size_t>(end - p));
        return;
      case Indenter::Phase::line_start:
        ind.head.clear();
        if (ind.in_text) {
          follow_stored(ind);
          ind.phase = Indenter::Phase::text_head;
        } else if (ind.mode >= 2) {
          ind.phase = Indenter::Phase::body;  // inside quoted text: as it stands
        } else {
          ind.phase = Indenter::Phase::head;
        }
        continue;
      case Indenter::Phase::text_head:
        // Held until it is clear whether the line is ENDTEXT.
        while (p != end) {
          ind.head.push_back(static_cast<char>(*p++));
          if (text_head_complete(ind.head) || ind.head.size() >= kHeadLimit) {
            place_text_line(ind);
            break;
          }
        }
        continue;
      case Indenter::Phase::head:
        // Leading blanks go; the rest is held until it places the line.
        while (p != end) {
          const unsigned char c = *p;
          if (ind.head.empty() && is_blank(c)) {
            ++p;
            ++ind.column;
            continue;
          }
          ind.head.push_back(static_cast<char>(c));
          ++p;
          if (c == '\n' || c == kCtrlZ || ind.head.size() >= kHeadLimit ||
              head_complete(ind.head)) {
            place_line(ind);
            break;
          }
        }
        continue;
      case Indenter::Phase::body:
        p = pass_line(ind, p, end);
        continue;
      case Indenter::Phase::text_line:
        p = pass_text_line(ind, p, end);
        continue;
    }
  }
  follow_stored(ind);
}

void indent_end(Indenter& ind) {
  // A last line without a line end may still be held.
  if (ind.phase == Indenter::Phase::head && !ind.head.empty()) {
    place_line(ind);
  } else if (ind.phase == Indenter::Phase::text_head && !ind.head.empty()) {
    place_text_line(ind);
  }
  end_of_text(ind);
}

bool indent_flush(void* context, const unsigned char* data, std::size_t size) {
  auto& ind = *static_cast<Indenter*>(context);
  indent_text(ind, data, size);
  return !ind.out->failed;
}

std::string indent_bytes(std::string_view rewritten, std::string_view stored, IndentStyle style,
                         std::string* messages, std::string_view name) {
  std::string result;
  std::string said;
  unsigned char out_buffer[4096];
  unsigned char message_buffer[1024];
  ByteSink out{out_buffer, 0, sizeof out_buffer, flush_to_string, &result};
  ByteSink notes{message_buffer, 0, sizeof message_buffer, flush_to_string, &said};
  Indenter ind;
  indent_begin(ind, style, out, messages != nullptr ? &notes : nullptr, name);
  indent_stored(ind, reinterpret_cast<const unsigned char*>(stored.data()), stored.size());
  indent_text(ind, reinterpret_cast<const unsigned char*>(rewritten.data()), rewritten.size());
  indent_end(ind);
  sink_drain(out);
  sink_drain(notes);
  if (messages != nullptr) *messages = said;
  return result;
}

}  // namespace voke
