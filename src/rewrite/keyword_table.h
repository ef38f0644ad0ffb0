// The 157 command keys, grouped by first character.
#pragma once

#include <array>
#include <cstddef>

namespace voke {

/// One key: one to four characters, then NULs up to the fifth position.
using KeywordKey = std::array<char, 5>;

inline constexpr std::size_t kKeywordCount = 157;

/// The keys in table order. Keys sharing a first character form one
/// unbroken group, and the groups ascend by that character.
extern const std::array<KeywordKey, kKeywordCount> kKeywordTable;

}  // namespace voke
