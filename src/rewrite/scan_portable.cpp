// The fast scanner in plain C++, for every processor: the window scan over
// 64-bit words, eight bytes to a word (SWAR), with no instruction set of its
// own. Byte tests are the classic word tricks, each exact for every byte
// value, with no carry from one byte into the next.
#include "rewrite/scan_common.h"
#include "rewrite/safe_words.h"
#include "rewrite/scan_implementations.h"

namespace voke {
namespace portable {
namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101u;
constexpr std::uint64_t kHighs = 0x8080808080808080u;
constexpr std::uint64_t kLows7 = 0x7F7F7F7F7F7F7F7Fu;

// The high bit of each byte, made 0xFF.
constexpr std::uint64_t widen(std::uint64_t highs) { return (highs >> 7) * 0xFFu; }

// Bit k of each of eight bytes, gathered into eight bits.
constexpr std::uint64_t gather(std::uint64_t bytes, unsigned k) {
  return (((bytes >> k) & kOnes) * 0x0102040810204080u) >> 56;
}

// What `classify` needs of a byte, one bit each: a table lookup a byte is
// cheaper than a compare a class where a vector is eight bytes.
constexpr unsigned kLineEnd = 0;
constexpr unsigned kCommentMark = 1;
constexpr unsigned kQuote = 2;
constexpr unsigned kBlank = 3;
constexpr unsigned kParen = 4;
constexpr unsigned kDot = 5;
constexpr unsigned kLower = 6;
constexpr unsigned kUpper = 7;

constexpr std::array<std::uint8_t, 256> kClasses = [] {
  std::array<std::uint8_t, 256> t{};
  const auto set = [&t](unsigned char c, unsigned bit) { t[c] |= static_cast<std::uint8_t>(1u << bit); };
  set('\n', kLineEnd);
  set('*', kCommentMark);
  set('&', kCommentMark);
  set('"', kQuote);
  set('\'', kQuote);
  set(' ', kBlank);
  set('\t', kBlank);
  set('(', kParen);
  set('.', kDot);
  for (unsigned char c = 'a'; c <= 'z'; ++c) set(c, kLower);
  for (unsigned char c = 'A'; c <= 'Z'; ++c) set(c, kUpper);
  return t;
}();

// Each byte's key symbol, 0 for the bytes that end a word wherever they
// stand (the CR of a CR LF pair depends on the byte after it).
constexpr std::array<std::uint8_t, 256> kSymbols = [] {
  std::array<std::uint8_t, 256> t{};
  for (unsigned c = 0; c < 256; ++c) {
    const std::uint8_t cls = kClasses[c];
    const bool ends = (cls & ((1u << kLineEnd) | (1u << kCommentMark) | (1u << kQuote) |
                              (1u << kBlank))) != 0;
    t[c] = ends ? 0 : static_cast<std::uint8_t>(key_symbol(static_cast<unsigned char>(c)));
  }
  return t;
}();

// The vector operations the window scan is written in. The members are
// static because they need no object: S holds no state, only constants.
struct S {
  static constexpr unsigned kWidth = 8;
  static constexpr unsigned kPieceStores = 4;
  using V = std::uint64_t;

  static V load(const unsigned char* p) { return scan::load_le64(p); }
  static void store(unsigned char* p, V v) { scan::store_le64(p, v); }
  static V splat(unsigned char c) { return kOnes * c; }
  static V eq(V v, unsigned char c) {
    const V t = v ^ splat(c);
    // The high bit of each byte that is zero in t, and of no other.
    return widen(~(((t & kLows7) + kLows7) | t) & kHighs);
  }
  static V both(V a, V b) { return a & b; }
  static V either(V a, V b) { return a | b; }
  static V flip(V a, V b) { return a ^ b; }
  static V but_not(V a, V m) { return a & ~m; }
  static V select(V m, V a, V b) { return (a & m) | (b & ~m); }
  static std::uint64_t bits(V m) { return ((m & kHighs) * 0x0002040810204081u) >> 56; }
  static V letters(V v) {
    // Letters of either case: with the case bit set and the high bit
    // cleared, a-z; a byte with the high bit set is no letter.
    const V x = (v | splat(0x20)) & kLows7;
    const V from_a = x + splat(0x80 - 'a');
    const V past_z = x + splat(0x80 - 'z' - 1);
    return widen(from_a & ~past_z & ~v & kHighs);
  }
  static std::uint64_t case_bits(V v) { return (((v >> 5) & kOnes) * 0x0102040810204080u) >> 56; }
  static V flips(std::uint64_t m) {
    // Byte i keeps bit i of m alone, which an add then carries to its top.
    const V spread = ((m & 0xFFu) * kOnes) & 0x8040201008040201u;
    return ((spread + kLows7) & kHighs) >> 2;
  }
  static std::uint64_t prefix_xor(std::uint64_t x) { return scan::prefix_xor_by_shifts(x); }
  static std::uint64_t reverse_bits(std::uint64_t x) { return scan::reverse_bits_by_shifts(x); }
  static void reverse_pair(std::uint64_t a, std::uint64_t b, std::uint64_t& ra,
                           std::uint64_t& rb) {
    ra = reverse_bits(a);
    rb = reverse_bits(b);
  }
  static std::uint32_t key_index(std::uint32_t symbols) {
    return scan::key_index_by_shifts(symbols);
  }
  // The masks by a table lookup a byte, eight bytes' classes then read as
  // one word.
  static scan::Masks classify(const unsigned char* p, unsigned char* code_bytes) {
    unsigned char classes[scan::kWindow];
    for (std::size_t i = 0; i < scan::kWindow; ++i) {
      classes[i] = kClasses[p[i]];
      code_bytes[i] = kSymbols[p[i]];
    }
    scan::Masks m{};
    std::uint64_t quotes = 0;
    std::uint64_t blanks = 0;
    std::uint64_t dots = 0;
    std::uint64_t crs = 0;
    for (unsigned k = 0; k < scan::kWindow / 8; ++k) {
      const unsigned shift = 8 * k;
      const std::uint64_t c = scan::load_le64(classes + shift);
      m.line_ends |= gather(c, kLineEnd) << shift;
      m.comment_marks |= gather(c, kCommentMark) << shift;
      quotes |= gather(c, kQuote) << shift;
      blanks |= gather(c, kBlank) << shift;
      m.parens |= gather(c, kParen) << shift;
      dots |= gather(c, kDot) << shift;
      m.lower |= gather(c, kLower) << shift;
      m.upper |= gather(c, kUpper) << shift;
      crs |= bits(eq(load(p + shift), '\r')) << shift;
    }
    m.marks = m.comment_marks | quotes;
    const std::uint64_t lf_after = (m.line_ends >> 1) | (std::uint64_t{p[scan::kWindow] == '\n'} << 63);
    m.pair_crs = crs & lf_after;
    m.breaks = m.line_ends | m.marks | blanks | m.pair_crs;
    m.key_firsts = m.lower | m.upper | m.parens | dots;
    for (std::uint64_t rest = m.pair_crs; rest != 0; rest &= rest - 1) {
      code_bytes[scan::lowest_bit(rest)] = 0;
    }
    return m;
  }
  static bool add_with_carry(bool carry, std::uint64_t a, std::uint64_t b, std::uint64_t& sum) {
    return scan::add_with_carry(carry, a, b, sum);
  }
};

#include "rewrite/window_scan.h"
#include "rewrite/safe_window.h"

bool always() { return true; }

}  // namespace
}  // namespace portable

const ScanImplementation kPortableScan{"portable", portable::always, portable::scan_range<portable::S>,
                                       portable::finish_word<portable::S>, portable::safe_lines<portable::S>};

}  // namespace voke
