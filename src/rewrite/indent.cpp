#include "rewrite/indent.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace voke {
namespace {

constexpr unsigned char kCtrlZ = 0x1A;

// How many open blocks are kept with their kind and line; deeper ones are
// only counted, so a file of nothing but IF lines needs no more memory.
constexpr std::size_t kMaxBlocks = 4096;
// The deepest level written out. Deeper code stands at this level, so that
// a file of a million IF lines does not grow into terabytes of blanks.
constexpr std::uint64_t kDeepest = 64;
// The most stored text held in memory ahead of what has been written; the
// rest waits in the spill, when there is one.
constexpr std::size_t kStoredInMemory = std::size_t{1} << 20;
// The most of a line's start that is held to find its first two words.
constexpr std::size_t kHeadLimit = 256;

// The most of a TEXT block's line that is held, blanks and all, to find
// whether its first word is ENDTEXT: the deepest indentation this filter
// writes (64 levels of 8 spaces) and a head beyond it, so that an ENDTEXT
// it indented is found again when the indented file is indented once more.
constexpr std::size_t kTextHeadLimit = static_cast<std::size_t>(kDeepest) * 8 + kHeadLimit;
// The most lines of a chunk that are marked beside the scan: 256 KiB of
// marks, lines of 16 bytes on average in a chunk of 256 KiB.
constexpr std::size_t kMostMarks = 16384;
// The marks of block lines are counted in 16 bits.
static_assert(kMostMarks <= 65536);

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
  // cppcheck-suppress unusedStructMember ; read by lookup() and the index
  std::string_view spelling;
  Word word;
};

// Matched as commands are: the whole word or at least its first four
// letters. ELSEIF is told from ELSE by its fifth letter.
constexpr std::array kKeywords = {
    Keyword{"BEGIN", Word::begin},
    Keyword{"CASE", Word::case_},
    Keyword{"DO", Word::do_},
    Keyword{"ELSE", Word::else_},
    Keyword{"ELSEIF", Word::elseif},
    Keyword{"END", Word::end},
    Keyword{"ENDCASE", Word::endcase},
    Keyword{"ENDDO", Word::enddo},
    Keyword{"ENDFOR", Word::endfor},
    Keyword{"ENDIF", Word::endif},
    Keyword{"ENDSCAN", Word::endscan},
    Keyword{"ENDTEXT", Word::endtext},
    Keyword{"EXIT", Word::exit},
    Keyword{"FOR", Word::for_},
    Keyword{"FUNCTION", Word::function},
    Keyword{"IF", Word::if_},
    Keyword{"INIT", Word::init},
    Keyword{"NEXT", Word::next},
    Keyword{"NOTE", Word::note},
    Keyword{"OTHERWISE", Word::otherwise},
    Keyword{"PROCEDURE", Word::procedure},
    Keyword{"RECOVER", Word::recover},
    Keyword{"RETURN", Word::return_},
    Keyword{"SCAN", Word::scan},
    Keyword{"SEQUENCE", Word::sequence},
    Keyword{"STATIC", Word::static_},
    Keyword{"TEXT", Word::text},
    Keyword{"WHILE", Word::while_},
};
constexpr std::size_t kLongestKeyword = 9;

constexpr bool is_blank(unsigned char c) { return c == ' ' || c == '\t'; }

constexpr bool is_letter(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Bytes that continue a name: a word holding any other than letters is no
// keyword, and a keyword followed by one is part of a longer name.
constexpr std::array<bool, 256> kNameBytes = [] {
  std::array<bool, 256> t{};
  for (unsigned c = 0; c < 256; ++c) {
    t[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c >= 0x80;
  }
  return t;
}();

constexpr bool is_name_byte(unsigned char c) { return kNameBytes[c]; }

constexpr unsigned char upper(unsigned char c) {
  return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 32) : c;
}

// Keywords by their first four letters (fewer for DO, IF, END and FOR,
// the rest of the four bytes zero), hashed into 64 slots: one load finds
// the only keyword a word can abbreviate. ELSE stands for ELSEIF too.
constexpr std::uint32_t key_of(std::string_view upper_word) {
  std::uint32_t key = 0;
  for (std::size_t i = 0; i < 4 && i < upper_word.size(); ++i) {
    key |= static_cast<std::uint32_t>(static_cast<unsigned char>(upper_word[i])) << (8 * i);
  }
  return key;
}

constexpr std::size_t kSlots = 64;

constexpr std::size_t slot_of(std::uint32_t key, std::uint32_t multiplier) {
  return static_cast<std::size_t>((key * multiplier) >> 26);
}

constexpr std::uint32_t kSlotMultiplier = [] {
  for (std::uint32_t m = 0x9E3779B1U;; m += 2) {
    std::array<bool, kSlots> used{};
    bool clash = false;
    for (const Keyword& k : kKeywords) {
      if (k.word == Word::elseif) continue;
      const std::size_t slot = slot_of(key_of(k.spelling), m);
      clash = clash || used[slot];
      used[slot] = true;
    }
    if (!clash) return m;
  }
}();

struct Slot {
  std::uint32_t key = 0xFFFFFFFFU;
  std::uint8_t index = 0;
};

constexpr std::size_t keyword_index(Word w) {
  std::size_t i = 0;
  while (kKeywords[i].word != w) ++i;
  return i;
}

constexpr std::array<Slot, kSlots> kKeywordSlots = [] {
  std::array<Slot, kSlots> t{};
  std::uint8_t index = 0;
  for (const Keyword& k : kKeywords) {
    if (k.word != Word::elseif) {
      const std::uint32_t key = key_of(k.spelling);
      t[slot_of(key, kSlotMultiplier)] = Slot{key, index};
    }
    ++index;
  }
  return t;
}();

constexpr bool is_letter_byte(char c) { return is_letter(static_cast<unsigned char>(c)); }

constexpr Word lookup(std::string_view word) {
  const std::size_t n = word.size();
  if (n < 2 || n > kLongestKeyword) return Word::none;
  std::array<char, kLongestKeyword> up{};
  bool letters = true;
  for (std::size_t i = 0; i < n; ++i) {
    letters = letters && is_letter_byte(word[i]);
    up[i] = static_cast<char>(upper(static_cast<unsigned char>(word[i])));
  }
  if (!letters) return Word::none;
  const std::string_view w(up.data(), n);
  const std::uint32_t key = key_of(w);
  const Slot& slot = kKeywordSlots[slot_of(key, kSlotMultiplier)];
  if (slot.key != key) return Word::none;
  std::size_t index = slot.index;
  if (kKeywords[index].word == Word::else_ && n > 4) index = keyword_index(Word::elseif);
  const std::string_view k = kKeywords[index].spelling;
  // The word is the keyword or an abbreviation of it of four letters or more.
  if (n > k.size() || k.substr(4 < n ? 4 : n, n > 4 ? n - 4 : 0) != w.substr(4 < n ? 4 : n)) {
    return Word::none;
  }
  return kKeywords[index].word;
}

// Every keyword and each abbreviation of it, in either case, is found, and
// a letter more, a different last letter or a letter too few is not.
constexpr bool lookup_finds_every_keyword() {
  for (const Keyword& k : kKeywords) {
    const std::size_t least = k.spelling.size() < 4 ? k.spelling.size() : 4;
    for (std::size_t n = least; n <= k.spelling.size(); ++n) {
      const Word want = k.word == Word::elseif && n == 4 ? Word::else_ : k.word;
      std::array<char, kLongestKeyword + 1> lower{};
      for (std::size_t i = 0; i < n; ++i) lower[i] = static_cast<char>(k.spelling[i] | 0x20);
      if (lookup(k.spelling.substr(0, n)) != want) return false;
      if (lookup(std::string_view(lower.data(), n)) != want) return false;
      lower[n - 1] = 'q';
      if (lookup(std::string_view(lower.data(), n)) != Word::none) return false;
      if (n == k.spelling.size() && k.word != Word::else_) {
        lower[n - 1] = static_cast<char>(k.spelling[n - 1] | 0x20);
        lower[n] = 'x';
        if (lookup(std::string_view(lower.data(), n + 1)) != Word::none) return false;
      }
    }
    if (least > 2 && lookup(k.spelling.substr(0, least - 1)) == k.word) return false;
  }
  return lookup("D0") == Word::none && lookup("STORE") == Word::none &&
         lookup("SET") == Word::none && lookup("ENDDOX") == Word::none;
}
static_assert(lookup_finds_every_keyword());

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

// Names an unbalanced line: "voke: NAME:LINE: WHAT", with `more` and
// `last` after `what`. The caller ends the messages of a file as one, so a file full of
// unbalanced lines costs no write for each, and the pieces go straight into
// the sink: no text is made for a message.
void say(Indenter& ind, std::uint64_t line, std::string_view what, std::string_view more = {},
         std::string_view last = {}) {
  if (ind.messages == nullptr) return;
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, line);
  ByteSink& sink = *ind.messages;
  sink_write(sink, "voke: ", 6);
  sink_write(sink, ind.name.data(), ind.name.size());
  sink_put(sink, ':');
  sink_write(sink, digits, static_cast<std::size_t>(end - digits));
  sink_write(sink, ": ", 2);
  sink_write(sink, what.data(), what.size());
  sink_write(sink, more.data(), more.size());
  sink_write(sink, last.data(), last.size());
  sink_put(sink, '\n');
}

void say_unclosed(Indenter& ind, const OpenBlock& b) {
  const Names n = names_of(b.kind);
  say(ind, b.line, n.opener, " without ", n.closer);
}

std::uint64_t share(const OpenBlock& b) { return b.kind == BlockKind::case_block && b.arm ? 2 : 1; }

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

// How many bytes from the start of `h` continue a name. Sixteen bytes are
// told at once where there are as many, so a name costs no branch a byte.
std::size_t name_length(std::string_view h, std::size_t from) {
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  while (h.size() - i >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h.data() + i));
    const __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));
    const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(folded, _mm_set1_epi8('a' - 1)),
                                         _mm_cmplt_epi8(folded, _mm_set1_epi8('z' + 1)));
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)),
                                        _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
    const __m128i name =
        _mm_or_si128(_mm_or_si128(letter, digit),
                     _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('_')), _mm_cmplt_epi8(v, zero)));
    const auto bits = static_cast<unsigned>(_mm_movemask_epi8(name));
    if (bits != 0xFFFF) return i + static_cast<std::size_t>(__builtin_ctz(~bits));
    i += 16;
  }
#endif
  while (i < h.size() && is_name_byte(static_cast<unsigned char>(h[i]))) ++i;
  return i;
}

// The first byte from `b` on that is not a blank, or `end`.
const unsigned char* skip_blanks(const unsigned char* b, const unsigned char* end) {
#if defined(__SSE2__)
  while (end - b >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
    const auto bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
        _mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\t')))));
    if (bits != 0xFFFF) return b + __builtin_ctz(~bits);
    b += 16;
  }
#endif
  while (b != end && is_blank(*b)) ++b;
  return b;
}

bool wants_second_word(Word w) {
  return w == Word::do_ || w == Word::begin || w == Word::end || w == Word::static_ ||
         w == Word::init || w == Word::exit;
}

// Reads the first two words of a statement from the start of its line
// (after the leading blanks). False when `h` ends before they are known.
bool read_head(std::string_view h, Head& head) {
  head = Head{};
  const std::size_t i = name_length(h, 0);
  if (i == h.size()) return false;
  if (i == 0) return h[0] != '\r' || h.size() >= 2;  // a CR may begin the line end
  std::size_t j = i;
  while (j < h.size() && is_blank(static_cast<unsigned char>(h[j]))) ++j;
  if (j == h.size()) return false;
  // A name given a value, or a field named through its alias, is no
  // command: `text = "..."`, `next := 1`, `end->name`.
  const auto c = static_cast<unsigned char>(h[j]);
  const bool operator_byte =
      c == ':' || c == '+' || c == '-' || c == '*' || c == '/' || c == '%' || c == '^';
  if (operator_byte && j + 1 == h.size()) return false;
  if (c == '=' || (operator_byte && (h[j + 1] == '=' || (c == '-' && h[j + 1] == '>')))) {
    return true;
  }
  head.first = lookup(h.substr(0, i));
  if (head.first == Word::none || j == i || !is_name_byte(c) || !wants_second_word(head.first)) {
    return true;
  }
  const std::size_t k = name_length(h, j);
  if (k == h.size()) return false;
  head.second = lookup(h.substr(j, k - j));
  return true;
}

// The pairs of bytes that begin a keyword, in either case, one bit each: a
// line whose first two bytes are not among them starts with no block word,
// which one load tells without reading the word.
constexpr std::array<std::uint64_t, 1024> kKeywordStarts = [] {
  std::array<std::uint64_t, 1024> t{};
  for (const Keyword& k : kKeywords) {
    const auto a = static_cast<unsigned>(static_cast<unsigned char>(k.spelling[0]));
    const auto b = static_cast<unsigned>(static_cast<unsigned char>(k.spelling[1]));
    for (const unsigned first : {a, a | 0x20U}) {
      for (const unsigned second : {b, b | 0x20U}) {
        const unsigned i = first << 8 | second;
        t[i >> 6] |= std::uint64_t{1} << (i & 63);
      }
    }
  }
  return t;
}();

// As read_head, first ruling out by two bytes the lines no block word
// begins. A CR may begin the line end, which read_head tells.
[[gnu::always_inline]] inline bool read_head_quick(std::string_view h, Head& head) {
  if (h.size() >= 2 && h[0] != '\r') {
    const unsigned i = static_cast<unsigned>(static_cast<unsigned char>(h[0])) << 8 |
                       static_cast<unsigned char>(h[1]);
    if ((kKeywordStarts[i >> 6] >> (i & 63) & 1) == 0) {
      head = Head{};
      return true;
    }
    // Then by its first four letters, or all of a shorter word, when they
    // are at hand: most words that begin as a block word does (STORE, SET,
    // REPLACE) are none, and a word with a digit or '_' is none either.
    std::uint32_t key = 0;
    std::size_t n = 0;
    while (n < 4 && n < h.size() && is_letter(static_cast<unsigned char>(h[n]))) {
      key |= static_cast<std::uint32_t>(upper(static_cast<unsigned char>(h[n]))) << (8 * n);
      ++n;
    }
    if ((n == 4 || n < h.size()) &&
        ((n < 4 && n < h.size() && is_name_byte(static_cast<unsigned char>(h[n]))) ||
         kKeywordSlots[slot_of(key, kSlotMultiplier)].key != key)) {
      head = Head{};
      return true;
    }
  }
  return read_head(h, head);
}

// What a statement's first word says of the lines that follow, whatever
// the blocks: TEXT begins kept text, a NOTE line continues nothing.
void note_statement(Indenter& ind, const Head& head) {
  if (head.first == Word::text) {
    ind.text_pending = true;
    ind.text_line = ind.line;
  } else if (head.first == Word::note) {
    ind.note_line = true;
  }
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
      if (ind.untracked != 0 ||
          (!ind.blocks.empty() && ind.blocks.back().kind != BlockKind::body)) {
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
    case Word::note:
      note_statement(ind, head);
      return here;
    case Word::endtext:
      say(ind, ind.line, "ENDTEXT without TEXT");
      return here;
    case Word::none:
    case Word::sequence:
      break;
  }
  return here;
}

// Appends bytes to a sink; short runs go straight into its buffer.
inline void put(ByteSink& sink, const void* data, std::size_t size) {
  if (size <= sink.capacity - sink.size) {
    std::memcpy(sink.data + sink.size, data, size);
    sink.size += size;
  } else {
    sink_write(sink, data, size);
  }
}

[[gnu::always_inline]] inline void write_indent(Indenter& ind, std::uint64_t level) {
  static constexpr char kTabs[] =
      "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t"
      "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t";
  static constexpr char kSpaces[] =
      "                                                                "
      "                                                                ";
  static_assert(sizeof kTabs - 1 == kDeepest && sizeof kSpaces - 1 == 2 * kDeepest);
  if (level > kDeepest) level = kDeepest;
#if defined(__SSE2__)
  // Most indentation fits in 64 bytes: four stores, not a call.
  const std::size_t want = ind.style.tab ? static_cast<std::size_t>(level)
                                         : static_cast<std::size_t>(level) * ind.style.width;
  ByteSink& sink = *ind.out;
  if (want <= 64 && sink.capacity - sink.size >= 64) {
    const __m128i fill = _mm_set1_epi8(ind.style.tab ? '\t' : ' ');
    unsigned char* to = sink.data + sink.size;
    for (std::size_t k = 0; k < 4; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 16 * k), fill);
    sink.size += want;
    return;
  }
#endif
  if (ind.style.tab) {
    put(*ind.out, kTabs, static_cast<std::size_t>(level));
    return;
  }
  std::size_t n = static_cast<std::size_t>(level) * ind.style.width;
  while (n != 0) {
    const std::size_t chunk = n < sizeof kSpaces - 1 ? n : sizeof kSpaces - 1;
    put(*ind.out, kSpaces, chunk);
    n -= chunk;
  }
}

// The place of the `count`-th LF after `from` in [from, end), one past it;
// `count` is left at what is still to be skipped when there are fewer.
std::size_t skip_lines(const unsigned char* base, std::size_t from, std::size_t end,
                       std::uint64_t& count) {
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  // Whole runs of 4 KiB with fewer line ends than are to be skipped are
  // counted at once: 255 compares summed bytewise, then added up.
  constexpr std::size_t kRun = std::size_t{255} * 16;
  while (i + kRun <= end) {
    __m128i sums = _mm_setzero_si128();
    for (std::size_t k = 0; k < kRun; k += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i + k));
      sums = _mm_sub_epi8(sums, _mm_cmpeq_epi8(v, lf));
    }
    const __m128i total = _mm_sad_epu8(sums, _mm_setzero_si128());
    const auto n = static_cast<std::uint64_t>(_mm_cvtsi128_si32(total)) +
                   static_cast<std::uint64_t>(_mm_extract_epi16(total, 4));
    if (n >= count) break;
    count -= n;
    i += kRun;
  }
  while (count != 0 && i + 16 <= end) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf)));
    while (mask != 0) {
      if (--count == 0) return i + static_cast<std::size_t>(__builtin_ctz(mask)) + 1;
      mask &= mask - 1;
    }
    i += 16;
  }
#endif
  for (; count != 0 && i < end; ++i) {
    if (base[i] == '\n') --count;
  }
  return i;
}

void follow_in_memory(Indenter& ind);

// Brings spilled stored text back into memory once what is there runs low.
void refill_stored(Indenter& ind) {
  if (ind.spill_at == ind.spilled || ind.spill_failed) return;
  if (ind.raw.size() - ind.raw_at >= kStoredInMemory / 2) return;
  ind.raw.erase(0, ind.raw_at);
  ind.raw_at = 0;
  const std::uint64_t left = ind.spilled - ind.spill_at;
  std::size_t want = kStoredInMemory - ind.raw.size();
  if (want > left) want = static_cast<std::size_t>(left);
  const std::size_t have = ind.raw.size();
  ind.raw.resize(have + want);
  std::size_t got = 0;
  while (got < want) {
    const std::size_t n =
        ind.spill->read(ind.spill->context, ind.spill_at + got,
                        reinterpret_cast<unsigned char*>(ind.raw.data()) + have + got, want - got);
    if (n == 0) {
      ind.spill_failed = true;
      break;
    }
    got += n;
  }
  ind.raw.resize(have + got);
  ind.spill_at += got;
  if (ind.spill_at == ind.spilled && !ind.spill_failed) {
    ind.spill->clear(ind.spill->context);
    ind.spill_at = ind.spilled = 0;
  }
}

// Moves through the stored text to the place that matches what has been
// written, and lets go of what lies before it.
void follow_stored(Indenter& ind) {
  if (ind.spilled != 0) {
    // Through the spill a memory's worth at a time.
    for (;;) {
      refill_stored(ind);
      const std::size_t before = ind.raw_at;
      const std::uint64_t lines = ind.raw_lines;
      const std::uint64_t column = ind.raw_column;
      follow_in_memory(ind);
      const bool moved =
          ind.raw_at != before || ind.raw_lines != lines || ind.raw_column != column;
      if (ind.spilled == 0 || !moved || ind.spill_failed) break;
    }
    return;
  }
  follow_in_memory(ind);
}

// As follow_stored, over what is in memory.
void follow_in_memory(Indenter& ind) {
  const auto* raw = ind.lent != nullptr ? ind.lent
                                        : reinterpret_cast<const unsigned char*>(ind.raw.data());
  const std::size_t size = ind.lent != nullptr ? ind.lent_size : ind.raw.size();
  if (ind.raw_lines != 0) {
    ind.raw_at = skip_lines(raw, ind.raw_at, size, ind.raw_lines);
    ind.raw_column = 0;
  }
  if (ind.raw_lines == 0 && ind.column > ind.raw_column) {
    // Within a line the two texts go byte for byte; only the rewritten
    // text's CR before a bare LF has no stored byte, so stop at the LF.
    std::size_t n = static_cast<std::size_t>(ind.column - ind.raw_column);
    if (n > size - ind.raw_at) n = size - ind.raw_at;
    const void* lf = std::memchr(raw + ind.raw_at, '\n', n);
    if (lf != nullptr)
      n = static_cast<std::size_t>(static_cast<const unsigned char*>(lf) - raw) - ind.raw_at;
    ind.raw_at += n;
    ind.raw_column += n;
  }
  if (ind.raw_at == size && ind.lent == nullptr) {
    ind.raw.clear();
    ind.raw_at = 0;
  }
}

// The stored letter for the rewritten byte at `column` of a TEXT line.
unsigned char stored_letter(Indenter& ind, std::uint64_t column, unsigned char c) {
  if (!is_letter(c) || ind.raw_lines != 0 || column < ind.raw_column) return c;
  if (ind.spilled != 0 && ind.raw_at + (column - ind.raw_column) >= ind.raw.size()) {
    follow_stored(ind);
    if (ind.raw_lines != 0 || column < ind.raw_column) return c;
  }
  const std::uint64_t at = ind.raw_at + (column - ind.raw_column);
  const std::size_t size = ind.lent != nullptr ? ind.lent_size : ind.raw.size();
  if (at >= size) return c;
  const auto s = ind.lent != nullptr ? ind.lent[static_cast<std::size_t>(at)]
                                     : static_cast<unsigned char>(ind.raw[static_cast<std::size_t>(at)]);
  return upper(s) == upper(c) ? s : c;
}

// Notes a line of a chunk prepared beside the scan. A chunk of more lines
// than the marks are kept for (a chunk of very short lines) is left to the
// filter as it is written, so the marks of the chunks in flight stay
// within a bound.
void add_mark(Indenter& ind, const LineMark& m) {
  if (ind.marks->size() < kMostMarks) {
    if (m.how == 0 && m.first != static_cast<std::uint8_t>(Word::none) &&
        ind.block_marks != nullptr) {
      ind.block_marks->push_back(static_cast<std::uint16_t>(ind.marks->size()));
    }
    ind.marks->push_back(m);
  } else {
    ind.marks_full = true;
  }
}

// Notes a line the line loop took whole, which opens or closes nothing: a
// blank line only when it has blanks to lose.
[[gnu::always_inline]] inline void mark_plain_line(Indenter& ind, std::uint64_t line_at,
                                                   std::size_t blanks, bool blank,
                                                   std::uint64_t line, bool continued) {
  if (blank && blanks == 0) return;
  if (ind.marks->size() < kMostMarks) {
    ind.marks->push_back(LineMark{static_cast<std::uint32_t>(line_at),
                                  static_cast<std::uint32_t>(line_at + blanks),
                                  static_cast<std::uint32_t>(blank ? 0 : line - 1), 0, 0,
                                  static_cast<std::uint8_t>(blank ? 4 : continued ? 1 : 0)});
  } else {
    ind.marks_full = true;
  }
}

[[gnu::always_inline]] inline void end_of_line(Indenter& ind) {
  ind.continued =
      ind.mode <= 1 && ind.semicolon && !ind.note_line && ind.phase != Indenter::Phase::text_line;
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
  if (ind.marks != nullptr && ind.phase == Indenter::Phase::text_line && !ind.marks_full) {
    ind.marks->back().at = static_cast<std::uint32_t>(ind.line_at + ind.column);
  }
  ++ind.line;
  ++ind.raw_lines;
  ind.line_at += ind.column;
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

// Follows the default reading over one byte of a TEXT line, where only the
// mode matters. False at the end of the line or of the text.
bool step(Indenter& ind, unsigned char c) {
  if (c == '\n' || c == kCtrlZ) return false;
  switch (ind.mode) {
    case 1:
      return true;
    case 2:
      if (c == '"') ind.mode = 0;
      return true;
    case 3:
      if (c == '\'') ind.mode = 0;
      return true;
    default:
      break;
  }
  switch (c) {
    case '*':
      ind.mode = 1;
      break;
    case '&':
      if (ind.ampersand_seen) ind.mode = 1;
      ind.ampersand_seen = true;
      break;
    case '"':
      ind.mode = 2;
      break;
    case '\'':
      ind.mode = 3;
      break;
    default:
      break;
  }
  return true;
}

// The bytes each mode of the reading has to stop at.
constexpr std::array<std::array<bool, 256>, 4> kStops = [] {
  std::array<std::array<bool, 256>, 4> t{};
  for (auto& mode : t) mode['\n'] = mode[kCtrlZ] = true;
  for (const unsigned char c : std::string_view("\"'*&")) t[0][c] = true;
  t[2]['"'] = true;
  t[3]['\''] = true;
  return t;
}();

// The first byte in [p, end) that the reading in `mode` stops at, or end.
const unsigned char* next_stop(const unsigned char* p, const unsigned char* end, int mode) {
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i ctrl_z = _mm_set1_epi8(static_cast<char>(kCtrlZ));
  const __m128i dq = _mm_set1_epi8('"');
  const __m128i sq = _mm_set1_epi8('\'');
  const __m128i star = _mm_set1_epi8('*');
  const __m128i amp = _mm_set1_epi8('&');
  while (p + 16 <= end) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i m = _mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, ctrl_z));
    if (mode == 0) {
      m = _mm_or_si128(m,
                       _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, dq), _mm_cmpeq_epi8(v, sq)),
                                    _mm_or_si128(_mm_cmpeq_epi8(v, star), _mm_cmpeq_epi8(v, amp))));
    } else if (mode == 2) {
      m = _mm_or_si128(m, _mm_cmpeq_epi8(v, dq));
    } else if (mode == 3) {
      m = _mm_or_si128(m, _mm_cmpeq_epi8(v, sq));
    }
    const auto bits = static_cast<unsigned>(_mm_movemask_epi8(m));
    if (bits != 0) return p + __builtin_ctz(bits);
    p += 16;
  }
#endif
  const std::array<bool, 256>& stops = kStops[static_cast<std::size_t>(mode)];
  while (p != end && !stops[*p]) ++p;
  return p;
}

// Brings the note of a ';' ending the plain text up to date with the
// stretch of plain text [s, e), which holds none of the bytes the reading
// stops at. At an LF, one CR right before it belongs to the line end; at
// the end of a piece, a CR there may yet turn out to.
void settle(Indenter& ind, const unsigned char* s, const unsigned char* e, bool at_lf,
            bool at_piece_end) {
  if (ind.semicolon_cr) {
    ind.semicolon_cr = false;
    if (e == s && at_lf) return;  // the CR was the line end's
    ind.semicolon = false;        // it was a byte of the line
  }
  const unsigned char* b = e;
  bool cr_last = false;
  if (b != s && b[-1] == '\r' && (at_lf || at_piece_end)) {
    --b;
    cr_last = at_piece_end;
  }
  while (b != s && is_blank(b[-1])) --b;
  if (b != s) ind.semicolon = b[-1] == ';';
  ind.semicolon_cr = cr_last;
}

// Follows the reading over a byte it stops at within a line, `q` (a quote,
// '*' or '&'), after the plain text from `stretch`.
void pass_stop(Indenter& ind, const unsigned char* q, const unsigned char* stretch) {
  if (ind.mode != 0) {
    ind.mode = 0;  // the closing quote
    ind.semicolon = false;
    ind.semicolon_cr = false;
    return;
  }
  const bool adjacent = ind.ampersand_last && q == stretch;
  ind.ampersand_last = false;
  switch (*q) {
    case '*':
      settle(ind, stretch, q, false, false);
      ind.mode = 1;
      break;
    case '&':
      if (ind.ampersand_seen) {
        // The second '&' opens a comment; "&&" leaves the ';' before it.
        if (adjacent) {
          ind.semicolon = ind.semicolon_before_ampersand;
          ind.semicolon_cr = false;
        } else {
          settle(ind, stretch, q, false, false);
        }
        ind.mode = 1;
      } else {
        settle(ind, stretch, q, false, false);
        ind.ampersand_seen = true;
        ind.semicolon_before_ampersand = ind.semicolon;
        ind.semicolon = false;
        ind.ampersand_last = true;
      }
      break;
    default:  // a quote opens
      ind.mode = *q == '"' ? 2 : 3;
      ind.semicolon = false;
      ind.semicolon_cr = false;
      break;
  }
}

#if defined(__SSE2__)
// Where the bytes the reading stops at stand among 64 bytes, a bit each:
// the line ends, and every byte that may change the reading (a quote, '*',
// '&') or end the line, each told by its value as it comes.
struct WindowMasks {
  std::uint64_t line_end, stops;
};

WindowMasks window_masks(const unsigned char* p) {
  WindowMasks m{};
  for (std::size_t k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const __m128i end = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')),
                                     _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(kCtrlZ))));
    const __m128i quote = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                       _mm_cmpeq_epi8(v, _mm_set1_epi8('\'')));
    const __m128i comment = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('*')),
                                         _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
    const auto bits = [&](__m128i x) {
      return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(x))) << (16 * k);
    };
    m.line_end |= bits(end);
    m.stops |= bits(_mm_or_si128(end, _mm_or_si128(quote, comment)));
  }
  return m;
}

// Copies a line of at most 64 bytes in four stores when the sink has room
// for all 64: a call to memcpy costs more than the line.
void put_window(ByteSink& sink, const unsigned char* p, std::size_t size) {
  if (sink.capacity - sink.size < 64) {
    put(sink, p, size);
    return;
  }
  unsigned char* to = sink.data + sink.size;
  for (std::size_t k = 0; k < 4; ++k) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 16 * k),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k)));
  }
  sink.size += size;
}

// The masks of the last window read within one piece of text, so that the
// short lines after a line in it are read from them instead of again.
struct WindowCache {
  const unsigned char* at = nullptr;
  WindowMasks masks{};
};

// The masks of the 64 bytes at `p`, from the cached window when `p` is in
// it and a line end of that window follows `p` (the bits past the window
// are then never looked at), otherwise read afresh and cached.
WindowMasks masks_at(WindowCache* cache, const unsigned char* p) {
  if (cache == nullptr) return window_masks(p);
  if (cache->at != nullptr && p >= cache->at && p - cache->at < 64) {
    const auto off = static_cast<unsigned>(p - cache->at);
    const WindowMasks m{cache->masks.line_end >> off, cache->masks.stops >> off};
    if (m.line_end != 0) return m;
  }
  cache->at = p;
  cache->masks = window_masks(p);
  return cache->masks;
}

// As pass_line, for a line that ends within the 64 bytes at `p`: the
// events of the line are taken from the window's masks, one bit at a time.
// Null when the line goes on past the window.
const unsigned char* pass_window_line(Indenter& ind, const unsigned char* p, WindowCache* cache) {
  const WindowMasks m = masks_at(cache, p);
  if (m.line_end == 0) return nullptr;
  const auto e = static_cast<unsigned>(__builtin_ctzll(m.line_end));
  const unsigned char* stretch = p;  // where the current run of plain text began
  // The bytes before the line end that may change the reading, in turn;
  // inside quoted text only its closing quote does, in a comment none.
  std::uint64_t ahead = m.stops & ((std::uint64_t{1} << e) - 1);
  while (ahead != 0 && ind.mode != 1) {
    const unsigned char* const q = p + __builtin_ctzll(ahead);
    ahead &= ahead - 1;
    if ((ind.mode == 2 && *q != '"') || (ind.mode == 3 && *q != '\'')) continue;
    pass_stop(ind, q, stretch);
    stretch = q + 1;
  }
  const unsigned char* const q = p + e;
  const unsigned char c = *q;
  if (ind.mode == 0) settle(ind, stretch, q, c == '\n', false);
  if (ind.marks == nullptr) put_window(*ind.out, p, e + 1);
  ind.column += e + 1;
  if (c == '\n') {
    end_of_line(ind);
  } else {
    end_of_text(ind);
  }
  return q + 1;
}
#else
struct WindowCache {};  // no windows without SSE2
#endif

// Writes bytes of a line as they stand, following the reading; returns
// where it stopped (after a line end, or at the end of the data).
// `cache`, when given, holds the masks of a window of the same piece of
// text that may be read again.
const unsigned char* pass_line(Indenter& ind, const unsigned char* p, const unsigned char* end,
                               [[maybe_unused]] WindowCache* cache = nullptr) {
#if defined(__SSE2__)
  if (end - p >= 64) {
    const unsigned char* after = pass_window_line(ind, p, cache);
    if (after != nullptr) return after;
  }
#endif
  const unsigned char* const from = p;
  const unsigned char* stretch = p;  // where the current run of plain text began
  for (;;) {
    const unsigned char* q = next_stop(p, end, ind.mode);
    if (q == end) {
      if (ind.mode == 0) {
        settle(ind, stretch, end, false, true);
        if (stretch != end) ind.ampersand_last = false;
      }
      if (ind.marks == nullptr) put(*ind.out, from, static_cast<std::size_t>(end - from));
      ind.column += static_cast<std::uint64_t>(end - from);
      return end;
    }
    const unsigned char c = *q;
    p = q + 1;
    if (c == '\n' || c == kCtrlZ) {
      if (ind.mode == 0) settle(ind, stretch, q, c == '\n', false);
      if (ind.marks == nullptr) put(*ind.out, from, static_cast<std::size_t>(p - from));
      ind.column += static_cast<std::uint64_t>(p - from);
      if (c == '\n') {
        end_of_line(ind);
      } else {
        end_of_text(ind);
      }
      return p;
    }
    pass_stop(ind, q, stretch);
    stretch = p;
  }
}

// As pass_line, for a line of a TEXT block: letters as stored.
const unsigned char* pass_text_line(Indenter& ind, const unsigned char* p,
                                    const unsigned char* end) {
  while (p != end) {
    const unsigned char c = *p++;
    if (ind.marks == nullptr) sink_put(*ind.out, stored_letter(ind, ind.column, c));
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

// Places a code line by its start `h` (after the leading blanks) and writes
// its indentation. The ENDTEXT that ends a TEXT block is placed but not
// read as a statement.
[[gnu::always_inline]] inline void place_line(Indenter& ind, std::string_view h, const Head& head,
                                              bool ends_text = false) {
  ind.phase = Indenter::Phase::body;
  if (is_blank_line(h)) {
    ind.continued = false;
    if (ind.marks != nullptr && ind.column != 0) {
      // Its blanks go, and no indentation comes.
      add_mark(ind, LineMark{static_cast<std::uint32_t>(ind.line_at),
                             static_cast<std::uint32_t>(ind.line_at + ind.column), 0, 0, 0, 4});
    }
    return;
  }
  if (ind.marks != nullptr) {
    // A chunk prepared beside the scan: the level is found in order later.
    const std::uint8_t how = ind.continued ? 1 : ends_text ? 2 : 0;
    if (how == 0) note_statement(ind, head);
    add_mark(ind, LineMark{static_cast<std::uint32_t>(ind.line_at),
                           static_cast<std::uint32_t>(ind.line_at + ind.column),
                           static_cast<std::uint32_t>(ind.line - 1),
                           static_cast<std::uint8_t>(head.first),
                           static_cast<std::uint8_t>(head.second), how});
    return;
  }
  std::uint64_t level;
  if (ind.continued) {
    level = ind.statement_level + 1;
  } else if (ends_text) {
    level = ind.statement_level = ind.level;
  } else {
    level = place_statement(ind, head);
    ind.statement_level = level;
  }
  write_indent(ind, level);
}

// Places a code line from its held start and writes that start.
void place_held_line(Indenter& ind, bool ends_text = false, bool at_end = false) {
  std::string held;
  held.swap(ind.head);
  Head head;
  if (at_end) {
    // The end of the text ends the last word as a line end would (a text
    // kept as stored may end with no line end and no Ctrl-Z).
    read_head(held + '\n', head);
  } else {
    read_head(held, head);  // whatever is held is all there is to know
  }
  place_line(ind, held, head, ends_text);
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
    if (ind.marks != nullptr) {
      // Its letters are taken from the stored text as the chunk is written.
      add_mark(ind, LineMark{static_cast<std::uint32_t>(ind.line_at), 0,
                             static_cast<std::uint32_t>(ind.raw_at), 0, 0, 3});
    }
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
  place_held_line(ind, true);
}

// Whether the held start of a TEXT line shows its first word whole.
bool text_head_complete(std::string_view h) {
  std::size_t i = 0;
  while (i < h.size() && is_blank(static_cast<unsigned char>(h[i]))) ++i;
  while (i < h.size() && is_name_byte(static_cast<unsigned char>(h[i]))) ++i;
  return i < h.size();
}

// Writes a line of a TEXT block with the letters it was stored with: the
// two texts go byte for byte within a line.
void put_stored_letters(ByteSink& sink, const unsigned char* p, std::size_t size,
                        const unsigned char* stored, std::size_t stored_size) {
  for (std::size_t i = 0; i < size; ++i) {
    unsigned char c = p[i];
    if (i < stored_size && is_letter(c) && upper(stored[i]) == upper(c)) c = stored[i];
    sink_put(sink, c);
  }
}

#if defined(__SSE2__)
// The first byte from `q` on that ends a line or that the reading in
// `mode` stops at (in plain text a quote, '*' or '&'; in quoted text its
// closing quote), 16 bytes at a time; null when none is found with 16
// bytes still readable at each load.
template <int mode>
[[gnu::always_inline]] inline unsigned stop_bits(const unsigned char* q) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
  __m128i m = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')),
                           _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(kCtrlZ))));
  if constexpr (mode == 0) {
    m = _mm_or_si128(m, _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                                  _mm_cmpeq_epi8(v, _mm_set1_epi8('\''))),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('*')),
                                                  _mm_cmpeq_epi8(v, _mm_set1_epi8('&')))));
  } else if constexpr (mode == 2) {
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  } else if constexpr (mode == 3) {
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('\'')));
  }
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}

// 32 bytes a step, so that the first stop of most lines is found in one,
// with no branch on where in them it is.
template <int mode>
[[gnu::always_inline]] inline const unsigned char* first_stop(const unsigned char* q,
                                                              const unsigned char* end) {
  while (end - q >= 32) {
    const unsigned bits = stop_bits<mode>(q) | stop_bits<mode>(q + 16) << 16;
    if (bits != 0) return q + __builtin_ctz(bits);
    q += 32;
  }
  if (end - q >= 16) {
    const unsigned bits = stop_bits<mode>(q);
    if (bits != 0) return q + __builtin_ctz(bits);
  }
  return nullptr;
}

// Whether the plain text [s, e) ends in ';' (one CR right before a line
// end is the line end's), and `semicolon` when it holds only blanks.
[[gnu::always_inline]] inline bool ends_in_semicolon(const unsigned char* s, const unsigned char* e,
                                                     bool at_lf, bool semicolon) {
  if (at_lf && e != s && e[-1] == '\r') --e;
  while (e != s && is_blank(e[-1])) --e;
  return e != s ? e[-1] == ';' : semicolon;
}

// How a line read from its start in plain text ends: the reading's mode
// after it and whether its plain text ends in ';'.
struct LineEnd {
  const unsigned char* lf;
  int mode;
  bool semicolon;
  bool ampersand_seen;
  bool semicolon_before_ampersand;
};

// Whether a line that begins in plain text at `s` and holds a '*' or '&'
// at `q` (its first stop) but no quote and no ';' before its LF: a comment
// or an operator at most, so it ends in plain text or a comment and
// continues nothing, whatever the reading did over it. `r` then says so.
// False otherwise, or when its end is not found with 32 bytes readable.
[[gnu::always_inline]] inline bool ends_plain(const unsigned char* s, const unsigned char* q,
                                              const unsigned char* end, LineEnd& r) {
  if (*q != '*' && *q != '&') return false;
  const unsigned char* const lf = first_stop<1>(q, end);
  if (lf == nullptr || *lf != '\n' || end - s < 32) return false;
  for (const unsigned char* at = s; at < lf; at += 16) {
    if (end - at < 16) return false;
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i m =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                  _mm_cmpeq_epi8(v, _mm_set1_epi8('\''))),
                     _mm_cmpeq_epi8(v, _mm_set1_epi8(';')));
    auto bits = static_cast<unsigned>(_mm_movemask_epi8(m));
    if (lf - at < 16) bits &= (1U << (lf - at)) - 1;
    if (bits != 0) return false;
  }
  // The '&' state is left as it was: it is read only after an '&' of the
  // same line has set it.
  r = LineEnd{lf, 0, false, false, false};
  return true;
}

// Follows the reading over a line that begins in plain text, from its
// first stop `q` (a quote, '*' or '&'), as pass_line and pass_stop do.
// False when the line runs too near the end of the piece, or holds a
// Ctrl-Z: the phases take it then.
bool walk_line(const unsigned char* s, const unsigned char* q, const unsigned char* end,
               LineEnd& r) {
  int mode = 0;
  bool ampersand_seen = false;
  bool ampersand_last = false;
  bool semicolon = false;
  bool before_ampersand = false;
  const unsigned char* stretch = s;  // where the current run of plain text began
  for (;;) {
    const unsigned char c = *q;
    if (c == '\n') break;
    if (c == kCtrlZ) return false;
    if (mode != 0) {
      mode = 0;  // the closing quote
      semicolon = false;
    } else {
      const bool adjacent = ampersand_last && q == stretch;
      ampersand_last = false;
      if (c == '*') {
        semicolon = ends_in_semicolon(stretch, q, false, semicolon);
        mode = 1;
      } else if (c == '&') {
        if (ampersand_seen) {
          // The second '&' opens a comment; "&&" leaves the ';' before it.
          semicolon = adjacent ? before_ampersand : ends_in_semicolon(stretch, q, false, semicolon);
          mode = 1;
        } else {
          before_ampersand = ends_in_semicolon(stretch, q, false, semicolon);
          ampersand_seen = true;
          semicolon = false;
          ampersand_last = true;
        }
      } else {
        mode = c == '"' ? 2 : 3;  // a quote opens
        semicolon = false;
      }
    }
    stretch = q + 1;
    q = mode == 0   ? first_stop<0>(stretch, end)
        : mode == 1 ? first_stop<1>(stretch, end)
        : mode == 2 ? first_stop<2>(stretch, end)
                    : first_stop<3>(stretch, end);
    if (q == nullptr) return false;
  }
  if (mode == 0) semicolon = ends_in_semicolon(stretch, q, true, semicolon);
  r = LineEnd{q, mode, semicolon, ampersand_seen, before_ampersand};
  return true;
}

// Indents a line whose head `h` has been read and whose body [b, b + n)
// runs to its line end: marks it for a chunk prepared beside the scan, or
// writes its indentation and its body (`roomy` when 64 bytes from `b` may
// be read).
void indent_read_line(Indenter& ind, std::string_view h, const Head& head,
                      const unsigned char* b, std::size_t n, bool roomy) {
  if (ind.marks != nullptr) {
    place_line(ind, h, head);  // marked, not written
    return;
  }
  if (is_blank_line(h)) {
    ind.continued = false;  // its blanks go, and no indentation comes
  } else {
    std::uint64_t level;
    if (ind.continued) {
      level = ind.statement_level + 1;
    } else if (head.first == Word::none) {
      level = ind.statement_level = ind.level;
    } else {
      level = ind.statement_level = place_statement(ind, head);
    }
    write_indent(ind, level);
  }
  if (n <= 64 && roomy) {
    put_window(*ind.out, b, n);  // which falls back to a copy when the sink is nearly full
  } else {
    put(*ind.out, b, n);
  }
}

// Lays out one line of code from a line start: the leading blanks go, the line end (or the first byte
// that may change the reading) is found 16 bytes at a time, the first word
// is looked up only when its first bytes may begin a block word, the
// reading is followed over the few bytes that may change it, and the line
// goes out as its indentation and one copy of the rest. Leaves a line
// start that needs the phases (inside quoted text or a TEXT block, a line
// that may run past the piece or holds a Ctrl-Z) as it is, and gives where
// it stopped; the state is then what the phases would have left.
const unsigned char* lay_out_line(Indenter& ind, const unsigned char* p,
                                  const unsigned char* const end) {
  if (ind.mode == 0 && !ind.in_text && ind.phase == Indenter::Phase::line_start) {
    const unsigned char* b = skip_blanks(p, end);
    const unsigned char* const q = first_stop<0>(b, end);
    if (q == nullptr) return p;
    const std::size_t room = static_cast<std::size_t>(end - b);
    const std::string_view h(reinterpret_cast<const char*>(b),
                             room < kHeadLimit ? room : kHeadLimit);
    Head head;
    if (!read_head_quick(h, head) && h.size() != kHeadLimit) return p;
    LineEnd line{q, 0, false, false, false};
    if (*q == '\n') {
      line.semicolon = ends_in_semicolon(b, q, true, false);
    } else if (!walk_line(b, q, end, line)) {
      ind.column += static_cast<std::uint64_t>(b - p);
      place_line(ind, h, head);
      return pass_line(ind, b, end);
    }
    ind.column += static_cast<std::uint64_t>(b - p);
    const auto n = static_cast<std::size_t>(line.lf + 1 - b);
    indent_read_line(ind, h, head, b, n, end - b >= 64);
    ind.mode = line.mode;
    ind.semicolon = line.semicolon;
    if (line.ampersand_seen) ind.semicolon_before_ampersand = line.semicolon_before_ampersand;
    ind.column += n;
    end_of_line(ind);
    p = line.lf + 1;
  }
  return p;
}
#endif

#if defined(__SSE2__)
// As lay_out_line, for a line the scan noted whole: it begins at `p` in
// plain text outside a TEXT block, its leading blanks end at `b`, its line
// end at `lf` is in plain text, and `semicolon` says whether it continues.
// Gives where the next line begins, or `p` when the phases must take it.
const unsigned char* lay_out_known_line(Indenter& ind, const unsigned char* p,
                                        const unsigned char* b, const unsigned char* lf,
                                        bool semicolon, const unsigned char* end) {
  const auto room = static_cast<std::size_t>(end - b);
  const std::string_view h(reinterpret_cast<const char*>(b), room < kHeadLimit ? room : kHeadLimit);
  Head head;
  if (!read_head_quick(h, head) && h.size() != kHeadLimit) return p;
  ind.column += static_cast<std::uint64_t>(b - p);
  const auto n = static_cast<std::size_t>(lf + 1 - b);
  indent_read_line(ind, h, head, b, n, room >= 64);
  ind.semicolon = semicolon;
  ind.column += n;
  end_of_line(ind);
  return lf + 1;
}
#endif

// The symbol of a byte for the block-word filter: a letter in either case
// 0 to 25, any other byte 31.
constexpr std::array<std::uint8_t, 256> kLetterSymbols = [] {
  std::array<std::uint8_t, 256> t{};
  for (unsigned c = 0; c < 256; ++c) {
    t[c] = is_letter(static_cast<unsigned char>(c)) ? static_cast<std::uint8_t>((c | 0x20U) - 'a')
                                                      : std::uint8_t{31};
  }
  return t;
}();

constexpr unsigned three_symbols(unsigned a, unsigned b, unsigned c) { return a << 10 | b << 5 | c; }

// The first three symbols of each block word (a word of two letters has no
// third letter), one bit each: a line whose first three bytes give none of
// them starts with no block word.
constexpr std::array<std::uint64_t, 512> kBlockWordStarts = [] {
  std::array<std::uint64_t, 512> t{};
  for (const Keyword& k : kKeywords) {
    const auto sym = [&](std::size_t i) -> unsigned {
      return i < k.spelling.size() ? kLetterSymbols[static_cast<unsigned char>(k.spelling[i])] : 31;
    };
    const unsigned i = three_symbols(sym(0), sym(1), sym(2));
    t[i >> 6] |= std::uint64_t{1} << (i & 63);
  }
  return t;
}();

// Whether the word at `b` (three bytes readable) may be a block word.
[[gnu::always_inline]] inline bool may_be_block_word(const unsigned char* b) {
  const unsigned i =
      three_symbols(kLetterSymbols[b[0]], kLetterSymbols[b[1]], kLetterSymbols[b[2]]);
  return (kBlockWordStarts[i >> 6] >> (i & 63) & 1) != 0;
}


#if defined(__SSE2__)
// The 64 bits of a kind of LineFacts from bit `sh` of word w[0] on.
[[gnu::always_inline]] inline std::uint64_t bits_from(const LineFacts::Word* w,
                                                      std::uint64_t LineFacts::Word::*kind,
                                                      unsigned sh) {
  return (w[0].*kind >> sh) | ((w[1].*kind << 1) << (63 - sh));
}

[[gnu::always_inline]] inline __m128i load16(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The highest bit set in the 128 bits `high` `low`, or 0 when none is.
[[gnu::always_inline]] inline unsigned last_of(std::uint64_t low, std::uint64_t high) {
  return high != 0 ? 127 - static_cast<unsigned>(std::countl_zero(high))
                   : 63 - static_cast<unsigned>(std::countl_zero(low | 1));
}

// The first byte from `p` on that is no blank, 16 bytes told at once: few
// lines begin with more blanks.
[[gnu::always_inline]] inline const unsigned char* leading_blanks_end(const unsigned char* p,
                                                                      const unsigned char* end) {
  const __m128i v = load16(p);
  const auto blanks = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
      _mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\t')))));
  return blanks != 0xFFFF ? p + std::countr_one(blanks) : skip_blanks(p, end);
}

// Four 16-byte stores from `to` on.
[[gnu::always_inline]] inline void put_four(unsigned char* to, __m128i a, __m128i b, __m128i c,
                                            __m128i d) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to), a);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 16), b);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 32), c);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 48), d);
}
#endif

// Lays out whole lines of code one after another from a line start, in one
// tight loop a line with the state in locals: the leading blanks skipped 16
// bytes at a time, the line end or first byte that may change the reading
// found the same way, the first word read only when its first three bytes
// may begin a block word, the reading followed over the few bytes that may
// change it, and the line written as its indentation and one copy of the
// rest (or marked, for a chunk prepared beside the scan). Any other line
// is laid out by lay_out_line with the state written back. Stops at a line
// start that needs the phases, and gives where.
//
// A line the scan noted whole in `facts` (of the buffer at `base`) is read
// from its bits alone: its end and leading blanks by a count each, and
// whether it continues by its last byte of plain text. The lines it did not
// note, or whose last such byte is an '&' (which may begin "&&"), are read
// as above.
const unsigned char* lay_out_lines(Indenter& ind, const unsigned char* p,
                                   const unsigned char* const end, const LineFacts* facts,
                                   const unsigned char* base) {
#if defined(__SSE2__)
  ByteSink& out = *ind.out;
  std::vector<LineMark>* const marks = ind.marks;
  const __m128i fill = _mm_set1_epi8(ind.style.tab ? '\t' : ' ');
  const std::size_t per_level = ind.style.tab ? 1 : ind.style.width;
  bool continued = ind.continued;
  std::uint64_t statement_level = ind.statement_level;
  std::uint64_t line = ind.line;
  std::uint64_t line_at = ind.line_at;
  std::uint64_t lines = 0;
  std::size_t size = out.size;
  const auto store = [&] {
    ind.continued = continued;
    ind.statement_level = statement_level;
    ind.line = line;
    ind.line_at = line_at;
    ind.raw_lines += lines;
    lines = 0;
    out.size = size;
  };
  const auto may_go_on = [&ind] {
    return ind.mode == 0 && !ind.in_text && !ind.text_pending &&
           ind.phase == Indenter::Phase::line_start;
  };
  if (!may_go_on()) return p;
  for (;;) {
    // The lines the scan noted whole, from its bits alone.
    // (Loaded once: the stores below could be to anything.)
    const LineFacts::Word* const words = facts != nullptr ? facts->words.data() : nullptr;
    std::uint64_t level_now = ind.level;
    unsigned char* into = out.data;
    std::size_t capacity = out.capacity;
    while (words != nullptr) {
      const auto o = static_cast<std::size_t>(p - base);
      const LineFacts::Word* const w = words + (o >> 6);
      const unsigned sh = o & 63;
      auto n = static_cast<unsigned>(std::countr_one(bits_from(w, &LineFacts::Word::goes_on, sh)));
      // The plain bytes in front of the line end, in two words for a line
      // of 64 bytes or more.
      std::uint64_t body = bits_from(w, &LineFacts::Word::plain, sh);
      std::uint64_t body_on = 0;
      if (n < 64) {
        // The line ends within the 64 bits, at a line end the scan knows.
        if ((body >> n & 1) == 0) break;
        body &= (std::uint64_t{1} << n) - 1;
      } else {
        const unsigned more =
            static_cast<unsigned>(std::countr_one(bits_from(w + 1, &LineFacts::Word::goes_on, sh)));
        body_on = bits_from(w + 1, &LineFacts::Word::plain, sh);
        if (more == 64 || (body_on >> more & 1) == 0) break;
        body_on &= (std::uint64_t{1} << more) - 1;
        n = 64 + more;
      }
      const unsigned char* const b = leading_blanks_end(p, end);
      // The line continues when its last byte of plain text is ';'. One
      // that is an '&' is the line's first (a second opens a comment): with
      // another '&' right after it, "&&" leaves the ';' before it.
      unsigned k = last_of(body, body_on);
      if (p[k] == '&' && p[k + 1] == '&') {
        if (k >= 64) {
          body_on &= (std::uint64_t{1} << (k - 64)) - 1;
        } else {
          body_on = 0;
          body &= (std::uint64_t{1} << k) - 1;
        }
        k = last_of(body, body_on);
      }
      const bool semicolon = (body | body_on) != 0 && p[k] == ';';
      // Room for 64 bytes of indentation and a body of 64 in four stores each.
      if (end - b < 64 || (marks == nullptr && capacity - size < 128)) break;
      if (may_be_block_word(b)) {
        // Its first words are read, and may open or close a block.
        store();
        const unsigned char* const after = lay_out_known_line(ind, p, b, p + n, semicolon, end);
        if (after == p) return p;
        p = after;
        continued = ind.continued;
        statement_level = ind.statement_level;
        line = ind.line;
        line_at = ind.line_at;
        size = out.size;
        into = out.data;
        capacity = out.capacity;
        level_now = ind.level;
        if (!may_go_on()) return p;
        continue;
      }
      const unsigned char* const lf = p + n;
      const bool blank = b == lf || (b + 1 == lf && *b == '\r');
      if (marks != nullptr) {
        mark_plain_line(ind, line_at, static_cast<std::size_t>(b - p), blank, line, continued);
      } else if (!blank) {
        std::uint64_t level = continued ? statement_level + 1 : (statement_level = level_now);
        if (level > kDeepest) level = kDeepest;
        const std::size_t want = static_cast<std::size_t>(level) * per_level;
        if (want > 64) break;  // deep: the line is laid out below
        put_four(into + size, fill, fill, fill, fill);
        size += want;
      }
      const auto length = static_cast<std::size_t>(lf + 1 - b);
      if (marks != nullptr) {
        // Nothing to write.
      } else if (length <= 64) {
        put_four(into + size, load16(b), load16(b + 16), load16(b + 32), load16(b + 48));
      } else if (capacity - size >= length) {
        std::memcpy(into + size, b, length);
      } else {
        out.size = size;
        put(out, b, length);
        size = out.size - length;
        into = out.data;
        capacity = out.capacity;
      }
      size += length;
      continued = semicolon;
      ++line;
      ++lines;
      line_at += static_cast<std::uint64_t>(lf + 1 - p);
      p = lf + 1;
    }
    // Room for 64 bytes of indentation and a body of 64 in four stores each.
    const bool roomy = marks != nullptr || out.capacity - size >= 128;
    const unsigned char* const b = skip_blanks(p, end);
    const unsigned char* const q = first_stop<0>(b, end);
    LineEnd e{q, 0, false, false, false};
    const bool quick = q != nullptr && !may_be_block_word(b) && end - b >= 64 && roomy &&
                       (*q == '\n' || ends_plain(b, q, end, e) || walk_line(b, q, end, e));
    if (quick && *q == '\n') e.semicolon = ends_in_semicolon(b, q, true, false);
    if (!quick) {
      store();
      const unsigned char* const after = lay_out_line(ind, p, end);
      if (after == p) return p;
      p = after;
      continued = ind.continued;
      statement_level = ind.statement_level;
      line = ind.line;
      line_at = ind.line_at;
      size = out.size;
      if (!may_go_on()) break;
      continue;
    }
    const bool blank = b[0] == '\n' || (b[0] == '\r' && b[1] == '\n');
    if (marks != nullptr) {
      mark_plain_line(ind, line_at, static_cast<std::size_t>(b - p), blank, line, continued);
    } else if (!blank) {
      std::uint64_t level = continued ? statement_level + 1 : (statement_level = ind.level);
      if (level > kDeepest) level = kDeepest;
      const std::size_t want = static_cast<std::size_t>(level) * per_level;
      if (want > 64) {
        store();
        write_indent(ind, level);
        size = out.size;
      } else {
        unsigned char* to = out.data + size;
        for (std::size_t k = 0; k < 4; ++k) {
          _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 16 * k), fill);
        }
        size += want;
      }
    }
    const auto n = static_cast<std::size_t>(e.lf + 1 - b);
    if (marks != nullptr) {
      // Nothing to write.
    } else if (n <= 64 && out.capacity - size >= 64) {
      // (Deep indentation written the long way may have used the room.)
      unsigned char* to = out.data + size;
      for (std::size_t k = 0; k < 4; ++k) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 16 * k),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16 * k)));
      }
      size += n;
    } else if (out.capacity - size >= n) {
      std::memcpy(out.data + size, b, n);
      size += n;
    } else {
      out.size = size;
      put(out, b, n);
      size = out.size;
    }
    // The line's end, as end_of_line leaves it (a blank line has no ';',
    // so it continues nothing).
    continued = e.mode <= 1 && e.semicolon;
    ind.semicolon_before_ampersand =
        e.ampersand_seen ? e.semicolon_before_ampersand : ind.semicolon_before_ampersand;
    ++line;
    ++lines;
    line_at += static_cast<std::uint64_t>(e.lf + 1 - p);
    p = e.lf + 1;
    if (e.mode >= 2) {
      ind.mode = e.mode;  // quoted text goes on: the phases take the next line
      break;
    }
  }
  store();
#else
  // Without the 16-byte steps every line is left to the phases.
  (void)ind;
  (void)end;
  (void)facts;
  (void)base;
#endif
  return p;
}

// Copies a line of a prepared chunk, which has 64 readable bytes after
// every line's start: most lines in four stores.
inline void put_line(ByteSink& sink, const unsigned char* p, std::size_t size) {
#if defined(__SSE2__)
  if (size <= 64) {
    put_window(sink, p, size);
    return;
  }
#endif
  put(sink, p, size);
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
  if (ind.spill != nullptr &&
      (ind.spilled != 0 || ind.raw.size() - ind.raw_at + size > kStoredInMemory)) {
    // More than memory should hold is ahead of the writing: the rest waits.
    if (!ind.spill_failed && !ind.spill->append(ind.spill->context, data, size)) {
      ind.spill_failed = true;
    }
    ind.spilled += size;
    return;
  }
  if (ind.raw_at != 0 && ind.raw.size() + size > ind.raw.capacity()) {
    // Room at the front first, so the buffer holds only what is still ahead.
    ind.raw.erase(0, ind.raw_at);
    ind.raw_at = 0;
  }
  ind.raw.append(reinterpret_cast<const char*>(data), size);
}

namespace {

// Re-indents a piece of the rewritten text, reading the lines `facts` knows
// (of the buffer at `data`) from its bits when it is given.
void indent_noted_text(Indenter& ind, const unsigned char* data, std::size_t size,
                       const LineFacts* facts) {
  const unsigned char* p = data;
  const unsigned char* const end = data + size;
  while (p != end) {
    switch (ind.phase) {
      case Indenter::Phase::ended:
        put(*ind.out, p, static_cast<std::size_t>(end - p));
        return;
      case Indenter::Phase::line_start:
        ind.head.clear();
        if (ind.in_text) {
          follow_stored(ind);
          ind.phase = Indenter::Phase::text_head;
        } else if (ind.mode >= 2) {
          ind.phase = Indenter::Phase::body;  // inside quoted text: as it stands
        } else {
          if (ind.by_lines) {
            const unsigned char* q = lay_out_lines(ind, p, end, facts, data);
            if (q != p) {
              p = q;
              continue;
            }
          }
          ind.phase = Indenter::Phase::head;
        }
        continue;
      case Indenter::Phase::text_head:
        // Held until it is clear whether the line is ENDTEXT.
        while (p != end) {
          ind.head.push_back(static_cast<char>(*p++));
          if (text_head_complete(ind.head) || ind.head.size() >= kTextHeadLimit) {
            place_text_line(ind);
            break;
          }
        }
        continue;
      case Indenter::Phase::head: {
        if (ind.head.empty()) {
          // Leading blanks go.
          const unsigned char* q = skip_blanks(p, end);
          ind.column += static_cast<std::uint64_t>(q - p);
          p = q;
          if (p == end) continue;
          // Most lines show their first words within the piece at hand.
          const std::size_t room = static_cast<std::size_t>(end - p);
          const std::string_view h(reinterpret_cast<const char*>(p),
                                   room < kHeadLimit ? room : kHeadLimit);
          Head head;
          if (read_head_quick(h, head) || h.size() == kHeadLimit) {
            place_line(ind, h, head);
            WindowCache cache;
            p = pass_line(ind, p, end, &cache);
            // The line loop takes the lines after it, when it may.
            if (ind.by_lines) continue;
            // Line after line in plain code, without going round the phases.
            while (ind.phase == Indenter::Phase::line_start && ind.mode == 0 && !ind.in_text) {
              const unsigned char* b = skip_blanks(p, end);
              if (b == end) break;
              const std::size_t left = static_cast<std::size_t>(end - b);
              const std::string_view next(reinterpret_cast<const char*>(b),
                                          left < kHeadLimit ? left : kHeadLimit);
              if (!read_head_quick(next, head) && next.size() != kHeadLimit) break;
              ind.column += static_cast<std::uint64_t>(b - p);
              place_line(ind, next, head);
              p = pass_line(ind, b, end, &cache);
            }
            continue;
          }
        }
        // Held until it places the line.
        while (p != end) {
          const unsigned char c = *p++;
          ind.head.push_back(static_cast<char>(c));
          Head head;
          if (c == '\n' || c == kCtrlZ || ind.head.size() >= kHeadLimit ||
              read_head(ind.head, head)) {
            place_held_line(ind);
            break;
          }
        }
        continue;
      }
      case Indenter::Phase::body:
        p = pass_line(ind, p, end);
        continue;
      case Indenter::Phase::text_line:
        p = pass_text_line(ind, p, end);
        continue;
    }
  }
  // A chunk's preparation is done with its stored text here; the TEXT lines
  // in it found their place in it as they began. Stored text lent whole
  // holds no memory to let go of: its place is found when a TEXT line asks.
  if (ind.marks == nullptr && ind.lent == nullptr) follow_stored(ind);
}

}  // namespace

void indent_text(Indenter& ind, const unsigned char* data, std::size_t size) {
  indent_noted_text(ind, data, size, nullptr);
}

void indent_end(Indenter& ind) {
  // A last line without a line end may still be held.
  if (ind.phase == Indenter::Phase::head && !ind.head.empty()) {
    place_held_line(ind, false, true);
  } else if (ind.phase == Indenter::Phase::text_head && !ind.head.empty()) {
    place_text_line(ind);
  }
  end_of_text(ind);
}

bool indent_flush(void* context, const unsigned char* data, std::size_t size) {
  auto& ind = *static_cast<Indenter*>(context);
  LineFacts* const facts = ind.facts;
  if (facts == nullptr || facts->base != data) {
    indent_text(ind, data, size);
  } else {
    indent_noted_text(ind, data, size, facts);
    // Ready for the next fill of the buffer.
    const std::size_t used = std::min(facts->words.size(), size / 64 + 2);
    std::fill_n(facts->words.begin(), used, LineFacts::Word{});
  }
  return !ind.out->failed;
}

void indented_sink_begin(IndentedSink& s, IndentStyle style, ByteSink& out, ByteSink* messages,
                         std::string_view name, std::size_t capacity, WordSpill* spill,
                         bool noted) {
  indent_begin(s.indenter, style, out, messages, name);
  s.indenter.spill = spill;
  s.buffer.resize(capacity);
  s.input = ByteSink{s.buffer.data(), 0, s.buffer.size(), indent_flush, &s.indenter};
  if (noted && indent_reads_facts()) {
    s.facts.base = s.buffer.data();
    s.facts.words.assign(line_facts_words(capacity), LineFacts::Word{});
    s.indenter.facts = &s.facts;
    s.input.facts = &s.facts;
  }
}

void indented_sink_end(IndentedSink& s) {
  sink_drain(s.input);
  indent_end(s.indenter);
  if (s.indenter.messages != nullptr) sink_message_done(*s.indenter.messages);
}

void indent_chunk_prepare(IndentedChunk& c, IndentStyle style, int start_mode,
                          const unsigned char* raw, std::size_t raw_size, const unsigned char* out,
                          std::size_t out_size, const LineFacts* facts) {
  c.ready = false;
  c.levelled = false;
  c.laid_out = false;
  c.start_mode = start_mode;
  c.marks.clear();
  c.block_marks.clear();
  if (out_size > 0xFFFFFFFFU || raw_size > 0xFFFFFFFFU) return;  // marks count in 32 bits
  c.marks.reserve(kMostMarks);  // once: the chunk's marks never grow past it
  // Nothing is written: the marks say all that the writing needs.
  unsigned char scratch[64];
  ByteSink nowhere{scratch, 0, sizeof scratch, flush_nowhere, nullptr};
  Indenter& a = c.work;
  indent_begin(a, style, nowhere, nullptr, {});
  a.mode = start_mode;
  a.lent = raw;
  a.lent_size = raw_size;
  a.marks = &c.marks;
  a.block_marks = &c.block_marks;
  indent_noted_text(a, out, out_size, facts != nullptr && facts->base == out ? facts : nullptr);
  a.out = nullptr;
  a.marks = nullptr;
  a.block_marks = nullptr;
  c.ready = a.phase == Indenter::Phase::line_start && !a.marks_full;
}

namespace {

std::uint8_t deepest(std::uint64_t level) {
  return static_cast<std::uint8_t>(level < kDeepest ? level : kDeepest);
}

// Writes `level` levels of indentation (at most 64).
inline void put_levels(ByteSink& o, std::size_t level, std::size_t per_level, char fill_byte) {
  unsigned char run[64];
  std::memset(run, fill_byte, sizeof run);
  for (std::size_t n = level * per_level; n != 0;) {
    const std::size_t k = n < sizeof run ? n : sizeof run;
    put(o, run, k);
    n -= k;
  }
}

// Lays out a levelled chunk's lines into `o`: the text between the marks as
// it stands, each line's indentation by its level, TEXT lines in their
// stored letters. Stops early once `o` fails.
void lay_out_levelled(ByteSink& o, const IndentedChunk& c, IndentStyle style,
                      const unsigned char* raw, std::size_t raw_size, const unsigned char* out,
                      std::size_t out_size) {
  const std::size_t per_level = style.tab ? 1 : style.width;
  const char fill_byte = style.tab ? '\t' : ' ';
#if defined(__SSE2__)
  const __m128i fill = _mm_set1_epi8(fill_byte);
#endif
  const std::vector<LineMark>& marks = c.marks;
  const std::size_t count = marks.size();
  const std::size_t blocks = c.block_marks.size();
  std::size_t next_block = blocks != 0 ? c.block_marks[0] : count;
  std::size_t b = 0;
  std::size_t level = c.start_level;
  std::size_t statement = level;
  std::size_t from = 0;
  std::size_t i = 0;
  while (i < count) {
    if (o.failed) return;
#if defined(__SSE2__)
    {
      // Most lines: a statement that opens and closes nothing, whose text
      // since the last mark and whose indentation fit four stores each;
      // the sink's place is kept in locals (stores through bytes could
      // alias it).
      unsigned char* const into = o.data;
      const std::size_t capacity = o.capacity;
      std::size_t size = o.size;
      const std::size_t want = level * per_level;
      const std::size_t first = i;
      const std::size_t stop = next_block;
      for (; i < stop; ++i) {
        const LineMark& m = marks[i];
        const std::size_t body = m.start - from;
        if (m.how != 0 || body > 64 || want > 64 || capacity - size < 128) break;
        put_four(into + size, load16(out + from), load16(out + from + 16),
                 load16(out + from + 32), load16(out + from + 48));
        size += body;
        put_four(into + size, fill, fill, fill, fill);
        size += want;
        from = m.at;
      }
      o.size = size;
      if (i != first) statement = level;
      if (i == count) break;
    }
#endif
    const LineMark& m = marks[i];
    put_line(o, out + from, m.start - from);
    from = m.at;
    std::size_t here;
    if (i == next_block) {
      here = statement = m.first;
      level = m.second;
      ++b;
      next_block = b < blocks ? c.block_marks[b] : count;
    } else if (m.how == 3) {
      put_stored_letters(o, out + m.start, m.at - m.start, raw + m.line, raw_size - m.line);
      from = m.at;
      ++i;
      continue;
    } else if (m.how == 4) {
      ++i;
      continue;
    } else if (m.how == 1) {
      here = statement + 1 < kDeepest ? statement + 1 : kDeepest;
    } else {
      here = statement = level;  // a statement, or an ENDTEXT
    }
    ++i;
#if defined(__SSE2__)
    const std::size_t want = here * per_level;
    if (want <= 64 && o.capacity - o.size >= 64) {
      put_four(o.data + o.size, fill, fill, fill, fill);
      o.size += want;
      continue;
    }
#endif
    put_levels(o, here, per_level, fill_byte);
  }
  put(o, out + from, out_size - from);
}

bool refuse_bytes(void*, const unsigned char*, std::size_t) { return false; }

}  // namespace

bool indent_chunk_levels(IndentedSink& s, IndentedChunk& c, std::size_t spill_size,
                         std::size_t out_size) {
  Indenter& ind = s.indenter;
  c.levelled = false;
  c.laid_out = false;
  // Text rewritten outside the chunks waits in the input: it goes first,
  // as the chunk is written.
  if (!c.ready || spill_size != 0 || s.input.size != 0) return false;
  follow_stored(ind);
  if (ind.phase != Indenter::Phase::line_start || ind.raw_at != ind.raw.size() ||
      ind.spilled != 0 || ind.mode != c.start_mode || ind.continued || ind.in_text ||
      ind.text_pending) {
    return false;  // it starts otherwise than its preparation took it to
  }
  c.before = ind;
  // Whatever stored text was held is passed: this chunk's is its own.
  ind.raw.clear();
  ind.raw_at = 0;
  ind.raw_lines = 0;
  ind.raw_column = 0;
  ind.column = 0;
  ind.head.clear();
  // The messages wait with the chunk until it is written.
  c.said.clear();
  unsigned char said_buffer[256];
  ByteSink said{said_buffer, 0, sizeof said_buffer, flush_to_string, &c.said};
  struct Messages {
    Indenter& ind;
    ByteSink* kept;
    ~Messages() { ind.messages = kept; }
  } const messages{ind, ind.messages};
  c.said_to = ind.messages;
  if (ind.messages != nullptr) ind.messages = &said;
  const Indenter& a = c.work;
  const std::uint64_t base = ind.line;
  c.start_level = deepest(ind.level);
  std::size_t deepest_seen = c.start_level;
  // Only the lines that may open or close a block change the levels.
  std::uint64_t last = ind.statement_level;
  for (std::size_t k = 0; k < c.block_marks.size(); ++k) {
    LineMark& m = c.marks[c.block_marks[k]];
    const Head head{static_cast<Word>(m.first), static_cast<Word>(m.second)};
    ind.line = base + m.line;
    last = place_statement(ind, head);
    m.first = deepest(last);
    m.second = deepest(ind.level);
    deepest_seen = std::max<std::size_t>(deepest_seen, std::max(m.first, m.second));
  }
  // No line is deeper than one past the deepest level (a continued line).
  const std::size_t per_level = ind.style.tab ? 1 : ind.style.width;
  c.most_size = out_size + c.marks.size() * (deepest_seen + 1) * per_level;
  // The statement the chunk ends in: its last statement line, or ENDTEXT.
  for (std::size_t k = c.marks.size(); k-- != 0;) {
    const LineMark& m = c.marks[k];
    if (m.how == 1 || m.how >= 3) continue;
    ind.statement_level =
        !c.block_marks.empty() && c.block_marks.back() == k ? last : ind.level;
    break;
  }
  // The state at the end of the chunk is the preparation's, with the
  // levels of this one.
  ind.line = base + (a.line - 1);
  ind.mode = a.mode;
  ind.continued = a.continued;
  ind.in_text = a.in_text;
  ind.text_pending = a.text_pending;
  if (a.in_text || a.text_pending) ind.text_line = base + (a.text_line - 1);
  ind.note_line = false;
  ind.ampersand_seen = a.ampersand_seen;
  ind.ampersand_last = a.ampersand_last;
  ind.semicolon = a.semicolon;
  ind.semicolon_cr = a.semicolon_cr;
  ind.semicolon_before_ampersand = a.semicolon_before_ampersand;
  ind.phase = Indenter::Phase::line_start;
  sink_drain(said);
  c.levelled = true;
  return true;
}

void indent_chunk_lay_out(IndentedChunk& c, IndentStyle style, const unsigned char* raw,
                          std::size_t raw_size, const unsigned char* out, std::size_t out_size) {
  c.laid_out = false;
  if (!c.levelled || c.text == nullptr || c.most_size > c.text->capacity) return;
  ByteSink to{c.text->data.get(), 0, c.text->capacity, refuse_bytes, nullptr};
  lay_out_levelled(to, c, style, raw, raw_size, out, out_size);
  c.text_size = to.size;
  c.laid_out = !to.failed;
}

void indent_chunk_write(IndentedSink& s, IndentedChunk& c, const unsigned char* raw,
                        std::size_t raw_size, const unsigned char* spill, std::size_t spill_size,
                        const unsigned char* out, std::size_t out_size) {
  Indenter& ind = s.indenter;
  if (!c.levelled) {
    sink_drain(s.input);
    if (!indent_chunk_levels(s, c, spill_size, out_size)) {
      // The chunk starts otherwise than its preparation took it to: over
      // again, as the text comes.
      follow_stored(ind);
      indent_stored(ind, raw, raw_size);
      indent_text(ind, spill, spill_size);
      indent_text(ind, out, out_size);
      follow_stored(ind);
      if (ind.out->failed) s.input.failed = true;
      return;
    }
  }
  c.levelled = false;
  // Not `ind.messages`: the levels of the next chunk may be found meanwhile.
  if (!c.said.empty() && c.said_to != nullptr) sink_write(*c.said_to, c.said.data(), c.said.size());
  ByteSink& o = *ind.out;
  if (c.laid_out) {
    c.laid_out = false;
    // Straight to the sink's flush when it would not fit: no copy.
    if (c.text_size <= o.capacity - o.size) {
      put(o, c.text->data.get(), c.text_size);
    } else {
      sink_drain(o);
      if (!o.failed && !o.flush(o.context, c.text->data.get(), c.text_size)) o.failed = true;
    }
  } else {
    lay_out_levelled(o, c, ind.style, raw, raw_size, out, out_size);
  }
  if (o.failed) s.input.failed = true;
}

bool indent_reads_facts() {
#if defined(__SSE2__)
  return true;
#else
  return false;
#endif
}

std::string indent_bytes(std::string_view rewritten, std::string_view stored, IndentStyle style,
                         std::string* messages, std::string_view name, const LineFacts* facts) {
  std::string result;
  // Most texts come out about as long as they went in.
  result.reserve(rewritten.size() + rewritten.size() / 8);
  std::string said;
  unsigned char out_buffer[16384];
  unsigned char message_buffer[1024];
  ByteSink out{out_buffer, 0, sizeof out_buffer, flush_to_string, &result};
  ByteSink notes{message_buffer, 0, sizeof message_buffer, flush_to_string, &said};
  Indenter ind;
  indent_begin(ind, style, out, messages != nullptr ? &notes : nullptr, name);
  // The whole stored text is at hand: lent, not copied.
  ind.lent = reinterpret_cast<const unsigned char*>(stored.data());
  ind.lent_size = stored.size();
  const auto* const text = reinterpret_cast<const unsigned char*>(rewritten.data());
  indent_noted_text(ind, text, rewritten.size(),
                    facts != nullptr && facts->base == text ? facts : nullptr);
  indent_end(ind);
  sink_drain(out);
  sink_drain(notes);
  if (messages != nullptr) *messages = said;
  return result;
}

}  // namespace voke
