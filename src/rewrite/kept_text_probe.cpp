// The probe runs beside the default reading on every file, so it must cost
// little: 64 bytes at a time, compares turn a window into masks of line
// ends, blanks, tabs, and the bytes '#', 'T' and 't'; one add finds the
// blanks that begin lines, and so the first character of each line. Only a
// line that begins with one of those bytes, and a tab after the start of its
// line, are looked at on their own.
#include "rewrite/kept_text_probe.h"

#include <emmintrin.h>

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

// Whether the line holding data[at] has only blanks before data[at].
bool first_on_line(const KeptTextProbe& p, const unsigned char* data, std::size_t at) {
  const std::size_t start = line_start(data, at);
  if (!only_blanks(data, start, at)) return false;
  return start > 0 || p.blank_start;
}

// A tab after an odd number of one kind of quote on its line.
bool tab_in_string(const KeptTextProbe& p, const unsigned char* data, std::size_t at) {
  const std::size_t start = line_start(data, at);
  unsigned dq = start == 0 ? p.double_quotes : 0;
  unsigned sq = start == 0 ? p.single_quotes : 0;
  for (std::size_t i = start; i < at; ++i) {
    dq += data[i] == '"' ? 1 : 0;
    sq += data[i] == '\'' ? 1 : 0;
  }
  return (dq & 1) != 0 || (sq & 1) != 0;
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
bool look(const KeptTextProbe& p, const unsigned char* data, std::size_t size, std::size_t at) {
  const unsigned char c = data[at];
  if (c == '#') return first_on_line(p, data, at);
  if (c == '\t') return !first_on_line(p, data, at) && tab_in_string(p, data, at);
  return text_word(p, data, size, at);
}

// The bytes of a window that equal `c`, 64 at a time from four compares.
inline std::uint64_t equal_mask(const __m128i (&v)[4], __m128i c) {
  std::uint64_t m = 0;
  for (int k = 0; k < 4; ++k) {
    m |= std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v[k], c)))} << (16 * k);
  }
  return m;
}

// The window scan: each window of 64 bytes owns its first 61, so that a
// "TEXT" that starts in them is seen whole.
constexpr std::size_t kOwned = 61;

}  // namespace

void probe_kept_text(KeptTextProbe& p, const unsigned char* data, std::size_t size) {
  if (p.found || size == 0) return;
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i hash = _mm_set1_epi8('#');
  const __m128i case_bit = _mm_set1_epi8(0x20);
  const __m128i t = _mm_set1_epi8('t');
  constexpr std::uint64_t owned = (std::uint64_t{1} << kOwned) - 1;
  // Whether the byte before the window ends a line or is a blank that only
  // blanks stand before on its line.
  bool lead_in = p.blank_start;
  std::size_t i = 0;
  for (; i + 64 <= size && !p.found; i += kOwned) {
    __m128i v[4];
    __m128i marks[4];
    for (int k = 0; k < 4; ++k) {
      v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 16 * static_cast<std::size_t>(k)));
      // The bytes a line may begin with that matter: '#' and the T of TEXT.
      marks[k] = _mm_or_si128(_mm_cmpeq_epi8(v[k], hash),
                              _mm_cmpeq_epi8(_mm_or_si128(v[k], case_bit), t));
    }
    const std::uint64_t n = equal_mask(v, lf);
    const std::uint64_t tabs = equal_mask(v, tab);
    const std::uint64_t blanks = equal_mask(v, space) | tabs;
    const std::uint64_t line_starts = n << 1 | (lead_in ? 1 : 0);
    // A run of blanks that begins a line: the add carries through it.
    const std::uint64_t lead_starts = line_starts & blanks;
    const std::uint64_t leading = blanks & ~(blanks + lead_starts);
    const std::uint64_t first = ~blanks & ~n & (line_starts | leading << 1);
    lead_in = ((n | leading) >> (kOwned - 1) & 1) != 0;
    std::uint64_t marked = 0;
    for (int k = 0; k < 4; ++k) {
      marked |= std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(marks[k]))} << (16 * k);
    }
    for (std::uint64_t m = first & marked & owned; m != 0 && !p.found; m &= m - 1) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctzll(m));
      if (data[at] == '#') {
        p.found = true;
      } else if (kToUpper[data[at + 1]] == 'E' && kToUpper[data[at + 2]] == 'X' &&
                 kToUpper[data[at + 3]] == 'T') {
        p.found = at + 4 >= size || !is_ident(data[at + 4]);
      }
    }
    for (std::uint64_t mid = tabs & ~leading & owned; mid != 0 && !p.found; mid &= mid - 1) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctzll(mid));
      p.found = tab_in_string(p, data, at);
    }
  }
  for (; i < size && !p.found; ++i) {
    const unsigned char c = data[i];
    if (c == '#' || c == '\t' || (c | 0x20) == 'x') p.found = look(p, data, size, i);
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

}  // namespace voke
