// The 157 command keys, grouped by first character.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace voke {

/// One key: one to four characters, then NULs up to the fifth position.
using KeywordKey = std::array<char, 5>;

inline constexpr std::size_t kKeywordCount = 157;

namespace keyword_detail {

// The keys as written, a group to a comment; `kKeywordTable` pads them to
// their slots.
// clang-format off
inline constexpr std::string_view kKeys[kKeywordCount] = {
    // (
    "(.NO", "(.T.",
    // .
    ".NOT", ".OR.", ".AND", ".T.",
    // A
    "ACCE", "ADDI", "ALIA", "ALL", "ALTE", "APPE", "ASSI", "AVER",
    // B
    "BELL", "BLAN", "BOTT", "BROW",
    // C
    "CANC", "CALL", "CARR", "CASE", "CATA", "CHAN", "CLEA", "CLOS",
    "COLO", "COMM", "CONF", "CONS", "CONT", "COPY", "COUN", "CREA",
    // D
    "DATA", "DATE", "DEBU", "DECI", "DEFA", "DELE", "DELI", "DEVI",
    "DFOR", "DIR", "DISP", "DO",
    // E
    "ECHO", "EDIT", "EJEC", "ELSE", "ENDC", "ENDI", "ENDD", "ENDT",
    "ERAS", "ESCA", "EXAC", "EXIT", "EXCE", "EXTE",
    // F
    "FILE", "FIEL", "FILT", "FIND", "FIXE", "FOR", "FORM", "FREE",
    "FROM", "FUNC",
    // G
    "GET", "GETS", "GO", "GOTO",
    // H
    "HEAD", "HELP", "HIST",
    // I
    "IF", "INDE", "INPU", "INSE", "INTE", "INTO",
    // J
    "JOIN",
    // L
    "LABE", "LIKE", "LIST", "LOCA", "LOCK", "LOOP",
    // M
    "MARG", "MAST", "MEMO", "MENU", "MODI",
    // N
    "NEXT", "NAPP", "NOEJ", "NOFO", "NOME",
    // O
    "OTHE",
    // P
    "PACK", "PARA", "PATH", "PICT", "PLAI", "PRIV", "PRIN", "PROC",
    "PUBL",
    // Q
    "QUER", "QUIT",
    // R
    "RANG", "READ", "RECA", "RECO", "REIN", "RELA", "RELE", "RENA",
    "REPL", "REPO", "REST", "RETU", "RUN",
    // S
    "SAFE", "SAVE", "SAY", "SCOR", "SCRE", "SDF", "SED", "SEEK",
    "SELE", "SET", "SKIP", "SORT", "STAT", "STEP", "STOR", "STRU",
    "SUM",
    // T
    "TALK", "TEXT", "TO", "TOP", "TOTA", "TYPE",
    // U
    "UNIQ", "UPDA", "USE",
    // V
    "VIEW",
    // W
    "WAIT", "WHIL", "WIDT", "WITH",
    // Z
    "ZAP",
};
// clang-format on

constexpr std::array<KeywordKey, kKeywordCount> pad_keys() {
  std::array<KeywordKey, kKeywordCount> table{};
  for (std::size_t k = 0; k < kKeywordCount; ++k) {
    for (std::size_t i = 0; i < kKeys[k].size(); ++i) table[k][i] = kKeys[k][i];
  }
  return table;
}

}  // namespace keyword_detail

/// The keys in table order. Keys sharing a first character form one
/// unbroken group, and the groups ascend by that character. The table is
/// visible to the compiler so that the fast keyword set is built from it.
inline constexpr std::array<KeywordKey, kKeywordCount> kKeywordTable = keyword_detail::pad_keys();

}  // namespace voke
