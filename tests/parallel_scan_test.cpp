// The scan on several threads against the scan on one, byte for byte: the
// rewritten text, the console text and the counts, with chunks of every
// size down to one byte (so chunk edges fall on every kind of byte: a CR LF
// pair, an open quote, a pending '&', a word), with one, two and many
// workers, reads of any size, and failures of the input or the output.
#include "rewrite/parallel_scan.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core_support.h"
#include "front/parallel_run.h"
#include "front/unified_diff.h"
#include "rewrite/kept_text_probe.h"
#include "rewrite/reference.h"
#include "rewrite/rewrite.h"
#include "voke/line_counter.h"
#include "voke/rewrite.h"

namespace voke {
namespace {

// Seeded program-like text, rich in what matters at a chunk's edge: both
// line ends and lone CRs, quotes over several lines, both comments, '&'
// macros, tabs, function names and words longer than a window.
std::string program_text(unsigned seed, std::size_t size) {
  static constexpr std::string_view kPieces[] = {
      "STORE DATE() TO d",   "* a comment \"with' quotes",
      "? \"Total:\", Str(nSum*2)",
      "x = a*b",             "? &a, &b + Trim(c)",
      "USE Clients INDEX Names && open files",
      "? 'say \"hi\"' + Upper(x)",
      "\tIF x=1",            "do while .not. eof()",
      "? \"one",             "two\" + Str(n)",
      "x = 'abc",            "'",
      "DO &prog",            "replace all Qty with Qty*2",
      "IF x\rENDIF",         "SET TALK OFF",
      "&& only a comment",   "a&b&c",
      "\"",                  "",
  };
  std::mt19937 rng(seed);
  std::string text;
  while (text.size() < size) {
    const std::size_t pick = rng() % (std::size(kPieces) + 2);
    if (pick == std::size(kPieces)) {
      text.append(150 + rng() % 200, static_cast<char>('a' + rng() % 26));  // a long word
    } else if (pick == std::size(kPieces) + 1) {
      const auto byte = static_cast<char>(rng() % 256);
      text += byte == '\x1A' ? 'z' : byte;  // any byte but Ctrl-Z
    } else {
      text += kPieces[pick];
    }
    switch (rng() % 4) {
      case 0:
        text += '\n';
        break;
      case 3:
        text += ' ';
        break;
      default:
        text += "\r\n";
        break;
    }
  }
  return text;
}

struct Case {
  const char* name;
  std::string raw;
};

std::vector<Case> edge_cases() {
  std::string no_line_end;
  for (int i = 0; no_line_end.size() < 2500; ++i) no_line_end += "Store Date() TO x\t&y*z ";
  return {
      {"program text", program_text(1, 2000)},
      {"program text with LF line ends", [] {
         std::string t = program_text(2, 2000);
         std::string lf;
         for (std::size_t i = 0; i < t.size(); ++i) {
           if (!(t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n')) lf += t[i];
         }
         return lf;
       }()},
      {"a quote open from the first line to the end", "? \"open\r\n" + program_text(3, 2000)},
      {"a single quote open from the first line", "x = 'open\n" + program_text(4, 2000)},
      {"no line end at all", no_line_end},
      {"a Ctrl-Z in the middle", program_text(5, 1000) + "\x1A" + program_text(6, 500)},
      {"only line ends", std::string(1500, '\n')},
      {"only CR LF pairs", [] {
         std::string t;
         for (int i = 0; i < 700; ++i) t += "\r\n";
         return t;
       }()},
      {"ending in a CR", program_text(7, 1500) + "RETURN\r"},
      {"ending in a word", program_text(8, 1500) + "RETURN"},
      {"CRs before CR LF", "USE\r\r\n\r\r\r\nx\r\r\n"},
      {"empty", ""},
      {"only a Ctrl-Z", "\x1A"},
  };
}

// The scan on several threads of what `read` gives, into the sinks and the
// counts of `rw`, with its counter or none.
ScanResult run_parallel(Rewrite& rw, ReadFn read, void* context, const ParallelLayout& layout,
                        bool counter = true) {
  RewriteSetup setup;
  setup.settings = rw.settings;
  setup.output = rw.output;
  setup.counter = counter ? rw.counter : nullptr;
  setup.scanner = rw.scanner;
  return rewrite_parallel(setup, read, context, layout, rw.counters);
}

// The scan on several threads in memory, reading `read_block` bytes at a time.
RewriteResult parallel(std::string_view raw, RunSettings settings, const ParallelLayout& layout,
                       std::size_t read_block, bool console = true) {
  MemoryInput input{raw, read_block};
  struct Job {
    MemoryInput* input;
    const ParallelLayout* layout;
    bool console;
  } job{&input, &layout, console};
  return rewrite_in_memory(
      settings,
      [](Rewrite& rw, void* context) {
        auto& j = *static_cast<Job*>(context);
        EXPECT_EQ(run_parallel(rw, read_memory, j.input, *j.layout, j.console), ScanResult::ok);
      },
      &job);
}

ParallelLayout layout_of(unsigned workers, std::size_t chunk_size, unsigned in_flight = 0) {
  ParallelLayout layout;
  layout.workers = workers;
  layout.chunk_size = chunk_size;
  layout.in_flight = in_flight;
  return layout;
}

// Calls `check(layout, read_block)` for each chunk size on one, two and
// seven workers: reads shorter than a chunk for the even sizes, and as long
// as a chunk can take for the odd ones.
template <class Check>
void on_every_chunk_size(const std::vector<std::size_t>& chunk_sizes, const Check& check) {
  test::on_pairings(chunk_sizes, std::vector<unsigned>{1, 2, 7},
                    [&](std::size_t chunk, unsigned workers) {
                      SCOPED_TRACE("chunk size " + std::to_string(chunk) + ", workers " +
                                   std::to_string(workers));
                      check(layout_of(workers, chunk), chunk % 2 == 0 ? 7 : 65536);
                    });
}

void expect_same(const RewriteResult& got, const RewriteResult& want) {
  // Not EXPECT_EQ on the texts: a difference would print them whole.
  EXPECT_TRUE(got.output == want.output) << "output differs";
  EXPECT_TRUE(got.console == want.console) << "console differs";
  EXPECT_EQ(got.counters.lines, want.counters.lines);
  EXPECT_EQ(got.counters.comment_lines, want.counters.comment_lines);
  EXPECT_EQ(got.counters.words_analysed, want.counters.words_analysed);
  EXPECT_EQ(got.counters.commands_converted, want.counters.commands_converted);
}

TEST(ParallelScan, EveryChunkSizeGivesTheOneThreadResult) {
  std::vector<std::size_t> chunk_sizes;
  for (std::size_t n = 1; n <= 40; ++n) chunk_sizes.push_back(n);
  for (const std::size_t n : {63, 64, 65, 127, 128, 129, 200, 333, 1000, 1 << 16}) {
    chunk_sizes.push_back(n);
  }
  const RunSettings settings[] = {{CaseChoice::lower, CaseChoice::upper},
                                  {CaseChoice::upper, CaseChoice::lower}};
  for (const Case& c : edge_cases()) {
    SCOPED_TRACE(c.name);
    for (const RunSettings& s : settings) {
      const RewriteResult want = rewrite_bytes(c.raw, s);
      on_every_chunk_size(chunk_sizes, [&](const ParallelLayout& layout, std::size_t block) {
        expect_same(parallel(c.raw, s, layout, block), want);
      });
    }
  }
}

TEST(ParallelScan, WithoutACounterNothingIsFormattedAndTheRestIsTheSame) {
  for (const Case& c : edge_cases()) {
    SCOPED_TRACE(c.name);
    RewriteResult want = rewrite_bytes(c.raw, RunSettings{});
    want.console.clear();
    for (const std::size_t chunk : {1, 5, 64, 100, 4096}) {
      expect_same(parallel(c.raw, RunSettings{}, layout_of(3, chunk), 4096, false), want);
    }
  }
}

TEST(ParallelScan, LargeTextsOnManyWorkersAndFewChunksInFlight) {
  const std::string texts[] = {program_text(11, 3'000'000),
                               "\"" + program_text(12, 3'000'000),
                               "'" + program_text(13, 1'000'000) + "\x1A" + "after",
                               // More counter text than a chunk's room for it.
                               std::string(600'000, '\n')};
  for (const std::string& raw : texts) {
    const RewriteResult want = rewrite_bytes(raw, RunSettings{});
    test::on_pairings(std::vector<unsigned>{2, 8, 16}, std::vector<unsigned>{1, 2, 0},
                      [&](unsigned workers, unsigned in_flight) {
                        SCOPED_TRACE("workers " + std::to_string(workers) + ", in flight " +
                                     std::to_string(in_flight));
                        ParallelLayout layout =
                            layout_of(workers, ParallelLayout{}.chunk_size, in_flight);
                        expect_same(parallel(raw, RunSettings{}, layout, std::size_t{256} << 10),
                                    want);
                        layout.chunk_size = 4096;
                        expect_same(parallel(raw, RunSettings{}, layout, 1000), want);
                      });
  }
}

// The diff of `raw` against its rewrite, made on several threads: each
// chunk's share on the worker that scans it, joined in order.
std::string parallel_diff(std::string_view raw, const ParallelLayout& layout,
                          std::size_t read_block) {
  std::string text;
  unsigned char buffer[100];  // small, so hunks go out in many pieces
  ByteSink sink{buffer, 0, sizeof buffer, flush_to_string, &text};
  DiffJoin join(sink, "X.PRG");
  ChunkTasks tasks;
  tasks.diff = &join;
  MemoryInput input{raw, read_block};
  RewriteSetup setup;
  RunCounters counters;
  EXPECT_EQ(rewrite_parallel(setup, read_memory, &input, layout, counters, &tasks),
            ScanResult::ok);
  EXPECT_LE(tasks.text_size, raw.size());
  join.add_tail(tasks.old_rest + std::string(raw.substr(tasks.text_size)), tasks.new_rest);
  const bool differ = join.finish();
  sink_drain(sink);
  EXPECT_EQ(differ, !text.empty());
  return text;
}

std::string one_text_diff(std::string_view raw) {
  std::string text;
  unsigned char buffer[4096];
  ByteSink sink{buffer, 0, sizeof buffer, flush_to_string, &text};
  write_unified_diff(sink, "X.PRG", raw, rewrite_bytes(raw, RunSettings{}).output);
  sink_drain(sink);
  return text;
}

// Text the rewrite leaves as it is, with lines it changes (an LF alone
// becomes CR LF) the given numbers of lines apart, and its first and last
// lines changed.
std::string tidy_with_changes(const std::vector<int>& gaps) {
  std::string tidy = rewrite_bytes(program_text(51, 3000), RunSettings{}).output;
  tidy.pop_back();  // the Ctrl-Z
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < tidy.size();) {
    const std::size_t end = tidy.find('\n', at) + 1;
    lines.push_back(tidy.substr(at, end - at));
    at = end;
  }
  std::string text = "use x\n";
  std::size_t line = 0;
  for (std::size_t g = 0; line < lines.size(); ++g) {
    for (int k = 0; k < gaps[g % gaps.size()] - 1 && line < lines.size(); ++k) {
      text += lines[line++];
    }
    text += "use y\n";
  }
  return text + "use z";
}

// The diff follows the chunks and gives the one-thread diff byte for byte:
// hunks and their context over chunk edges of every kind, long lines, the
// Ctrl-Z and what follows it, a last line without its line end.
TEST(ParallelScan, DiffGivesTheOneThreadDiff) {
  std::vector<Case> cases = edge_cases();
  cases.push_back({"tidy, changes 1, 3, 6 and 7 lines apart", tidy_with_changes({1, 3, 6, 7})});
  cases.push_back({"tidy, changes 7 and 8 lines apart", tidy_with_changes({7, 8, 2})});
  cases.push_back({"tidy, text after a Ctrl-Z", tidy_with_changes({5}) + "\r\n\x1A\r\nmore\n"});
  std::vector<std::size_t> chunk_sizes;
  for (std::size_t n = 1; n <= 24; ++n) chunk_sizes.push_back(n);
  for (const std::size_t n : {64, 100, 333, 1000, 1 << 16}) chunk_sizes.push_back(n);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string want = one_text_diff(c.raw);
    on_every_chunk_size(chunk_sizes, [&](const ParallelLayout& layout, std::size_t block) {
      EXPECT_TRUE(parallel_diff(c.raw, layout, block) == want) << "diff differs";
    });
  }
  // Large: many chunks, hunks held over many of them.
  for (const std::string& raw :
       {program_text(61, 3'000'000), "\"" + program_text(62, 1'000'000) + "\x1A" "end"}) {
    const std::string want = one_text_diff(raw);
    for (const unsigned in_flight : {1u, 0u}) {
      ParallelLayout layout = layout_of(8, ParallelLayout{}.chunk_size, in_flight);
      EXPECT_TRUE(parallel_diff(raw, layout, 65536) == want);
      layout.chunk_size = 4096;
      EXPECT_TRUE(parallel_diff(raw, layout, 1000) == want);
    }
  }
}

// The probe for text --safe keeps, run a chunk at a time on the workers,
// finds what it finds over the whole text at once.
TEST(ParallelScan, ProbeFindsWhatItFindsOverTheWholeText) {
  std::vector<Case> cases = edge_cases();
  const std::string plain = program_text(71, 3000);
  for (const char* kept : {"#define X 1\r\n", "  TEXT\r\n", "text\n", "? \"a\tb\"\n",
                           "  #include x", "TEXTURE\n", "x\t= 1\n", "TEXT",
                           "             TEXT\n", "          TEXTS\n", "     TEXT(\n"}) {
    cases.push_back({kept, plain + kept + plain});
    cases.push_back({kept, std::string(kept) + plain});
    cases.push_back({kept, plain + kept});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t end = std::min(c.raw.find('\x1A'), c.raw.size());
    KeptTextProbe whole;
    probe_kept_text(whole, reinterpret_cast<const unsigned char*>(c.raw.data()), end);
    for (const std::size_t chunk : {1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13, 31, 64, 1000, 65536}) {
      for (const unsigned workers : {1u, 3u}) {
        SCOPED_TRACE("chunk size " + std::to_string(chunk));
        const ParallelLayout layout = layout_of(workers, chunk);
        ChunkTasks tasks;
        tasks.probe = true;
        MemoryInput input{c.raw, 7};
        std::string output;
        unsigned char buffer[4096];
        ByteSink sink{buffer, 0, sizeof buffer, flush_to_string, &output};
        RewriteSetup setup;
        setup.output = &sink;
        RunCounters counters;
        EXPECT_EQ(rewrite_parallel(setup, read_memory, &input, layout, counters, &tasks),
                  ScanResult::ok);
        sink_drain(sink);
        EXPECT_EQ(tasks.kept_text, whole.found);
        EXPECT_TRUE(output == rewrite_bytes(c.raw, RunSettings{}).output);
      }
    }
  }
}

// A read that fails once `good` bytes have been read.
struct FailingInput {
  MemoryInput memory;
  std::size_t good;
};

long read_then_fail(void* context, unsigned char* buffer, std::size_t capacity) {
  auto& in = *static_cast<FailingInput*>(context);
  if (in.good == 0) return -1;
  const long got = read_memory(&in.memory, buffer, capacity < in.good ? capacity : in.good);
  in.good -= static_cast<std::size_t>(got);
  return got;
}

TEST(ParallelScan, AFailedReadStopsWithTheCountsOfWhatWasRead) {
  const std::string raw = program_text(21, 200'000);
  for (const std::size_t good : {0, 1, 5000, 100'000, 199'999}) {
    SCOPED_TRACE("fails after " + std::to_string(good) + " bytes");
    FailingInput one{{raw, 4096}, good};
    const RewriteResult want = rewrite_in_memory(
        RunSettings{},
        [](Rewrite& rw, void* context) {
          std::string buffer(4096, '\0');
          EXPECT_EQ(scan_source(rw, read_then_fail, context,
                                reinterpret_cast<unsigned char*>(buffer.data()), buffer.size()),
                    ScanResult::read_failed);
        },
        &one);
    FailingInput many{{raw, 4096}, good};
    const RewriteResult got = rewrite_in_memory(
        RunSettings{},
        [](Rewrite& rw, void* context) {
          EXPECT_EQ(run_parallel(rw, read_then_fail, context, layout_of(4, 3000)),
                    ScanResult::read_failed);
        },
        &many);
    // What was read is counted and shown alike; the text is not finished, so
    // the output is no one's to compare.
    EXPECT_TRUE(got.console == want.console);
    EXPECT_EQ(got.counters.lines, want.counters.lines);
  }
}

// An output that takes `room` bytes and then fails, as a full disk would.
struct FullDisk {
  std::size_t room;
  std::size_t taken = 0;
};

bool write_until_full(void* context, const unsigned char*, std::size_t size) {
  auto& disk = *static_cast<FullDisk*>(context);
  if (size > disk.room - disk.taken) return false;
  disk.taken += size;
  return true;
}

TEST(ParallelScan, AFailedWriteStopsTheRun) {
  const std::string raw = program_text(31, 2'000'000);
  for (const std::size_t room : {0, 100'000, 1'900'000}) {
    SCOPED_TRACE("room for " + std::to_string(room) + " bytes");
    FullDisk disk{room};
    std::vector<unsigned char> buffer(4096);
    ByteSink output{buffer.data(), 0, buffer.size(), write_until_full, &disk};
    Rewrite rw;
    rw.output = &output;
    MemoryInput in{raw, 65536};
    const ScanResult result = run_parallel(rw, read_memory, &in, layout_of(4, 8192), false);
    // The last bytes may still wait in the sink, as after a scan on one thread.
    if (room < 1'000'000) {
      EXPECT_EQ(result, ScanResult::write_failed);
    }
    sink_drain(output);
    EXPECT_TRUE(output.failed);
    EXPECT_LE(disk.taken, room);
  }
}

bool throw_out_of_memory(void*, const unsigned char*, std::size_t) { throw std::bad_alloc(); }

// An output that runs out of memory (a small file's --diff keeps the new text in memory)
// throws on the worker that writes; the calling thread gets the exception,
// as from a scan on one thread, and every thread has ended.
TEST(ParallelScan, RunningOutOfMemoryReachesTheCallingThread) {
  const std::string raw = program_text(41, 2'000'000);
  std::vector<unsigned char> buffer(4096);
  ByteSink output{buffer.data(), 0, buffer.size(), throw_out_of_memory, nullptr};
  Rewrite rw;
  rw.output = &output;
  MemoryInput in{raw, 65536};
  EXPECT_THROW(run_parallel(rw, read_memory, &in, layout_of(4, 8192), false), std::bad_alloc);
}

// The first pass against the reference scanner run from each start mode.
TEST(ChunkModes, EndModesAndLineCountsMatchTheReferenceScanner) {
  std::vector<std::string> texts;
  for (unsigned seed = 0; seed < 40; ++seed) texts.push_back(program_text(100 + seed, 50 + seed * 37));
  for (const Case& c : edge_cases()) {
    if (c.raw.find('\x1A') == std::string::npos) texts.push_back(c.raw);
  }
  for (const std::string& raw : texts) {
    // Up to the last line end, as a chunk is cut.
    const std::size_t cut =
        chunk_cut(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
    const std::string chunk = raw.substr(0, cut);
    const ChunkModes got =
        chunk_modes(reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size());
    TextModeReader reader;
    std::string text(chunk.size() + 1, '\0');
    text.resize(reference_text_mode_decode(
        reader, reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size(),
        reinterpret_cast<unsigned char*>(text.data())));
    for (const LineMode start :
         {LineMode::plain, LineMode::double_quoted, LineMode::single_quoted}) {
      std::string out;
      std::string console;
      unsigned char out_buffer[256];
      unsigned char console_buffer[256];
      ByteSink out_sink{out_buffer, 0, sizeof out_buffer, flush_to_string, &out};
      ByteSink console_sink{console_buffer, 0, sizeof console_buffer, flush_to_string, &console};
      Rewrite rw;
      rw.output = &out_sink;
      LineCounter counter(console_sink);
      rw.counter = &counter;
      rw.state = line_start_state(start);
      reference_scan_block(rw, reinterpret_cast<const unsigned char*>(text.data()), text.size());
      EXPECT_EQ(got.end[static_cast<unsigned>(start)], line_mode_of(rw.state)) << raw;
      EXPECT_EQ(got.lines, rw.counters.lines);
    }
  }
}

TEST(ChunkModes, CutIsJustPastTheLastLineEnd) {
  const auto cut = [](std::string_view s) {
    return chunk_cut(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  };
  EXPECT_EQ(cut(""), 0u);
  EXPECT_EQ(cut("no line end"), 0u);
  EXPECT_EQ(cut("\n"), 1u);
  EXPECT_EQ(cut("a\r\nb\r\nc"), 6u);
  EXPECT_EQ(cut("a\r\nb\r"), 3u);  // the CR waits for its LF in the next chunk
}

}  // namespace
}  // namespace voke
