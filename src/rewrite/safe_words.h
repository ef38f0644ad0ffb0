// The words that steer the safe reading's statement rules, shared by the
// scanner and by each version's window of lines (safe_window.h): the
// command words that name files, read as dBASE reads them, abbreviated to
// four letters or more.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rewrite/ascii.h"

namespace voke::safe_words {

// True when `word` is `full` or, when `full` is longer than four letters, an
// abbreviation of it of at least four, as dBASE reads command words.
inline bool spells(std::string_view word, std::string_view full) {
  if (word.size() > full.size()) return false;
  if (word.size() < full.size() && (word.size() < 4 || full.size() <= 4)) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (kToUpper[static_cast<unsigned char>(word[i])] != static_cast<unsigned char>(full[i])) {
      return false;
    }
  }
  return true;
}

// True when `word` is `full` (upper case) in any case, letter for letter.
inline bool same_word(std::string_view word, std::string_view full) {
  if (word.size() != full.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (kToUpper[static_cast<unsigned char>(word[i])] != static_cast<unsigned char>(full[i])) {
      return false;
    }
  }
  return true;
}

// The words that steer the file-name rules.
enum class Cmd : unsigned char {
  none,
  // first words
  use, do_, set, index, copy, append, save, restore, sort, total, join, create, modify, erase,
  delete_, rename, type, label, report, load, call, import, export_,
  // later words
  to, from, file, form, while_, case_, procedure, alternate, format, library, catalog, view,
  printer, default_, path, command, screen, query,
};

struct CmdWord {
  std::string_view full;
  Cmd cmd;
};

constexpr CmdWord kCmdWords[] = {
    {"USE", Cmd::use},         {"DO", Cmd::do_},           {"SET", Cmd::set},
    {"INDEX", Cmd::index},     {"COPY", Cmd::copy},        {"APPEND", Cmd::append},
    {"SAVE", Cmd::save},       {"RESTORE", Cmd::restore},  {"SORT", Cmd::sort},
    {"TOTAL", Cmd::total},     {"JOIN", Cmd::join},        {"CREATE", Cmd::create},
    {"MODIFY", Cmd::modify},   {"ERASE", Cmd::erase},      {"DELETE", Cmd::delete_},
    {"RENAME", Cmd::rename},   {"TYPE", Cmd::type},        {"LABEL", Cmd::label},
    {"REPORT", Cmd::report},   {"LOAD", Cmd::load},        {"CALL", Cmd::call},
    {"IMPORT", Cmd::import},   {"EXPORT", Cmd::export_},   {"TO", Cmd::to},
    {"FROM", Cmd::from},       {"FILE", Cmd::file},        {"FORM", Cmd::form},
    {"WHILE", Cmd::while_},    {"CASE", Cmd::case_},       {"PROCEDURE", Cmd::procedure},
    {"ALTERNATE", Cmd::alternate}, {"FORMAT", Cmd::format}, {"LIBRARY", Cmd::library},
    {"CATALOG", Cmd::catalog}, {"VIEW", Cmd::view},        {"PRINTER", Cmd::printer},
    {"DEFAULT", Cmd::default_}, {"PATH", Cmd::path},       {"COMMAND", Cmd::command},
    {"SCREEN", Cmd::screen},   {"QUERY", Cmd::query},
};

// For each letter, the entries of kCmdWords that begin with it.
constexpr std::array<std::uint64_t, 26> kCmdsByLetter = [] {
  std::array<std::uint64_t, 26> by{};
  std::size_t i = 0;
  for (const CmdWord& w : kCmdWords) {
    by[static_cast<std::size_t>(w.full[0] - 'A')] |= std::uint64_t{1} << i++;
  }
  return by;
}();
static_assert(sizeof kCmdWords / sizeof kCmdWords[0] <= 64);

// For each first letter, the second letters that a word of kCmdWords has.
constexpr std::array<std::uint32_t, 26> kCmdSeconds = [] {
  std::array<std::uint32_t, 26> by{};
  for (const CmdWord& w : kCmdWords) {
    by[static_cast<std::size_t>(w.full[0] - 'A')] |= std::uint32_t{1} << (w.full[1] - 'A');
  }
  return by;
}();

[[gnu::always_inline]] inline Cmd command_of(std::string_view word) {
  if (word.size() < 2 || word.size() > 9) return Cmd::none;
  const unsigned char first = kToUpper[static_cast<unsigned char>(word[0])];
  const unsigned char second = kToUpper[static_cast<unsigned char>(word[1])];
  if (first < 'A' || first > 'Z' || second < 'A' || second > 'Z') return Cmd::none;
  // Most words begin with two letters that no command word does.
  if (((kCmdSeconds[first - 'A'] >> (second - 'A')) & 1) == 0) return Cmd::none;
  for (std::uint64_t m = kCmdsByLetter[first - 'A']; m != 0; m &= m - 1) {
    const CmdWord& w = kCmdWords[static_cast<std::size_t>(__builtin_ctzll(m))];
    if (spells(word, w.full)) return w.cmd;
  }
  return Cmd::none;
}


// Each command word's first eight letters side by side, the first in the
// lowest byte, as `command_at` reads a word.
inline constexpr std::size_t kCmdCount = sizeof kCmdWords / sizeof kCmdWords[0];

constexpr std::array<std::uint64_t, kCmdCount> kCmdPacked = [] {
  std::array<std::uint64_t, kCmdCount> packed{};
  for (std::size_t i = 0; i < kCmdCount; ++i) {
    const std::string_view full = kCmdWords[i].full;
    for (std::size_t k = 0; k < 8 && k < full.size(); ++k) {
      packed[i] |= std::uint64_t{static_cast<unsigned char>(full[k])} << (8 * k);
    }
  }
  return packed;
}();

// As command_of, for the word of `len` bytes at `at`, from which at least
// nine bytes can be read: its letters are compared eight at once, not one
// by one (a loop whose length varies from word to word). A command word is
// letters only, and a byte b is a given capital or its small letter exactly
// when b without bit 5 is that capital.
[[gnu::always_inline]] inline Cmd command_at(const unsigned char* at, std::size_t len) {
  if (len < 2 || len > 9) return Cmd::none;
  const unsigned char first = kToUpper[at[0]];
  const unsigned char second = kToUpper[at[1]];
  if (first < 'A' || first > 'Z' || second < 'A' || second > 'Z') return Cmd::none;
  if (((kCmdSeconds[first - 'A'] >> (second - 'A')) & 1) == 0) return Cmd::none;
  std::uint64_t bytes = 0;
  for (unsigned k = 0; k < 8; ++k) bytes |= std::uint64_t{at[k]} << (8 * k);
  bytes &= 0xDFDFDFDFDFDFDFDFu;
  const std::uint64_t mask = len >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * len)) - 1;
  for (std::uint64_t m = kCmdsByLetter[first - 'A']; m != 0; m &= m - 1) {
    const auto i = static_cast<std::size_t>(__builtin_ctzll(m));
    const std::size_t full = kCmdWords[i].full.size();
    if (len > full || (len < full && (len < 4 || full <= 4))) continue;
    if (((bytes ^ kCmdPacked[i]) & mask) == 0 &&
        (len < 9 || (at[8] & 0xDFu) == static_cast<unsigned char>(kCmdWords[i].full[8]))) {
      return kCmdWords[i].cmd;
    }
  }
  return Cmd::none;
}

// The key symbols of a word's first four letters (fewer if it is shorter),
// as the fast scanner packs them: a letter's low five bits in either case.
constexpr std::uint32_t symbol_code(std::string_view w) {
  std::uint32_t code = 0;
  for (std::size_t k = 0; k < 4 && k < w.size(); ++k) {
    code |= std::uint32_t{static_cast<unsigned char>(w[k]) & 0x1Fu} << (8 * k);
  }
  return code;
}

// The symbol codes that a line's first word has when
// the window of lines must leave it to the scanner: a command word above in
// full or, past four letters, abbreviated (its first four), and NOTE, TEXT
// and RUN. Each sits in a slot of its own, found by one multiply.
inline constexpr unsigned kSteerSlotBits = 9;

constexpr std::uint32_t steer_slot(std::uint32_t code, std::uint32_t multiplier) {
  return (code * multiplier) >> (32 - kSteerSlotBits);
}

struct SteerSet {
  std::array<std::uint32_t, std::size_t{1} << kSteerSlotBits> slot{};
  std::uint32_t multiplier = 0;
};

consteval SteerSet build_steer_set() {
  std::array<std::uint32_t, 64> codes{};
  std::size_t n = 0;
  const auto add = [&](std::string_view w) { codes[n++] = symbol_code(w); };
  for (const CmdWord& w : kCmdWords) add(w.full);
  add("NOTE");
  add("TEXT");
  add("RUN");
  // The first odd multiplier from a fixed start under which no two codes
  // share a slot.
  for (std::uint32_t m = 0x9E3779B1u;; m += 2) {
    SteerSet set;
    set.multiplier = m;
    bool clash = false;
    for (std::size_t i = 0; i < n && !clash; ++i) {
      std::uint32_t& slot = set.slot[steer_slot(codes[i], m)];
      clash = slot != 0 && slot != codes[i];
      slot = codes[i];
    }
    if (!clash) return set;
  }
}

inline constexpr SteerSet kSteerSet = build_steer_set();

// True when a word whose symbol code is `code` may be one of those: most
// first words are not.
inline bool may_steer(std::uint32_t code) {
  return kSteerSet.slot[steer_slot(code, kSteerSet.multiplier)] == code;
}

}  // namespace voke::safe_words
