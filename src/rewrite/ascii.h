// Letter tests and case changes on bytes. Only A-Z and a-z are letters; every
// other byte, 128-255 included, keeps its value. Tables, not <cctype>, so no
// locale and no signed char can change a result.
#pragma once

#include <array>
#include <cstdint>

namespace voke {

using ByteTable = std::array<std::uint8_t, 256>;

inline constexpr ByteTable kToUpper = [] {
  ByteTable t{};
  for (int c = 0; c < 256; ++c) t[c] = static_cast<std::uint8_t>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return t;
}();

inline constexpr ByteTable kToLower = [] {
  ByteTable t{};
  for (int c = 0; c < 256; ++c) t[c] = static_cast<std::uint8_t>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return t;
}();

}  // namespace voke
