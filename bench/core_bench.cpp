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

#include "program_text.h"
#include "rewrite/fast_scanner.h"
#include "rewrite/reference.h"
#include "rewrite/safe_scanner.h"
#include "voke/rewrite.h"

namespace voke::bench {
namespace {

constexpr std::size_t kInputSize = std::size_t{32} << 20;

struct Core {
  std::vector<unsigned char> output_buffer = std::vector<unsigned char>(std::size_t{64} << 10);
  std::vector<unsigned char> console_buffer = std::vector<unsigned char>(std::size_t{64} << 10);
  std::vector<unsigned char> block;
  ByteSink output{output_buffer.data(), 0, output_buffer.size(), flush_nowhere, nullptr};
  ByteSink console{console_buffer.data(), 0, console_buffer.size(), flush_nowhere, nullptr};
  Rewrite rw;

  // Room for a raw block and what the scan needs around it, as scan_source
  // wants; the reference decodes into the same buffer.
  explicit Core(std::size_t block_size) : block(2 * block_size + 1) {
    rw.output = &output;
    rw.console = &console;
    rw.word.text.reserve(std::size_t{64} << 10);
  }

  void reset() {
    rw.counters = {};
    rw.state = {};
    rw.progress = {};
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

// The safe reading (--safe), over the same blocks.
void run_safe(Core& core, std::string_view raw) {
  core.reset();
  MemoryInput in{raw, (core.block.size() - 1) / 2};
  DefineNames names;
  safe_scan_source(core.rw, SafeOptions{}, names, read_memory, &in, core.block.data(),
                   (core.block.size() - 1) / 2);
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

enum class Path { fast, fast_sse2, fast_no_pext, reference, safe };

void bench_core(benchmark::State& state, TextKind kind, Path path) {
  const std::string& raw = input_of(kind);
  Core core(static_cast<std::size_t>(state.range(0)));
  const ScannerIsa isa = scanner_isa();
  if (path == Path::fast_sse2) use_scanner_isa(ScannerIsa::sse2);
  if (path == Path::fast_no_pext) use_scanner_isa(ScannerIsa::avx2_no_pext);
  for (auto _ : state) {
    if (path == Path::reference) {
      run_reference(core, raw);
    } else if (path == Path::safe) {
      run_safe(core, raw);
    } else {
      run_fast(core, raw);
    }
    benchmark::DoNotOptimize(core.rw.counters);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(raw.size()));
  state.counters["lines"] = static_cast<double>(core.rw.counters.lines);
  state.counters["words"] = static_cast<double>(core.rw.counters.words_analysed);
  use_scanner_isa(isa);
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
  struct Flavour {
    const char* name;
    Path path;
  };
  // "fast" is the version the processor runs by default (AVX2 where it can);
  // "fast-sse2" is the version every x86-64 processor runs, and
  // "fast-no-pext" the AVX2 version for processors whose pext is slow.
  const Flavour flavours[] = {{"fast/", Path::fast},
                              {"fast-sse2/", Path::fast_sse2},
                              {"fast-no-pext/", Path::fast_no_pext},
                              {"reference/", Path::reference},
                              {"safe/", Path::safe}};
  for (const Kind& k : kKinds) {
    for (const Flavour& f : flavours) {
      if (f.path == Path::fast_sse2 && scanner_isa() == ScannerIsa::sse2) continue;
      if (f.path == Path::fast_no_pext &&
          (scanner_isa() != ScannerIsa::avx2 || k.kind != TextKind::program)) {
        continue;
      }
      const std::string name = std::string(f.name) + k.name;
      auto* b = benchmark::RegisterBenchmark(name.c_str(), bench_core, k.kind, f.path);
      b->Unit(benchmark::kMillisecond)->ArgName("block");
      // The split into blocks must not change the cost of the fast path.
      if (f.path == Path::fast && k.kind == TextKind::program) {
        b->Arg(512)->Arg(4096)->Arg(65536)->Arg(1 << 20);
      } else {
        b->Arg(65536);
      }
    }
  }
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
