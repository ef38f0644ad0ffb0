// The fast scanner. It takes exactly the decisions of the reference scanner
// on the text that text-mode reading delivers, but works on the file's raw
// bytes, 64 at a time instead of one character at a time:
// 1. Compares of 16 or 32 bytes turn the window into bit masks: line ends,
//    the bytes that open or close a comment or quoted text, the bytes that
//    end a word (the CR of a CR LF pair among them, since text mode drops
//    it), open parentheses, and the letters that each case would change.
// 2. A walk over only the bytes that can change the mode ('*', '&', the
//    quotes, and the line ends of lines that hold a '*' or '&') marks where
//    plain text starts and stops; a carry-less multiply turns the marks into
//    the mask of plain text.
// 3. Each word (a run of plain word bytes) is tested against the keys in
//    constant time: the SSE2 scan looks its code up in the keyword set, the
//    AVX2 scan its four key symbols in a bitmap of the key prefixes. Its
//    case changes follow from a few bits per word; the function names come
//    from one carry over the word and parenthesis masks turned round.
// 4. The window goes out whole, tabs turned into spaces and the marked
//    letters flipped: a CR LF pair is already what the output holds, and
//    only an LF on its own needs a CR put in front of it.
// There is no per-byte branch, and no step waits on the length of the word
// before it. A word longer than a window is written on its own; only a word
// cut by the end of a range is gathered in the WordBuffer, and of a very
// long one only as much as its case needs (scan_range.inc). The line counts
// of a range are shown on the console when the range is done.
// x86-64 guarantees SSE2; processors with AVX2 run a version of the window
// scan with 32-byte compares.
#include "rewrite/fast_scanner.h"

#include <cpuid.h>
#include <immintrin.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "rewrite/ascii.h"
#include "rewrite/keyword_set.h"
#include "voke/rewrite.h"

namespace voke {
namespace {

constexpr unsigned char kCtrlZ = 0x1A;
constexpr char kBackspace = 0x08;

// A window is 64 bytes, one bit of a mask each. Every position the scanner
// reads from has a window's worth of readable bytes from it on, so no load
// needs a bounds check: the last bytes of a block are scanned from a padded
// copy.
constexpr std::size_t kWindow = 64;
constexpr std::size_t kPad = kWindow + 64;
static_assert(kPad <= kScanPadding);

// The most bytes one window writes before the room in the output is
// checked again: every byte a line end (CR LF), plus a piece's overrun.
constexpr std::size_t kStepOut = 2 * kWindow + 64;

// The modes.
constexpr unsigned kPlain = 0;
constexpr unsigned kComment = 1;
constexpr unsigned kDoubleQuoted = 2;
constexpr unsigned kSingleQuoted = 3;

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
constexpr std::array<std::uint64_t, 256> kTransition = [] {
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

inline unsigned lowest_bit(std::uint64_t m) { return static_cast<unsigned>(__builtin_ctzll(m)); }

inline unsigned highest_bit(std::uint64_t m) {
  return 63u - static_cast<unsigned>(__builtin_clzll(m));
}

// ---------------------------------------------------------------- output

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

constexpr std::size_t kStageSize = 4096;

// Hands what is written up to `at` to the sink; returns the new position.
[[gnu::noinline]] unsigned char* flush(const Out& out, const unsigned char* at) {
  const auto n = static_cast<std::size_t>(at - out.base);
  if (out.staged) {
    sink_write(*out.sink, out.base, n);
  } else {
    out.sink->size = n;
    sink_drain(*out.sink);
    out.base = out.sink->data;
    out.limit = out.base + out.sink->capacity - kStepOut;
  }
  return out.base;
}

inline unsigned char* room(const Out& out, unsigned char* at) {
  return at > out.limit ? flush(out, at) : at;
}

// ------------------------------------------------------------ SSE2 helpers

inline __m128i load16(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline void store16(unsigned char* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// Each byte value in all 32 lanes, for the AVX2 window scan. Read from
// memory, not made as constants: the scan compares against more of them
// than there are registers, and the compiler would build each one anew in
// every window (three instructions) where a compare can take it straight
// from memory. (The SSE2 compares cannot take unaligned memory operands,
// and gain nothing from it.)
alignas(32) const std::array<std::array<unsigned char, 32>, 256> g_lanes = [] {
  std::array<std::array<unsigned char, 32>, 256> t{};
  for (unsigned c = 0; c < 256; ++c) t[c].fill(static_cast<unsigned char>(c));
  return t;
}();

// The row of g_lanes for `c`. The empty asm hides where the table is, so the
// compiler cannot fold the load back into a constant.
inline const unsigned char* lanes_of(char c) {
  const unsigned char* lanes = g_lanes.data()->data();
  asm("" : "+r"(lanes));
  return lanes + 32 * std::size_t{static_cast<unsigned char>(c)};
}

inline __m128i splat(char c) { return _mm_set1_epi8(c); }

inline std::uint64_t bits(__m128i m) {
  return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(m)));
}

// Lanes holding a byte in [lo, hi]. Signed compares are right here: bytes
// 128-255 compare as negative and so are never letters.
inline __m128i in_range(__m128i v, char lo, char hi) {
  return _mm_and_si128(_mm_cmpgt_epi8(v, splat(static_cast<char>(lo - 1))),
                       _mm_cmplt_epi8(v, splat(static_cast<char>(hi + 1))));
}

// Tabs become spaces everywhere; 0x09 ^ 0x29 == 0x20.
inline __m128i tabs_to_spaces(__m128i v) {
  return _mm_xor_si128(v, _mm_and_si128(_mm_cmpeq_epi8(v, splat('\t')), splat(0x29)));
}

// 0x20 in each byte whose bit is set in the low 16 bits of `m`.
inline __m128i case_flips(std::uint64_t m) {
  __m128i x = _mm_cvtsi32_si128(static_cast<int>(m & 0xFFFF));
  x = _mm_unpacklo_epi8(x, x);     // b0 b0 b1 b1 ...
  x = _mm_unpacklo_epi16(x, x);    // b0 x4, b1 x4
  x = _mm_shuffle_epi32(x, 0x50);  // b0 x8, b1 x8
  const __m128i bit = _mm_set_epi8(-128, 64, 32, 16, 8, 4, 2, 1, -128, 64, 32, 16, 8, 4, 2, 1);
  return _mm_and_si128(_mm_cmpeq_epi8(_mm_and_si128(x, bit), bit), splat(0x20));
}

// ---------------------------------------------------------------- windows

// The masks of one window, bit i for byte i. Beside them, `classify` leaves
// a byte for each byte in a buffer, 0 for every byte that ends a word, so
// that what the keyword test needs of a word is one load: in the SSE2 scan
// its keyword-code byte (kKeyCodeByte: upper case, NUL as 0x80), in the
// AVX2 scan its key symbol.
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

// ---------------------------------------------------------------- scanning

struct Cases {
  bool commands_upper;
  bool functions_upper;
  const ByteTable* command_table;
  const ByteTable* function_table;
};

Cases cases_for(const RunSettings& settings) {
  const bool cu = settings.commands_case == CaseChoice::upper;
  const bool fu = settings.functions_case == CaseChoice::upper;
  return {cu, fu, cu ? &kToUpper : &kToLower, fu ? &kToUpper : &kToLower};
}

void set_progress(ProgressText& t, std::uint64_t value) {
  char digits[24];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (std::size_t i = 0; i < n; ++i) t.text[i] = digits[n - 1 - i];
  for (std::size_t i = 0; i < n; ++i) t.text[n + i] = kBackspace;
  t.digits = n;
}

// Raises the count's text by one in the digit before position `i` (all the
// digits from `i` on are already '0'), carrying into the digits before it;
// only a carry out of the leading digit (9 -> 10, 99 -> 100, ...) rebuilds
// the text, for `value`, the count it must then hold.
void raise_digit(ProgressText& t, std::size_t i, std::uint64_t value) {
  while (i != 0 && t.text[i - 1] == '9') t.text[--i] = '0';
  if (i != 0) [[likely]] {
    ++t.text[i - 1];
  } else {
    set_progress(t, value);
  }
}

// Shows the count `lines` (the count just reached) as its digits and as many
// backspaces, so that the next count overwrites it. The text is prepared one
// line ahead: raising it right after the copy keeps those byte stores far
// from the next copy's loads, which would otherwise have to wait for them.
[[gnu::noinline]] void show_line(Rewrite& rw, std::uint64_t lines) {
  ProgressText& t = rw.progress;
  if (t.value != lines || t.digits == 0) [[unlikely]] {
    set_progress(t, lines);
  }
  ByteSink& console = *rw.console;
  const std::size_t n = 2 * t.digits;
  if (console.capacity - console.size >= sizeof t.text) [[likely]] {
    // A fixed-size copy is a few register moves; the bytes past n are
    // overwritten by whatever comes next.
    std::memcpy(console.data + console.size, t.text, sizeof t.text);
    console.size += n;
  } else {
    sink_write(console, t.text, n);
  }
  sink_message_done(console);
  raise_digit(t, t.digits, lines + 1);  // the text by one, in place
  t.value = lines + 1;
}

// 16 bytes from kOneAt + 16 - i hold 1 in byte i, and 0 elsewhere.
alignas(16) constexpr std::array<unsigned char, 32> kOneAt = [] {
  std::array<unsigned char, 32> t{};
  t[16] = 1;
  return t;
}();

// Shows the next `count` line counts, one after the other, and adds them to
// the line count. Counts that differ only in their last digit go out as one
// vector each, raised by one in that digit from one to the next, and a whole
// hundred as ten such rows; only the step to a new ten or hundred touches
// the text byte by byte. A terminal gets each count as a write of its own,
// through show_line.
void show_lines(Rewrite& rw, std::uint64_t count) {
  std::uint64_t lines = rw.counters.lines;
  ProgressText& t = rw.progress;
  ByteSink& console = *rw.console;
  constexpr std::size_t kRun = std::size_t{10} * 32;  // the most a run writes, overrun included
  constexpr std::size_t kHundred = std::size_t{100} * 32;
  while (count != 0) {
    if (t.value != lines + 1 || t.digits == 0) {
      set_progress(t, lines + 1);
      t.value = lines + 1;
    }
    const std::size_t digits = t.digits;
    if (console.immediate || digits > 15 || console.capacity < kRun) [[unlikely]] {
      show_line(rw, ++lines);
      --count;
      continue;
    }
    const auto units = static_cast<unsigned>(t.text[digits - 1] - '0');
    const std::size_t length = 2 * digits;
    const __m128i one = load16(kOneAt.data() + 17 - digits);
    __m128i low = load16(reinterpret_cast<const unsigned char*>(t.text));
    const __m128i high = load16(reinterpret_cast<const unsigned char*>(t.text) + 16);
    if (count >= 100 && digits >= 3 && units == 0 && t.text[digits - 2] == '0' &&
        console.capacity >= kHundred) {
      // A whole hundred: ten rows of ten, the tens digit raised from row to
      // row, and the text itself touched once, for the carry.
      if (console.capacity - console.size < kHundred) sink_drain(console);
      const __m128i ten = load16(kOneAt.data() + 18 - digits);
      unsigned char* at = console.data + console.size;
      for (std::size_t row = 0; row < 10; ++row) {
        __m128i v = low;
        for (std::size_t i = 0; i < 10; ++i) {
          store16(at + i * length, v);
          if (length > 16) store16(at + i * length + 16, high);
          v = _mm_add_epi8(v, one);
        }
        at += 10 * length;
        low = _mm_add_epi8(low, ten);
      }
      console.size += 100 * length;
      lines += 100;
      count -= 100;
      t.value = lines + 1;
      raise_digit(t, digits - 2, lines + 1);
      continue;
    }
    const std::uint64_t run = count < 10 - units ? count : 10 - units;
    if (console.capacity - console.size < kRun) sink_drain(console);
    unsigned char* at = console.data + console.size;
    // All ten stores every time, so the loop never ends at a varying place;
    // those past the run are overwritten by what follows.
    if (length <= 16) {
      for (std::size_t i = 0; i < 10; ++i) {
        store16(at + i * length, low);
        low = _mm_add_epi8(low, one);
      }
    } else {
      for (std::size_t i = 0; i < 10; ++i) {
        store16(at + i * length, low);
        store16(at + i * length + 16, high);
        low = _mm_add_epi8(low, one);
      }
    }
    console.size += static_cast<std::size_t>(run) * length;
    lines += run;
    count -= run;
    t.value = lines + 1;
    if (units + run == 10) {
      // The last digit has passed 9: carry into the digits before it.
      t.text[digits - 1] = '0';
      raise_digit(t, digits - 1, lines + 1);
    } else {
      t.text[digits - 1] = static_cast<char>('0' + units + run);
    }
  }
  rw.counters.lines = lines;
}

// What stays put during a block: where output goes, and the cases.
struct Scanner {
  Rewrite& rw;
  Out out;
  Cases cases;
};

struct Emitted {
  unsigned char* at;
  bool matched;
};

std::uint8_t state_of(const ScanState& s) {
  const unsigned mode = s.in_comment         ? kComment
                        : s.in_double_quotes ? kDoubleQuoted
                        : s.in_single_quotes ? kSingleQuoted
                                             : kPlain;
  return static_cast<std::uint8_t>(mode << 1 | (s.ampersand_seen ? 1 : 0));
}

// ------------------------------------------------------ one scan per ISA

// The window scan, compiled once for every processor (SSE2) and once for
// processors with AVX2, BMI1 and BMI2, where the classification and the
// output take half the instructions; the choice is made once per run.
namespace sse2 {

inline Masks classify(const unsigned char* p, unsigned char* code_bytes) {
  Masks m{};
  for (unsigned k = 0; k < kWindow / 16; ++k) {
    const __m128i v = load16(p + std::size_t{16} * k);
    const __m128i lf = _mm_cmpeq_epi8(v, splat('\n'));
    const __m128i comment_marks =
        _mm_or_si128(_mm_cmpeq_epi8(v, splat('*')), _mm_cmpeq_epi8(v, splat('&')));
    const __m128i marks = _mm_or_si128(
        comment_marks, _mm_or_si128(_mm_cmpeq_epi8(v, splat('"')), _mm_cmpeq_epi8(v, splat('\''))));
    const __m128i pair_crs =
        _mm_and_si128(_mm_cmpeq_epi8(v, splat('\r')),
                      _mm_cmpeq_epi8(load16(p + std::size_t{16} * k + 1), splat('\n')));
    const __m128i blanks =
        _mm_or_si128(_mm_cmpeq_epi8(v, splat(' ')), _mm_cmpeq_epi8(v, splat('\t')));
    const __m128i breaks = _mm_or_si128(_mm_or_si128(lf, marks), _mm_or_si128(blanks, pair_crs));
    const __m128i lower = in_range(v, 'a', 'z');
    const unsigned shift = 16 * k;
    m.line_ends |= bits(lf) << shift;
    m.marks |= bits(marks) << shift;
    m.comment_marks |= bits(comment_marks) << shift;
    m.breaks |= bits(breaks) << shift;
    m.pair_crs |= bits(pair_crs) << shift;
    const __m128i parens = _mm_cmpeq_epi8(v, splat('('));
    const __m128i upper = in_range(v, 'A', 'Z');
    m.parens |= bits(parens) << shift;
    m.lower |= bits(lower) << shift;
    m.upper |= bits(upper) << shift;
    m.key_firsts |= bits(_mm_or_si128(_mm_or_si128(lower, upper),
                                      _mm_or_si128(parens, _mm_cmpeq_epi8(v, splat('.')))))
                    << shift;
    const __m128i nul =
        _mm_and_si128(_mm_cmpeq_epi8(v, _mm_setzero_si128()), splat(static_cast<char>(0x80)));
    const __m128i upper_cased =
        _mm_or_si128(_mm_xor_si128(v, _mm_and_si128(lower, splat(0x20))), nul);
    store16(code_bytes + std::size_t{16} * k, _mm_andnot_si128(breaks, upper_cased));
  }
  return m;
}

// The starts in `firsts` of the words that match a key. Each word's code is
// its first four bytes as `classify` left them (upper case, every byte that
// ends a word 0), cut at the first 0.
inline std::uint64_t match_keys(std::uint64_t firsts, const unsigned char* code_bytes) {
  std::uint64_t matched = 0;
  for (std::uint64_t rest = firsts; rest != 0; rest &= rest - 1) {
    const unsigned b = lowest_bit(rest);
    std::uint32_t code;
    std::memcpy(&code, code_bytes + b, 4);
    const std::uint32_t zeros = (code - 0x01010101u) & ~code & 0x80808080u;
    code &= zeros ^ (zeros - 1);  // the bytes up to the first zero
    matched |= std::uint64_t{keyword_code_matches(code)} << b;
  }
  return matched;
}

// Bit i set when an odd number of bits 0 to i are: shifts, as SSE2 alone has
// no carry-less multiply.
inline std::uint64_t prefix_xor(std::uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// The bytes of the function names among `words`: for each word holding one
// of `parens`, from its start (its bit in `starts`) up to its last one. One
// '(' at a time, from its word's start; most windows hold no more than three,
// which are taken without a branch (with none left, a step adds nothing).
inline std::uint64_t function_names(std::uint64_t words, std::uint64_t parens,
                                    std::uint64_t starts) {
  static_cast<void>(words);
  std::uint64_t names = 0;
  const auto take_paren = [&] {
    const std::uint64_t here = 0 - std::uint64_t{parens != 0};
    const unsigned e = lowest_bit(parens | (std::uint64_t{1} << 63));
    const unsigned b = highest_bit((starts & bits_below(e)) | 1);
    names |= (bits_below(e) ^ bits_below(b)) & here;
    parens &= parens - 1;
  };
  take_paren();
  take_paren();
  take_paren();
  while (parens != 0) take_paren();
  return names;
}

// Writes `n` bytes from `src` (n <= 64) with tabs made spaces and the bytes
// marked in `flips` (bit i for byte i) changed in case. Whole 16-byte
// stores, at least three, since most pieces are a line or less and a loop
// of varying length costs a mispredicted branch: up to 47 bytes past the
// end are written, and later overwritten.
inline unsigned char* put_piece(unsigned char* at, const unsigned char* src, unsigned n,
                                std::uint64_t flips) {
  store16(at, _mm_xor_si128(tabs_to_spaces(load16(src)), case_flips(flips)));
  store16(at + 16, _mm_xor_si128(tabs_to_spaces(load16(src + 16)), case_flips(flips >> 16)));
  store16(at + 32, _mm_xor_si128(tabs_to_spaces(load16(src + 32)), case_flips(flips >> 32)));
  for (unsigned k = 48; k < n; k += 16) {
    // k < n <= 64; the mask states it and costs nothing, as shifts mask it anyway.
    store16(at + k, _mm_xor_si128(tabs_to_spaces(load16(src + k)), case_flips(flips >> (k & 63))));
  }
  return at + n;
}

#include "rewrite/scan_range.inc"

}  // namespace sse2

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,bmi,bmi2,pclmul"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,bmi,bmi2,pclmul")
#endif

namespace avx2 {

inline __m256i load32(const unsigned char* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

inline void store32(unsigned char* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

inline __m256i splat32(char c) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes_of(c)));
}

inline std::uint64_t bits32(__m256i m) {
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(m)));
}

inline __m256i tabs_to_spaces32(__m256i v) {
  return _mm256_xor_si256(v, _mm256_and_si256(_mm256_cmpeq_epi8(v, splat32('\t')), splat32(0x29)));
}

// 0x20 in each byte whose bit is set in the low 32 bits of `m`: each byte
// picks the byte of m that holds its bit, then tests the bit.
inline __m256i case_flips32(std::uint64_t m) {
  const __m256i x =
      _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(static_cast<std::uint32_t>(m))),
                          _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2,
                                           2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3));
  const __m256i bit = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201u));
  return _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(x, bit), bit), splat32(0x20));
}

inline Masks classify(const unsigned char* p, unsigned char* code_bytes) {
  Masks m{};
  std::uint64_t letter_bits = 0;
  std::uint64_t case_bits = 0;
  for (unsigned k = 0; k < kWindow / 32; ++k) {
    const __m256i v = load32(p + std::size_t{32} * k);
    const __m256i lf = _mm256_cmpeq_epi8(v, splat32('\n'));
    const __m256i comment_marks =
        _mm256_or_si256(_mm256_cmpeq_epi8(v, splat32('*')), _mm256_cmpeq_epi8(v, splat32('&')));
    const __m256i marks = _mm256_or_si256(
        comment_marks,
        _mm256_or_si256(_mm256_cmpeq_epi8(v, splat32('"')), _mm256_cmpeq_epi8(v, splat32('\''))));
    const __m256i pair_crs =
        _mm256_and_si256(_mm256_cmpeq_epi8(v, splat32('\r')),
                         _mm256_cmpeq_epi8(load32(p + std::size_t{32} * k + 1), splat32('\n')));
    const __m256i blanks =
        _mm256_or_si256(_mm256_cmpeq_epi8(v, splat32(' ')), _mm256_cmpeq_epi8(v, splat32('\t')));
    const __m256i breaks =
        _mm256_or_si256(_mm256_or_si256(lf, marks), _mm256_or_si256(blanks, pair_crs));
    // Letters of either case: with the case bit set, a-z, which an add
    // moves to the bottom of the signed range.
    const __m256i letters = _mm256_cmpgt_epi8(
        splat32(static_cast<char>(-128 + 26)),
        _mm256_add_epi8(_mm256_or_si256(v, splat32(0x20)), splat32(static_cast<char>(128 - 'a'))));
    const unsigned shift = 32 * k;
    m.line_ends |= bits32(lf) << shift;
    m.marks |= bits32(marks) << shift;
    m.comment_marks |= bits32(comment_marks) << shift;
    m.breaks |= bits32(breaks) << shift;
    m.pair_crs |= bits32(pair_crs) << shift;
    const __m256i parens = _mm256_cmpeq_epi8(v, splat32('('));
    m.parens |= bits32(parens) << shift;
    letter_bits |= bits32(letters) << shift;
    case_bits |= bits32(_mm256_slli_epi16(v, 2)) << shift;  // bit 5 of each byte
    const __m256i dots = _mm256_cmpeq_epi8(v, splat32('.'));
    m.key_firsts |= bits32(_mm256_or_si256(letters, _mm256_or_si256(parens, dots))) << shift;
    // The key symbols (see key_symbol): a letter's low five bits, 27 and 28
    // for '(' and '.', 31 for any other byte, 0 where a word ends.
    __m256i symbols = _mm256_blendv_epi8(splat32(31), _mm256_and_si256(v, splat32(0x1F)), letters);
    symbols = _mm256_blendv_epi8(symbols, splat32(27), parens);
    symbols = _mm256_blendv_epi8(symbols, splat32(28), dots);
    store32(code_bytes + std::size_t{32} * k, _mm256_andnot_si256(breaks, symbols));
  }
  // A letter's case bit is set in lower case.
  m.lower = letter_bits & case_bits;
  m.upper = letter_bits & ~case_bits;
  return m;
}

// The starts in `firsts` of the words that match a key: each word's first
// four symbols, as `classify` left them, are one index into the bitmap of
// key prefixes, with no need to cut them at the word's end. A window of
// program text holds about three or four such words, a number that varies
// at random, so the first six tests are made whatever the count: with no
// word left, a test reads the zeros past the window, index 0, which is no
// key, and adds nothing. The index is the low five bits of each symbol byte
// side by side: one pext where pext is fast, and shifts where it is not.
template <bool kPext>
inline std::uint64_t match_keys_with(std::uint64_t firsts, const unsigned char* code_bytes) {
  std::uint64_t matched = 0;
  // Tests the word at the lowest bit of `rest`; returns the bits left.
  const auto test = [&](std::uint64_t rest) {
    const auto b = static_cast<unsigned>(_tzcnt_u64(rest));
    std::uint32_t symbols;
    std::memcpy(&symbols, code_bytes + b, 4);
    std::uint32_t index;
    if constexpr (kPext) {
      index = _pext_u32(symbols, 0x1F1F1F1Fu);
    } else {
      index = (symbols & 0x1Fu) | ((symbols >> 3) & 0x3E0u) | ((symbols >> 6) & 0x7C00u) |
              ((symbols >> 9) & 0xF8000u);
    }
    matched |= std::uint64_t{keyword_index_matches(index)} << (b & 63);
    return _blsr_u64(rest);
  };
  if (firsts == 0) return 0;  // a window of comment or quoted text
  std::uint64_t rest = firsts;
  for (int i = 0; i < 6; ++i) rest = test(rest);
  while (rest != 0) rest = test(rest);
  return matched;
}

// Bit i set when an odd number of bits 0 to i are: a carry-less multiply by
// all ones.
inline std::uint64_t prefix_xor(std::uint64_t x) {
  const __m128i all = _mm_set1_epi8(-1);
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(
      _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(x)), all, 0)));
}

// Bit i of each 64-bit lane moved to bit 63 - i: the bytes in reverse, and
// the bits of each byte through a table of reversed nibbles.
inline __m128i reverse_bits(__m128i x) {
  const __m128i bytes =
      _mm_shuffle_epi8(x, _mm_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8));
  const __m128i low_nibbles = _mm_setr_epi8(0x00, 0x08, 0x04, 0x0C, 0x02, 0x0A, 0x06, 0x0E, 0x01,
                                            0x09, 0x05, 0x0D, 0x03, 0x0B, 0x07, 0x0F);
  const __m128i high_nibbles = _mm_slli_epi16(low_nibbles, 4);
  const __m128i low = _mm_and_si128(bytes, _mm_set1_epi8(0x0F));
  const __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), _mm_set1_epi8(0x0F));
  return _mm_or_si128(_mm_shuffle_epi8(high_nibbles, low), _mm_shuffle_epi8(low_nibbles, high));
}

// The bytes of the function names among `words`: for each word holding one
// of `parens`, from its start up to its last one. Read backwards, that is
// from the word's first '(' to its end, which a carry finds: a '(' bit added
// to the word's bits carries through the rest of them and clears them (a
// further '(' only keeps its own bit, and a '(' has no case). So the masks
// are turned round, carried and turned back, without a branch.
inline std::uint64_t function_names(std::uint64_t words, std::uint64_t parens,
                                    std::uint64_t starts) {
  static_cast<void>(starts);
  const __m128i both =
      reverse_bits(_mm_set_epi64x(static_cast<long long>(parens), static_cast<long long>(words)));
  const auto back_words = static_cast<std::uint64_t>(_mm_cvtsi128_si64(both));
  const auto back_parens = static_cast<std::uint64_t>(_mm_extract_epi64(both, 1));
  const std::uint64_t back_names = back_words & ~(back_words + back_parens);
  return static_cast<std::uint64_t>(
      _mm_cvtsi128_si64(reverse_bits(_mm_cvtsi64_si128(static_cast<long long>(back_names)))));
}

// As the SSE2 put_piece: two 32-byte stores hold any piece (n <= 64), so
// there is no loop at all; up to 63 bytes past the end are written, and
// later overwritten.
inline unsigned char* put_piece(unsigned char* at, const unsigned char* src, unsigned n,
                                std::uint64_t flips) {
  store32(at, _mm256_xor_si256(tabs_to_spaces32(load32(src)), case_flips32(flips)));
  store32(at + 32, _mm256_xor_si256(tabs_to_spaces32(load32(src + 32)), case_flips32(flips >> 32)));
  return at + n;
}

inline std::uint64_t match_keys(std::uint64_t firsts, const unsigned char* code_bytes) {
  return match_keys_with<true>(firsts, code_bytes);
}

#include "rewrite/scan_range.inc"  // NOLINT(readability-duplicate-include): on purpose

}  // namespace avx2

// The AVX2 scan for processors that run pext as microcode (AMD's before the
// family 19h), where each pext would cost tens of cycles: all as above but
// the keyword index.
namespace avx2_no_pext {

using avx2::classify;
using avx2::function_names;
using avx2::prefix_xor;
using avx2::put_piece;

inline std::uint64_t match_keys(std::uint64_t firsts, const unsigned char* code_bytes) {
  return avx2::match_keys_with<false>(firsts, code_bytes);
}

#include "rewrite/scan_range.inc"  // NOLINT(readability-duplicate-include): on purpose

}  // namespace avx2_no_pext

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

using ScanRange = void (*)(const Scanner&, const unsigned char*, const unsigned char*);

bool avx2_available() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
         __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("pclmul");
}

// False on the processors that have pext but run it as microcode: AMD's
// (and Hygon's, which are built on them) before the family 19h.
bool pext_fast() {
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  if (__get_cpuid(0, &eax, &ebx, &ecx, &edx) == 0) return false;
  constexpr unsigned kAuth = 0x68747541;  // "Auth", of "AuthenticAMD"
  constexpr unsigned kHygo = 0x6F677948;  // "Hygo", of "HygonGenuine"
  if (ebx != kAuth && ebx != kHygo) return true;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  const unsigned base_family = (eax >> 8) & 0xF;
  const unsigned family = base_family == 0xF ? base_family + ((eax >> 20) & 0xFF) : base_family;
  return family >= 0x19;
}

ScanRange scan_range_of(ScannerIsa isa) {
  switch (isa) {
    case ScannerIsa::avx2:
      return avx2::scan_range;
    case ScannerIsa::avx2_no_pext:
      return avx2_no_pext::scan_range;
    case ScannerIsa::sse2:
      break;
  }
  return sse2::scan_range;
}

ScannerIsa best_isa() {
  if (!avx2_available()) return ScannerIsa::sse2;
  return pext_fast() ? ScannerIsa::avx2 : ScannerIsa::avx2_no_pext;
}

ScanRange g_scan_range = scan_range_of(best_isa());

Scanner start(Rewrite& rw, unsigned char* stage) {
  ByteSink& sink = *rw.output;
  Out out;
  out.sink = &sink;
  out.staged = sink.capacity < 8 * kStepOut;
  if (out.staged) {
    out.base = stage;
    out.limit = stage + kStageSize - kStepOut;
  } else {
    out.base = sink.data;
    out.limit = sink.data + sink.capacity - kStepOut;
  }
  return Scanner{rw, out, cases_for(rw.settings)};
}

}  // namespace

void fast_scan_raw(Rewrite& rw, const unsigned char* data, std::size_t size) {
  alignas(16) unsigned char stage[kStageSize];
  const Scanner s = start(rw, stage);
  g_scan_range(s, data, data + size);
}

void fast_scan_raw_copy(Rewrite& rw, const unsigned char* data, std::size_t size) {
  alignas(16) unsigned char stage[kStageSize];
  const Scanner s = start(rw, stage);
  // Each piece goes through a copy with the byte before it in front and
  // room to read past it; the byte after it is the next piece's first, so a
  // CR LF pair across two pieces is still seen as one.
  constexpr std::size_t kPiece = 4096;
  alignas(16) unsigned char copy[1 + kPiece + kPad] = {};
  unsigned char before = 0;
  while (size != 0) {
    const bool more = size > kPiece;
    const std::size_t n = more ? kPiece : size;
    copy[0] = before;
    std::memcpy(copy + 1, data, n);
    copy[1 + n] = more ? data[n] : 0;
    g_scan_range(s, copy + 1, copy + 1 + n);
    before = data[n - 1];
    data += n;
    size -= n;
  }
}

bool scanner_isa_available(ScannerIsa isa) { return isa == ScannerIsa::sse2 || avx2_available(); }

void use_scanner_isa(ScannerIsa isa) { g_scan_range = scan_range_of(isa); }

ScannerIsa scanner_isa() {
  for (const ScannerIsa isa : {ScannerIsa::avx2, ScannerIsa::avx2_no_pext}) {
    if (g_scan_range == scan_range_of(isa)) return isa;
  }
  return ScannerIsa::sse2;
}

void fast_scan_end(Rewrite& rw) {
  if (rw.state.word_pending) {
    alignas(16) unsigned char stage[kStageSize];
    const Scanner s = start(rw, stage);
    unsigned char* at = s.out.staged ? s.out.base : rw.output->data + rw.output->size;
    const Emitted w = sse2::finish_word(s, at);
    if (s.out.staged) {
      flush(s.out, w.at);
    } else {
      rw.output->size = static_cast<std::size_t>(w.at - rw.output->data);
    }
    ++rw.counters.words_analysed;
    rw.counters.commands_converted += w.matched;
    rw.state.word_pending = 0;
  }
  put_output(rw, kCtrlZ);
}

}  // namespace voke
