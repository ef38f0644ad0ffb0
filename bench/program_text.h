// Seeded generators of input text for the benchmarks: realistic program
// text and the harder cases around it. The same seed always gives the same
// bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace voke::bench {

/// What a generated text looks like.
enum class TextKind {
  program,     // commands, nested calls, both comment kinds, quotes, tabs, CR LF
  comments,    // mostly comment lines, some commands with trailing comments
  long_words,  // words of tens to thousands of characters
  soup,        // random bytes, rich in the ones the scanner treats specially
  blocks,      // program text whose blocks are closed by their own words
};

/// Parses "program", "comments", "long-words", "soup" or "blocks"; false
/// otherwise.
bool parse_text_kind(std::string_view name, TextKind& kind);

/// Produces text line by line; one generator gives one endless text.
struct TextGenerator {
  TextKind kind = TextKind::program;
  std::mt19937_64 rng;
  int depth = 0;  // the nesting of IF and DO WHILE blocks, for the tabs
  std::uint64_t loops = 0;  // blocks: bit d is set when level d is a DO WHILE
};

/// A generator of `kind` started from `seed`.
TextGenerator make_generator(TextKind kind, std::uint64_t seed);

/// Appends the next line (ending in CR LF, except in soup) to `out`.
void append_line(TextGenerator& gen, std::string& out);

/// Exactly `size` bytes of text of `kind` from `seed`.
std::string generate_text(TextKind kind, std::uint64_t seed, std::size_t size);

}  // namespace voke::bench
