// Re-indentation on the scan on several threads against the filter over
// the whole text, byte for byte and message for message: chunks of every
// size, so that chunk edges fall inside TEXT blocks, continued statements,
// quoted text over line ends and lines longer than a chunk, where the
// preparation beside the scan guessed the chunk's start wrong.
#include "front/indent_stage.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "indent_corpus.h"
#include "program_text.h"
#include "rewrite/rewrite.h"
#include "voke/rewrite.h"

namespace voke::test {
namespace {

struct Result {
  std::string text;
  std::string messages;
};

Result on_threads(std::string_view raw, IndentStyle style, const ParallelLayout& base,
                  std::size_t read_block) {
  Result r;
  unsigned char out_buffer[4096];
  unsigned char message_buffer[512];
  ByteSink out{out_buffer, 0, sizeof out_buffer, flush_to_string, &r.text};
  ByteSink notes{message_buffer, 0, sizeof message_buffer, flush_to_string, &r.messages};
  IndentedSink indented;
  indented_sink_begin(indented, style, out, &notes, "t.prg", 1000);
  IndentStage stage;
  indent_stage_begin(stage, indented, style);
  ParallelLayout layout = base;
  layout.stage = &stage.stage;
  RewriteSetup setup;
  setup.output = &indented.input;
  MemoryInput input{raw, read_block};
  RunCounters counters;
  EXPECT_EQ(rewrite_parallel(setup, read_memory, &input, layout, counters), ScanResult::ok);
  indent_stage_end(stage);
  indented_sink_end(indented);
  sink_drain(out);
  sink_drain(notes);
  return r;
}

Result whole(std::string_view raw, IndentStyle style) {
  Result r;
  r.text = indent_bytes(rewrite_bytes(raw, RunSettings{}).output, raw, style, &r.messages, "t.prg");
  return r;
}

std::vector<std::string> texts() {
  std::vector<std::string> t;
  for (std::uint32_t seed = 1; seed <= 6; ++seed) t.push_back(generated_program(seed, 400));
  // What a chunk may start inside of.
  t.push_back(
      "PROCEDURE p\r\nDO WHILE x\r\nTEXT\r\n  Do While\r\n\tEndDo\r\n  If\r\nENDTEXT\r\n"
      "? 'a' + ;\r\n  'b' + ;\r\n  'c'\r\nIF y\r\n? \"one\r\n  two IF\r\nthree\"\r\nENDIF\r\n"
      "NOTE x ;\r\nSTORE 1 TO n\r\n  * a ;\r\nSKIP\r\nENDDO\r\nRETURN\r\n");
  std::string many;
  for (int i = 0; i < 60; ++i) many += t.back();
  t.push_back(many);
  // A line longer than any chunk, in code and in a TEXT block.
  t.push_back("IF x\n" + std::string(5000, 'w') + "\nTEXT\nAb " + std::string(3000, 'Q') +
              "\nENDTEXT\nENDIF\n");
  // Blocks left open, a last line without a line end, a Ctrl-Z with text after.
  t.push_back("DO WHILE .T.\r\n IF x\r\nTEXT\r\nabc\r\n");
  t.push_back("IF x\r\n  ? 1\r\nENDIF\r\nENDIF\r\n? 2");
  t.push_back("IF a\n? 1\nENDIF\n\x1A" "ENDIF\n");
  t.push_back("x = 'open\r\nIF\r\n" + generated_program(9, 50));
  t.push_back("IF a\rELSE\r? 1\rENDIF\r");
  // Short lines deep inside blocks: a chunk's indented text is many times
  // its rewritten text, more than its worker lays out ahead.
  std::string deep;
  for (int i = 0; i < 70; ++i) deep += "IF a\n";
  for (int i = 0; i < 40; ++i) deep += "?\n";
  for (int i = 0; i < 70; ++i) deep += "ENDIF\n";
  t.push_back(deep);
  // The benchmarks' kinds of text, whose lines the scan notes for the
  // preparation beside it.
  for (const bench::TextKind kind :
       {bench::TextKind::blocks, bench::TextKind::soup, bench::TextKind::long_words}) {
    t.push_back(bench::generate_text(kind, 3, 30000));
  }
  return t;
}

// Where two texts part, with a little of each from there.
std::string first_difference(const std::string& got, const std::string& want) {
  std::size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  const std::size_t from = i < 40 ? 0 : i - 40;
  return "at byte " + std::to_string(i) + ": got [" + got.substr(from, 80) + "], want [" +
         want.substr(from, 80) + "]";
}

TEST(IndentStage, EveryChunkSizeGivesTheFilterOverTheWholeText) {
  const IndentStyle styles[] = {{3, false}, {1, true}};
  for (const std::string& raw : texts()) {
    for (const IndentStyle& style : styles) {
      const Result want = whole(raw, style);
      for (const std::size_t chunk : {1, 2, 3, 5, 8, 13, 29, 64, 100, 333, 1000, 4096, 65536}) {
        for (const unsigned workers : {1u, 3u}) {
          SCOPED_TRACE("chunk " + std::to_string(chunk) + ", workers " + std::to_string(workers) +
                       ", text of " + std::to_string(raw.size()));
          ParallelLayout layout;
          layout.workers = workers;
          layout.chunk_size = chunk;
          const Result got = on_threads(raw, style, layout, chunk % 2 == 0 ? 7 : 4096);
          EXPECT_TRUE(got.text == want.text) << first_difference(got.text, want.text);
          EXPECT_EQ(got.messages, want.messages);
        }
      }
    }
  }
}

TEST(IndentStage, ChunksOfMoreLinesThanTheirMarksHoldGiveTheSameBytes) {
  // Lines of a few bytes: a chunk of 256 KiB holds more of them than are
  // marked beside the scan, so it is re-indented as it is written, between
  // chunks that are not.
  std::string raw = generated_program(3, 3000);
  for (int i = 0; i < 30000; ++i) raw += i % 3 == 0 ? "IF a\n" : i % 3 == 1 ? " x\n" : "ENDIF\n";
  raw += "TEXT\n" + std::string(20000, '\n') + "ENDTEXT\n";
  raw += generated_program(4, 3000);
  const Result want = whole(raw, {3, false});
  for (const std::size_t chunk : {std::size_t{65536}, std::size_t{256} * 1024}) {
    ParallelLayout layout;
    layout.workers = 3;
    layout.chunk_size = chunk;
    const Result got = on_threads(raw, {3, false}, layout, 65536);
    EXPECT_TRUE(got.text == want.text) << first_difference(got.text, want.text);
    EXPECT_EQ(got.messages, want.messages);
  }
}

bool refuse(void*, const unsigned char*, std::size_t) { return false; }

TEST(IndentStage, AnOutputThatFailsStopsTheMessagesAtTheChunkItFailedIn) {
  // The levels of the chunks after the first run ahead of their writing;
  // when the first chunk's text finds no way out, their messages go
  // nowhere and the blocks left open are those at the end of the first.
  std::string raw;
  for (int i = 0; i < 4000; ++i) raw += i % 2 == 0 ? "IF a\n" : "ENDDO\n";
  constexpr std::size_t kChunk = 4096;
  const std::size_t first = raw.rfind('\n', kChunk - 1) + 1;
  const Result want = whole(std::string_view(raw).substr(0, first), {3, false});
  ASSERT_FALSE(want.messages.empty());
  for (int run = 0; run < 20; ++run) {
    unsigned char out_buffer[64];
    unsigned char message_buffer[512];
    std::string said;
    ByteSink out{out_buffer, 0, sizeof out_buffer, refuse, nullptr};
    ByteSink notes{message_buffer, 0, sizeof message_buffer, flush_to_string, &said};
    IndentedSink indented;
    indented_sink_begin(indented, {3, false}, out, &notes, "t.prg", 1000);
    IndentStage stage;
    indent_stage_begin(stage, indented, {3, false});
    ParallelLayout layout;
    layout.workers = 3;
    layout.chunk_size = kChunk;
    layout.stage = &stage.stage;
    RewriteSetup setup;
    setup.output = &indented.input;
    MemoryInput input{raw, 65536};
    RunCounters counters;
    rewrite_parallel(setup, read_memory, &input, layout, counters);
    indent_stage_end(stage);
    indented_sink_end(indented);
    sink_drain(notes);
    EXPECT_EQ(said, want.messages);
  }
}

TEST(IndentStage, NoThreadsGivesTheSameBytes) {
  for (const std::string& raw : texts()) {
    const Result want = whole(raw, {3, false});
    ParallelLayout layout;
    layout.workers = 0;
    const Result got = on_threads(raw, {3, false}, layout, 100);
    EXPECT_TRUE(got.text == want.text) << first_difference(got.text, want.text);
    EXPECT_EQ(got.messages, want.messages);
  }
}

}  // namespace
}  // namespace voke::test
