// The fast scanner on x86-64: the window scan over SSE2's 16-byte vectors,
// which every x86-64 processor has, and over AVX2's 32-byte ones, in a
// version for processors whose pext is fast and one for those that run it as
// microcode. The AVX2 versions are built under target options of their own,
// so the rest of the program runs on any x86-64 processor.
#include <cpuid.h>
#include <immintrin.h>

#include "rewrite/scan_common.h"
#include "rewrite/safe_words.h"
#include "rewrite/scan_implementations.h"

namespace voke {
namespace {

// 0x20 in each byte whose bit is set in the low 16 bits of `m`.
inline __m128i case_flips16(std::uint64_t m) {
  __m128i x = _mm_cvtsi32_si128(static_cast<int>(m & 0xFFFF));
  x = _mm_unpacklo_epi8(x, x);     // b0 b0 b1 b1 ...
  x = _mm_unpacklo_epi16(x, x);    // b0 x4, b1 x4
  x = _mm_shuffle_epi32(x, 0x50);  // b0 x8, b1 x8
  const __m128i bit = _mm_set_epi8(-128, 64, 32, 16, 8, 4, 2, 1, -128, 64, 32, 16, 8, 4, 2, 1);
  return _mm_and_si128(_mm_cmpeq_epi8(_mm_and_si128(x, bit), bit), _mm_set1_epi8(0x20));
}

// a + b + carry into `sum`, one add with carry; gives the carry out.
inline bool add_with_carry_x86(bool carry, std::uint64_t a, std::uint64_t b, std::uint64_t& sum) {
  unsigned long long s;
  const bool out = _addcarry_u64(carry, a, b, &s) != 0;
  sum = s;
  return out;
}

}  // namespace

namespace sse2 {
namespace {

// The vector operations the window scan is written in. The members are
// static because they need no object: S holds no state, only constants.
struct S {
  static constexpr unsigned kWidth = 16;
  static constexpr unsigned kPieceStores = 3;
  using V = __m128i;

  static V load(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const V*>(p)); }
  static void store(unsigned char* p, V v) { _mm_storeu_si128(reinterpret_cast<V*>(p), v); }
  static V splat(unsigned char c) { return _mm_set1_epi8(static_cast<char>(c)); }
  static V eq(V v, unsigned char c) { return _mm_cmpeq_epi8(v, splat(c)); }
  static V both(V a, V b) { return _mm_and_si128(a, b); }
  static V either(V a, V b) { return _mm_or_si128(a, b); }
  static V flip(V a, V b) { return _mm_xor_si128(a, b); }
  static V but_not(V a, V m) { return _mm_andnot_si128(m, a); }
  static V select(V m, V a, V b) { return _mm_or_si128(_mm_and_si128(m, a), _mm_andnot_si128(m, b)); }
  static std::uint64_t bits(V m) {
    return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(m)));
  }
  static V letters(V v) {
    // With the case bit set, a-z, which an add moves to the bottom of the
    // signed range; bytes 128-255 never land there.
    return _mm_cmpgt_epi8(splat(static_cast<unsigned char>(-128 + 26)),
                          _mm_add_epi8(_mm_or_si128(v, splat(0x20)), splat(128 - 'a')));
  }
  static std::uint64_t case_bits(V v) { return bits(_mm_slli_epi16(v, 2)); }
  static V flips(std::uint64_t m) { return case_flips16(m); }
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
    return add_with_carry_x86(carry, a, b, sum);
  }
};

#include "rewrite/window_scan.h"
#include "rewrite/safe_window.h"

bool always() { return true; }

}  // namespace
}  // namespace sse2

const ScanImplementation kSse2Scan{"sse2", sse2::always, sse2::scan_range<sse2::S>,
                                   sse2::finish_word<sse2::S>, sse2::safe_lines<sse2::S>};

namespace {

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
inline const unsigned char* lanes_of(unsigned char c) {
  const unsigned char* lanes = g_lanes.data()->data();
  asm("" : "+r"(lanes));
  return lanes + 32 * std::size_t{c};
}

bool avx2_runs_here() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
         __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("pclmul");
}

}  // namespace

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,bmi,bmi2,pclmul"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,bmi,bmi2,pclmul")
#endif

namespace avx2 {
namespace {

// Bit i of each 64-bit lane moved to bit 63 - i: the bytes in reverse, and
// the bits of each byte through a table of reversed nibbles.
inline __m128i reverse_bits128(__m128i x) {
  const __m128i bytes =
      _mm_shuffle_epi8(x, _mm_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8));
  const __m128i low_nibbles = _mm_setr_epi8(0x00, 0x08, 0x04, 0x0C, 0x02, 0x0A, 0x06, 0x0E, 0x01,
                                            0x09, 0x05, 0x0D, 0x03, 0x0B, 0x07, 0x0F);
  const __m128i high_nibbles = _mm_slli_epi16(low_nibbles, 4);
  const __m128i low = _mm_and_si128(bytes, _mm_set1_epi8(0x0F));
  const __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), _mm_set1_epi8(0x0F));
  return _mm_or_si128(_mm_shuffle_epi8(high_nibbles, low), _mm_shuffle_epi8(low_nibbles, high));
}

// The AVX2 wrapper, stateless as the SSE2 one; `kPext` says whether the
// keyword index is one pext.
template <bool kPext>
struct S {
  static constexpr unsigned kWidth = 32;
  static constexpr unsigned kPieceStores = 2;  // any piece, so no loop at all
  using V = __m256i;

  static V load(const unsigned char* p) {
    return _mm256_loadu_si256(reinterpret_cast<const V*>(p));
  }
  static void store(unsigned char* p, V v) { _mm256_storeu_si256(reinterpret_cast<V*>(p), v); }
  static V splat(unsigned char c) {
    return _mm256_load_si256(reinterpret_cast<const V*>(lanes_of(c)));
  }
  static V eq(V v, unsigned char c) { return _mm256_cmpeq_epi8(v, splat(c)); }
  static V both(V a, V b) { return _mm256_and_si256(a, b); }
  static V either(V a, V b) { return _mm256_or_si256(a, b); }
  static V flip(V a, V b) { return _mm256_xor_si256(a, b); }
  static V but_not(V a, V m) { return _mm256_andnot_si256(m, a); }
  static V select(V m, V a, V b) { return _mm256_blendv_epi8(b, a, m); }
  static std::uint64_t bits(V m) {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(m)));
  }
  static V letters(V v) {
    return _mm256_cmpgt_epi8(splat(static_cast<unsigned char>(-128 + 26)),
                             _mm256_add_epi8(_mm256_or_si256(v, splat(0x20)), splat(128 - 'a')));
  }
  static std::uint64_t case_bits(V v) { return bits(_mm256_slli_epi16(v, 2)); }
  // 0x20 in each byte whose bit is set in the low 32 bits of `m`: each byte
  // picks the byte of m that holds its bit, then tests the bit.
  static V flips(std::uint64_t m) {
    const V x =
        _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(static_cast<std::uint32_t>(m))),
                            _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2,
                                             2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3));
    const V bit = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201u));
    return _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(x, bit), bit), splat(0x20));
  }
  // A carry-less multiply by all ones.
  static std::uint64_t prefix_xor(std::uint64_t x) {
    const __m128i all = _mm_set1_epi8(-1);
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(
        _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(x)), all, 0)));
  }
  static std::uint64_t reverse_bits(std::uint64_t x) {
    return static_cast<std::uint64_t>(
        _mm_cvtsi128_si64(reverse_bits128(_mm_cvtsi64_si128(static_cast<long long>(x)))));
  }
  static void reverse_pair(std::uint64_t a, std::uint64_t b, std::uint64_t& ra,
                           std::uint64_t& rb) {
    const __m128i back =
        reverse_bits128(_mm_set_epi64x(static_cast<long long>(b), static_cast<long long>(a)));
    ra = static_cast<std::uint64_t>(_mm_cvtsi128_si64(back));
    rb = static_cast<std::uint64_t>(_mm_extract_epi64(back, 1));
  }
  static std::uint32_t key_index(std::uint32_t symbols) {
    if constexpr (kPext) {
      return _pext_u32(symbols, 0x1F1F1F1Fu);
    } else {
      return scan::key_index_by_shifts(symbols);
    }
  }
  static bool add_with_carry(bool carry, std::uint64_t a, std::uint64_t b, std::uint64_t& sum) {
    return add_with_carry_x86(carry, a, b, sum);
  }
};

#include "rewrite/window_scan.h"  // NOLINT(readability-duplicate-include): once per instruction set
#include "rewrite/safe_window.h"  // NOLINT(readability-duplicate-include): once per instruction set

}  // namespace
}  // namespace avx2

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

const ScanImplementation kAvx2Scan{"avx2", avx2_runs_here, avx2::scan_range<avx2::S<true>>,
                                   avx2::finish_word<avx2::S<true>>,
                                   avx2::safe_lines<avx2::S<true>>};

// The AVX2 scan for processors that run pext as microcode (AMD's before the
// family 19h), where each pext would cost tens of cycles.
const ScanImplementation kAvx2NoPextScan{"avx2-no-pext", avx2_runs_here,
                                         avx2::scan_range<avx2::S<false>>,
                                         avx2::finish_word<avx2::S<false>>,
                                         avx2::safe_lines<avx2::S<false>>};

// False on the processors that have pext but run it as microcode: AMD's
// (and Hygon's, which are built on them) before the family 19h.
bool pext_is_fast() {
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

}  // namespace voke
