// Throughput of the in-memory core: text-mode reading, scanner, classifier
// and output translation, with the console's progress text formatted and
// thrown away. Each case runs the fast path and the reference path over the
// same generated text, read in blocks as the program reads a file. Every
// buffer is allocated before the timed loop.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "front/parallel_run.h"
#include "program_text.h"
#include "rewrite/fast_scanner.h"
#include "rewrite/parallel_scan.h"
#include "rewrite/reference.h"
#include "rewrite/rewrite.h"
#include "rewrite/safe_scanner.h"
#include "rewrite/scan_common.h"
#include "voke/line_counter.h"

namespace voke::bench {
namespace {

constexpr std::size_t kInputSize = std::size_t{32} << 20;

struct Core {
  std::vector<unsigned char> output_buffer = std::vector<unsigned char>(std::size_t{64} << 10);
  std::vector<unsigned char> console_buffer = std::vector<unsigned char>(std::size_t{64} << 10);
  std::vector<unsigned char> block;
  ByteSink output{output_buffer.data(), 0, output_buffer.size(), flush_nowhere, nullptr};
  ByteSink console{console_buffer.data(), 0, console_buffer.size(), flush_nowhere, nullptr};
  LineCounter counter{console};
  Rewrite rw;

  // Room for a raw block and what the scan needs around it, as scan_source
  // wants; the reference decodes into the same buffer.
  explicit Core(std::size_t block_size) : block(2 * block_size + 1) {
    rw.output = &output;
    rw.counter = &counter;
    rw.word.text.reserve(std::size_t{64} << 10);
  }

  void reset() {
    rw.counters = {};
    rw.state = {};
    counter = LineCounter(console);
    rw.word.text.clear();
    output.size = 0;
    console.size = 0;
  }
};

void run_fast(Core& core, std::string_view raw) {
  core.reset();
  MemoryInput in{raw, (core.block.size() - 1) / 2};
  scan_source(core.rw, read_memory, &in, core.block.data(), core.block.size());
  sink_drain(core.output);
  sink_drain(core.console);
}

// The same loop as scan_source, on the reference decoder and scanner.
void run_reference(Core& core, std::string_view raw) {
  core.reset();
  Rewrite& rw = core.rw;
  const std::size_t block = (core.block.size() - 1) / 2;
  MemoryInput in{raw, block};
  unsigned char* decoded = core.block.data();
  unsigned char* buffer = decoded + block + 1;
  scan_begin(rw);
  TextModeReader reader;
  while (!reader.ended) {
    const long got = read_memory(&in, buffer, block);
    if (got == 0) {
      reference_scan_block(rw, decoded, text_mode_finish(reader, decoded));
      break;
    }
    reference_scan_block(
        rw, decoded,
        reference_text_mode_decode(reader, buffer, static_cast<std::size_t>(got), decoded));
  }
  reference_scan_end(rw);
  sink_drain(core.output);
  sink_drain(core.console);
}

const std::string& input_of(TextKind kind) {
  static std::string texts[4];
  std::string& text = texts[static_cast<int>(kind)];
  if (text.empty()) text = generate_text(kind, 1, kInputSize);
  return text;
}

// The safe reading (--safe), over the same blocks.
void run_safe(Core& core, std::string_view raw) {
  core.reset();
  const std::size_t block = (core.block.size() - 1) / 2;
  MemoryInput in{raw, block};
  DefineNames names;
  safe_scan_source(core.rw, SafeOptions{}, names, read_memory, &in, core.block.data(), block);
  sink_drain(core.output);
  sink_drain(core.console);
}

// Times `run` over `raw`, once an iteration, and reports the bytes and the
// counts `core` ends with.
template <class Run>
void measure(benchmark::State& state, const Core& core, std::string_view raw, const Run& run) {
  for (auto _ : state) {
    run();
    benchmark::DoNotOptimize(core.rw.counters);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(raw.size()));
  state.counters["lines"] = static_cast<double>(core.rw.counters.lines);
  state.counters["words"] = static_cast<double>(core.rw.counters.words_analysed);
}

// The safe reading's case.
void bench_safe(benchmark::State& state, TextKind kind) {
  const std::string& raw = input_of(kind);
  Core core(static_cast<std::size_t>(state.range(0)));
  measure(state, core, raw, [&] { run_safe(core, raw); });
}

// The version of the fast scanner to run, or null for the reference path.
void bench_core(benchmark::State& state, TextKind kind, const ScanImplementation* scanner) {
  const std::string& raw = input_of(kind);
  Core core(static_cast<std::size_t>(state.range(0)));
  if (scanner != nullptr) {
    core.rw.scanner = scanner;
    measure(state, core, raw, [&] { run_fast(core, raw); });
  } else {
    measure(state, core, raw, [&] { run_reference(core, raw); });
  }
}

// The chunks a scan on several threads cuts the text into: up to `size`
// bytes, ended just past a line end.
std::vector<std::string_view> chunks_of(std::string_view raw, std::size_t size) {
  std::vector<std::string_view> chunks;
  while (!raw.empty()) {
    std::size_t n = raw.size() < size ? raw.size() : size;
    const std::size_t cut =
        chunk_cut(reinterpret_cast<const unsigned char*>(raw.data()), n);
    if (cut != 0 && n != raw.size()) n = cut;
    chunks.push_back(raw.substr(0, n));
    raw.remove_prefix(n);
  }
  return chunks;
}

constexpr std::size_t kChunk = std::size_t{128} * 1024;

// The first pass of the scan on several threads alone, on one thread: the
// end modes and the line count of every 128 KiB chunk.
// Also counts the chunks that start anywhere but in plain text: those a
// scan that guessed plain text would have to do again.
void bench_first_pass_of(benchmark::State& state, const std::string& raw) {
  const std::vector<std::string_view> chunks = chunks_of(raw, kChunk);
  std::uint64_t lines = 0;
  std::uint64_t not_plain = 0;
  for (auto _ : state) {
    lines = 0;
    not_plain = 0;
    LineMode mode = LineMode::plain;
    for (const std::string_view c : chunks) {
      const ChunkModes m = chunk_modes(reinterpret_cast<const unsigned char*>(c.data()), c.size());
      not_plain += mode != LineMode::plain ? 1 : 0;
      mode = m.end[static_cast<unsigned>(mode)];
      lines += m.lines;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(raw.size()));
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["chunks"] = static_cast<double>(chunks.size());
  state.counters["not_plain"] = static_cast<double>(not_plain);
}

void bench_first_pass(benchmark::State& state, TextKind kind) {
  bench_first_pass_of(state, input_of(kind));
}

// The second pass alone, on one thread: every chunk rewritten from plain
// text into a buffer of its own, with no console text. The chunks are
// copies with the room the scanner reads around them.
void bench_second_pass(benchmark::State& state, TextKind kind) {
  const std::string& raw = input_of(kind);
  const std::vector<std::string_view> chunks = chunks_of(raw, kChunk);
  std::vector<std::vector<unsigned char>> copies;
  for (const std::string_view c : chunks) {
    std::vector<unsigned char> copy(64 + c.size() + 256, 0);
    std::memcpy(copy.data() + 64, c.data(), c.size());
    copies.push_back(std::move(copy));
  }
  std::vector<unsigned char> out(2 * kChunk + 4096);
  RunSettings settings;
  std::uint64_t words = 0;
  for (auto _ : state) {
    words = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      ByteSink sink{out.data(), 0, out.size(), flush_nowhere, nullptr};
      words += scan_chunk(settings, best_scan_implementation(), LineMode::plain,
                          copies[i].data() + 64, chunks[i].size(), sink)
                   .counts.words_analysed;
    }
    benchmark::DoNotOptimize(words);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(raw.size()));
  state.counters["words"] = static_cast<double>(words);
}

// The whole scan on several threads, in memory: read in 256 KiB blocks,
// the output and the console's counter text thrown away.
void bench_parallel_text(benchmark::State& state, const std::string& raw);

void bench_parallel(benchmark::State& state, TextKind kind) {
  bench_parallel_text(state, input_of(kind));
}

// The worst case for chunks that start in the wrong mode: a quote opened on
// the first line and never closed, so every chunk starts in quoted text.
void bench_parallel_open_quote(benchmark::State& state) {
  const std::string raw = "? \"never closed\r\n" + input_of(TextKind::program);
  bench_parallel_text(state, raw);
}

void bench_parallel_text(benchmark::State& state, const std::string& raw) {
  std::vector<unsigned char> output_buffer(std::size_t{64} << 10);
  std::vector<unsigned char> console_buffer(std::size_t{64} << 10);
  ParallelLayout layout;
  layout.workers = static_cast<unsigned>(state.range(0));
  std::uint64_t lines = 0;
  for (auto _ : state) {
    ByteSink output{output_buffer.data(), 0, output_buffer.size(), flush_nowhere, nullptr};
    ByteSink console{console_buffer.data(), 0, console_buffer.size(), flush_nowhere, nullptr};
    LineCounter counter(console);
    RewriteSetup setup;
    setup.output = &output;
    setup.counter = &counter;
    MemoryInput in{raw, std::size_t{256} << 10};
    RunCounters counts;
    rewrite_parallel(setup, read_memory, &in, layout, counts);
    lines = counts.lines;
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(raw.size()));
  state.counters["lines"] = static_cast<double>(lines);
}

void register_all() {
  struct Kind {
    const char* name;
    TextKind kind;
  };
  constexpr Kind kKinds[] = {{"program", TextKind::program},
                             {"comments", TextKind::comments},
                             {"long-words", TextKind::long_words},
                             {"soup", TextKind::soup}};
  // "fast" is the version the processor runs by default (AVX2 where it can);
  // "fast-NAME" each other version it runs (sse2, avx2-no-pext, portable).
  const ScanImplementation& best = best_scan_implementation();
  for (const Kind& k : kKinds) {
    for (const ScanImplementation* scanner : scan_implementations()) {
      const std::string name = (scanner == &best ? std::string("fast")
                                                 : std::string("fast-") + scanner->name) +
                               "/" + k.name;
      auto* b = benchmark::RegisterBenchmark(name.c_str(), bench_core, k.kind, scanner);
      b->Unit(benchmark::kMillisecond)->ArgName("block");
      // The split into blocks must not change the cost of the fast path.
      if (scanner == &best && k.kind == TextKind::program) {
        b->Arg(512)->Arg(4096)->Arg(65536)->Arg(1 << 20);
      } else {
        b->Arg(65536);
      }
    }
    const std::string name = std::string("reference/") + k.name;
    benchmark::RegisterBenchmark(name.c_str(), bench_core, k.kind, nullptr)
        ->Unit(benchmark::kMillisecond)
        ->ArgName("block")
        ->Arg(65536);
    const std::string safe = std::string("safe/") + k.name;
    benchmark::RegisterBenchmark(safe.c_str(), bench_safe, k.kind)
        ->Unit(benchmark::kMillisecond)
        ->ArgName("block")
        ->Arg(65536);
    const std::string pass_name = k.name;
    benchmark::RegisterBenchmark(("first-pass/" + pass_name).c_str(), bench_first_pass, k.kind)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("second-pass/" + pass_name).c_str(), bench_second_pass, k.kind)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("parallel/" + pass_name).c_str(), bench_parallel, k.kind)
        ->Unit(benchmark::kMillisecond)
        ->ArgName("threads")
        ->Arg(1)
        ->Arg(2)
        ->Arg(4)
        ->Arg(8)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("first-pass/open-quote", [](benchmark::State& state) {
    bench_first_pass_of(state, "? \"never closed\r\n" + input_of(TextKind::program));
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("parallel/open-quote", bench_parallel_open_quote)
      ->Unit(benchmark::kMillisecond)
      ->ArgName("threads")
      ->Arg(1)
      ->Arg(2)
      ->Arg(4)
      ->Arg(8)
      ->UseRealTime();
}

}  // namespace
}  // namespace voke::bench

int main(int argc, char** argv) {
  voke::bench::register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
