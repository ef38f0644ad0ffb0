// The fast scanner on aarch64: the window scan over NEON's 16-byte vectors,
// which every aarch64 processor has.
#include <arm_neon.h>

#include "rewrite/scan_common.h"
#include "rewrite/safe_words.h"
#include "rewrite/scan_implementations.h"

namespace voke {
namespace neon {
namespace {

// Each byte's bit within its half of a vector.
constexpr std::uint8_t kPlace[16] = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};

// The vector operations the window scan is written in. The members are
// static because they need no object: S holds no state, only constants.
struct S {
  static constexpr unsigned kWidth = 16;
  static constexpr unsigned kPieceStores = 3;
  using V = uint8x16_t;

  static V load(const unsigned char* p) { return vld1q_u8(p); }
  static void store(unsigned char* p, V v) { vst1q_u8(p, v); }
  static V splat(unsigned char c) { return vdupq_n_u8(c); }
  static V eq(V v, unsigned char c) { return vceqq_u8(v, vdupq_n_u8(c)); }
  static V both(V a, V b) { return vandq_u8(a, b); }
  static V either(V a, V b) { return vorrq_u8(a, b); }
  static V flip(V a, V b) { return veorq_u8(a, b); }
  static V but_not(V a, V m) { return vbicq_u8(a, m); }
  static V select(V m, V a, V b) { return vbslq_u8(m, a, b); }
  static std::uint64_t bits(V m) {
    // Each byte keeps the bit of its place in its half; a sum of each half
    // then gathers its eight bits.
    const V placed = vandq_u8(m, vld1q_u8(kPlace));
    return std::uint64_t{vaddv_u8(vget_low_u8(placed))} |
           std::uint64_t{vaddv_u8(vget_high_u8(placed))} << 8;
  }
  static V letters(V v) {
    // With the case bit set, a-z; a byte below 'a' wraps round to the top.
    return vcltq_u8(vsubq_u8(vorrq_u8(v, splat(0x20)), splat('a')), splat(26));
  }
  static std::uint64_t case_bits(V v) { return bits(vtstq_u8(v, splat(0x20))); }
  static V flips(std::uint64_t m) {
    const V spread = vcombine_u8(vdup_n_u8(static_cast<std::uint8_t>(m)),
                                 vdup_n_u8(static_cast<std::uint8_t>(m >> 8)));
    return vandq_u8(vtstq_u8(spread, vld1q_u8(kPlace)), splat(0x20));
  }
  static std::uint64_t prefix_xor(std::uint64_t x) { return scan::prefix_xor_by_shifts(x); }
  static std::uint64_t reverse_bits(std::uint64_t x) {
    return vget_lane_u64(vreinterpret_u64_u8(vrbit_u8(vrev64_u8(vcreate_u8(x)))), 0);
  }
  static void reverse_pair(std::uint64_t a, std::uint64_t b, std::uint64_t& ra,
                           std::uint64_t& rb) {
    const uint64x2_t both_words = vcombine_u64(vcreate_u64(a), vcreate_u64(b));
    const uint64x2_t back =
        vreinterpretq_u64_u8(vrbitq_u8(vrev64q_u8(vreinterpretq_u8_u64(both_words))));
    ra = vgetq_lane_u64(back, 0);
    rb = vgetq_lane_u64(back, 1);
  }
  static std::uint32_t key_index(std::uint32_t symbols) {
    return scan::key_index_by_shifts(symbols);
  }
  static bool add_with_carry(bool carry, std::uint64_t a, std::uint64_t b, std::uint64_t& sum) {
    return scan::add_with_carry(carry, a, b, sum);
  }
};

#include "rewrite/window_scan.h"
#include "rewrite/safe_window.h"

bool always() { return true; }

}  // namespace
}  // namespace neon

const ScanImplementation kNeonScan{"neon", neon::always, neon::scan_range<neon::S>,
                                   neon::finish_word<neon::S>, neon::safe_lines<neon::S>};

}  // namespace voke
