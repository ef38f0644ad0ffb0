// The probe runs beside the default reading on every file, so it must cost
// little: it looks only at the bytes '#', tab and 'x' (the rare letter of
// TEXT), sixteen at a time, and only at those does it look back along their
// line.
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
// cut by the end of a block is not seen: the probe only decides whether to
// mention --safe, and never what a run writes.
bool text_word(const KeptTextProbe& p, const unsigned char* data, std::size_t size,
               std::size_t at) {
  if (at < 2 || at + 1 >= size) return false;
  unsigned char word[4];
  for (std::size_t i = 0; i < 4; ++i) word[i] = kToUpper[data[at - 2 + i]];
  if (std::memcmp(word, "TEXT", 4) != 0) return false;
  if (at + 2 < size && is_ident(data[at + 2])) return false;
  return first_on_line(p, data, at - 2);
}

}  // namespace

void probe_kept_text(KeptTextProbe& p, const unsigned char* data, std::size_t size) {
  if (p.found || size == 0) return;
  const __m128i hash = _mm_set1_epi8('#');
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i x = _mm_set1_epi8('x');
  const __m128i case_bit = _mm_set1_epi8(0x20);
  std::size_t i = 0;
  auto look = [&](std::size_t at) {
    const unsigned char c = data[at];
    if (c == '#') return first_on_line(p, data, at);
    if (c == '\t') return !first_on_line(p, data, at) && tab_in_string(p, data, at);
    return text_word(p, data, size, at);
  };
  for (; i + 16 <= size && !p.found; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, hash), _mm_cmpeq_epi8(v, tab)),
        _mm_cmpeq_epi8(_mm_or_si128(v, case_bit), x));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    while (mask != 0 && !p.found) {
      const unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
      mask &= mask - 1;
      p.found = look(i + bit);
    }
  }
  for (; i < size && !p.found; ++i) {
    const unsigned char c = data[i];
    if (c == '#' || c == '\t' || (c | 0x20) == 'x') p.found = look(i);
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
