// What the fuzz targets share: the input copied into an allocation of its own
// size, so the address sanitizer sees any read past its end, and a failure
// that stops the run with a message a human can act on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "voke/rewrite.h"
#include "voke/types.h"

namespace voke::fuzz {

/// The fuzz input in a heap block of exactly its size.
struct OwnCopy {
  OwnCopy(const std::uint8_t* data, std::size_t size)
      : bytes(new char[size == 0 ? 1 : size]), length(size) {
    if (size != 0) std::memcpy(bytes.get(), data, size);
  }
  std::string_view view() const { return {bytes.get(), length}; }
  std::unique_ptr<char[]> bytes;
  std::size_t length;
};

/// How the first bytes of an input steer a run: bit 0 of the first byte asks
/// for upper-case commands, bit 1 for lower-case functions; the next two bytes
/// give the block size. The rest is the file's text.
struct Steering {
  RunSettings settings;
  std::size_t block_size = 65536;
  std::string_view text;
};

/// Splits an input into its steering bytes and the file's text.
inline Steering steer(std::string_view input) {
  Steering s;
  if (!input.empty()) {
    const auto b = static_cast<unsigned char>(input[0]);
    s.settings.commands_case = (b & 1) != 0 ? CaseChoice::upper : CaseChoice::lower;
    s.settings.functions_case = (b & 2) != 0 ? CaseChoice::lower : CaseChoice::upper;
    input.remove_prefix(1);
  }
  if (input.size() >= 2) {
    const unsigned v = static_cast<unsigned char>(input[0]) |
                       (static_cast<unsigned>(static_cast<unsigned char>(input[1])) << 8);
    // Small blocks split the text in the most places; 1 splits every CR LF.
    s.block_size = 1 + v % 1024;
    input.remove_prefix(2);
  }
  s.text = input;
  return s;
}

inline constexpr char kCtrlZ = 0x1A;

/// The text as read in text mode: the first Ctrl-Z ends it and CR LF is one
/// LF. Kept apart from the library's reader, which is one of the things
/// checked.
inline std::string read_as_text(std::string_view raw) {
  std::string text;
  for (std::size_t i = 0; i < raw.size() && raw[i] != kCtrlZ; ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text += raw[i];
  }
  return text;
}

inline bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

inline char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

/// True when `got` is `want`, or the same letter in the other case.
inline bool same_but_case(char want, char got) {
  return got == want || (is_letter(want) && upper(got) == upper(want));
}

/// What the console shows for a run of `lines` lines: the heading and each
/// count, backspaced over.
inline std::string progress(std::uint64_t lines) {
  std::string text = "\r\n\r\nChecking line: ";
  for (std::uint64_t i = 1; i <= lines; ++i) {
    const std::string digits = std::to_string(i);
    text += digits;
    text.append(digits.size(), '\b');
  }
  return text;
}

/// The same output, console and counts.
inline bool same(const RewriteResult& a, const RewriteResult& b) {
  return a.output == b.output && a.console == b.console && a.counters.lines == b.counters.lines &&
         a.counters.comment_lines == b.counters.comment_lines &&
         a.counters.words_analysed == b.counters.words_analysed &&
         a.counters.commands_converted == b.counters.commands_converted;
}

/// Reports a broken invariant and aborts, so the fuzzer keeps the input.
[[noreturn]] inline void fail(const char* what, std::size_t where = 0) {
  std::fprintf(stderr, "invariant broken: %s (at %zu)\n", what, where);
  std::abort();
}

/// Aborts with `what` unless `ok`.
inline void check(bool ok, const char* what, std::size_t where = 0) {
  if (!ok) fail(what, where);
}

}  // namespace voke::fuzz
