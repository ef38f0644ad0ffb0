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


// For each first letter, the second letters of the words that a line's
// first word may be and that the window of lines leaves to the scanner:
// the command words above, and NOTE, TEXT and RUN.
constexpr std::array<std::uint32_t, 26> kFirstWordSeconds = [] {
  std::array<std::uint32_t, 26> by = kCmdSeconds;
  for (std::string_view w : {std::string_view("NOTE"), std::string_view("TEXT"),
                             std::string_view("RUN")}) {
    by[static_cast<std::size_t>(w[0] - 'A')] |= std::uint32_t{1} << (w[1] - 'A');
  }
  return by;
}();

// True when the word whose first two bytes are `a` and `b` may be one of
// those: most first words are not.
inline bool may_steer(unsigned char a, unsigned char b) {
  const unsigned char first = kToUpper[a];
  const unsigned char second = kToUpper[b];
  if (first < 'A' || first > 'Z' || second < 'A' || second > 'Z') return false;
  return ((kFirstWordSeconds[first - 'A'] >> (second - 'A')) & 1) != 0;
}

}  // namespace voke::safe_words
