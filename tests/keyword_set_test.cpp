// The constant-time keyword tests (the set and the bitmap) against the group
// walk of the table: the same answer for every word of one to four bytes over
// the characters that can matter.
#include "rewrite/keyword_set.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "rewrite/rewrite.h"

namespace voke {
namespace {

// The key characters, lower-case letters that begin, end and miss keys, and
// bytes that look like them in some way: NUL (a code's padding), 0x80 (NUL's
// stand-in in a code), the neighbours of the letter ranges, and a high byte.
constexpr std::string_view kAlphabet =
    std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZadeiknostz(.\0\x80@[`{)\xc1\xff", 47);

TEST(KeywordSet, AgreesWithTheGroupWalkOnEveryShortWord) {
  unsigned char word[4];
  std::size_t matches = 0;
  for (std::size_t length = 1; length <= 4; ++length) {
    std::size_t count = 1;
    for (std::size_t i = 0; i < length; ++i) count *= kAlphabet.size();
    for (std::size_t n = 0; n < count; ++n) {
      std::size_t rest = n;
      for (std::size_t i = 0; i < length; ++i) {
        word[i] = static_cast<unsigned char>(kAlphabet[rest % kAlphabet.size()]);
        rest /= kAlphabet.size();
      }
      const bool walk = keyword_match(word, length);
      const bool set = keyword_code_matches(keyword_code(word, length));
      if (walk != set) {
        FAIL() << "disagree on " << std::string(reinterpret_cast<char*>(word), length) << ": walk "
               << walk << ", set " << set;
      }
      matches += walk;
    }
  }
  // Every one of the 384 key prefixes, in every mix of letter case.
  EXPECT_GT(matches, 384u);
}

// The bitmap of the AVX2 scan: the same answer, whatever the symbols after a
// short word's end hold.
TEST(KeywordSet, BitmapAgreesWithTheGroupWalkWhateverFollowsAWord) {
  unsigned char word[4];
  std::uint32_t after = 0x9E3779B9u;  // the symbols after the end, varied from word to word
  for (std::size_t length = 1; length <= 4; ++length) {
    std::size_t count = 1;
    for (std::size_t i = 0; i < length; ++i) count *= kAlphabet.size();
    for (std::size_t n = 0; n < count; ++n) {
      std::size_t rest = n;
      std::uint32_t index = 0;
      for (std::size_t i = 0; i < length; ++i) {
        word[i] = static_cast<unsigned char>(kAlphabet[rest % kAlphabet.size()]);
        index |= key_symbol(word[i]) << (5 * i);
        rest /= kAlphabet.size();
      }
      after = after * 1664525u + 1013904223u;
      if (length < 3) index |= (after >> 12) << (5 * (length + 1)) & 0xFFFFFu;
      const bool walk = keyword_match(word, length);
      if (walk != keyword_index_matches(index)) {
        FAIL() << "disagree on " << std::string(reinterpret_cast<char*>(word), length) << ": walk "
               << walk << ", bitmap " << !walk;
      }
    }
  }
}

TEST(KeywordSet, OnlyTheFirstFourCharactersCount) {
  for (std::string_view word :
       {"DISPLAY", "storage", "COUNTER", "(.not.eof())", "SETTING", "zap()"}) {
    auto bytes = reinterpret_cast<const unsigned char*>(word.data());
    std::uint32_t index = 0;
    for (std::size_t i = 0; i < 4; ++i) index |= key_symbol(bytes[i]) << (5 * i);
    EXPECT_EQ(keyword_code_matches(keyword_code(bytes, word.size())),
              keyword_match(bytes, word.size()))
        << word;
    EXPECT_EQ(keyword_index_matches(index), keyword_match(bytes, word.size())) << word;
  }
}

}  // namespace
}  // namespace voke
