#include "rewrite/keyword_table.h"

// Compile-time checks of the table that the lookup relies on.
namespace voke {
namespace {

constexpr std::size_t key_length(const KeywordKey& key) {
  std::size_t n = 0;
  while (n < 5 && key[n] != 0) ++n;
  return n;
}

constexpr bool keys_well_formed() {
  for (const KeywordKey& key : kKeywordTable) {
    std::size_t n = key_length(key);
    if (n < 2 || n > 4) return false;
    for (std::size_t i = 0; i < n; ++i) {
      char c = key[i];
      if (!((c >= 'A' && c <= 'Z') || c == '(' || c == '.')) return false;
    }
  }
  return true;
}

// The lookup walks one group and stops where it ends, so a key outside its
// group could never be found.
constexpr bool groups_contiguous_and_ascending() {
  for (std::size_t i = 1; i < kKeywordTable.size(); ++i) {
    if (kKeywordTable[i][0] < kKeywordTable[i - 1][0]) return false;
  }
  return true;
}

constexpr std::size_t count_of_length(std::size_t n) {
  std::size_t count = 0;
  for (const KeywordKey& key : kKeywordTable) count += key_length(key) == n;
  return count;
}

static_assert(keys_well_formed());
static_assert(groups_contiguous_and_ascending());
static_assert(count_of_length(4) == 139 && count_of_length(3) == 14 && count_of_length(2) == 4);

}  // namespace

}  // namespace voke
