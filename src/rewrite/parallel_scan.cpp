// The first pass over a chunk and the second pass's call into the scanner.
// The first pass follows the three possible start modes side by side over
// the few bytes that can change a mode: '*', '&', the quotes, and the line
// ends of lines that hold a '*' or '&' (a line end elsewhere keeps the mode
// and leaves no '&' to forget). Everything else is a compare and a bit mask.
#include "rewrite/parallel_scan.h"

#include <array>
#include <cstring>

#include "rewrite/fast_scanner.h"

#if defined(VOKE_SCAN_X86)
#include <immintrin.h>
#endif

namespace voke {
namespace {

constexpr std::size_t kWindow = 64;

// A scanner state as the first pass keeps it: mode * 2 + ampersand, times 8,
// so that one step is a shift of the byte's row and a mask.
enum Mode : unsigned { kPlain = 0, kComment = 1, kDouble = 2, kSingle = 3 };

constexpr unsigned packed(unsigned mode, unsigned ampersand) { return (mode * 2 + ampersand) * 8; }

// Byte `state / 8` of a row is the packed state after the row's byte.
constexpr std::uint64_t row_of(unsigned char byte) {
  std::uint64_t row = 0;
  for (unsigned mode = 0; mode < 4; ++mode) {
    for (unsigned amp = 0; amp < 2; ++amp) {
      unsigned m = mode;
      unsigned a = amp;
      const bool plain = mode == kPlain;
      if (byte == '\n') {
        m = mode == kComment ? kPlain : mode;
        a = 0;
      } else if (plain && byte == '*') {
        m = kComment;
      } else if (plain && byte == '&') {
        m = amp != 0 ? kComment : kPlain;
        a = 1;
      } else if (byte == '"' && (plain || mode == kDouble)) {
        m = plain ? kDouble : kPlain;
      } else if (byte == '\'' && (plain || mode == kSingle)) {
        m = plain ? kSingle : kPlain;
      }
      row |= std::uint64_t{packed(m, a)} << packed(mode, amp);
    }
  }
  return row;
}

constexpr std::array<std::uint64_t, 256> kRows = [] {
  std::array<std::uint64_t, 256> t{};
  for (unsigned b = 0; b < 256; ++b) t[b] = row_of(static_cast<unsigned char>(b));
  return t;
}();

// The line mode of a packed state at a line start.
constexpr LineMode line_mode_of_packed(unsigned state) {
  const unsigned mode = state / 16;
  return mode == kDouble ? LineMode::double_quoted
         : mode == kSingle ? LineMode::single_quoted
                           : LineMode::plain;
}

struct PassMasks {
  std::uint64_t line_ends;
  std::uint64_t marks;          // '*', '&' and both quotes
  std::uint64_t comment_marks;  // '*' and '&'
};

// The packed start state of each line mode.
constexpr unsigned kStarts[kLineModes] = {packed(kPlain, 0), packed(kDouble, 0),
                                          packed(kSingle, 0)};

// The three start modes followed over the chunk, and whether the line so
// far holds a '*' or '&'.
struct Pass {
  std::uint64_t s0 = kStarts[0];
  std::uint64_t s1 = kStarts[1];
  std::uint64_t s2 = kStarts[2];
  bool line_marked = false;
  std::uint64_t lines = 0;
};

// One window of `valid` bytes (bit i for byte i) from p, whose masks are `m`.
inline void pass_window(Pass& pass, const unsigned char* p, const PassMasks& m,
                        std::uint64_t valid) {
  const std::uint64_t line_ends = m.line_ends & valid;
  // Each '*' or '&' added to the bits that are no line end carries to the
  // end of its line; the carry out says the last line is marked so far.
  std::uint64_t sum = 0;
  bool carry = __builtin_add_overflow(~line_ends, m.comment_marks & valid, &sum);
  std::uint64_t marked_ends = 0;
  carry = __builtin_add_overflow(sum, std::uint64_t{pass.line_marked}, &marked_ends) || carry;
  pass.line_marked = carry;
  const std::uint64_t events = (m.marks & valid) | (marked_ends & line_ends);
  // Three independent chains, each a shift and a mask an event.
  std::uint64_t a = pass.s0;
  std::uint64_t b = pass.s1;
  std::uint64_t c = pass.s2;
  for (std::uint64_t rest = events; rest != 0; rest &= rest - 1) {
    const std::uint64_t row = kRows[p[__builtin_ctzll(rest)]];
    a = (row >> a) & 0x38;
    b = (row >> b) & 0x38;
    c = (row >> c) & 0x38;
  }
  pass.s0 = a;
  pass.s1 = b;
  pass.s2 = c;
  pass.lines += static_cast<std::uint64_t>(__builtin_popcountll(line_ends));
}

// The whole pass over the chunk, with `masks_of` for 64 readable bytes.
template <typename MasksOf>
inline Pass run_pass(const unsigned char* data, std::size_t size, MasksOf masks_of) {
  Pass pass;
  std::size_t at = 0;
  for (; size - at >= kWindow; at += kWindow) {
    pass_window(pass, data + at, masks_of(data + at), ~std::uint64_t{0});
  }
  if (at != size) {
    // The last bytes from a copy, zeros after them: nothing around the chunk
    // is read.
    unsigned char last[kWindow] = {};
    const std::size_t n = size - at;
    std::memcpy(last, data + at, n);
    pass_window(pass, last, masks_of(last), (std::uint64_t{1} << n) - 1);
  }
  return pass;
}

#if defined(VOKE_SCAN_X86)
// SSE2, which every x86-64 processor has.
inline PassMasks masks_sse2(const unsigned char* p) {
  PassMasks m{0, 0, 0};
  for (unsigned k = 0; k < kWindow / 16; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + std::size_t{16} * k));
    const __m128i comment = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('*')),
                                         _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
    const __m128i quotes = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                        _mm_cmpeq_epi8(v, _mm_set1_epi8('\'')));
    const __m128i lf = _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'));
    const unsigned shift = 16 * k;
    const auto bits = [](__m128i x) {
      return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(x)));
    };
    m.line_ends |= bits(lf) << shift;
    m.comment_marks |= bits(comment) << shift;
    m.marks |= bits(_mm_or_si128(comment, quotes)) << shift;
  }
  return m;
}

Pass pass_sse2(const unsigned char* data, std::size_t size) {
  return run_pass(data, size, masks_sse2);
}

// AVX2, with popcnt and tzcnt: half the compares, and the counts inline.
[[gnu::target("avx2")]] inline std::uint64_t bits32(__m256i x) {
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(x)));
}

[[gnu::target("avx2,bmi,popcnt")]] inline PassMasks masks_avx2(const unsigned char* p) {
  PassMasks m{0, 0, 0};
  for (unsigned k = 0; k < kWindow / 32; ++k) {
    const __m256i v =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + std::size_t{32} * k));
    const __m256i comment = _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('*')),
                                            _mm256_cmpeq_epi8(v, _mm256_set1_epi8('&')));
    const __m256i quotes = _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')),
                                           _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\'')));
    const __m256i lf = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\n'));
    const unsigned shift = 32 * k;
    m.line_ends |= bits32(lf) << shift;
    m.comment_marks |= bits32(comment) << shift;
    m.marks |= bits32(_mm256_or_si256(comment, quotes)) << shift;
  }
  return m;
}

[[gnu::target("avx2,bmi,popcnt")]] Pass pass_avx2(const unsigned char* data, std::size_t size) {
  return run_pass(data, size, masks_avx2);
}

Pass pass_best(const unsigned char* data, std::size_t size) {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                 __builtin_cpu_supports("popcnt")
             ? pass_avx2(data, size)
             : pass_sse2(data, size);
}
#else
// Byte by byte where the build has no x86 vectors (the portable build, and
// other processors).
inline PassMasks masks_portable(const unsigned char* p) {
  PassMasks m{0, 0, 0};
  for (unsigned i = 0; i < kWindow; ++i) {
    const unsigned char c = p[i];
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (c == '\n') m.line_ends |= bit;
    if (c == '*' || c == '&') m.comment_marks |= bit;
    if (c == '*' || c == '&' || c == '"' || c == '\'') m.marks |= bit;
  }
  return m;
}

Pass pass_best(const unsigned char* data, std::size_t size) {
  return run_pass(data, size, masks_portable);
}
#endif

}  // namespace

ChunkModes chunk_modes(const unsigned char* data, std::size_t size) {
  const Pass pass = pass_best(data, size);
  ChunkModes modes;
  modes.end[0] = line_mode_of_packed(static_cast<unsigned>(pass.s0));
  modes.end[1] = line_mode_of_packed(static_cast<unsigned>(pass.s1));
  modes.end[2] = line_mode_of_packed(static_cast<unsigned>(pass.s2));
  modes.lines = pass.lines;
  return modes;
}

std::size_t chunk_cut(const unsigned char* data, std::size_t size) {
  // Back from the end to the last LF (memrchr is no standard call; the
  // distance is one line's length at most once a chunk is cut).
  for (std::size_t at = size; at != 0; --at) {
    if (data[at - 1] == '\n') return at;
  }
  return 0;
}

ScanState line_start_state(LineMode mode) {
  ScanState s;
  s.in_double_quotes = mode == LineMode::double_quoted ? 1 : 0;
  s.in_single_quotes = mode == LineMode::single_quoted ? 1 : 0;
  return s;
}

LineMode line_mode_of(const ScanState& state) {
  return state.in_double_quotes   ? LineMode::double_quoted
         : state.in_single_quotes ? LineMode::single_quoted
                                  : LineMode::plain;
}

ChunkScan scan_chunk(const RunSettings& settings, const ScanImplementation& scanner,
                     LineMode start, const unsigned char* data, std::size_t size,
                     ByteSink& output) {
  Rewrite rw;
  rw.settings = settings;
  rw.scanner = &scanner;
  rw.state = line_start_state(start);
  rw.output = &output;
  rw.counter = nullptr;  // the counter's text is made apart
  fast_scan_raw(rw, data, size);
  return {rw.counters, line_mode_of(rw.state)};
}

}  // namespace voke
