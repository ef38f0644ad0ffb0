// The probe behind the default run's closing line, against a model that
// reads whole lines, over random texts and every way of cutting them in two.
#include "rewrite/kept_text_probe.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace voke::test {
namespace {

bool ident(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// A line whose first non-blank byte is '#', a line whose first word is TEXT,
// or a tab after the line's start that follows an odd number of one kind of
// quote on its line.
bool model(std::string_view text) {
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    const std::size_t lead = line.find_first_not_of(" \t");
    if (lead != std::string_view::npos) {
      const std::string_view start = line.substr(lead);
      if (start[0] == '#') return true;
      std::string word(start.substr(0, 4));
      for (char& c : word) c = static_cast<char>(c & ~0x20);
      if (word == "TEXT" && (start.size() == 4 || !ident(start[4]))) return true;
      unsigned dq = 0, sq = 0;
      for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\t' && i > lead && ((dq & 1) != 0 || (sq & 1) != 0)) return true;
        dq += line[i] == '"';
        sq += line[i] == '\'';
      }
    }
    at = end + 1;
  }
  return false;
}

// The probe over two blocks, in the version this processor runs; the SSE2
// version must agree.
bool probe(std::string_view text, std::size_t cut) {
  bool found[2];
  for (bool sse2 : {false, true}) {
    KeptTextProbe p;
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    probe_kept_text(p, data, cut, sse2);
    probe_kept_text(p, data + cut, text.size() - cut, sse2);
    found[sse2 ? 1 : 0] = p.found;
  }
  EXPECT_EQ(found[0], found[1]) << "the SSE2 version disagrees on: " << text;
  return found[0];
}

// The probe over pieces cut at `cuts` (ascending), held back where a cut
// falls in a line's first word.
bool pieces(std::string_view text, const std::vector<std::size_t>& cuts) {
  PieceProbe p;
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t at = 0;
  for (const std::size_t cut : cuts) {
    probe_piece(p, data + at, cut - at);
    at = cut;
  }
  probe_piece(p, data + at, text.size() - at);
  probe_pieces_end(p);
  return p.probe.found;
}

TEST(KeptTextProbe, AgreesWithTheModel) {
  struct Case {
    std::string_view text;
    bool found;
  };
  const Case cases[] = {
      {"USE x\n", false},           {"  #define A\n", true},     {"x # y\n", false},
      {"\t text\nHi\n", true},      {"TEXTS\n", false},          {"TEXT", true},
      {"texture\n", false},         {"? \"a\tb\"\n", true},      {"\t? 'a' \tb\n", false},
      {"x\t= 'it\t'\n", true},      {"x = '\n\tb'\n", false},    {"", false},
      {"   TEXT\n", true},           {"  TEXTS\n", false},         {"x\n  TEXT(", true},
      {"  #if\n", true},            {"a\n\tText", true},           {"TEX\nT\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(model(c.text), c.found);
    // A TEXT cut by the end of a block may be missed, or taken for one when
    // the block ends right after it; any other cut changes nothing.
    const bool any_cut = c.text.find_first_of("xX") == std::string_view::npos;
    for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
      if (any_cut || cut == 0 || cut == c.text.size()) {
        EXPECT_EQ(probe(c.text, cut), c.found);
      }
    }
    // In pieces it is exact: every cut, and every byte a piece.
    for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
      EXPECT_EQ(pieces(c.text, {cut}), c.found) << "cut at " << cut;
    }
    std::vector<std::size_t> every;
    for (std::size_t i = 1; i < c.text.size(); ++i) every.push_back(i);
    EXPECT_EQ(pieces(c.text, every), c.found);
  }
  // Random texts long enough for the window scan, from the bytes that matter.
  std::mt19937 rng(17);
  constexpr std::string_view kBytes = " \t\n\n#TEXTtextx\"'a_\r";
  for (int n = 0; n < 4000; ++n) {
    std::string text;
    const int size = std::uniform_int_distribution<int>(0, 300)(rng);
    for (int i = 0; i < size; ++i) {
      // Mostly letters, so that a found text is not the rule.
      const int r = std::uniform_int_distribution<int>(0, 99)(rng);
      text += r < 70 ? 'a' : kBytes[static_cast<std::size_t>(r) % kBytes.size()];
    }
    const bool want = model(text);
    ASSERT_EQ(probe(text, text.size()), want) << text;
    const std::size_t cut = std::uniform_int_distribution<std::size_t>(0, text.size())(rng);
    if (text.find_first_of("xX") == std::string::npos) {
      ASSERT_EQ(probe(text, cut), want) << text;
    }
    std::vector<std::size_t> cuts;
    for (std::size_t i = 0; i < text.size(); i += 1 + rng() % 7) cuts.push_back(i);
    ASSERT_EQ(pieces(text, {cut}), want) << text;
    ASSERT_EQ(pieces(text, cuts), want) << text;
  }
}

}  // namespace
}  // namespace voke::test
