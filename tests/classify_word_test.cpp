// The keyword lookup and the conversion of single words.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <set>
#include <string>
#include <string_view>

#include "core_support.h"
#include "rewrite/keyword_table.h"
#include "rewrite/rewrite.h"

namespace voke {
namespace {

using namespace std::string_literals;
using test::kLowerUpper;
using test::kUpperLower;
using test::rewrite;

bool matches(std::string_view word) {
  return keyword_match(reinterpret_cast<const unsigned char*>(word.data()), word.size());
}

// The command keys written out once more, group by group, so a slip in the
// program's own table shows up here.
// clang-format off
constexpr std::array<std::string_view, 157> kKeys = {
    "(.NO", "(.T.",
    ".NOT", ".OR.", ".AND", ".T.",
    "ACCE", "ADDI", "ALIA", "ALL", "ALTE", "APPE", "ASSI", "AVER",
    "BELL", "BLAN", "BOTT", "BROW",
    "CANC", "CALL", "CARR", "CASE", "CATA", "CHAN", "CLEA", "CLOS",
    "COLO", "COMM", "CONF", "CONS", "CONT", "COPY", "COUN", "CREA",
    "DATA", "DATE", "DEBU", "DECI", "DEFA", "DELE", "DELI", "DEVI",
    "DFOR", "DIR", "DISP", "DO",
    "ECHO", "EDIT", "EJEC", "ELSE", "ENDC", "ENDI", "ENDD", "ENDT",
    "ERAS", "ESCA", "EXAC", "EXIT", "EXCE", "EXTE",
    "FILE", "FIEL", "FILT", "FIND", "FIXE", "FOR", "FORM", "FREE", "FROM", "FUNC",
    "GET", "GETS", "GO", "GOTO",
    "HEAD", "HELP", "HIST",
    "IF", "INDE", "INPU", "INSE", "INTE", "INTO",
    "JOIN",
    "LABE", "LIKE", "LIST", "LOCA", "LOCK", "LOOP",
    "MARG", "MAST", "MEMO", "MENU", "MODI",
    "NEXT", "NAPP", "NOEJ", "NOFO", "NOME",
    "OTHE",
    "PACK", "PARA", "PATH", "PICT", "PLAI", "PRIV", "PRIN", "PROC", "PUBL",
    "QUER", "QUIT",
    "RANG", "READ", "RECA", "RECO", "REIN", "RELA", "RELE", "RENA",
    "REPL", "REPO", "REST", "RETU", "RUN",
    "SAFE", "SAVE", "SAY", "SCOR", "SCRE", "SDF", "SED", "SEEK",
    "SELE", "SET", "SKIP", "SORT", "STAT", "STEP", "STOR", "STRU", "SUM",
    "TALK", "TEXT", "TO", "TOP", "TOTA", "TYPE",
    "UNIQ", "UPDA", "USE",
    "VIEW",
    "WAIT", "WHIL", "WIDT", "WITH",
    "ZAP",
};
// clang-format on

// The lookup rule stated plainly: the word's first four characters (all of
// them if fewer), with a-z read as A-Z, are some key or its beginning.
bool expected_match(std::string_view word) {
  static const std::set<std::string> prefixes = [] {
    std::set<std::string> all;
    for (std::string_view key : kKeys) {
      for (std::size_t n = 1; n <= key.size(); ++n) all.emplace(key.substr(0, n));
    }
    return all;
  }();
  std::string head(word.substr(0, 4));
  for (char& c : head) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return prefixes.contains(head);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

TEST(KeywordTable, HoldsTheKeysInTableOrder) {
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    SCOPED_TRACE(kKeys[i]);
    EXPECT_EQ(std::string_view(kKeywordTable[i].data()), kKeys[i]);
    EXPECT_EQ(kKeywordTable[i][4], '\0');
  }
}

// One word on a line of its own, under both settings.
TEST(ClassifyWord, WorkedExamples) {
  struct Case {
    std::string word;
    std::string lower_upper;  // commands L, functions U
    std::string upper_lower;  // commands U, functions L
    bool command;
  };
  const Case cases[] = {
      {"STORE", "store", "STORE", true},
      {"store", "store", "STORE", true},
      {"Use", "use", "USE", true},
      {"DO", "do", "DO", true},
      {"D", "d", "D", true},
      {"i", "i", "I", true},
      {"DOG", "DOG", "DOG", false},
      {"DISPLAY", "display", "DISPLAY", true},
      {"DIS", "dis", "DIS", true},
      {"COUNTER", "counter", "COUNTER", true},
      {"storage", "storage", "STORAGE", true},
      {"SETTING", "SETTING", "SETTING", false},
      {"DATE()", "DATE()", "date()", true},
      {"date()", "DATE()", "date()", true},
      {"DELETED()", "DELETED()", "deleted()", true},
      {"UPPER(name)", "UPPER(name)", "upper(name)", false},
      {"myfunc(x)", "MYFUNC(x)", "myfunc(x)", false},
      {"a+upper(b)", "A+UPPER(b)", "a+upper(b)", false},
      {"SUBSTR(UPPER(x),1,2)", "SUBSTR(UPPER(x),1,2)", "substr(upper(x),1,2)", false},
      {"x()", "X()", "x()", false},
      {"(x)", "(x)", "(x)", false},
      {"f((x))", "F((x))", "f((x))", false},
      {".AND.", ".and.", ".AND.", true},
      {".and.", ".and.", ".AND.", true},
      {".T.", ".t.", ".T.", true},
      {".F.", ".F.", ".F.", false},
      {"(.NOT.x)", "(.not.x)", "(.NOT.X)", true},
      {"(.not.eof())", "(.NOT.EOF())", "(.not.eof())", true},
      {"(", "(", "(", true},
      {".", ".", ".", true},
      {"K", "K", "K", false},
      {"x", "x", "x", false},
      {"123", "123", "123", false},
      {"?", "?", "?", false},
      {"ZOOM", "ZOOM", "ZOOM", false},
      {"zap()", "ZAP()", "zap()", false},
      // A leading parenthesis is not counted, but a later one is, and its
      // segment starts at the word's first character.
      {"(.not.x(y)", "(.NOT.X(y)", "(.not.x(y)", true},
      {"(a(b)", "(A(b)", "(a(b)", false},
      // Bytes 128-255 are no letters: never changed, never a key character.
      {"stor\xE4", "stor\xE4", "STOR\xE4", true},
      {"st\xE4re", "st\xE4re", "st\xE4re", false},
      {"\xE4" "bc(x)", "\xE4" "BC(x)", "\xE4" "bc(x)", false},
      {"\xC4", "\xC4", "\xC4", false},
      // A NUL is an ordinary word character: it never cuts the word short
      // and never equals the padding after a short key.
      {"STOR\0age"s, "stor\0age"s, "STOR\0AGE"s, true},
      {"DO\0"s, "DO\0"s, "DO\0"s, false},
      {"D\0"s, "D\0"s, "D\0"s, false},
      {"\0"s, "\0"s, "\0"s, false},
      {"date\0()"s, "DATE\0()"s, "date\0()"s, true},
  };
  for (const Case& c : cases) {
    for (bool upper_lower : {false, true}) {
      SCOPED_TRACE(testing::Message() << '"' << c.word << "\" commands "
                                      << (upper_lower ? 'U' : 'L'));
      const RewriteResult r = rewrite(c.word + "\n", upper_lower ? kUpperLower : kLowerUpper);
      EXPECT_EQ(r.output, (upper_lower ? c.upper_lower : c.lower_upper) + "\r\n\x1A");
      EXPECT_EQ(r.counters.words_analysed, 1u);
      EXPECT_EQ(r.counters.commands_converted, c.command ? 1u : 0u);
      EXPECT_EQ(matches(c.word), c.command);
    }
  }
}

TEST(KeywordMatch, OneCharacterWords) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    const bool no_key = c == 'K' || c == 'X' || c == 'Y' || c == 'k' || c == 'x' || c == 'y';
    const bool want = (letter && !no_key) || c == '(' || c == '.';
    SCOPED_TRACE(b);
    EXPECT_EQ(matches(std::string_view(&c, 1)), want);
  }
}

TEST(KeywordMatch, LengthAndGroupEdges) {
  struct Case {
    std::string word;
    bool want;
  };
  const Case cases[] = {
      {"", false},
      {"DI", true},         // beginning of DIR and DISP
      {"DIS", true},        // beginning of DISP
      {"DIRE", false},      // DIR is shorter than the word
      {"DOG", false},       // DO is shorter than the word
      {"GETS", true},       // GET and GETS both stand in the table
      {"GETSOMETHING", true},
      {"FORMAT", true},
      {"FORE", false},
      {"Z", true},          // the last group, at the end of the table
      {"za", true},
      {"ZAP", true},
      {"ZAPP", false},      // the walk ends with the table
      {"ZZ", false},
      {"ZOOM", false},
      {"J", true},          // a group of one key
      {"JOINT", true},
      {"JO", true},
      {"JA", false},
      {"(.", true},
      {"(.t", true},
      {"(.T.X", true},
      {"(X", false},
      {".o", true},
      {".f.", false},
      {".T.F", false},
      {"\xC4" "ISP", false},  // a byte 128-255 first never matches
      {"DI\xD3P", false},
      {"DISP\xFF", true},     // only the first four characters count
      {"DISP\0"s, true},
      {"DIS\0"s, false},
      {"USE\r", false},
      {"S\0"s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.word << '"');
    EXPECT_EQ(matches(c.word), c.want);
    EXPECT_EQ(matches(lower(c.word)), c.want);
  }
}

// Every key and every beginning of a key matches, in any case; a longer
// word is judged on its first four characters.
TEST(KeywordMatch, EveryKeyAndPrefixMatches) {
  for (std::string_view key : kKeys) {
    for (std::size_t n = 1; n <= key.size(); ++n) {
      const std::string prefix(key.substr(0, n));
      SCOPED_TRACE(prefix);
      EXPECT_TRUE(matches(prefix));
      EXPECT_TRUE(matches(lower(prefix)));
      std::string mixed = prefix;
      for (std::size_t i = 0; i < mixed.size(); i += 2) mixed[i] = lower(mixed.substr(i, 1))[0];
      EXPECT_TRUE(matches(mixed));
    }
    if (key.size() == 4) {
      EXPECT_TRUE(matches(std::string(key) + "XYZ"));
      EXPECT_TRUE(matches(lower(key) + "\0\xFF"s));
    }
  }
}

// A short key followed by one more letter matches only where that makes the
// beginning of another key.
TEST(KeywordMatch, ShortKeyWithOneMoreLetter) {
  std::set<std::string> matched;
  for (std::string_view key : kKeys) {
    if (key.size() == 4) continue;
    for (char c = 'A'; c <= 'Z'; ++c) {
      const std::string word = std::string(key) + c;
      SCOPED_TRACE(word);
      EXPECT_EQ(matches(lower(word)), matches(word));
      if (matches(word)) matched.insert(word);
    }
  }
  EXPECT_EQ(matched, (std::set<std::string>{"FORM", "GETS", "GOT", "TOP", "TOT"}));
}

// Every word of up to four characters over a mixed alphabet gives what the
// rule says.
TEST(KeywordMatch, AgreesWithTheRuleOnShortWords) {
  std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz(.?0\xE4\xFF";
  alphabet.push_back('\0');
  std::string word;
  for (char a : alphabet) {
    for (char b : alphabet) {
      for (char c : alphabet) {
        word = {a, b, c};
        ASSERT_EQ(matches(word), expected_match(word)) << testing::PrintToString(word);
        ASSERT_EQ(matches(word.substr(0, 2)), expected_match(word.substr(0, 2)))
            << testing::PrintToString(word.substr(0, 2));
      }
    }
  }
  const std::string upper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ(.";
  for (char a : upper) {
    for (char b : upper) {
      for (char c : upper) {
        for (char d : upper) {
          word = {a, b, c, d};
          ASSERT_EQ(matches(word), expected_match(word)) << word;
        }
      }
    }
  }
}

TEST(ClassifyWord, SameWordSameResultAcrossARun) {
  const RewriteResult r = rewrite("date() Date() DATE() counter Counter\n", kUpperLower);
  EXPECT_EQ(r.output, "date() date() date() COUNTER COUNTER\r\n\x1A");
  EXPECT_EQ(r.counters.words_analysed, 5u);
  EXPECT_EQ(r.counters.commands_converted, 5u);
}

// The counts are exact well past what a 16-bit count could hold.
TEST(ClassifyWord, CountsDoNotWrap) {
  std::string raw;
  for (int i = 0; i < 40000; ++i) raw += "do x ";
  raw += "\n";
  const RewriteResult r = rewrite(raw);
  EXPECT_EQ(r.counters.words_analysed, 80000u);
  EXPECT_EQ(r.counters.commands_converted, 40000u);
}

}  // namespace
}  // namespace voke
