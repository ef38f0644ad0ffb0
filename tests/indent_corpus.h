// A seeded generator of program texts for the re-indentation tests: nested
// blocks of every kind, abbreviated and in any case, written with whatever
// indentation comes (spaces, tabs, none), with comments, continuation lines,
// quoted text over line ends, TEXT blocks and now and then a block left open
// or closed twice.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "indent_check.h"

namespace voke::test {

using fuzz::indent_property_problem;

inline std::string generated_program(std::uint32_t seed, int statements) {
  std::mt19937 rng(seed);
  auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  auto chance = [&rng](unsigned percent) { return rng() % 100 < percent; };
  const bool lf_only = chance(20);
  std::string out;
  auto styled = [&](std::string_view word) {
    const std::size_t style = pick(3);
    for (std::size_t i = 0; i < word.size(); ++i) {
      char c = word[i];
      if ((style == 1 || (style == 2 && i != 0)) && c >= 'A' && c <= 'Z')
        c = static_cast<char>(c | 0x20);
      out += c;
    }
  };
  auto line = [&](std::string_view first, std::string_view rest) {
    const std::size_t lead = pick(6);
    for (std::size_t i = 0; i < lead; ++i) out += chance(30) ? '\t' : ' ';
    styled(first);
    out += rest;
    out += lf_only ? "\n" : "\r\n";
  };
  static constexpr std::string_view kOpen[][2] = {
      {"DO WHILE", "ENDDO"}, {"DO WHIL", "ENDD"},    {"IF", "ENDIF"},
      {"IF", "ENDI"},        {"FOR", "NEXT"},        {"FOR", "ENDFOR"},
      {"SCAN", "ENDSCAN"},   {"DO CASE", "ENDCASE"}, {"BEGIN SEQUENCE", "END SEQUENCE"},
      {"WHILE", "END"},
  };
  static constexpr std::string_view kPlain[] = {"STORE 1 TO x",
                                                "? 'Total:', Str(n)",
                                                "SKIP",
                                                "REPLACE Qty WITH Qty*2",
                                                "DO report WITH x",
                                                "x = a && note",
                                                "USE Ledger",
                                                "@ 1,2 SAY \"Hi\"",
                                                "* a comment",
                                                "NOTE a note",
                                                "",
                                                "   ",
                                                "RETURN",
                                                "text = 1"};
  struct Open {
    std::size_t kind;
  };
  std::vector<Open> stack;
  for (int n = 0; n < statements; ++n) {
    const std::size_t r = pick(100);
    if (r < 15 && stack.size() < 6) {
      const std::size_t k = pick(std::size(kOpen));
      line(kOpen[k][0], k == 7 ? "" : " x > 1");
      stack.push_back({k});
    } else if (r < 30 && !stack.empty()) {
      line(kOpen[stack.back().kind][1], "");
      stack.pop_back();
    } else if (r < 36 && !stack.empty()) {
      const std::size_t k = stack.back().kind;
      if (k == 2 || k == 3) line(chance(50) ? "ELSE" : "ELSEIF", chance(50) ? "" : " y");
      if (k == 7) line(chance(70) ? "CASE" : "OTHERWISE", " n = 2");
      if (k == 8) line("RECOVER", "");
    } else if (r < 40) {
      line("PROCEDURE", " p" + std::to_string(n));
      stack.clear();
    } else if (r < 43) {
      line("? 'a' + ;", "");
      line("'b'", chance(50) ? " ;" : "");
      line("+ x", "");
    } else if (r < 45) {
      line("TEXT", "");
      line("Don", chance(10) ? "'t Do While" : " Do While");
      line("\tEnd", "If ");
      line(chance(50) ? "ENDTEXT" : "endt", "");
    } else if (r < 47) {
      line("? \"one", "");
      line("  Two IF", "");
      line("three\"", " + Upper(x)");
    } else if (r < 49) {
      // Unbalanced on purpose.
      line(chance(50) ? "ENDIF" : "ENDDO", "");
    } else {
      line(kPlain[pick(std::size(kPlain))], "");
    }
  }
  if (chance(20)) out += '\x1A';
  if (chance(10)) out += "after the end\r\n";
  return out;
}

// Texts rich in what the line loop hands over to the phases: quotes and
// comments at every place in a line, ';' before and after them, TEXT
// blocks, lone CRs, blank lines of blanks, a Ctrl-Z inside a line.
inline std::string awkward_lines(std::uint32_t seed, int lines) {
  static const char* const kParts[] = {
      "IF x",     "ENDIF",   "DO WHILE .T.", "ENDDO", "? 'it'",  "\"a;b\"", "&& note ;",
      "* star ;", "x = 1",   ";",            "&",     "&&",      " ",       "\t",
      "'",        "\"",      "\r",           "TEXT",  "ENDTEXT", "NOTE ;",  "DO CASE",
      "CASE 1",   "OTHERWISE", "ENDCASE",    "PROCEDURE p", "RETURN", "FOR i = 1 TO 2", "NEXT",
      "ELSE",     "END",     "BEGIN SEQUENCE", "RECOVER", "END SEQUENCE", "x := 1;",
      "IF a\nIF b\nIF c\nIF d\nIF e\nIF f\nIF g\nIF h\nIF i\nIF j", "x;\r",
      "ENDIF\nENDIF\nENDIF\nENDIF\nENDIF\nENDIF\nENDIF\nENDIF\nENDIF\nENDIF"};
  std::mt19937 random(seed);
  std::string raw;
  for (int line = 0; line < lines; ++line) {
    const auto parts = random() % 5;
    for (unsigned i = 0; i < parts; ++i) {
      if (random() % 3 == 0) raw.append(random() % 4, random() % 2 == 0 ? '\t' : ' ');
      raw += kParts[random() % std::size(kParts)];
      if (random() % 3 == 0) raw.append(random() % 70, 'a');
      if (random() % 3 == 0) raw += ' ';
    }
    raw += random() % 4 == 0 ? "\n" : "\r\n";
  }
  if (seed % 5 == 0) raw.insert(raw.size() / 2, "\x1A");
  return raw;
}

}  // namespace voke::test
