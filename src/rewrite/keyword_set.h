// The keyword test in constant time. A word matches when its first n
// characters (n = its length, at most 4), with a-z read as A-Z, are a key or
// the beginning of one. So the set to test against is every prefix of every
// key: 384 of them. Each is packed into a 32-bit code, character k in byte k
// and zeros after the n-th, and the codes sit in a cuckoo hash table built at
// compile time from the keyword table: each code has two candidate slots,
// given by two multiplicative hashes, and is stored in one of them. A test
// is two multiplies, two independent loads and two compares, whatever the
// word; neither load waits for the other.
//
// The AVX2 scan, whose processors can also gather bits (pext), tests a
// 20-bit index of the word's key symbols in a bitmap of all prefixes instead
// (at the end of this file): one load and a shift, and no need to cut the
// code at the word's end. The bitmap is 128 KiB, of which a text touches the
// few lines its words use.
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

inline constexpr unsigned kSlotBits = 10;
inline constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;
inline constexpr std::size_t kMaxCodes = kKeywordCount * 4;

constexpr std::uint32_t first_slot(std::uint32_t code) {
  return (code * 0x9E3779B1u) >> (32 - kSlotBits);
}

constexpr std::uint32_t second_slot(std::uint32_t code) {
  return (code * 0x85EBCA77u) >> (32 - kSlotBits);
}

struct KeywordSet {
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

// Inserts each code in its first slot; a code already there moves to its
// other slot, and so on, until every code has a slot of its own. At this
// table's load (384 codes in 1024 slots) the moves are few.
consteval KeywordSet build() {
  const CodeList list = prefix_codes();
  KeywordSet set;
  set.codes = list.size;
  for (std::size_t i = 0; i < list.size; ++i) {
    std::uint32_t code = list.code[i];
    std::uint32_t slot = first_slot(code);
    int moves = 0;
    while (set.slot[slot] != 0) {
      if (++moves > 1000) return set;
      const std::uint32_t evicted = set.slot[slot];
      set.slot[slot] = code;
      code = evicted;
      slot = slot == first_slot(code) ? second_slot(code) : first_slot(code);
    }
    set.slot[slot] = code;
  }
  set.built = true;
  return set;
}

inline constexpr KeywordSet kKeywordSet = build();

static_assert(kKeywordSet.built, "the codes do not fit the slots; change the multipliers");
static_assert(kKeywordSet.codes == 384);

}  // namespace keyword_set_detail

/// True when `code` (from `keyword_code` or the same packing, nonzero) is the
/// code of a key or of the beginning of one.
constexpr bool keyword_code_matches(std::uint32_t code) {
  using namespace keyword_set_detail;
  // Both compares always: a branch on the first would be mispredicted.
  const int in_first = kKeywordSet.slot[first_slot(code)] == code;
  const int in_second = kKeywordSet.slot[second_slot(code)] == code;
  return (in_first | in_second) != 0;
}

/// The keyword test of the AVX2 scan, as a bitmap. Each byte of a word is a
/// 5-bit symbol: a letter its place in the alphabet (1-26, either case), '('
/// 27, '.' 28, and any other byte 31, which no key holds; a byte that ends
/// the word is 0. A word's first four symbols side by side, the first in the
/// lowest bits, are a 20-bit index, and its bit is set when the symbols up to
/// the first 0 (all four if there is none) are a key or the beginning of one,
/// whatever follows that 0: so the bytes after a short word's end need not
/// be cleared.
constexpr unsigned key_symbol(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return c & 0x1Fu;
  if (c == '(') return 27;
  if (c == '.') return 28;
  return 31;
}

namespace keyword_set_detail {

inline constexpr unsigned kIndexBits = 20;
using PrefixBits = std::array<std::uint64_t, (std::size_t{1} << kIndexBits) / 64>;

consteval PrefixBits prefix_bits() {
  PrefixBits bits{};
  for (const KeywordKey& key : kKeywordTable) {
    std::uint32_t index = 0;
    for (unsigned n = 1; n <= 4 && key[n - 1] != 0; ++n) {
      index |= key_symbol(static_cast<unsigned char>(key[n - 1])) << (5 * (n - 1));
      // Symbol n is 0, and the ones after it may be anything.
      const std::uint32_t after = n < 4 ? 5 * (n + 1) : kIndexBits;
      for (std::uint32_t rest = 0; rest < (std::uint32_t{1} << (kIndexBits - after)); ++rest) {
        const std::uint32_t i = index | rest << after;
        bits[i >> 6] |= std::uint64_t{1} << (i & 63);
      }
    }
  }
  return bits;
}

inline constexpr PrefixBits kPrefixBits = prefix_bits();

}  // namespace keyword_set_detail

/// True when the 20-bit `index` of a word's symbols (see key_symbol) stands
/// for a key or the beginning of one.
constexpr bool keyword_index_matches(std::uint32_t index) {
  return ((keyword_set_detail::kPrefixBits[index >> 6] >> (index & 63)) & 1) != 0;
}

static_assert(!keyword_index_matches(0), "no key begins with a word's end");

}  // namespace voke
