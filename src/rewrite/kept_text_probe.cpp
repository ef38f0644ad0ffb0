// The probe runs beside the default reading on every file, so it must cost
// little: 64 bytes at a time, compares turn a window into masks of line
// ends, blanks, tabs, and the bytes '#', 'T' and 't'; one add finds the
// blanks that begin lines, and so the first character of each line. Only a
// line that begins with one of those bytes, and a tab after the start of its
// line, are looked at on their own.
#include "rewrite/kept_text_probe.h"

#ifdef VOKE_SCAN_X86
#include <immintrin.h>
#endif

#include <cstdint>
#include <cstring>

#include "rewrite/ascii.h"

namespace voke {
namespace {

bool is_blank(unsigned char c) { return c == ' ' || c == '\t'; }

bool is_ident(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The start of the line that holds data[at], within the block.
std::size_t line_start(const unsigned char* data, std::size_t at) {
  while (at > 0 && data[at - 1] != '\n') --at;
  return at;
}

bool only_blanks(const unsigned char* data, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (!is_blank(data[i])) return false;
  }
  return true;
}

// Whether the line holding data[at] has only blanks before data[at]. Only
// the blanks are walked back over, so a long line costs nothing here.
bool first_on_line(const KeptTextProbe& p, const unsigned char* data, std::size_t at) {
  std::size_t i = at;
  while (i > 0 && is_blank(data[i - 1])) --i;
  if (i > 0) return data[i - 1] == '\n';
  return p.blank_start;
}

// The quotes seen so far on the line being read. The tabs of a block are
// looked at in order, so the count moves forward from one to the next:
// counting again from the line's start for every tab would make a long line
// full of tabs cost its length squared.
struct QuoteCursor {
  std::size_t at = 0;
  unsigned double_quotes = 0;
  unsigned single_quotes = 0;
};

QuoteCursor quotes_carried(const KeptTextProbe& p) {
  return QuoteCursor{0, p.double_quotes, p.single_quotes};
}

// A tab at data[at], at or after the cursor, after an odd number of one kind
// of quote on its line.
bool tab_in_string(QuoteCursor& q, const unsigned char* data, std::size_t at) {
  for (; q.at < at; ++q.at) {
    const unsigned char c = data[q.at];
    if (c == '\n') {
      q.double_quotes = 0;
      q.single_quotes = 0;
    }
    q.double_quotes += c == '"' ? 1 : 0;
    q.single_quotes += c == '\'' ? 1 : 0;
  }
  return (q.double_quotes & 1) != 0 || (q.single_quotes & 1) != 0;
}

// An 'x' at data[at] that is the third letter of a first word TEXT. A TEXT
// cut by the end of a block is not seen, and one that ends a block is taken
// for the word whatever follows: the probe only decides whether to mention
// --safe, and never what a run writes.
bool text_word(const KeptTextProbe& p, const unsigned char* data, std::size_t size,
               std::size_t at) {
  if (at < 2 || at + 1 >= size) return false;
  unsigned char word[4];
  for (std::size_t i = 0; i < 4; ++i) word[i] = kToUpper[data[at - 2 + i]];
  if (std::memcmp(word, "TEXT", 4) != 0) return false;
  if (at + 2 < size && is_ident(data[at + 2])) return false;
  return first_on_line(p, data, at - 2);
}

// The per-byte test of the bytes after the last whole window.
bool look(const KeptTextProbe& p, QuoteCursor& q, const unsigned char* data, std::size_t size,
          std::size_t at) {
  const unsigned char c = data[at];
  if (c == '#') return first_on_line(p, data, at);
  if (c == '\t') return !first_on_line(p, data, at) && tab_in_string(q, data, at);
  return text_word(p, data, size, at);
}

// What a window of 64 bytes holds, a bit a byte: line ends, tabs, blanks,
// and the bytes '#', 'T' and 't' that a kept line may begin with.
struct WindowMasks {
  std::uint64_t lf, tabs, blanks, marked;
};

#ifndef VOKE_SCAN_X86
// The same masks a byte at a time, for processors without the x86 compares.
inline WindowMasks masks_portable(const unsigned char* w) {
  WindowMasks m{};
  for (unsigned k = 0; k < 64; ++k) {
    const unsigned char c = w[k];
    const std::uint64_t bit = std::uint64_t{1} << k;
    m.lf |= c == '\n' ? bit : 0;
    m.tabs |= c == '\t' ? bit : 0;
    m.blanks |= c == '\t' || c == ' ' ? bit : 0;
    m.marked |= c == '#' || (c | 0x20) == 't' ? bit : 0;
  }
  return m;
}
#endif

#ifdef VOKE_SCAN_X86
inline std::uint64_t bits16(__m128i m, int k) {
  return std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(m))} << (16 * k);
}

inline WindowMasks masks_sse2(const unsigned char* w) {
  WindowMasks m{};
  for (int k = 0; k < 4; ++k) {
    const __m128i v =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 16 * static_cast<std::size_t>(k)));
    const __m128i tab = _mm_cmpeq_epi8(v, _mm_set1_epi8('\t'));
    m.lf |= bits16(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')), k);
    m.tabs |= bits16(tab, k);
    m.blanks |= bits16(_mm_or_si128(tab, _mm_cmpeq_epi8(v, _mm_set1_epi8(' '))), k);
    m.marked |= bits16(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('#')),
                                    _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x20)),
                                                   _mm_set1_epi8('t'))),
                       k);
  }
  return m;
}

[[gnu::target("avx2")]] inline std::uint64_t bits32(__m256i m, int k) {
  return std::uint64_t{static_cast<unsigned>(_mm256_movemask_epi8(m))} << (32 * k);
}

[[gnu::target("avx2")]] inline WindowMasks masks_avx2(const unsigned char* w) {
  WindowMasks m{};
  for (int k = 0; k < 2; ++k) {
    const __m256i v =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 32 * static_cast<std::size_t>(k)));
    const __m256i tab = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\t'));
    m.lf |= bits32(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\n')), k);
    m.tabs |= bits32(tab, k);
    m.blanks |= bits32(_mm256_or_si256(tab, _mm256_cmpeq_epi8(v, _mm256_set1_epi8(' '))), k);
    m.marked |= bits32(_mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('#')),
                                       _mm256_cmpeq_epi8(_mm256_or_si256(v, _mm256_set1_epi8(0x20)),
                                                         _mm256_set1_epi8('t'))),
                       k);
  }
  return m;
}
#endif

// The window scan: each window of 64 bytes owns its first 61, so that a
// "TEXT" that starts in them is seen whole. Gives where the windows end.
constexpr std::size_t kOwned = 61;

template <WindowMasks (*Masks)(const unsigned char*)>
[[gnu::always_inline]] inline std::size_t scan_windows(KeptTextProbe& p, QuoteCursor& q,
                                                       const unsigned char* data,
                                                       std::size_t size) {
  constexpr std::uint64_t owned = (std::uint64_t{1} << kOwned) - 1;
  // Whether the byte before the window ends a line or is a blank that only
  // blanks stand before on its line.
  bool lead_in = p.blank_start;
  std::size_t i = 0;
  for (; i + 64 <= size && !p.found; i += kOwned) {
    const WindowMasks w = Masks(data + i);
    const std::uint64_t line_starts = w.lf << 1 | (lead_in ? 1 : 0);
    // A run of blanks that begins a line: the add carries through it.
    const std::uint64_t lead_starts = line_starts & w.blanks;
    const std::uint64_t leading = w.blanks & ~(w.blanks + lead_starts);
    const std::uint64_t first = ~w.blanks & ~w.lf & (line_starts | leading << 1);
    lead_in = ((w.lf | leading) >> (kOwned - 1) & 1) != 0;
    for (std::uint64_t m = first & w.marked & owned; m != 0 && !p.found; m &= m - 1) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctzll(m));
      if (data[at] == '#') {
        p.found = true;
      } else if (kToUpper[data[at + 1]] == 'E' && kToUpper[data[at + 2]] == 'X' &&
                 kToUpper[data[at + 3]] == 'T') {
        p.found = at + 4 >= size || !is_ident(data[at + 4]);
      }
    }
    for (std::uint64_t mid = w.tabs & ~leading & owned; mid != 0 && !p.found; mid &= mid - 1) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctzll(mid));
      p.found = tab_in_string(q, data, at);
    }
  }
  return i;
}

#ifndef VOKE_SCAN_X86
std::size_t scan_windows_portable(KeptTextProbe& p, QuoteCursor& q, const unsigned char* data,
                                  std::size_t size) {
  return scan_windows<masks_portable>(p, q, data, size);
}
#endif

#ifdef VOKE_SCAN_X86
std::size_t scan_windows_sse2(KeptTextProbe& p, QuoteCursor& q, const unsigned char* data,
                              std::size_t size) {
  return scan_windows<masks_sse2>(p, q, data, size);
}

[[gnu::target("avx2")]] std::size_t scan_windows_avx2(KeptTextProbe& p, QuoteCursor& q,
                                                      const unsigned char* data, std::size_t size) {
  return scan_windows<masks_avx2>(p, q, data, size);
}
#endif

}  // namespace

void probe_kept_text(KeptTextProbe& p, const unsigned char* data, std::size_t size,
                     bool sse2_only) {
  if (p.found || size == 0) return;
  // Processors with AVX2 compare 32 bytes at once; the bits are the same.
  QuoteCursor q = quotes_carried(p);
#ifdef VOKE_SCAN_X86
  std::size_t i = !sse2_only && __builtin_cpu_supports("avx2")
                      ? scan_windows_avx2(p, q, data, size)
                      : scan_windows_sse2(p, q, data, size);
#else
  static_cast<void>(sse2_only);
  std::size_t i = scan_windows_portable(p, q, data, size);
#endif
  for (; i < size && !p.found; ++i) {
    const unsigned char c = data[i];
    if (c == '#' || c == '\t' || (c | 0x20) == 'x') p.found = look(p, q, data, size, i);
  }
  if (p.found) return;
  // What the next block needs of this one's last line.
  const std::size_t start = line_start(data, size);
  const bool whole = start == 0;
  p.blank_start = (whole ? p.blank_start : true) && only_blanks(data, start, size);
  unsigned dq = whole ? p.double_quotes : 0;
  unsigned sq = whole ? p.single_quotes : 0;
  for (std::size_t k = start; k < size; ++k) {
    dq += data[k] == '"' ? 1 : 0;
    sq += data[k] == '\'' ? 1 : 0;
  }
  p.double_quotes = dq;
  p.single_quotes = sq;
}

namespace {

bool ends_word(unsigned char c) { return c == '\n' || c == ' ' || c == '\t'; }

// A piece with nothing held before it: a word of at most four bytes at its
// end that only blanks stand before on its line waits.
void probe_held_back(PieceProbe& p, const unsigned char* data, std::size_t size) {
  std::size_t word = 0;
  while (word < size && word <= 4 && !ends_word(data[size - 1 - word])) ++word;
  std::size_t wait = word <= 4 ? word : 0;
  probe_kept_text(p.probe, data, size - wait);
  if (wait != 0 && !p.probe.blank_start) {
    probe_kept_text(p.probe, data + size - wait, wait);
    wait = 0;
  }
  std::memcpy(p.held, data + size - wait, wait);
  p.held_size = wait;
}

}  // namespace

void probe_piece(PieceProbe& p, const unsigned char* data, std::size_t size) {
  if (p.probe.found || size == 0) return;
  if (p.held_size != 0) {
    // The word held, with the piece's bytes up to where the word is known:
    // its end and the byte after it, or its fifth byte (no TEXT then).
    std::size_t take = 0;
    while (take < size && take < 5 && !ends_word(data[take])) ++take;
    if (take < size) ++take;
    unsigned char joined[sizeof p.held + 6];
    const std::size_t held = p.held_size;
    std::memcpy(joined, p.held, held);
    std::memcpy(joined + held, data, take);
    p.held_size = 0;
    probe_held_back(p, joined, held + take);
    data += take;
    size -= take;
    // Held again only when the piece ended in the word.
    if (size == 0 || p.probe.found) return;
  }
  probe_held_back(p, data, size);
}

void probe_pieces_end(PieceProbe& p) {
  if (p.held_size != 0) probe_kept_text(p.probe, p.held, p.held_size);
  p.held_size = 0;
}

}  // namespace voke
