// The running line counter's bytes: every count when the console is
// redirected, and on a terminal only the counts its gate lets through, but
// always the last one.
#include "voke/line_counter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core_support.h"
#include "e2e_support.h"
#include "rewrite/fast_scanner.h"

namespace voke {
namespace {

struct Console {
  std::string bytes;
  unsigned char buffer[4096] = {};
  ByteSink sink{buffer, 0, sizeof buffer, flush_to_string, &bytes};
  std::string drained() {
    sink_drain(sink);
    return bytes;
  }
};

// A gate that opens at the calls whose numbers are listed.
struct ScriptedGate {
  std::vector<bool> answers;
  std::size_t calls = 0;
  static bool ask(void* context) {
    auto& g = *static_cast<ScriptedGate*>(context);
    const bool open = g.calls < g.answers.size() && g.answers[g.calls];
    ++g.calls;
    return open;
  }
};

TEST(LineCounter, WritesEveryCountWithoutAGate) {
  Console c;
  LineCounter counter(c.sink);
  counter.heading();
  counter.show(1, 3);
  counter.show(4, 0);
  counter.show(4, 8);
  counter.finish();
  EXPECT_EQ(c.drained(), test::progress_text(11));
}

TEST(LineCounter, AGateShowsTheNewestCountItLetsThroughAndAlwaysTheLast) {
  struct Case {
    std::vector<bool> answers;
    std::string want;  // after the heading
  };
  const Case cases[] = {
      // Open at the first report and shut after it: the last count at the end.
      {{true, false, false}, "3\b" "12\b\b"},
      // Open at the last report too: nothing is left to write at the end.
      {{true, false, true}, "3\b" "12\b\b"},
      // Never open: only the last count.
      {{false, false, false}, "12\b\b"},
      {{false, true, false}, "9\b" "12\b\b"},
  };
  for (const Case& k : cases) {
    Console c;
    ScriptedGate gate{k.answers};
    LineCounter counter(c.sink, ScriptedGate::ask, &gate);
    counter.heading();
    counter.show(1, 3);   // counts 1-3
    counter.show(4, 6);   // 4-9
    counter.show(10, 3);  // 10-12
    counter.finish();
    counter.finish();  // a second finish writes nothing more
    EXPECT_EQ(c.drained(), std::string(test::kHeading) + k.want);
  }
}

TEST(LineCounter, AGatedCounterWithNoLinesWritesOnlyTheHeading) {
  Console c;
  ScriptedGate gate{{true}};
  LineCounter counter(c.sink, ScriptedGate::ask, &gate);
  counter.heading();
  counter.show(1, 0);
  counter.finish();
  EXPECT_EQ(c.drained(), test::kHeading);
  EXPECT_EQ(gate.calls, 0u);
}

// Reads the text of a MemoryInput once, then fails.
long read_then_fail(void* context, unsigned char* buffer, std::size_t capacity) {
  auto& input = *static_cast<MemoryInput*>(context);
  if (input.rest.empty()) return -1;
  return read_memory(context, buffer, capacity);
}

// A run that a failed read cuts short still ends on the count it reached.
TEST(LineCounter, ARunCutShortShowsTheCountItReached) {
  Console c;
  ScriptedGate gate{{}};  // never open
  LineCounter counter(c.sink, ScriptedGate::ask, &gate);
  std::string out;
  unsigned char buffer[64];
  ByteSink output{buffer, 0, sizeof buffer, flush_to_string, &out};
  RewriteSetup setup;
  setup.output = &output;
  setup.counter = &counter;
  const std::string raw = "x\r\ny\r\nz\r\n";
  MemoryInput input{raw, raw.size()};
  unsigned char block[64];
  RunCounters counters;
  EXPECT_EQ(rewrite_stream(setup, read_then_fail, &input, block, sizeof block, counters),
            ScanResult::read_failed);
  EXPECT_EQ(c.drained(), std::string(test::kHeading) + "3\b");
}

// A rewrite without a counter makes no console text, and its counts are those
// of a rewrite with one.
TEST(LineCounter, ARewriteWithoutACounterCountsAllTheSame) {
  const std::string raw = "store x\r\n* note\r\n? 'a\r\nb' + Str(n)\r\nlast";
  for (const ScanImplementation* scanner : scan_implementations()) {
    std::string out;
    unsigned char buffer[64];
    ByteSink output{buffer, 0, sizeof buffer, flush_to_string, &out};
    RewriteSetup setup;
    setup.output = &output;
    setup.scanner = scanner;
    MemoryInput input{raw, 7};
    unsigned char block[16];
    RunCounters counters;
    ASSERT_EQ(rewrite_stream(setup, read_memory, &input, block, sizeof block, counters),
              ScanResult::ok);
    sink_drain(output);
    const RewriteResult want = test::rewrite(raw);
    EXPECT_EQ(out, want.output);
    EXPECT_EQ(counters.lines, want.counters.lines);
    EXPECT_EQ(counters.comment_lines, want.counters.comment_lines);
    EXPECT_EQ(counters.words_analysed, want.counters.words_analysed);
    EXPECT_EQ(counters.commands_converted, want.counters.commands_converted);
  }
}

}  // namespace
}  // namespace voke
