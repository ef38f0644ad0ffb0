// The fast scanner in plain C++, for every processor: the window scan over
// 64-bit words, eight bytes to a word (SWAR), with no instruction set of its
// own. Byte tests are the classic word tricks, each exact for every byte
// value, with no carry from one byte into the next.
#include "rewrite/scan_common.h"
#include "rewrite/scan_implementations.h"

namespace voke {
namespace portable {
namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101u;
constexpr std::uint64_t kHighs = 0x8080808080808080u;
constexpr std::uint64_t kLows7 = 0x7F7F7F7F7F7F7F7Fu;

// The high bit of each byte, made 0xFF.
constexpr std::uint64_t widen(std::uint64_t highs) { return (highs >> 7) * 0xFFu; }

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
  static bool add_with_carry(bool carry, std::uint64_t a, std::uint64_t b, std::uint64_t& sum) {
    return scan::add_with_carry(carry, a, b, sum);
  }
};

#include "rewrite/window_scan.h"

bool always() { return true; }

}  // namespace
}  // namespace portable

const ScanImplementation kPortableScan{"portable", portable::always, portable::scan_range<portable::S>,
                                       portable::emit_whole_word<portable::S>};

}  // namespace voke
