// The safe reading on several threads against the reading on one, byte for
// byte: output, console, counts, the names and every header asked for, in
// order. Chunks as small as a byte put chunk edges inside /* */, TEXT
// blocks, continued preprocessor lines and statements, #pragma BEGINDUMP
// blocks and right after #define and #include lines; one, two and many
// workers; texts where the guess of a fresh line start never holds.
#include "front/safe_parallel_run.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core_support.h"
#include "safe_parallel_check.h"

namespace voke {
namespace {

using check::LoggedHeaders;
using check::safe_run;
using check::safe_runs_differ;

// Seeded text rich in what the safe reading carries over a line end.
std::string safe_text(unsigned seed, std::size_t size) {
  static constexpr std::string_view kPieces[] = {
      "STORE DATE() TO d",
      "? \"Total:\", Str(nSum*2) && a 'comment",
      "USE Clients INDEX Names",
      "/* a comment",
      "that's open */ USE x",
      "TEXT",
      "printed AS IT stands\t'",
      "ENDTEXT",
      "#command FOO <x> => Bar( <x> ) ;",
      "   ; Baz()",
      "#define K_Esc 27",
      "#define Name_" ,
      "#include \"inkey.ch\"",
      "#include \"gone.ch\"",
      "x = K_ESC + Name_1",
      "IF a ;",
      "   .AND. b",
      "#pragma BEGINDUMP",
      "int Main( void ) { return 0; }",
      "#pragma ENDDUMP",
      "NOTE don't",
      "RUN DEL A:\\X.DBF",
      "x = [a' b] + aList[Do]",
      "do while .not. eof()",
  };
  std::mt19937 rng(seed);
  std::string text;
  while (text.size() < size) {
    const std::size_t pick = rng() % std::size(kPieces);
    text += kPieces[pick];
    if (pick == 11) text += std::to_string(rng() % 50);
    text += rng() % 3 == 0 ? "\n" : "\r\n";
  }
  return text;
}

LoggedHeaders headers() {
  LoggedHeaders h;
  h.known["inkey.ch"] = {"K_ESC", "Store", "Do"};
  return h;
}

void expect_same_on_threads(std::string_view raw, RunSettings settings,
                            const std::vector<std::size_t>& chunks,
                            const std::vector<unsigned>& workers, unsigned in_flight = 0) {
  const check::SafeRun one = safe_run(raw, settings, {}, headers(), nullptr, 65536);
  test::on_pairings(chunks, workers, [&](std::size_t chunk, unsigned w) {
    ParallelLayout layout;
    layout.workers = w;
    layout.chunk_size = chunk;
    layout.in_flight = in_flight;
    const check::SafeRun many =
        safe_run(raw, settings, {}, headers(), &layout, chunk % 2 == 0 ? 7 : 65536);
    EXPECT_EQ(safe_runs_differ(many, one), "")
        << "chunk size " << chunk << ", workers " << w << ", in flight " << in_flight;
  });
}

TEST(SafeParallel, EveryChunkEdgeGivesTheOneThreadResult) {
  std::vector<std::size_t> chunks;
  for (std::size_t n = 1; n <= 24; ++n) chunks.push_back(n);
  for (const std::size_t n : {63, 64, 65, 129, 300, 1000, 65536}) {
    chunks.push_back(n);
  }
  const RunSettings settings[] = {{CaseChoice::lower, CaseChoice::upper},
                                  {CaseChoice::upper, CaseChoice::lower}};
  for (unsigned seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::string text = safe_text(seed, 3000);
    expect_same_on_threads(text, settings[seed % 2], chunks, {1, 2, 7});
  }
}

// Where nothing could be guessed: a comment or a TEXT block open from the
// first line to the end, a statement continued on every line, a #define or
// a missing header in every chunk.
TEST(SafeParallel, TextsWhereTheGuessNeverHolds) {
  std::string base = safe_text(21, 200'000);
  std::string defines;
  for (std::size_t i = 0; i < 2000; ++i) {
    defines += "#define D" + std::to_string(i) + " 1\r\nx = d" + std::to_string(i) + " + D" +
               std::to_string(i + 1) + "\r\n";
  }
  std::string missing;
  for (unsigned i = 0; i < 300; ++i) {
    missing += "#include \"m" + std::to_string(i % 7) + ".ch\"\r\n" + safe_text(i, 500);
  }
  std::string continued;
  for (std::size_t i = 0; i < 5000; ++i) continued += "USE a ;\r\n";
  const std::string texts[] = {"/* open\r\n" + base,         "TEXT\r\n" + base,
                               "#pragma BEGINDUMP\r\n" + base, "#command X ;\r\n" + continued,
                               continued,                    defines,
                               missing};
  for (const std::string& raw : texts) {
    expect_same_on_threads(raw, RunSettings{}, {100, 4096, 65536}, {1, 3, 8});
    expect_same_on_threads(std::string_view(raw).substr(0, 20'000), RunSettings{}, {1, 7}, {2});
  }
}

TEST(SafeParallel, LargeTextsOnManyWorkersAndFewChunksInFlight) {
  const std::string texts[] = {
      safe_text(31, 3'000'000),
      "#include \"inkey.ch\"\r\n" + safe_text(32, 2'000'000) + "\x1A" + "after",
      // Lines longer than a chunk.
      std::string(700'000, 'a') + "\r\n" + safe_text(33, 300'000) + std::string(600'000, ' '),
      std::string(600'000, '\n')};
  for (const std::string& raw : texts) {
    for (const unsigned in_flight : {1u, 2u, 0u}) {
      expect_same_on_threads(raw, RunSettings{}, {std::size_t{256} * 1024, 5000}, {2, 8, 16},
                             in_flight);
    }
  }
}

}  // namespace
}  // namespace voke
