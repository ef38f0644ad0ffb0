// What the fast scan knows of the bytes it writes into a sink that asks for
// it: the re-indentation reads its lines from these bits instead of reading
// every byte again. Bit i of word k is byte 64k + i of the sink's buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace voke {

struct LineFacts {
  /// Each word is zero where the scan noted nothing: what other writers put
  /// in, long words, words held across ranges. A byte is known when the
  /// scan wrote it from a window (with the CR it puts in front of a lone LF)
  /// and it is no line end inside quoted text.
  struct Word {
    /// Known bytes that are no line end: a line read from its bits ends at
    /// the first byte that is not one.
    std::uint64_t goes_on;
    /// Known line ends in plain text, and the known bytes of plain text
    /// that are neither blanks nor the CR in front of a line end: a line
    /// continues when the last of them is ';'.
    std::uint64_t plain;
  };
  /// The buffer described; the scan notes nothing for any other.
  const unsigned char* base = nullptr;
  /// A word for each 64 bytes of the buffer, and two more (a line is read
  /// 128 bits at a time), all zero after each drain.
  std::vector<Word> words;
};

/// How many words the facts of a buffer of `capacity` bytes take.
constexpr std::size_t line_facts_words(std::size_t capacity) { return capacity / 64 + 3; }

}  // namespace voke
