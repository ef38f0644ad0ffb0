// What every version of the fast scanner shares: the window's size, the
// state machine of the modes as a table, the masks a window is turned into,
// and where the rewritten text goes. Each version (scan_portable.cpp,
// scan_x86.cpp, scan_neon.cpp) runs the one window scan of window_scan.h
// over a small wrapper of its instruction set's vectors.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "rewrite/ascii.h"
#include "rewrite/keyword_set.h"
#include "rewrite/line_facts.h"
#include "rewrite/rewrite.h"

namespace voke::scan {

// A window is 64 bytes, one bit of a mask each. Every position the scanner
// reads from has a window's worth of readable bytes from it on, so no load
// needs a bounds check: the last bytes of a block are scanned from a padded
// copy.
inline constexpr std::size_t kWindow = 64;

// How many bytes past its end a range scanned in place is read.
inline constexpr std::size_t kPad = kWindow + 64;

// The most bytes one window writes before the room in the output is
// checked again: every byte a line end (CR LF), plus a piece's overrun.
inline constexpr std::size_t kStepOut = 2 * kWindow + 64;

// The modes.
inline constexpr unsigned kPlain = 0;
inline constexpr unsigned kComment = 1;
inline constexpr unsigned kDoubleQuoted = 2;
inline constexpr unsigned kSingleQuoted = 3;

// The scanner's state between two bytes that matter: the mode, and whether
// an '&' has been seen on the line, as mode * 2 + ampersand.
constexpr unsigned pack_state(unsigned mode, unsigned ampersand) { return mode << 1 | ampersand; }

// The state after `byte`, from `state`: the reference scanner's rules, with a
// line end clearing the comment and the '&'. Bytes that change nothing keep
// the state.
constexpr unsigned next_state(unsigned state, unsigned char byte) {
  const unsigned mode = state >> 1;
  const unsigned amp = state & 1;
  switch (byte) {
    case '\n':
      return pack_state(mode == kComment ? kPlain : mode, 0);
    case '*':
      return pack_state(mode == kPlain ? kComment : mode, amp);
    case '&':
      return mode == kPlain ? pack_state(amp != 0 ? kComment : kPlain, 1) : state;
    case '"':
      return mode == kPlain          ? pack_state(kDoubleQuoted, amp)
             : mode == kDoubleQuoted ? pack_state(kPlain, amp)
                                     : state;
    case '\'':
      return mode == kPlain          ? pack_state(kSingleQuoted, amp)
             : mode == kSingleQuoted ? pack_state(kPlain, amp)
                                     : state;
    default:
      return state;
  }
}

// For each byte, one byte per state (state s in bits 8s to 8s + 7): the next
// state times 8, and in bit 0 whether the byte enters or leaves plain text.
// Keeping the state as state * 8 makes a step one shift and one mask.
inline constexpr std::array<std::uint64_t, 256> kTransition = [] {
  std::array<std::uint64_t, 256> t{};
  for (unsigned byte = 0; byte < 256; ++byte) {
    for (unsigned state = 0; state < 8; ++state) {
      const unsigned next = next_state(state, static_cast<unsigned char>(byte));
      const unsigned toggles = (state >> 1 == kPlain) != (next >> 1 == kPlain) ? 1 : 0;
      t[byte] |= std::uint64_t{next * 8 | toggles} << (8 * state);
    }
  }
  return t;
}();

// Bits below `to`, which is < 64.
constexpr std::uint64_t bits_below(unsigned to) { return (std::uint64_t{1} << to) - 1; }

// Bits below n, for 1 <= n <= 64.
constexpr std::uint64_t bits_below_or_all(unsigned n) { return ~std::uint64_t{0} >> (64 - n); }

inline unsigned lowest_bit(std::uint64_t m) { return static_cast<unsigned>(std::countr_zero(m)); }

inline unsigned highest_bit(std::uint64_t m) {
  return 63u - static_cast<unsigned>(std::countl_zero(m));
}

inline unsigned count_bits(std::uint64_t m) { return static_cast<unsigned>(std::popcount(m)); }

// a + b + carry_in into `sum`; gives the carry out.
inline bool add_with_carry(bool carry_in, std::uint64_t a, std::uint64_t b, std::uint64_t& sum) {
  const std::uint64_t partial = a + b;
  sum = partial + std::uint64_t{carry_in};
  return (partial < a) | (sum < partial);
}

// Bit i set when an odd number of bits 0 to i are, by shifts; a version
// with a carry-less multiply does it in one.
inline std::uint64_t prefix_xor_by_shifts(std::uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// Bit i moved to bit 63 - i, by swapping ever smaller halves.
inline std::uint64_t reverse_bits_by_shifts(std::uint64_t x) {
  x = ((x >> 1) & 0x5555555555555555u) | ((x & 0x5555555555555555u) << 1);
  x = ((x >> 2) & 0x3333333333333333u) | ((x & 0x3333333333333333u) << 2);
  x = ((x >> 4) & 0x0F0F0F0F0F0F0F0Fu) | ((x & 0x0F0F0F0F0F0F0F0Fu) << 4);
  x = ((x >> 8) & 0x00FF00FF00FF00FFu) | ((x & 0x00FF00FF00FF00FFu) << 8);
  x = ((x >> 16) & 0x0000FFFF0000FFFFu) | ((x & 0x0000FFFF0000FFFFu) << 16);
  return (x >> 32) | (x << 32);
}

// The 20-bit keyword index of a word's four key symbols (the first in the
// lowest byte), by shifts; a version with a fast pext gathers it in one.
inline std::uint32_t key_index_by_shifts(std::uint32_t symbols) {
  return (symbols & 0x1Fu) | ((symbols >> 3) & 0x3E0u) | ((symbols >> 6) & 0x7C00u) |
         ((symbols >> 9) & 0xF8000u);
}

// Four bytes as a number, the first in the lowest bits, on any processor.
inline std::uint32_t load_le32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

// Eight bytes as a number, the first in the lowest bits.
inline std::uint64_t load_le64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

inline void store_le64(unsigned char* p, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

// The masks of one window, bit i for byte i. Beside them, `classify` leaves
// each byte's key symbol (see key_symbol) in a buffer, 0 for every byte
// that ends a word, so that what the keyword test needs of a word is one
// load.
struct Masks {
  std::uint64_t line_ends;
  std::uint64_t marks;          // '*', '&' and both quotes
  std::uint64_t comment_marks;  // '*' and '&'
  std::uint64_t breaks;         // every byte that ends a word: marks, line ends, blanks, pair CRs
  std::uint64_t pair_crs;       // the CR of each CR LF pair
  std::uint64_t parens;
  std::uint64_t lower;       // a-z
  std::uint64_t upper;       // A-Z
  std::uint64_t key_firsts;  // the bytes a key can begin with: letters, '(' and '.'
};

// What the safe reading's window of lines needs of a window, bit i for byte i.
struct SafeMasks {
  std::uint64_t line_ends;  // LF
  std::uint64_t blanks;     // space and tab
  std::uint64_t tabs;
  std::uint64_t double_quotes;
  std::uint64_t single_quotes;
  std::uint64_t stars;
  std::uint64_t ampersands;
  std::uint64_t slashes;
  std::uint64_t parens;
  std::uint64_t hard;   // '[', ';', Ctrl-Z: the per-byte reading's
  std::uint64_t crs;    // CR: fine before an LF, the per-byte reading's elsewhere
  std::uint64_t heads;  // '#' and '!', which change a statement they begin
  std::uint64_t tees;   // 'T' and 't', and
  std::uint64_t oes;    // 'O' and 'o': the letters of TO
  std::uint64_t lower;
  std::uint64_t upper;
};

// Where the line after those a window of lines took goes.
enum class SafeNext : unsigned char {
  window,  // to the next window of lines
  line,    // to the scanner's line path: longer than a window, or TO FILE
  bytes,   // byte by byte
};

// The most a window of lines writes: its bytes, a CR for each lone LF, and
// the stores past them.
inline constexpr std::size_t kSafeLineRoom = 3 * kWindow;

// The longest line the window of lines carries from one window to the next;
// a longer one is the scanner's.
inline constexpr std::size_t kSafeLongLine = 1024;

// The spare buffer's size: a line not yet ended, with a window's output
// after it.
inline constexpr std::size_t kSafeSpareRoom = kSafeLongLine + kSafeLineRoom;

// What the safe reading's window of lines needs of the scan, and the counts
// it adds to.
struct SafeLines {
  ByteSink* sink;
  unsigned char* spare;  // kSafeSpareRoom bytes, for when the sink has no room
  bool only_case;
  bool commands_upper;
  bool functions_upper;
  // Decides the words of a line whose first word steers the statement
  // rules, as the scanner does, a window's part of the line at a time;
  // gives the bits of the words it keeps. `how` holds the kRules bits.
  std::uint64_t (*rules_line)(void* host, const unsigned char* p, std::uint64_t starts,
                              std::uint64_t words, std::uint64_t strings, unsigned how);
  void* host;
  std::uint64_t lines;
  std::uint64_t comment_lines;
  std::uint64_t words;
  std::uint64_t commands;
};

// What a part of a line given to SafeLines::rules_line is.
inline constexpr unsigned kRulesGoesOn = 1;      // the line began in an earlier window
inline constexpr unsigned kRulesStringBefore = 2;  // and a string came after its last word there
inline constexpr unsigned kRulesEnds = 4;        // the line ends here: a new statement follows

struct SafeTake {
  std::size_t taken;
  SafeNext next;
};

// Where the rewritten text goes: straight into the output sink's buffer, or
// through a local one when the sink's buffer is too small for whole steps.
// The write position itself lives in a local of the scanning loop (stores
// through a byte pointer could alias anything kept in memory); it may pass
// `limit` by up to kStepOut bytes before `room` is called. A sink may hand
// over a fresh buffer each time it is drained, so the two move with it.
struct Out {
  mutable unsigned char* limit;
  mutable unsigned char* base;
  ByteSink* sink;
  bool staged;
};

inline constexpr std::size_t kStageSize = 4096;

// Hands what is written up to `at` to the sink; returns the new position.
unsigned char* flush(const Out& out, const unsigned char* at);

inline unsigned char* room(const Out& out, unsigned char* at) {
  return at > out.limit ? flush(out, at) : at;
}

struct Cases {
  bool commands_upper;
  bool functions_upper;
  const ByteTable* command_table;
  const ByteTable* function_table;
};

// What stays put during a range: where output goes, and the cases.
struct Scanner {
  Rewrite& rw;
  Out out;
  Cases cases;
};

struct Emitted {
  unsigned char* at;
  bool matched;
};

inline std::uint64_t state_of(const ScanState& s) {
  const unsigned mode = s.in_comment         ? kComment
                        : s.in_double_quotes ? kDoubleQuoted
                        : s.in_single_quotes ? kSingleQuoted
                                             : kPlain;
  return mode << 1 | (s.ampersand_seen ? 1u : 0u);
}

// Shows the line counts a range has reached and adds them to the count.
inline void count_lines(Rewrite& rw, std::uint64_t lines) {
  if (rw.counter != nullptr && lines != 0) rw.counter->show(rw.counters.lines + 1, lines);
  rw.counters.lines += lines;
}

}  // namespace voke::scan

namespace voke {

/// One version of the fast scanner: the window scan built for one
/// instruction set, and whether this processor runs it.
struct ScanImplementation {
  const char* name;
  bool (*runs_here)();
  /// Scans the raw text [p, end); every position in it has kPad readable
  /// bytes after it and one before it.
  void (*scan_range)(const scan::Scanner& s, const unsigned char* p, const unsigned char* end);
  /// Writes the word held in the WordBuffer, which has ended, and empties
  /// the buffer.
  scan::Emitted (*finish_word)(const scan::Scanner& s, unsigned char* at);
  /// The safe reading's window of lines: takes the lines from `start`, a
  /// fresh statement's line start, while they are of the common kind; each
  /// window of 64 bytes has 64 more readable bytes after it, of `avail`.
  scan::SafeTake (*safe_lines)(scan::SafeLines& run, const unsigned char* start,
                               std::size_t avail);
};

}  // namespace voke
