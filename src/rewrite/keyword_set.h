// The keyword test in constant time. A word matches when its first n
// characters (n = its length, at most 4), with a-z read as A-Z, are a key or
// the beginning of one. So the set to test against is every prefix of every
// key: 384 of them. Each is packed into a 32-bit code, character k in byte k
// and zeros after the n-th, and the codes sit in a two-level perfect hash
// built at compile time from the keyword table: the bucket of a code picks a
// seed, the seed picks the code's slot, and no two codes share a slot. A test
// is two multiplies, two loads and a compare, whatever the word.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "rewrite/ascii.h"
#include "rewrite/keyword_table.h"

namespace voke {

/// The byte a word character contributes to its code: upper case for a
/// letter, and never 0, since a zero byte in a code means "past the word's
/// end" (a NUL in a word must not make "D\0" look like "D").
inline constexpr ByteTable kKeyCodeByte = [] {
  ByteTable t = kToUpper;
  t[0] = 0x80;  // No key holds 0x80, so a NUL still matches nothing.
  return t;
}();

/// The code bits that the first n characters occupy, for n = 0..4.
inline constexpr std::array<std::uint32_t, 5> kCodeMask = {0, 0xFFu, 0xFFFFu, 0xFFFFFFu,
                                                           0xFFFFFFFFu};

/// The code of a word's first min(size, 4) characters; never 0 for size > 0.
constexpr std::uint32_t keyword_code(const unsigned char* word, std::size_t size) {
  const std::size_t n = size < 4 ? size : 4;
  std::uint32_t code = 0;
  // cppcheck-suppress knownConditionTrueFalse ; a false alarm: n is 0 only for an empty word
  for (std::size_t k = 0; k < n; ++k) code |= std::uint32_t{kKeyCodeByte[word[k]]} << (8 * k);
  return code;
}

namespace keyword_set_detail {

inline constexpr unsigned kBucketBits = 7;
inline constexpr unsigned kSlotBits = 9;
inline constexpr std::size_t kBuckets = std::size_t{1} << kBucketBits;
inline constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;
inline constexpr std::size_t kMaxCodes = kKeywordCount * 4;

constexpr std::uint32_t bucket_of(std::uint32_t code) {
  return (code * 0x9E3779B1u) >> (32 - kBucketBits);
}

constexpr std::uint32_t slot_of(std::uint32_t code, std::uint32_t seed) {
  return ((code ^ seed) * 0x85EBCA77u) >> (32 - kSlotBits);
}

struct KeywordSet {
  std::array<std::uint32_t, kBuckets> seed{};
  std::array<std::uint32_t, kSlots> slot{};  // 0 marks a free slot.
  std::size_t codes = 0;
  bool built = false;
};

// The distinct codes of all key prefixes.
struct CodeList {
  std::array<std::uint32_t, kMaxCodes> code{};
  std::size_t size = 0;
};

consteval CodeList prefix_codes() {
  CodeList list;
  for (const KeywordKey& key : kKeywordTable) {
    std::uint32_t code = 0;
    for (std::size_t k = 0; k < 4 && key[k] != 0; ++k) {
      code |= std::uint32_t{static_cast<unsigned char>(key[k])} << (8 * k);
      bool seen = false;
      for (std::size_t i = 0; i < list.size; ++i) seen = seen || list.code[i] == code;
      if (!seen) list.code[list.size++] = code;
    }
  }
  return list;
}

// Places the buckets largest first, each with the first seed that sends all
// of its codes to distinct free slots.
consteval KeywordSet build() {
  const CodeList list = prefix_codes();
  KeywordSet set;
  set.codes = list.size;
  std::array<std::size_t, kBuckets> count{};
  for (std::size_t i = 0; i < list.size; ++i) ++count[bucket_of(list.code[i])];
  for (std::size_t want = kMaxCodes; want > 0; --want) {
    for (std::size_t b = 0; b < kBuckets; ++b) {
      if (count[b] != want) continue;
      bool placed = false;
      for (std::uint32_t s = 0; s < 4096 && !placed; ++s) {
        const std::uint32_t seed = s * 0x9E3779B9u;
        std::array<std::uint32_t, kMaxCodes> taken{};
        std::size_t n = 0;
        bool fits = true;
        for (std::size_t i = 0; i < list.size && fits; ++i) {
          if (bucket_of(list.code[i]) != b) continue;
          const std::uint32_t slot = slot_of(list.code[i], seed);
          fits = set.slot[slot] == 0;
          for (std::size_t j = 0; j < n; ++j) fits = fits && taken[j] != slot;
          taken[n++] = slot;
        }
        if (!fits) continue;
        for (std::size_t i = 0; i < list.size; ++i) {
          if (bucket_of(list.code[i]) == b) set.slot[slot_of(list.code[i], seed)] = list.code[i];
        }
        set.seed[b] = seed;
        placed = true;
      }
      if (!placed) return set;
    }
  }
  set.built = true;
  return set;
}

inline constexpr KeywordSet kKeywordSet = build();

static_assert(kKeywordSet.built, "no seed places every bucket; change the multipliers");
static_assert(kKeywordSet.codes == 384);

}  // namespace keyword_set_detail

/// True when `code` (from `keyword_code` or the same packing, nonzero) is the
/// code of a key or of the beginning of one.
constexpr bool keyword_code_matches(std::uint32_t code) {
  using namespace keyword_set_detail;
  return kKeywordSet.slot[slot_of(code, kKeywordSet.seed[bucket_of(code)])] == code;
}

}  // namespace voke
